/*
 * Runs the device operations against a real migrated database in a temporary directory and checks
 * the rows, woken keys, gateway marks, audit lines and hook calls they leave behind. World builds
 * that database with its accounts, devices and one accepted share, and joins it to a service whose
 * outward effects go to recorders. Table-driven tests build a new World per case, so no state
 * passes from one case to the next. Setup that might be recorded is followed by reset before the
 * call under test. One table of operations feeds both the wake-up test and the read-only test; the
 * later tests go through lifecycle, attributes and virtual IPs.
 */
#include "internal/coordsvc/core/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "internal/coordsvc/devterm/core_hooks.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/iputil/allocator.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using store::testing::Script;
using store::testing::Sql;
using testing::LogCapture;
using testing::RecordingBumper;
using testing::RecordingDirtier;
using testing::RecordingHooks;

// The hub's key is expected between the owner's and the grantee's, and the comparisons below are
// sensitive to that order.
const std::string kHub = topology::MgmtHubWakeKey;
const std::string kOverlay = "10.168.0.0/16";

// The in-memory allocator behind the service's interface.
class AllocatorAdapter final : public VIPAllocator {
 public:
  // Shares the allocator with its creator, so a test can go on asking Free about the same state
  // the service has changed.
  explicit AllocatorAdapter(std::shared_ptr<iputil::Allocator> a) : a_(std::move(a)) {}
  base::Result<std::string> Allocate() override { return a_->Allocate(); }
  base::Result<void> Release(std::string_view ip) override { return a_->Release(ip); }
  base::Result<void> Reserve(std::string_view ip) override { return a_->Reserve(ip); }
  // Whether the address is among the lowest free ones.
  bool Free(const std::string& ip) {
    auto f = a_->PeekFree(64);
    return std::find(f.begin(), f.end(), ip) != f.end();
  }

 private:
  std::shared_ptr<iputil::Allocator> a_;
};

// Lifecycle hooks with configurable hosted relays and share grants.
class FakeLifecycleHooks final : public DeviceLifecycleHooks {
 public:
  // A device without an entry in hosted adds nothing, and Err stays unset, so in these tests the
  // lookup of hosted relays succeeds.
  HostRelays hostRelaysOf(const base::Context&, const std::vector<std::string>& ids) override {
    HostRelays out;
    for (const auto& id : ids) {
      if (auto it = hosted.find(id); it != hosted.end()) out.RelayIDs.push_back(it->second);
    }
    return out;
  }
  ClearedShare clearEndedShare(const base::Context&, std::string_view reason,
                               const store::CrossAccountShareRow& share) override {
    // Tests compare these strings, for example "clear device_revoked sh_b", so the wording is part
    // of their expectations.
    calls.push_back("clear " + std::string(reason) + " " + share.ID);
    return {true, {}};
  }
  base::Result<void> beforeDeviceDelete(const base::Context& ctx, std::string_view id) override {
    // Needs real to be set; World does so before it installs these hooks.
    return real->beforeDeviceDelete(ctx, id);
  }
  base::Result<void> onDeviceDetached(const base::Context& ctx, std::string_view id) override {
    // Recorded before the call is passed on, so the entry is there even when the real hook fails.
    calls.push_back("detached " + std::string(id));
    return real->onDeviceDetached(ctx, id);
  }
  std::vector<std::string> planRelays(const base::Context&, std::string_view id) override {
    // A device has at most one planned relay here. The answer comes from the map, not from the
    // store, so it does not show whether the device's rows still exist.
    if (auto it = planned.find(std::string(id)); it != planned.end()) return {it->second};
    return {};
  }
  base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsForDevice(const base::Context&,
                                                                               std::string_view id) override {
    std::vector<DevTermShareGrant> out;
    for (const auto& g : grants) {
      // Grants of other devices are left out, so a test may list several devices' grants at once.
      if (g.DeviceID == id) out.push_back(g);
    }
    return out;
  }

  // Not owned: World keeps the object alive in realLifecycle_.
  DevTermLifecycleHooks* real = nullptr;  // the service's own hooks, for the calls passed through
  std::map<std::string, std::string> hosted;   // device -> relay it hosts
  std::map<std::string, std::string> planned;  // device -> relay of its plan
  std::vector<DevTermShareGrant> grants;
  std::vector<std::string> calls;
};

// A migrated store in a temporary directory with four accounts: acct_a owns
// d1 (10.168.0.10) and d2 (10.168.0.11), acct_b owns e1 (10.168.0.20) and
// has accepted a single-device share of d1, acct_c owns c1 (10.168.0.30).
class World {
 public:
  // The order of the steps counts: rows go in first, then the allocator is built from the store,
  // then the service from both, and last the hooks, which need the finished service. The IPv6
  // prefix is empty unless a test asks for one.
  explicit World(std::string ipv6Prefix = "") {
    st = store::testing::OpenMigratedCopy(dir_);
    // Written as plain SQL, past the service. acct_d gets neither a device nor a share here; the
    // whole-account share test adds both.
    Script(*st,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_d', 'd@example.com', 'x', '2026-01-01T00:00:00Z')");
    device("d1", "10.168.0.10", "acct_a");
    device("d2", "10.168.0.11", "acct_a");
    device("e1", "10.168.0.20", "acct_b");
    device("c1", "10.168.0.30", "acct_c");
    // This accepted share is why acct_b appears among the expected keys of operations that also
    // reach grantees.
    share("sh_b", "acct_b", "d1", "accepted");

    // Built after the devices exist, so their addresses count as taken. Tests that need pool
    // entries to count as taken add them first and build another allocator.
    auto a = iputil::NewAllocator(ctx, *st, kOverlay);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    vip = std::make_shared<AllocatorAdapter>(*a);
    // Now and Writable read the fields through this, so a test can change now or writable after
    // construction and the service sees it at its next call. It also means a World must stay where
    // it was built.
    svc = New(Deps{.Store = st,
                   .Now = [this] { return now; },
                   .Writable = [this] { return writable; },
                   .Topology = bumper,
                   .Gateway = dirtier,
                   .VIP = vip,
                   .OverlayCIDR = kOverlay,
                   .IPv6Prefix = ipv6Prefix,
                   .VIPRetention = [] { return base::Duration(720h); }});
    // These hooks belong to this service object. A second service made with New from the same Deps
    // does not have them and must be given its own where a test relies on them.
    svc->setDevTermHooksForTest(&devterm);
    realLifecycle_ = std::make_unique<DevTermLifecycleHooks>(*svc);
    lifecycle.real = realLifecycle_.get();
    svc->Devices.setLifecycleHooks(&lifecycle);
  }
  // Closes the database in the destructor's body, before any member is destroyed; dir_ is declared
  // first among the members and so goes last, after the files in it are no longer open.
  ~World() { (void)st->Close(); }

  // Goes straight to the store, so it wakes no key and still works when writable is false.
  void device(const std::string& id, const std::string& ip, const std::string& account) {
    auto r = st->CreateDevice(ctx, store::testing::linuxDevice(id, ip, account));
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  void share(const std::string& id, const std::string& grantee, const std::string& ownerDevice,
             const std::string& status, const std::string& owner = "acct_a") {
    store::CrossAccountShareRow s;
    s.ID = id;
    s.OwnerAccountID = owner;
    s.GranteeAccountID = grantee;
    // An empty owner device makes the share cover the whole account of the owner.
    s.OwnerDeviceID = ownerDevice;
    s.Status = status;
    // A fixed moment, 10,000,000 seconds before the World's starting now, so the share is already
    // some 115 days old when a test begins.
    s.CreatedAt = s.UpdatedAt = base::Time::Unix(1'780'000'000);
    auto r = st->CreateShare(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  // Turns a missing row and a NULL into marker strings, so that one string comparison can tell
  // them from an empty value. If several rows match, the first one counts.
  std::string column(const std::string& table, const std::string& where, const std::string& col) {
    auto rows = Sql(*st, "SELECT " + col + " FROM " + table + " WHERE " + where);
    if (rows.empty()) return "<no row>";
    return rows[0].IsNull(0) ? "<NULL>" : rows[0].Text(0);
  }
  std::string dev(const std::string& id, const std::string& col) { return column("devices", "id = '" + id + "'", col); }
  std::vector<std::string> pool() {
    std::vector<std::string> out;
    auto rows = st->ListReclaimableVIPsFull(ctx);
    EXPECT_TRUE(rows.has_value());
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.VirtualIP + "/" + r.Source);
    return out;
  }
  // The keys woken since the last call.
  std::vector<std::string> woken() {
    // Takes the recorder's lock for both the copy and the clearing, so no key recorded between the
    // two can be lost.
    std::lock_guard l(bumper->mu);
    auto out = bumper->keys;
    bumper->keys.clear();
    return out;
  }
  // Clears the woken keys, the gateway marks and the devterm calls. lifecycle.calls and captured
  // logs are kept, so a test that compares those sees everything since the World was built.
  void reset() {
    (void)woken();
    dirtier->marks = 0;
    devterm.calls.clear();
  }

  store::testing::TempDir dir_;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<RecordingBumper> bumper = std::make_shared<RecordingBumper>();
  std::shared_ptr<RecordingDirtier> dirtier = std::make_shared<RecordingDirtier>();
  std::shared_ptr<AllocatorAdapter> vip;
  RecordingHooks devterm;
  FakeLifecycleHooks lifecycle;
  std::shared_ptr<Services> svc;
  // Fixed, so that times the service takes from Now are the same on each run. Times set by the
  // store itself do not follow it.
  base::Time now = base::Time::Unix(1'790'000'000);
  bool writable = true;
  // The usual caller: it belongs to acct_a, the account that owns d1 and d2.
  rbac::Subject who{.AccountID = "acct_a"};

 private:
  std::unique_ptr<DevTermLifecycleHooks> realLifecycle_;
};

// Compares whole lines, so the result at the end, "ok" or "err=...", is part of the match.
bool hasLine(LogCapture& logs, const std::string& line) {
  auto lines = logs.audits();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Success gives an empty string, so a table can hold expected successes and failures in the same
// column.
std::string code(const base::Result<void>& r) { return r ? "" : CodeOf(r.error()); }
std::string msg(const base::Result<void>& r) {
  if (r) return "";
  // Prefers the message of the service error without its cause; an error of another kind gives its
  // full text.
  const Error* se = AsError(r.error());
  return se ? se->Msg : r.error().Text();
}

// One operation of Devices as a call on a world.
using Call = std::function<base::Result<void>(World&)>;

// An operation that marks the gateway must say so with a 1; rows that leave dirty out expect no
// mark.
struct OpCase {
  std::string name;
  Call call;
  std::vector<std::string> keys;  // woken, in order
  int dirty = 0;
};

// Holds one row per operation with a call that should succeed on a new World. An operation added
// to Devices needs a row here to be covered by both tests that run this table.
std::vector<OpCase> everyOperation() {
  // Revokes through the store, so it leaves no woken key, mark or devterm call of its own and also
  // works on a read-only World. The calls capture it by copy because they run after this function
  // has returned.
  auto revokeFirst = [](World& w) { ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value()); };
  // Some operations return an optional error inside a larger result; this brings them to the one
  // type that Call expects.
  auto asVoid = [](const std::optional<base::Error>& e) -> base::Result<void> {
    if (e) return base::Fail(*e);
    return {};
  };
  // The order is the owner's account, then the hub, then the account with the accepted share of
  // d1.
  const std::vector<std::string> ownerHubGrantee = {"acct_a", kHub, "acct_b"};
  return {
      {"revoke", [](World& w) { return w.svc->Devices.Revoke(w.ctx, w.who, "d1"); }, ownerHubGrantee, 1},
      {"kick", [](World& w) { return w.svc->Devices.Kick(w.ctx, w.who, "d1", "admin@example.com"); },
       ownerHubGrantee, 1},
      {"delete", [](World& w) { return w.svc->Devices.Delete(w.ctx, w.who, "d1", "admin@example.com"); },
       ownerHubGrantee, 1},
      {"detach", [](World& w) { return w.svc->Devices.Detach(w.ctx, w.who, "d1"); }, ownerHubGrantee, 1},
      {"suspend", [](World& w) { return w.svc->Devices.Suspend(w.ctx, w.who, "d1", "admin@example.com"); },
       ownerHubGrantee, 0},
      {"unsuspend", [](World& w) { return w.svc->Devices.Unsuspend(w.ctx, w.who, "d1", "admin@example.com"); },
       ownerHubGrantee, 0},
      {"change vip", [](World& w) { return w.svc->Devices.ChangeVIP(w.ctx, w.who, "d1", "10.168.0.99"); },
       ownerHubGrantee, 1},
      {"reclaim vip",
       [=](World& w) {
         revokeFirst(w);
         return w.svc->Devices.ReclaimVIP(w.ctx, w.who, "d1", true, "admin@example.com");
       },
       ownerHubGrantee, 1},
      {"restore",
       [=](World& w) {
         revokeFirst(w);
         return w.svc->Devices.Restore(w.ctx, w.who, "d1");
       },
       {"acct_a", kHub}, 1},
      {"exit candidate", [](World& w) { return w.svc->Devices.SetExitCandidate(w.ctx, w.who, "d1", true); },
       {"acct_a", kHub}},
      {"key expiry", [](World& w) { return w.svc->Devices.SetKeyExpiryDisabled(w.ctx, w.who, "d1", true); },
       {"acct_a", kHub}},
      {"key expiry, recorded",
       [=](World& w) {
         // One row serves as both the success and the failure record, because this table looks at
         // woken keys and not at what was recorded.
         CommandStatusRow row{.RequestID = "flagreq_1", .AccountID = "acct_a", .DeviceID = "d1"};
         auto r = w.svc->Devices.SetKeyExpiryDisabledRecorded(w.ctx, w.who, {{"d1", row, row}}, true);
         return asVoid(r.at(0).Err);
       },
       {"acct_a", kHub}},
      {"note", [](World& w) { return w.svc->Devices.SetNote(w.ctx, w.who, "d1", "rack 4"); }, {}},
      {"management server", [](World& w) { return w.svc->Devices.SetManagementServer(w.ctx, w.who, "d1", true); },
       {"acct_a", kHub}},
      {"advertised routes",
       [](World& w) { return w.svc->Devices.SetAdvertisedRoutes(w.ctx, w.who, "d1", {"192.168.1.0/24"}); },
       {"acct_a"}},
      {"approved routes",
       [](World& w) { return w.svc->Devices.SetApprovedRoutes(w.ctx, w.who, "d1", {"192.168.1.0/24"}); },
       {"acct_a"}},
      {"advertise enabled", [](World& w) { return w.svc->Devices.SetAdvertiseEnabled(w.ctx, w.who, "d1", true); },
       {"acct_a"}},
      {"split dns",
       [](World& w) {
         return w.svc->Devices.SetSplitDNSRules(w.ctx, w.who, "d1", {{"corp.example", "10.0.0.53"}});
       },
       {"acct_a"}},
      {"public endpoint",
       [](World& w) { return w.svc->Devices.SetPublicEndpoint(w.ctx, w.who, "d1", "203.0.113.7:41641"); },
       {"acct_a"}},
      {"set dial override",
       [](World& w) {
         return w.svc->Devices.SetDialOverride(w.ctx, w.who, "d1", "sh", "derp.example", 443, "admin@example.com");
       },
       {"acct_a"}},
      {"delete dial override", [](World& w) { return w.svc->Devices.DeleteDialOverride(w.ctx, w.who, "d1", "sh"); },
       {"acct_a"}},
      {"set pair policy",
       [](World& w) {
         // The two devices belong to different accounts, so both are woken, in the order in which
         // the devices are passed.
         return w.svc->Devices.SetPairPolicy(w.ctx, w.who, "d1", "e1", "relay-only", "", "admin@example.com");
       },
       {"acct_a", "acct_b"}},
      {"delete pair policy", [](World& w) { return w.svc->Devices.DeletePairPolicy(w.ctx, w.who, "d1", "e1"); },
       {"acct_a", "acct_b"}},
      {"reclaim orphan vip",
       [=](World& w) {
         // The pool entry is put in through the store first, or there would be nothing to reclaim.
         // No device changes, so no key is expected.
         EXPECT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.50", "", "", "legacy-orphan").has_value());
         return asVoid(w.svc->Devices.ReclaimOrphanVIP(w.ctx, w.who, "10.168.0.50").Err);
       },
       {}},
      {"reclaim orphan vips",
       [=](World& w) {
         EXPECT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.50", "", "", "legacy-orphan").has_value());
         return asVoid(w.svc->Devices.ReclaimOrphanVIPs(w.ctx, w.who).Err);
       },
       {}},
  };
}

TEST(DevicesEffects, EveryOperationWakesExactlyTheKeysOfItsRow) {
  for (const auto& c : everyOperation()) {
    SCOPED_TRACE(c.name);
    World w;
    // Drops whatever building the World recorded, so the comparison below sees the operation
    // alone.
    w.reset();
    auto r = c.call(w);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Compares the full list: a missing key, an extra one, a repeated one or another order all
    // fail.
    EXPECT_EQ(w.woken(), c.keys);
    EXPECT_EQ(w.dirtier->marks, c.dirty);
  }
}

TEST(DevicesEffects, EveryOperationRefusesOnAReadOnlyBoxAndChangesNothing) {
  for (const auto& c : everyOperation()) {
    SCOPED_TRACE(c.name);
    World w;
    // Flips what the service sees as writable; the store itself still takes writes. The refusal
    // therefore has to come from the service, and the rows that first revoke d1 through the store
    // can still do so.
    w.writable = false;
    // Folds the columns to watch into one string. IFNULL is needed because joining with NULL gives
    // NULL in SQLite, and group_concat would then silently skip that device.
    const auto before = Sql(*w.st,
                            "SELECT group_concat(id || ':' || virtual_ip || ':' || IFNULL(revoked_at, '') || ':' || "
                            "IFNULL(note, '') || ':' || is_exit_node_candidate, ',') FROM devices")[0]
                            .Text(0);
    // Pair policies live in their own table, so the device string above would not show one being
    // added or removed.
    const auto pairs = Sql(*w.st, "SELECT count(*) FROM pair_link_policy")[0].Text(0);
    w.reset();
    auto r = c.call(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(code(r), "standby_read_only");
    EXPECT_EQ(msg(r), "standby is read-only");
    EXPECT_TRUE(w.woken().empty());
    EXPECT_EQ(w.dirtier->marks, 0);
    // Shows that the refusal also comes before any request to the devterm side, not just before
    // the wake-ups.
    EXPECT_TRUE(w.devterm.calls.empty());
    if (c.name != "reclaim vip" && c.name != "restore") {  // these revoke d1 through the store first
      EXPECT_EQ(Sql(*w.st,
                    "SELECT group_concat(id || ':' || virtual_ip || ':' || IFNULL(revoked_at, '') || ':' || "
                    "IFNULL(note, '') || ':' || is_exit_node_candidate, ',') FROM devices")[0]
                    .Text(0),
                before);
    }
    EXPECT_EQ(Sql(*w.st, "SELECT count(*) FROM pair_link_policy")[0].Text(0), pairs);
  }
}

// --- lifecycle ----------------------------------------------------------------

TEST(DevicesLifecycle, KickRevokesRefreshTokensAndRevokeDoesNot) {
  struct Case {
    std::string op;
    bool tokenRevoked;
    std::string statusEmail;  // device_status row after the call
  };
  for (const auto& c : std::vector<Case>{{"revoke", false, "<no row>"}, {"kick", true, "admin@example.com"}}) {
    SCOPED_TRACE(c.op);
    World w;
    // Expires long after the World's now, so the token is still valid when the operation runs and
    // a set RevokedAt can be put down to that operation.
    store::RefreshToken t{.TokenHash = "h1", .DeviceID = "d1", .AccountID = "acct_a",
                          .IssuedAt = base::Time::Unix(1'780'000'000), .ExpiresAt = base::Time::Unix(1'900'000'000)};
    ASSERT_TRUE(w.st->CreateRefreshToken(w.ctx, t).has_value());
    auto r = c.op == "kick" ? w.svc->Devices.Kick(w.ctx, w.who, "d1", "admin@example.com")
                            : w.svc->Devices.Revoke(w.ctx, w.who, "d1");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_NE(w.dev("d1", "revoked_at"), "<NULL>");
    auto tok = w.st->GetRefreshTokenByHash(w.ctx, "h1");
    ASSERT_TRUE(tok.has_value());
    // A zero RevokedAt means that the token was not revoked: true is expected for kick and false
    // for revoke.
    EXPECT_EQ(!tok->RevokedAt.IsZero(), c.tokenRevoked);
    // The kick hands the store an admin email, which ends up in a device_status row; the revoke
    // passes an empty one and leaves no row.
    EXPECT_EQ(w.column("device_status", "device_id = 'd1'", "updated_by_admin_email"), c.statusEmail);
    // The row a kick writes must not mark the device as suspended. With no row there is no value
    // to read, hence the marker on both sides.
    EXPECT_EQ(w.column("device_status", "device_id = 'd1'", "IFNULL(suspended, 0)"),
              c.statusEmail == "<no row>" ? "<no row>" : "0");

    // A second revoke or kick finds no active device and writes nothing.
    w.reset();
    auto again = c.op == "kick" ? w.svc->Devices.Kick(w.ctx, w.who, "d1", "admin@example.com")
                                : w.svc->Devices.Revoke(w.ctx, w.who, "d1");
    EXPECT_EQ(code(again), "device_not_found");
    EXPECT_EQ(msg(again), "device not found");
    EXPECT_TRUE(w.woken().empty());
  }
}

TEST(DevicesLifecycle, RevokeEndsSingleDeviceSharesAndPrunesPoliciesOfAcceptedGrantees) {
  World w;
  LogCapture logs;
  // A pending share ends with the device just like an accepted one, but its grantee is not in the
  // list whose policies are pruned.
  w.share("sh_c", "acct_c", "d1", "pending");
  w.share("sh_d", "acct_d", "", "accepted");  // whole account: stays
  // Gives acct_d a device of its own, so that the whole-account share has something on the
  // grantee's side to join with d1.
  w.device("x1", "10.168.0.40", "acct_d");
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d1", "e1", "blocked", "", "").has_value());   // accepted grantee
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d1", "c1", "blocked", "", "").has_value());   // pending grantee
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d1", "d2", "direct-only", "", "").has_value());  // same account
  w.lifecycle.hosted["d1"] = "relay-hosted";

  auto r = w.svc->Devices.Revoke(w.ctx, w.who, "d1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  EXPECT_EQ(w.column("cross_account_shares", "id = 'sh_b'", "status"), "revoked");
  EXPECT_EQ(w.column("cross_account_shares", "id = 'sh_c'", "status"), "revoked");
  // The bulk revoke goes by owner device, and this share names none, so it outlives d1.
  EXPECT_EQ(w.column("cross_account_shares", "id = 'sh_d'", "status"), "accepted");
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "e1"), "");
  // invalidateShares prunes for accepted grantees, and acct_c had only been offered its share, so
  // this policy is left in place.
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "c1"), "blocked");
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "d2"), "direct-only");

  std::vector<std::string> audits;
  for (const auto& l : logs.audits()) {
    // Other audit lines may be written during the revoke; this test is about the ones for ended
    // shares.
    if (l.starts_with("admin: system share-revoke")) audits.push_back(l);
  }
  // Sorted because the order in which the store lists the shares is not what is being tested.
  std::sort(audits.begin(), audits.end());
  EXPECT_EQ(audits, (std::vector<std::string>{"admin: system share-revoke sh_b:d1:device_revoked ok",
                                              "admin: system share-revoke sh_c:d1:device_revoked ok"}));
  std::vector<std::string> cleared = w.lifecycle.calls;
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<std::string>{"clear device_revoked sh_b", "clear device_revoked sh_c"}));
  // The hosted relay is stopped and the device's plan recomputed.
  EXPECT_NE(std::find(w.devterm.calls.begin(), w.devterm.calls.end(), "stop relay-hosted"), w.devterm.calls.end());
  EXPECT_NE(std::find(w.devterm.calls.begin(), w.devterm.calls.end(), "plan :d1"), w.devterm.calls.end());
}

TEST(DevicesLifecycle, AFailedBulkShareRevokeStillAuditsEachShareAndClearsNothing) {
  World w;
  LogCapture logs;
  // Lets reads of the shares work and makes each update fail, so the live shares are listed but
  // the bulk revoke cannot end them.
  Script(*w.st,
         "CREATE TRIGGER no_share_updates BEFORE UPDATE ON cross_account_shares "
         "BEGIN SELECT RAISE(ABORT, 'shares are frozen'); END");
  auto r = w.svc->Devices.Revoke(w.ctx, w.who, "d1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsSideEffect(r.error()));
  // The operation's name and this phrase tell a caller that the main change has been committed and
  // that what follows is about the clean-up.
  EXPECT_TRUE(r.error().Text().starts_with("revoke: side effects after commit: ")) << r.error().Text();
  EXPECT_NE(r.error().Text().find("revoke shares of d1: "), std::string::npos) << r.error().Text();
  EXPECT_NE(w.dev("d1", "revoked_at"), "<NULL>");  // the revoke stands
  bool audited = false;
  for (const auto& l : logs.audits()) {
    // Matches up to "err=" only, since the text after it comes from the store.
    if (l.starts_with("admin: system share-revoke sh_b:d1:device_revoked err=")) audited = true;
  }
  EXPECT_TRUE(audited);
  // Empty because the shares are still live after the failed update, so their clean-up must not
  // run.
  EXPECT_TRUE(w.lifecycle.calls.empty());
}

// The three cases share one outcome and differ in where they start: an active device, one already
// revoked, and one whose address already has a pool entry.
TEST(DevicesLifecycle, DeleteParksTheAddressInThePoolAndAuditsTheSessionEnd) {
  struct Case {
    std::string name;
    bool revokeFirst;
    bool alreadyInPool;
  };
  for (const auto& c : std::vector<Case>{{"active", false, false},
                                         {"revoked", true, false},
                                         {"address already in the pool", false, true}}) {
    SCOPED_TRACE(c.name);
    World w;
    LogCapture logs;
    if (c.revokeFirst) { ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value()); }
    if (c.alreadyInPool) { ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.10", "", "", "legacy-orphan").has_value()); }
    // Set in the fake, which keeps no link to the device's rows; Delete has to ask for it and pass
    // it on to the wake-up.
    w.lifecycle.planned["d1"] = "relay-planned";
    w.lifecycle.grants = {{"sh_b", "d1", "root"}};
    w.reset();

    auto r = w.svc->Devices.Delete(w.ctx, w.who, "d1", "admin@example.com");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(w.dev("d1", "id"), "<no row>");
    // An entry that was there before keeps its source: adding the same address again during the
    // delete does not overwrite "legacy-orphan" with "device-removed".
    EXPECT_EQ(w.pool(),
              std::vector<std::string>{c.alreadyInPool ? "10.168.0.10/legacy-orphan" : "10.168.0.10/device-removed"});
    // The earlier entry was added without a hostname, so the name is checked where Delete made the
    // entry itself.
    if (!c.alreadyInPool) {
      EXPECT_EQ(w.column("reclaimable_vips", "virtual_ip = '10.168.0.10'", "hostname"), "host-d1");
    }
    EXPECT_FALSE(w.vip->Free("10.168.0.10"));  // still taken until reclaimed

    // The end of the sessions could not be delivered, yet Delete returned success above: this
    // outcome is left to the audit line and does not hold up the delete.
    EXPECT_TRUE(hasLine(logs, "admin: system devterm.end_all d1:delete err=undeliverable"));
    EXPECT_TRUE(hasLine(logs, "admin: system devterm.share_clear sh_b:d1:root:device_deleted ok"));
    // The relays of the plan read before the delete are woken.
    auto keys = w.woken();
    // Looks for the key among the others, as the exact list for a delete without a planned relay
    // is checked by the table test.
    EXPECT_NE(std::find(keys.begin(), keys.end(), topology::DevtermRelayKey("relay-planned")), keys.end());

    // The row is gone for good.
    EXPECT_EQ(code(w.svc->Devices.Delete(w.ctx, w.who, "d1", "")), "device_not_found");
  }
}

TEST(DevicesLifecycle, DeleteRefusedByAFailingRelayStopLeavesEverything) {
  World w;
  w.lifecycle.hosted["d1"] = "relay-hosted";
  // Makes the stop of a hosted relay fail in a way that is not a side effect, which is what turns
  // it into a refusal.
  w.devterm.failures = {"stop"};
  auto r = w.svc->Devices.Delete(w.ctx, w.who, "d1", "admin@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(code(r), "internal");
  EXPECT_TRUE(msg(r).starts_with("停托管中转失败,未删设备 d1;持续失败时可在「高级」先删该托管中转")) << msg(r);
  EXPECT_EQ(w.dev("d1", "id"), "d1");
  // Empty because the relays are stopped before the address is put into the pool.
  EXPECT_TRUE(w.pool().empty());

  // The same refusal ends a reclaim before anything is deleted.
  ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value());
  // Early reclaim is asked for, so the retention time cannot be the reason for the refusal.
  EXPECT_EQ(code(w.svc->Devices.ReclaimVIP(w.ctx, w.who, "d1", true, "")), "internal");
  EXPECT_EQ(w.dev("d1", "id"), "d1");
}

TEST(DevicesLifecycle, DetachSuspendAndUnsuspend) {
  struct Case {
    std::string op;
    bool stopsHostedRelay;
    std::string detached;   // "set" or "<NULL>"
    std::string suspended;  // device_status.suspended
  };
  for (const auto& c : std::vector<Case>{{"detach", true, "set", "<no row>"},
                                         {"suspend", true, "<NULL>", "1"},
                                         {"unsuspend", false, "<NULL>", "0"}}) {
    SCOPED_TRACE(c.op);
    World w;
    LogCapture logs;
    // Set beforehand so that the loss of the flag on suspend can be seen; without it all three
    // cases would read false.
    ASSERT_TRUE(w.st->SetDeviceManagementServer(w.ctx, "d1", true, "acct_a", w.now).has_value());
    w.lifecycle.hosted["d1"] = "relay-hosted";
    w.reset();
    base::Result<void> r;
    if (c.op == "detach") r = w.svc->Devices.Detach(w.ctx, w.who, "d1");
    if (c.op == "suspend") r = w.svc->Devices.Suspend(w.ctx, w.who, "d1", "admin@example.com");
    // The device was not suspended before, and the call still succeeds and writes a row with
    // suspended set to 0.
    if (c.op == "unsuspend") r = w.svc->Devices.Unsuspend(w.ctx, w.who, "d1", "admin@example.com");
    ASSERT_TRUE(r.has_value()) << r.error().Text();

    // The time itself does not matter, so a filled column is reduced to "set".
    EXPECT_EQ(w.dev("d1", "detached_at") == "<NULL>" ? "<NULL>" : "set", c.detached);
    EXPECT_EQ(w.column("device_status", "device_id = 'd1'", "suspended"), c.suspended);
    bool stopped = std::find(w.devterm.calls.begin(), w.devterm.calls.end(), "stop relay-hosted") != w.devterm.calls.end();
    // Unsuspend looks up no hosted relay, so "stop relay-hosted" must be absent there although d1
    // does host one.
    EXPECT_EQ(stopped, c.stopsHostedRelay);
    // Suspending takes the management server flag away; detach and unsuspend leave it as it was.
    EXPECT_EQ(*w.st->IsDeviceManagementServer(w.ctx, "d1"), c.op != "suspend");
    if (c.op == "detach") {
      EXPECT_TRUE(hasLine(logs, "admin: system devterm.end_all d1:detach ok"));
      // Compares the whole list, so it also proves that detaching cleared no share.
      EXPECT_EQ(w.lifecycle.calls, std::vector<std::string>{"detached d1"});
    }
    // Neither detaching nor suspending ends a share.
    EXPECT_EQ(w.column("cross_account_shares", "id = 'sh_b'", "status"), "accepted");
  }
  // A detached device is still active; a revoked one is not.
  World w;
  ASSERT_TRUE(w.svc->Devices.Detach(w.ctx, w.who, "d1").has_value());
  EXPECT_TRUE(w.svc->Devices.Detach(w.ctx, w.who, "d1").has_value()) << "a detached device stays active";
  ASSERT_TRUE(w.svc->Devices.Revoke(w.ctx, w.who, "d1").has_value());
  EXPECT_EQ(code(w.svc->Devices.Detach(w.ctx, w.who, "d1")), "device_not_found");
  EXPECT_EQ(code(w.svc->Devices.Suspend(w.ctx, w.who, "d1", "")), "device_not_found");
}

TEST(DevicesLifecycle, PruneWithAWholeAccountShareConsidersEveryOwnerDevice) {
  World w;
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d1", "e1", "blocked", "", "").has_value());
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d2", "e1", "blocked", "", "").has_value());
  ASSERT_TRUE(w.st->SetPairPolicy(w.ctx, "d1", "d2", "blocked", "", "").has_value());
  // Takes away the one share between the two accounts. While it stood, the store would count d1
  // and e1 as peers and the prune would keep their policy.
  ASSERT_TRUE(w.st->RevokeSharesForOwnerDevice(w.ctx, "d1").has_value());  // acct_b sees nothing now

  // The share need not exist in the store; the prune uses just its accounts and its owner device.
  // With no owner device it lists d1 and d2 and pairs both with e1. The policy between d1 and d2
  // is not visited, as neither is a grantee's device.
  store::CrossAccountShareRow whole{.ID = "gone", .OwnerAccountID = "acct_a", .GranteeAccountID = "acct_b"};
  ASSERT_TRUE(w.svc->Devices.pruneUnmeshedPairPolicies(w.ctx, whole).has_value());
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "e1"), "");
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d2", "e1"), "");
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "d2"), "blocked");
}

// --- attributes ---------------------------------------------------------------

TEST(DevicesAttrs, NewRoutesInsideTheOverlayAreRefused) {
  struct Case {
    std::string name;
    std::string overlay;
    std::vector<std::string> routes;
    std::string code;
    std::string msg;
  };
  // Followed in the expected message by the overlay range in brackets and the refused routes.
  const std::string refusal = "子网路由不能落在 mesh 内网网段之内";
  for (const auto& c : std::vector<Case>{
           {"current routes again", kOverlay, {"10.168.5.0/24", "192.168.1.0/24"}, "", ""},
           {"new routes inside",
            kOverlay,
            {"10.168.9.0/24", "10.168.5.0/24", "172.16.0.0/12", "10.168.7.0/24"},
            "bad_request",
            refusal + "(10.168.0.0/16):10.168.9.0/24, 10.168.7.0/24"},
           {"same text only", kOverlay, {"10.168.5.0/24 "}, "internal", "check routes against overlay"},
           {"no overlay range", "", {"10.168.9.0/24"}, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    store::DevicePatch p;
    // Both lists start out the same, so one table fits the advertised and the approved routes.
    p.AdvertisedRoutes = std::vector<std::string>{"10.168.5.0/24", "192.168.1.0/24"};
    p.ApprovedRoutes = p.AdvertisedRoutes;
    ASSERT_TRUE(w.st->UpdateDevice(w.ctx, "d1", p).has_value());
    // A second service over the same store, because the overlay range is set when a service is
    // made.
    auto d = w.svc->Deps();
    d.OverlayCIDR = c.overlay;
    auto svc = New(d);
    // The two setters write separate lists, so the first call does not affect what the second one
    // finds.
    for (bool approved : {false, true}) {
      auto r = approved ? svc->Devices.SetApprovedRoutes(w.ctx, w.who, "d1", c.routes)
                        : svc->Devices.SetAdvertisedRoutes(w.ctx, w.who, "d1", c.routes);
      EXPECT_EQ(code(r), c.code);
      EXPECT_EQ(msg(r), c.msg);
      auto dev = w.st->GetDevice(w.ctx, "d1");
      ASSERT_TRUE(dev.has_value());
      const auto& stored = approved ? dev->ApprovedRoutes : dev->AdvertisedRoutes;
      if (c.code.empty()) {
        EXPECT_EQ(stored.size(), c.routes.size());
      } else {
        // A refusal drops the whole list, including the routes in it that would have been
        // accepted.
        EXPECT_EQ(stored, (std::vector<std::string>{"10.168.5.0/24", "192.168.1.0/24"}));
      }
    }
  }
}

TEST(DevicesAttrs, TargetsThatAreMissingRevokedOrForeign) {
  struct Case {
    std::string name;
    Call call;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"note of a revoked device", [](World& w) { return w.svc->Devices.SetNote(w.ctx, w.who, "gone", "x"); },
            "device_not_found"},
           {"hub flag on another account's device",
            [](World& w) {
              // The subject is an owner, but in acct_a, while e1 belongs to acct_b. The answer is
              // the same device_not_found as for a device that does not exist.
              rbac::Subject owner{.AccountID = "acct_a", .IsOwner = true};
              return w.svc->Devices.SetManagementServer(w.ctx, owner, "e1", true);
            },
            "device_not_found"},
           {"exit candidate of a revoked device",
            [](World& w) { return w.svc->Devices.SetExitCandidate(w.ctx, w.who, "gone", true); }, "device_not_found"},
           {"public endpoint of a missing device",
            [](World& w) { return w.svc->Devices.SetPublicEndpoint(w.ctx, w.who, "nope", "1.2.3.4:5"); },
            "device_not_found"},
           {"dial override of a revoked device",
            [](World& w) { return w.svc->Devices.SetDialOverride(w.ctx, w.who, "gone", "sh", "h", 1, ""); },
            "device_not_found"},
           {"pair policy with a revoked device",
            [](World& w) { return w.svc->Devices.SetPairPolicy(w.ctx, w.who, "d1", "gone", "blocked", "", ""); },
            "device_not_found"},
           {"pair policy auto",
            [](World& w) { return w.svc->Devices.SetPairPolicy(w.ctx, w.who, "d1", "e1", "auto", "", ""); },
            "internal"},
           {"pair policy with itself",
            [](World& w) { return w.svc->Devices.SetPairPolicy(w.ctx, w.who, "d1", "d1", "blocked", "", ""); },
            "internal"},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    // "gone" has a row but is revoked, while "nope" in the table above has no row at all; both
    // must give the same answer.
    w.device("gone", "10.168.0.60", "acct_a");
    ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "gone", "").has_value());
    w.reset();
    auto r = c.call(w);
    EXPECT_EQ(code(r), c.code) << (r ? "ok" : r.error().Text());
    // The two "internal" cases, the policy "auto" and a device paired with itself, are checked by
    // code alone.
    if (c.code == "device_not_found") { EXPECT_EQ(msg(r), "device not found"); }
    EXPECT_TRUE(w.woken().empty());
  }
}

TEST(DevicesAttrs, PairPoliciesAreUnordered) {
  World w;
  ASSERT_TRUE(w.svc->Devices.SetPairPolicy(w.ctx, w.who, "d1", "e1", "relay-only", "sh", "a@example.com").has_value());
  // Names the same two devices the other way round, with another policy, no region and another
  // admin, so each value that survives from the first call would show.
  ASSERT_TRUE(w.svc->Devices.SetPairPolicy(w.ctx, w.who, "e1", "d1", "blocked", "", "b@example.com").has_value());
  auto all = w.st->ListPairPolicies(w.ctx);
  ASSERT_TRUE(all.has_value());
  // Both calls must land on one row, kept as (d1, e1) whichever device was named first.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].DeviceA, "d1");
  EXPECT_EQ((*all)[0].DeviceB, "e1");
  EXPECT_EQ((*all)[0].Policy, "blocked");
  // The second call replaces the row as a whole: its empty region overwrites "sh" and is not taken
  // as "leave unchanged".
  EXPECT_EQ((*all)[0].RelayRegion, "");
  EXPECT_EQ((*all)[0].UpdatedByAdminEmail, "b@example.com");
  // (B, A) wakes B's account first.
  w.reset();
  ASSERT_TRUE(w.svc->Devices.DeletePairPolicy(w.ctx, w.who, "e1", "d1").has_value());
  EXPECT_EQ(w.woken(), (std::vector<std::string>{"acct_b", "acct_a"}));
  EXPECT_EQ(*w.st->GetPairPolicy(w.ctx, "d1", "e1"), "");
}

// Deleting is allowed for devices that no longer exist, so leftover links can be removed. The
// wake-up then goes to the accounts that can still be looked up: with "nope" and e1 that is
// acct_b, and with "nope" alone it is nobody.
TEST(DevicesAttrs, DeletingLinksOfVanishedDevicesWakesWhoCanStillBeFound) {
  struct Case {
    std::string name;
    Call call;
    std::vector<std::string> keys;
  };
  for (const auto& c : std::vector<Case>{
           {"dial override", [](World& w) { return w.svc->Devices.DeleteDialOverride(w.ctx, w.who, "nope", "sh"); },
            {}},
           {"pair policy, first missing",
            [](World& w) { return w.svc->Devices.DeletePairPolicy(w.ctx, w.who, "nope", "e1"); }, {"acct_b"}},
           {"pair policy, second missing",
            [](World& w) { return w.svc->Devices.DeletePairPolicy(w.ctx, w.who, "d1", "nope"); }, {"acct_a"}},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    w.reset();
    auto r = c.call(w);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(w.woken(), c.keys);
  }
}

// Reads the values back from the database, which the wake-up test does not do: a setter that woke
// the right keys but stored nothing would pass there and fail here.
TEST(DevicesAttrs, ValuesReachTheRow) {
  World w;
  ASSERT_TRUE(w.svc->Devices.SetExitCandidate(w.ctx, w.who, "d1", true).has_value());
  ASSERT_TRUE(w.svc->Devices.SetKeyExpiryDisabled(w.ctx, w.who, "d1", true).has_value());
  ASSERT_TRUE(w.svc->Devices.SetNote(w.ctx, w.who, "d1", "rack 4").has_value());
  ASSERT_TRUE(w.svc->Devices.SetManagementServer(w.ctx, w.who, "d1", true).has_value());
  ASSERT_TRUE(w.svc->Devices.SetDialOverride(w.ctx, w.who, "d1", "sh", "derp.example", 8443, "a@example.com").has_value());
  EXPECT_EQ(w.dev("d1", "is_exit_node_candidate"), "1");
  EXPECT_EQ(w.dev("d1", "key_expiry_disabled"), "1");
  EXPECT_EQ(w.dev("d1", "note"), "rack 4");
  EXPECT_TRUE(*w.st->IsDeviceManagementServer(w.ctx, "d1"));
  auto ov = w.st->ListDerpDialOverridesForDevice(w.ctx, "d1");
  ASSERT_TRUE(ov.has_value());
  ASSERT_EQ(ov->size(), 1u);
  EXPECT_EQ((*ov)[0].DialHost, "derp.example");
  EXPECT_EQ((*ov)[0].DialPort, 8443);
}

TEST(DevicesAttrs, KeyExpiryBatchWritesEachSwitchWithTheRowOfItsOutcome) {
  World w;
  w.device("gone", "10.168.0.60", "acct_a");
  ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "gone", "").has_value());
  // Puts all switches, including that of the revoked device, at a known 0, so a 1 afterwards must
  // come from the batch.
  Script(*w.st, "UPDATE devices SET key_expiry_disabled = 0");
  // Prepares both records for one device under the same request ID. Which of them is stored
  // depends on how the switch went, so a single row per request tells the outcome.
  auto change = [](const std::string& id, const std::string& account) {
    CommandStatusRow done{.RequestID = "flagreq_" + id,
                          .AccountID = account,
                          .DeviceID = id,
                          .Action = "set_longlived",
                          .Lifecycle = "succeeded",
                          .CreatedAt = base::Time::Unix(1'790'000'000),
                          .UpdatedAt = base::Time::Unix(1'790'000'000)};
    CommandStatusRow failed = done;
    failed.Lifecycle = "failed";
    failed.Reason = "switch failed";
    return KeyExpiryChange{.DeviceID = id, .Done = done, .Failed = failed};
  };
  // Good and bad targets are mixed so that a failure in the middle is seen not to stop the later
  // ones. acct_a comes first and last, with acct_b in between, to show that its wake-ups are
  // merged.
  const std::vector<KeyExpiryChange> changes = {change("d1", "acct_a"), change("gone", "acct_a"),
                                                change("e1", "acct_b"), change("nope", "acct_a"),
                                                change("d2", "acct_a")};
  struct Want {
    std::string code, flag, row;
  };
  // In the order of changes. "nope" has no device row to read a flag from, and its failure is
  // still recorded.
  const std::vector<Want> want = {{"", "1", "succeeded|"},
                                  {"device_not_found", "0", "failed|switch failed"},
                                  {"", "1", "succeeded|"},
                                  {"device_not_found", "<no row>", "failed|switch failed"},
                                  {"", "1", "succeeded|"}};
  w.reset();
  auto got = w.svc->Devices.SetKeyExpiryDisabledRecorded(w.ctx, w.who, changes, true);
  ASSERT_EQ(got.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string& id = changes[i].DeviceID;
    SCOPED_TRACE(id);
    // The results are matched to the changes by position, which the size check above makes
    // possible.
    EXPECT_EQ(got[i].Err ? CodeOf(*got[i].Err) : "", want[i].code);
    EXPECT_FALSE(got[i].StatusErr);
    EXPECT_EQ(w.dev(id, "key_expiry_disabled"), want[i].flag);
    // Joins state and reason with a bar, so "succeeded|" also says that the reason is empty.
    EXPECT_EQ(w.column("command_status", "request_id = 'flagreq_" + id + "'", "lifecycle || '|' || reason"),
              want[i].row);
  }
  // Each account whose devices changed is woken once, with the hub.
  EXPECT_EQ(w.woken(), (std::vector<std::string>{"acct_a", kHub, "acct_b", kHub}));

  // Off again; a row that cannot be written leaves the switch set and is
  // reported apart.
  Script(*w.st, "CREATE TRIGGER no_d2 BEFORE INSERT ON command_status WHEN NEW.device_id = 'd2' "
                "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto off = w.svc->Devices.SetKeyExpiryDisabledRecorded(
      w.ctx, w.who, {change("d1", "acct_a"), change("d2", "acct_a")}, false);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_FALSE(off[0].Err || off[0].StatusErr);
  // Err speaks for the switch and StatusErr for the record, so a caller can tell that d2 was
  // changed and only its record is missing.
  EXPECT_FALSE(off[1].Err);
  ASSERT_TRUE(off[1].StatusErr);
  EXPECT_NE(off[1].StatusErr->Text().find("disk full"), std::string::npos);
  EXPECT_EQ(w.dev("d1", "key_expiry_disabled"), "0");
  EXPECT_EQ(w.dev("d2", "key_expiry_disabled"), "0");
}

// --- virtual IPs --------------------------------------------------------------

TEST(DevicesVIP, ChangeVIPRefusals) {
  struct Case {
    std::string name;
    std::string ip;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"own address", "10.168.0.10", "bad_request", "new vip equals the current one"},
           {"network address", "10.168.0.0", "bad_params", "invalid vip"},
           {"outside the range", "10.99.0.5", "bad_params", "invalid vip"},
           {"not an address", "ten", "bad_params", "invalid vip"},
           {"another device's", "10.168.0.20", "duplicate", "vip already in use"},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    w.reset();
    auto r = w.svc->Devices.ChangeVIP(w.ctx, w.who, "d1", c.ip);
    EXPECT_EQ(code(r), c.code);
    EXPECT_EQ(msg(r), c.msg);
    // A refused change must leave the old address on the device and wake nobody.
    EXPECT_EQ(w.dev("d1", "virtual_ip"), "10.168.0.10");
    EXPECT_TRUE(w.woken().empty());
  }
  World w;
  EXPECT_EQ(code(w.svc->Devices.ChangeVIP(w.ctx, w.who, "nope", "10.168.0.99")), "device_not_found");
  auto d = w.svc->Deps();
  // A service without an allocator must refuse with a clear message, even for an address that
  // would otherwise be free.
  d.VIP = nullptr;
  EXPECT_EQ(msg(New(d)->Devices.ChangeVIP(w.ctx, w.who, "d1", "10.168.0.99")), "vip allocator unavailable");
}

TEST(DevicesVIP, ChangeVIPIntoThePoolTakesTheAddressOutOfIt) {
  for (bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "revoked device" : "active device");
    // With a prefix set, the change must also give the device a matching IPv6 address.
    World w("fd7a:115c:a1e0::/64");
    ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.77", "", "", "legacy-orphan").has_value());
    auto a = iputil::NewAllocator(w.ctx, *w.st, kOverlay);  // the allocator as a fresh start sees it
    ASSERT_TRUE(a.has_value());
    auto fresh = std::make_shared<AllocatorAdapter>(*a);
    auto d = w.svc->Deps();
    d.VIP = fresh;
    auto svc = New(d);
    // This service is new and has no recorder yet; without this the search for the relay wake-up
    // at the end would find nothing.
    svc->setDevTermHooksForTest(&w.devterm);
    if (revoked) { ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value()); }
    EXPECT_FALSE(fresh->Free("10.168.0.77"));
    w.reset();

    auto r = svc->Devices.ChangeVIP(w.ctx, w.who, "d1", "10.168.0.77");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(w.dev("d1", "virtual_ip"), "10.168.0.77");
    // The host part of the IPv4 address carries over: 77 is 4 * 16 + 13, which is 4d in
    // hexadecimal.
    EXPECT_EQ(w.dev("d1", "virtual_ipv6"), "fd7a:115c:a1e0::4d");
    EXPECT_TRUE(w.pool().empty());
    EXPECT_FALSE(fresh->Free("10.168.0.77"));
    EXPECT_TRUE(fresh->Free("10.168.0.10"));  // straight back, not through the pool
    auto keys = w.woken();
    ASSERT_FALSE(keys.empty());
    // Looks at the first key only, since the rest also depends on whether the device was revoked;
    // the table test covers the full list for an active one.
    EXPECT_EQ(keys.front(), "acct_a");
    // The relays of the device's plan are woken.
    EXPECT_NE(std::find(w.devterm.calls.begin(), w.devterm.calls.end(), "bumpRelays relay-of-d1"), w.devterm.calls.end());
  }
}

TEST(DevicesVIP, ReclaimVIPNeedsARevokedDevicePastRetention) {
  struct Case {
    std::string name;
    bool revoke;
    base::Duration sinceRevoke;
    bool early;
    std::string code;
  };
  // The World keeps addresses for 720 hours. 60 seconds after the revoke is too soon unless early
  // is set, and 721 hours is just past the limit. An active device is refused even with early set.
  for (const auto& c : std::vector<Case>{
           {"active device", false, 0s, true, "bad_state"},
           {"revoked a minute ago", true, 60s, false, "bad_request"},
           {"revoked a minute ago, early", true, 60s, true, ""},
           {"past retention", true, 721h, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.revoke) {
      ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value());
      // The store stamps the revoke itself, so the test reads that time back and sets the
      // service's clock relative to it.
      auto revokedAt = (*w.st->ListRevokedDevices(w.ctx))[0].RevokedAt;
      w.now = revokedAt.Add(c.sinceRevoke);
    }
    // An entry for the same address already waits in the pool, to show that the reclaim removes it
    // together with the device.
    ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.10", "", "", "device-removed").has_value());
    auto r = w.svc->Devices.ReclaimVIP(w.ctx, w.who, "d1", c.early, "admin@example.com");
    EXPECT_EQ(code(r), c.code) << (r ? "ok" : r.error().Text());
    if (!c.code.empty()) {
      EXPECT_EQ(w.dev("d1", "id"), "d1");
      continue;
    }
    EXPECT_EQ(w.dev("d1", "id"), "<no row>");
    EXPECT_TRUE(w.pool().empty());
    // Unlike after Delete, where the address stays taken, it can now be handed out again.
    EXPECT_TRUE(w.vip->Free("10.168.0.10"));
    // The row is gone after a reclaim, so neither a restore nor a second reclaim can find the
    // device.
    EXPECT_EQ(code(w.svc->Devices.Restore(w.ctx, w.who, "d1")), "device_not_found");
    EXPECT_EQ(code(w.svc->Devices.ReclaimVIP(w.ctx, w.who, "d1", true, "")), "device_not_found");
  }
}

TEST(DevicesVIP, RestoreTakesTheAddressOutOfThePool) {
  World w;
  ASSERT_TRUE(w.st->RevokeDevice(w.ctx, "d1", "").has_value());
  ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.10", "", "host-d1", "device-removed").has_value());
  w.reset();
  auto r = w.svc->Devices.Restore(w.ctx, w.who, "d1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(w.dev("d1", "revoked_at"), "<NULL>");
  EXPECT_TRUE(w.pool().empty());
  EXPECT_FALSE(w.vip->Free("10.168.0.10"));
  // The whole list is compared: a restore asks for the device's plan and stops or ends nothing.
  EXPECT_EQ(w.devterm.calls, std::vector<std::string>{"plan :d1"});
  // Restoring an active device changes nothing and still succeeds.
  EXPECT_TRUE(w.svc->Devices.Restore(w.ctx, w.who, "d2").has_value());
}

TEST(DevicesVIP, OrphanReclaim) {
  World w;
  auto none = w.svc->Devices.ReclaimOrphanVIP(w.ctx, w.who, "10.168.0.50");
  // Nothing to reclaim is not an error, so a caller has to look at Reclaimed to know whether an
  // address was freed.
  EXPECT_FALSE(none.Reclaimed);
  EXPECT_FALSE(none.Err);
  auto empty = w.svc->Devices.ReclaimOrphanVIPs(w.ctx, w.who);
  EXPECT_TRUE(empty.Reclaimed.empty());
  EXPECT_FALSE(empty.Err);

  // A fresh start counts pool addresses as taken.
  ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.51", "", "", "legacy-orphan").has_value());
  ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.52", "", "", "device-removed").has_value());
  ASSERT_TRUE(w.st->AddReclaimableVIP(w.ctx, "10.168.0.53", "", "", "device-removed").has_value());
  auto a = iputil::NewAllocator(w.ctx, *w.st, kOverlay);
  ASSERT_TRUE(a.has_value());
  auto fresh = std::make_shared<AllocatorAdapter>(*a);
  // The service gets the new allocator, so the addresses freed below can be followed from taken to
  // free in the same object.
  auto d = w.svc->Deps();
  d.VIP = fresh;
  auto svc = New(d);
  EXPECT_FALSE(fresh->Free("10.168.0.51"));

  auto one = svc->Devices.ReclaimOrphanVIP(w.ctx, w.who, "10.168.0.52");
  EXPECT_TRUE(one.Reclaimed);
  EXPECT_FALSE(one.Err);
  EXPECT_TRUE(fresh->Free("10.168.0.52"));
  auto all = svc->Devices.ReclaimOrphanVIPs(w.ctx, w.who);
  EXPECT_FALSE(all.Err);
  EXPECT_EQ(all.Reclaimed.size(), 2u);
  EXPECT_TRUE(fresh->Free("10.168.0.51"));
  EXPECT_TRUE(fresh->Free("10.168.0.53"));
  EXPECT_TRUE(w.pool().empty());
}

}  // namespace
}  // namespace coordsvc
