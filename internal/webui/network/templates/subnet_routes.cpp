// "routes": the subnet routes page. Its three sections (advertisers,
// acceptors, warnings) are each re-fetched by a wrapper that is never
// replaced, on routesChanged and by a hidden 10 s poll leaf held back by
// the shell's busy gate; everything a section shows lives inside it. Row
// forms swap nothing: their answers carry routesChanged (and any notice).
// The two edit dialogs live outside the sections and are driven by
// routes.js; their error fragments are "routes_advertise_err" and
// "routes_splitdns_err". Each section branches on the state texts of the
// view ("known", "unknown", "needsUpgrade"), never on the bare switches.
#include "internal/webui/network/templates/subnet_routes.h"

#include <map>
#include <string>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Only these two state texts are tested by name. "unknown", like any other text, falls through to
// the branches that show a dash or an unknown label.
constexpr std::string_view kKnown = "known";
constexpr std::string_view kNeedsUpgrade = "needsUpgrade";

// True from two account options upward; with none or one, the edit dialogs leave out their hidden
// account field.
bool manyAccounts(const routesData& d) { return d.AccountOpts.size() > 1; }

// Serves both tables: Row may be any type with Hostname, Note, AccountID and VIP. It writes two
// cells, device and VIP, so callers must count it as two columns against their table head.
template <class Row>
void deviceCells(html::Builder& b, const routesData& d, const Row& row) {
  b("<td class=\"rt-host\"><span class=\"rt-name\">");
  b.text(devname(row.Hostname, row.Note));
  b("</span>");
  // The owner line depends on how many accounts have an e-mail entry, not on AccountOpts. An
  // account id without an entry leaves the line in place but empty. Both arms are views, so the
  // e-mail is read straight from the map, which outlives the call.
  if (d.AccountEmail.size() > 1) {
    auto it = d.AccountEmail.find(row.AccountID);
    b("<small class=\"rt-owner muted\">");
    b.text(it == d.AccountEmail.end() ? std::string_view() : std::string_view(it->second));
    b("</small>");
  }
  b("</td><td class=\"mono\">");
  b.text(row.VIP.empty() ? std::string("—") : row.VIP);
  b("</td>");
}

void needsUpgrade(html::Builder& b) { b("<span class=\"badge attn\">需升级</span>"); }

// A form of one hidden "on" value and its button, posted to the device's
// action; the page converges through the event its answer carries.
void switchForm(html::Builder& b, const std::string& deviceID, html::UrlLit action, bool on, html::Lit button) {
  b("<form class=\"rt-switch\" hx-swap=\"none\"");
  b.url("hx-post", html::Url("/ui/admin/routes/").seg(deviceID).path(action));
  b("><input type=\"hidden\" name=\"on\"");
  // The value is the state being asked for, not the present one: a button that turns something off
  // passes false.
  b.attr("value", on ? "true" : "false");
  b(">");
  b(button);
  b("</form>");
}

// One form serves both directions: it always posts the CIDR and the opposite of the current
// approval, so an approved route submits "false" and an unapproved one "true".
void approveForm(html::Builder& b, const std::string& deviceID, const coordsvc::RouteApproval& route) {
  b("<form class=\"rt-approve\" hx-swap=\"none\"");
  b.url("hx-post", html::Url("/ui/admin/routes/").seg(deviceID).path("/approve-route"));
  // Only withdrawing asks for confirmation, since it takes the route away from every acceptor.
  // These attributes belong to the form tag, which is still open here and is closed by the ">"
  // that starts the next literal.
  if (route.Approved) {
    b.attr("hx-confirm", "撤销批准 " + route.CIDR + " 后,所有接受方将撤除该网段的子网路由。确认?");
    b(" data-cf-title=\"撤销批准\" data-cf-ok=\"撤销\" data-cf-danger");
  }
  b("><input type=\"hidden\" name=\"cidr\"");
  b.attr("value", route.CIDR);
  b("><input type=\"hidden\" name=\"on\"");
  b.attr("value", route.Approved ? "false" : "true");
  // Both literals begin with the ">" that ends the input tag above. Wrapping each in html::Lit
  // gives the conditional a single type; bare literals of different lengths would decay to
  // character pointers.
  b(route.Approved ? html::Lit("><button type=\"submit\" class=\"btn sm\">撤销批准</button></form>")
                   : html::Lit("><button type=\"submit\" class=\"btn sm primary\">批准</button></form>"));
}

// Stacks three things in one cell: each route with its own approval form, a bulk approval form
// when something is pending, and the edit button, which appears even for a device without routes
// because that is how its first CIDR gets entered.
void cidrCell(html::Builder& b, const routesAdvertiseRow& row) {
  b("<td class=\"rt-cidrs\">");
  if (row.Routes.empty()) b("—");
  for (const auto& route : row.Routes) {
    b("<div class=\"rt-cidr\"><code>");
    b.text(route.CIDR);
    b("</code>");
    // A route that is declared and approved carries no badge. The second test looks at Declared
    // alone, relying on an undeclared entry being listed because it was approved earlier.
    if (route.Declared && !route.Approved) b(" <span class=\"badge attn\">待批</span>");
    if (!route.Declared) b(" <span class=\"badge\">已批准(未广播)</span>");
    approveForm(b, row.ID, route);
    b("</div>");
  }
  // The count comes from the view, while the CIDRs posted below are picked from row.Routes, so the
  // two must follow the same definition of pending: declared and not yet approved.
  if (row.PendingCount > 0) {
    b("<div class=\"rt-pending\"><span class=\"badge attn\">");
    b.text("待批 " + std::to_string(row.PendingCount) + " 条");
    b("</span><form class=\"rt-approve-all\" hx-swap=\"none\"");
    b.url("hx-post", html::Url("/ui/admin/routes/").seg(row.ID).path("/approve-route"));
    b(">");
    for (const auto& route : row.Routes) {
      // Each pending route adds another field named "cidr" to the same form. With one approved,
      // one pending and one undeclared route, only the pending one is sent. The action is the same
      // as for a single approval, so it has to accept repeated fields.
      if (!route.Declared || route.Approved) continue;
      b("<input type=\"hidden\" name=\"cidr\"");
      b.attr("value", route.CIDR);
      b(">");
    }
    b("<input type=\"hidden\" name=\"on\" value=\"true\"><button type=\"submit\" class=\"btn sm primary\">全部批准"
      "</button></form></div>");
  }
  std::string joined;
  for (const auto& c : row.CIDRs) joined += (joined.empty() ? "" : " ") + c;
  b("<button type=\"button\" class=\"btn sm rt-edit\" data-routes-edit");
  b.attr("data-device-id", row.ID);
  b.attr("data-name", devname(row.Hostname, row.Note));
  b.attr("data-cidrs", joined);
  b(">编辑</button></td>");
}

// The first matching branch wins, so the order is a ranking: an outdated device is reported as
// such even when offline, and an offline device never shows its last forwarding readback as if it
// were current.
void forwardCell(html::Builder& b, const routesAdvertiseRow& row) {
  b("<td class=\"rt-forward\">");
  if (row.ForwardState == kNeedsUpgrade) {
    needsUpgrade(b);
  } else if (!row.Online) {
    b("<span class=\"muted\">离线</span>");
  } else if (row.CIDRs.empty()) {
    // Without CIDRs there is nothing to forward. advertiseOps hides the forwarding button on the
    // same condition, so this text tells the user what to do first.
    b("<span class=\"muted\">先配广播 CIDR</span>");
  } else if (row.ForwardState == kKnown && row.ForwardOn && row.ForwardSkipped.empty()) {
    b("<span class=\"ok\">✓ 开</span>");
    // The number counts active segments, not configured ones: two entries in ForwardActive give
    // "(2 段)". With an empty list the mark stands alone rather than claiming zero.
    if (!row.ForwardActive.empty()) b.text("(" + std::to_string(row.ForwardActive.size()) + " 段)");
  } else if (row.ForwardState == kKnown && row.ForwardOn) {
    // The branch before this one took the case with nothing skipped, so ForwardSkipped has at
    // least one entry here, and the loop names the CIDRs that are not forwarded.
    b("<span class=\"attn\">部分 CIDR 未转发(出口为 overlay 或路由无法解析)</span>");
    for (const auto& c : row.ForwardSkipped) {
      b("<div class=\"mono rt-skipped\">");
      b.text(c);
      b("</div>");
    }
  } else if (row.ForwardState == kKnown) {
    b("— 关");
  } else {
    b("<span class=\"muted\">—/未知(无回读)</span>");
  }
  b("</td>");
}

// Holds two independent controls. The advertise switch is drawn for any device, even offline or
// outdated; the forwarding switch has conditions of its own.
void advertiseOps(html::Builder& b, const routesAdvertiseRow& row) {
  b("<td class=\"rt-ops\">");
  // Written out instead of using switchForm because this direction needs the confirmation
  // attributes, which switchForm has no parameter for. Turning advertising on needs none and uses
  // the helper.
  if (row.AdvertiseOn) {
    b("<form class=\"rt-switch\" hx-swap=\"none\" hx-confirm=\"取消广播后,所有接受方将撤除该设备广播的子网路由。确认?\" "
      "data-cf-title=\"取消广播\" data-cf-ok=\"取消广播\" data-cf-danger");
    b.url("hx-post", html::Url("/ui/admin/routes/").seg(row.ID).path("/advertise-enable"));
    b("><input type=\"hidden\" name=\"on\" value=\"false\"><button type=\"submit\" class=\"btn sm\">取消广播</button>"
      "</form>");
  } else {
    switchForm(b, row.ID, "/advertise-enable", true, "<button type=\"submit\" class=\"btn sm primary\">开启广播</button>");
  }
  // Forwarding can be switched only on an online, up-to-date device that has CIDRs. In the other
  // cases forwardCell already shows the reason, so no button is drawn.
  if (!row.NeedsUpgrade && row.Online && !row.CIDRs.empty()) {
    // Only a confirmed "on" offers switching off. Both a known "off" and an unknown state fall to
    // the other branch and offer switching on. Here it is turning on that asks for confirmation,
    // because it opens the network to every acceptor.
    if (row.ForwardState == kKnown && row.ForwardOn) {
      switchForm(b, row.ID, "/forward-nat", false, "<button type=\"submit\" class=\"btn sm\">关闭转发</button>");
    } else {
      b("<form class=\"rt-switch\" hx-swap=\"none\" hx-confirm=\"开启转发=对所有接受该网段的设备开放,确认?\" "
        "data-cf-title=\"开启转发\" data-cf-ok=\"开启\"");
      b.url("hx-post", html::Url("/ui/admin/routes/").seg(row.ID).path("/forward-nat"));
      b("><input type=\"hidden\" name=\"on\" value=\"true\"><button type=\"submit\" class=\"btn sm\">开启转发</button>"
        "</form>");
    }
  }
  b("</td>");
}

// Produces seven cells, two of them from deviceCells, in the order of the table head in
// routes_advertise. Adding or moving one means changing that head, and the count given to
// emptyRows, as well.
void advertiseRow(html::Builder& b, const routesData& d, const routesAdvertiseRow& row) {
  b("<tr");
  b.attr("data-device-id", row.ID);
  if (!row.Online) b(" class=\"is-offline\"");
  b(">");
  deviceCells(b, d, row);
  cidrCell(b, row);
  b(row.AdvertiseOn ? html::Lit("<td><span class=\"ok\">✓ 广播中</span></td>")
                    : html::Lit("<td><span class=\"muted\">— 未广播</span></td>"));
  forwardCell(b, row);
  b("<td class=\"rt-status\">");
  // NeedsUpgrade suppresses the lifecycle badge, so an outdated device shows a dash here even if a
  // badge text is set.
  if (row.NeedsUpgrade || row.LifecycleBadge.empty()) {
    b("—");
  } else {
    lifecycle_badge(b, row.LifecycleBadge, row.LifecycleReason, row.LifecycleClass);
  }
  b("</td>");
  advertiseOps(b, row);
  b("</tr>");
}

// Lists what the device has installed, then its own peer list on one line, then each route that
// list refused. The dash depends on Installed alone, so it can stand above peers or refusals.
void installedCell(html::Builder& b, const routesAcceptRow& row) {
  b("<td class=\"rt-installed\">");
  if (row.Installed.empty()) b("—");
  for (const auto& i : row.Installed) {
    b("<div class=\"mono\">");
    b.text(i);
    b("</div>");
  }
  if (!row.AcceptPeers.empty()) {
    std::string peers;
    for (const auto& p : row.AcceptPeers) peers += (peers.empty() ? "" : ", ") + p;
    b("<div class=\"rt-peers muted\">");
    b.text("本机名单:" + peers);
    b("</div>");
  }
  for (const auto& x : row.ExcludedRoutes) {
    b("<div class=\"rt-excluded attn\">");
    b.text("本机名单已拒绝:" + x);
    b("</div>");
  }
  b("</td>");
}

// The same rules are written twice: as readable lines, and as JSON on the button so the dialog can
// be filled without another request. A change to the rule's fields must reach both.
void splitRulesCell(html::Builder& b, const routesAcceptRow& row) {
  b("<td class=\"rt-rules\">");
  if (row.SplitRules.empty()) b("—");
  for (const auto& rule : row.SplitRules) {
    b("<div class=\"mono\">");
    b.text(rule.DomainSuffix + " → " + rule.DNSServerIP);
    b("</div>");
  }
  b("<button type=\"button\" class=\"btn sm rt-edit\" data-split-edit");
  b.attr("data-device-id", row.ID);
  b.attr("data-name", devname(row.Hostname, row.Note));
  b.attr("data-rules", splitRulesJSON(row.SplitRules));
  b(">编辑分流规则</button></td>");
}

// Ranked like forwardCell, but with a lifecycle badge placed ahead of the readback: while a badge
// is set it hides the known and unknown states alike. Being offline is not shown here;
// splitOpsCell does that.
void splitStateCell(html::Builder& b, const routesAcceptRow& row) {
  b("<td class=\"rt-split-state\">");
  if (row.SplitDNSState == kNeedsUpgrade) {
    needsUpgrade(b);
  } else if (!row.SplitDNSLifecycleBadge.empty()) {
    lifecycle_badge(b, row.SplitDNSLifecycleBadge, row.SplitDNSLifecycleReason, row.SplitDNSLifecycleClass);
  } else if (row.SplitDNSState != kKnown) {
    b("<span class=\"muted\">—/未知</span>");
  } else if (row.SplitDNSOn && !row.SplitDNSUnreachable.empty()) {
    b("<span class=\"attn\">部分 DNS server 路由不可达</span>");
    for (const auto& s : row.SplitDNSUnreachable) {
      b("<div class=\"mono\">");
      b.text(s);
      b("</div>");
    }
  } else if (row.SplitDNSOn) {
    b("<span class=\"ok\"");
    // The span tag is still open, so the reachable servers can be added as its tooltip; with none,
    // the attribute is left out. The visible number counts rules, not servers: three rules using
    // two servers read "✓ 开 3 条" with two addresses in the tooltip.
    if (!row.SplitDNSActive.empty()) {
      std::string active;
      for (const auto& s : row.SplitDNSActive) active += (active.empty() ? "" : ", ") + s;
      b.attr("title", "可达 DNS server:" + active);
    }
    b(">");
    b.text("✓ 开 " + std::to_string(row.SplitRules.size()) + " 条");
    b("</span>");
  } else {
    b("— 关");
  }
  b("</td>");
}

// Offers a switch only when the device is online, has rules and its state is known. Unlike the
// forwarding and accept switches, an unknown state gives no button. The lifecycle badge is not
// consulted, so the button stays while a change is in progress.
void splitOpsCell(html::Builder& b, const routesAcceptRow& row) {
  b("<td class=\"rt-ops\">");
  if (row.SplitDNSState == kNeedsUpgrade) {
    b("—");
  } else if (!row.Online) {
    b("<span class=\"muted\">离线</span>");
  } else if (row.SplitRules.empty()) {
    b("<span class=\"muted\">先配置分流规则</span>");
  } else if (row.SplitDNSState == kKnown && row.SplitDNSOn) {
    switchForm(b, row.ID, "/split-dns", false, "<button type=\"submit\" class=\"btn sm\">关闭分流</button>");
  } else if (row.SplitDNSState == kKnown) {
    switchForm(b, row.ID, "/split-dns", true, "<button type=\"submit\" class=\"btn sm primary\">开启分流</button>");
  } else {
    b("<span class=\"muted\">—/未知(无回读)</span>");
  }
  b("</td>");
}

// Produces nine cells: two from deviceCells, four for accepting routes and three for split DNS.
// The two groups are judged separately, by State and by SplitDNSState, so one may be known while
// the other is not.
void acceptRow(html::Builder& b, const routesData& d, const routesAcceptRow& row) {
  b("<tr");
  b.attr("data-device-id", row.ID);
  if (!row.Online) b(" class=\"is-offline\"");
  b(">");
  deviceCells(b, d, row);
  b("<td class=\"rt-accept\">");
  // AcceptOn is shown as a fact only when State is "known"; otherwise a dash avoids presenting an
  // unconfirmed value as on or off.
  if (row.State == kKnown) {
    b(row.AcceptOn ? html::Lit("<span class=\"ok\">✓ 开</span>") : html::Lit("— 关"));
  } else {
    b("—");
  }
  b("</td>");
  installedCell(b, row);
  b("<td class=\"rt-status\">");
  // The check mark is what remains after the other cases: the state is known and no lifecycle
  // badge is set. It does not say that accepting is on, so a device with accepting off can show it
  // too.
  if (row.State == kNeedsUpgrade) {
    needsUpgrade(b);
  } else if (!row.LifecycleBadge.empty()) {
    lifecycle_badge(b, row.LifecycleBadge, row.LifecycleReason, row.LifecycleClass);
  } else if (row.State != kKnown) {
    b("<span class=\"muted\">状态未知</span>");
  } else {
    icon_check(b);
  }
  b("</td><td class=\"rt-ops\">");
  // An online device with an unknown state still gets a button, and AcceptOn alone picks its
  // direction. The cell above shows a dash for the same device.
  if (row.State == kNeedsUpgrade) {
    b("—");
  } else if (!row.Online) {
    b("<span class=\"muted\">离线</span>");
  } else if (row.AcceptOn) {
    switchForm(b, row.ID, "/accept", false, "<button type=\"submit\" class=\"btn sm\">停止接受</button>");
  } else {
    switchForm(b, row.ID, "/accept", true, "<button type=\"submit\" class=\"btn sm primary\">接受路由</button>");
  }
  b("</td>");
  splitRulesCell(b, row);
  splitStateCell(b, row);
  splitOpsCell(b, row);
  b("</tr>");
}

// Fills an empty table with one row across its full width. The column count must equal the number
// of header cells, 7 for advertisers and 9 for acceptors, or the row will not span the table.
void emptyRows(html::Builder& b, int columns, html::Lit first, html::Lit second) {
  b("<tr><td class=\"rt-empty\"");
  b.attr("colspan", columns);
  b("><p>");
  b(first);
  b("</p><p class=\"muted\">");
  b(second);
  b("</p></td></tr>");
}

// The devices of the page's rows by id: their names for the warnings.
std::map<std::string, std::string> deviceNames(const routesData& d) {
  std::map<std::string, std::string> out;
  // emplace keeps an existing entry, so for a device present in both tables the name from the
  // advertiser row stands and the acceptor row adds nothing.
  for (const auto& row : d.Advertise) out.emplace(row.ID, devname(row.Hostname, row.Note));
  for (const auto& row : d.Accept) out.emplace(row.ID, devname(row.Hostname, row.Note));
  return out;
}

// Turns a conflict into a sentence chosen by its type. A type without a branch still appears, as
// its raw type text and CIDR, so a new kind of conflict is not silently dropped.
void conflictItem(html::Builder& b, const coordsvc::RouteConflict& c,
                  const std::map<std::string, std::string>& names) {
  b("<li class=\"rt-warn\"");
  b.attr("data-kind", c.Type);
  b(">");
  if (c.Type == "pending_approval") {
    b("<span class=\"badge attn\">待批准</span>");
    b.text(":网段" + c.CIDR + "已由设备申报,但尚未批准 —— coord 不会把它下发给任何接受方。在①区块点「批准」后生效。");
  } else if (c.Type == "duplicate_advertise") {
    b("<span class=\"badge attn\">重复广播</span>");
    b.text(":网段" + c.CIDR + "被多台设备广播(车队按先到先得选路,其余被忽略)。");
  } else if (c.Type == "advertise_without_acceptor") {
    b("<span class=\"badge attn\">广播但无接受方</span>");
    b.text(":网段" + c.CIDR + "已广播,但没有在线设备开启接受。");
  } else if (c.Type == "accept_without_advertiser") {
    b("<span class=\"badge attn\">接受但无广播</span>");
    // This conflict concerns the absence of any advertised network, so no CIDR is printed and the
    // text is a constant.
    b(":有在线设备开启接受,但无任何设备广播网段。");
  } else {
    b("<span class=\"badge\">");
    b.text(c.Type);
    b("</span>");
    b.text(c.CIDR);
  }
  if (!c.DeviceIDs.empty()) {
    // By name where the page shows the device; the whole id in the title.
    std::string shown, ids;
    // A device found in neither table is shown by its id. For ids d1 and d2 where only d1 has the
    // name "nas", the visible text is "nas、d2" and the tooltip holds "d1 d2 ", whose trailing
    // space is harmless.
    for (const auto& id : c.DeviceIDs) {
      const auto it = names.find(id);
      shown += (shown.empty() ? "" : "、") + (it == names.end() ? id : it->second);
      ids += id + " ";
    }
    b("<span class=\"rt-warn-devs muted\"");
    b.attr("title", ids);
    b(">");
    b.text("(涉及设备:" + shown + ")");
    b("</span>");
  }
  b("</li>");
}

// A section's wrapper: re-fetches the section on routesChanged and holds
// the poll leaf, whose ticks queue behind an event-driven refetch.
void wrapped(html::Builder& b, const routesData& d, html::Lit wrapperOpen, html::Lit pollLeaf,
             void (*section)(html::Builder&, const routesData&)) {
  // wrapperOpen must come without its closing ">", so that account_include can still add
  // attributes to the tag. The poll leaf is written after the section, not in it, so replacing the
  // section leaves the timer running.
  b(wrapperOpen);
  account_include(b, d.AccountOpts, d.SelectedAccount);
  b(">");
  section(b, d);
  b(pollLeaf);
  b("</div>");
}

// One dialog serves every row, so the host name and the text area start empty, and the row's edit
// button carries the values to put in them. The form has no post attribute of its own.
void advertiseDialog(html::Builder& b, const routesData& d) {
  b("<dialog class=\"dlg rt-dlg\" id=\"routes-advertise-dialog\"><form data-routes-form=\"advertise\">"
    "<h2 class=\"dlg-title\">编辑 <span data-dlg-host></span> 的广播路由</h2>"
    "<p class=\"hint\">每行一个,或用空格/逗号分隔的 IPv4 CIDR(如 192.168.1.0/24);不支持 IPv6,不支持 0.0.0.0/0。</p>"
    "<textarea name=\"routes\" rows=\"6\" spellcheck=\"false\" aria-label=\"广播路由\"></textarea>");
  // Carries the account selected when the page was drawn, so that a save made from a filtered page
  // can keep that filter. With a single account the field would add nothing.
  if (manyAccounts(d)) {
    b("<input type=\"hidden\" name=\"account\"");
    b.attr("value", d.SelectedAccount);
    b(">");
  }
  b("<div id=\"routes-advertise-err\"></div><div class=\"dlg-actions\">"
    "<button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
    "<button type=\"submit\" class=\"btn primary\" data-routes-save>保存</button></div></form></dialog>");
}

// Follows the same pattern as the advertise dialog, but the row container starts empty and its
// rows come from the button's JSON. The error paragraph is permanent, and routes_splitdns_err
// supplies only the text for it.
void splitDNSDialog(html::Builder& b, const routesData& d) {
  b("<dialog class=\"dlg rt-dlg\" id=\"routes-splitdns-dialog\"><form data-routes-form=\"splitdns\">"
    "<h2 class=\"dlg-title\">编辑 <span data-dlg-host></span> 的分流 DNS 规则</h2>"
    "<p class=\"hint\">每行一条:域名后缀 → 内网 IPv4 DNS server;两栏都空的行不保存,全部删除即清空规则。</p>"
    "<div class=\"rt-split-rows\" data-split-rows></div>"
    "<button type=\"button\" class=\"btn sm\" data-split-add>添加一行</button>");
  if (manyAccounts(d)) {
    b("<input type=\"hidden\" name=\"account\"");
    b.attr("value", d.SelectedAccount);
    b(">");
  }
  b("<p class=\"err\" id=\"routes-splitdns-err\"></p><div class=\"dlg-actions\">"
    "<button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
    "<button type=\"submit\" class=\"btn primary\" data-routes-save>保存</button></div></form></dialog>");
}

}  // namespace

// The root element must keep the id "routes-advertise": the wrapper and its poll leaf both target
// it with an outerHTML swap, so an answer without that id would leave the next refetch nothing to
// replace. The other two sections depend on their ids in the same way.
void routes_advertise(html::Builder& b, const routesData& d) {
  b("<section class=\"card rt-section\" id=\"routes-advertise\"><h2>① 广播网段的设备</h2>"
    "<p class=\"sub\">转发(NAT)是异步下发:点完开关看「状态」列的过程反馈</p>"
    "<table class=\"rt-grid foldable\"><thead><tr><th>设备</th><th>VIP</th><th>广播网段(CIDR)</th><th>广播</th>"
    "<th>转发(NAT)</th><th>状态</th><th>操作</th></tr></thead><tbody>");
  if (d.Advertise.empty()) {
    emptyRows(b, 7, "暂无设备广播网段。", "本账号下还没有任何设备 —— 设备加入后即可在此配置广播 CIDR。");
  }
  for (const auto& row : d.Advertise) advertiseRow(b, d, row);
  b("</tbody></table></section>");
}

void routes_accept(html::Builder& b, const routesData& d) {
  b("<section class=\"card rt-section\" id=\"routes-accept\"><h2>② 接受对端网段的设备</h2>"
    "<p class=\"sub\">接受 + 分流是两条独立的异步命令链</p>"
    "<p class=\"hint\">「接受」状态来自设备的回读;切换后「状态」列显示过程反馈:已下发 → ");
  // The marks are inserted in the middle of the sentence, which is why the hint is split and the
  // full stop comes in the next literal.
  outcomeMarks(b);
  b("。</p>"
    "<p class=\"hint\">分流规则的 DNS server 须经子网路由可达:本机需 accept 对应子网、广播方需开 ② 转发;"
    "且公司 DNS 返回的 IP 也须落在已 accept 的子网内。</p>"
    "<p class=\"hint\">域名按后缀匹配:一个域名匹配它自己和它的所有子域,完整主机名只匹配该主机;不支持「*」;"
    "DNS server 填内网 IPv4 地址。</p>"
    "<table class=\"rt-grid foldable\"><thead><tr><th>设备</th><th>VIP</th><th>接受</th><th>已安装路由</th>"
    "<th>状态</th><th>接受路由操作</th><th>分流规则</th><th>分流DNS状态</th><th>分流DNS操作</th></tr></thead><tbody>");
  if (d.Accept.empty()) emptyRows(b, 9, "暂无设备。", "本账号下还没有任何设备。");
  for (const auto& row : d.Accept) acceptRow(b, d, row);
  b("</tbody></table></section>");
}

void routes_conflicts(html::Builder& b, const routesData& d) {
  b("<section class=\"card rt-section\" id=\"routes-conflicts\"><h2>③ 不一致告警");
  // The counter is part of the heading and so of the section, which keeps it in step with the list
  // on every refetch. With no conflicts it is left out rather than shown as zero.
  if (!d.Conflicts.empty()) {
    b(" <span class=\"badge attn rt-warn-count\">");
    b.text(d.Conflicts.size());
    b("</span>");
  }
  b("</h2>");
  if (d.Conflicts.empty()) {
    b("<p class=\"rt-clean ok\">✓ 无不一致。</p>");
  } else {
    b("<ul class=\"rt-warns\">");
    // Built once for the whole list, and only when there is something to list; each item then
    // looks its devices up by reference.
    const auto names = deviceNames(d);
    for (const auto& c : d.Conflicts) conflictItem(b, c, names);
    b("</ul>");
  }
  b("</section>");
}

// Returns a whole element with the same id as the dialog's placeholder. An empty Err gives an
// empty element, which clears an earlier message.
void routes_advertise_err(html::Builder& b, const routesData& d) {
  b("<div id=\"routes-advertise-err\" class=\"err\">");
  if (!d.Err.empty()) b.text("路由错误:" + d.Err);
  b("</div>");
}

// Writes bare text with no element around it. The prefix is printed without testing Err, so call
// this only when there is an error to show.
void routes_splitdns_err(html::Builder& b, const routesData& d) { b.text("分流规则错误:" + d.Err); }

// Draws the full page, calling the same section functions that also stand alone as fragments, so
// the first view and later refetches share their markup.
void routes(html::Builder& b, const routesData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>子网路由治理</h1>"
    "<p class=\"sub\">广播(把内网网段暴露给车队)· 接受(愿意经对端访问)· 仅 IPv4</p></div>");
  account_filter(b, d.AccountOpts, d.SelectedAccount);
  b("</div><div class=\"banner rt-banner\" role=\"note\">「广播」= 设备把身后的内网网段(CIDR)申报给车队,"
    "经批准后才会下发给接受方;「接受」= 设备愿意经由对端访问这些网段。只处理 IPv4;0.0.0.0/0 "
    "属出口节点机制,不在此处。区块 ① 是广播方,② 是接受方,③ 是两者之间的不一致告警。</div>");
  // All three wrappers listen on the body, so a change made in one section refreshes the others
  // too. hx-disinherit keeps the wrapper's target and swap from reaching the row forms, and for
  // that reason the poll leaf has to state both again.
  wrapped(b, d,
          "<div class=\"rt-wrap\" id=\"routes-advertise-wrap\" hx-get=\"/ui/admin/routes/advertise\" "
          "hx-target=\"#routes-advertise\" hx-swap=\"outerHTML\" hx-trigger=\"routesChanged from:body\" "
          "hx-disinherit=\"hx-target hx-swap\"",
          "<div class=\"rt-poll\" hidden hx-get=\"/ui/admin/routes/advertise\" hx-target=\"#routes-advertise\" "
          "hx-swap=\"outerHTML\" hx-sync=\"#routes-advertise-wrap:queue first\" "
          "hx-trigger=\"every 10s [!window.v2Busy]\"></div>",
          &routes_advertise);
  // The path, the section id and the wrapper id named in hx-sync must agree within each call; a
  // mismatch would fetch or replace the wrong section, or queue behind another one.
  wrapped(b, d,
          "<div class=\"rt-wrap\" id=\"routes-accept-wrap\" hx-get=\"/ui/admin/routes/accept\" "
          "hx-target=\"#routes-accept\" hx-swap=\"outerHTML\" hx-trigger=\"routesChanged from:body\" "
          "hx-disinherit=\"hx-target hx-swap\"",
          "<div class=\"rt-poll\" hidden hx-get=\"/ui/admin/routes/accept\" hx-target=\"#routes-accept\" "
          "hx-swap=\"outerHTML\" hx-sync=\"#routes-accept-wrap:queue first\" "
          "hx-trigger=\"every 10s [!window.v2Busy]\"></div>",
          &routes_accept);
  // Warnings compare both sides, so approving a route or switching acceptance can change this list
  // although the action was taken in another table.
  wrapped(b, d,
          "<div class=\"rt-wrap\" id=\"routes-conflicts-wrap\" hx-get=\"/ui/admin/routes/conflicts\" "
          "hx-target=\"#routes-conflicts\" hx-swap=\"outerHTML\" hx-trigger=\"routesChanged from:body\" "
          "hx-disinherit=\"hx-target hx-swap\"",
          "<div class=\"rt-poll\" hidden hx-get=\"/ui/admin/routes/conflicts\" hx-target=\"#routes-conflicts\" "
          "hx-swap=\"outerHTML\" hx-sync=\"#routes-conflicts-wrap:queue first\" "
          "hx-trigger=\"every 10s [!window.v2Busy]\"></div>",
          &routes_conflicts);
  // Placed after the wrappers so that a poll or event refetch cannot replace an open dialog and
  // lose what is being typed.
  advertiseDialog(b, d);
  splitDNSDialog(b, d);
  footer(b, d);
}

}  // namespace webui::templates
