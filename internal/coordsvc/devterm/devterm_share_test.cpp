// Device-terminal share grants on a real database file, through the real
// share, device and account services: the planning of a grant, the owner's
// writes with their audit lines and re-planning, ending a guest's windows
// through the real command queue, and the life-cycle hooks, sweep and
// reconciliation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/devices_hooks.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using base::testing::bg;
using testing::codeOf;
using testing::msgOf;
// The fixed start of the test clock in Unix seconds. It is later than the fixed timestamps in the
// fixture rows, and expected ends of validity are written as offsets from it.
constexpr std::int64_t kShareT0 = 1'800'000'000;

// The body of d's status: ready for guests, default user "ubuntu", the
// complete eligible list ubuntu, bob, alice.
const std::string kReady =
    R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"ubuntu",)"
    R"("eligibleUsers":["ubuntu","bob","alice"]})";

// Owner o (o@example.com) with the linux devices d (seen now, ready) and
// d2 (never reported), guest g, stranger x; o and g hold the terminal
// capability; the switch is on; the online window is five minutes.
struct shareWorld {
  // Members are destroyed in reverse order, so the directory declared first outlives the store
  // whose database file lies in it.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  base::Time now = base::Time::Unix(kShareT0);
  // Runs once at the next reading of the clock (a concurrent writer).
  std::function<void()> onNextNow;
  testing::LogCapture logs;
  std::size_t seen = 0;

  shareWorld() {
    st = store::testing::OpenMigratedCopy(dir);
    // The clock lambda captures this, so a shareWorld must stay where it was built and is never
    // copied or moved by the tests.
    svc = New(Deps{.Store = st,
                   .Now =
                       [this] {
                         // The hook is taken out before it runs. It therefore fires once, even if
                         // the code it calls were to read the clock again.
                         if (auto f = std::exchange(onNextNow, {})) f();
                         return now;
                       },
                   .Writable = [] { return true; },
                   .OnlineThreshold = [] { return base::Duration(std::chrono::minutes(5)); }});
    // Account x is left without the terminal capability, so a test that wants x in a plan has to
    // add it first. Device d2 has no last-seen time and counts as offline.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
        "('o', 'o@example.com', 'h', '2026-01-01T00:00:00Z'), ('g', 'g@example.com', 'h', '2026-01-01T00:00:00Z'), "
        "('x', 'x@example.com', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('o', 'terminal.use@self'), "
        "('g', 'terminal.use@self');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, version, last_seen_at) "
        "VALUES ('d', 'o', 'h', 'linux', 'pk', '100.64.0.2', '2026-01-01T00:00:00Z', 'v2.42.0', '" +
        now.FormatRFC3339() +
        "'), ('d2', 'o', 'h2', 'linux', 'pk2', '100.64.0.3', '2026-01-01T00:00:00Z', 'v2.42.0', NULL)");
    status("d", kReady);
  }
  ~shareWorld() {
    // The services go before the store is closed, so that nothing of theirs still works on a
    // closed database.
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  std::string one(const std::string& q) {
    auto rows = store::testing::Sql(*st, q);
    return rows.empty() ? "<none>" : std::string(rows[0].Text(0));
  }
  void status(const std::string& device, const std::string& body) {
    // Replaces the whole report rather than merging it, so a test body has to repeat each field it
    // relies on. The text is placed straight into the SQL and must not contain a single quote.
    sql("INSERT OR REPLACE INTO devterm_status (device_id, reported_at, content_hash, body) VALUES ('" + device +
        "', '2026-01-01T00:00:00Z', 'h', '" + body + "')");
  }
  // A share of d from o to g written straight to the store, with a grant
  // of bob unless grant is false.
  void share(const std::string& id, const std::string& status, const std::string& grant = "",
             const std::string& device = "d", const std::string& grantee = "g") {
    // The row carries the device-terminal marker in caps whether or not a grant is written. A
    // share with an empty grant argument thus has the marker but nothing bound.
    sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('" + id + "', 'o', '" + grantee + "', '" + device + "', '" + status +
        "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]')");
    // An empty string leaves the grant out. "3600" gives a pending hour without an end, and
    // "3600@1799999990" gives one that ended ten seconds before the test clock starts.
    if (!grant.empty()) {
      // grant: "never", or "<duration>" (pending), or "<duration>@<until>".
      std::string never = "0", dur = "0", until = "NULL";
      if (grant == "never") {
        never = "1";
      } else if (auto at = grant.find('@'); at != std::string::npos) {
        dur = grant.substr(0, at);
        until = grant.substr(at + 1);
      } else {
        dur = grant;
      }
      // The revision starts at 7, so tests can tell an untouched row (7) from one changed by
      // another writer (8) or by the service afterwards (9).
      sql("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
          "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES ('" + id + "', '" + device +
          "', '" + grantee + "', 'bob', " + never + ", " + dur + ", " + until + ", 1700, 0, 7, '2026-01-01T00:00:00Z')");
    }
  }
  std::optional<store::DevTermShareGrant> grant(const std::string& id, const std::string& device = "d") {
    auto g = st->GetDevTermShareGrant(bg, id, device);
    // A read error of whatever kind looks like a missing grant here, so this helper cannot tell
    // the two apart.
    if (!g) return std::nullopt;
    return *g;
  }
  store::CrossAccountShareRow row(const std::string& id) { return st->GetShare(bg, id).value(); }
  // The audit lines since the last call.
  std::vector<std::string> audits() {
    // Keeps a position in the captured log, so each call returns only new lines. Tests also call
    // it just to discard lines that a preparation step has produced. The min keeps the start
    // iterator within the list.
    auto all = logs.audits();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }
  // The parameters of the end commands queued for d, oldest first.
  std::vector<std::string> ends() {
    std::vector<std::string> out;
    // Insertion order breaks ties between commands, which are common here because the test clock
    // stands still between calls.
    for (auto& r : store::testing::Sql(*st, "SELECT params FROM diag_requests WHERE action = 'end_device_terminal' "
                                            "ORDER BY created_at, rowid")) {
      out.emplace_back(r.Text(0));
    }
    return out;
  }
  std::string planViewers(const std::string& device = "d") {
    return one("SELECT viewers FROM devterm_peer_plan WHERE device_id = '" + device + "'");
  }
};

rbac::Subject as(const std::string& account) { return rbac::Subject{.AccountID = account}; }
std::string line(std::string_view actor, std::string_view action, std::string_view target,
                 const base::Result<void>& r = {}) {
  // The expected line is built by the same function the service code uses, so these tests fix the
  // actor, action, target and outcome but not the layout of the line itself.
  return auditLine(actor, action, target, r ? std::nullopt : std::optional<base::Error>(r.error()));
}

// --- planning, through share creation --------------------------------------

TEST(DevTermShareCreate, ReadyDeviceGetsASevenDayGrantAndEachRefusalItsCode) {
  shareWorld w;
  // No validity is given, so the planner falls back to "7d", which is the 604800 seconds expected
  // below.
  auto c = w.svc->Shares.Create(bg, as("o"), CreateShareInput{.GranteeEmail = "g@example.com",
                                                              .OwnerDeviceID = "d",
                                                              .DevTerm = DevTermShareGrantInput{.User = "bob"}});
  ASSERT_FALSE(c.Err) << c.Err->Text();
  const std::string id = c.Result.Row.ID;
  auto g = w.grant(id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ShellUser, "bob");
  EXPECT_FALSE(g->Never);
  EXPECT_EQ(g->DurationSec, 604800);
  EXPECT_FALSE(g->UntilUnix);  // the clock starts at acceptance
  EXPECT_EQ(g->GranteeAccountID, "g");
  auto lines = w.audits();
  ASSERT_EQ(lines.size(), 2u);
  // The grant's line is the second of two. The "-" after the device is the previous user, absent
  // on a creation, and "until=dur=" shows that only a duration is known because no end exists yet.
  EXPECT_EQ(lines[1], line("o@example.com", "devterm.share_grant", id + ":d:-:bob:until=dur=604800"));
  // The creation re-planned d: the owner is in its plan (the guest only once
  // the share is accepted).
  EXPECT_EQ(w.planViewers(), R"([{"vacct":"o","role":"owner","share":""}])");

  struct Case {
    std::string name;
    std::string device;
    DevTermShareGrantInput in;
    std::string status;  // d's status body before the call
    std::string code, msg, target;
  };
  // Differs from a device fit for guests in its protocol number, 2 instead of 3, which is enough
  // for the upgrade refusal.
  const std::string old = R"({"v":1,"supported":true,"helperProto":2,"localHardening":"ok","eligibleUsers":["bob"]})";
  // The duration in each target shows how far planning got. A bad user is refused before the
  // validity is parsed and leaves dur=0, while a user missing from the list is refused after the
  // default was applied and leaves dur=604800.
  for (const auto& c : std::vector<Case>{
           {"an agent too old", "d", {.User = "bob", .TTL = "1d"}, old, "devterm_user_pick_unsupported",
            "设备需升级 agent 才能共享设备终端", "-:d:-:bob:until=dur=86400"},
           {"the whole account", "", {.User = "bob"}, kReady, "bad_target", "设备终端只能按单台设备共享",
            "-:*:-:bob:until=dur=0"},
           // Refused before the device is read: d2 never reported.
           {"a system account", "d2", {.User = "_svc"}, kReady, "devterm_bad_user",
            "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)", "-:d2:-:_svc:until=dur=0"},
           {"a unit account", "d2", {.User = "systemd-network"}, kReady, "devterm_bad_user",
            "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)", "-:d2:-:systemd-network:until=dur=0"},
           {"no user", "d", {.TTL = "1h"}, kReady, "devterm_bad_user",
            "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)", "-:d:-:-:until=dur=0"},
           {"an unknown validity", "d", {.User = "bob", .TTL = "2d"}, kReady, "bad_expires",
            "有效期只能是 1 小时 / 1 天 / 7 天 / 30 天 / 不限", "-:d:-:bob:until=dur=0"},
           {"no report", "d2", {.User = "bob"}, kReady, "devterm_user_pick_unsupported",
            "设备还没有上报设备终端状态", "-:d2:-:bob:until=dur=604800"},
           {"a user the device does not list", "d", {.User = "carol"}, kReady, "devterm_user_not_eligible",
            "设备上没有可用的用户 carol,请刷新后重选", "-:d:-:carol:until=dur=604800"},
           {"the default user unconfirmed", "d", {.User = "ubuntu"}, kReady, "missing_field",
            "所选用户是设备当前的默认用户,需要确认", "-:d:-:ubuntu:until=dur=604800"},
           {"the default user as dedicated", "d", {.User = "ubuntu", .Dedicated = true, .ConfirmOwnerUser = true},
            kReady, "not_candidate", "这是设备当前的默认用户,不能标为专用账号",
            "-:d:-:ubuntu:until=dur=604800:owner_user:dedicated"},
       }) {
    // Written anew for each case, so the old-agent report of the first one does not leak into the
    // others.
    w.status("d", c.status);
    auto got = w.svc->Shares.Create(
        bg, as("o"), CreateShareInput{.GranteeEmail = "x@example.com", .OwnerDeviceID = c.device, .DevTerm = c.in});
    ASSERT_TRUE(got.Err) << c.name;
    EXPECT_EQ(CodeOf(*got.Err), c.code) << c.name;
    EXPECT_EQ(AsError(*got.Err)->Msg, c.msg) << c.name;
    auto l = w.audits();
    ASSERT_EQ(l.size(), 2u) << c.name;
    // A refused creation is audited too, with the error in the line and "-" in place of the share
    // id that never came to exist.
    EXPECT_EQ(l[1], auditLine("o@example.com", "devterm.share_grant", c.target, *got.Err)) << c.name;
  }
  // Still the one share from the start of the test: a refused grant must not leave a share behind
  // without it.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM cross_account_shares"), "1");

  // The default user confirmed: acknowledged in the grant and its line.
  w.status("d", kReady);
  // The same user was refused above for want of a confirmation. With it the grant passes, and the
  // audit target gains "owner_user".
  auto ack = w.svc->Shares.Create(
      bg, as("o"),
      CreateShareInput{.GranteeEmail = "x@example.com",
                       .OwnerDeviceID = "d",
                       .DevTerm = DevTermShareGrantInput{.User = "ubuntu", .TTL = "never", .ConfirmOwnerUser = true}});
  ASSERT_FALSE(ack.Err) << ack.Err->Text();
  EXPECT_EQ(w.audits().back(), line("o@example.com", "devterm.share_grant",
                                    ack.Result.Row.ID + ":d:-:ubuntu:until=never:owner_user"));
}

// The planning rules over a previous grant, called directly.
TEST(DevTermSharePlan, ExtensionsUnchangedPlansAndWhenTheDeviceIsRead) {
  shareWorld w;
  // The share and the previous grant are handed straight to the planner and never stored, so each
  // case can combine a status with a validity freely.
  const auto pending = store::CrossAccountShareRow{.ID = "s1", .OwnerAccountID = "o", .GranteeAccountID = "g",
                                                   .OwnerDeviceID = "d", .Status = "pending"};
  auto accepted = pending;
  accepted.Status = "accepted";
  // An absent until means the clock has not started. The revision is 9 here so that it cannot be
  // mistaken for a default.
  auto prevOf = [](bool never, std::int64_t dur, std::optional<std::int64_t> until) {
    return store::DevTermShareGrant{.ShareID = "s1", .DeviceID = "d", .GranteeAccountID = "g", .ShellUser = "bob",
                                    .Never = never, .DurationSec = dur, .UntilUnix = until, .Rev = 9};
  };
  const std::string offline = "UPDATE devices SET last_seen_at = NULL WHERE id = 'd'";
  // With no report left, reading the device facts ends in a refusal. A case that still succeeds
  // under this statement proves that the planner did not consult the device.
  const std::string gone = "DELETE FROM devterm_status";
  const std::string withoutBob =
      R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["alice"]})";
  // The same list as the one before, but marked as cut. Bob may be among the names left out, so
  // his absence proves nothing.
  const std::string cutWithoutBob =
      R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["alice"],"eligibleTruncated":true})";
  struct Case {
    std::string name;
    store::CrossAccountShareRow share;
    store::DevTermShareGrant prev;
    DevTermShareGrantInput in;
    std::string before;  // SQL run first, or a status body for d
    std::string code;    // "" accepted
    bool unchanged = false;
  };
  // An hour from now ends at T0+3600, which is past this end and so extends the grant. The case
  // using T0+4000 lies on the other side: the same hour ends sooner and needs no device.
  const std::int64_t later = kShareT0 + 1000;
  // The cases fall into two groups. The first ones need no device and pass without a report, some
  // unchanged and some as a real edit; the rest extend the validity and depend on the report, on
  // being online and on whether the list is complete.
  for (const auto& c : std::vector<Case>{
           {"an empty validity keeps it and is no extension (device gone)", accepted, prevOf(false, 3600, later),
            {}, gone, "", true},
           {"the same validity on a pending share", pending, prevOf(false, 86400, {}), {.TTL = "1d"}, gone, "", true},
           {"a finite validity on an accepted share restarts the clock", accepted, prevOf(false, 3600, kShareT0 + 4000),
            {.TTL = "1h"}, gone, "", false},
           {"never over never (device gone)", accepted, prevOf(true, 0, {}), {.TTL = "never"}, gone, "", true},
           {"shortening on a device without report", pending, prevOf(false, 86400, {}), {.TTL = "1h"}, gone, "",
            false},
           {"widening on a device without report", pending, prevOf(false, 3600, {}), {.TTL = "1d"}, gone,
            "devterm_user_pick_unsupported"},
           {"an end after the old one is an extension", accepted, prevOf(false, 3600, later), {.TTL = "1h"}, gone,
            "devterm_user_pick_unsupported"},
           {"widening where the complete list lacks the user", pending, prevOf(false, 3600, {}), {.TTL = "7d"},
            withoutBob, "devterm_user_not_eligible"},
           {"the same widening offline", pending, prevOf(false, 3600, {}), {.TTL = "7d"},
            withoutBob + "|" + offline, ""},
           {"the same widening with a cut list", pending, prevOf(false, 3600, {}), {.TTL = "7d"}, cutWithoutBob, ""},
       }) {
    w.status("d", kReady);
    // Brings d back online, since an earlier case may have cleared its last-seen time.
    w.sql("UPDATE devices SET last_seen_at = '" + w.now.FormatRFC3339() + "' WHERE id = 'd'");
    std::string before = c.before;
    // A case may need both a report and a statement, joined by a bar. The part after it runs
    // first, then the remainder is taken as a report if it starts with a brace and as SQL
    // otherwise.
    if (auto bar = before.find('|'); bar != std::string::npos) {
      w.sql(before.substr(bar + 1));
      before.resize(bar);
    }
    if (before.starts_with("{")) {
      w.status("d", before);
    } else {
      w.sql(before);
    }
    auto p = w.svc->DevTerm.planShareGrant(bg, c.prev, c.share, c.in);
    EXPECT_EQ(p.Err ? CodeOf(*p.Err) : "", c.code) << c.name << (p.Err ? ": " + p.Err->Text() : "");
    // A validity can be no extension and still a change: shortening from a day to an hour skips
    // the device but has to be written.
    EXPECT_EQ(p.Plan.Unchanged, c.unchanged) << c.name;
    // Revision and previous user are checked for refused plans as well. The planner copies them
    // before its first check, since the audit line and the guarded write need them.
    EXPECT_EQ(p.Plan.Rev, 9) << c.name;
    EXPECT_EQ(p.Plan.PrevUser, "bob") << c.name;
  }
  EXPECT_EQ(devTermShareTTLSpec("30d")->DurationSec, 2592000);
  // Spelling is exact, so an upper-case unit is not accepted.
  EXPECT_FALSE(devTermShareTTLSpec("7D"));
  EXPECT_TRUE(devTermShareTTLSpec("never")->Never);
}

TEST(DevTermSharePlan, DedicatedAndBoundUsers) {
  shareWorld w;
  // This grant is not dedicated at first, which lets the test show both directions of the
  // exclusivity rule with the same row.
  w.share("s_other", "accepted", "never");  // bob bound to another share of d
  const auto mine = store::CrossAccountShareRow{.ID = "s_new", .OwnerAccountID = "o", .GranteeAccountID = "x",
                                                .OwnerDeviceID = "d", .Status = "pending"};
  // Goes through prepareCreateGrant, so there is never a previous grant and the user always counts
  // as changed. Refusals come back as code and text joined by a space.
  auto plan = [&](const std::string& user, bool dedicated) {
    auto p = w.svc->DevTerm.prepareCreateGrant(bg, {.User = user, .Dedicated = dedicated}, mine);
    return p.Err ? AsError(*p.Err)->Code + " " + AsError(*p.Err)->Msg : std::string("ok");
  };
  // Two plain grants may share a user. Asking for bob as dedicated fails next, because another
  // share already has him.
  EXPECT_EQ(plan("bob", false), "ok");
  EXPECT_EQ(plan("bob", true), "not_candidate bob 已绑给这台设备上的另一条共享,不能标为专用账号");
  // Now the other share claims bob for itself, and even a plain grant of him is refused.
  w.sql("UPDATE devterm_share_grants SET dedicated = 1 WHERE share_id = 's_other'");
  EXPECT_EQ(plan("bob", false), "not_candidate bob 已标为这台设备上另一条共享的专用账号,不能再绑给别的共享");
  // Alice is bound nowhere and has no session in the first report, so she can be dedicated. The
  // report written below changes only the second of these.
  EXPECT_EQ(plan("alice", true), "ok");
  // The owner's own window and another login session block a dedicated user.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","effectiveOwnerUser":"ubuntu",)"
                R"("eligibleUsers":["ubuntu","bob","alice"],"otherSessionUsers":["alice"],)"
                R"("sessions":[{"viewer":"o","role":"owner","slot":1,"sid":"s","user":"bob","createdAt":"2026-01-01T00:00:00Z"}]})");
  // Alice is still on the eligible list, so a plain grant would not be stopped by this session.
  // Only the dedicated mark is refused.
  EXPECT_EQ(plan("alice", true), "not_candidate alice 在设备上有别的登录会话,不能标为专用账号");
  auto facts = w.svc->DevTerm.shareDeviceFacts(bg, "d", "o");
  ASSERT_TRUE(facts.has_value()) << facts.error().Text();
  // Asked directly, without the exclusivity check that bob would also fail because of the other
  // share.
  EXPECT_EQ(devTermDedicatedBlock(*facts, "bob"), "owner_session");
  EXPECT_EQ(devTermDedicatedBlock(*facts, "ubuntu"), "default_user");
  EXPECT_EQ(devTermDedicatedBlock(*facts, "carol"), "");
  // The device is online and its list is complete, so the lenient and the strict test agree that
  // carol is unavailable.
  EXPECT_EQ(facts->keepUserBlocked("o", "carol"), (std::pair<std::string, std::string>{"user_unavailable",
                                                                                          "user_unavailable"}));
  // Bob himself is listed, but d belongs to account o. The account check comes first and gives its
  // reason for both answers.
  EXPECT_EQ(facts->keepUserBlocked("x", "bob"), (std::pair<std::string, std::string>{"not_on_account",
                                                                                       "not_on_account"}));
  // A detached device is not on the owner's account any more.
  w.sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'd'");
  auto detached = w.svc->DevTerm.shareDeviceFacts(bg, "d", "o");
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(AsError(detached.error())->Msg, "设备当前不在你的账号下");
}

// --- the owner's writes ------------------------------------------------------

TEST(DevTermShareWrites, SetShareGrantUnchangedStaleStrangerAndWidening) {
  shareWorld w;
  // The end lies 100 seconds ahead, so each of the validities written below would push it further
  // out and requires a look at the device.
  w.share("s1", "accepted", "604800@" + std::to_string(kShareT0 + 100));
  // Nothing changes: no write, no line, no re-plan.
  ASSERT_TRUE(w.svc->DevTerm.SetShareGrant(bg, as("o"), "s1", {}).has_value());
  EXPECT_EQ(w.grant("s1")->Rev, 7);
  EXPECT_TRUE(w.audits().empty());
  EXPECT_EQ(w.planViewers(), "<none>");

  // Another owner's edit lands between the read and the write.
  w.onNextNow = [&] { w.sql("UPDATE devterm_share_grants SET rev = 8 WHERE share_id = 's1'"); };
  auto stale = w.svc->DevTerm.SetShareGrant(bg, as("o"), "s1", {.TTL = "7d"});
  EXPECT_EQ(codeOf(stale), "bad_state");
  EXPECT_EQ(msgOf(stale), "设备终端的共享内容已变,请刷新后再试");
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.share_grant",
                                                      "s1:d:bob:bob:until=dur=604800", stale)});
  // Revision 8 is the other writer's. A successful write would have raised it further, so this
  // shows that the stale plan left no trace in the row.
  EXPECT_EQ(w.grant("s1")->Rev, 8);

  // Strangers never learn the share exists; an unknown one is unaudited.
  for (const char* who : {"x", "g", ""}) {
    auto r = w.svc->DevTerm.SetShareGrant(bg, as(who), "s1", {.TTL = "1h"});
    EXPECT_EQ(codeOf(r), "share_not_found") << who;
    EXPECT_EQ(w.audits().size(), 1u) << who;
  }
  EXPECT_EQ(codeOf(w.svc->DevTerm.SetShareGrant(bg, as("o"), "nope", {.TTL = "1h"})), "share_not_found");
  EXPECT_TRUE(w.audits().empty());

  // Widening offline passes; online with a complete list lacking bob not.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["alice"]})");
  auto refused = w.svc->DevTerm.SetShareGrant(bg, as("o"), "s1", {.TTL = "30d"});
  EXPECT_EQ(codeOf(refused), "devterm_user_not_eligible");
  EXPECT_EQ(msgOf(refused), "设备上的用户 bob 已不可用,请改选用户");
  w.audits();
  // An old last-seen time puts d outside the five-minute window. Its list may be out of date by
  // now, so the same extension goes through.
  w.sql("UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = 'd'");
  ASSERT_TRUE(w.svc->DevTerm.SetShareGrant(bg, as("o"), "s1", {.TTL = "30d"}).has_value());
  auto g = w.grant("s1");
  // One step above the concurrent writer's 8: the refused attempts in between did not change the
  // revision.
  EXPECT_EQ(g->Rev, 9);
  // The share is already accepted, so the thirty days count from the time of the write and the old
  // end at T0+100 is replaced.
  EXPECT_EQ(g->UntilUnix, kShareT0 + 2592000);
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.share_grant",
                                                      "s1:d:bob:bob:until=" + std::to_string(kShareT0 + 2592000))});
  // The follow-up re-planned d (the guest is in the plan now).
  EXPECT_NE(w.planViewers().find(R"("vacct":"g","role":"grantee","share":"s1","user":"bob")"), std::string::npos)
      << w.planViewers();

  // A whole-account share has no grant to edit; an ended one is gone.
  w.sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s_all', 'o', 'x', NULL, 'pending', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[]')");
  EXPECT_EQ(codeOf(w.svc->DevTerm.SetShareGrant(bg, as("o"), "s_all", {.User = "bob"})), "bad_target");
  // The grant row still exists although the share is revoked. The share's status decides, and the
  // owner gets the same answer as for an unknown one.
  w.share("s_gone", "revoked", "3600", "d", "x");
  EXPECT_EQ(codeOf(w.svc->DevTerm.SetShareGrant(bg, as("o"), "s_gone", {.TTL = "1h"})), "share_not_found");
}

TEST(DevTermShareWrites, ClearAndRestore) {
  shareWorld w;
  w.share("s1", "accepted");  // no grant
  // Clearing succeeds although there is no grant, which makes a repeated call harmless. The line
  // shows "-" for the missing user.
  ASSERT_TRUE(w.svc->DevTerm.ClearShareGrant(bg, as("o"), "s1").has_value());
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.share_clear", "s1:d:-:owner")});
  EXPECT_NE(w.planViewers(), "<none>");  // re-planned all the same
  // The marker is taken off the share as well, so the caps list no longer promises a terminal that
  // has no grant.
  EXPECT_EQ(w.one("SELECT caps FROM cross_account_shares WHERE id = 's1'"), "[]");

  w.share("s3", "accepted", "never", "d", "x");
  // Here the caller is the guest of another share of the same device, which gives no right over
  // this one. The attempt is audited under the caller's own address.
  auto stranger = w.svc->DevTerm.ClearShareGrant(bg, as("g"), "s3");
  EXPECT_EQ(codeOf(stranger), "share_not_found");
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("g@example.com", "devterm.share_clear", "s3:d:-:owner",
                                                      stranger)});
  EXPECT_TRUE(w.grant("s3"));

  // Restore: a held grant is lifted; a vanished user and an unready device
  // are refused; each outcome is audited.
  w.sql("INSERT INTO account_capabilities (account_id, capability) VALUES ('x', 'terminal.use@self')");
  w.sql("UPDATE devterm_share_grants SET hold = 'detach' WHERE share_id = 's3'");
  // The list is cut, which would be enough to keep bob in a running grant. Restoring applies the
  // strict test instead and refuses him because he is not named.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"ok","eligibleUsers":["alice"],"eligibleTruncated":true})");
  auto gone = w.svc->DevTerm.RestoreShareGrant(bg, as("o"), "s3");
  EXPECT_EQ(codeOf(gone), "devterm_user_not_eligible");
  EXPECT_EQ(msgOf(gone), "设备上没有可用的用户 bob,请刷新后重选");
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.share_hold", "s3:d:restore", gone)});
  // Bob is listed again, but the device's own check has failed. Readiness is judged before the
  // user, so the refusal speaks of the device.
  w.status("d", R"({"v":1,"supported":true,"helperProto":3,"localHardening":"failed","eligibleUsers":["bob"]})");
  auto unready = w.svc->DevTerm.RestoreShareGrant(bg, as("o"), "s3");
  EXPECT_EQ(msgOf(unready), "设备本机检查未通过,暂不能共享设备终端");
  w.audits();
  // The guest cannot lift the hold on its own grant; only the owner can.
  EXPECT_EQ(codeOf(w.svc->DevTerm.RestoreShareGrant(bg, as("x"), "s3")), "share_not_found");
  w.status("d", kReady);
  ASSERT_TRUE(w.svc->DevTerm.RestoreShareGrant(bg, as("o"), "s3").has_value());
  // An empty hold means the grant is in force again, and the re-planned device names its guest at
  // once.
  EXPECT_EQ(w.grant("s3")->Hold, "");
  EXPECT_EQ(w.audits().back(), line("o@example.com", "devterm.share_hold", "s3:d:restore"));
  EXPECT_NE(w.planViewers().find(R"("vacct":"x","role":"grantee","share":"s3")"), std::string::npos);
  // A share without a grant has nothing to restore.
  EXPECT_EQ(codeOf(w.svc->DevTerm.RestoreShareGrant(bg, as("o"), "s1")), "share_not_found");
  w.audits();

  // The owner clears the grant: its line names the user; the guest leaves
  // the plan and its windows end for the reason "owner".
  ASSERT_TRUE(w.svc->DevTerm.ClearShareGrant(bg, as("o"), "s3").has_value());
  // Two lines by two actors: the owner's clearing, and the system ending the windows of a guest
  // that dropped out of the plan. The slot is "*" because all of them end.
  EXPECT_EQ(w.audits(), (std::vector<std::string>{line("o@example.com", "devterm.share_clear", "s3:d:bob:owner"),
                                                  line("system", "devterm.end_shared", "d:x:s3:*:owner")}));
  EXPECT_FALSE(w.grant("s3"));
  EXPECT_EQ(w.planViewers().find(R"("vacct":"x")"), std::string::npos);
}

TEST(DevTermShareWrites, EndSharedChecksEverythingBeforeItQueues) {
  shareWorld w;
  w.share("s1", "accepted", "never");
  // A valid grant for another device and guest, used below to show that a real share does not open
  // a device it does not belong to.
  w.share("s_x", "accepted", "never", "d2", "x");
  // Slot 0 addresses all of the guest's windows at once, shown as "*" in the audit line and as 0
  // in the command.
  ASSERT_TRUE(w.svc->DevTerm.EndShared(bg, as("o"), "d", "g", "s1", 0).has_value());
  // The command carries the time it was issued in "before", taken from the test clock, next to the
  // guest, the slot and the share.
  EXPECT_EQ(w.ends(), std::vector<std::string>{R"({"viewer":"g","slot":0,"reason":"ended_by_console","share":"s1","before":)" +
                                               std::to_string(kShareT0) + "}"});
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.end_shared", "d:g:s1:*:owner")});

  struct Case {
    std::string name, who, device, grantee, share;
    std::int64_t slot;
    std::string code, target;
  };
  // Device, grantee and share must agree with each other and with the caller. Apart from the bad
  // slot the refusals share one code, so the answer does not reveal which part was wrong, while
  // the audit line keeps the values as asked.
  for (const auto& c : std::vector<Case>{
           {"slot 6", "o", "d", "g", "s1", 6, "devterm_bad_slot", "d:g:s1:6:owner"},
           {"a stranger", "x", "d", "g", "s1", 1, "devterm_denied", "d:g:s1:1:owner"},
           {"the grantee itself", "g", "d", "g", "s1", 1, "devterm_denied", "d:g:s1:1:owner"},
           {"no grantee", "o", "d", "", "s1", 1, "devterm_denied", "d::s1:1:owner"},
           {"the owner as grantee", "o", "d", "o", "s1", 1, "devterm_denied", "d:o:s1:1:owner"},
           {"no share", "o", "d", "g", "", 1, "devterm_denied", "d:g:-:1:owner"},
           {"another device's share", "o", "d", "x", "s_x", 1, "devterm_denied", "d:x:s_x:1:owner"},
           {"another grantee", "o", "d", "x", "s1", 1, "devterm_denied", "d:x:s1:1:owner"},
           {"an unknown device", "o", "nope", "g", "s1", 1, "devterm_denied", "nope:g:s1:1:owner"},
       }) {
    auto r = w.svc->DevTerm.EndShared(bg, as(c.who), c.device, c.grantee, c.share, c.slot);
    EXPECT_EQ(codeOf(r), c.code) << c.name;
    auto l = w.audits();
    ASSERT_EQ(l.size(), 1u) << c.name;
    EXPECT_EQ(l[0], line(c.who + "@example.com", "devterm.end_shared", c.target, r)) << c.name;
  }
  // Negative slots are refused like 6 is; only 0 has a meaning outside the range of 1 to 5.
  EXPECT_EQ(msgOf(w.svc->DevTerm.EndShared(bg, as("o"), "d", "g", "s1", -1)), "槽位必须是 1–5");
  w.audits();
  // By share: an unknown one names no device or grantee.
  auto unknown = w.svc->DevTerm.EndSharedByShare(bg, as("o"), "s_none", 0);
  EXPECT_EQ(codeOf(unknown), "devterm_denied");
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.end_shared", "-:-:s_none:*:owner",
                                                      unknown)});
  // An ended share's windows can still be ended, one slot at a time.
  w.sql("UPDATE cross_account_shares SET status = 'revoked' WHERE id = 's1'");
  ASSERT_TRUE(w.svc->DevTerm.EndSharedByShare(bg, as("o"), "s1", 3).has_value());
  EXPECT_EQ(w.audits(), std::vector<std::string>{line("o@example.com", "devterm.end_shared", "d:g:s1:3:owner")});
  // A detached device refuses.
  w.sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'd'");
  EXPECT_EQ(codeOf(w.svc->DevTerm.EndShared(bg, as("o"), "d", "g", "s1", 0)), "devterm_denied");
  // The command for the whole guest and the one for slot 3. The refused calls in between and the
  // one after the detach queued nothing.
  EXPECT_EQ(w.ends().size(), 2u);  // only the two allowed ends were queued
}

// --- life-cycle hooks, sweep and reconciliation ------------------------------

TEST(DevTermShareLife, ExpiryAuditedOncePerEndOfValidity) {
  shareWorld w;
  // Ended ten seconds before the clock starts, so the first tick already finds it due.
  w.share("s1", "accepted", "3600@" + std::to_string(kShareT0 - 10));
  const std::string expire = line("system", "devterm.share_expire", "s1:d:g");
  // Three ticks a minute apart stand for the regular run. The first marks the end as audited and
  // the later ones must stay silent.
  for (int i = 0; i < 3; ++i) {
    auto r = w.svc->DevTerm.reconcileShareGrants(bg);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    w.now = w.now.Add(std::chrono::seconds(60));
  }
  auto lines = w.audits();
  // The expiry deletes nothing. Access ends because the re-planning of the tick leaves the guest
  // out, and the row stays for the owner to extend.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expire), 1) << ::testing::PrintToString(lines);
  // The expired guest is kept out of the plan; the grant row stays.
  EXPECT_EQ(w.planViewers(), R"([{"vacct":"o","role":"owner","share":""}])");
  EXPECT_TRUE(w.grant("s1"));

  // The owner writes a new validity: audited again once it ends.
  ASSERT_TRUE(w.svc->DevTerm.SetShareGrant(bg, as("o"), "s1", {.TTL = "1h"}).has_value());
  EXPECT_NE(w.planViewers().find(R"("vacct":"g")"), std::string::npos);
  w.audits();
  // Lands on T0+3780, exactly the end. The grant counts as expired in that very second, not one
  // later.
  w.now = w.now.Add(std::chrono::seconds(3600));
  // The clock stands still this time, which shows that the single line comes from the stored mark
  // and not from time passing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.svc->DevTerm.reconcileShareGrants(bg).has_value());
  lines = w.audits();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expire), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(w.planViewers(), R"([{"vacct":"o","role":"owner","share":""}])");
}

TEST(DevTermShareLife, SweepDeletesOrphansHoldsDetachedAndReplansPlanOnlyGuests) {
  shareWorld w;
  w.share("s_cap", "accepted", "never");  // loses its marker
  // Emptying caps makes the grant an orphan although its share is still accepted: the marker has
  // to be there for the grant to count.
  w.sql("UPDATE cross_account_shares SET caps = '[]' WHERE id = 's_cap'");
  w.share("s_det", "accepted", "never", "d2", "x");
  // The share on d2 stays intact, so its grant is no orphan. It is held because of the detached
  // device.
  w.sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'd2'");
  // A plan row naming a guest whose grant is gone.
  w.sql("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
        "VALUES ('d', 1, 'o', '[{\"vacct\":\"g\",\"role\":\"grantee\",\"share\":\"s_cap\",\"user\":\"bob\"}]', '[]', "
        "'2026-01-01T00:00:00Z', 'x')");
  auto r = w.svc->DevTerm.reconcileShareGrants(bg);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto lines = w.audits();
  // The positions are fixed because the sweep deletes orphans before it holds grants, and both
  // happen before the re-planning adds its own lines.
  EXPECT_EQ(lines[0], line("system", "devterm.share_clear", "s_cap:d:bob:orphan"));
  EXPECT_EQ(lines[1], line("system", "devterm.share_hold", "s_det:d2:detach"));
  EXPECT_FALSE(w.grant("s_cap"));
  // A held grant is kept, so the owner can restore it later, unlike the orphan above.
  EXPECT_EQ(w.grant("s_det", "d2")->Hold, "detach");
  EXPECT_EQ(w.planViewers(), R"([{"vacct":"o","role":"owner","share":""}])");
  // The guest's windows of the dropped share end.
  ASSERT_EQ(w.ends().size(), 1u);
  EXPECT_NE(w.ends()[0].find(R"("viewer":"g","slot":0,"reason":"revoked","share":"s_cap")"), std::string::npos);
  // A second sweep has nothing left to do.
  ASSERT_TRUE(w.svc->DevTerm.reconcileShareGrants(bg).has_value());
  // Silence also shows that a held grant is not held and audited again on each tick.
  EXPECT_TRUE(w.audits().empty());

  auto devices = w.svc->DevTerm.devicesWithGuests(bg);
  EXPECT_FALSE(devices.Err);
  // A held grant still counts as a grant, so d2 stays on the list and keeps being re-planned.
  // Device d left it when its new plan named only the owner.
  EXPECT_EQ(devices.DeviceIDs, std::vector<std::string>{"d2"});
}

TEST(DevTermShareLife, DeclineRevokeDeviceAndDeleteAccount) {
  shareWorld w;
  // Declining a share without grant re-plans nothing.
  w.share("s0", "pending", "", "d2");
  ASSERT_TRUE(w.svc->Shares.Decline(bg, as("g"), "s0").has_value());
  EXPECT_EQ(w.planViewers(), "<none>");

  // Declining one with a grant clears it and re-plans d, which drops a
  // guest its stale plan still named.
  w.share("s1", "pending", "3600");
  // The share is still pending, so a fresh plan would not name g. The planted row and the relay
  // choice show whether the decline really rewrites the one and deletes the other.
  w.sql("INSERT INTO devterm_peer_plan (device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash) "
        "VALUES ('d', 1, 'o', '[{\"vacct\":\"g\",\"role\":\"grantee\",\"share\":\"s1\",\"user\":\"bob\"}]', '[]', "
        "'2026-01-01T00:00:00Z', 'x');"
        "INSERT INTO devterm_relay_choice (device_id, viewer_account_id, relay_id, updated_at) "
        "VALUES ('d', 'g', 'r1', '2026-01-01T00:00:00Z')");
  w.audits();
  ASSERT_TRUE(w.svc->Shares.Decline(bg, as("g"), "s1").has_value());
  auto lines = w.audits();
  // Searched rather than compared by position, because the decline writes lines of its own as
  // well.
  EXPECT_NE(std::find(lines.begin(), lines.end(), line("system", "devterm.share_clear", "s1:d:bob:decline")),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(w.grant("s1"));
  EXPECT_EQ(w.planViewers(), R"([{"vacct":"o","role":"owner","share":""}])");
  // A relay choice is kept per device and viewer rather than per share, so it needs a removal of
  // its own besides the grant.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM devterm_relay_choice WHERE viewer_account_id = 'g'"), "0");

  // Revoking the device: the accepted share's grant with its end line, the
  // pending one with the clear line only.
  w.sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
        "('y', 'y@example.com', 'h', '2026-01-01T00:00:00Z')");
  // One accepted and one pending share with different guests, so the lines of the two can be told
  // apart.
  w.share("s2", "accepted", "never", "d", "x");
  w.share("s3", "pending", "3600", "d", "y");
  w.audits();
  auto revoked = w.svc->Devices.Revoke(bg, as("o"), "d");
  // A side-effect error means the revocation itself was done and only a follow-up step failed,
  // which this test accepts.
  ASSERT_TRUE(revoked.has_value() || IsSideEffect(revoked.error())) << revoked.error().Text();
  lines = w.audits();
  for (const auto& want : {line("system", "devterm.share_clear", "s2:d:bob:device_revoked"),
                           line("system", "devterm.end_shared", "d:x:s2:*:device_revoked"),
                           line("system", "devterm.share_clear", "s3:d:bob:device_revoked")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << ::testing::PrintToString(lines);
  }
  // Counts across all guests: the pending share had no windows to end, so a second line of this
  // kind would be wrong.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("devterm.end_shared") != std::string::npos; }),
            1);
  // Both grants are gone with the device, whether or not their share had been accepted.
  EXPECT_EQ(w.one("SELECT COUNT(*) FROM devterm_share_grants"), "0");

  // Deleting an account audits the grants it held and gave.
  w.sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d3', 'o', 'h3', 'linux', 'pk3', '100.64.0.8', '2026-01-01T00:00:00Z'), "
        "('e', 'g', 'he', 'linux', 'pke', '100.64.0.9', '2026-01-01T00:00:00Z');"
        "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'e';"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s5', 'g', 'x', 'e', 'accepted', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, duration_sec, "
        "until_unix, since_unix, dedicated, rev, updated_at) VALUES ('s5', 'e', 'x', 'carol', 1, 0, NULL, 1, 0, 1, "
        "'2026-01-01T00:00:00Z')");
  w.share("s4", "accepted", "never", "d3", "g");
  auto held = w.svc->DevTerm.accountShareGrants(bg, "g");
  EXPECT_FALSE(held.Err);
  ASSERT_EQ(held.Grants.size(), 2u);
  // The grant held as a guest comes first and the one given as an owner second, which follows the
  // order of the two reads in accountShareGrants.
  EXPECT_EQ(held.Grants[0].ShareID, "s4");
  EXPECT_EQ(held.Grants[1].ShareID, "s5");
  // Drops the lines of the preparation, so that the search below sees only what the deletion
  // wrote.
  w.audits();
  auto del = w.svc->Accounts.Delete(bg, rbac::Subject{.AccountID = "o", .IsOwner = true}, "g");
  ASSERT_TRUE(!del.Err || IsSideEffect(*del.Err)) << del.Err->Text();
  lines = w.audits();
  // Each line still names the share, the device and the user, so both grants must be read before
  // the deletion removes their rows.
  for (const auto& want : {line("system", "devterm.share_clear", "s4:d3:bob:account_deleted"),
                           line("system", "devterm.share_clear", "s5:e:carol:account_deleted")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << ::testing::PrintToString(lines);
  }
}

TEST(DevTermShareLife, AcceptingAGrantRevisionReplansTheDevice) {
  shareWorld w;
  auto c = w.svc->Shares.Create(bg, as("o"), CreateShareInput{.GranteeEmail = "g@example.com",
                                                              .OwnerDeviceID = "d",
                                                              .DevTerm = DevTermShareGrantInput{.User = "alice",
                                                                                                .TTL = "1d"}});
  ASSERT_FALSE(c.Err) << c.Err->Text();
  const std::string id = c.Result.Row.ID;
  // The guest accepts a particular revision of the grant, so the current one is read and passed
  // along with the acceptance.
  ASSERT_TRUE(w.svc->Shares.Accept(bg, as("g"), id, w.grant(id)->Rev).has_value());
  // The day chosen at creation starts to run only now. The clock has not moved, so the end is T0
  // plus 86400 seconds.
  EXPECT_EQ(w.grant(id)->UntilUnix, kShareT0 + 86400);
  // Acceptance alone brings the guest into the plan, without waiting for a tick. The user is
  // alice, which shows that the plan takes the name from the grant and not from the device's
  // default.
  EXPECT_NE(w.planViewers().find(R"("vacct":"g","role":"grantee","share":")" + id + R"(","user":"alice")"),
            std::string::npos)
      << w.planViewers();
}

}  // namespace
}  // namespace coordsvc
