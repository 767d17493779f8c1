/*
 * Runs the share operations against a migrated SQLite store on a real file and checks both the
 * returned results and the raw columns. ShareWorld supplies the accounts, the devices and short
 * helpers, and SharesTest builds a new one for each test. Tests bring a share into a state through
 * the public operations, in the order the life cycle demands, and use plain SQL for states those
 * operations do not write, such as device-terminal grants, unreadable capability text or an empty
 * device id. Besides the state changes they cover slot reuse, listing order, reads during an open
 * write, grant revisions and the capability text helpers.
 */
#include "internal/store/shares.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <tuple>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;
using Strings = std::vector<std::string>;

using base::testing::bg;

// A store on a real file with accounts own, gr, gr2 and devices d1, d2 of
// own and e1 of gr, written as plain SQL.
struct ShareWorld {
  // A separate void function because ASSERT macros can only be used where the function returns
  // nothing, which rules out a constructor. It must run before any other helper, since s_ is null
  // until then.
  void init() {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
    for (const char* a : {"own", "gr", "gr2"}) {
      Script(st(), fmt::format("INSERT INTO accounts (id, email, password_hash, created_at) "
                               "VALUES ('{0}', '{0}@example.com', 'h', '2026-01-01T00:00:00Z')",
                               a));
    }
    device("d1", "own");
    device("d2", "own");
    device("e1", "gr");
  }
  // Every text column is derived from the id so that two devices never share a value: device("d3",
  // "own") stores h-d3, k-d3 and ip-d3.
  void device(const std::string& id, const std::string& account) {
    Script(st(), fmt::format("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                             "VALUES ('{0}', '{1}', 'h-{0}', 'linux', 'k-{0}', 'ip-{0}', '2026-01-01T00:00:00Z')",
                             id, account));
  }
  sqliteStore& st() { return *s_; }

  // Invites from account own and hands back the raw result, so that tests can examine failures
  // too. An empty device means the whole account, and both timestamps start out equal.
  base::Result<void> create(const std::string& id, const std::string& device, const std::string& grantee = "gr",
                            Strings caps = {}, const std::string& created = "2026-03-01T10:00:00Z") {
    auto t = parseAnyTime(created);
    EXPECT_TRUE(t.has_value());
    return st().CreateShare(bg, CrossAccountShareRow{.ID = id,
                                                     .OwnerAccountID = "own",
                                                     .GranteeAccountID = grantee,
                                                     .OwnerDeviceID = device,
                                                     .Status = "pending",
                                                     .CreatedAt = *t,
                                                     .UpdatedAt = *t,
                                                     .Caps = std::move(caps)});
  }
  // For setup steps where a failure is not the point of the test. All shares made here carry the
  // same default creation time, so between them only insertion order counts.
  void mustCreate(const std::string& id, const std::string& device, const std::string& grantee = "gr",
                  Strings caps = {}) {
    auto r = create(id, device, grantee, std::move(caps));
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().Text();
  }
  // Passes 0 as the expected revision, so it works only for a share that has no device-terminal
  // grant row.
  void accept(const std::string& id, const std::string& grantee = "gr") {
    auto r = st().AcceptShareWithDevTermRev(bg, id, grantee, 0, base::Time::Now());
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().Text();
  }
  // An error comes back in angle brackets, for example "<store: not found>", so it can never be
  // mistaken for a real status and a test can compare either outcome as text.
  std::string status(const std::string& id) {
    auto s = st().GetShare(bg, id);
    return s ? s->Status : "<" + s.error().Text() + ">";
  }

  // Declared before s_ on purpose: members are destroyed in reverse order, so this object's hold
  // on the store is released before the directory goes away.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

// googletest constructs a new fixture object for every test, so no rows carry over from one test
// to the next.
class SharesTest : public ::testing::Test, public ShareWorld {
 protected:
  void SetUp() override { init(); }
};

// Each case brings share "s1" into some state and then invites the same grantee again. The second
// insert shows whether the (scope, grantee) slot, or the id, is still taken.
TEST_F(SharesTest, SlotsAndDuplicates) {
  struct Case {
    std::string name;
    // Receives the world as an argument because each case runs on a store of its own and not on
    // the fixture's.
    std::function<void(ShareWorld&)> before;  // leaves share "s1" in some state
    std::string newID, newDevice;
    bool duplicate;
  };
  // The cases capture this by reference, so it has to be declared before them and outlive them. A
  // failed assertion returns from this lambda only.
  auto ok = [](const base::Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().Text(); };
  const std::vector<Case> cases = {
      {"device and whole account are different slots", [](ShareWorld& t) { t.mustCreate("s1", "d1"); }, "s2", "",
       false},
      {"second whole-account invitation", [](ShareWorld& t) { t.mustCreate("s1", ""); }, "s2", "", true},
      {"second invitation for the device", [](ShareWorld& t) { t.mustCreate("s1", "d1"); }, "s2", "d1", true},
      {"other device is another slot", [](ShareWorld& t) { t.mustCreate("s1", "d1"); }, "s2", "d2", false},
      {"same id", [](ShareWorld& t) { t.mustCreate("s1", "d1"); }, "s1", "d2", true},
      {"accepted holds the slot",
       [](ShareWorld& t) {
         t.mustCreate("s1", "");
         t.accept("s1");
       },
       "s2", "", true},
      {"declined holds the slot for good",
       [&](ShareWorld& t) {
         t.mustCreate("s1", "");
         ok(t.st().DeclineShare(bg, "s1", "gr"));
       },
       "s2", "", true},
      {"left holds the slot for good",
       [&](ShareWorld& t) {
         t.mustCreate("s1", "d1");
         t.accept("s1");
         ok(t.st().LeaveShare(bg, "s1", "gr"));
       },
       "s2", "d1", true},
      {"revoked after acceptance, not yet dismissed",
       [&](ShareWorld& t) {
         // Acceptance comes first so that this is a true revocation. Revoking a pending share
         // would mark it withdrawn, which follows another rule further down.
         t.mustCreate("s1", "");
         t.accept("s1");
         ok(t.st().RevokeShare(bg, "s1", "own"));
       },
       "s2", "", true},
      {"revoked after acceptance and dismissed by the owner frees the slot",
       [&](ShareWorld& t) {
         t.mustCreate("s1", "");
         t.accept("s1");
         ok(t.st().RevokeShare(bg, "s1", "own"));
         // The one route in this table that frees a slot: accepted, then revoked, then dismissed
         // by the owner. The order matters because a dismissal is refused until the share is
         // revoked.
         ok(t.st().DismissShare(bg, "s1", "own"));
       },
       "s2", "", false},
      {"the grantee's dismissal does not free it",
       [&](ShareWorld& t) {
         t.mustCreate("s1", "d1");
         t.accept("s1");
         ok(t.st().RevokeShare(bg, "s1", "own"));
         ok(t.st().DismissShare(bg, "s1", "gr"));
       },
       "s2", "d1", true},
      {"withdrawn invitation holds its slot even after dismissal",
       [&](ShareWorld& t) {
         // No acceptance here, so the revocation counts as a withdrawal. The same owner dismissal
         // that frees the slot of a once accepted share leaves this one held.
         t.mustCreate("s1", "");
         ok(t.st().RevokeShare(bg, "s1", "own"));
         ok(t.st().DismissShare(bg, "s1", "own"));
       },
       "s2", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for every case, because they all reuse the id "s1" and the same grantee and
    // would otherwise collide with each other.
    ShareWorld t;
    t.init();
    c.before(t);
    // The grantee defaults to gr, the same as for s1, so only the id and the device decide whether
    // the two shares clash.
    auto r = t.create(c.newID, c.newDevice);
    if (c.duplicate) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrDuplicate));
      EXPECT_EQ(r.error().Text(), "store: duplicate");  // returned bare
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
  }
}

TEST_F(SharesTest, CreateFailuresAndStoredForm) {
  // No account "nobody" exists. This failure must stay distinguishable from a held slot: it is not
  // ErrDuplicate, and its text names the operation, whereas a duplicate is returned without a
  // prefix.
  auto r = create("x", "", "nobody");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::Is(r.error(), ErrDuplicate));
  EXPECT_TRUE(r.error().Text().starts_with("create share: ")) << r.error().Text();

  // Five strings go in and three are stored: CreateShare drops the device-terminal marker, the
  // repeated share.terminal is merged, and the unknown x.future is sorted behind the known ones.
  mustCreate("s1", "d1", "gr", {"share.terminal", "share.devterm", "x.future", "share.exit_node", "share.terminal"});
  auto rows = Sql(st(), "SELECT caps, owner_device_id, created_at FROM cross_account_shares WHERE id = 's1'");
  EXPECT_EQ(rows.at(0).Text(0), R"(["share.exit_node","share.terminal","x.future"])");
  EXPECT_EQ(rows.at(0).Text(1), "d1");
  EXPECT_EQ(rows.at(0).Text(2), "2026-03-01T10:00:00Z");
  mustCreate("s2", "");
  // The whole account must be stored as NULL. A stored empty string would read back as
  // corruptEmptyOwnerDeviceID and no longer cover the account.
  EXPECT_TRUE(Sql(st(), "SELECT owner_device_id FROM cross_account_shares WHERE id = 's2'").at(0).IsNull(0));

  // The helper subsystems call inside their own transactions keeps the marker.
  auto in = st().coreForTest().withTx(bg, [&](Exec& tx) {
    // Works on the transaction it is given, so the row is committed or rolled back together with
    // whatever else the caller writes there.
    return insertShareRow(tx, {"share.devterm", "share.terminal"},
                          CrossAccountShareRow{.ID = "s3", .OwnerAccountID = "own", .GranteeAccountID = "gr2",
                                               .OwnerDeviceID = "d2", .Status = "pending"});
  });
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  EXPECT_EQ(Sql(st(), "SELECT caps FROM cross_account_shares WHERE id = 's3'").at(0).Text(0),
            R"(["share.terminal","share.devterm"])");
}

// Walks the state machine one step at a time: a share is brought to the starting state, one
// account tries one operation, and the status afterwards is compared. A wrong actor and a wrong
// state are refused with the same error.
TEST_F(SharesTest, Transitions) {
  enum Op { Accept, Decline, Revoke, Leave, Dismiss };
  struct Case {
    std::string from;  // state reached before the operation
    Op op;
    std::string actor;
    // A successful dismissal is listed as "revoked" to "revoked", because dismissing is recorded
    // in columns of its own and does not change the status.
    std::string to;  // empty: ErrNotFound and the state stays
  };
  const std::vector<Case> cases = {
      {"pending", Accept, "gr", "accepted"},   {"pending", Accept, "own", ""},
      {"accepted", Accept, "gr", ""},          {"pending", Decline, "gr", "declined"},
      {"pending", Decline, "own", ""},         {"accepted", Decline, "gr", ""},
      {"pending", Revoke, "own", "revoked"},   {"accepted", Revoke, "own", "revoked"},
      {"pending", Revoke, "gr", ""},           {"declined", Revoke, "own", ""},
      {"left", Revoke, "own", ""},             {"accepted", Leave, "gr", "left"},
      {"pending", Leave, "gr", ""},            {"accepted", Leave, "own", ""},
      {"pending", Dismiss, "own", ""},         {"accepted", Dismiss, "gr", ""},
      {"declined", Dismiss, "own", ""},        {"left", Dismiss, "gr", ""},
      {"revoked", Dismiss, "own", "revoked"},  {"revoked", Dismiss, "gr", "revoked"},
      {"revoked", Dismiss, "gr2", ""},         {"revoked", Revoke, "own", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    SCOPED_TRACE(id + " from " + c.from + " by " + c.actor);
    // Each share on a slot of its own: a fresh device.
    device("dev-" + id, "own");
    mustCreate(id, "dev-" + id);
    // A share can only be left after it was accepted, so "left" passes through acceptance first.
    // The other end states below start from pending.
    if (c.from == "accepted" || c.from == "left") accept(id);
    if (c.from == "left") {
      ASSERT_TRUE(st().LeaveShare(bg, id, "gr").has_value());
    }
    if (c.from == "declined") {
      ASSERT_TRUE(st().DeclineShare(bg, id, "gr").has_value());
    }
    if (c.from == "revoked") {
      ASSERT_TRUE(st().RevokeShare(bg, id, "own").has_value());
    }
    // Confirms the setup before the operation. Otherwise a refusal could come from a wrong
    // starting state and the case would pass for the wrong reason.
    ASSERT_EQ(status(id), c.from);

    base::Result<void> r;
    switch (c.op) {
      case Accept: r = st().AcceptShareWithDevTermRev(bg, id, c.actor, 0, base::Time::Now()); break;
      case Decline: r = st().DeclineShare(bg, id, c.actor); break;
      case Revoke: r = st().RevokeShare(bg, id, c.actor); break;
      case Leave: r = st().LeaveShare(bg, id, c.actor); break;
      case Dismiss: r = st().DismissShare(bg, id, c.actor); break;
    }
    if (c.to.empty()) {
      ASSERT_FALSE(r.has_value());
      // Comparing the whole text also proves that the error arrives without an operation prefix.
      EXPECT_EQ(r.error().Text(), "store: not found");
      EXPECT_EQ(status(id), c.from);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(status(id), c.to);
    }
  }
  // An unknown id gives the same error as a wrong actor or state, so callers cannot tell these
  // cases apart.
  EXPECT_TRUE(base::Is(st().DeclineShare(bg, "missing", "gr").error(), ErrNotFound));
}

// Share p is revoked while pending and share a after acceptance. Both end as "revoked", and only
// withdrawn_at tells them apart.
TEST_F(SharesTest, RevokeAndDismissColumns) {
  mustCreate("p", "d1");
  mustCreate("a", "d2");
  accept("a");
  ASSERT_TRUE(st().RevokeShare(bg, "p", "own").has_value());
  ASSERT_TRUE(st().RevokeShare(bg, "a", "own").has_value());
  auto rows = Sql(st(), "SELECT withdrawn_at IS NOT NULL FROM cross_account_shares WHERE id = 'p'");
  EXPECT_EQ(rows.at(0).Int(0), 1);
  rows = Sql(st(), "SELECT withdrawn_at IS NOT NULL FROM cross_account_shares WHERE id = 'a'");
  EXPECT_EQ(rows.at(0).Int(0), 0);

  // Read after the revocation, which is the last change of status, so that any later difference
  // could only come from the dismissals.
  const std::string updated = Sql(st(), "SELECT updated_at FROM cross_account_shares WHERE id = 'a'").at(0).Text(0);
  ASSERT_TRUE(st().DismissShare(bg, "a", "own").has_value());
  EXPECT_TRUE(base::Is(st().DismissShare(bg, "a", "own").error(), ErrNotFound));  // once per side
  // The owner's dismissal above does not use up the grantee's: each side has its own column and
  // may dismiss once.
  ASSERT_TRUE(st().DismissShare(bg, "a", "gr").has_value());
  EXPECT_TRUE(base::Is(st().DismissShare(bg, "a", "gr").error(), ErrNotFound));
  rows = Sql(st(), "SELECT owner_dismissed_at IS NOT NULL, grantee_dismissed_at IS NOT NULL, updated_at "
                   "FROM cross_account_shares WHERE id = 'a'");
  EXPECT_EQ(rows.at(0).Int(0), 1);
  EXPECT_EQ(rows.at(0).Int(1), 1);
  EXPECT_EQ(rows.at(0).Text(2), updated);  // dismissal leaves updated_at

  auto owner = st().ListOwnerShareRows(bg, "own");
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  ASSERT_EQ(owner->size(), 2u);
  // The owner's list still returns the share the owner dismissed and merely flags it. Hiding it is
  // left to the caller.
  for (const auto& o : *owner) {
    EXPECT_EQ(o.Dismissed, o.Share.ID == "a") << o.Share.ID;
    EXPECT_EQ(o.Withdrawn, o.Share.ID == "p") << o.Share.ID;
  }
  auto undismissed = st().ListUndismissedSharesByGrantee(bg, "gr");
  ASSERT_TRUE(undismissed.has_value());
  // Only a disappears, because gr dismissed it. The withdrawn p stays listed although it is
  // revoked, until the grantee dismisses it too.
  ASSERT_EQ(undismissed->size(), 1u);
  EXPECT_EQ(undismissed->at(0).ID, "p");
}

// The two shares of d1 go to different grantees because one grantee can hold only one slot per
// device. One is pending and one accepted, so both kinds are covered.
TEST_F(SharesTest, RevokeSharesForOwnerDevice) {
  mustCreate("p", "d1", "gr");
  mustCreate("a", "d1", "gr2");
  accept("a", "gr2");
  mustCreate("whole", "");
  accept("whole");
  mustCreate("other", "d2", "gr");
  ASSERT_TRUE(st().RevokeSharesForOwnerDevice(bg, "d1").has_value());
  // A device without shares is a success here, unlike RevokeShare, which reports ErrNotFound when
  // nothing matches.
  ASSERT_TRUE(st().RevokeSharesForOwnerDevice(bg, "nothing-here").has_value());
  EXPECT_EQ(status("p"), "revoked");
  EXPECT_EQ(status("a"), "revoked");
  // The whole-account share also covers d1 but is not tied to that device, so it must survive.
  EXPECT_EQ(status("whole"), "accepted");
  EXPECT_EQ(status("other"), "pending");
  auto rows = Sql(st(), "SELECT id, withdrawn_at IS NOT NULL FROM cross_account_shares WHERE id IN ('p', 'a') "
                        "ORDER BY id");
  // Sorted by id, a comes before p. The bulk revocation keeps the same distinction as RevokeShare:
  // only the share that was still pending is marked as withdrawn.
  EXPECT_EQ(rows.at(0).Int(1), 0);  // a
  EXPECT_EQ(rows.at(1).Int(1), 1);  // p
}

TEST_F(SharesTest, ListsDoNotWaitForAWriteUnderWay) {
  // While a transaction holds the writer with a share it has not
  // committed, every list answers at once with the committed rows.
  mustCreate("whole", "");
  accept("whole");
  mustCreate("dev", "d1");
  // The first promise reports that the insert has been made, the second lets the transaction end.
  // Between the two the write stays open while the lists run.
  std::promise<void> inside, release;
  std::thread writer([&] {
    auto r = st().coreForTest().withTx(bg, [&](Exec& db) -> base::Result<void> {
      TRY(db.Exec("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                  "status, created_at, updated_at) VALUES ('open', 'own', 'gr', 'd2', 'accepted', "
                  "'2026-03-02T00:00:00Z', '2026-03-02T00:00:00Z')"));
      inside.set_value();
      release.get_future().wait();
      // Returning an error makes withTx roll back, so the row "open" is never committed, and the
      // check below expects that error.
      return base::Fail(base::Error("rolled back"));
    });
    EXPECT_FALSE(r.has_value());
  });
  // Without this wait the lists could run before the insert, and the test would pass without any
  // write being open.
  inside.get_future().wait();
  using List = std::function<base::Result<std::vector<CrossAccountShareRow>>()>;
  // The uncommitted row is an accepted share from own to gr, so the first three lists would
  // include "open" if they saw it. The expected ids are in alphabetical order because the results
  // are sorted before they are compared.
  const std::vector<std::tuple<std::string, List, Strings>> cases = {
      {"by owner", [&] { return st().ListSharesByOwner(bg, "own"); }, {"dev", "whole"}},
      {"undismissed by grantee", [&] { return st().ListUndismissedSharesByGrantee(bg, "gr"); }, {"dev", "whole"}},
      {"active for grantee", [&] { return st().ListActiveSharesForGrantee(bg, "gr"); }, {"whole"}},
      {"by owner device", [&] { return st().ListSharesByOwnerDevice(bg, "d1"); }, {"dev"}},
  };
  bool released = false;
  for (const auto& [name, list, want] : cases) {
    // Runs on another thread so that the wait can have a time limit. A direct call that blocked
    // would hang the test instead of failing it.
    auto got = std::async(std::launch::async, list);
    // A list waiting for the writer would wait until the test lets it go.
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": waited for the write under way";
      // Release comes before the wait below: the stuck list can only finish once the writer is
      // done, so the other order would deadlock.
      release.set_value();
      released = true;
      got.wait();
      break;
    }
    auto rows = got.get();
    ASSERT_TRUE(rows.has_value()) << name << ": " << rows.error().Text();
    Strings ids;
    for (const auto& r : *rows) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want) << name;
  }
  // A promise may be fulfilled only once and a second set_value throws, hence the flag.
  if (!released) release.set_value();
  // Must follow the release, as the writer thread sleeps until then. A thread that is still
  // joinable when destroyed ends the whole program.
  writer.join();
}

using DevTermRev = SharesTest;

// Checks that an acceptance only goes through when the caller names the revision the grant has
// now, and that a refused one changes neither the share nor the grant.
TEST_F(DevTermRev, AcceptComparesTheGrantRevision) {
  mustCreate("s1", "d1");
  // A timed grant of 3600 seconds at revision 7. The end time 5 and the audit mark 99 are easily
  // recognised, so the test can tell whether acceptance rewrote them.
  Script(st(), "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
               "duration_sec, until_unix, since_unix, rev, expire_audited_at, updated_at) "
               "VALUES ('s1', 'd1', 'gr', 'u', 0, 3600, 5, 1, 7, 99, 't')");
  mustCreate("s2", "d2");
  // A grant without expiry at revision 3: never is 1 and the end time is NULL.
  Script(st(), "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
               "duration_sec, until_unix, since_unix, rev, updated_at) "
               "VALUES ('s2', 'd2', 'gr', 'u', 1, 0, NULL, 1, 3, 't')");
  // The quarter of a second shows where fractions survive: the share's updated_at keeps it, while
  // the grant's end time is in whole seconds.
  const base::Time now = base::Time::Unix(1'800'000'000, 250'000'000);

  struct Case {
    std::string id;
    std::int64_t expected;
    bool conflict;
  };
  // The revision must match exactly. For s1 at revision 7 both 0 and 8 are refused, so claiming no
  // grant or a higher number does not help.
  for (const auto& c : std::vector<Case>{{"s1", 0, true}, {"s1", 8, true}, {"s2", 0, true}}) {
    auto r = st().AcceptShareWithDevTermRev(bg, c.id, "gr", c.expected, now);
    ASSERT_FALSE(r.has_value()) << c.id << " " << c.expected;
    EXPECT_EQ(r.error().Text(), "store: version conflict");
    EXPECT_EQ(status(c.id), "pending");  // the acceptance was rolled back
  }
  auto untouched = Sql(st(), "SELECT until_unix, expire_audited_at FROM devterm_share_grants WHERE share_id = 's1'");
  // The clock of the grant did not start either: the end time is still the 5 from the setup.
  EXPECT_EQ(untouched.at(0).Int(0), 5);

  ASSERT_TRUE(st().AcceptShareWithDevTermRev(bg, "s1", "gr", 7, now).has_value());
  EXPECT_EQ(status("s1"), "accepted");
  auto g = Sql(st(), "SELECT until_unix, expire_audited_at FROM devterm_share_grants WHERE share_id = 's1'");
  // The duration counts from the moment of acceptance and not from the old end time: 1800000000 +
  // 3600 = 1800003600.
  EXPECT_EQ(g.at(0).Int(0), now.Unix() + 3600);
  // The audit mark belonged to the old end time, so it is cleared together with it.
  EXPECT_TRUE(g.at(0).IsNull(1));
  EXPECT_EQ(Sql(st(), "SELECT updated_at FROM cross_account_shares WHERE id = 's1'").at(0).Text(0),
            "2027-01-15T08:00:00.25Z");

  ASSERT_TRUE(st().AcceptShareWithDevTermRev(bg, "s2", "gr", 3, now).has_value());
  // Acceptance must not give a grant without expiry an end time.
  EXPECT_TRUE(Sql(st(), "SELECT until_unix FROM devterm_share_grants WHERE share_id = 's2'").at(0).IsNull(0));

  // Without any grant row the expected revision is 0.
  mustCreate("s3", "", "gr2");
  // The refused attempt leaves s3 pending, which is why the next acceptance of the same share can
  // succeed.
  EXPECT_TRUE(base::Is(st().AcceptShareWithDevTermRev(bg, "s3", "gr2", 1, now).error(), ErrVersionConflict));
  EXPECT_TRUE(st().AcceptShareWithDevTermRev(bg, "s3", "gr2", 0, now).has_value());
}

// A missing grant table counts as revision 0 and not as a database error: expecting 2 is a
// conflict, expecting 0 is accepted.
TEST_F(SharesTest, AcceptWithoutGrantTable) {
  Script(st(), "DROP TABLE devterm_share_grants");  // a database older than the grants
  mustCreate("s1", "d1");
  EXPECT_TRUE(base::Is(st().AcceptShareWithDevTermRev(bg, "s1", "gr", 2, base::Time::Now()).error(),
                       ErrVersionConflict));
  EXPECT_TRUE(st().AcceptShareWithDevTermRev(bg, "s1", "gr", 0, base::Time::Now()).has_value());
}

TEST_F(SharesTest, EffectiveCapsOfWholeAccountAndDeviceShares) {
  mustCreate("whole", "", "gr", {"share.exit_node"});
  mustCreate("dev", "d1", "gr", {"share.terminal"});
  // Shares that are not in effect, on every scope, to the same grantee.
  device("d3", "own");
  device("d4", "own");
  device("d5", "own");
  // Each ineffective share sits on its own device and carries a capability the whole-account share
  // lacks, so if it wrongly counted, the extra string would show up in that device's result.
  mustCreate("pending", "d2", "gr", {"share.gateway_publish"});
  mustCreate("revoked", "d3", "gr", {"share.subnet_routes"});
  mustCreate("declined", "d4", "gr", {"share.subnet_routes"});
  mustCreate("left", "d5", "gr", {"share.subnet_routes"});
  accept("whole");
  accept("dev");
  // The shares to be revoked and left are accepted first, so they were once in effect and must
  // stop counting afterwards.
  accept("revoked");
  accept("left");
  ASSERT_TRUE(st().RevokeShare(bg, "revoked", "own").has_value());
  ASSERT_TRUE(st().DeclineShare(bg, "declined", "gr").has_value());
  ASSERT_TRUE(st().LeaveShare(bg, "left", "gr").has_value());

  // On d1 both shares apply and their capabilities are merged. The other devices get only those of
  // the whole-account share. The last case swaps owner and grantee, because a share works in one
  // direction only.
  struct Case {
    std::string device, owner, grantee;
    Strings want;
  };
  for (const auto& c : std::vector<Case>{
           {"d1", "own", "gr", {"share.exit_node", "share.terminal"}},
           {"d2", "own", "gr", {"share.exit_node"}},
           {"d3", "own", "gr", {"share.exit_node"}},
           {"d4", "own", "gr", {"share.exit_node"}},
           {"d5", "own", "gr", {"share.exit_node"}},
           {"d1", "own", "gr2", {}},
           {"d1", "gr", "own", {}},
       }) {
    auto caps = st().ListEffectiveShareCapsForDevice(bg, c.device, c.owner, c.grantee);
    ASSERT_TRUE(caps.has_value()) << caps.error().Text();
    EXPECT_EQ(*caps, c.want) << c.device << " " << c.owner << " -> " << c.grantee;
  }
  // Unreadable text contributes nothing and is no error.
  Script(st(), "UPDATE cross_account_shares SET caps = 'not json' WHERE id = 'whole'");
  auto caps = st().ListEffectiveShareCapsForDevice(bg, "d1", "own", "gr");
  ASSERT_TRUE(caps.has_value());
  // With the whole-account text unreadable, only the capability of the device share is left for
  // d1.
  EXPECT_EQ(*caps, (Strings{"share.terminal"}));
}

TEST_F(SharesTest, UpdateShareCaps) {
  mustCreate("s1", "d1", "gr", {"share.exit_node"});
  mustCreate("s2", "d2", "gr", {"share.exit_node"});
  // Written with SQL because CreateShare would have dropped the marker.
  Script(st(), R"(UPDATE cross_account_shares SET caps = '["share.devterm","x.future"]' WHERE id = 's2')");
  struct Case {
    std::string id;
    Strings in;
    std::string stored;
  };
  // The cases build on one another, as each update starts from the row the previous one left. The
  // marker follows the stored row and not the input: s1 asks for it and does not get it, s2 never
  // mentions it and keeps it. The unknown x.future has no such protection and goes once it is left
  // out.
  for (const auto& c : std::vector<Case>{
           {"s1", {"share.terminal", "share.exit_node", "share.terminal"}, R"(["share.exit_node","share.terminal"])"},
           {"s1", {"share.devterm", "share.gateway_publish"}, R"(["share.gateway_publish"])"},
           {"s1", {}, "[]"},
           {"s2", {"share.subnet_routes", "x.future"}, R"(["share.subnet_routes","share.devterm","x.future"])"},
           {"s2", {"share.subnet_routes"}, R"(["share.subnet_routes","share.devterm"])"},
       }) {
    auto r = st().UpdateShareCaps(bg, c.id, "own", c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Sql(st(), "SELECT caps FROM cross_account_shares WHERE id = '" + c.id + "'").at(0).Text(0), c.stored);
  }
  // The grantee cannot change capabilities and gets the same answer as for an id that does not
  // exist.
  EXPECT_TRUE(base::Is(st().UpdateShareCaps(bg, "s1", "gr", {"share.exit_node"}).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(st().UpdateShareCaps(bg, "missing", "own", {}).error(), ErrNotFound));

  // A leftover unknown string reads back after the known ones and goes
  // only when an update leaves it out; unreadable text is replaced.
  Script(st(), R"(UPDATE cross_account_shares SET caps = '["x.future","share.terminal"]' WHERE id = 's1')");
  EXPECT_EQ(st().GetShare(bg, "s1")->Caps, (Strings{"share.terminal", "x.future"}));
  Script(st(), "UPDATE cross_account_shares SET caps = '{broken' WHERE id = 's1'");
  EXPECT_TRUE(st().GetShare(bg, "s1")->Caps.empty());
  // The update does not need to understand the old text, so a broken value is repaired by the next
  // write.
  ASSERT_TRUE(st().UpdateShareCaps(bg, "s1", "own", {"share.exit_node"}).has_value());
  EXPECT_EQ(st().GetShare(bg, "s1")->Caps, (Strings{"share.exit_node"}));
}

// When nothing has to change, the text comes back byte for byte, odd spacing and unreadable
// content included. Only a real change rewrites it in canonical form.
TEST(ShareCapsText, HasAndWith) {
  struct Case {
    std::string text, cap;
    bool wanted;
    std::string out;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{
           {"not json", "share.devterm", true, R"(["share.devterm"])", true},
           {"not json", "share.terminal", false, "not json", false},
           {R"(["share.terminal"])", "share.devterm", true, R"(["share.terminal","share.devterm"])", true},
           {R"([ "share.devterm" , "share.terminal" ])", "share.devterm", true,
            R"([ "share.devterm" , "share.terminal" ])", false},
           {R"(["x.future","share.devterm","share.exit_node"])", "share.devterm", false,
            R"(["share.exit_node","x.future"])", true},
       }) {
    auto [out, changed] = shareCapsWith(c.text, c.cap, c.wanted);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(changed, c.changed) << c.text;
    // Must hold whether or not the text was rewritten: afterwards the capability is present
    // exactly when it was wanted.
    EXPECT_EQ(shareCapsHas(out, c.cap), c.wanted) << out;
  }
  // Names are compared exactly, so a leading space makes a different capability.
  EXPECT_FALSE(shareCapsHas(R"([" share.devterm"])", "share.devterm"));
  // A single element that is not a string makes the whole list unreadable. The valid entry beside
  // it is not rescued.
  EXPECT_TRUE(scanShareCaps(R"(["share.exit_node", 5])").empty());
}

// Newest first by the creation time with its milliseconds, whatever the
// width of the stored fraction; equal times by insertion, latest first.
TEST_F(SharesTest, NewestFirstToTheMillisecond) {
  // All five shares go to gr, so each needs a slot of its own: four devices and the whole account.
  device("d3", "own");
  device("d4", "own");
  struct Row {
    std::string id, device, created;
  };
  // Inserted out of time order. "10:00:00Z" sorts after "10:00:00.1Z" as
  // text although it is earlier.
  const std::vector<Row> rows = {
      {"mid", "d1", "2026-03-01T10:00:00.1Z"},
      {"first", "d2", "2026-03-01T10:00:00Z"},
      {"last", "d3", "2026-03-01T10:00:00.123456789Z"},
      {"tie", "d4", "2026-03-01T10:00:00.1Z"},
      {"latest", "", "2026-03-01T10:00:01.001Z"},
  };
  for (const auto& r : rows) {
    auto c = create(r.id, r.device, "gr", {}, r.created);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
  }
  // latest is a second ahead, last has .123, then tie and mid share .1 and the later insert wins,
  // and first has no fraction. Sorting the stored text would wrongly put first ahead of last.
  const Strings want = {"latest", "last", "tie", "mid", "first"};
  auto byOwner = st().ListSharesByOwner(bg, "own");
  ASSERT_TRUE(byOwner.has_value()) << byOwner.error().Text();
  Strings got;
  for (const auto& s : *byOwner) got.push_back(s.ID);
  EXPECT_EQ(got, want);

  auto owner = st().ListOwnerShareRows(bg, "own");
  ASSERT_TRUE(owner.has_value());
  got.clear();
  for (const auto& s : *owner) got.push_back(s.Share.ID);
  EXPECT_EQ(got, want);

  auto grantee = st().ListUndismissedSharesByGrantee(bg, "gr");
  ASSERT_TRUE(grantee.has_value());
  got.clear();
  for (const auto& s : *grantee) got.push_back(s.ID);
  EXPECT_EQ(got, want);

  // Only the ordering is limited to milliseconds. The time itself is read back with all nine
  // digits.
  EXPECT_EQ(byOwner->at(1).CreatedAt, *parseAnyTime("2026-03-01T10:00:00.123456789Z"));
}

TEST_F(SharesTest, ReadsAndPeers) {
  mustCreate("whole", "", "gr", {"share.exit_node"});
  mustCreate("dev", "d1", "gr2", {"share.terminal"});
  mustCreate("pend", "d2", "gr");
  accept("whole");
  accept("dev", "gr2");
  // An empty owner_device_id (not NULL) is never a whole-account share.
  Script(st(), "PRAGMA foreign_keys = OFF;"
               "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
               "created_at, updated_at, caps) VALUES ('corrupt', 'gr', 'gr2', '', 'accepted', 'garbage', "
               "'2026-01-01T00:00:00Z', '[]');"
               "PRAGMA foreign_keys = ON;");

  // Reading a damaged row is not an error. The bad device id and the bad creation time are each
  // replaced by a value that stands for it.
  auto c = st().GetShare(bg, "corrupt");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->OwnerDeviceID, corruptEmptyOwnerDeviceID);
  // The length shows that the id was not cut off at its leading NUL byte.
  EXPECT_EQ(c->OwnerDeviceID.size(), 30u);
  EXPECT_EQ(c->OwnerDeviceID[0], '\0');
  EXPECT_TRUE(c->CreatedAt == base::Time{});  // unreadable time stays zero
  auto w = st().GetShare(bg, "whole");
  ASSERT_TRUE(w.has_value());
  // A NULL device reads as the empty string, which is the form that means the whole account.
  EXPECT_EQ(w->OwnerDeviceID, "");
  EXPECT_EQ(w->Status, "accepted");
  EXPECT_EQ(w->Caps, (Strings{"share.exit_node"}));
  auto missing = st().GetShare(bg, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "store: not found");

  auto active = st().ListActiveSharesForGrantee(bg, "gr2");
  ASSERT_TRUE(active.has_value());
  // Only the number is checked because this list has no defined order. The corrupt share is listed
  // as it is accepted, even though it covers no device.
  EXPECT_EQ(active->size(), 2u);  // dev and corrupt
  auto byDevice = st().ListSharesByOwnerDevice(bg, "d1");
  ASSERT_TRUE(byDevice.has_value());
  ASSERT_EQ(byDevice->size(), 1u);
  EXPECT_EQ(byDevice->at(0).ID, "dev");

  auto grantees = st().ListAcceptedShareGranteesForDevice(bg, "d1", "own");
  ASSERT_TRUE(grantees.has_value());
  std::sort(grantees->begin(), grantees->end());
  // gr reaches d1 through the whole-account share and gr2 through the device share. The result is
  // sorted first so that the comparison does not depend on its order.
  EXPECT_EQ(*grantees, (Strings{"gr", "gr2"}));
  grantees = st().ListAcceptedShareGranteesForDevice(bg, "d2", "own");
  EXPECT_EQ(*grantees, (Strings{"gr"}));  // the pending device share does not count

  // In the third case gr and gr2 are linked only by the corrupt row. If its empty device id were
  // taken for the whole account, gr2 could see e1 and the answer would be true.
  struct Peer {
    std::string devA, accA, devB, accB;
    bool want;
  };
  for (const auto& p : std::vector<Peer>{
           {"e1", "gr", "d1", "own", true},    // gr sees own's devices through the whole-account share
           {"d2", "own", "e1", "gr", true},    // the same pair swapped
           {"e1", "gr", "d9", "gr2", false},
           {"x", "gr2", "d2", "own", false},   // gr2 holds only d1
           {"x", "gr2", "d1", "own", true},
       }) {
    auto r = st().AreSharedMeshPeers(bg, p.devA, p.accA, p.devB, p.accB);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, p.want) << p.devA << "/" << p.accA << " " << p.devB << "/" << p.accB;
    // Being peers is mutual, so swapping the two sides must give the same answer even though each
    // share has a direction.
    auto swapped = st().AreSharedMeshPeers(bg, p.devB, p.accB, p.devA, p.accA);
    EXPECT_EQ(*swapped, p.want);
  }

  // Deleting the device removes its single-device shares in every state.
  Script(st(), "DELETE FROM devices WHERE id = 'd1'");
  EXPECT_EQ(status("dev"), "<store: not found>");
  // The whole-account share names no device, so deleting d1 does not touch it.
  EXPECT_EQ(status("whole"), "accepted");
}

}  // namespace
}  // namespace store
