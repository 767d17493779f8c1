// The device-terminal access decision as one table of fixtures (each case
// on its own copy of a migrated database), the device lookup around it,
// and the guest and shell-user helpers.
#include "internal/coordsvc/devterm/devterm_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using base::testing::bg;
// Checks the access decision against a real migrated store, then the helpers on hand-built
// statuses and a fake settings reader. The world fixture starts from a state in which both owner
// and guest are allowed; a case changes one thing through SQL, the clock or the device record, and
// compares the entire decision, so a stray field on a refusal fails too. The clock starts at kT0
// and the guest's grant ends at kEnd, an hour later. The helper tests need no store and
// concentrate on boundaries: five guest sessions, incomplete user lists and invalid names.
constexpr std::int64_t kT0 = 1'790'000'000;
constexpr std::int64_t kEnd = kT0 + 3600;

// Owner o with linux device d, grantee g holding an accepted single-device
// share s1 of d with a grant for "alice" until kEnd, and x, an account
// without any share. o and g hold the terminal capability; the switch is on.
struct world {
  // Declared first and so destroyed last, after the store and the services that use the directory.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;
  // The service clock reads this field on each call, so a case moves time by assigning to it.
  base::Time now = base::Time::Unix(kT0);
  // A copy taken once by the constructor. SQL on the devices table does not reach it, so cases
  // about the device record itself edit this field instead.
  protocol::Device dev;

  world() {
    st = store::testing::OpenMigratedCopy(dir);
    // The lambda captures this, so a world must stay where it was built; copying or moving one
    // would leave the service reading the old object's clock.
    svc = New(Deps{.Store = st, .Now = [this] { return now; }});
    // x holds the capability but has no share, so its refusal can come only from the missing
    // grant. The grant's since value, 1700, is arbitrary and just has to come back unchanged in
    // Since.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
        "('g', 'g@x', 'h', '2026-01-01T00:00:00Z'), ('x', 'x@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO account_capabilities (account_id, capability) VALUES ('o', 'terminal.use@self'), "
        "('g', 'terminal.use@self'), ('x', 'terminal.use@self');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
        "VALUES ('d', 'o', 'h', 'linux', 'pk', '100.64.0.2', '2026-01-01T00:00:00Z');"
        "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES ('s1', 'o', 'g', 'd', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
        "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
        "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) "
        "VALUES ('s1', 'd', 'g', 'alice', 0, 3600, " + std::to_string(kEnd) + ", 1700, 1, 5, '2026-01-01T00:00:00Z')");
    dev = st->GetDevice(bg, "d").value();
  }
  ~world() {
    // The services hold the store too, so they go first and the store is closed with nothing left
    // running on it.
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
  // Passes the fixture's own device record straight to Authorize, skipping the device lookup;
  // DeviceLookupWithTheDecision covers that step.
  DevTermDecision as(const std::string& viewer) {
    return svc->DevTerm.Authorize(bg, rbac::Subject{.AccountID = viewer, .IsOwner = false, .Caps = {}}, dev);
  }
};

const DevTermDecision kOwner{.Allowed = true, .Role = "owner"};
// Matches the grant row inserted by world; cases that alter the grant's term start from a copy of
// this value.
const DevTermDecision kGuest{.Allowed = true, .Role = "grantee", .ShareID = "s1", .User = "alice", .Never = false,
                             .Until = kEnd, .Since = 1700, .Dedicated = true};
// Leaves every other field at its default, so the comparison also proves that a refusal carries no
// role, share or user.
DevTermDecision denied(std::string reason) { return DevTermDecision{.Deny = std::move(reason)}; }

// Each row breaks one condition and names the reason expected for it. Rows that break the same
// thing for owner and guest show how the reason changes: switching off gives "disabled" to the
// owner and "owner_ineligible" to the guest.
TEST(DevTermAuthorize, EachReasonInItsPlace) {
  struct Case {
    std::string name;
    std::string viewer;
    std::function<void(world&)> setup;
    DevTermDecision want;
  };
  // Captures the text by value, because the setup runs long after the argument is gone.
  auto sql = [](std::string text) { return [text](world& w) { w.sql(text); }; };
  auto none = [](world&) {};
  // The owner's capability read fails while the guest's succeeds.
  auto ownerCapsUnreadable = sql(
      "ALTER TABLE account_capabilities RENAME TO caps_stored;"
      "CREATE VIEW account_capabilities AS SELECT account_id, "
      "CASE WHEN account_id = 'o' THEN json('unreadable') ELSE capability END AS capability FROM caps_stored");
  // Some rows depend on details. The switch value "On" must fail as unreadable, since treating it
  // as merely not "on" would give "disabled". Listing only the guest in the pilot does not help,
  // because the pilot is checked for the owner's account and the device. At kEnd the grant is
  // over, one second earlier it is not. The json('unreadable') views make SQLite raise an error
  // when the row is read, which is how a failed lookup is produced.
  const std::vector<Case> cases = {
      {"owner", "o", none, kOwner},
      {"owner, console-owner flag plays no part: no capability", "o",
       sql("DELETE FROM account_capabilities WHERE account_id = 'o'"), denied("no_capability")},
      {"grantee", "g", none, kGuest},
      {"never-ending grant", "g", sql("UPDATE devterm_share_grants SET never = 1, duration_sec = 0, until_unix = NULL"),
       [] { auto d = kGuest; d.Never = true; d.Until = 0; return d; }()},
      {"no device id", "o", [](world& w) { w.dev.ID.clear(); }, denied("not_found")},
      {"detached device, owner", "o", [](world& w) { w.dev.DetachedAt = w.now; }, denied("not_found")},
      {"no viewer", "", none, denied("not_owner")},
      {"switch off, owner", "o", sql("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'"),
       denied("disabled")},
      {"pilot with the device listed", "o",
       sql("UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode';"
           "INSERT INTO coord_settings VALUES ('devterm_pilot', '{\"accounts\":[\"\"],\"devices\":[\"d\"]}', '2026-01-01T00:00:00Z')"),
       kOwner},
      {"pilot with empty entries only", "o",
       sql("UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode';"
           "INSERT INTO coord_settings VALUES ('devterm_pilot', '{\"accounts\":[\"\"],\"devices\":[\"\"]}', '2026-01-01T00:00:00Z')"),
       denied("disabled")},
      {"pilot with only the guest listed", "g",
       sql("UPDATE coord_settings SET value = 'pilot' WHERE key = 'devterm_mode';"
           "INSERT INTO coord_settings VALUES ('devterm_pilot', '{\"accounts\":[\"g\"],\"devices\":[]}', '2026-01-01T00:00:00Z')"),
       denied("owner_ineligible")},
      {"suspended", "o",
       [](world& w) { ASSERT_TRUE(w.st->SetDeviceSuspended(bg, "d", true, "admin@x").has_value()); },
       denied("suspended")},
      {"switch unreadable, owner", "o", sql("UPDATE coord_settings SET value = 'On' WHERE key = 'devterm_mode'"),
       denied("lookup_failed")},
      {"no grant", "x", none, denied("no_grant")},
      {"share revoked", "g", sql("UPDATE cross_account_shares SET status = 'revoked'"), denied("not_shared")},
      {"share lost the marker", "g", sql("UPDATE cross_account_shares SET caps = '[\"share.terminal\"]'"),
       denied("not_shared")},
      {"share of another device", "g",
       sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
           "VALUES ('d2', 'o', 'h', 'linux', 'pk2', '100.64.0.3', '2026-01-01T00:00:00Z');"
           "UPDATE cross_account_shares SET owner_device_id = 'd2'"),
       denied("not_shared")},
      {"share of another owner", "g", sql("UPDATE cross_account_shares SET owner_account_id = 'x'"),
       denied("not_shared")},
      {"grant on hold", "g", sql("UPDATE devterm_share_grants SET hold = 'detach'"), denied("grant_on_hold")},
      {"grant at its end", "g", [](world& w) { w.now = base::Time::Unix(kEnd); }, denied("grant_expired")},
      {"grant a second before its end", "g", [](world& w) { w.now = base::Time::Unix(kEnd - 1); }, kGuest},
      {"timed grant without an end", "g", sql("UPDATE devterm_share_grants SET until_unix = NULL"),
       denied("grant_expired")},
      {"guest without the capability", "g", sql("DELETE FROM account_capabilities WHERE account_id = 'g'"),
       denied("grantee_no_capability")},
      {"switch off, guest", "g", sql("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'"),
       denied("owner_ineligible")},
      {"owner suspended, guest", "g",
       [](world& w) { ASSERT_TRUE(w.st->SetDeviceSuspended(bg, "d", true, "admin@x").has_value()); },
       denied("owner_ineligible")},
      {"owner's capability read fails, guest", "g", ownerCapsUnreadable, denied("lookup_failed")},
      {"grant lookup fails", "g",
       sql("ALTER TABLE devterm_share_grants RENAME TO grants_stored;"
           "CREATE VIEW devterm_share_grants AS SELECT share_id, device_id, grantee_account_id, "
           "json('unreadable') AS shell_user, never, duration_sec, until_unix, since_unix, dedicated, "
           "owner_user_ack, hold, rev, expire_audited_at, updated_at, updated_by FROM grants_stored"),
       denied("lookup_failed")},
  };
  for (const auto& c : cases) {
    // A new world for each case, since setups rename tables and change rows in ways the next case
    // must not see.
    world w;
    c.setup(w);
    EXPECT_EQ(w.as(c.viewer), c.want) << c.name;
  }
  // Covers both halves of the shell-user check: "daemon", "_x" and "systemd-x" are system
  // accounts, while "bad user" is not a valid name. Either way the guest sees the same reason as
  // with no grant at all.
  for (const std::string user : {"daemon", "_x", "systemd-x", "123", "root", "bad user"}) {
    world w;
    w.sql("UPDATE devterm_share_grants SET shell_user = '" + user + "'");
    EXPECT_EQ(w.as("g"), denied("no_grant")) << user;
  }
}

TEST(DevTermAuthorize, DeviceLookupWithTheDecision) {
  world w;
  const rbac::Subject owner{.AccountID = "o", .IsOwner = false, .Caps = {}};
  // IsOwner is set on purpose: the flag gives no access to a device of another account.
  const rbac::Subject other{.AccountID = "x", .IsOwner = true, .Caps = {}};
  auto ok = w.svc->DevTerm.authorizeDeviceDecision(bg, owner, "d");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Device.ID, "d");
  EXPECT_EQ(ok->Decision, kOwner);
  EXPECT_EQ(w.svc->DevTerm.authorizeDevice(bg, owner, "d").value().ID, "d");
  // An unknown device and a refused one must give the same code and message, so that a caller
  // cannot probe which ids exist.
  for (const auto& [who, id] : std::vector<std::pair<rbac::Subject, std::string>>{{owner, "nope"}, {other, "d"}}) {
    auto r = w.svc->DevTerm.authorizeDeviceDecision(bg, who, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(CodeOf(r.error()), "devterm_denied");
    EXPECT_EQ(AsError(r.error())->Msg, "无权打开这台设备的设备终端");
  }
  // SQL is enough here, unlike in the table above, because authorizeDeviceDecision reads the
  // device from the store again.
  w.sql("UPDATE devices SET detached_at = '2026-01-01T00:00:00Z'");
  EXPECT_EQ(CodeOf(w.svc->DevTerm.authorizeDeviceDecision(bg, owner, "d").error()), "devterm_denied");
}

TEST(DevTermGuestHelpers, SlotsFullAtFiveGuestSessions) {
  // Builds one owner session plus the given number of guests, so a helper that counted the owner
  // would be off by one. With ownViewer set, the last guest is replaced rather than added:
  // status(5, "g", 3) still has five guests, the last being g on share "sg", slot 3. Callers
  // naming ownViewer need at least one guest, or the owner session would be replaced.
  auto status = [](int guests, std::string ownViewer = "", std::int64_t ownSlot = 0) {
    protocol::DevTermStatus s;
    s.Sessions.push_back({.Viewer = "o", .Role = "owner", .Slot = 1});
    for (int i = 0; i < guests; ++i) {
      s.Sessions.push_back({.Viewer = "v" + std::to_string(i), .Role = "grantee", .Share = "s" + std::to_string(i),
                            .Slot = 1});
    }
    if (!ownViewer.empty()) s.Sessions.back() = {.Viewer = ownViewer, .Role = "grantee", .Share = "sg", .Slot = ownSlot};
    return s;
  };
  struct Case {
    std::string name;
    bool known, online;
    std::int64_t slot;
    protocol::DevTermStatus st;
    bool want;
  };
  // The calls all ask for viewer g on share "sg". Slot 3 is free because that window is g's own;
  // slot 2 is not. The last two rows have five guests and still report free slots, as an offline
  // or unknown status is not evidence.
  for (const auto& c : std::vector<Case>{
           {"four guests", true, true, 0, status(4), false},
           {"five guests, slot 0", true, true, 0, status(5), true},
           {"five guests, another slot", true, true, 2, status(5, "g", 3), true},
           {"five guests, the guest's own window", true, true, 3, status(5, "g", 3), false},
           {"offline", true, false, 0, status(5), false},
           {"status unknown", false, true, 0, status(5), false},
       }) {
    EXPECT_EQ(devTermGuestSlotsFull(c.known, c.online, "g", "sg", c.slot, c.st), c.want) << c.name;
  }
  EXPECT_EQ(devTermGuestSessionCount(status(5)), 5);
}

TEST(DevTermGuestHelpers, UserExcludedOnlyByACompleteList) {
  protocol::DevTermStatus st;
  // One entry for each reason to drop a name: system accounts by name and by prefix, a duplicate
  // and an invalid name. Only alice and bob remain, in their reported order.
  st.EligibleUsers = {"alice", "root", "daemon", "_svc", "bob", "alice", "bad name"};
  auto eligible = devTermEligibleUsers(st);
  EXPECT_EQ(eligible.Users, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_FALSE(eligible.Truncated);
  EXPECT_TRUE(devTermGuestUserExcluded(true, true, "carol", st));
  EXPECT_FALSE(devTermGuestUserExcluded(true, true, "bob", st));
  EXPECT_FALSE(devTermGuestUserExcluded(true, false, "carol", st));
  EXPECT_FALSE(devTermGuestUserExcluded(false, true, "carol", st));

  // Two ways for a list to be incomplete: the device says so, or cleaning cuts it. In both,
  // carol's absence must not exclude her.
  auto truncated = st;
  truncated.EligibleTruncated = true;
  EXPECT_TRUE(devTermEligibleUsers(truncated).Truncated);
  EXPECT_FALSE(devTermGuestUserExcluded(true, true, "carol", truncated));
  protocol::DevTermStatus many;
  // Forty valid, distinct names, so it is the limit of 32 that cuts the list and not the dropping
  // of bad entries.
  for (int i = 0; i < 40; ++i) many.EligibleUsers.push_back("u" + std::to_string(i));
  EXPECT_TRUE(devTermEligibleUsers(many).Truncated);
  EXPECT_FALSE(devTermGuestUserExcluded(true, true, "carol", many));
  // The device did report a user, but nothing is left after cleaning, and an empty list excludes
  // nobody.
  protocol::DevTermStatus onlySystem;
  onlySystem.EligibleUsers = {"daemon"};
  EXPECT_FALSE(devTermGuestUserExcluded(true, true, "carol", onlySystem));  // empty after cleaning
}

// Stands in for the stored settings. It records the device id of each read, so a test can prove
// that none took place; err, when set, takes precedence over owner.
class fakeSettings final : public devTermSettingsGetter {
 public:
  base::Result<store::DevTermDeviceSettings> GetDevTermDeviceSettings(const base::Context&,
                                                                      std::string_view id) override {
    reads.emplace_back(id);
    if (err) return base::Fail(*err);
    return store::DevTermDeviceSettings{.DeviceID = std::string(id), .OwnerUser = owner};
  }
  std::string owner;
  std::optional<base::Error> err;
  std::vector<std::string> reads;
};

TEST(DevTermShellUsers, DefaultUserAndTheOwnersChoice) {
  protocol::DevTermStatus st;
  // Different names in the two fields show which one each system uses.
  st.ConsoleUser = "mac";
  st.EffectiveOwnerUser = "lin";
  EXPECT_EQ(devTermDefaultUser("darwin", st), "mac");
  EXPECT_EQ(devTermDefaultUser("windows", st), "mac");
  EXPECT_EQ(devTermDefaultUser("linux", st), "lin");
  // A leading dash makes the name invalid, and an invalid default becomes empty instead of being
  // passed on.
  st.EffectiveOwnerUser = "-bad";
  EXPECT_EQ(devTermDefaultUser("linux", st), "");

  protocol::Device d;
  d.ID = "d";
  d.OS = "darwin";
  fakeSettings fs;
  // Set although the device is not Linux yet: the empty OwnerUser below then shows that the choice
  // is ignored there, not that it was missing.
  fs.owner = "alice";
  auto mac = devTermOwnerDefaultsOf(bg, fs, d, st);
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac->DefaultUser, "mac");
  EXPECT_EQ(mac->OwnerUser, "");
  EXPECT_TRUE(fs.reads.empty()) << "no settings read off Linux";

  d.OS = "linux";
  // Restores a valid default, because the Linux checks below expect "lin" again.
  st.EffectiveOwnerUser = "lin";
  EXPECT_EQ(devTermOwnerDefaultsOf(bg, fs, d, st).value().OwnerUser, "alice");
  // A stored "root" is dropped as a choice, without an error.
  fs.owner = "root";
  EXPECT_EQ(devTermOwnerDefaultsOf(bg, fs, d, st).value().OwnerUser, "");
  // Having no settings row is normal: the default user still comes back and the owner's choice is
  // empty.
  fs.err = store::ErrNotFound;
  auto none = devTermOwnerDefaultsOf(bg, fs, d, st);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->DefaultUser, "lin");
  EXPECT_EQ(none->OwnerUser, "");
  const base::Error broken("settings broken");
  fs.err = broken;
  auto bad = devTermOwnerDefaultsOf(bg, fs, d, st);
  ASSERT_FALSE(bad.has_value());
  // The caller must get the very error the reader returned, not a wrapped or replaced one.
  EXPECT_TRUE(bad.error().SameAs(broken));
}

TEST(DevTermShellUsers, SystemAccounts) {
  for (const auto* n : {"root", "toor", "www-data", "nfsnobody", "chrony", "_apt", "systemd-network"}) {
    EXPECT_TRUE(devTermSystemAccount(n)) << n;
  }
  // Near misses: "systemd" lacks the dash, "rooter" only begins with a listed name, and "x_" has
  // its underscore at the end.
  for (const auto* n : {"alice", "systemd", "rooter", "x_"}) EXPECT_FALSE(devTermSystemAccount(n)) << n;
}

}  // namespace
}  // namespace coordsvc
