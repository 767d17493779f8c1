// "servers_devterm": the device-terminal card of the servers page.
#include "internal/webui/servers/templates/servers_devterm.h"

#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/webui/frame/templates/fields.h"

namespace webui::templates {

namespace {

// A submit button; disabled on a read-only standby.
void submit(html::Builder& b, const devtermServerCard& c, bool danger, std::string_view label) {
  if (danger) {
    b("<button type=\"submit\" class=\"btn danger\"");
  } else {
    b("<button type=\"submit\" class=\"btn\"");
  }
  // The disabled state sits here, so each form that ends with this helper follows the standby rule
  // without a check of its own.
  if (c.IsReadOnly) b(" disabled title=\"只读 standby:写操作已禁用\"");
  b(">");
  b.text(label);
  b("</button>");
}

// The start of a form posting to route and swapping the whole card; the
// browser asks confirm first when it is not empty.
void formStart(html::Builder& b, const devtermServerCard& c, std::string_view route, std::string_view confirm,
               std::string_view cls = {}) {
  // Only the start tag and the token are written; the caller adds its fields and has to close the
  // form. The answer replaces the whole card, not just the form.
  b("<form hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\"");
  b.url("hx-post", html::Url::trusted(std::string(route)));
  if (!cls.empty()) b.attr("class", cls);
  // Without a confirm text the attribute is left out, so the form is sent without a question.
  if (!confirm.empty()) b.attr("hx-confirm", confirm);
  b(">");
  csrfField(b, c.CSRF);
}

void hidden(html::Builder& b, std::string_view name, std::string_view value) {
  b("<input type=\"hidden\"");
  b.attr("name", name);
  b.attr("value", value);
  b(">");
}

// Shows the managed version and up to two forms. Both post to the same route, and the hidden
// action field, "pin" or "latest", tells them apart.
void managedVersion(html::Builder& b, const devtermServerCard& c) {
  b("<div class=\"srv-devterm-termgw\"><p>托管中转 termgw 版本:<strong>");
  b.text(c.ManagedTermgw);
  b("</strong>");
  // A pin can name a version that this coordinator does not hold. The badge then says that the
  // rollback has no effect, which the version number alone would hide.
  if (c.ManagedTermgwPinMissing) {
    b(" <span class=\"badge danger\">固定版本在本 coord 不可用:回滚不生效 —— 把该版本拷进本 coord 的 term-relay/ 并重启</span>");
  }
  b("</p>");
  formStart(b, c, "/ui/admin/servers/devterm-managed-termgw",
            "固定到这个版本:各托管宿主下一轮对账(约 2 分钟)换成它,比已装的旧也照换(这就是回滚)。继续?",
            "srv-devterm-pin");
  hidden(b, "action", "pin");
  // The pattern rejects leading zeros: v1.20.3 passes, v1.02.3 does not.
  b("<input type=\"text\" name=\"version\" required placeholder=\"vX.Y.Z\" "
    "pattern=\"v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\">");
  submit(b, c, false, "固定到此版本");
  b("</form>");
  // Offered only while a version is pinned. It is styled as dangerous and names the latest version
  // in its question, because that may be the very release being rolled back from.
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

// The sheet that is answered before a host becomes a managed relay. It uses the token of its own
// view, and it sends generation and desired back as they stood when the sheet was drawn.
void hostConfirm(html::Builder& b, const devtermServerCard& c, const devtermRelayHostConfirmView& v) {
  b("<form id=\"srv-devterm-confirm\" class=\"srv-devterm-confirm\" hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\" "
    "hx-post=\"/ui/admin/servers/devterm-relay-hosts/confirm\"");
  b.attr("data-confirm-host", v.DeviceID);
  b(">");
  csrfField(b, v.CSRF);
  hidden(b, "device_id", v.DeviceID);
  hidden(b, "generation", std::to_string(v.Generation));
  hidden(b, "desired", v.Desired);
  b("<h3>");
  b.text("启用 " + v.Label + " 当托管中转 —— 先确认这几点");
  b("</h3><ul><li data-risk=\"R4\">这台机器的 root 能读到经它中转的终端流量。</li>"
    "<li data-risk=\"R14\">中转与这台机器上的服务器终端共用同一个源。</li>"
    "<li data-risk=\"reload\">会 reload 这台机器上的 Caddy 一次,经它的服务器终端会断一次。</li></ul>");
  // The entry takes one of four shapes. A bound host lists its entries without a field, a single
  // entry is sent as a hidden field, several become required radio buttons, and none gives a
  // warning. In that last case the button below is disabled too.
  if (v.Bound) {
    b("<p>入口:");
    for (const std::string& e : v.Entries) {
      b("<code>");
      b.text(e);
      b("</code> ");
    }
    b("</p>");
  } else if (v.Entries.size() == 1) {
    b("<p>入口:<code>");
    b.text(v.Entries[0]);
    b("</code></p>");
    hidden(b, "entry_origin", v.Entries[0]);
  } else if (!v.Entries.empty()) {
    b("<fieldset><legend>入口</legend>");
    for (const std::string& e : v.Entries) {
      b("<label><input type=\"radio\" name=\"entry_origin\" required");
      b.attr("value", e);
      b("> ");
      b.text(e);
      b("</label>");
    }
    b("</fieldset>");
  } else {
    b("<p class=\"alert warn\">没有可选的入口:这台宿主报的入口都不是运营方前门,或已被别的中转占用。</p>");
  }
  // Names the relay that occupies each entry, so the operator knows which old row has to go before
  // trying again.
  for (const devtermRelayHostTaken& t : v.Taken) {
    b("<p class=\"muted srv-devterm-taken\">");
    b.text("入口 " + t.Entry + " 已被中转 " + t.RelayID + " 占用:在「高级」里删掉旧行后再试。");
    b("</p>");
  }
  // The reload has to be agreed to once per host. After that the checkbox is replaced by a note,
  // and front_door_ok is no longer sent.
  if (v.NeedsFrontDoor) {
    b("<label><input type=\"checkbox\" name=\"front_door_ok\" value=\"1\" required> "
      "我知道会 reload 本机 Caddy 一次,经这台的服务器终端会断一次</label>");
  } else {
    b("<p class=\"muted\">reload 本机 Caddy 已确认过(之后对这台的开关不再问)。</p>");
  }
  // Becoming the default relay is an unticked choice with its risk spelled out next to it. When
  // another relay already holds that place, an unbound host gets a pointer to the replace form
  // instead.
  if (v.CanBeDefault) {
    b("<label><input type=\"checkbox\" name=\"make_default\" value=\"1\"> 设为默认中转(入口是控制台源)</label>"
      "<p class=\"muted\" data-risk=\"R26\">默认中转与控制台同源:它的终端页开着时,被攻破的默认中转能以已登录的控制台会话行事。"
      "默认中转从不自动设置。</p>");
  } else if (v.DefaultTaken && !v.Bound) {
    b("<p class=\"muted\">");
    b.text("已有默认中转 " + v.DefaultRelayID + ":要换默认中转,用下面的「替换默认中转」。");
    b("</p>");
  }
  // These optional fields matter only while a relay is being created, so a bound host does not see
  // them. The id pattern allows 1 to 32 characters: one letter or digit, then up to 31 more that
  // may include hyphens.
  if (!v.Bound) {
    b("<details><summary>高级(可空)</summary>"
      "<input type=\"text\" name=\"relay_id\" placeholder=\"relay_id(空 = 按主机名生成)\" pattern=\"[a-z0-9][a-z0-9\\-]{0,31}\">"
      "<input type=\"text\" name=\"home_region\" placeholder=\"home_region(空 = 设备的)\">"
      "<input type=\"text\" name=\"static_endpoint\" placeholder=\"static_endpoint(ip:port,可空)\"></details>");
  }
  // A bound host is exempt, because it posts no entry_origin in the first place.
  const bool noEntry = !v.Bound && v.Entries.empty();
  b("<button type=\"submit\" class=\"btn\"");
  // Read-only is tested first, so its explanation is shown even when the entry is missing as well.
  if (v.IsReadOnly) {
    b(" disabled title=\"只读 standby:写操作已禁用\"");
  } else if (noEntry) {
    b(" disabled");
  }
  b(">确认启用</button><button type=\"button\" class=\"btn\" hx-get=\"/ui/admin/servers/devterm\" "
    "hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\">取消</button></form>");
  (void)c;
}

// The adoption routes of the two host kinds: managed relays and remote terminal hosts. Row buttons
// and sheets both post here, and the action field says which step is meant.
constexpr std::string_view kRelayAdoptRoute = "/ui/admin/servers/devterm-relay-hosts/adopt";
constexpr std::string_view kTtydAdoptRoute = "/ui/admin/servers/termgw-host-adopt";

void textList(html::Builder& b, const std::vector<std::string>& items) {
  b("<ul>");
  for (const std::string& it : items) {
    b("<li>");
    b.text(it);
    b("</li>");
  }
  b("</ul>");
}

// The submit button of a sheet and its cancel, which fetches the plain card.
void sheetButtons(html::Builder& b, const devtermServerCard& c, std::string_view label) {
  // Cancel has type "button", so it does not submit the sheet. It fetches the card without a
  // confirm parameter, and that card replaces this one.
  submit(b, c, false, label);
  b("<button type=\"button\" class=\"btn\" hx-get=\"/ui/admin/servers/devterm\" hx-target=\"#srv-devterm\" "
    "hx-swap=\"outerHTML\">取消</button>");
}

// The start of a sheet's form: its id and data attributes come next, then
// ">" and the hidden fields.
void sheetStart(html::Builder& b, std::string_view route) {
  // The tag stays open on return. A caller may add attributes only, until sheetFields writes the
  // ">"; content written earlier would end up inside the tag.
  b("<form class=\"srv-devterm-sheet\" hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\"");
  b.url("hx-post", html::Url::trusted(std::string(route)));
}

// Ends a sheet form's start tag and writes its first hidden fields: the
// token, the device and the action.
void sheetFields(html::Builder& b, const html::Secret& csrf, std::string_view deviceID, std::string_view action) {
  // Must follow sheetStart and the attributes exactly once. Fields that only one kind of sheet
  // needs, such as the generations, are added by the caller afterwards.
  b(">");
  csrfField(b, csrf);
  hidden(b, "device_id", deviceID);
  hidden(b, "action", action);
}

// What a row of either host kind offers for adoption and apply.
struct adoptActs {
  // The views borrow from the row being drawn and from the route constants, so the struct must not
  // outlive the call it is built for. Only the confirm text is owned, because it is put together
  // on the spot.
  std::string_view Route;
  bool Relay = false;  // the attribute names the relay's actions, else the terminal host's
  std::string_view DeviceID;
  std::int64_t AdoptGen = 0;
  bool CanAdopt = false, CanReadopt = false, CanRelease = false, CanApply = false, CanReapply = false;
  std::string ReleaseConfirm;
};

// One small form per action. The attribute name depends on the host kind, so page scripts or tests
// can tell a relay's button from a terminal host's.
void adoptActForm(html::Builder& b, const devtermServerCard& c, const adoptActs& a, std::string_view action,
                  std::string_view label, std::string_view confirm = {}) {
  b("<form class=\"inline\" hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\"");
  b.url("hx-post", html::Url::trusted(std::string(a.Route)));
  if (a.Relay) {
    b.attr("data-adopt-action", action);
  } else {
    b.attr("data-ttyd-action", action);
  }
  if (!confirm.empty()) b.attr("hx-confirm", confirm);
  b(">");
  csrfField(b, c.CSRF);
  hidden(b, "device_id", a.DeviceID);
  hidden(b, "action", action);
  // Release has no sheet, only the browser's question, so its generation has to travel with the
  // button. For the other four actions the sheets send adopt_gen along with their confirm_ action.
  if (action == "release") hidden(b, "adopt_gen", std::to_string(a.AdoptGen));
  submit(b, c, action == "release", label);
  b("</form>");
}

// Writes a button for each permitted action, or a dash when there is none, so the cell is not left
// blank.
void adoptActions(html::Builder& b, const devtermServerCard& c, const adoptActs& a) {
  if (!a.CanAdopt && !a.CanReadopt && !a.CanApply && !a.CanReapply && !a.CanRelease) {
    b("—");
    return;
  }
  if (a.CanAdopt) adoptActForm(b, c, a, "adopt", "接管");
  if (a.CanReadopt) adoptActForm(b, c, a, "readopt", "重新接管");
  if (a.CanApply) adoptActForm(b, c, a, "apply", "应用");
  if (a.CanReapply) adoptActForm(b, c, a, "reapply", "重新应用");
  if (!a.CanRelease) return;
  // For a relay the release is folded behind an explanation of its two steps. A terminal host gets
  // the plain button.
  if (a.Relay) {
    b("<details class=\"srv-devterm-release\"><summary>释放托管</summary><p class=\"muted\">分两步、全程不停中转:"
      "先置「释放中」(绑定与开关不动),宿主删掉托管头、报回手工中转后 coord 才解绑。</p>");
    adoptActForm(b, c, a, "release", "释放托管", a.ReleaseConfirm);
    b("</details>");
  } else {
    adoptActForm(b, c, a, "release", "释放托管", a.ReleaseConfirm);
  }
}

// Dereferences h.Adopt without a check, so it may be called only for a row that has one; hostRow
// tests this before both of its calls.
void relayAdoptActions(html::Builder& b, const devtermServerCard& c, const devtermRelayHostView& h) {
  const devtermRelayAdoptView& a = *h.Adopt;
  adoptActions(b, c,
               {.Route = kRelayAdoptRoute,
                .Relay = true,
                .DeviceID = h.DeviceID,
                .AdoptGen = a.AdoptGen,
                .CanAdopt = a.CanAdopt,
                .CanReadopt = a.CanReadopt,
                .CanRelease = a.CanRelease,
                .CanApply = a.CanApply,
                .CanReapply = a.CanReapply,
                .ReleaseConfirm = "释放 " + h.Label + " 的中转 " + a.RelayID +
                                  " 的托管:宿主下一轮删各件的托管头(零 systemctl),报回手工中转后 coord 才解绑;"
                                  "中转照常在跑、默认标记不变。继续?"});
}

// Asks for consent before a hand-installed relay is taken over in place. One sheet serves both the
// first adoption and a repeated one: Readopt switches the attribute, the posted action, the
// heading and the button together.
void relayAdoptSheet(html::Builder& b, const devtermServerCard& c, const devtermRelayAdoptConfirmView& s) {
  const coordsvc::RelayAdoptConfirmView& v = s.V;
  sheetStart(b, kRelayAdoptRoute);
  b(" id=\"srv-devterm-adopt-confirm\"");
  b.attr("data-adopt-confirm", v.DeviceID);
  b.attr("data-readopt", v.Readopt ? "1" : "0");
  sheetFields(b, s.CSRF, v.DeviceID, v.Readopt ? "confirm_readopt" : "confirm_adopt");
  // These three values record the state the operator saw, and they go back with the answer.
  hidden(b, "generation", std::to_string(v.Generation));
  hidden(b, "desired", v.Desired);
  hidden(b, "adopt_gen", std::to_string(v.AdoptGen));
  b("<h3>");
  // The leading std::string is needed: the ternary yields a plain character pointer, and adding
  // further literals to that would not concatenate.
  b.text(std::string(v.Readopt ? "重新接管" : "原位接管") + " " + v.Label + " 的手工中转 " + v.RelayID +
         (v.IsDefault ? "(默认中转)" : "") + " —— 先确认这几点");
  b("</h3><p class=\"srv-devterm-adopt-ident\">");
  b.text("中转 " + v.RelayName + " · VIP " + (v.VirtualIP.empty() ? std::string("—") : v.VirtualIP) + " · 入口 " +
         (v.EntryOrigin.empty() ? std::string("—") : v.EntryOrigin) + " · 中转 id " + v.RelayID + " 保持不变");
  b("</p><h4>保留</h4>");
  textList(b, v.Keep);
  b("<h4>将做(零重启)</h4>");
  textList(b, v.Do);
  b("<h4>不做</h4>");
  textList(b, v.DoNot);
  b("<p class=\"srv-devterm-adopt-binding\">");
  b.text(v.Binding);
  b("</p><p class=\"muted srv-devterm-adopt-release\">");
  b.text(v.Release);
  b("</p>");
  sheetButtons(b, c, v.Readopt ? "确认重新接管" : "确认接管");
  b("</form>");
}

// The counterpart of relayAdoptSheet for a remote terminal host. It posts to the other route and
// sends no generation, only adopt_gen and desired.
void ttydAdoptSheet(html::Builder& b, const devtermServerCard& c, const devtermTtydAdoptConfirmView& s) {
  const coordsvc::TermgwAdoptConfirmView& v = s.V;
  sheetStart(b, kTtydAdoptRoute);
  b(" id=\"srv-devterm-ttyd-confirm\"");
  b.attr("data-ttyd-confirm", v.DeviceID);
  b.attr("data-readopt", v.Readopt ? "1" : "0");
  sheetFields(b, s.CSRF, v.DeviceID, v.Readopt ? "confirm_readopt" : "confirm_adopt");
  hidden(b, "adopt_gen", std::to_string(v.AdoptGen));
  hidden(b, "desired", v.Desired);
  b("<h3>");
  b.text(std::string(v.Readopt ? "重新接管" : "接管") + " " + v.Label + " 的远端终端宿主 " + v.HostID);
  b("</h3><ul><li>");
  b.text(v.ZeroRestart);
  b("</li>");
  for (const coordsvc::TermgwAdoptFileLine& f : v.Files) {
    b("<li");
    b.attr("data-piece", f.Piece);
    b.attr("data-class", f.Class);
    b(">");
    // Joins name and action, with any keys in brackets: a file with keys A and B reads
    // "name:action(A, B)", one without keys just "name:action".
    std::string line = f.Name + ":" + f.Action;
    if (!f.Keys.empty()) {
      line += "(";
      for (std::size_t i = 0; i < f.Keys.size(); ++i) line += (i > 0 ? ", " : "") + f.Keys[i];
      line += ")";
    }
    b.text(line);
    b("</li>");
  }
  b("<li class=\"srv-devterm-ttyd-binary\">");
  // Without a pending binary the line says that the executable is not replaced; otherwise it names
  // what waits to be applied.
  b.text("盘上 termgw:" + v.BinaryText +
         (v.BinaryPending.empty() ? std::string(";可执行文件不换") : ";待应用:" + v.BinaryPending));
  b("</li></ul>");
  // The old files, the nft table, the backups and the checkbox all sit inside this block, so a
  // sheet without irreversible steps shows none of them.
  if (!v.Irreversible.empty()) {
    b("<h4>不可逆</h4>");
    textList(b, v.Irreversible);
    // The table appears for old files, for an old nft table, or for both. The nft row has no hash,
    // so its second cell explains how it is checked before deletion.
    if (!v.Legacy.empty() || !v.LegacyTable.empty()) {
      b("<table class=\"tbl srv-devterm-legacy\"><thead><tr><th>旧件</th><th>允许的 SHA-256</th></tr></thead><tbody>");
      for (const coordsvc::TermgwAdoptLegacyLine& l : v.Legacy) {
        b("<tr><td><code>");
        b.text(l.Path);
        b("</code></td><td><code>");
        b.text(l.SHA256);
        b("</code></td></tr>");
      }
      if (!v.LegacyTable.empty()) {
        b("<tr><td><code>");
        b.text(v.LegacyTable);
        b("</code></td><td>nft 表:删之前按允许的规则形状核对</td></tr>");
      }
      b("</tbody></table>");
    }
    if (!v.Backups.empty()) {
      b("<p>到期删的回退副本:</p>");
      textList(b, v.Backups);
    }
    // The box is required, so the browser does not send the sheet until the deletion of the listed
    // files has been acknowledged.
    if (!v.Legacy.empty()) {
      b("<label><input type=\"checkbox\" name=\"irreversible_ok\" value=\"1\" required> "
        "我知道上面这些旧件会被删掉,删了不能恢复</label>");
    }
  }
  sheetButtons(b, c, v.Readopt ? "确认重新接管" : "确认接管");
  b("</form>");
}

// Shared by both host kinds. V.Relay picks the route and decides whether generation is sent, and
// Reapply picks the action and the wording. Both adopt_gen and apply_gen go back in either case.
void applySheet(html::Builder& b, const devtermServerCard& c, const devtermHostApplyConfirmView& s) {
  const coordsvc::TermHostApplyConfirmView& v = s.V;
  sheetStart(b, v.Relay ? kRelayAdoptRoute : kTtydAdoptRoute);
  b(" id=\"srv-devterm-apply-confirm\"");
  b.attr("data-apply-confirm", v.DeviceID);
  b.attr("data-relay", v.Relay ? "1" : "0");
  b.attr("data-reapply", v.Reapply ? "1" : "0");
  sheetFields(b, s.CSRF, v.DeviceID, v.Reapply ? "confirm_reapply" : "confirm_apply");
  if (v.Relay) hidden(b, "generation", std::to_string(v.Generation));
  hidden(b, "adopt_gen", std::to_string(v.AdoptGen));
  hidden(b, "apply_gen", std::to_string(v.ApplyGen));
  b("<h3>");
  b.text(std::string(v.Reapply ? "重新应用" : "应用") + " " + v.Label + " · " + v.Subject +
         " 的托管件 —— 先确认这几点");
  b("</h3><h4>将换的件</h4>");
  textList(b, v.Pieces);
  // Iterates over pointers so the three texts are not copied. They are written in the order of the
  // operation: restart, verification, rollback.
  for (const std::string* line : {&v.Restart, &v.Verify, &v.Rollback}) {
    b("<p>");
    b.text(*line);
    b("</p>");
  }
  b("<p class=\"muted\">");
  b.text(v.Window);
  b("</p>");
  if (!v.Warn.empty()) {
    b("<div class=\"alert warn\">");
    textList(b, v.Warn);
    b("</div>");
  }
  sheetButtons(b, c, v.Reapply ? "确认重新应用" : "确认应用");
  b("</form>");
}

void ttydHosts(html::Builder& b, const devtermServerCard& c) {
  // One ApplyConfirm serves both sections. A terminal host's sheet is drawn here and a relay's in
  // relayHosts, so it appears in one place only.
  const bool applyHere = c.ApplyConfirm && !c.ApplyConfirm->V.Relay;
  // With no rows and no open sheet the section is left out entirely, heading included.
  if (c.TtydHosts.empty() && !c.TtydConfirm && !applyHere) return;
  b("<div id=\"srv-devterm-ttyd\"><h3>远端终端宿主 · 托管</h3>");
  if (c.TtydConfirm) ttydAdoptSheet(b, c, *c.TtydConfirm);
  if (applyHere) applySheet(b, c, *c.ApplyConfirm);
  b("<table class=\"tbl srv-devterm-ttyd-table\"><thead><tr><th>宿主 id</th><th>主机</th><th>托管</th><th>盘上 termgw</th>"
    "<th>操作</th></tr></thead><tbody>");
  for (const devtermTtydAdoptView& t : c.TtydHosts) {
    b("<tr");
    b.attr("data-ttyd-host", t.HostID);
    b.attr("data-adopt", t.Category);
    b("><td><code>");
    b.text(t.HostID);
    b("</code></td><td><strong>");
    b.text(t.Label);
    b("</strong> <code>");
    b.text(t.DeviceID);
    b("</code></td><td><span");
    b.attr("class", t.Class);
    b(">");
    b.text(t.Text);
    b("</span></td><td>");
    // Both branches are views, which gives the ternary one type and avoids building a string just
    // for the dash.
    b.text(t.BinaryText.empty() ? std::string_view("—") : std::string_view(t.BinaryText));
    b("</td><td>");
    // Relay stays false, which selects the terminal host's attribute name and the release button
    // without the fold.
    adoptActions(b, c,
                 {.Route = kTtydAdoptRoute,
                  .DeviceID = t.DeviceID,
                  .AdoptGen = t.AdoptGen,
                  .CanAdopt = t.CanAdopt,
                  .CanReadopt = t.CanReadopt,
                  .CanRelease = t.CanRelease,
                  .CanApply = t.CanApply,
                  .CanReapply = t.CanReapply,
                  .ReleaseConfirm = "释放 " + t.Label + " 的远端终端宿主 " + t.HostID +
                                    " 的托管:宿主下一轮对账时删掉托管头与本机接管态;宿主上的文件原样不动,"
                                    "不跑任何 systemctl,已删掉的旧件也不会装回。继续?"});
    b("</td></tr>");
  }
  b("</tbody></table></div>");
}

// A row's switch form, carrying the device and the generation the row was drawn with. The optional
// on field is "1" or "0"; retry passes it empty, and the field is then not sent.
void hostRowForm(html::Builder& b, const devtermServerCard& c, const devtermRelayHostView& h, std::string_view route,
                 std::string_view on, bool danger, std::string_view label, std::string_view confirm,
                 bool enabled = true, std::string_view why = {}) {
  formStart(b, c, route, confirm, "inline");
  hidden(b, "device_id", h.DeviceID);
  hidden(b, "generation", std::to_string(h.Generation));
  if (!on.empty()) hidden(b, "on", on);
  // On a standby the button goes through submit even when the action is not permitted, so its
  // title gives the read-only reason. The why text is used only on a writable server.
  if (c.IsReadOnly || enabled) {
    submit(b, c, danger, label);
  } else {
    b("<button type=\"submit\" class=\"btn\" disabled");
    b.attr("title", why);
    b(">");
    b.text(label);
    b("</button>");
  }
  b("</form>");
}

// Draws one host in four cells: name, entry, state and switch. Adoption data, when present, takes
// over the state text and can also take over the switch.
void hostRow(html::Builder& b, const devtermServerCard& c, const devtermRelayHostView& h) {
  b("<tr");
  b.attr("data-host", h.DeviceID);
  b.attr("data-category", h.Category);
  b.attr("data-desired", h.Desired);
  b("><td><strong>");
  b.text(h.Label);
  b("</strong> <code>");
  b.text(h.DeviceID);
  b("</code>");
  if (h.Managed) {
    b("<div class=\"muted\">");
    b.text("托管中转 " + h.RelayID);
    b("</div>");
  }
  b("</td><td>");
  if (h.EntryOrigin.empty()) {
    b("—");
  } else {
    b.text(h.EntryOrigin);
    // An entry that is not verified is still shown, only with a different badge, so the operator
    // can see what the host reported.
    if (h.EntryVerified) {
      b(" <span class=\"badge ok\" title=\"入口是运营方前门\">✓ 已核</span>");
    } else {
      b(" <span class=\"badge\" title=\"入口不是已核的运营方前门\">未核</span>");
    }
  }
  b("</td><td>");
  // The adoption state replaces the category text instead of adding to it. The badges and notes
  // below are written in both cases.
  if (h.Adopt) {
    b("<span");
    b.attr("class", h.Adopt->Class.empty() ? std::string("srv-devterm-host-state")
                                           : "srv-devterm-host-state " + h.Adopt->Class);
    b.attr("data-adopt", h.Adopt->Category);
    b(">");
    b.text(h.Adopt->Text);
  } else {
    b("<span");
    // A tone such as "ok" gives "srv-devterm-host-state badge ok"; without a tone the badge class
    // is dropped as well.
    b.attr("class", h.Tone.empty() ? std::string("srv-devterm-host-state") : "srv-devterm-host-state badge " + h.Tone);
    b(">");
    b.text(h.ReasonText.empty() ? h.CategoryText : h.CategoryText + " · " + h.ReasonText);
  }
  b("</span>");
  if (h.Anomaly) b(" <span class=\"badge danger\">注册来源异常</span>");
  if (!h.Ineligible.empty()) {
    b(" <span class=\"badge warn\">");
    b.text("不合格:" + h.Ineligible);
    b("</span>");
  }
  // The relay's name falls back to its id. A default relay gets this line even if its id is empty,
  // because the default mark is worth showing by itself.
  if (h.Adopt && (!h.Adopt->RelayID.empty() || h.Adopt->IsDefault)) {
    b("<div class=\"muted srv-devterm-adopt-relay\">");
    b.text("中转 " + (h.Adopt->RelayName.empty() ? h.Adopt->RelayID : h.Adopt->RelayName) +
           (h.Adopt->IsDefault ? " · 默认中转" : ""));
    b("</div>");
  }
  if (!h.DriftText.empty()) {
    b("<div><span class=\"badge warn\">前门漂移</span> ");
    b.text(h.DriftText);
    b("</div>");
  }
  b("<div class=\"muted\">");
  b.text("最近上报 " + h.SeenAt + (h.TermgwVersion.empty() ? std::string() : " · termgw " + h.TermgwVersion));
  b("</div>");
  if (!h.CoordPath.empty()) {
    b("<div class=\"muted\">");
    b.text(h.CoordPath);
    b("</div>");
  }
  b("</td><td>");
  // The order of these branches decides which controls a row gets. A locked adoption comes first
  // and hides the switch; a manual relay that is off offers adoption or a dash; a host that is on
  // gets its follow-ups and "disable"; the rest can be enabled.
  if (h.Adopt && h.Adopt->Locked) {
    relayAdoptActions(b, c, h);
  } else if (h.Manual && !h.On) {
    if (h.Adopt) {
      relayAdoptActions(b, c, h);
    } else {
      b("—");
    }
  } else if (h.On) {
    if (h.CanConfirm) {
      b("<button type=\"button\" class=\"btn\" hx-target=\"#srv-devterm\" hx-swap=\"outerHTML\"");
      // The device id becomes part of a query string, so it is escaped; a character such as "&"
      // would otherwise cut it off.
      b.url("hx-get", html::Url::trusted("/ui/admin/servers/devterm?confirm_host=" + base::QueryEscape(h.DeviceID)));
      b(">确认 reload</button>");
    }
    // Retry is an extra beside "disable", not a replacement. Its question says that the old
    // certificate becomes invalid at once.
    if (h.CanRetry) {
      hostRowForm(b, c, h, "/ui/admin/servers/devterm-relay-hosts/retry", {}, false, "重试",
                  "重试 " + h.Label + ":托管中转打回待注册、旧中转证书当场失效,宿主下一轮重新领令牌注册。继续?");
    }
    hostRowForm(b, c, h, "/ui/admin/servers/devterm-relay-hosts/set", "0", true, "停用",
                "停用 " + h.Label + " 的托管中转:coord 当场撤销它的信任(选了它的设备的对端会撤下),宿主下一轮只停托管件。继续?");
  } else {
    // Enabling asks no question here. When it is not possible, the button is disabled and its
    // title prefers the ineligibility over the general reason.
    hostRowForm(b, c, h, "/ui/admin/servers/devterm-relay-hosts/set", "1", false, "启用中转", {}, h.CanEnable,
                h.Ineligible.empty() ? std::string_view(h.ReasonText) : std::string_view(h.Ineligible));
  }
  b("</td></tr>");
}

// Used for the main list and for the folded one. The message for an empty list spans all four
// columns, so colspan has to change together with the header.
void hostTable(html::Builder& b, const devtermServerCard& c, const std::vector<devtermRelayHostView>& rows,
               std::string_view empty) {
  b("<table class=\"tbl srv-devterm-host-table\"><thead><tr><th>主机</th><th>入口(核过)</th><th>状态</th><th>开关</th>"
    "</tr></thead><tbody>");
  for (const devtermRelayHostView& h : rows) hostRow(b, c, h);
  if (rows.empty()) {
    b("<tr><td colspan=\"4\" class=\"muted\">");
    b.text(empty);
    b("</td></tr>");
  }
  b("</tbody></table>");
}

// Assembles the relay-host section. Open sheets come before the table, so a question that was just
// asked is seen first; the terminal hosts and the managed version follow inside the same block.
void relayHosts(html::Builder& b, const devtermServerCard& c) {
  b("<div id=\"srv-devterm-hosts\"><h3>中转宿主</h3><p class=\"sub\">owner 账号下、宿主对账器报过「有 Caddy」的设备:"
    "拨开 → 确认一次 → 之后全自动(装件、接前门、注册)</p>");
  if (c.Confirm) hostConfirm(b, c, *c.Confirm);
  if (c.AdoptConfirm) relayAdoptSheet(b, c, *c.AdoptConfirm);
  if (c.ApplyConfirm && c.ApplyConfirm->V.Relay) applySheet(b, c, *c.ApplyConfirm);
  const std::string folded = std::to_string(c.FoldedN);
  // An empty main list has two meanings: with folded hosts nothing needs attention, without them
  // no host has reported yet.
  hostTable(b, c, c.RelayHosts,
            c.FoldedN > 0 ? "没有待处理的宿主(其余 " + folded + " 台收在下面「其它」里)" : std::string("还没有宿主上报"));
  // The folded rows are full rows, with working switches. The empty text is not needed here, so
  // none is passed.
  if (c.FoldedN > 0) {
    b("<details id=\"srv-devterm-folded\"");
    b.attr("data-hosts-folded", c.FoldedN);
    b("><summary>");
    b.text("其它 " + folded + " 台(从没拨开过、无可接管项;展开仍可启用中转)");
    b("</summary>");
    hostTable(b, c, c.RelayHostsFolded, {});
    b("</details>");
  }
  ttydHosts(b, c);
  b("<p class=\"muted\">没出现的宿主:宿主升级到含对账器的 agent 后约 2 分钟出现;非标准布局(agent 不在默认安装路径)的主机不会出现。</p>");
  managedVersion(b, c);
  b("</div>");
}

// The mode and both pilot lists share one form and are saved together, so changing one of them
// posts the others as they are shown.
void modeForm(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-mode",
            "改设备终端总开关或试点名单会重算全部设备的注入计划;切到 off 会结束全部会话。继续?", "srv-devterm-mode");
  struct choice {
    std::string_view value, label;
  };
  static constexpr choice choices[] = {
      {"off", "off —— 页面隐藏、不签票、agent 关端口"},
      {"pilot", "pilot —— 只对试点名单里的账号 / 设备"},
      {"on", "on —— 按能力格对全体开放"},
  };
  b("<fieldset>");
  for (const choice& ch : choices) {
    b("<label><input type=\"radio\" name=\"mode\"");
    b.attr("value", ch.value);
    // A mode that matches none of the three values leaves all the radio buttons unchecked.
    if (c.Mode == ch.value) b(" checked");
    b("> ");
    b.text(ch.label);
    b("</label>");
  }
  b("</fieldset><label>试点账号 id(每行一个)<textarea name=\"pilot_accounts\" rows=\"3\">");
  b.text(c.PilotAccounts);
  b("</textarea></label><label>试点设备 id(每行一个;发布第 3 步只放验收设备)<textarea name=\"pilot_devices\" rows=\"3\">");
  b.text(c.PilotDevices);
  b("</textarea></label>");
  submit(b, c, false, "保存开关");
  b("</form>");
}

// The form posts the opposite of the current state: a granted account sends grant 0 with a red
// "revoke" button, any other sends 1. Question, field, colour and label all follow the same flag
// and have to stay in step.
void ownerSwitch(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-owner-self",
            c.OwnerGranted ? "撤销 owner 账号的 terminal.use@self:owner 名下设备上已开的设备终端会话会按撤销流程结束。继续?"
                           : "为控制台 owner 账号授予 terminal.use@self(只写 owner 行这一格,审计 caps-set)。继续?",
            "srv-devterm-owner");
  hidden(b, "grant", c.OwnerGranted ? "0" : "1");
  b("<p>owner 账号的 terminal.use@self:<span class=\"srv-devterm-owner-state\">");
  b.text(c.OwnerGranted ? "已授予" : "未授予");
  b("</span></p>");
  submit(b, c, c.OwnerGranted, c.OwnerGranted ? "撤销" : "授予");
  b("</form>");
}

void idleForm(html::Builder& b, const devtermServerCard& c) {
  formStart(b, c, "/ui/admin/servers/devterm-idle-reclaim", {}, "srv-devterm-idle");
  b("<p>空闲回收:<strong>");
  b.text(c.IdleReclaimText);
  // The limits are in seconds: 600 is ten minutes, 2592000 is 30 days. The readable form of the
  // current value is the text in front of the field.
  b("</strong></p><input type=\"number\" name=\"sec\" min=\"600\" max=\"2592000\" step=\"1\" "
    "aria-label=\"空闲回收(秒)\"");
  b.attr("value", c.IdleReclaimSec);
  b(">");
  submit(b, c, false, "保存");
  b("</form>");
}

// The last argument picks the route: 0 issues a join token, 1 disables, and any other value
// deletes. A new action therefore needs a case of its own before it is used.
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
  // Returns early with a note, so no table header stands over nothing.
  if (c.Relays.empty()) {
    b("<p class=\"muted srv-devterm-relays-empty\">还没有登记任何中转</p>");
    return;
  }
  b("<table class=\"tbl srv-devterm-relays\"><thead><tr><th>中转</th><th>入口源(/dt/)</th><th>状态</th>"
    "<th>mesh 地址</th><th>证书到期</th><th>最近在线</th><th>操作</th></tr></thead><tbody>");
  for (const devtermRelayAdminView& v : c.Relays) {
    b("<tr");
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
    // Set only for a relay that a host's reconciler looks after. Its token travels in the host's
    // plan, so the button for a new token is withheld further down.
    if (!v.ManagedBy.empty()) {
      b(" <span class=\"badge\"");
      b.attr("title", "由宿主 " + v.ManagedBy + " 的对账器托管:令牌经宿主计划下发,不在控制台显示");
      b(">托管</span>");
    }
    b("</td><td>");
    b.text(v.VirtualIP.empty() ? std::string_view("—") : std::string_view(v.VirtualIP));
    b("</td><td>");
    b.text(v.CertExpires);
    b("</td><td>");
    b.text(v.LastSeen);
    b("</td><td>");
    if (v.ManagedBy.empty()) {
      relayAction(b, c, v.RelayID, false, "重发令牌",
                  "给中转 " + v.RelayID + " 重发加入令牌:它要用新令牌重新注册,旧证书随之失效。继续?", 0);
    }
    if (v.CanDisable) {
      relayAction(b, c, v.RelayID, true, "停用",
                  "停用中转 " + v.RelayID + ":选了它的设备的对端会撤下,经它的会话将无法续票。继续?", 1);
    }
    // The default relay has no delete button, because devices fall back to it when their own relay
    // is deleted. It is changed through replaceDefault instead.
    if (!v.IsDefault) {
      relayAction(b, c, v.RelayID, true, "删除", "删除中转 " + v.RelayID + ":选了它的设备回落默认中转。继续?", 2);
    }
    b("</td></tr>");
  }
  b("</tbody></table>");
}

// Only the inputs shared by registration and default replacement, without form tags, so it has to
// be called between formStart and the closing tag.
void relayFields(html::Builder& b) {
  b("<input type=\"text\" name=\"relay_id\" required placeholder=\"relay_id\" pattern=\"[a-z0-9][a-z0-9\\-]{0,31}\">"
    "<input type=\"text\" name=\"name\" required placeholder=\"名称\">"
    "<input type=\"text\" name=\"entry_origin\" required placeholder=\"https://term.example.com\">");
}

void manualRegistration(html::Builder& b, const devtermServerCard& c) {
  b("<details class=\"srv-devterm-manual\"");
  // Opened when there is a token to show. It is displayed just this once, and a closed fold could
  // hide it from the operator.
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
  // Registering asks no question, since the confirm text is empty.
  formStart(b, c, "/ui/admin/servers/devterm-relays/save", {}, "srv-devterm-save");
  relayFields(b);
  b("<label><input type=\"checkbox\" name=\"is_default\" value=\"1\"> 默认中转</label>");
  submit(b, c, false, "+ 登记中转");
  b("</form></details>");
}

// Removes the old default and registers the new one in a single request. The form needs the old
// id, the fields of the new relay and a typed word, in addition to the browser's question.
void replaceDefault(html::Builder& b, const devtermServerCard& c) {
  b("<div class=\"srv-devterm-replace danger-zone\"><h3>替换默认中转</h3>");
  formStart(b, c, "/ui/admin/servers/devterm-relays/replace-default",
            "同一次写里删掉旧默认中转、以同一入口源登记新默认中转并重算全部注入计划;新中转注册之前选默认中转的设备打不开。继续?");
  b("<input type=\"text\" name=\"old_relay_id\" required placeholder=\"old_relay_id\">");
  relayFields(b);
  // The browser only checks that something was typed; the word itself is posted as "confirm".
  b("<input type=\"text\" name=\"confirm\" required placeholder=\"输入 replace 确认\">");
  submit(b, c, true, "替换");
  b("</form></div>");
}

// Lists the signing keys and then offers the rotation steps and the emergency revocation. The
// forms are written even when there are no keys yet.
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
  // The order is the order of a rotation: a new key is first distributed for verification, then
  // made the signing key, and only then are the old ones retired. Each question names the wait
  // that the step needs, so a change here must keep text and value together.
  static constexpr step steps[] = {
      {"add_verify", "① 新增验证密钥", "新签名密钥以 verify 加入(只下发、不签);建议等全舰队收到(至少一天)再启用。继续?"},
      {"promote", "② 启用新密钥", "最新的 verify 密钥切为签名密钥,原签名密钥退为 verify。继续?"},
      {"retire", "③ 退役旧密钥", "把非签名的 verify 密钥全部退役(不再下发);启用新密钥后至少等过票据有效期再做。继续?"},
  };
  b("<div class=\"srv-devterm-rotate\">");
  for (const step& st : steps) {
    // The steps share one route and differ only in the hidden step value. The buttons do not
    // depend on the state of the keys.
    formStart(b, c, "/ui/admin/servers/devterm-key-rotate", st.confirm, "inline");
    hidden(b, "step", st.value);
    submit(b, c, false, st.label);
    b("</form>");
  }
  b("</div>");
  // Unlike the rotation, this skips the waiting period, so new tickets are refused until devices
  // and relays have received the new public key. That is why it is styled as dangerous and asks
  // for a typed word.
  formStart(b, c, "/ui/admin/servers/devterm-key-revoke",
            "紧急吊销:一次写里生成新签名密钥并直接启用、把当前签名密钥直接退役;设备与中转收到新公钥之前新票会判「设备尚未同步」。继续?",
            "srv-devterm-revoke");
  b("<input type=\"text\" name=\"confirm\" required placeholder=\"输入 revoke 确认\">");
  submit(b, c, true, "紧急吊销(私钥疑似泄露)");
  b("</form>");
}

}  // namespace

// Writes the whole card. Its id is the target of the forms inside it and they swap the element
// itself, so an answer has to bring a section with the same id, or the next form would find no
// target.
void servers_devterm(html::Builder& b, const devtermServerCard& c) {
  b("<section class=\"card srv-card\" id=\"srv-devterm\"");
  b.attr("data-devterm-mode", c.Mode);
  b.attr("data-idle-sec", c.IdleReclaimSec);
  b("><h2>⌨ 设备终端</h2><p class=\"sub\">总开关 · 试点名单 · 空闲回收 · 中转 · 签名密钥 · 只改本 coord 库</p>");
  if (!c.Flash.empty()) {
    b("<p class=\"alert ok srv-devterm-flash\" role=\"status\">");
    b.text(c.Flash);
    b("</p>");
  }
  // Relay hosts and the owner switch are optional parts with their own flags; the remaining parts
  // are written whenever the card is.
  if (c.ShowRelayHosts) relayHosts(b, c);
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
