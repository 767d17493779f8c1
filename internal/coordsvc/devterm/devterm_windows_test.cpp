// Device-terminal windows over a copy of the migrated database: opening
// (checks, relay, lease, tickets, audit lines), renewing, the relay for an
// origin, the viewer's relay choice with its lease on the relay left, the
// owner's shell user, and the 60 s tick.
#include "internal/coordsvc/devterm/devterm_windows.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/json.h"
#include "internal/base/testcontext.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/encoding.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/token/devterm.h"
#include "internal/token/jws.h"

namespace coordsvc {
namespace {

using testing::LogCapture;
using testing::RecordingHooks;

using base::testing::bg;
using testing::codeOf;
using testing::msgOf;
// The test clock starts here and moves only when a test sets it, so expiry times can be compared
// exactly and not within a tolerance.
constexpr std::int64_t kWindowsT0 = 1'790'000'000;

// Owner a (a@x) with its linux device D, guest g (g@x) holding the accepted
// share s1 of D with a grant for "bob", member m (m@x); all with the
// terminal capability, the switch on. Relays r1 (default), r2 active, r3
// disabled, r4 pending; D reports a supported status (owner user alice,
// eligible alice and bob) and was seen just now. One active ticket key.
struct windowWorld {
  // Declared first and so destroyed last: the directory has to outlive the store that is opened in
  // it.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  std::shared_ptr<testing::RecordingBumper> bumper = std::make_shared<testing::RecordingBumper>();
  // The service keeps the address of this member when recording is on, which is one reason the
  // destructor drops the service before the members go.
  RecordingHooks hooks;
  base::Time now = base::Time::Unix(kWindowsT0);
  // Setting this to false turns the service into a standby for the calls that follow.
  bool writable = true;
  // Counts the statuses stored, so that each one gets a ContentHash of its own.
  int hashes = 0;

  // recording: the device-terminal follow-ups go to hooks instead of the
  // real plan recompute.
  explicit windowWorld(bool recording = false) {
    st = store::testing::OpenMigratedCopy(dir);
    // The clock and the write switch are read through lambdas on each use, so a test can change
    // now or writable after construction. They capture this, so a windowWorld must stay where it
    // was built.
    svc = New(Deps{.Store = st,
                   .Now = [this] { return now; },
                   .Writable = [this] { return writable; },
                   .Topology = bumper,
                   .OnlineThreshold = [] { return std::chrono::seconds(120); },
                   .DevTermSecrets = {std::string(32, 's')}});
    // Installed before the setup below, so follow-ups caused by the setup already go to the
    // recorder and are cleared with it at the end.
    if (recording) svc->setDevTermHooksForTest(&hooks);
    const std::string at = "'2026-01-01T00:00:00Z'";
    // last_seen_at is the test's now, which puts D inside the 120 s threshold until a test moves
    // the clock. The grant never ends (never = 1, no until_unix), begins at 1700 and is not
    // dedicated; the renewal and owner-user tests change exactly these columns.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', " + at +
        "), ('g', 'g@x', 'h', " + at + "), ('m', 'm@x', 'h', " + at +
        ");"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('a', 'terminal.use@self'), "
        "('g', 'terminal.use@self'), ('m', 'terminal.use@self');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', " + at + ");" +
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
        "version) VALUES ('D', 'a', 'host-d', 'linux', 'pk-d', '100.64.0.2', " + at + ", '" +
        now.FormatRFC3339Nano() + "', 'v2.42.0');" +
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s1', 'a', 'g', 'D', 'accepted', " + at + ", " + at +
        ", '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
        "VALUES ('s1', 'D', 'g', 'bob', 1, 0, NULL, 1700, 0, 1, " + at + ")");
    // One relay for each case the tests need: the default, a second usable one, and two that must
    // be refused for different states.
    relay("r1", "active", true);
    relay("r2", "active");
    relay("r3", "disabled");
    relay("r4", "pending");
    status(testing::runningHelper());
    // Tickets are signed with a stored key, so one must exist before the first Open.
    EXPECT_TRUE(RunOnceEnsureTicketKey(*svc, bg).has_value());
    // What the setup itself triggered is dropped, so that a test sees only the calls and keys of
    // its own steps.
    hooks.calls.clear();
    bumper->keys.clear();
  }
  ~windowWorld() {
    // The service shares the store, so it is released before the store is closed.
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  void relay(const std::string& id, const std::string& state, bool isDefault = false) {
    sql("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) "
        "VALUES ('" + id + "', 'Relay " + id + "', 'https://" + id + ".example', " + (isDefault ? "1" : "0") +
        ", '" + state + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  // A's owner window on the slot, attached through the relays given.
  static protocol::DevTermSession ownerWindow(std::int64_t slot, std::vector<std::string> relays,
                                              const std::string& user = "alice") {
    // Members are initialised in the order written, so Attached still sees the relays before the
    // next member moves them away. An empty list therefore gives a detached window with Attached
    // 0. The SID follows the slot, and recorded slot relays must use the same "sid-<slot>" to
    // match.
    return protocol::DevTermSession{.Viewer = "a",
                                    .Role = "owner",
                                    .Share = "",
                                    .Slot = slot,
                                    .SID = "sid-" + std::to_string(slot),
                                    .User = user,
                                    .CreatedAt = base::Time::Unix(kWindowsT0 - 600),
                                    .Attached = relays.empty() ? 0 : 1,
                                    .Relays = std::move(relays),
                                    .IdleSec = 1};
  }
  // The report is stamped with the current test time. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void status(const protocol::DevTermStatus& s) {
    auto body = base::json::Encode(s);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(st->PutDevTermStatus(bg, store::DevTermStatusRow{.DeviceID = "D",
                                                                 .ReportedAt = now,
                                                                 .ContentHash = "h" + std::to_string(++hashes),
                                                                 .Body = *body})
                    .has_value());
  }
  // The subject brings no capabilities and no owner flag, so the tests rely on the rows in the
  // database for what an account may do.
  static rbac::Subject as(const std::string& id) { return rbac::Subject{.AccountID = id, .IsOwner = false, .Caps = {}}; }
  DevTerm& dt() { return svc->DevTerm; }

  // Asking from time zero lists expired leases too, so an empty result means that the rows are
  // really gone.
  std::vector<store::DevTermRelayLease> leases(const std::string& viewer = "a") {
    auto l = st->ListDevTermRelayLeases(bg, "D", viewer, base::Time::Unix(0));
    EXPECT_TRUE(l.has_value());
    return l.value_or(std::vector<store::DevTermRelayLease>{});
  }
  // A missing plan comes back as text instead of stopping the test, so the comparison at the
  // caller fails and shows the reason.
  std::string planRelays() {
    auto p = st->GetDevTermPeerPlan(bg, "D");
    return p ? p->RelayIDs : "no plan: " + p.error().Text();
  }
  // The published keys as the relays receive them.
  std::map<std::string, std::string> publicKeys() {
    // The wire form carries the public key in base64, while the verifier takes the raw bytes,
    // hence the decoding.
    std::map<std::string, std::string> pubs;
    const auto wire = wireKeys(*svc, bg).value();
    for (const auto& k : wire) {
      pubs[k.Kid] = crypto::Base64Decode(k.Pub, crypto::Base64::Std).value();
    }
    return pubs;
  }
  // The claims of a ticket signed by a published key, checked at now.
  nlohmann::json claimsOf(const std::string& ticket) {
    // The ticket is checked against the test clock, so a test has to look at it before moving now
    // past the ticket's expiry.
    auto pubs = publicKeys();
    auto claims = token::Verify(
        ticket,
        [&](const token::Header& h) -> base::Result<token::Key> {
          // A header without a key id is treated like an unknown one and refused.
          auto it = h.Kid ? pubs.find(*h.Kid) : pubs.end();
          if (it == pubs.end()) return base::Fail(std::string("unknown kid"));
          return token::Key::Ed25519Public(it->second);
        },
        token::VerifyOptions{.Now = now, .Leeway = token::kDevtermLeeway, .RequireExp = true, .CheckIat = true});
    EXPECT_TRUE(claims.has_value()) << claims.error().Text();
    // After a failed check the caller gets an empty object, so comparing a claim reports a
    // mismatch in addition to the error above.
    return claims.value_or(nlohmann::json::object());
  }
};


// ---------------------------------------------------------------------------
// Opening

TEST(DevTermOpen, OwnerThroughTheDefaultRelay) {
  windowWorld w;
  LogCapture log;
  // The last two arguments are the requested relay and user. Left empty, they give the default
  // relay r1 and the reported owner user alice.
  auto res = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_FALSE(res->Err.has_value());
  EXPECT_EQ(res->EntryOrigin, "https://r1.example");

  auto open = w.claimsOf(res->Ticket);
  EXPECT_EQ(open["relay"], "r1");
  EXPECT_EQ(open["dev"], "D");
  EXPECT_EQ(open["slot"], 1);
  EXPECT_EQ(open["user"], "alice");
  EXPECT_EQ(open["rn"], "Relay r1");
  // The open ticket carries a second ticket for the device in "dt". Its ojti repeats the jti of
  // the open ticket, which ties the two together.
  auto device = w.claimsOf(open["dt"].get<std::string>());
  EXPECT_EQ(device["ojti"], open["jti"]);
  EXPECT_EQ(device["oacct"], "a");
  auto renew = token::NewDevtermKeySet(w.publicKeys()).VerifyDevtermRenew(res->Renew, w.now);
  ASSERT_TRUE(renew.has_value()) << renew.error().Text();
  EXPECT_EQ(renew->Relay, "r1");
  // 43200 s are the 12 h of the renew credential.
  EXPECT_EQ(renew->EXP - renew->IAT, 43200);

  // r1 is already the relay in effect for this viewer, so opening through it needs no lease.
  EXPECT_TRUE(w.leases().empty());
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: a@x devterm.open D:1:alice ok",
                                                    "admin: a@x devterm.open_relay D:1:r1 ok"}));
}

TEST(DevTermOpen, RefusalsAndTheirAuditLines) {
  struct Case {
    std::string name;
    std::string viewer;
    std::string device;
    std::int64_t slot;
    std::string relay, user;
    std::string setup;  // SQL run first
    std::string code, msg;
    std::vector<std::string> audits;
  };
  const std::string denied = "无权打开这台设备的设备终端";
  const std::string unavailable = "所选中转不可用";
  // The audit lines show how far each open came. A bad slot is refused before a user is resolved,
  // so the line repeats the request as "bob:pick". A refused relay comes after that, so the line
  // has "alice". "R2" lacks the relay-id form and is logged as "-", while the pending "r4" is
  // named. The guest's line shows the bound user bob, not the alice that was asked for.
  for (const auto& c : std::vector<Case>{
           {"slot 6 with a requested user", "a", "D", 6, "", "bob", "", "devterm_bad_slot", "槽位必须是 1–5",
            {"admin: a@x devterm.open D:6:bob:pick err=devterm_bad_slot: 槽位必须是 1–5",
             "admin: a@x devterm.open_relay D:6:- err=devterm_bad_slot: 槽位必须是 1–5"}},
           {"slot 0", "a", "D", 0, "", "", "", "devterm_bad_slot", "槽位必须是 1–5",
            {"admin: a@x devterm.open D:0:- err=devterm_bad_slot: 槽位必须是 1–5",
             "admin: a@x devterm.open_relay D:0:- err=devterm_bad_slot: 槽位必须是 1–5"}},
           {"a relay id in capitals", "a", "D", 1, "R2", "", "", "devterm_relay_unavailable", unavailable,
            {"admin: a@x devterm.open D:1:alice err=devterm_relay_unavailable: " + unavailable,
             "admin: a@x devterm.open_relay D:1:- err=devterm_relay_unavailable: " + unavailable}},
           {"a pending relay requested", "a", "D", 1, "r4", "", "", "devterm_relay_unavailable", unavailable,
            {"admin: a@x devterm.open D:1:alice err=devterm_relay_unavailable: " + unavailable,
             "admin: a@x devterm.open_relay D:1:r4 err=devterm_relay_unavailable: " + unavailable}},
           {"the stored choice is disabled", "a", "D", 2, "", "",
            "INSERT INTO devterm_relay_choice (device_id, viewer_account_id, relay_id, updated_at) "
            "VALUES ('D', 'a', 'r3', '2026-01-01T00:00:00.000000000Z')",
            "devterm_relay_unavailable", unavailable,
            {"admin: a@x devterm.open D:2:alice err=devterm_relay_unavailable: " + unavailable,
             "admin: a@x devterm.open_relay D:2:- err=devterm_relay_unavailable: " + unavailable}},
           {"no such device", "a", "X", 1, "", "", "", "devterm_denied", denied,
            {"admin: a@x devterm.open X:1:- err=devterm_denied: " + denied,
             "admin: a@x devterm.open_relay X:1:- err=devterm_denied: " + denied}},
           {"a member without a grant", "m", "D", 1, "", "", "", "devterm_denied", denied,
            {"admin: m@x devterm.open_shared D:1:-:-:a:vacct=m:ojti=- err=devterm_denied: " + denied,
             "admin: m@x devterm.open_relay D:1:- err=devterm_denied: " + denied}},
           {"a guest asking for a user", "g", "D", 1, "", "alice", "", "devterm_bad_user",
            "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)",
            {"admin: g@x devterm.open_shared D:1:bob:s1:a:vacct=g:ojti=- err=devterm_bad_user: "
             "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)",
             "admin: g@x devterm.open_relay D:1:- err=devterm_bad_user: "
             "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)"}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row keeps the setup SQL of one row from reaching the next.
    windowWorld w;
    if (!c.setup.empty()) w.sql(c.setup);
    LogCapture log;
    auto res = w.dt().Open(bg, windowWorld::as(c.viewer), c.device, c.slot, c.relay, c.user);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(codeOf(res.error()), c.code);
    EXPECT_EQ(msgOf(res.error()), c.msg);
    EXPECT_EQ(log.audits(), c.audits);
    // A refused open must not leave a lease behind.
    EXPECT_TRUE(w.leases().empty());
  }
}

TEST(DevTermOpen, AGuestsWindowRunsAsTheBoundUser) {
  windowWorld w;
  LogCapture log;
  auto res = w.dt().Open(bg, windowWorld::as("g"), "D", 3, "", "");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  // The guest asked for no user; "bob" comes from the grant. The ticket's jti appears again as
  // ojti in the audit line, so a log entry can be matched to the ticket it stands for.
  auto open = w.claimsOf(res->Ticket);
  EXPECT_EQ(open["user"], "bob");
  EXPECT_EQ(open["role"], "grantee");
  EXPECT_EQ(open["share"], "s1");
  EXPECT_EQ(open["relay"], "r1");
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{
                "admin: g@x devterm.open_shared D:3:bob:s1:a:vacct=g:ojti=" + open["jti"].get<std::string>() + " ok",
                "admin: g@x devterm.open_relay D:3:r1 ok"}));
}

TEST(DevTermOpen, AnExistingWindowKeepsItsRelay) {
  windowWorld w;
  // A's window on slot 2 is attached through r2 while A's relay is r1.
  auto s = testing::runningHelper();
  s.Sessions = {windowWorld::ownerWindow(2, {"r2"})};
  w.status(s);
  // No relay is requested, so the choice lies between the relay the window is attached through and
  // the viewer's own. The window's relay wins, and the running session is not moved to r1.
  auto res = w.dt().Open(bg, windowWorld::as("a"), "D", 2, "", "");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->EntryOrigin, "https://r2.example");
  // Not the viewer's relay: leased.
  ASSERT_EQ(w.leases().size(), 1u);
  EXPECT_EQ(w.leases()[0].RelayID, "r2");
}

TEST(DevTermOpen, TheOwnerGoesOnWithoutAStatusAGuestDoesNot) {
  windowWorld w;
  // An unreadable time makes the reading of the status fail, which is a different case from a
  // device that never reported.
  w.sql("UPDATE devterm_status SET reported_at = 'garbled'");
  auto owner = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "");
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  // The ticket leaves the user claim out altogether and does not carry an empty one.
  EXPECT_EQ(w.claimsOf(owner->Ticket).count("user"), 0u);  // the default user is unknown
  // A guest's bound user is checked against the device's report, so without a readable report the
  // guest is refused.
  auto guest = w.dt().Open(bg, windowWorld::as("g"), "D", 1, "", "");
  ASSERT_FALSE(guest.has_value());
  EXPECT_EQ(codeOf(guest.error()), "internal");
  EXPECT_EQ(msgOf(guest.error()), "read status failed");
}

TEST(DevTermOpen, ARequestedRelayIsLeasedFor2Hours) {
  // Recording is on, so a re-plan shows up as "plan :D" and can be counted or made to fail.
  windowWorld w(true);
  LogCapture log;
  const base::Time t0 = w.now;
  ASSERT_TRUE(w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "").has_value());
  ASSERT_EQ(w.leases().size(), 1u);
  EXPECT_EQ(w.leases()[0].ExpiresAt, t0.Add(std::chrono::hours(2)));
  // The lease is logged before the open lines, since it is written on the way to the tickets.
  EXPECT_EQ(log.audits()[0], "admin: a@x devterm.lease D:r2 ok");
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :D"}));

  // Within the hour nothing is written, but the plan is recomputed.
  w.now = t0.Add(std::chrono::minutes(60));
  // Exactly one hour of the two is left here. The lease is rewritten only with less than an hour
  // left, so it stays as it is.
  ASSERT_TRUE(w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "").has_value());
  EXPECT_EQ(w.leases()[0].ExpiresAt, t0.Add(std::chrono::hours(2)));
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :D", "plan :D"}));

  // 59 minutes left: extended.
  w.now = t0.Add(std::chrono::minutes(61));
  ASSERT_TRUE(w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "").has_value());
  EXPECT_EQ(w.leases()[0].ExpiresAt, w.now.Add(std::chrono::hours(2)));
  std::vector<std::string> leaseLines;
  for (const auto& l : log.audits()) {
    if (l.find("devterm.lease") != std::string::npos) leaseLines.push_back(l);
  }
  // Three opens went through r2, but only the first and the third wrote the lease, and only a
  // write is logged.
  EXPECT_EQ(leaseLines.size(), 2u);

  // A failed re-plan: the window opens, the failure comes with it.
  w.hooks.failures = {"plan"};
  auto res = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_TRUE(res->Err.has_value());
  // The error sits inside a successful result and is marked as a side effect: the tickets are good
  // and the caller must still hand them out.
  EXPECT_TRUE(IsSideEffect(*res->Err));
  EXPECT_NE(res->Err->Text().find("devterm.open"), std::string::npos) << res->Err->Text();
}

TEST(DevTermOpen, AStandbyOpensOnlyWhatNeedsNoLeaseWrite) {
  windowWorld w(true);
  w.writable = false;
  // r2 is not the relay in effect and has no lease yet, so this open would have to write one,
  // which a standby may not do.
  auto first = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(codeOf(first.error()), "standby_read_only");
  EXPECT_TRUE(w.leases().empty());
  // The default relay needs no lease.
  EXPECT_TRUE(w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "").has_value());

  // The lease goes straight into the store, past the service's write check. With 61 minutes left
  // it is above the one-hour limit, so the next open can use it without writing.
  ASSERT_TRUE(w.st->UpsertDevTermRelayLease(bg, {.DeviceID = "D",
                                                 .ViewerAccountID = "a",
                                                 .RelayID = "r2",
                                                 .ExpiresAt = w.now.Add(std::chrono::minutes(61))})
                  .has_value());
  auto second = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->EntryOrigin, "https://r2.example");
  EXPECT_EQ(w.leases()[0].ExpiresAt, w.now.Add(std::chrono::minutes(61)));
  // On a writable server an open through a leased relay re-plans even when the lease is kept. A
  // standby must leave that out too.
  EXPECT_TRUE(w.hooks.calls.empty());
}

TEST(DevTermOpen, AuditOpenRefused) {
  windowWorld w;
  LogCapture log;
  // This refusal comes before any device or slot is known, so the target is a lone "-". Both lines
  // of an open are still written.
  w.dt().AuditOpenRefused(bg, windowWorld::as("a"), NewError("forbidden", "cross-origin"));
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: a@x devterm.open - err=forbidden: cross-origin",
                                                    "admin: a@x devterm.open_relay - err=forbidden: cross-origin"}));
}

TEST(DevTermOpen, PageVisible) {
  struct Case {
    std::string name, mode, pilot, viewer;
    bool visible;
  };
  // In pilot mode any one of three things shows the page: the account is listed, one of its
  // devices is listed, or it holds an accepted guest grant. The guest row lists only a foreign
  // account and device, so the grant alone decides there. With "off" not even a grant helps.
  for (const auto& c : std::vector<Case>{
           {"on", "on", "", "m", true},
           {"off, even for a guest", "off", "", "g", false},
           {"pilot account", "pilot", R"({"accounts":["m"],"devices":[]})", "m", true},
           {"pilot device of the account", "pilot", R"({"accounts":[],"devices":["D"]})", "a", true},
           {"pilot, only an accepted guest grant", "pilot", R"({"accounts":["x"],"devices":["Y"]})", "g", true},
           {"pilot, none of these", "pilot", R"({"accounts":["x"],"devices":["Y"]})", "m", false},
       }) {
    SCOPED_TRACE(c.name);
    windowWorld w;
    // The fixture already has a devterm_mode row, so that one is updated, while devterm_pilot has
    // none and is inserted.
    w.sql("UPDATE coord_settings SET value = '" + c.mode + "' WHERE key = 'devterm_mode'");
    if (!c.pilot.empty()) {
      w.sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_pilot', '" + c.pilot +
            "', '2026-01-01T00:00:00Z')");
    }
    auto v = w.dt().PageVisible(bg, windowWorld::as(c.viewer));
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(*v, c.visible);
  }
}

// ---------------------------------------------------------------------------
// Renewing

TEST(DevTermRenew, UntilFifteenSecondsPastExpiry) {
  windowWorld w;
  auto opened = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "").value();
  // The credential lives 12 h from the open, and the leeway past that is 15 s without its last
  // instant: 14 s late is accepted, 15 s late is refused.
  const base::Time exp = w.now.Add(std::chrono::hours(12));
  LogCapture log;
  w.now = exp.Add(std::chrono::seconds(14));
  // By now D was last seen more than 12 h ago, far beyond the 120 s threshold. The owner's renewal
  // goes through nevertheless.
  auto ok = w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r1");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  auto open = w.claimsOf(ok->Ticket);
  EXPECT_EQ(open["relay"], "r1");
  EXPECT_EQ(open["user"], "alice");
  w.now = exp.Add(std::chrono::seconds(15));
  auto late = w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r1");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(codeOf(late.error()), "devterm_renew_expired");
  EXPECT_EQ(msgOf(late.error()), "续票凭据已过期,请回控制台重新打开");
  // The successful renewal names its device and slot. The expired one is logged with "-:-", as
  // nothing is taken from a credential that did not pass.
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: a@x devterm.renew D:1 ok",
                                      "admin: a@x devterm.renew -:- err=devterm_renew_expired: "
                                      "续票凭据已过期,请回控制台重新打开"}));
}

TEST(DevTermRenew, Refusals) {
  struct Case {
    std::string name;
    std::string caller, relay;
    std::string afterOpen;  // SQL run between open and renewal
    std::string code;
  };
  // Each row starts from a valid credential for r1 and breaks one thing. A retired key is reported
  // as expired, which sends the user back to open again, while a wrong relay or account makes the
  // credential invalid. The last three rows leave the credential intact and change what it is
  // checked against now.
  for (const auto& c : std::vector<Case>{
           {"a retired key", "a", "r1", "UPDATE devterm_ticket_keys SET state = 'retired'", "devterm_renew_expired"},
           {"through another relay's origin", "a", "r2", "", "devterm_renew_invalid"},
           {"no relay", "a", "", "", "devterm_renew_invalid"},
           {"another account", "m", "r1", "", "devterm_renew_invalid"},
           {"the relay switched, no lease", "a", "r1",
            "INSERT INTO devterm_relay_choice (device_id, viewer_account_id, relay_id, updated_at) "
            "VALUES ('D', 'a', 'r2', '2026-01-01T00:00:00.000000000Z')",
            "devterm_relay_not_chosen"},
           {"the relay disabled", "a", "r1", "UPDATE devterm_relays SET state = 'disabled' WHERE relay_id = 'r1'",
            "devterm_relay_unavailable"},
           {"the device detached", "a", "r1", "UPDATE devices SET detached_at = '2026-01-01T00:00:00Z'",
            "devterm_denied"},
       }) {
    SCOPED_TRACE(c.name);
    windowWorld w;
    auto opened = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "").value();
    // The change is made by SQL and not through the service, so no lease or other follow-up
    // softens it.
    if (!c.afterOpen.empty()) w.sql(c.afterOpen);
    auto res = w.dt().Renew(bg, windowWorld::as(c.caller), opened.Renew, c.relay);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(codeOf(res.error()), c.code) << res.error().Text();
  }
  windowWorld w;
  // Text that is not a credential at all gets the same code as one used by the wrong account.
  auto res = w.dt().Renew(bg, windowWorld::as("a"), "not.a.credential", "r1");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(codeOf(res.error()), "devterm_renew_invalid");
}

TEST(DevTermRenew, ALeasedRelayStaysRenewable) {
  windowWorld w;
  auto opened = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "r2", "").value();
  // r2 is not the viewer's relay, whose default is r1. The lease that Open wrote is what makes
  // this renewal possible, and deleting it below takes that away.
  auto res = w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r2");
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(w.claimsOf(res->Ticket)["relay"], "r2");
  // Renewing writes no lease of its own.
  EXPECT_EQ(w.leases().size(), 1u);
  w.sql("DELETE FROM devterm_relay_leases");
  auto gone = w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r2");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(codeOf(gone.error()), "devterm_relay_not_chosen");
}

TEST(DevTermRenew, AGuestAfterTheOwnerRebound) {
  windowWorld w;
  // The credential is bound to the grant as it is now: user bob, beginning at 1700.
  auto opened = w.dt().Open(bg, windowWorld::as("g"), "D", 1, "", "").value();
  LogCapture log;
  // A later end of the grant is no rebinding.
  w.sql("UPDATE devterm_share_grants SET never = 0, duration_sec = 7200, until_unix = " + std::to_string(kWindowsT0 + 7200));
  auto extended = w.dt().Renew(bg, windowWorld::as("g"), opened.Renew, "r1");
  ASSERT_TRUE(extended.has_value()) << extended.error().Text();
  // Read at once, because the audit line expected at the end contains it.
  const std::string jti = w.claimsOf(extended->Ticket)["jti"];
  // The grant is still valid, but for another user. Renewing as bob would go against the owner's
  // new choice, so the credential is refused.
  w.sql("UPDATE devterm_share_grants SET shell_user = 'carol'");
  auto rebound = w.dt().Renew(bg, windowWorld::as("g"), opened.Renew, "r1");
  ASSERT_FALSE(rebound.has_value());
  EXPECT_EQ(codeOf(rebound.error()), "devterm_denied");
  // The user is bob again, but the grant now begins at another time. A credential from the earlier
  // grant must not come back to life through the same name.
  w.sql("UPDATE devterm_share_grants SET shell_user = 'bob', since_unix = " + std::to_string(kWindowsT0 + 1));
  auto reEpoched = w.dt().Renew(bg, windowWorld::as("g"), opened.Renew, "r1");
  ASSERT_FALSE(reEpoched.has_value());
  EXPECT_EQ(codeOf(reEpoched.error()), "devterm_denied");
  const std::string denied = " err=devterm_denied: 无权打开这台设备的设备终端";
  // The refused lines name bob even while the grant said carol: the user logged is the one of the
  // credential.
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: g@x devterm.renew_shared D:1:bob:s1:a:vacct=g:ojti=" + jti + " ok",
                                      "admin: g@x devterm.renew_shared D:1:bob:s1:a:vacct=g:ojti=-" + denied,
                                      "admin: g@x devterm.renew_shared D:1:bob:s1:a:vacct=g:ojti=-" + denied}));
}

TEST(DevTermRenew, TheOwnersUserAsTheWindowReportsIt) {
  windowWorld w;
  auto opened = w.dt().Open(bg, windowWorld::as("a"), "D", 1, "", "").value();
  auto s = testing::runningHelper();
  // The window on slot 1 is reported as running as bob, and the renewed ticket must follow the
  // live window, not the default alice.
  s.Sessions = {windowWorld::ownerWindow(1, {"r1"}, "bob")};
  w.status(s);
  EXPECT_EQ(w.claimsOf(w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r1").value().Ticket)["user"], "bob");
  // Without a live window, a credential opened for the default user follows the current default,
  // so the ticket changes from alice to dave.
  s.Sessions = {};
  s.EffectiveOwnerUser = "dave";
  w.status(s);
  EXPECT_EQ(w.claimsOf(w.dt().Renew(bg, windowWorld::as("a"), opened.Renew, "r1").value().Ticket)["user"], "dave");

  // A picked user stays, until the helper is too old to switch users.
  auto picked = w.dt().Open(bg, windowWorld::as("a"), "D", 2, "", "bob").value();
  LogCapture log;
  // The default is dave by now and no window is reported, so bob can only come from the pick
  // stored with the credential.
  EXPECT_EQ(w.claimsOf(w.dt().Renew(bg, windowWorld::as("a"), picked.Renew, "r1").value().Ticket)["user"], "bob");
  // A helper of protocol 1 cannot run a window as a picked user. The renewal is refused instead of
  // falling back to the default user.
  s.HelperProto = 1;
  w.status(s);
  auto old = w.dt().Renew(bg, windowWorld::as("a"), picked.Renew, "r1");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(codeOf(old.error()), "devterm_renew_expired");
  EXPECT_EQ(log.audits().front(), "admin: a@x devterm.renew D:2:bob:pick ok");
}

TEST(DevTermRenew, RelayForOrigin) {
  windowWorld w;
  struct Case {
    std::string origin;
    std::optional<std::string> relay;
  };
  // Letter case, the standard port 443, a trailing slash and surrounding blanks make no
  // difference. Another port or plain http is a different origin. Text that is no origin gives an
  // empty answer and not an error, and so does r3, which exists but is disabled.
  for (const auto& c : std::vector<Case>{{"HTTPS://R1.Example:443/", "r1"},
                                         {" https://r2.example ", "r2"},
                                         {"https://r3.example", std::nullopt},
                                         {"https://r1.example:8443", std::nullopt},
                                         {"http://r1.example", std::nullopt},
                                         {"not an origin", std::nullopt}}) {
    SCOPED_TRACE(c.origin);
    auto found = w.dt().RelayForOrigin(bg, c.origin);
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    EXPECT_EQ(*found, c.relay);
  }
  // A disabled relay is not found by its origin.
  w.sql("UPDATE devterm_relays SET state = 'disabled' WHERE relay_id = 'r1'");
  EXPECT_EQ(w.dt().RelayForOrigin(bg, "https://r1.example").value(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Relay choice and owner user

TEST(DevTermRelayChoice, LeavingARelayThatCarriesASession) {
  windowWorld w;
  // The plan is computed once beforehand, so that the later comparison shows what the change of
  // relay added.
  ASSERT_TRUE(w.dt().RunOnceRecomputeAllPlans(bg).has_value());
  EXPECT_EQ(w.planRelays(), R"(["r1"])");
  auto s = testing::runningHelper();
  s.Sessions = {windowWorld::ownerWindow(4, {"r1"})};
  w.status(s);
  LogCapture log;
  // Leaving r1 while slot 4 is attached through it must not cut that window off. The lease keeps
  // r1 in the device's plan next to the new choice for two more hours.
  ASSERT_TRUE(w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "r2").has_value());
  ASSERT_EQ(w.leases().size(), 1u);
  EXPECT_EQ(w.leases()[0].RelayID, "r1");
  EXPECT_EQ(w.leases()[0].ExpiresAt, w.now.Add(std::chrono::hours(2)));
  EXPECT_EQ(w.st->GetDevTermRelayChoice(bg, "D", "a").value(), std::optional<std::string>("r2"));
  EXPECT_EQ(w.planRelays(), R"(["r1","r2"])");
  // The lease on the old relay is written before the choice changes, and the log shows that order.
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: a@x devterm.lease D:r1 ok",
                                                    "admin: a@x devterm.set_relay D:r2 ok"}));

  // Back to r1 while its lease runs: r2 carries nothing, r1 is named once.
  ASSERT_TRUE(w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "r1").has_value());
  // Still the one lease on r1: leaving r2 adds none, as no window is on it. r1 is now both chosen
  // and leased, and the plan must list it once.
  EXPECT_EQ(w.leases().size(), 1u);
  EXPECT_EQ(w.planRelays(), R"(["r1"])");
  // The default is a choice too.
  ASSERT_TRUE(w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "").has_value());
  // An empty string is stored, which differs from the empty optional of a viewer who never chose.
  EXPECT_EQ(w.st->GetDevTermRelayChoice(bg, "D", "a").value(), std::optional<std::string>(""));
  EXPECT_EQ(log.audits().back(), "admin: a@x devterm.set_relay D:default ok");
}

TEST(DevTermRelayChoice, NoLeaseWhenNothingIsLeft) {
  struct Case {
    std::string name;
    std::vector<protocol::DevTermSession> sessions;
    std::string setup;
    std::string choose;
    std::string code;
  };
  // In the first five rows the choice succeeds, but there is nothing to keep: no window on the old
  // relay, no change of relay at all, or an old relay that is disabled and could not carry the
  // window anyway. In the last three the new relay is refused.
  for (const auto& c : std::vector<Case>{
           {"no session", {}, "", "r2", ""},
           {"a detached window with no recorded relay", {windowWorld::ownerWindow(1, {})}, "", "r2", ""},
           {"the relay already in effect", {windowWorld::ownerWindow(1, {"r1"})}, "", "r1", ""},
           {"the default already in effect", {windowWorld::ownerWindow(1, {"r1"})}, "", "", ""},
           {"the current relay is disabled", {windowWorld::ownerWindow(1, {"r1"})},
            "UPDATE devterm_relays SET state = 'disabled' WHERE relay_id = 'r1'", "r2", ""},
           {"a pending relay", {windowWorld::ownerWindow(1, {"r1"})}, "", "r4", "devterm_relay_unavailable"},
           {"a disabled relay", {windowWorld::ownerWindow(1, {"r1"})}, "", "r3", "devterm_relay_unavailable"},
           {"no such relay", {windowWorld::ownerWindow(1, {"r1"})}, "", "r9", "devterm_relay_unavailable"},
       }) {
    SCOPED_TRACE(c.name);
    windowWorld w;
    auto s = testing::runningHelper();
    s.Sessions = c.sessions;
    w.status(s);
    if (!c.setup.empty()) w.sql(c.setup);
    auto r = w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", c.choose);
    EXPECT_EQ(r ? "" : codeOf(r.error()), c.code);
    // Checked for the refused rows as well: a refusal must come before the lease on the old relay
    // is written.
    EXPECT_TRUE(w.leases().empty());
    if (!c.code.empty()) {
      // No row at all, so the viewer stays on the default and is not left with a half-made choice.
      EXPECT_EQ(w.st->GetDevTermRelayChoice(bg, "D", "a").value(), std::nullopt);
    }
  }
}

TEST(DevTermRelayChoice, ADetachedWindowOnItsLastRelayKeepsIt) {
  windowWorld w;
  auto s = testing::runningHelper();
  s.Sessions = {windowWorld::ownerWindow(3, {})};
  w.status(s);
  // The window is detached and reports no relay, so only this record ties it to r1. The SID has to
  // equal the "sid-3" that ownerWindow gives slot 3, since a record of another session does not
  // count.
  ASSERT_TRUE(w.st->UpsertDevTermSlotRelay(
                      bg, {.DeviceID = "D", .ViewerAccountID = "a", .Slot = 3, .SID = "sid-3", .RelayID = "r1",
                           .SeenAt = w.now})
                  .has_value());
  ASSERT_TRUE(w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "r2").has_value());
  // A detached window can be attached again, so its last relay is leased just like one in use.
  ASSERT_EQ(w.leases().size(), 1u);
  EXPECT_EQ(w.leases()[0].RelayID, "r1");
}

TEST(DevTermRelayChoice, UnreadableSessionsLeaseNothing) {
  windowWorld w;
  auto s = testing::runningHelper();
  s.Sessions = {windowWorld::ownerWindow(1, {"r1"})};
  w.status(s);
  // The window is attached through r1 and would normally earn a lease. The unreadable time makes
  // the reading of the recorded relays fail before that can be established.
  w.sql("INSERT INTO devterm_slot_relays (device_id, viewer_account_id, slot, sid, relay_id, seen_at) "
        "VALUES ('D', 'a', 1, 'sid-1', 'r1', 'garbled')");
  LogCapture log;
  // The lease on the old relay is a courtesy and the choice is the task, so the choice succeeds
  // and the missing lease is only logged.
  ASSERT_TRUE(w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "r2").has_value());
  EXPECT_TRUE(w.leases().empty());
  ASSERT_EQ(log.audits().size(), 2u);
  // Only the beginning is compared, because the rest is the error text of the store.
  EXPECT_TRUE(log.audits()[0].starts_with(
      "admin: a@x devterm.lease D:r1 err=keep old default: read sessions failed, no lease: "))
      << log.audits()[0];
  EXPECT_EQ(log.audits()[1], "admin: a@x devterm.set_relay D:r2 ok");
}

TEST(DevTermRelayChoice, AStandbyRefusesWithoutAudit) {
  windowWorld w;
  w.writable = false;
  LogCapture log;
  // The write check comes before everything else here: the refusal leaves no audit line, unlike
  // the refusals of SetOwnerUser on a writable server below.
  auto r = w.dt().SetRelayChoice(bg, windowWorld::as("a"), "D", "r2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(codeOf(r.error()), "standby_read_only");
  auto u = w.dt().SetOwnerUser(bg, windowWorld::as("a"), "D", "bob", true);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(codeOf(u.error()), "standby_read_only");
  EXPECT_TRUE(log.audits().empty());
}

TEST(DevTermOwnerUser, Writes) {
  struct Case {
    std::string name;
    std::string caller, os, user;
    bool confirm;
    bool dedicated;
    std::string code, msg, audit;
    std::string stored;  // the owner user afterwards
  };
  // The grant binds g to bob, so choosing bob as the owner's user would share one system account
  // with the guest. Confirming allows that and marks the audit target with ":shared". A dedicated
  // account is refused even with the confirmation, so that check does not depend on the flag.
  for (const auto& c : std::vector<Case>{
           {"a user", "a", "linux", "carol", false, false, "", "", "D ok", "carol"},
           {"cleared", "a", "linux", "", false, false, "", "", "D ok", ""},
           {"darwin", "a", "darwin", "carol", false, false, "bad_request",
            "只有 Linux 设备可以指定 shell 用户(macOS / Windows 恒用当前登录用户)", "", "-"},
           {"windows", "a", "windows", "carol", false, false, "bad_request",
            "只有 Linux 设备可以指定 shell 用户(macOS / Windows 恒用当前登录用户)", "", "-"},
           {"root", "a", "linux", "root", false, false, "devterm_bad_user",
            "用户名不合法(POSIX 名、不以 - 开头、非纯数字、不是 root)", "", "-"},
           {"a guest's dedicated user", "a", "linux", "bob", true, true, "not_candidate",
            "bob 标为对方专用,先在共享里取消专用账号", "", "-"},
           {"a guest's user unconfirmed", "a", "linux", "bob", false, false, "missing_field",
            "这个用户已绑给共享对象:改成它,你与对方将是同一个系统用户(对方能操纵你以它开的窗口、用你的 ssh 密钥与钥匙串),需要确认",
            "", "-"},
           {"a guest's user confirmed", "a", "linux", "bob", true, false, "", "", "D:shared ok", "bob"},
           {"the guest", "g", "linux", "bob", true, false, "devterm_denied", "无权打开这台设备的设备终端", "", "-"},
       }) {
    SCOPED_TRACE(c.name);
    windowWorld w;
    // The fixture has a single device, so no WHERE is needed.
    w.sql("UPDATE devices SET os = '" + c.os + "'");
    if (c.dedicated) w.sql("UPDATE devterm_share_grants SET dedicated = 1");
    LogCapture log;
    auto r = w.dt().SetOwnerUser(bg, windowWorld::as(c.caller), "D", c.user, c.confirm);
    const std::string actor = "admin: " + c.caller + "@x devterm.set_user ";
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(log.audits(), (std::vector<std::string>{actor + c.audit}));
      // A successful write wakes the owner's account once, so that the device learns of the new
      // user. The refused rows below must wake nobody.
      EXPECT_EQ(w.bumper->keys, (std::vector<std::string>{"a"}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(codeOf(r.error()), c.code);
      EXPECT_EQ(msgOf(r.error()), c.msg);
      EXPECT_EQ(log.audits(), (std::vector<std::string>{actor + "D err=" + c.code + ": " + c.msg}));
      EXPECT_TRUE(w.bumper->keys.empty());
    }
    auto set = w.st->GetDevTermDeviceSettings(bg, "D");
    // "-" stands for a device without a settings row. Clearing the user gives "" instead, because
    // the row is then written with an empty name.
    EXPECT_EQ(set ? set->OwnerUser : "-", c.stored);
  }
}

// ---------------------------------------------------------------------------
// The tick

TEST(DevTermTick, ExpiredLeasesAndTheirRePlans) {
  windowWorld w;
  // The lease has 40 s left, so the first tick must keep it. The second runs at exactly the expiry
  // time, which already counts as expired.
  ASSERT_TRUE(w.st->UpsertDevTermRelayLease(bg, {.DeviceID = "D",
                                                 .ViewerAccountID = "a",
                                                 .RelayID = "r2",
                                                 .ExpiresAt = w.now.Add(std::chrono::seconds(40))})
                  .has_value());
  ASSERT_TRUE(w.dt().RunOnceRecomputeAllPlans(bg).has_value());
  EXPECT_EQ(w.planRelays(), R"(["r1","r2"])");
  ASSERT_TRUE(w.dt().TickExpireLeases(bg).has_value());
  EXPECT_EQ(w.leases().size(), 1u);
  w.now = w.now.Add(std::chrono::seconds(40));
  ASSERT_TRUE(w.dt().TickExpireLeases(bg).has_value());
  EXPECT_TRUE(w.leases().empty());
  // Deleting the lease is not enough: the device goes on using r2 until its plan is computed
  // again, so the tick has to do both.
  EXPECT_EQ(w.planRelays(), R"(["r1"])");
}

TEST(DevTermTick, AFailedRePlanIsRetriedAtTheNextTick) {
  windowWorld w(true);
  // Expiring at this very moment is enough for the tick to remove the lease.
  ASSERT_TRUE(w.st->UpsertDevTermRelayLease(bg, {.DeviceID = "D",
                                                 .ViewerAccountID = "a",
                                                 .RelayID = "r2",
                                                 .ExpiresAt = w.now})
                  .has_value());
  w.hooks.failures = {"plan"};
  auto failed = w.dt().TickExpireLeases(bg);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("plan failed"), std::string::npos) << failed.error().Text();
  // The lease is gone although the re-plan failed. The next tick can no longer learn from the
  // lease table that D needs a new plan, so the device has to be remembered elsewhere until a
  // re-plan succeeds.
  EXPECT_TRUE(w.leases().empty());
  w.hooks.failures.clear();
  w.hooks.calls.clear();
  ASSERT_TRUE(w.dt().TickExpireLeases(bg).has_value());
  // The retry, then the reconciliation's re-plan of the guest's device.
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :D", "plan :D"}));
  // A third tick shows that the successful retry was struck off: only the plan call of the
  // reconciliation is left.
  w.hooks.calls.clear();
  ASSERT_TRUE(w.dt().TickExpireLeases(bg).has_value());
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :D"}));
}

TEST(DevTermTick, AFailingLeaseExpiryLetsTheRestRun) {
  windowWorld w(true);
  // Without its table the lease job is certain to fail, while the jobs that do not use the table
  // can still run.
  w.sql("DROP TABLE devterm_relay_leases");
  auto r = w.dt().TickExpireLeases(bg);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("expire devterm leases"), std::string::npos) << r.error().Text();
  // The share reconciliation re-planned the guest's device.
  EXPECT_EQ(w.hooks.calls, (std::vector<std::string>{"plan :D"}));
}

TEST(DevTermTick, AStandbyDoesNothing) {
  windowWorld w(true);
  // Expired an hour ago, so a writable server would delete it at this tick.
  ASSERT_TRUE(w.st->UpsertDevTermRelayLease(bg, {.DeviceID = "D",
                                                 .ViewerAccountID = "a",
                                                 .RelayID = "r2",
                                                 .ExpiresAt = w.now.Add(-std::chrono::hours(1))})
                  .has_value());
  w.writable = false;
  // A standby reports success, not an error. It leaves the expired lease in place, and leases()
  // still sees it because it lists expired ones too.
  EXPECT_TRUE(w.dt().TickExpireLeases(bg).has_value());
  EXPECT_EQ(w.leases().size(), 1u);
  EXPECT_TRUE(w.hooks.calls.empty());
}

TEST(DevTermTick, EveryJobRunsAndTheFailuresAreJoined) {
  struct Case {
    std::string name;
    std::vector<bool> fail;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"none fails", {false, false, false, false}, ""},
                                         {"the first fails", {true, false, false, false}, "job 0 failed"},
                                         {"two fail", {false, true, false, true}, "job 1 failed\njob 3 failed"}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> ran;
    std::vector<devTermTickJob> jobs;
    for (std::size_t i = 0; i < c.fail.size(); ++i) {
      // The index is captured by value, because the loop variable is gone by the time the jobs
      // run. The case and the list of runs outlive the jobs and are taken by reference.
      jobs.push_back([&, i](const base::Context&) -> base::Result<void> {
        ran.push_back(static_cast<int>(i));
        if (c.fail[i]) return base::Fail("job " + std::to_string(i) + " failed");
        return {};
      });
    }
    auto r = runDevTermTickJobs(bg, jobs);
    // All four indexes in order, also in the rows with failures, prove that no job is skipped
    // after an earlier one failed.
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    // The failures are joined in job order, one on each line, and a single failure keeps its text
    // unchanged.
    EXPECT_EQ(r ? "" : r.error().Text(), c.text);
  }
}

TEST(DevTermWindows, ViewerOnRelay) {
  // The only record belongs to slot 2 and session "sid-2", which is what ownerWindow(2, ...)
  // reports.
  const std::vector<store::DevTermSlotRelay> rows = {
      {.DeviceID = "D", .ViewerAccountID = "a", .Slot = 2, .SID = "sid-2", .RelayID = "r3", .SeenAt = {}}};
  struct Case {
    std::string name;
    std::vector<protocol::DevTermSession> sessions;
    std::string relay;
    bool on;
  };
  // Still viewer "a", but in a guest's role: an attached window counts whatever its role.
  auto guest = windowWorld::ownerWindow(1, {"r1"});
  guest.Role = "grantee";
  guest.Share = "s1";
  // The same window under another viewer, which must not count for "a".
  auto other = windowWorld::ownerWindow(1, {"r1"});
  other.Viewer = "m";
  // An attached window is judged by the relays it reports, and one match among several is enough.
  // A detached one is judged by its record: slot 2 finds r3, while slot 1 has no record that fits.
  // The last row has an attached window and still answers no, as an empty relay id never matches.
  for (const auto& c : std::vector<Case>{
           {"attached through it", {windowWorld::ownerWindow(1, {"r2", "r1"})}, "r1", true},
           {"a guest window of the viewer attached through it", {guest}, "r1", true},
           {"another viewer's window", {other}, "r1", false},
           {"attached elsewhere", {windowWorld::ownerWindow(1, {"r2"})}, "r1", false},
           {"detached, last recorded on it", {windowWorld::ownerWindow(2, {})}, "r3", true},
           {"detached, another session id recorded", {windowWorld::ownerWindow(1, {})}, "r3", false},
           {"no relay", {windowWorld::ownerWindow(1, {"r1"})}, "", false},
       }) {
    SCOPED_TRACE(c.name);
    protocol::DevTermStatus report = testing::runningHelper();
    report.Sessions = c.sessions;
    EXPECT_EQ(devTermViewerOnRelay(rows, "a", c.relay, report), c.on);
  }
}

}  // namespace
}  // namespace coordsvc
