// "servers_devterm": the device-terminal card of the servers page.
#include "internal/webui/templates/servers_devterm.h"

#include <string>

#include "internal/webui/templates/fields.h"

namespace webui::templates {

namespace {

// A submit button; disabled on a read-only standby.
void submit(html::Builder& b, const devtermServerCard& c, bool danger, std::string_view label) {
  // The two branches differ only in the button's class. Both leave the tag open so that the
  // read-only state can still be added.
  if (danger) {
    b("<button type=\"submit\" class=\"btn danger\"");
  } else {
    b("<button type=\"submit\" class=\"btn\"");
  }
  // Every form of the card takes its button from here, so this one check covers them all. Browsers
  // also do not submit a form on Enter while its default button is disabled.
  if (c.IsReadOnly) b(" disabled title=\"只读 standby:写操作已禁用\"");
  b(">");
  b.text(label);
  b("</button>");
}

// The start of a form posting to route and swapping the whole card; the
// browser asks confirm first when it is not empty.
void formStart(html::Builder& b, const devtermServerCard& c, std::string_view route, std::string_view confirm,
               std::string_view cls = {}) {
  // Opens the form and leaves it open: the caller adds its fields and must write the closing tag.
  // The swap replaces the whole section, so a change made by one form also refreshes what the
  // others show.
  b("<form hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\"");
  // Callers pass literal route paths here, never text taken from the card or a request. Keep it
  // so, because the route becomes a URL without further checks in this function.
  b.url("hx-post", html::Url::trusted(std::string(route)));
  if (!cls.empty()) b.attr("class", cls);
  if (!confirm.empty()) b.attr("hx-confirm", confirm);
  b(">");
  csrfField(b, c.CSRF);
}

// Carries a value the user does not type, such as the relay a button belongs to or the step it
// stands for.
void hidden(html::Builder& b, std::string_view name, std::string_view value) {
  b("<input type=\"hidden\"");
  b.attr("name", name);
  b.attr("value", value);
  b(">");
}

// Shows the managed version and up to two forms. Both post to the same route and are told apart by
// the hidden "action": "pin" comes with a version, "latest" without one.
void managedVersion(html::Builder& b, const devtermServerCard& c) {
  b("<div class=\"srv-devterm-termgw\"><p>托管中转 termgw 版本:<strong>");
  b.text(c.ManagedTermgw);
  b("</strong>");
  if (c.ManagedTermgwPinMissing) {
    b(" <span class=\"badge danger\">固定版本在本 coord 不可用:回滚不生效 —— 把该版本拷进本 coord 的 term-relay/ 并重启</span>");
  }
  b("</p>");
  formStart(b, c, "/ui/admin/servers/devterm-managed-termgw",
            "固定到这个版本:各托管宿主下一轮对账(约 2 分钟)换成它,比已装的旧也照换(这就是回滚)。继续?",
            "srv-devterm-pin");
  hidden(b, "action", "pin");
  // The browser matches the pattern against the entire value: "v1.20.3" passes, while "1.20.3"
  // lacks the prefix and "v1.02.3" has a leading zero.
  b("<input type=\"text\" name=\"version\" required placeholder=\"vX.Y.Z\" "
    "pattern=\"v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\">");
  submit(b, c, false, "固定到此版本");
  b("</form>");
  // Going back to the latest version is offered only while a version is pinned. The prompt names
  // that latest version, since it may be the one being rolled back.
  if (c.ManagedTermgwPinned) {
    formStart(b, c, "/ui/admin/servers/devterm-managed-termgw",
              "改回跟最新:各托管宿主下一轮对账会换回当前最新可用版本 " + c.ManagedTermgwLatest +
                  " —— 可能就是你正在回滚的那个版本。确认修复版已发布再继续?",
              "srv-devterm-latest");
    hidden(b, "action", "latest");
    submit(b, c, true, "改回跟最新");
    b("</form>");
  }
  b("</div>");
}

// Posts the mode and both pilot lists in one form, so saving a new mode also sends the lists as
// they stand in the text areas, whichever mode is chosen.
void modeForm(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-mode",
            "改设备终端总开关或试点名单会重算全部设备的注入计划;切到 off 会结束全部会话。继续?", "srv-devterm-mode");
  struct choice {
    std::string_view value, label;
  };
  // The value is what the form posts and what is compared with the current mode; the label is only
  // shown.
  static constexpr choice choices[] = {
      {"off", "off —— 页面隐藏、不签票、agent 关端口"},
      {"pilot", "pilot —— 只对试点名单里的账号 / 设备"},
      {"on", "on —— 按能力格对全体开放"},
  };
  b("<fieldset>");
  for (const choice& ch : choices) {
    b("<label><input type=\"radio\" name=\"mode\"");
    b.attr("value", ch.value);
    // A current mode outside the three values leaves no radio button checked.
    if (c.Mode == ch.value) b(" checked");
    b("> ");
    b.text(ch.label);
    b("</label>");
  }
  // The text follows the opening textarea tag directly, because white space put between the tags
  // would become part of the list.
  b("</fieldset><label>试点账号 id(每行一个)<textarea name=\"pilot_accounts\" rows=\"3\">");
  b.text(c.PilotAccounts);
  b("</textarea></label><label>试点设备 id(每行一个;发布第 3 步只放验收设备)<textarea name=\"pilot_devices\" rows=\"3\">");
  b.text(c.PilotDevices);
  b("</textarea></label>");
  submit(b, c, false, "保存开关");
  b("</form>");
}

// One form serves both directions; the prompt, hidden value, button label and danger style all
// follow from OwnerGranted.
void ownerSwitch(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-owner-self",
            c.OwnerGranted ? "撤销 owner 账号的 terminal.use@self:owner 名下设备上已开的设备终端会话会按撤销流程结束。继续?"
                           : "为控制台 owner 账号授予 terminal.use@self(只写 owner 行这一格,审计 caps-set)。继续?",
            "srv-devterm-owner");
  // Posts the wanted state, not a request to toggle: a granted right sends "0", a missing one "1".
  // Sending the same form twice therefore asks for the same state again.
  hidden(b, "grant", c.OwnerGranted ? "0" : "1");
  b("<p>owner 账号的 terminal.use@self:<span class=\"srv-devterm-owner-state\">");
  b.text(c.OwnerGranted ? "已授予" : "未授予");
  b("</span></p>");
  submit(b, c, c.OwnerGranted, c.OwnerGranted ? "撤销" : "授予");
  b("</form>");
}

// The field takes whole seconds from 600 (10 minutes) to 2592000 (30 days). The empty prompt means
// the browser posts without asking first.
void idleForm(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-idle-reclaim", {}, "srv-devterm-idle");
  b("<p>空闲回收:<strong>");
  b.text(c.IdleReclaimText);
  b("</strong></p><input type=\"number\" name=\"sec\" min=\"600\" max=\"2592000\" step=\"1\"");
  b.attr("value", c.IdleReclaimSec);
  b(">");
  submit(b, c, false, "保存");
  b("</form>");
}

// Writes a one-button form for a relay. The last argument picks the route: 0 reissues the join
// token, 1 disables, and any other number deletes, so a further action needs its own case before
// the default.
void relayAction(html::Builder& b, const devtermServerCard& c, std::string_view relayID, bool danger,
                 std::string_view label, std::string_view confirm, int route) {
  switch (route) {
    case 0: formStart(b, c, "/ui/admin/servers/devterm-relays/join-token", confirm, "inline"); break;
    case 1: formStart(b, c, "/ui/admin/servers/devterm-relays/disable", confirm, "inline"); break;
    default: formStart(b, c, "/ui/admin/servers/devterm-relays/delete", confirm, "inline"); break;
  }
  hidden(b, "relay_id", relayID);
  submit(b, c, danger, label);
  b("</form>");
}

void relayTable(html::Builder& b, const devtermServerCard& c) {
  // Returns before the table is opened, so an empty list shows a sentence instead of a bare
  // header.
  if (c.Relays.empty()) {
    b("<p class=\"muted srv-devterm-relays-empty\">还没有登记任何中转</p>");
    return;
  }
  b("<table class=\"tbl srv-devterm-relays\"><thead><tr><th>中转</th><th>入口源(/dt/)</th><th>状态</th>"
    "<th>mesh 地址</th><th>证书到期</th><th>最近在线</th><th>操作</th></tr></thead><tbody>");
  for (const devtermRelayAdminView& v : c.Relays) {
    b("<tr");
    // The row carries the stored id and state as attributes, while the cells show the readable
    // state text.
    b.attr("data-relay", v.RelayID);
    b.attr("data-state", v.State);
    b("><td><strong>");
    b.text(v.Name);
    b("</strong> <code>");
    b.text(v.RelayID);
    b("</code>");
    if (v.IsDefault) b(" <span class=\"badge\">默认</span>");
    b("</td><td>");
    b.text(v.EntryOrigin);
    b("</td><td>");
    b.text(v.StateText);
    if (v.Online) b(" <span class=\"badge ok\">在线</span>");
    if (!v.ManagedBy.empty()) {
      b(" <span class=\"badge\"");
      b.attr("title", "由宿主 " + v.ManagedBy + " 的对账器托管:令牌经宿主计划下发,不在控制台显示");
      b(">托管</span>");
    }
    b("</td><td>");
    // Both arms are views, so the address is not copied; a relay without one shows a dash.
    b.text(v.VirtualIP.empty() ? std::string_view("—") : std::string_view(v.VirtualIP));
    b("</td><td>");
    b.text(v.CertExpires);
    b("</td><td>");
    b.text(v.LastSeen);
    b("</td><td>");
    // A managed relay gets its token through its host's plan, as its badge explains, so reissuing
    // by hand is offered only for the others.
    if (v.ManagedBy.empty()) {
      relayAction(b, c, v.RelayID, false, "重发令牌",
                  "给中转 " + v.RelayID + " 重发加入令牌:它要用新令牌重新注册,旧证书随之失效。继续?", 0);
    }
    if (v.CanDisable) {
      relayAction(b, c, v.RelayID, true, "停用",
                  "停用中转 " + v.RelayID + ":选了它的设备的对端会撤下,经它的会话将无法续票。继续?", 1);
    }
    // The default relay has no delete button; it is exchanged through the form that replaceDefault
    // writes. A managed default relay that cannot be disabled thus has an empty action cell.
    if (!v.IsDefault) {
      relayAction(b, c, v.RelayID, true, "删除", "删除中转 " + v.RelayID + ":选了它的设备回落默认中转。继续?", 2);
    }
    b("</td></tr>");
  }
  b("</tbody></table>");
}

// Shared by manual registration and the replacement of the default, so a changed field name
// affects both routes. An id has 1 to 32 characters and starts with a lower-case letter or digit:
// "eu-1" passes, "-eu" does not. The hyphen is escaped because browsers that compile patterns with
// the v flag reject a bare one in a class and then ignore the pattern.
void relayFields(html::Builder& b) {
  b("<input type=\"text\" name=\"relay_id\" required placeholder=\"relay_id\" pattern=\"[a-z0-9][a-z0-9\\-]{0,31}\">"
    "<input type=\"text\" name=\"name\" required placeholder=\"名称\">"
    "<input type=\"text\" name=\"entry_origin\" required placeholder=\"https://term.example.com\">");
}

void manualRegistration(html::Builder& b, const devtermServerCard& c) {
  b("<details class=\"srv-devterm-manual\"");
  // The section is normally folded. It opens by itself when there is a token to show, because the
  // token is displayed only this once and could be missed behind a closed summary.
  if (!c.JoinToken.empty()) b(" open");
  b("><summary>高级 / 应急:手动登记中转(一次性令牌)</summary>");
  if (!c.JoinToken.empty()) {
    b("<div class=\"alert warn\"><p>中转 <code>");
    b.text(c.JoinTokenRelay);
    b("</code> 的加入令牌只在这一次显示(库里只存它的哈希):在启动中转单元之前,把它写进该单元的环境文件(权限 0600)。</p>"
      "<pre id=\"srv-devterm-token\">");
    b.text(c.JoinToken);
    b("</pre></div>");
  }
  formStart(b, c, "/ui/admin/servers/devterm-relays/save", {}, "srv-devterm-save");
  relayFields(b);
  // An unticked checkbox sends nothing, so the receiver sees either "1" or no is_default field at
  // all.
  b("<label><input type=\"checkbox\" name=\"is_default\" value=\"1\"> 默认中转</label>");
  submit(b, c, false, "+ 登记中转");
  b("</form></details>");
}

void replaceDefault(html::Builder& b, const devtermServerCard& c) {
  b("<div class=\"srv-devterm-replace danger-zone\"><h3>替换默认中转</h3>");
  formStart(b, c, "/ui/admin/servers/devterm-relays/replace-default",
            "同一次写里删掉旧默认中转、以同一入口源登记新默认中转并重算全部注入计划;新中转注册之前选默认中转的设备打不开。继续?");
  // The old relay's id needs a name of its own, since relayFields already uses "relay_id" for the
  // new relay in the same form.
  b("<input type=\"text\" name=\"old_relay_id\" required placeholder=\"old_relay_id\">");
  relayFields(b);
  // The typed word is posted as "confirm", in addition to the browser prompt set by formStart.
  b("<input type=\"text\" name=\"confirm\" required placeholder=\"输入 replace 确认\">");
  submit(b, c, true, "替换");
  b("</form></div>");
}

// Lists the signing keys and writes the rotation and revocation forms below them. The forms appear
// even when the list is empty.
void keys(html::Builder& b, const devtermServerCard& c) {
  if (c.Keys.empty()) {
    b("<p class=\"muted srv-devterm-keys-empty\">还没有签名密钥(primary 启动时生成)</p>");
  } else {
    b("<table class=\"tbl srv-devterm-keys\"><thead><tr><th>签名密钥 kid</th><th>状态</th><th>生成</th><th>启用</th>"
      "<th>退役</th></tr></thead><tbody>");
    for (const devtermKeyView& k : c.Keys) {
      b("<tr");
      b.attr("data-kid", k.Kid);
      b.attr("data-key-state", k.State);
      b("><td><code>");
      b.text(k.Kid);
      b("</code></td><td>");
      b.text(k.StateText);
      b("</td><td>");
      b.text(k.CreatedAt);
      b("</td><td>");
      b.text(k.ActivatedAt);
      b("</td><td>");
      b.text(k.RetiredAt);
      b("</td></tr>");
    }
    b("</tbody></table>");
  }
  struct step {
    std::string_view value, label, confirm;
  };
  // The steps are meant to run in this order. By their prompts, with A signing, adding gives B as
  // verify, promoting makes B sign and A verify, and retiring removes A. Retiring straight after
  // adding would remove B, which is then the verify key that does not sign.
  static constexpr step steps[] = {
      {"add_verify", "① 新增验证密钥", "新签名密钥以 verify 加入(只下发、不签);建议等全舰队收到(至少一天)再启用。继续?"},
      {"promote", "② 启用新密钥", "最新的 verify 密钥切为签名密钥,原签名密钥退为 verify。继续?"},
      {"retire", "③ 退役旧密钥", "把非签名的 verify 密钥全部退役(不再下发);启用新密钥后至少等过票据有效期再做。继续?"},
  };
  b("<div class=\"srv-devterm-rotate\">");
  for (const step& st : steps) {
    formStart(b, c, "/ui/admin/servers/devterm-key-rotate", st.confirm, "inline");
    hidden(b, "step", st.value);
    submit(b, c, false, st.label);
    b("</form>");
  }
  b("</div>");
  // The emergency path replaces the signing key in one write without the waiting period of the
  // steps above, so it asks for a prompt and a typed word.
  formStart(b, c, "/ui/admin/servers/devterm-key-revoke",
            "紧急吊销:一次写里生成新签名密钥并直接启用、把当前签名密钥直接退役;设备与中转收到新公钥之前新票会判「设备尚未同步」。继续?",
            "srv-devterm-revoke");
  b("<input type=\"text\" name=\"confirm\" required placeholder=\"输入 revoke 确认\">");
  submit(b, c, true, "紧急吊销(私钥疑似泄露)");
  b("</form>");
}

}  // namespace

// Writes the whole card. The section's id is the swap target of every form in it, so the id here
// and the one in formStart must change together.
void servers_devterm(html::Builder& b, const devtermServerCard& c) {
  b("<section class=\"card srv-card\" id=\"srv-devterm\"");
  b.attr("data-devterm-mode", c.Mode);
  b.attr("data-idle-sec", c.IdleReclaimSec);
  b("><h2>⌨ 设备终端</h2><p class=\"sub\">总开关 · 试点名单 · 空闲回收 · 中转 · 签名密钥 · 只改本 coord 库</p>");
  // The result message of a write sits inside the section, so it arrives with the swapped card and
  // goes away with the next one that has none.
  if (!c.Flash.empty()) {
    b("<p class=\"alert ok srv-devterm-flash\" role=\"status\">");
    b.text(c.Flash);
    b("</p>");
  }
  if (c.ShowRelayHosts) {
    b("<div class=\"srv-devterm-hosts\">");
    managedVersion(b, c);
    b("</div>");
  }
  modeForm(b, c);
  if (c.ShowOwnerSwitch) ownerSwitch(b, c);
  idleForm(b, c);
  relayTable(b, c);
  manualRegistration(b, c);
  replaceDefault(b, c);
  keys(b, c);
  b("</section>");
}

}  // namespace webui::templates
