// Fakes shared by this package's tests: a recording topology bumper, a
// recording gateway dirtier, recording device-terminal hooks and a store
// in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/encoding.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace coordsvc::testing {

// A WireGuard public key (32 bytes, standard Base64) named by label: the
// label's first 32 bytes, filled up with dots.
inline std::string wgKey(std::string_view label) {
  std::string raw(label.substr(0, 32));
  raw.resize(32, '.');
  return crypto::Base64Encode(raw, crypto::Base64::Std);
}

// A failed call's service error code and message (the error's text where it
// is no service error); empty for a success.
inline std::string codeOf(const base::Error& e) { return CodeOf(e); }
template <typename T>
std::string codeOf(const base::Result<T>& r) {
  return r ? "" : CodeOf(r.error());
}
inline std::string msgOf(const base::Error& e) {
  const Error* d = AsError(e);
  return d ? d->Msg : e.Text();
}
template <typename T>
std::string msgOf(const base::Result<T>& r) {
  return r ? "" : msgOf(r.error());
}

class RecordingBumper final : public TopologyBumper {
 public:
  void Bump(std::string_view key) override {
    std::lock_guard l(mu);
    keys.emplace_back(key);
  }
  std::mutex mu;
  std::vector<std::string> keys;
};

class RecordingDirtier final : public GatewayDirtier {
 public:
  void MarkDirty() override { ++marks; }
  int marks = 0;
};

// Records every call as one text; fails the calls named in failures.
class RecordingHooks final : public DevTermHooks {
 public:
  base::Result<void> recomputePlanFor(const base::Context&, std::string_view reason,
                                      const std::vector<std::string>& ids) override {
    return note("plan " + std::string(reason) + ":" + joined(ids), "plan");
  }
  base::Result<void> recomputeForAccounts(const base::Context&, const std::vector<std::string>& ids) override {
    return note("accounts " + joined(ids), "accounts");
  }
  base::Result<void> recomputeAll(const base::Context&) override { return note("all", "all"); }
  base::Result<void> bumpFleet(const base::Context&) override { return note("fleet", "fleet"); }
  std::vector<std::string> planRelays(const base::Context&, std::string_view deviceID) override {
    calls.push_back("planRelays " + std::string(deviceID));
    return {"relay-of-" + std::string(deviceID)};
  }
  void bumpRelays(const std::vector<std::string>& ids) override { calls.push_back("bumpRelays " + joined(ids)); }
  std::vector<base::Error> stopHostRelayAudited(const base::Context&, std::string_view relay,
                                                const AuditFunc&) override {
    calls.push_back("stop " + std::string(relay));
    if (failures.count("stop")) return {base::Error("stop " + std::string(relay) + " failed")};
    return {};
  }

  std::vector<std::string> calls;
  std::set<std::string> failures;

 private:
  static std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& i : ids) out += (out.empty() ? "" : ",") + i;
    return out;
  }
  base::Result<void> note(std::string call, const std::string& kind) {
    calls.push_back(call);
    if (failures.count(kind)) return base::Fail(kind + " failed");
    return {};
  }
};

using base::testing::LogCapture;

// A status that supports terminals: a running helper of protocol 3 with
// the hardening check passed, owner user alice, eligible alice and bob.
inline protocol::DevTermStatus runningHelper() {
  return protocol::DevTermStatus{.V = 1,
                                 .Supported = true,
                                 .Helper = "running",
                                 .HelperProto = 3,
                                 .EffectiveOwnerUser = "alice",
                                 .EligibleUsers = {"alice", "bob"},
                                 .LocalHardening = "ok"};
}

// One migrated database per test run; a test starts from a copy of it.
inline const std::string& migratedTemplate() { return store::testing::MigratedTemplate(); }

// A share written straight to the store, created and updated at `at`.
inline void createShare(store::sqliteStore& st, const std::string& id, const std::string& owner,
                        const std::string& grantee, const std::string& device, const std::vector<std::string>& caps,
                        const std::string& status, base::Time at) {
  auto r = st.CreateShare(base::Context::Background(), store::CrossAccountShareRow{.ID = id,
                                                                                   .OwnerAccountID = owner,
                                                                                   .GranteeAccountID = grantee,
                                                                                   .OwnerDeviceID = device,
                                                                                   .Status = status,
                                                                                   .CreatedAt = at,
                                                                                   .UpdatedAt = at,
                                                                                   .Caps = caps});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

// A copy of the migrated database in a temporary directory.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
  }
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
};

}  // namespace coordsvc::testing
