// "devterm": the device-terminal page, its polled body and one row per
// device. The row takes nothing from the page frame: its record carries the
// CSRF token of its forms. devterm.js drives the pickers, the latency
// probes and the remark dialog.
#include "internal/webui/terminals/templates/devterm.h"

#include <string>

#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// The fields go inside a form that is already open. The device travels as "d", next to the token
// the row's record carries.
void hiddenFields(html::Builder& b, const devtermRowView& r) {
  b("<input type=\"hidden\" name=\"csrf_token\"");
  b.attr("value", r.CSRF);
  b("><input type=\"hidden\" name=\"d\"");
  b.attr("value", r.DeviceID);
  b(">");
}

// A form that replaces the row with the answer; a confirmed one asks
// first, in the danger style.
void rowFormStart(html::Builder& b, const devtermRowView& r, const html::Url& action, std::string_view cls,
                  std::string_view confirm = {}, std::string_view confirmTitle = {}) {
  // The form is left open on purpose: the caller adds its own fields and button and must write the
  // closing tag.
  b("<form");
  b.attr("class", cls);
  b.url("hx-post", action);
  // The target is the id devterm_row gives the table row, "#dt-row-D" for device D. With outerHTML
  // the answer replaces that whole row, so it has to be a complete row with the same id, or the
  // next post finds no target.
  b.attr("hx-target", "#dt-row-" + r.DeviceID);
  b(" hx-swap=\"outerHTML\"");
  // Without a confirm text the form posts at once and the title is ignored, as for the two
  // default-setting forms.
  if (!confirm.empty()) {
    b.attr("hx-confirm", confirm);
    b.attr("data-cf-title", confirmTitle);
    b(" data-cf-ok=\"结束\" data-cf-danger=\"1\"");
  }
  b(">");
  hiddenFields(b, r);
}

// Must be called while the tag is still open, since it writes the class attribute. A tall cell
// with a warning gets "dt-cell dt-relay is-tall has-warn".
void cellClass(html::Builder& b, std::string base, bool tall, bool warn) {
  if (tall) base += " is-tall";
  if (warn) base += " has-warn";
  b.attr("class", base);
}

// ---- name cell

void sharedLines(html::Builder& b, const devtermRowView& r) {
  // One line per entry in r.Shared, with an end button where CanEnd is set. The stale notice and
  // the residue lines follow even when there are no shared entries.
  for (const devtermSharedView& s : r.Shared) {
    b("<div class=\"dt-shared\"");
    if (!s.Title.empty()) b.attr("title", s.Title);
    b("><span>");
    b.text(s.Text);
    b("</span>");
    if (s.CanEnd) {
      rowFormStart(b, r, html::Url("/ui/admin/devterm/end-shared"), "dt-end-shared",
                   "结束对方在这台设备上的全部窗口?窗口里的所有进程都会被终止(对方之后仍可重新打开;"
                   "要切断请到共享页取消设备终端或撤销共享)。",
                   "结束对方的设备终端窗口");
      // The viewer and the share say whose windows to end. Slot 0 stands for all of them, as the
      // confirm text says.
      b("<input type=\"hidden\" name=\"viewer\"");
      b.attr("value", s.Viewer);
      b("><input type=\"hidden\" name=\"share\"");
      b.attr("value", s.ShareID);
      b("><input type=\"hidden\" name=\"slot\" value=\"0\">"
        "<button type=\"submit\" class=\"btn sm danger\">结束</button></form>");
    }
    b("</div>");
  }
  if (!r.SharedStale.empty()) {
    b("<div class=\"dt-stale muted\">");
    b.text(r.SharedStale);
    b("</div>");
  }
  for (const std::string& res : r.Residue) {
    b("<div class=\"dt-residue danger-text\">");
    b.text(res);
    b("</div>");
  }
}

// The label and the online badge are always written; the other parts are left out when their text
// or list is empty, so no empty block takes up room in the cell.
void nameCell(html::Builder& b, const devtermRowView& r) {
  b("<td class=\"dt-name\"><b>");
  b.text(r.Label);
  b("</b> ");
  if (r.Online) {
    b("<span class=\"badge ok\">在线</span>");
  } else {
    b("<span class=\"badge muted\">离线</span>");
  }
  if (!r.TermCountText.empty()) {
    b(" <span class=\"dt-count muted\">");
    b.text(r.TermCountText);
    b("</span>");
  }
  if (!r.Hostname.empty()) {
    b("<div class=\"dt-host muted\" title=\"主机名\">");
    b.text(r.Hostname);
    b("</div>");
  }
  if (!r.SharedFrom.empty()) {
    b("<div class=\"dt-from\">");
    b.text(r.SharedFrom);
    b("</div>");
  }
  for (const std::string& n : r.Notices) {
    b("<div class=\"dt-notice warn-text\">");
    b.text(n);
    b("</div>");
  }
  sharedLines(b, r);
  if (!r.LastError.empty()) {
    b("<div class=\"dt-lasterr muted\">");
    b.text("最近一次出错:" + r.LastError);
    b("</div>");
  }
  if (!r.ResetText.empty()) {
    b("<div class=\"dt-reset muted\">");
    b.text(r.ResetText);
    b("</div>");
  }
  b("</td>");
}

// ---- relay column

void relaySelect(html::Builder& b, const devtermRelayRowView& c, bool hidden) {
  // One picker serves two places: shown outright in a picker cell, and written hidden behind the
  // switch button of a cell that already has a relay. data-slot ties it to its slot in both.
  b("<select class=\"dt-relay-pick\"");
  b.attr("data-slot", c.Slot);
  b.attr("title", c.PickTitle);
  b.attr("aria-label", c.PickAria);
  if (hidden) b(" hidden");
  b(">");
  for (const devtermRelayOption& o : c.Options) {
    b("<option");
    b.attr("value", o.Value);
    // An option without an entry gets no data-entry at all rather than an empty one, so a selector
    // on the attribute finds just those that have a value.
    if (!o.Entry.empty()) b.attr("data-entry", o.Entry);
    if (o.Selected) b(" selected");
    if (o.Disabled) b(" disabled");
    b(">");
    b.text(o.Label);
    b("</option>");
  }
  b("</select>");
}

// Draws the button alone. relayCell writes it and relayForm under the same EditHost flag, so a pen
// has its form in the same cell.
void relayPen(html::Builder& b) {
  b("<button type=\"button\" class=\"icon-btn dt-relay-edit\" title=\"改这台设备的默认中转\" "
    "aria-label=\"改这台设备的默认中转\">");
  icon_pen(b);
  b("</button>");
}

// The options are the device's own, from DefRelayOptions, not those of the slot whose cell hosts
// the form. It starts hidden.
void relayForm(html::Builder& b, const devtermRowView& r) {
  b("<div class=\"dt-relay-form\" hidden>");
  rowFormStart(b, r, html::Url("/ui/admin/devterm/relay"), "dt-def-relay");
  b("<select name=\"relay\" aria-label=\"这台设备的默认中转\">");
  for (const devtermRelayOption& o : r.DefRelayOptions) {
    b("<option");
    b.attr("value", o.Value);
    if (o.Selected) b(" selected");
    if (o.Disabled) b(" disabled");
    b(">");
    b.text(o.Label);
    b("</option>");
  }
  // Cancel is type="button" because a button in a form submits it by default.
  b("</select><button type=\"submit\" class=\"btn sm primary\">保存</button>"
    "<button type=\"button\" class=\"btn sm dt-form-cancel\">取消</button></form></div>");
}

// Takes one of two shapes. A picker cell shows the warning, if any, above the select; any other
// cell shows one line of text, optionally with a switch button and a hidden picker. The
// default-relay form closes either shape when this cell hosts it.
void relayCell(html::Builder& b, const devtermRowView& r, const devtermRelayRowView& c) {
  b("<div");
  cellClass(b, "dt-cell dt-relay", c.Tall, !c.Warn.empty());
  b.attr("data-rslot", c.Slot);
  b.attr("data-shape", c.Shape);
  b(">");
  if (c.IsPicker) {
    if (!c.Warn.empty()) {
      b("<div class=\"dt-warn\">");
      b.text(c.Warn);
      b("</div>");
    }
    relaySelect(b, c, false);
    if (c.EditHost) relayPen(b);
  } else {
    b("<span class=\"dt-line\">");
    // The first match wins: warning, then a relay that is gone (its name in muted style), then the
    // name, then a dash. With both a warning and a name set, the name is not shown.
    if (!c.Warn.empty()) {
      b("<span class=\"dt-warn\">");
      b.text(c.Warn);
      b("</span>");
    } else if (c.Gone) {
      b("<span class=\"muted dash\">");
      b.text(c.Name);
      b("</span>");
    } else if (!c.Name.empty()) {
      b("<code>");
      b.text(c.Name);
      b("</code>");
    } else {
      b("—");
    }
    // The span is written empty and carries the entry, as the latency is not known when the page
    // is built.
    if (!c.Entry.empty()) {
      b("<span class=\"dt-lat muted\"");
      b.attr("data-entry", c.Entry);
      b("></span>");
    }
    if (!c.Via.empty()) {
      b(" <span class=\"muted\">");
      b.text(c.Via);
      b("</span>");
    }
    b("</span>");
    // Switching offers a choice without showing it at first, so the picker follows the button with
    // its hidden flag set.
    if (c.IsSwitch) {
      b("<button type=\"button\" class=\"btn sm dt-relay-switch\" "
        "title=\"换一台中转进入这个会话(换中转进入之后,请关掉原来那个标签页;延迟只作参考,不会自动换)\"");
      b.attr("aria-label", "换一台中转进入 终端 #" + std::to_string(c.Slot));
      b(">换</button>");
      relaySelect(b, c, true);
    }
    if (c.EditHost) relayPen(b);
  }
  if (c.EditHost) relayForm(b, r);
  b("</div>");
}

// ---- shell-user column

void userForm(html::Builder& b, const devtermRowView& r, bool open) {
  // With open set the form shows at once and gets no cancel button, as there is no closed state to
  // go back to. Otherwise it starts hidden behind the pen.
  b("<div class=\"dt-user-form\"");
  if (!open) b(" hidden");
  b(">");
  rowFormStart(b, r, html::Url("/ui/admin/devterm/user"), "dt-def-user");
  b("<input type=\"text\" name=\"user\" maxlength=\"32\" autocomplete=\"off\" spellcheck=\"false\" "
    "placeholder=\"无图形会话时用的用户\" aria-label=\"设备默认用户(无图形会话时用)\"");
  b.attr("value", r.OwnerUser);
  b("><button type=\"submit\" class=\"btn sm primary\">保存</button>");
  if (!open) b("<button type=\"button\" class=\"btn sm dt-form-cancel\">取消</button>");
  // The checkbox appears when some users are already shared with others, and the title names them.
  // Browsers send a checkbox only when ticked, so confirm_shared=1 arrives just for a confirmed
  // change.
  if (!r.SharedUsers.empty()) {
    b("<label class=\"dt-confirm\"");
    b.attr("title", "改成已共享给对方的用户(" + r.SharedUsers + ")时勾这里确认:你与对方在设备上会是同一个系统账号");
    b("><input type=\"checkbox\" name=\"confirm_shared\" value=\"1\"> 确认改成已共享用户</label>");
  }
  b("</form></div>");
}

void userCell(html::Builder& b, const devtermRowView& r, const devtermUserRowView& c) {
  b("<div");
  cellClass(b, "dt-cell dt-user", c.Tall, !c.Warn.empty());
  b.attr("data-uslot", c.Slot);
  b(">");
  if (!c.Warn.empty()) {
    b("<div class=\"dt-warn\">");
    b.text(c.Warn);
    b("</div>");
  }
  // The pen would open a form that already stands open, so it is left out in that case.
  const bool pen = c.EditHost && !c.FormOpen;
  // A picker is drawn even below a warning. Without a picker the warning takes the place of the
  // user name, so the name or dash is written only when there is none.
  if (c.IsPicker) {
    b("<select class=\"dt-user-pick\" title=\"以哪个系统用户打开(只对这一次打开有效,不改默认用户)\"");
    b.attr("data-slot", c.Slot);
    b.attr("aria-label", "以哪个系统用户打开 终端 #" + std::to_string(c.Slot));
    b(">");
    for (const devtermUserOption& o : c.Options) {
      b("<option");
      b.attr("value", o.Value);
      if (o.Selected) b(" selected");
      if (o.Disabled) b(" disabled");
      b(">");
      b.text(o.Label);
      b("</option>");
    }
    b("</select>");
  } else if (c.Warn.empty()) {
    if (c.User.empty()) {
      b("<span class=\"dt-line\">—</span>");
    } else {
      b("<span class=\"dt-line\"><code>");
      b.text(c.User);
      b("</code></span>");
    }
  }
  if (pen) {
    b("<button type=\"button\" class=\"icon-btn dt-user-edit\" title=\"改这台设备的默认用户\" "
      "aria-label=\"改这台设备的默认用户\">");
    icon_pen(b);
    b("</button>");
  }
  if (c.EditHost) userForm(b, r, c.FormOpen);
  b("</div>");
}

// ---- sessions column

std::string_view stateSymbol(std::string_view state) {
  // A state not listed here falls through to the cross at the end, so a new state needs its own
  // line to look different.
  if (state == "in_use") return "●";
  if (state == "detached") return "○";
  if (state == "ending") return "◌";
  if (state == "unknown") return "?";
  return "✕";
}

// Draws one slot: remark, remark button, state symbol, then the actions. The slot number is made
// into text once, as it appears in titles, labels and the confirm question.
void slotBlock(html::Builder& b, const devtermRowView& r, const devtermSlotView& s) {
  const std::string n = std::to_string(s.Slot);
  b("<div");
  // The state becomes a class as it stands, "st-in_use" for "in_use", so renaming a state also
  // changes what the styles must match.
  cellClass(b, "dt-cell dt-slot st-" + s.State, s.Tall, false);
  b.attr("data-slot", s.Slot);
  b.attr("data-state", s.State);
  b("><span class=\"dt-remark\"");
  // Shown without a remark, the slot reads "#2". With the remark "build box" it reads "build box",
  // and the title "#2 · build box" keeps the number within reach.
  if (!s.Remark.empty()) b.attr("title", "#" + n + " · " + s.Remark);
  b(">");
  b.text(s.Remark.empty() ? "#" + n : s.Remark);
  b("</span><button type=\"button\" class=\"icon-btn dt-remark-edit\" title=\"终端备注\"");
  b.attr("aria-label", "终端 #" + n + " 的备注");
  // The remark dialog stands outside the table, so the button carries the device, the slot, the
  // present remark and a readable label for it.
  b.attr("data-id", r.DeviceID);
  b.attr("data-slot", s.Slot);
  b.attr("data-remark", s.Remark);
  b.attr("data-label", r.Label + " · 终端 #" + n);
  b(">");
  icon_pen(b);
  b("</button><span class=\"dt-state\"");
  b.attr("title", s.StateText);
  b(">");
  b.text(stateSymbol(s.State));
  b("</span><span class=\"dt-actions\">");
  // The end button goes first: the "ending" text appears only for a slot that cannot be ended now.
  // A slot with neither shows just its open control.
  if (s.CanEnd) {
    rowFormStart(b, r, html::Url("/ui/admin/devterm/end"), "dt-end",
                 "结束槽位 #" + n + " 的会话?会话里的所有进程都会被终止。", "结束设备终端会话");
    b("<input type=\"hidden\" name=\"slot\"");
    b.attr("value", s.Slot);
    b("><button type=\"submit\" class=\"btn sm danger\">结束</button></form>");
  } else if (s.State == "ending") {
    b("<span class=\"muted\">结束中</span>");
  }
  // A slot that cannot be opened gets a disabled button, since a link has no disabled state. Its
  // title takes OpenTitle, the same place in the row is kept, and the text comes from OpenText
  // either way.
  if (s.Openable) {
    b("<a class=\"btn sm primary dt-open\" target=\"_blank\" rel=\"noopener\"");
    b.url("href", html::Url::trusted(s.OpenURL));
    b.attr("data-slot", s.Slot);
    b(">");
    b.text(s.OpenText);
    b("</a>");
  } else {
    b("<button type=\"button\" class=\"btn sm dt-open\" disabled");
    b.attr("title", s.OpenTitle);
    b(">");
    b.text(s.OpenText);
    b("</button>");
  }
  b("</span></div>");
}

void sessionsCell(html::Builder& b, const devtermRowView& r) {
  b("<td class=\"dt-sessions\">");
  for (const devtermSlotView& s : r.Slots) slotBlock(b, r, s);
  // The wrapper is written only when the reason or the end-all form goes in it.
  if (!r.WhyText.empty() || r.AnyActive) {
    b("<div class=\"dt-under\">");
    if (!r.WhyText.empty()) {
      b("<small class=\"muted dt-why\">");
      b.text(r.WhyText);
      b("</small>");
    }
    // The same action ends one slot or all: slotBlock posts the slot's number, this form posts 0.
    if (r.AnyActive) {
      rowFormStart(b, r, html::Url("/ui/admin/devterm/end"), "dt-end-all",
                   "结束这台设备上你的全部会话?会话里的所有进程都会被终止。", "结束设备终端会话");
      b("<input type=\"hidden\" name=\"slot\" value=\"0\">"
        "<button type=\"submit\" class=\"btn sm danger\">结束全部</button></form>");
    }
    b("</div>");
  }
  b("</td>");
}

// The heading is a key, not a text: "mine" and "guest" have titles, and any other value, such as
// the empty one, gives a table without a title.
void table(html::Builder& b, const std::vector<devtermRowView>& rows, std::string_view heading) {
  b("<section class=\"card dt-card\">");
  if (heading == "mine") {
    b("<h2>我的设备</h2>");
  } else if (heading == "guest") {
    b("<h2>共享给我的设备</h2>");
  }
  b("<table class=\"table foldable dt-table\"><thead><tr><th>设备名</th><th>VIP</th><th>中转</th><th>shell 用户</th>"
    "<th>终端会话</th></tr></thead><tbody>");
  for (const devtermRowView& r : rows) devterm_row(b, r);
  b("</tbody></table></section>");
}

}  // namespace

// One device as a whole table row, used by the table and in the shape that the row forms swap in.
// The id here and the target in rowFormStart must change together.
void devterm_row(html::Builder& b, const devtermRowView& r) {
  b("<tr");
  b.attr("id", "dt-row-" + r.DeviceID);
  b.attr("data-id", r.DeviceID);
  b.attr("data-openable", r.Openable ? "1" : "0");
  b(">");
  nameCell(b, r);
  b("<td class=\"dt-vip\">");
  if (r.VIP.empty()) {
    b("—");
  } else {
    b("<code>");
    b.text(r.VIP);
    b("</code>");
  }
  b("</td><td class=\"dt-relays\">");
  // A device can have several relay and user entries; all are stacked in one table cell, each as
  // its own block that carries its slot number.
  for (const devtermRelayRowView& c : r.RelayRows) relayCell(b, r, c);
  b("</td><td class=\"dt-users\">");
  for (const devtermUserRowView& c : r.UserRows) userCell(b, r, c);
  b("</td>");
  sessionsCell(b, r);
  b("</tr>");
}

// Written without its wrapper div, so it can stand in the first page and also be the content of
// that div on a refresh.
void devterm_body(html::Builder& b, const devtermPageData& d) {
  if (d.NoCapNotice) {
    b("<p class=\"alert alert-warn dt-nocap\">你的账号未持有 terminal.use@self,这里没有可用的设备。");
    if (d.IsAdmin) {
      b("控制台 owner 也只看账号里实际存的这一格:到「服务器」页的「设备终端」一节为 owner 账号授予。");
    } else {
      b("请联系管理员授予。");
    }
    b("</p>");
  }
  if (d.NoRelay) b("<p class=\"alert alert-warn dt-norelay\">还没有可用的中转(管理员在「服务器」页登记并完成注册之后才会出现)。</p>");
  const bool guests = !d.GuestRows.empty();
  // The user's own table gets a title just when a guest table follows, to tell the two apart. The
  // guest table has one even when it stands alone.
  if (!d.Rows.empty()) table(b, d.Rows, guests ? "mine" : "");
  if (guests) table(b, d.GuestRows, "guest");
  // When the missing right is already named above, the "no devices" line is left out, as it would
  // repeat the result without the cause.
  if (d.Rows.empty() && !guests && !d.NoCapNotice) b("<p class=\"empty\">没有可用的设备。</p>");
}

// The page is the header, the title, the polled body, the dialog and the footer. The first body is
// rendered in place, so the table is there before the first poll.
void devterm(html::Builder& b, const devtermPageData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>设备终端</h1><p class=\"sub\">shell 跑在你自己的设备上 · 经所选中转直达 · 每设备 5 槽");
  if (d.Pilot) b(" <span class=\"badge warn\">试点中</span>");
  // The filter in brackets skips a poll while an action is running or someone is editing, so a
  // refresh does not throw away half-made input. innerHTML keeps the div itself, and with it the
  // trigger and data-ping. The && is written as &amp;&amp; because it stands in an attribute.
  b("</p></div></div><div id=\"devterm-body\" hx-get=\"/ui/admin/devterm/body\" "
    "hx-trigger=\"every 10s [!window.v2Busy &amp;&amp; !(window.veltaDevtermEditing &amp;&amp; veltaDevtermEditing())]\" "
    "hx-swap=\"innerHTML\"");
  b.attr("data-ping", d.PingPath);
  b(">");
  devterm_body(b, d);
  b("</div>");
  // Outside the polled body, so neither a refresh nor a row swap closes it.
  b("<dialog class=\"dlg\" id=\"dt-remark-dialog\"><form id=\"dt-remark-form\" method=\"dialog\">"
    "<h2 class=\"dlg-title\">终端备注 <span id=\"dt-remark-label\"></span></h2>"
    "<input id=\"dt-remark-input\" name=\"remark\" type=\"text\" autocomplete=\"off\" "
    "placeholder=\"例如:构建(留空清除)\"");
  // The same number limits the input and appears in the hint below, so the two cannot drift apart.
  b.attr("maxlength", d.RemarkMax);
  b("><p class=\"hint\">最多 ");
  b.text(d.RemarkMax);
  b(" 字。备注显示在这一槽上,也显示在终端标签页标题里(「VIP 后两段 · 备注」,下次打开或重连时更新);"
    "结束会话不会清除备注,留空保存即清除。</p>"
    "<p class=\"err\" id=\"dt-remark-err\" data-dlg-err data-err-slot hidden></p>"
    "<div class=\"dlg-actions\"><button type=\"button\" class=\"btn\" data-dlg-cancel>取消</button>"
    "<button type=\"submit\" class=\"btn primary\" id=\"dt-remark-save\">保存</button></div></form></dialog>");
  footer(b, d);
}

}  // namespace webui::templates
