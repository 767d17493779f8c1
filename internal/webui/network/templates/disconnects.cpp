// "disconnects": the disconnect diagnosis page; "disconnects_body", its
// episodes block (filter form, export, clear, table, pager), which
// replaces itself on every refresh and write; "disconnect_detail", one
// episode; "diag_rows", the diagnostics requests table with its own poll.
#include "internal/webui/network/templates/disconnects.h"

#include "internal/base/url.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// Builds the disconnect page from fragments that can also be rendered alone. The full page writes
// the frame, passes its own data to the episodes block, and then passes the nested Diag record to
// the requests table. Both blocks carry their own id and ten-second hx-get and are swapped whole,
// so each answer must bring those attributes again or the refreshing stops. Episode paths are
// composed in one place, which the detail link and the delete button share. The refresh, paging,
// export and download addresses arrive ready-made in the data.
html::Url disconnectEpisodeURL(std::string_view reporterDeviceID, std::string_view id) {
  return html::Url("/ui/disconnects/").seg(reporterDeviceID).path("/").seg(id);
}

namespace {

constexpr std::string_view kReadOnlyTitle = "只读 standby:写操作已禁用";

// "2006-01-02 15:04:05" in UTC.
std::string secondText(const base::Time& t) {
  // In "2006-01-02T15:04:05Z" the date is characters 0 to 9 and the time is 11 to 18, so the "T"
  // at 10 is skipped. Fractions and the zone suffix are cut off without any conversion.
  const std::string s = t.FormatRFC3339();
  // Text shorter than the 19 characters up to the seconds is returned unchanged; substr would
  // throw if its start lay beyond the end.
  if (s.size() < 19) return s;
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// A device cell: the display name, the real host name under a note.
void deviceCell(html::Builder& b, std::string_view hostname, std::string_view note) {
  b.text(devname(hostname, note));
  if (const std::string sub = devsub(hostname, note); !sub.empty()) {
    b("<div class=\"sub\">");
    b.text(sub);
    b("</div>");
  }
}

// A write of the body block: posts to url and replaces #disc.
void bodyWrite(html::Builder& b, const html::Url& url) {
  // Writes attributes only, so the caller must have a tag still open. The answer to the post has
  // to be the complete section, since outerHTML replaces the element itself.
  b.url("hx-post", url);
  b(" hx-target=\"#disc\" hx-swap=\"outerHTML\"");
}

}  // namespace

// Takes the small record rather than the page's data, so the table can be rendered without the
// page around it. A tick is skipped while window.v2Busy is truthy.
void diag_rows(html::Builder& b, const diagData& d) {
  b("<table class=\"tbl diag-table\" id=\"diag-rows\" hx-get=\"/ui/diag/rows\" "
    "hx-trigger=\"every 10s [!window.v2Busy]\" hx-swap=\"outerHTML\">"
    "<thead><tr><th>主机名</th><th>VIP</th><th>真实IP</th><th>动作</th><th>状态</th><th>时间</th><th>详情</th>"
    "</tr></thead><tbody>");
  if (d.Rows.empty()) {
    b("<tr><td colspan=\"7\" class=\"empty\">暂无诊断请求。"
      "<div class=\"sub\">在「设备操作」页勾选设备后点「采集所选」发起(仅 owner,调试用);"
      "拓扑页的 traceroute 结果也会出现在这里。</div></td></tr>");
  }
  for (const diagRow& r : d.Rows) {
    b("<tr");
    b.attr("id", "diag-" + r.ID);
    if (r.Focused) b(" class=\"row-focus\"");
    b("><td>");
    // With neither a host name nor a VIP the request is treated as left over from a deleted
    // device, and its raw id is shown. Having either one is enough for the normal cell.
    if (r.Hostname.empty() && r.VirtualIP.empty()) {
      b("<span title=\"该设备已被删除,仅存诊断请求记录\">");
      b.text(r.DeviceID);
      b("</span>");
    } else {
      deviceCell(b, r.Hostname, r.Note);
    }
    b("</td><td class=\"mono\">");
    b.text(r.VirtualIP.empty() ? std::string("—") : r.VirtualIP);
    b("</td><td class=\"mono\">");
    b.text(r.Endpoint.empty() ? std::string("—") : r.Endpoint);
    b("</td><td class=\"mono\">");
    b.text(r.Action);
    b("</td><td>");
    // The comparison is exact. Three known values get a fixed label with the raw value as tooltip;
    // any other is printed as it stands, so a new status stays visible in the table.
    if (r.Status == "done") {
      b("<span class=\"badge ok\"");
      b.attr("title", r.Status);
      b(">完成</span>");
    } else if (r.Status == "pending") {
      b("<span class=\"badge\"");
      b.attr("title", r.Status);
      b(">等待中</span>");
    } else if (r.Status == "expired") {
      b("<span class=\"badge warn\"");
      b.attr("title", r.Status);
      b(">已超时</span>");
    } else {
      b("<span class=\"badge\"");
      b.attr("title", "未知状态,原样显示 (" + r.Status + ")");
      b(">");
      b.text(r.Status);
      b("</span>");
    }
    b("</td><td class=\"mono\">");
    b.text(secondText(r.CreatedAt));
    b("</td><td><a");
    b.url("href", html::Url::trusted(r.DownloadURL));
    b(" title=\"pending 的请求也可下载(txt 内会写「(暂无结果)」)\">下载 txt</a></td></tr>");
  }
  b("</tbody></table>");
}

void disconnects_body(html::Builder& b, const disconnectsData& d) {
  // The heading, the row cells and the colspan of the empty row all depend on this one flag and
  // must agree: eight fixed columns, plus the account column when it is set.
  const bool accountCol = d.Can("disconnect.view@all") && d.ShowAll;
  const int cols = accountCol ? 9 : 8;
  b("<section id=\"disc\" class=\"disc\"");
  // The section is replaced by what this address returns, so the current filters and page survive
  // a refresh only if the caller put them into RefreshURL.
  b.url("hx-get", html::Url::trusted(d.RefreshURL));
  b(" hx-trigger=\"every 10s [!window.v2Busy]\" hx-swap=\"outerHTML\">");

  // The filters; the page number is not part of the form, so a change
  // returns to page 0.
  b("<div class=\"disc-tools\"><form class=\"disc-filter\" hx-get=\"/ui/disconnects/body\" hx-trigger=\"change\" "
    "hx-target=\"#disc\" hx-swap=\"outerHTML\"><select name=\"device\" aria-label=\"设备\">"
    "<option value=\"\">全部设备</option>");
  for (const disconnectDeviceOpt& o : d.Devices) {
    b("<option");
    b.attr("value", o.ID);
    // If the selected device is not in the list, no option is marked and the browser falls back to
    // the first one, which stands for all devices.
    if (o.ID == d.SelectedDevice) b(" selected");
    b(">");
    b.text(devname(o.Hostname, o.Note));
    b("</option>");
  }
  b("</select><select name=\"since\" aria-label=\"时间\">");
  // The first string is what the form submits and what SelectedSince is compared with, the second
  // is the label. The empty value means no time limit.
  static constexpr std::pair<std::string_view, std::string_view> kSince[] = {
      {"", "全部"}, {"1h", "最近1小时"}, {"24h", "最近24小时"}, {"7d", "最近7天"}};
  for (const auto& [value, label] : kSince) {
    b("<option");
    b.attr("value", value);
    if (value == d.SelectedSince) b(" selected");
    b(">");
    b.text(label);
    b("</option>");
  }
  b("</select>");
  // Without this capability the field is left out altogether, so the form submits no scope.
  if (d.Can("disconnect.view@all")) {
    b("<select name=\"scope\" aria-label=\"范围\"><option value=\"\"");
    if (!d.ShowAll) b(" selected");
    b(">我自己</option><option value=\"all\"");
    if (d.ShowAll) b(" selected");
    b(">全部账号</option></select>");
  }
  b("</form><a class=\"btn\"");
  b.url("href", html::Url::trusted(d.ExportURL));
  b(" title=\"导出当前筛选下的全部匹配行(含「主题」列)\">导出 CSV</a>");
  // Clearing covers the user's own account, so the button is left out while all accounts are
  // shown. It also goes when no episode is listed, which includes a filter that matches nothing.
  if (!d.Episodes.empty() && !d.ShowAll && d.Can("disconnect.manage@self")) {
    if (d.IsReadOnly) {
      b("<button type=\"button\" class=\"btn danger\" disabled");
      b.attr("title", kReadOnlyTitle);
      b(">清空全部</button>");
    } else {
      b("<button type=\"button\" class=\"btn danger\" data-disc-clear");
      // ActionQuery brings its own "?" or is empty, so plain joining works: "?page=2" gives
      // "/ui/disconnects/clear?page=2".
      bodyWrite(b, html::Url::trusted("/ui/disconnects/clear" + d.ActionQuery));
      b(" hx-confirm=\"确认清空全部断连记录?\" data-cf-title=\"清空断连记录\" data-cf-ok=\"清空全部\" "
        "data-cf-danger>清空全部</button>");
    }
    b("<span class=\"hint\">只清理你自己账号的记录</span>");
  }
  b("</div>");
  // Zero days leaves the retention note out.
  if (d.RetentionDays != 0) {
    b("<p class=\"hint disc-retention\">断连记录保留 ");
    b.text(d.RetentionDays);
    b(" 天,超过自动清除。</p>");
  }

  b("<div class=\"tbl-wrap\"><table class=\"tbl disc-table\"><thead><tr><th>源</th><th>目标</th><th>开始</th>"
    "<th>时长</th><th>已恢复</th><th>触发</th><th>样本数</th>");
  if (accountCol) b("<th>账号</th>");
  b("<th>操作</th></tr></thead><tbody>");
  if (d.Episodes.empty()) {
    b("<tr><td");
    b.attr("colspan", cols);
    b(" class=\"empty\">暂无断连事件。agent 检测到链路中断时会自动上报到这里。</td></tr>");
  }
  for (const disconnectRow& e : d.Episodes) {
    b("<tr");
    b.attr("data-ep-id", e.ID);
    b("><td>");
    deviceCell(b, e.ReporterHostname, e.ReporterNote);
    b("</td><td>");
    deviceCell(b, e.PeerHostname, e.PeerNote);
    b("</td><td>");
    b.text(e.StartedText);
    b("</td><td>");
    b.text(e.DurationText);
    b("</td><td>");
    // An ongoing episode shows its warning badge whatever Recovered says; yes or no appears just
    // for episodes that have ended.
    if (e.Ongoing) {
      b("<span class=\"badge danger\" title=\"这条链路【此刻】仍然是断的:agent 从故障开始就上报,恢复后这一行会自动闭合。"
        "别等它自己好——去「设备操作」页看该设备的数据面/隧道状态。\">⚠️ 进行中</span>");
    } else {
      if (e.Recovered) {
        b("是");
      } else {
        b("否");
      }
    }
    b("</td><td>");
    b.text(e.Trigger.empty() ? std::string("—") : e.Trigger);
    b("</td><td>");
    b.text(e.SampleCount);
    b("</td>");
    if (accountCol) {
      b("<td>");
      auto it = d.AccountEmail.find(e.AccountID);
      // An account that is missing from the map and one stored with an empty address both show a
      // dash.
      b.text(it == d.AccountEmail.end() || it->second.empty() ? std::string("—") : it->second);
      b("</td>");
    }
    b("<td class=\"ops\">");
    if (e.CanViewDetail) {
      b("<a");
      b.url("href", disconnectEpisodeURL(e.ReporterDeviceID, e.ID));
      b(">详情</a>");
    }
    // Both permissions are set per row. In read-only mode the button stays visible but is disabled
    // and gets no hx-post.
    if (e.CanManage) {
      if (d.IsReadOnly) {
        b("<button type=\"button\" class=\"btn danger\" disabled");
        b.attr("title", kReadOnlyTitle);
        b(">删除</button>");
      } else {
        b("<button type=\"button\" class=\"btn danger\" data-disc-delete");
        // The path is finished first and turned into a string, because ActionQuery is already a
        // written-out query. Device "d1" and episode "7" with "?page=1" give
        // "/ui/disconnects/d1/7/delete?page=1".
        bodyWrite(b, html::Url::trusted(disconnectEpisodeURL(e.ReporterDeviceID, e.ID).path("/delete").str() +
                                        d.ActionQuery));
        b(" hx-confirm=\"确认删除这条记录?\" data-cf-title=\"删除断连记录\" data-cf-ok=\"删除\" data-cf-danger>删除</button>");
      }
    }
    if (!e.CanViewDetail && !e.CanManage) b("-");
    b("</td></tr>");
  }
  b("</tbody></table></div><div class=\"pager\">");
  if (d.HasPrev) {
    b("<button type=\"button\" class=\"btn\" data-disc-prev");
    b.url("hx-get", html::Url::trusted(d.PrevURL));
    b(" hx-target=\"#disc\" hx-swap=\"outerHTML\">上一页</button>");
  }
  b("<span class=\"pager-text\">第 ");
  // PageDisplay is a separate field from Page: their defaults are 1 and 0, so the number for
  // readers is already shifted.
  b.text(d.PageDisplay);
  b(" / 共 ");
  b.text(d.TotalPages);
  b(" 页</span>");
  if (d.HasNext) {
    b("<button type=\"button\" class=\"btn\" data-disc-next");
    b.url("hx-get", html::Url::trusted(d.NextURL));
    b(" hx-target=\"#disc\" hx-swap=\"outerHTML\">下一页</button>");
  }
  b("</div></section>");
}

void disconnects(html::Builder& b, const disconnectsData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>断联诊断</h1>"
    "<p class=\"sub\">链路中断事件历史 · 只读诊断采集结果 · 两张表各自每 10s 自动刷新</p></div></div>");
  disconnects_body(b, d);
  // The capability has to be tested here, since the requests table itself checks none. Without it
  // the table's polling is absent too.
  if (d.Can("diag.view@self")) {
    b("<section class=\"card diag-card\"><h2>诊断采集结果</h2>"
      "<p class=\"hint\">结果仅提供下载,不在页面内联展示(可能含敏感转储)</p>");
    diag_rows(b, d.Diag);
    b("</section>");
  }
  footer(b, d);
}

// Writes no refresh of its own, so an ongoing episode keeps the state it had when the page was
// loaded. An empty subject or trigger becomes a dash, while an empty recovery note drops its label
// as well.
void disconnect_detail(html::Builder& b, const disconnectDetailData& d) {
  header(b, d);
  b("<p><a href=\"/ui/disconnects\">← 返回断联诊断</a></p>"
    "<div class=\"toolbar\"><div><h1>断连详情</h1></div></div>"
    "<section class=\"card disc-detail\"><h2>事件</h2><dl><dt>源</dt><dd>");
  deviceCell(b, d.ReporterHostname, d.ReporterNote);
  b("</dd><dt>目标</dt><dd>");
  deviceCell(b, d.PeerHostname, d.PeerNote);
  b("</dd><dt>主题</dt><dd>");
  b.text(d.Subject.empty() ? std::string("—") : d.Subject);
  b("</dd><dt>开始</dt><dd>");
  b.text(d.StartedText);
  b("</dd><dt>时长</dt><dd>");
  b.text(d.DurationText);
  b("</dd><dt>触发</dt><dd>");
  b.text(d.Trigger.empty() ? std::string("—") : d.Trigger);
  b("</dd><dt>已恢复</dt><dd>");
  if (d.Ongoing) {
    b("<span class=\"badge danger\">⚠️ 进行中 —— 这条链路【此刻】仍然是断的</span>");
  } else {
    if (d.Recovered) {
      b("是");
    } else {
      b("否");
    }
  }
  b("</dd>");
  if (!d.RecoveryNote.empty()) {
    b("<dt>恢复说明</dt><dd>");
    b.text(d.RecoveryNote);
    b("</dd>");
  }
  b("<dt>样本数</dt><dd>");
  b.text(d.SampleCount);
  if (d.Ongoing) b("<div class=\"hint\">ⓘ 样本止于故障开始时刻(进行中的记录不回填;恢复后自动补齐)</div>");
  b("</dd></dl><p><a class=\"btn primary\"");
  b.url("href", html::Url::trusted(d.DownloadURL));
  b(">下载完整诊断 (.txt)</a></p>"
    "<p class=\"hint\">逐条样本明细(链路状态 / RTT / 丢包 / 握手龄 / 端点变更)只在这个文件里。</p></section>");
  footer(b, d);
}

}  // namespace webui::templates
