// The relay-host decisions: the report's acceptance at its limits, the
// operator and verified entries, the token gate row by row, the silent
// host and the states the table shows.
#include "internal/coordsvc/devterm/relayhost_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/json.h"
#include "internal/coordsvc/core/errors.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

// A fixed clock, so the tests can sit exactly on a limit such as 90 s or 900 s without depending
// on when they run.
const base::Time kNow = base::Time::Unix(1'800'000'000);
base::Time ago(base::Duration d) { return kNow.Add(-d); }

// Edits one field of a valid report per case and checks either the exact refusal or the phase and
// facts that are kept. The second part measures the size limit on both sides.
TEST(RelayHostReport, IsCheckedAndItsFactsKeptWithinTheirLimit) {
  struct Case {
    std::string name;
    std::function<void(protocol::TermRelayHostReport&)> edit;
    std::string err;  // "" = accepted
    std::string phase;
  };
  // The 64 and 65 byte reasons differ in length alone, which pins the limit as inclusive.
  // "dancing" is accepted and stored as "unknown", unlike a bad reason, which refuses the whole
  // report.
  for (const auto& c : std::vector<Case>{
           {"as sent", [](auto&) {}, "", "running"},
           {"version 0", [](auto& r) { r.V = 0; }, "bad_request: 上报的 v 必须 ≥ 1", ""},
           {"no reason", [](auto& r) { r.Reason = ""; }, "", "running"},
           {"a capital reason", [](auto& r) { r.Reason = "Busy"; }, "bad_request: 上报的 reason 只能是 ≤ 64 字节的类别名",
            ""},
           {"a 64-byte reason", [](auto& r) { r.Reason = std::string(64, 'a'); }, "", "running"},
           {"a 65-byte reason", [](auto& r) { r.Reason = std::string(65, 'a'); },
            "bad_request: 上报的 reason 只能是 ≤ 64 字节的类别名", ""},
           {"an unknown phase", [](auto& r) { r.Phase = "dancing"; }, "", "unknown"},
           {"the manual phase", [](auto& r) { r.Phase = "manual"; }, "", "manual"},
       }) {
    protocol::TermRelayHostReport r{.V = 1, .Phase = "running", .Reason = "ok"};
    c.edit(r);
    auto got = relayHostReportFacts(r);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      EXPECT_EQ(CodeOf(got.error()), "bad_request") << c.name;
      // A refused report has no phase or facts to look at, so the value checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Phase, c.phase) << c.name;
    // The empty facts show the stored form: unset strings and lists are left out, while the two
    // front door counts are written even at 0.
    EXPECT_EQ(got->FactsJSON, R"({"frontDoor":{"routes":0,"imports":0}})") << c.name;
  }

  for (std::size_t size : {8192u, 8193u}) {
    protocol::TermRelayHostReport r{.V = 1, .Phase = "idle"};
    // One character first, so that the field's name and quotes are already in the encoding when
    // its length is taken.
    r.Facts.UnitResult = "x";
    // From here each further 'x' adds exactly one byte, so appending the difference gives an
    // encoding of exactly the wanted size.
    r.Facts.UnitResult.append(size - base::json::Encode(r.Facts)->size(), 'x');
    // Guards the arithmetic above: if the encoding changed, the test would stop here and not
    // measure the wrong limit.
    ASSERT_EQ(base::json::Encode(r.Facts)->size(), size);
    auto got = relayHostReportFacts(r);
    if (size == 8192) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->FactsJSON.size(), 8192u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "bad_request: 上报的 facts 超过 8 KiB");
    }
  }
}

// Uses one gateway entry in several spellings to show that the operator's set, the host's
// candidates and the front door meet in normalized form.
TEST(RelayHostEntries, OperatorEntriesVerifiedCandidatesAndTheWiredFrontDoor) {
  // The first entry differs from its normal form in case and in the default port 443. The other
  // three are blank, empty or unparsable and must vanish without an error.
  std::vector<store::TermgwHost> hosts{{.HostID = "a", .PublicEntry = "HTTPS://GW.example:443"},
                                       {.HostID = "b", .PublicEntry = "  "},
                                       {.HostID = "c", .PublicEntry = ""},
                                       {.HostID = "d", .PublicEntry = "not an origin"}};
  auto ops = relayHostOperatorEntries(hosts, "https://console.example");
  EXPECT_EQ(ops, (OriginSet{"https://gw.example", "https://console.example"}));
  // An empty console origin adds nothing, and the gateways' entries are unaffected.
  EXPECT_EQ(relayHostOperatorEntries(hosts, ""), (OriginSet{"https://gw.example"}));

  protocol::TermRelayHostFacts f;
  // Five candidates give two entries: the two spellings of gw.example merge, other.example is not
  // the operator's, and "junk" does not parse.
  f.EntryCandidates = {"https://gw.example", "https://GW.example:443", "https://other.example", "junk",
                       "https://console.example"};
  // The result is sorted, so the console comes before the gateway although it was reported last.
  EXPECT_EQ(relayHostVerifiedEntries(ops, f), (std::vector<std::string>{"https://console.example", "https://gw.example"}));

  f.FrontDoor = {.Origin = "HTTPS://gw.example", .Routes = 2, .Imports = 1};
  EXPECT_TRUE(relayHostFrontDoorWired("https://gw.example", f));
  // Each edit spoils one part of the wired front door. Routes = 3 shows that more than the
  // expected number is refused as well.
  for (const auto& edit : std::vector<std::function<void(protocol::TermRelayFrontDoor&)>>{
           [](auto& d) { d.Drift = true; },
           [](auto& d) { d.Routes = 3; },
           [](auto& d) { d.Imports = 0; },
           [](auto& d) { d.Origin = "https://other.example"; },
           [](auto& d) { d.Origin = ""; },
       }) {
    // Works on a copy, so one edit cannot make the next case fail for the wrong reason.
    auto g = f;
    edit(g.FrontDoor);
    EXPECT_FALSE(relayHostFrontDoorWired("https://gw.example", g));
  }
}

// A host, its relay and its report that pass every gate row.
struct gate {
  // TokenCount 2 is the highest count still under the budget of 3. TokenGen equals Generation, so
  // that the count applies at all.
  store::DevTermRelayHost row{.DeviceID = "d", .RelayID = "rl", .Desired = "on", .Generation = 2,
                              .ConfirmedAt = ago(1h), .FrontDoorConfirmedAt = ago(1h), .TokenGen = 2, .TokenCount = 2};
  std::optional<store::DevTermRelay> relay = store::DevTermRelay{.RelayID = "rl", .EntryOrigin = "https://t.example",
                                                                 .State = "pending"};
  protocol::TermRelayHostReport report{.V = 1, .Generation = 2, .Phase = "idle", .NeedToken = true};
  // Must hold the relay's EntryOrigin, or the gate would stop at entry_not_operator.
  OriginSet ops{"https://t.example"};
  std::string home = "ams";
  std::optional<protocol::TermRelayArtifact> termgw = protocol::TermRelayArtifact{.Version = "v0.8.1"};
  gate() {
    auto& f = report.Facts;
    f.FrontDoor = {.Origin = "https://t.example", .Routes = 2, .Imports = 1};
    f.SnippetState = "current";
    f.CaddyGroup = "caddy";
    f.CAReadable = true;
  }
  // Evaluates the members anew on each call, so a test can change a field and ask again.
  std::string block() const { return relayHostTokenBlock(row, relay, report, ops, home, termgw); }
};

// Proves the order of the refusals and not just that each one exists: with all later faults still
// in place, the gate has to name the earliest.
TEST(RelayHostTokenGate, AFixtureMeetingEveryEarlierRowReachesEachRowInOrder) {
  gate g;
  // Break every row, then mend them one by one: each mend uncovers the next.
  g.row.ConfirmedAt.reset();
  g.row.Desired = "off";
  // One field serves three refusals. It moves from "enrolling" to "unknown" to "running" as the
  // rows are mended, and ends at "preparing", which passes.
  g.report.Phase = "enrolling";
  g.report.Facts.ManualRelayID = "rl_hand";
  g.row.AdoptState = "adopted";
  // Kept aside so that its mend can put the same relay back; the lambdas below refer to this copy
  // and to termgw, which outlive them.
  auto relay = g.relay;
  g.relay.reset();
  g.report.Generation = 1;
  g.ops = {};
  g.row.FrontDoorConfirmedAt.reset();
  // Reaches the budget of the current generation, as TokenGen and Generation are both 2 in the
  // fixture.
  g.row.TokenCount = 3;
  g.home = "";
  auto termgw = g.termgw;
  g.termgw.reset();
  // One import too many, since the wiring check wants exactly 1.
  g.report.Facts.FrontDoor.Imports = 2;
  g.report.Facts.SnippetState = "stale";
  g.report.Facts.CaddyGroup = "";
  g.report.Facts.PortsBusy = {"443"};
  g.report.Facts.CAReadable = false;

  struct Row {
    std::string block;
    // Applied after the row's expectation, so it repairs the fault just named and prepares the
    // next row.
    std::function<void(gate&)> mend;
  };
  // The relay comes back as "active" first, so that relay_not_pending gets its own row before the
  // state is mended. NeedToken was left true throughout; the row expecting "" withdraws it, which
  // leads to the last refusal.
  const std::vector<Row> rows{
      {"not_confirmed", [](gate& g) { g.row.ConfirmedAt = ago(1h); }},
      {"desired_off", [](gate& g) { g.row.Desired = "on"; }},
      {"manual_present", [](gate& g) { g.report.Facts.ManualRelayID = ""; }},
      {"adopt_in_place", [](gate& g) { g.row.AdoptState = "released"; }},
      {"relay_missing", [&](gate& g) { g.relay = relay; g.relay->State = "active"; }},
      {"relay_not_pending", [](gate& g) { g.relay->State = "pending"; }},
      {"generation_mismatch", [](gate& g) { g.report.Generation = 2; }},
      {"entry_not_operator", [](gate& g) { g.ops = {"https://t.example"}; }},
      {"front_door_unconfirmed", [](gate& g) { g.row.FrontDoorConfirmedAt = ago(1h); }},
      {"token_budget", [](gate& g) { g.row.TokenCount = 2; }},
      {"home_region_missing", [](gate& g) { g.home = "ams"; }},
      {"termgw_unavailable", [&](gate& g) { g.termgw = termgw; }},
      {"front_door_not_wired", [](gate& g) { g.report.Facts.FrontDoor.Imports = 1; }},
      {"snippet_not_current", [](gate& g) { g.report.Facts.SnippetState = "current"; }},
      {"caddy_group_unknown", [](gate& g) { g.report.Facts.CaddyGroup = "caddy"; }},
      {"ports_busy", [](gate& g) { g.report.Facts.PortsBusy.clear(); }},
      {"ca_unreadable", [](gate& g) { g.report.Facts.CAReadable = true; }},
      {"enrolling", [](gate& g) { g.report.Phase = "unknown"; }},
      {"phase_unknown", [](gate& g) { g.report.Phase = "running"; }},
      {"phase_not_ready", [](gate& g) { g.report.Phase = "preparing"; }},
      {"", [](gate& g) { g.report.NeedToken = false; }},
      {"token_not_requested", [](gate&) {}},
  };
  // The gate's 21 refusals and the one passing result. A new refusal needs a row here and a new
  // count.
  ASSERT_EQ(rows.size(), 22u);
  for (const auto& r : rows) {
    EXPECT_EQ(g.block(), r.block);
    r.mend(g);
  }
  // The manual phase alone is enough for row 3, idle passes like preparing.
  gate m;
  // ManualRelayID is empty in this fixture, so the phase is what triggers the refusal.
  m.report.Phase = "manual";
  EXPECT_EQ(m.block(), "manual_present");
  EXPECT_EQ(gate().block(), "");
}

// Checks the budget on both sides of its limit: after two tokens a third may be issued, after
// three no more.
TEST(RelayHostTokenGate, ThreeTokensPerGeneration) {
  gate g;
  g.row.TokenCount = 2;
  EXPECT_EQ(g.block(), "");
  g.row.TokenCount = 3;
  EXPECT_EQ(g.block(), "token_budget");
  // A raised generation starts again from 0.
  g.row.Generation = 3;
  // The report has to follow the row, or generation_mismatch would answer before the budget is
  // looked at. TokenGen stays at 2, so the stored count of 3 no longer applies.
  g.report.Generation = 3;
  EXPECT_EQ(g.block(), "");
}

// Checks the silence limit first, then one case for each way through deriveRelayHostState, and the
// address anomaly last.
TEST(RelayHostState, TheSilentHostAndTheTableStates) {
  // 900 s is exactly 15 minutes and not yet silent; one second more is. Without a ReportedAt the
  // row's UpdatedAt stands alone.
  store::DevTermRelayHost quiet{.Desired = "on", .UpdatedAt = ago(900s)};
  EXPECT_FALSE(relayHostNoResponseAt(kNow, quiet));
  quiet.UpdatedAt = ago(901s);
  EXPECT_TRUE(relayHostNoResponseAt(kNow, quiet));
  quiet.ReportedAt = ago(10s);  // the later of the two counts
  EXPECT_FALSE(relayHostNoResponseAt(kNow, quiet));

  const store::DevTermRelay pending{.RelayID = "rl", .EntryOrigin = "https://t.example", .State = "pending"};
  store::DevTermRelay active = pending;
  active.State = "active";
  active.LastSeenAt = ago(30s);
  // The common row: switched on, heard from just now, with one token exactly 90 s old. Unedited
  // and with a pending relay it is "enrolling", so each edit shows what moves it away from there.
  const auto base = [] {
    return store::DevTermRelayHost{.RelayID = "rl", .Desired = "on", .Generation = 1,
                                   .FrontDoorConfirmedAt = ago(1h), .Phase = "enrolling", .ReportedAt = kNow,
                                   .TokenGen = 1, .TokenCount = 1, .TokenIssuedAt = ago(90s), .UpdatedAt = kNow};
  };
  protocol::TermRelayHostFacts wired;
  wired.FrontDoor = {.Origin = "https://t.example", .Routes = 2, .Imports = 1};
  wired.SnippetState = "current";
  // Nothing but the id of a hand-installed relay, which is enough for "manual" even though the row
  // is switched on and its relay pending.
  protocol::TermRelayHostFacts manual;
  manual.ManualRelayID = "rl_hand";

  struct Case {
    std::string name;
    std::optional<store::DevTermRelay> relay;
    std::function<void(store::DevTermRelayHost&)> edit;
    protocol::TermRelayHostFacts facts;
    std::string category, reason;
  };
  // Several cases hold two conditions at once to fix which one wins. A spent budget with a 90 s
  // old token is still "enrolling", while with a 5 min old token it is "failed". TokenGen 0
  // against Generation 1 makes the token count as absent, so that host is "preparing" and not in
  // review.
  for (const auto& c : std::vector<Case>{
           {"token 90 s ago", pending, [](auto&) {}, {}, "enrolling", ""},
           {"token 91 s ago", pending, [](auto& r) { r.TokenIssuedAt = ago(91s); }, {}, "review", ""},
           {"a hand-installed relay while on", pending, [](auto&) {}, manual, "manual", "manual_present"},
           {"the manual phase while off", std::nullopt, [](auto& r) { r.Desired = "off"; r.Phase = "manual"; }, {},
            "manual", "manual_present"},
           {"never turned on", std::nullopt, [](auto& r) { r.Desired = "off"; r.Generation = 0; }, {}, "off", ""},
           {"off but still running", std::nullopt, [](auto& r) { r.Desired = "off"; r.Phase = "running"; }, {},
            "stopping", ""},
           {"off with an enabled relay", pending, [](auto& r) { r.Desired = "off"; r.Phase = "stopped"; }, {},
            "stopping", ""},
           {"off and stopped", std::nullopt, [](auto& r) { r.Desired = "off"; r.Phase = "stopped"; }, {}, "stopped", ""},
           {"heard 901 s ago", pending, [](auto& r) { r.ReportedAt = ago(901s); r.UpdatedAt = ago(901s); }, {},
            "failed", "no_response"},
           {"no relay", std::nullopt, [](auto&) {}, {}, "failed", "relay_missing"},
           {"pending, the host failed", pending, [](auto& r) { r.Phase = "failed"; r.Reason = "ca_missing"; }, {},
            "failed", "ca_missing"},
           {"pending, budget spent", pending, [](auto& r) { r.TokenCount = 3; r.TokenIssuedAt = ago(5min); }, {},
            "failed", "token_budget"},
           {"pending, budget spent, token fresh", pending, [](auto& r) { r.TokenCount = 3; }, {}, "enrolling", ""},
           {"pending, unconfirmed front door", pending,
            [](auto& r) { r.FrontDoorConfirmedAt.reset(); r.Phase = "idle"; r.TokenIssuedAt.reset(); }, {},
            "waiting_confirm", "front_door_unconfirmed"},
           {"pending, an older generation's token", pending,
            [](auto& r) { r.TokenGen = 0; r.Phase = "preparing"; r.Reason = "fetch"; }, {}, "preparing", "fetch"},
           {"active, host failed", active, [](auto& r) { r.Phase = "failed"; r.Reason = "unit_failed"; }, {}, "failed",
            "unit_failed"},
           {"active, not seen for 91 s", [&] { auto a = active; a.LastSeenAt = ago(91s); return a; }(),
            [](auto& r) { r.Phase = "running"; }, wired, "offline", ""},
           {"active, running, wired", active, [](auto& r) { r.Phase = "running"; }, wired, "online", ""},
           {"active, running, unwired", active, [](auto& r) { r.Phase = "running"; }, {}, "degraded", ""},
           {"active, running, external front door", active,
            [](auto& r) { r.Phase = "running"; r.FrontDoorMode = "external"; }, {}, "online", ""},
           {"active, running, external and unwired", active,
            [](auto& r) {
              r.Phase = "running";
              r.FrontDoorMode = "external";
              // The facts are empty here as in the external case before it, which is online; this
              // reason is what turns the state to degraded.
              r.Reason = "front_door_external_unwired";
            },
            {}, "degraded", "front_door_external_unwired"},
           {"active, idle, token 10 min ago", active, [](auto& r) { r.Phase = "idle"; r.TokenIssuedAt = ago(10min); },
            {}, "review", ""},
           {"active, idle, token 16 min ago", active, [](auto& r) { r.Phase = "idle"; r.TokenIssuedAt = ago(16min); },
            {}, "degraded", "host_not_running"},
           {"disabled relay", [&] { auto d = pending; d.State = "disabled"; return d; }(), [](auto&) {}, {}, "failed",
            "relay_disabled"},
       }) {
    // A fresh row for each case, so edits do not add up.
    auto row = base();
    c.edit(row);
    auto s = deriveRelayHostState(c.relay, kNow, row, c.facts);
    EXPECT_EQ(s.Category + "/" + s.Reason, c.category + "/" + c.reason) << c.name;
    // The common row has no ReportRemote, so no case in the table can raise the anomaly.
    EXPECT_FALSE(s.Anomaly) << c.name;
  }

  // The anomaly: an active relay enrolled from another address.
  auto row = base();
  row.Phase = "running";
  row.ReportRemote = "198.51.100.7";
  auto moved = active;
  moved.EnrollRemote = "203.0.113.9";
  auto s = deriveRelayHostState(moved, kNow, row, wired);
  // The anomaly is a separate flag: the relay stays online and is not moved to another category.
  EXPECT_EQ(s.Category, "online");
  EXPECT_TRUE(s.Anomaly);
  // The same address on both sides clears the flag, so a difference is what raised it.
  moved.EnrollRemote = "198.51.100.7";
  EXPECT_FALSE(deriveRelayHostState(moved, kNow, row, wired).Anomaly);
  // An unknown enrolment address is not a difference, so a relay without one is not flagged.
  moved.EnrollRemote = "";
  EXPECT_FALSE(deriveRelayHostState(moved, kNow, row, wired).Anomaly);
}

}  // namespace
}  // namespace coordsvc
