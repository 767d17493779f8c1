// "terminals" and its fragments: the page, its body, the global block,
// one card per account, one row per device with its visible slots, and
// the note containers of the all-web-terminals block. The group and row
// fragments take nothing from the console frame: their records carry the
// CSRF token and the permission flags they need.
#include "internal/webui/terminals/templates/terminals.h"

#include "internal/webui/frame/tables.h"
#include "internal/webui/frame/templates/fields.h"

namespace webui::templates {

namespace {

// Renders the server-terminals page by nested calls that all append to one builder: page, body,
// global block or account group, device table, device row, slot line. The records are only read,
// so the order of calls is the order of the markup, and attributes must be written while their tag
// is still open. Forms name the element they replace by id, such as "#term-row-" plus the device
// id, so an id and the hx-target values that use it have to change together. Row and group
// functions serve both the full page and single-fragment replies.
void deviceField(html::Builder& b, const std::string& id) {
  b("<input type=\"hidden\" name=\"device_id\"");
  b.attr("value", id);
  b(">");
}

// Shared by the host cell and the preset cell. A shared-in row has no relay-entry selector, so its
// note names only the host as the thing to change elsewhere.
void standbyNote(html::Builder& b, bool sharedIn) {
  b("<p class=\"hint term-ro-note\">standby 入口:改");
  if (sharedIn) {
    b("宿主");
  } else {
    b("宿主/转发入口");
  }
  b("/预输入请到主入口</p>");
}

// The host and relay-entry selectors, the standby note and the host chip.
void deviceHostCell(html::Builder& b, const terminalDeviceRow& r) {
  // An empty host list drops the whole cell: both selectors, the standby note and the chip.
  if (r.Hosts.empty()) return;
  const bool remote = r.IsRemoteHost();
  // There is no submit button: the change event of the select posts the form, and the reply
  // replaces the whole table row, not just this cell. The reply therefore has to be a row with the
  // same id, or later posts lose their target.
  b("<form class=\"term-host-form\" hx-post=\"/ui/admin/terminals/device-host\" hx-trigger=\"change\"");
  b.attr("hx-target", "#term-row-" + r.DeviceID);
  b(" hx-swap=\"outerHTML\">");
  csrfField(b, r.CSRF);
  deviceField(b, r.DeviceID);
  b("<label class=\"term-sel\"><span>");
  icon_globe(b);
  b(" 宿主</span><select name=\"host\"");
  if (remote) b(" class=\"remote\"");
  if (r.RowWriteRO) b(" disabled");
  b(">");
  for (const hostOption& h : r.Hosts) {
    b("<option");
    b.attr("value", h.ID);
    if (h.ID == r.CurrentHost) b(" selected");
    b(">");
    b.text(h.Name);
    b("</option>");
  }
  b("</select></label></form>");
  // Rows shared to the viewer get the host selector only; the relay entry and its two hints are
  // left out.
  if (!r.SharedIn) {
    b("<form class=\"term-entry-form\" hx-post=\"/ui/admin/terminals/device-entry\" hx-trigger=\"change\"");
    b.attr("hx-target", "#term-row-" + r.DeviceID);
    b(" hx-swap=\"outerHTML\">");
    csrfField(b, r.CSRF);
    deviceField(b, r.DeviceID);
    b("<label class=\"term-sel\"><span>⇄ 转发入口</span><select name=\"entry_id\"");
    // Either condition disables the select. The missing permission is explained by a hint below,
    // the read-only state by the standby note.
    if (r.RowWriteRO || !r.CanPickEntry) b(" disabled");
    b("><option value=\"\"");
    if (r.CurrentEntry.empty()) b(" selected");
    b(">直连(不经中继)</option>");
    for (const entryOption& e : r.Entries) {
      b("<option");
      b.attr("value", e.ID);
      // A disabled option can still be the selected one, so a current entry that has gone stale
      // stays visible but cannot be picked again. The three flags are tested separately, so one
      // name may carry several suffixes.
      if (e.Stale || e.NotProvisioned || e.Unlabeled) b(" disabled");
      if (e.ID == r.CurrentEntry) b(" selected");
      b(">");
      b.text(e.Name);
      if (e.Stale) b("(已失效)");
      if (e.NotProvisioned) b("(本机快照里未见这条路由)");
      if (e.Unlabeled) b("(本机快照里读不到这台的前门标签)");
      b("</option>");
    }
    b("</select></label></form>");
    if (!r.RelayEnabled) b("<p class=\"hint\">总开关未开启,当前一律直连</p>");
    if (!r.CanPickEntry) b("<p class=\"hint\">改转发入口需要 server.settings@global 权限</p>");
  }
  // Placed after both forms because it speaks for both selectors at once.
  if (r.RowWriteRO) standbyNote(b, r.SharedIn);
  b("<span");
  b.attr("class", remote ? "term-host-chip remote" : "term-host-chip");
  b(">");
  icon_globe(b);
  b(" ");
  b.text(r.CurrentHostName());
  b("</span>");
}

void presetCell(html::Builder& b, const terminalDeviceRow& r) {
  // Without the permission the preset is plain text, or a dash when empty, and the early return
  // leaves out the form, its button and the standby note.
  if (!r.CanConfig) {
    if (r.Preset.empty()) {
      b("—");
    } else {
      b("<code>");
      b.text(r.Preset);
      b("</code>");
    }
    b("<p class=\"hint\">改预输入需要 terminal.config 权限</p>");
    return;
  }
  b("<form class=\"term-preset-form\" hx-post=\"/ui/admin/terminals/preset\"");
  b.attr("hx-target", "#term-row-" + r.DeviceID);
  b(" hx-swap=\"outerHTML\" data-toast=\"预设已保存\">");
  csrfField(b, r.CSRF);
  deviceField(b, r.DeviceID);
  b("<textarea name=\"preset\" rows=\"2\" maxlength=\"256\" spellcheck=\"false\"");
  b.attr("placeholder", "如 cd /srv && docker ps(仅 ASCII)");
  // Repeats the stored preset next to the editable text, so the saved value can still be read from
  // the element after the user has typed over it.
  b.attr("data-saved", r.Preset);
  b(">");
  b.text(r.Preset);
  b("</textarea><p class=\"hint\">设置后仅在开启新终端时自动填入</p><button type=\"submit\" class=\"btn\"");
  // Only the button is disabled in read-only mode; the textarea stays editable, so its text can
  // still be selected and copied.
  if (r.RowWriteRO) b(" disabled");
  b(">保存</button>");
  if (r.RowWriteRO) standbyNote(b, r.SharedIn);
  b("</form>");
}

// The note pen by reference to the page's one drawing (penSprite): a page
// of thousands of devices shows it five times a device.
void penRef(html::Builder& b) {
  b("<svg class=\"icon icon-pen\" width=\"16\" height=\"16\" aria-hidden=\"true\" focusable=\"false\">"
    "<use href=\"#term-pen\"></use></svg>");
}

// The symbol that each penRef points at. It must be in the document once, outside whatever gets
// swapped, so that rows and notes arriving later as fragments still find #term-pen.
void penSprite(html::Builder& b) {
  b("<svg class=\"term-sprite\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\">"
    "<symbol id=\"term-pen\" viewBox=\"0 0 16 16\">");
  icon_pen(b);
  b("</symbol></svg>");
}

// Writes one slot from left to right: label, note button, state dot, close form, enter link.
// Permissions come from the row, session state from the slot.
void slotLine(html::Builder& b, const terminalDeviceRow& r, const terminalSlot& s) {
  const std::string slot = std::to_string(s.Slot);
  b("<div class=\"term-slot\"");
  b.attr("data-slot", s.Slot);
  b("><span class=\"term-slot-label\"");
  if (!s.Note.empty()) b.attr("title", s.Note);
  b(">");
  // A note replaces the number as the label, and is repeated in the title attribute above.
  if (s.Note.empty()) {
    b.text("#" + slot);
  } else {
    b.text(s.Note);
  }
  b("</span>");
  // The data attributes are all the shared note dialog has to go on, since the button itself
  // submits nothing. The label reads, for example, "nas · 终端 #2".
  if (r.CanNote) {
    b("<button type=\"button\" class=\"slot-note-edit\" title=\"终端备注\"");
    b.attr("data-id", r.DeviceID);
    b.attr("data-slot", s.Slot);
    b.attr("data-note", s.Note);
    b.attr("data-label", r.Name + " · 终端 #" + slot);
    b(">");
    penRef(b);
    b("</button>");
  }
  // The order matters: a known session wins over SessUnknown, and the cross for "not opened" is
  // reached only when the state is known and there is no session.
  if (s.HasSession && s.Attached) {
    b("<span class=\"term-dot on\" title=\"已连接\">●</span>");
  } else if (s.HasSession) {
    b("<span class=\"term-dot idle\"");
    b.attr("title", "空闲 " + s.IdleText);
    b(">○</span>");
  } else if (s.SessUnknown) {
    b("<span class=\"term-dot unknown\" title=\"会话状态未知:本机终端服务读取失败\">?</span>");
  } else {
    b("<span class=\"term-dot off\" title=\"未开启\">✕</span>");
  }
  b("<span class=\"term-slot-actions\">");
  // The close form depends on the session alone and not on RowWriteRO, which agrees with the
  // page's notice that closing still works on a read-only standby.
  if (s.HasSession) {
    std::string question = "关闭「" + r.Name + " #" + slot + "」?";
    // For device "nas", slot 2, the question is "关闭「nas #2」?", and an attached session adds the
    // warning that the connected user is cut off.
    if (s.Attached) question += "正在连接的用户会被断开。";
    b("<form class=\"term-kill-form\" hx-post=\"/ui/admin/terminals/kill\"");
    b.attr("hx-target", "#term-row-" + r.DeviceID);
    b(" hx-swap=\"outerHTML\"");
    b.attr("hx-confirm", question);
    b(" data-cf-title=\"关闭服务器终端\" data-cf-ok=\"关闭\" data-cf-danger=\"1\">");
    csrfField(b, r.CSRF);
    deviceField(b, r.DeviceID);
    b("<input type=\"hidden\" name=\"name\"");
    b.attr("value", s.SessionName);
    b("><button type=\"submit\" class=\"btn danger\">关闭</button></form>");
  }
  // The link is written for each slot, with or without a session, because following it is also how
  // a new terminal gets opened.
  b("<a class=\"btn term-enter\" target=\"_blank\" rel=\"noopener\"");
  b.url("href", html::Url::trusted(s.EnterURL));
  // ViaRelay only chooses the wording; without ViaEdge it has no effect, and neither the title nor
  // the bolt appears.
  if (s.ViaEdge) b.attr("title", s.ViaRelay ? "经中继转发入口" : "经边缘直连");
  b(">");
  // "开启" is used only when it is certain that no session exists. An unknown state says "进入", since
  // a session may be running.
  if (!s.HasSession && !s.SessUnknown) {
    b("开启");
  } else {
    b("进入");
  }
  if (s.ViaEdge) b(" ⚡");
  b("</a></span></div>");
}

void themeForm(html::Builder& b, const terminalAccountGroup& g) {
  b("<details class=\"term-theme\"");
  // A saved theme replaces the whole account group, which would come back with this panel folded;
  // a success message renders it open so that the message is seen.
  if (!g.ThemeOK.empty()) b(" open");
  b("><summary>");
  icon_palette(b);
  b(" 样式设置 <span class=\"muted\">配色 / 字体</span></summary>"
    "<form class=\"term-theme-form\" hx-post=\"/ui/admin/terminals/theme\"");
  b.attr("hx-target", "#acct-grp-" + g.AccountID);
  b(" hx-swap=\"outerHTML\">");
  csrfField(b, g.CSRF);
  b("<input type=\"hidden\" name=\"account_id\"");
  b.attr("value", g.AccountID);
  b("><div class=\"term-colors\">");
  // The index selects the whole name attribute as a literal: 2 gives color_cursor, and 3 falls to
  // the default, color_selectionBackground. A fifth colour needs its own case, or it would share
  // that last name.
  auto input = [&](std::string_view label, const std::string& value, int which) {
    b("<label class=\"term-color\"><span>");
    b.text(label);
    b("</span><input type=\"color\"");
    switch (which) {
      case 0: b(" name=\"color_background\""); break;
      case 1: b(" name=\"color_foreground\""); break;
      case 2: b(" name=\"color_cursor\""); break;
      default: b(" name=\"color_selectionBackground\""); break;
    }
    b.attr("value", value);
    b("></label>");
  };
  input("背景", g.Bg, 0);
  input("前景", g.Fg, 1);
  input("光标", g.Cursor, 2);
  input("选区", g.Selection, 3);
  // terminals.js paints the sample from the inputs above.
  b("</div><div class=\"term-preview\" aria-hidden=\"true\">$ <span class=\"term-preview-sel\">ls -l</span> /srv"
    "<span class=\"term-preview-cursor\"> </span></div><label class=\"term-font\"><span>字号</span><input type=\"number\" name=\"font_size\" min=\"8\" max=\"32\"");
  b.attr("value", g.FontSize);
  b("></label><label class=\"term-font\"><span>字体</span><select name=\"font_family\">");
  // If FontFamily matches none of the listed families, no option is marked and the browser shows
  // the first one.
  for (const auto& [family, label] : kTerminalFontFamilies) {
    b("<option");
    b.attr("value", family);
    if (family == g.FontFamily) b(" selected");
    b(">");
    b.text(label);
    b("</option>");
  }
  // Both buttons submit the same form under the name "op", and only the pressed one sends its
  // value, so the server can tell a save from a reset.
  b("</select></label><div class=\"term-theme-actions\">"
    "<button type=\"submit\" class=\"btn primary\" name=\"op\" value=\"save\">保存</button>"
    "<button type=\"submit\" class=\"btn\" name=\"op\" value=\"reset\">恢复默认</button></div>");
  if (!g.ThemeOK.empty()) {
    b("<p class=\"ok\">");
    b.text(g.ThemeOK);
    b("</p>");
  }
  if (!g.ThemeErr.empty()) {
    b("<p class=\"err\">");
    b.text(g.ThemeErr);
    b("</p>");
  }
  b("</form></details>");
}

void deviceTable(html::Builder& b, const terminalAccountGroup& g) {
  b("<table class=\"table term-table\"><thead><tr><th>设备名</th><th>VIP</th><th>预设输入</th><th>终端会话</th></tr>"
    "</thead><tbody>");
  // The placeholder spans all four header columns; a change in the number of columns has to be
  // made here and in terminals_device_row too.
  if (g.Devices.empty()) b("<tr><td colspan=\"4\" class=\"empty\">暂无设备</td></tr>");
  for (const terminalDeviceRow& r : g.Devices) terminals_device_row(b, r);
  b("</tbody></table>");
}

void hostErr(html::Builder& b, const std::string& err) {
  if (err.empty()) return;
  b("<p class=\"alert alert-warn term-host-err\" role=\"alert\">");
  b.text(err);
  b("</p>");
}

// The settings card of the global block: the owner's and the holders'
// of "terminal.config@all" only.
void settingsCard(html::Builder& b, const terminalsView& v) {
  // Returning before any output leaves the global block with the session list alone, rather than
  // with a disabled form.
  if (!v.Can("terminal.config@all")) return;
  const webtermForm& f = v.Webterm;
  b("<section class=\"card term-settings\"><h2>Web 终端设置</h2>"
    "<form id=\"term-settings-form\" hx-post=\"/ui/admin/terminals/settings\" hx-target=\"#terminals-global\" "
    "hx-swap=\"outerHTML\" data-toast=\"设置已保存\">");
  csrfField(b, v.CSRF);
  b("<div class=\"term-limits\"><label><span>每账号会话上限</span><input type=\"number\" name=\"webterm_max\" "
    "min=\"1\" max=\"32\"");
  b.attr("value", f.Max);
  b("></label><label><span>全局会话上限</span><input type=\"number\" name=\"webterm_global_max\" min=\"8\" "
    "max=\"512\"");
  b.attr("value", f.GlobalMax);
  b("></label><label><span>空闲回收(小时)</span><input type=\"number\" name=\"webterm_idle_hours\" min=\"4\" "
    "max=\"720\"");
  b.attr("value", f.IdleHours);
  b("></label><label><span>回滚行数</span><input type=\"number\" name=\"webterm_history\" min=\"100\" "
    "max=\"20000\"");
  b.attr("value", f.History);
  b("></label></div><p class=\"hint\">保存后下次连接/巡检生效;回滚行数对新会话生效,已开会话保持原值。</p>"
    "<p class=\"term-env muted\">");
  // A read error takes precedence over EnvWritten, and the modification time is printed only in
  // the written case.
  if (!f.EnvError.empty()) {
    b.text(f.EnvError);
  } else if (f.EnvWritten) {
    b.text("env 已写入(" + f.EnvMtime + ")");
  } else {
    b("env 未写入,终端用内置默认");
  }
  b("</p><button type=\"submit\" class=\"btn primary\"");
  if (v.IsReadOnly) b(" disabled title=\"只读 standby:写操作已禁用\"");
  b(">保存</button>");
  if (v.IsReadOnly) b("<p class=\"hint\">只读 standby:设置请在主入口修改</p>");
  b("</form></section>");
}

// ---- the all-web-terminals block

void sessionDot(html::Builder& b, bool attached, const std::string& idle) {
  // Has no "unknown" or "off" state, unlike the dots in slotLine: the rows that use it stand for
  // listed sessions. The idle time is printed beside the dot instead of in its tooltip.
  if (attached) {
    b("<span class=\"term-dot on\" title=\"已连接\">●</span>");
    return;
  }
  b("<span class=\"term-dot idle\" title=\"未连接\">○</span> <span class=\"muted\">");
  b.text(idle);
  b("</span>");
}

// The kill form of one session, naming it by host, socket, name and owner
// user (same-named sessions of several tenants share a gateway host);
// owner is the label asked about for general and loose rows, empty for a
// device slot.
void hostKillForm(html::Builder& b, const html::Secret& csrf, const std::string& socket, const std::string& name,
                  const std::string& host, const std::string& ownerUser, const std::string& owner, bool attached,
                  std::string_view title) {
  // Session "s1" with owner "ann", attached, gives "关闭会话「s1」(ann)?正在连接的用户会被断开。" With an empty
  // owner the parentheses disappear as well.
  std::string question = "关闭会话「" + name + "」";
  if (!owner.empty()) question += "(" + owner + ")";
  question += "?";
  if (attached) question += "正在连接的用户会被断开。";
  b("<form class=\"term-kill-form allhost-kill\" hx-post=\"/ui/admin/terminals/kill-host\" "
    "hx-target=\"#terminals-global\" hx-swap=\"outerHTML\"");
  b.attr("hx-confirm", question);
  b.attr("data-cf-title", title);
  b(" data-cf-ok=\"关闭\" data-cf-danger=\"1\">");
  csrfField(b, csrf);
  b("<input type=\"hidden\" name=\"socket\"");
  b.attr("value", socket);
  b("><input type=\"hidden\" name=\"name\"");
  b.attr("value", name);
  b("><input type=\"hidden\" name=\"host\"");
  b.attr("value", host);
  // The posted owner is ownerUser, which takes part in identifying the session; the owner label is
  // used only in the question and is not sent.
  b("><input type=\"hidden\" name=\"owner\"");
  b.attr("value", ownerUser);
  b("><button type=\"submit\" class=\"btn danger\">关闭</button></form>");
}

// The stale badge marks a session left on a host that the device is no longer bound to, as its
// text says.
void hostBadge(html::Builder& b, const std::string& host, bool stale) {
  b("<span class=\"badge allhost-host\">");
  b.text(host);
  b("</span>");
  if (stale) b("<span class=\"badge warn allhost-stale\">残留·宿主已换绑</span>");
}

// The group opens with a link for starting a general terminal, so it is useful even when Rows is
// empty. The view is needed just for that link's URL; everything else comes from the group.
void generalGroup(html::Builder& b, const terminalsView& v, const allHostGroup& g) {
  b("<details class=\"card allhost-group\" data-kind=\"general\"><summary><span class=\"term-group-title\">");
  icon_monitor(b);
  b(" 通用终端会话</span> <span class=\"muted\">");
  b.text(std::to_string(g.TermCount) + " 个");
  b("</span></summary><ul class=\"allhost-rows\"><li class=\"allhost-open-general\">打开通用终端 "
    "<a class=\"btn\" target=\"_blank\" rel=\"noopener\"");
  b.url("href", html::Url::trusted(v.GeneralEnterURL));
  b(">开启</a></li>");
  for (const hostTerminalRow& row : g.Rows) {
    b("<li class=\"allhost-row\"><code>");
    b.text(row.Name);
    b("</code> <span class=\"allhost-owner\">");
    b.text(row.OwnerLabel);
    b("</span> ");
    sessionDot(b, row.Attached, row.IdleText);
    // The row's host is sent with the form but is not displayed in this group, unlike the loose
    // and account groups, which show a badge.
    hostKillForm(b, row.CSRF, row.SocketPath, row.Name, row.Host, row.OwnerUser, row.OwnerLabel, row.Attached,
                 "关闭通用终端会话");
    b("</li>");
  }
  b("</ul></details>");
}

void looseGroup(html::Builder& b, const allHostGroup& g) {
  b("<details class=\"card allhost-group\" data-kind=\"loose\"><summary><span class=\"term-group-title\">"
    "遗留 / 未归属会话</span> <span class=\"muted\">");
  b.text(std::to_string(g.TermCount) + " 个");
  b("</span></summary><ul class=\"allhost-rows\">");
  for (const hostTerminalRow& row : g.Rows) {
    b("<li class=\"allhost-row\"><code>");
    b.text(row.Name);
    b("</code> ");
    hostBadge(b, row.Host, row.Stale);
    b(" <span class=\"allhost-owner\">");
    // Works on a copy, because the close form below needs OwnerLabel without the suffix. Owner
    // "ann" with created text "昨天" shows "ann · 昨天"; a "legacy" row shows "ann(不可进入)" and leaves
    // out its created text.
    std::string owner = row.OwnerLabel;
    if (row.Origin == "legacy") {
      owner += "(不可进入)";
    } else if (!row.CreatedText.empty()) {
      owner += " · " + row.CreatedText;
    }
    b.text(owner);
    b("</span> ");
    sessionDot(b, row.Attached, row.IdleText);
    hostKillForm(b, row.CSRF, row.SocketPath, row.Name, row.Host, row.OwnerUser, row.OwnerLabel, row.Attached,
                 "关闭主机会话");
    b("</li>");
  }
  b("</ul></details>");
}

void accountGroup(html::Builder& b, const allHostGroup& g) {
  b("<details class=\"card allhost-group\" data-kind=\"account\"");
  if (g.Expanded) b(" open");
  b("><summary><span class=\"term-group-title\">");
  b.text("账号: " + g.Email);
  b("</span> <span class=\"muted\">");
  // The counts are taken from the record and not from the lists below, so whoever fills the group
  // has to keep them in step.
  b.text(std::to_string(g.TermCount) + " 个终端 · " + std::to_string(g.DevCount) + " 台设备");
  b("</span></summary>");
  for (const allHostDevice& d : g.Devices) {
    b("<div class=\"allhost-device\"><div class=\"allhost-device-head\"><strong>");
    b.text(d.Name);
    b("</strong> <code>");
    b.text(d.VIP);
    b("</code> <span class=\"muted\">");
    b.text(std::to_string(d.TermCount) + " 个终端");
    b("</span></div><ul class=\"allhost-rows\">");
    for (const allHostSlot& s : d.Slots) {
      b("<li class=\"allhost-slot\"");
      b.attr("data-name", s.Name);
      b("><span class=\"allhost-label\">");
      // With the permission, the label and its edit button are one replaceable element that shows
      // the note or the slot number. Otherwise the prepared Label is printed as plain text.
      if (s.CanNote) {
        terminals_allhost_note(b, allHostNoteView{.Host = s.Host, .DeviceID = s.DeviceID, .Slot = s.Slot,
                                                  .Note = s.Note, .DeviceName = s.DeviceName});
      } else {
        b.text(s.Label);
      }
      b("</span> ");
      hostBadge(b, s.Host, s.Stale);
      b(" ");
      sessionDot(b, s.Attached, s.IdleText);
      // The empty owner keeps the question short, as the account is already named in the group's
      // heading.
      hostKillForm(b, s.CSRF, s.Socket, s.Name, s.Host, s.OwnerUser, "", s.Attached, "关闭主机会话");
      // No enter URL means no link, while the close form above is still offered.
      if (!s.EnterURL.empty()) {
        b("<a class=\"btn term-enter\" target=\"_blank\" rel=\"noopener\"");
        b.url("href", html::Url::trusted(s.EnterURL));
        if (s.ViaEdge) b.attr("title", s.ViaRelay ? "经中继转发入口" : "经边缘直连");
        b(">进入");
        if (s.ViaEdge) b(" ⚡");
        b("</a>");
      }
      b("</li>");
    }
    b("</ul></div>");
  }
  b("</details>");
}

// The block's card in the global block.
void allHostBlock(html::Builder& b, const terminalsView& v) {
  b("<details class=\"card term-allhost\" id=\"tm-allhost-sess\" open>");
  // The head writes the summary element, so it has to come first inside the details element,
  // before the groups.
  terminals_allhost_head(b, v);
  terminals_allhost_groups(b, v);
  b("</details>");
}

}  // namespace

std::vector<const terminalSlot*> filterVisibleSlots(const std::vector<terminalSlot>& slots) {
  // The three callbacks tell the shared selection routine how to read this slot type: whether it
  // has a session, whether it has a note, and its number.
  return visibleSlotsOf(
      slots, [](const terminalSlot& s) { return s.HasSession; }, [](const terminalSlot& s) { return !s.Note.empty(); },
      [](const terminalSlot& s) { return s.Slot; });
}

// The pointers refer to the row's own Slots, so the result must not outlive the row or survive a
// change to that vector.
std::vector<const terminalSlot*> terminalDeviceRow::VisibleSlots() const {
  if (Slots.empty()) return {};
  // Only the first slot is checked, which relies on SessUnknown being set for the whole row at
  // once. When the state is unknown all slots are returned, since filtering would hide slots that
  // may have a running session.
  if (Slots.front().SessUnknown) {
    std::vector<const terminalSlot*> all;
    for (const terminalSlot& s : Slots) all.push_back(&s);
    return all;
  }
  return filterVisibleSlots(Slots);
}

std::string terminalDeviceRow::TermCountText() const {
  int open = 0;
  for (const terminalSlot& s : Slots) {
    // One unknown slot makes the total unreliable, so the result is empty and the row prints no
    // count. Otherwise two sessions in five slots give "2 个终端", and none, or an empty slot list,
    // gives "无终端".
    if (s.SessUnknown) return "";
    open += s.HasSession ? 1 : 0;
  }
  return open > 0 ? std::to_string(open) + " 个终端" : "无终端";
}

// Both an empty host and "coord" count as local.
bool terminalDeviceRow::IsRemoteHost() const { return !CurrentHost.empty() && CurrentHost != "coord"; }

std::string terminalDeviceRow::CurrentHostName() const {
  for (const hostOption& h : Hosts) {
    if (h.ID == CurrentHost) return h.Name;
  }
  // A current host that is not among the choices is shown by its raw id, so the chip still has a
  // text.
  return CurrentHost;
}

void terminals_device_slots(html::Builder& b, const terminalDeviceRow& r) {
  b("<div class=\"term-slots\">");
  for (const terminalSlot* s : r.VisibleSlots()) slotLine(b, r, *s);
  b("</div>");
}

void terminals_device_row(html::Builder& b, const terminalDeviceRow& r) {
  b("<tr");
  // This id is the target of the host, entry, preset and close forms inside the row, and each
  // reply to them must carry it again.
  b.attr("id", "term-row-" + r.DeviceID);
  b.attr("data-id", r.DeviceID);
  // With OOB set, htmx puts the row in place by its id, whatever the target of the request was.
  if (r.OOB) b(" hx-swap-oob=\"outerHTML\"");
  b("><td class=\"term-dev\"><div class=\"term-dev-name\"><strong>");
  b.text(r.Name);
  b("</strong>");
  if (const std::string count = r.TermCountText(); !count.empty()) {
    b(" <span class=\"term-count muted\">");
    b.text(count);
    b("</span>");
  }
  if (r.SharedIn && !r.SharedFromEmail.empty()) {
    const std::string badge = "共享自 " + r.SharedFromEmail;
    b(" <span class=\"badge term-shared-from\"");
    b.attr("title", badge);
    b(">");
    b.text(badge);
    b("</span>");
  }
  b("</div>");
  deviceHostCell(b, r);
  b("</td><td data-label=\"VIP\"><code>");
  b.text(r.VIP);
  b("</code></td><td class=\"term-preset\" data-label=\"预设输入\">");
  presetCell(b, r);
  b("</td><td class=\"term-sessions\" data-label=\"终端会话\">");
  terminals_device_slots(b, r);
  b("</td></tr>");
}

// Three kinds of group are told apart, with Shared tested first: shared-in devices have no theme
// form, an account with an email gets everything, and one without an email gets only a warning.
void terminals_account_group(html::Builder& b, const terminalAccountGroup& g) {
  b("<details class=\"card term-group\"");
  // The theme form targets this id, so a theme reply has to be the whole group.
  b.attr("id", "acct-grp-" + g.AccountID);
  b.attr("data-account", g.AccountID);
  if (g.Expanded) b(" open");
  b("><summary><span class=\"term-group-title\">");
  if (g.Shared) {
    b("共享给我的设备");
  } else if (!g.Email.empty()) {
    b.text("账号: " + g.Email);
  } else {
    b("<span class=\"warn\">未知账号</span>");
  }
  b("</span><span class=\"term-group-count muted\">");
  b.text(std::to_string(g.Devices.size()) + " 台设备");
  b("</span></summary>");
  if (g.Shared) {
    hostErr(b, g.HostErr);
    deviceTable(b, g);
  } else if (!g.Email.empty()) {
    themeForm(b, g);
    hostErr(b, g.HostErr);
    deviceTable(b, g);
  } else {
    // The theme form and the device table are left out here; the raw account id is all there is to
    // name the account by.
    b("<p class=\"alert alert-warn\" role=\"alert\">这个账号不存在或已被删除(<code>");
    b.text(g.AccountID);
    b("</code>)。配色编辑器与设备表已隐藏 —— 对不存在的账号保存配色只会被服务端拒绝。请把「账号筛选」切回<b>所有账号</b>。"
      "</p>");
  }
  b("</details>");
}

void terminals_global(html::Builder& b, const terminalsView& v) {
  // The settings form and the close forms of the session block replace this element as a whole, so
  // both parts are rendered together.
  b("<div id=\"terminals-global\"");
  if (v.OOB) b(" hx-swap-oob=\"outerHTML\"");
  b(">");
  settingsCard(b, v);
  allHostBlock(b, v);
  b("</div>");
}

void terminals_body(html::Builder& b, const terminalsView& v) {
  // When the page is filtered to one account the global block is absent from the document, so
  // replies that target #terminals-global have nothing to replace in that view.
  if (v.ShowGlobal) {
    terminals_global(b, v);
  } else {
    b("<p class=\"hint term-scope\">已筛选到单个账号:<b>Web 终端设置</b>、<b>通用终端会话</b>、<b>全部 web 终端</b>"
      "三块只在「所有账号」视图下显示。</p>");
  }
  b("<h2 class=\"term-section\">服务器终端</h2>");
  if (v.IsReadOnly) {
    b("<p class=\"alert alert-warn\" role=\"note\">只读 standby:下面的<b>配色 / 预设 / 备注</b>"
      "点了会被服务端拒绝(会弹出提示);<b>关闭会话可用</b>。终端本身仍可进入(GET 不受限)。</p>");
  }
  if (v.Accounts.empty()) {
    b("<p class=\"empty\">没有可显示的账号组。若你正筛选着某个账号,请切回「所有账号」重试。</p>");
  }
  for (const terminalAccountGroup& g : v.Accounts) terminals_account_group(b, g);
}

// The frame's header and footer enclose the page. The sprite, the filter and the note dialog sit
// outside #terminals-body and so survive a filter change, which replaces only the inside of that
// element.
void terminals(html::Builder& b, const terminalsView& v) {
  header(b, v);
  penSprite(b);
  b("<div class=\"toolbar\"><div><h1>服务器终端</h1>"
    "<p class=\"sub\">Web 终端会话 · 服务器终端(每设备 5 槽)· 每账号配色</p></div>");
  // Without account options the filter is not rendered at all. The value "all" is reserved for the
  // unfiltered view and must not be an account's id.
  if (!v.AccountOptions.empty()) {
    b("<label class=\"term-filter\"><span>账号筛选</span><select name=\"account\" aria-label=\"按账号筛选\" "
      "hx-get=\"/ui/admin/terminals/body\" hx-target=\"#terminals-body\" hx-swap=\"innerHTML\">"
      "<option value=\"all\"");
    if (v.Filter == "all") b(" selected");
    b(">所有账号</option>");
    for (const accountOpt& o : v.AccountOptions) {
      b("<option");
      b.attr("value", o.ID);
      if (o.ID == v.Filter) b(" selected");
      b(">");
      b.text(o.Email);
      b("</option>");
    }
    b("</select></label>");
  }
  b("</div><div id=\"terminals-body\">");
  terminals_body(b, v);
  b("</div>");
  // Outside the body, so a body swap never closes it; terminals.js fills,
  // opens and submits it.
  b("<dialog class=\"dlg\" id=\"slot-note-dialog\"><form id=\"slot-note-form\" method=\"dialog\">"
    "<h2 class=\"dlg-title\">终端备注 <span id=\"slot-note-host\"></span></h2>"
    "<input id=\"slot-note-input\" name=\"note\" type=\"text\" maxlength=\"128\" autocomplete=\"off\" "
    "placeholder=\"例如:构建服务器(留空清除)\">"
    "<p class=\"hint\">最多 128 字。备注会显示在终端标签页标题上;<b>关闭该会话时备注一并清除</b>"
    ";在终端内直接 exit(非本页关闭)的,备注会保留在槽位上,可留空清除。</p>"
    "<div class=\"err\" id=\"slot-note-err\" data-dlg-err hidden></div>"
    "<div class=\"dlg-actions\"><button type=\"button\" class=\"btn\" id=\"slot-note-cancel\" data-dlg-cancel>取消"
    "</button><button type=\"submit\" class=\"btn primary\" id=\"slot-note-submit\">保存</button></div>"
    "</form></dialog>");
  footer(b, v);
}

void terminals_allhost_head(html::Builder& b, const terminalsView& v) {
  b("<summary><span class=\"term-group-title\">");
  icon_monitor(b);
  b(" 全部 web 终端</span> <span class=\"muted allhost-summary\">");
  std::string line;
  // The total is dropped only when there are no groups and an error is set, because a zero would
  // then look like a real count. Seven sessions and a limit of 64 give "共 7 · 全局上限 64"; the failed
  // case gives "全局上限 64".
  if (!(v.AllGroups.empty() && !v.AllSessErr.empty())) line = "共 " + std::to_string(v.AllSessCount) + " · ";
  line += "全局上限 " + std::to_string(v.GlobalMax);
  b.text(line);
  b("</span></summary>");
  if (!v.AllSessErr.empty()) {
    b("<p class=\"alert alert-danger allhost-err\" role=\"alert\">");
    b.text(v.AllSessErr);
    b("</p>");
  }
  for (const std::string& warn : v.AllSessWarn) {
    b("<p class=\"muted allhost-warn\">");
    b.text(warn);
    b("</p>");
  }
  b("<p class=\"hint\">计数含本机与所有远端宿主上的会话,不含另一个 coord 入口(standby)本机上的会话。</p>");
  // The warning is about opening a general terminal, so it needs the same permission that the
  // general group needs.
  if (!v.WebtermSessErr.empty() && v.Can("terminal.general@self")) {
    b("<p class=\"hint warn\">本机终端服务读取本账号会话失败(可能不可用):下面列表可能不完整,「打开通用终端」的开启可能连接失败。"
      "</p>");
  }
}

void terminals_allhost_groups(html::Builder& b, const terminalsView& v) {
  if (v.AllGroups.empty()) {
    // The head has already printed this error, and an "empty" message below it would claim there
    // are no sessions when they could not be read.
    if (!v.AllSessErr.empty()) return;
    if (!v.WebtermSessErr.empty()) {
      b("<p class=\"empty\">无 web 终端会话 —— 但本机终端服务当前不可用,这个「无」可能是读取失败,不代表真的没有会话。</p>");
    } else {
      b("<p class=\"empty\">无 web 终端会话</p>");
    }
    return;
  }
  // The list of groups can be non-empty while the count is zero; the explanation of the grouping
  // is then left out.
  if (v.AllSessCount > 0) b("<p class=\"hint\">会话按账号分组;通用终端与遗留 / 未归属的会话单列。</p>");
  const bool general = v.Can("terminal.general@self");
  for (const allHostGroup& g : v.AllGroups) {
    if (g.General && general) {
      generalGroup(b, v, g);
    } else if (g.Loose) {
      looseGroup(b, g);
    } else {
      accountGroup(b, g);
    }
  }
}

// Writes only the contents. The two wrappers below supply the span with its id, so a note looks
// the same in the first render and after a swap.
void terminals_allhost_note_body(html::Builder& b, const allHostNoteView& n) {
  const std::string slot = std::to_string(n.Slot);
  if (n.Note.empty()) {
    b.text("#" + slot);
  } else {
    b.text(n.Note);
  }
  b("<button type=\"button\" class=\"slot-note-edit\" title=\"终端备注\"");
  b.attr("data-id", n.DeviceID);
  b.attr("data-slot", n.Slot);
  b.attr("data-note", n.Note);
  b.attr("data-label", n.DeviceName + " · 终端 #" + slot);
  b(">");
  penRef(b);
  b("</button>");
}

void terminals_allhost_note(html::Builder& b, const allHostNoteView& n) {
  b("<span class=\"allhost-note\"");
  // The host is part of the id because one device slot may be listed on more than one host. Host
  // "h1", device "d7", slot 2 gives "allhost-note-h1-d7-2".
  b.attr("id", "allhost-note-" + n.Host + "-" + n.DeviceID + "-" + std::to_string(n.Slot));
  b(">");
  terminals_allhost_note_body(b, n);
  b("</span>");
}

void terminals_allhost_note_oob(html::Builder& b, const allHostNoteView& n) {
  b("<span class=\"allhost-note\"");
  // Has to be built exactly as in terminals_allhost_note, because the out-of-band swap finds the
  // element on the page by this id.
  b.attr("id", "allhost-note-" + n.Host + "-" + n.DeviceID + "-" + std::to_string(n.Slot));
  b(" hx-swap-oob=\"outerHTML\">");
  terminals_allhost_note_body(b, n);
  b("</span>");
}

}  // namespace webui::templates
