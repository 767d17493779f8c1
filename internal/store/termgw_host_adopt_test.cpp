// Terminal gateway host adoption rows: the throttled report upsert, the
// owner's desired moves with the host binding, the apply click, the legacy
// clean-up mark, unreadable rows and a standby copy without the table.
#include "internal/store/termgw_host_adopt.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// A fixed whole second keeps the stored texts the same on each run; the tests express later
// moments as offsets from it through at().
const base::Time adoptT0 = base::Time::Unix(1'800'000'000);
// Five minutes is 300 s. The steps at 299 s and 300 s in the first test sit on both sides of this
// limit and must move with it.
constexpr auto kAdoptThrottle = std::chrono::minutes(5);

base::Time at(std::chrono::seconds d) { return adoptT0.Add(d); }

// The seed brings devices but no adoption rows: a test gets a row only by sending a report,
// usually through created().
class TermgwHostAdopts : public testing::SeededStore {
 protected:
  TermgwHostAdopts() : SeededStore(testing::kOwnerWithThreeDevices) {}
  // Calls without an argument give equal reports, which the throttle steps rely on: sending one
  // twice changes no value.
  static TermgwHostAdoptReportRow report(std::string facts = "{\"v\":1}") {
    return {.AppliedGen = 0, .Phase = "ready", .Reason = "", .FactsJSON = std::move(facts)};
  }
  // A failed ASSERT in here returns from this helper only; the calling test goes on and fails
  // later on the missing row.
  void created(const std::string& device) {
    auto w = s_->UpsertTermgwHostAdoptReport(bg, device, report(), kAdoptThrottle, adoptT0);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
  }
  // A failed read is recorded and answered with a default row, so the checks that follow compare
  // empty values and do not read an absent one.
  TermgwHostAdopt row(const std::string& device) {
    auto r = s_->GetTermgwHostAdopt(bg, device);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(TermgwHostAdopt{});
  }
  // gen and expect are what the row must hold now, not what it becomes: adopt(0, "none", "gw1")
  // answers generation 1.
  static TermgwHostAdoptDesired adopt(std::int64_t gen, std::string expect, std::string host) {
    return {.ExpectAdoptGen = gen, .ExpectDesired = std::move(expect), .Desired = "adopt", .BumpAdoptGen = true,
            .HostID = std::move(host), .ConfirmedBy = "owner@x", .Confirm = true};
  }
  // The fields left out do the work: no bump keeps the generation, the empty HostID unbinds, and
  // no Confirm leaves the earlier confirmation in place.
  static TermgwHostAdoptDesired release(std::int64_t gen) {
    return {.ExpectAdoptGen = gen, .ExpectDesired = "adopt", .Desired = "none"};
  }
  // Every column, to compare a row before and after a refused write.
  std::string dump(const std::string& device) {
    // In SQL, joining anything with NULL gives NULL, so the nullable columns go through quote(),
    // which turns NULL into text. Without it one unset time would blank the whole dump.
    auto rows = Sql(*s_, "SELECT quote(host_id) || desired || adopt_gen || apply_gen || quote(apply_clicked_at) || "
                         "apply_target_json || applied_gen || phase || reason || facts_json || quote(reported_at) || "
                         "quote(confirmed_at) || confirmed_by || quote(legacy_cleaned_at) || created_at || updated_at "
                         "FROM termgw_host_adopt WHERE device_id = '" +
                             device + "'");
    // A missing row has a text of its own, so a case without a row can be compared before and
    // after like the others.
    return rows.empty() ? "<none>" : rows[0].Text(0);
  }
};

TEST_F(TermgwHostAdopts, ReportsCreateTheRowAndRewriteOnlyOnChangeOrOncePerThrottle) {
  auto w = s_->UpsertTermgwHostAdoptReport(bg, "d1", report(), kAdoptThrottle, adoptT0);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_TRUE(*w);
  auto r = row("d1");
  EXPECT_EQ(r.Desired, "none");
  EXPECT_EQ(r.HostID, "");
  // Read through plain SQL because the struct shows both NULL and an empty string as "".
  EXPECT_TRUE(Sql(*s_, "SELECT host_id FROM termgw_host_adopt")[0].IsNull(0));
  EXPECT_EQ(r.AdoptGen + r.ApplyGen + r.AppliedGen, 0);
  EXPECT_EQ(r.ApplyTargetJSON, "{}");
  EXPECT_EQ(r.Phase, "ready");
  EXPECT_EQ(r.FactsJSON, "{\"v\":1}");
  EXPECT_EQ(r.CreatedAt, adoptT0);
  EXPECT_EQ(r.UpdatedAt, adoptT0);
  EXPECT_EQ(r.ReportedAt, adoptT0);
  EXPECT_FALSE(r.ApplyClickedAt || r.ConfirmedAt || r.LegacyCleanedAt);

  // Owner-side state a report rewrite must leave alone.
  ASSERT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(0, "none", "gw1"), at(std::chrono::seconds(10))).value_or(-1), 1);
  // The adoption just above moved adopt_gen to 1, so the click expects 1 for it and still 0 for
  // apply_gen.
  ASSERT_EQ(s_->SetTermgwHostAdoptApply(bg, "d1", {1, 0, "{\"t\":1}"}, at(std::chrono::seconds(20))).value_or(-1), 1);
  // Leaves out applied_gen, phase, reason, facts_json and reported_at, the columns a report may
  // rewrite. UpdatedAt is included because a report must not move it either.
  const auto owner = [&] {
    auto a = row("d1");
    return std::make_tuple(a.HostID, a.Desired, a.AdoptGen, a.ApplyGen, a.ApplyClickedAt, a.ApplyTargetJSON,
                           a.ConfirmedAt, a.ConfirmedBy, a.CreatedAt, a.UpdatedAt);
  };
  const auto before = owner();

  // reportedAt is the time expected in the row after the step, so a skipped write shows the time
  // of an earlier one.
  struct Step {
    std::string name;
    std::chrono::seconds when;
    TermgwHostAdoptReportRow rep;
    bool written;
    std::chrono::seconds reportedAt;
  };
  using std::chrono::seconds;
  auto rep = [](std::int64_t applied, std::string phase, std::string reason, std::string facts) {
    return TermgwHostAdoptReportRow{applied, std::move(phase), std::move(reason), std::move(facts)};
  };
  // The steps share one row, so their order matters. The report at 301 s is skipped because the
  // one at 300 s restarted the throttle. From 302 s on each step changes one value against the
  // step before and stays inside the throttle, so only that value can explain the write.
  for (const auto& s : std::vector<Step>{
           {"same report a minute later", seconds(60), report(), false, seconds(0)},
           {"a second before the throttle", seconds(299), report(), false, seconds(0)},
           {"exactly one throttle after", seconds(300), report(), true, seconds(300)},
           {"same again right after", seconds(301), report(), false, seconds(300)},
           {"applied_gen differs", seconds(302), rep(1, "ready", "", "{\"v\":1}"), true, seconds(302)},
           {"phase differs", seconds(303), rep(1, "x", "", "{\"v\":1}"), true, seconds(303)},
           {"reason differs", seconds(304), rep(1, "x", "y", "{\"v\":1}"), true, seconds(304)},
           {"facts differ", seconds(305), rep(1, "x", "y", "{}"), true, seconds(305)},
       }) {
    auto got = s_->UpsertTermgwHostAdoptReport(bg, "d1", s.rep, kAdoptThrottle, at(s.when));
    ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().Text();
    EXPECT_EQ(*got, s.written) << s.name;
    auto a = row("d1");
    EXPECT_EQ(a.ReportedAt, at(s.reportedAt)) << s.name;
    EXPECT_EQ(owner(), before) << s.name;
  }
  auto a = row("d1");
  EXPECT_EQ(std::make_tuple(a.AppliedGen, a.Phase, a.Reason, a.FactsJSON), std::make_tuple(1, "x", "y", "{}"));
}

TEST_F(TermgwHostAdopts, AReportNeedsADeviceRowAndARevokedOneCounts) {
  // No seeded device has this id, so the probe of devices refuses the report before the upsert
  // runs; the count below confirms that no row appeared.
  auto w = s_->UpsertTermgwHostAdoptReport(bg, "ghost", report(), kAdoptThrottle, adoptT0);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrNotFound)) << w.error().Text();
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(1) FROM termgw_host_adopt")[0].Int(0), 0);
  EXPECT_EQ(s_->UpsertTermgwHostAdoptReport(bg, "d3", report(), kAdoptThrottle, adoptT0).value_or(false), true);
}

TEST_F(TermgwHostAdopts, AdoptionBindsTheHostOnceAndReleaseUnbinds) {
  created("d1");
  created("d2");
  // The row exists and both generations match, so the refusal comes from desired still being
  // "none".
  ASSERT_EQ(s_->SetTermgwHostAdoptApply(bg, "d1", {0, 0, "{}"}, adoptT0).error().Text(), ErrVersionConflict.Text());
  // As the refusal above shows, a click cannot be made on a row that is not adopted, so a pending
  // one is planted by SQL. The adoption that follows has to clear it.
  Script(*s_, "UPDATE termgw_host_adopt SET apply_clicked_at = '" + termgwFixed(adoptT0) +
                  "', apply_target_json = '{\"stale\":1}' WHERE device_id = 'd1'");

  const auto now = at(std::chrono::seconds(30));
  auto g = s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(0, "none", "gw1"), now);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(*g, 1);
  auto a = row("d1");
  EXPECT_EQ(a.HostID, "gw1");
  EXPECT_EQ(a.Desired, "adopt");
  EXPECT_EQ(a.ConfirmedAt, now);
  EXPECT_EQ(a.ConfirmedBy, "owner@x");
  EXPECT_EQ(a.ApplyTargetJSON, "{}");
  EXPECT_FALSE(a.ApplyClickedAt);
  EXPECT_EQ(a.UpdatedAt, now);
  // The owner's move sets updated_at but leaves the time of the device's report alone.
  EXPECT_EQ(a.ReportedAt, adoptT0);

  // Another device claiming the same host id.
  const auto d2 = dump("d2");
  // The generation and the wish of d2 both match, so the update reaches the UNIQUE rule on
  // host_id. That is a failed statement and not a miss, so the error comes back wrapped and is no
  // version conflict.
  auto clash = s_->SetTermgwHostAdoptDesired(bg, "d2", adopt(0, "none", "gw1"), now);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().Text().starts_with("set termgw host adopt desired \"d2\": UNIQUE constraint failed"))
      << clash.error().Text();
  EXPECT_EQ(dump("d2"), d2);
  EXPECT_EQ(s_->GetTermgwHostAdoptByHost(bg, "gw1").value_or(TermgwHostAdopt{}).DeviceID, "d1");

  // Re-adoption raises the generation again; the release keeps it.
  EXPECT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(1, "adopt", "gw1"), now).value_or(-1), 2);
  // The release expects generation 2 and answers 2 again, since it does not bump. The fallback -1
  // is no valid generation, so a failed call cannot pass for a result.
  EXPECT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", release(2), now).value_or(-1), 2);
  a = row("d1");
  EXPECT_EQ(a.HostID, "");
  EXPECT_EQ(a.Desired, "none");
  EXPECT_EQ(a.ConfirmedBy, "owner@x");  // a move without Confirm keeps it
  EXPECT_TRUE(base::Is(s_->GetTermgwHostAdoptByHost(bg, "gw1").error(), ErrNotFound));

  // Two unbound rows coexist, and the empty host id finds neither.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(1) FROM termgw_host_adopt WHERE host_id IS NULL")[0].Int(0), 2);
  // The empty id is refused before any query, so the two unbound rows cannot be mistaken for a
  // binding.
  EXPECT_TRUE(base::Is(s_->GetTermgwHostAdoptByHost(bg, "").error(), ErrNotFound));
  // The release made gw1 free again, and the clash left d2 at generation 0, so the same move as
  // before now succeeds and answers 1.
  EXPECT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d2", adopt(0, "none", "gw1"), now).value_or(-1), 1);
}

TEST_F(TermgwHostAdopts, AMoveOnAStaleRowOrWithoutOneWritesNothing) {
  created("d1");
  ASSERT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(0, "none", "gw1"), adoptT0).value_or(-1), 1);
  const auto before = dump("d1");
  struct Case {
    std::string name, device;
    TermgwHostAdoptDesired move;
    const base::Error* want;
  };
  // The row of d1 stands at generation 1 with "adopt". Each d1 case gets just one of the two
  // wrong, so each half of the condition is tested alone. d2 is a device that has not reported and
  // ghost is no device at all; both lack a row, so both give ErrNotFound.
  for (const auto& c : std::vector<Case>{
           {"stale adopt_gen", "d1", adopt(0, "adopt", "gw1"), &ErrVersionConflict},
           {"stale desired", "d1", adopt(1, "none", "gw1"), &ErrVersionConflict},
           {"release at a stale generation", "d1", release(0), &ErrVersionConflict},
           {"no row", "d2", adopt(0, "none", "gw2"), &ErrNotFound},
           {"no device", "ghost", release(0), &ErrNotFound},
       }) {
    auto g = s_->SetTermgwHostAdoptDesired(bg, c.device, c.move, at(std::chrono::seconds(9)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump("d1"), before) << c.name;
  }
  // Still one row: the refused moves for d2 and ghost did not create any.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(1) FROM termgw_host_adopt")[0].Int(0), 1);

  // The expected values are right on purpose, so the move passes the compare and the table's CHECK
  // on desired is what stops it.
  auto bad = adopt(1, "adopt", "gw1");
  bad.Desired = "maybe";
  auto g = s_->SetTermgwHostAdoptDesired(bg, "d1", bad, adoptT0);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Text().starts_with("set termgw host adopt desired \"d1\": CHECK constraint failed"))
      << g.error().Text();
  EXPECT_EQ(dump("d1"), before);
}

TEST_F(TermgwHostAdopts, TheApplyClickNeedsAnAdoptedRowAtTheExpectedGenerations) {
  created("d1");
  created("d2");
  ASSERT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(0, "none", "gw1"), adoptT0).value_or(-1), 1);
  struct Case {
    std::string name, device;
    TermgwHostAdoptApply click;
    const base::Error* want;
  };
  // d1 stands at adopt_gen 1 and apply_gen 0, and each of its cases misses one of them. d2 matches
  // with zeros in both, so only its wish refuses the click.
  for (const auto& c : std::vector<Case>{{"desired none", "d2", {0, 0, "{}"}, &ErrVersionConflict},
                                         {"another adopt_gen", "d1", {2, 0, "{}"}, &ErrVersionConflict},
                                         {"another apply_gen", "d1", {1, 1, "{}"}, &ErrVersionConflict},
                                         {"no row", "d3", {0, 0, "{}"}, &ErrNotFound}}) {
    // Taken per case because the device changes; for d3 both dumps are the text for a missing row.
    const auto before = dump(c.device);
    auto g = s_->SetTermgwHostAdoptApply(bg, c.device, c.click, at(std::chrono::seconds(5)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump(c.device), before) << c.name;
  }
  const auto now = at(std::chrono::seconds(7));
  EXPECT_EQ(s_->SetTermgwHostAdoptApply(bg, "d1", {1, 0, "{\"ref\":\"v2\"}"}, now).value_or(-1), 1);
  // The second click expects the 1 that the first one answered. It needs no release in between and
  // replaces the target of the click still pending.
  EXPECT_EQ(s_->SetTermgwHostAdoptApply(bg, "d1", {1, 1, "{\"ref\":\"v3\"}"}, now).value_or(-1), 2);
  auto a = row("d1");
  EXPECT_EQ(a.ApplyClickedAt, now);
  EXPECT_EQ(a.ApplyTargetJSON, "{\"ref\":\"v3\"}");
  EXPECT_EQ(a.UpdatedAt, now);
  // A re-adoption cancels the click but keeps the click generation.
  ASSERT_EQ(s_->SetTermgwHostAdoptDesired(bg, "d1", adopt(1, "adopt", "gw1"), now).value_or(-1), 2);
  a = row("d1");
  EXPECT_FALSE(a.ApplyClickedAt);
  EXPECT_EQ(a.ApplyTargetJSON, "{}");
  // The generation outlives the cancelled click, so the next click would have to expect 2 and
  // would answer 3.
  EXPECT_EQ(a.ApplyGen, 2);
}

TEST_F(TermgwHostAdopts, TheLegacyMarkChangesOncePerDistinctTime) {
  created("d1");
  const auto t1 = at(std::chrono::seconds(100)), t2 = at(std::chrono::seconds(200));
  // The first t1 meets NULL and is written, the second equals the stored time and is not, and t2
  // differs and replaces it.
  for (const auto& [when, want] : std::vector<std::pair<base::Time, bool>>{{t1, true}, {t1, false}, {t2, true}}) {
    auto m = s_->MarkTermgwHostLegacyCleaned(bg, "d1", when);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, want);
  }
  auto a = row("d1");
  EXPECT_EQ(a.LegacyCleanedAt, t2);
  // Still the time of the first report: the mark does not count as a change of the row.
  EXPECT_EQ(a.UpdatedAt, adoptT0);
  // d2 has no adoption row, which answers false and is no error. The fallback true makes a failed
  // call break the check.
  EXPECT_EQ(s_->MarkTermgwHostLegacyCleaned(bg, "d2", t1).value_or(true), false);
}

TEST_F(TermgwHostAdopts, AnUnreadableTimeNamesTheDeviceAndTheColumn) {
  created("d1");
  created("d2");
  // Covers both times that must be set and the four that may be NULL, since the scan reads them
  // along two different paths.
  for (std::string col : {"created_at", "updated_at", "apply_clicked_at", "reported_at", "confirmed_at",
                          "legacy_cleaned_at"}) {
    Script(*s_, "UPDATE termgw_host_adopt SET " + col + " = 'soon' WHERE device_id = 'd2'");
    auto g = s_->GetTermgwHostAdopt(bg, "d2");
    ASSERT_FALSE(g.has_value()) << col;
    // The text is built in two layers: the lookup adds the first part, and the scan adds the
    // device and the column. The listing below differs only in the outer part.
    EXPECT_TRUE(g.error().Text().starts_with("get termgw host adopt: termgw host adopt \"d2\": " + col + ": "))
        << g.error().Text();
    // d1 is readable and sorts first, yet no partial list comes back: one bad row fails the whole
    // call.
    auto list = s_->ListTermgwHostAdopts(bg);
    ASSERT_FALSE(list.has_value()) << col;
    EXPECT_TRUE(list.error().Text().starts_with("scan termgw host adopt: termgw host adopt \"d2\": " + col + ": "))
        << list.error().Text();
    // The scan stops at its first bad time, so a column left broken would hide the next one: with
    // created_at still unreadable, each later round would name created_at.
    Script(*s_, "UPDATE termgw_host_adopt SET " + col + " = '" + termgwFixed(adoptT0) + "' WHERE device_id = 'd2'");
  }
  auto list = s_->ListTermgwHostAdopts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  // Joining the two ids checks the order as well as the content.
  EXPECT_EQ((*list)[0].DeviceID + (*list)[1].DeviceID, "d1d2");
}

TEST(TermgwHostAdoptReplicas, ACopyWithoutTheTableHasNoRows) {
  TempDir dir;
  const auto path = dir.File("pre079.db");
  // The database is migrated only as far as step 078, which leaves it without the adoption table,
  // so the calls below run into a missing table and not an empty one.
  MigrateUpTo(path, "078");
  // The second argument is true here, where the template helper passes false to open a primary.
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(base::Is((*s)->GetTermgwHostAdopt(bg, "d1").error(), ErrNotFound));
  // The id must not be empty: an empty one gives the same answer before any query and would not
  // reach the missing table.
  EXPECT_TRUE(base::Is((*s)->GetTermgwHostAdoptByHost(bg, "gw1").error(), ErrNotFound));
  auto list = (*s)->ListTermgwHostAdopts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_TRUE(list->empty());
  (void)(*s)->Close();
}

}  // namespace
}  // namespace store
