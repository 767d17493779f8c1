// The operations rows' readback: the agent's last "get_state" answer
// decoded into a row, and the judged cells, each a pure function of the
// row's gating flags and of readback values. Every cell first walks one
// ladder (offline, version gate, readback error, no readback yet) and only
// then speaks its own vocabulary.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/protocol/reports.h"
#include "internal/webui/operations/operations.h"

namespace webui {

namespace {

// Used twice in applyControlState: whole as RetiredSwitchTip and as the start of MultiRelayDetail.
// The version is spelled out in the text, so it does not follow kRetiredSwitchVersion.
constexpr std::string_view kRetiredTip = "已退役:自 agent v2.31.0 起恒开,没有运行时切换路径,控制台不再下发。";
constexpr std::string_view kRetiredCell = "已退役(恒开)";
// Opens with a full stop because mismatchTipFor glues it straight onto the value that was read
// back.
constexpr std::string_view kMismatchTail =
    "。版本是设备最后一次握手时自报的,回滚二进制 / 半升级 / 伪造回执都会走到这里。";

bool atLeast(const opsDeviceView& row, std::string_view gate) { return coordsvc::VersionAtLeast(row.Version, gate); }

// The ladder's word, or nothing when the cell speaks for itself.
std::optional<std::string> ladder(const opsDeviceView& row, bool gateMet) {
  // The order of the rungs is the rule. Offline comes first, so an offline device shows 离线 even
  // when an older readback decoded well.
  if (!row.Online) return "离线";
  // The gate precedes the error check, so an agent that is too old reads 需升级 even if its output
  // did not decode.
  if (!gateMet) return "需升级";
  // Must stay ahead of the HasState test: a failed decode leaves HasState unset, and swapping the
  // two would show 查询中 for an error.
  if (row.StateErr) return "出错";
  if (!row.HasState) return "查询中";
  return std::nullopt;
}

std::string mark(bool on) { return on ? "○" : "✕"; }

// Returns either a literal or the argument itself, so the result must not outlive the buffer
// behind s. An unlisted status passes through as it came, for example "weird".
std::string_view caStatusWord(std::string_view s) {
  if (s.empty()) return "未配置";
  if (s == "ok") return "有";
  if (s == "missing") return "文件不存在";
  if (s == "too-large") return "文件过大,已拒读";
  if (s == "unreadable") return "读不到(权限/IO)";
  if (s == "unparseable") return "解不出证书";
  return s;
}

std::string retiredTipFor(std::string_view value) {
  return "已退役:自 agent v2.31.0 起恒为 " + std::string(value) + ",没有运行时切换路径,控制台不再下发。";
}
std::string mismatchTipFor(std::string_view want, std::string_view got) {
  return "自 agent v2.31.0 起应恒为 " + std::string(want) + ",实际回读不符:" + std::string(got) +
         std::string(kMismatchTail);
}

}  // namespace

// Joins the entries as "key: value" with "; " between them, so tok and sg come out as "sg: ...;
// tok: ..." whatever the insertion order.
std::string regionMismatchTip(const std::map<std::string, std::string>& regionMismatch) {
  std::string out = "客户端拨号时校验到 relay 报的 region id 与期望不符,已拒连(没有静默漂到错误的中继上) —— ";
  bool first = true;
  for (const auto& [k, v] : regionMismatch) {  // std::map: ascending byte order
    if (!first) out += "; ";
    first = false;
    out += k + ": " + v;
  }
  return out;
}

// The first matching signal wins: region mismatch, then self-heal trouble, then a wedge count,
// then the healthy flag. The gate is row.VersionOK, so applyControlState has to set that field
// before calling here.
opsCell relayHealthCells(const opsDeviceView& row, bool healthy, std::int64_t wedged, bool selfHealExhausted,
                         std::string_view selfHealReason, const std::map<std::string, std::string>& regionMismatch) {
  if (auto w = ladder(row, row.VersionOK)) return {*w, "", ""};
  if (!regionMismatch.empty()) {
    return {fmt::format("区域误配 {}", regionMismatch.size()), "relay-attn", regionMismatchTip(regionMismatch)};
  }
  // Either signal is enough. Exhaustion without a reason gives an empty tip, and a reason without
  // exhaustion still asks for attention.
  if (selfHealExhausted || !selfHealReason.empty()) {
    std::string tip = selfHealReason == "relay-server-forward-wedge"
                          ? "中继服务器数据面转发卡死(已尝试自愈仍未恢复,需关注)"
                          : std::string(selfHealReason);
    return {"需关注", "relay-attn", std::move(tip)};
  }
  // Checked before healthy, so a relay that reports healthy with wedged = 2 still reads 中继卡死 2.
  if (wedged > 0) return {fmt::format("中继卡死 {}", wedged), "relay-wedged", ""};
  if (healthy) return {"正常", "relay-ok", ""};
  return {"中继异常", "relay-wedged", ""};
}

std::string selfHealCell(const opsDeviceView& row, bool on) {
  if (auto w = ladder(row, atLeast(row, "v1.58.0"))) return *w;
  return mark(on);
}

std::string linkStabilityCell(const opsDeviceView& row, bool on) {
  if (auto w = ladder(row, atLeast(row, "v1.66.0"))) return *w;
  return mark(on);
}

// Matching is exact and case-sensitive: "stun" maps to STUN, while "STUN" or an empty source falls
// through to 未知.
std::string endpointSourceCell(const opsDeviceView& row, std::string_view source) {
  if (auto w = ladder(row, atLeast(row, "v2.4.0"))) return *w;
  if (source == "none") return "关闭";
  if (source == "stun") return "STUN";
  if (source == "static-flag") return "本机flag";
  if (source == "static-coord") return "控制台";
  return "未知";
}

std::string coordServersCell(const opsDeviceView& row, const std::vector<std::string>& servers) {
  if (auto w = ladder(row, row.VersionOK)) return *w;
  if (servers.empty()) return "仅启动配置";
  // The set holds views into the caller's strings, which stay alive for the whole call. Stripping
  // a prefix moves the local view and leaves the server list untouched.
  std::set<std::string_view> seen;
  std::string out;
  for (std::string_view s : servers) {
    if (s.starts_with("https://")) s.remove_prefix(8);
    if (s.starts_with("http://")) s.remove_prefix(7);
    if (!seen.insert(s).second) continue;
    if (!out.empty()) out += " · ";
    out += s;
  }
  return out;
}

// overlayRouteOK has three states: true is present, false is definitely missing, and nullopt means
// no verdict. The repair count then splits the first and last of these into a quiet and an
// attention form.
opsCell datapathCells(const opsDeviceView& row, std::optional<bool> overlayRouteOK, std::int64_t repairs,
                      std::string_view lastRepairAt) {
  if (auto w = ladder(row, atLeast(row, "v1.93.0"))) return {*w, "", ""};
  // Stays empty unless repairs is positive; the branches below rely on that when they attach it as
  // a tip.
  std::string note;
  if (repairs > 0) {
    note = fmt::format(
        "本进程内已修复 {} 次:有别的东西在删这台机器的 overlay 路由(系统网络重置 / 另一个 VPN 刷表 / 睡眠唤醒 / 手滑 route "
        "delete)——请去查原因,别只当它是噪音。",
        repairs);
    if (!lastRepairAt.empty()) note += "最近一次修复:" + std::string(lastRepairAt);
  }
  if (overlayRouteOK && *overlayRouteOK) {
    if (repairs <= 0) return {"正常", "dp-ok", ""};
    return {fmt::format("正常(已修复 {} 次)", repairs), "dp-attn", std::move(note)};
  }
  // The value is known to be false here, because the true case has already returned. Only nullopt
  // gets past this block.
  if (overlayRouteOK) {
    std::string tip = "overlay 路由【确定】不在本机隧道接口上 ⇒ mesh 全不通(而心跳/连接仍是绿的)。请点【修复数据面】。";
    if (!note.empty()) tip += " " + note;
    return {"路由缺失", "dp-bad", std::move(tip)};
  }
  if (repairs <= 0) {
    return {"未对账", "",
            "该设备本进程内还没跑过数据面对账(或最近一次探测失败,无法判断)。点【修复数据面】后再点本行的【刷新】即可看到结果。"};
  }
  return {fmt::format("未对账(已修复 {} 次)", repairs), "dp-attn", std::move(note)};
}

// The two alarms are independent and may both be listed, the wedge first. Cell and Class are
// filled only when there is no alarm to show, or by the ladder.
opsAlarmCell processAlarmCells(const opsDeviceView& row, bool tunnelWedged, std::string_view wedgedOp,
                               bool reexecFailed, std::string_view reexecReason) {
  // A ladder word returns with an empty alarm list, so flags passed for an offline or outdated
  // device raise nothing.
  if (auto w = ladder(row, atLeast(row, "v1.93.0"))) return {{}, *w, ""};
  opsAlarmCell out;
  if (tunnelWedged) {
    std::string tip =
        "隧道判定已永久卡死(#210):这台 agent 的 state 仍是 up、心跳照绿,但 peer 表已经永久冻结 —— 数据面不会再更新。"
        "自愈救不了它,**必须重启 agent 进程**。";
    if (!wedgedOp.empty()) tip += "卡死在:" + std::string(wedgedOp) + "。";
    tip += "⭐ 好消息:遥控杆还活着 —— 直接对这台设备点【升级】(trigger_upgrade)就能把它远程重启,不用去现场。";
    // U+FE0F asks for the emoji form of the warning sign. It is part of the text, so comparisons
    // must include it.
    out.Alarms.push_back({"⚠\uFE0F 隧道卡死(需重启进程)", "pa-wedged", std::move(tip)});
  }
  if (reexecFailed) {
    std::string tip =
        "re-exec 准备或 execve 失败:数据面在重启前已经被拆光,agent 正在靠 auto-up 自愈(恢复后这条会自动清零)。"
        "若它一直不消失,说明自愈没成功,需要人工介入。";
    if (!reexecReason.empty()) tip += "原因:" + std::string(reexecReason);
    out.Alarms.push_back({"⚠\uFE0F re-exec 失败(自愈中)", "pa-attn", std::move(tip)});
  }
  if (out.Alarms.empty()) {
    out.Cell = "正常";
    out.Class = "pa-ok";
  }
  return out;
}

// The tip is assembled in full before the verdict, so even 无 CA 材料 carries the path, both statuses
// and the certificate. The cell itself depends on anchorCount and certNotAfter alone.
opsCell trustCells(const opsDeviceView& row, std::string_view caPath, std::string_view caStatus,
                   std::string_view certDirCAStatus, const std::vector<std::string>& anchors,
                   std::int64_t anchorCount, std::string_view certNotAfter, std::string_view certSubject,
                   std::string_view activeCoordBase) {
  if (auto w = ladder(row, atLeast(row, "v2.13.0"))) {
    // Compares against the literal that ladder returns. If that word changes, this test and the
    // one in conformanceCells must change with it, or the explanation disappears.
    std::string tip = *w == "需升级" ? "该 agent 版本不上报 CA/证书信息(#725 T4 起才有)。这里显示的不是「没有 CA」,而是【查不到】。"
                                     : "";
    return {*w, "", std::move(tip)};
  }
  std::string tip = "--coord-ca:";
  if (!caPath.empty()) tip += " " + std::string(caPath);
  tip += " → " + std::string(caStatusWord(caStatus)) + "。";
  tip += "cert-dir 的 coord-ca.crt:" + std::string(caStatusWord(certDirCAStatus)) + "。";
  // A non-empty expiry is what counts as having a client certificate; the subject is not
  // consulted.
  if (!certNotAfter.empty()) {
    tip += "客户端证书 " + std::string(certSubject) + ",有效期至 " + std::string(certNotAfter) + "。";
  } else {
    tip += "盘上没有客户端证书。";
  }
  if (!activeCoordBase.empty()) tip += "当前落在:" + std::string(activeCoordBase) + "。";
  if (!anchors.empty()) {
    tip += "信任锚点(全部 PEM 块,判据是集合相等,不是比第一个指纹):";
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      if (i > 0) tip += " / ";
      tip += anchors[i];
    }
  }
  // Tested before the certificate, so a device with a valid expiry but no anchors is still
  // trust-bad. The count is a separate value from the anchors list, which may be empty while the
  // count is 1.
  if (anchorCount == 0) return {"无 CA 材料", "trust-bad", std::move(tip)};
  if (!certNotAfter.empty()) {
    // Keeps the date part: 2027-03-01T00:00:00Z becomes 2027-03-01. A shorter string is shown
    // whole, since substr clamps the length.
    return {fmt::format("{} 锚点 · 证书至 {}", anchorCount, certNotAfter.substr(0, 10)), "trust-ok", std::move(tip)};
  }
  return {fmt::format("{} 锚点 · 无证书", anchorCount), "trust-attn", std::move(tip)};
}

opsCell conformanceCells(const opsDeviceView& row, std::string_view verdict, std::string_view detail) {
  if (auto w = ladder(row, atLeast(row, "v2.19.0"))) {
    std::string tip = *w == "需升级" ? "该 agent 版本不上报升级合规自检(#895 起才有)。这里显示的不是「不合规」,而是【查不到】。"
                                     : "";
    return {*w, "", std::move(tip)};
  }
  if (verdict == "no") return {"不合规", "conf-bad", "这台设备【结构上】收不到后台升级。" + std::string(detail)};
  if (verdict == "ok") {
    return {"合规", "conf-ok",
            "agent 与 CLI 并排且可执行、二进制不是挂载点、所在目录形态正常 —— 后台升级的前提都满足。"
            "注意这是【必要条件】不是充分条件:非 root 委托链另有前置(见 #895 C4)。"};
  }
  if (verdict == "unknown") {
    return {"未知", "conf-unknown",
            "自检有判据在本平台尚未实现(今天是挂载点判据只做了 linux),所以不能说它合规,也没有发现明确失败。" +
                std::string(detail)};
  }
  // Reached by an empty verdict and by any unlisted one. The word matches the ladder's, but here a
  // readback exists and a tip explains the gap.
  return {"查询中", "", "agent 版本已达门槛但没报出合规判定,可能是刚重启还没跑完自检。"};
}

std::string failoverReasonText(std::string_view reason) {
  if (reason.empty()) return "";
  if (reason == "off") return "未开启多服务器中继";
  if (reason == "tunnel_down") return "隧道未连接";
  if (reason == "single_region") return "只知道1台中继(启动后未刷新/coord通告不足,约10分钟内或重开开关自愈)";
  if (reason == "activating") return "激活中…(正在注册第二台中继)";
  // The prefix is 12 characters long, so a bare "dial_failed:" yields an empty remainder and the
  // text ends in a space.
  if (reason.starts_with("dial_failed:")) return "连不上中继 " + std::string(reason.substr(12));
  return std::string(reason);
}

// Fills the row in a fixed order: gating flags, then the cells that read them, then the
// retired-switch overrides. StateErr and HasState are only ever set to true here, so it expects a
// row that has not been through it before.
void applyControlState(opsDeviceView& row, std::string_view output, base::Time completedAt, bool exists,
                       base::Time now, base::Duration threshold) {
  row.VersionOK = coordsvc::VersionAtLeast(row.Version, kRemoteControlFloor);
  protocol::ControlState st;
  if (exists) {
    if (output.empty() || !base::json::Decode(output, &st)) {
      row.StateErr = true;
      // Resets whatever a failed decode may have written, so the calls below work on defaults.
      st = {};
    } else {
      row.HasState = true;
      row.RelayOnly = st.RelayOnly;
      row.QualityReroute = st.QualityReroute;
      row.StateUp = st.Up;
      row.MultiRelayDetail = failoverReasonText(st.FailoverReason);
      row.EndpointStaticText = st.EndpointStatic;
      const base::Duration age = now.Sub(completedAt);
      row.StateAgeText = humanizeAge(age);
      // Strictly greater: with a threshold of 120s, an age of 120s is fresh and 121s is stale.
      row.StateStale = age > threshold;
    }
  }
  // False in one case, when the ladder under the VersionOK gate would say 查询中. An error counts as
  // resolved.
  row.StateResolved = !row.Online || !row.VersionOK || row.StateErr || row.HasState;
  row.OnlineText = row.Online ? "在线" : "离线";
  // These two marks skip the ladder, so they show ○ or ✕ for an offline or outdated device as
  // well.
  row.MultiRelayMark = mark(row.FailoverCapable);
  row.LonglivedMark = mark(row.KeyExpiryDisabled);

  if (auto w = ladder(row, row.VersionOK)) {
    row.RelayOnlyCell = row.UpCell = row.QualityCell = *w;
  } else {
    row.RelayOnlyCell = mark(row.RelayOnly);
    row.UpCell = mark(row.StateUp);
    row.QualityCell = row.QualityReroute.empty() ? "off" : row.QualityReroute;
  }

  // st may hold nothing but defaults at this point. That is harmless to the display because each
  // cell function consults the ladder before using its arguments.
  auto relay = relayHealthCells(row, st.RelayHealthy, st.RelayWedged, st.SelfHealExhausted, st.SelfHealReason,
                                st.RelayRegionMismatch);
  row.RelayHealthCell = std::move(relay.Cell);
  row.RelayHealthClass = std::move(relay.Class);
  row.RelayHealthTip = std::move(relay.Tip);
  row.SelfHealCell = selfHealCell(row, st.RelaySelfHeal);
  row.LinkStabilityCell = linkStabilityCell(row, st.LinkStability);
  row.EndpointSourceCell = endpointSourceCell(row, st.EndpointSource);
  row.CoordServersCell = coordServersCell(row, st.CoordServers);
  auto dp = datapathCells(row, st.OverlayRouteOK, st.DatapathRepairs, st.LastRepairAt);
  row.DatapathCell = std::move(dp.Cell);
  row.DatapathClass = std::move(dp.Class);
  row.DatapathTip = std::move(dp.Tip);
  auto alarms = processAlarmCells(row, st.TunnelWedged, st.TunnelWedgedOp, st.ReexecFailed, st.ReexecFailedReason);
  row.ProcessAlarms = std::move(alarms.Alarms);
  row.ProcessAlarmCell = std::move(alarms.Cell);
  row.ProcessAlarmClass = std::move(alarms.Class);
  auto trust = trustCells(row, st.CoordCAPath, st.CoordCAStatus, st.CertDirCAStatus, st.TrustAnchors,
                          st.TrustAnchorCount, st.ClientCertNotAfter, st.ClientCertSubject, st.ActiveCoordBase);
  row.TrustCell = std::move(trust.Cell);
  row.TrustClass = std::move(trust.Class);
  row.TrustTip = std::move(trust.Tip);
  auto conf = conformanceCells(row, st.UpgradeConformance, st.UpgradeConformanceDetail);
  row.ConformanceCell = std::move(conf.Cell);
  row.ConformanceClass = std::move(conf.Class);
  row.ConformanceTip = std::move(conf.Tip);

  // Runs last because it overwrites cells and details written above.
  row.RetiredSwitches = coordsvc::VersionAtLeast(row.Version, kRetiredSwitchVersion);
  if (!row.RetiredSwitches) return;
  // Saved before MultiRelayDetail is replaced, then appended so that the failover reason survives
  // the retirement text.
  const std::string failover = row.MultiRelayDetail;
  row.MultiRelayDetail = std::string(kRetiredTip);
  if (!failover.empty()) row.MultiRelayDetail += " 多中继未生效原因:" + failover;
  row.RetiredSwitchTip = std::string(kRetiredTip);
  // Without a readback the version alone decides, so an offline, failed or pending row also reads
  // retired. A readback that disagrees keeps the cell computed above and gets a mismatch tip.
  if (!row.HasState || row.QualityReroute == "enforce") {
    row.QualityCell = std::string(kRetiredCell);
    row.QualityRetiredTip = retiredTipFor("enforce");
  } else {
    row.QualityRetiredTip = mismatchTipFor("enforce", row.QualityReroute.empty() ? "off" : row.QualityReroute);
  }
  // HasState is needed here: without it LinkStability is just a default, not something the agent
  // reported.
  if (row.HasState && !st.LinkStability) {
    row.LinkStabilityRetiredTip = mismatchTipFor("开", "✕");
  } else {
    row.LinkStabilityCell = std::string(kRetiredCell);
    row.LinkStabilityRetiredTip = retiredTipFor("开");
  }
}

// Reads Online and Version directly rather than VersionOK, so it does not depend on
// applyControlState having run. Offline outranks a version that is too low.
void computeOperable(opsDeviceView& row) {
  if (!row.Online) {
    row.Operable = false;
    row.InoperableReason = "离线";
  } else if (coordsvc::VersionAtLeast(row.Version, kRemoteControlFloor)) {
    row.Operable = true;
    // Clears the reason so that a row judged inoperable earlier does not keep it.
    row.InoperableReason.clear();
  } else {
    row.Operable = false;
    row.InoperableReason = "版本过低,需先手动升级";
  }
}

}  // namespace webui
