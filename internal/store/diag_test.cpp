/*
 * Runs the diagnostics queue against a store seeded with two accounts and three devices. Requests
 * go in through the store's own calls, results are saved against them, and the outcome is read
 * back either through the typed reads or as raw column text with One, which shows a NULL as
 * "<null>" and an absent row as "<no row>". Script changes rows directly to reach states that the
 * store calls don't produce. Times are fixed strings and "now" is passed in by each test, so
 * expiry and ordering never depend on the real clock.
 */
#include "internal/store/diag.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

// dev-a and dev-b share the account "acct", while dev-x sits alone in "other". That gives each
// test a neighbour within the same account and a stranger outside it, which is what the ownership
// and per-account checks need.
class DiagTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Account("other");
    Device("dev-a", "acct");
    Device("dev-b", "acct");
    Device("dev-x", "other");
  }
  // Builds a pending request in memory and stores nothing. The account defaults to "acct" whatever
  // the device is, so a request for dev-x must name "other" unless the mismatch is intended.
  static DiagRequestRow Req(const std::string& id, const std::string& device, const std::string& created,
                            const std::string& expires, const std::string& action = "get_state",
                            const std::string& account = "acct") {
    DiagRequestRow r;
    r.ID = id;
    r.AccountID = account;
    r.DeviceID = device;
    r.Action = action;
    r.Params = R"({"k":1})";
    r.Status = "pending";
    r.CreatedBy = "ui";
    r.CreatedAt = At(created);
    r.ExpiresAt = At(expires);
    return r;
  }
  // The ASSERT ends only this helper, not the calling test, so the id is put in the message to
  // show which request failed.
  void Enqueue(const DiagRequestRow& r) {
    auto e = st().EnqueueDiagRequest(bg, r);
    ASSERT_TRUE(e.has_value()) << r.ID << ": " << e.error().Text();
  }
  // Success here doesn't prove that a row was written, because a result that the store ignores is
  // also reported as success. Tests that care must read the row back. Bytes is a fixed 7,
  // unrelated to the length of the output.
  void Save(const std::string& req, const std::string& device, const std::string& output,
            const std::string& completed) {
    DiagResultRow r{.RequestID = req, .DeviceID = device, .Output = output, .Error = "", .Bytes = 7,
                    .CompletedAt = At(completed)};
    auto s = st().SaveDiagResult(bg, r);
    ASSERT_TRUE(s.has_value()) << req << ": " << s.error().Text();
  }
  // Keeps the order of the rows, so comparing with a list of ids checks the sort order as well as
  // the content.
  static std::vector<std::string> Ids(const std::vector<DiagRequestRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

// Follows one device through an empty poll, a first hand-out and a repeat poll, then checks that
// the read-only form leaves delivered_at alone.
TEST_F(DiagTest, DeliveryStampsFirstHandOutOnly) {
  const auto now = At("2026-05-19T10:00:00Z");
  // Nothing to hand out: nothing is written.
  Enqueue(Req("old", "dev-a", "2026-05-19T09:00:00Z", "2026-05-19T09:10:00Z"));  // expired
  auto none = st().ListActiveDiagRequestsForDevice(bg, "dev-a", now);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(One("SELECT delivered_at FROM diag_requests WHERE id = 'old'"), "<null>");

  // r2 goes in before r1 but was created 30 seconds after it, so the expected order r1, r2 can
  // only come from the creation time and not from insertion.
  Enqueue(Req("r2", "dev-a", "2026-05-19T09:59:30Z", "2026-05-19T10:10:00Z"));
  Enqueue(Req("r1", "dev-a", "2026-05-19T09:59:00Z", "2026-05-19T10:10:00Z"));
  Enqueue(Req("other-dev", "dev-b", "2026-05-19T09:59:00Z", "2026-05-19T10:10:00Z"));
  auto first = st().ListActiveDiagRequestsForDevice(bg, "dev-a", now);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ((*first)[0].Params, R"({"k":1})");
  // The listed rows don't carry the stamp although the same call has just written it. It has to be
  // read from the table or through GetDiagRequest.
  EXPECT_FALSE((*first)[0].DeliveredAt.has_value());

  // The expired request is stamped too; another device's is not.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "2026-05-19T10:00:00Z"}, {"r2", "2026-05-19T10:00:00Z"},
           {"old", "2026-05-19T10:00:00Z"}, {"other-dev", "<null>"}}) {
    EXPECT_EQ(One("SELECT delivered_at FROM diag_requests WHERE id = '" + id + "'"), want) << id;
  }

  // A second poll lists them again and keeps the first delivery time.
  auto second = st().ListActiveDiagRequestsForDevice(bg, "dev-a", At("2026-05-19T10:01:00Z"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Ids(*second), (std::vector<std::string>{"r1", "r2"}));
  // The second poll ran at 10:01:00, yet the stamp still reads 10:00:00, because only rows with no
  // delivery time are stamped.
  EXPECT_EQ(One("SELECT delivered_at FROM diag_requests WHERE id = 'r1'"), "2026-05-19T10:00:00Z");
  EXPECT_EQ(One("SELECT status FROM diag_requests WHERE id = 'r1'"), "pending");
  auto got = st().GetDiagRequest(bg, "acct", "r1");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->DeliveredAt.has_value());
  EXPECT_EQ(*got->DeliveredAt, now);

  // The read-only form never stamps.
  Enqueue(Req("r3", "dev-b", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  auto ro = st().ListActiveDiagRequestsForDeviceReadOnly(bg, "dev-b", now);
  ASSERT_TRUE(ro.has_value());
  EXPECT_EQ(Ids(*ro), (std::vector<std::string>{"other-dev", "r3"}));
  // Counts both dev-b requests, so neither the new r3 nor the older other-dev may have been
  // stamped by the read-only call.
  EXPECT_EQ(One("SELECT COUNT(*) FROM diag_requests WHERE device_id = 'dev-b' AND delivered_at IS NOT NULL"), "0");
}

TEST_F(DiagTest, EnqueueKeepsStatusAndRefusesDuplicateIDs) {
  // The fraction in 10:00:00.7 is there to show that stored times are cut to whole seconds: the
  // row reads back as 10:00:00Z.
  auto r = Req("r1", "dev-a", "2026-05-19T10:00:00.7Z", "2026-05-19T10:10:00Z", "logs");
  // A status other than "pending" shows that the insert takes the caller's value and doesn't force
  // its own.
  r.Status = "done";
  r.CreatedBy = "admin";
  Enqueue(r);
  EXPECT_EQ(One("SELECT status || '|' || created_by || '|' || created_at || '|' || "
                "COALESCE(delivered_at, 'null') FROM diag_requests"),
            "done|admin|2026-05-19T10:00:00Z|null");
  auto dup = st().EnqueueDiagRequest(bg, r);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Text().starts_with("enqueue diag request: ")) << dup.error().Text();
  // The added prefix must not hide the cause: the wrapped error still has to be recognised as a
  // unique violation.
  EXPECT_TRUE(isUniqueViolation(dup.error()));
}

// Each case posts one result and then checks both the request's status and the stored output,
// since an ignored result must leave both untouched. The cases share the same rows and run in
// order: "server" has to be refused for dev-a before the accepted answer turns it "done".
TEST_F(DiagTest, ResultsOnlyFromTheAddressedDevice) {
  Enqueue(Req("mine", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  Enqueue(Req("cancelled", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  // DiagOps has no call that cancels a request, so the status is set directly.
  Script(st(), "UPDATE diag_requests SET status = 'cancelled' WHERE id = 'cancelled'");
  // A request recorded under an account the device is not in.
  Enqueue(Req("crossed", "dev-x", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z", "get_state", "acct"));
  // The coordinator's own request (no device, no account), and a device
  // request of an account without that device id.
  Enqueue(Req("server", "", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z", "coord_log_tail", ""));
  // Differs from "server" only in naming an account and in its action. The empty device id of the
  // result equals that of the request, but it is still refused.
  Enqueue(Req("no-device", "", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z", "get_state", "acct"));
  Save("mine", "dev-a", "state-a", "2026-05-19T10:01:00Z");

  struct Case {
    std::string request, device, wantStatus, wantOutput;
  };
  for (const auto& c : std::vector<Case>{
           // Another device posts with dev-a's request id: nothing changes.
           {"mine", "dev-b", "done", "state-a"},
           {"mine", "dev-x", "done", "state-a"},
           // An answer to a cancelled request still lands.
           {"cancelled", "dev-a", "done", "late"},
           // The request's account is not the device's: ignored.
           {"crossed", "dev-x", "pending", "<no row>"},
           // Unknown request: no orphan result is stored.
           {"nope", "dev-a", "<no row>", "<no row>"},
           // A device cannot answer the coordinator's own request.
           {"server", "dev-a", "pending", "<no row>"},
           // Only the coordinator's own requests take a result without a device.
           {"no-device", "", "pending", "<no row>"},
           {"server", "", "done", "forged"},
       }) {
    // The output tells who posted: "late" for dev-a, "forged" for anyone else. A stored "forged"
    // on a dev-a request would mean that another device's result got through.
    DiagResultRow r{.RequestID = c.request, .DeviceID = c.device, .Output = c.device == "dev-a" ? "late" : "forged",
                    .Error = "", .Bytes = 1, .CompletedAt = At("2026-05-19T10:05:00Z")};
    auto s = st().SaveDiagResult(bg, r);
    ASSERT_TRUE(s.has_value()) << c.request << "/" << c.device << ": " << s.error().Text();
    EXPECT_EQ(One("SELECT status FROM diag_requests WHERE id = '" + c.request + "'"), c.wantStatus)
        << c.request << "/" << c.device;
    EXPECT_EQ(One("SELECT output FROM diag_results WHERE request_id = '" + c.request + "'"), c.wantOutput)
        << c.request << "/" << c.device;
  }
  // dev-a now has two get_state results, "state-a" completed at 10:01 and "late" at 10:05, so the
  // later one is expected.
  auto stateA = st().LatestControlStateForDevice(bg, "acct", "dev-a");
  ASSERT_TRUE(stateA.has_value());
  ASSERT_TRUE(stateA->second);
  EXPECT_EQ(stateA->first.Output, "late");  // its own later answer to "cancelled", never "forged"
}

// A repeated answer updates output, error, byte count and completion time together, while the row
// keeps its id.
TEST_F(DiagTest, SecondResultReplacesValuesButKeepsSeqAndDevice) {
  Enqueue(Req("r1", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  Save("r1", "dev-a", "first", "2026-05-19T10:01:00Z");
  auto first = st().GetDiagResult(bg, "r1");
  ASSERT_TRUE(first.has_value());
  DiagResultRow again{.RequestID = "r1", .DeviceID = "dev-a", .Output = "second", .Error = "boom", .Bytes = 99,
                      .CompletedAt = At("2026-05-19T10:02:00Z")};
  ASSERT_TRUE(st().SaveDiagResult(bg, again).has_value());
  auto second = st().GetDiagResult(bg, "r1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Seq, first->Seq);
  EXPECT_EQ(second->DeviceID, "dev-a");
  EXPECT_EQ(second->Output, "second");
  EXPECT_EQ(second->Error, "boom");
  EXPECT_EQ(second->Bytes, 99);
  EXPECT_EQ(second->CompletedAt, At("2026-05-19T10:02:00Z"));

  auto missing = st().GetDiagResult(bg, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound));
}

TEST_F(DiagTest, RequestReadsByAccount) {
  Enqueue(Req("r1", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  // The id exists but belongs to "acct", so asking through "other" gives the same ErrNotFound as
  // an unknown id.
  auto foreign = st().GetDiagRequest(bg, "other", "r1");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().SameAs(ErrNotFound));

  std::string sql =
      "INSERT INTO diag_requests (id, account_id, device_id, action, created_at, expires_at) VALUES ";
  // Builds one multi-row insert with creation times a minute apart: m000 at 00:00, m060 at 01:00,
  // m119 at 01:59. All fall on the day before r1, so r1 is the newest and m000 the oldest.
  for (int i = 0; i < 120; ++i) {
    sql += fmt::format("{}('m{:03}', 'acct', 'dev-b', 'ping', '2026-05-18T{:02}:{:02}:00Z', '2026-05-18T23:00:00Z')",
                       i ? ", " : "", i, i / 60, i % 60);
  }
  Script(st(), sql);
  struct Case {
    int limit;
    std::size_t want;
    std::string firstID;
  };
  // There are 121 rows in all, 120 plus r1. Limits of 0 and -3 fall back to 100, while 500 is
  // above the total and returns everything, so it isn't cut to the default.
  for (const auto& c : std::vector<Case>{{0, 100, "r1"}, {-3, 100, "r1"}, {2, 2, "r1"}, {500, 121, "r1"}}) {
    auto list = st().ListDiagRequestsByAccount(bg, "acct", c.limit);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    EXPECT_EQ(list->size(), c.want) << c.limit;
    EXPECT_EQ(list->front().ID, c.firstID);
    EXPECT_FALSE(list->front().DeliveredAt.has_value());
  }
  auto list = st().ListDiagRequestsByAccount(bg, "acct", 500);
  EXPECT_EQ(list->back().ID, "m000");
}

TEST_F(DiagTest, HasPendingDiagAction) {
  Enqueue(Req("up", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z", "trigger_upgrade"));
  Enqueue(Req("done", "dev-b", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z", "trigger_upgrade"));
  Script(st(), "UPDATE diag_requests SET status = 'done' WHERE id = 'done'");
  struct Case {
    std::string device, action, now;
    bool want;
  };
  // The request expires at 10:10:00. At 10:05 it counts, but at exactly 10:10:00 it no longer
  // does, since the expiry must lie strictly after now.
  for (const auto& c : std::vector<Case>{{"dev-a", "trigger_upgrade", "2026-05-19T10:05:00Z", true},
                                         {"dev-a", "trigger_upgrade", "2026-05-19T10:10:00Z", false},
                                         {"dev-a", "get_state", "2026-05-19T10:05:00Z", false},
                                         {"dev-b", "trigger_upgrade", "2026-05-19T10:05:00Z", false}}) {
    auto has = st().HasPendingDiagAction(bg, c.device, c.action, At(c.now));
    ASSERT_TRUE(has.has_value());
    EXPECT_EQ(*has, c.want) << c.device << " " << c.action << " " << c.now;
  }
}

// The same five results are read through each variant, to pin down how they differ on empty
// output, on the set of actions and on the account.
TEST_F(DiagTest, LatestReadBacks) {
  // dev-a: two get_state results in the same second (the later insert
  // wins), then a newer empty one for set_accept_routes.
  Enqueue(Req("s1", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z"));
  Enqueue(Req("s2", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z"));
  Enqueue(Req("ar", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z", "set_accept_routes"));
  Enqueue(Req("vpn", "dev-b", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z", "vpn_up"));
  Enqueue(Req("xs", "dev-x", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z", "get_state", "other"));
  Save("s1", "dev-a", "one", "2026-05-19T10:01:00Z");
  Save("s2", "dev-a", "two", "2026-05-19T10:01:00Z");
  Save("ar", "dev-a", "", "2026-05-19T10:02:00Z");
  Save("vpn", "dev-b", "up", "2026-05-19T10:03:00Z");
  Save("xs", "dev-x", "x", "2026-05-19T10:04:00Z");

  auto state = st().LatestControlStateByAccount(bg, "acct");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  // Only dev-a qualifies: dev-b has answered nothing but vpn_up, and dev-x belongs to the other
  // account.
  ASSERT_EQ(state->size(), 1u);
  EXPECT_EQ(state->at("dev-a").Output, "two");

  auto readback = st().LatestControlReadbackByAccount(bg, "acct");
  ASSERT_TRUE(readback.has_value()) << readback.error().Text();
  ASSERT_EQ(readback->size(), 1u);  // vpn_up is not in the account-wide set
  EXPECT_EQ(readback->at("dev-a").Output, "two");  // the newer empty result is skipped

  // The caller's list takes the place of the account-wide set, so dev-b appears once vpn_up is
  // named.
  auto forActions = st().LatestControlReadbackByAccountForActions(bg, "acct", {"vpn_up", "get_state"});
  ASSERT_TRUE(forActions.has_value());
  EXPECT_EQ(forActions->size(), 2u);
  EXPECT_EQ(forActions->at("dev-b").Output, "up");
  auto empty = st().LatestControlReadbackByAccountForActions(bg, "acct", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto dev = st().LatestControlReadbackForDevice(bg, "acct", "dev-a");
  ASSERT_TRUE(dev.has_value());
  ASSERT_TRUE(dev->second);
  EXPECT_EQ(dev->first.Output, "");  // empty output counts per device
  EXPECT_EQ(dev->first.DeviceID, "dev-a");
  auto devState = st().LatestControlStateForDevice(bg, "acct", "dev-a");
  ASSERT_TRUE(devState.has_value());
  EXPECT_EQ(devState->first.Output, "two");
  // dev-x does have a get_state result, but under "other". The mismatch gives found false, not an
  // error.
  auto foreign = st().LatestControlStateForDevice(bg, "acct", "dev-x");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->second);

  // Without its request a result is invisible to every read-back.
  Script(st(), "DELETE FROM diag_requests WHERE id IN ('s1', 's2')");
  auto gone = st().LatestControlStateForDevice(bg, "acct", "dev-a");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->second);
}

// The account-wide reads pick by completion time, not by insertion: a
// readback saved later that completed earlier loses, and so does one whose
// completion time does not parse; each device's pick stands on its own.
TEST_F(DiagTest, LatestReadBacksByAccountGoByCompletionTime) {
  // Ids starting with "c" go to dev-a and the rest to dev-b.
  for (const char* id : {"c-new", "c-old", "c-bad", "d-only"}) {
    Enqueue(Req(id, id[0] == 'c' ? "dev-a" : "dev-b", "2026-05-19T10:00:00Z", "2026-05-19T11:00:00Z"));
  }
  // The newest completion is saved first, so picking the last inserted row would give a wrong
  // answer for dev-a.
  Save("c-new", "dev-a", "newer", "2026-05-19T10:05:00Z");
  Save("c-old", "dev-a", "older", "2026-05-19T10:01:00Z");
  Save("d-only", "dev-b", "d", "2026-05-19T10:00:30Z");
  Save("c-bad", "dev-a", "unparsed", "2026-05-19T10:02:00Z");
  // Save takes a parsed time, so the bad value has to be written afterwards. As plain text "later"
  // sorts above any time starting with "2026", so a bare text comparison would choose this row.
  Script(st(), "UPDATE diag_results SET completed_at = 'later' WHERE request_id = 'c-bad'");

  // Every result here is a non-empty get_state, so both account-wide reads must agree.
  for (bool readback : {false, true}) {
    auto got = readback ? st().LatestControlReadbackByAccount(bg, "acct") : st().LatestControlStateByAccount(bg, "acct");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at("dev-a").Output, "newer") << readback;
    EXPECT_EQ(got->at("dev-a").DeviceID, "dev-a");
    EXPECT_EQ(got->at("dev-b").Output, "d") << readback;
  }
}

TEST_F(DiagTest, PruneAndPerDeviceDelete) {
  Enqueue(Req("old", "dev-a", "2026-05-10T10:00:00Z", "2026-05-10T10:10:00Z"));
  Enqueue(Req("new", "dev-a", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  Enqueue(Req("orphan", "dev-b", "2026-05-10T10:00:00Z", "2026-05-10T10:10:00Z"));
  Enqueue(Req("keep", "dev-b", "2026-05-19T10:00:00Z", "2026-05-19T10:10:00Z"));
  Save("old", "dev-a", "o", "2026-05-10T10:01:00Z");
  Save("new", "dev-a", "n", "2026-05-19T10:01:00Z");
  Save("orphan", "dev-b", "x", "2026-05-10T10:01:00Z");
  // Removing just the request leaves its result behind, which is possible because the tables have
  // no foreign keys.
  Script(st(), "DELETE FROM diag_requests WHERE id = 'orphan'");

  // The cutoff of 12 May lies between the two creation dates, so "old" from 10 May goes together
  // with its result, while "new" and "keep" from 19 May stay.
  ASSERT_TRUE(st().PruneDiag(bg, At("2026-05-12T00:00:00Z")).has_value());
  EXPECT_EQ(One("SELECT group_concat(id) FROM (SELECT id FROM diag_requests ORDER BY id)"), "keep,new");
  // A result whose request is gone survives pruning.
  EXPECT_EQ(One("SELECT group_concat(request_id) FROM (SELECT request_id FROM diag_results ORDER BY 1)"),
            "new,orphan");

  // The orphaned result can be reached here because results are matched by their own device id and
  // not through a request. The request "keep" goes too, and dev-a's rows stay.
  ASSERT_TRUE(st().DeleteDiagForDevice(bg, "dev-b").has_value());
  EXPECT_EQ(One("SELECT group_concat(request_id) FROM diag_results"), "new");
  EXPECT_EQ(One("SELECT group_concat(id) FROM diag_requests"), "new");
}

}  // namespace
}  // namespace store
