// "operations": the fleet control board. One form ("ops-form") holds the
// row checkboxes; the refreshing wrapper re-fetches the table on
// "upgradeStopped" and every 10 s; the page script (operations.js) asks
// devices for fresh readbacks and swaps single rows, reading the marks
// written here (opsrow-<id> with data-resolved, the cell-* classes with
// data-value, opsstatus-<id>, the ops-refresh buttons). Header cells and
// row cells keep one order: the shell labels narrow-screen cells by
// position, and the two column groups hide by class.
#include "internal/webui/templates/operations.h"

#include <string>

#include "internal/webui/format.h"
#include "internal/webui/templates/account_options.h"
#include "internal/webui/templates/templates.h"

namespace webui::templates {

namespace {

// Cells in a full row: 5 from the checkbox to the version, 7 of grp-settings, 4 of grp-linkhealth
// and 6 after them, which makes 22. The empty-table cell spans this many, so a column added to
// tableHead and ops_row has to be counted here too.
constexpr int kColumns = 22;

// A header cell of a column group, with its tooltip when one is given.
void head(html::Builder& b, std::string_view group, std::string_view label, std::string_view tip = {}) {
  // The tag stays open until the ">" below, since attributes can only be written while it is. An
  // empty group writes no class, which keeps the column out of both hideable groups.
  b("<th");
  if (!group.empty()) b.attr("class", group);
  if (!tip.empty()) b.attr("title", tip);
  b(">");
  b.text(label);
  b("</th>");
}

// Writes the header cells in the order in which ops_row writes its data cells. The two group class
// names are repeated there and must stay identical, or hiding a group would remove header cells
// without their data cells and shift the columns.
void tableHead(html::Builder& b) {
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
  // The attribute holds the bare value while ops_mark may paint something else: an empty value
  // gives an empty data-value under a visible dash.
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
  // Joins the two classes without a stray space: "grp-linkhealth" and "bad" give "grp-linkhealth
  // bad", an empty group gives "bad" alone, and two empty strings leave out the attribute.
  const std::string c = cls.empty() ? std::string(group) : (group.empty() ? cls : std::string(group) + " " + cls);
  if (!c.empty()) b.attr("class", c);
  if (!tip.empty()) b.attr("title", tip);
  b(">");
  b.text(text);
  b("</td>");
}

// Writes the inline parts of one status, for both the lifecycle status and the upgrade line under
// it. The caller supplies the enclosing element. The tooltip hangs on the reason, so a tip without
// a reason is not shown.
void statusPieces(html::Builder& b, const std::string& badge, const std::string& reason, const std::string& tip,
                  bool inferred, const std::string& at, bool inProgress) {
  b("<span class=\"lc-badge\">");
  b.text(badge);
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

// Summarises the latest upgrade batch above the table. Any anomaly changes the class of the whole
// line and adds the closing note about highlighted rows.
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
  // Colours a count only when it is above zero: 3 failures get the class "bad", 0 failures are
  // still printed but plain.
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
  // Unlike the counts before them, devices in progress and cancelled ones are mentioned only when
  // there are some.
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

}  // namespace

// Paints the value of a judged cell. Only the exact strings "○" and "✕" become marks and an empty
// string becomes a dash; other values, such as a word naming a source, are written as text.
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

// Writes one complete table row, so it can be used for the whole table or for a single row swap.
// It must always produce the kColumns cells in tableHead's order; optional content leaves its cell
// empty or changes it, but never drops it.
void ops_row(html::Builder& b, const opsDeviceView& v) {
  constexpr std::string_view S = "grp-settings", L = "grp-linkhealth";
  b("<tr");
  b.attr("id", "opsrow-" + v.ID);
  std::string cls = "ops-row";
  if (!v.Online) cls += " is-offline";
  if (v.RowAnomaly) cls += " ops-row-anomaly";
  b.attr("class", cls);
  b.attr("data-device-id", v.ID);
  // Written for both outcomes as "true" or "false", whereas data-longlived below is present only
  // when it applies.
  b.attr("data-resolved", v.StateResolved ? "true" : "false");
  b.attr("data-version", v.Version);
  if (v.CanLonglived) b(" data-longlived=\"1\"");
  // The form attribute ties the checkbox to "ops-form" by id, so it does not depend on where the
  // row sits in the markup. Ticked rows post their ids under the one name "deviceIds".
  b("><td class=\"col-tick\"><input type=\"checkbox\" class=\"ops-tick\" name=\"deviceIds\" form=\"ops-form\"");
  b.attr("value", v.ID);
  b.attr("aria-label", "选择 " + devname(v.Hostname, v.Note));
  // Browsers leave a disabled checkbox out of the submission; the tooltip tells why this device
  // cannot be chosen.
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
  // Only the visible text falls back to a dash; data-version on the row stays empty for an unknown
  // version.
  b.text(v.Version.empty() ? std::string("—") : v.Version);
  b("</span></td>");
  judged(b, S, "cell-multirelay", v.MultiRelayMark, v.MultiRelayDetail);
  judged(b, S, "cell-relayonly", v.RelayOnlyCell);
  judged(b, S, "cell-quality", v.QualityCell, v.QualityRetiredTip);
  judged(b, S, "cell-longlived", v.LonglivedMark);
  judged(b, S, "cell-selfheal", v.SelfHealCell);
  judged(b, S, "cell-linkstability", v.LinkStabilityCell, v.LinkStabilityRetiredTip);
  // The prefix is added only when there is a fixed endpoint. Otherwise the tip would never be
  // empty and judged would write a tooltip holding the bare prefix.
  judged(b, S, "cell-endpointsource", v.EndpointSourceCell,
         v.EndpointStaticText.empty() ? std::string() : "固定端点 " + v.EndpointStaticText);
  judged(b, L, "cell-up", v.UpCell);
  classed(b, L, "", v.HomeRegion, "");
  classed(b, L, v.RelayHealthClass, v.RelayHealthCell, v.RelayHealthTip);
  classed(b, L, "", v.CoordServersCell, "");
  classed(b, "", v.DatapathClass, v.DatapathCell, v.DatapathTip);
  // Without alarms the column shows one word with its own class; with alarms the same cell holds
  // one badge for each, every badge with its own tooltip.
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
  // The upgrade line is optional and goes into the same status cell, so it adds no column and is
  // replaced together with the cell.
  if (v.UpgradeLine) {
    const opsStatusLine& u = *v.UpgradeLine;
    b("<div");
    b.attr("class", "ops-upline " + u.Class);
    b(">升级:");
    statusPieces(b, u.Badge, u.Reason, u.Tip, u.Inferred, u.At, u.InProgress);
    b("</div>");
  }
  b("</td><td class=\"col-refresh\">");
  // The button needs a device that is online and has a sufficient version. The cell around it is
  // written either way to keep the column count.
  if (v.Online && v.VersionOK) {
    b("<button type=\"button\" class=\"btn sm ops-refresh\" title=\"刷新该设备状态\">刷新</button>");
  }
  b("</td></tr>");
}

// Writes the batch line and the table inside the element "ops-table". That id is the target of the
// outerHTML swaps, so the replacement must carry it again, or the next refresh would find nothing
// to replace.
void operations_table(html::Builder& b, const operationsData& d) {
  b("<div class=\"ops-table\" id=\"ops-table\">");
  if (d.UpgradeBatch) batchLine(b, *d.UpgradeBatch);
  b("<table class=\"ops-grid foldable\">");
  tableHead(b);
  b("<tbody>");
  if (d.Devices.empty()) {
    b("<tr><td class=\"ops-empty\"");
    b.attr("colspan", kColumns);
    b(">本账号还没有设备。</td></tr>");
  }
  for (const auto& v : d.Devices) ops_row(b, v);
  b("</tbody></table></div>");
}

// Writes the full page. The account filter depends on "device.view@all" and the board on
// "device.control@all", two separate checks, so a caller may see the heading and counts without
// the board.
void operations(html::Builder& b, const operationsData& d) {
  header(b, d);
  b("<div class=\"toolbar ops-toolbar\"><div><h1>设备操作</h1><p class=\"sub\">批量下发设置 / 动作 / 诊断 · ");
  b.text(d.Counts.All);
  b(" 台 · ");
  b.text(d.Counts.Online);
  b(" 在线</p></div>");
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
  // The toolbar is closed and the form not yet opened here, so this early exit only has to write
  // the footer itself.
  if (!d.Can("device.control@all")) {
    b("<p class=\"muted\">需要管理员权限。</p>");
    footer(b, d);
    return;
  }
  b("<form id=\"ops-form\" method=\"post\"><input type=\"hidden\" name=\"csrf_token\"");
  b.attr("value", d.CSRF);
  // Both buttons in this form are type "button"; without it a browser would treat them as submit
  // buttons and post the form.
  b("><div class=\"ops-tablebar\"><span class=\"ops-cols\">列 "
    "<label><input type=\"checkbox\" data-cols-toggle=\"settings\"> 功能开关</label>"
    "<label><input type=\"checkbox\" data-cols-toggle=\"linkhealth\"> 链路·健康</label></span>"
    "<button type=\"button\" class=\"btn\" id=\"ops-refresh-all\" title=\"给当前在线设备群发 get_state 并刷新状态\">"
    "状态刷新</button><span class=\"ops-progress\" id=\"ops-progress\" role=\"status\"></span>"
    "<span class=\"ops-latest muted\">");
  b.text(d.LatestVersion);
  b("</span></div>"
    // The wrapper re-fetches on a stop of the upgrades, queued behind a
    // fetch in flight; its poll queues only into an empty queue.
    "<div class=\"ops-wrap\" id=\"ops-wrap\" data-ops-cols hx-get=\"/ui/operations/table\" hx-target=\"#ops-table\" "
    "hx-swap=\"outerHTML\" hx-include=\"#ops-account\" hx-sync=\"#ops-wrap:queue last\" "
    "hx-trigger=\"upgradeStopped from:body\">");
  // The first table is written inline, so the target of the later fetches exists from the start.
  operations_table(b, d);
  // The poll element sits beside the table, not inside it, and so survives each swap. It sends the
  // chosen account along, and a tick is skipped while window.v2Busy is set.
  b("<div class=\"ops-poll\" hidden hx-get=\"/ui/operations/table\" hx-target=\"#ops-table\" hx-swap=\"outerHTML\" "
    "hx-include=\"#ops-account\" hx-sync=\"#ops-wrap:queue first\" hx-trigger=\"every 10s [!window.v2Busy]\"></div>"
    "</div></form>");
  footer(b, d);
}

}  // namespace webui::templates
