// The operations rows' readback: decoding a "get_state" answer into a row,
// the gate ladder of every judged cell, the cells' vocabularies and the
// three retired switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/webui/operations/operations.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// A fixed instant from which the readback ages are derived, so the results do not depend on the
// real clock.
const base::Time kNow = base::Time::Unix(1'790'000'000);

// Sets identity, version and presence only. The gating flags stay at their defaults until
// applyControlState runs, which matters to tests that pass this row straight to a cell function.
opsDeviceView device(std::string version, bool online = true) {
  opsDeviceView v;
  v.ID = "d1";
  v.Version = std::move(version);
  v.Online = online;
  return v;
}

// The row after its readback (completed a minute ago), or none.
opsDeviceView judged(std::string version, const std::string& output, bool exists = true, bool online = true) {
  opsDeviceView v = device(std::move(version), online);
  // An age of 60s against a threshold of 120s keeps these rows fresh. Tests that need a stale or
  // differently timed readback call applyControlState themselves.
  applyControlState(v, output, kNow.Add(-1min), exists, kNow, 120s);
  return v;
}

// Every judged cell of a row, in table order.
std::vector<std::string> cells(const opsDeviceView& v) {
  // The expected lists are matched by position, so adding or moving a cell here means editing each
  // list in GateLadderByVersionAndState.
  return {v.RelayOnlyCell,     v.QualityCell,        v.UpCell,           v.RelayHealthCell, v.SelfHealCell,
          v.LinkStabilityCell, v.EndpointSourceCell, v.CoordServersCell, v.DatapathCell,    v.ProcessAlarmCell,
          v.TrustCell,         v.ConformanceCell};
}

// Leaves out the certificate, anchor list and failover keys on purpose of the expectations: with a
// count of 1 and no expiry, the trust cell reads 1 锚点 · 无证书.
constexpr std::string_view kHealthy =
    R"({"relayOnly":false,"qualityReroute":"enforce","up":true,"relayHealthy":true,"relaySelfHeal":true,)"
    R"("linkStability":true,"endpointSource":"stun","coordServers":["https://c1.example:8443"],)"
    R"("overlayRouteOK":true,"trustAnchorCount":1,"upgradeConformance":"ok"})";

// Walks each rung of the ladder across all twelve cells. Versions stay below v2.31.0, so the
// retired-switch overrides do not replace the quality and link cells.
TEST(OpsCells, GateLadderByVersionAndState) {
  struct Case {
    std::string name, version, output;
    bool exists, online;
    std::vector<std::string> want;
  };
  // judged takes a std::string, and a string_view does not convert to one implicitly.
  const std::string h(kHealthy);
  // v1.60.0 passes the remote-control floor and the v1.58.0 self-heal gate but not v1.66.0.
  // v2.19.0 is exactly the conformance gate, the highest one among the cells, so each cell speaks
  // its own words there.
  for (const auto& c : std::vector<Case>{
           // Between v1.58.0 and v1.66.0: relay health, self-heal and servers judged, the rest need an upgrade.
           {"v1.60.0 with a readback", "v1.60.0", h, true, true,
            {"✕", "enforce", "○", "正常", "○", "需升级", "需升级", "c1.example:8443", "需升级", "需升级", "需升级",
             "需升级"}},
           {"v2.19.0 judged throughout", "v2.19.0", h, true, true,
            {"✕", "enforce", "○", "正常", "○", "○", "STUN", "c1.example:8443", "正常", "正常", "1 锚点 · 无证书",
             "合规"}},
           {"offline", "v2.19.0", h, true, false,
            {"离线", "离线", "离线", "离线", "离线", "离线", "离线", "离线", "离线", "离线", "离线", "离线"}},
           {"below the floor", "v1.43.9", h, true, true,
            {"需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级",
             "需升级", "需升级"}},
           {"unparsable version fails every gate", "dev", h, true, true,
            {"需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级", "需升级",
             "需升级", "需升级"}},
           {"empty output is an error", "v2.19.0", "", true, true,
            {"出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错"}},
           {"not JSON is an error", "v2.19.0", "{not json", true, true,
            {"出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错"}},
           {"a key of the wrong kind is an error", "v2.19.0", R"({"up":"yes"})", true, true,
            {"出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错", "出错"}},
           {"no readback yet", "v2.19.0", "", false, true,
            {"查询中", "查询中", "查询中", "查询中", "查询中", "查询中", "查询中", "查询中", "查询中", "查询中",
             "查询中", "查询中"}},
       }) {
    auto v = judged(c.version, c.output, c.exists, c.online);
    // The case name is printed on failure, since many expected lists differ only in the repeated
    // word.
    EXPECT_EQ(cells(v), c.want) << c.name;
  }
}

// Covers the flags behind the ladder, the stale limit and the two marks that come from the device
// record.
TEST(OpsCells, ReadbackFlagsAndResolution) {
  auto fresh = judged("v2.0.0", std::string(kHealthy));
  EXPECT_TRUE(fresh.HasState);
  EXPECT_FALSE(fresh.StateErr);
  EXPECT_TRUE(fresh.StateResolved);
  EXPECT_TRUE(fresh.StateUp);
  EXPECT_EQ(fresh.QualityReroute, "enforce");
  EXPECT_EQ(fresh.StateAgeText, "1分钟前");
  EXPECT_FALSE(fresh.StateStale);
  EXPECT_EQ(fresh.OnlineText, "在线");

  opsDeviceView old = device("v2.0.0");
  // Aged 121s, one second past the threshold, which is the smallest whole-second age that is
  // stale. The missing qualityReroute key is what gives "off" below.
  applyControlState(old, R"({"up":false,"endpointStatic":"198.51.100.7:41641"})", kNow.Add(-121s), true, kNow, 120s);
  EXPECT_TRUE(old.StateStale);
  EXPECT_EQ(old.UpCell, "✕");
  EXPECT_EQ(old.QualityCell, "off");  // an empty mode
  EXPECT_EQ(old.EndpointStaticText, "198.51.100.7:41641");

  // Unresolved only while an online device at the floor has no readback.
  EXPECT_FALSE(judged("v2.0.0", "", false).StateResolved);
  EXPECT_TRUE(judged("v2.0.0", "", false, false).StateResolved);
  EXPECT_TRUE(judged("v1.43.0", "", false).StateResolved);
  // Empty output with exists left true is a failed readback. The same empty string with exists
  // false, a few lines up, is a pending one and stays unresolved.
  auto bad = judged("v2.0.0", "");
  EXPECT_TRUE(bad.StateErr);
  EXPECT_FALSE(bad.HasState);
  EXPECT_TRUE(bad.StateResolved);

  // The marks of the device record, whatever the readback says.
  opsDeviceView rec = device("v1.50.0", false);
  rec.FailoverCapable = true;
  rec.KeyExpiryDisabled = false;
  // The keys contradict the record in both directions, multiRelay false against a capable device
  // and longlived true against an expiring key. The marks must follow the record, and must do so
  // while the device is offline.
  applyControlState(rec, R"({"multiRelay":false,"longlived":true})", kNow, true, kNow, 120s);
  EXPECT_EQ(rec.MultiRelayMark, "○");
  EXPECT_EQ(rec.LonglivedMark, "✕");
  EXPECT_EQ(rec.OnlineText, "离线");
}

// Calls relayHealthCells directly, so combinations of signals can be set without building JSON for
// each.
TEST(OpsCells, RelayHealthVocabulary) {
  // An empty object decodes successfully and sets HasState, so the ladder is silent and the
  // arguments alone decide the outcome.
  const opsDeviceView row = judged("v2.0.0", "{}");
  struct Case {
    std::string name;
    bool healthy;
    std::int64_t wedged;
    bool exhausted;
    std::string reason;
    std::map<std::string, std::string> mismatch;
    opsCell want;
  };
  // Lists sg before tok although the case inserts tok first, which pins the sorted order of the
  // tip.
  const std::string mismatchTip =
      "客户端拨号时校验到 relay 报的 region id 与期望不符,已拒连(没有静默漂到错误的中继上) —— "
      "sg: want 902 got 901; tok: want 900 got 999";
  // Cases run from the strongest signal to the weakest, and several also set weaker ones. For
  // example, the second has a wedge count of 3, exhaustion and a reason "x", yet the mismatch must
  // win.
  for (const auto& c : std::vector<Case>{
           {"a mismatch wins over a healthy relay", true, 0, false, "", {{"tok", "want 900 got 999"}, {"sg", "want 902 got 901"}},
            {"区域误配 2", "relay-attn", mismatchTip}},
           {"a mismatch wins over a wedge", false, 3, true, "x", {{"sg", "want 902 got 901"}},
            {"区域误配 1", "relay-attn",
             "客户端拨号时校验到 relay 报的 region id 与期望不符,已拒连(没有静默漂到错误的中继上) —— sg: want 902 got 901"}},
           {"self-heal exhausted without a reason", true, 2, true, "", {}, {"需关注", "relay-attn", ""}},
           {"the forward wedge reason", true, 0, false, "relay-server-forward-wedge", {},
            {"需关注", "relay-attn", "中继服务器数据面转发卡死(已尝试自愈仍未恢复,需关注)"}},
           {"another reason as given", true, 0, false, "dial storm", {}, {"需关注", "relay-attn", "dial storm"}},
           {"wedged", true, 2, false, "", {}, {"中继卡死 2", "relay-wedged", ""}},
           {"healthy", true, 0, false, "", {}, {"正常", "relay-ok", ""}},
           {"zero wedged and unhealthy", false, 0, false, "", {}, {"中继异常", "relay-wedged", ""}},
       }) {
    auto got = relayHealthCells(row, c.healthy, c.wedged, c.exhausted, c.reason, c.mismatch);
    EXPECT_EQ(got.Cell, c.want.Cell) << c.name;
    EXPECT_EQ(got.Class, c.want.Class) << c.name;
    EXPECT_EQ(got.Tip, c.want.Tip) << c.name;
  }
}

TEST(OpsCells, SmallVocabularies) {
  // v2.19.0 clears the v1.58.0, v1.66.0 and v2.4.0 gates of the functions called below.
  const opsDeviceView row = judged("v2.19.0", "{}");
  EXPECT_EQ(coordServersCell(row, {}), "仅启动配置");
  // The second entry repeats the first once its scheme is stripped, and the fourth repeats the
  // third, so two of the four remain. The ports are kept.
  EXPECT_EQ(coordServersCell(row, {"https://c1.example", "http://c1.example", "c2.example:80", "https://c2.example:80"}),
            "c1.example · c2.example:80");
  // "STUN" is the word displayed, not an accepted source, so as input it has to read 未知.
  for (const auto& [src, want] : std::vector<std::pair<std::string, std::string>>{
           {"none", "关闭"}, {"stun", "STUN"}, {"static-flag", "本机flag"}, {"static-coord", "控制台"},
           {"", "未知"}, {"STUN", "未知"}}) {
    EXPECT_EQ(endpointSourceCell(row, src), want) << src;
  }
  // The bare "dial_failed:" case pins the boundary where nothing follows the prefix, trailing
  // space included. The last case shows that an unlisted reason comes back unchanged.
  for (const auto& [reason, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"off", "未开启多服务器中继"},
           {"tunnel_down", "隧道未连接"},
           {"single_region", "只知道1台中继(启动后未刷新/coord通告不足,约10分钟内或重开开关自愈)"},
           {"activating", "激活中…(正在注册第二台中继)"},
           {"dial_failed:", "连不上中继 "},
           {"dial_failed:tok timeout", "连不上中继 tok timeout"},
           {"something_new", "something_new"}}) {
    EXPECT_EQ(failoverReasonText(reason), want) << reason;
  }
  EXPECT_EQ(selfHealCell(row, false), "✕");
  EXPECT_EQ(linkStabilityCell(row, true), "○");
  // The readback's reason reaches the multi-relay tooltip.
  EXPECT_EQ(judged("v2.0.0", R"({"failoverReason":"dial_failed:"})").MultiRelayDetail, "连不上中继 ");
}

TEST(OpsCells, DatapathAndProcessAlarms) {
  // v1.93.0 is exactly the gate shared by the datapath and process alarm cells, so this also
  // checks that the gate is inclusive.
  const opsDeviceView row = judged("v1.93.0", "{}");
  // The full repair note for a count of 3 with a time. The missing-route tip must carry it whole
  // after its own text and one space.
  const std::string note3 =
      "本进程内已修复 3 次:有别的东西在删这台机器的 overlay 路由(系统网络重置 / 另一个 VPN 刷表 / 睡眠唤醒 / 手滑 route "
      "delete)——请去查原因,别只当它是噪音。最近一次修复:2026-12-01T08:00:00Z";
  // A route known to be missing outranks the repair count: three repairs change the tip but not
  // the cell or its class.
  auto missing = datapathCells(row, false, 3, "2026-12-01T08:00:00Z");
  EXPECT_EQ(missing.Cell, "路由缺失");
  EXPECT_EQ(missing.Class, "dp-bad");
  EXPECT_EQ(missing.Tip,
            "overlay 路由【确定】不在本机隧道接口上 ⇒ mesh 全不通(而心跳/连接仍是绿的)。请点【修复数据面】。 " + note3);
  auto absent = datapathCells(row, std::nullopt, 0, "");
  EXPECT_EQ(absent.Cell, "未对账");
  EXPECT_EQ(absent.Class, "");
  // With no verdict, earlier repairs still move the cell from a neutral class to dp-attn.
  EXPECT_EQ(datapathCells(row, std::nullopt, 2, "").Cell, "未对账(已修复 2 次)");
  EXPECT_EQ(datapathCells(row, std::nullopt, 2, "").Class, "dp-attn");
  EXPECT_EQ(datapathCells(row, true, 0, "").Cell, "正常");
  auto repaired = datapathCells(row, true, 1, "");
  EXPECT_EQ(repaired.Cell, "正常(已修复 1 次)");
  EXPECT_EQ(repaired.Class, "dp-attn");
  // An empty repair time must drop the whole closing sentence rather than leave a label with
  // nothing after it.
  EXPECT_EQ(repaired.Tip.find("最近一次修复"), std::string::npos);
  // Through the readback: an absent key is "not reconciled", not "missing".
  EXPECT_EQ(judged("v1.93.0", "{}").DatapathCell, "未对账");
  // Together with the line above, this checks that an explicit false survives decoding as
  // something other than an absent key.
  EXPECT_EQ(judged("v1.93.0", R"({"overlayRouteOK":false})").DatapathCell, "路由缺失");

  // Both flags at once must give two separate alarms, the wedge first.
  auto both = processAlarmCells(row, true, "wg set", true, "exec format error");
  ASSERT_EQ(both.Alarms.size(), 2u);
  EXPECT_EQ(both.Alarms[0].Text, "⚠\uFE0F 隧道卡死(需重启进程)");
  EXPECT_EQ(both.Alarms[0].Class, "pa-wedged");
  // Checks the seam: the operation name is closed with a full stop before the advice follows.
  EXPECT_NE(both.Alarms[0].Tip.find("卡死在:wg set。⭐ 好消息"), std::string::npos);
  EXPECT_EQ(both.Alarms[1].Text, "⚠\uFE0F re-exec 失败(自愈中)");
  EXPECT_EQ(both.Alarms[1].Class, "pa-attn");
  EXPECT_TRUE(both.Alarms[1].Tip.ends_with("原因:exec format error"));
  // With alarms present the plain cell and class stay empty; 正常 belongs to the case without
  // alarms.
  EXPECT_EQ(both.Cell, "");
  EXPECT_EQ(both.Class, "");
  auto none = processAlarmCells(row, false, "", false, "");
  EXPECT_TRUE(none.Alarms.empty());
  EXPECT_EQ(none.Cell, "正常");
  EXPECT_EQ(none.Class, "pa-ok");
  // This row is offline and never went through applyControlState. The ladder stops at its first
  // rung, so both raised flags are ignored.
  EXPECT_TRUE(processAlarmCells(device("v1.93.0", false), true, "", true, "").Alarms.empty());
}

TEST(OpsCells, TrustAndConformance) {
  // v2.19.0 meets the v2.13.0 trust gate and is exactly the conformance gate, so one row serves
  // both functions.
  const opsDeviceView row = judged("v2.19.0", "{}");
  // A certificate is present but the anchor count is 0, which must still be trust-bad. The empty
  // cert-dir status reads 未配置.
  auto noCA = trustCells(row, "/etc/velta/ca.pem", "missing", "", {}, 0, "2027-03-01T00:00:00Z", "CN=d1", "");
  EXPECT_EQ(noCA.Cell, "无 CA 材料");
  EXPECT_EQ(noCA.Class, "trust-bad");
  EXPECT_EQ(noCA.Tip,
            "--coord-ca: /etc/velta/ca.pem → 文件不存在。cert-dir 的 coord-ca.crt:未配置。客户端证书 CN=d1,有效期至 "
            "2027-03-01T00:00:00Z。");
  // With no path the tip goes from the label straight to the arrow. The cell shows the
  // ten-character date, while the tip keeps the full timestamp.
  auto two = trustCells(row, "", "ok", "unparseable", {"sha256:aa", "sha256:bb"}, 2, "2027-03-01T00:00:00Z", "CN=d1",
                        "https://c1.example");
  EXPECT_EQ(two.Cell, "2 锚点 · 证书至 2027-03-01");
  EXPECT_EQ(two.Class, "trust-ok");
  EXPECT_EQ(two.Tip,
            "--coord-ca: → 有。cert-dir 的 coord-ca.crt:解不出证书。客户端证书 CN=d1,有效期至 2027-03-01T00:00:00Z。"
            "当前落在:https://c1.example。信任锚点(全部 PEM 块,判据是集合相等,不是比第一个指纹):sha256:aa / sha256:bb");
  // "weird" is not a listed status and must appear as given. The count is 1 but the list is empty,
  // so the tip has no anchor section.
  auto noCert = trustCells(row, "", "weird", "too-large", {}, 1, "", "", "");
  EXPECT_EQ(noCert.Cell, "1 锚点 · 无证书");
  EXPECT_EQ(noCert.Class, "trust-attn");
  EXPECT_EQ(noCert.Tip, "--coord-ca: → weird。cert-dir 的 coord-ca.crt:文件过大,已拒读。盘上没有客户端证书。");
  // v2.12.9 is just under the gate. The zero count must not surface as 无 CA 材料, because the device
  // cannot report it at all.
  auto old = trustCells(judged("v2.12.9", "{}"), "", "", "", {}, 0, "", "", "");
  EXPECT_EQ(old.Cell, "需升级");
  EXPECT_EQ(old.Tip, "该 agent 版本不上报 CA/证书信息(#725 T4 起才有)。这里显示的不是「没有 CA」,而是【查不到】。");

  struct Case {
    std::string verdict, detail;
    opsCell want;
  };
  // "maybe" must behave like an empty verdict, and its detail "x" must not leak into the tip.
  // Detail is appended for "no" and "unknown" alone.
  for (const auto& c : std::vector<Case>{
           {"no", "cli missing", {"不合规", "conf-bad", "这台设备【结构上】收不到后台升级。cli missing"}},
           {"ok", "", {"合规", "conf-ok", "agent 与 CLI 并排且可执行、二进制不是挂载点、所在目录形态正常 —— 后台升级的前提都满足。"
                                          "注意这是【必要条件】不是充分条件:非 root 委托链另有前置(见 #895 C4)。"}},
           {"unknown", "",
            {"未知", "conf-unknown",
             "自检有判据在本平台尚未实现(今天是挂载点判据只做了 linux),所以不能说它合规,也没有发现明确失败。"}},
           {"", "", {"查询中", "", "agent 版本已达门槛但没报出合规判定,可能是刚重启还没跑完自检。"}},
           {"maybe", "x", {"查询中", "", "agent 版本已达门槛但没报出合规判定,可能是刚重启还没跑完自检。"}},
       }) {
    auto got = conformanceCells(row, c.verdict, c.detail);
    EXPECT_EQ(got.Cell, c.want.Cell) << c.verdict;
    EXPECT_EQ(got.Class, c.want.Class) << c.verdict;
    EXPECT_EQ(got.Tip, c.want.Tip) << c.verdict;
  }
  EXPECT_EQ(conformanceCells(judged("v2.18.0", "{}"), "ok", "").Tip,
            "该 agent 版本不上报升级合规自检(#895 起才有)。这里显示的不是「不合规」,而是【查不到】。");
  // At the gate with no readback the ladder answers first, so the "ok" verdict is ignored. The
  // cell's word is then 查询中 with no tip, unlike the same word reached through an empty verdict.
  EXPECT_EQ(conformanceCells(judged("v2.19.0", "", false), "ok", "").Tip, "");
}

TEST(OpsCells, RetiredSwitches) {
  // Written out in full because the constants sit in an unnamed namespace of the implementation.
  // Rewording them there means updating these strings too.
  const std::string retired = "已退役:自 agent v2.31.0 起恒开,没有运行时切换路径,控制台不再下发。";
  const std::string tail = "。版本是设备最后一次握手时自报的,回滚二进制 / 半升级 / 伪造回执都会走到这里。";

  // Just under v2.31.0 both switches may differ from the retired values: the reported mode is
  // shown and no retirement tip is set.
  auto below = judged("v2.30.9", R"({"qualityReroute":"measure","linkStability":false})");
  EXPECT_FALSE(below.RetiredSwitches);
  EXPECT_EQ(below.QualityCell, "measure");
  EXPECT_EQ(below.RetiredSwitchTip, "");
  EXPECT_EQ(below.QualityRetiredTip, "");
  EXPECT_EQ(below.LinkStabilityRetiredTip, "");

  // Offline without a readback: the two switches read retired, the rest offline.
  auto off = judged("v2.31.0", "", false, false);
  EXPECT_TRUE(off.RetiredSwitches);
  EXPECT_EQ(off.QualityCell, "已退役(恒开)");
  EXPECT_EQ(off.LinkStabilityCell, "已退役(恒开)");
  EXPECT_EQ(off.RelayOnlyCell, "离线");
  EXPECT_EQ(off.UpCell, "离线");
  // Retirement leaves this mark alone; it still reflects FailoverCapable, which device() does not
  // set.
  EXPECT_EQ(off.MultiRelayMark, "✕");
  // No readback means no failover reason, so the detail is the retirement text with nothing
  // appended.
  EXPECT_EQ(off.MultiRelayDetail, retired);
  EXPECT_EQ(off.RetiredSwitchTip, retired);
  EXPECT_EQ(off.QualityRetiredTip, "已退役:自 agent v2.31.0 起恒为 enforce,没有运行时切换路径,控制台不再下发。");
  EXPECT_EQ(off.LinkStabilityRetiredTip, "已退役:自 agent v2.31.0 起恒为 开,没有运行时切换路径,控制台不再下发。");

  // Offline with an old readback of "measure": the cell stays offline, the tip names the mismatch.
  auto offOld = judged("v2.31.0", R"({"qualityReroute":"measure","linkStability":true})", true, false);
  // The output is decoded even for an offline device, so HasState is true and "measure" counts as
  // a mismatch. The cell then keeps the ladder's word instead of being marked retired.
  EXPECT_EQ(offOld.QualityCell, "离线");
  EXPECT_EQ(offOld.QualityRetiredTip, "自 agent v2.31.0 起应恒为 enforce,实际回读不符:measure" + tail);
  // The reported value agrees here, so the retired word replaces 离线 in this cell while the quality
  // cell beside it stays offline.
  EXPECT_EQ(offOld.LinkStabilityCell, "已退役(恒开)");

  // Online reporting the wrong values keeps them with the mismatch tips.
  auto wrong = judged("v2.31.0", R"({"qualityReroute":"","linkStability":false,"failoverReason":"off"})");
  // An empty mode is shown as "off" in the cell and again in the tip, each through its own
  // substitution.
  EXPECT_EQ(wrong.QualityCell, "off");
  EXPECT_EQ(wrong.QualityRetiredTip, "自 agent v2.31.0 起应恒为 enforce,实际回读不符:off" + tail);
  EXPECT_EQ(wrong.LinkStabilityCell, "✕");
  EXPECT_EQ(wrong.LinkStabilityRetiredTip, "自 agent v2.31.0 起应恒为 开,实际回读不符:✕" + tail);
  // The reason is read before the detail is overwritten, then added after the retirement text.
  EXPECT_EQ(wrong.MultiRelayDetail, retired + " 多中继未生效原因:未开启多服务器中继");

  // When the reported values agree with the fixed ones, the cells show the retired word rather
  // than enforce and ○.
  auto right = judged("v2.40.0", R"({"qualityReroute":"enforce","linkStability":true})");
  EXPECT_EQ(right.QualityCell, "已退役(恒开)");
  EXPECT_EQ(right.LinkStabilityCell, "已退役(恒开)");
}

TEST(OpsCells, Operable) {
  // The second case is both offline and too old, and offline must be the reason given. v1.43.9 and
  // v1.44.0 sit on either side of the floor, and an empty version counts as too low.
  for (const auto& [version, online, operable, reason] : std::vector<std::tuple<std::string, bool, bool, std::string>>{
           {"v2.0.0", false, false, "离线"},
           {"v1.43.9", false, false, "离线"},
           {"v1.43.9", true, false, "版本过低,需先手动升级"},
           {"v1.44.0", true, true, ""},
           {"", true, false, "版本过低,需先手动升级"}}) {
    // No readback is applied first: operability depends on presence and version alone.
    opsDeviceView v = device(version, online);
    computeOperable(v);
    EXPECT_EQ(v.Operable, operable) << version << online;
    EXPECT_EQ(v.InoperableReason, reason) << version << online;
  }
}

}  // namespace
}  // namespace webui
