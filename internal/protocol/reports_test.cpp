/*
 * Pins the exact JSON text of the report records and the errors their decoding gives. The first
 * test encodes hand-built records and compares them with literal documents, so key order, dropped
 * keys and the difference between null and [] are all fixed, and it also checks the derived list
 * of control-state keys. The second decodes documents, checks the values that arrive, and then
 * feeds wrong kinds and ranges to compare the error texts word for word. A deliberate change to a
 * record's keys has to be made in these literals too.
 */
#include "internal/protocol/reports.h"

#include <gtest/gtest.h>

#include "internal/protocol/testutil_test.h"

namespace protocol {
namespace {

using testing::enc;

// The always-written keys of ControlState with their default values, in record order. It spells
// out by hand what ControlStateAlwaysKeys derives, so the two check each other.
constexpr std::string_view kZeroControlState =
    R"({"multiRelay":false,"relayOnly":false,"longlived":false,"qualityReroute":"","exitNode":"","version":"","up":false,)"
    R"("relayHealthy":false,"relaySelfHeal":false,"linkStability":false,)"
    R"("overlayDegrade":{"enabled":null,"dwell":"","peersDirectDown":0},"exemptIPs":null,"acceptRoutes":false,)"
    R"("forwardNAT":false,"splitDNS":false,"exitNAT":false,"exitNATIPv6":false,"upgradeConformance":""})";

TEST(ReportRecords, GoldenJSON) {
  LinkStatus link;
  link.PeerPublicKey = "pk";
  link.Mode = "direct";
  // The largest 64-bit unsigned value; passing it through a double or a signed integer would
  // change it.
  link.RxBytes = 18446744073709551615ull;
  link.RelayRTTByRegion = {{"sfo", 40}, {"ams", 12}};
  // Set to false and 0 on purpose: these are optionals, so both keys must show up in the text
  // although the values look empty.
  link.RelayCongested = false;
  link.RelayBusyEpisodes = 0;

  LinkStatusReport emptyReport;
  LinkStatusReport report;
  // Set but empty, to get [] where emptyReport gives null.
  report.Links = std::vector<LinkStatus>{};
  report.RelayHealthy = true;
  report.RelayWedged = 2;

  DisconnectEpisode ongoing;
  ongoing.ID = "ep1";
  ongoing.Subject = "coord";
  // 10 nanoseconds past the second, written as .00000001: nine digits with the trailing zero cut.
  ongoing.StartedAt = base::Time::Unix(1700000000, 10);
  ongoing.Trigger = "timeout";

  DisconnectSample sample;
  sample.TS = base::Time::Unix(1700000000, 250000000);
  sample.HostLoad1 = 0.25;
  sample.Peers = std::vector<DisconnectPeerSample>{{"pk", true, 12.5, 3, 1, 2, "", false, "relay"}};
  // A copy of the ongoing episode, so the two expected texts differ only by the fields changed
  // below.
  DisconnectEpisode ended = ongoing;
  ended.EndedAt = base::Time::Unix(1700000060);
  ended.DurationSec = 60;
  ended.Recovered = true;
  ended.Samples = std::vector<DisconnectSample>{sample};

  ControlState cs;
  cs.Version = "v1.0.0";
  cs.OverlayDegrade.Enabled = true;
  // An empty list that has been set must appear as [], while the same key in the zero record is
  // null.
  cs.ExemptIPs = std::vector<std::string>{};
  cs.ExitLanAccess = false;
  // Inserted with b first; the expected text has a first, because the map is ordered.
  cs.RelayRegionMismatch = {{"b", "x"}, {"a", "y"}};
  cs.DatapathRepairs = 3;

  struct Case {
    std::string name, got, want;
  };
  for (const auto& c : std::vector<Case>{
           {"link status", enc(link),
            R"({"peerPublicKey":"pk","mode":"direct","lastHandshake":"0001-01-01T00:00:00Z","rxBytes":18446744073709551615,"txBytes":0,)"
            R"("relayRttByRegion":{"ams":12,"sfo":40},"relayCongested":false,"relayBusyEpisodes":0})"},
           {"empty report: links null", enc(emptyReport), R"({"links":null})"},
           {"report with empty links", enc(report), R"({"links":[],"relayHealthy":true,"relayWedged":2})"},
           {"ongoing episode: no endedAt, samples null", enc(ongoing),
            R"({"id":"ep1","subject":"coord","startedAt":"2023-11-14T22:13:20.00000001Z","durationSec":0,"recovered":false,"trigger":"timeout","samples":null})"},
           {"ended episode with samples", enc(ended),
            R"({"id":"ep1","subject":"coord","startedAt":"2023-11-14T22:13:20.00000001Z","endedAt":"2023-11-14T22:14:20Z","durationSec":60,)"
            R"("recovered":true,"trigger":"timeout","samples":[{"ts":"2023-11-14T22:13:20.25Z","coordReachable":false,"derpConnected":false,)"
            R"("goroutines":0,"hostLoad1":0.25,"hostLoadOk":false,"peers":[{"peerPublicKey":"pk","probeOk":true,"probeRttMs":12.5,)"
            R"("wgHandshakeAgeSec":3,"rxDelta":1,"txDelta":2,"endpointChanged":false,"mode":"relay"}]}]})"},
           {"request without params", enc(DiagRequest{"ctlreq_1", "get_state", {}}), R"({"id":"ctlreq_1","action":"get_state"})"},
           {"request params byte for byte", enc(DiagRequest{"d", "x", {R"({ "b":1,"a" : 2.50 })"}}),
            R"({"id":"d","action":"x","params":{ "b":1,"a" : 2.50 }})"},
           {"diag result", enc(DiagResult{"d", "get_state", "{}", "", base::Time::Unix(1700000000, 5000000)}),
            R"({"requestId":"d","action":"get_state","output":"{}","completedAt":"2023-11-14T22:13:20.005Z"})"},
           {"diag report null results", enc(DiagResultReport{}), R"({"results":null})"},
           {"traceroute params", enc(TracerouteParams{"derp.example", 30, "relay:ams"}),
            R"({"target":"derp.example","maxHops":30,"path":"relay:ams"})"},
           {"upgrade result in snake case", enc(UpgradeResultReport{"failed", "v1.2.3", "", "2023-11-14T22:13:20Z", ""}),
            R"({"state":"failed","target":"v1.2.3","started_at":"2023-11-14T22:13:20Z"})"},
           {"zero control state: exactly the always-written keys", enc(ControlState{}), std::string(kZeroControlState)},
           {"control state with some fields", enc(cs),
            R"({"multiRelay":false,"relayOnly":false,"longlived":false,"qualityReroute":"","exitNode":"","version":"v1.0.0","up":false,)"
            R"("relayRegionMismatch":{"a":"y","b":"x"},"relayHealthy":false,"relaySelfHeal":false,"linkStability":false,)"
            R"("overlayDegrade":{"enabled":true,"dwell":"","peersDirectDown":0},"exemptIPs":[],"exitLanAccess":false,"acceptRoutes":false,)"
            R"("forwardNAT":false,"splitDNS":false,"exitNAT":false,"exitNATIPv6":false,"datapathRepairs":3,"upgradeConformance":""})"},
       }) {
    // An EXPECT, so one failing case does not hide the others; the name shows which one it was.
    EXPECT_EQ(c.got, c.want) << c.name;
  }

  // The order counts as well as the content. The inner keys enabled, dwell and peersDirectDown
  // must not appear.
  EXPECT_EQ(ControlStateAlwaysKeys(),
            (std::vector<std::string>{"multiRelay", "relayOnly", "longlived", "qualityReroute", "exitNode", "version", "up",
                                      "relayHealthy", "relaySelfHeal", "linkStability", "overlayDegrade", "exemptIPs",
                                      "acceptRoutes", "forwardNAT", "splitDNS", "exitNAT", "exitNATIPv6",
                                      "upgradeConformance"}));
}

TEST(ReportRecords, DecodeKeepsValuesAndRefusesWrongKinds) {
  LinkStatusReport r;
  // Mixes normal values with three special ones: a counter at the 64-bit limit, a null for an
  // optional, and a key the record does not know, which must be ignored.
  auto res = base::json::Decode(
      R"({"links":[{"peerPublicKey":"pk","mode":"relay","lastHandshake":"2023-11-14T22:13:20.123Z","rxBytes":18446744073709551615,
          "relayRttByRegion":{"ams":12},"relayCongested":null,"relayBusyEpisodes":4,"newField":"x"}],"relayHealthy":false})",
      &r);
  // Stops the test on failure, since the checks below would otherwise look into a list that was
  // not filled.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_TRUE(r.Links.has_value());
  const auto& l = r.Links->at(0);
  EXPECT_EQ(l.RxBytes, 18446744073709551615ull);
  // The fraction .123 is 123000000 nanoseconds.
  EXPECT_EQ(l.LastHandshake, base::Time::Unix(1700000000, 123000000));
  EXPECT_EQ(l.RelayRTTByRegion.at("ams"), 12);
  EXPECT_FALSE(l.RelayCongested.has_value());
  EXPECT_EQ(l.RelayBusyEpisodes, std::optional<std::uint64_t>(4));
  EXPECT_EQ(r.RelayHealthy, std::optional<bool>(false));

  // A control state read back and written again keeps "enabled" as decoded.
  ControlState cs;
  // Most keys are missing, dwell among them, and the decode must still succeed.
  ASSERT_TRUE(base::json::Decode(R"({"version":"v1","overlayDegrade":{"enabled":{"z":1,"a":"on"},"peersDirectDown":2}})", &cs));
  EXPECT_EQ(cs.OverlayDegrade.PeersDirectDown, 2);
  auto again = enc(cs.OverlayDegrade);
  // The members of enabled come back sorted by name, and the missing dwell is written as an empty
  // string.
  EXPECT_EQ(again, R"({"enabled":{"a":"on","z":1},"dwell":"","peersDirectDown":2})");

  struct Case {
    std::string doc, want_error;
  };
  // Each document breaks one rule: a negative counter is out of range, a fraction is not an
  // integer, the text "3" is not converted to a number, and an object does not pass for a list.
  // The path in the error names the list index or the map key.
  for (const auto& c : std::vector<Case>{
           {R"({"links":[{"rxBytes":-1}]})", R"(json: key "links[0].rxBytes": number -1 out of range)"},
           {R"({"links":[{"txBytes":1.5}]})", R"(json: key "links[0].txBytes": want unsigned integer, got number 1.5)"},
           {R"({"links":[{"lossPct":"3"}]})", R"(json: key "links[0].lossPct": want integer, got string)"},
           {R"({"links":[{"relayRttByRegion":{"ams":1.5}}]})", R"(json: key "links[0].relayRttByRegion.ams": want integer, got number 1.5)"},
           {R"({"relayWedged":true})", R"(json: key "relayWedged": want integer, got boolean)"},
           {R"({"links":{}})", R"(json: key "links": want list, got object)"},
       }) {
    LinkStatusReport out;
    auto e = base::json::Decode(c.doc, &out);
    // Must stop here on an unexpected success, because the next line asks for the error.
    ASSERT_FALSE(e.has_value()) << c.doc;
    EXPECT_EQ(e.error().Text(), c.want_error);
  }
}

}  // namespace
}  // namespace protocol
