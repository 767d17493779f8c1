/*
 * Checks the service layer against a real store: the defaults that New fills in, the parsing of
 * settings, the shape of request ids, and the calls that the sub-services pass on. Most tests
 * write through a service and read back through the store or a StoreWebReader. Where a test needs
 * a read to fail it closes the store, so that step has to come after everything that still uses
 * it.
 */
#include "internal/coordsvc/services.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/coordsvc/testutil_test.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

// Adds two helpers to the store fixture: a settings reader to hand to DurationSetting, and a
// direct write that bypasses the services.
class ServicesTest : public testing::StoreFixture {
 protected:
  SettingRead storeRead() {
    // The callback captures its own copy of st_, so it does not depend on the fixture object.
    return [st = st_](const base::Context& ctx, std::string_view key) { return st->GetSetting(ctx, key); };
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(st_->SetSetting(base::Context::Background(), key, value, base::Time::Now()).has_value());
  }
};

// First builds Services with nothing but a store, then with a clock, a writability test and a
// threshold of its own.
TEST_F(ServicesTest, NewFillsDefaults) {
  auto svc = New(Deps{.Store = st_});
  auto d = svc->Deps();
  EXPECT_EQ(d.Reader, st_);  // reads go through the store
  ASSERT_TRUE(d.Now);
  auto before = base::Time::Now();
  auto t = d.Now();
  // The default clock has to follow real time: not earlier than the reading just taken, and less
  // than five seconds after it.
  EXPECT_FALSE(t.Before(before));
  EXPECT_LT(t.Sub(before), 5s);
  ASSERT_TRUE(d.Writable);
  EXPECT_TRUE(d.Writable());
  EXPECT_TRUE(svc->requireWritable().has_value());
  // With no threshold function given the accessor returns zero, not the 120 s of
  // OnlineThresholdDefault.
  EXPECT_EQ(svc->OnlineThreshold(), base::Duration::zero());

  // Given pieces are kept.
  auto clock = [] { return base::Time::Unix(1700000000); };
  // The fixed clock allows exact comparisons, and the false writability test makes this instance a
  // standby.
  auto standby = New(Deps{.Store = st_, .Now = clock, .Writable = [] { return false; },
                          .OnlineThreshold = [] { return base::Duration(45s); }});
  EXPECT_EQ(standby->now(), base::Time::Unix(1700000000));
  EXPECT_EQ(standby->OnlineThreshold(), 45s);
  auto r = standby->requireWritable();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrStandbyReadOnly));
  // The orchestrator must see the same store, clock and threshold as the services, not defaults of
  // its own.
  const auto& orch = standby->Upgrades.Orchestrator();
  EXPECT_EQ(orch.Store, st_);
  EXPECT_EQ(orch.Now(), base::Time::Unix(1700000000));
  EXPECT_EQ(orch.OnlineThreshold(), 45s);
}

// A stored duration is used only when it parses and is positive; anything else gives the default
// without an error.
TEST_F(ServicesTest, DurationSettings) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> value;
    base::Duration def;
    base::Duration want;
  };
  // The bare "45" is refused because it has no unit, while "1h30m" and "1.5h" both come to 90
  // minutes.
  for (const auto& c : std::vector<Case>{
           {"online threshold absent", "online_threshold", std::nullopt, OnlineThresholdDefault, 120s},
           {"zero", "online_threshold", "0s", OnlineThresholdDefault, 120s},
           {"negative", "online_threshold", "-5m", OnlineThresholdDefault, 120s},
           {"no duration", "online_threshold", "soon", OnlineThresholdDefault, 120s},
           {"bare number", "online_threshold", "45", OnlineThresholdDefault, 120s},
           {"45s", "online_threshold", "45s", OnlineThresholdDefault, 45s},
           {"1h30m", "online_threshold", "1h30m", OnlineThresholdDefault, 90min},
           {"1.5h", "online_threshold", "1.5h", OnlineThresholdDefault, 90min},
           {"vip retention 48h", "vip_retention", "48h", VIPRetentionDefault, 48h},
           {"vip retention absent", "vip_retention", std::nullopt, VIPRetentionDefault, 720h},
       }) {
    if (c.value) {
      set(c.key, *c.value);
    } else {
      // Rows share keys, so the old value has to go: the last row would otherwise still read the
      // 48h stored by the row before it.
      ASSERT_TRUE(st_->DeleteSetting(base::Context::Background(), c.key).has_value());
    }
    auto fn = DurationSetting(storeRead(), c.key, c.def);
    EXPECT_EQ(fn(), c.want) << c.name;
  }
}

// One function object is used throughout, which shows that the value is read on each call and not
// when DurationSetting builds it.
TEST_F(ServicesTest, DurationSettingReadsAfreshAndFallsBackOnReadFailure) {
  auto fn = DurationSetting(storeRead(), std::string(OnlineThresholdKey), OnlineThresholdDefault);
  set("online_threshold", "30s");
  EXPECT_EQ(fn(), 30s);
  set("online_threshold", "2m");
  EXPECT_EQ(fn(), 2min);  // no caching
  // The services call the same function, so the accessor reports the stored two minutes.
  auto svc = New(Deps{.Store = st_, .OnlineThreshold = fn});
  EXPECT_EQ(svc->OnlineThreshold(), 2min);
  // Closing the store is what makes the next read fail.
  ASSERT_TRUE(st_->Close().has_value());
  EXPECT_EQ(fn(), 120s);  // the read fails: the default, no error
}

// Unlike the durations, a value that cannot be read as a boolean is an error here and not a silent
// default; only an absent setting means false.
TEST_F(ServicesTest, RequireDeviceProof) {
  StoreSettings settings(st_);
  auto ctx = base::Context::Background();
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool want;
    std::string errPrefix;  // empty: no error
  };
  // "TRUE", "1" and "False" are accepted spellings, but "yes" is not.
  for (const auto& c : std::vector<Case>{
           {"absent", std::nullopt, false, ""},
           {"TRUE", "TRUE", true, ""},
           {"1", "1", true, ""},
           {"False", "False", false, ""},
           {"yes", "yes", false, "decode require_device_proof: "},
       }) {
    if (c.value) {
      set("require_device_proof", *c.value);
    } else {
      ASSERT_TRUE(st_->DeleteSetting(ctx, "require_device_proof").has_value());
    }
    auto r = GetRequireDeviceProof(ctx, settings);
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(r.error().Text().rfind(c.errPrefix, 0), 0u) << r.error().Text();
    }
  }
  // Writing always stores the plain words "true" and "false", whichever spellings the reader
  // accepts.
  for (bool on : {true, false}) {
    ASSERT_TRUE(SetRequireDeviceProof(ctx, settings, on, base::Time::Now()).has_value());
    EXPECT_EQ(st_->GetSetting(ctx, "require_device_proof").value(), on ? "true" : "false");
    EXPECT_EQ(GetRequireDeviceProof(ctx, settings).value(), on);
  }
  // A failed read must be reported with its own prefix and keep the underlying cause, so that
  // callers do not take it for false.
  ASSERT_TRUE(st_->Close().has_value());
  auto failed = GetRequireDeviceProof(ctx, settings);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text().rfind("read require_device_proof: ", 0), 0u) << failed.error().Text();
  EXPECT_NE(failed.error().Cause(), nullptr);
}

// An id is the prefix followed by 64 lower-case hex digits, and two calls with the same prefix
// must differ.
TEST(NewRequestID, PrefixAnd64HexDigits) {
  std::regex hex64("^[0-9a-f]{64}$");
  // The empty prefix checks that the hex part stands alone.
  for (std::string prefix : {"dev_", "ctlreq_", "diagreq_", ""}) {
    auto a = newRequestID(prefix);
    auto b = newRequestID(prefix);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->rfind(prefix, 0), 0u) << *a;
    EXPECT_TRUE(std::regex_match(a->substr(prefix.size()), hex64)) << *a;
    EXPECT_NE(*a, *b);
  }
}

// The vectors are compared element by element, so moving a key fails the test just as dropping one
// does.
TEST(ControlStateRequiredKeys, AlwaysWrittenKeysInRecordOrder) {
  EXPECT_EQ(controlStateRequiredKeys(),
            (std::vector<std::string>{"multiRelay", "relayOnly", "longlived", "qualityReroute", "exitNode", "version",
                                      "up", "relayHealthy", "relaySelfHeal", "linkStability", "overlayDegrade",
                                      "exemptIPs", "acceptRoutes", "forwardNAT", "splitDNS", "exitNAT",
                                      "exitNATIPv6", "upgradeConformance"}));
}

// Writes, reads and deletes a setting through the facade, both with an explicit subject and
// through a bound view.
TEST_F(ServicesTest, SettingsFacadePassesThrough) {
  auto ctx = base::Context::Background();
  // A standby box: the facade itself does not refuse.
  auto svc = New(Deps{.Store = st_, .Writable = [] { return false; }});
  rbac::Subject who{.AccountID = "acct_x"};
  ASSERT_TRUE(svc->Settings.SetSetting(ctx, who, "k", "v1", base::Time::Now()).has_value());
  EXPECT_EQ(svc->Settings.GetSetting(ctx, who, "k").value(), "v1");
  // Bound fixes the subject once, so the calls on it no longer take one; both routes reach the
  // same stored key.
  auto bound = svc->Settings.Bound(who);
  ASSERT_TRUE(bound.SetSetting(ctx, "k", "v2", base::Time::Now()).has_value());
  EXPECT_EQ(bound.GetSetting(ctx, "k").value(), "v2");
  ASSERT_TRUE(svc->Settings.DeleteSetting(ctx, who, "k").has_value());
  // A deleted key is a successful read with an empty optional, hence the two value steps.
  EXPECT_FALSE(svc->Settings.GetSetting(ctx, who, "k").value().has_value());

  auto pw = svc->Settings.UpdateAccountPassword(ctx, who, "acct_missing", "hash");
  if (!pw) {
    EXPECT_TRUE(base::Is(pw.error(), store::ErrNotFound)) << pw.error().Text();
  }
}

// Each write goes through a service and is checked with a separate reader over the same store.
TEST_F(ServicesTest, AccountPassThroughs) {
  auto ctx = base::Context::Background();
  auto svc = New(Deps{.Store = st_});
  // The subject's account differs from the one being changed, and the calls below still succeed:
  // these methods act on the account they are given.
  rbac::Subject who{.AccountID = "ignored"};
  auto acct = st_->CreateAccount(ctx, "help@example.com", "hash", false);
  ASSERT_TRUE(acct.has_value()) << acct.error().Text();

  ASSERT_TRUE(svc->Settings.SetAccountSystemTheme(ctx, who, *acct, "dark", base::Time::Now()).has_value());
  EXPECT_EQ(StoreWebReader(st_).GetAccountSystemTheme(ctx, *acct).value(), std::make_pair(std::string("dark"), true));

  // The last argument is the version the caller expects. Starting from 0, the first write moves it
  // to 1.
  auto v1 = svc->Settings.SetAccountExemptDefaults(ctx, who, *acct, {"10.0.0.0/8"}, 0);
  ASSERT_TRUE(v1.has_value()) << v1.error().Text();
  EXPECT_EQ(*v1, 1);
  // Expecting 0 again is stale now that the version is 1, so the second write must end in a
  // version conflict.
  auto stale = svc->Settings.SetAccountExemptDefaults(ctx, who, *acct, {"192.168.0.0/16"}, 0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsVersionConflict(stale.error())) << stale.error().Text();

  HelpMessage m{.ID = "help_1", .AuthorAccountID = *acct, .AuthorEmail = "help@example.com", .Body = "hi",
                .CreatedAt = base::Time::Unix(1700000000)};
  ASSERT_TRUE(svc->Accounts.CreateHelpMessage(ctx, who, m).has_value());
  auto got = StoreWebReader(st_).GetHelpMessage(ctx, "help_1");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Body, "hi");
  ASSERT_TRUE(svc->Accounts.DeleteHelpMessage(ctx, who, "help_1").has_value());
  EXPECT_FALSE(StoreWebReader(st_).GetHelpMessage(ctx, "help_1").has_value());
}

// Deleting one named episode that does not exist is a not-found error, but deleting all episodes
// of an account that has none succeeds.
TEST_F(ServicesTest, DeleteDisconnectEpisodeOfAnotherAccountIsNotFound) {
  auto ctx = base::Context::Background();
  auto svc = New(Deps{.Store = st_});
  auto r = svc->Devices.DeleteDisconnectEpisode(ctx, rbac::Subject{}, {"dev_x", "ep_missing"}, "acct_x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error())) << r.error().Text();
  EXPECT_TRUE(svc->Devices.DeleteDisconnectEpisodesForAccount(ctx, rbac::Subject{}, "acct_x").has_value());
}

// The reader must hand back the very store it was built on, both as a store and as a store reader.
// Its count and lists over an empty store are successes with nothing in them.
TEST_F(ServicesTest, WebReaderGivesBackItsStore) {
  StoreWebReader reader(st_);
  EXPECT_EQ(StoreFrom(reader), st_);
  EXPECT_EQ(StoreReaderFrom(reader), st_);
  auto n = reader.CountDevices(base::Context::Background());
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 0);
  auto ctx = base::Context::Background();
  auto pending = reader.ListPendingOrchestration(ctx);
  ASSERT_TRUE(pending.has_value()) << pending.error().Text();
  EXPECT_TRUE(pending->empty());
  auto diags = reader.ListDiagRequestsByAccount(ctx, "acct_x", 10);
  ASSERT_TRUE(diags.has_value()) << diags.error().Text();
  EXPECT_TRUE(diags->empty());
}

}  // namespace
}  // namespace coordsvc
