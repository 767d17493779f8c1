// The two terminal cards of the servers body: the relay-entry matrix with
// the fleet switch above it, and "servers_termgw_hosts", the remote
// terminal gateway hosts. Both sit outside the live region, so the 10 s
// poll never touches a ticked cell or a field being typed; their forms
// post into #servers-body like the others. A host secret is never put
// into the page: its input is always empty.
#include "internal/webui/servers/templates/servers.h"

#include "internal/webui/frame/templates/fields.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Hover text for buttons disabled by read-only mode, shared by readOnlyButton and the save button
// of the matrix form.
constexpr std::string_view kReadOnlyTitle = "只读 standby:写操作已禁用";

// Call this while the button's start tag is still open: it appends attributes and leaves the
// closing ">" to the caller. On a writable instance it writes nothing.
void readOnlyButton(html::Builder& b, bool readOnly) {
  if (readOnly) {
    b(" disabled");
    b.attr("title", kReadOnlyTitle);
  }
}

// Draws the switch as a form that posts the wanted state, not a request to flip. With RelayEnabled
// true, data-relay-enabled is "1" while the hidden enabled field is "0", so submitting turns the
// relay off. Confirmation text, title, button class and caption all follow the same flag and must
// change together.
void relaySwitch(html::Builder& b, const serversView& v) {
  const bool on = v.RelayEnabled;
  b("<form class=\"srv-relay-switch\" id=\"srv-relay-switch\" hx-post=\"/ui/admin/servers/relay-switch\" "
    "hx-target=\"#servers-body\" hx-swap=\"innerHTML\" data-toast=\"总开关已更新\"");
  b.attr("data-relay-enabled", on ? "1" : "0");
  b.attr("hx-confirm", on ? "关闭总开关:全部设备立即退回直连(各自的转发入口选择原样保留)。继续?"
                          : "开启总开关:已选转发入口的设备将开始走中继。继续?");
  b.attr("data-cf-title", on ? "关闭总开关" : "开启总开关");
  if (on) b(" data-cf-danger");
  b(">");
  csrfField(b, v.CSRF);
  b("<input type=\"hidden\" name=\"enabled\"");
  b.attr("value", on ? "0" : "1");
  b("><p class=\"srv-relay-state\">总开关(全局,非某台机器的属性):");
  if (on) {
    b("<span class=\"badge ok\">已开启</span>");
  } else {
    b("<span class=\"badge\">已关闭</span>");
  }
  b("</p><button type=\"submit\"");
  b.attr("class", on ? "btn danger" : "btn primary");
  readOnlyButton(b, v.IsReadOnly);
  b(">");
  b.text(on ? "关闭总开关(一键退回直连)" : "开启总开关");
  b("</button></form>");
}

// Column heads and row heads share this markup. Fixed markup goes through b(...), while values
// from the view go through text or attr; keep that split when adding a field.
void axisHead(html::Builder& b, const relayAxisHost& h) {
  b("<span class=\"mono srv-relay-label\">");
  b.text(h.Label);
  b("</span><br><span class=\"muted srv-relay-id\">");
  b.text(h.ID);
  b("</span>");
}

// Columns come from RelayAxis and rows from RelayMatrix, and cells are written in the order they
// arrive, with no lookup by relay. Each row's Cells must therefore match RelayAxis in order and
// length, or a tick appears under the wrong head. What gets posted does not depend on position,
// because each cell carries its own Target and Relay.
void matrixTable(html::Builder& b, const serversView& v) {
  b("<div class=\"tbl-wrap\"><table class=\"tbl srv-relay-matrix\"><thead><tr><th>目标 \\ 中继</th>");
  for (const relayAxisHost& h : v.RelayAxis) {
    b("<th");
    b.attr("data-relay", h.ID);
    b.attr("title", h.Name);
    b(">");
    axisHead(b, h);
    b("</th>");
  }
  b("</tr></thead><tbody>");
  for (const relayMatrixRow& row : v.RelayMatrix) {
    b("<tr");
    b.attr("data-target", row.Target.ID);
    b("><th");
    b.attr("title", row.Target.Name);
    b(">");
    axisHead(b, row.Target);
    b("</th>");
    for (const relayMatrixCell& c : row.Cells) {
      b("<td");
      b.attr("class", c.Diagonal ? "srv-relay-cell srv-relay-diag" : "srv-relay-cell");
      b(">");
      // The diagonal box has no name and is disabled, so the browser never submits it.
      if (c.Diagonal) {
        b("<input type=\"checkbox\" disabled title=\"目标与中继是同一台盒,对角线无意义\" "
          "aria-label=\"目标与中继是同一台盒,对角线无意义\">");
      } else {
        b("<label class=\"srv-relay-pick\"><input type=\"checkbox\" name=\"re_cell\"");
        // Target comes first: Target "h1" with Relay "h2" posts re_cell=h1|h2. Browsers send
        // ticked boxes only, so a cleared cell is simply absent from the post.
        b.attr("value", c.Target + "|" + c.Relay);
        if (c.Opened) b(" checked");
        b("> <span class=\"mono srv-relay-url\">");
        b.text(c.URL);
        b("</span></label>");
      }
      b("</td>");
    }
    b("</tr>");
  }
  b("</tbody></table></div>");
}

// The post holds the ticked cells and nothing about the others, so a matrix drawn from an
// incomplete read would look like a request to clear entries. That is why both read errors are
// shown here and also disable the save button.
void relayMatrixForm(html::Builder& b, const serversView& v) {
  b("<form class=\"srv-relay-form\" id=\"srv-relay-form\" hx-post=\"/ui/admin/servers/relay-entries\" "
    "hx-target=\"#servers-body\" hx-swap=\"innerHTML\" data-toast=\"开通矩阵已保存\">");
  csrfField(b, v.CSRF);
  if (!v.RelayEntriesErr.empty()) {
    b("<p class=\"alert danger\">");
    b.text(v.RelayEntriesErr);
    b("</p>");
  }
  if (!v.TermgwHostsErr.empty()) {
    b("<p class=\"alert danger\">");
    b.text(v.TermgwHostsErr);
    b("</p>");
  }
  b("<p class=\"sub\">");
  b.text("勾选一格 = 记录「中继盒的前门上已经配好了 /relay/<目标标签> 这条反代」;本系统不会去配它,"
         "也不需要新的域名或证书。转发入口只是为时延与稳定性选的路径,不改变哪些宿主可达。");
  b("</p>");
  // When the axis is empty, the host read error is tested before the "no labels yet" hint, so a
  // failed read is not presented as an absence of labelled hosts.
  if (!v.RelayAxis.empty()) {
    matrixTable(b, v);
  } else if (!v.TermgwHostsErr.empty()) {
    b("<p class=\"muted\">宿主表读取失败,矩阵暂时无法画出(不代表没有宿主设了前门标签)—— 请刷新重试。</p>");
  } else {
    b("<p class=\"muted\">还没有任何宿主设了前门标签 —— 先到下面的「远端终端宿主」区给至少两台宿主设标签,"
      "矩阵才有轴可画。</p>");
  }
  b("<div class=\"srv-form-actions\"><button type=\"submit\" class=\"btn primary\"");
  // One chain rather than readOnlyButton plus extra checks, so the button gets a single disabled
  // and a single title. Read-only wins, then the host table error, then the entry list error.
  if (v.IsReadOnly) {
    b(" disabled");
    b.attr("title", kReadOnlyTitle);
  } else if (!v.TermgwHostsErr.empty()) {
    b(" disabled title=\"宿主表读取失败,保存已禁用(防止误清空)\"");
  } else if (!v.RelayEntriesErr.empty()) {
    b(" disabled title=\"转发入口清单读取失败,保存已禁用(防止误清空)\"");
  }
  b(">保存</button></div></form>");
}

// The inputs a host form shares with the new-host form.
void hostInputs(html::Builder& b, const termgwHostRow& h, std::string_view secretHint) {
  b("<label>名称 <input name=\"name\"");
  b.attr("value", h.Name);
  b("></label><label>内网地址 <input name=\"url\" placeholder=\"http://100.64.0.2:7681\"");
  b.attr("value", h.URL);
  b("></label><label>密钥 <input type=\"password\" name=\"secret\" value=\"\" autocomplete=\"new-password\"");
  // The two callers differ in this hint: an existing host is told that blank keeps the stored
  // secret, a new one is told the minimum length.
  b.attr("placeholder", secretHint);
  b("></label><label>公网入口 <input name=\"public_entry\" placeholder=\"https://h1.example.com\"");
  b.attr("value", h.PublicEntry);
  b("></label><label>前门标签 <input name=\"edge_label\"");
  b.attr("value", h.EdgeLabel);
  b("></label>");
}

// The id travels in a hidden input and is shown as plain text, so a host cannot be renamed here.
// Saving uses the same route as the new-host form, with host_id naming the row.
void hostForm(html::Builder& b, const serversView& v, const termgwHostRow& h) {
  b("<form class=\"srv-host-form\" hx-post=\"/ui/admin/servers/termgw-hosts/save\" hx-target=\"#servers-body\" "
    "hx-swap=\"innerHTML\" data-toast=\"宿主已保存\"");
  b.attr("data-host-id", h.ID);
  b(">");
  csrfField(b, v.CSRF);
  b("<input type=\"hidden\" name=\"host_id\"");
  b.attr("value", h.ID);
  b("><div class=\"srv-host-head\"><strong class=\"mono srv-host-id\">");
  b.text(h.ID);
  b("</strong> ");
  if (!h.PublicEntry.empty()) {
    b("<span class=\"badge ok srv-host-edge\">边缘已启用</span>");
  } else {
    b("<span class=\"badge srv-host-edge\">走反代</span>");
  }
  b(" ");
  // HasSecret is the one thing the page reveals about the stored secret.
  if (h.HasSecret) {
    b("<span class=\"badge ok srv-host-secret\">已设置</span>");
  } else {
    b("<span class=\"badge warn srv-host-secret\">未设置</span>");
  }
  b(" <span class=\"muted srv-host-updated\">更新于 ");
  b.text(h.UpdatedAt);
  b("</span></div><div class=\"srv-host-fields\">");
  hostInputs(b, h, "留空 = 不修改");
  b("</div><div class=\"srv-form-actions\"><button type=\"submit\" class=\"btn primary\"");
  readOnlyButton(b, v.IsReadOnly);
  // type="button" keeps a click from submitting the save form. The button has its own hx-post, and
  // htmx adds the enclosing form's inputs to a non-GET request, which is how host_id and the CSRF
  // field reach the delete route. Moving the button out of the form would lose both.
  b(">保存</button> <button type=\"button\" class=\"btn danger srv-host-delete\" "
    "hx-post=\"/ui/admin/servers/termgw-hosts/delete\" hx-target=\"#servers-body\" hx-swap=\"innerHTML\" "
    "data-cf-danger");
  b.attr("hx-confirm", "删除宿主 " + h.ID + "?");
  b.attr("data-cf-title", "删除宿主");
  readOnlyButton(b, v.IsReadOnly);
  b(">删除</button></div></form>");
}

}  // namespace

// Writes one form per registered host, then the form for a new one. With no hosts, the list and
// its heading are left out and the new-host form stands alone.
void servers_termgw_hosts(html::Builder& b, const serversView& v) {
  b("<section class=\"card srv-card srv-hosts\" id=\"srv-hosts-card\"><h2>");
  icon_servers(b);
  b(" 远端终端宿主</h2>"
    "<p class=\"sub\">termgw-hosts · id 不得与 --box-id / --note-peer-box-ids 重复</p>");
  if (!v.TermgwHosts.empty()) {
    b("<h3>已注册宿主</h3><div class=\"srv-host-list\">");
    for (const termgwHostRow& h : v.TermgwHosts) hostForm(b, v, h);
    b("</div>");
  }
  b("<form class=\"srv-host-form srv-host-new\" id=\"srv-host-new\" hx-post=\"/ui/admin/servers/termgw-hosts/save\" "
    "hx-target=\"#servers-body\" hx-swap=\"innerHTML\" data-toast=\"宿主已新增\">");
  csrfField(b, v.CSRF);
  b("<h3>新增宿主</h3><div class=\"srv-host-fields\"><label>宿主 id <input name=\"host_id\" "
    "placeholder=\"h1\" autocomplete=\"off\"></label>");
  // A default row leaves the shared inputs blank. The id is a visible input above instead of the
  // hidden one in hostForm.
  hostInputs(b, termgwHostRow{}, "≥32 字节密钥");
  b("</div><div class=\"srv-form-actions\"><button type=\"submit\" class=\"btn primary\"");
  readOnlyButton(b, v.IsReadOnly);
  b(">+ 新增</button></div></form><p class=\"muted srv-host-hint\">宿主 id 全局唯一,且不得与本 coord 的 --box-id "
    "或 --note-peer-box-ids 里的任何 box id 重复。密钥保存后不再显示:编辑时留空表示保留已存的密钥,新增时留空会被拒绝。"
    "</p></section>");
}

// The switch and the matrix are sibling forms, so flipping the switch does not submit ticked
// cells, and saving the matrix does not send the enabled field.
void servers_relay_entries(html::Builder& b, const serversView& v) {
  b("<section class=\"card srv-card srv-relay\" id=\"srv-relay-card\"><h2>⇄ 转发入口开通矩阵</h2>");
  relaySwitch(b, v);
  relayMatrixForm(b, v);
  b("</section>");
}

}  // namespace webui::templates
