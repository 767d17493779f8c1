// A service layer over a real database for the account, role,
// capability and auth-key tests: an owner, an administrator and a member,
// a fixed clock, recording wake-ups, gateway marks and device-terminal
// hooks, and recording device-terminal look-ups.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"

namespace coordsvc::testing {

// Device-terminal look-ups scripted by the test: hosts, hostAccounts and grants supply the
// answers, the error fields make a call fail, and stopped keeps the ids of each stop call in
// order.
class RecordingLookups final : public DevTermLookups {
 public:
  base::Result<std::map<std::string, std::string>> hostRelaysByDevice(
      const base::Context&, const std::function<bool(const protocol::Device&)>& filter) override {
    if (hostsErr) return base::Fail(*hostsErr);
    std::map<std::string, std::string> out;
    for (const auto& [dev, relay] : hosts) {
      protocol::Device d;
      d.ID = dev;
      // A host without an entry in hostAccounts gets an empty account, so a filter on a real
      // account id leaves it out.
      d.AccountID = hostAccounts.count(dev) ? hostAccounts.at(dev) : "";
      // The filter sees a device with just ID and AccountID filled in; a filter that reads other
      // fields gets their defaults.
      if (filter(d)) out.emplace(dev, relay);
    }
    return out;
  }
  StopHostRelaysResult stopHostRelaysFirst(const base::Context&, const std::vector<std::string>& ids) override {
    // Recorded before the scripted error is returned, so a test can see what was asked for even
    // when the stop fails.
    stopped.push_back(ids);
    return StopHostRelaysResult{.SideEffects = {}, .Err = stopErr};
  }
  base::Result<std::vector<DevTermShareGrant>> accountShareGrants(const base::Context&, std::string_view) override {
    if (grantsErr) return base::Fail(*grantsErr);
    return grants;
  }

  std::map<std::string, std::string> hosts;         // device → relay
  std::map<std::string, std::string> hostAccounts;  // device → account
  std::optional<base::Error> hostsErr;
  std::optional<base::Error> stopErr;
  std::vector<DevTermShareGrant> grants;
  std::optional<base::Error> grantsErr;
  std::vector<std::vector<std::string>> stopped;
};

// Builds the service on the store of StoreFixture and seeds the three accounts. Replaced hooks and
// look-ups are shared by the Accounts and AuthKeys sub-services, so one recorder sees the calls of
// both.
class AccountsFixture : public StoreFixture {
 protected:
  static constexpr const char* kOwnerEmail = "owner@example.com";

  void SetUp() override {
    StoreFixture::SetUp();
    // The recorders have to exist before New, because Deps takes these pointers as they are at
    // that moment.
    bumper_ = std::make_shared<RecordingBumper>();
    dirtier_ = std::make_shared<RecordingDirtier>();
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .Topology = bumper_,
                    .Gateway = dirtier_,
                    .IsOwnerEmail = [](std::string_view e) { return e == kOwnerEmail; },
                    .RelayArtifacts = relayArtifacts_});
    svc_->setDevTermHooksForTest(&hooks_);
    svc_->Accounts.setDevTermLookupsForTest(&lookups_);
    svc_->AuthKeys.setDevTermLookupsForTest(&lookups_);
    // The owner gets no stored role: it is recognised by its e-mail through IsOwnerEmail above.
    owner_ = account(kOwnerEmail, "");
    admin_ = account("admin@example.com", "admin");
    member_ = account("member@example.com", "member");
  }

  // An account with a placeholder hash (no bcrypt) and the role.
  std::string account(const std::string& email, const std::string& role) {
    auto id = st_->CreateAccount(bg_, email, "x", false);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    if (!role.empty()) {
      EXPECT_TRUE(st_->SetAccountRole(bg_, *id, role).has_value());
    }
    return *id;
  }
  // The subjects are built by hand and carry no capabilities, so a test that needs some has to add
  // them to its own copy.
  rbac::Subject ownerSubject() const { return rbac::Subject{.AccountID = owner_, .IsOwner = true, .Caps = {}}; }
  rbac::Subject adminSubject() const { return rbac::Subject{.AccountID = admin_, .IsOwner = false, .Caps = {}}; }
  std::vector<std::string> caps(const std::string& id) {
    auto m = st_->ListCapabilities(bg_, id);
    EXPECT_TRUE(m.has_value());
    std::vector<std::string> out;
    for (const auto& [k, v] : *m) out.push_back(k);
    return out;
  }
  void grant(const std::string& id, const std::vector<std::string>& cs) {
    for (const auto& c : cs) ASSERT_TRUE(st_->GrantCapability(bg_, id, c).has_value());
  }
  // Writes the raw setting text directly, which also lets a test store a value that a pool edit
  // would not produce.
  void setPool(const std::string& raw) {
    ASSERT_TRUE(st_->SetSetting(bg_, "member_capability_pool", raw, now_).has_value());
  }
  protocol::Device device(const std::string& id, const std::string& vip, const std::string& account) {
    const protocol::Device d = store::testing::linuxDevice(id, vip, account, now_);
    auto r = st_->CreateDevice(bg_, d);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return d;
  }
  // An empty string means no error, so a success can be compared in the same way as a failure.
  static std::string code(const std::optional<base::Error>& e) { return e ? CodeOf(*e) : ""; }
  static std::string msg(const std::optional<base::Error>& e) {
    if (!e) return "";
    auto* d = AsError(*e);
    // Falls back to the full text when the error is not one of the service layer's own.
    return d ? d->Msg : e->Text();
  }

  base::Context bg_ = base::Context::Background();
  base::Time now_ = base::Time::Unix(1'790'000'000);
  bool writable_ = true;
  std::shared_ptr<RecordingBumper> bumper_;
  std::shared_ptr<RecordingDirtier> dirtier_;
  RecordingHooks hooks_;
  RecordingLookups lookups_;
  std::shared_ptr<RelayArtifactSource> relayArtifacts_;  // set before SetUp to offer builds
  // Declared after the hooks, look-ups and recorders, so this reference is dropped before they are
  // destroyed; the service holds plain pointers to hooks_ and lookups_.
  std::shared_ptr<Services> svc_;
  std::string owner_, admin_, member_;
};

}  // namespace coordsvc::testing
