// The apply target, its grant to the host and the apply state, as pure
// functions of their inputs with the time passed in.
#include "internal/coordsvc/hosts/termhost_apply.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/json.h"

namespace coordsvc {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Stands in for the current time in these tests. Clicks and report times are written as offsets
// from it, so a case that sits exactly on a limit gives the same result on each run.
const base::Time kApplyT = base::Time::Unix(1'800'000'000);
// Both strings are 64 lower-case hex characters, the digest form validApplyTarget accepts. They
// differ so that a piece digest put where the program digest belongs would fail a comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The valid starting point the validity and grant cases build on: one program, one piece and a
// restart. A case changes this copy and so shows the effect of its own edit.
protocol::TermHostApplyTarget target() {
  return {.BinarySHA256 = kA, .Rendered = {{"relay_unit", kB}}, .BinaryVersion = "v0.8.1", .Restart = true};
}

// Gives the text form in which a click's target is kept on the row, which is what the grant and
// plan functions take.
std::string targetJSON(const protocol::TermHostApplyTarget& t) { return base::json::Encode(t).value(); }

TEST(TermHostApply, TheClickWindowIncludesBothEnds) {
  struct tc {
    std::optional<base::Time> click;
    bool fresh;
  };
  // With now minus click as the age, the window runs from -60 s to 900 s. An age of exactly 900 s
  // is still fresh and one nanosecond more is not. A click 60 s ahead of now passes, which leaves
  // room for clocks that disagree, and 61 s ahead fails. No click at all is never fresh.
  const std::vector<tc> cases = {
      {std::nullopt, false},
      {kApplyT, true},
      {kApplyT.Add(-seconds(900)), true},
      {kApplyT.Add(-seconds(900) - nanoseconds(1)), false},
      {kApplyT.Add(seconds(60)), true},
      {kApplyT.Add(seconds(61)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(termHostApplyFresh(c.click, kApplyT), c.fresh) << (c.click ? c.click->FormatRFC3339Nano() : "none");
  }
}

TEST(TermHostApply, TargetValidity) {
  struct tc {
    const char* name;
    std::function<void(protocol::TermHostApplyTarget&)> edit;
    bool valid;
  };
  // Declared ahead of the cases because the "nine pieces" edit captures it by reference and runs
  // later, in the loop.
  std::map<std::string, std::string> nine;
  for (const char* p : {"termgw_unit", "webterm_unit", "ttyd_tmpfiles", "relay_unit", "relay_env", "relay_tmpfiles",
                        "relay_sysusers", "extra_a", "extra_b"}) {
    nine[p] = kB;
  }
  // A target may carry a program, pieces or both, but not neither, and it must ask for a restart.
  // A digest of 63 characters or with upper-case letters is refused, as is a version with two
  // parts. The "pieces only" case clears digest and version together, so an empty version is
  // accepted when no program is named.
  const std::vector<tc> cases = {
      {"as built", [](auto&) {}, true},
      {"program only", [](auto& t) { t.Rendered.clear(); }, true},
      {"pieces only", [](auto& t) { t.BinarySHA256.clear(), t.BinaryVersion.clear(); }, true},
      {"no restart", [](auto& t) { t.Restart = false; }, false},
      {"short program digest", [](auto& t) { t.BinarySHA256 = std::string(63, 'a'); }, false},
      {"nine pieces", [&](auto& t) { t.Rendered = nine; }, false},
      {"two-part version", [](auto& t) { t.BinaryVersion = "v0.8"; }, false},
      {"unknown piece", [](auto& t) { t.Rendered = {{"caddy_unit", kB}}; }, false},
      {"upper-case digest", [](auto& t) { t.Rendered = {{"relay_env", std::string(64, 'B')}}; }, false},
      {"nothing to apply", [](auto& t) { t.BinarySHA256.clear(), t.Rendered.clear(); }, false},
  };
  for (const auto& c : cases) {
    // Each case edits its own new target, so one edit cannot carry over into the next case.
    auto t = target();
    c.edit(t);
    EXPECT_EQ(validApplyTarget(t), c.valid) << c.name;
  }
  // An empty object is well-formed JSON but names nothing to apply and no restart, so it decodes
  // to no target, just like text that does not parse.
  EXPECT_FALSE(decodeApplyTarget("{}").has_value());
  EXPECT_FALSE(decodeApplyTarget("not json").has_value());
  // A valid target must survive encoding and decoding, since the click stores it as text and the
  // grant reads it back later.
  auto back = decodeApplyTarget(targetJSON(target()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Rendered, target().Rendered);
  EXPECT_EQ(back->BinaryVersion, "v0.8.1");
}

TEST(TermHostApply, TheGrant) {
  // The defaults describe a click that is granted: generation 2 against an applied generation of
  // 1, made 100 s ago, with adoption caught up and no drift. A case overrides the fields it is
  // about, and a refusal can be traced to those.
  struct tc {
    const char* name;
    std::int64_t applyGen = 2;
    std::optional<base::Time> click = kApplyT.Add(-seconds(100));
    // The namespace is spelled out because the member being declared has the same name as the
    // helper and would hide it.
    std::string target = targetJSON(coordsvc::target());
    protocol::TermHostProgress progress = {.AdoptGen = 1, .AppliedGen = 1, .Phase = "apply_pending"};
    bool drift = false;
    bool canApply = true;
    bool granted = true;
  };
  // A rolled-back host is granted again only by a newer click: 2 against applied 1 passes, 2
  // against applied 2 does not. A latched host is refused even though its click is newer. A stored
  // target is checked again here, so one with a two-character digest blocks the grant although it
  // was once saved.
  const std::vector<tc> cases = {
      {.name = "fresh click"},
      {.name = "rolled back, newer click", .progress = {.AdoptGen = 1, .AppliedGen = 1, .Phase = "rolled_back"}},
      {.name = "never clicked", .applyGen = 0, .click = std::nullopt, .target = "{}", .granted = false},
      {.name = "already applied", .progress = {.AdoptGen = 1, .AppliedGen = 2, .Phase = "rolled_back"},
       .granted = false},
      {.name = "click expired", .click = kApplyT.Add(-seconds(900) - nanoseconds(1)), .granted = false},
      {.name = "adoption not caught up", .progress = {.AdoptGen = 0, .AppliedGen = 1}, .granted = false},
      {.name = "drift", .drift = true, .granted = false},
      {.name = "agent cannot apply", .canApply = false, .granted = false},
      {.name = "latched", .progress = {.AdoptGen = 1, .AppliedGen = 1, .Phase = "latched"}, .granted = false},
      {.name = "stored target no longer valid", .target = R"({"binarySha256":"AA","restart":true})",
       .granted = false},
  };
  for (const auto& c : cases) {
    // The literal 1 is the row's adoption generation. The host's AdoptGen has to reach it, which
    // is why the case reporting 0 is refused.
    auto g = termHostApplyGrant(c.applyGen, c.click, c.target, 1, c.progress, c.drift, c.canApply, kApplyT);
    EXPECT_EQ(g.Granted, c.granted) << c.name;
    // Generation and target are compared only on a grant, since a refusal promises nothing about
    // them.
    if (g.Granted) {
      EXPECT_EQ(g.ApplyGen, 2) << c.name;
      EXPECT_EQ(g.Target.BinarySHA256, kA) << c.name;
    }
  }
}

TEST(TermHostApply, PlanSectionsCarryTheGrant) {
  // Relay path: the coordinator's recorded applied generation stops a host
  // that still echoes an older one.
  store::DevTermRelayHost row{.AdoptState = "adopted", .AdoptGen = 1, .ApplyGen = 2, .AppliedGen = 1,
                              .ApplyClickedAt = kApplyT, .ApplyTargetJSON = targetJSON(target())};
  // The host's echo stays at 0 through both relay calls, so the change in outcome can come only
  // from the row.
  protocol::TermRelayAdoptFacts facts{.Caps = {"adopt", "apply"}, .Progress = {.AdoptGen = 1, .AppliedGen = 0}};
  protocol::TermRelayAdoptPlan plan{.Desired = "adopt"};
  relayApplyPlan(plan, facts, "adoptable", row, kApplyT);
  EXPECT_EQ(plan.ApplyGen, 2);
  ASSERT_TRUE(plan.ApplyTarget.has_value());
  EXPECT_TRUE(plan.RestartAllowed);
  // Now the row's applied generation equals its apply generation, 2 and 2, so nothing is left to
  // grant.
  row.AppliedGen = 2;
  // Starting from a new plan matters: the generation, target and restart flag filled in by the
  // first call would otherwise still be there.
  plan = {.Desired = "adopt"};
  relayApplyPlan(plan, facts, "adoptable", row, kApplyT);
  EXPECT_EQ(plan.ApplyGen, 0);
  EXPECT_FALSE(plan.ApplyTarget.has_value());
  EXPECT_FALSE(plan.RestartAllowed);

  // Terminal-gateway path: an identification in drift blocks the grant.
  store::TermgwHostAdopt adopt{.AdoptGen = 1, .ApplyGen = 1, .ApplyClickedAt = kApplyT,
                               .ApplyTargetJSON = targetJSON({.Rendered = {{"termgw_unit", kB}}, .Restart = true})};
  protocol::TermgwTtydFacts ttyd{.Caps = {"apply"}, .Progress = {.AdoptGen = 1}};
  protocol::TermgwTtydPlan tplan{.Desired = "adopt"};
  // The same plan goes through both calls. The refused one must leave the restart flag off, and
  // the second differs only in the identification it is given.
  ttydApplyPlan(tplan, ttyd, "drift", adopt, kApplyT);
  EXPECT_FALSE(tplan.RestartAllowed);
  ttydApplyPlan(tplan, ttyd, "adoptable", adopt, kApplyT);
  EXPECT_EQ(tplan.ApplyGen, 1);
  EXPECT_TRUE(tplan.RestartAllowed);
  // Pins the exact text of the plan. The target names no program, and its digest and version keys
  // are left out instead of being sent as empty strings.
  EXPECT_EQ(base::json::Encode(tplan).value(),
            R"({"desired":"adopt","applyGen":1,"applyTarget":{"rendered":{"termgw_unit":")" + kB +
                R"("},"restart":true},"restartAllowed":true})");
}

TEST(TermHostApply, Targets) {
  // The digest is upper-case on purpose. Targets must hold lower-case digests, so building one
  // from this artifact has to convert it.
  const protocol::TermRelayArtifact art{.Version = "v0.8.1", .SHA256 = std::string(64, 'E')};
  // Only termgw_unit is both classed restart_needed and reported with a rendered digest.
  // webterm_unit is already managed and relay_env is not among the files, so neither may appear in
  // the target.
  protocol::TermgwTtydFacts ttyd{.Files = {{.Name = "termgw_unit", .Class = "restart_needed"},
                                           {.Name = "webterm_unit", .Class = "managed"}},
                                 .BinarySHA256 = kA,
                                 .Rendered = {{"termgw_unit", kB}, {"relay_env", kB}}};
  // With "keep" the target pins the program the host already runs, by its reported digest kA, and
  // takes the version passed in.
  auto t = ttydApplyTarget(ttyd, "keep", std::nullopt, "v0.8.0");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->BinarySHA256, kA);
  EXPECT_EQ(t->BinaryVersion, "v0.8.0");
  EXPECT_EQ(t->Rendered, (std::map<std::string, std::string>{{"termgw_unit", kB}}));
  EXPECT_TRUE(t->Restart);
  // With "replace" both digest and version come from the artifact. The empty version argument
  // plays no part, and the digest comes out in lower case.
  t = ttydApplyTarget(ttyd, "replace", art, "");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->BinarySHA256, std::string(64, 'e'));
  EXPECT_EQ(t->BinaryVersion, "v0.8.1");

  const std::string noSHA = "bad_state: 宿主没报要换的件的托管渲染 sha,无从绑定目标(等宿主下一次上报再试)";
  const std::string noBuild = "bad_state: 本 coord 暂无可用的托管 termgw 件,无从绑定目标";
  EXPECT_EQ(ttydApplyTarget(ttyd, "replace", std::nullopt, "").error().Text(), noBuild);
  // A file that needs a restart but has no rendered digest refuses the whole target. Leaving that
  // piece out silently would bind the click to less than the host has to change.
  auto missing = ttyd;
  missing.Files.push_back({.Name = "ttyd_tmpfiles", .Class = "restart_needed"});
  EXPECT_EQ(ttydApplyTarget(missing, "keep", std::nullopt, "v0.8.0").error().Text(), noSHA);
  // Keeping an unrecognised program of unknown digest leaves a target
  // that pins nothing but pieces; with no pieces either it is refused.
  EXPECT_EQ(ttydApplyTarget({}, "keep", std::nullopt, "").error().Text(), noSHA);

  // Three digests are reported and two are taken: the relay path picks relay_unit and relay_env
  // and ignores termgw_unit.
  protocol::TermRelayAdoptFacts relay{.Rendered = {{"relay_unit", kB}, {"relay_env", kA}, {"termgw_unit", kB}}};
  auto r = relayApplyTarget(relay, art);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->BinarySHA256, std::string(64, 'e'));
  EXPECT_EQ(r->Rendered.size(), 2u);
  EXPECT_EQ(relayApplyTarget(relay, std::nullopt).error().Text(), noBuild);
  // Both relay pieces are required. With relay_env gone the target is refused, even though
  // relay_unit and the artifact are still there.
  relay.Rendered.erase("relay_env");
  EXPECT_EQ(relayApplyTarget(relay, art).error().Text(), noSHA);
}

TEST(TermHostApply, ApplyState) {
  const std::string pending = "单元换托管渲染";
  struct tc {
    const char* name;
    protocol::TermHostProgress p;
    std::int64_t applyGen = 0;
    std::optional<base::Time> click;
    bool pending = false;
    bool canApply = true;
    bool eligible = true;
    // Filled by position as state, text, CanApply, CanReapply. Cases that expect neither button
    // leave the last two out.
    termHostApplyState want;
  };
  // The minutes left are rounded up: 899 s reads as 15, 61 s as 2 and 60 s as 1. A click 30 s
  // ahead has 930 s left and reads as 16. A live click hides the pending text. Once it has
  // expired, the host's own phase decides again, so a pending host asks for a new click and a
  // rolled-back one offers the re-apply.
  const std::vector<tc> cases = {
      {.name = "latched",
       .p = {.AppliedGen = 2, .Phase = "latched", .Reason = "apply_failed:unit,port"},
       .applyGen = 2,
       .want = {"failed",
                "换回失败(第 2 代;核验没过的格:unit,port):这一路已闩锁 —— 零写、不重试,需人工处理;处理完先「释放托管」再接管"}},
      {.name = "host applying",
       .p = {.AppliedGen = 1, .Phase = "applying"},
       .applyGen = 2,
       .want = {"applying", "应用中:宿主正在执行第 2 代应用(恰一次重启 + 核验;核验不过自动换回)"}},
      {.name = "899 s left",
       .p = {.Phase = "apply_pending"},
       .applyGen = 1,
       .click = kApplyT.Add(-seconds(1)),
       .pending = true,
       .want = {"applying",
                "应用中:已点「应用」(第 1 代),等宿主对账器执行(约 2 分钟一轮;点击后 15 分钟内有效,还剩约 15 分钟)"}},
      {.name = "61 s left",
       .p = {.Phase = "apply_pending"},
       .applyGen = 1,
       .click = kApplyT.Add(-seconds(839)),
       .want = {"applying",
                "应用中:已点「应用」(第 1 代),等宿主对账器执行(约 2 分钟一轮;点击后 15 分钟内有效,还剩约 2 分钟)"}},
      {.name = "60 s left",
       .p = {.Phase = "apply_pending"},
       .applyGen = 1,
       .click = kApplyT.Add(-seconds(840)),
       .want = {"applying",
                "应用中:已点「应用」(第 1 代),等宿主对账器执行(约 2 分钟一轮;点击后 15 分钟内有效,还剩约 1 分钟)"}},
      {.name = "click 30 s ahead",
       .p = {.Phase = "apply_pending"},
       .applyGen = 1,
       .click = kApplyT.Add(seconds(30)),
       .want = {"applying",
                "应用中:已点「应用」(第 1 代),等宿主对账器执行(约 2 分钟一轮;点击后 15 分钟内有效,还剩约 16 分钟)"}},
      {.name = "rolled back",
       .p = {.AppliedGen = 1, .Phase = "rolled_back", .Reason = "apply_failed:health"},
       .applyGen = 1,
       .click = kApplyT.Add(-seconds(2000)),
       .want = {"failed", "应用失败 · 已换回(第 1 代;核验没过的格:health):已闩锁,核对后可「重新应用」", false,
                true}},
      {.name = "rolled back, the re-apply expired, old agent",
       .p = {.AppliedGen = 1, .Phase = "rolled_back", .Reason = "timeout"},
       .applyGen = 2,
       .click = kApplyT.Add(-seconds(2000)),
       .canApply = false,
       .want = {"failed",
                "应用失败 · 已换回(第 1 代;原因:timeout):已闩锁,核对后可「重新应用」;上次「重新应用」已过期(15 分钟内宿主没执行),"
                "请重点(宿主 agent 升级到带「应用」的版本后出按钮)"}},
      {.name = "pending",
       .p = {.Phase = "apply_pending"},
       .pending = true,
       .want = {"apply_pending", "已接管 · 待应用:" + pending, true}},
      {.name = "pending, ineligible",
       .p = {.Phase = "apply_pending"},
       .pending = true,
       .eligible = false,
       .want = {"apply_pending", "已接管 · 待应用:" + pending}},
      {.name = "pending after an expired click",
       .p = {.Phase = "apply_pending"},
       .applyGen = 1,
       .click = kApplyT.Add(-seconds(901)),
       .pending = true,
       .want = {"apply_pending", "应用已过期(点击超过 15 分钟宿主没执行),请重点「应用」:" + pending, true}},
      {.name = "managed", .p = {.AppliedGen = 3, .Phase = "managed"}, .applyGen = 3,
       .want = {"managed", "托管 · 正常 · 已应用第 3 代"}},
      {.name = "managed, never applied", .p = {.Phase = "managed"}, .want = {"managed", "托管 · 正常"}},
      {.name = "half-way", .p = {.Phase = "adopting"}, .want = {"adopting", "接管中:宿主执行到一半,下一轮续(不重启)"}},
  };
  for (const auto& c : cases) {
    // The two texts are passed in by the caller: one follows the colon when pieces are pending,
    // the other opens the managed line.
    auto got = termHostApplyStateOf(c.p, c.applyGen, c.click, c.pending, pending, "托管 · 正常", c.canApply,
                                    c.eligible, kApplyT);
    EXPECT_EQ(got.State, c.want.State) << c.name;
    EXPECT_EQ(got.Text, c.want.Text) << c.name;
    EXPECT_EQ(got.CanApply, c.want.CanApply) << c.name;
    EXPECT_EQ(got.CanReapply, c.want.CanReapply) << c.name;
  }
}

TEST(TermHostApply, Texts) {
  EXPECT_EQ(applyResultDetail({}), "");
  // A reason is shown as it stands unless it starts with "apply_failed:", in which case the state
  // texts above list what follows as the checks that did not pass.
  EXPECT_EQ(applyResultDetail({.Reason = "disk_full"}), "(原因:disk_full)");
  EXPECT_EQ(applyResultDetail({.AppliedGen = 4}), "(第 4 代)");

  // Twelve characters are kept, in lower case. The ellipsis appears only when something was cut,
  // so 12 characters stay bare and 13 get it.
  EXPECT_EQ(shortSHA("ABCDEF012345"), "abcdef012345");
  EXPECT_EQ(shortSHA("ABCDEF0123456"), "abcdef012345…");
  EXPECT_EQ(shortSHA(""), "");

  const store::DevTermRelayHost row{.UpdatedAt = kApplyT, .AppliedGen = 1};
  // One second after the row's update counts as a new report. A sighting at the very same instant,
  // as in the next row, does not, because it may predate the apply.
  const store::DevTermRelay seen{.LastSeenAt = kApplyT.Add(seconds(1))};
  const store::DevTermRelay quiet{.LastSeenAt = kApplyT};
  EXPECT_EQ(relayApplyReportText(std::nullopt, kApplyT, row), "");
  EXPECT_EQ(relayApplyReportText(seen, kApplyT, store::DevTermRelayHost{.UpdatedAt = kApplyT}), "");
  EXPECT_EQ(relayApplyReportText(seen, kApplyT, row), "中转已重新报到");
  // The wait includes its last second: at 300 s the text still waits and at 301 s it warns.
  EXPECT_EQ(relayApplyReportText(quiet, kApplyT.Add(seconds(300)), row), "等中转重新报到");
  EXPECT_EQ(relayApplyReportText(quiet, kApplyT.Add(seconds(301)), row),
            "⚠ 中转未重新报到(应用后 5 分钟内没有报到;宿主核验已过、不自动换回,请看中转日志)");
}

}  // namespace
}  // namespace coordsvc
