// "vip_reclaim": the virtual-IP reclaim page. Every button posts with the
// region "vr-body" as its target, takes that region out of the whole page
// the write answers with and puts it in place of the old one, so the shell
// around it (its confirmation dialog and toasts) stays.
#include <string>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/templates.h"
#include "internal/webui/network/templates/vip.h"

namespace webui::templates {

namespace {

// One button's post with its confirmation and toast; the swap is the
// region's, which every button inherits.
struct regionButton {
  // An owned string, like question and toast, because callers build these from counts and names;
  // the views below point to literals or to fields of the record being drawn.
  std::string label;
  std::string_view cls = "btn";
  // Has no default text to fall back on, so every caller names its address.
  html::Url url;
  // For a button with no key, no hx-vals is written and the address alone says what to do.
  std::string_view key, value;  // the one form value, when key is set
  std::string question;
  std::string_view title, ok;
  bool danger = false;
  std::string toast;
};

// Writes the whole button element. Target, select and swap are left out on purpose of the
// attributes here, as they come from the "vr-body" element around it; a button drawn outside that
// element would lack them.
void button(html::Builder& b, const regionButton& a) {
  b("<button type=\"button\"");
  b.attr("class", a.cls);
  b.url("hx-post", a.url);
  if (!a.key.empty()) {
    // The value is sent as a JSON string, so "true" for an early reclaim arrives as form text.
    b.json_attr("hx-vals", [&](base::json::Writer& j) { j.Object([&] { j.Key(a.key).String(a.value); }); });
  }
  b.attr("hx-confirm", a.question);
  b.attr("data-cf-title", a.title);
  // Without its own wording the attribute is left out, not written empty.
  if (!a.ok.empty()) b.attr("data-cf-ok", a.ok);
  if (a.danger) b(" data-cf-danger");
  b.attr("data-toast", a.toast);
  b(">");
  b.text(a.label);
  b("</button>");
}

// Shows a missing value as a muted dash, so an empty table cell does not look like a drawing
// error.
void orDash(html::Builder& b, const std::string& v) {
  if (v.empty()) {
    b("<span class=\"muted\">—</span>");
  } else {
    b.text(v);
  }
}

// Leaves the "vr-head" div open so that the caller can put a button beside the title; every caller
// has to write the closing div itself.
void sectionHead(html::Builder& b, std::string_view title, std::string_view sub, std::size_t count) {
  b("<div class=\"vr-head\"><div><h2>");
  b.text(title);
  b(" <span class=\"vr-count\">");
  b.text(count);
  b("</span></h2><p class=\"sub\">");
  b.text(sub);
  b("</p></div>");
}

void revokedSection(html::Builder& b, const reclaimData& d) {
  b("<section class=\"card vr-section\" id=\"vr-revoked\">");
  sectionHead(b, "已删除设备", "软删除(删除 / 踢下线),VIP 仍被占用", d.Rows.size());
  // Closes the head at once, as this section has no button for all accounts together.
  b("</div>");
  if (d.Rows.empty()) {
    b("<p class=\"vr-empty\">没有已删除的设备。</p></section>");
    // The section is already closed at this point, so neither the account list nor the table may
    // follow.
    return;
  }
  // Per account: every address it holds for revoked devices at once.
  b("<ul class=\"vr-accounts\">");
  for (const reclaimAccount& a : d.Accounts) {
    // The ID stands in when the e-mail cannot be read, so that the list entry and the confirmation
    // still name an account.
    const std::string who = a.Email.empty() ? a.AccountID : a.Email;
    // One text for the list, the label and the question, so the three numbers agree: with 3 held
    // addresses, each says 3.
    const std::string n = std::to_string(a.Held);
    b("<li");
    b.attr("data-account-id", a.AccountID);
    b(">");
    b.text(who);
    b(" · ");
    b.text(n);
    b(" 个 VIP ");
    // The account ID is sent, never the e-mail shown, because the shown name may be either of the
    // two.
    button(b, {.label = "全部回收(" + n + ")", .cls = "btn danger", .url = html::Url("/ui/admin/vip-reclaim/account"),
               .key = "account", .value = a.AccountID,
               .question = "确认彻底回收账号 " + who + " 的全部 " + n + " 台已删除设备并释放其 VIP?不可恢复。",
               .title = "按账号回收", .ok = "全部回收", .danger = true, .toast = "已释放该账号占用的全部 VIP"});
    b("</li>");
  }
  b("</ul>");
  b("<div class=\"tbl-wrap\"><table class=\"tbl vr-table\"><thead><tr><th>主机名</th><th>VIP</th><th>账号</th>"
    "<th>删除时间</th><th>距今</th><th>状态</th><th>操作</th></tr></thead><tbody>");
  for (const reclaimRow& r : d.Rows) {
    const std::string name = devname(r.Hostname, r.Note);
    // Both kinds of reclaim post to this same address; only the form value "early" tells them
    // apart.
    const html::Url url = html::Url("/ui/admin/vip-reclaim/").seg(r.ID);
    b("<tr");
    b.attr("data-device-id", r.ID);
    b("><td>");
    b.text(name);
    b("</td><td class=\"mono\">");
    b.text(r.VIP);
    b("</td><td>");
    // Here a missing e-mail becomes a dash and not the ID, unlike in the account list above.
    orDash(b, r.Email);
    b("</td><td class=\"mono\">");
    b.text(minuteText(r.RevokedAt));
    b("</td><td>");
    b.text(r.AgeDays);
    b(" 天</td><td>");
    if (r.Reclaimable) {
      b("<span class=\"badge ok\">可回收</span>");
    } else {
      b("<span class=\"badge\">保留中</span>");
    }
    b("</td><td class=\"ops\">");
    // Before the retention period is over, the button sends early=true and its question says so;
    // afterwards it sends no form value. Exactly one of the two is drawn per row.
    if (r.Reclaimable) {
      button(b, {.label = "确认回收", .cls = "btn danger", .url = url,
                 .question = "确认回收 " + name + " 的 " + r.VIP + "?彻底删除、不可恢复。", .title = "彻底回收设备",
                 .danger = true, .toast = "已彻底删除并释放 VIP"});
    } else {
      button(b, {.label = "提前回收", .cls = "btn danger", .url = url, .key = "early", .value = "true",
                 .question = "未满保留期,确认提前彻底回收 " + name + " 的 " + r.VIP + "?不可恢复。",
                 .title = "提前回收(未满保留期)", .danger = true, .toast = "已提前回收并释放 VIP"});
    }
    // Restoring is offered in both states, for as long as the row exists. It is not marked as
    // danger, since the device returns with its old address.
    button(b, {.label = "恢复", .url = html::Url("/ui/admin/vip-reclaim/").seg(r.ID).path("/restore"),
               .question = "恢复 " + name + "?它将以原 VIP 回到 mesh。", .title = "恢复设备",
               .toast = "已恢复,设备以原 VIP 回到 mesh"});
    b("</td></tr>");
  }
  b("</tbody></table></div></section>");
}

void orphanSection(html::Builder& b, const reclaimData& d) {
  // Taken from the same list as the table, so label and question state the number of rows listed
  // below.
  const std::string count = std::to_string(d.Orphans.size());
  b("<section class=\"card vr-section\" id=\"vr-orphans\">");
  sectionHead(b, "孤儿 IP", "无设备、仍占号段的残留地址", d.Orphans.size());
  // Drawn while the head div is still open, which puts the button beside the title; with no
  // orphans there is nothing to reclaim and only the head is closed.
  if (!d.Orphans.empty()) {
    button(b, {.label = "批量确认回收(" + count + ")", .cls = "btn danger",
               .url = html::Url("/ui/admin/vip-reclaim/bulk"),
               .question = "批量确认回收全部 " + count + " 个孤儿 IP?它们将进入可用池供重新分配。",
               .title = "批量回收孤儿 IP", .ok = "全部回收", .toast = "孤儿 IP 已进入可用池"});
  }
  b("</div>");
  if (d.Orphans.empty()) {
    b("<p class=\"vr-empty\">没有孤儿 IP。</p></section>");
    return;
  }
  b("<p class=\"hint\">这些地址已不属于任何设备;回收后进入可用池,按从小到大的顺序重新派发给新设备。</p>"
    "<div class=\"tbl-wrap\"><table class=\"tbl vr-table\"><thead><tr><th>VIP</th><th>IPv6</th><th>来源</th>"
    "<th>主机名</th><th>释放时间</th><th>操作</th></tr></thead><tbody>");
  for (const orphanRow& o : d.Orphans) {
    b("<tr");
    b.attr("data-vip", o.VIP);
    b("><td class=\"mono\">");
    b.text(o.VIP);
    b("</td><td class=\"mono\">");
    orDash(b, o.V6);
    b("</td><td>");
    orDash(b, o.Source);
    b("</td><td>");
    orDash(b, o.Hostname);
    b("</td><td class=\"mono\">");
    // An unset time would give a meaningless date and age, so both are replaced by one dash.
    if (o.FreedAt.IsZero()) {
      b("<span class=\"muted\">—</span>");
    } else {
      b.text(minuteText(o.FreedAt) + " · " + std::to_string(o.AgeDays) + " 天");
    }
    b("</td><td class=\"ops\">");
    // All orphan buttons share one address and name theirs by the form value "vip", as there is no
    // device ID to put in the path.
    button(b, {.label = "确认回收", .url = html::Url("/ui/admin/vip-reclaim/orphan"), .key = "vip", .value = o.VIP,
               .question = "确认回收 " + o.VIP + "?进入可用池供重新分配。", .title = "回收孤儿 IP",
               .toast = o.VIP + " 已进入可用池"});
    b("</td></tr>");
  }
  b("</tbody></table></div></section>");
}

// Writes its head by hand, because sectionHead would add a count and this short preview has no
// meaningful total.
void nextSection(html::Builder& b, const reclaimData& d) {
  b("<section class=\"card vr-section\" id=\"vr-next\"><div class=\"vr-head\"><div><h2>接下来排队派发的 IP</h2>"
    "<p class=\"sub\">最多 10 条 · 仅预览,不占用</p></div></div>");
  if (d.NextVIPs.empty()) {
    b("<p class=\"vr-empty\">暂无可派发 IP(地址池已满或分配器未就绪)。</p></section>");
    return;
  }
  b("<p class=\"hint\">新设备按从小到大的顺序领取这些地址;回收的地址按它的编号插进这个队列,"
    "所以这里就是回收操作看得见的回声。</p><ol class=\"vr-next\">");
  for (const nextVIP& n : d.NextVIPs) {
    b("<li><span class=\"vr-pos\">#");
    // The position comes from the record and not from the loop, so it is the allocator's own
    // numbering.
    b.text(n.Pos);
    b("</span> <code>");
    b.text(n.VIP);
    b("</code></li>");
  }
  b("</ol></section>");
}

}  // namespace

void vip_reclaim(html::Builder& b, const reclaimData& d) {
  header(b, d);
  // The region carries the three swap attributes itself and they are inherited by the buttons
  // inside. Since outerHTML replaces the element together with its attributes, the answer has to
  // contain the same element with the same id, or later clicks would have no target.
  b("<div class=\"toolbar\"><div><h1>IP 回收</h1><p class=\"sub\">全舰队跨账号视图 · 已删设备 / 孤儿 IP / 派发队列</p>"
    "</div></div><div class=\"vr-body\" id=\"vr-body\" hx-target=\"#vr-body\" hx-select=\"#vr-body\" "
    "hx-swap=\"outerHTML\"><p class=\"vr-lead\">已删除设备保留 ");
  b.text(d.RetentionDays);
  b(" 天后可回收;回收 = 彻底删除并释放 VIP。</p>");
  // All three sections sit inside the region, so one write refreshes them together: a reclaimed
  // orphan leaves its table and the preview of next addresses is redrawn in the same answer.
  revokedSection(b, d);
  orphanSection(b, d);
  nextSection(b, d);
  b("</div>");
  footer(b, d);
}

}  // namespace webui::templates
