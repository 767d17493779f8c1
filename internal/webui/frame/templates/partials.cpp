// "partials": the console shell every full page is rendered between —
// "header" (document head, body, sidebar, read-only banner) and "footer"
// (the overlay host and the scripts) — and the shared pieces pages place
// themselves: the account filter with its include, and the icons.
#include <algorithm>
#include <array>
#include <string_view>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/account_options.h"
#include "internal/webui/frame/templates/fields.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Page keys with a style sheet of their own, and with a script of their own.
constexpr std::array<std::string_view, 14> kPageStyles = {"devices", "servers", "exit",        "routes",    "gateway",
                                                          "reclaim", "disconnects", "account", "terminals", "devterm",
                                                          "shares",  "help",    "board",       "operations"};
// Independent of the style list: "topology" has a script and no style sheet, "devices" the
// reverse. Keep the array size equal to the number of keys. A larger size would leave empty
// entries at the end, and an empty page key would then count as listed.
constexpr std::array<std::string_view, 10> kPageScripts = {"topology",    "operations", "routes",    "servers",
                                                           "disconnects", "account",    "terminals", "devterm",
                                                           "gateway",     "shares"};

// The size is a template parameter, so both lists can use this although their lengths differ.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Says which test shown applies to an entry: a capability asked of f.Can, the ready-made flag
// NavDevTerm, or none.
enum class Gate { Cap, DevTerm, Always };

// The views point at string literals, so the table owns nothing. The key is compared with the
// page's Active value to highlight the entry, and is also written out as data-nav.
struct NavItem {
  std::string_view group, label, href, key;
  Gate gate;
  std::string_view cap;  // for Gate::Cap
};

// Entries of one group must stay next to each other. The sidebar starts a new heading whenever the
// group changes, so a row placed elsewhere would repeat its heading. The order here is the order
// on the page.
constexpr std::array<NavItem, 12> kNav = {{
    {"概览", "设备", "/ui/devices", "devices", Gate::Cap, "device.view@self"},
    {"概览", "服务器终端", "/ui/admin/terminals", "terminals", Gate::Cap, "terminal.use@self"},
    {"概览", "设备终端", "/ui/admin/devterm", "devterm", Gate::DevTerm, ""},
    {"网络", "拓扑策略", "/ui/topology", "topology", Gate::Cap, "topology.view@self"},
    {"网络", "子网路由", "/ui/admin/routes", "routes", Gate::Cap, "route.govern@global"},
    {"网络", "出口节点", "/ui/admin/exit-nodes", "exit", Gate::Cap, "exitnode.govern@global"},
    {"网络", "对外服务", "/ui/admin/gateway", "gateway", Gate::Cap, "gateway.manage@self"},
    {"网络", "断联诊断", "/ui/disconnects", "disconnects", Gate::Cap, "disconnect.view@self"},
    {"管理", "服务器", "/ui/admin/servers", "servers", Gate::Cap, "server.settings@global"},
    {"管理", "设备操作", "/ui/operations", "operations", Gate::Cap, "device.control@all"},
    {"管理", "共享", "/ui/shares", "shares", Gate::Always, ""},
    {"交流", "留言板", "/ui/board", "board", Gate::Always, ""},
}};

// Decides only whether the link is drawn. The switch has no default, which lets a compiler warn
// when a Gate value is added without a case; the last return covers values outside the
// enumeration.
bool shown(const NavItem& it, const baseData& f) {
  switch (it.gate) {
    case Gate::Always: return true;
    case Gate::DevTerm: return f.NavDevTerm;
    case Gate::Cap: return f.Can(it.cap);
  }
  return false;
}

// The start tag of a line icon of class cls.
void svgOpen(html::Builder& b, std::string_view cls) {
  // Leaves the svg element open: the caller writes the shapes and the closing tag. Shapes inherit
  // the stroke and have no fill, so they take the text colour through currentColor.
  b("<svg");
  b.attr("class", cls);
  b(" viewBox=\"0 0 16 16\" width=\"16\" height=\"16\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\" focusable=\"false\">");
}

}  // namespace

// Walks kNav once and opens and closes the group lists as it goes, then writes the collapse button
// and the account menu. It is called by header inside the shell element.
void sidebar(html::Builder& b, const baseData& f) {
  b("<aside class=\"sidebar\" id=\"sidebar\"><div class=\"brand\"><a class=\"brand-name\" href=\"/ui/devices\">velta</a>"
    "<span class=\"ver-pill\" title=\"coord 版本\">");
  b.text(f.CoordVersion);
  b("</span></div><nav class=\"nav\" aria-label=\"导航\">");
  std::string_view group;
  for (const auto& it : kNav) {
    // Hidden entries are skipped before the group is looked at, so a group with no visible entry
    // gets no heading.
    if (!shown(it, f)) continue;
    if (it.group != group) {
      // The group is empty only before the first visible entry, when there is no list to close
      // yet. For a viewer who sees just shares and board, "管理" opens first, and "交流" closes it
      // before opening its own list.
      if (!group.empty()) b("</ul></div>");
      b("<div class=\"nav-group\"><div class=\"nav-group-title\">");
      b.text(it.group);
      b("</div><ul>");
      group = it.group;
    }
    const bool active = it.key == f.Active;
    b("<li><a");
    b.attr("class", active ? "nav-item active" : "nav-item");
    // The address is a constant from kNav, never request data.
    b.url("href", html::Url::trusted(std::string(it.href)));
    if (active) b(" aria-current=\"page\"");
    b.attr("data-nav", it.key);
    // The glyph stands in for the label while the sidebar is collapsed.
    b("><span class=\"nav-glyph\" aria-hidden=\"true\">");
    b.text(initial(it.label));
    b("</span><span class=\"nav-label\">");
    b.text(it.label);
    b("</span>");
    // Only the devices entry carries a count, and a count of zero shows no badge.
    if (it.key == "devices" && f.NavDeviceCount > 0) {
      b("<span class=\"nav-count\">");
      b.text(f.NavDeviceCount);
      b("</span>");
    }
    b("</a></li>");
  }
  // The loop closes a group only on meeting the next one, so the last group is closed here.
  if (!group.empty()) b("</ul></div>");
  b("</nav><div class=\"sidebar-foot\"><button type=\"button\" class=\"nav-collapse\" data-nav-toggle");
  b.attr("title", f.NavCollapsed ? "展开导航栏" : "收起导航栏");
  b("><span class=\"nav-collapse-icon\" aria-hidden=\"true\">«</span><span class=\"nav-label\">收起</span></button>");

  // The account menu opens without script (a disclosure element).
  const bool here = f.Active == "account" || f.Active == "reclaim" || f.Active == "help";
  // The account, reclaim and help pages have no entry in kNav; they are reached from this menu, so
  // its button is marked as current for them.
  b("<details class=\"acct\" id=\"account-menu\"><summary");
  b.attr("class", here ? "acct-btn current" : "acct-btn");
  if (here) b(" aria-current=\"page\"");
  b("><span class=\"avatar\" aria-hidden=\"true\">");
  b.text(initial(f.Email));
  b("</span><span class=\"acct-who\"><span class=\"acct-email\">");
  b.text(f.Email);
  b("</span><span class=\"acct-role\">");
  b.text(f.IsAdmin ? "owner" : "member");
  b("</span></span></summary><div class=\"acct-menu\" role=\"menu\">"
    "<a role=\"menuitem\" href=\"/ui/account\">账户管理</a>");
  // The same capability decides in footer whether the IP dialog is written.
  if (f.Can("vip.reclaim@global")) b("<a role=\"menuitem\" href=\"/ui/admin/vip-reclaim\">IP 回收</a>");
  b("<a role=\"menuitem\" href=\"/ui/help\">帮助</a>");
  // On a read-only box the theme button is disabled and has no form, so it posts nothing. Logout
  // below keeps its form: its path is in kReadOnlyAllowed, the theme path is not.
  if (f.IsReadOnly) {
    b("<button type=\"button\" role=\"menuitem\" class=\"menu-btn theme-btn\" disabled title=\"只读 standby:主题偏好写入已禁用\">");
    b.text(f.SystemThemeLabel);
    b("主题</button>");
  } else {
    b("<form method=\"post\" action=\"/ui/v2/prefs/theme\" class=\"menu-form\">");
    csrfField(b, f.CSRF);
    b("<button type=\"submit\" role=\"menuitem\" class=\"menu-btn theme-btn\" title=\"切换到下一个主题\">");
    b.text(f.SystemThemeLabel);
    b("主题</button></form>");
  }
  b("<form method=\"post\" action=\"/ui/logout\" class=\"menu-form\">");
  csrfField(b, f.CSRF);
  b("<button type=\"submit\" role=\"menuitem\" class=\"menu-btn logout-btn\">登出</button></form></div></details></div></aside>");
}

// Leaves body, the shell element and main open for the page's own content. footer closes them, so
// the two must be called as a pair, with the content in between.
void header(html::Builder& b, const baseData& f) {
  b("<!DOCTYPE html><html lang=\"zh\"");
  // For "auto" or an unset theme the attribute is left out instead of being written with that
  // value.
  if (!f.SystemTheme.empty() && f.SystemTheme != "auto") b.attr("data-theme", f.SystemTheme);
  b("><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>velta 控制台</title>"
    "<link rel=\"preload\" href=\"/ui/static/v2/fonts/inter-latin-400-normal.woff2\" as=\"font\" type=\"font/woff2\" "
    "crossorigin>"
    "<link rel=\"preload\" href=\"/ui/static/v2/fonts/jetbrains-mono-latin-400-normal.woff2\" as=\"font\" "
    "type=\"font/woff2\" crossorigin>"
    "<link rel=\"stylesheet\" href=\"/ui/static/v2/app.css\">");
  // The page key doubles as the file name: "exit" loads pages/exit.css. A key added to kPageStyles
  // therefore needs a style sheet of the same name.
  if (listed(kPageStyles, f.Active)) {
    b("<link rel=\"stylesheet\"");
    b.url("href", html::Url("/ui/static/v2/pages/").seg(f.Active + ".css"));
    b(">");
  }
  // The polling gate must be in place before any poll starts.
  b("<script src=\"/ui/static/v2/htmx.min.js\"></script><script src=\"/ui/static/v2/poll-gate.js\"></script>"
    "</head><body");
  b.attr("class", f.Active);
  // The token is placed on body twice: here for scripts to read, and below in hx-headers. htmx
  // lets descendants inherit that attribute, so requests started inside the page carry the
  // X-CSRF-Token header. Plain forms send the hidden field from csrfField instead.
  b.attr("data-csrf", f.CSRF);
  b.json_attr("hx-headers", [&](base::json::Writer& j) {
    j.Object([&] { j.Key("X-CSRF-Token").String(f.CSRF.RevealInto(b)); });
  });
  b("><div");
  // Collapsed or not is decided on the server, so the sidebar has its right width from the first
  // paint.
  b.attr("class", f.NavCollapsed ? "shell collapsed" : "shell");
  b("><button type=\"button\" class=\"nav-burger\" data-drawer-open aria-controls=\"sidebar\" "
    "aria-label=\"打开导航\">☰</button>");
  sidebar(b, f);
  b("<main class=\"content\" id=\"content\">");
  if (f.IsReadOnly) {
    b("<div class=\"ro-banner\" role=\"note\">⚠ 此 coord 为只读 standby —— 设备控制、策略、IP 等写操作已禁用。</div>");
  }
}

// Closes what header left open, then writes the shared overlays, the dialogs and the scripts. The
// dialogs depend on the viewer's capabilities, so f should be the same data header was given.
void footer(html::Builder& b, const baseData& f) {
  // The overlay host sits outside the content and so outside every swap
  // target: fragment swaps and polls never replace it.
  b("</main></div>"
    "<div class=\"overlay-host\" id=\"overlay-host\">"
    "<div class=\"rowmenu-mask\" id=\"rowmenu-mask\" hidden></div>"
    "<div class=\"rowmenu-pop\" id=\"rowmenu-pop\" role=\"group\" aria-label=\"更多操作\" hidden></div>"
    "<aside class=\"drawer\" id=\"device-drawer\" aria-label=\"设备详情\" hidden></aside>"
    "<div class=\"bulkbar\" id=\"bulkbar\" hidden></div>"
    "<div class=\"toast\" id=\"toast\" role=\"status\" aria-live=\"polite\" hidden></div>"
    "<dialog class=\"dlg\" id=\"confirm-dialog\"><h2 class=\"dlg-title\"></h2><div class=\"dlg-body\"></div>"
    "<div class=\"dlg-actions\"><button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
    "<button type=\"button\" class=\"btn primary\" data-dlg-ok>确认</button></div></dialog>");
  // The shared client script fills, opens and submits the two device
  // dialogs; its error slot is the element marked data-dlg-err.
  if (f.Can("vip.reclaim@global")) {
    // The host name and current address are empty slots here, as one dialog serves every device on
    // the page.
    b("<dialog class=\"dlg\" id=\"ip-dialog\"><h2 class=\"dlg-title\">改 <span data-dlg-host></span> 的 IP</h2>"
      "<p class=\"dlg-cur\">当前 <code data-dlg-cur></code></p>"
      "<input name=\"vip\" type=\"text\" autocomplete=\"off\" spellcheck=\"false\" placeholder=\"新 IP 如 10.168.0.50\">"
      "<p class=\"hint\">确认后该设备下次 sync 自动换地址;IPv6 按新 IP 自动推导。</p>"
      "<p class=\"err\" data-dlg-err data-err-slot hidden></p>"
      "<div class=\"dlg-actions\"><button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
      "<button type=\"button\" class=\"btn primary\" data-dlg-ok>确认修改</button></div></dialog>");
  }
  // Either scope is enough: a viewer who may rename only their own devices gets the same dialog as
  // one who may rename all. The browser counts maxlength in UTF-16 units, so a character outside
  // the basic plane, such as many emoji, uses two of the 128.
  if (f.Can("device.rename@all") || f.Can("device.rename@self")) {
    b("<dialog class=\"dlg\" id=\"note-dialog\"><h2 class=\"dlg-title\">备注 <span data-dlg-host></span></h2>"
      "<input name=\"note\" type=\"text\" maxlength=\"128\" autocomplete=\"off\" placeholder=\"如:客厅的小电视\">"
      "<p class=\"hint\">最多 128 字,仅你可见。</p>"
      "<p class=\"err\" data-dlg-err data-err-slot hidden></p>"
      "<div class=\"dlg-actions\"><button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
      "<button type=\"button\" class=\"btn primary\" data-dlg-ok>保存</button></div></dialog>");
  }
  // Both scripts are plain ones without async or defer, so app.js has run before the page's own
  // script starts, and all markup above is already parsed.
  b("</div><script src=\"/ui/static/v2/app.js\"></script>");
  if (listed(kPageScripts, f.Active)) {
    b("<script");
    // Page scripts sit directly under v2, unlike the style sheets under pages: "shares" loads
    // /ui/static/v2/shares.js.
    b.url("src", html::Url("/ui/static/v2/").seg(f.Active + ".js"));
    b("></script>");
  }
  b("</body></html>\n");
}

// Writes an attribute, not an element, so it must be called while a start tag is still open. htmx
// adds the hx-vals object to the request, so a poll or swap keeps the chosen account; an empty
// choice is sent as an empty account. The limit of one account matches account_filter: without a
// picker there is no choice to carry.
void account_include(html::Builder& b, const std::vector<accountOpt>& opts, std::string_view applied) {
  if (opts.size() <= 1) return;
  b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key("account").String(applied); }); });
}

// With no or one account there is nothing to choose, so nothing is written. The form has no action
// and submits to the current page, where a GET replaces the whole query with the account alone. If
// applied matches no option, the browser shows the first one, "全部账号".
void account_filter(html::Builder& b, const std::vector<accountOpt>& opts, std::string_view applied) {
  if (opts.size() <= 1) return;
  b("<form method=\"get\" class=\"acct-filter\"><select name=\"account\" aria-label=\"账号\">"
    "<option value=\"\">全部账号</option>");
  account_options(b, opts, applied);
  b("</select><button type=\"submit\" class=\"btn\">筛选</button></form>");
}

// These drawings are filled shapes, so the start tag is written here rather than by svgOpen, which
// turns filling off.
void icon_os(html::Builder& b, std::string_view kind) {
  b("<svg class=\"icon icon-os\" viewBox=\"0 0 16 16\" width=\"16\" height=\"16\" aria-hidden=\"true\" "
    "focusable=\"false\">");
  // mac and ios share one shape, and ios adds a small bar below it. Any other kind apart from win,
  // including an empty one, gets the last drawing.
  if (kind == "mac" || kind == "ios") {
    b("<path fill=\"currentColor\" d=\"M11 8.4c0-1.5 1.2-2.2 1.3-2.3-.7-1-1.8-1.2-2.2-1.2-.9-.1-1.8.6-2.3.6-.5 0-1.2-.5-2-.5"
      "C4.7 5 3.7 5.6 3.2 6.6c-1.1 1.9-.3 4.6.8 6.1.5.7 1.1 1.6 1.9 1.5.8 0 1-.5 2-.5s1.2.5 2 .5c.8 0 1.3-.8 1.8-1.5.6-.8.8"
      "-1.6.8-1.7 0 0-1.5-.6-1.5-2.6zM9.6 3.9c.4-.5.7-1.2.6-1.9-.6 0-1.3.4-1.8.9-.4.4-.7 1.1-.6 1.8.7.1 1.4-.3 1.8-.8z\"/>");
    if (kind == "ios") b("<rect x=\"5.5\" y=\"14.6\" width=\"5\" height=\"1\" rx=\".5\" fill=\"currentColor\"/>");
  } else if (kind == "win") {
    b("<path fill=\"currentColor\" d=\"M1 2.8 6.7 2v5.5H1zm6.4-.9L15 1v6.5H7.4zM1 8.3h5.7v5.6L1 13.1zm6.4 0H15V15l-7.6-1z\"/>");
  } else {
    b("<path fill=\"currentColor\" d=\"M8 1c-1.7 0-2.6 1.5-2.6 3.4 0 1 .2 1.6-.5 2.7C4 8.4 3 9.9 3.3 11.3c.2.8.9.9 1.3 1.3"
      ".6.6.4 2.4 3.4 2.4s2.8-1.8 3.4-2.4c.4-.4 1.1-.5 1.3-1.3.3-1.4-.7-2.9-1.6-4.2-.7-1.1-.5-1.7-.5-2.7C10.6 2.5 9.7 1 8 1z\"/>");
  }
  b("</svg>");
}

void icon_refresh(html::Builder& b) {
  svgOpen(b, "icon icon-refresh");
  b("<path d=\"M13.5 8a5.5 5.5 0 1 1-1.6-3.9\"/><path d=\"M13.5 2.5v3h-3\"/></svg>");
}

void icon_servers(html::Builder& b) {
  svgOpen(b, "icon icon-servers");
  // The last path draws two lines only 0.01 long. The round line caps set by svgOpen turn them
  // into visible dots, one in each box.
  b("<rect x=\"2\" y=\"2.5\" width=\"12\" height=\"4.5\" rx=\"1\"></rect>"
    "<rect x=\"2\" y=\"9\" width=\"12\" height=\"4.5\" rx=\"1\"></rect>"
    "<path d=\"M4.5 4.75h.01M4.5 11.25h.01\"></path></svg>");
}

void icon_x(html::Builder& b) {
  svgOpen(b, "icon icon-x");
  b("<path d=\"M4 4l8 8M12 4l-8 8\"></path></svg>");
}

void icon_pen(html::Builder& b) {
  svgOpen(b, "icon icon-pen");
  b("<path d=\"M10.5 2.5l3 3L6 13H3v-3z\"/><path d=\"M9 4l3 3\"/></svg>");
}

void icon_check(html::Builder& b) {
  svgOpen(b, "icon icon-check");
  b("<path d=\"M3 8.5l3.2 3L13 4.5\"></path></svg>");
}

void icon_clock(html::Builder& b) {
  svgOpen(b, "icon icon-clock");
  b("<circle cx=\"8\" cy=\"8.5\" r=\"5.5\"></circle><path d=\"M8 5.5v3l2 1.5M6.5 1.5h3\"></path></svg>");
}

void icon_monitor(html::Builder& b) {
  svgOpen(b, "icon icon-monitor");
  b("<rect x=\"1.5\" y=\"2.5\" width=\"13\" height=\"8.5\" rx=\"1\"></rect><path d=\"M5.5 14h5M8 11v3\"></path></svg>");
}

void icon_globe(html::Builder& b) {
  svgOpen(b, "icon icon-globe");
  b("<circle cx=\"8\" cy=\"8\" r=\"6.5\"></circle><path d=\"M1.5 8h13M8 1.5c2 2 2.6 4.2 2.6 6.5S10 12.5 8 14.5"
    "M8 1.5C6 3.5 5.4 5.7 5.4 8S6 12.5 8 14.5\"></path></svg>");
}

void icon_palette(html::Builder& b) {
  // The three very short lines at the end become dots through the round caps, as in icon_servers.
  svgOpen(b, "icon icon-palette");
  b("<path d=\"M8 1.5a6.5 6.5 0 1 0 0 13c1 0 1.5-.6 1.5-1.3 0-1-.9-1.2-.9-2 0-.7.6-1.2 1.3-1.2h1.6a3 3 0 0 0 3-3"
    "C14.5 4 11.6 1.5 8 1.5z\"></path><path d=\"M4.8 7.2h.01M6.6 4.6h.01M9.6 4.6h.01\"></path></svg>");
}

// Swaps one leading mark for its line icon and writes the rest as text: "✅成功" becomes the check
// icon and "成功". A mark further on, or a second one after the first, stays in the text, and text
// without a mark is written unchanged.
void glyph_text(html::Builder& b, std::string_view text) {
  static constexpr std::string_view kCheck = "✅", kCross = "❌", kClock = "⏱";
  std::string_view rest = text;
  if (rest.starts_with(kCheck)) {
    icon_check(b);
    // The size is in bytes, which fits because the prefix was matched byte for byte.
    rest.remove_prefix(kCheck.size());
  } else if (rest.starts_with(kCross)) {
    icon_x(b);
    rest.remove_prefix(kCross.size());
  } else if (rest.starts_with(kClock)) {
    icon_clock(b);
    rest.remove_prefix(kClock.size());
  }
  b.text(rest);
}

// Goes through glyph_text, so the icons here stay the same as those shown for single results.
void outcomeMarks(html::Builder& b) {
  glyph_text(b, "✅成功");
  b(" / ");
  glyph_text(b, "❌失败");
  b(" / ");
  glyph_text(b, "⏱超时");
}

}  // namespace webui::templates
