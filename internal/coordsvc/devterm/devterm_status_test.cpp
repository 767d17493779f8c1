// Ingesting agents' device-terminal status on a real database: the stored
// row and its hash, the eligible-user clean-up, the end-of-guest-window
// audits and their cache, lease extension, the recorded relays of owner
// windows, re-planning on a support change, and the shared reader.
#include <gtest/gtest.h>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_status.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/crypto/sha256.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using protocol::DevTermSession;
using protocol::DevTermStatus;

// A running helper with local hardening "ok" and the sessions given.
DevTermStatus running(std::vector<DevTermSession> sessions = {}) {
  // Both the helper state and the hardening result are needed for guest windows to count as known.
  // Tests blank one of them to get a report that must be ignored for audits.
  return DevTermStatus{.V = 1, .Supported = true, .Helper = "running", .HelperProto = 3, .Sessions = std::move(sessions),
                       .LocalHardening = "ok"};
}

DevTermSession guest(std::string viewer, std::string share, std::int64_t slot, std::string sid, std::string user) {
  // Attached and Relays stay unset, so these windows renew no lease until a test fills them in.
  return DevTermSession{.Viewer = std::move(viewer), .Role = "grantee", .Share = std::move(share), .Slot = slot,
                        .SID = std::move(sid), .User = std::move(user)};
}

DevTermSession window(std::string viewer, std::int64_t slot, std::string sid, std::int64_t attached,
                      std::vector<std::string> relays) {
  // Share stays empty, which recordSlotRelays requires of an owner window.
  return DevTermSession{.Viewer = std::move(viewer), .Role = "owner", .Slot = slot, .SID = std::move(sid),
                        .Attached = attached, .Relays = std::move(relays)};
}

// One device "d" of owner_ with two registered relays, reported on through the service. Tests move
// now_ to tell a rewritten row from an untouched one, and clear writable_ to act as a standby.
class DevTermStatusTest : public testing::AccountsFixture {
 protected:
  void SetUp() override {
    // Has to run first, as the lines below use the store and the owner account of the base
    // fixture.
    AccountsFixture::SetUp();
    device("d", "100.64.0.2", owner_);
    // r1 is the default relay and r2 is not, which the last test relies on. Other ids in the
    // tests, such as "rx" and "r9", are left unregistered on purpose.
    store::testing::Script(
        *st_, "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, updated_at) "
              "VALUES ('r1', 'one', 'https://r1', 1, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
              "('r2', 'two', 'https://r2', 0, 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  }
  base::Result<void> ingest(const DevTermStatus& s) { return svc_->DevTerm.IngestStatus(bg_, "d", s); }
  // ASSERT_TRUE leaves this helper only; the calling test goes on after a failed ingestion.
  void ingestOK(const DevTermStatus& s) {
    auto r = ingest(s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  store::DevTermStatusRow row() { return st_->GetDevTermStatus(bg_, "d").value(); }
  std::vector<std::string> planCalls() {
    std::vector<std::string> out;
    // Takes the recorded calls and empties the list, so each use sees just the calls since the
    // last one. Calls that are not plans are dropped with them.
    for (auto& c : std::exchange(hooks_.calls, {})) {
      if (c.starts_with("plan ")) out.push_back(c);
    }
    return out;
  }
};

TEST_F(DevTermStatusTest, TheSameReportTwiceKeepsTheRowAndItsHash) {
  auto s = running();
  // Given out of order on purpose: the body below must list "alpha" before "zeta", so equal
  // reports give equal text and an equal hash.
  s.Rejects = {{"zeta", 2}, {"alpha", 1}};
  testing::LogCapture log;
  ingestOK(s);
  const auto first = row();
  EXPECT_EQ(first.ReportedAt, now_);
  EXPECT_EQ(first.ContentHash, crypto::SHA256Hex(first.Body));
  // Pins the exact text, because the hash is taken over it. The empty listener is written out,
  // while empty sessions and eligible users are left out.
  EXPECT_EQ(first.Body,
            R"({"v":1,"supported":true,"listener":"","helper":"running","helperProto":3,)"
            R"("rejects":{"alpha":1,"zeta":2},"clockOffsetSec":0,"localHardening":"ok"})");
  EXPECT_EQ(planCalls(), (std::vector<std::string>{"plan :d"}));  // support appeared

  // With the clock moved on, a rewritten row would show a later ReportedAt.
  now_ = now_.Add(std::chrono::minutes(5));
  ingestOK(s);
  EXPECT_EQ(row().ReportedAt, first.ReportedAt);
  EXPECT_EQ(row().ContentHash, first.ContentHash);
  EXPECT_TRUE(planCalls().empty());
  EXPECT_TRUE(log.audits().empty());

  // A changed report rewrites the row; support going away re-plans again.
  s.Supported = false;
  ingestOK(s);
  EXPECT_EQ(row().ReportedAt, now_);
  EXPECT_NE(row().ContentHash, first.ContentHash);
  EXPECT_EQ(planCalls(), (std::vector<std::string>{"plan :d"}));
}

TEST_F(DevTermStatusTest, EligibleUsersAreCleanedBeforeTheyAreStored) {
  auto s = running();
  // Eight names more than the 32 that are kept, each of them valid, so the cut alone shortens the
  // list.
  for (int i = 0; i < 40; ++i) s.EligibleUsers.push_back("user" + std::to_string(i));
  ingestOK(s);
  DevTermStatus stored;
  ASSERT_TRUE(base::json::Decode(row().Body, &stored).has_value());
  EXPECT_EQ(stored.EligibleUsers.size(), 32u);
  EXPECT_EQ(stored.EligibleUsers.back(), "user31");
  EXPECT_TRUE(stored.EligibleTruncated);
  EXPECT_NE(row().Body.find(R"("eligibleTruncated":true)"), std::string::npos);

  // Invalid and repeated names go; the agent's own truncation mark stays.
  s.EligibleUsers = {"alice", "-x", "alice", "root", "1234", "bob"};
  s.EligibleTruncated = true;
  ingestOK(s);
  ASSERT_TRUE(base::json::Decode(row().Body, &stored).has_value());
  // Of the six names, "-x", "root", "1234" and the second "alice" go, and the order of the others
  // stays.
  EXPECT_EQ(stored.EligibleUsers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(stored.EligibleTruncated);
}

TEST_F(DevTermStatusTest, AGuestWindowThatEndedIsAuditedOnce) {
  const auto w1 = guest("acc2", "s1", 2, "w1", "bob");
  // Stays open through the first half of the test, to show that a window still reported is not
  // audited along with the one that ended.
  const auto other = guest("acc3", "s9", 1, "w7", "carol");
  // Fills the cache before the log is captured.
  ingestOK(running({w1, other}));
  testing::LogCapture log;
  // A report whose guest windows are unknown (helper stopped) changes
  // nothing, nor does one without a hardening result.
  auto stopped = running();
  stopped.Helper = "stopped";
  // This report and the next carry no sessions at all; read as usable, either would end both
  // windows.
  ingestOK(stopped);
  auto unhardened = running();
  unhardened.LocalHardening = "";
  ingestOK(unhardened);
  EXPECT_TRUE(log.audits().empty());

  // The stored row is now the unhardened report without sessions, so the old window w1 can come
  // only from the cache.
  ingestOK(running({other}));
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: system devterm.session_end_shared d:acc2:s1:2:w1:bob ok"}));
  // The cache was replaced by the last report and no longer holds w1, so its end is not written
  // again.
  ingestOK(running({other}));
  EXPECT_EQ(log.audits().size(), 1u);

  // The same window again under a new session id: the old one ended.
  auto renewed = other;
  renewed.SID = "w8";
  ingestOK(running({renewed}));
  EXPECT_EQ(log.audits().back(), "admin: system devterm.session_end_shared d:acc3:s9:1:w7:carol ok");
}

TEST_F(DevTermStatusTest, EndAuditsAreBoundedAndTheirFieldsChecked) {
  std::vector<DevTermSession> many;
  // The windows differ in the session id alone, which is enough to make each its own key.
  for (int i = 0; i < 25; ++i) many.push_back(guest("acc2", "s1", 1, "w" + std::to_string(i), "bob"));
  many[0] = guest("a:b", "", 3, "x:y", "-evil");  // odd fields are written "-"
  ingestOK(running(many));
  testing::LogCapture log;
  // No sessions at all, so every window kept from the first report has ended.
  ingestOK(running());
  auto lines = log.audits();
  ASSERT_EQ(lines.size(), 20u);  // only 20 windows are kept, and at most 20 lines written
  EXPECT_EQ(lines[0], "admin: system devterm.session_end_shared d:-:-:3:-:- ok");
  // Index 19 is the last of the 20 windows kept. Those with ids w20 to w24 never reached the
  // cache, so their ends leave no line.
  EXPECT_EQ(lines[19], "admin: system devterm.session_end_shared d:acc2:s1:1:w19:bob ok");
}

TEST_F(DevTermStatusTest, AfterARestartTheStoredReportIsTheListBefore) {
  ingestOK(running({guest("acc2", "s1", 2, "w1", "bob")}));
  // A new service layer over the same store starts with no cache.
  svc_ = New(Deps{.Store = st_, .Now = [this] { return now_; }, .Writable = [this] { return writable_; }});
  // The hooks belong to a service object, so the new one needs them set again before planCalls can
  // see anything.
  svc_->setDevTermHooksForTest(&hooks_);
  testing::LogCapture log;
  // The new service has an empty cache, so w1 is found through the row the old service stored.
  ingestOK(running());
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: system devterm.session_end_shared d:acc2:s1:2:w1:bob ok"}));

  // A stored body that does not decode counts as no report.
  store::testing::Script(*st_, "UPDATE devterm_status SET body = 'not json', content_hash = 'x'");
  storeDevTermStatusGetter getter(*st_);
  auto read = devTermStatusOf(bg_, getter, "d");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->Found);
  // Drops the plan call of the test's first report, so the next check sees only what follows the
  // broken row.
  hooks_.calls.clear();
  ingestOK(running());
  EXPECT_EQ(planCalls(), (std::vector<std::string>{"plan :d"}));  // supported, against nothing before
  read = devTermStatusOf(bg_, getter, "d");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->Found);
  EXPECT_EQ(read->Status.Helper, "running");
  // A device that never reported reads like one with a broken body: not found, and no error.
  EXPECT_FALSE(devTermStatusOf(bg_, getter, "nobody").value().Found);
}

TEST_F(DevTermStatusTest, LeasesOfRelaysInUseAreExtended) {
  auto lease = [&](const std::string& relay, base::Duration left) {
    ASSERT_TRUE(st_->UpsertDevTermRelayLease(bg_, {"d", "acc2", relay, now_.Add(left)}).has_value());
  };
  // One minute under the one-hour limit, so it is due for renewal.
  lease("r1", std::chrono::minutes(59));
  lease("r2", std::chrono::minutes(30));  // the window does not use r2
  // One minute over the limit: left alone although its window uses r1.
  ASSERT_TRUE(st_->UpsertDevTermRelayLease(bg_, {"d", "acc3", "r1", now_.Add(std::chrono::minutes(61))}).has_value());
  auto s = running({guest("acc2", "s1", 1, "w1", "bob"), guest("acc3", "s2", 1, "w2", "bob")});
  s.Sessions[0].Attached = 1;
  // r1 comes second, to show that any place in the list counts. r9 has no lease, and the check
  // below shows that none is made for it.
  s.Sessions[0].Relays = std::vector<std::string>{"r9", "r1"};
  s.Sessions[1].Attached = 2;
  s.Sessions[1].Relays = std::vector<std::string>{"r1"};
  ingestOK(s);
  auto ends = [&](const std::string& viewer) {
    // Keyed by relay, so the comparison does not depend on the order in which the store lists
    // leases.
    std::map<std::string, base::Time> out;
    auto leases = st_->ListDevTermRelayLeases(bg_, "d", viewer, now_);
    EXPECT_TRUE(leases.has_value());
    for (const auto& l : leases.value_or(std::vector<store::DevTermRelayLease>{})) out[l.RelayID] = l.ExpiresAt;
    return out;
  };
  // r1 ends two hours from now, not two hours after its old end. r2 keeps its 30 minutes, since
  // being close to its end is not enough without use.
  EXPECT_EQ(ends("acc2"), (std::map<std::string, base::Time>{{"r1", now_.Add(std::chrono::hours(2))},
                                                             {"r2", now_.Add(std::chrono::minutes(30))}}));
  EXPECT_EQ(ends("acc3"), (std::map<std::string, base::Time>{{"r1", now_.Add(std::chrono::minutes(61))}}));
}

TEST_F(DevTermStatusTest, OwnerWindowsRecordTheRelayTheyAreReachedThrough) {
  auto slots = [&] { return st_->ListDevTermSlotRelays(bg_, "d").value(); };
  ingestOK(running({window(owner_, 1, "w1", 1, {"rx"})}));  // not a registered relay
  EXPECT_TRUE(slots().empty());
  // Just slot 1 meets every condition: slot 2 has a space in its session id, slot 3 a relay id in
  // upper case, and slot 4 a viewer who does not own the device.
  ingestOK(running({window(owner_, 1, "w1", 1, {"r2"}), window(owner_, 2, "bad sid", 1, {"r1"}),
                    window(owner_, 3, "w3", 1, {"R1"}), window(member_, 4, "w4", 1, {"r1"})}));
  auto rows = slots();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ViewerAccountID, owner_);
  EXPECT_EQ(rows[0].Slot, 1);
  EXPECT_EQ(rows[0].SID, "w1");
  EXPECT_EQ(rows[0].RelayID, "r2");
  EXPECT_EQ(rows[0].SeenAt, now_);

  // Unchanged, or detached since: the row stays as it was.
  const base::Time seen = now_;
  now_ = now_.Add(std::chrono::minutes(3));
  ingestOK(running({window(owner_, 1, "w1", 1, {"r2"})}));
  // With nobody attached there is nothing to record, and a recorded row is not deleted either.
  ingestOK(running({window(owner_, 1, "w1", 0, {})}));
  ASSERT_EQ(slots().size(), 1u);
  EXPECT_EQ(slots()[0].SeenAt, seen);
  // Moved to another relay: rewritten.
  ingestOK(running({window(owner_, 1, "w1", 1, {"r1"})}));
  // The session id is the same as before, so the new relay alone makes the row differ and be
  // written.
  EXPECT_EQ(slots()[0].RelayID, "r1");
  EXPECT_EQ(slots()[0].SeenAt, now_);
}

TEST_F(DevTermStatusTest, FollowUpFailuresAreSideEffectsAndStandbyStoresNothing) {
  // The first supported report is a support change, so it calls the plan hook, which now fails.
  hooks_.failures.insert("plan");
  auto r = ingest(running());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsSideEffect(r.error()));
  EXPECT_EQ(r.error().Text(), "devterm.status: side effects after commit: plan failed");
  EXPECT_EQ(row().ContentHash, crypto::SHA256Hex(row().Body));  // stored all the same

  writable_ = false;
  auto s = running();
  // Marks this report, so a search of the stored body shows whether the standby wrote it.
  s.V = 2;
  auto standby = ingest(s);
  ASSERT_FALSE(standby.has_value());
  EXPECT_EQ(standby.error().Text(), "standby_read_only: standby is read-only");
  EXPECT_EQ(row().Body.find(R"("v":2)"), std::string::npos);
}

// With the real device-terminal hooks: the first supported report puts the
// default relay into the device's plan, an unsupported one takes it out.
TEST_F(DevTermStatusTest, ASupportChangeReplansTheDevice) {
  // Built without setDevTermHooksForTest, so its reports change real plan rows instead of adding
  // to hooks_.
  auto plain = New(Deps{.Store = st_, .Now = [this] { return now_; }, .Writable = [] { return true; },
                        .IsOwnerEmail = [](std::string_view e) { return e == kOwnerEmail; }});
  grant(owner_, {"terminal.use@self"});
  // Written straight to the settings: SetMode has follow-up effects on all plans, which would blur
  // what the reports cause.
  ASSERT_TRUE(st_->SetSetting(bg_, DevTermModeKey, "on", now_).has_value());
  store::testing::Script(*st_, "UPDATE devices SET last_seen_at = '" + now_.FormatRFC3339() + "' WHERE id = 'd'");

  auto unsupported = running();
  unsupported.Supported = false;
  ASSERT_TRUE(plain->DevTerm.IngestStatus(bg_, "d", unsupported).has_value());
  // Unsupported after no report at all is no change, so no plan row is made.
  EXPECT_FALSE(st_->GetDevTermPeerPlan(bg_, "d").has_value());  // nothing re-planned

  ASSERT_TRUE(plain->DevTerm.IngestStatus(bg_, "d", running()).has_value());
  // r2 is registered and active too, but it is not the default relay and stays out.
  EXPECT_EQ(st_->GetDevTermPeerPlan(bg_, "d").value().RelayIDs, R"(["r1"])");
  ASSERT_TRUE(plain->DevTerm.IngestStatus(bg_, "d", unsupported).has_value());
  // The plan row stays with an empty list; it is not removed.
  EXPECT_EQ(st_->GetDevTermPeerPlan(bg_, "d").value().RelayIDs, "[]");
}

}  // namespace
}  // namespace coordsvc
