// Device-terminal share grants: creation with the share, revisions and
// edits, the marker on the share, holds, the orphan sweep, the expiry scan
// and its mark, and a standby copy that predates the table.
#include "internal/store/devterm_grants.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// The odd nanoseconds are deliberate: 123'456'789 ns holds more than whole microseconds, so
// t0Micros is the same instant cut down to 123'456 µs. The tests compare first revisions with
// t0Micros, and use Unix() wherever a field holds whole seconds.
const base::Time grantsT0 = base::Time::Unix(1'800'000'000, 123'456'789);
constexpr std::int64_t t0Micros = 1'800'000'000'123'456;

// Each test gets its own fixture object, and with it a fresh migrated database, so ids such as s1
// or d1 can be used again from test to test. Rows are made through the store's operations where
// possible, and through Script where a test needs a state that those operations do not produce.
class DevTermGrants : public ::testing::Test {
 protected:
  // Account o owns all the devices, while g and g2 are possible grantees. If the store does not
  // open, the fatal assertion ends SetUp and the test body is skipped, but TearDown still runs,
  // which is why it checks s_ for null.
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
    std::string sql =
        "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't'), "
        "('g', 'g@x', 'h', 't'), ('g2', 'g2@x', 'h', 't');";
    // The repeated {0} keeps key and address distinct per device: i = 3 gives d3, k3 and 10.0.0.3.
    // Twelve devices are enough for the orphan test, which puts one grant on each of d1 to d11 and
    // needs d12 as a wrong target.
    for (int i = 1; i <= 12; ++i) {
      sql += fmt::format(
          "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
          "('d{0}', 'o', 'h', 'linux', 'k{0}', '10.0.0.{0}', '2026-01-01T00:00:00Z');",
          i);
    }
    Script(*s_, sql);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  // The share starts with share.terminal alone, so a share.devterm found in caps later was put
  // there by the operation under test. An empty device makes a share that is not bound to a single
  // device.
  CrossAccountShareRow share(const std::string& id, const std::string& device, const std::string& status = "pending",
                             const std::string& grantee = "g") {
    return {.ID = id, .OwnerAccountID = "o", .GranteeAccountID = grantee, .OwnerDeviceID = device,
            .Status = status, .CreatedAt = grantsT0, .UpdatedAt = grantsT0, .Caps = {"share.terminal"}};
  }
  static DevTermShareGrantSpec timed(const std::string& user, std::int64_t sec) {
    return {.ShellUser = user, .Never = false, .DurationSec = sec};
  }
  // Returns the stored JSON text as it is, so the tests also pin the order of the entries and show
  // a doubled marker.
  std::string caps(const std::string& id) {
    return Sql(*s_, "SELECT caps FROM cross_account_shares WHERE id = '" + id + "'").at(0).Text(0);
  }
  // Read as raw text and not parsed, because the edit test plants the word 'mark' here to detect a
  // write to the share row.
  std::string shareUpdatedAt(const std::string& id) {
    return Sql(*s_, "SELECT updated_at FROM cross_account_shares WHERE id = '" + id + "'").at(0).Text(0);
  }
  std::int64_t grantRows() { return Sql(*s_, "SELECT COUNT(*) FROM devterm_share_grants").at(0).Int(0); }
  // A grant row written directly, for states the operations do not make.
  void rawGrant(const std::string& share, const std::string& device, const std::string& grantee) {
    // never = 1 without a duration is a pair the table's checks accept, and updated_at must be a
    // readable time or later listings fail on the row. No share has to exist for the given id;
    // several tests depend on that to make leftover grants.
    Script(*s_, fmt::format("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, "
                            "never, since_unix, updated_at) VALUES ('{}', '{}', '{}', 'u', 1, 1, '2026-01-01T00:00:00Z')",
                            share, device, grantee));
  }
  // Keeps the order of the input, so comparing the result with a literal list checks the sort
  // order of an operation as well as its rows.
  static std::vector<std::string> keys(const std::vector<DevTermShareGrant>& gs) {
    std::vector<std::string> out;
    for (const auto& g : gs) out.push_back(g.ShareID + "/" + g.DeviceID);
    return out;
  }
  // Declared before s_ so that it is destroyed after it: the database handle is released before
  // its directory goes away.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

// Covers creation from refusal to success. A pending share stores only the duration, while an
// accepted one gets its end at once, computed from the time passed in.
TEST_F(DevTermGrants, CreateNeedsADeviceShareAndFixesTheEndOnlyWhenAccepted) {
  auto whole = s_->CreateShareWithDevTermGrant(bg, share("s0", ""), timed("alice", 3600), "o@x", grantsT0);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Text(), "store: devterm share grant needs a single-device share");
  EXPECT_TRUE(base::Is(whole.error(), ErrDevTermGrantNeedsDeviceShare));
  // The refusal must leave neither half behind: a share without its grant would look like an
  // ordinary share that the caller never asked for.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM cross_account_shares").at(0).Int(0), 0);
  EXPECT_EQ(grantRows(), 0);

  // The caller already lists the marker here, so the operation has to notice it and not append a
  // second one.
  auto withMarker = share("s1", "d1");
  withMarker.Caps.push_back("share.devterm");
  auto p = s_->CreateShareWithDevTermGrant(bg, withMarker, timed("alice", 3600), "o@x", grantsT0);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_FALSE(p->Prev.has_value());
  EXPECT_FALSE(p->Cur.UntilUnix.has_value());  // pending: the end starts at acceptance
  // A new grant takes its first revision from the clock in microseconds: 1'800'000'000 s and
  // 123'456 µs give 1'800'000'000'123'456. Later edits add one to it.
  EXPECT_EQ(p->Cur.Rev, t0Micros);
  EXPECT_EQ(p->Cur.SinceUnix, grantsT0.Unix());
  EXPECT_EQ(p->Cur.UpdatedBy, "o@x");
  EXPECT_EQ(p->Cur.UpdatedAt, grantsT0);
  EXPECT_EQ(caps("s1"), R"(["share.terminal","share.devterm"])");  // the marker once

  // Already accepted, so the end is fixed now: 1'800'000'000 + 3600 = 1'800'003'600.
  auto a = s_->CreateShareWithDevTermGrant(bg, share("s2", "d2", "accepted"), timed("bob", 3600), "o@x", grantsT0);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Cur.UntilUnix.value_or(-1), grantsT0.Unix() + 3600);
  // An empty UntilUnix also occurs on a pending timed grant, so a reader has to look at Never to
  // tell a grant without an end from one whose end has not been set yet.
  auto n = s_->CreateShareWithDevTermGrant(bg, share("s3", "d3", "accepted"),
                                           {.ShellUser = "carol", .Never = true}, "o@x", grantsT0);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_FALSE(n->Cur.UntilUnix.has_value());
  EXPECT_TRUE(n->Cur.Never);

  // The table's checks come back wrapped, with nothing written.
  for (const auto& bad : std::vector<DevTermShareGrantSpec>{
           timed("", 60), timed("dave", 0), {.ShellUser = "dave", .Never = true, .DurationSec = 60}}) {
    // The three specs break one rule each: an empty user, a timed grant of zero seconds, and a
    // never-ending grant that has a duration. Every round uses the same share id and device, so a
    // share row left by one round would get in the way of the next.
    auto r = s_->CreateShareWithDevTermGrant(bg, share("s4", "d4"), bad, "o@x", grantsT0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("insert devterm share grant: CHECK constraint failed")) << r.error().Text();
  }
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM cross_account_shares WHERE id = 's4'").at(0).Int(0), 0);
}

// A device and grantee pair has room for one grant. Whether an older row in that place is
// displaced or blocks the new one depends on the state of the share it belongs to.
TEST_F(DevTermGrants, DisplacedRowsOfEndedSharesGiveWayOthersAreDuplicates) {
  rawGrant("gone", "d1", "g");  // its share no longer exists
  auto w = s_->CreateShareWithDevTermGrant(bg, share("s1", "d1"), timed("alice", 60), "o@x", grantsT0);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // Displaced rows are handed back to the caller and not dropped silently.
  EXPECT_EQ(keys(w->Displaced), (std::vector<std::string>{"gone/d1"}));

  // A grant of a live share of the same device and grantee stays and blocks.
  Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
              "created_at, updated_at, caps) VALUES ('live', 'o', 'g', 'd2', 'pending', 't', 't', '[]')");
  rawGrant("live", "d2", "g");
  // Out of the share table's own (device, grantee) slot, so that the new
  // share row goes in and the grant's key is what refuses.
  Script(*s_, "UPDATE cross_account_shares SET owner_dismissed_at = 't' WHERE id = 'live'");
  auto dup = s_->CreateShareWithDevTermGrant(bg, share("s2", "d2"), timed("bob", 60), "o@x", grantsT0);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate)) << dup.error().Text();
  // The new share row had gone in before the grant was refused, so a count of zero shows that both
  // inserts stand or fall together.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM cross_account_shares WHERE id = 's2'").at(0).Int(0), 0);
}

// Follows one grant through creation by edit, a revision conflict, three edits in a row, repair of
// the marker and a refused caller. The steps build on each other, so their order matters.
TEST_F(DevTermGrants, EditsCountRevisionsAndMoveTheEpochOnlyWithTheUser) {
  // Created without a grant, so the first edit has to pass revision 0, which stands for "no grant
  // yet".
  ASSERT_TRUE(s_->CreateShare(bg, share("s1", "d1")).has_value());
  rawGrant("old", "d1", "g");  // a grant of a share that is gone
  const auto t1 = grantsT0.Add(std::chrono::seconds(100));

  // A stale revision: nothing happens, the displaced row included.
  auto stale = s_->SetDevTermShareGrant(bg, "s1", "o", 5, timed("alice", 600), true, "o@x", t1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "store: version conflict");
  EXPECT_EQ(keys(s_->ListAllDevTermShareGrants(bg).value()), (std::vector<std::string>{"old/d1"}));

  auto first = s_->SetDevTermShareGrant(bg, "s1", "o", 0, timed("alice", 600), true, "o@x", t1);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(keys(first->Displaced), (std::vector<std::string>{"old/d1"}));
  const std::int64_t rev = first->Cur.Rev;
  // The first revision comes from t1, 100 s after grantsT0, hence 100 × 1'000'000 more
  // microseconds.
  EXPECT_EQ(rev, t0Micros + 100'000'000);
  EXPECT_EQ(caps("s1"), R"(["share.terminal","share.devterm"])");
  EXPECT_FALSE(first->Cur.UntilUnix.has_value());  // still pending

  // 0 against an existing grant is a conflict too.
  EXPECT_TRUE(base::Is(s_->SetDevTermShareGrant(bg, "s1", "o", 0, timed("alice", 600), true, "o@x", t1).error(),
                       ErrVersionConflict));
  // The marker is there: an edit does not write the share row.
  Script(*s_, "UPDATE cross_account_shares SET status = 'accepted', updated_at = 'mark' WHERE id = 's1'");
  // The hold is planted before the edits so that each round can check that it is still there.
  Script(*s_, "UPDATE devterm_share_grants SET hold = 'detach' WHERE share_id = 's1'");

  const auto t2 = t1.Add(std::chrono::seconds(50));
  struct Case {
    std::string name;
    DevTermShareGrantSpec spec;
    bool setValidity;
    std::int64_t since;
    std::optional<std::int64_t> until;
    std::int64_t duration;
  };
  // Each round starts from what the one before left. Round one keeps user alice, so the epoch
  // stays at t1 and the end becomes t2 + 900. Round two changes to bob, which moves the epoch to
  // t2; its 5 seconds are ignored because setValidity is false, so the end and the 900 stay. Round
  // three removes the end and sets the duration to 0.
  for (const auto& c : std::vector<Case>{
           {"validity only, accepted: the end from now", timed("alice", 900), true, t1.Unix(), t2.Unix() + 900, 900},
           {"another user moves the epoch, validity kept", timed("bob", 5), false, t2.Unix(), t2.Unix() + 900, 900},
           {"never", {.ShellUser = "bob", .Never = true}, true, t2.Unix(), std::nullopt, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto before = s_->GetDevTermShareGrant(bg, "s1", "d1").value();
    // The revision is read afresh each round, since every successful edit makes the earlier one
    // stale.
    auto w = s_->SetDevTermShareGrant(bg, "s1", "o", before.Rev, c.spec, c.setValidity, "o@x", t2);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    ASSERT_TRUE(w->Prev.has_value());
    EXPECT_EQ(w->Prev->Rev, before.Rev);
    // Edits count up by one and do not go back to the clock: t2 is 50 s after t1, so a revision
    // taken from the time would have jumped by 50'000'000.
    EXPECT_EQ(w->Cur.Rev, before.Rev + 1);
    EXPECT_EQ(w->Cur.SinceUnix, c.since);
    EXPECT_EQ(w->Cur.UntilUnix, c.until);
    EXPECT_EQ(w->Cur.DurationSec, c.duration);
    EXPECT_EQ(w->Cur.Hold, "detach");  // an edit keeps the hold
  }
  EXPECT_EQ(shareUpdatedAt("s1"), "mark");

  // An accepted share that lost the marker gets it back with its time.
  Script(*s_, "UPDATE cross_account_shares SET caps = '[\"share.terminal\"]' WHERE id = 's1'");
  auto cur = s_->GetDevTermShareGrant(bg, "s1", "d1").value();
  // This edit has to write the share row, because the marker is missing, and so updated_at moves
  // from 'mark' to t2.
  ASSERT_TRUE(s_->SetDevTermShareGrant(bg, "s1", "o", cur.Rev, timed("bob", 60), true, "o@x", t2).has_value());
  EXPECT_EQ(caps("s1"), R"(["share.terminal","share.devterm"])");
  EXPECT_EQ(shareUpdatedAt("s1"), rfc3339(t2));

  // Not the owner's, or an ended share: not found.
  EXPECT_TRUE(base::Is(s_->SetDevTermShareGrant(bg, "s1", "g", cur.Rev + 1, timed("bob", 60), true, "g@x", t2).error(),
                       ErrNotFound));
}

// A hold is a separate switch on a grant: setting it or lifting it does not count as an edit, so a
// revision that a client read earlier stays usable.
TEST_F(DevTermGrants, HoldsLeaveTheRevision) {
  ASSERT_TRUE(s_->CreateShare(bg, share("bare", "d2")).has_value());
  // The share exists and belongs to o, but it has no grant to hold, which is reported just like an
  // absent share.
  EXPECT_TRUE(base::Is(s_->SetDevTermShareGrantHold(bg, "bare", "o", "detach", "o@x", grantsT0).error(), ErrNotFound));

  auto w = s_->CreateShareWithDevTermGrant(bg, share("s1", "d1"), timed("alice", 60), "o@x", grantsT0);
  ASSERT_TRUE(w.has_value());
  auto h = s_->SetDevTermShareGrantHold(bg, "s1", "o", "detach", "o@x", grantsT0);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Hold, "detach");
  EXPECT_EQ(h->Rev, w->Cur.Rev);
  // The set of hold values is enforced by the table itself, so an unknown word comes back as a
  // wrapped CHECK failure.
  auto bad = s_->SetDevTermShareGrantHold(bg, "s1", "o", "frozen", "o@x", grantsT0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("set devterm share grant hold: CHECK constraint failed"));
  // An empty value lifts the hold. It is needed here because the tick passes over grants that are
  // already held, and s1 has to be unheld for the next step.
  ASSERT_TRUE(s_->SetDevTermShareGrantHold(bg, "s1", "o", "", "o@x", grantsT0).has_value());

  // The tick holds every unheld grant of a detached device, once.
  ASSERT_TRUE(s_->CreateShareWithDevTermGrant(bg, share("s3", "d3"), timed("carol", 60), "o@x", grantsT0).has_value());
  // d1 has an unheld grant, d2 has only the bare share, and d3 has a grant but stays attached. So
  // only s1/d1 qualifies.
  Script(*s_, "UPDATE devices SET detached_at = '2026-02-01T00:00:00Z' WHERE id IN ('d1', 'd2')");
  auto held = s_->HoldDevTermShareGrantsOnDetachedDevices(bg, "system", grantsT0.Add(std::chrono::seconds(1)));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_EQ(keys(*held), (std::vector<std::string>{"s1/d1"}));
  EXPECT_EQ(held->at(0).Hold, "detach");
  EXPECT_EQ(held->at(0).UpdatedBy, "system");
  EXPECT_EQ(held->at(0).Rev, w->Cur.Rev);
  // A second tick finds s1 held already and returns nothing, so a caller acting on the returned
  // rows does not act twice.
  EXPECT_TRUE(s_->HoldDevTermShareGrantsOnDetachedDevices(bg, "system", grantsT0).value().empty());
}

TEST_F(DevTermGrants, OrphanSweepKeepsExactlyWhatItsRulesKeep) {
  // One grant per device; the share rows are written directly so that
  // every kind of mismatch can be shown.
  Script(*s_, "PRAGMA foreign_keys = OFF");
  // device is where the grant sits, while shareDevice is the SQL literal for the share's own
  // device, quotes included, so that NULL can be given too. With share false no share row is
  // written, and orphan is the expected verdict.
  struct Case {
    std::string device, shareDevice, status, caps, grantee;
    bool share, orphan;
  };
  // A grant is kept when its share is pending or accepted, carries the marker, and names the same
  // device and grantee. From d4 on, each case breaks one condition: status, missing marker, caps
  // that are not JSON, NULL device, empty device, another device, another grantee, no share, no
  // device row.
  const std::vector<Case> cases = {
      {"d1", "'d1'", "pending", R"(["share.devterm"])", "g", true, false},
      {"d2", "'d2'", "accepted", R"(["share.terminal","share.devterm"])", "g", true, false},
      {"d3", "'d3'", "accepted", R"(["share.devterm"])", "g", true, false},  // revoked device, below
      {"d4", "'d4'", "revoked", R"(["share.devterm"])", "g", true, true},
      {"d5", "'d5'", "accepted", R"(["share.terminal"])", "g", true, true},
      {"d6", "'d6'", "accepted", "not json", "g", true, true},
      {"d7", "NULL", "accepted", R"(["share.devterm"])", "g", true, true},
      {"d8", "''", "accepted", R"(["share.devterm"])", "g", true, true},
      {"d9", "'d12'", "accepted", R"(["share.devterm"])", "g", true, true},
      {"d10", "'d10'", "accepted", R"(["share.devterm"])", "g2", true, true},
      {"d11", "'d11'", "accepted", R"(["share.devterm"])", "g", false, true},
      {"dz", "'dz'", "accepted", R"(["share.devterm"])", "g", true, true},  // no device row
  };
  for (const auto& c : cases) {
    if (c.share) {
      Script(*s_, fmt::format("INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                              "owner_device_id, status, created_at, updated_at, caps) "
                              "VALUES ('s-{}', 'o', '{}', {}, '{}', 't', 't', '{}')",
                              c.device, c.grantee, c.shareDevice, c.status, c.caps));
    }
    Script(*s_, fmt::format("INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, "
                            "never, since_unix, updated_at) VALUES ('s-{0}', '{0}', 'g', 'u', 1, 1, "
                            "'2026-01-01T00:00:00Z')",
                            c.device));
  }
  // Revoking d3 must not make its grant an orphan: the sweep asks whether the device row exists,
  // not whether the device is still in use.
  Script(*s_, "PRAGMA foreign_keys = ON; UPDATE devices SET revoked_at = '2026-03-01T00:00:00Z' WHERE id = 'd3'");
  auto gone = s_->DeleteOrphanDevTermShareGrants(bg);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  std::vector<std::string> want, kept;
  for (const auto& c : cases) {
    if (c.orphan) want.push_back("s-" + c.device + "/" + c.device);
  }
  // The order is that of text, not of numbers: d10 and d11 come before d4, and dz comes last. The
  // list of cases is in numeric order, so it has to be sorted first.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys(*gone), want);  // in grant order: by device id
  auto all = s_->ListAllDevTermShareGrants(bg).value();
  for (const auto& g : all) kept.push_back(g.DeviceID);
  EXPECT_EQ(kept, (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_TRUE(s_->DeleteOrphanDevTermShareGrants(bg).value().empty());
}

// Runs the same check twice, once with the damage on a row that would be kept and once on the
// orphan.
TEST_F(DevTermGrants, OrphanSweepFailsWholeOnAnUnreadableRow) {
  // The sweep reads kept rows in place; an unreadable one still fails it,
  // whether it would be kept or deleted, and nothing is deleted.
  ASSERT_TRUE(s_->CreateShareWithDevTermGrant(bg, share("s-keep", "d1", "accepted"), timed("u", 60), "o", grantsT0));
  rawGrant("s-none", "d2", "g");  // orphan: no share row
  for (const std::string id : {"s-keep", "s-none"}) {
    Script(*s_, "UPDATE devterm_share_grants SET updated_at = 'garbage' WHERE share_id = '" + id + "'");
    auto gone = s_->DeleteOrphanDevTermShareGrants(bg);
    ASSERT_FALSE(gone.has_value()) << id;
    // The message has to name the damaged row, so that it can be found among the others.
    EXPECT_NE(gone.error().Text().find("scan devterm share grant for orphan sweep: devterm share grant \"" + id),
              std::string::npos)
        << gone.error().Text();
    // In the s-keep round the orphan s-none is readable and due for deletion, yet it must still be
    // there: one bad row stops the whole sweep.
    EXPECT_EQ(grantRows(), 2);
    // Repairs both rows, so that the next round has a single damaged row and the final sweep can
    // succeed.
    Script(*s_, "UPDATE devterm_share_grants SET updated_at = '2026-01-01T00:00:00Z'");
  }
  EXPECT_EQ(keys(s_->DeleteOrphanDevTermShareGrants(bg).value()), (std::vector<std::string>{"s-none/d2"}));
}

// The listing finds grants whose end has come and that have no audit mark yet; marking one takes
// it out of later listings.
TEST_F(DevTermGrants, ExpiryScanAndItsOneMark) {
  const std::int64_t now = grantsT0.Unix();
  // With {0} = now, {1} = now - 10 and {2} = now + 1, only due and early qualify. later ends one
  // second too late, never and pending have no end, and seen has ended but already carries a mark.
  Script(*s_, fmt::format(
                  "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
                  "duration_sec, until_unix, since_unix, expire_audited_at, updated_at) VALUES "
                  "('due', 'd1', 'g', 'u', 0, 60, {0}, 1, NULL, 't'), ('early', 'd2', 'g', 'u', 0, 60, {1}, 1, NULL, 't'),"
                  "('later', 'd3', 'g', 'u', 0, 60, {2}, 1, NULL, 't'), ('never', 'd4', 'g', 'u', 1, 0, NULL, 1, NULL, 't'),"
                  "('pending', 'd5', 'g', 'u', 0, 60, NULL, 1, NULL, 't'), ('seen', 'd6', 'g', 'u', 0, 60, {1}, 1, 5, 't')",
                  now, now - 10, now + 1));
  // updated_at 't' is unreadable: the listing names the row and fails.
  auto broken = s_->ListDevTermShareGrantsExpireUnaudited(bg, grantsT0);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("devterm share grant \"early\"/\"d2\": updated_at: ")) << broken.error().Text();
  Script(*s_, "UPDATE devterm_share_grants SET updated_at = '2026-01-01T00:00:00Z'");
  auto due = s_->ListDevTermShareGrantsExpireUnaudited(bg, grantsT0);
  ASSERT_TRUE(due.has_value()) << due.error().Text();
  // The end second itself counts as expired, so due is included at exactly now. The earliest end
  // comes first: early/d2 stands before due/d1 although d1 is the smaller device id.
  EXPECT_EQ(keys(*due), (std::vector<std::string>{"early/d2", "due/d1"}));

  struct Case {
    std::string share, device;
    std::int64_t until, now;
    bool changed;
  };
  // The rounds share one row, so their order matters. The second passes a time after the end it
  // names, so only the mismatch with the stored end can refuse it; this keeps a caller with an
  // outdated end from marking a grant that was changed since. The fourth differs from the third
  // only in coming after the mark.
  for (const auto& c : std::vector<Case>{{"due", "d1", now, now - 1, false},  // before the end
                                         {"due", "d1", now + 5, now + 9, false},  // another end
                                         {"due", "d1", now, now, true},
                                         {"due", "d1", now, now + 1, false}}) {  // once
    auto r = s_->MarkDevTermShareGrantExpireAudited(bg, c.share, c.device, c.until, base::Time::Unix(c.now));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.changed) << c.until << " " << c.now;
  }
  auto g = s_->GetDevTermShareGrant(bg, "due", "d1").value();
  // The mark holds the time of the third round; the fourth, one second later, has not overwritten
  // it.
  EXPECT_EQ(g.ExpireAuditedAt.value_or(base::Time()), base::Time::Unix(now));
  EXPECT_EQ(keys(s_->ListDevTermShareGrantsExpireUnaudited(bg, grantsT0).value()), (std::vector<std::string>{"early/d2"}));
}

// Reads a grant together with its share as the grantee sees it, then compares the two ways of
// clearing: one only for ended shares, and one for the owner at any time.
TEST_F(DevTermGrants, ViewerReadAndClearing) {
  ASSERT_TRUE(s_->CreateShareWithDevTermGrant(bg, share("s1", "d1"), timed("alice", 60), "o@x", grantsT0).has_value());
  auto v = s_->GetDevTermShareGrantForViewer(bg, "d1", "g");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->ShareStatus, "pending");
  EXPECT_EQ(v->OwnerDeviceID, "d1");
  EXPECT_TRUE(v->DevTermCap);
  // The caps are valid JSON here, but an object with the marker as a key. Only an entry of an
  // array counts, so the capability reads as false.
  Script(*s_, "UPDATE cross_account_shares SET caps = '{\"share.devterm\":1}' WHERE id = 's1'");
  EXPECT_FALSE(s_->GetDevTermShareGrantForViewer(bg, "d1", "g").value().DevTermCap);
  // The grant row is there but its share is not, and without a share the viewer gets nothing. The
  // row stays for the clearing step below.
  rawGrant("nowhere", "d2", "g");
  EXPECT_TRUE(base::Is(s_->GetDevTermShareGrantForViewer(bg, "d2", "g").error(), ErrNotFound));

  // A live share's grants are not "ended"; a revoked one's go, with the marker.
  Script(*s_, "UPDATE cross_account_shares SET caps = '[\"share.devterm\"]' WHERE id = 's1'");
  // The share is still pending. The conflict tells the caller that the share has not ended, and
  // the grant stays.
  EXPECT_TRUE(base::Is(s_->ClearDevTermShareGrantsForEndedShare(bg, "s1", grantsT0).error(), ErrVersionConflict));
  ASSERT_TRUE(s_->RevokeShare(bg, "s1", "o").has_value());
  auto gone = s_->ClearDevTermShareGrantsForEndedShare(bg, "s1", grantsT0);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(keys(*gone), (std::vector<std::string>{"s1/d1"}));
  // The marker was the only entry, so an empty array is left and not NULL or an empty string.
  EXPECT_EQ(caps("s1"), "[]");
  auto none = s_->ClearDevTermShareGrantsForEndedShare(bg, "nowhere", grantsT0);  // no share row: still cleared
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(keys(*none), (std::vector<std::string>{"nowhere/d2"}));

  // The owner's clear takes any share of theirs.
  ASSERT_TRUE(s_->CreateShareWithDevTermGrant(bg, share("s3", "d3"), timed("carol", 60), "o@x", grantsT0).has_value());
  // g is the grantee of this share, not its owner, and is told that it does not exist.
  EXPECT_TRUE(base::Is(s_->ClearDevTermShareGrant(bg, "s3", "g", grantsT0).error(), ErrNotFound));
  EXPECT_EQ(keys(s_->ClearDevTermShareGrant(bg, "s3", "o", grantsT0).value()), (std::vector<std::string>{"s3/d3"}));
  // Only the marker is removed; the share itself goes on with its other capability.
  EXPECT_EQ(caps("s3"), R"(["share.terminal"])");
  EXPECT_EQ(grantRows(), 0);
}

TEST_F(DevTermGrants, ViewerRowsOfOneDeviceAndViewer) {
  // Each value closes and reopens the SQL quotes in its middle, so one string fills two columns:
  // '" + dv + "' becomes 'd1', 'v1'. The three pairs are the target, a neighbour on the same
  // device and a neighbour with the same viewer.
  for (std::string dv : {"d1', 'v1", "d1', 'v2", "d2', 'v1"}) {
    Script(*s_, "INSERT INTO devterm_relay_choice VALUES ('" + dv + "', 'r', 't');"
                "INSERT INTO devterm_relay_leases VALUES ('" + dv + "', 'r', 't');"
                "INSERT INTO devterm_slot_remarks VALUES ('" + dv + "', 1, 'x', 't', 'v');"
                "INSERT INTO devterm_slot_relays VALUES ('" + dv + "', 1, 'sid', 'r', 't');");
  }
  // The delete has to match device and viewer together. Matching the device alone would also take
  // d1/v2, and the viewer alone d2/v1.
  ASSERT_TRUE(s_->DeleteDevTermViewerRowsForDevice(bg, "d1", "v1").has_value());
  for (auto t : {"devterm_relay_choice", "devterm_relay_leases", "devterm_slot_remarks", "devterm_slot_relays"}) {
    std::vector<std::string> left;
    for (auto& r : Sql(*s_, fmt::format("SELECT device_id || '/' || viewer_account_id FROM {} ORDER BY 1", t))) {
      left.push_back(r.Text(0));
    }
    EXPECT_EQ(left, (std::vector<std::string>{"d1/v2", "d2/v1"})) << t;
  }
}

// The schema stops at migration 081, before the grants table exists. Single reads answer "not
// found" and listings come back empty, so callers need no special case for an older copy.
TEST(DevTermGrantsStandby, MissingTableReadsAsNoGrant) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  MigrateUpTo(path, "081");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(base::Is((*s)->GetDevTermShareGrant(bg, "s", "d").error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->GetDevTermShareGrantForViewer(bg, "d", "g").error(), ErrNotFound));
  for (auto r : {(*s)->ListAllDevTermShareGrants(bg), (*s)->ListDevTermShareGrantsForDevice(bg, "d"),
                 (*s)->ListDevTermShareGrantsForGrantee(bg, "g"), (*s)->ListDevTermShareGrantsExpireUnaudited(bg, grantsT0)}) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(r->empty());
  }
}

}  // namespace
}  // namespace store
