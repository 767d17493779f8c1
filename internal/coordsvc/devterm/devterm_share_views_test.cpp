// The device-terminal parts of the shares page on a real database file,
// read through Query::Shares: each grant's state and reason as the owner
// sees it, the widening flags of the validities, the grantee's block, the
// owner's candidate devices and users, and that the blocked fields predict
// what the grant edit and the restore then answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using base::testing::bg;
// Unix seconds, 2027-01-15T08:00:00Z. It lies more than a year after the 2026-01-01 stamps in the
// fixtures, so a device last seen on that date falls far outside the five-minute online window.
constexpr std::int64_t kViewsT0 = 1'800'000'000;

// Ready for guests, default user "ubuntu", the complete eligible list
// ubuntu, bob, alice.
const std::string kViewsReady =
    R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"ubuntu",)"
    R"("eligibleUsers":["ubuntu","bob","alice"]})";

// Owner o with the linux devices d (seen now, ready) and d2 (never seen,
// no report), guests g, x, y and z, all holding the terminal capability;
// the switch is on; the online window is five minutes.
struct viewsWorld {
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  // The service reads this field through the Now callback on each call, so a test moves the clock
  // by assigning to it. The last_seen_at of d is written once in the constructor and does not
  // follow: moving the clock by more than five minutes also takes d offline.
  base::Time now = base::Time::Unix(kViewsT0);

  viewsWorld() {
    st = store::testing::OpenMigratedCopy(dir);
    // Now captures this, so the service is tied to the address of this object; a copied or moved
    // world would leave the callback pointing at the old one.
    svc = New(Deps{.Store = st,
                   .Now = [this] { return now; },
                   .Writable = [] { return true; },
                   .OnlineThreshold = [] { return base::Duration(std::chrono::minutes(5)); }});
    // Parents go in before the rows that name them: accounts first, then capabilities and devices.
    // d2 is created one second after d, and the candidates test reads them at index 0 and 1 in
    // that order.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
        "('o', 'o@example.com', 'h', '2026-01-01T00:00:00Z'), ('g', 'g@example.com', 'h', '2026-01-01T00:00:00Z'), "
        "('x', 'x@example.com', 'h', '2026-01-01T00:00:00Z'), ('y', 'y@example.com', 'h', '2026-01-01T00:00:00Z'), "
        "('z', 'z@example.com', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('o', 'terminal.use@self'), "
        "('g', 'terminal.use@self'), ('x', 'terminal.use@self'), ('y', 'terminal.use@self'), ('z', 'terminal.use@self');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, version, last_seen_at) "
        "VALUES ('d', 'o', 'h', 'linux', 'pk', '100.64.0.2', '2026-01-01T00:00:00Z', 'v2.42.0', '" +
        now.FormatRFC3339() +
        "'), ('d2', 'o', 'h2', 'linux', 'pk2', '100.64.0.3', '2026-01-01T00:00:01Z', 'v2.42.0', NULL)");
    status("d", kViewsReady);
  }
  // The service goes first because it was given the store in its Deps; closing the store under a
  // live service would leave it holding a closed database.
  ~viewsWorld() {
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  // A second report for the same device takes the place of the first, which lets a test override
  // the ready report the constructor wrote. The body is pasted between single quotes, so it must
  // not contain one itself.
  void status(const std::string& device, const std::string& body) {
    sql("INSERT OR REPLACE INTO devterm_status (device_id, reported_at, content_hash, body) VALUES ('" + device +
        "', '2026-01-01T00:00:00Z', 'h', '" + body + "')");
  }
  // A share of device from o to grantee with a grant of user: "never",
  // "<duration>" (not started) or "<duration>@<until>".
  void share(const std::string& id, const std::string& status, const std::string& grant,
             const std::string& device = "d", const std::string& grantee = "g", const std::string& user = "bob") {
    // Both rows are written straight to the tables instead of through the service, so a test can
    // set up states directly, such as a grant whose end already lies in the past. The share row
    // comes first because the grant row names it.
    sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('" + id + "', 'o', '" + grantee + "', '" + device + "', '" + status +
        "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]')");
    // These are SQL literals that get pasted unquoted, which is why a missing end can be the word
    // NULL. "3600@1800000600" becomes never 0, duration 3600, until 1800000600; a plain "3600"
    // keeps until NULL.
    std::string never = "0", dur = "0", until = "NULL";
    if (grant == "never") {
      // A grant without end has neither a duration nor an end, so dur stays "0" and until stays
      // "NULL".
      never = "1";
    } else if (auto at = grant.find('@'); at != std::string::npos) {
      dur = grant.substr(0, at);
      until = grant.substr(at + 1);
    } else {
      dur = grant;
    }
    // since_unix, dedicated and rev are the same for each grant made here (1700, 0 and 7). A test
    // that checks these fields has to update the row to other values first, or it could not tell
    // them from the defaults.
    sql("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES ('" + id + "', '" + device +
        "', '" + grantee + "', '" + user + "', " + never + ", " + dur + ", " + until +
        ", 1700, 0, 7, '2026-01-01T00:00:00Z')");
  }
  // A failed read is recorded as a test failure and yields an empty view, so the caller carries on
  // without rows. The streamed error text is evaluated only when the check fails, so error() is
  // not asked of a successful result.
  SharesView view(const std::string& account = "o") {
    auto v = svc->Query.Shares(bg, rbac::Subject{.AccountID = account});
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? v->Value : SharesView{};
  }
  // The outgoing (or incoming) row of the share.
  std::optional<ShareRow> row(const std::string& id, const std::string& account = "o") {
    auto v = view(account);
    for (auto* rows : {&v.Outgoing, &v.Incoming}) {
      for (auto& r : *rows) {
        if (r.ID == id) return r;
      }
    }
    return std::nullopt;
  }
};

// An absolute end in the form share() expects after the "@": until(600) is "1800000600", ten
// minutes ahead of the initial clock, and until(-1) is one second before it.
std::string until(std::int64_t offset) { return std::to_string(kViewsT0 + offset); }

// Puts the options in one string in the order of the view, "+" for one that widens the grant and
// "-" for one that does not. Each entry ends in a space, so expected strings need the trailing
// space too.
std::string widening(const ShareDevTermView& v) {
  std::string out;
  for (const auto& o : v.TTLOptions) out += fmt::format("{}{} ", o.TTL, o.Widens ? "+" : "-");
  return out;
}

// Each case builds the same accepted share of user bob, spoils one thing (or two, where precedence
// matters) and compares the owner's row. State and Reason describe the grant as it stands;
// WidenBlocked and RestoreBlocked are checked separately because they can differ from the reason.
TEST(DevTermShareViews, OwnerStateAndReasonLadder) {
  struct Case {
    std::string name;
    std::string shareStatus = "accepted";
    // By default the grant runs for ten more minutes, so expiry plays no part unless a case sets
    // its own end.
    std::string grant = "3600@" + until(600);
    // Runs after the share has been inserted, so an UPDATE on the grants table finds the row. Left
    // empty when the case needs no change.
    std::function<void(viewsWorld&)> change;
    // A case that leaves out widen or restore still asserts something: the empty string means the
    // write is not blocked. The expired and on-hold cases thus demand that both the edit and the
    // restore stay open.
    std::string state, reason, widen, restore;
  };
  // A complete, ready report whose only problem is that bob, the user share() grants by default,
  // is missing from the list.
  const std::string bobGone =
      R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["ubuntu","alice"]})";
  // Two cases fix precedence. A pending share shows no reason even though bob is gone, while both
  // blocked fields already name user_unavailable. A validity whose end equals the current second
  // counts as expired.
  const std::vector<Case> cases = {
      {.name = "ready and online", .state = "active", .reason = "", .widen = "", .restore = ""},
      {.name = "pending",
       .shareStatus = "pending",
       .grant = "3600",
       .change = [&](viewsWorld& w) { w.status("d", bobGone); },
       .state = "pending",
       .reason = "",
       .widen = "user_unavailable",
       .restore = "user_unavailable"},
      {.name = "validity ended", .grant = "3600@" + until(0), .state = "blocked", .reason = "expired"},
      {.name = "on hold",
       .change = [](viewsWorld& w) { w.sql("UPDATE devterm_share_grants SET hold = 'detach'"); },
       .state = "blocked",
       .reason = "on_hold"},
      {.name = "device gone",
       .change = [](viewsWorld& w) { w.sql("PRAGMA foreign_keys = OFF; DELETE FROM devices WHERE id = 'd'"); },
       .state = "blocked",
       .reason = "not_on_account",
       .widen = "not_on_account",
       .restore = "not_on_account"},
      {.name = "device detached",
       .change = [](viewsWorld& w) { w.sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z'"); },
       .state = "blocked",
       .reason = "not_on_account",
       .widen = "not_on_account",
       .restore = "not_on_account"},
      {.name = "device moved to another account",
       .change = [](viewsWorld& w) { w.sql("UPDATE devices SET account_id = 'x' WHERE id = 'd'"); },
       .state = "blocked",
       .reason = "not_on_account",
       .widen = "not_on_account",
       .restore = "not_on_account"},
      {.name = "no report",
       .change = [](viewsWorld& w) { w.sql("DELETE FROM devterm_status"); },
       .state = "blocked",
       .reason = "no_report",
       .widen = "no_report",
       .restore = "no_report"},
      {.name = "agent too old",
       .change =
           [](viewsWorld& w) {
             // Only helperProto differs in kind from a ready report, 2 instead of 3. bob stays on
             // the list, so the reason cannot come from a missing user.
             w.status("d", R"({"v":1,"supported":true,"helperProto":2,"localHardening":"ok","eligibleUsers":["bob"]})");
           },
       .state = "blocked",
       .reason = "needs_upgrade",
       .widen = "needs_upgrade",
       .restore = "needs_upgrade"},
      {.name = "offline, bob no longer listed",
       .change =
           [&](viewsWorld& w) {
             // Two faults at once: the device is offline and its last report lacks bob. The reason
             // shown is offline, the restore is still held back by the missing user, and the
             // widening edit is not blocked.
             w.status("d", bobGone);
             // There is no WHERE, so d2 gets the same stamp; at more than a year old it counts as
             // offline just as d does.
             w.sql("UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z'");
           },
       .state = "blocked",
       .reason = "offline",
       .widen = "",
       .restore = "user_unavailable"},
      {.name = "online, bob no longer listed",
       .change = [&](viewsWorld& w) { w.status("d", bobGone); },
       .state = "blocked",
       .reason = "user_unavailable",
       .widen = "user_unavailable",
       .restore = "user_unavailable"},
      {.name = "grantee without the capability",
       .change = [](viewsWorld& w) { w.sql("DELETE FROM account_capabilities WHERE account_id = 'g'"); },
       .state = "blocked",
       .reason = "grantee_side"},
      {.name = "owner without the capability",
       .change = [](viewsWorld& w) { w.sql("DELETE FROM account_capabilities WHERE account_id = 'o'"); },
       .state = "blocked",
       .reason = "owner_no_capability"},
      {.name = "owner's device suspended",
       .change =
           [](viewsWorld& w) {
             // Suspension lives in its own table and leaves the devices row and the report alone.
             // That is why the reason changes while both blocked fields stay empty.
             w.sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES "
                   "('d', 1, '2026-01-01T00:00:00Z', 'admin@example.com')");
           },
       .state = "blocked",
       .reason = "owner_suspended"},
      {.name = "switch off",
       .change = [](viewsWorld& w) { w.sql("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'"); },
       .state = "blocked",
       .reason = "owner_disabled"},
      {.name = "pilot without this account or device",
       .change =
           [](viewsWorld& w) {
             // Both pilot lists are filled, but with the other account x and the other device d2,
             // so neither entry covers owner o or device d. The pilot row needs an INSERT because
             // the fixture only creates devterm_mode.
             w.sql("UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode';"
                   "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_pilot', "
                   "'{\"accounts\":[\"x\"],\"devices\":[\"d2\"]}', '2026-01-01T00:00:00Z')");
           },
       .state = "blocked",
       .reason = "owner_disabled"},
      {.name = "status unreadable",
       .change = [](viewsWorld& w) { w.sql("UPDATE devterm_status SET reported_at = 'garbled'"); },
       .state = "blocked",
       .reason = "unavailable",
       .widen = "unavailable",
       .restore = "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case, because the changes drop rows, switch settings or turn foreign
    // keys off and would otherwise leak into the next case.
    viewsWorld w;
    w.share("s1", c.shareStatus, c.grant);
    // Calling an empty std::function throws, so cases without a change must be skipped here.
    if (c.change) c.change(w);
    auto r = w.row("s1");
    // Guards the dereference below. A failing ASSERT leaves the whole test function, so the cases
    // after it do not run.
    ASSERT_TRUE(r && r->DevTerm);
    const ShareDevTermView& v = *r->DevTerm;
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.WidenBlocked, c.widen);
    EXPECT_EQ(v.RestoreBlocked, c.restore);
    // Stays false for the owner even in the two cases that remove a capability; there the owner
    // learns of it through Reason. The flag is for the grantee's view.
    EXPECT_FALSE(v.NoCapability);
  }
}

// Four grants on one device cover the shapes a validity can take: without end, not started,
// running and ended. The widening flags must come from what is left of each, not from the duration
// it was given.
TEST(DevTermShareViews, GrantFieldsAndWideningOptions) {
  viewsWorld w;
  // The default user is bob, the same as the granted user. The sessions mix viewers, roles and
  // shares on purpose: only a and b match s_end on viewer y, grantee role and share at once; e has
  // another viewer and d the owner role.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"bob",)"
                R"("eligibleUsers":["bob"],"sessions":[)"
                R"({"viewer":"y","role":"grantee","share":"s_end","slot":1,"sid":"a","user":"bob","createdAt":"2026-01-01T00:00:00Z"},)"
                R"({"viewer":"y","role":"grantee","share":"s_end","slot":2,"sid":"b","user":"bob","createdAt":"2026-01-01T00:00:00Z"},)"
                R"({"viewer":"g","role":"grantee","share":"s_never","slot":1,"sid":"c","user":"bob","createdAt":"2026-01-01T00:00:00Z"},)"
                R"({"viewer":"g","role":"grantee","share":"s_end","slot":3,"sid":"e","user":"bob","createdAt":"2026-01-01T00:00:00Z"},)"
                R"({"viewer":"o","role":"owner","share":"s_end","slot":1,"sid":"d","user":"bob","createdAt":"2026-01-01T00:00:00Z"}]})");
  w.share("s_never", "accepted", "never");
  w.share("s_pend", "pending", "86400", "d", "x");
  // Ends in two days: 1h and 1d end sooner, 7d and 30d later.
  w.share("s_end", "accepted", "604800@" + until(2 * 86400), "d", "y");
  w.share("s_past", "accepted", "3600@" + until(-1), "d", "z");
  // Gives s_end values that differ from the ones share() writes, so the checks below prove that
  // the fields are read from the row.
  w.sql("UPDATE devterm_share_grants SET owner_user_ack = 1, dedicated = 1, rev = 12 WHERE share_id = 's_end'");

  auto never = w.row("s_never")->DevTerm.value();
  EXPECT_TRUE(never.Never);
  EXPECT_FALSE(never.Until);
  EXPECT_FALSE(never.Expired);
  // Nothing reaches further than a grant without end, and choosing never again leaves it as it is.
  EXPECT_EQ(widening(never), "1h- 1d- 7d- 30d- never- ");
  EXPECT_EQ(never.State, "active");
  EXPECT_EQ(never.Sessions, 1);
  EXPECT_TRUE(never.SameAsDefaultUser);

  auto pend = w.row("s_pend")->DevTerm.value();
  EXPECT_EQ(pend.DurationSec, 86400);
  EXPECT_FALSE(pend.Until);  // the clock starts at acceptance
  // Without an end the comparison uses the duration: 1d is 86400 seconds, equal to the grant and
  // so no widening, while 7d is 604800 and widens.
  EXPECT_EQ(widening(pend), "1h- 1d- 7d+ 30d+ never+ ");

  auto end = w.row("s_end")->DevTerm.value();
  EXPECT_EQ(end.Until, base::Time::Unix(kViewsT0 + 2 * 86400));
  EXPECT_FALSE(end.Expired);
  // Two days are left, 172800 seconds, so 7d counted from now ends later and widens. Compared with
  // the original duration of 604800 seconds it would be equal and show "-".
  EXPECT_EQ(widening(end), "1h- 1d- 7d+ 30d+ never+ ");
  EXPECT_EQ(end.Sessions, 2);  // this guest's windows of this share only
  EXPECT_TRUE(end.OwnerUserAck);
  EXPECT_TRUE(end.Dedicated);
  EXPECT_EQ(end.Rev, 12);
  EXPECT_EQ(end.User, "bob");
  EXPECT_FALSE(end.Hold);

  // Ended a second ago: still shown with its end; every finite option widens.
  auto past = w.row("s_past")->DevTerm.value();
  EXPECT_TRUE(past.Expired);
  EXPECT_EQ(past.Until, base::Time::Unix(kViewsT0 - 1));
  EXPECT_EQ(std::make_pair(past.State, past.Reason), std::make_pair(std::string("blocked"), std::string("expired")));
  // The end lies at T0 - 1, so even 1h, which would end at T0 + 3600, reaches past it.
  EXPECT_EQ(widening(past), "1h+ 1d+ 7d+ 30d+ never+ ");
  // At the very second of its end a grant has ended.
  w.now = base::Time::Unix(kViewsT0 + 2 * 86400);
  EXPECT_TRUE(w.row("s_end")->DevTerm.value().Expired);
}

// The share rows themselves must still be listed; only the terminal block is absent. The causes
// are an ended status, a missing grant row and a share that names no device.
TEST(DevTermShareViews, RowsWithoutABlock) {
  viewsWorld w;
  w.share("s_rev", "revoked", "never");
  w.share("s_decl", "declined", "never", "d", "x");
  w.share("s_nogrant", "accepted", "never", "d", "y");
  w.sql("DELETE FROM devterm_share_grants WHERE share_id = 's_nogrant'");
  // Written by hand because share() puts a device and a terminal capability into each row, while
  // this one has a NULL device and an empty caps list.
  w.sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s_all', 'o', 'g', NULL, 'accepted', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[]')");
  for (const char* id : {"s_rev", "s_decl", "s_nogrant", "s_all"}) {
    auto r = w.row(id);
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(r->DevTerm) << id;
  }
  // A grant that cannot be read leaves the page standing, without blocks.
  w.share("s1", "accepted", "never", "d", "z");
  // Makes the grant query fail while the shares table stays readable. The share has to be inserted
  // before this, since share() writes to the table being renamed.
  w.sql("ALTER TABLE devterm_share_grants RENAME TO devterm_share_grants_gone");
  auto r = w.row("s1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->DevTerm);
}

TEST(DevTermShareViews, GranteeSideShowsOnlyTheCapability) {
  viewsWorld w;
  w.share("s1", "accepted", "3600@" + until(600));
  w.share("s2", "pending", "3600", "d", "x");
  // Seen from g the row comes from the incoming list. User and end are shown, while the state,
  // reason, options and session count that the owner gets stay empty.
  auto in = w.row("s1", "g")->DevTerm.value();
  EXPECT_EQ(in.User, "bob");
  EXPECT_EQ(in.Until, base::Time::Unix(kViewsT0 + 600));
  EXPECT_FALSE(in.NoCapability);
  EXPECT_EQ(in.State, "");
  EXPECT_EQ(in.Reason, "");
  EXPECT_TRUE(in.TTLOptions.empty());
  EXPECT_EQ(in.WidenBlocked, "");
  EXPECT_EQ(in.Sessions, 0);

  // Only x loses the capability, and x is the grantee of s2, so the flag has to follow the account
  // that reads the page.
  w.sql("DELETE FROM account_capabilities WHERE account_id = 'x'");
  auto lacking = w.row("s2", "x")->DevTerm.value();
  EXPECT_TRUE(lacking.NoCapability);
  EXPECT_EQ(lacking.State, "");
  EXPECT_TRUE(lacking.TTLOptions.empty());
}

TEST(DevTermShareViews, CandidateDevicesAndTheirBindings) {
  viewsWorld w;
  // One report gives each candidate its own reason: ubuntu is the default user, alice has a
  // session of the owner, carol one of somebody else. root is on the list too, but must not turn
  // up among the candidates.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"ubuntu",)"
                R"("eligibleUsers":["ubuntu","bob","alice","root","carol"],"eligibleTruncated":true,)"
                R"("otherSessionUsers":["carol"],)"
                R"("sessions":[{"viewer":"o","role":"owner","slot":1,"sid":"s","user":"alice","createdAt":"2026-01-01T00:00:00Z"}]})");
  w.share("s_g", "accepted", "never");
  w.share("s_x", "pending", "3600", "d", "x");
  w.sql("UPDATE devterm_share_grants SET dedicated = 1 WHERE share_id = 's_x'");
  w.share("s_ended", "revoked", "never", "d", "y", "alice");  // no block, no binding
  // The newest outgoing row comes first, and so does its binding.
  w.sql("UPDATE cross_account_shares SET created_at = '2026-01-02T00:00:00Z' WHERE id = 's_x'");
  // The owner's own choice of user counts as a default.
  w.sql("INSERT INTO devterm_device_settings (device_id, owner_user, updated_at) VALUES ('d', 'bob', "
        "'2026-01-01T00:00:00Z')");

  auto v = w.view();
  ASSERT_EQ(v.DevTermDevices.size(), 2u);
  const auto& d = v.DevTermDevices[0];
  EXPECT_EQ(d.DeviceID, "d");
  EXPECT_EQ(d.Unready, "");
  EXPECT_TRUE(d.Online);
  // Equals the last_seen_at of d, which is also the clock here, and not the reported_at of
  // 2026-01-01 that status() writes.
  EXPECT_EQ(d.ListedAt, base::Time::Unix(kViewsT0));
  EXPECT_TRUE(d.Truncated);
  std::vector<std::string> got;
  for (const auto& c : d.Candidates) {
    std::string bound;
    // Each binding is added with a leading space, so a candidate without bindings ends right after
    // its block reason.
    for (const auto& b : c.BoundTo) bound += fmt::format(" {}/{}/{}", b.ShareID, b.GranteeEmail, b.Dedicated);
    got.push_back(fmt::format("{} default={} block={}{}", c.User, c.Default, c.DedicatedBlock, bound));
  }
  // The candidates keep the order of the report. bob is a default through the owner's setting and
  // ubuntu through the report, so both are barred from dedicated use; bob stays barred although
  // s_x already binds him as dedicated. alice has no binding because her share is revoked.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ubuntu default=true block=default_user",
                     "bob default=true block=default_user s_x/x@example.com/true s_g/g@example.com/false",
                     "alice default=false block=owner_session",
                     "carol default=false block=other_session",
                 }));

  const auto& d2 = v.DevTermDevices[1];
  EXPECT_EQ(d2.DeviceID, "d2");
  EXPECT_EQ(d2.Unready, "no_report");
  EXPECT_FALSE(d2.Online);
  EXPECT_FALSE(d2.ListedAt);
  EXPECT_TRUE(d2.Candidates.empty());

  // An old agent is listed with its readiness reason and its users all the
  // same; an unreadable status counts as no report.
  w.status("d2", R"({"v":1,"supported":true,"helperProto":2,"localHardening":"ok","eligibleUsers":["bob"]})");
  // Takes a copy, because the view is a temporary that is gone after this statement; a reference
  // into its device list would dangle.
  auto old = w.view().DevTermDevices[1];
  EXPECT_EQ(old.Unready, "needs_upgrade");
  ASSERT_EQ(old.Candidates.size(), 1u);
  EXPECT_TRUE(old.Candidates[0].BoundTo.empty());
  // Only the time in the settings row is spoiled; the report of d stays intact. The device is
  // still listed, but without candidates.
  w.sql("UPDATE devterm_device_settings SET updated_at = 'garbled'");
  auto broken = w.view().DevTermDevices[0];
  EXPECT_EQ(broken.Unready, "no_report");
  EXPECT_TRUE(broken.Candidates.empty());
}

// On each fixture the blocked fields say whether the edit that widens the
// grant and the restore go through.
TEST(DevTermShareViews, BlockedFieldsPredictTheWrites) {
  struct Case {
    std::string name;
    std::string status;
    bool online;
  };
  const std::string bobGone =
      R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["alice"]})";
  // bob is on the list, so the failed hardening alone makes this device unready.
  const std::string unready =
      R"({"v":1,"supported":true,"helperProto":3,"localHardening":"failed","eligibleUsers":["bob"]})";
  for (const auto& c : std::vector<Case>{{"ready", kViewsReady, true},
                                        {"bob gone, online", bobGone, true},
                                        {"bob gone, offline", bobGone, false},
                                        {"hardening failed", unready, true}}) {
    SCOPED_TRACE(c.name);
    viewsWorld w;
    w.share("s1", "accepted", "3600@" + until(600));
    // Puts the grant on hold so that the restore below has something to lift.
    w.sql("UPDATE devterm_share_grants SET hold = 'detach'");
    w.status("d", c.status);
    if (!c.online) w.sql("UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z'");
    // Read before either write, since the edit and the restore may change the grant that the
    // prediction is about.
    auto v = w.row("s1")->DevTerm.value();
    EXPECT_EQ(v.Hold, true);
    // Makes sure the edit below really is a widening, because WidenBlocked speaks only of those:
    // 30 days from now end well after the ten minutes that are left. Index 3 relies on the order
    // 1h, 1d, 7d, 30d, never.
    ASSERT_TRUE(v.TTLOptions[3].Widens);  // 30d

    const auto widen = w.svc->DevTerm.SetShareGrant(bg, rbac::Subject{.AccountID = "o"}, "s1", {.TTL = "30d"});
    // Checked in both directions: a blocked field with a successful edit fails just as an empty
    // field with a refused edit does. The message prints the predicted reason.
    EXPECT_EQ(widen.has_value(), v.WidenBlocked.empty()) << v.WidenBlocked;
    // Runs on the same world after the edit, so where the widening went through, the restore meets
    // the already changed grant.
    const auto restore = w.svc->DevTerm.RestoreShareGrant(bg, rbac::Subject{.AccountID = "o"}, "s1");
    EXPECT_EQ(restore.has_value(), v.RestoreBlocked.empty()) << v.RestoreBlocked;
  }
}

}  // namespace
}  // namespace coordsvc
