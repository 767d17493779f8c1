// The console states of terminal-gateway and relay adoption, the program
// choice of an adopted terminal-gateway host and the release test, as pure
// functions of their inputs.
#include "internal/coordsvc/hosts/termhost_adopt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace coordsvc {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// These table tests feed hand-built rows, host facts and identification results into the adoption
// functions and compare what comes back. A state case checks the category, the exact console text
// and the set of buttons together, so a change of wording fails here just as a change of logic
// does. The cases start from a healthy adopted host and mostly alter one thing, which shows the
// condition that decides the outcome. The clock is passed in as a fixed instant, so the time
// windows give the same result on each run.
const base::Time kT = base::Time::Unix(1'800'000'000);

// The digest is 64 times 'e', a well-formed lower-case SHA-256 text. The relay pending-text test
// relies on that letter: it reports the same digest as 'E' and expects the program to count as
// unchanged.
protocol::TermRelayArtifact art(std::string version, bool downgrade = false) {
  return {.Version = std::move(version), .SHA256 = std::string(64, 'e'), .AllowDowngrade = downgrade};
}

// An empty host version stands for a build that was not recognised and may be replaced, while a
// non-empty text that is no version, such as "weird", blocks the replacement.
TEST(TtydAdopt, ProgramChoice) {
  struct tc {
    std::string host;
    std::optional<protocol::TermRelayArtifact> artifact;
    std::string action;
    std::string text;
  };
  // An artifact v0.7.9 is refused even for an older host v0.7.0, whereas v0.8.0 is accepted as a
  // downgrade, so the lowest usable version lies above v0.7.9 and no higher than v0.8.0. An equal
  // version is kept, and a lower one replaces the program only with AllowDowngrade set.
  const std::vector<tc> cases = {
      {"", std::nullopt, "keep", ""},
      {"", art("v0.7.9"), "keep", ""},
      {"v0.7.0", art("v0.7.9"), "keep", ""},
      {"", art("bogus"), "keep", ""},
      {"", art("v0.8.1"), "replace", "二进制 外来构建 → v0.8.1(替换)"},
      {"v0.8.0", art("v0.8.1"), "replace", "二进制 v0.8.0 → v0.8.1(升级)"},
      {"v0.8.1", art("v0.8.1"), "keep", ""},
      {"v0.8.1", art("v0.8.0"), "keep", ""},
      {"v0.8.1", art("v0.8.0", true), "replace", "二进制 v0.8.1 → v0.8.0(降级)"},
      {"weird", art("v0.8.1"), "keep", ""},
  };
  // Action and text are checked from the same inputs because they must agree: a "keep" has an
  // empty text, a "replace" names both versions and the kind of change.
  for (const auto& c : cases) {
    const std::string name = c.host + " / " + (c.artifact ? c.artifact->Version : "none");
    EXPECT_EQ(ttydBinaryAction(c.host, c.artifact), c.action) << name;
    EXPECT_EQ(ttydBinaryPending(c.host, c.artifact), c.text) << name;
  }
}

// The text joins the pieces that wait for a restart with "、" and puts the program's own text last.
TEST(TtydAdopt, PendingText) {
  // The middle file is "managed" and must leave no trace in the text; it stands between the two
  // others so that skipping it is also seen not to break the separators.
  protocol::TermgwTtydFacts f{.Files = {{.Name = "webterm_unit", .Class = "restart_needed"},
                                        {.Name = "termgw_unit", .Class = "managed"},
                                        {.Name = "ttyd_tmpfiles", .Class = "restart_needed"}}};
  EXPECT_EQ(ttydPendingText(f, "二进制 外来构建 → v0.8.1(替换)"),
            "ttyd 单元规范化、ttyd tmpfiles规范化、二进制 外来构建 → v0.8.1(替换)");
  // With no file to name and no program text the function still returns a general sentence, so the
  // console does not show an empty list.
  EXPECT_EQ(ttydPendingText({}, ""), "宿主报有要重启才能换的件");
}

// Each case gives a row, facts and an identification result, and expects one state with its
// buttons.
TEST(TtydAdopt, States) {
  const termHostAdoptResult adoptable{.Category = "adoptable"};
  // Adoption generation 3 here equals the one in the adopted row below, so the unedited pair is a
  // host that has caught up. Both capabilities are present, so a button missing from a case is not
  // explained by an old agent unless the case edits Caps.
  const protocol::TermgwTtydFacts caught{.HostID = "gw", .Caps = {"adopt", "apply"},
                                         .Progress = {.AdoptGen = 3, .Phase = "managed"}};
  const store::TermgwHostAdopt adopted{.HostID = "gw", .Desired = "adopt", .AdoptGen = 3};
  // The cases fill these fields by position, so a new field in the middle shifts the values after
  // it.
  struct tc {
    const char* name;
    store::TermgwHostAdopt row;
    std::optional<protocol::TermgwTtydFacts> facts;
    termHostAdoptResult result;
    bool replace = false;
    ttydAdoptState want;
  };
  // The facts are taken by value, so an edit changes a copy and the shared baseline stays intact
  // for the next case.
  auto with = [](protocol::TermgwTtydFacts f, auto edit) {
    edit(f);
    return f;
  };
  // The rows fix which condition wins when several hold. Missing facts, a failed identification
  // and a foreign host key each give "unrecognized" although the host is adopted. A host at
  // generation 2 of 3 is "adopting" even though its phase says "managed", so the generation is
  // weighed before the phase. A row with AdoptGen 2 but no desired adoption is "releasing" until
  // the host reports "released", and then can be adopted again. In the adopted cases CanRelease
  // stays set, so an operator can leave a broken adoption.
  const std::vector<tc> cases = {
      {"adopted, facts gone", adopted, std::nullopt, {},
       false,
       {.Category = "unrecognized",
        .Text = "已接管 · 宿主最近没报合格的 ttyd 事实(宿主这一路零动作,托管标记保留)",
        .CanRelease = true}},
      {"nothing at all", {}, std::nullopt, {}, false, {}},
      {"adopted, misidentified", adopted, caught, {.Category = "unrecognized", .Reason = "host_claimed"}, false,
       {.Category = "unrecognized",
        .Text = "已接管 · 未识别:另一台设备也认领了这个 termgw 宿主(宿主这一路零动作,托管标记保留)",
        .CanRelease = true}},
      {"adopted, another host key", adopted, with(caught, [](auto& f) { f.HostID = "gw2"; }), adoptable, false,
       {.Category = "unrecognized",
        .Text = "已接管 · 未识别:宿主报的宿主键与接管时绑定的 gw 不同(宿主这一路零动作)",
        .CanRelease = true}},
      {"adopted at 3, host at 2", adopted, with(caught, [](auto& f) { f.Progress.AdoptGen = 2; }), adoptable, false,
       {.Category = "adopting",
        .Text = "接管中:等宿主对账器执行第 3 代接管(约 2 分钟一轮;不重启)",
        .CanRelease = true}},
      {"host drift, identification fine", adopted, with(caught, [](auto& f) { f.Progress.Phase = "drift"; }),
       adoptable, false,
       {.Category = "drift",
        .Text = "偏差:盘上件有指令级改动(有人手改),未覆盖;核对无误后可「重新接管」",
        .CanReadopt = true,
        .CanRelease = true}},
      {"identified drift, agent cannot adopt", adopted, with(caught, [](auto& f) { f.Caps = {"apply"}; }),
       {.Category = "drift", .Reason = "dropin_unknown", .Keys = {"x.conf"}}, false,
       {.Category = "drift",
        .Text = "偏差:有白名单外的 drop-in(x.conf);改回后可「重新接管」",
        .CanRelease = true}},
      {"caught up, nothing pending", adopted, caught, adoptable, false,
       {.Category = "managed", .Text = "托管 · 正常", .CanRelease = true}},
      {"caught up, the program to replace", adopted, caught, adoptable, true,
       {.Category = "apply_pending",
        .Text = "已接管 · 待应用:二进制 外来构建 → v0.8.1(替换)",
        .CanRelease = true,
        .CanApply = true}},
      {"released at 2, host still holding", {.AdoptGen = 2},
       with(caught, [](auto& f) { f.Progress = {.AdoptGen = 2, .Phase = "managed"}; }), adoptable, false,
       {.Category = "releasing", .Text = "释放中:等宿主去掉托管头(文件原样,零 systemctl)"}},
      {"released at 2, host done", {.AdoptGen = 2},
       with(caught, [](auto& f) { f.Progress = {.AdoptGen = 2, .Phase = "released"}; }), adoptable, false,
       {.Category = "adoptable", .Text = "待接管", .CanAdopt = true}},
      {"adoptable, old agent", {}, with(caught, [](auto& f) { f.Caps = {"facts"}; }), adoptable, false,
       {.Category = "adoptable", .Text = "待接管(宿主 agent 升级到带接管的版本后出按钮)"}},
      {"not adopted, misidentified", {}, caught, {.Category = "unrecognized", .Reason = "url_mismatch"}, false,
       {.Category = "unrecognized", .Text = "未识别:termgw 宿主表登记的地址与本机监听不符"}},
  };
  for (const auto& c : cases) {
    // ActionsAllowed is true throughout, so a button that is absent comes from the case itself.
    // Replace and BinaryText are set from one flag because the state needs both: the flag makes
    // the apply pending, the text says for what.
    const ttydAdoptStateInput in{.Row = c.row,
                                 .Facts = c.facts,
                                 .Result = c.result,
                                 .ActionsAllowed = true,
                                 .BinaryText = c.replace ? "二进制 外来构建 → v0.8.1(替换)" : "",
                                 .Replace = c.replace,
                                 .Now = kT};
    const auto got = ttydAdoptStateOf(in);
    EXPECT_EQ(got.Category, c.want.Category) << c.name;
    EXPECT_EQ(got.Text, c.want.Text) << c.name;
    // The flags are compared as one vector, so a failure prints them side by side; read the
    // positions in the order written here.
    EXPECT_EQ(std::vector<bool>({got.CanAdopt, got.CanReadopt, got.CanRelease, got.CanApply, got.CanReapply}),
              std::vector<bool>({c.want.CanAdopt, c.want.CanReadopt, c.want.CanRelease, c.want.CanApply,
                                 c.want.CanReapply}))
        << c.name;
  }
}

// A release counts as done when the host reports a manual relay again and no longer holds the
// adoption.
TEST(RelayAdopt, ReleaseDone) {
  struct tc {
    const char* name;
    std::string phase;
    std::string manualID;
    std::optional<protocol::TermRelayAdoptFacts> facts;
    bool done;
  };
  // The phase decides here, not the generation: the "still holding" case has the same generation 1
  // without the phase and is not done.
  const protocol::TermRelayAdoptFacts released{.Caps = {"adopt"}, .Progress = {.AdoptGen = 1, .Phase = "released"}};
  // A manual relay shows either through the phase "manual" or through a non-empty manual id; with
  // neither, even a reported "released" is not enough. Missing adoption facts also leave the
  // release open. An agent that lists just "facts" counts as done without a released phase, while
  // one that lists "apply" does not.
  const std::vector<tc> cases = {
      {"released", "manual", "", released, true},
      {"released, manual id only", "running", "m1", released, true},
      {"released but no manual relay", "running", "", released, false},
      {"no adoption facts", "manual", "", std::nullopt, false},
      {"still holding", "manual", "", protocol::TermRelayAdoptFacts{.Caps = {"adopt"}, .Progress = {.AdoptGen = 1}},
       false},
      {"an agent that cannot adopt", "manual", "", protocol::TermRelayAdoptFacts{.Caps = {"facts"}}, true},
      {"an agent that can apply", "manual", "", protocol::TermRelayAdoptFacts{.Caps = {"apply"}}, false},
  };
  for (const auto& c : cases) {
    protocol::TermRelayHostReport r{.Phase = c.phase};
    r.Facts.ManualRelayID = c.manualID;
    // An empty optional and present but default facts are different inputs, so the optional is
    // handed over as it is.
    r.Facts.Adopt = c.facts;
    EXPECT_EQ(relayAdoptReleased(r), c.done) << c.name;
  }
}

// Unit and environment file are listed in each expected text; the program part depends on where
// the program lives and whether its digest matches the artifact.
TEST(RelayAdopt, PendingText) {
  const auto build = art("v0.8.1");
  EXPECT_EQ(relayAdoptPendingText({.ExecProgram = "opt_termgw"}, build),
            "单元换托管渲染;程序文件 /opt/velta/bin/termgw → 托管件 v0.8.1;环境文件换托管渲染(不带令牌)");
  // "other" is described with the same path as "opt_termgw", and without an artifact the version
  // is replaced by a remark that no managed build exists.
  EXPECT_EQ(relayAdoptPendingText({.ExecProgram = "other"}, std::nullopt),
            "单元换托管渲染;程序文件 /opt/velta/bin/termgw → 托管件 (暂无托管件);环境文件换托管渲染(不带令牌)");
  // The program already sits at the managed path, but its digest of 'a' differs from the
  // artifact's 'e', so the text announces a swap in place rather than a move.
  EXPECT_EQ(relayAdoptPendingText({.ExecProgram = "termgw_relay", .ProgramSHA256 = std::string(64, 'a')}, build),
            "单元换托管渲染;程序文件 /usr/local/lib/velta/termgw-relay 换成托管件 v0.8.1;环境文件换托管渲染(不带令牌)");
  // The same program, its digest written in upper case.
  EXPECT_EQ(relayAdoptPendingText({.ExecProgram = "termgw_relay", .ProgramSHA256 = std::string(64, 'E')}, build),
            "单元换托管渲染;环境文件换托管渲染(不带令牌)");
}

// One relay host as the console sees it: the row, its last facts and the
// identification result.
struct relayCase {
  // The cases name these fields with designated initialisers, which C++ requires in declaration
  // order, so moving a field here breaks the tables that set it.
  const char* name;
  store::DevTermRelayHost row;
  // The default is a host that still runs its manual relay; cases about an applied or departed
  // relay set "running".
  std::string phase = "manual";
  std::optional<protocol::TermRelayAdoptFacts> adopt;
  // Identification succeeds by default, so a case that is not about identification needs no result
  // of its own.
  termHostAdoptResult result = {.Category = "adoptable"};
  std::string manualID;
  bool noResponse = false;
  // The bare booleans in the expected values follow the order Locked, CanAdopt, CanReadopt,
  // CanRelease, CanApply, and the ones left out are false.
  relayAdoptState want;
};

// These cases cover the same ladder for relays, where the row also records what was applied and
// can speak for a host that sends no adoption facts.
TEST(RelayAdopt, States) {
  const store::DevTermRelayHost adopted{.DeviceID = "dev1", .RelayID = "m1", .AdoptState = "adopted", .AdoptGen = 3};
  // Generation 3 matches the adopted row, and the phase "apply_pending" means that unedited facts
  // lead to the apply button.
  const protocol::TermRelayAdoptFacts holding{.RelayID = "m1", .ExecProgram = "opt_termgw",
                                              .Caps = {"adopt", "apply"},
                                              .Progress = {.AdoptGen = 3, .Phase = "apply_pending"}};
  // Both parameters are generic, so one helper edits copies of rows and of facts.
  auto with = [](auto v, auto edit) {
    edit(v);
    return v;
  };
  // Silence is weighed first: a silent adopted host is "unrecognized" in spite of complete facts.
  // Without adoption facts and with the manual relay gone, an applied generation in the row makes
  // the difference between "managed" and "unrecognized". A host that echoes applied generation 1
  // while the row records 2 is shown with 2, the higher one. Locked is set in the adopted and
  // releasing cases and clear in those open to adoption. A manual id such as "M 9" is left out of
  // the text, whereas "m9" is shown.
  const std::vector<relayCase> cases = {
      {.name = "adopted, host silent", .row = adopted, .adopt = holding, .noResponse = true,
       .want = {"unrecognized", "已接管中转 m1 · 宿主最近没上报(宿主零动作,托管标记保留)", true, false, false, true}},
      {.name = "applied, manual relay gone",
       .row = with(adopted, [](auto& r) { r.ApplyGen = 2, r.AppliedGen = 2; }),
       .phase = "running",
       .want = {"managed", "托管 · 正常(外部前门) · 已应用第 2 代", true, false, false, true}},
      {.name = "not applied, manual relay gone", .row = adopted, .phase = "running",
       .want = {"unrecognized", "已接管中转 m1 · 宿主不再报手工中转,也没报接管进度(宿主这一路照计划对账)", true,
                false, false, true}},
      {.name = "manual, no adoption facts", .row = adopted,
       .want = {"unrecognized", "已接管中转 m1 · 宿主没报接管事实(宿主 agent 尚不支持接管;零动作)", true, false,
                false, true}},
      {.name = "relay moved", .row = adopted, .adopt = with(holding, [](auto& a) { a.RelayID = "m2"; }),
       .result = {.Category = "unrecognized", .Reason = "relay_moved"},
       .want = {"unrecognized", "已接管中转 m1 · 未识别:本机身份里的中转与接管时绑定的不同(宿主零动作,托管标记保留)",
                true, false, false, true}},
      {.name = "latched", .row = adopted,
       .adopt = with(holding, [](auto& a) { a.Progress = {.AdoptGen = 3, .AppliedGen = 1, .Phase = "latched"}; }),
       .want = {"failed",
                "换回失败(第 1 代):这一路已闩锁 —— 零写、不重试,需人工处理;处理完先「释放托管」再接管", true, false,
                false, true}},
      {.name = "adopted at 3, host at 2", .row = adopted,
       .adopt = with(holding, [](auto& a) { a.Progress.AdoptGen = 2; }),
       .want = {"adopting",
                "接管中:等宿主对账器执行第 3 代接管(预置托管件 / CA / 托管 tmpfiles / sysusers;不重启)", true, false,
                false, true}},
      {.name = "drift identified", .row = adopted, .adopt = holding,
       .result = {.Category = "drift", .Reason = "unit_blocked", .Keys = {"relay_unit", "ExecStart"}},
       .want = {"drift", "偏差:有件不能安全接管(relay_unit、ExecStart);改回后可「重新接管」", true, false, true,
                true}},
      {.name = "drift on disk, no longer manual", .row = adopted, .phase = "running",
       .adopt = with(holding, [](auto& a) { a.Progress.Phase = "drift"; }),
       .want = {"drift",
                "偏差:盘上件有指令级改动(有人手改),未覆盖;核对无误后可「重新接管」(宿主已不是手工中转:要改先「释放托管」)",
                true, false, false, true}},
      {.name = "pending apply", .row = adopted, .adopt = holding,
       .want = {"apply_pending",
                "已接管 · 待应用:单元换托管渲染;程序文件 /opt/velta/bin/termgw → 托管件 v0.8.1;环境文件换托管渲染(不带令牌)",
                true, false, false, true, true}},
      {.name = "host echoes an older applied generation",
       .row = with(adopted, [](auto& r) { r.ApplyGen = 2, r.AppliedGen = 2; }),
       .adopt = with(holding, [](auto& a) { a.Progress = {.AdoptGen = 3, .AppliedGen = 1, .Phase = "managed"}; }),
       .want = {"managed", "托管 · 正常(外部前门) · 已应用第 2 代", true, false, false, true}},
      {.name = "releasing", .row = with(adopted, [](auto& r) { r.AdoptState = "releasing"; }),
       .want = {"releasing", "释放中:等宿主去掉托管头(中转 m1 照常在跑;宿主报回手工中转后 coord 才解绑)", true}},
      {.name = "adoptable",
       .row = {.DeviceID = "dev1"},
       .adopt = with(holding, [](auto& a) { a.Progress = {}; }),
       .want = {"adoptable",
                "手工中转 m1 · 可接管:绑定中转 m1、预置托管件 v0.8.1、托管 tmpfiles / sysusers;不动单元;不重启", false,
                true}},
      {.name = "adoptable, the managed program already runs",
       .row = {.DeviceID = "dev1", .AdoptState = "released", .AdoptGen = 2},
       .adopt = with(holding, [](auto& a) { a.ExecProgram = "termgw_relay"; }),
       .want = {"adoptable", "手工中转 m1 · 可接管:绑定中转 m1、托管 tmpfiles / sysusers;不动单元;不重启", false,
                true}},
      {.name = "adoptable, host silent", .row = {.DeviceID = "dev1"}, .adopt = holding, .noResponse = true,
       .want = {"adoptable", "手工中转 m1 · 可接管(宿主最近没上报,上报恢复后出按钮)"}},
      {.name = "adoptable, old agent", .row = {.DeviceID = "dev1"},
       .adopt = with(holding, [](auto& a) { a.Caps = {"facts"}; }),
       .want = {"adoptable", "手工中转 m1 · 可接管(宿主 agent 升级到带接管的版本后出按钮)"}},
      {.name = "unsupported, a manual id", .row = {.DeviceID = "dev1"}, .result = {.Category = "unsupported"},
       .manualID = "m9", .want = {"unsupported", "手工中转 m9(宿主 agent 尚不支持接管)"}},
      {.name = "unsupported, a manual id we would not show", .row = {.DeviceID = "dev1"},
       .result = {.Category = "unsupported"}, .manualID = "M 9",
       .want = {"unsupported", "手工中转(宿主 agent 尚不支持接管)"}},
  };
  for (const auto& c : cases) {
    // Manual is derived from the case's phase, the same value stored in the row below, so the two
    // cannot contradict each other.
    relayAdoptStateInput in{.Host = c.row,
                            .Manual = c.phase == "manual",
                            .Result = c.result,
                            .Eligible = true,
                            .NoResponse = c.noResponse,
                            .Termgw = art("v0.8.1"),
                            .Now = kT};
    in.Host.Phase = c.phase;
    // For a case without facts this stays empty, which is how an agent that reports nothing about
    // adoption looks.
    in.Facts.Adopt = c.adopt;
    in.Facts.ManualRelayID = c.manualID;
    const auto got = relayAdoptStateOf(in);
    EXPECT_EQ(got.State, c.want.State) << c.name;
    EXPECT_EQ(got.Text, c.want.Text) << c.name;
    // Locked leads this list, unlike in the terminal-gateway test, because just the relay state is
    // compared on it.
    EXPECT_EQ(std::vector<bool>({got.Locked, got.CanAdopt, got.CanReadopt, got.CanRelease, got.CanApply,
                                 got.CanReapply}),
              std::vector<bool>({c.want.Locked, c.want.CanAdopt, c.want.CanReadopt, c.want.CanRelease,
                                 c.want.CanApply, c.want.CanReapply}))
        << c.name;
  }
}

// One row is looked at from several instants, so the note and the silence rule change through time
// and the relay's last sighting alone.
TEST(RelayAdopt, AppliedNoteAndInput) {
  // After an apply the note says whether the relay reported again.
  store::DevTermRelayHost row{.DeviceID = "dev1", .RelayID = "m1", .Phase = "running", .UpdatedAt = kT,
                              .AdoptState = "adopted", .AdoptGen = 1, .ApplyGen = 1, .AppliedGen = 1};
  // The relay was last seen at the very instant the row was updated. Equality must not count as a
  // new report, so the first check below expects the warning.
  relayAdoptInput ident{.Eligible = true, .Host = row, .Relay = store::DevTermRelay{.RelayID = "m1", .LastSeenAt = kT}};
  // Six minutes is past the five-minute wait for the relay but not yet long enough for the host to
  // count as silent.
  auto in = relayAdoptStateInputOf(true, kT.Add(minutes(6)), std::nullopt, row, {}, ident);
  EXPECT_FALSE(in.Manual);
  EXPECT_FALSE(in.NoResponse);
  // Identification has no facts to work with here, yet the state below is the managed one, since
  // the row's applied generation 1 carries it.
  EXPECT_EQ(in.Result.Category, "unsupported");
  EXPECT_EQ(relayAdoptStateOf(in).Text,
            "托管 · 正常(外部前门) · 已应用第 1 代;⚠ 中转未重新报到(应用后 5 分钟内没有报到;宿主核验已过、不自动换回,请看中转日志)");
  // A single second after the row's update is enough to turn the warning into the confirmation.
  ident.Relay->LastSeenAt = kT.Add(seconds(1));
  in = relayAdoptStateInputOf(true, kT.Add(minutes(6)), std::nullopt, row, {}, ident);
  EXPECT_EQ(relayAdoptStateOf(in).Text, "托管 · 正常(外部前门) · 已应用第 1 代;中转已重新报到");
  // Sixteen minutes without a report or an update.
  in = relayAdoptStateInputOf(true, kT.Add(minutes(16)), std::nullopt, row, {}, ident);
  // Together with the check at six minutes this places the limit for silence between 6 and 16
  // minutes.
  EXPECT_TRUE(in.NoResponse);
  // The relay did report after the apply, but a silent host outranks that and the managed text is
  // dropped.
  EXPECT_EQ(relayAdoptStateOf(in).State, "unrecognized");
}

}  // namespace
}  // namespace coordsvc
