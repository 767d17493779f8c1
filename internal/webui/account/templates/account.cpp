// "account": the account page. No htmx and no polling: every control is a
// plain form POST answered by the whole page again. Row controls live in
// one <template> per row that the page script copies into a drawer, so
// every checkbox of a row is in the one form that saves it, and the pool
// editor's shrink confirmation can read each member's held capabilities
// from the templates whether or not their drawer was opened.
#include "internal/webui/account/templates/account.h"

#include <string_view>

#include <fmt/format.h>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/account_options.h"
#include "internal/webui/frame/templates/fields.h"

namespace webui::templates {

namespace {

// Renders the account page as server-built HTML: the viewer's own details, then the user table and
// member pool editor where the viewer's capabilities allow them, then the auth keys. Each section
// function appends to one shared Builder in document order, so tags left open by one call are
// closed by a later one. Literal markup goes through b(...), while data goes through text, attr
// and url. For each user row, gatesOf picks the controls, and userDrawer writes them into a
// template that the row's button names by id. Nothing here changes state; every control posts to a
// route under /ui.
constexpr std::string_view kReadOnlyTitle = "只读 standby:写操作已禁用";
// Shown under a box whose capability is held but no longer in the pool, since unticking it there
// cannot be undone from the same drawer.
constexpr std::string_view kOutOfPoolNote =
    "该权限已不在成员权限池内。必须取消勾选才能保存本行——池外能力只可撤销、不可再授予；一旦撤销无法在此重新授予。";
// Attached in the pool editor to boxes flagged WarnR1, and hidden at first while the capability is
// not in the pool.
constexpr std::string_view kPoolR1Warning =
    "此权限一旦入池，任何持有「成员权限配置」的管理员都能把它发给普通用户 —— "
    "包括发给他自己新建的账号，或他重置了密码的任一现有成员。";

// A submit button; disabled on a read-only box.
void submitButton(html::Builder& b, const accountMgmtData& d, std::string_view cls, std::string_view label) {
  b("<button type=\"submit\"");
  b.attr("class", cls);
  if (d.IsReadOnly) {
    b(" disabled");
    b.attr("title", kReadOnlyTitle);
  }
  b(">");
  b.text(label);
  b("</button>");
}

// The opening tag of a POST form, left open for more attributes.
void postForm(html::Builder& b, const html::Url& action) {
  b("<form method=\"post\"");
  b.url("action", action);
}

// The form's confirmation, asked by the page script before it submits.
void confirmAttrs(html::Builder& b, std::string_view text, std::string_view title, std::string_view ok,
                  bool danger) {
  b.attr("data-confirm", text);
  if (!title.empty()) b.attr("data-cf-title", title);
  if (!ok.empty()) b.attr("data-cf-ok", ok);
  if (danger) b(" data-cf-danger");
}

// Writes nothing for an empty text, so callers can list every possible message unconditionally.
// The id marks which action the line belongs to, and ok selects only the class.
void resultLine(html::Builder& b, std::string_view id, bool ok, std::string_view prefix, const std::string& text) {
  if (text.empty()) return;
  b("<p");
  b.attr("id", id);
  b.attr("class", ok ? "acct-ok" : "err");
  b(" role=\"status\">");
  b.text(prefix);
  b.text(text);
  b("</p>");
}

// ---- 我的账户

void ownAccount(html::Builder& b, const accountMgmtData& d) {
  b("<section class=\"card acct-self\" id=\"acct-self\"><h2>我的账户</h2><dl class=\"acct-facts\"><dt>邮箱</dt><dd>");
  b.text(d.Email);
  b("</dd><dt>账号 ID</dt><dd class=\"mono\">");
  b.text(d.AccountID);
  b("</dd><dt>创建</dt><dd>");
  b.text(d.CreatedText);
  b("</dd><dt>设备</dt><dd>");
  b.text(d.DeviceCount);
  b(" 台</dd></dl>");
  // Account and theme results have separate fields and ids, so both can appear at once; the prefix
  // tells a theme message from a password one.
  resultLine(b, "account-err", false, "", d.AccountErr);
  resultLine(b, "account-ok", true, "", d.AccountOK);
  resultLine(b, "theme-err", false, "主题设置：", d.SystemThemeErr);
  resultLine(b, "theme-ok", true, "主题设置：", d.SystemThemeOK);
  // The button's data-drawer value must equal the template's id. Template content is inert: its
  // inputs are neither shown nor submitted until they are copied out.
  b("<button type=\"button\" class=\"btn\" data-drawer=\"tpl-password\">修改密码</button>"
    "<template id=\"tpl-password\" data-title=\"修改密码\">");
  postForm(b, html::Url("/ui/account/password"));
  b(" class=\"acct-form\" id=\"password-form\">");
  csrfField(b, d.CSRF);
  b("<label>当前密码 <input type=\"password\" name=\"current\" required autocomplete=\"current-password\"></label>"
    "<label>新密码 <input type=\"password\" name=\"new\" required autocomplete=\"new-password\"></label>"
    "<label>确认新密码 <input type=\"password\" name=\"confirm\" required autocomplete=\"new-password\"></label>"
    "<p class=\"hint\">更新后请使用新密码登录；新密码至少 12 位。</p>");
  submitButton(b, d, "btn primary", "更新密码");
  b("</form></template></section>");
}

// ---- 用户

// The status cell: the password flag, then the grants.
void statusText(html::Builder& b, const userRow& u) {
  b.text(u.MustChange ? "待首次改密" : "正常");
  b(" · ");
  if (u.Role == "owner") {
    b("全部权限");
  } else {
    b("已授权 ");
    b.text(u.GrantedCapCount);
    b(" 项");
  }
}

// Which control groups a row's drawer gets. Each gate defaults to false, and a row with all three
// false has no drawer at all.
struct rowGates {
  bool manage = false;
  bool role = false;
  bool caps = false;
};

// Decides what is drawn for one viewer and one row. A viewer's own row opens no gate. IsAdmin
// closes manage even for an owner, while a row whose Role is "admin" needs an owner viewer: a
// non-owner holding account.manage@global gets manage on a "member" row but not on an "admin" one.
// Role changes need an owner viewer and a non-owner row. The designated initializers must keep the
// field order of rowGates.
rowGates gatesOf(const accountMgmtData& d, const userRow& u) {
  return {.manage = d.Can("account.manage@global") && !u.IsAdmin && !u.IsSelfRow &&
                    (d.ViewerIsOwner || u.Role != "admin"),
          .role = d.ViewerIsOwner && !u.IsSelfRow && u.Role != "owner",
          .caps = d.Can("account.caps@global") && !u.IsSelfRow && u.CapsVisible};
}

// Joins the row's id between a fixed prefix and a literal tail, as in /ui/users/, then the id,
// then /caps.
html::Url userURL(const userRow& u, html::UrlLit tail) { return html::Url("/ui/users/").seg(u.ID).path(tail); }

// The texts of a capability box after its checkbox, leaving the text
// column open: the label, the key, the out-of-pool mark, the note and the
// grants. Kept short: a row's drawer holds up to fifty of them.
void capText(html::Builder& b, const std::string& label, const std::string& cap, bool outOfPool,
             const std::string& note, const std::string& grants) {
  b("<span><b>");
  b.text(label);
  b("</b> <code>");
  b.text(cap);
  b("</code>");
  if (outOfPool) b(" <em class=\"badge danger\">池外</em>");
  if (!note.empty()) {
    b("<small>");
    b.text(note);
    b("</small>");
  }
  if (!grants.empty()) {
    b("<small>展开：");
    b.text(grants);
    b("</small>");
  }
}

// One checkbox of the grant form. Every box posts under the name caps, so a save sends the ticked
// keys as repeated values and an unticked one is simply absent, which is how a revocation is
// expressed.
void capBox(html::Builder& b, const capToggle& t) {
  b("<label");
  b.attr("class", t.OutOfPool ? "cap-box oop" : "cap-box");
  b("><input type=\"checkbox\" name=\"caps\"");
  b.attr("value", t.Cap);
  if (t.Checked) b(" checked");
  b(">");
  capText(b, t.Label, t.Cap, t.OutOfPool, t.Note, t.GrantsSummary);
  // A box out of the pool stays enabled, because unticking it is the way to let the row be saved.
  if (t.OutOfPool) {
    b("<small class=\"oop-note\">");
    b.text(kOutOfPoolNote);
    b("</small>");
  }
  b("</span></label>");
}

// Builds two sibling forms, save and reset, because HTML forms cannot nest; each therefore carries
// its own CSRF field. The save form posts the whole ticked set, not a difference.
void capsSection(html::Builder& b, const accountMgmtData& d, const userRow& u) {
  b("<section class=\"acct-sec\"><h3>能力授权 <span class=\"count\">(");
  b.text(static_cast<std::int64_t>(u.CapToggles.size()));
  b(")</span></h3>");
  postForm(b, userURL(u, "/caps"));
  b(" class=\"acct-form caps-form\">");
  csrfField(b, d.CSRF);
  // Presets come from MemberPresets, so rows with the role "admin" get no preset list.
  if (u.Role != "admin") {
    b("<select name=\"preset\" class=\"preset\" aria-label=\"预设\"><option value=\"\">-- 预设 --</option>");
    for (const rbac::Preset& p : d.MemberPresets) {
      b("<option");
      b.attr("value", p.Key);
      // The preset's keys travel as one space-separated attribute, so keys a and b become "a b".
      // This relies on capability keys containing no spaces.
      b.attr("data-caps", fmt::format("{}", fmt::join(p.Caps, " ")));
      b(">");
      b.text(p.Label);
      b("</option>");
    }
    b("</select>");
  }
  if (d.PoolEmpty && u.Role == "member") b("<p class=\"hint warn\">当前池为空，普通用户不能获得任何权限。</p>");
  // CapGroupOrder fixes the order of the fieldsets, and a group gets one only if some toggle
  // belongs to it. The first pass over the toggles looks for a member, the second draws the boxes.
  for (const std::string& g : d.CapGroupOrder) {
    bool any = false;
    for (const capToggle& t : u.CapToggles) any = any || t.Group == g;
    if (!any) continue;
    b("<fieldset class=\"cap-group\"");
    b.attr("data-group", g);
    b("><legend>");
    // A group without a label gets an empty legend. The lookup uses find because the map is
    // reached through a const reference, where inserting a default is not possible.
    if (auto it = d.CapGroupLabels.find(g); it != d.CapGroupLabels.end()) b.text(it->second);
    b("</legend>");
    for (const capToggle& t : u.CapToggles) {
      if (t.Group == g) capBox(b, t);
    }
    b("</fieldset>");
  }
  b("<p class=\"hint\">未勾选的能力会在保存时被撤销。此处只列出你有权授予、且对该角色合法的能力。</p>");
  submitButton(b, d, "btn primary", "保存能力");
  b("</form>");
  postForm(b, userURL(u, "/caps/reset"));
  b(" class=\"acct-form inline\"");
  confirmAttrs(b, "把 " + u.Email + " 的能力重置为该角色的默认模板?池外的残留能力会被撤销。", "重置能力", "", false);
  b(">");
  csrfField(b, d.CSRF);
  submitButton(b, d, "btn", "重置为默认模板");
  b("</form></section>");
}

// Written inside the row's last cell, and called only when at least one gate is open. The drawer
// repeats the row's facts above the controls, and the three gates add their sections
// independently.
void userDrawer(html::Builder& b, const accountMgmtData& d, const userRow& u, const rowGates& g) {
  b("<template");
  // Must match the data-drawer value that userRowLine puts on the button.
  b.attr("id", "tpl-user-" + u.ID);
  b(" data-title=\"管理用户\"");
  b.attr("data-email", u.Email);
  b.attr("data-role", u.Role);
  b("><p class=\"drawer-sub\">");
  b.text(u.Email);
  b("</p><dl class=\"acct-facts\"><dt>角色</dt><dd>");
  b.text(roleLabel(u.Role));
  b("</dd><dt>ID</dt><dd class=\"mono\">");
  b.text(u.ID);
  b("</dd><dt>创建</dt><dd>");
  b.text(u.CreatedText);
  b("</dd><dt>设备</dt><dd>");
  b.text(u.DeviceCount);
  b("</dd><dt>状态</dt><dd>");
  statusText(b, u);
  b("</dd></dl>");
  if (g.role) {
    b("<section class=\"acct-sec\"><h3>角色设置</h3>");
    postForm(b, userURL(u, "/role"));
    b(" class=\"acct-form inline\">");
    csrfField(b, d.CSRF);
    b("<select name=\"role\" aria-label=\"角色\"><option value=\"member\"");
    // The role gate already excludes owners, so every role other than "admin" can be preselected
    // as member here.
    if (u.Role != "admin") b(" selected");
    b(">成员</option><option value=\"admin\"");
    if (u.Role == "admin") b(" selected");
    b(">管理员</option></select>");
    submitButton(b, d, "btn", "设置角色");
    b("</form></section>");
  }
  if (g.caps) capsSection(b, d, u);
  // One gate covers both password reset and deletion, so a viewer sees both sections or neither.
  if (g.manage) {
    b("<section class=\"acct-sec\"><h3>重置密码</h3>");
    postForm(b, userURL(u, "/reset-password"));
    b(" class=\"acct-form inline\"");
    confirmAttrs(b, "为 " + u.Email + " 重置密码?成员下次登录会被强制改密。", "重置密码", "", false);
    b("><input type=\"password\" name=\"password\" minlength=\"12\" required autocomplete=\"new-password\" "
      "placeholder=\"新密码(至少 12 位)\" aria-label=\"新密码\">");
    csrfField(b, d.CSRF);
    submitButton(b, d, "btn", "重置密码");
    b("</form></section><section class=\"acct-sec\"><h3>删除账号</h3>"
      "<p class=\"hint\">账号仍有设备时会被拒绝；删除后无法恢复。</p>");
    postForm(b, userURL(u, "/delete"));
    b(" class=\"acct-form inline\"");
    confirmAttrs(b, "确定删除账号 " + u.Email + "?有设备的账号会被拒绝;管理员账号不可删除。", "删除账号", "删除",
                 true);
    b(">");
    csrfField(b, d.CSRF);
    submitButton(b, d, "btn danger", "删除账号");
    b("</form></section>");
  }
  b("</template>");
}

// Computes the gates once and hands them to the drawer, so the button and the drawer's contents
// come from the same decision.
void userRowLine(html::Builder& b, const accountMgmtData& d, const userRow& u) {
  const rowGates g = gatesOf(d, u);
  b("<tr");
  b.attr("id", "user-" + u.ID);
  b.attr("data-email", u.Email);
  b("><td><span class=\"acct-email\"");
  b.attr("title", u.Email);
  b(">");
  b.text(u.Email);
  b("</span> <span");
  b.attr("class", u.Role == "owner" ? "badge role owner" : "badge role");
  b(">");
  b.text(roleLabel(u.Role));
  b("</span></td><td>");
  b.text(u.CreatedText);
  b("</td><td>");
  b.text(u.DeviceCount);
  b("</td><td class=\"acct-status\">");
  statusText(b, u);
  b("</td><td class=\"acct-ops\">");
  // With no open gate the cell holds text only, and no template is emitted for the row.
  if (!g.manage && !g.role && !g.caps) {
    b.text(u.IsSelfRow ? "本人" : "—");
  } else {
    b("<button type=\"button\" class=\"btn\"");
    b.attr("data-drawer", "tpl-user-" + u.ID);
    b(">管理</button>");
    userDrawer(b, d, u, g);
  }
  b("</td></tr>");
}

void createForm(html::Builder& b, const accountMgmtData& d) {
  postForm(b, html::Url("/ui/users"));
  b(" class=\"acct-form acct-create\" id=\"user-create\">");
  csrfField(b, d.CSRF);
  b("<input type=\"email\" name=\"email\" required placeholder=\"邮箱\" aria-label=\"邮箱\" autocomplete=\"off\">"
    "<input type=\"password\" name=\"password\" required minlength=\"12\" placeholder=\"初始密码(至少 12 位)\" "
    "aria-label=\"初始密码\" autocomplete=\"new-password\">");
  // Only an owner can choose a role. For other viewers the form posts no role field at all.
  if (d.ViewerIsOwner) {
    b("<select name=\"role\" aria-label=\"角色\"><option value=\"member\" selected>成员</option>"
      "<option value=\"admin\">管理员(套用管理员默认能力模板)</option></select>");
  }
  submitButton(b, d, "btn primary", "创建账号");
  b("</form>");
}

// Drawn only for an owner, by usersCard. Like the grant form it posts the complete ticked set,
// here as pool_caps, so a box left unticked means the capability leaves the pool.
void poolEditor(html::Builder& b, const accountMgmtData& d) {
  b("<details class=\"acct-pool\" id=\"acct-pool\"><summary>普通用户可获得的权限（成员权限池）</summary>");
  // A broken pool returns before the form is opened, so there is nothing to save by mistake. The
  // literal also closes the details element opened above, which keeps the page balanced on this
  // path.
  if (!d.PoolErr.empty()) {
    b("<p class=\"alert alert-danger\" id=\"pool-broken\">成员权限池当前已损坏，无法在此安全编辑：下面不显示任何格子，"
      "因为显示为未勾选并不代表池为空。请检查设置 member_capability_pool 的值；通过 API 提交一个明确的非空池即可修复。</p>"
      "</details>");
    return;
  }
  b("<p class=\"hint\">任何持有「成员权限配置」的管理员都能把池里的权限发给普通用户 —— "
    "包括发给他自己新建的账号，或他重置了密码的任一现有成员。</p>");
  postForm(b, html::Url("/ui/account/caps-pool"));
  b(" class=\"acct-form\" id=\"pool-form\"");
  confirmAttrs(b, "保存成员权限池,不会撤销任何账号已持有的能力。", "保存成员权限池", "保存", false);
  b(">");
  csrfField(b, d.CSRF);
  for (const std::string& g : d.CapGroupOrder) {
    bool any = false;
    for (const poolToggle& t : d.PoolToggles) any = any || t.Group == g;
    if (!any) continue;
    b("<fieldset class=\"cap-group\"");
    b.attr("data-group", g);
    b("><legend>");
    if (auto it = d.CapGroupLabels.find(g); it != d.CapGroupLabels.end()) b.text(it->second);
    b("</legend>");
    for (const poolToggle& t : d.PoolToggles) {
      if (t.Group != g) continue;
      b("<label");
      b.attr("class", t.Banned ? "cap-box banned" : "cap-box");
      if (t.Banned) b.attr("title", t.BanReason);
      b("><input type=\"checkbox\" name=\"pool_caps\"");
      b.attr("value", t.Cap);
      if (t.InPool) b(" checked");
      // Browsers do not submit disabled checkboxes, so a banned capability never appears among the
      // posted values. The reason is set on the input as well as on the label.
      if (t.Banned) {
        b(" disabled");
        b.attr("title", t.BanReason);
      }
      if (t.WarnR1) b(" data-warn-r1");
      b(">");
      // Passes false for the out-of-pool mark, since here the checkbox itself shows pool
      // membership.
      capText(b, t.Label, t.Cap, false, t.Note, t.GrantsSummary);
      if (t.WarnR1) {
        b("<small class=\"cap-r1\"");
        // The warning is always in the markup for a flagged box and starts hidden unless the
        // capability is already in the pool, so showing it needs no further request.
        if (!t.InPool) b(" hidden");
        b(">");
        b.text(kPoolR1Warning);
        b("</small>");
      }
      b("</span></label>");
    }
    b("</fieldset>");
  }
  submitButton(b, d, "btn primary", "保存权限池");
  b("</form></details>");
}

// The create form needs account.manage@global and the pool editor an owner, but the table is drawn
// for everyone who reaches this card. A viewer with only account.caps@global therefore sees the
// rows without the create form.
void usersCard(html::Builder& b, const accountMgmtData& d) {
  b("<section class=\"card acct-users\" id=\"acct-users\"><h2>用户</h2>");
  resultLine(b, "users-ok", true, "", d.UsersOK);
  resultLine(b, "users-err", false, "", d.UsersErr);
  resultLine(b, "pool-err", false, "", d.PoolErr);
  if (d.Can("account.manage@global")) createForm(b, d);
  b("<table class=\"acct-table\" id=\"users-table\"><thead><tr><th>邮箱</th><th>创建</th><th>设备</th><th>状态</th>"
    "<th>操作</th></tr></thead><tbody>");
  // The colspan matches the five header cells above; change both together.
  if (d.Users.empty()) b("<tr><td colspan=\"5\" class=\"empty\">还没有账号。</td></tr>");
  for (const userRow& u : d.Users) userRowLine(b, d, u);
  b("</tbody></table>");
  if (d.ViewerIsOwner) poolEditor(b, d);
  b("</section>");
}

// ---- Auth-keys

void statusBadge(html::Builder& b, const std::string& status) {
  if (status == "有效") {
    b("<span class=\"badge online\">");
  } else if (status == "已吊销") {
    b("<span class=\"badge danger\">");
  } else if (status == "已过期") {
    b("<span class=\"badge warn\">");
  } else {
    b("<span class=\"badge\">");
  }
  b.text(status);
  b("</span>");
}

// Gets viewAll from keysCard so that the optional owner cell appears exactly when its header does.
void keyRow(html::Builder& b, const accountMgmtData& d, const authKeyView& k, bool viewAll) {
  b("<tr");
  b.attr("id", "key-" + k.KeyID);
  b("><td class=\"mono\" data-label=\"KeyID\">");
  b.text(k.KeyID);
  b("</td>");
  if (viewAll) {
    b("<td data-label=\"所属账号\"><span class=\"acct-email\"");
    b.attr("title", k.OwnerEmail);
    b(">");
    b.text(k.OwnerEmail);
    b("</span></td>");
  }
  b("<td data-label=\"可复用\">");
  b.text(k.Reusable ? "✓" : "—");
  b("</td><td data-label=\"tags\">");
  if (k.Tags.empty()) b("—");
  for (const std::string& t : k.Tags) {
    b("<span class=\"badge\">");
    b.text(t);
    b("</span> ");
  }
  b("</td><td data-label=\"状态\">");
  statusBadge(b, k.Status);
  b("</td><td data-label=\"过期\">");
  b.text(k.ExpiresAt);
  b("</td><td data-label=\"创建\">");
  b.text(k.CreatedAt);
  b("</td><td class=\"acct-ops\">");
  // This capability gates both actions, so without it even an invalid key offers no delete button.
  if (!d.Can("authkey.revoke@self")) {
    b("—");
  } else if (k.Status == "有效") {
    postForm(b, html::Url("/ui/auth-keys/").seg(k.KeyID).path("/revoke"));
    b(" class=\"acct-form inline key-revoke\"");
    // The page script picks the question by the cascade box at submit.
    confirmAttrs(b, "吊销 key " + k.KeyID + "?用它注册的设备也会一并被吊销。此操作不可撤销。", "吊销 key", "吊销", true);
    b.attr("data-confirm-alone", "吊销 key " + k.KeyID + "?用它注册的设备不受影响。此操作不可撤销。");
    b(">");
    csrfField(b, d.CSRF);
    // An unticked checkbox posts nothing. The hidden cascade_present field is sent either way, so
    // a submission with the box cleared can be told apart from one that never had the box. The box
    // starts ticked, in line with the default question in data-confirm.
    b("<input type=\"hidden\" name=\"cascade_present\" value=\"1\"><label class=\"hint\" "
      "title=\"只作用于记录了来源 key 的设备;更早加入、没有记录来源的设备不受影响\">"
      "<input type=\"checkbox\" name=\"cascade\" value=\"true\" checked> 同时吸销该 key 注册的设备</label>");
    submitButton(b, d, "btn danger", "吊销");
    b("</form>");
  } else {
    postForm(b, html::Url("/ui/auth-keys/").seg(k.KeyID).path("/delete"));
    b(" class=\"acct-form inline\"");
    confirmAttrs(b, "删除 key " + k.KeyID + "?此操作不可撤销。", "删除 key", "删除", true);
    b(">");
    csrfField(b, d.CSRF);
    submitButton(b, d, "btn", "删除");
    b("</form>");
  }
  b("</td></tr>");
}

void keysCard(html::Builder& b, const accountMgmtData& d) {
  // Read once for the header, the empty row and each key row, so their column counts cannot
  // differ.
  const bool viewAll = d.Can("authkey.view@all");
  b("<section class=\"card acct-keys\" id=\"acct-keys\"><h2>Auth-keys <span class=\"count\">"
    "设备加入用的一次性/可复用凭据</span></h2>");
  // A key still available to show takes precedence over the notice that it has already been shown.
  if (!d.NewKey.empty()) {
    b("<div class=\"acct-newkey\" id=\"new-key\"><p>新 key(只显示这一次,请立即复制):</p><code id=\"new-key-text\">");
    b.text(d.NewKey);
    b("</code> <button type=\"button\" class=\"btn\" data-copy-key>复制</button>");
    if (!d.NewKeyNote.empty()) {
      b("<p class=\"hint\" id=\"new-key-note\">");
      b.text(d.NewKeyNote);
      b("</p>");
    }
    b("</div>");
  } else if (d.NewKeyGone) {
    b("<div class=\"acct-newkey\" id=\"new-key\"><p>新 key 只显示一次,已经显示过了。没有复制下来的话,"
      "请吊销它再生成一个。</p></div>");
  }
  resultLine(b, "keys-err", false, "", d.KeysErr);
  if (d.Can("authkey.create@self")) {
    postForm(b, html::Url("/ui/auth-keys"));
    b(" class=\"acct-form acct-keygen\" id=\"key-create\">");
    csrfField(b, d.CSRF);
    // Without this capability the select is left out, and the form posts no targetAccountId.
    if (d.Can("authkey.create@all")) {
      b("<label>账号 <select name=\"targetAccountId\">");
      account_options(b, d.Accounts, d.SelfID);
      b("</select></label>");
    }
    b("<label>有效期(小时) <input type=\"number\" name=\"expiresHours\" value=\"24\" min=\"1\"></label>"
      "<label>tags <input type=\"text\" name=\"tags\" placeholder=\"laptop home(空格分隔,只填正文,自动加 tag: 前缀)\" "
      "autocomplete=\"off\" spellcheck=\"false\"></label>"
      "<label><input type=\"checkbox\" name=\"reusable\" value=\"true\"> 可复用</label>");
    submitButton(b, d, "btn primary", "生成");
    b("<p class=\"hint\">tag 正文只能含小写字母、数字、「-」和「_」。</p></form>");
  }
  // The bulk clear appears only when there is something to clear and the viewer may revoke.
  if (d.Can("authkey.revoke@self") && d.HasInvalidKeys) {
    postForm(b, html::Url("/ui/auth-keys/clear-invalid"));
    b(" class=\"acct-form inline\" id=\"key-clear\"");
    confirmAttrs(b, "清除所有失效 key(过期/已用/已吊销)?此操作不可撤销。", "清除失效 key", "清除", true);
    b(">");
    csrfField(b, d.CSRF);
    submitButton(b, d, "btn", "清除所有失效 key");
    b("</form>");
  }
  b("<table class=\"acct-table\" id=\"keys-table\"><thead><tr><th>KeyID</th>");
  if (viewAll) b("<th>所属账号</th>");
  b("<th>可复用</th><th>tags</th><th>状态</th><th>过期</th><th>创建</th><th>操作</th></tr></thead><tbody>");
  if (d.Keys.empty()) {
    b("<tr><td");
    // Eight columns with the owner column, seven without it.
    b.attr("colspan", viewAll ? 8 : 7);
    b(" class=\"empty\">还没有 auth-key。</td></tr>");
  }
  for (const authKeyView& k : d.Keys) keyRow(b, d, k, viewAll);
  b("</tbody></table></section>");
}

}  // namespace

void account(html::Builder& b, const accountMgmtData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>账户管理</h1><p class=\"sub\">账户信息 · 密码 · 成员管理 · Auth-keys</p></div></div>");
  ownAccount(b, d);
  // Either capability opens the users card, which then narrows its own parts. The viewer's own
  // card and the key card are drawn for everybody.
  if (d.Can("account.caps@global") || d.Can("account.manage@global")) usersCard(b, d);
  keysCard(b, d);
  footer(b, d);
}

}  // namespace webui::templates
