// Managed relay hosts: the throttled report upsert with its terminal-gateway
// part, the desired compare-and-set, the per-generation token budget, the
// pending relay, in-place adoption, its moves, the apply click and its
// completion, and standby copies older than the table or its columns.
#include "internal/store/devterm_relay_hosts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/testcontext.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/throttle_testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// Base instant for the rows these tests write. A timestamp that still equals it after a later call
// shows that the call left that column alone, which several tests use to tell updated_at from
// reported_at.
const base::Time relayHostsT0 = base::Time::Unix(1'800'000'000);
// Five minutes is 300 seconds, so the report steps at 299 and 300 seconds fall on either side of
// the limit.
constexpr auto kThrottle = std::chrono::minutes(5);
using std::chrono::seconds;

base::Time at(seconds d) { return relayHostsT0.Add(d); }

// Fixture for the host tests. Its helpers drive the store through its own calls where a path
// exists and fall back to raw SQL for states that would take longer to reach. The dump and
// tokensOf helpers read the tables directly, so a check on "nothing was written" does not depend
// on the code under test.
class DevTermRelayHosts : public testing::SeededStore {
 protected:
  DevTermRelayHosts() : SeededStore(testing::kOwnerWithThreeDevices) {}
  // Two calls with the same facts give equal reports, so a repeated call counts as unchanged and
  // is subject to the throttle. The gateway part stays unset here; the test for it adds one.
  static DevTermRelayHostReportRow report(std::string facts = "{\"os\":\"debian\"}") {
    return {.Phase = "idle", .Reason = "", .FactsJSON = std::move(facts), .Remote = "192.0.2.1"};
  }
  // Gives the device its host row: off, generation 0, no relay. The switch, bind and adopt calls
  // answer ErrNotFound without that row, so tests call this first. A fatal assertion in here
  // returns from the helper but not from the calling test.
  void reported(const std::string& device) {
    auto w = s_->UpsertDevTermRelayHostReport(bg, device, report(), kThrottle, relayHostsT0);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
  }
  // A failed read is recorded as a non-fatal failure and yields a default row, so the caller's
  // field checks still run and fail on their own.
  DevTermRelayHost host(const std::string& device) {
    auto h = s_->GetDevTermRelayHost(bg, device);
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    return h.value_or(DevTermRelayHost{});
  }
  static DevTermRelay relay(const std::string& id) {
    return {.RelayID = id, .Name = "Relay " + id, .EntryOrigin = "https://" + id + ".example"};
  }
  // Creates the relay with its own unused join token, then forces the wanted state by SQL. The
  // token row stays behind whatever the state, which is why the refusal test expects "tok-r2:NULL"
  // for r2.
  void relayIn(const std::string& id, const std::string& state) {
    ASSERT_TRUE(s_->CreateDevTermRelay(bg, relay(id), {.TokenHash = "tok-" + id, .RelayID = id, .ExpiresAt = at(seconds(900))}, relayHostsT0)
                    .has_value());
    Script(*s_, "UPDATE devterm_relays SET state = '" + state + "' WHERE relay_id = '" + id + "'");
  }
  // Switched on at generation 1, bound to a pending relay of its own.
  void onAndBound(const std::string& device, const std::string& relayID) {
    // The order matters: the report creates the row, the switch needs that row at off and
    // generation 0 and bumps it to 1, and the pending relay then binds to it. All three happen at
    // relayHostsT0, so updated_at still holds that instant afterwards.
    reported(device);
    auto g = s_->SetDevTermRelayHostDesired(bg, device, {.ExpectDesired = "off", .Desired = "on", .BumpGeneration = true}, relayHostsT0);
    ASSERT_EQ(g.value_or(-1), 1);
    ASSERT_TRUE(s_->CreatePendingDevTermRelay(bg, relay(relayID), device, relayHostsT0).has_value());
  }
  std::string dump(const std::string& device) {
    auto rows = Sql(*s_,
                    "SELECT quote(relay_id) || desired || generation || make_default || quote(confirmed_at) || "
                    "confirmed_by || quote(front_door_confirmed_at) || phase || reason || facts_json || report_remote "
                    "|| quote(reported_at) || token_gen || token_count || quote(token_issued_at) || created_at || "
                    "updated_at || adopt_state || adopt_gen || apply_gen || applied_gen || quote(apply_clicked_at) || "
                    "front_door_mode || apply_target_json FROM devterm_relay_hosts WHERE device_id = '" +
                        device + "'");
    return rows.empty() ? "<none>" : rows[0].Text(0);
  }
  // Gives the relay's tokens as "hash:used_at", sorted by hash and joined with spaces. An unused
  // token reads "g1-3:NULL", and a relay without tokens gives an empty string.
  std::string tokensOf(const std::string& relayID) {
    std::string out;
    for (const auto& r : Sql(*s_, "SELECT token_hash || ':' || quote(used_at) FROM devterm_relay_join_tokens "
                                  "WHERE relay_id = '" + relayID + "' ORDER BY token_hash")) {
      out += (out.empty() ? "" : " ") + r.Text(0);
    }
    return out;
  }
};

TEST_F(DevTermRelayHosts, ReportsCreateTheRowAndRewriteOnlyOnChangeOrOncePerThrottle) {
  auto w = s_->UpsertDevTermRelayHostReport(bg, "d1", report(), kThrottle, relayHostsT0);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  EXPECT_TRUE(*w);
  auto h = host("d1");
  EXPECT_EQ(h.Desired, "off");
  EXPECT_EQ(h.Generation, 0);
  EXPECT_EQ(h.RelayID, "");
  EXPECT_EQ(h.Phase, "idle");
  EXPECT_EQ(h.FactsJSON, "{\"os\":\"debian\"}");
  EXPECT_EQ(h.ReportRemote, "192.0.2.1");
  EXPECT_EQ(h.ReportedAt, relayHostsT0);
  EXPECT_EQ(h.CreatedAt, relayHostsT0);
  EXPECT_EQ(h.UpdatedAt, relayHostsT0);
  EXPECT_EQ(h.AdoptState, "");
  EXPECT_EQ(h.ApplyTargetJSON, "{}");

  // Takes all four compared fields, so each later step can differ from the stored row in exactly
  // one of them.
  auto rep = [](std::string phase, std::string reason, std::string facts, std::string remote) {
    return DevTermRelayHostReportRow{std::move(phase), std::move(reason), std::move(facts), std::move(remote), {}};
  };
  const std::string f = "{\"os\":\"debian\"}";
  struct Step {
    std::string name;
    seconds when;
    DevTermRelayHostReportRow rep;
    bool written;
    seconds reportedAt;
  };
  // The steps share one row and build on each other, so their order matters. The repeat at 300
  // seconds is written because the limit is inclusive, and it restarts the interval: at 360 only
  // 60 seconds have passed since that write. The last four steps come one second apart, well
  // inside the throttle, and are written because one field differs each time.
  for (const auto& s : std::vector<Step>{
           {"same report a minute later", seconds(60), report(), false, seconds(0)},
           {"a second before the throttle", seconds(299), report(), false, seconds(0)},
           {"exactly five minutes after the last write", seconds(300), report(), true, seconds(300)},
           {"same again a minute later", seconds(360), report(), false, seconds(300)},
           {"phase differs", seconds(361), rep("up", "", f, "192.0.2.1"), true, seconds(361)},
           {"reason differs", seconds(362), rep("up", "r", f, "192.0.2.1"), true, seconds(362)},
           {"facts differ", seconds(363), rep("up", "r", "{}", "192.0.2.1"), true, seconds(363)},
           {"remote differs", seconds(364), rep("up", "r", "{}", "192.0.2.2"), true, seconds(364)},
       }) {
    auto got = s_->UpsertDevTermRelayHostReport(bg, "d1", s.rep, kThrottle, at(s.when));
    ASSERT_TRUE(got.has_value()) << s.name << ": " << got.error().Text();
    EXPECT_EQ(*got, s.written) << s.name;
    h = host("d1");
    EXPECT_EQ(h.ReportedAt, at(s.reportedAt)) << s.name;
    // A report moves reported_at but not updated_at, even when its content changed. Switching and
    // binding are what move updated_at in the other tests.
    EXPECT_EQ(h.UpdatedAt, relayHostsT0) << s.name;
  }
  EXPECT_EQ(std::make_tuple(h.Phase, h.Reason, h.FactsJSON, h.ReportRemote),
            std::make_tuple("up", "r", "{}", "192.0.2.2"));
}

TEST_F(DevTermRelayHosts, AReportNeedsADeviceRowAndARevokedOneCounts) {
  auto w = s_->UpsertDevTermRelayHostReport(bg, "ghost", report(), kThrottle, relayHostsT0);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(base::Is(w.error(), ErrNotFound)) << w.error().Text();
  // The refused report must not leave a host row for an unknown device.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(1) FROM devterm_relay_hosts")[0].Int(0), 0);
  EXPECT_EQ(s_->UpsertDevTermRelayHostReport(bg, "d3", report(), kThrottle, relayHostsT0).value_or(false), true);
}

TEST_F(DevTermRelayHosts, TheTerminalGatewayPartIsWrittenInTheSameTransaction) {
  // Builds a report with both parts, whose phases vary separately, so a step can change the
  // gateway part while the relay part stays as it was.
  auto withTtyd = [](std::string relayPhase, std::string ttydPhase) {
    auto r = report();
    r.Phase = std::move(relayPhase);
    r.Ttyd = TermgwHostAdoptReportRow{.AppliedGen = 0, .Phase = std::move(ttydPhase), .FactsJSON = "{}"};
    return r;
  };
  ASSERT_EQ(s_->UpsertDevTermRelayHostReport(bg, "d1", withTtyd("idle", "ready"), kThrottle, relayHostsT0).value_or(false), true);
  EXPECT_EQ(s_->GetTermgwHostAdopt(bg, "d1").value_or(TermgwHostAdopt{}).Phase, "ready");
  // Written is either part: unchanged relay part, changed gateway part.
  EXPECT_EQ(s_->UpsertDevTermRelayHostReport(bg, "d1", withTtyd("idle", "ready"), kThrottle, at(seconds(1)))
                .value_or(true),
            false);
  EXPECT_EQ(s_->UpsertDevTermRelayHostReport(bg, "d1", withTtyd("idle", "fixing"), kThrottle, at(seconds(2)))
                .value_or(false),
            true);
  // The gateway part alone changed at two seconds, so the relay row keeps its first report time
  // while the gateway row takes the new one. The two parts are compared separately, although the
  // call gives a single "written" answer.
  EXPECT_EQ(host("d1").ReportedAt, relayHostsT0);
  EXPECT_EQ(s_->GetTermgwHostAdopt(bg, "d1").value_or(TermgwHostAdopt{}).ReportedAt, at(seconds(2)));

  // A failing gateway part rolls the relay part back.
  Script(*s_,
         "CREATE TRIGGER refuse_ttyd BEFORE UPDATE ON termgw_host_adopt BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Both parts differ in the next call, so the relay part would be written if it were on its own.
  // The trigger fires on update, which works because the calls above have already created the
  // gateway row. An equal dump afterwards shows that the relay change did not survive the abort.
  const auto before = dump("d1");
  auto w = s_->UpsertDevTermRelayHostReport(bg, "d1", withTtyd("busy", "broken"), kThrottle, at(seconds(3)));
  ASSERT_FALSE(w.has_value());
  // The text names the gateway step and the device in front of the trigger's own message, so a log
  // reader can tell which of the two parts failed.
  EXPECT_EQ(w.error().Text(), "upsert termgw host adopt report \"d1\": refused");
  EXPECT_EQ(dump("d1"), before);
}

TEST_F(DevTermRelayHosts, TheDesiredCompareAndSet) {
  reported("d1");
  struct Case {
    std::string name, device;
    DevTermRelayHostDesired d;
    const base::Error* want;
  };
  const auto before = dump("d1");
  // The row stands at off, generation 0. The first two cases get one expectation wrong each, so
  // neither check can hide behind the other. A wrong expectation is a version conflict, while a
  // missing row is ErrNotFound.
  for (const auto& c : std::vector<Case>{
           {"stale generation", "d1", {.ExpectGeneration = 1, .ExpectDesired = "off", .Desired = "on"}, &ErrVersionConflict},
           {"stale desired", "d1", {.ExpectGeneration = 0, .ExpectDesired = "on", .Desired = "off"}, &ErrVersionConflict},
           {"no row", "d2", {.ExpectDesired = "off", .Desired = "on"}, &ErrNotFound},
       }) {
    auto g = s_->SetDevTermRelayHostDesired(bg, c.device, c.d, at(seconds(5)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump("d1"), before) << c.name;
  }
  // Switching does not create a row; a report has to come first.
  EXPECT_EQ(dump("d2"), "<none>");

  // MakeDefault without Confirm leaves the confirmation columns.
  auto g = s_->SetDevTermRelayHostDesired(
      bg, "d1", {.ExpectDesired = "off", .Desired = "on", .BumpGeneration = true, .MakeDefault = true,
                 .ConfirmedBy = "x"},
      at(seconds(10)));
  ASSERT_EQ(g.value_or(-1), 1);
  auto h = host("d1");
  EXPECT_FALSE(h.MakeDefault || h.ConfirmedAt || h.FrontDoorConfirmedAt);
  EXPECT_EQ(h.ConfirmedBy, "");
  EXPECT_EQ(h.UpdatedAt, at(seconds(10)));

  // The expectations now follow the first switch: on, generation 1. With Confirm and
  // FrontDoorConfirm set, both confirmation times take the time of the call, and the name that was
  // ignored without Confirm is stored.
  g = s_->SetDevTermRelayHostDesired(bg, "d1",
                                     {.ExpectGeneration = 1, .ExpectDesired = "on", .Desired = "on",
                                      .MakeDefault = true, .ConfirmedBy = "owner@x", .Confirm = true,
                                      .FrontDoorConfirm = true},
                                     at(seconds(20)));
  ASSERT_EQ(g.value_or(-1), 1);  // without the bump: the same generation
  h = host("d1");
  EXPECT_TRUE(h.MakeDefault);
  EXPECT_EQ(h.ConfirmedAt, at(seconds(20)));
  EXPECT_EQ(h.ConfirmedBy, "owner@x");
  EXPECT_EQ(h.FrontDoorConfirmedAt, at(seconds(20)));
  // The desired value stays on, yet the bump moves the generation from 1 to 2. A generation can
  // therefore change without a change of the switch.
  EXPECT_EQ(s_->SetDevTermRelayHostDesired(bg, "d1", {.ExpectGeneration = 1, .ExpectDesired = "on", .Desired = "on",
                                                      .BumpGeneration = true},
                                           at(seconds(30)))
                .value_or(-1),
            2);
}

TEST_F(DevTermRelayHosts, HostTokensComeFromABudgetPerGeneration) {
  onAndBound("d1", "r1");
  EXPECT_EQ(tokensOf("r1"), "");  // the pending relay has no token of its own
  auto tok = [](std::string hash, std::string relayID = "r1") {
    return DevTermRelayJoinToken{.TokenHash = std::move(hash), .RelayID = std::move(relayID), .ExpiresAt = at(seconds(900))};
  };
  // Each new token replaces the unused one before it, so after the third round r1 holds just
  // "g1-3:NULL". The count still rises to 3, because the budget counts tokens issued and not
  // tokens that exist.
  for (int i = 1; i <= 3; ++i) {
    auto r = s_->IssueDevTermRelayHostToken(bg, "d1", 1, tok("g1-" + std::to_string(i)), 3, at(seconds(i)));
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().Text();
    EXPECT_EQ(tokensOf("r1"), "g1-" + std::to_string(i) + ":NULL");
  }
  auto h = host("d1");
  EXPECT_EQ(std::make_tuple(h.TokenGen, h.TokenCount), std::make_tuple(1, 3));
  EXPECT_EQ(h.TokenIssuedAt, at(seconds(3)));
  // Issuing a token sets token_issued_at but leaves updated_at alone.
  EXPECT_EQ(h.UpdatedAt, relayHostsT0);

  auto r = s_->IssueDevTermRelayHostToken(bg, "d1", 1, tok("g1-4"), 3, at(seconds(4)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrBudgetExhausted)) << r.error().Text();
  // The budget is checked before the old token is removed: the refused fourth request leaves the
  // third token in place, so a host that still holds it can use it.
  EXPECT_EQ(tokensOf("r1"), "g1-3:NULL");

  ASSERT_EQ(s_->SetDevTermRelayHostDesired(bg, "d1", {.ExpectGeneration = 1, .ExpectDesired = "on", .Desired = "on",
                                                      .BumpGeneration = true},
                                           at(seconds(5)))
                .value_or(-1),
            2);
  // The budget belongs to the generation. The first token for generation 2 resets the count to 1
  // and records token_gen 2, and it also replaces g1-3, which was left from generation 1.
  r = s_->IssueDevTermRelayHostToken(bg, "d1", 2, tok("g2-1"), 3, at(seconds(6)));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(tokensOf("r1"), "g2-1:NULL");
  h = host("d1");
  EXPECT_EQ(std::make_tuple(h.TokenGen, h.TokenCount), std::make_tuple(2, 1));
}

TEST_F(DevTermRelayHosts, EveryTokenRefusalComesBeforeAnyWrite) {
  onAndBound("d1", "r1");
  // A token is issued up front so that a refusal has something to damage: were the old token
  // deleted before the checks ran, t0 would be missing below.
  ASSERT_TRUE(s_->IssueDevTermRelayHostToken(bg, "d1", 1, {"t0", "r1", at(seconds(900))}, 3, relayHostsT0).has_value());
  reported("d2");  // off, unbound
  relayIn("r2", "pending");
  struct Case {
    std::string name, device;
    std::int64_t gen;
    std::string tokenRelay;
    std::string setup;  // SQL run before, undone after
    std::string undo;
  };
  // Each case breaks one condition and leaves the others met. In "unbound", d2 is switched on by
  // SQL and its generation 0 matches, so the missing relay is what refuses it. "relay gone" has no
  // undo and must stay last, since any case after it would lack r1.
  for (const auto& c : std::vector<Case>{
           {"no row", "d3", 1, "r1", "", ""},
           {"off", "d1", 1, "r1", "UPDATE devterm_relay_hosts SET desired = 'off' WHERE device_id = 'd1'",
            "UPDATE devterm_relay_hosts SET desired = 'on' WHERE device_id = 'd1'"},
           {"another generation", "d1", 2, "r1", "", ""},
           {"unbound", "d2", 0, "r1", "UPDATE devterm_relay_hosts SET desired = 'on' WHERE device_id = 'd2'",
            "UPDATE devterm_relay_hosts SET desired = 'off' WHERE device_id = 'd2'"},
           {"another relay", "d1", 1, "r2", "", ""},
           {"relay active", "d1", 1, "r1", "UPDATE devterm_relays SET state = 'active' WHERE relay_id = 'r1'",
            "UPDATE devterm_relays SET state = 'pending' WHERE relay_id = 'r1'"},
           {"relay disabled", "d1", 1, "r1", "UPDATE devterm_relays SET state = 'disabled' WHERE relay_id = 'r1'",
            "UPDATE devterm_relays SET state = 'pending' WHERE relay_id = 'r1'"},
           {"relay gone", "d1", 1, "r1", "DELETE FROM devterm_relays WHERE relay_id = 'r1'", ""},
       }) {
    if (!c.setup.empty()) Script(*s_, c.setup);
    // Taken after the setup, so the comparison shows what the call did and not what the setup did.
    const auto d1 = dump("d1"), d2 = dump("d2");
    auto r = s_->IssueDevTermRelayHostToken(bg, c.device, c.gen, {"new", c.tokenRelay, at(seconds(900))}, 3,
                                            at(seconds(30)));
    ASSERT_FALSE(r.has_value()) << c.name;
    // All the refusals share ErrNotFound, so a caller cannot tell from the error which condition
    // failed.
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(dump("d1"), d1) << c.name;
    EXPECT_EQ(dump("d2"), d2) << c.name;
    // This holds for "relay gone" as well, where the SQL delete removes the relay but leaves its
    // token row behind.
    EXPECT_EQ(tokensOf("r1"), "t0:NULL") << c.name;
    EXPECT_EQ(tokensOf("r2"), "tok-r2:NULL") << c.name;
    if (!c.undo.empty()) Script(*s_, c.undo);
  }
}

TEST_F(DevTermRelayHosts, APendingRelayBindsAnUnboundHostOnly) {
  // Without a host row to bind to, the call fails and the relay does not stay behind either.
  // Creating and binding succeed or fail together.
  auto r = s_->CreatePendingDevTermRelay(bg, relay("r1"), "d1", relayHostsT0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << r.error().Text();
  EXPECT_TRUE(base::Is(s_->GetDevTermRelay(bg, "r1").error(), ErrNotFound));

  reported("d1");
  ASSERT_TRUE(s_->CreatePendingDevTermRelay(bg, relay("r1"), "d1", at(seconds(4))).has_value());
  EXPECT_EQ(s_->GetDevTermRelay(bg, "r1").value_or(DevTermRelay{}).State, "pending");
  auto h = host("d1");
  EXPECT_EQ(h.RelayID, "r1");
  EXPECT_EQ(h.UpdatedAt, at(seconds(4)));
  EXPECT_EQ(s_->GetDevTermRelayHostByRelay(bg, "r1").value_or(DevTermRelayHost{}).DeviceID, "d1");

  // The host is already bound to r1, so a second relay is a duplicate. Again r2 must not be left
  // as a relay without a host.
  r = s_->CreatePendingDevTermRelay(bg, relay("r2"), "d1", relayHostsT0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate)) << r.error().Text();
  EXPECT_TRUE(base::Is(s_->GetDevTermRelay(bg, "r2").error(), ErrNotFound));

  reported("d2");  // an unbound row is never found by the empty relay id
  EXPECT_TRUE(base::Is(s_->GetDevTermRelayHostByRelay(bg, "").error(), ErrNotFound));
}

// --- in-place adoption and apply -------------------------------------------

class DevTermRelayHostAdoption : public DevTermRelayHosts {
 protected:
  // Leaves traces of an earlier apply on a row that is not adopted: apply_gen 4, applied_gen 3, a
  // click, a target and a front door confirmation. Adoption has to clear the click and the target
  // but keep the two counters and the confirmation, and with empty columns that difference would
  // not show. The next click therefore gives 5.
  void SetUp() override {
    DevTermRelayHosts::SetUp();
    reported("d1");
    relayIn("ra", "active");
    Script(*s_, "UPDATE devterm_relay_hosts SET apply_gen = 4, applied_gen = 3, apply_clicked_at = '" +
                    termgwFixed(relayHostsT0) + "', apply_target_json = '{\"old\":1}', front_door_confirmed_at = '" +
                    termgwFixed(relayHostsT0) + "' WHERE device_id = 'd1'");
  }
  // The three expectations match the row as SetUp leaves it: generation 0, off, adopt_gen 0. Tests
  // change one field at a time to get a conflict.
  static DevTermRelayHostAdopt adopt(std::string relayID = "ra") {
    return {.ExpectGeneration = 0, .ExpectDesired = "off", .ExpectAdoptGen = 0, .RelayID = std::move(relayID),
            .MakeDefault = true, .ConfirmedBy = "owner@x"};
  }
  void adopted() { ASSERT_EQ(s_->AdoptDevTermRelayHost(bg, "d1", adopt(), relayHostsT0).value_or(-1), 1); }
};

TEST_F(DevTermRelayHostAdoption, AdoptionBindsTheActiveRelayAndSwitchesOn) {
  const auto now = at(seconds(10));
  auto g = s_->AdoptDevTermRelayHost(bg, "d1", adopt(), now);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  // The call returns the new adopt_gen, not the generation. Both are 1 here; the re-adoption test
  // tells them apart with 3 and 2.
  EXPECT_EQ(*g, 1);
  auto h = host("d1");
  EXPECT_EQ(h.RelayID, "ra");
  EXPECT_EQ(h.Desired, "on");
  EXPECT_EQ(h.Generation, 1);
  EXPECT_EQ(h.AdoptState, "adopted");
  EXPECT_EQ(h.FrontDoorMode, "external");
  EXPECT_EQ(h.ApplyTargetJSON, "{}");
  EXPECT_FALSE(h.ApplyClickedAt);
  // The counters carry on across adoption, so apply numbers are not reused for a later click.
  EXPECT_EQ(std::make_tuple(h.ApplyGen, h.AppliedGen), std::make_tuple(4, 3));
  EXPECT_TRUE(h.MakeDefault);
  EXPECT_EQ(h.ConfirmedAt, now);
  EXPECT_EQ(h.ConfirmedBy, "owner@x");
  // The older front door confirmation is kept, whereas confirmed_at takes the time of the
  // adoption.
  EXPECT_EQ(h.FrontDoorConfirmedAt, relayHostsT0);
  EXPECT_EQ(h.UpdatedAt, now);
  EXPECT_EQ(h.ReportedAt, relayHostsT0);
}

TEST_F(DevTermRelayHostAdoption, AdoptionOfAMovedRowOrAnUnfitRelayWritesNothing) {
  relayIn("rp", "pending");
  relayIn("rd", "disabled");
  struct Case {
    std::string name, setup;
    DevTermRelayHostAdopt a;
    const base::Error* want;
  };
  auto with = [](auto f) {
    auto a = adopt();
    f(a);
    return a;
  };
  const std::string row = "UPDATE devterm_relay_hosts SET ";
  // A setup puts the row into a state the expectations did not foresee, while the last cases leave
  // the row alone and vary the request. An unfit relay gives the same version conflict as a moved
  // row, whether it is missing, pending or disabled.
  for (const auto& c : std::vector<Case>{
           {"generation moved", row + "generation = 1", adopt(), &ErrVersionConflict},
           {"desired moved", row + "desired = 'on'", adopt(), &ErrVersionConflict},
           {"adopt_gen moved", row + "adopt_gen = 1", adopt(), &ErrVersionConflict},
           {"bound", row + "relay_id = 'rp'", adopt(), &ErrVersionConflict},
           {"adopted", row + "adopt_state = 'adopted'", adopt(), &ErrVersionConflict},
           {"releasing", row + "adopt_state = 'releasing'", adopt(), &ErrVersionConflict},
           {"stale expectation", "", with([](auto& a) { a.ExpectAdoptGen = 2; }), &ErrVersionConflict},
           {"relay missing", "", adopt("nope"), &ErrVersionConflict},
           {"relay pending", "", adopt("rp"), &ErrVersionConflict},
           {"relay disabled", "", adopt("rd"), &ErrVersionConflict},
       }) {
    const auto clean = dump("d1");
    if (!c.setup.empty()) Script(*s_, c.setup + " WHERE device_id = 'd1'");
    const auto before = dump("d1");
    auto g = s_->AdoptDevTermRelayHost(bg, "d1", c.a, at(seconds(10)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump("d1"), before) << c.name;
    // Resets the five columns that the setups touch, and the check against the clean dump proves
    // that the reset was complete. A new case that changes another column needs that column added
    // here, or the cases after it would start from a changed row.
    Script(*s_, "UPDATE devterm_relay_hosts SET relay_id = NULL, desired = 'off', generation = 0, adopt_gen = 0, "
                "adopt_state = '' WHERE device_id = 'd1'");
    ASSERT_EQ(dump("d1"), clean) << c.name;
  }
  auto g = s_->AdoptDevTermRelayHost(bg, "d2", adopt(), relayHostsT0);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(base::Is(g.error(), ErrNotFound)) << g.error().Text();

  // Another host row holds the relay.
  reported("d2");
  // The row of d1 and the relay ra are both fit for adoption here, so the binding held by d2 is
  // the sole obstacle, and it gives ErrDuplicate instead of a version conflict.
  Script(*s_, "UPDATE devterm_relay_hosts SET relay_id = 'ra' WHERE device_id = 'd2'");
  const auto before = dump("d1");
  g = s_->AdoptDevTermRelayHost(bg, "d1", adopt(), relayHostsT0);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(base::Is(g.error(), ErrDuplicate)) << g.error().Text();
  EXPECT_EQ(dump("d1"), before);
}

TEST_F(DevTermRelayHostAdoption, ReleaseReAdoptionAndTheSweep) {
  adopted();
  using Move = DevTermRelayHostAdoptMove;
  // Re-adoption: a new adopt_gen, the binding stays.
  EXPECT_EQ(s_->SetDevTermRelayHostAdopt(bg, "d1", Move{1, "adopted", "adopted", true, false}, relayHostsT0).value_or(-1), 2);
  // The click names the generation, adopt_gen and apply_gen it was based on, then its target. All
  // three match, so apply_gen goes from 4 to 5.
  ASSERT_EQ(s_->SetDevTermRelayHostApply(bg, "d1", {1, 2, 4, "{\"v\":2}"}, relayHostsT0).value_or(-1), 5);

  // Release: binding and desired unchanged, the click cancelled.
  EXPECT_EQ(s_->SetDevTermRelayHostAdopt(bg, "d1", Move{2, "adopted", "releasing", false, false}, at(seconds(1)))
                .value_or(-1),
            2);
  // Releasing is a stage in between: the relay stays bound and the host stays on until the second
  // move finishes it.
  auto h = host("d1");
  EXPECT_EQ(std::make_tuple(h.AdoptState, h.RelayID, h.Desired), std::make_tuple("releasing", "ra", "on"));
  EXPECT_FALSE(h.ApplyClickedAt);
  EXPECT_EQ(h.ApplyTargetJSON, "{}");

  // Stale moves and a device without a row write nothing.
  const auto before = dump("d1");
  struct Case {
    std::string name, device;
    Move m;
    const base::Error* want;
  };
  for (const auto& c : std::vector<Case>{{"stale state", "d1", {2, "adopted", "released", false, true}, &ErrVersionConflict},
                                         {"stale adopt_gen", "d1", {1, "releasing", "released", false, true}, &ErrVersionConflict},
                                         {"no row", "d2", {0, "", "", false, true}, &ErrNotFound}}) {
    auto g = s_->SetDevTermRelayHostAdopt(bg, c.device, c.m, at(seconds(2)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump("d1"), before) << c.name;
  }
  // The expectations match, so the move gets as far as the update. The unknown state is then
  // stopped by the table's CHECK constraint, and the error carries the device name in front of it.
  auto bad = s_->SetDevTermRelayHostAdopt(bg, "d1", Move{2, "releasing", "gone", false, false}, at(seconds(2)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("set devterm relay host adopt \"d1\": CHECK constraint failed"))
      << bad.error().Text();
  EXPECT_EQ(dump("d1"), before);

  // Finishing the release unbinds and switches off at the same generation.
  EXPECT_EQ(s_->SetDevTermRelayHostAdopt(bg, "d1", Move{2, "releasing", "released", false, true}, at(seconds(3)))
                .value_or(-1),
            2);
  h = host("d1");
  EXPECT_EQ(h.RelayID, "");
  EXPECT_EQ(h.Desired, "off");
  EXPECT_FALSE(h.MakeDefault);
  EXPECT_FALSE(h.FrontDoorConfirmedAt);
  EXPECT_EQ(h.FrontDoorMode, "");
  // The release leaves the generation at 1 although it changes desired, unlike a switch made with
  // the bump flag. The counters stay too: apply_gen keeps the 5 from the cancelled click.
  EXPECT_EQ(h.Generation, 1);
  EXPECT_EQ(std::make_tuple(h.ApplyGen, h.AppliedGen), std::make_tuple(5, 3));
  EXPECT_EQ(h.UpdatedAt, at(seconds(3)));

  // A released host is adopted again.
  auto again = adopt();
  // The expectations have to follow the release, which left generation 1 and adopt_gen 2. Adoption
  // raises both, so the call returns adopt_gen 3 and the row reads generation 2.
  again.ExpectGeneration = 1;
  again.ExpectAdoptGen = 2;
  EXPECT_EQ(s_->AdoptDevTermRelayHost(bg, "d1", again, at(seconds(4))).value_or(-1), 3);
  EXPECT_EQ(host("d1").Generation, 2);

  // The sweep clears from whatever state the row is in.
  EXPECT_EQ(s_->SetDevTermRelayHostAdopt(bg, "d1", Move{3, "adopted", "", false, true}, at(seconds(5))).value_or(-1), 3);
  h = host("d1");
  EXPECT_EQ(std::make_tuple(h.AdoptState, h.RelayID, h.Desired), std::make_tuple("", "", "off"));
}

TEST_F(DevTermRelayHostAdoption, TheApplyClickAndItsCompletion) {
  reported("d2");
  adopted();
  struct Case {
    std::string name, device;
    DevTermRelayHostApply a;
    const base::Error* want;
  };
  // For d2 all the expected numbers match its fresh row, so the refusal comes from its adoption
  // state alone. The d1 cases each get one of the three numbers wrong against 1, 1, 4.
  for (const auto& c : std::vector<Case>{{"not adopted", "d2", {0, 0, 0, "{}"}, &ErrVersionConflict},
                                         {"another generation", "d1", {0, 1, 4, "{}"}, &ErrVersionConflict},
                                         {"another adopt_gen", "d1", {1, 0, 4, "{}"}, &ErrVersionConflict},
                                         {"another apply_gen", "d1", {1, 1, 3, "{}"}, &ErrVersionConflict},
                                         {"no row", "d3", {0, 0, 0, "{}"}, &ErrNotFound}}) {
    const auto before = dump(c.device);
    auto g = s_->SetDevTermRelayHostApply(bg, c.device, c.a, at(seconds(1)));
    ASSERT_FALSE(g.has_value()) << c.name;
    EXPECT_TRUE(base::Is(g.error(), *c.want)) << c.name << ": " << g.error().Text();
    EXPECT_EQ(dump(c.device), before) << c.name;
  }
  const auto now = at(seconds(2));
  ASSERT_EQ(s_->SetDevTermRelayHostApply(bg, "d1", {1, 1, 4, "{\"ref\":\"v2\"}"}, now).value_or(-1), 5);
  auto h = host("d1");
  EXPECT_EQ(h.ApplyClickedAt, now);
  EXPECT_EQ(h.ApplyTargetJSON, "{\"ref\":\"v2\"}");

  struct Mark {
    std::string name, device;
    std::int64_t adoptGen, n;
    bool want;
  };
  // The marks run in order against apply_gen 5 and applied_gen 3. N 4 is newer than the last
  // applied one but older than the click, so it is refused. N 5 is accepted once and raises
  // applied_gen to 5, so its repeat changes nothing. N 7 is accepted although it is above the
  // click's number.
  for (const auto& m : std::vector<Mark>{{"N below apply_gen", "d1", 1, 4, false},
                                         {"another adopt_gen", "d1", 2, 5, false},
                                         {"N equal to apply_gen", "d1", 1, 5, true},
                                         {"the same N again", "d1", 1, 5, false},
                                         {"N above apply_gen", "d1", 1, 7, true},
                                         {"no row", "d3", 0, 1, false}}) {
    auto r = s_->MarkDevTermRelayHostApplied(bg, m.device, m.adoptGen, m.n, at(seconds(3)));
    // A completion that does not fit is an ordinary false and not an error, even for a device
    // without a row.
    ASSERT_TRUE(r.has_value()) << m.name << ": " << r.error().Text();
    EXPECT_EQ(*r, m.want) << m.name;
  }
  EXPECT_EQ(host("d1").AppliedGen, 7);

  // A row without a click, and one after a release.
  Script(*s_, "UPDATE devterm_relay_hosts SET apply_gen = 0, applied_gen = 0, adopt_state = 'adopted', adopt_gen = 1 "
              "WHERE device_id = 'd2'");
  // N 1 is above both counters and the adopt_gen matches, yet a row that was not clicked has
  // nothing to complete.
  EXPECT_EQ(s_->MarkDevTermRelayHostApplied(bg, "d2", 1, 1, now).value_or(true), false);
  ASSERT_EQ(s_->SetDevTermRelayHostApply(bg, "d1", {1, 1, 5, "{}"}, now).value_or(-1), 6);
  ASSERT_EQ(s_->SetDevTermRelayHostAdopt(bg, "d1", {1, "adopted", "releasing", false, false}, now).value_or(-1), 1);
  // N 8 is above apply_gen 6 and applied_gen 7, and adopt_gen is still 1. What refuses it is the
  // release, which took the row out of the adopted state and cancelled the click.
  EXPECT_EQ(s_->MarkDevTermRelayHostApplied(bg, "d1", 1, 8, now).value_or(true), false);
}

TEST_F(DevTermRelayHosts, AnUnreadableTimeNamesTheDeviceAndTheColumn) {
  reported("d1");
  reported("d2");
  for (std::string col : {"created_at", "updated_at", "confirmed_at", "front_door_confirmed_at", "reported_at",
                          "token_issued_at", "apply_clicked_at"}) {
    // One column is broken at a time and restored at the end of the round, so the error can name
    // just the column under test.
    Script(*s_, "UPDATE devterm_relay_hosts SET " + col + " = 'soon' WHERE device_id = 'd2'");
    auto g = s_->GetDevTermRelayHost(bg, "d2");
    ASSERT_FALSE(g.has_value()) << col;
    EXPECT_TRUE(g.error().Text().starts_with("get devterm relay host: devterm relay host \"d2\": " + col + ": "))
        << g.error().Text();
    // One unreadable row fails the whole list, although d1 is intact. The inner text matches the
    // single read; the outer prefix is "scan" instead of "get".
    auto list = s_->ListDevTermRelayHosts(bg);
    ASSERT_FALSE(list.has_value()) << col;
    EXPECT_TRUE(list.error().Text().starts_with("scan devterm relay host: devterm relay host \"d2\": " + col + ": "))
        << list.error().Text();
    // The two required columns go back to a valid time, the nullable ones to NULL.
    const bool required = col == "created_at" || col == "updated_at";
    Script(*s_, "UPDATE devterm_relay_hosts SET " + col + " = " + (required ? "'" + termgwFixed(relayHostsT0) + "'" : "NULL") +
                    " WHERE device_id = 'd2'");
  }
  auto list = s_->ListDevTermRelayHosts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  // Joining the two ids checks both the content and the order of the list.
  EXPECT_EQ((*list)[0].DeviceID + (*list)[1].DeviceID, "d1d2");
}

TEST(DevTermRelayHostShape, FallbackSets) {
  const base::Error target("no such column: apply_target_json");
  const base::Error adoptCol("no such column: adopt_state");
  const base::Error other("no such column: token_gen");
  // Contains a known column name without being a missing-column error, so a match on the name
  // alone would wrongly cause a retry.
  const base::Error notColumn("disk I/O error: adopt_state");
  struct Case {
    RelayHostCols set;
    const base::Error* err;
    RelayHostCols next;
    bool retry;
  };
  using C = RelayHostCols;
  // A missing apply_target_json steps down one set, while a missing adopt_state goes straight to
  // the oldest set from either newer one. When a set already leaves out the column named in the
  // error, the answer is no retry with the set unchanged, so a caller that retries on this result
  // cannot loop on the same error.
  for (const auto& c : std::vector<Case>{{C::Current, &target, C::Pre081, true},
                                         {C::Current, &adoptCol, C::Pre080, true},
                                         {C::Pre081, &adoptCol, C::Pre080, true},
                                         {C::Pre081, &target, C::Pre081, false},
                                         {C::Pre080, &adoptCol, C::Pre080, false},
                                         {C::Current, &other, C::Current, false},
                                         {C::Current, &notColumn, C::Current, false}}) {
    auto [next, retry] = relayHostShapeFallback(c.set, *c.err);
    EXPECT_EQ(next, c.next) << c.err->Text();
    EXPECT_EQ(retry, c.retry) << c.err->Text();
  }
}

TEST(DevTermRelayHostReplicas, OlderCopiesReadTheMissingColumnsAsDefaults) {
  TempDir dir;
  int pre081 = 0, pre080 = 0;
  // Counts the two fallback messages; adding the result of the comparison adds 1 for a matching
  // line. The sink refers to local variables, so it has to be removed before the test ends.
  base::SetLogSink([&](std::string_view line) {
    pre081 += line.find("no apply_target_json column (pre-081") != line.npos;
    pre080 += line.find("no adoption columns (pre-080") != line.npos;
  });
  auto now = testing::ThrottleClockStart();
  // The store's throttle reads this local clock, so time stands still until the test moves it, and
  // the number of log lines is exact.
  setThrottleClockForTest([&] { return now; });
  // The two placeholders take extra columns and their values, which must be given in the same
  // order. Left empty, they produce an insert that fits the schema before the adoption columns.
  const std::string row =
      "INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, generation, created_at, updated_at{}) "
      "VALUES ('d1', 'r1', 'on', 2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'{})";

  const auto p081 = dir.File("pre081.db");
  // This schema has the adoption columns but not apply_target_json, so the values inserted here
  // must come back as they are and just the target falls back to "{}".
  MigrateUpTo(p081, "080",
              fmt::format(fmt::runtime(row), ", adopt_state, adopt_gen, apply_gen, apply_clicked_at",
                          ", 'adopted', 3, 2, '2026-01-01T00:00:00Z'"));
  auto s = Open(p081, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto h = (*s)->GetDevTermRelayHost(bg, "d1");
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    EXPECT_EQ(h->ApplyTargetJSON, "{}");
    EXPECT_EQ(std::make_tuple(h->AdoptState, h->AdoptGen, h->ApplyGen), std::make_tuple("adopted", 3, 2));
    EXPECT_TRUE(h->ApplyClickedAt);
    auto list = (*s)->ListDevTermRelayHosts(bg);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ApplyTargetJSON, "{}");
    EXPECT_EQ((*s)->GetDevTermRelayHostByRelay(bg, "r1").value_or(DevTermRelayHost{}).DeviceID, "d1");
  }
  // Two rounds of three reads gave a single message, because the clock did not move between them.
  EXPECT_EQ(pre081, 1);
  (void)(*s)->Close();

  const auto p080 = dir.File("pre080.db");
  MigrateUpTo(p080, "079", fmt::format(fmt::runtime(row), "", ""));
  s = Open(p080, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto h = (*s)->GetDevTermRelayHost(bg, "d1");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(std::make_tuple(h->RelayID, h->Desired, h->Generation), std::make_tuple("r1", "on", 2));
  // On this copy the adoption columns are missing altogether and read as empty or zero, while the
  // older columns above still give their stored values.
  EXPECT_EQ(std::make_tuple(h->AdoptState, h->AdoptGen, h->ApplyGen, h->AppliedGen, h->FrontDoorMode),
            std::make_tuple("", 0, 0, 0, ""));
  EXPECT_FALSE(h->ApplyClickedAt);
  EXPECT_EQ(h->ApplyTargetJSON, "{}");
  auto list = (*s)->ListDevTermRelayHosts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  // The clock has not moved since the first copy, so the earlier pre-081 message did not hold this
  // one back. After a further minute the next read logs again, which brings the count to 2.
  EXPECT_EQ(pre080, 1);
  now = now.Add(std::chrono::minutes(1));
  (void)(*s)->GetDevTermRelayHost(bg, "d1");
  EXPECT_EQ(pre080, 2);
  (void)(*s)->Close();

  const auto p077 = dir.File("pre077.db");
  // This copy predates the table itself. The list is then empty and the single reads give
  // ErrNotFound, so callers see the same answers as for a table without rows instead of an SQL
  // error.
  MigrateUpTo(p077, "076");
  s = Open(p077, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  list = (*s)->ListDevTermRelayHosts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(base::Is((*s)->GetDevTermRelayHost(bg, "d1").error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->GetDevTermRelayHostByRelay(bg, "r1").error(), ErrNotFound));
  (void)(*s)->Close();
  // Both hooks outlive the test and refer to its local variables, so they are cleared before those
  // go out of scope.
  base::SetLogSink(nullptr);
  setThrottleClockForTest(nullptr);
}

}  // namespace
}  // namespace store
