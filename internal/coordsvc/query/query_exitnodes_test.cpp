/*
 * Seeds a store with devices, link rows, command rows, results and shares, then calls the exit
 * reads of Query and checks the values they return. Ages are written relative to now_, which the
 * expectations also take as the present, so the threshold cases can be exact to the second. The
 * page itself is read through the fixture's helpers, while the badge, convergence and single-value
 * reads are called directly. Failures are produced by renaming a table, and the table stays
 * renamed for the rest of that test, so those steps come after the checks that need it.
 */
#include <gtest/gtest.h>

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/coordsvc/query/query_readback_fixture_test.h"
#include "internal/store/statement_counter.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;

// A complete state answer, as opposed to the bare receipt below. The page may show this one as a
// readback; the receipt only proves that the agent answered.
const std::string kFull = R"({"version":"v1.80.0","exitNode":"dev_x"})";
const std::string kReceipt = R"({"accepted":true})";

// Link rows are written as the link reports leave them.
class Exits : public testing::ReadbackViews {
 protected:
  // Writes the row by SQL so that a test can choose the age of the report. The peer gains a
  // consumer from it, while the reporter gets the link mode and staleness.
  void link(const std::string& reporter, const std::string& peer, const std::string& mode, base::Duration before) {
    Script(*st_, "INSERT INTO link_status (reporter_device_id, peer_device_id, mode, reported_at) VALUES ('" + reporter +
                     "', '" + peer + "', '" + mode + "', '" + ago(before) + "')");
  }
  // Hands back the raw result so that a test can also look at a refusal or an error. The viewer is
  // separate from the caller: it decides whose shared exits and default list are read, not which
  // devices are listed.
  base::Result<Snapshot<ExitNodesView>> exits(const rbac::Subject& who, const Scope& scope,
                                              const std::string& viewer = "acct_o") {
    return svc_->Query.ExitNodes(ctx_, who, scope, viewer);
  }
  // On an error this records a test failure and returns an empty view, so the caller goes on
  // without touching a missing value. The error text is evaluated only when the expectation fails.
  ExitNodesView fleet(const std::string& viewer = "acct_o") {
    auto v = exits(owner_, Scope{.Fleet = true}, viewer);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? v->Value : ExitNodesView{};
  }
  // The returned reference points into the view, so the view must outlive it. A temporary view
  // works only within a single expression.
  static const ExitNodesDeviceRow& rowOf(const ExitNodesView& v, const std::string& device) {
    for (const auto& r : v.Devices) {
      if (r.Device.ID == device) return r;
    }
    // Static because it is returned by reference. A missing device thus yields a row of defaults
    // plus a recorded failure instead of a crash.
    static const ExitNodesDeviceRow none;
    ADD_FAILURE() << "no row for " << device;
    return none;
  }
  // Keeps the order of the rows, so that a comparison also catches a device listed twice.
  static std::vector<std::string> ids(const std::vector<ExitSharedRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

// Online at exactly the threshold, the health order, sinks, seeds, IPv6,
// consumers, the reported link and the current region.
TEST_F(Exits, DeviceHealthAndReach) {
  device("dev_w", "10.168.0.30");
  device("dev_w2", "10.168.0.31");
  // The server address is that of dev_w, which is made a Windows device below. Its expected health
  // is "infra", which pins that this check comes before the Windows one.
  rebuild([](Deps& d) { d.ServerVIP = "10.168.0.30"; });
  set("dev_a", "version = 'v1.73.0', virtual_ipv6 = 'fd00::a', last_seen_at = '" + ago(120s) + "'");
  set("dev_b", "version = '', last_seen_at = '" + ago(121s) + "'");
  set("dev_w", "os = 'windows', version = 'v1.80.0', last_seen_at = '" + ago(0s) + "'");
  set("dev_w2", "os = 'windows', version = 'v1.80.0', last_seen_at = '" + ago(1h) + "'");
  // Both rows name dev_a as peer, hence its two consumers. The ages sit on either side of the 120
  // s limit: 120 s is not yet stale, 121 s is.
  link("dev_b", "dev_a", "relay", 120s);
  link("dev_w", "dev_a", "direct", 121s);
  // Two addresses in turn for dev_a. Only the history entry still open gives the region, so the
  // later "FR" must win over "DE".
  ASSERT_TRUE(st_->RecordEndpointObservation(ctx_, "dev_a", "198.51.100.1", "DE", now_.Add(-2h)).has_value());
  ASSERT_TRUE(st_->RecordEndpointObservation(ctx_, "dev_a", "198.51.100.2", "FR", now_.Add(-1h)).has_value());

  auto v = fleet();
  struct Case {
    std::string id;
    bool online, sink;
    std::string health;
    bool seed, v6;
    std::int64_t consumers;
    std::string mode;
    bool stale;
  };
  // dev_a has exactly the lowest version that supports seeds, and dev_b has none. dev_w is online
  // and new enough, yet Windows makes it a sink without seed support. dev_w2 is both Windows and
  // offline, and "windows" takes precedence. dev_a reported no link itself, so its mode is empty
  // and not stale although others name it.
  for (const auto& c : std::vector<Case>{{"dev_a", true, false, "", true, true, 2, "", false},
                                         {"dev_b", false, true, "offline", false, false, 0, "relay", false},
                                         {"dev_w", true, true, "infra", false, false, 0, "direct", true},
                                         {"dev_w2", false, true, "windows", false, false, 0, "", false}}) {
    SCOPED_TRACE(c.id);
    const auto& r = rowOf(v, c.id);
    EXPECT_EQ(r.Online, c.online);
    EXPECT_EQ(r.Sink, c.sink);
    EXPECT_EQ(r.Health, c.health);
    EXPECT_EQ(r.SeedSupported, c.seed);
    EXPECT_EQ(r.V6Ready, c.v6);
    EXPECT_EQ(r.ConsumerCount, c.consumers);
    EXPECT_EQ(r.LinkMode, c.mode);
    EXPECT_EQ(r.LinkStale, c.stale);
  }
  EXPECT_EQ(rowOf(v, "dev_a").Geo, "FR");
  EXPECT_EQ(rowOf(v, "dev_b").Geo, "");

  // With an overlay IPv6 prefix every device can be given an address.
  rebuild([](Deps& d) { d.IPv6Prefix = "fd00::/64"; });
  // dev_b has no IPv6 address of its own; with the prefix set, one can be derived from its overlay
  // IPv4 address, and that is enough.
  EXPECT_TRUE(rowOf(fleet(), "dev_b").V6Ready);
}

// Which readback tells the supply, the exit in use and the exempt list: an
// accepted receipt gives way to the newest full readback but still counts
// as a sign of life.
TEST_F(Exits, ReadbacksAndReceipts) {
  device("dev_c", "10.168.0.12");
  device("dev_d", "10.168.0.13");
  // dev_a: an old full state, then a receipt for an exempt change.
  result("rq_a1", "dev_a", "get_state", kFull, 300s);
  // The receipt is the newest row both in the exempt map and in its first fallback, since each
  // covers "set_exempt_ips". The search therefore has to go on to the second fallback, the state
  // readbacks, to find the full answer of 300 s ago.
  result("rq_a2", "dev_a", "set_exempt_ips", kReceipt, 10s);
  // dev_c: only a receipt.
  result("rq_c1", "dev_c", "reapply_exit_node", kReceipt, 10s);
  // dev_d: a full answer to the exempt change after an old state.
  const std::string exemptAnswer = R"({"exemptIPs":["192.0.2.1"]})";
  // The two answers part the lists: the exempt map takes the newer one of 20 s ago, while the
  // exit-choice map does not read "set_exempt_ips" and stays with the old state.
  result("rq_d1", "dev_d", "get_state", kFull, 300s);
  result("rq_d2", "dev_d", "set_exempt_ips", exemptAnswer, 20s);
  // dev_m1: a fresh state in the other account.
  result("rq_m1", "dev_m1", "get_state", kFull, 60s, "acct_m");

  auto v = fleet();
  const auto& a = rowOf(v, "dev_a");
  ASSERT_TRUE(a.HasSupply);
  EXPECT_EQ(a.Supply.Output, kFull);
  // Output and time come from the same row. The time of the later receipt must not be attached to
  // the old state, or a 300 s old supply would pass as fresh.
  EXPECT_EQ(a.Supply.CompletedAt, now_.Add(-300s));
  EXPECT_FALSE(a.SupplyFresh);
  ASSERT_TRUE(a.HasExempt);
  EXPECT_EQ(a.Exempt.Output, kFull);
  EXPECT_EQ(a.Exempt.CompletedAt, now_.Add(-300s));
  ASSERT_TRUE(a.HasConsume);
  EXPECT_EQ(a.Consume.Output, kFull);
  EXPECT_FALSE(a.ExemptStale);  // the receipt is 10 s old

  const auto& b = rowOf(v, "dev_b");
  EXPECT_FALSE(b.HasSupply);
  EXPECT_FALSE(b.HasConsume);
  EXPECT_FALSE(b.HasExempt);
  // Without any readback the newest time stays at the zero time, which is far beyond the
  // threshold, so the row counts as stale.
  EXPECT_TRUE(b.ExemptStale);

  // The receipt has no full answer behind it, so nothing is shown. Its time still counts, which
  // keeps the exempt state from being stale.
  const auto& c = rowOf(v, "dev_c");
  EXPECT_FALSE(c.HasExempt);
  EXPECT_FALSE(c.HasConsume);
  EXPECT_FALSE(c.HasSupply);
  EXPECT_FALSE(c.ExemptStale);

  const auto& d = rowOf(v, "dev_d");
  EXPECT_EQ(d.Exempt.Output, exemptAnswer);
  EXPECT_EQ(d.Consume.Output, kFull);

  // This device belongs to the other account; its row shows that the readbacks are read per
  // account and merged. At 60 s it is within the threshold.
  const auto& m = rowOf(v, "dev_m1");
  EXPECT_TRUE(m.SupplyFresh);
  EXPECT_FALSE(m.ExemptStale);

  // Without readbacks of one account the page still renders.
  Script(*st_, "ALTER TABLE diag_results RENAME TO diag_results_gone");
  // A failed read skips that account in the merge, so the maps are empty and the rows look like
  // those of devices that never answered.
  v = fleet();
  EXPECT_FALSE(rowOf(v, "dev_a").HasSupply);
  EXPECT_TRUE(rowOf(v, "dev_a").ExemptStale);
}

// The account selection, the device names of every account, a caller
// without fleet rights, and the viewer's default exempt list.
TEST_F(Exits, SelectionNamesAndDefaults) {
  auto devIDs = [](const ExitNodesView& v) {
    std::vector<std::string> out;
    for (const auto& r : v.Devices) out.push_back(r.Device.ID);
    return out;
  };
  // The selection takes the first requested account that is known: the empty and the unknown entry
  // are passed over and "acct_m" is chosen.
  auto sel = exits(owner_, Scope{.Fleet = true, .AccountIDs = {"", "acct_nope", "acct_m"}});
  ASSERT_TRUE(sel.has_value()) << sel.error().Text();
  EXPECT_EQ(sel->Value.SelectedAccount, "acct_m");
  EXPECT_EQ(devIDs(sel->Value), std::vector<std::string>{"dev_m1"});
  // Names cover all three devices although one row is listed, because the fleet is loaded without
  // the selection and filtered afterwards. Shared exits, in contrast, are gathered only for
  // accounts with a listed device.
  EXPECT_EQ(sel->Value.DeviceNames.size(), 3u);
  EXPECT_EQ(sel->Value.DeviceNames.at("dev_a").Hostname, "host-dev_a");
  EXPECT_EQ(sel->Value.Accounts.size(), 2u);
  EXPECT_EQ(sel->Value.SharedByAccount.size(), 1u);
  EXPECT_TRUE(sel->Value.SharedByAccount.count("acct_m"));

  // With no known account requested there is no selection, and every device is listed rather than
  // none.
  auto unknown = exits(owner_, Scope{.Fleet = true, .AccountIDs = {"acct_nope"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->Value.SelectedAccount, "");
  EXPECT_EQ(unknown->Value.Devices.size(), 3u);

  // The member asks for the fleet and for another account but gets only its own device. Without
  // the account e-mail map no selection is made, so the requested account has no effect.
  auto own = exits(member_, Scope{.Fleet = true, .AccountIDs = {"acct_o"}}, "acct_m");
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->Value.Fleet);
  EXPECT_FALSE(own->Value.AccountEmail.has_value());
  EXPECT_TRUE(own->Value.Accounts.empty());
  EXPECT_EQ(own->Value.SelectedAccount, "");
  EXPECT_EQ(devIDs(own->Value), std::vector<std::string>{"dev_m1"});

  auto v = fleet();
  EXPECT_EQ(v.DefaultExempt, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}));
  EXPECT_EQ(v.DefaultVersion, 0);
  // The write passes 0, the version just read for an account without a stored list; the next read
  // gives version 1. The list follows the viewer, even though the caller is still the owner.
  ASSERT_TRUE(st_->SetAccountExemptDefaults(ctx_, "acct_m", {"100.64.0.0/10"}, 0).has_value());
  v = fleet("acct_m");
  EXPECT_EQ(v.DefaultExempt, std::vector<std::string>{"100.64.0.0/10"});
  EXPECT_EQ(v.DefaultVersion, 1);

  // Every other enrichment may fail; the default list may not.
  Script(*st_, "ALTER TABLE link_status RENAME TO link_status_gone");
  EXPECT_TRUE(exits(owner_, Scope{.Fleet = true}).has_value());
  Script(*st_, "ALTER TABLE account_exempt_defaults RENAME TO account_exempt_defaults_gone");
  // The defaults are read last, and a failure there discards the whole view built so far and
  // returns an error instead.
  auto failed = exits(owner_, Scope{.Fleet = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(code(failed.error()), "internal");
  EXPECT_EQ(msg(failed.error()), "get account exempt defaults");
}

// Exit nodes shared into an account: granted "share.exit_node" on a
// candidate, not suspended, each device once, gone devices skipped.
TEST_F(Exits, SharedExits) {
  device("dev_c", "10.168.0.12");
  device("dev_e", "10.168.0.14");
  set("dev_a", "is_exit_node_candidate = 1, version = 'v1.80.0', last_seen_at = '" + ago(10s) + "'");
  set("dev_b", "is_exit_node_candidate = 1");
  set("dev_e", "is_exit_node_candidate = 1");
  // This share names no device and grants a different capability, so it must neither make a device
  // an exit nor cause dev_a to be listed twice.
  testing::createShare(*st_, "sh_all", "acct_o", "acct_m", "", {"share.subnet_routes"}, "accepted", now_);
  // All four devices get the exit grant, so what keeps three out is their own state: dev_b is
  // suspended, dev_c is not a candidate and dev_e is revoked.
  for (const char* dev : {"dev_a", "dev_b", "dev_c", "dev_e"}) {
    testing::createShare(*st_, std::string("sh_") + dev, "acct_o", "acct_m", dev, {"share.exit_node"}, "accepted",
                         now_);
  }
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "dev_b", true, testing::kOwnerEmail).has_value());
  set("dev_e", "revoked_at = '" + ago(1s) + "'");

  // The viewer is the owner of the shares, not their grantee, so its own list is empty. The exit
  // appears under "acct_m", which has an entry because it owns a listed device.
  auto v = fleet();
  EXPECT_TRUE(v.SharedExits.empty());
  ASSERT_TRUE(v.SharedByAccount.count("acct_m"));
  const auto& shared = v.SharedByAccount.at("acct_m");
  ASSERT_EQ(ids(shared), std::vector<std::string>{"dev_a"});
  EXPECT_EQ(shared[0].SharedFromEmail, testing::kOwnerEmail);
  EXPECT_EQ(shared[0].Hostname, "host-dev_a");
  EXPECT_EQ(shared[0].VIP, "10.168.0.10");
  EXPECT_EQ(shared[0].Version, "v1.80.0");
  EXPECT_TRUE(shared[0].Online);
  EXPECT_TRUE(v.SharedByAccount.at("acct_o").empty());

  // With the grantee as viewer, its entry in the per-account map is a copy of the viewer's list,
  // so both must agree.
  v = fleet("acct_m");
  EXPECT_EQ(ids(v.SharedExits), std::vector<std::string>{"dev_a"});
  EXPECT_EQ(ids(v.SharedByAccount.at("acct_m")), std::vector<std::string>{"dev_a"});
}

// Badges of the exit commands, confirmed first where the device is mapped;
// an unmapped device's open command is shown as read and nothing is read
// twice.
TEST_F(Exits, LifecycleConfirmsMappedDevicesOnly) {
  const std::string full = R"({"version":"v1.80.0","up":true,"exitNode":"x","exitLastStatus":"ok"})";
  light("ex_a", "set_exempt_ips", now_.Add(-60s));
  light("ce_a", "set_exit_node", now_.Add(-50s));
  answer("ce_a", kReceipt, "", now_.Add(-45s));
  readback("rb_a", full, "", now_.Add(-30s));
  // dev_b gets an open command followed by a full state answer 30 s later. That answer would be a
  // reason to change the badge, so the unchanged "dispatched" below shows that an unmapped device
  // is left alone.
  command("ex_b", "dev_b", "set_exempt_ips", "dispatched", now_.Add(-60s), now_.Add(30s));
  command("rb_b", "dev_b", "get_state", "succeeded", now_.Add(-31s), std::nullopt);
  answer("rb_b", full, "", now_.Add(-30s), "dev_b");
  const std::vector<std::string> accounts{"acct_o"};

  {
    // The block limits the count to this one call. No device is mapped here, so nothing beyond the
    // two map reads may reach the store.
    store::testing::StatementCounter count(*st_);
    auto v = svc_->Query.ExitLifecycle(ctx_, owner_, accounts, {}, now_);
    EXPECT_EQ(count.Statements(), 2);  // one read of each map
    ASSERT_TRUE(v.Exempt && v.Consume);
    EXPECT_EQ(v.Exempt->at("dev_b").Lifecycle, "dispatched");
  }
  // Mapping dev_a lets its open command be settled within this call: the badge is already
  // "succeeded" and carries now_ as its time.
  auto v = svc_->Query.ExitLifecycle(ctx_, owner_, accounts, {{"dev_a", "acct_o"}}, now_);
  ASSERT_TRUE(v.Exempt && v.Consume);
  EXPECT_EQ(v.Exempt->size(), 2u);
  EXPECT_EQ(v.Exempt->at("dev_a").Lifecycle, "succeeded");
  EXPECT_EQ(v.Exempt->at("dev_a").UpdatedAt, now_);
  EXPECT_EQ(v.Exempt->at("dev_b").Lifecycle, "dispatched");
  // The stored row is checked too, since the badge alone would not show a write made to the
  // unmapped device's command.
  EXPECT_EQ(row("ex_b").Lifecycle, "dispatched");
  ASSERT_EQ(v.Consume->size(), 1u);
  EXPECT_EQ(v.Consume->at("dev_a").Lifecycle, "succeeded");

  // No accounts gives present but empty maps; an absent map is reserved for a store that cannot be
  // reached.
  auto none = svc_->Query.ExitLifecycle(ctx_, owner_, {}, {}, now_);
  ASSERT_TRUE(none.Exempt && none.Consume);
  EXPECT_TRUE(none.Exempt->empty());
  EXPECT_TRUE(none.Consume->empty());

  auto rows = svc_->Query.CommandStatusRowsForAction(ctx_, owner_, accounts, "set_exempt_ips");
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("dev_b").RequestID, "ex_b");
}

// Only an online supply new enough to answer, with an unexpired state
// request, is converging; the others are passed over without a read.
TEST_F(Exits, SupplyConverging) {
  command("gs_a", "dev_a", "get_state", "dispatched", now_.Add(-1min), now_.Add(1min));
  // Still marked "dispatched" but past its expiry by nine minutes, so the status alone must not
  // count as converging.
  command("gs_b", "dev_b", "get_state", "dispatched", now_.Add(-11min), now_.Add(-9min));  // expired
  auto converging = [&](const std::vector<ExitConvergeProbe>& probes) {
    return svc_->Query.ExitSupplyConverging(ctx_, owner_, probes);
  };
  {
    store::testing::StatementCounter count(*st_);
    // Each call fails a check that needs no store: no probes, an offline device, then a version
    // that is too old or empty. The zero count below proves that no read was made.
    EXPECT_FALSE(converging({}));
    EXPECT_FALSE(converging({{"dev_a", false, "v1.80.0"}}));
    EXPECT_FALSE(converging({{"dev_a", true, "v1.43.9"}, {"dev_a", true, ""}}));
    EXPECT_EQ(count.Statements(), 0);
  }
  // One converging probe is enough, and dev_b in front must not end the search early. Together
  // with "v1.43.9" above, "v1.44.0" fixes the lower version limit.
  EXPECT_TRUE(converging({{"dev_b", true, "v1.80.0"}, {"dev_a", true, "v1.44.0"}}));
  EXPECT_FALSE(converging({{"dev_b", true, "v1.80.0"}}));
}

// The single-value reads and their failures.
TEST_F(Exits, SmallReads) {
  auto defaults = svc_->Query.AccountExemptDefaults(ctx_, owner_, "acct_o");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Entries,
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}));
  EXPECT_EQ(defaults->Version, 0);

  // The newest state result counts also without output.
  result("rq_a1", "dev_a", "get_state", kFull, 60s);
  // The newer result has no output and still wins over the full one. This differs from the page,
  // where a state row without output leaves the supply unset.
  result("rq_a2", "dev_a", "get_state", "", 30s);
  auto [exported, found] = svc_->Query.ExemptExportReadback(ctx_, owner_, "acct_o", "dev_a");
  EXPECT_TRUE(found);
  EXPECT_EQ(exported.Output, "");
  EXPECT_EQ(exported.CompletedAt, now_.Add(-30s));
  EXPECT_FALSE(svc_->Query.ExemptExportReadback(ctx_, owner_, "acct_o", "dev_b").second);
  auto [state, has] = svc_->Query.ControlStateForDevice(ctx_, owner_, "acct_o", "dev_a");
  EXPECT_TRUE(has);
  EXPECT_EQ(state.CompletedAt, now_.Add(-30s));
  // The same device under the wrong account is not found, because the lookup is bound to the
  // account given.
  EXPECT_FALSE(svc_->Query.ControlStateForDevice(ctx_, owner_, "acct_m", "dev_a").second);

  ASSERT_TRUE(svc_->Query.ExitDevice(ctx_, owner_, "dev_a").has_value());
  set("dev_b", "revoked_at = '" + ago(1s) + "'");
  // A revoked device is reported as "not_found", the same as one that is gone, though its row is
  // still in the table.
  auto gone = svc_->Query.ExitDevice(ctx_, owner_, "dev_b");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(code(gone.error()), "not_found");
  EXPECT_EQ(msg(gone.error()), "get device");

  EXPECT_FALSE(svc_->Query.DeviceSuspended(ctx_, owner_, "dev_a"));
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "dev_a", true, testing::kOwnerEmail).has_value());
  EXPECT_TRUE(svc_->Query.DeviceSuspended(ctx_, owner_, "dev_a"));
  ASSERT_TRUE(st_->SetDeviceSuspended(ctx_, "dev_a", false, testing::kOwnerEmail).has_value());
  EXPECT_FALSE(svc_->Query.DeviceSuspended(ctx_, owner_, "dev_a"));

  testing::createShare(*st_, "sh_a", "acct_o", "acct_m", "dev_a", {"share.exit_node"}, "accepted", now_);
  auto grants = svc_->Query.ShareGrantsForGrantee(ctx_, owner_, "acct_m");
  ASSERT_TRUE(grants.has_value());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].OwnerDeviceID, "dev_a");
  EXPECT_TRUE((*grants)[0].Accepted);
  EXPECT_EQ((*grants)[0].Caps, std::vector<std::string>{"share.exit_node"});

  Script(*st_, "ALTER TABLE cross_account_shares RENAME TO cross_account_shares_gone");
  Script(*st_, "ALTER TABLE account_exempt_defaults RENAME TO account_exempt_defaults_gone");
  // A failed read must surface as an error here; an empty list would look like an account that
  // nobody shares with.
  auto noGrants = svc_->Query.ShareGrantsForGrantee(ctx_, owner_, "acct_m");
  ASSERT_FALSE(noGrants.has_value());
  EXPECT_EQ(code(noGrants.error()), "internal");
  EXPECT_EQ(msg(noGrants.error()), "list active shares for grantee");
  auto noDefaults = svc_->Query.AccountExemptDefaults(ctx_, owner_, "acct_o");
  ASSERT_FALSE(noDefaults.has_value());
  EXPECT_EQ(code(noDefaults.error()), "internal");
  EXPECT_EQ(msg(noDefaults.error()), "get account exempt defaults");
}

}  // namespace
}  // namespace coordsvc
