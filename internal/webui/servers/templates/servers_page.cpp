// "servers" and "servers_body": the servers page and its body fragment.
// The live region re-reads the body every 10 s and replaces only itself;
// the forms sit outside it, so the poll never touches what a user types.
// Every form posts into #servers-body and replaces its content.
#include <cmath>

#include <fmt/format.h>

#include "internal/webui/frame/templates/fields.h"
#include "internal/webui/servers/templates/servers.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// A whole number of the float (the relay counters are integers in fact).
std::string whole(double v) {
  // NaN and the infinities come out as "0", so no counter can print "nan" or "inf". Finite values
  // are rounded, not cut: 1234.6 gives "1235".
  if (!std::isfinite(v)) return "0";
  return fmt::format("{:.0f}", v);
}

// Markup goes through the plain call and values through text() or attr(); keep that split when
// adding a part. An empty cls still leaves the base class in place, and an empty note drops its
// div altogether.
void counter(html::Builder& b, std::string_view label, const std::string& value, std::string_view cls,
             std::string_view note = {}) {
  b("<div class=\"srv-stat\"><div class=\"srv-stat-label\">");
  b.text(label);
  b("</div><div");
  b.attr("class", std::string("srv-stat-value ") + std::string(cls));
  b(">");
  b.text(value);
  b("</div>");
  if (!note.empty()) {
    b("<div class=\"srv-stat-note muted\">");
    b.text(note);
    b("</div>");
  }
  b("</div>");
}

void counters(html::Builder& b, const networkStats& n) {
  b("<div class=\"srv-stats\">");
  counter(b, "账号", std::to_string(n.Accounts), "");
  counter(b, "设备", std::to_string(n.Devices), "");
  counter(b, "在线", std::to_string(n.Online), n.Online > 0 ? "ok" : "");
  // The capacity is the divisor below, so zero or less takes the other branch, which still shows
  // the used count but a "?" for the total. With 51 used of 254 the note reads "20.1%"; the casts
  // keep the fraction that integer division would lose.
  if (n.VIPCapacity > 0) {
    const double pct = 100.0 * static_cast<double>(n.VIPUsed) / static_cast<double>(n.VIPCapacity);
    counter(b, "VIP 已用", std::to_string(n.VIPUsed) + " / " + std::to_string(n.VIPCapacity), "",
            fmt::format("{:.1f}%", pct));
  } else {
    counter(b, "VIP 已用", std::to_string(n.VIPUsed) + " / ?", "", "overlay 网段不可解析,容量未知");
  }
  counter(b, "待回收", std::to_string(n.Reclaimable), n.Reclaimable > 0 ? "warn" : "");
  b("</div>");
}

void coordRole(html::Builder& b, const roleCard& r) {
  b("<div class=\"srv-role srv-role-coord\"><div class=\"srv-role-head\"><span class=\"badge\">coord</span> <span "
    "class=\"mono\">");
  b.text(r.Version);
  b("</span></div><dl class=\"srv-kv\"><dt>监听</dt><dd class=\"mono\">");
  if (r.Listeners.empty()) {
    b("—");
  } else {
    std::string joined;
    // The space is added only once something has been joined, so ":8443" and ":9443" become ":8443
    // :9443" with no leading blank.
    for (const auto& l : r.Listeners) joined += (joined.empty() ? "" : " ") + l;
    b.text(joined);
  }
  b("</dd><dt>overlay</dt><dd class=\"mono\">");
  b.text(r.OverlayCIDR);
  b("</dd>");
  if (!r.IPv6Prefix.empty()) {
    b("<dt>IPv6</dt><dd class=\"mono\">");
    b.text(r.IPv6Prefix);
    b("</dd>");
  }
  b("<dt>发布</dt><dd>");
  b.text(r.Release);
  b("</dd><dt>mTLS</dt><dd>");
  if (r.MTLS) {
    b("✓ 已启用");
  } else {
    b("✗ 未启用");
  }
  b("</dd><dt>运行</dt><dd>");
  b.text(r.Uptime);
  b("</dd></dl></div>");
}

void relayRole(html::Builder& b, const roleCard& r) {
  b("<div class=\"srv-role srv-role-relay\"");
  b.attr("data-region-id", r.RegionID);
  b("><div class=\"srv-role-head\"><span class=\"badge\">relay · ");
  b.text(r.RegionName);
  b("</span> ");
  // The probe result and the metrics scrape further down are judged separately, so an unreachable
  // relay can still show counters, and a reachable one can show a scrape error.
  if (r.Reachable) {
    b("<span class=\"ok\">");
    b.text(whole(r.RTTms) + "ms");
    b("</span>");
  } else {
    b("<span class=\"danger\">不可达 ");
    b.text(r.ProbeErr);
    b("</span>");
  }
  b("</div><dl class=\"srv-kv\"><dt>地址</dt><dd class=\"mono\">");
  b.text(r.Host + ":" + std::to_string(r.Port));
  b("</dd><dt>版本</dt><dd class=\"muted\">");
  b.text(r.RelayVersion);
  b("</dd><dt>使用设备</dt><dd>");
  b.text(r.DevicesUsing);
  b("</dd></dl>");
  // ScrapeErr serves as both state and message. This exact wording means no scrape address is
  // configured and gives a muted hint; any other non-empty text is an alert, and empty means the
  // counters are valid. If the wording is changed where it is set but not here, the hint turns
  // into a red alert.
  if (r.ScrapeErr == "未配置抓取地址") {
    b("<p class=\"muted srv-metrics-none\">未配置抓取地址(COORD_RELAY_METRICS 里没有这个区域)</p>");
  } else if (!r.ScrapeErr.empty()) {
    b("<p class=\"alert danger srv-metrics-err\">⚠ metrics ");
    b.text(r.ScrapeErr);
    b("</p>");
  } else {
    b("<dl class=\"srv-kv srv-metrics\"><dt>活动连接</dt><dd>");
    b.text(whole(r.Conns));
    b("</dd><dt>转发字节</dt><dd><span class=\"v2-srv-bytes\"");
    b.attr("data-bytes", whole(r.BytesFwd));
    b(">");
    b.text(whole(r.BytesFwd));
    b("</span></dd><dt>转发包</dt><dd>");
    b.text(whole(r.PktsFwd));
    b("</dd><dt>STUN</dt><dd>");
    b.text(whole(r.StunServed));
    b("</dd></dl><p class=\"muted srv-metrics-note\">后三项为 relay 进程启动以来的累计值</p>");
  }
  b("</div>");
}

// Each URL is followed by a bar, the last one too: "a" and "b" give "a|b|", and an empty list
// gives "". Order is part of the result, since it is the failover priority, so swapping two
// servers changes it. Anything compared with this string has to be built the same way.
std::string coordSig(const std::vector<std::string>& urls) {
  std::string sig;
  for (const auto& u : urls) sig += u + "|";
  return sig;
}

// The request returns the whole body, and hx-select keeps only this element. Because the swap is
// outerHTML, the polling attributes are replaced along with it: the answer must contain the same
// id and trigger, or polling ends after one round. A tick is skipped while window.v2Busy is
// truthy.
void live(html::Builder& b, const serversView& v) {
  b("<div id=\"servers-live\" class=\"srv-live\" hx-get=\"/ui/admin/servers/body\" "
    "hx-trigger=\"every 10s [!window.v2Busy]\" hx-select=\"#servers-live\" hx-target=\"this\" hx-swap=\"outerHTML\"");
  // These attributes are renewed by each poll while the form fields keep what they were drawn
  // with, so a script can tell from them that the stored settings have moved on.
  b.attr("data-srv-online-threshold", v.Settings.OnlineThreshold);
  b.attr("data-srv-vip-retention", v.Settings.VIPRetention);
  b.attr("data-srv-open-registration", v.Settings.OpenRegistration ? "1" : "0");
  b.attr("data-srv-coord-sig", coordSig(v.CoordServers));
  b("><p class=\"srv-age muted\">⟳ ");
  b.text(v.GeneratedAt);
  b("</p>");
  counters(b, v.Network);
  b("<div class=\"srv-machines\">");
  for (const machineCard& m : v.Machines) {
    b("<section class=\"card srv-machine\"><h3 class=\"srv-machine-host\">");
    b.text(m.Host);
    b("</h3>");
    for (const roleCard& r : m.Roles) {
      // Every kind other than "coord" is drawn as a relay, so a new kind needs its own branch
      // here.
      if (r.Kind == "coord") {
        coordRole(b, r);
      } else {
        relayRole(b, r);
      }
    }
    b("</section>");
  }
  b("</div></div>");
}

// The opening of a form that posts into the body (left open).
void bodyForm(html::Builder& b, std::string_view id, const html::Url& action, std::string_view toast) {
  b("<form class=\"card srv-form\"");
  b.attr("id", id);
  b.url("hx-post", action);
  // innerHTML keeps the #servers-body element itself, so the next post still finds its target. The
  // answer should therefore be the output of servers_body without that wrapper.
  b(" hx-target=\"#servers-body\" hx-swap=\"innerHTML\"");
  b.attr("data-toast", toast);
  b(">");
}

void saveButton(html::Builder& b, bool readOnly) {
  b("<div class=\"srv-form-actions\"><button type=\"submit\" class=\"btn primary\"");
  // This has to come before the closing bracket of the button tag. Only the button is disabled;
  // the fields stay editable.
  if (readOnly) b(" disabled title=\"只读 standby:设置只能在 primary 上修改\"");
  b(">保存</button></div>");
}

void settingsFormCard(html::Builder& b, const serversView& v) {
  bodyForm(b, "srv-settings-form", html::Url("/ui/admin/servers/settings"), "设置已保存");
  csrfField(b, v.CSRF);
  b("<h2>运行参数</h2><p id=\"srv-settings-drift\" class=\"alert warn\" hidden></p>"
    "<label>在线判定阈值 <input name=\"online_threshold\"");
  b.attr("value", v.Settings.OnlineThreshold);
  b("></label><label>已删设备 VIP 保留期 <input name=\"vip_retention\"");
  b.attr("value", v.Settings.VIPRetention);
  // Browsers send nothing for an unticked box, so "off" reaches the server as a missing
  // open_registration, not as "0".
  b("></label><label class=\"srv-check\"><input type=\"checkbox\" name=\"open_registration\" value=\"1\"");
  if (v.Settings.OpenRegistration) b(" checked");
  b("> 开放自助注册</label>");
  saveButton(b, v.IsReadOnly);
  b("</form>");
}

// The key names two fields: "release_download_wait" also yields "reset_release_download_wait". The
// text value is posted even when the reset box is ticked, so the receiver sees both. The default
// is only displayed. Value and default have the same type, so swapping them at a call compiles
// silently.
void limitField(html::Builder& b, std::string_view key, std::string_view label, const std::string& value,
                const std::string& def) {
  b("<div class=\"srv-limit\"><label>");
  b.text(label);
  b(" <input");
  b.attr("name", key);
  b.attr("value", value);
  b("></label> <span class=\"muted\">启动默认 ");
  b.text(def);
  b("</span> <label class=\"srv-check\"><input type=\"checkbox\" value=\"1\"");
  b.attr("name", "reset_" + std::string(key));
  b("> 恢复默认</label></div>");
}

void limitsFormCard(html::Builder& b, const serversView& v) {
  bodyForm(b, "srv-limits-form", html::Url("/ui/admin/servers/download-limits"), "下载并发已保存");
  csrfField(b, v.CSRF);
  b("<h2>升级下载限额</h2><p class=\"sub\">只作用于本 coord;primary 与 standby 各自生效(0 = 不限)。</p>");
  limitField(b, "release_fleet_concurrency", "全舰队升级并发", v.Settings.ReleaseFleetConcurrency,
             v.Settings.DefaultFleetConcurrency);
  limitField(b, "release_manual_concurrency", "手动升级并发", v.Settings.ReleaseManualConcurrency,
             v.Settings.DefaultManualConcurrency);
  limitField(b, "release_download_wait", "下载排队等待", v.Settings.ReleaseDownloadWait, v.Settings.DefaultDownloadWait);
  saveButton(b, v.IsReadOnly);
  b("</form>");
}

// All rows share one field name, so the browser posts them as repeated values in page order, which
// carries the priority. A row left blank still posts an empty value.
void coordRow(html::Builder& b, const std::string& url) {
  b("<div class=\"cs-row\"><input name=\"coord_servers\" placeholder=\"https://coord.example:8443\"");
  b.attr("value", url);
  b("> <button type=\"button\" class=\"btn cs-del\">删除</button></div>");
}

void coordFormCard(html::Builder& b, const serversView& v) {
  bodyForm(b, "srv-coord-form", html::Url("/ui/admin/servers/coord-servers"), "coord 服务器已保存");
  csrfField(b, v.CSRF);
  b("<h2>coord 服务器清单</h2><p class=\"sub\">随 peer 列表下发给 agent;顺序即故障切换优先级。</p>"
    "<div id=\"coord-servers-list\">");
  for (const auto& u : v.CoordServers) coordRow(b, u);
  // An empty list gets one blank row, so there is a field to type into at once.
  if (v.CoordServers.empty()) coordRow(b, "");
  b("</div><button type=\"button\" class=\"btn\" id=\"cs-add\">添加</button>");
  if (v.CoordServers.empty()) {
    b("<p class=\"alert warn\">清单为空:既没有配置,也可能是读取失败。agent 将收不到 coord 服务器清单。</p>");
  }
  saveButton(b, v.IsReadOnly);
  b("</form>");
}

}  // namespace

// The live region comes first and stands apart from the forms. The relay entries and terminal
// hosts are outside it too: a save that swaps the body redraws them, but the poll does not.
void servers_body(html::Builder& b, const serversView& v) {
  live(b, v);
  settingsFormCard(b, v);
  limitsFormCard(b, v);
  coordFormCard(b, v);
  b("<div id=\"srv-relay-entries\">");
  servers_relay_entries(b, v);
  b("</div><div id=\"srv-termgw-hosts\">");
  servers_termgw_hosts(b, v);
  b("</div>");
}

void servers(html::Builder& b, const serversView& v) {
  header(b, v);
  // The refresh button sits outside both swapped regions, so it survives them. It replaces the
  // same element as the poll, but without the v2Busy condition, so a click goes through while
  // ticks are held back.
  b("<div class=\"toolbar\"><div><h1>服务器</h1><p class=\"sub\">本机 coord 与已知 relay · 运行参数</p></div>"
    "<button type=\"button\" class=\"btn\" id=\"srv-refresh\" hx-get=\"/ui/admin/servers/body\" "
    "hx-select=\"#servers-live\" hx-target=\"#servers-live\" hx-swap=\"outerHTML\">");
  icon_refresh(b);
  b(" 立即刷新</button></div><div id=\"servers-body\">");
  servers_body(b, v);
  // Both placeholders fetch their card once on load and are replaced by it. They lie outside
  // #servers-body, so saving a form above leaves them alone. A reply that repeated the load
  // trigger would fetch itself again.
  b("</div><div id=\"srv-device-proof\" hx-get=\"/ui/admin/servers/device-proof\" hx-trigger=\"load\" "
    "hx-swap=\"outerHTML\"></div><div id=\"srv-devterm\" hx-get=\"/ui/admin/servers/devterm\" "
    "hx-trigger=\"load\" hx-swap=\"outerHTML\"></div>");
  servers_backups(b, v.Backups);
  footer(b, v);
}

}  // namespace webui::templates
