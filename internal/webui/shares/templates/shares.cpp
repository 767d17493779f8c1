// "shares": the cross-account shares page. A plain server-rendered page:
// classic forms that answer 303 back here, no htmx, no polling. The page
// script (static/v2/shares.js) is a static file; what it needs comes from
// data-* attributes.
// Texts that every row would repeat are sent once: the forms'
// confirmations are the script's own (a form names its one by key), and a
// row's capability tooltips and grant confirmation are copied by the
// script from the invite form's boxes.
#include "internal/webui/shares/templates/shares.h"

#include <string_view>

#include "internal/webui/frame/templates/fields.h"

namespace webui::templates {

namespace {

// A submit button; disabled on a read-only box.
void submitButton(html::Builder& b, bool readOnly, std::string_view cls, std::string_view label) {
  b("<button type=\"submit\"");
  b.attr("class", cls);
  // The form itself is still rendered on a read-only box. A disabled submit button also keeps the
  // Enter key from submitting the form, so no second check is needed in the fields.
  if (readOnly) b(" disabled title=\"只读 standby：写操作已禁用\"");
  b(">");
  b.text(label);
  b("</button>");
}

// The opening tag of a POST form to action, left open for more
// attributes; with a confirmation key, the page script asks that
// confirmation (its texts are the script's CONFIRMS) before it submits.
void postForm(html::Builder& b, const html::Url& action, std::string_view confirm = {}) {
  b("<form method=\"post\" class=\"inline\"");
  b.url("action", action);
  // Without a key no attribute is written and the form submits unasked, as for accepting a share
  // or saving its capabilities. The caller still has to write the closing bracket of the tag.
  if (!confirm.empty()) b.attr("data-confirm", confirm);
}

// With id s1 and tail "/revoke" the path is /ui/shares/s1/revoke. The id goes in as one segment;
// the tail brings its own slash.
html::Url shareURL(const std::string& id, html::UrlLit tail) { return html::Url("/ui/shares/").seg(id).path(tail); }

void statusBadge(html::Builder& b, const std::string& label) {
  // The colour is chosen by the label's displayed text, not by a status code. Rewording a label
  // where it is produced would drop it into the unknown case at the end. incomingSection compares
  // with the same pending text, so it would lose its notice too.
  if (label == "已接受") {
    b("<span class=\"badge online\">");
  } else if (label == "待接受") {
    b("<span class=\"badge warn\">");
  } else if (label == "已拒绝") {
    b("<span class=\"badge danger\">");
  } else if (label == "已撤销" || label == "已退出") {
    b("<span class=\"badge grey\">");
  } else {
    b("<span class=\"badge\" title=\"未知状态\">");
  }
  b.text(label);
  b("</span>");
}

void deviceCell(html::Builder& b, bool wholeAccount, const std::string& label, const std::string& sub,
                const std::string& vip) {
  // For a whole-account share the other arguments are ignored, so callers may pass them empty.
  if (wholeAccount) {
    b("<span class=\"badge\">整个账户</span>");
    return;
  }
  b("<span class=\"sh-dev\">");
  b.text(label);
  b("</span>");
  if (!sub.empty()) {
    b("<div class=\"sub\">");
    b.text(sub);
    b("</div>");
  }
  if (!vip.empty()) {
    b("<div class=\"sub mono\">");
    b.text(vip);
    b("</div>");
  }
}

void emailCell(html::Builder& b, const std::string& email) {
  if (email.empty()) {
    b("<span class=\"muted\">（账户未知）</span>");
  } else {
    b.text(email);
  }
}

// Whether the invite form's box of c's capability carries c's tooltip and
// grant confirmation. A row's box or badge then names its capability and
// the page script copies both from there, so that the long texts are sent
// once per page instead of once per row.
bool textsInInviteForm(const sharesData& d, const shareCapView& c) {
  // The first entry with the same Cap decides, and all three texts must be equal. If just the Note
  // differs, the result is false and the row carries its own texts, since copying would show the
  // wrong tooltip. A capability that the invite form does not offer also gives false.
  for (const shareCapView& f : d.CreateCaps) {
    if (f.Cap == c.Cap) {
      return f.Note == c.Note && f.ConfirmOnGrant == c.ConfirmOnGrant && f.ConfirmText == c.ConfirmText;
    }
  }
  return false;
}

// One capability checkbox of a form; a box that asks before it is granted
// carries its text (or, in a row, takes it from the invite form).
void capBox(html::Builder& b, const shareCapView& c, bool ticked, bool shared) {
  b("<label class=\"sh-cap\"");
  // With shared set, neither the tooltip nor the confirmation is written, only the name to look
  // them up by. Pass true only when textsInInviteForm holds for c, or both texts are lost.
  if (shared) {
    b.attr("data-cap", c.Cap);
  } else if (!c.Note.empty()) {
    b.attr("title", c.Note);
  }
  b("><input type=\"checkbox\" name=\"caps\"");
  b.attr("value", c.Cap);
  // The tick comes from the caller and not from c.Granted: the invite form passes false for each
  // box, a row passes the granted state.
  if (ticked) b(" checked");
  // A capability that asks for confirmation but has no text gets no attribute.
  if (!shared && c.ConfirmOnGrant && !c.ConfirmText.empty()) b.attr("data-confirm-grant", c.ConfirmText);
  b("> ");
  b.text(c.Label);
  if (!c.Known) b(" <span class=\"badge warn\">未知能力 · 只能取消</span>");
  b("</label>");
}

void capBadges(html::Builder& b, const sharesData& d, const std::vector<shareCapView>& caps) {
  for (const shareCapView& c : caps) {
    b("<span");
    b.attr("class", c.Granted ? "badge cap on" : "badge cap off");
    // Badges have no confirmation to carry, but the test is the same as for boxes, so a badge also
    // falls back to its own tooltip when only the confirmation text differs.
    if (textsInInviteForm(d, c)) {
      b.attr("data-cap", c.Cap);
    } else if (!c.Note.empty()) {
      b.attr("title", c.Note);
    }
    b(">");
    b.text(c.Granted ? "✓ " : "✕ ");
    b.text(c.Label);
    if (!c.Known) b("（未知能力）");
    b("</span> ");
  }
}

// ---- Device-terminal controls

void userOptions(html::Builder& b, const std::vector<shareDTUserOption>& users) {
  // Selected and Disabled are independent. An option with both is displayed as the current user,
  // but browsers do not post a disabled option, so the form would then send no user at all.
  for (const shareDTUserOption& u : users) {
    b("<option");
    b.attr("value", u.Value);
    if (u.Selected) b(" selected");
    if (u.Disabled) b(" disabled");
    if (u.Default) b(" data-default-user=\"1\"");
    if (!u.BoundTo.empty()) b.attr("data-bound-to", u.BoundTo);
    if (!u.DedicatedBlock.empty()) b.attr("data-dedicated-block", u.DedicatedBlock);
    b(">");
    b.text(u.Label);
    b("</option>");
  }
}

void ttlOptions(html::Builder& b, const std::vector<shareDTTTLOption>& ttls) {
  // As with the users, a selected option that is disabled is shown and not posted. Title can
  // explain an option whether or not it is disabled.
  for (const shareDTTTLOption& t : ttls) {
    b("<option");
    b.attr("value", t.Value);
    if (t.Selected) b(" selected");
    if (t.Disabled) b(" disabled");
    if (!t.Title.empty()) b.attr("title", t.Title);
    b(">");
    b.text(t.Label);
    b("</option>");
  }
}

// The hidden owner-user confirmation, and its twin for a browser without
// scripts (the page script removes the twin).
void ownerUserConfirm(html::Builder& b, const std::string& pre, const std::string& suf) {
  // Both inputs carry the same name. If the twin stays, the name is posted once, empty, while the
  // box is unticked, and twice, empty and then 1, when it is ticked. Once the twin is gone the
  // hidden input is the one carrier of the answer. The two name expressions must stay identical.
  b("<input type=\"hidden\" data-dt-owner-confirm value=\"\"");
  b.attr("name", pre + "confirm_owner_user" + suf);
  b("><label class=\"sh-dt-noscript\" data-dt-noscript><input type=\"checkbox\" value=\"1\"");
  b.attr("name", pre + "confirm_owner_user" + suf);
  b("> 所选若是标着「设备默认用户」的那一项,勾这里确认:绑给对方等于把你本人的账号交给对方 —— "
    "对方能看到并操纵你以同一用户开的窗口,能用你的 ssh 密钥与钥匙串。</label>");
}

void dtFields(html::Builder& b, const shareDTFields& f) {
  // Each field name is Pre, the field's word and Suf, so several sets can share one form: Pre "a."
  // and Suf ".b" give "a.user.b". The edit form in dtOut does not come through here and writes the
  // plain names itself.
  b("<label>对方登录为 <select data-dt-user");
  b.attr("name", f.Pre + "user" + f.Suf);
  // The need is stated in a data attribute, not with the native required. In the invite form these
  // fields sit in hidden blocks, and a native required on an empty select would make the browser
  // refuse the whole invitation.
  if (f.Required) b(" data-dt-required=\"1\"");
  b("><option value=\"\">请选择</option>");
  userOptions(b, f.Users);
  b("</select></label>");
  if (!f.ListedText.empty()) {
    b("<span class=\"hint\">");
    b.text(f.ListedText);
    // The remark about a shortened list is part of the hint, so it does not appear when ListedText
    // is empty.
    if (f.Truncated) b("(名单已截断,只列前一部分)");
    b("</span>");
  }
  b("<label>有效期 <select data-dt-ttl");
  b.attr("name", f.Pre + "ttl" + f.Suf);
  b(">");
  ttlOptions(b, f.TTLs);
  b("</select></label><label><input type=\"checkbox\" value=\"1\" data-dt-dedicated");
  b.attr("name", f.Pre + "dedicated" + f.Suf);
  b("> 这是专门给对方用的账号(撤销 / 到期 / 改用户时结束它在设备上的全部进程)</label>"
    "<span class=\"hint\" data-dt-dedicated-why></span>");
  // The same Pre and Suf are passed on, which ties the confirmation to the user select of this
  // set.
  ownerUserConfirm(b, f.Pre, f.Suf);
  if (!f.Note.empty()) {
    b("<p class=\"hint\">");
    b.text(f.Note);
    b(" <a href=\"/ui/help#h-shares-devterm\">详见帮助</a></p>");
  }
}

void dtCreateRow(html::Builder& b, const sharesData& d) {
  // Without blocks the whole row is left out, label included.
  if (d.CreateDevTerm.empty()) return;
  b("<div class=\"sh-row sh-dt-create\"><span class=\"sh-label\">设备终端</span><div>"
    "<p class=\"hint\" data-dt-hint hidden></p>");
  for (const shareDTCreateBlock& blk : d.CreateDevTerm) {
    // There is one block per device and each starts hidden. data-dt-device holds the device ID,
    // the same kind of value as the options of the invite form's device select, by which a block
    // can be matched to the choice.
    b("<div class=\"sh-dt-block\" hidden");
    b.attr("data-dt-device", blk.DeviceID);
    b.attr("data-dt-label", blk.DeviceLabel);
    b("><label><input type=\"checkbox\" value=\"1\" data-dt-grant");
    // The device ID makes the box's name unique within the form: for a device d1 it is
    // "devterm.d1".
    b.attr("name", "devterm." + blk.DeviceID);
    // A device that is not ready keeps its block, with the reason in place of the inputs. Its
    // disabled box cannot be ticked and is not posted.
    if (!blk.UnreadyText.empty()) b(" disabled");
    b("> ");
    b.text(d.DevTermLabel);
    b(" · ");
    b.text(blk.DeviceLabel);
    b("</label>");
    if (!blk.UnreadyText.empty()) {
      b("<p class=\"hint sh-dt-unready\">");
      b.text(blk.UnreadyText);
      b("</p>");
    } else {
      // Hiding does not keep controls out of a post; only disabling does. The fields of several
      // blocks can therefore arrive together, which is why their names must differ between
      // devices.
      b("<div class=\"sh-dt-inputs\" hidden>");
      dtFields(b, blk.Fields);
      b("</div>");
    }
    b("</div>");
  }
  b("</div></div>");
}

void dtOut(html::Builder& b, const sharesData& d, const shareOwnerView& s, const shareDTOutView& v) {
  // This element is closed on three paths: the account-scope return, the return at the end of the
  // granted part, and the last line. A new early return must close it as well.
  b("<div class=\"sh-dt\">");
  if (v.AccountScope) {
    b("<p class=\"hint\">设备终端只能按单台设备共享</p></div>");
    return;
  }
  // The forms below all post to this one address and are told apart by their hidden action field:
  // set, restore, end or clear.
  const html::Url action = shareURL(s.ID, "/devterm");
  if (v.Granted) {
    b("<p><b>");
    b.text(d.DevTermLabel);
    b("</b> ");
    b.text(v.Summary);
    if (!v.StateText.empty()) {
      b(" · <span");
      b.attr("class", v.StateOK ? "good" : "warn");
      b(">");
      b.text(v.StateText);
      b("</span>");
    }
    b("</p>");
    if (v.SameDefault) {
      b("<p class=\"warn\">绑定用户当前就是设备的默认用户(你自己打开终端时用的):你与对方在设备上是同一个系统账号。</p>");
    }
    // At most one of the two reasons is shown, and UnreadyText wins when both are present.
    if (!v.UnreadyText.empty()) {
      b("<p class=\"hint\">延长、改用户、勾专用账号暂不可用:");
      b.text(v.UnreadyText);
      b("</p>");
    } else if (!v.WidenText.empty()) {
      b("<p class=\"hint\">延长、续期、勾专用账号暂不可用:");
      b.text(v.WidenText);
      b("</p>");
    }
    // Renewing posts the set action with nothing but RenewTTL: no user, no dedicated box and no
    // dedicated_field marker. Expired and Hold are tested separately, so this form and the restore
    // form can appear together.
    if (v.Expired) {
      postForm(b, action);
      b(">");
      csrfField(b, d.CSRF);
      b("<input type=\"hidden\" name=\"action\" value=\"set\"><input type=\"hidden\" name=\"ttl\"");
      b.attr("value", v.RenewTTL);
      b("><span class=\"warn\">");
      b.text(v.ExpiredText);
      b("</span> <button type=\"submit\"");
      // submitButton is not used because this button has a second ground for being disabled. The
      // else keeps it to one disabled and one title attribute; HTML drops a repeated attribute, so
      // the read-only text has to win here.
      if (d.IsReadOnly) {
        b(" disabled title=\"只读 standby：写操作已禁用\"");
      } else if (!v.WidenText.empty()) {
        b(" disabled");
        b.attr("title", v.WidenText);
      }
      b(">");
      b.text(v.RenewText);
      b("</button></form>");
    }
    if (v.Hold) {
      postForm(b, action);
      b(">");
      csrfField(b, d.CSRF);
      b("<input type=\"hidden\" name=\"action\" value=\"restore\"><button type=\"submit\"");
      // The same order applies to restoring: read-only comes first, then RestoreText. That reason
      // is also written out after the button, so it is visible on a read-only box too.
      if (d.IsReadOnly) {
        b(" disabled title=\"只读 standby：写操作已禁用\"");
      } else if (!v.RestoreText.empty()) {
        b(" disabled");
      }
      b(">恢复设备终端</button>");
      if (!v.RestoreText.empty()) {
        b("<span class=\"hint\">恢复暂不可用:");
        b.text(v.RestoreText);
        b("</span>");
      }
      b("</form>");
    }
    // The edit form.
    postForm(b, action);
    // These attributes record the state as rendered: the peer, the device, the current user,
    // whether the account was dedicated and whether the share is accepted. The page script can
    // compare the edited fields with them without another request.
    b(" data-dt-form=\"edit\"");
    b.attr("data-dt-peer", s.GranteeEmail);
    b.attr("data-dt-label", s.DeviceLabel);
    b.attr("data-dt-current-user", v.CurrentUser);
    if (v.Dedicated) b(" data-dt-was-dedicated=\"1\"");
    if (v.Accepted) b(" data-dt-accepted=\"1\"");
    b(">");
    csrfField(b, d.CSRF);
    // An unticked checkbox posts nothing. The marker dedicated_field lets the receiver tell this
    // form, where the box was offered, from the renew form, which has no such box.
    b("<input type=\"hidden\" name=\"action\" value=\"set\"><input type=\"hidden\" name=\"dedicated_field\" value=\"1\">"
      "<label>对方登录为 <select name=\"user\" data-dt-user");
    // A disabled select is not posted, so while UnreadyText is set the form sends no user. The
    // options are still written, so the current user remains visible, and the validity can still
    // be chosen.
    if (!v.UnreadyText.empty()) {
      b(" disabled");
      b.attr("title", v.UnreadyText);
    }
    b(">");
    userOptions(b, v.Users);
    b("</select></label><label>有效期 <select name=\"ttl\" data-dt-ttl>");
    ttlOptions(b, v.TTLs);
    b("</select></label><label><input type=\"checkbox\" name=\"dedicated\" value=\"1\" data-dt-dedicated");
    if (v.Dedicated) b(" checked");
    if (v.DedicatedDisabled) b(" disabled");
    b("> 专用账号(撤销 / 到期 / 改用户时结束它在设备上的全部进程)</label><span class=\"hint\" data-dt-dedicated-why>");
    b.text(v.DedicatedWhy);
    b("</span>");
    // Empty parts give the plain name confirm_owner_user, in line with the plain names of the
    // other fields in this form.
    ownerUserConfirm(b, "", "");
    submitButton(b, d.IsReadOnly, "btn", "保存设备终端");
    b("</form>");
    // Ending the windows is offered only once the share is accepted.
    if (v.Accepted) {
      postForm(b, action, "devterm-end");
      b(">");
      csrfField(b, d.CSRF);
      b("<input type=\"hidden\" name=\"action\" value=\"end\"><input type=\"hidden\" name=\"slot\" value=\"0\">");
      submitButton(b, d.IsReadOnly, "btn danger", "结束对方全部窗口");
      b("</form>");
    }
    // Withdrawing depends on neither UnreadyText, WidenText, Expired nor Hold. For a granted
    // terminal the form is always there, and only a read-only box disables its button.
    postForm(b, action, "devterm-clear");
    b(">");
    csrfField(b, d.CSRF);
    b("<input type=\"hidden\" name=\"action\" value=\"clear\">");
    submitButton(b, d.IsReadOnly, "btn danger", "取消设备终端");
    b("</form></div>");
    return;
  }
  // The order of the tests protects the dereference of Grant below. The inner else is reached only
  // when UnreadyText is empty, and then the outer condition can have held only because Grant is
  // set. With neither present, nothing is offered.
  if (v.Grant || !v.UnreadyText.empty()) {
    b("<details class=\"sh-dt-grant\"><summary>+ 授予设备终端</summary>");
    if (!v.UnreadyText.empty()) {
      b("<p class=\"hint\">");
      b.text(v.UnreadyText);
      b("</p>");
    } else {
      postForm(b, action);
      b(" data-dt-form=\"grant\"");
      b.attr("data-dt-peer", s.GranteeEmail);
      b.attr("data-dt-label", s.DeviceLabel);
      b(">");
      csrfField(b, d.CSRF);
      b("<input type=\"hidden\" name=\"action\" value=\"set\">");
      dtFields(b, *v.Grant);
      submitButton(b, d.IsReadOnly, "btn", "授予设备终端");
      b("</form>");
    }
    b("</details>");
  }
  b("</div>");
}

void dtIn(html::Builder& b, const shareDTInView& v) {
  b("<div class=\"sh-dt\">");
  // While the offer is pending only its Face text is shown; the link to open a terminal comes with
  // the other state. NoCapText is tested on its own and can follow either.
  if (v.Pending) {
    b.text(v.Face);
  } else {
    b.text(v.Summary);
    b(" · <a href=\"/ui/admin/devterm\">去设备终端打开</a>");
  }
  if (!v.NoCapText.empty()) {
    b("<p class=\"warn\">");
    b.text(v.NoCapText);
    b("</p>");
  }
  b("</div>");
}

// ---- Sections

void createForm(html::Builder& b, const sharesData& d) {
  b("<section class=\"card sh-create\"><h2>新建共享邀请</h2><p class=\"notice\">"
    "对方接受后，双方设备在网络层互相可达；「授予的能力」不控制网络可达性；接受过的共享撤销后可删除记录再邀请，"
    "拒绝、退出与未接受就撤销的邀请仍是终态。<a href=\"/ui/help#h-shares\">详细说明见帮助 › 共享</a></p>"
    "<form method=\"post\" action=\"/ui/shares\" id=\"share-create\" data-dt-form=\"create\">");
  csrfField(b, d.CSRF);
  b("<div class=\"sh-row\"><label class=\"sh-label\" for=\"sh-grantee\">被共享方</label>"
    "<input type=\"email\" id=\"sh-grantee\" name=\"granteeEmail\" required placeholder=\"对方账户邮箱\"></div>"
    "<div class=\"sh-row\"><span class=\"sh-label\">范围</span><div>"
    "<label><input type=\"radio\" name=\"scope\" value=\"single\" checked> 单台设备</label> "
    "<label><input type=\"radio\" name=\"scope\" value=\"account\"> 整个账户（全部设备）</label></div></div>"
    "<div class=\"sh-row\" data-scope-device><label class=\"sh-label\" for=\"sh-device\">设备</label><div>"
    "<select id=\"sh-device\" name=\"deviceId\" required><option value=\"\">— 请选择设备 —</option>");
  for (const shareDeviceOpt& o : d.Devices) {
    b("<option");
    b.attr("value", o.ID);
    b(">");
    b.text(o.Name);
    if (!o.VIP.empty()) {
      b(" (");
      b.text(o.VIP);
      b(")");
    }
    b("</option>");
  }
  b("</select>");
  // With no devices the select holds just its empty option, so the hint points to the
  // whole-account scope as the way left to invite.
  if (d.Devices.empty()) {
    b("<p class=\"hint\">本账户名下还没有可共享的设备（已吊销的设备不会列出）。可改选「整个账户（全部设备）」，或先添加设备。</p>");
  }
  b("</div></div><div class=\"sh-row\"><span class=\"sh-label\">授予的能力</span><div class=\"sh-caps\">");
  // Both flags are false on purpose. The boxes start unticked, and they carry the full texts,
  // because these are the originals that the rows refer to with data-cap. Passing shared here
  // would leave the rows nothing to copy from.
  for (const shareCapView& c : d.CreateCaps) capBox(b, c, false, false);
  b("</div></div>");
  // The device-terminal blocks are written inside the invite form, so one submit sends the
  // invitation and the terminal grant together.
  dtCreateRow(b, d);
  // The row starts hidden because the single-device scope is the one checked at first. Its box is
  // not marked required: a hidden required box would make the browser refuse a single-device
  // invitation.
  b("<div class=\"sh-row\" data-scope-confirm hidden><span class=\"sh-label\"></span><label>"
    "<input type=\"checkbox\" name=\"accountScopeConfirm\" value=\"1\"> 我了解：选择整账户共享后，"
    "<b>你和对方的全部设备将互相可达</b>，且网络层对方设备也能反向到达你。</label></div>"
    "<div class=\"sh-row\"><span class=\"sh-label\"></span>");
  submitButton(b, d.IsReadOnly, "btn primary", "发出共享邀请");
  b("</div></form></section>");
}

void outgoingSection(html::Builder& b, const sharesData& d) {
  b("<section class=\"card\"><h2>我发出的共享 <span class=\"count\">");
  b.text(static_cast<std::int64_t>(d.Outgoing.size()));
  b(" 条</span></h2><table class=\"table sh-table\" id=\"shares-out\"><thead><tr><th>被共享方</th><th>设备</th>"
    "<th>状态</th><th>授予的能力</th><th>操作</th></tr></thead><tbody>");
  // The span of 5 has to match the five headings above and the five cells of each row.
  if (d.Outgoing.empty()) b("<tr><td colspan=\"5\" class=\"empty\">暂无发出的共享。</td></tr>");
  for (const shareOwnerView& s : d.Outgoing) {
    b("<tr");
    b.attr("id", "share-out-" + s.ID);
    b("><td>");
    emailCell(b, s.GranteeEmail);
    b("</td><td>");
    deviceCell(b, s.WholeAccount, s.DeviceLabel, s.DeviceSub, s.DeviceVIP);
    b("</td><td>");
    statusBadge(b, s.StatusLabel);
    b("</td><td>");
    if (s.CanEditCaps) {
      postForm(b, shareURL(s.ID, "/caps"));
      b(" data-caps-form>");
      csrfField(b, d.CSRF);
      // The boxes start from the granted state, and the form posts the ticked capabilities only.
      // Unticking all of them therefore posts no caps value at all.
      for (const shareCapView& c : s.Caps) capBox(b, c, c.Granted, textsInInviteForm(d, c));
      submitButton(b, d.IsReadOnly, "btn", "保存能力");
      b("</form>");
    } else {
      capBadges(b, d, s.Caps);
    }
    // dtOut writes forms of its own, so it must come after the capability form is closed; HTML
    // drops a form tag nested in another form. DevTerm is optional and a share without it shows
    // nothing here.
    if (s.DevTerm) dtOut(b, d, s, *s.DevTerm);
    b("</td><td class=\"sh-ops\">");
    // An outgoing row offers one operation at most, and revoking takes precedence over deleting
    // when both flags are set.
    if (s.CanRevoke) {
      // Both branches post to the same address. Reinvitable only picks the confirmation, so that
      // the user is asked with the text that fits the share.
      if (s.Reinvitable) {
        postForm(b, shareURL(s.ID, "/revoke"), "revoke");
      } else {
        postForm(b, shareURL(s.ID, "/revoke"), "revoke-invite");
      }
      b(">");
      csrfField(b, d.CSRF);
      submitButton(b, d.IsReadOnly, "btn danger", "撤销");
      b("</form>");
    } else if (s.CanDismiss) {
      // Here too Reinvitable changes only the confirmation key, not the request.
      postForm(b, shareURL(s.ID, "/dismiss"), s.Reinvitable ? "dismiss-sent" : "dismiss-sent-final");
      b(">");
      csrfField(b, d.CSRF);
      submitButton(b, d.IsReadOnly, "btn danger", "删除");
      b("</form>");
    } else {
      b("—");
    }
    b("</td></tr>");
  }
  b("</tbody></table></section>");
}

void incomingSection(html::Builder& b, const sharesData& d) {
  b("<section class=\"card\"><h2>收到的共享邀请 <span class=\"count\">");
  b.text(static_cast<std::int64_t>(d.Incoming.size()));
  b(" 条</span></h2><table class=\"table sh-table\" id=\"shares-in\"><thead><tr><th>共享方</th><th>设备</th>"
    "<th>状态</th><th>对方授予我的能力</th><th>操作</th></tr></thead><tbody>");
  if (d.Incoming.empty()) b("<tr><td colspan=\"5\" class=\"empty\">暂无收到的共享邀请。</td></tr>");
  for (const shareGranteeView& s : d.Incoming) {
    b("<tr");
    b.attr("id", "share-in-" + s.ID);
    b("><td>");
    emailCell(b, s.OwnerEmail);
    b("</td><td>");
    deviceCell(b, s.WholeAccount, s.DeviceLabel, s.DeviceSub, s.DeviceVIP);
    b("</td><td>");
    statusBadge(b, s.StatusLabel);
    b("</td><td>");
    capBadges(b, d, s.Caps);
    if (s.DevTerm) dtIn(b, *s.DevTerm);
    b("</td><td class=\"sh-ops\">");
    // Unlike an outgoing row, an incoming one can show several operations side by side, as each
    // flag is tested on its own. This variable records whether one was written, so that the dash
    // appears only in an empty cell. A new operation has to set it too.
    bool any = false;
    if (s.CanAccept) {
      any = true;
      // Accepting has no confirmation key; the notice row written below a pending share states the
      // consequences instead.
      postForm(b, shareURL(s.ID, "/accept"));
      b(">");
      csrfField(b, d.CSRF);
      // The revision rendered with this page goes back with the acceptance, so the request names
      // the terminal offer that the user was looking at. Without an offer the field is absent, not
      // empty.
      if (s.DevTerm) {
        b("<input type=\"hidden\" name=\"devterm_rev\"");
        b.attr("value", s.DevTerm->Rev);
        b(">");
      }
      submitButton(b, d.IsReadOnly, "btn primary", "接受");
      b("</form>");
    }
    if (s.CanDecline) {
      any = true;
      postForm(b, shareURL(s.ID, "/decline"), "decline");
      b(">");
      csrfField(b, d.CSRF);
      submitButton(b, d.IsReadOnly, "btn", "拒绝");
      b("</form>");
    }
    if (s.CanLeave) {
      any = true;
      postForm(b, shareURL(s.ID, "/leave"), "leave");
      b(">");
      csrfField(b, d.CSRF);
      submitButton(b, d.IsReadOnly, "btn", "退出");
      b("</form>");
    }
    if (s.CanDismiss) {
      any = true;
      postForm(b, shareURL(s.ID, "/dismiss"), "dismiss-received");
      b(">");
      csrfField(b, d.CSRF);
      submitButton(b, d.IsReadOnly, "btn", "删除");
      b("</form>");
    }
    if (!any) b("—");
    b("</td></tr>");
    // The notice is a second table row directly after the share's own, spanning its five columns.
    // It depends on the label's text and not on CanAccept, so it must match the wording used in
    // statusBadge.
    if (s.StatusLabel == "待接受") {
      b("<tr class=\"sh-notice\"><td colspan=\"5\">");
      // Each arm is wrapped in html::Lit by itself. With bare strings the conditional would hand
      // the builder a value chosen at run time instead of a literal.
      b(s.WholeAccount ? html::Lit("接受后，对方全部设备与你的全部设备在网络层互相可达（授予的能力不改变这一点）。")
                       : html::Lit("接受后，对方这台设备与你的全部设备在网络层互相可达（授予的能力不改变这一点）。"));
      b(" <a href=\"/ui/help#h-shares-accept\">详见帮助</a></td></tr>");
    }
  }
  b("</tbody></table></section>");
}

void publishedSection(html::Builder& b, const sharesData& d) {
  // A failed read is reported, because an empty list would otherwise look the same as having no
  // such services.
  if (d.PublishedUnknown) {
    b("<p class=\"alert alert-warn\" role=\"alert\">⚠ 本次未能读取「别人发布在我设备上的对外服务」，该段未渲染（服务端已记录日志）。"
      "要撤下其中的服务，请先刷新本页。</p>");
  }
  // An empty list removes the whole section, heading included, whereas the two share tables keep
  // theirs and show an empty row.
  if (d.PublishedOnMyDevices.empty()) return;
  b("<section class=\"card\"><h2>别人发布在我设备上的对外服务</h2><table class=\"table sh-table\" id=\"shares-published\">"
    "<thead><tr><th>子域名</th><th>我的设备</th><th>暴露的端口</th><th>发布方</th><th>状态</th><th>操作</th></tr></thead><tbody>");
  for (const publishedOnMyDeviceView& p : d.PublishedOnMyDevices) {
    b("<tr><td class=\"mono\">");
    b.text(p.Subdomain);
    b("</td><td>");
    b.text(p.DeviceLabel);
    b("</td><td class=\"mono\">");
    b.text(p.Target);
    b("</td><td>");
    b.text(p.PublisherEmail);
    b("</td><td>");
    // Enabled is tested first, so a stopped service reads as not enabled whatever Live says. Only
    // an enabled service that is not live is shown as lapsed.
    if (!p.Enabled) {
      b("未启用");
    } else if (p.Live) {
      b("生效中");
    } else {
      b("<b>已失效</b>（页面显示开启，但因共享被撤销或未授权而不再下发）");
    }
    b("</td><td>");
    // The address is built from the service ID, not from a share ID, so shareURL does not fit. The
    // form is written for each row, including stopped and lapsed services, and takes its token
    // from the row instead of from d.
    postForm(b, html::Url("/ui/shares/published/").seg(p.ServiceID).path("/remove"), "published-remove");
    b(">");
    csrfField(b, p.CSRF);
    submitButton(b, d.IsReadOnly, "btn danger", "撤下");
    b("</form></td></tr>");
  }
  b("</tbody></table></section>");
}

}  // namespace

void shares(html::Builder& b, const sharesData& d) {
  // d serves both as the frame's data for the header and footer and as the content of the
  // sections.
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>共享管理</h1>"
    "<p class=\"sub\">把设备或整账户共享给其他账户 · 对方获得 overlay 网络的 L3 访问</p></div></div>");
  // The message stands above the page's content and outside shares-page, so it is seen before the
  // form it may concern.
  if (!d.Error.empty()) {
    b("<p class=\"alert alert-danger\" role=\"alert\" id=\"share-error\">⚠ ");
    b.text(d.Error);
    b("</p>");
  }
  b("<div id=\"shares-page\"");
  b.attr("data-dt-lease", d.DevTermLease);
  b(">");
  // The invite form is rendered unconditionally, even with no devices to offer. The rows of the
  // next two sections leave out texts that are present only in its boxes, so it cannot be dropped
  // without also changing textsInInviteForm.
  createForm(b, d);
  outgoingSection(b, d);
  incomingSection(b, d);
  publishedSection(b, d);
  b("</div>");
  footer(b, d);
}

}  // namespace webui::templates
