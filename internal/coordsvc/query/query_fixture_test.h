// The read models' test world: the agent API's loopback fixture (a real
// store in a temporary directory, accounts alice, bob and nobody, devices
// a1, a2, a3 of alice and b1 of bob), through whose handlers the device
// reports are written as agents write them, and a Services over the same
// store whose clock, coordinator address and owner test the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/testutil.h"

namespace coordsvc::testing {

class QueryTest : public coordapi::testing::AgentAPI {
 protected:
  void SetUp() override {
    AgentAPI::SetUp();
    if (HasFatalFailure()) return;
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .OnlineThreshold = [] { return std::chrono::seconds(120); },
                    .ServerVIP = serverVIP_,
                    .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; }});
  }

  Query& q() { return svc_->Query; }
  // Rebuilds the services with changed dependencies.
  void rebuild(const std::function<void(Deps&)>& change) {
    Deps d = svc_->Deps();
    change(d);
    svc_ = New(std::move(d));
  }

  static rbac::Subject member(const std::string& account, const std::vector<std::string>& caps = {}) {
    return rbac::Subject{.AccountID = account, .IsOwner = false, .Caps = rbac::NewCapSet(caps)};
  }

  // A live device of the account; its address is 10.168.1.<n>.
  void addDevice(const std::string& id, const std::string& account, int n) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = "10.168.1." + std::to_string(n);
    d.CreatedAt = base::Time::Unix(1'700'001'000 + n);
    ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
  }
  void share(const std::string& id, const std::string& owner, const std::string& grantee,
             const std::string& device, const std::vector<std::string>& caps, const std::string& status = "accepted") {
    createShare(*st_, id, owner, grantee, device, caps, status, now_);
  }
  // A device report through the agent API, as the device's account.
  void report(const std::string& device, const std::string& account, const std::string& kind,
              const std::string& body) {
    auto r = ask("POST", "/v1/devices/" + device + "/" + kind, bearer(account), body);
    ASSERT_EQ(r.status, 204) << kind << ": " << r.body;
  }
  // Makes a read fail: the table is renamed away.
  void breakTable(const std::string& table) {
    store::testing::Script(*st_, "ALTER TABLE " + table + " RENAME TO " + table + "_gone");
  }
  static std::vector<std::string> ids(const std::vector<protocol::Device>& devs) {
    std::vector<std::string> out;
    for (const auto& d : devs) out.push_back(d.ID);
    return out;
  }

  base::Time now_ = base::Time::Unix(1'800'000'000);
  std::string serverVIP_;
  std::shared_ptr<Services> svc_;
};

// Expects a service error of the code whose text begins with the message.
inline void expectErr(const base::Error& e, const std::string& code, const std::string& msg) {
  EXPECT_EQ(CodeOf(e), code) << e.Text();
  const auto* se = AsError(e);
  ASSERT_NE(se, nullptr) << e.Text();
  EXPECT_EQ(se->Msg, msg);
}

}  // namespace coordsvc::testing
