// "gateway", "gateway_body", "gateway_account_group", "gateway_service_row":
// the gateway services page, its swap area, one account's card and one
// service's row. Every form posts with htmx into #gateway-body and replaces its
// content; a refusal is not swapped (the shell shows its text).
#include "internal/webui/shares/templates/gateway.h"

#include <algorithm>

#include "internal/webui/frame/templates/fields.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// The opening tag of a form that posts into the swap area (left open for
// further attributes).
void swapForm(html::Builder& b, const html::Url& action) {
  // The tag is returned without its closing bracket, so each caller adds its own attributes and
  // must then write the bracket before any content, starting with the CSRF field.
  b("<form");
  b.url("hx-post", action);
  // innerHTML replaces what is inside #gateway-body and keeps the element itself, so the next post
  // still finds its target. That is why gatewayBody writes no wrapper and gateway() adds it; a
  // wrapper in the fragment would nest a second element with the same id.
  b(" hx-target=\"#gateway-body\" hx-swap=\"innerHTML\"");
}

// The fields shared by the create and the edit form; seed is the row
// being edited (none for a new service).
void serviceFields(html::Builder& b, const gatewayDeviceOpts& devices, const std::string& rootDomain, bool isOwner,
                   const gatewayServiceRow* seed) {
  // The browser matches the pattern against the whole value: "a" and "a-b" pass, "-a" and "a-" do
  // not. The hyphen is escaped because browsers compile this attribute with the regular expression
  // v flag, where a bare hyphen in a class is an error and the pattern would be ignored.
  b("<label>子域名 <input name=\"subdomain\" required maxlength=\"63\" pattern=\"[a-z0-9]([a-z0-9\\-]*[a-z0-9])?\"");
  // seed is null in the create form, so each use of it here is guarded; a new field needs the same
  // guard.
  if (seed) b.attr("value", seed->Subdomain);
  b("><span class=\"gw-suffix\">.");
  b.text(rootDomain);
  b("</span></label><label>设备 <select name=\"device_id\" required><option value=\"\">选择设备…</option>");
  // devices is a shared pointer and may be null. The list then holds just the empty option, and as
  // the select is required the browser refuses to post it.
  if (devices) {
    for (const gatewayDeviceOpt& d : *devices) {
      b("<option");
      b.attr("value", d.ID);
      // When the seed's device is no longer among the options, none is marked selected. The
      // browser then falls back to the empty first option, so the user has to pick a device before
      // saving.
      if (seed && seed->DeviceID == d.ID) b(" selected");
      b(">");
      b.text(d.Name);
      b(" (");
      b.text(d.VIP);
      b(")");
      if (!d.SharedFromEmail.empty()) {
        b(" — 共享自 ");
        b.text(d.SharedFromEmail);
      }
      b("</option>");
    }
  }
  b("</select></label><label>端口 <input type=\"number\" name=\"port\" min=\"1\" max=\"65535\" required");
  if (seed) b.attr("value", seed->Port);
  b("></label><label>协议 <select name=\"scheme\"><option value=\"http\">http</option><option value=\"https_insecure\"");
  // http is the first option and so the fallback: a seed whose Scheme is not https_insecure shows
  // as http.
  if (seed && seed->Scheme == "https_insecure") b(" selected");
  b(">https(跳过证书校验)</option></select></label>"
    "<label>鉴权 <select name=\"auth_mode\"><option value=\"members\">members(仅授权成员,需先登录控制台)</option>");
  // A non-owner gets members as the one choice, so saving the edit form of a passthrough service
  // posts members. The edit dialog warns of this downgrade; keep the two conditions in step.
  if (isOwner) {
    b("<option value=\"passthrough\"");
    if (seed && seed->IsPassthrough) b(" selected");
    b(">passthrough(无鉴权,公网可直达)</option>");
  }
  b("</select></label>");
  // The box is never prefilled, not even when the seed is already passthrough, so an owner finds
  // it unticked each time the form is rendered.
  if (isOwner) {
    b("<label class=\"gw-confirm\"><input type=\"checkbox\" name=\"confirm_passthrough\" value=\"yes\"> "
      "确认 passthrough:该服务不经任何鉴权直接暴露在公网,任何人都能访问</label>");
  }
}

// The reason an enabled service is not published.
void notLiveReason(html::Builder& b, const gatewayServiceRow& s) {
  // The order decides the text: a row with both ShareCapMissing and ShareGone set gets the first
  // reason, and a row with neither falls through to the general one. The caller asks for a reason
  // only when the service is enabled and not live.
  if (s.ShareCapMissing) {
    b("共享仍在，但对方没有勾选「对外服务发布」—— 请对方在共享页把那一格勾上");
  } else if (s.ShareGone) {
    b("该设备已不再共享给本账号。要恢复:删除已撤销的共享后按相同范围重新邀请,并勾选「对外服务发布」;"
      "若是退出了共享,改用另一种共享范围重新建立;或彻底删除该设备后重新注册 —— 重新注册的设备会得到新的设备 ID,"
      "需要把本服务改指向它");
  } else {
    b("目标设备当前不满足下发条件（已吊销或已换主）");
  }
}

}  // namespace

void gatewayServiceRowLine(html::Builder& b, const gatewayServiceRow& s) {
  // An empty VIP is the mark of a deleted device. It removes the link and replaces the target
  // text, but the port, the scheme and the row's forms are still written.
  const bool deviceGone = s.DeviceVIP.empty();
  b("<tr");
  b.attr("id", "gw-svc-" + s.ID);
  b("><td class=\"gw-host\">");
  // A stopped service or one without a device shows its host as plain text. Live is not consulted
  // here, so an enabled row keeps its link beside the not-published badge.
  if (s.Enabled && !deviceGone) {
    b("<a target=\"_blank\" rel=\"noopener noreferrer\"");
    b.url("href", html::Url::trusted("https://" + s.Host));
    b(">");
    b.text(s.Host);
    b("</a>");
  } else {
    b.text(s.Host);
  }
  b("</td><td class=\"gw-target\">");
  if (deviceGone) {
    b("<span class=\"text-danger\">(设备已删除,不会生成路由)</span>");
  } else {
    b.text(s.DeviceName);
    b(" ");
    b.text(s.DeviceVIP);
  }
  b(":");
  b.text(s.Port);
  b(" ");
  b.text(s.Scheme);
  b("</td><td class=\"gw-auth\">");
  if (s.IsPassthrough) {
    b("<span class=\"text-warn\">⚠ ");
    b.text(s.AuthMode);
    b(" — 无鉴权,公网可直达</span>");
  } else {
    b.text(s.AuthMode);
  }
  b("</td><td class=\"gw-state\">");
  if (s.Enabled) {
    b("<span class=\"badge badge-ok\">● 已启用</span>");
  } else {
    b("<span class=\"badge\">○ 已停用</span>");
  }
  // Live says something only about an enabled service, so a stopped row gets no warning. When the
  // live state could not be read, gatewayBody puts a notice above the cards that this badge is
  // unreliable.
  if (s.Enabled && !s.Live) {
    b(" <span class=\"badge badge-warn\">⚠ 不会被下发（公网 404）</span><span class=\"hint\">");
    notLiveReason(b, s);
    b("</span>");
  }
  // The toggle is missing in one case: a stopped passthrough service seen by a non-owner. Such a
  // user may still stop a running passthrough service, but the row then offers no button to start
  // it again.
  if (s.Enabled || s.IsOwner || !s.IsPassthrough) {
    // One click is one flip: the button is disabled while its request runs.
    swapForm(b, html::Url("/ui/admin/gateway/").seg(s.ID).path("/toggle"));
    b(" hx-disabled-elt=\"find button\" class=\"inline\">");
    csrfField(b, s.CSRF);
    if (s.Enabled) {
      b("<button type=\"submit\">停用</button>");
    } else {
      b("<button type=\"submit\">启用</button>");
    }
    b("</form>");
  } else {
    b("<span class=\"hint\">(仅 owner 可启用 passthrough)</span>");
  }
  // Members can hold unticked entries, so the size would be too high: three entries with two
  // Checked show as 2. The count is used in both branches below.
  const auto members = std::count_if(s.Members.begin(), s.Members.end(), [](const gatewayMemberOpt& m) { return m.Checked; });
  b("</td><td class=\"gw-members\">");
  if (s.CanEditMembers) {
    // The choices (every other account) are the page's one list, ticked
    // here by the page script when the editor first opens: a row carries
    // only its members, not a checkbox per account.
    b("<details class=\"gw-members-ed\"><summary>");
    b.text(static_cast<std::int64_t>(members));
    b(" 个成员 · 可选</summary>");
    swapForm(b, html::Url("/ui/admin/gateway/").seg(s.ID).path("/members"));
    // The ticked IDs are joined with single spaces and no leading one: two members a1 and a7 give
    // "a1 a7". This relies on an ID containing no space. With no member ticked the attribute is
    // still written, empty.
    std::string ticked;
    for (const gatewayMemberOpt& m : s.Members) {
      if (!m.Checked) continue;
      if (!ticked.empty()) ticked += ' ';
      ticked += m.AccountID;
    }
    b.attr("data-members", ticked);
    b(">");
    csrfField(b, s.CSRF);
    // No entries at all is shown as there being no other account, and then there is no container
    // for the choices. One unticked entry is enough to get the container, which leaves the server
    // empty.
    if (s.Members.empty()) {
      b("<p class=\"hint\">无其它账号</p>");
    } else {
      b("<div class=\"gw-member-list\"></div>");
    }
    b("<button type=\"submit\">保存成员</button><p class=\"hint\">勾选即最终成员;全部取消勾选 = 清空该服务的成员。</p>"
      "</form></details>");
  } else {
    b.text(static_cast<std::int64_t>(members));
    b(" 个成员(仅服务归属账号或 owner 可改成员)");
  }
  b("</td><td class=\"gw-actions\"><button type=\"button\"");
  // The button finds its dialog by this value, which must equal the dialog's id below; the service
  // ID keeps the pair unique among the rows.
  b.attr("data-dialog-open", "gw-edit-" + s.ID);
  b(">编辑</button><dialog class=\"gw-edit\"");
  b.attr("id", "gw-edit-" + s.ID);
  b("><h3>编辑对外服务 ");
  b.text(s.Host);
  b("</h3>");
  swapForm(b, html::Url("/ui/admin/gateway/").seg(s.ID).path("/edit"));
  b(">");
  csrfField(b, s.CSRF);
  if (!s.IsOwner && s.IsPassthrough) {
    b("<p class=\"alert alert-warn\">当前为 passthrough(无鉴权公网直达)。你不是 owner —— 保存修改会把它降级为 members,"
      "公网入口将关闭。如需保留 passthrough 请联系 owner。</p>");
  }
  serviceFields(b, s.Devices, s.RootDomain, s.IsOwner, &s);
  // The cancel button sits in a form of its own, after the edit form is closed, because HTML forms
  // cannot nest. Its dialog method closes the dialog without sending a request.
  b("<p class=\"hint\">注意:修改子域名后原地址立即失效,成员需在新地址重新登录。</p>"
    "<p class=\"dlg-err\" data-dlg-err hidden></p><button type=\"submit\">保存修改</button></form>"
    "<form method=\"dialog\"><button type=\"submit\">取消</button></form></dialog>");
  swapForm(b, html::Url("/ui/admin/gateway/").seg(s.ID).path("/delete"));
  b.attr("hx-confirm", "删除服务「" + s.Host + "」?此操作不可撤销。");
  b(" data-cf-title=\"删除对外服务\" data-cf-ok=\"删除\" data-cf-danger=\"1\" class=\"inline\">");
  csrfField(b, s.CSRF);
  b("<button type=\"submit\" class=\"danger\">删除</button></form></td></tr>");
}

void gatewayAccountGroupCard(html::Builder& b, const gatewayAccountGroup& g) {
  b("<details class=\"card gw-group\"");
  b.attr("id", "gw-grp-" + g.AccountID);
  b.attr("data-account", g.AccountID);
  if (g.Expanded) b(" open");
  b("><summary>账号: ");
  b.text(g.Email);
  b(" (");
  b.text(static_cast<std::int64_t>(g.Services.size()));
  b(" 条服务)</summary><table class=\"table gw-table\"><thead><tr><th>子域名</th><th>目标</th><th>鉴权</th><th>状态</th>"
    "<th>成员</th><th>操作</th></tr></thead><tbody>");
  // The span of 6 matches the six headings above and the six cells of gatewayServiceRowLine; a new
  // column has to change all three.
  if (g.Services.empty()) b("<tr><td colspan=\"6\" class=\"empty\">暂无登记的服务</td></tr>");
  for (const gatewayServiceRow& s : g.Services) gatewayServiceRowLine(b, s);
  b("</tbody></table>");
  if (g.CanCreate) {
    b("<details class=\"gw-create\"><summary>登记新服务</summary>");
    swapForm(b, html::Url("/ui/admin/gateway/create"));
    b(">");
    csrfField(b, g.CSRF);
    // The create URL names no service, so the owning account travels in the body. The row forms
    // need no such field, as their path carries the service ID.
    b("<input type=\"hidden\" name=\"account_id\"");
    b.attr("value", g.AccountID);
    b(">");
    serviceFields(b, g.Devices, g.RootDomain, g.IsOwner, nullptr);
    b("<button type=\"submit\">登记</button><p class=\"hint\">子域名:小写字母、数字与中间的连字符,1-63 个字符,不能以 xn-- 开头;"
      "保留名 auth、home、www、coord、git、mc、api、app、portal、download、ui 不可用。新登记的服务默认停用。</p>"
      "</form></details>");
  }
  // The pointer is tested before it is dereferenced, so a null list and an empty one give the same
  // hint. The create form above does not depend on this and may appear together with it.
  if (!g.Devices || g.Devices->empty()) b("<p class=\"hint\">该账号暂无设备,请先注册一台设备再登记对外服务。</p>");
  b("</details>");
}

void gatewayBody(html::Builder& b, const gatewayView& v) {
  // This goes first so that it is read before the state badges it puts in doubt.
  if (v.LiveUnknown) {
    b("<p class=\"alert alert-warn\" role=\"alert\">⚠ 本次未能读取下发状态，下方各行的「是否在下发」一列不可信（服务端已记录日志）。</p>");
  }
  b("<section class=\"card gw-apply\"><h2>最近一次应用</h2>");
  if (v.LastApply) {
    const gatewayApplyStatusView& a = *v.LastApply;
    b("<p>");
    if (a.OK) {
      b("<span class=\"badge badge-ok\">成功</span>");
    } else {
      b("<span class=\"pill pill-danger\">失败(");
      b.text(a.Result);
      b(")</span>");
    }
    b(" · ");
    b.text(a.When);
    b("</p><p class=\"hint\">下方「已启用」是控制面意图;是否真的对外可达以本面板为准。</p>");
    // Rejected services are listed whatever OK says, so a successful apply can still show some
    // that did not go out.
    if (!a.Rejected.empty()) {
      b("<details class=\"gw-rejected\"><summary>");
      b.text(static_cast<std::int64_t>(a.Rejected.size()));
      b(" 条服务被生成器拒绝(不会对外生效)</summary><ul>");
      for (const gatewayRejected& r : a.Rejected) {
        b("<li><code>");
        b.text(r.Subdomain);
        b("</code> ");
        b.text(r.Reason);
        b("</li>");
      }
      b("</ul></details>");
    }
  } else {
    b("<p class=\"hint\">尚无应用记录(数据面未运行,或从未触发过一次应用)。</p>");
  }
  b("</section>");
  // The content of a template element is neither shown nor submitted, so these boxes act only as a
  // source to copy from. They carry no tick; that comes from each row's data-members. Being inside
  // the swap area, the list is renewed together with the rows that use it.
  if (!v.MemberChoices.empty()) {
    b("<template id=\"gw-member-choices\">");
    for (const gatewayMemberOpt& m : v.MemberChoices) {
      b("<label><input type=\"checkbox\" name=\"member_account_id\"");
      b.attr("value", m.AccountID);
      b("> ");
      b.text(m.Email);
      b("</label>");
    }
    b("</template>");
  }
  for (const gatewayAccountGroup& g : v.Groups) gatewayAccountGroupCard(b, g);
}

void gateway(html::Builder& b, const gatewayView& v) {
  header(b, v.Frame);
  b("<div class=\"toolbar\"><div><h1>对外服务</h1><p class=\"sub\">App Gateway</p></div></div>"
    "<p class=\"gw-intro\">把设备上的端口经反向代理发布为 <code>*.");
  b.text(v.RootDomain);
  b("</code> 下的子域名。新登记的服务默认停用;启用后,在下一次应用路由时对外生效。</p>"
    "<div id=\"gateway-body\">");
  // The first load and the swaps share gatewayBody, so whatever a post can change belongs there;
  // the heading and introduction above stay as first rendered.
  gatewayBody(b, v);
  b("</div>");
  footer(b, v.Frame);
}

}  // namespace webui::templates
