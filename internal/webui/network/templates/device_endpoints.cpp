// "device_endpoints": the public addresses one device's agent was seen
// from, most recently used first, the current one marked.
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/templates.h"
#include "internal/webui/network/templates/vip.h"

namespace webui::templates {

// Renders the full page for one device's address history in a single pass, from the shared header
// to the footer. Rows come out in the order they arrive, so the caller must already have sorted
// them and cut them to one page. Total counts the whole history, not the rows given, and feeds
// just the pager at the end.
void device_endpoints(html::Builder& b, const endpointHistoryData& d) {
  header(b, d);
  b("<p class=\"ep-back\"><a href=\"/ui/devices\">← 返回设备</a></p>"
    "<div class=\"toolbar\"><div><h1>终端 IP 历史</h1><p class=\"sub\" id=\"ep-device\">");
  b.text(devname(d.Hostname, d.Note));
  if (!d.VIP.empty()) {
    b(" · <span class=\"mono\">");
    b.text(d.VIP);
    b("</span>");
  }
  b("</p></div></div><div class=\"tbl-wrap\"><table class=\"tbl ep-table\" id=\"ep-table\"><thead><tr>"
    "<th>终端 IP</th><th>地址分类</th><th>类型</th><th>首次出现</th><th>最近使用</th><th>使用时长</th><th>次数</th>"
    "</tr></thead><tbody>");
  if (d.Rows.empty()) {
    b("<tr><td colspan=\"7\" class=\"empty\">暂无记录(该设备尚未上报过出口 IP,或功能刚上线)。</td></tr>");
  }
  for (const endpointRowView& r : d.Rows) {
    if (r.Current) {
      b("<tr class=\"ep-current\"><td class=\"mono\">");
    } else {
      b("<tr><td class=\"mono\">");
    }
    b.text(r.IP);
    b("</td><td>");
    if (r.Geo.empty()) {
      b("<span class=\"muted\">未知</span>");
    } else {
      b.text(r.Geo);
    }
    b("</td><td>");
    b.text(r.Kind);
    b("</td><td class=\"mono\">");
    b.text(r.FirstSeen);
    b("</td><td class=\"mono\">");
    b.text(r.LastSeen);
    if (r.Current) b(" <span class=\"badge ok\">● 当前</span>");
    b("</td><td>");
    b.text(r.Duration);
    b("</td><td>");
    b.text(r.Sessions);
    b("</td></tr>");
  }
  b("</tbody></table></div>");
  // Rounds the division up: if a page held 20 rows, a Total of 41 would give (41 + 19) / 20 = 3
  // pages. A Total of 0 gives 0 pages, so an empty history gets no pager.
  const std::int64_t pages = (d.Total + kEndpointHistoryPageRows - 1) / kEndpointHistoryPageRows;
  if (pages > 1) {
    const html::Url base = html::Url("/ui/devices/").seg(d.DeviceID).path("/endpoints");
    b("<nav class=\"pager\" id=\"ep-pager\">");
    if (d.Page > 1) {
      b("<a");
      // Page counts from 1 here. Each link adds its query to a fresh copy of base, so the two page
      // numbers can't end up in one URL.
      b.url("href", html::Url(base).q("page", d.Page - 1));
      b(">上一页</a> ");
    }
    b("<span>第 ");
    b.text(d.Page);
    b(" / ");
    b.text(pages);
    b(" 页 · 共 ");
    b.text(d.Total);
    b(" 条</span>");
    if (d.Page < pages) {
      b(" <a");
      b.url("href", html::Url(base).q("page", d.Page + 1));
      b(">下一页</a>");
    }
    b("</nav>");
  }
  footer(b, d);
}

}  // namespace webui::templates
