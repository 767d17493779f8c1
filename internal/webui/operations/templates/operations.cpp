// "operations": the fleet control board. One form ("ops-form") holds the
// row checkboxes; the refreshing wrapper re-fetches the table on
// "upgradeStopped" and every 10 s; the page script (operations.js) asks
// devices for fresh readbacks and swaps single rows, reading the marks
// written here (opsrow-<id> with data-resolved, the cell-* classes with
// data-value, opsstatus-<id>, the ops-refresh buttons). Header cells and
// row cells keep one order: the shell labels narrow-screen cells by
// position, and the two column groups hide by class.
#include "internal/webui/operations/templates/operations.h"

#include <string>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/account_options.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Width of the table, used as the colspan of the empty-table line. It has to equal the number of
// cells written by tableHead and by ops_row: 5 plain columns from the tick to the version, 7 in
// the settings group, 4 in the link-health group and 6 after them, from the data plane to the
// refresh button, make 22. A new column needs a header cell, a row cell at the same place and a
// new count here.
constexpr int kColumns = 22;

// A header cell of a column group, with its tooltip when one is given.
void head(html::Builder& b, std::string_view group, std::string_view label, std::string_view tip = {}) {
  // The tag is left open here so that attributes can still follow; the closing bracket comes only
  // after the last one. The other writers below build their tags the same way, so an attribute
  // added to one must go before its bracket.
  b("<th");
  if (!group.empty()) b.attr("class", group);
  if (!tip.empty()) b.attr("title", tip);
  b(">");
  b.text(label);
  b("</th>");
}

void tableHead(html::Builder& b) {
  // Both group names are spelled again in ops_row. Header and body cells must carry the same
  // class, or hiding a group would take away one without the other and shift the columns.
  constexpr std::string_view S = "grp-settings", L = "grp-linkhealth";
  b("<thead><tr><th class=\"col-tick\"><input type=\"checkbox\" class=\"ops-tick-all\" aria-label=\"全选\"></th>");
  head(b, "", "名称");
  head(b, "", "IP");
  head(b, "", "在线");
  head(b, "", "版本");
  head(b, S, "多服务器中继", "○=已真注册到≥2台中继;✕=尚未(开关已下发但未生效,可能连不到第二台中继)");
  head(b, S, "仅中继不直连");
  head(b, S, "质量重路由");
  head(b, S, "长期");
  head(b, S, "中继自愈");
  head(b, S, "链接稳定性");
  head(b, S, "端点来源",
       "设备实际生效的端点来源:关闭 / STUN / 本机flag / 控制台。设备上用命令行参数固定了端点时,"
       "控制台的固定公网端点设置对它不起作用。");
  head(b, L, "连接");
  head(b, L, "relay");
  head(b, L, "中继健康",
       "正常 / 中继异常 / 中继卡死 N(卡住的中继连接数) / 需关注(自愈已用尽或有自愈原因) / "
       "区域误配 N(拨到的中继报的区域与期望不符,已拒连)");
  head(b, L, "控制服务器", "设备已知的 coord 服务器(启动配置 ∪ 运行时学到)");
  head(b, "", "数据面",
       "overlay 路由对账:正常 / 路由缺失(mesh 不通) / 未对账;括号里是本进程内的修复次数。"
       "只在状态刷新后变化。");
  head(b, "", "进程告警", "隧道卡死(需重启进程) / re-exec 失败(自愈中);没有告警时为正常。只在状态刷新后变化。");
  head(b, "", "证书/CA", "信任锚点数与客户端证书的有效期;无 CA 材料为红。只在状态刷新后变化。");
  head(b, "", "升级合规", "后台升级的结构前提:合规 / 不合规 / 未知。只在状态刷新后变化。");
  head(b, "", "状态");
  head(b, "", "刷新");
  b("</tr></thead>");
}

// A judged cell: its class, its value for the browser's comparisons and
// the painted mark.
void judged(html::Builder& b, std::string_view group, std::string_view cell, const std::string& value,
            const std::string& tip = {}) {
  // The cell stays in the row even for an empty value: data-value is then empty while ops_mark
  // paints a dash, so code that compares values must look at the attribute and not at the visible
  // text.
  b("<td");
  b.attr("class", std::string(group) + " " + std::string(cell));
  b.attr("data-value", value);
  if (!tip.empty()) b.attr("title", tip);
  b(">");
  ops_mark(b, value);
  b("</td>");
}

// A word cell with its class and tooltip.
void classed(html::Builder& b, std::string_view group, const std::string& cls, const std::string& text,
             const std::string& tip) {
  b("<td");
  // Joins the two class names without a stray space. With no cls the group stands alone, with no
  // group the cls stands alone, and with neither the result is empty and the attribute is left
  // out. A link-health cell with class "bad" gets "grp-linkhealth bad".
  const std::string c = cls.empty() ? std::string(group) : (group.empty() ? cls : std::string(group) + " " + cls);
  if (!c.empty()) b.attr("class", c);
  if (!tip.empty()) b.attr("title", tip);
  b(">");
  b.text(text);
  b("</td>");
}

// Shared by both parts of a row's status cell: the device's own lifecycle and, below it, the
// upgrade line. The badge is written in each case, while reason, inferred note, time and progress
// dots appear only when set. The tooltip hangs on the reason, so a tip without a reason is not
// shown.
void statusPieces(html::Builder& b, const std::string& badge, const std::string& reason, const std::string& tip,
                  bool inferred, const std::string& at, bool inProgress) {
  b("<span class=\"lc-badge\">");
  glyph_text(b, badge);
  b("</span>");
  if (!reason.empty()) {
    b(" · <span class=\"lc-reason\"");
    if (!tip.empty()) b.attr("title", tip);
    b(">");
    b.text(reason);
    b("</span>");
  }
  if (inferred) b(" <span class=\"lc-inferred\" title=\"结论来自 agent 上报的原文或 agent 重启推断\">推断</span>");
  if (!at.empty()) {
    b(" <span class=\"lc-at\">");
    b.text(at);
    b("</span>");
  }
  if (inProgress) b("<span class=\"dots\" aria-hidden=\"true\"></span>");
}

// Total, succeeded, failed, rolled back, timed out, skipped and queued are printed even at zero.
// In-flight and cancelled counts appear only above zero. Anomalies decides both the highlighted
// class and the closing note, so the two appear together.
void batchLine(html::Builder& b, const opsUpgradeBatch& u) {
  b("<div");
  b.attr("class", u.Anomalies > 0 ? "ops-batch-line anomalous" : "ops-batch-line");
  b(" role=\"status\"><b>最近一批升级</b>(");
  b.text(u.Ago);
  b("发起)· 共 ");
  b.text(u.Total);
  b(" 台 · 已升 ");
  b.text(u.Succeeded);
  b(" · ");
  // The colour class is set only for a count above zero. With 2 failed and 0 skipped, "失败 2" is
  // marked bad and "跳过 0" stays plain.
  auto count = [&](std::string_view label, int n, std::string_view hot) {
    b("<span");
    if (n > 0) b.attr("class", hot);
    b(">");
    b.text(std::string(label) + std::to_string(n));
    b("</span>");
  };
  count("失败 ", u.Failed, "bad");
  b(" · ");
  count("回退 ", u.RolledBack, "bad");
  b(" · ");
  count("超时 ", u.Timeout, "attn");
  b(" · ");
  count("跳过 ", u.Skipped, "attn");
  b(" · 排队中 ");
  b.text(u.Queued);
  if (u.InFlight > 0) {
    b(" · 进行中 ");
    b.text(u.InFlight);
  }
  if (u.Cancelled > 0) {
    b(" · 已取消 ");
    b.text(u.Cancelled);
  }
  if (u.Anomalies > 0) b(" <small>(异常行已高亮)</small>");
  b("</div>");
}


// ---- The batch card

// One setting of the card's first column.
struct settingRow {
  // The param is the name of the form field, and off and on are the two values it can carry. They
  // differ per setting: most send on=false or on=true, while quality reroute sends mode=off or
  // mode=enforce.
  std::string_view label, action, param, off, on;
  // defaultOn picks the button pressed at first and the value held at first, not what a device
  // currently has. retired matters only together with the page's RetiredSwitchMode, and dangerOn
  // marks the on value as the risky one.
  bool defaultOn, retired, dangerOn;
};
// The order here is the order of the rows on the card. It differs from the order of the settings
// columns in the table, and nothing ties the two together.
constexpr settingRow kSettings[] = {
    {"多服务器中继", "set_multi_relay", "on", "false", "true", true, true, false},
    {"中继自愈", "set_relay_self_heal", "on", "false", "true", false, false, false},
    {"链接稳定性", "set_link_stability", "on", "false", "true", true, true, false},
    {"仅中继不直连", "set_relay_only", "on", "false", "true", false, false, true},
    {"质量重路由", "set_quality_reroute", "mode", "off", "enforce", true, true, false},
};

// The two-button toggle over its hidden value holder, and the apply button.
void settingControls(html::Builder& b, const settingRow& s) {
  b("<span class=\"seg\" role=\"group\"");
  b.attr("aria-label", s.label);
  b(">");
  // Off is written first, then on. Comparing each pass with defaultOn leaves exactly one button
  // pressed. For "仅中继不直连" the default is off, so "关" is pressed and the hidden holder starts as
  // "false".
  for (bool on : {false, true}) {
    b("<button type=\"button\"");
    b.attr("class", on == s.defaultOn ? "seg-btn on" : "seg-btn");
    b.attr("data-value", on ? s.on : s.off);
    b.attr("aria-pressed", on == s.defaultOn ? "true" : "false");
    b(">");
    if (on) {
      b("开");
    } else {
      b("关");
    }
    b("</button>");
  }
  // The holder must start with the value of the pressed button, since both show the same choice.
  // Several rows use the field name "on", so the name alone does not tell which setting is meant;
  // the data-action of the enclosing row does.
  b("</span><input type=\"hidden\" data-holder");
  b.attr("name", s.param);
  b.attr("value", s.defaultOn ? s.on : s.off);
  b("><button type=\"button\" class=\"btn sm\" data-apply>应用到所选</button>");
}

// The retired mode touches only rows marked retired. "mixed" keeps the controls and adds the note
// on older versions, "all" puts a fixed text in place of the controls, so the row has no holder
// and no apply button, and any other mode shows plain controls.
void setting(html::Builder& b, const settingRow& s, std::string_view retiredMode) {
  b("<div class=\"ops-setting\" data-setting");
  b.attr("data-action", s.action);
  // Names the value that counts as dangerous instead of flagging the whole row, so switching the
  // setting off is not marked.
  if (s.dangerOn) b.attr("data-danger-value", s.on);
  b("><span class=\"ops-setting-label\">");
  b.text(s.label);
  if (s.retired && retiredMode == "mixed") b(" <small class=\"ops-qual\">仅对 &lt; v2.31.0 的设备生效</small>");
  b("</span>");
  if (s.retired && retiredMode == "all") {
    b("<span class=\"muted ops-retired\">已退役(自 v2.31.0 恒开)</span>");
  } else {
    settingControls(b, s);
  }
  b("</div>");
}

// The long-lived login row: the flag route's switch.
void longlivedSetting(html::Builder& b) {
  b("<div class=\"ops-setting\" data-setting data-flag=\"key_expiry\" data-action=\"set_longlived\">"
    "<span class=\"ops-setting-label\">登录长期有效</span>");
  // The row is made on the spot because its outer element carries a data-flag that setting() does
  // not write. settingControls reads only the label, the param, the two values and defaultOn; the
  // action in this temporary repeats the one written above.
  settingControls(b, settingRow{"登录长期有效", "set_longlived", "flag_on", "off", "on", true, false, false});
  b("</div>");
}

struct actionChoice {
  std::string_view label, action;
};

// The upgrade action's tooltip while it cannot be chosen.
std::string_view upgradeUnavailable(std::string_view state) {
  // An empty result means the upgrade can be chosen. "paused" asks for an unlock first, and any
  // state other than "idle" and "paused" is reported as a running task. The views point at string
  // literals, so callers may keep them.
  if (state == "idle") return {};
  return state == "paused" ? "已暂停,先解锁" : "任务执行中";
}

// Each action is a visible button followed by a hidden radio with the same value. The radios share
// one name, so the browser lets only one be checked and the form carries a single choice.
void actionsColumn(html::Builder& b, const operationsData& d) {
  const std::string_view unavailable = upgradeUnavailable(d.UpgradeState);
  b("<div class=\"ops-col\"><h3>动作 <small>四选一</small></h3><div class=\"ops-acts\">");
  for (const actionChoice& a : {actionChoice{"修复数据面", "repair_datapath"}, actionChoice{"连接", "vpn_up"},
                                actionChoice{"断开 ⚠", "vpn_down"}, actionChoice{"升级 ⚠", "trigger_upgrade"}}) {
    const bool danger = a.action == "vpn_down" || a.action == "trigger_upgrade";
    // A non-empty tip is also what disables the action: button and radio both test it. Disconnect
    // has a tip in every case, upgrade only while upgradeUnavailable gives one, and the other two
    // none.
    std::string_view tip;
    if (a.action == "vpn_down") tip = "已暂时禁用:会永久打死该设备的中继数据面";
    if (a.action == "trigger_upgrade") tip = unavailable;
    // The preselected action must be one that cannot be disabled. Data plane repair never gets a
    // tip, so the checked radio is usable in every upgrade state.
    const bool first = a.action == "repair_datapath";
    b("<button type=\"button\"");
    b.attr("class", std::string(danger ? "btn ops-act danger" : "btn ops-act") + (first ? " on" : ""));
    b.attr("data-act", a.action);
    if (!tip.empty()) {
      b(" disabled");
      b.attr("title", tip);
    }
    b(">");
    b.text(a.label);
    b("</button><input type=\"radio\" name=\"action_choice\" hidden");
    b.attr("value", a.action);
    b.attr("aria-label", a.label);
    if (first) b(" checked");
    if (!tip.empty()) b(" disabled");
    b(">");
  }
  // Starts hidden and holds the target for an upgrade. The leading "latest" option is the selected
  // one, and the known latest version is added in brackets only when there is one; the listed
  // releases follow in the order they were given.
  b("</div><span id=\"ops-version-select\" class=\"ops-version\" hidden><select name=\"target_version\" "
    "aria-label=\"目标版本\"><option value=\"\" selected>latest");
  if (!d.LatestVersionRaw.empty()) b.text(" (" + d.LatestVersionRaw + ")");
  b("</option>");
  for (const auto& v : d.ReleaseVersions) {
    b("<option");
    b.attr("value", v.Version);
    b(">");
    b.text(v.Version);
    b("</option>");
  }
  b("</select></span>"
    "<p class=\"hint\">修复数据面:补回被删掉的虚拟 IP 或 overlay 路由,健康设备上什么也不做;"
    "「数据面」一列要等该行自己刷新后才会变化。<a href=\"/ui/help#h-ops\" target=\"_blank\" rel=\"noopener\">"
    "详见帮助 →</a></p>"
    "<p class=\"hint\">断开会导致该设备的中继数据面永久失效(需重启 agent 进程才能恢复),已暂时禁用。</p>");
  // Repeats the reason for the disabled upgrade as visible text, since a tooltip alone is easily
  // missed on a disabled button.
  if (!unavailable.empty()) {
    b("<p class=\"hint warn\" id=\"ops-upgrade-unavailable\">升级不可用(");
    b.text(unavailable);
    b(")</p>");
  }
  b("<div class=\"ops-run\"><span class=\"muted\">");
  b.text(d.LatestVersion);
  b("</span><button type=\"button\" class=\"btn primary\" id=\"ops-run\">执行到所选</button></div></div>");
}

void diagColumn(html::Builder& b, const operationsData& d) {
  b("<div class=\"ops-col\"><h3>采集诊断 <small>结果见诊断页</small></h3>");
  if (d.IsAdmin) {
    // The submit button lies inside ops-form, so its formaction sends the ticked devices and the
    // CSRF token to the diagnostics route with no script involved. The form has no action of its
    // own, so the button has to name the route.
    b("<div class=\"ops-diag\"><select name=\"diag_action\" aria-label=\"诊断动作\">"
      "<option value=\"wg_peers\">wg_peers</option><option value=\"agent_log_tail\">agent_log_tail</option>"
      "<option value=\"nat_type\">nat_type</option><option value=\"disconnect_episodes\">disconnect_episodes</option>"
      "<option value=\"host_net\">host_net</option></select>"
      "<button type=\"submit\" class=\"btn\" formaction=\"/ui/operations/diag\">采集所选</button></div>");
  } else {
    b("<p class=\"muted\">仅 owner 可用(采集诊断是调试/开发功能)。</p>");
  }
  b("</div>");
}

// The card is written outside the table element, so table fetches leave its choices and progress
// text alone. Its select-all box shares the class of the one in the table header, which is
// replaced with each fetch.
void batchCard(html::Builder& b, const operationsData& d) {
  b("<section class=\"card ops-batch\" id=\"ops-batch\"><div class=\"ops-batch-head\"><h2>批量操作</h2>"
    "<span class=\"ops-hint\" id=\"ops-hint\">勾选设备以启用</span>"
    "<label class=\"ops-selall\"><input type=\"checkbox\" class=\"ops-tick-all\"> 全选</label>"
    "<button type=\"button\" class=\"btn sm\" id=\"ops-clear\">清除选择</button></div>"
    "<div class=\"ops-summary-line\"><span class=\"ops-summary\" id=\"ops-summary\" role=\"status\"></span>"
    "<button type=\"button\" class=\"btn sm ops-details-toggle\" id=\"ops-details-toggle\" aria-expanded=\"false\" "
    "hidden>详情(0)</button></div><ul class=\"ops-details\" id=\"ops-details\" hidden></ul>"
    "<div class=\"ops-progress\" id=\"ops-progress\" role=\"status\"></div><div class=\"ops-batch-cols\">"
    "<div class=\"ops-col\"><h3>设置 <small>每项独立应用</small></h3>");
  for (const settingRow& s : kSettings) setting(b, s, d.RetiredSwitchMode);
  if (d.Can("device.longlived@self")) longlivedSetting(b);
  b("</div>");
  actionsColumn(b, d);
  diagColumn(b, d);
  b("</div></section>");
}

// ---- Upgrade pause and stop

void stopButton(html::Builder& b, bool hidden) {
  // Marked by class and data attribute and not by an id, because the button in the table bar and
  // the one in the pause banner can be on the page together.
  b("<button type=\"button\" class=\"btn danger ops-stop\" data-upgrade-stop");
  if (hidden) b(" hidden");
  b(">停止升级</button>");
}

void pauseBanner(html::Builder& b, const operationsData& d) {
  std::string cls = "ops-pause-banner";
  // The kinds exclude each other, so at most one extra class is added; any other kind keeps the
  // base look.
  if (d.Pause.Kind == "timeout") cls += " is-timeout";
  if (d.Pause.Kind == "failed") cls += " is-failed";
  b("<div role=\"alert\" id=\"ops-pause-banner\"");
  b.attr("class", cls);
  b("><p class=\"ops-pause-head\">");
  b.text(pauseBannerHeading(d.Pause));
  b("</p><p class=\"ops-pause-advice\">");
  b.text(pauseBannerAdvice(d.Pause));
  b("</p>");
  // Everyone who gets the table sees why upgrades are paused, but only holders of the global pause
  // right get the stop and unlock buttons. Unlock submits the surrounding ops-form to its own
  // route after the confirmation text.
  if (d.Can("upgrade.pause@global")) {
    b("<div class=\"ops-pause-actions\">");
    stopButton(b, false);
    b("<button type=\"submit\" class=\"btn\" formaction=\"/ui/operations/upgrade-resume\" "
      "data-confirm=\"解锁后队列已清空,被取消的不会自动续推,如需升级请重新勾选设备发起。确认解锁?\">"
      "关闭暂停(解锁)</button></div>");
  }
  b("</div>");
}

// Written inside the table fragment, so state and counts are renewed with each table fetch. A
// pause wins over the running line, and that line, like the hidden counts, is only for holders of
// the pause right.
void upgradeState(html::Builder& b, const operationsData& d) {
  const bool holder = d.Can("upgrade.pause@global");
  if (holder) {
    b("<span id=\"ops-upgrade-counts\" hidden data-upgrade-status");
    b.attr("data-queued", d.UpgradeQueued);
    b.attr("data-inflight", d.UpgradeInFlight);
    b(">");
    b.text(d.UpgradeState);
    b("</span>");
  }
  if (d.Pause.On) {
    pauseBanner(b, d);
  } else if (holder && d.UpgradeState == "running") {
    b("<div class=\"ops-running\" role=\"status\">● 升级任务执行中</div>");
  }
}

}  // namespace

void ops_mark(html::Builder& b, const std::string& value) {
  if (value == "○") {
    b("<span class=\"mk on\">○</span>");
  } else if (value == "✕") {
    b("<span class=\"mk off\">✕</span>");
  } else if (value.empty()) {
    b("<span class=\"mk none\">—</span>");
  } else {
    b.text(value);
  }
}

void ops_row(html::Builder& b, const opsDeviceView& v) {
  constexpr std::string_view S = "grp-settings", L = "grp-linkhealth";
  b("<tr");
  b.attr("id", "opsrow-" + v.ID);
  std::string cls = "ops-row";
  // Offline and anomalous are independent, so a row can carry both classes.
  if (!v.Online) cls += " is-offline";
  if (v.RowAnomaly) cls += " ops-row-anomaly";
  b.attr("class", cls);
  b.attr("data-device-id", v.ID);
  b.attr("data-resolved", v.StateResolved ? "true" : "false");
  b.attr("data-version", v.Version);
  if (v.CanLonglived) b(" data-longlived=\"1\"");
  b("><td class=\"col-tick\"><input type=\"checkbox\" class=\"ops-tick\" name=\"deviceIds\" form=\"ops-form\"");
  b.attr("value", v.ID);
  b.attr("aria-label", "选择 " + devname(v.Hostname, v.Note));
  // Browsers do not submit disabled checkboxes, so an inoperable device stays out of deviceIds in
  // a plain form post. The reason goes on the box as its tooltip.
  if (!v.Operable) {
    b(" disabled");
    b.attr("title", v.InoperableReason);
  }
  b("></td><td class=\"cell-name\">");
  b.text(devname(v.Hostname, v.Note));
  b("</td><td class=\"mono\">");
  b.text(v.VirtualIP);
  b("</td><td>");
  b.text(v.OnlineText);
  b("</td><td>");
  if (v.VersionOK) {
    b("<span class=\"mono ver\">");
  } else {
    b("<span class=\"mono ver warn\" title=\"版本过低,部分操作不可用\">");
  }
  b.text(v.Version.empty() ? std::string("—") : v.Version);
  b("</span></td>");
  judged(b, S, "cell-multirelay", v.MultiRelayMark, v.MultiRelayDetail);
  judged(b, S, "cell-relayonly", v.RelayOnlyCell);
  judged(b, S, "cell-quality", v.QualityCell, v.QualityRetiredTip);
  judged(b, S, "cell-longlived", v.LonglivedMark);
  judged(b, S, "cell-selfheal", v.SelfHealCell);
  judged(b, S, "cell-linkstability", v.LinkStabilityCell, v.LinkStabilityRetiredTip);
  // The prefix is added only when there is a fixed endpoint. Joined to an empty text it would
  // still be non-empty, and judged would show a tooltip naming no endpoint.
  judged(b, S, "cell-endpointsource", v.EndpointSourceCell,
         v.EndpointStaticText.empty() ? std::string() : "固定端点 " + v.EndpointStaticText);
  judged(b, L, "cell-up", v.UpCell);
  classed(b, L, "", v.HomeRegion, "");
  classed(b, L, v.RelayHealthClass, v.RelayHealthCell, v.RelayHealthTip);
  classed(b, L, "", v.CoordServersCell, "");
  classed(b, "", v.DatapathClass, v.DatapathCell, v.DatapathTip);
  // Several alarms become badges within one cell, so the row keeps its 22 cells however many there
  // are. Without alarms the single word cell takes that place.
  if (v.ProcessAlarms.empty()) {
    classed(b, "", v.ProcessAlarmClass, v.ProcessAlarmCell, "");
  } else {
    b("<td>");
    for (const auto& a : v.ProcessAlarms) {
      b("<span");
      b.attr("class", "badge " + a.Class);
      b.attr("title", a.Tip);
      b(">");
      b.text(a.Text);
      b("</span>");
    }
    b("</td>");
  }
  classed(b, "", v.TrustClass, v.TrustCell, v.TrustTip);
  classed(b, "", v.ConformanceClass, v.ConformanceCell, v.ConformanceTip);
  b("<td");
  b.attr("id", "opsstatus-" + v.ID);
  b.attr("class", v.LifecycleClass.empty() ? std::string("ops-status") : "ops-status " + v.LifecycleClass);
  b(">");
  statusPieces(b, v.LifecycleBadge, v.LifecycleReason, v.LifecycleTip, v.LifecycleInferred, v.LifecycleAt,
               v.LifecycleInProgress);
  // The upgrade line is optional and is read only after this check. It goes into the same status
  // cell, below the lifecycle pieces.
  if (v.UpgradeLine) {
    const opsStatusLine& u = *v.UpgradeLine;
    b("<div");
    b.attr("class", "ops-upline " + u.Class);
    b(">升级:");
    statusPieces(b, u.Badge, u.Reason, u.Tip, u.Inferred, u.At, u.InProgress);
    b("</div>");
  }
  b("</td><td class=\"col-refresh\">");
  // Only an online device with a sufficient version gets the button. The cell itself is written
  // either way, so the columns stay aligned.
  if (v.Online && v.VersionOK) {
    b("<button type=\"button\" class=\"btn sm ops-refresh\" title=\"刷新该设备状态\">刷新</button>");
  }
  b("</td></tr>");
}

void operations_table(html::Builder& b, const operationsData& d) {
  // The fetches swap this whole element by its id, so the fragment has to bring the same id along;
  // without it the next fetch would find no target.
  b("<div class=\"ops-table\" id=\"ops-table\">");
  upgradeState(b, d);
  if (d.UpgradeBatch) batchLine(b, *d.UpgradeBatch);
  b("<table class=\"ops-grid foldable\">");
  tableHead(b);
  b("<tbody>");
  // The loop below then writes nothing, and this one line spans the full width instead.
  if (d.Devices.empty()) {
    b("<tr><td class=\"ops-empty\"");
    b.attr("colspan", kColumns);
    b(">本账号还没有设备。</td></tr>");
  }
  for (const auto& v : d.Devices) ops_row(b, v);
  b("</tbody></table></div>");
}

void operations(html::Builder& b, const operationsData& d) {
  header(b, d);
  b("<div class=\"toolbar ops-toolbar\"><div><h1>设备操作</h1><p class=\"sub\">批量下发设置 / 动作 / 诊断 · ");
  b.text(d.Counts.All);
  b(" 台 · ");
  b.text(d.Counts.Online);
  b(" 在线</p></div>");
  // The account filter sits outside ops-form and outside the swapped table. Its value therefore
  // survives each swap, and the wrapper and the poll take it along through hx-include, so a
  // refresh keeps the chosen account.
  if (d.Can("device.view@all")) {
    // Queued last behind any table fetch in flight, never cancelled by the
    // page's own work.
    b("<select name=\"account\" id=\"ops-account\" title=\"按账号筛选\" aria-label=\"按账号筛选\" "
      "hx-get=\"/ui/operations/table\" hx-target=\"#ops-table\" hx-swap=\"outerHTML\" "
      "hx-sync=\"#ops-wrap:queue last\" hx-trigger=\"change\"><option value=\"\">全部账号</option>");
    account_options(b, d.AccountOpts, d.SelectedAccount);
    b("</select>");
  }
  b("</div>");
  // Without the control right the page ends after the toolbar: no form, no table, no poll. This
  // branch writes the footer itself because it returns before the one at the end.
  if (!d.Can("device.control@all")) {
    b("<p class=\"muted\">需要管理员权限。</p>");
    footer(b, d);
    return;
  }
  b("<form id=\"ops-form\" method=\"post\"><input type=\"hidden\" name=\"csrf_token\"");
  b.attr("value", d.CSRF);
  b(">");
  batchCard(b, d);
  // The two toggle values are the endings of the column classes, settings for grp-settings and
  // linkhealth for grp-linkhealth, so renaming a group means changing both.
  b("<div class=\"ops-tablebar\"><span class=\"ops-cols\">列 "
    "<label><input type=\"checkbox\" data-cols-toggle=\"settings\"> 功能开关</label>"
    "<label><input type=\"checkbox\" data-cols-toggle=\"linkhealth\"> 链路·健康</label></span>"
    "<button type=\"button\" class=\"btn\" id=\"ops-refresh-all\" title=\"给当前在线设备群发 get_state 并刷新状态\">"
    "状态刷新</button>");
  // Hidden only while idle, so the button also shows during a pause, next to the one in the
  // banner.
  if (d.Can("upgrade.pause@global")) stopButton(b, d.UpgradeState == "idle");
  b("<span class=\"ops-latest muted\">");
  b.text(d.LatestVersion);
  b("</span></div>"
    // The wrapper re-fetches on a stop of the upgrades, queued behind a
    // fetch in flight; its poll queues only into an empty queue.
    "<div class=\"ops-wrap\" id=\"ops-wrap\" data-ops-cols hx-get=\"/ui/operations/table\" hx-target=\"#ops-table\" "
    "hx-swap=\"outerHTML\" hx-include=\"#ops-account\" hx-sync=\"#ops-wrap:queue last\" "
    "hx-trigger=\"upgradeStopped from:body\">");
  // The first table is part of the page itself, built by the same function that makes the fetched
  // fragment, so both have the same structure.
  operations_table(b, d);
  // The poller lies inside the wrapper but after the table element, so swapping the table does not
  // remove it. The condition in its trigger drops a tick while window.v2Busy is set, and the next
  // try comes 10 seconds later.
  b("<div class=\"ops-poll\" hidden hx-get=\"/ui/operations/table\" hx-target=\"#ops-table\" hx-swap=\"outerHTML\" "
    "hx-include=\"#ops-account\" hx-sync=\"#ops-wrap:queue first\" hx-trigger=\"every 10s [!window.v2Busy]\"></div>"
    "</div></form>");
  footer(b, d);
}

}  // namespace webui::templates
