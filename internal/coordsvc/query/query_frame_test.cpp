// The fleet scope, the network counters and what every view does without
// a reader.
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query_accounts.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/query/query_disconnects.h"
#include "internal/coordsvc/query/query_fixture_test.h"
#include "internal/coordsvc/query/query_topology.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

// Drives Query against the fixture's store and compares the views it returns with expected values.
// The fleet tests vary the subject and the scope, then damage the data or remove the reader to see
// which failures end a call and which merely thin out the result. The counter tests move the
// fixture's clock and rebuild the service with other Deps, since the online window and the cache
// lifetime both come from there.
class Fleet : public QueryTest {};

TEST_F(Fleet, WhoSeesTheFleetAndWhatASelectionKeeps) {
  // Its id sorts before a1, which makes the order visible: it comes first in the fleet list but
  // after b1 in its owner's own list.
  addDevice("0-first-by-name", acctB_, 1);
  addDevice("revoked", acctA_, 2);
  // No expected list below contains this device, neither the fleet lists nor that of its owner,
  // acctA_.
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "revoked", "admin@example.com").has_value());
  const auto viewer = member(acctA_, {"device.view@all"});
  struct Case {
    std::string name;
    rbac::Subject who;
    Scope scope;
    bool fleet;
    std::vector<std::string> devices;
    std::string selected;
  };
  // In the second case firstKnown skips the empty id, then acctEmpty_, which owns no device and so
  // never got an e-mail, and stops at acctB_; acctA_ behind it is ignored. In the third no id
  // qualifies, so the list stays whole instead of becoming empty.
  const std::vector<Case> cases = {
      {"every live device by host name", viewer, {true, {}}, true, {"0-first-by-name", "a1", "a2", "a3", "b1"}, ""},
      {"first account that owns devices is chosen",
       viewer,
       {true, {"", acctEmpty_, acctB_, acctA_}},
       true,
       {"0-first-by-name", "b1"},
       acctB_},
      {"accounts without devices select nothing",
       viewer,
       {true, {acctEmpty_, "unknown"}},
       true,
       {"0-first-by-name", "a1", "a2", "a3", "b1"},
       ""},
      {"a member without the grant keeps to its own", member(acctA_, {"device.view@self"}), {true, {acctB_}}, false,
       {"a1", "a2", "a3"}, ""},
      {"the owner not asking for the fleet", rbac::Subject{.AccountID = acctB_, .IsOwner = true}, {false, {}}, false,
       {"b1", "0-first-by-name"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = q().Fleet(ctx_, c.who, c.scope);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->Fleet, c.fleet);
    EXPECT_EQ(ids(v->Devices), c.devices);
    EXPECT_EQ(v->SelectedAccount, c.selected);
    if (c.fleet) {
      ASSERT_TRUE(v->AccountEmail.has_value());
      // Both accounts are expected even where acctB_ is selected, because the map is filled before
      // the devices are narrowed. acctEmpty_ is missing since owners are found through their
      // devices.
      EXPECT_EQ(*v->AccountEmail, (std::map<std::string, std::string>{{acctA_, "alice@example.com"},
                                                                       {acctB_, "bob@example.com"}}));
      EXPECT_EQ(v->Accounts, (std::vector<AccountRef>{{acctA_, "alice@example.com"}, {acctB_, "bob@example.com"}}));
    } else {
      // An absent map differs from an empty one: it tells the page that no fleet read took place.
      EXPECT_FALSE(v->AccountEmail.has_value());
      EXPECT_TRUE(v->Accounts.empty());
    }
  }
}

// The e-mail map gets no entry for ghost, so firstKnown returns an empty string and the list is
// not narrowed. Bob leaves the picker as well, because b1 was his one device here.
TEST_F(Fleet, AnUnreadableAccountCannotBeSelectedButKeepsItsDevices) {
  // A device whose account row is gone: its owner has no e-mail.
  store::testing::Script(*st_, "PRAGMA foreign_keys = OFF; UPDATE devices SET account_id = 'ghost' WHERE id = 'b1';");
  auto v = q().Fleet(ctx_, member(acctA_, {"device.view@all"}), Scope{true, {"ghost"}});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->SelectedAccount, "");
  EXPECT_EQ(ids(v->Devices), (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  EXPECT_EQ(v->Accounts, (std::vector<AccountRef>{{acctA_, "alice@example.com"}}));
}

// The two paths of Fleet use different step names, so the message shows whether the own list or
// the fleet list failed.
TEST_F(Fleet, DeviceListFailureIsInternal) {
  breakTable("devices");
  auto own = q().Fleet(ctx_, member(acctA_), Scope{});
  ASSERT_FALSE(own.has_value());
  expectErr(own.error(), "internal", "list devices");
  auto all = q().Fleet(ctx_, member(acctA_, {"device.view@all"}), Scope{true, {}});
  ASSERT_FALSE(all.has_value());
  expectErr(all.error(), "internal", "list all devices");
}

TEST_F(Fleet, EveryViewWithoutAReader) {
  auto bare = New(Deps{.Now = [this] { return now_; }});
  auto& qq = bare->Query;
  const auto who = member(acctA_);
  std::vector<std::pair<std::string, base::Result<void>>> calls;
  auto add = [&](std::string name, auto r) {
    // The views have different value types; keeping just success or the error lets one vector hold
    // the results and one loop check them.
    calls.emplace_back(std::move(name), r ? base::Result<void>{} : base::Result<void>(std::unexpect, r.error()));
  };
  add("Fleet", qq.Fleet(ctx_, who, {}));
  add("NetworkStats", qq.NetworkStats(ctx_, who));
  add("Devices", qq.Devices(ctx_, who, {}));
  add("DeviceProof", qq.DeviceProof(ctx_, who));
  add("Help", qq.Help(ctx_, who));
  add("AccountMgmtSelf", qq.AccountMgmtSelf(ctx_, who, acctA_));
  add("AccountMgmtAccounts", qq.AccountMgmtAccounts(ctx_, who));
  add("AccountMgmtUser", qq.AccountMgmtUser(ctx_, who, protocol::Account{.ID = acctA_}));
  add("AccountMgmtAuthKeys", qq.AccountMgmtAuthKeys(ctx_, who, acctA_));
  add("Topology", qq.Topology(ctx_, who, {}, ""));
  add("PairPolicies", qq.PairPolicies(ctx_, who));
  add("DialOverrides", qq.DialOverrides(ctx_, who));
  add("DialOverrideDeviceOpts", qq.DialOverrideDeviceOpts(ctx_, who, acctA_));
  add("Disconnects", qq.Disconnects(ctx_, who, acctA_, {}));
  add("DisconnectsExport", qq.DisconnectsExport(ctx_, who, acctA_, {}, [](auto) -> base::Result<void> { return {}; }));
  add("DisconnectEpisodeOwner", qq.DisconnectEpisodeOwner(ctx_, who, {"dev", "ep"}));
  add("DisconnectEpisode", qq.DisconnectEpisode(ctx_, who, {"dev", "ep"}, acctA_));
  for (const auto& [name, r] : calls) {
    // The calls share one assertion, so the trace is what names the view that failed.
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    expectErr(r.error(), "internal", "coordsvc: Deps.Reader is not wired");
  }
  // The one view that reads nothing for an empty account.
  auto opts = qq.DialOverrideDeviceOpts(ctx_, who, "");
  ASSERT_TRUE(opts.has_value());
  EXPECT_TRUE(opts->empty());
}

class NetworkStats : public QueryTest {};

TEST_F(NetworkStats, CountsAndTheInclusiveOnlineBound) {
  struct Seen {
    std::string id;
    std::optional<base::Duration> ago;
  };
  // With the fixture's window, a1 at 120 s is online and a2 at 121 s is not. a3 was never seen,
  // and b1 lies 5 s in the future, which still counts, so the expected total is 2.
  for (const auto& s : std::vector<Seen>{{"a1", 120s}, {"a2", 121s}, {"a3", std::nullopt}, {"b1", -5s}}) {
    if (s.ago) {
      ASSERT_TRUE(st_->UpdateDeviceLastSeen(ctx_, s.id, now_.Add(-*s.ago)).has_value());
    }
  }
  st_->coreForTest().FlushStamps();
  addDevice("revoked", acctB_, 9);
  ASSERT_TRUE(st_->RevokeDevice(ctx_, "revoked", "admin@example.com").has_value());
  ASSERT_TRUE(st_->AddReclaimableVIP(ctx_, "10.168.9.9", "", "", "device-removed").has_value());

  auto v = q().NetworkStats(ctx_, member(acctA_));
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Devices and VIPUsed come from separate lists and need not agree: here five addresses stand
  // against four live devices.
  EXPECT_EQ(v->Value, (NetworkStatsView{.Accounts = 3, .Devices = 4, .Online = 2, .VIPUsed = 5, .Reclaimable = 1}));
  EXPECT_EQ(v->Age, 0s);

  // Without an online window only devices seen at this instant or later
  // are online.
  rebuild([](Deps& d) { d.OnlineThreshold = nullptr; });
  auto bare = q().NetworkStats(ctx_, member(acctA_));
  ASSERT_TRUE(bare.has_value());
  // The window is now zero: b1 gives -5 s, which is within it, while the 120 s of a1 is not.
  EXPECT_EQ(bare->Value.Online, 1);

  // A failed list leaves its counter at 0 and fails nothing.
  breakTable("reclaimable_vips");
  auto partial = q().NetworkStats(ctx_, member(acctA_));
  ASSERT_TRUE(partial.has_value()) << partial.error().Text();
  EXPECT_EQ(partial->Value.Reclaimable, 0);
  // The device counter stays right beside the failed one, as the lists are read independently.
  EXPECT_EQ(partial->Value.Devices, 4);
}

TEST_F(NetworkStats, CacheOnlyWithAPositiveTTL) {
  // The lambda returns a value, so it cannot use ASSERT_TRUE, which needs a void function; it
  // records the failure and hands back an empty snapshot.
  auto count = [&] {
    auto v = q().NetworkStats(ctx_, member(acctA_));
    EXPECT_TRUE(v.has_value());
    return v ? *v : Snapshot<NetworkStatsView>{};
  };
  EXPECT_EQ(count().Value.Devices, 4);
  addDevice("x1", acctB_, 1);
  auto fresh = count();  // TTL 0: computed again
  EXPECT_EQ(fresh.Value.Devices, 5);
  EXPECT_EQ(fresh.Age, 0s);

  rebuild([](Deps& d) { d.QuerySnapshotTTL = 30s; });
  // The rebuilt service starts with an empty cache, so this call computes 5 and stores it with the
  // current time.
  EXPECT_EQ(count().Value.Devices, 5);
  addDevice("x2", acctB_, 2);
  now_ = now_.Add(10s);
  auto cached = count();
  // x2 is already in the store, but the value is 10 s old under a TTL of 30 s, so the stored 5 is
  // returned with its age.
  EXPECT_EQ(cached.Value.Devices, 5);
  EXPECT_EQ(cached.Age, 10s);
  // The clock does not move here, so the recount that follows is due to the invalidation alone.
  q().InvalidateSnapshots();
  auto recomputed = count();
  EXPECT_EQ(recomputed.Value.Devices, 6);
  EXPECT_EQ(recomputed.Age, 0s);
  addDevice("x3", acctB_, 3);
  now_ = now_.Add(30s);  // the TTL has run out
  // The stored value is now exactly 30 s old. The cache asks for an age below the TTL, so 30 s no
  // longer qualifies and x3 is counted.
  EXPECT_EQ(count().Value.Devices, 7);
}

}  // namespace
}  // namespace coordsvc
