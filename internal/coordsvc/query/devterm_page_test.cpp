// The device-terminal page over a copy of the migrated database: own rows
// and their order, relays and default relays, guest rows, the guests and
// leftovers of an owner's device, relay names by note scope, pending ends,
// the launch look-ups, and the reads that end the call.
#include "internal/coordsvc/devterm/devterm_page.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"
#include "internal/base/testcontext.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using base::testing::bg;
using testing::codeOf;
using testing::msgOf;
// The frozen second that pageWorld::now starts from. Grant ends are given relative to it: kT0 - 1
// is already past, kT0 itself counts as ended, and kT0 + 3600 is still in force.
constexpr std::int64_t kT0 = 1'790'000'000;
constexpr auto kThreshold = std::chrono::seconds(120);

// Accounts o (the console owner), m, p and the guests g1, g2, g3, each
// holding the terminal capability; the switch on; no devices.
struct pageWorld {
  // Declared first so it is destroyed last: members go in reverse order, so the directory outlives
  // the store handle and the services that use the files in it.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  // The services read this field through a lambda that captures this, so assigning it between two
  // page() calls moves the clock for the second one. For the same reason a pageWorld must stay
  // where it was built and not be copied or moved.
  base::Time now = base::Time::Unix(kT0);
  // Counts the status reports so that each gets its own ContentHash ("h1", "h2" and so on), even
  // where two reports have the same body.
  int hashes = 0;

  pageWorld() {
    st = store::testing::OpenMigratedCopy(dir);
    svc = New(Deps{.Store = st, .Now = [this] { return now; }, .OnlineThreshold = [] { return kThreshold; }});
    std::string accounts, caps;
    // One pass builds both VALUES lists, so no account is left without its capability. The guests'
    // e-mails sort differently from their ids: amy (g2), bea (g3), zed (g1). That lets a test tell
    // ordering by e-mail from ordering by id.
    for (const auto& [id, email] : std::vector<std::pair<std::string, std::string>>{
             {"o", "o@x"}, {"m", "m@x"}, {"p", "p@x"}, {"g1", "zed@x"}, {"g2", "amy@x"}, {"g3", "bea@x"}}) {
      accounts += (accounts.empty() ? "" : ", ") + ("('" + id + "', '" + email + "', 'h', '2026-01-01T00:00:00Z')");
      caps += (caps.empty() ? "" : ", ") + ("('" + id + "', 'terminal.use@self')");
    }
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES " + accounts + ";" +
        "INSERT INTO account_capabilities (account_id, capability) VALUES " + caps + ";" +
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z')");
  }
  ~pageWorld() {
    // The services share ownership of the store, so they are released before it is closed and
    // cannot reach a closed database during teardown.
    svc.reset();
    (void)st->Close();
  }
  // Runs the text as a script, so a caller may join several statements with semicolons, as grant()
  // and the constructor do.
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  // An SQL text literal.
  static std::string q(const std::string& s) {
    std::string out = "'";
    // Doubling each quote keeps it inside the literal: m's box becomes 'm''s box'. Both arms are
    // built as std::string because a conditional needs one common type.
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // A device last seen `ago` before now (never seen without one).
  void device(const std::string& id, const std::string& account, const std::string& vip,
              const std::string& os = "linux", const std::string& version = "v2.42.0",
              std::optional<base::Duration> ago = base::Duration{0}, const std::string& note = "") {
    // The NULL goes into the statement without quotes, unlike a real time, which q() wraps. The
    // default is zero, so a device is seen right now and counts as online unless the test says
    // otherwise; relay() has the opposite default and starts as never seen.
    const std::string seen = ago ? q(now.Add(-*ago).FormatRFC3339Nano()) : "NULL";
    sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
        "version, note) VALUES (" +
        q(id) + ", " + q(account) + ", " + q("host-" + id) + ", " + q(os) + ", " + q("pk-" + id) + ", " + q(vip) +
        ", '2026-01-01T00:00:00Z', " + seen + ", " + q(version) + ", " + q(note) + ")");
  }
  // The session id is made from viewer and slot only, "sid-m-2" for instance. An attached count of
  // 0 is expected on the page as "detached" and 1 as "in_use", and IdleSec is a fixed 42 so that a
  // test can see it carried through.
  static protocol::DevTermSession session(const std::string& viewer, const std::string& role,
                                          const std::string& share, std::int64_t slot, std::int64_t attached,
                                          const std::string& user = "alice") {
    return protocol::DevTermSession{.Viewer = viewer,
                                    .Role = role,
                                    .Share = share,
                                    .Slot = slot,
                                    .SID = "sid-" + viewer + "-" + std::to_string(slot),
                                    .User = user,
                                    .CreatedAt = base::Time::Unix(kT0 - 600),
                                    .Attached = attached,
                                    .IdleSec = 42};
  }
  // Stores the status encoded as JSON, reported at the current test time. The ASSERT macros in a
  // void helper return from the helper alone, so after a failure here the calling test still runs
  // on.
  void status(const std::string& deviceID, const protocol::DevTermStatus& s) {
    auto body = base::json::Encode(s);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(st->PutDevTermStatus(bg, store::DevTermStatusRow{.DeviceID = deviceID,
                                                                 .ReportedAt = now,
                                                                 .ContentHash = "h" + std::to_string(++hashes),
                                                                 .Body = *body})
                    .has_value());
  }
  // A single-device share with its device-terminal grant; until 0: never.
  void grant(const std::string& shareID, const std::string& owner, const std::string& grantee,
             const std::string& deviceID, const std::string& user, std::int64_t until = 0,
             const std::string& shareStatus = "accepted") {
    // Writes two rows that share one id, the share and its terminal grant. A nonzero until gives
    // never = 0, a duration of 3600 and that end time; zero gives never = 1, a duration of 0 and a
    // NULL end.
    sql("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES (" +
        q(shareID) + ", " + q(owner) + ", " + q(grantee) + ", " + q(deviceID) + ", " + q(shareStatus) +
        ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES (" +
        q(shareID) + ", " + q(deviceID) + ", " + q(grantee) + ", " + q(user) + ", " + (until ? "0" : "1") + ", " +
        (until ? "3600" : "0") + ", " + (until ? std::to_string(until) : "NULL") +
        ", 1700, 0, 1, '2026-01-01T00:00:00Z')");
  }
  // A relay last seen `ago` before now (never seen without one).
  void relay(const std::string& id, const std::string& name, const std::string& state, bool isDefault = false,
             std::optional<base::Duration> ago = std::nullopt) {
    const std::string seen = ago ? q(now.Add(-*ago).FormatRFC3339Nano()) : "NULL";
    sql("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at, "
        "last_seen_at) VALUES (" +
        q(id) + ", " + q(name) + ", " + q("https://" + id + ".example") + ", " + (isDefault ? "1" : "0") + ", " +
        q(state) + ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', " + seen + ")");
  }
  void relayHost(const std::string& deviceID, const std::string& relayID) {
    sql("INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, created_at, updated_at) VALUES (" +
        q(deviceID) + ", " + q(relayID) + ", 'on', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  void endRequest(const std::string& id, const std::string& deviceID, const std::string& params) {
    // The request is filed under account m whatever the params say. The viewer that a test wants
    // to vary is therefore the one inside params, not this column. Status and expiry keep the
    // request open at the current test time.
    ASSERT_TRUE(st->EnqueueDiagRequest(bg, store::DiagRequestRow{.ID = id,
                                                                 .AccountID = "m",
                                                                 .DeviceID = deviceID,
                                                                 .Action = "end_device_terminal",
                                                                 .Params = params,
                                                                 .Status = "pending",
                                                                 .CreatedAt = now,
                                                                 .ExpiresAt = now.Add(std::chrono::minutes(5))})
                    .has_value());
  }

  static rbac::Subject as(const std::string& id, bool owner = false) {
    // Caps stays empty, so a page that lists own rows must have taken the capability from the
    // stored account_capabilities rows and not from the subject.
    return rbac::Subject{.AccountID = id, .IsOwner = owner, .Caps = {}};
  }
  base::Result<Snapshot<DeviceTerminalsView>> call(const rbac::Subject& who) {
    // The scope names the whole fleet and account p on purpose. The rows must still follow the
    // subject: m's page has no row for p's device "gone", whose share is revoked, though p is in
    // this scope.
    return svc->Query.DeviceTerminals(bg, who, Scope{.Fleet = true, .AccountIDs = {"p"}});
  }
  // Returns the view after checking that the snapshot has zero age and generation 0. A failed call
  // is recorded as a test failure and yields an empty view, so the caller's own checks then fail
  // too instead of reading a missing value.
  DeviceTerminalsView page(const rbac::Subject& who) {
    auto got = call(who);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    if (!got) return {};
    EXPECT_EQ(got->Age, base::Duration{0});
    EXPECT_EQ(got->Gen, 0u);
    return std::move(got->Value);
  }
};

std::vector<std::string> rowIDs(const DeviceTerminalsView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.Rows) out.push_back(r.DeviceID);
  return out;
}

// Returns a pointer into v.Rows, so it is valid only while that view lives and its rows are not
// changed. A missing row is recorded as a failure and gives null.
const DeviceTerminalRow* rowOf(const DeviceTerminalsView& v, const std::string& id) {
  for (const auto& r : v.Rows) {
    if (r.DeviceID == id) return &r;
  }
  ADD_FAILURE() << "no row " << id;
  return nullptr;
}

TEST(DevTermPageRows, OwnRowsByTierAddressAndVersion) {
  pageWorld w;
  // Version v3.0.0 is above the v2.42.0 that linux needs, yet the row must not open: the minimum
  // for windows is v999.0.0. The next device, at v2.41.9, falls just short of the linux minimum.
  w.device("win", "m", "10.168.0.1", "windows", "v3.0.0");
  w.device("old", "m", "10.168.0.2", "linux", "v2.41.9");
  w.device("bogus", "m", "not-an-address");
  w.device("ten", "m", "10.168.0.10");
  w.device("nine", "m", "10.168.0.9");
  w.device("det", "m", "10.168.0.50", "darwin");
  w.device("bare", "m", "10.168.0.3");  // online and new enough, but no status
  auto st = testing::runningHelper();
  // These devices store their status before st is changed below, so they keep the plain helper
  // status and nine shows alice, while det alone reports carol and the sessions.
  for (const auto* id : {"win", "old", "bogus", "ten", "nine"}) w.status(id, st);
  st.ConsoleUser = "carol";
  // Only the first session fits the viewer's own windows: viewer m, role owner, no share and a
  // slot from 1 to 5. Each of the others breaks one of these conditions, and slots 3, 4 and 5
  // would show as in use if the matching check were dropped.
  st.Sessions = {pageWorld::session("m", "owner", "", 2, 0, "carol"),
                 pageWorld::session("m", "owner", "", 6, 1),          // no such slot
                 pageWorld::session("m", "grantee", "", 3, 1),        // another role
                 pageWorld::session("p", "owner", "", 4, 1),          // another viewer
                 pageWorld::session("m", "owner", "s1", 5, 1)};       // another share
  w.status("det", st);

  auto v = w.page(pageWorld::as("m"));
  // det holds a window of the viewer and leads in spite of its high address, .50. Then nine comes
  // before ten because addresses compare as numbers, where text would put .10 before .9. bogus has
  // no usable address and ends that group. win, old and bare cannot be opened and follow by
  // address.
  EXPECT_EQ(rowIDs(v), (std::vector<std::string>{"det", "nine", "ten", "bogus", "win", "old", "bare"}));
  EXPECT_EQ(v.Mode, "on");
  EXPECT_FALSE(v.NoCapNotice);

  const auto* det = rowOf(v, "det");
  ASSERT_NE(det, nullptr);
  EXPECT_TRUE(det->Openable);
  EXPECT_EQ(det->Role, "owner");
  EXPECT_EQ(det->Label, "host-det");
  EXPECT_FALSE(det->ShellUserEditable);  // not linux
  EXPECT_EQ(det->ShellUser, "carol");    // the console user on darwin
  std::vector<std::string> states;
  for (const auto& s : det->Slots) states.push_back(s.State);
  // Slots are numbered from 1 and the vector from 0, so the session in slot 2 appears at index 1,
  // the entry checked in the next two lines.
  EXPECT_EQ(states, (std::vector<std::string>{"empty", "detached", "empty", "empty", "empty"}));
  EXPECT_EQ(det->Slots[1].User, "carol");
  EXPECT_EQ(det->Slots[1].IdleSec, 42);

  const auto* nine = rowOf(v, "nine");
  ASSERT_NE(nine, nullptr);
  EXPECT_TRUE(nine->ShellUserEditable);
  EXPECT_EQ(nine->ShellUser, "alice");
  EXPECT_TRUE(nine->Supported);
  EXPECT_EQ(nine->Helper, "running");
  EXPECT_TRUE(nine->UserPickable);
  EXPECT_EQ(nine->EligibleUsers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(nine->NeedsUpgrade);
  EXPECT_EQ(nine->MinVersion, "v2.42.0");

  const auto* old = rowOf(v, "old");
  ASSERT_NE(old, nullptr);
  EXPECT_FALSE(old->Openable);
  EXPECT_TRUE(old->NeedsUpgrade);
  EXPECT_EQ(old->MinVersion, "v2.42.0");

  const auto* win = rowOf(v, "win");
  ASSERT_NE(win, nullptr);
  EXPECT_FALSE(win->Openable);
  EXPECT_TRUE(win->NeedsUpgrade);
  EXPECT_EQ(win->MinVersion, "v999.0.0");

  const auto* bare = rowOf(v, "bare");
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->Openable);
  // Without a status report there is nothing to take a shell user, helper state or user list from,
  // so these stay empty rather than being guessed. Being online with a good version is not enough
  // to make the row openable.
  EXPECT_TRUE(bare->ShellUser.empty());
  EXPECT_TRUE(bare->Helper.empty());
  EXPECT_TRUE(bare->EligibleUsers.empty());
  for (const auto& s : bare->Slots) EXPECT_EQ(s.State, "empty");
}

TEST(DevTermPageRows, OrderFallsBackToLabelThenID) {
  auto row = [](std::string id, std::string vip, std::string label, bool openable = false) {
    DeviceTerminalRow r;
    r.DeviceID = std::move(id);
    r.VirtualIP = std::move(vip);
    r.Label = std::move(label);
    r.Openable = openable;
    return r;
  };
  // The rows go in roughly backwards so that the sort has to move them. d9 leads as the one
  // openable row despite .200. d0 is an IPv4 address in mapped IPv6 form and counts as 10.0.0.1.
  // d1, d2 and d3 share an address: label a beats b, then id d1 beats d2. d4 and d5 have no IPv4
  // key, so they come last, equal in label and split by id.
  std::vector<DeviceTerminalRow> rows = {
      row("d5", "fd7a::1", "a"),         row("d4", "", "a"),      row("d3", "10.0.0.2", "b"),
      row("d2", "10.0.0.2", "a"),        row("d1", "10.0.0.2", "a"), row("d0", "::ffff:10.0.0.1", "z"),
      row("d9", "10.0.0.200", "a", true)};
  sortDevTermRows(rows);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.DeviceID);
  EXPECT_EQ(ids, (std::vector<std::string>{"d9", "d0", "d1", "d2", "d3", "d4", "d5"}));

  struct Case {
    std::string addr;
    std::uint32_t key;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"10.168.0.9", 0x0aa80009, true},
                                         {"::ffff:10.168.0.10", 0x0aa8000a, true},
                                         {"fd7a:115c::1", 0, false},
                                         {"", 0, false},
                                         {"10.168.0.09", 0, false}}) {
    EXPECT_EQ(devTermVIPKey(c.addr), std::pair(c.key, c.ok)) << c.addr;
  }
}

// Each case refuses the viewer's own device for a different reason, and its row must then be left
// out altogether. Only the missing capability raises the notice; a switch that is off or in pilot
// mode does not.
TEST(DevTermPageRows, DecisionRefusalsLeaveOwnRowsOut) {
  struct Case {
    std::string name;
    std::string sql;
    bool notice;
  };
  for (const auto& c : std::vector<Case>{
           {"no capability", "DELETE FROM account_capabilities WHERE account_id = 'm'", true},
           {"switch off", "UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'", false},
           {"pilot without the account or device", "UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode'",
            false}}) {
    SCOPED_TRACE(c.name);
    pageWorld w;
    w.device("own", "m", "10.168.0.1");
    w.device("pd", "p", "10.168.0.2");
    w.grant("s1", "p", "m", "pd", "alice");
    // Runs after the fixtures because it undoes part of what the constructor inserted, either the
    // capability row or the value of the switch.
    w.sql(c.sql);
    auto v = w.page(pageWorld::as("m"));
    EXPECT_EQ(v.NoCapNotice, c.notice);
    // The guest row stays listed (refused for the capability or the owner).
    EXPECT_EQ(rowIDs(v), std::vector<std::string>{"pd"});
  }
  // The console owner flag is no stored capability.
  pageWorld w;
  w.sql("DELETE FROM account_capabilities WHERE account_id = 'o'");
  auto v = w.page(pageWorld::as("o", true));
  EXPECT_TRUE(v.NoCapNotice);
  EXPECT_TRUE(v.Rows.empty());
  // The mode is still reported to a viewer who lacks the capability, so an empty page can be told
  // from one with the switch off.
  EXPECT_EQ(v.Mode, "on");
}

TEST(DevTermPageRelays, OnlineWindowStatesAndDefaults) {
  pageWorld w;
  // r-a sits exactly on the 90-second edge and is still online; r-b is one nanosecond past it and
  // offline. r-c was never seen, which also counts as offline.
  w.relay("r-a", "Zeta", "active", true, std::chrono::seconds(90));
  w.relay("r-b", "Alpha", "active", false, std::chrono::seconds(90) + std::chrono::nanoseconds(1));
  w.relay("r-c", "Beta", "active");
  w.relay("r-p", "Pending", "pending");
  w.relay("r-x", "Off", "disabled");
  w.device("plain", "m", "10.168.0.1");
  w.device("chose-off", "m", "10.168.0.2");
  w.device("chose-b", "m", "10.168.0.3");
  // The stored choice belongs to a device and a viewer. One device chooses a disabled relay and
  // the other an active relay that is offline, to show that state and being online are treated
  // differently below.
  ASSERT_TRUE(w.st->SetDevTermRelayChoice(bg, "chose-off", "m", "r-x", w.now).has_value());
  ASSERT_TRUE(w.st->SetDevTermRelayChoice(bg, "chose-b", "m", "r-b", w.now).has_value());

  auto v = w.page(pageWorld::as("m"));
  // Offline relays are listed, while pending and disabled ones are not. The order is not plain
  // name order either: the default, Zeta, stands before Alpha and Beta.
  ASSERT_EQ(v.Relays.size(), 3u);
  EXPECT_EQ(v.Relays[0], (DevTermRelayOption{.RelayID = "r-a",
                                             .Name = "Zeta",
                                             .EntryOrigin = "https://r-a.example",
                                             .IsDefault = true,
                                             .Online = true}));
  EXPECT_EQ(v.Relays[1].RelayID, "r-b");
  EXPECT_FALSE(v.Relays[1].Online);
  EXPECT_EQ(v.Relays[2].RelayID, "r-c");
  EXPECT_FALSE(v.Relays[2].Online);

  EXPECT_EQ(rowOf(v, "plain")->DefaultRelayID, "r-a");
  // A choice that is no longer active is still reported as the choice, but it gives no default,
  // and the row does not fall back to r-a as plain does. For chose-b the chosen relay stays the
  // default even though it is offline.
  EXPECT_EQ(rowOf(v, "chose-off")->RelayID, "r-x");
  EXPECT_EQ(rowOf(v, "chose-off")->DefaultRelayID, "");
  EXPECT_EQ(rowOf(v, "chose-b")->DefaultRelayID, "r-b");

  EXPECT_FALSE(v.Relay("").second);
  // The look-up searches the listed relays, so the pending r-p is not found although it exists in
  // the store. The second value of the pair tells whether a relay was found.
  EXPECT_FALSE(v.Relay("r-p").second);
  EXPECT_EQ(v.Relay("r-c"), std::pair(v.Relays[2], true));

  // A default relay that is not active is neither listed nor anyone's
  // default.
  for (const std::string state : {"pending", "disabled"}) {
    SCOPED_TRACE(state);
    pageWorld w2;
    w2.relay("r-d", "Default", state, true, std::chrono::seconds(1));
    w2.relay("r-e", "Other", "active");
    w2.device("plain", "m", "10.168.0.1");
    auto v2 = w2.page(pageWorld::as("m"));
    ASSERT_EQ(v2.Relays.size(), 1u);
    EXPECT_EQ(v2.Relays[0].RelayID, "r-e");
    EXPECT_EQ(rowOf(v2, "plain")->DefaultRelayID, "");
  }
}

TEST(DevTermPageRows, RemarksEndRequestsAndLaunchRelay) {
  pageWorld w;
  w.relay("r-a", "A", "active", true, std::chrono::seconds(1));
  w.relay("r-b", "B", "active", false, std::chrono::seconds(1));
  w.device("all", "m", "10.168.0.1");
  w.device("one", "m", "10.168.0.2");
  w.status("all", testing::runningHelper());
  w.status("one", testing::runningHelper());
  // The account after the device id is the viewer whose remark it is. The remark of p on slot 4 of
  // the same device must not reach m's page.
  ASSERT_TRUE(w.st->SetDevTermSlotRemark(bg, "one", "m", 3, "db primary", "m", w.now).has_value());
  ASSERT_TRUE(w.st->SetDevTermSlotRemark(bg, "one", "p", 4, "not mine", "p", w.now).has_value());
  // Slot 0 asks to end all of the viewer's windows on the device, so each slot of "all" must show
  // as ending.
  w.endRequest("e1", "all", R"({"viewer":"m","slot":0,"reason":"ended_by_console"})");
  w.endRequest("e2", "one", R"({"viewer":"m","slot":2,"reason":"x"})");
  w.endRequest("e3", "one", R"({"viewer":"m","slot":4,"reason":"x","share":"s9"})");  // a guest's share
  w.endRequest("e4", "one", R"({"viewer":"p","slot":5,"reason":"x"})");               // another viewer
  w.endRequest("e5", "one", R"({"viewer":"m","slot":"five"})");                       // undecodable

  auto v = w.page(pageWorld::as("m"));
  const auto* all = rowOf(v, "all");
  const auto* one = rowOf(v, "one");
  ASSERT_TRUE(all && one);
  for (const auto& s : all->Slots) EXPECT_TRUE(s.Ending) << s.Slot;
  std::vector<bool> ending;
  std::vector<std::string> remarks;
  for (const auto& s : one->Slots) {
    ending.push_back(s.Ending);
    remarks.push_back(s.Remark);
  }
  // Of the four requests for this device only e2 counts, which marks slot 2, at index 1. The
  // undecodable e5 is passed over and does not fail the page.
  EXPECT_EQ(ending, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(remarks, (std::vector<std::string>{"", "", "db primary", "", ""}));

  // Idle slots open through the default relay and may pick the other one.
  EXPECT_EQ(one->Slots[0].OpenRelayID, "r-a");
  EXPECT_EQ(one->Slots[0].RelayCell, "picker");
  ASSERT_EQ(one->Slots[0].RelayOptions.size(), 2u);
  EXPECT_TRUE(one->Slots[0].RelayOptions[0].First);

  // LaunchRelay takes the row, the slot and the wanted relay. An empty wish gives the slot's own
  // opening relay, r-a, and a listed id gives that relay. An unknown relay or a slot outside 1 to
  // 5 gives false, with just the wanted id filled in, so slot 6 with r-b fails although r-b is
  // listed.
  EXPECT_EQ(v.LaunchRelay(*one, 1, ""), std::pair(v.Relays[0], true));
  EXPECT_EQ(v.LaunchRelay(*one, 1, "r-b"), std::pair(v.Relays[1], true));
  EXPECT_EQ(v.LaunchRelay(*one, 1, "r-gone"), std::pair(DevTermRelayOption{.RelayID = "r-gone"}, false));
  EXPECT_EQ(v.LaunchRelay(*one, 6, "r-b"), std::pair(DevTermRelayOption{.RelayID = "r-b"}, false));
  EXPECT_EQ(v.LaunchRelay(*one, 0, ""), std::pair(DevTermRelayOption{}, false));
}

TEST(DevTermPageGuests, ReasonsSessionsAndOwnerStateHidden) {
  pageWorld w;
  const std::int64_t past = kT0 - 1, future = kT0 + 3600;
  w.device("own", "m", "10.168.0.1");
  // Several grants here have two things wrong at once, to fix which reason is shown. exp is past
  // its end and never seen, and must say "expired". hold is on hold and last seen an hour ago, far
  // beyond the 120-second threshold, and must say "offline".
  w.device("exp", "p", "10.168.0.10", "linux", "v2.42.0", std::nullopt);  // never seen
  w.device("hp2", "p", "10.168.0.11");
  w.device("four", "p", "10.168.0.12");
  w.device("five", "p", "10.168.0.13");
  w.device("hold", "p", "10.168.0.14", "linux", "v2.42.0", std::chrono::hours(1));
  w.device("gone", "p", "10.168.0.15");
  w.device("mine", "m", "10.168.0.16");
  w.grant("s-exp", "p", "m", "exp", "alice", past);
  w.grant("s-hp2", "p", "m", "hp2", "alice", future);
  w.grant("s-four", "p", "m", "four", "alice");
  w.grant("s-five", "p", "m", "five", "alice");
  w.grant("s-hold", "p", "m", "hold", "alice");
  w.grant("s-gone", "p", "m", "gone", "alice");
  w.grant("s-mine", "p", "m", "mine", "alice");  // a grant on the viewer's own device
  w.sql("UPDATE devterm_share_grants SET hold = 'detach' WHERE share_id = 's-hold';"
        "UPDATE cross_account_shares SET status = 'revoked' WHERE id = 's-gone'");

  auto st = testing::runningHelper();
  // The fields set here describe the owner's helper. The guest's row must say "unavailable" with a
  // helper of "running" and leave the reason, start time, reset and last error empty, so nothing
  // of the owner's fault detail shows.
  st.HelperProto = 2;
  st.Helper = "starting";
  st.UnsupportedReason = "owner's reason";
  st.HelperStartedAt = w.now;
  st.HelperResetReason = "crash";
  st.LastError = protocol::DevTermError{.Category = "helper_crash", .At = w.now};
  w.status("hp2", st);
  // Starts again from a plain status, or the helper faults set for hp2 would carry over to the
  // next two devices.
  st = testing::runningHelper();
  // i % 3 + 1 walks through the guests as g2, g3, g1, g2 for slots 1 to 4, so the windows come
  // from several accounts and none belongs to the viewer m.
  for (int i = 1; i <= 4; ++i) st.Sessions.push_back(pageWorld::session("g" + std::to_string(i % 3 + 1), "grantee", "sx", i, 1));
  w.status("four", st);
  // Builds on the four sessions already in st, so "five" reaches the limit of five. The added one
  // is the viewer's own, under his own share, and detached.
  st.Sessions.push_back(pageWorld::session("m", "grantee", "s-five", 5, 0));
  w.status("five", st);

  auto v = w.page(pageWorld::as("m"));
  // The viewer's own devices come before guest rows. "mine" appears once, as an own row, in spite
  // of the grant on it. five, with the viewer's window, precedes four although its address is
  // higher. gone is missing because its share is revoked.
  EXPECT_EQ(rowIDs(v), (std::vector<std::string>{"own", "mine", "five", "four", "exp", "hp2", "hold"}));

  const auto* exp = rowOf(v, "exp");
  ASSERT_NE(exp, nullptr);
  EXPECT_EQ(exp->Role, "grantee");
  EXPECT_EQ(exp->GranteeReason, "expired");
  EXPECT_FALSE(exp->Openable);
  EXPECT_EQ(exp->ShareID, "s-exp");
  EXPECT_EQ(exp->OwnerEmail, "p@x");
  EXPECT_EQ(exp->ShellUser, "alice");
  EXPECT_FALSE(exp->GrantNever);
  // An expired grant still shows its end time, so the guest can see when it ran out.
  EXPECT_EQ(exp->GrantUntil, base::Time::Unix(past));
  EXPECT_EQ(exp->GuestSessionsMax, 5);
  EXPECT_FALSE(exp->Supported);  // no status
  EXPECT_TRUE(exp->Helper.empty());

  const auto* hp2 = rowOf(v, "hp2");
  ASSERT_NE(hp2, nullptr);
  EXPECT_FALSE(hp2->Openable);
  EXPECT_EQ(hp2->GranteeReason, "unavailable");
  EXPECT_TRUE(hp2->Supported);
  EXPECT_EQ(hp2->Helper, "running");
  EXPECT_TRUE(hp2->UnsupportedReason.empty());
  EXPECT_FALSE(hp2->LastError.has_value());
  EXPECT_FALSE(hp2->HelperStartedAt.has_value());
  EXPECT_TRUE(hp2->ResetReason.empty());
  EXPECT_TRUE(hp2->MinVersion.empty());
  EXPECT_TRUE(hp2->Shared.empty());

  const auto* four = rowOf(v, "four");
  ASSERT_NE(four, nullptr);
  EXPECT_TRUE(four->Openable);
  // Four guest windows are running, yet the guest is told 0. In this test the count appears only
  // on the device that has reached the limit.
  EXPECT_EQ(four->GuestSessions, 0);
  EXPECT_EQ(four->GranteeReason, "");
  EXPECT_TRUE(four->GrantNever);
  EXPECT_FALSE(four->GrantUntil.has_value());

  const auto* five = rowOf(v, "five");
  ASSERT_NE(five, nullptr);
  EXPECT_TRUE(five->Openable);
  // At the limit the row gives the count and the reason "slots_full" but stays openable; the
  // viewer already has a window there, in slot 5.
  EXPECT_EQ(five->GuestSessions, 5);
  EXPECT_EQ(five->GranteeReason, "slots_full");
  EXPECT_EQ(five->Slots[4].State, "detached");  // the viewer's own guest window

  const auto* hold = rowOf(v, "hold");
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->GranteeReason, "offline");
}

TEST(DevTermPageGuests, SharedOutAndLeftoversOfAnOwnersDevice) {
  pageWorld w;
  w.device("sh", "p", "10.168.0.1");
  // Grantee ids in reverse e-mail order: g1 is zed@x, g2 amy@x, g3 bea@x.
  w.grant("s-1", "p", "g1", "sh", "alice");
  w.grant("s-2", "p", "g2", "sh", "bob", kT0);  // ends now: expired
  w.grant("s-3", "p", "g3", "sh", "carol");
  // Puts the three shares in different states: s-3 revoked, s-1 pending, dedicated and on hold,
  // while s-2 is accepted but has ended. The revoked one must still be listed, as not bound,
  // because windows of it are running.
  w.sql("UPDATE cross_account_shares SET status = 'revoked' WHERE id = 's-3';"
        "UPDATE cross_account_shares SET status = 'pending' WHERE id = 's-1';"
        "UPDATE devterm_share_grants SET dedicated = 1, hold = 'detach' WHERE share_id = 's-1'");
  auto st = testing::runningHelper();
  // The two sessions of g3 are given with slot 4 before slot 2 to show that the list is sorted by
  // slot. The user "Bad User!" is not a valid name, so that window stays but its user is blanked.
  // The three after them must not appear under a guest at all, and the last is the owner's own
  // window.
  st.Sessions = {pageWorld::session("g3", "grantee", "s-3", 4, 1, "carol"),
                 pageWorld::session("g3", "grantee", "s-3", 2, 0, "Bad User!"),
                 pageWorld::session("g2", "grantee", "s-2", 6, 1),       // no such slot
                 pageWorld::session("g2", "grantee", "s/2", 1, 1),       // no share-id form
                 pageWorld::session("p", "grantee", "s-2", 1, 1),        // the owner's own account
                 pageWorld::session("p", "owner", "", 1, 1)};
  // The first entry is tidied: the doubled crontab appears once, the unknown rm_rf is dropped and
  // -3 becomes 0. The second has no known item left and disappears, as does the third for its
  // malformed user. The fourth is kept, but its unknown viewer gets no e-mail and its malformed
  // share id is blanked.
  st.GuestResidue = {
      protocol::DevTermGuestResidue{.User = "alice",
                                    .Viewer = "g1",
                                    .Share = "s-1",
                                    .EndedAt = base::Time::Unix(kT0 - 60),
                                    .Items = {"crontab", "crontab", "rm_rf"},
                                    .Remaining = -3},
      protocol::DevTermGuestResidue{.User = "bob", .Viewer = "g2", .Share = "s-2", .Items = {"rm_rf"}},
      protocol::DevTermGuestResidue{.User = "bad user", .Viewer = "g2", .Items = {"at"}},
      protocol::DevTermGuestResidue{.User = "dave", .Viewer = "stranger", .Share = "a/b", .Items = {"at", "linger"},
                                    .Remaining = 2}};
  w.status("sh", st);

  auto v = w.page(pageWorld::as("p"));
  const auto* row = rowOf(v, "sh");
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->Shared.size(), 3u);
  // Entries are in e-mail order, amy, bea and zed, within the bound ones first: amy and zed are
  // bound, so bea comes last although her address sorts before zed's.
  const auto& amy = row->Shared[0];
  EXPECT_EQ(amy.GranteeEmail, "amy@x");
  EXPECT_TRUE(amy.Bound);
  EXPECT_TRUE(amy.Expired);
  EXPECT_FALSE(amy.Pending);
  EXPECT_EQ(amy.User, "bob");
  EXPECT_TRUE(amy.Sessions.empty());
  const auto& zed = row->Shared[1];
  EXPECT_EQ(zed.GranteeEmail, "zed@x");
  EXPECT_TRUE(zed.Bound && zed.Pending && zed.Hold && zed.Dedicated);
  EXPECT_FALSE(zed.Expired);
  const auto& bea = row->Shared[2];
  EXPECT_EQ(bea.GranteeEmail, "bea@x");
  EXPECT_FALSE(bea.Bound);
  EXPECT_EQ(bea.ShareID, "s-3");
  EXPECT_EQ(bea.User, "carol");
  ASSERT_EQ(bea.Sessions.size(), 2u);
  EXPECT_EQ(bea.Sessions[0].Slot, 2);
  EXPECT_EQ(bea.Sessions[0].State, "detached");
  EXPECT_EQ(bea.Sessions[0].User, "");
  EXPECT_EQ(bea.Sessions[1].Slot, 4);
  EXPECT_EQ(bea.Sessions[1].State, "in_use");

  ASSERT_EQ(row->Residue.size(), 2u);
  EXPECT_EQ(row->Residue[0].User, "alice");
  EXPECT_EQ(row->Residue[0].ViewerEmail, "zed@x");
  EXPECT_EQ(row->Residue[0].ShareID, "s-1");
  EXPECT_EQ(row->Residue[0].Items, std::vector<std::string>{"crontab"});
  EXPECT_EQ(row->Residue[0].Remaining, 0);
  EXPECT_EQ(row->Residue[0].EndedAt, base::Time::Unix(kT0 - 60));
  EXPECT_EQ(row->Residue[1].User, "dave");
  EXPECT_EQ(row->Residue[1].ViewerEmail, "");  // not a grantee of the device's shares
  EXPECT_EQ(row->Residue[1].ShareID, "");
  EXPECT_EQ(row->Residue[1].Items, (std::vector<std::string>{"at", "linger"}));
  EXPECT_EQ(row->Residue[1].Remaining, 2);

  // The owner's own window is in its slot; the guests' windows are not.
  EXPECT_EQ(row->Slots[0].State, "in_use");
  // Guests hold windows 2 and 4 on this device, so an owner's page that mixed them in would show
  // those slots as taken.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(row->Slots[i].State, "empty");
}

TEST(DevTermPageNotes, RelayNamesFollowTheViewersNoteScope) {
  pageWorld w;
  // A relay is shown under the note of its host device when the viewer may see that note, and
  // otherwise under its stored name. The notes cover the edges: one plain, one of white space
  // only, which falls back to the stored name, one with spaces to trim, and one on a detached
  // device, which is not used.
  w.device("mh", "m", "10.168.0.1", "linux", "v2.42.0", base::Duration{0}, "m's box");
  w.device("sp", "m", "10.168.0.2", "linux", "v2.42.0", base::Duration{0}, " \t ");
  w.device("ph", "p", "10.168.0.3", "linux", "v2.42.0", base::Duration{0}, "  p's box ");
  w.device("pd", "p", "10.168.0.4", "linux", "v2.42.0", base::Duration{0}, "p's detached box");
  w.sql("UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'pd'");
  w.relay("r-m", "Relay M", "active");
  w.relay("r-s", "Relay S", "active");
  w.relay("r-p", "Relay P", "active");
  w.relay("r-d", "Relay D", "active");
  w.relay("r-x", "Relay X", "pending");
  w.relayHost("mh", "r-m");
  w.relayHost("sp", "r-s");
  w.relayHost("ph", "r-p");
  w.relayHost("pd", "r-d");

  // Collects the names that the whole page gives, keyed by relay id. Only active relays are listed
  // there, so the pending r-x is absent from these maps.
  auto names = [&](const rbac::Subject& who) {
    std::map<std::string, std::string> out;
    for (const auto& r : w.page(who).Relays) out[r.RelayID] = r.Name;
    return out;
  };
  // Resolves one relay by itself, with its own reader and a freshly read note scope. It is
  // compared with names() below so that the page and the single look-up do not drift apart.
  auto displayed = [&](const rbac::Subject& who, const std::string& relayID) {
    storeDevTermRelayNameReader reader(*w.st);
    auto relay = w.st->GetDevTermRelay(bg, relayID);
    EXPECT_TRUE(relay.has_value());
    return devTermRelayDisplayNameOf(bg, reader, viewerNoteScope(*w.svc, bg, who), *relay);
  };
  using names_t = std::map<std::string, std::string>;
  const names_t own{{"r-m", "m's box"}, {"r-s", "Relay S"}, {"r-p", "Relay P"}, {"r-d", "Relay D"}};
  // Only r-p differs from the narrower map. Seeing all notes does not help r-s, whose note is
  // blank, or r-d, whose host is detached.
  const names_t widened{{"r-m", "m's box"}, {"r-s", "Relay S"}, {"r-p", "p's box"}, {"r-d", "Relay D"}};
  EXPECT_EQ(names(pageWorld::as("m")), own);
  EXPECT_EQ(displayed(pageWorld::as("m"), "r-p"), "Relay P");
  EXPECT_EQ(names(pageWorld::as("o", true)), widened);
  EXPECT_EQ(displayed(pageWorld::as("o", true), "r-p"), "p's box");
  EXPECT_EQ(displayed(pageWorld::as("o", true), "r-x"), "Relay X");  // no host

  // A grant of one of p's devices to m widens m's scope to p's notes while
  // it is in force.
  w.device("pg", "p", "10.168.0.5");
  w.grant("s-pg", "p", "m", "pg", "alice", kT0 + 60);
  EXPECT_EQ(names(pageWorld::as("m")), widened);
  EXPECT_EQ(displayed(pageWorld::as("m"), "r-p"), "p's box");
  // The end is exclusive: at exactly kT0 + 60 the grant no longer counts. Device pg was last seen
  // 60 seconds earlier, still within the 120-second threshold, so the change comes from the grant
  // and not from the device going offline.
  w.now = base::Time::Unix(kT0 + 60);  // the grant ended
  EXPECT_EQ(names(pageWorld::as("m")), own);
  EXPECT_EQ(displayed(pageWorld::as("m"), "r-p"), "Relay P");

  // Without readable guest rows a member keeps his own notes.
  w.sql("ALTER TABLE devterm_share_grants RENAME TO grants_stored;"
        "CREATE VIEW devterm_share_grants AS SELECT share_id, device_id, grantee_account_id, "
        "json('unreadable') AS shell_user, never, duration_sec, until_unix, since_unix, dedicated, "
        "owner_user_ack, hold, rev, expire_audited_at, updated_at, updated_by FROM grants_stored");
  // Only the single look-up is tried here. The page would end with "list share grants failed" on
  // such rows, as the failure test shows, while the name look-up goes on with the viewer's own
  // notes.
  EXPECT_EQ(displayed(pageWorld::as("m"), "r-m"), "m's box");
  EXPECT_EQ(displayed(pageWorld::as("m"), "r-p"), "Relay P");
}

TEST(DevTermPageNotes, ScopeCountsOnlyGrantsInForce) {
  store::DevTermShareGrant grant{.ShareID = "s1", .DeviceID = "d", .GranteeAccountID = "m", .ShellUser = "alice"};
  const DevTermDecision inForce{.Allowed = true, .Role = "grantee", .ShareID = "s1", .User = "alice"};
  struct Case {
    std::string name;
    DevTermDecision dec;
    bool widens;
  };
  // Copies the decision that is in force and changes one field, so each case differs from the
  // grant in one respect and a wrong result points at that comparison.
  auto with = [&](auto change) {
    auto d = inForce;
    change(d);
    return d;
  };
  for (const auto& c : std::vector<Case>{
           {"in force", inForce, true},
           {"another share", with([](auto& d) { d.ShareID = "s2"; }), false},
           {"another user", with([](auto& d) { d.User = "bob"; }), false},
           {"owner role", with([](auto& d) { d.Role = "owner"; }), false},
           {"refused", DevTermDecision{.Deny = "grant_on_hold"}, false}}) {
    SCOPED_TRACE(c.name);
    protocol::Device dev;
    dev.ID = "d";
    dev.AccountID = "p";
    auto scope = devTermViewerNoteScope(pageWorld::as("m"), {devTermGuest{.dev = dev, .grant = grant, .dec = c.dec}});
    EXPECT_FALSE(scope.All);
    EXPECT_TRUE(scope.visible("m"));
    // Account p becomes visible only if the decision is allowed in the grantee role and names the
    // same share and user as the grant. The viewer's own account stays visible in each case, and
    // an empty account id does not match.
    EXPECT_EQ(scope.visible("p"), c.widens);
    EXPECT_FALSE(scope.visible(""));
  }
  // The console owner needs no guest rows: the list is empty and an arbitrary account is still
  // visible.
  EXPECT_TRUE(devTermViewerNoteScope(pageWorld::as("o", true), {}).visible("anyone"));
}

TEST(DevTermPageFailures, EachReadEndsTheCallWithItsMessage) {
  // A view over the table whose column reads as malformed JSON, for the
  // rows where `when` holds.
  auto poison = [](const std::string& table, const std::string& cols, const std::string& col,
                   const std::string& when = "1") {
    std::string list = cols;
    const std::string bad = "CASE WHEN " + when + " THEN json('x') ELSE " + col + " END AS " + col;
    // Replaces the first match of col in the list, so cols must not hold an earlier name that
    // contains it; "relay_id, name" works for "name". The alias in bad keeps the column name, so
    // the reader's query still compiles and fails only when a row is read.
    list.replace(list.find(col), col.size(), bad);
    return "ALTER TABLE " + table + " RENAME TO " + table + "_stored; CREATE VIEW " + table + " AS SELECT " + list +
           " FROM " + table + "_stored";
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string msg;
  };
  // Where no view is used, a stored value is one the reader cannot take: 'On' with a capital, or
  // 'yesterday' and 'never' for a time. The two device cases spoil the same column, on the relay's
  // host and on the viewer's own device, and the message tells which read failed.
  const std::vector<Case> cases = {
      {"mode", "UPDATE coord_settings SET value = 'On' WHERE key = 'devterm_mode'", "设备终端开关读取失败"},
      {"capabilities", poison("account_capabilities", "account_id, capability", "capability"),
       "capability load failed"},
      {"relays",
       poison("devterm_relays",
              "relay_id, name, entry_origin, is_default, state, wg_public_key, virtual_ip, static_endpoint, "
              "home_region_id, cert_serial, cert_expires_at, created_at, updated_at, last_seen_at, enroll_remote",
              "name"),
       "list relays failed"},
      {"relay hosts", "DELETE FROM devterm_relay_hosts; INSERT INTO devterm_relay_hosts (device_id, relay_id, "
                      "created_at, updated_at) VALUES ('ph', 'r-a', 'yesterday', 'yesterday')",
       "list relay hosts failed"},
      {"relay host device", "UPDATE devices SET last_seen_at = 'never' WHERE id = 'ph'",
       "read relay host device failed"},
      {"own devices", "UPDATE devices SET last_seen_at = 'never' WHERE id = 'own'", "list devices failed"},
      {"remarks", poison("devterm_slot_remarks", "device_id, viewer_account_id, slot, remark, updated_at, updated_by",
                         "remark"),
       "read slot remarks failed"},
      {"status", poison("devterm_status", "device_id, reported_at, content_hash, body", "body"), "read status failed"},
      {"slot relays",
       poison("devterm_slot_relays", "device_id, viewer_account_id, slot, sid, relay_id, seen_at", "relay_id"),
       "read slot relays failed"},
      {"end requests",
       poison("diag_requests",
              "id, account_id, device_id, action, params, status, created_by, created_at, delivered_at, expires_at",
              "params"),
       "list end requests failed"},
      {"share grants of the viewer",
       poison("devterm_share_grants",
              "share_id, device_id, grantee_account_id, shell_user, never, duration_sec, until_unix, since_unix, "
              "dedicated, owner_user_ack, hold, rev, expire_audited_at, updated_at, updated_by",
              "shell_user"),
       "list share grants failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, since a case may rename tables. The rows below give each read
    // something to fetch: a poisoned view over an empty table would raise no error.
    pageWorld w;
    w.device("own", "m", "10.168.0.1");
    w.device("ph", "p", "10.168.0.2");
    w.device("pg", "p", "10.168.0.3");
    w.grant("s-pg", "p", "m", "pg", "alice");
    w.relay("r-a", "A", "active");
    w.relayHost("ph", "r-a");
    w.status("own", testing::runningHelper());
    ASSERT_TRUE(w.st->UpsertDevTermSlotRelay(bg, store::DevTermSlotRelay{.DeviceID = "own",
                                                                         .ViewerAccountID = "m",
                                                                         .Slot = 1,
                                                                         .SID = "sid",
                                                                         .RelayID = "r-a",
                                                                         .SeenAt = w.now})
                    .has_value());
    ASSERT_TRUE(w.st->SetDevTermSlotRemark(bg, "own", "m", 1, "x", "m", w.now).has_value());
    w.endRequest("e1", "own", R"({"viewer":"m","slot":1,"reason":"x"})");
    // Comes last because the fixtures write to tables that this may turn into views, and a plain
    // view takes no inserts.
    w.sql(c.sql);
    auto got = w.call(pageWorld::as("m"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(CodeOf(got.error()), "internal") << got.error().Text();
    EXPECT_EQ(msgOf(got.error()), c.msg) << got.error().Text();
  }

  pageWorld w;
  // Services built with a clock and no store. The page must answer with an internal error that
  // names the missing dependency, before it touches any data.
  auto bare = New(Deps{.Now = [&] { return w.now; }});
  auto got = bare->Query.DeviceTerminals(bg, pageWorld::as("m"), Scope{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), "internal");
  EXPECT_EQ(msgOf(got.error()), "coordsvc: Deps.Reader is not wired");
}

TEST(DevTermPageRelays, OnlineBoundaryAndMinimumVersions) {
  store::DevTermRelay r;
  const base::Time now = base::Time::Unix(kT0);
  // A relay without a last-seen time is offline. The lines after it fix the edge as inclusive:
  // exactly one window old is online, one nanosecond more is not.
  EXPECT_FALSE(relayOnline(r, now));
  r.LastSeenAt = now.Add(-kRelayOnlineWindow);
  EXPECT_TRUE(relayOnline(r, now));
  r.LastSeenAt = now.Add(-kRelayOnlineWindow - std::chrono::nanoseconds(1));
  EXPECT_FALSE(relayOnline(r, now));
  r.LastSeenAt = now.Add(std::chrono::seconds(5));  // a clock ahead of ours
  EXPECT_TRUE(relayOnline(r, now));
  EXPECT_EQ(devTermMinVersionFor("windows"), "v999.0.0");
  EXPECT_EQ(devTermMinVersionFor("linux"), "v2.42.0");
  // An empty system name gets the same minimum as linux, so a device that has not reported its
  // system is not held to the windows value.
  EXPECT_EQ(devTermMinVersionFor(""), "v2.42.0");
}

}  // namespace
}  // namespace coordsvc
