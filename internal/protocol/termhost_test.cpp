// The managed-host exchange records: golden bytes in table order with the
// empty keys left out, unknown keys ignored, kinds and 64-bit ranges
// checked on decoding.
#include "internal/protocol/termhost.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "internal/protocol/testutil_test.h"

namespace protocol {
namespace {

using testing::enc;

// Compares the encoded text byte for byte, so a key that moves, appears or goes missing fails.
// Each of the two plan sections is tried once filled and once with nothing but Desired set, and
// the filled adoption plan is then decoded and encoded again.
TEST(TermRelayHostExchange, PlanSectionsEncodeInTableOrderWithoutEmptyKeys) {
  // Rendered is listed with relay_unit first, yet the expected text has relay_env first: a
  // std::map iterates in key order, so the digests come out sorted whatever order they were put
  // in.
  TermRelayAdoptPlan adopt{.Desired = "adopt",
                           .Mode = "in-place",
                           .RelayID = "rl_1",
                           .AdoptGen = 2,
                           .ApplyGen = 3,
                           .ApplyTarget = TermHostApplyTarget{.BinarySHA256 = "ab",
                                                              .Rendered = {{"relay_unit", "cd"}, {"relay_env", "ef"}},
                                                              .BinaryVersion = "v0.8.1",
                                                              .Restart = true},
                           .RestartAllowed = true,
                           .Preplace = true,
                           .Expect = {.HomeRegionID = "ams",
                                      .StaticEndpoint = "192.0.2.1:41641",
                                      .RelayID = "rl_1",
                                      .VirtualIP = "10.168.0.9",
                                      .TokenHash = "99",
                                      .EntryOrigin = "https://t.example"}};
  // ApplyTarget is left unset here, so the expected text goes from applyGen straight to
  // restartAllowed with no applyTarget key. The artifact is initialised by position (version,
  // file, digest, size, downgrade flag), so reordering the members of TermRelayArtifact would
  // change what these values mean.
  TermgwTtydPlan ttyd{.Desired = "adopt",
                      .AdoptGen = 1,
                      .ApplyGen = 1,
                      .RestartAllowed = true,
                      .BinaryAction = "replace",
                      .Termgw = TermRelayArtifact{"v0.8.1", "termgw-linux-amd64", "ab", 7, true},
                      .MinVersion = "v0.8.0",
                      .LegacyCleanup = true,
                      .BackupRetainDays = 7};
  // got is computed while the case list is built, so the loop below merely compares finished
  // strings.
  struct Case {
    std::string got, want;
  };
  // The two "none" cases show what counts as empty. Zero numbers, false flags, empty strings and
  // unset optionals drop out, but Expect is a plain nested record and still appears as "expect":{}
  // with nothing in it. The ttyd section has no such member, so it shrinks to its desired key
  // alone.
  for (const auto& c : std::vector<Case>{
           {enc(adopt),
            R"({"desired":"adopt","mode":"in-place","relayId":"rl_1","adoptGen":2,"applyGen":3,"applyTarget":)"
            R"({"binarySha256":"ab","rendered":{"relay_env":"ef","relay_unit":"cd"},"binaryVersion":"v0.8.1",)"
            R"("restart":true},"restartAllowed":true,"preplace":true,"expect":{"homeRegionID":"ams",)"
            R"("staticEndpoint":"192.0.2.1:41641","relayId":"rl_1","virtualIP":"10.168.0.9","tokenHash":"99",)"
            R"("entryOrigin":"https://t.example"}})"},
           {enc(TermRelayAdoptPlan{.Desired = "none"}), R"({"desired":"none","expect":{}})"},
           {enc(ttyd),
            R"({"desired":"adopt","adoptGen":1,"applyGen":1,"restartAllowed":true,"binaryAction":"replace",)"
            R"("termgw":{"version":"v0.8.1","file":"termgw-linux-amd64","sha256":"ab","size":7,"allowDowngrade":true},)"
            R"("minVersion":"v0.8.0","legacyCleanup":true,"backupRetainDays":7})"},
           {enc(TermgwTtydPlan{.Desired = "none"}), R"({"desired":"none"})"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  // The copy is compared through its encoding, so the check reaches the fields that are written to
  // the wire; a member left out of the encoding would go unnoticed on both sides.
  TermRelayAdoptPlan back;
  ASSERT_TRUE(base::json::Decode(enc(adopt), &back));
  EXPECT_EQ(enc(back), enc(adopt));
}

// Takes one report through decoding, spot checks of single members and encoding again, then the
// smallest report, then bodies that must be refused.
TEST(TermRelayHostExchange, ReportsDecodeIgnoringUnknownKeysAndEncodeInTableOrder) {
  // Besides the unknown "future" key with its nested value, the body departs from table order on
  // purpose: coordVia stands before adopt, and rendered comes after progress. Decoding has to
  // accept keys in any order, and the encoding below has to put them back in place.
  const std::string body =
      R"({"v":1,"generation":4,"phase":"running","needToken":true,"future":{"x":[1,2]},)"
      R"("facts":{"arch":"amd64","frontDoor":{"origin":"https://t","routes":2,"imports":1,"drift":true,"driftLine":7,)"
      R"("driftDirective":"handle"},"selfCheck":[{"item":"ca","ok":true}],"coordVia":"sticky",)"
      R"("adopt":{"relayId":"rl_1","virtualIP":"10.0.0.1","tokenHash":"ab","unit":{"name":"relay_unit","class":"managed"},)"
      R"("unitState":{"active":true,"mainPid":42},"envMatch":{"coord":true},"tmpfiles":{"name":"","class":""},)"
      R"("sysusers":{"name":"","class":""},"socket":{"mode":"0660"},"progress":{"adoptGen":1},)"
      R"("rendered":{"relay_env":"ef"},"backups":[{"piece":"staging","ts":"20260101-120000","size":5}]}},)"
      R"("ttyd":{"hostId":"gw1","listen":"10.0.0.1:7681","files":[{"name":"termgw_unit","class":"absent",)"
      R"("diffKeys":["Service.User"]}],"dropIns":[{"name":"a.conf","known":true}],"termgw":{},"webterm":{"nRestarts":2},)"
      R"("probeApi":200,"legacy":{"state":"done","at":"2026-01-02T03:04:05Z"},"progress":{"phase":"applied"}}})";
  // The error text is streamed on failure, and the ASSERT ends the test there, so the checks that
  // follow do not run on a half-filled report.
  TermRelayHostReport r;
  auto ok = base::json::Decode(body, &r);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(r.Generation, 4);
  EXPECT_TRUE(r.NeedToken);
  EXPECT_EQ(r.Facts.FrontDoor.DriftDirective, "handle");
  // The ASSERT guards the -> accesses below, since dereferencing an empty optional is undefined
  // behaviour. The same holds for Ttyd.
  ASSERT_TRUE(r.Facts.Adopt.has_value());
  EXPECT_EQ(r.Facts.Adopt->UnitState.MainPID, 42);
  EXPECT_EQ(r.Facts.Adopt->Backups.at(0).TS, "20260101-120000");
  ASSERT_TRUE(r.Ttyd.has_value());
  EXPECT_EQ(r.Ttyd->Webterm.NRestarts, 2);
  // 1767323045 is 2026-01-02T03:04:05Z in Unix seconds: 1767312000 for the start of 2 January plus
  // 11045 for 03:04:05. At is an optional, and an empty one compares unequal to a time, so this
  // also proves that the key was read.
  EXPECT_EQ(r.Ttyd->Legacy.At, base::Time::Unix(1767323045));
  // Not a copy of the body: "future" is gone, rendered now precedes tmpfiles, and coordVia follows
  // adopt. Some empty things stay: a file record keeps its name and class even when both are "",
  // and the unit state under termgw remains as {}.
  EXPECT_EQ(enc(r),
            R"({"v":1,"generation":4,"phase":"running","needToken":true,"facts":{"arch":"amd64","frontDoor":)"
            R"({"origin":"https://t","routes":2,"imports":1,"drift":true,"driftLine":7,"driftDirective":"handle"},)"
            R"("selfCheck":[{"item":"ca","ok":true}],"adopt":{"relayId":"rl_1","virtualIP":"10.0.0.1","tokenHash":"ab",)"
            R"("unit":{"name":"relay_unit","class":"managed"},"unitState":{"active":true,"mainPid":42},)"
            R"("envMatch":{"coord":true},"rendered":{"relay_env":"ef"},"tmpfiles":{"name":"","class":""},)"
            R"("sysusers":{"name":"","class":""},"socket":{"mode":"0660"},"progress":{"adoptGen":1},)"
            R"("backups":[{"piece":"staging","ts":"20260101-120000","size":5}]},"coordVia":"sticky"},)"
            R"("ttyd":{"hostId":"gw1","listen":"10.0.0.1:7681","files":[{"name":"termgw_unit","class":"absent",)"
            R"("diffKeys":["Service.User"]}],"dropIns":[{"name":"a.conf","known":true}],"termgw":{},)"
            R"("webterm":{"nRestarts":2},"probeApi":200,"legacy":{"state":"done","at":"2026-01-02T03:04:05Z"},)"
            R"("progress":{"phase":"applied"}}})");

  // The smallest report writes its always-present keys only.
  EXPECT_EQ(enc(TermRelayHostReport{.V = 1, .Phase = "idle"}),
            R"({"v":1,"generation":0,"phase":"idle","facts":{"frontDoor":{"routes":0,"imports":0}}})");

  // err holds the start of the expected error text, not necessarily all of it.
  struct Bad {
    std::string body, err;
  };
  // In order: a string for an integer, a number one above the 64-bit signed maximum
  // (9223372036854775807), a string for a list, a fraction for an integer, and a number as a map
  // value. The error gives the dotted path from the root, and for a map the entry's own key is its
  // last part, as in facts.adopt.rendered.relay_env.
  for (const auto& c : std::vector<Bad>{
           {R"({"v":"1"})", R"(json: key "v": want integer, got string)"},
           {R"({"generation":9223372036854775808})", R"(json: key "generation": )"},
           {R"({"facts":{"portsBusy":"443"}})", R"(json: key "facts.portsBusy": )"},
           {R"({"ttyd":{"probeApi":1.5}})", R"(json: key "ttyd.probeApi": want integer, got number 1.5)"},
           {R"({"facts":{"adopt":{"rendered":{"relay_env":1}}}})", R"(json: key "facts.adopt.rendered.relay_env": )"},
       }) {
    // A fresh report for each body, so that nothing decoded in one round can carry over into the
    // next.
    TermRelayHostReport out;
    auto e = base::json::Decode(c.body, &out);
    // Must end the test when decoding succeeds, because the next line reads e.error(), which
    // exists only after a failure.
    ASSERT_FALSE(e.has_value()) << c.body;
    // Just the prefix is compared: where the expected text stops after the key path, the wording
    // of the reason is left free.
    EXPECT_TRUE(e.error().Text().starts_with(c.err)) << c.body << " → " << e.error().Text();
  }
}

// A plan with every field set.
TermRelayHostPlan fullPlan() {
  // V, Eligible and PollAfterSec come from the prototype and are not set again here, so the tests
  // using this plan also depend on its values 1, true and 120.
  auto p = EligibleTermRelayHostPlan();
  p.Desired = "on";
  p.Generation = 3;
  p.Reason = "token_budget";
  p.RelayID = "rl_1";
  p.EntryOrigin = "https://t.example";
  // The last test searches the printed forms for "supersecret", a part of this value. If the token
  // is changed without that search text, the search can no longer find a leak.
  p.JoinToken = "jt_supersecret";
  p.HomeRegionID = "ams";
  p.StaticEndpoint = "192.0.2.1:41641";
  p.FrontDoorConfirmed = true;
  p.FrontDoorAllowed = true;
  p.Termgw = TermRelayArtifact{"v0.8.1", "termgw-linux-amd64", "ab", 7, true};
  p.KnownCaddyVersions = {"v2.11.4"};
  p.TtydSupported = true;
  p.AdoptSupported = true;
  p.FrontDoorMode = "external";
  p.CoordURLs = {"https://c1", "https://c2"};
  // The nested sections are filled sparsely on purpose. Their unset optionals and zero members
  // vanish from the encoding but must be spelled out in the text forms, so one plan exercises both
  // behaviours.
  p.Ttyd = TermgwTtydPlan{.Desired = "none", .BackupRetainDays = 7};
  p.Adopt = TermRelayAdoptPlan{.Desired = "adopt",
                               .ApplyTarget = TermHostApplyTarget{.Rendered = {{"relay_unit", "cd"}}},
                               .Expect = {.RelayID = "rl_1"}};
  return p;
}

// Covers both prototypes and the full plan. The full text is also decoded and encoded again, which
// must give back the same bytes.
TEST(TermRelayHostExchange, PlansEncodeInTableOrderAndTheIneligibleOneCarriesNothingElse) {
  // eligible is written even when false, unlike the other flags, so a host can read the refusal
  // directly. The refused device is told to wait 21600 seconds (6 hours), an eligible one 120
  // seconds (2 minutes).
  EXPECT_EQ(enc(IneligibleTermRelayHostPlan()), R"({"v":1,"eligible":false,"pollAfterSec":21600})");
  EXPECT_EQ(enc(EligibleTermRelayHostPlan()), R"({"v":1,"eligible":true,"pollAfterSec":120})");
  const std::string full =
      R"({"v":1,"eligible":true,"desired":"on","generation":3,"reason":"token_budget","relayId":"rl_1",)"
      R"("entryOrigin":"https://t.example","joinToken":"jt_supersecret","homeRegionID":"ams",)"
      R"("staticEndpoint":"192.0.2.1:41641","frontDoorConfirmed":true,"frontDoorAllowed":true,)"
      R"("termgw":{"version":"v0.8.1","file":"termgw-linux-amd64","sha256":"ab","size":7,"allowDowngrade":true},)"
      R"("knownCaddyVersions":["v2.11.4"],"pollAfterSec":120,"ttydSupported":true,"adoptSupported":true,)"
      R"("frontDoorMode":"external","coordURLs":["https://c1","https://c2"],)"
      R"("ttyd":{"desired":"none","backupRetainDays":7},)"
      R"("adopt":{"desired":"adopt","applyTarget":{"rendered":{"relay_unit":"cd"}},"expect":{"relayId":"rl_1"}}})";
  EXPECT_EQ(enc(fullPlan()), full);
  TermRelayHostPlan back;
  auto ok = base::json::Decode(full, &back);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(enc(back), full);
  EXPECT_EQ(back.JoinToken, "jt_supersecret");  // the wire form carries the token
}

// Pins the exact text of both forms for an almost empty and a full plan, then looks for the token
// along each way of printing. Adding a field to the plan or to a nested record means extending
// these texts.
TEST(TermRelayHostExchange, PlanTextFormsNameEveryFieldAndNeverShowTheJoinToken) {
  const auto secret = fullPlan();
  const auto none = IneligibleTermRelayHostPlan();
  struct Case {
    std::string got, want;
  };
  // An unset optional reads <nil> in the plain form and as a typed nil pointer in the literal
  // form. A set one gets a leading & in the literal form, while Expect, a plain member, gets none.
  // An empty token prints as empty, not as "(redacted)". The literal texts need the x delimiter,
  // because "(redacted)" inside them contains the )" sequence that would end an ordinary raw
  // string.
  for (const auto& c : std::vector<Case>{
           {none.String(),
            "{V:1 Eligible:false Desired: Generation:0 Reason: RelayID: EntryOrigin: JoinToken: HomeRegionID: "
            "StaticEndpoint: FrontDoorConfirmed:false FrontDoorAllowed:false Termgw:<nil> KnownCaddyVersions:[] "
            "PollAfterSec:21600 TtydSupported:false AdoptSupported:false FrontDoorMode: CoordURLs:[] Ttyd:<nil> "
            "Adopt:<nil>}"},
           {none.GoString(),
            R"x(protocol.termRelayHostPlanFields{V:1, Eligible:false, Desired:"", Generation:0, Reason:"", )x"
            R"x(RelayID:"", EntryOrigin:"", JoinToken:"", HomeRegionID:"", StaticEndpoint:"", )x"
            R"x(FrontDoorConfirmed:false, FrontDoorAllowed:false, Termgw:(*protocol.TermRelayArtifact)(nil), )x"
            R"x(KnownCaddyVersions:[]string(nil), PollAfterSec:21600, TtydSupported:false, AdoptSupported:false, )x"
            R"x(FrontDoorMode:"", CoordURLs:[]string(nil), Ttyd:(*protocol.TermgwTtydPlan)(nil), )x"
            R"x(Adopt:(*protocol.TermRelayAdoptPlan)(nil)})x"},
           {secret.String(),
            "{V:1 Eligible:true Desired:on Generation:3 Reason:token_budget RelayID:rl_1 "
            "EntryOrigin:https://t.example JoinToken:(redacted) HomeRegionID:ams StaticEndpoint:192.0.2.1:41641 "
            "FrontDoorConfirmed:true FrontDoorAllowed:true Termgw:{Version:v0.8.1 File:termgw-linux-amd64 "
            "SHA256:ab Size:7 AllowDowngrade:true} KnownCaddyVersions:[v2.11.4] PollAfterSec:120 TtydSupported:true "
            "AdoptSupported:true FrontDoorMode:external CoordURLs:[https://c1 https://c2] Ttyd:{Desired:none "
            "AdoptGen:0 ApplyGen:0 ApplyTarget:<nil> RestartAllowed:false BinaryAction: Termgw:<nil> MinVersion: "
            "LegacyCleanup:false BackupRetainDays:7} Adopt:{Desired:adopt Mode: RelayID: AdoptGen:0 ApplyGen:0 "
            "ApplyTarget:{BinarySHA256: Rendered:map[relay_unit:cd] BinaryVersion: Restart:false} "
            "RestartAllowed:false Preplace:false Expect:{HomeRegionID: StaticEndpoint: RelayID:rl_1 VirtualIP: "
            "TokenHash: EntryOrigin:}}}"},
           {secret.GoString(),
            R"x(protocol.termRelayHostPlanFields{V:1, Eligible:true, Desired:"on", Generation:3, )x"
            R"x(Reason:"token_budget", RelayID:"rl_1", EntryOrigin:"https://t.example", JoinToken:"(redacted)", )x"
            R"x(HomeRegionID:"ams", StaticEndpoint:"192.0.2.1:41641", FrontDoorConfirmed:true, FrontDoorAllowed:true, )x"
            R"x(Termgw:&protocol.TermRelayArtifact{Version:"v0.8.1", File:"termgw-linux-amd64", SHA256:"ab", Size:7, )x"
            R"x(AllowDowngrade:true}, KnownCaddyVersions:[]string{"v2.11.4"}, PollAfterSec:120, TtydSupported:true, )x"
            R"x(AdoptSupported:true, FrontDoorMode:"external", CoordURLs:[]string{"https://c1", "https://c2"}, )x"
            R"x(Ttyd:&protocol.TermgwTtydPlan{Desired:"none", AdoptGen:0, ApplyGen:0, )x"
            R"x(ApplyTarget:(*protocol.TermHostApplyTarget)(nil), RestartAllowed:false, BinaryAction:"", )x"
            R"x(Termgw:(*protocol.TermRelayArtifact)(nil), MinVersion:"", LegacyCleanup:false, BackupRetainDays:7}, )x"
            R"x(Adopt:&protocol.TermRelayAdoptPlan{Desired:"adopt", Mode:"", RelayID:"", AdoptGen:0, ApplyGen:0, )x"
            R"x(ApplyTarget:&protocol.TermHostApplyTarget{BinarySHA256:"", Rendered:map[string]string{"relay_unit":"cd"}, )x"
            R"x(BinaryVersion:"", Restart:false}, RestartAllowed:false, Preplace:false, )x"
            R"x(Expect:protocol.TermRelayAdoptExpect{HomeRegionID:"", StaticEndpoint:"", RelayID:"rl_1", )x"
            R"x(VirtualIP:"", TokenHash:"", EntryOrigin:""}}})x"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  // Four ways to print: both methods, the fmt formatter directly, and the formatter reached
  // through a vector. Requiring "(redacted)" as well as the missing token keeps a form that drops
  // the field, or prints nothing, from passing.
  for (const auto& text : {secret.String(), secret.GoString(), fmt::format("plan {}", secret),
                           fmt::format("{}", std::vector<TermRelayHostPlan>{none, secret})}) {
    EXPECT_EQ(text.find("supersecret"), std::string::npos) << text;
    EXPECT_NE(text.find("(redacted)"), std::string::npos) << text;
  }
  // The range formatter of fmt wraps the elements in brackets and formats each with its own
  // formatter, so the list must open with the plain form of the ineligible plan.
  EXPECT_TRUE(fmt::format("{}", std::vector<TermRelayHostPlan>{none, secret}).starts_with("[{V:1 Eligible:false "));
  EXPECT_EQ(secret.JoinToken, "jt_supersecret");  // printing works on the fields, not on a changed plan
}

}  // namespace
}  // namespace protocol
