// "devices": the console's landing page, the list of every device the
// viewer may see — a table on wide screens, a card stream on narrow ones —
// with its controls form (account, search, filter), the filter chips, the
// bulk bar's body, the per-device menu and the drawer's panel. The shared
// client script drives the refreshes, the selection, the menu popover and
// the drawer through the marks written here (data-dev-id and its
// neighbours, dev-tick, data-bulk, data-removes, vip-edit, note-edit).
#include "internal/webui/devices/templates/devices.h"

#include <string>
#include <string_view>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/account_options.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Writes the devices list as HTML: the whole page, the refresh fragment, a single row or card, the
// per-device menu and the drawer's panel. devices builds the page around devices_table, which
// draws each device twice, as a row and as a card, from the same small helpers; devices_fragment
// sends the table again with a new count and new chips. Nothing is kept between calls, since all
// input comes from the data structs. The element ids written here, such as devices-table and
// dev-list, are the targets of the hx- attributes written elsewhere in the file, so both must
// change together.
std::string nameOf(const deviceView& v) { return devname(v.Hostname, v.Note); }

// The separator goes in only once there is text before it, so "a" and "b" with ", " give "a, b"
// and an empty list gives an empty string. An empty first item leaves no separator behind: "" and
// "b" give "b".
std::string joined(const std::vector<std::string>& xs, std::string_view sep) {
  std::string out;
  for (const auto& x : xs) {
    if (!out.empty()) out += sep;
    out += x;
  }
  return out;
}

// Looks up with find, so an unknown account gives an empty view and adds nothing to the map. The
// view points into d.AccountEmail and must not outlive d.
std::string_view emailOf(const devicesData& d, const std::string& account) {
  auto it = d.AccountEmail.find(account);
  return it == d.AccountEmail.end() ? std::string_view() : std::string_view(it->second);
}

// Sets the data-may-delete mark. It follows the same limits as the menu's recoverable delete,
// where shared devices are already ruled out by the early return.
bool mayDelete(const deviceView& v) { return v.CanDelete && !v.Shared && !v.IsSelf; }

// The marks the client reads on a row or a card.
void deviceMarks(html::Builder& b, const deviceView& v) {
  // The caller has opened a start tag and not yet closed it. The flags below are bare attributes,
  // so false is told by the attribute's absence, never by a "false" value.
  b.attr("data-dev-id", v.ID);
  b.attr("data-name", nameOf(v));
  if (v.Online) b(" data-online");
  if (v.IsSelf) b(" data-self");
  if (v.Shared) b(" data-shared");
  if (v.Suspended) b(" data-suspended");
  if (mayDelete(v)) b(" data-may-delete");
}

// A device has two of these boxes with the same value, one in its row and one in its card, so a
// selection has to be counted by value and not by element.
void tick(html::Builder& b, const deviceView& v) {
  b("<input type=\"checkbox\" class=\"dev-tick\"");
  b.attr("value", v.ID);
  b.attr("aria-label", "选择 " + nameOf(v));
  b(">");
}

void noteEdit(html::Builder& b, const devicesData& d, const deviceView& v) {
  // Either rename capability is enough, but a device shared in from another account never gets the
  // pen.
  if (v.Shared || !(d.Can("device.rename@all") || d.Can("device.rename@self"))) return;
  b("<button type=\"button\" class=\"icon-btn note-edit\" title=\"编辑备注\"");
  b.attr("data-id", v.ID);
  b.attr("data-host", nameOf(v));
  b.attr("data-note", v.Note);
  // The address to post to travels with the button, from the page data, so the same markup serves
  // whichever base the viewer was given.
  b.attr("data-note-base", d.NoteURLBase);
  b("><svg class=\"icon icon-pen\" width=\"16\" height=\"16\" aria-hidden=\"true\" focusable=\"false\">"
    "<use href=\"#i-pen\"></use></svg></button>");
}

bool mayChangeVIP(const devicesData& d, const deviceView& v) {
  return d.Can("vip.reclaim@global") && !v.IsSelf && !v.Suspended && !v.Shared;
}

// The button carries VirtualIP, the assigned address, even while the page still shows AppliedVIP
// because a change is pending. Only the panel asks for the long label.
void vipEdit(html::Builder& b, const devicesData& d, const deviceView& v, bool longLabel) {
  if (!mayChangeVIP(d, v)) return;
  b("<button type=\"button\" class=\"link-btn vip-edit\" title=\"改 IP\"");
  b.attr("data-id", v.ID);
  b.attr("data-host", nameOf(v));
  b.attr("data-vip", v.VirtualIP);
  b(">");
  b.text(longLabel ? "改 IP" : "改");
  b("</button>");
}

// Any other mode gives an empty view. The card's figures and the panel turn that into a dash,
// while the card's compact line leaves the link out.
std::string_view linkText(const deviceView& v) {
  if (v.LinkMode == "direct") return "直连";
  if (v.LinkMode == "relay") return "中继";
  return "";
}

// The fixed public endpoint's badge, when one is declared.
void endpointBadge(html::Builder& b, const deviceView& v) {
  if (v.PublicEndpoint.empty()) return;
  std::string title = "固定公网端点 " + v.PublicEndpoint;
  std::string_view cls = "badge";
  std::string_view label = "固定";
  // A mismatch adds the measured exit address to the title and raises the badge to danger. Stale
  // means there is no recent measurement to compare with, so it only warns. Each case replaces the
  // label too, so the state can be read without the colour.
  if (v.CrossCheck == "mismatch") {
    title += " — 实测出口是 " + v.CrossCheckIP + ",声明可能已失效";
    cls = "badge danger";
    label = "固定!";
  } else if (v.CrossCheck == "stale") {
    title += " — 近期无实测数据,无法核对";
    cls = "badge warn";
    label = "固定?";
  } else {
    title += " — 与实测出口一致";
  }
  b("<span");
  b.attr("class", cls);
  b.attr("title", title);
  b(">");
  b.text(label);
  b("</span>");
}

// A device with an upgrade under way is never offered a second one. upgradeCell reaches its button
// under these same three conditions through its early returns, so the two must change together, or
// a button would be left without its question and target.
bool offersUpgrade(const deviceView& v) {
  return v.UpgradeLifecycle.empty() && v.Upgradable && v.UpgradeTriggerable;
}

// Inside the start tag of a row or card that offers the one-click upgrade:
// the question, target and swap its buttons inherit (a card has two), so
// the answer replaces the whole row or card.
void upgradeHolder(html::Builder& b, const devicesData& d, const deviceView& v) {
  if (!offersUpgrade(v)) return;
  // In htmx an inherited target of "this" means the element that carries the attribute, here the
  // tr or article, and not the button that was clicked.
  b(" hx-target=\"this\" hx-swap=\"outerHTML\"");
  b.attr("hx-confirm", "升级 " + nameOf(v) + " 到最新版 " + d.LatestVersion + "?(加入串行升级队列)");
  b(" data-cf-title=\"升级\" data-cf-ok=\"升级\"");
}

// The upgrade column: the running upgrade's badge, else the one-click
// button (its holder gives the rest), else a plain badge.
void upgradeCell(html::Builder& b, const devicesData& d, const deviceView& v, bool card) {
  // The order of the checks decides what shows: a lifecycle wins over everything, then a device
  // that is not upgradable shows nothing, then one that can't be triggered from here gets a badge
  // naming the latest version, and only the rest get the button.
  if (!v.UpgradeLifecycle.empty()) {
    b("<span");
    b.attr("class", "badge " + v.UpgradeBadgeClass);
    b.attr("title", v.UpgradeBadgeTitle);
    b(">");
    glyph_text(b, v.UpgradeBadgeLabel);
    b("</span>");
    return;
  }
  if (!v.Upgradable) return;
  if (!v.UpgradeTriggerable) {
    b("<span class=\"badge warn\"");
    b.attr("title", "最新 " + d.LatestVersion);
    b(">可升级</span>");
    return;
  }
  b("<button type=\"button\" class=\"btn sm upgrade-btn\"");
  b.url("hx-post", html::Url("/ui/devices/").seg(v.ID).path("/control"));
  // Tells the handler which shape the button sits in. The answer replaces the holder by outerHTML,
  // so a row has to come back as a tr and a card as an article.
  b.json_attr("hx-vals", [&](base::json::Writer& j) {
    j.Object([&] {
      j.Key("action").String("trigger_upgrade");
      j.Key("layout").String(card ? "card" : "row");
    });
  });
  b(">可升级</button>");
}

// The operating system's icon by reference to the page's sprite, which
// also holds the note pen (the list would otherwise carry their paths
// twice per device).
void osIcon(html::Builder& b, const deviceView& v) {
  // Any kind other than the three tested falls through to the linux symbol, so each device gets an
  // icon. The fragment names must match the symbol ids in osSprite.
  const std::string kind = oskind(v.OS);
  b("<svg class=\"icon icon-os\" width=\"16\" height=\"16\" aria-hidden=\"true\" focusable=\"false\"><use");
  if (kind == "mac") {
    b.url("href", html::Url("#os-mac"));
  } else if (kind == "ios") {
    b.url("href", html::Url("#os-ios"));
  } else if (kind == "win") {
    b.url("href", html::Url("#os-win"));
  } else {
    b.url("href", html::Url("#os-linux"));
  }
  b("></use></svg>");
}

// The symbols that osIcon and noteEdit point at with "use". Only the full page writes them,
// outside the part that refreshes replace, so a row, card or fragment sent alone relies on a page
// that already has them. The panel draws its system icon directly, but its note pen still needs
// i-pen.
void osSprite(html::Builder& b) {
  b("<svg class=\"os-sprite\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\">"
    "<symbol id=\"os-mac\" viewBox=\"0 0 16 16\">");
  icon_os(b, "mac");
  b("</symbol><symbol id=\"os-ios\" viewBox=\"0 0 16 16\">");
  icon_os(b, "ios");
  b("</symbol><symbol id=\"os-win\" viewBox=\"0 0 16 16\">");
  icon_os(b, "win");
  b("</symbol><symbol id=\"os-linux\" viewBox=\"0 0 16 16\">");
  icon_os(b, "linux");
  b("</symbol><symbol id=\"i-pen\" viewBox=\"0 0 16 16\">");
  icon_pen(b);
  b("</symbol></svg>");
}

void versionText(html::Builder& b, const deviceView& v) {
  b("<span");
  b.attr("class", v.Upgradable ? "mono ver warn" : "mono ver");
  b(">");
  b.text(v.Version.empty() ? std::string("—") : v.Version);
  b("</span>");
}

void tagsOf(html::Builder& b, const deviceView& v) {
  // The dash fills the table's cell. The card tests Tags first and leaves the block out, so it
  // never shows this dash.
  if (v.Tags.empty()) {
    b("<span class=\"muted\">—</span>");
    return;
  }
  for (const auto& t : v.Tags) {
    b("<span class=\"tag\">");
    b.text(t);
    b("</span>");
  }
}

void lanOf(html::Builder& b, const deviceView& v) {
  // The detailed list wins and the plain one is only a fallback; the two are never mixed, so an
  // address present in both is not shown twice.
  if (!v.LocalEndpointsInfo.empty()) {
    for (const auto& e : v.LocalEndpointsInfo) {
      b("<div class=\"mono\">");
      b.text(e.Addr);
      if (!e.Kind.empty()) {
        b(" <span class=\"muted\">(");
        b.text(e.Kind);
        b(")</span>");
      }
      b("</div>");
    }
  } else if (!v.LocalEndpoints.empty()) {
    for (const auto& e : v.LocalEndpoints) {
      b("<div class=\"mono\">");
      b.text(e);
      b("</div>");
    }
  } else {
    b("<span class=\"muted\">—</span>");
  }
}

// While a change is pending this is the address already applied, not the new one. With AppliedVIP
// A and VirtualIP B the row and the panel show A and add B as waiting to sync; the card shows A
// alone. The result is a reference into v, so it lives no longer than v.
const std::string& shownVIP(const deviceView& v) { return v.VIPPending ? v.AppliedVIP : v.VirtualIP; }

// One menu entry that posts (or deletes); the menu declares its swap.
struct menuAction {
  // devices_menu fills this struct with designated initializers, which must follow the order of
  // declaration; moving a field breaks those calls. A field left out keeps its default: a POST
  // with no form value, not marked dangerous, and the device stays listed.
  std::string_view label;
  bool del = false;  // DELETE instead of POST
  html::Url url;
  // These are views, like label, and are given string literals. Texts built from the device's name
  // are std::string instead, so that they live until menuItem has written them.
  std::string_view key, value;  // the one form value, when key is set
  std::string question, title, ok;
  bool danger = false;
  std::string toast;
  bool removes = false;  // the action takes the device off the list
};

// Writes one button whose request, question, toast and removal mark all come from the action. It
// sets no swap or target of its own, so it has to stand inside the menu's div.
void menuItem(html::Builder& b, const deviceView& v, const menuAction& a) {
  b("<button type=\"button\"");
  b.attr("class", a.danger ? "menu-item danger" : "menu-item");
  if (a.del) {
    b.url("hx-delete", a.url);
  } else {
    b.url("hx-post", a.url);
  }
  // Without a key no hx-vals is written, so kick, suspend and delete are told apart by their path
  // and method alone. With "enabled" and "true" the button sends {"enabled":"true"}, a string and
  // not a JSON boolean.
  if (!a.key.empty()) {
    b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key(a.key).String(a.value); }); });
  }
  b.attr("hx-confirm", a.question);
  b.attr("data-cf-title", a.title);
  b.attr("data-cf-ok", a.ok);
  if (a.danger) b(" data-cf-danger");
  b.attr("data-toast", a.toast);
  if (a.removes) b.attr("data-removes", v.ID);
  b(">");
  b.text(a.label);
  b("</button>");
}

// The ID goes in as a path segment of its own, between fixed parts: ID d1 with "/exit-node" gives
// /ui/devices/d1/exit-node.
html::Url deviceURL(const deviceView& v, html::UrlLit rest) { return html::Url("/ui/devices/").seg(v.ID).path(rest); }
// The permanent delete has nothing after the ID, so devices_menu builds that URL itself.
html::Url adminURL(const deviceView& v, html::UrlLit rest) {
  return html::Url("/ui/admin/devices/").seg(v.ID).path(rest);
}

// The key is both the mark for the client and the value compared with d.Filter, so it must be
// spelled as the filter field of the controls form sends it.
void chip(html::Builder& b, const devicesV2Data& d, std::string_view key, std::string_view label, int n) {
  b("<button type=\"button\"");
  b.attr("class", d.Filter == key ? "chip on" : "chip");
  b.attr("data-filter", key);
  if (d.Filter == key) b(" aria-pressed=\"true\"");
  b(">");
  b.text(label);
  b(" <span class=\"chip-n\">");
  b.text(n);
  b("</span></button>");
}

void countLine(html::Builder& b, const devicesV2Data& d, bool oob) {
  b("<span class=\"dev-count\" id=\"devices-count\"");
  // htmx takes an element marked this way out of the answer and puts it in place of the one with
  // the same id. On a first draw the mark is not wanted, as the element is already where it
  // belongs.
  if (oob) b(" hx-swap-oob=\"true\"");
  b(">");
  // These numbers come from Shown, as do the card groups' headings, while the chips read Counts;
  // the two sets are separate fields and may differ.
  b.text(std::to_string(d.Shown.All) + " 台 · " + std::to_string(d.Shown.Online) + " 在线 · " +
         std::to_string(d.Shown.Offline) + " 离线");
  b("</span>");
}

void chips(html::Builder& b, const devicesV2Data& d, bool oob) {
  b("<div class=\"chips\" id=\"devices-chips\" role=\"group\" aria-label=\"状态筛选\"");
  if (oob) b(" hx-swap-oob=\"true\"");
  b(">");
  chip(b, d, "all", "全部", d.Counts.All);
  chip(b, d, "online", "在线", d.Counts.Online);
  chip(b, d, "offline", "离线", d.Counts.Offline);
  chip(b, d, "exit", "出口候选", d.Counts.Exit);
  // The one chip that depends on its count: with no suspended devices it is left out, where the
  // others stay and show 0.
  if (d.Counts.Suspended > 0) chip(b, d, "suspended", "已拉黑", d.Counts.Suspended);
  b("</div>");
}

// The owner's e-mail under the name: for a fleet viewer looking at every account.
void ownerLine(html::Builder& b, const devicesData& d, const deviceView& v) {
  // Once a single account is selected each line would name the same owner, so the line appears
  // only in the view of all accounts.
  if (!d.Can("device.view@all") || !d.SelectedAccount.empty()) return;
  b("<div class=\"sub\">");
  b.text(emailOf(d, v.AccountID));
  b("</div>");
}

void sharedOutLine(html::Builder& b, const deviceView& v) {
  if (v.SharedOutTo.empty()) return;
  b("<div class=\"sub\">共享给 ");
  b.text(joined(v.SharedOutTo, ", "));
  b("</div>");
}

// A device's name and the badges beside it, in its row and its card.
void nameBadges(html::Builder& b, const deviceView& v) {
  b("<span class=\"name\">");
  b.text(nameOf(v));
  b("</span>");
  if (v.IsSelf) b("<span class=\"self\">· 本机</span>");
  if (v.IsManagementServer) b("<span class=\"badge accent\" title=\"跨账号管理服务器\">hub</span>");
  if (v.Suspended) b("<span class=\"badge danger\">已拉黑</span>");
  if (v.Shared) {
    b("<span class=\"badge\"");
    b.attr("title", "共享自 " + v.SharedFromEmail);
    b(">共享</span>");
  }
}

// The lines under a device's name: host name and note, owner, shares out.
void underName(html::Builder& b, const devicesData& d, const deviceView& v) {
  // The second line is computed once and skipped when empty, so no blank div is left. The owner
  // and share lines below make the same kind of test themselves.
  if (const std::string sub = devsub(v.Hostname, v.Note); !sub.empty()) {
    b("<div class=\"sub mono\">");
    b.text(sub);
    b("</div>");
  }
  ownerLine(b, d, v);
  sharedOutLine(b, v);
}

}  // namespace

void shared_no_routes_note(html::Builder& b, const deviceView& v) {
  // The test sits inside, so the menu and the panel can call this for a device without checking
  // first.
  if (!v.SharedNoRoutes) return;
  b("<p class=\"hint shared-note\">该共享未授权子网路由 —— 即使这台设备广播了已批准的网段，你也不会收到</p>");
}

// These draw the count and the chips as ordinary content. Only devices_fragment asks for the
// out-of-band form.
void devices_count(html::Builder& b, const devicesV2Data& d) { countLine(b, d, false); }
void devices_chips(html::Builder& b, const devicesV2Data& d) { chips(b, d, false); }

// Used in two places: devices_row puts it in an inert template and device_panel writes it live
// into the footer. Root and Dev are dereferenced without a test, so both must be set.
void devices_menu(html::Builder& b, const v2Ctx& c) {
  const devicesV2Data& d = *c.Root;
  const deviceView& v = *c.Dev;
  const std::string name = nameOf(v);
  // Every item is answered with no content: the swap is declared once.
  b("<div class=\"menu\" hx-swap=\"none\">");
  // A shared device is read-only, and this branch closes the menu and returns. That is why none of
  // the conditions further down test Shared.
  if (v.Shared) {
    b("<div class=\"menu-note\">只读 · 共享自 ");
    b.text(v.SharedFromEmail);
    b("</div>");
    shared_no_routes_note(b, v);
    b("</div>");
    return;
  }
  // These flags are worked out first because each group's heading comes before its items. A new
  // item needs its condition added to its group's flag, or it stays hidden when it is the only
  // one.
  const bool ownerOwn = v.IsOwnDevice && d.ViewerIsOwner;
  const bool settings = v.CanExitNode || v.CanKeyExpiry || ownerOwn;
  const bool force = d.Can("device.force@all");
  const bool danger = force || v.CanDelete;
  if (settings) {
    b("<div class=\"menu-group\">设备设置</div>");
    if (v.CanExitNode) {
      // "on" is the present state and the item offers the opposite: for a device that is an exit
      // node the label says cancel and the value sent is "false".
      const bool on = v.IsExitNode;
      menuItem(b, v,
               {.label = on ? "取消出口候选" : "设为出口候选",
                .url = deviceURL(v, "/exit-node"),
                .key = "enabled",
                .value = on ? "false" : "true",
                .question = on ? "取消 " + name + " 作为出口候选?" : "将 " + name + " 设为出口候选?",
                .title = on ? "取消出口候选" : "设为出口候选",
                .ok = "确认",
                .toast = name + (on ? " 已取消出口候选" : " 已设为出口候选")});
    }
    if (v.CanKeyExpiry) {
      // The sense is reversed here, because the field says that expiry is disabled. For a
      // long-lived device "on" is true, so the item sends disabled=false, which brings expiry
      // back.
      const bool on = v.KeyExpiryDisabled;
      menuItem(b, v,
               {.label = on ? "恢复密钥过期" : "长效登录",
                .url = deviceURL(v, "/key-expiry"),
                .key = "disabled",
                .value = on ? "false" : "true",
                .question = on ? "恢复 " + name + " 的密钥定期过期?" : "为 " + name + " 启用长效登录(密钥不过期)?",
                .title = on ? "恢复密钥过期" : "长效登录",
                .ok = "确认",
                .toast = name + (on ? " 已恢复密钥过期" : " 已启用长效登录")});
    }
    if (ownerOwn) {
      const bool on = v.IsManagementServer;
      menuItem(b, v,
               {.label = on ? "取消管理服务器" : "设为管理服务器",
                .url = deviceURL(v, "/management-server"),
                .key = "enabled",
                .value = on ? "false" : "true",
                .question = on ? "取消 " + name + " 作为管理服务器?将失去跨账号可达。"
                               : "把 " + name + " 设为管理服务器?将可跨账号 reach 所有账户设备。",
                .title = on ? "取消管理服务器" : "设为管理服务器",
                .ok = "确认",
                .toast = name + (on ? " 已取消管理服务器" : " 已设为管理服务器")});
    }
  }
  if (d.Can("device.endpoint@all")) {
    b("<div class=\"menu-group\">固定公网端点</div><form class=\"menu-ep\"");
    // The form posts by itself, without menuItem, and so has no question. It still takes
    // hx-swap="none" from the menu's div. The field starts with the present endpoint, and its hint
    // says that an empty one withdraws it.
    b.url("hx-post", deviceURL(v, "/public-endpoint"));
    b.attr("data-toast", name + " 固定公网端点已更新");
    b("><input name=\"endpoint\" type=\"text\" autocomplete=\"off\" spellcheck=\"false\" "
      "placeholder=\"IP 或 IP:端口(留空撤销)\"");
    b.attr("value", v.PublicEndpoint);
    b("><button type=\"submit\" class=\"btn sm\">保存</button></form>");
    if (v.CrossCheck == "mismatch") {
      b("<p class=\"menu-warn danger\">⚠ 实测出口 ");
      b.text(v.CrossCheckIP);
      b(" 与声明不一致</p>");
    } else if (v.CrossCheck == "stale") {
      b("<p class=\"menu-warn\">近期无实测数据,当前无法核对</p>");
    }
  }
  if (danger) {
    b("<div class=\"menu-group\">危险操作</div>");
    if (v.IsSelf) b("<p class=\"menu-note\">本机 — 不能踢下线、拉黑或删除</p>");
    // Copied out of the view into a string so that it can be joined with + into the questions
    // below.
    const std::string email(emailOf(d, v.AccountID));
    if (force && !v.IsSelf) {
      menuItem(b, v,
               {.label = "踢下线", .url = adminURL(v, "/kick"), .question = "踢下线 " + name + "?该设备需重新登录。",
                .title = "踢下线", .ok = "踢下线", .toast = name + " 已踢下线", .removes = true});
    }
    // Unlike kick and suspend, this has no IsSelf test, so a suspended device can be released even
    // when it is the viewer's own. The tests on Suspended here and below exclude each other, so at
    // most one of the two items shows.
    if (force && v.Suspended) {
      menuItem(b, v,
               {.label = "取消拉黑", .url = adminURL(v, "/unsuspend"), .question = "取消拉黑 " + name + "?",
                .title = "取消拉黑", .ok = "取消拉黑", .toast = name + " 已取消拉黑"});
    }
    if (force && !v.Suspended && !v.IsSelf) {
      menuItem(b, v,
               {.label = "拉黑", .url = adminURL(v, "/suspend"),
                .question = "拉黑账号 " + email + " 的设备 " + name + "?", .title = "拉黑设备", .ok = "拉黑",
                .toast = name + " 已拉黑"});
    }
    // This is the recoverable delete on the viewer's own path. The next item sends a real DELETE
    // to the admin path, and its question names the account because the device may belong to
    // someone else.
    if (v.CanDelete && !v.IsSelf) {
      menuItem(b, v,
               {.label = "删除(可恢复)", .url = deviceURL(v, "/delete"), .question = "删除设备 " + name + "?此操作可恢复。",
                .title = "删除设备", .ok = "删除", .danger = true, .toast = name + " 已删除(可恢复)", .removes = true});
    }
    if (d.Can("device.delete@all") && !v.IsSelf) {
      menuItem(b, v,
               {.label = "彻底删除", .del = true, .url = html::Url("/ui/admin/devices/").seg(v.ID),
                .question = "彻底删除账号 " + email + " 的设备 " + name + "?物理删除 + 释放 IP,不可恢复!",
                .title = "彻底删除", .ok = "彻底删除", .danger = true, .toast = name + " 已彻底删除",
                .removes = true});
    }
  }
  if (!settings && !danger) b("<div class=\"menu-note\">无可用操作</div>");
  b("</div>");
}

// Writes nine cells in the order of the header in devices_table, so a new column has to be added
// in both. The marks and the upgrade attributes must be written before the first ">" closes the
// tr's start tag.
void devices_row(html::Builder& b, const v2Ctx& c) {
  const devicesV2Data& d = *c.Root;
  const deviceView& v = *c.Dev;
  b("<tr");
  b.attr("class", v.Online ? "dev-row on" : "dev-row off");
  deviceMarks(b, v);
  upgradeHolder(b, d, v);
  b("><td class=\"col-tick\">");
  tick(b, v);
  // 设备
  b("</td><td class=\"col-dev\"><div class=\"dev-name\">");
  osIcon(b, v);
  nameBadges(b, v);
  if (v.KeyExpiryDisabled) b("<span class=\"badge\" title=\"长效登录:密钥不过期\">长效</span>");
  endpointBadge(b, v);
  noteEdit(b, d, v);
  b("</div>");
  underName(b, d, v);
  // 状态
  b("</td><td class=\"col-state\"><span");
  b.attr("class", v.Online ? "dot on" : "dot off");
  b("></span>");
  b.text(v.Online ? "在线" : "离线");
  // The second line depends on the state: the operating system while online, the cumulative time
  // while offline, and nothing when an offline device has no such text.
  if (v.Online) {
    b("<div class=\"sub\">");
    b.text(v.OS);
    b("</div>");
  } else if (!v.CumulativeText.empty()) {
    b("<div class=\"sub\">累计 ");
    b.text(v.CumulativeText);
    b("</div>");
  }
  // VIP 地址
  b("</td><td class=\"col-vip\"><span class=\"mono\">");
  b.text(shownVIP(v));
  b("</span> ");
  vipEdit(b, d, v, false);
  if (v.VIPPending) {
    b("<div class=\"sub warn\">待同步 ");
    b.text(v.VirtualIP);
    b("</div>");
  }
  if (!v.VirtualIPv6.empty()) {
    b("<div class=\"sub mono\">");
    b.text(v.VirtualIPv6);
    b("</div>");
  }
  // The rates mean something only with a server link, so the whole line depends on it. The round
  // trip may still be missing, and its separator is written only together with it.
  if (v.HasServerLink) {
    b("<div class=\"sub mono\">↓");
    b.text(v.LinkRxRateText);
    b(" ↑");
    b.text(v.LinkTxRateText);
    if (!v.LinkRTTText.empty()) {
      b(" · ");
      b.text(v.LinkRTTText);
    }
    b("</div>");
  }
  // Endpoint · 中继
  b("</td><td class=\"col-ep\"><span class=\"mono\">");
  b.text(v.Endpoint.empty() ? std::string("—") : v.Endpoint);
  b("</span> <a class=\"link-sm\"");
  b.url("href", deviceURL(v, "/endpoints"));
  b(">历史</a>");
  if (!v.LinkMode.empty() || !v.HomeRegion.empty()) {
    b("<div class=\"sub\">");
    b.text(linkText(v));
    if (!v.HomeRegion.empty()) {
      b(" · relay: ");
      b.text(v.HomeRegion);
    }
    b("</div>");
  }
  // LAN, 标签, 版本
  b("</td><td class=\"col-lan\">");
  lanOf(b, v);
  b("</td><td class=\"col-tags\">");
  tagsOf(b, v);
  b("</td><td class=\"col-ver\">");
  versionText(b, v);
  b(" ");
  upgradeCell(b, d, v, false);
  b("</td><td class=\"col-menu\"><button type=\"button\" class=\"icon-btn more\" title=\"更多操作\" "
    "aria-label=\"更多操作\" data-rowmenu>⋯</button><template class=\"dev-menu-tpl\">");
  // Inside a template element the menu is inert until the client script takes it out. The card
  // writes no copy and opens this one, so the row must be in the page even where only cards are
  // visible.
  devices_menu(b, c);
  b("</template></td></tr>");
}

// The same device as devices_row in an article. The upgrade cell is drawn twice, and both buttons
// inherit their question and target from the attributes upgradeHolder puts on the article.
void devices_card(html::Builder& b, const v2Ctx& c) {
  const devicesV2Data& d = *c.Root;
  const deviceView& v = *c.Dev;
  b("<article");
  b.attr("class", v.Online ? "dev-card on" : "dev-card off");
  deviceMarks(b, v);
  upgradeHolder(b, d, v);
  b("><div class=\"card-head\">");
  tick(b, v);
  osIcon(b, v);
  nameBadges(b, v);
  endpointBadge(b, v);
  noteEdit(b, d, v);
  b("<span");
  b.attr("class", v.Online ? "dot on" : "dot off");
  b.attr("title", v.Online ? "在线" : "离线");
  // The menu button opens the row's menu: one inert copy per device.
  b("></span><button type=\"button\" class=\"icon-btn more\" title=\"更多操作\" aria-label=\"更多操作\" "
    "data-rowmenu>⋯</button></div>");
  underName(b, d, v);
  // The compact line.
  b("<div class=\"card-line\"><span class=\"mono\">");
  b.text(shownVIP(v));
  b("</span>");
  // An offline device shows its cumulative time here and an online one its link. Each separator is
  // written together with its text, so a missing value leaves no stray dot.
  if (!v.Online) {
    if (!v.CumulativeText.empty()) {
      b(" · 累计 ");
      b.text(v.CumulativeText);
    }
  } else if (const std::string_view link = linkText(v); !link.empty()) {
    b(" · ");
    b.text(link);
  }
  b(" · ");
  b.text(v.Version.empty() ? std::string("—") : v.Version);
  b(" ");
  upgradeCell(b, d, v, true);
  // These figures repeat the address, link, version and upgrade cell of the compact line, so a
  // change in how one is shown has to be made in both places.
  b("</div><div class=\"mini-stats\"><div class=\"mini\"><span class=\"k\">VIP</span><span class=\"mono\">");
  b.text(shownVIP(v));
  b("</span> ");
  vipEdit(b, d, v, false);
  b("</div><div class=\"mini\"><span class=\"k\">连接</span>");
  const std::string_view link = linkText(v);
  b.text(link.empty() ? std::string_view("—") : link);
  b("</div><div class=\"mini\"><span class=\"k\">版本</span>");
  versionText(b, v);
  b(" ");
  upgradeCell(b, d, v, true);
  b("</div></div>");
  if (!v.Tags.empty()) {
    b("<div class=\"card-tags\">");
    tagsOf(b, v);
    b("</div>");
  }
  b("</article>");
}

void devices_table(html::Builder& b, const devicesV2Data& d) {
  // Refreshes target this id and replace the element by outerHTML. The wrapper is therefore
  // written before the empty case is tested: without the id on an empty list, the next refresh
  // would find nothing to replace.
  b("<div class=\"dev-table-wrap\" id=\"devices-table\">");
  if (d.Devices.empty()) {
    b("<div class=\"dev-empty card\"><p>");
    b.text(d.IsFiltered ? "没有匹配的设备。" : "还没有设备。");
    b("</p><p class=\"hint\">在设备上运行 <code>velta up</code> 登录加入,或在「账户管理」创建 auth key,"
      "让设备用 <code>velta up --auth-key …</code> 免交互加入。</p></div></div>");
    return;
  }
  b("<table class=\"dev-table\"><thead><tr><th class=\"col-tick\"><input type=\"checkbox\" class=\"dev-tick-all\" "
    "aria-label=\"全选\"></th><th>设备</th><th>状态</th><th>VIP 地址</th><th>Endpoint · 中继</th><th>LAN</th>"
    "<th>标签</th><th>版本</th><th class=\"col-menu\"></th></tr></thead><tbody>");
  // The context holds plain pointers to d and to the list's element, good only while the call
  // runs.
  for (const auto& v : d.Devices) devices_row(b, {&d, &v});
  b("</tbody></table><div class=\"dev-cards\">");
  // Two passes over the same list put the online cards first and keep the given order within each
  // group. The heading's number comes from Shown and not from a count made here, so Shown must
  // agree with Devices: a zero there skips the group. With 3 online and 0 offline only the first
  // group is written.
  for (const bool online : {true, false}) {
    const int n = online ? d.Shown.Online : d.Shown.Offline;
    if (n == 0) continue;
    b("<div class=\"dev-group\"><div");
    b.attr("class", online ? "dev-group-head on" : "dev-group-head off");
    b(">");
    b.text((online ? "在线 · " : "离线 · ") + std::to_string(n));
    b("</div>");
    for (const auto& v : d.Devices) {
      if (v.Online == online) devices_card(b, {&d, &v});
    }
    b("</div>");
  }
  b("</div></div>");
}

// The answer for a request that targets the table. The count and the chips lie outside
// #devices-table, so they travel out of band. The controls are not sent, which keeps what the
// viewer is typing.
void devices_fragment(html::Builder& b, const devicesV2Data& d) {
  countLine(b, d, true);
  chips(b, d, true);
  devices_table(b, d);
}

// The sprite, controls, chips and bulk template are all written outside #devices-table, so a
// refresh of the table does not take them away.
void devices(html::Builder& b, const devicesV2Data& d) {
  header(b, d);
  osSprite(b);
  b("<div class=\"toolbar dev-toolbar\"><div><h1>设备</h1><p class=\"sub\">");
  countLine(b, d, false);
  // All refreshes share one lock on #dev-list. With "queue last" the form keeps only its newest
  // waiting request: of three changes made during a running request, the third alone is sent
  // afterwards.
  b("</p></div>"
    // The controls are never replaced: every refresh sends them along.
    "<form class=\"dev-controls\" id=\"dev-controls\" hx-get=\"/ui/devices/table\" hx-target=\"#devices-table\" "
    "hx-swap=\"outerHTML\" hx-sync=\"#dev-list:queue last\" "
    "hx-trigger=\"submit, refresh-list, devicesChanged from:body, vipChanged from:body, noteChanged from:body\">");
  if (d.Can("device.view@all")) {
    b("<select name=\"account\" aria-label=\"账号\"><option value=\"\">全部账号</option>");
    account_options(b, d.AccountOpts, d.SelectedAccount);
    b("</select>");
  }
  b("<input type=\"search\" name=\"q\" autocomplete=\"off\" spellcheck=\"false\" placeholder=\"搜索主机名 / IP / tag\" "
    "aria-label=\"搜索\"");
  b.attr("value", d.Query);
  b("><input type=\"hidden\" name=\"filter\"");
  // The chosen chip is kept as a hidden field, so a submit, a refresh event and the poll all send
  // the same account, search and filter.
  b.attr("value", d.Filter);
  b("><button type=\"submit\" class=\"btn icon-btn\" title=\"刷新\" aria-label=\"刷新\">");
  icon_refresh(b);
  b("</button></form></div>");
  if (!d.Err.empty()) {
    b("<div class=\"err-banner\" role=\"alert\">路由错误:");
    b.text(d.Err);
    b("</div>");
  }
  b("<div class=\"dev-bar\">");
  chips(b, d, false);
  b("<div class=\"dev-layout\" role=\"group\" aria-label=\"布局\">"
    "<button type=\"button\" data-dev-layout=\"card\">卡片</button>"
    "<button type=\"button\" data-dev-layout=\"compact\">紧凑</button>"
    "<button type=\"button\" data-dev-layout=\"grouped\">分组</button></div></div>"
    // The bulk bar's body, moved into the overlay host by the client.
    "<template id=\"bulkbar-body\"");
  b.attr("data-reauth-expires-in", d.ReauthExpiresIn());
  b(">已选 <b data-bulk-count>0</b> 台");
  // The two capabilities are the same as the guards on the kick and delete routes in family.cpp,
  // and should change together with them.
  if (d.Can("device.force@all")) b("<button type=\"button\" class=\"btn\" data-bulk=\"kick\">踢下线</button>");
  if (d.Can("device.delete@self")) b("<button type=\"button\" class=\"btn danger\" data-bulk=\"delete\">删除</button>");
  // The poll element sits inside the scroll container but beside the table, so replacing the table
  // does not remove it. It includes the controls form, and its trigger is skipped while
  // window.v2Busy is set. With "queue first" a poll does not push out a request that is already
  // waiting.
  b("<button type=\"button\" class=\"btn\" data-bulk-clear>清除</button></template>"
    // The scroll container holds the one request lock of every refresh.
    "<div class=\"dev-list\" id=\"dev-list\"><div class=\"dev-poll\" hidden hx-get=\"/ui/devices/table\" "
    "hx-include=\"#dev-controls\" hx-target=\"#devices-table\" hx-swap=\"outerHTML\" hx-sync=\"#dev-list:queue first\" "
    "hx-trigger=\"every 10s [!window.v2Busy]\"></div>");
  devices_table(b, d);
  b("</div>");
  footer(b, d);
}

void device_panel(html::Builder& b, const devicePanelData& d) {
  const deviceView& v = d.Device;
  // Passing &d as Root works because the panel's data is also a devicesV2Data, so the menu can be
  // drawn from it as from the list.
  const v2Ctx c{&d, &v};
  // Gives each entry of the panel a visible value: an empty string becomes a dash, so no term is
  // left without a text.
  auto orDash = [&](const std::string& s) { b.text(s.empty() ? std::string("—") : s); };
  b("<div class=\"panel\"");
  b.attr("data-panel-id", v.ID);
  b("><header class=\"panel-head\"><div class=\"panel-title\">");
  icon_os(b, oskind(v.OS));
  b("<h2>");
  b.text(nameOf(v));
  b("</h2>");
  if (v.IsSelf) b("<span class=\"badge accent\">本机</span>");
  if (v.IsManagementServer) b("<span class=\"badge accent\" title=\"跨账号管理服务器\">hub</span>");
  if (v.Suspended) b("<span class=\"badge danger\">已拉黑</span>");
  if (v.Shared) b("<span class=\"badge\">共享</span>");
  b("<button type=\"button\" class=\"btn sm panel-close\" data-drawer-close>关闭</button></div><div class=\"sub\">");
  b.text(devsub(v.Hostname, v.Note));
  b(" ");
  noteEdit(b, d, v);
  b("</div>");
  // Unlike ownerLine, this does not look at the selected account, so the panel names the owner
  // even when the list is narrowed to one.
  if (d.Can("device.view@all")) {
    b("<div class=\"sub\">");
    b.text(emailOf(d, v.AccountID));
    b("</div>");
  }
  if (v.Shared) {
    b("<div class=\"sub\">只读 · 共享自 ");
    b.text(v.SharedFromEmail);
    b("</div>");
  }
  shared_no_routes_note(b, v);
  sharedOutLine(b, v);
  b("</header><div class=\"panel-body\"><div class=\"panel-state\"><span");
  b.attr("class", v.Online ? "pill on" : "pill off");
  b(">");
  b.text(v.Online ? "在线" : "离线");
  // The cumulative time is shown here for online devices too, where the row and the card give it
  // only for offline ones.
  if (!v.CumulativeText.empty()) {
    b(" · 累计 ");
    b.text(v.CumulativeText);
  }
  b("</span>");
  for (const auto& t : v.Tags) {
    b("<span class=\"tag\">");
    b.text(t);
    b("</span>");
  }
  b("</div><div class=\"stats\"><div class=\"stat\"><span class=\"k\">连接方式</span><span class=\"v\">");
  const std::string_view link = linkText(v);
  b.text(link.empty() ? std::string_view("—") : link);
  b("</span></div><div class=\"stat\"><span class=\"k\">往返延迟</span><span class=\"v\">");
  orDash(v.LinkRTTText);
  b("</span></div><div class=\"stat\"><span class=\"k\">下 / 上行</span><span class=\"v\">");
  // Without a server link a single dash stands for both rates, instead of a slash between two
  // texts that say nothing.
  b.text(v.HasServerLink ? v.LinkRxRateText + " / " + v.LinkTxRateText : std::string("—"));
  b("</span></div></div><section class=\"panel-sec\"><h3>网络 ");
  vipEdit(b, d, v, true);
  b("</h3><dl class=\"info\"><dt>VIP (IPv4)</dt><dd class=\"mono\">");
  // With a pending change and no address applied yet, the dash comes first and the new address
  // follows it as waiting to sync.
  orDash(shownVIP(v));
  if (v.VIPPending) {
    b(" <span class=\"warn\">(待同步 ");
    b.text(v.VirtualIP);
    b(")</span>");
  }
  b("</dd><dt>VIP (IPv6)</dt><dd class=\"mono\">");
  orDash(v.VirtualIPv6);
  b("</dd><dt>Endpoint</dt><dd class=\"mono\">");
  orDash(v.Endpoint);
  b("</dd><dt>中继区域</dt><dd>");
  orDash(v.HomeRegion);
  if (v.FailoverCapable) b(" <span class=\"badge ok\">多中继容灾</span>");
  b("</dd><dt>LAN 本地端点</dt><dd>");
  lanOf(b, v);
  b("</dd><dt>操作系统</dt><dd>");
  orDash(v.OS);
  b("</dd><dt>客户端版本</dt><dd><span class=\"mono\">");
  orDash(v.Version);
  b("</span>");
  // Only a text here, with no button: the panel has no upgradeHolder to give one its question and
  // target.
  if (v.Upgradable) {
    b(" · 可升级(最新 ");
    b.text(d.LatestVersion);
    b(")");
  }
  b("</dd><dt>加入时间</dt><dd>");
  orDash(v.CreatedText);
  b("</dd><dt>端点历史</dt><dd><a");
  b.url("href", deviceURL(v, "/endpoints"));
  b(">查看 →</a></dd></dl></section></div><footer class=\"panel-foot\">");
  // Written live and not in a template, so the items can be used as soon as the panel is in the
  // page.
  devices_menu(b, c);
  if (d.Can("topology.view@self")) b("<a class=\"panel-topo\" href=\"/ui/topology\">在拓扑页跟踪 →</a>");
  b("</footer></div>");
}

}  // namespace webui::templates
