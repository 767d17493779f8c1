// "exit_nodes": the exit-node governance page. The supply section replaces
// itself (candidate toggles, and its own poll while state readbacks are
// pending); the consume and exempt sections are re-fetched by wrappers that
// are never replaced (events) and by a hidden poll leaf inside each (10 s
// ticks, held back by the shell's gates veltaExitDirty and
// veltaExemptEditing); the default table is replaced only by its own two
// forms. Row forms swap nothing: their answer carries the event (and any
// notice) on HX-Trigger. With more than one account the sections that list
// devices carry the selected account; the default-table forms do not.
#include "internal/webui/network/templates/exitnodes.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Draws the exit-node page from one data record. The page function writes the frame and calls one
// function per section, and each of these can also render its section alone. Sections have fixed
// ids that the forms, wrappers and polls name as swap targets, so an id and its targets must
// change together. Rows are put together from cell helpers that open and close their own td, and
// their number must match the table's head. The exit lists offered in the assignment cells are
// rendered once and reused across the rows.
bool manyAccounts(const exitNodesData& d) { return d.AccountOpts.size() > 1; }

// The result is a view into d's map and is valid only as long as d is. An unknown account gives an
// empty view, which leaves the owner line blank.
std::string_view emailOf(const exitNodesData& d, const std::string& account) {
  auto it = d.AccountEmail.find(account);
  return it == d.AccountEmail.end() ? std::string_view() : std::string_view(it->second);
}

// The display name, with the owner's e-mail under it when several
// accounts are listed.
void hostCell(html::Builder& b, const exitNodesData& d, const std::string& host, const std::string& note,
              const std::string& account) {
  b("<td class=\"exit-host\"><span class=\"exit-name\">");
  b.text(devname(host, note));
  b("</span>");
  if (manyAccounts(d)) {
    b("<small class=\"exit-owner muted\">");
    b.text(emailOf(d, account));
    b("</small>");
  }
  b("</td>");
}

// The row forms post to fixed addresses, so this hidden field is what tells which device is meant.
void idField(html::Builder& b, const std::string& id) {
  b("<input type=\"hidden\" name=\"id\"");
  b.attr("value", id);
  b(">");
}

// columns must equal the number of headings in the calling table: 9 for supply, 5 for consume and
// 4 for exempt.
void empty(html::Builder& b, int columns) {
  b("<tr><td class=\"exit-empty\"");
  b.attr("colspan", columns);
  b(">暂无设备。</td></tr>");
}

void natCell(html::Builder& b, const exitSupplyRow& s) {
  b("<td class=\"exit-nat\">");
  // Tested before the active state because rules can be installed while the kernel does not
  // forward. The other order would show a check mark for an exit that drops its traffic.
  if (s.ExitNATForwardingDown) {
    b("<span class=\"badge bad\" title=\"出口 NAT 规则已安装,但内核的 IP 转发(net.ipv4.ip_forward)是关闭的,"
      "经由本机转发的流量会被丢弃。请在该设备上执行 sysctl -w net.ipv4.ip_forward=1 打开转发;"
      "升级 agent 后它会定期自动修复。\">⚠ 转发失效</span>");
  } else if (s.ExitNATActive) {
    b("<span class=\"exit-nat-ok\">");
    // An egress of "eth0" with IPv6 reads "✓ NAT (eth0,+v6)".
    b.text("✓ NAT (" + s.ExitNATEgress + (s.ExitNATIPv6 ? ",+v6" : "") + ")");
    b("</span>");
  } else {
    b("—");
  }
  b("</td>");
}

// The form posts the wanted state, the opposite of the one rendered, rather than a request to
// flip. Sending it twice from the same row therefore asks for the same state.
void candidateToggle(html::Builder& b, const exitSupplyRow& s) {
  const std::string name = devname(s.Hostname, s.Note);
  b("<td class=\"exit-cand-cell\"><form class=\"exit-cand\" data-exit-candidate");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/candidate"));
  // Requests of this form and the section's poll are synchronised on the same element. "replace"
  // aborts a running poll, whose answer could otherwise put the state from before the toggle back
  // on screen.
  b(" hx-target=\"#exit-supply\" hx-swap=\"outerHTML\" hx-sync=\"#exit-supply:replace\"");
  // Confirmation is asked only when a candidate that still has consumers is withdrawn, since those
  // devices are not moved back to a direct route by it.
  if (s.IsCandidate && s.ConsumerCount > 0) {
    b.attr("hx-confirm", "还有 " + std::to_string(s.ConsumerCount) +
                             "台设备正在走这个出口。取消候选不会自动把它们切回直连,你需要逐台重新指派。确认?");
    b(" data-cf-title=\"取消出口候选\" data-cf-ok=\"仍然取消\" data-cf-danger");
  }
  // The toast text is fixed at rendering time, so it describes the state after the click and not
  // the current one.
  b.attr("data-toast", name + (s.IsCandidate ? " 已取消出口候选" : " 已设为出口候选"));
  b(">");
  idField(b, s.ID);
  b("<input type=\"hidden\" name=\"enabled\"");
  b.attr("value", s.IsCandidate ? "false" : "true");
  if (s.IsCandidate) {
    b("><button type=\"submit\" class=\"btn sm\">取消候选</button></form></td>");
  } else {
    b("><button type=\"submit\" class=\"btn sm primary\">当作出口</button></form></td>");
  }
}

void supplyRow(html::Builder& b, const exitNodesData& d, const exitSupplyRow& s) {
  b("<tr");
  b.attr("data-device-id", s.ID);
  if (!s.Online) b(" class=\"is-offline\"");
  b(">");
  hostCell(b, d, s.Hostname, s.Note, s.AccountID);
  b("<td class=\"mono\">");
  b.text(s.VIP);
  if (s.DNSForwarder) {
    b(" <span class=\"badge ok\">");
    b.text("DNS转发器 ✓ @" + s.VIP + ":53");
    b("</span>");
  }
  b("</td><td>");
  // Both arms are wrapped in Lit to give the conditional one type. Bare literals of different
  // lengths would decay to plain pointers.
  b(s.Online ? html::Lit("<span class=\"dot on\" title=\"在线\">●</span>")
             : html::Lit("<span class=\"dot off\" title=\"离线\">○</span>"));
  b("</td><td class=\"mono\">");
  b.text(s.Version.empty() ? std::string("—") : s.Version);
  b("</td><td>");
  b(s.V6Ready ? html::Lit("✓") : html::Lit("—"));
  b("</td><td>");
  b.text(s.Geo.empty() ? std::string("—") : s.Geo);
  b("</td><td>");
  if (s.ConsumerCount > 0) {
    b.text(s.ConsumerCount);
  } else {
    b("—");
  }
  b("</td>");
  natCell(b, s);
  candidateToggle(b, s);
  b("</tr>");
}

// One option of an exit list.
void exitOption(html::Builder& b, const exitSupplyRow& e, bool shared, bool selected) {
  b("<option");
  b.attr("value", e.ID);
  if (selected) b(" selected");
  b(">");
  // The label alone differs for a shared exit; the submitted value is the device id in both cases.
  if (shared) {
    b.text(devname(e.Hostname, e.Note) + "(共享自 " + e.SharedFromEmail + ")");
  } else {
    b.text(devname(e.Hostname, e.Note));
  }
  b("</option>");
}

// The options of the exit lists the assign cells offer, each list made
// once per rendering: the rows of one account share their lists, and a
// select differs from the next only in its chosen option.
class exitOptionCache {
 public:
  // The two forms serve two cases: all is written in one go when the current exit is not in the
  // list, while each lets a single entry be exchanged for a selected one.
  struct options {
    std::vector<html::Raw> each;  // by position in the list, none selected
    html::Raw all;                // every one, in order, none selected
  };

  // Lists are recognised by address, not by content, so they must neither move nor change while
  // the cache lives. The returned reference stays valid when later lists are added, because
  // unordered_map does not move its elements on a rehash.
  const options& of(const std::vector<exitSupplyRow>& list, bool shared) {
    // Shared and own lists have separate maps because the same devices get different labels in
    // each. try_emplace tells whether the entry is new, so the rendering below runs once per list.
    auto [it, fresh] = (shared ? shared_ : candidates_).try_emplace(&list);
    if (fresh) {
      options& o = it->second;
      o.each.reserve(list.size());
      html::Builder all;
      for (const auto& e : list) {
        html::Builder one;
        exitOption(one, e, shared, false);
        o.each.push_back(std::move(one).Take());
        all(o.each.back());
      }
      o.all = std::move(all).Take();
    }
    return it->second;
  }

 private:
  std::unordered_map<const std::vector<exitSupplyRow>*, options> candidates_, shared_;
};

// The options of list, the current exit's selected; listed tells whether
// the current exit is among them.
void exitOptions(html::Builder& b, exitOptionCache& cache, const std::vector<exitSupplyRow>& list, bool shared,
                 const std::string& current, bool& listed) {
  const auto& o = cache.of(list, shared);
  // An empty current id normally matches nothing, which leads to the prebuilt full list with no
  // option selected.
  const bool has = std::any_of(list.begin(), list.end(), [&](const exitSupplyRow& e) { return e.ID == current; });
  if (!has) {
    b(o.all);
    return;
  }
  // Set on a hit and not cleared on a miss, so a match found in the candidates survives the later
  // call for the shared exits. The caller must start it at false.
  listed = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == current) {
      // Only the current exit is rendered anew. For a list a, b, c with b current, the output is
      // the cached a, a fresh selected b and the cached c.
      exitOption(b, list[i], shared, true);
    } else {
      b(o.each[i]);
    }
  }
}

// The select of the assign cell: clear, the account's candidates, the
// shared exits, and the current exit when it is none of them.
void exitSelect(html::Builder& b, exitOptionCache& cache, const exitConsumeRow& c) {
  b("<select name=\"exitNode\"");
  b.attr("id", "exit-sel-" + c.ID);
  b.attr("aria-label", "选择出口 " + devname(c.Hostname, c.Note));
  b("><option value=\"\">不走出口(清除)</option>");
  bool listed = false;
  exitOptions(b, cache, rowsOf(c.Candidates), false, c.ExitID, listed);
  const auto& shared = rowsOf(c.RowSharedExits);
  if (!shared.empty()) {
    b("<optgroup label=\"共享出口\">");
    exitOptions(b, cache, shared, true, c.ExitID, listed);
    b("</optgroup>");
  }
  // The current exit may have dropped out of both lists. Without this extra option the browser
  // would show the first entry, and submitting the form would then clear the exit unasked.
  if (c.UsingExit && !listed) {
    b("<option selected");
    b.attr("value", c.ExitID);
    b(">");
    b.text(c.ExitName + "(已失效)");
    b("</option>");
  }
  b("</select>");
}

// Clearing uses the same address as applying, with an empty exitNode, just like the first option
// of the select. title is a complete attribute with its leading space, written while the form tag
// is still open; button is the whole button element.
void clearForm(html::Builder& b, const exitConsumeRow& c, html::Lit button, html::Lit title) {
  b("<form class=\"exit-clear\" hx-swap=\"none\" hx-confirm=\"取消后该设备恢复直连(走本地网络)。确认?\"");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/use"));
  b(title);
  b(">");
  idField(b, c.ID);
  b("<input type=\"hidden\" name=\"exitNode\" value=\"\">");
  b(button);
  b("</form>");
}

void assignCell(html::Builder& b, exitOptionCache& cache, const exitConsumeRow& c) {
  b("<td class=\"exit-assign-cell\">");
  // The cases are tried in order, and each early return has to close the cell itself. A health
  // warning comes first and rules out any assignment, even when candidates exist.
  if (!c.HealthWarn.empty()) {
    b("<span class=\"muted\">");
    b.text(c.HealthWarn + " · 不可指派");
    b("</span></td>");
    return;
  }
  const bool noCandidates = rowsOf(c.Candidates).empty() && rowsOf(c.RowSharedExits).empty();
  // Must come before the plain "no candidates" case: a device whose exit was withdrawn still
  // routes through it and needs a way to clear it.
  if (noCandidates && c.UsingExit) {
    b("<div class=\"exit-assign\" data-exit-assign><p class=\"muted\">出口候选已被取消,该设备仍在走出口。</p>");
    clearForm(b, c, "<button type=\"submit\" class=\"btn sm danger\">取消出口</button>",
              " data-cf-title=\"取消使用出口\"");
    b("</div></td>");
    return;
  }
  if (noCandidates) {
    b("<span class=\"muted\">还没有出口候选 —— 请先在上方「可作出口的设备」里把某台设为出口。</span></td>");
    return;
  }
  b("<div class=\"exit-assign\" data-exit-assign");
  if (c.UsingExit) b(" data-using");
  b("><form class=\"exit-apply\" hx-swap=\"none\" data-cf-title=\"应用出口\" data-cf-ok=\"应用\" data-cf-danger");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/use"));
  // The confirmation text depends on whose device it is. When LAN access is not offered, the
  // device belongs to another account and gets the local network exemption alone, which the longer
  // text explains.
  if (c.LanAccessAllowed) {
    b(" hx-confirm=\"激活后该设备的管理连接(如 SSH)可能断开;云服务器请先把管理段加入豁免。确认?\"");
  } else {
    b(" hx-confirm=\"激活后该设备的管理连接(如 SSH)可能断开;本页对跨账户设备只按局域网网段兜底豁免,"
      "不会套用你账户的默认豁免表——如需完整豁免,请到该设备所属账户下配置其默认豁免表。确认?\"");
  }
  b(">");
  idField(b, c.ID);
  b("<div class=\"exit-assign-line\">");
  exitSelect(b, cache, c);
  // The button starts hidden or disabled, because the select shows the present state and there is
  // nothing to apply yet.
  if (c.UsingExit) {
    b("<button type=\"submit\" class=\"btn sm primary\" data-exit-apply hidden>应用</button>");
  } else {
    b("<button type=\"submit\" class=\"btn sm primary\" data-exit-apply disabled title=\"先选择一个出口\">应用</button>");
  }
  b("</div><div class=\"exit-assign-opts\">");
  // Agent support is tested first. The checkbox, and with it the lanAccess field, exists only in
  // the second case; the other two show a badge and submit nothing for it.
  if (!c.SeedSupported) {
    b("<span class=\"badge attn\" title=\"该设备的 agent 版本不支持随出口下发豁免种子\">需升级</span>");
  } else if (c.LanAccessAllowed) {
    b("<label class=\"exit-lan\" title=\"勾选:把默认豁免表里的每一条都作为出口的绕行集合下发。"
      "不勾选:只有局域网网段和 coord 服务器保持直连,你自己添加的条目也走出口。\">"
      "<input type=\"checkbox\" name=\"lanAccess\"");
    b.attr("id", "lan-" + c.ID);
    // An unknown setting counts as on. The box starts unchecked in one case only: the setting is
    // known and off.
    if (!c.LanAccessKnown || c.LanAccessOn) b(" checked");
    b("> 默认豁免 IP 不走出口</label>");
  } else {
    b("<span class=\"badge\">跨账户:仅局域网豁免</span>");
  }
  b("</div></form>");
  // Placed after the closing tag of the apply form, because HTML forms cannot be nested.
  if (c.UsingExit) {
    clearForm(b, c, "<button type=\"submit\" class=\"btn sm\" data-exit-clear>取消使用</button>",
              " data-cf-title=\"取消使用出口\"");
  }
  b("</div></td>");
}

void consumeStatus(html::Builder& b, const exitConsumeRow& c) {
  b("<td class=\"exit-status\">");
  // A health warning takes the place of the exit's name and also suppresses the exemption summary
  // below.
  if (!c.HealthWarn.empty()) {
    b("<span class=\"badge attn\">");
    b.text("⚠ " + c.HealthWarn);
    b("</span>");
  } else {
    b("<span class=\"exit-current\">");
    b.text(c.ExitName);
    b("</span>");
  }
  if (!c.LifecycleBadge.empty()) {
    b(" ");
    lifecycle_badge(b, c.LifecycleBadge, c.LifecycleReason, c.LifecycleClass);
  }
  if (c.UsingExit && c.HealthWarn.empty()) {
    b("<div class=\"exit-exempt-sum\">豁免:");
    // The first match wins, so drift hides an applied state. Otherwise an applied list of 3
    // entries shows "3 条已生效", entries that are not applied show as not in effect, and a count of
    // zero shows as not configured.
    if (c.ExemptDrift) {
      b("<span class=\"attn\">待重新应用</span>");
    } else if (c.ExemptApplied) {
      b.text(std::to_string(c.ExemptCount) + " 条已生效");
    } else if (c.ExemptCount > 0) {
      b("未生效");
    } else {
      b("未配置");
    }
    b("</div>");
  }
  b("</td>");
}

void consumeRow(html::Builder& b, exitOptionCache& cache, const exitNodesData& d, const exitConsumeRow& c) {
  b("<tr");
  b.attr("data-device-id", c.ID);
  b(">");
  hostCell(b, d, c.Hostname, c.Note, c.AccountID);
  b("<td class=\"mono\">");
  b.text(c.VIP.empty() ? std::string("—") : c.VIP);
  b("</td>");
  consumeStatus(b, c);
  b("<td>");
  // A mode other than these two exact values shows a dash. The stale mark is added after any of
  // them.
  if (c.Mode == "direct") {
    b("直连");
  } else if (c.Mode == "relay") {
    b("经中继");
  } else {
    b("—");
  }
  if (c.Stale) b("<span class=\"muted\">(过期)</span>");
  b("</td>");
  assignCell(b, cache, c);
  b("</tr>");
}

void exemptStatus(html::Builder& b, const exemptRow& e) {
  b("<td class=\"exit-status\">");
  const bool badge = !e.LifecycleBadge.empty();
  // A failed lifecycle outranks a stored error, and a stored error outranks the remaining
  // lifecycle badges, so the cell shows at most one of them.
  if (badge && e.LifecycleClass == "lc-failed") {
    lifecycle_badge(b, e.LifecycleBadge, e.LifecycleReason, e.LifecycleClass);
  } else if (e.Status == "error") {
    b("<span class=\"bad\"");
    b.attr("title", e.LastError);
    b(">");
    icon_x(b);
    b(" 没存上</span>");
  } else if (badge) {
    lifecycle_badge(b, e.LifecycleBadge, e.LifecycleReason, e.LifecycleClass);
  }
  b("<div class=\"exit-exempt-state\">");
  // Drift is reported even next to a badge. Without drift, any badge text leaves this line blank,
  // including when the error above took the badge's place.
  if (e.DriftDetected) {
    b("<span class=\"attn\">");
    icon_clock(b);
    b(" 待重新应用</span>");
  } else if (badge) {
  } else if (e.Applied) {
    b("<span class=\"ok\">");
    icon_check(b);
    b(" 已应用</span>");
  } else if (e.HasState && e.ExemptIPsDesired.empty()) {
    b("未配置");
  } else if (e.HasState) {
    b("出口未启用");
  } else {
    b("状态未知");
  }
  if (e.Stale) b("<span class=\"muted\">(过期)</span>");
  b("</div></td>");
}

void exemptRowLine(html::Builder& b, const exitNodesData& d, const exemptRow& e) {
  b("<tr");
  b.attr("data-device-id", e.ID);
  b(">");
  hostCell(b, d, e.Hostname, e.Note, e.AccountID);
  b("<td class=\"exit-exempt-list\"><form class=\"exit-exempt-form\" hx-swap=\"none\" "
    "hx-confirm=\"保存=整表替换该设备豁免表。确认?\" data-cf-title=\"保存豁免表\" data-cf-ok=\"保存(整表替换)\"");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/exempt"));
  b(">");
  idField(b, e.ID);
  b("<textarea name=\"ips_text\" rows=\"3\" spellcheck=\"false\"");
  // The import form below finds the textarea by this id, so both must build it the same way.
  b.attr("id", "exempt-ta-" + e.ID);
  b.attr("aria-label", "豁免列表 " + devname(e.Hostname, e.Note));
  b(">");
  b.text(exemptText(e.ExemptIPsDesired));
  b("</textarea><div class=\"exit-exempt-actions\"><label><input type=\"checkbox\" name=\"offlineEdit\"");
  // Rendered unchecked each time: delivery to an offline device has to be chosen again for every
  // save.
  b.attr("id", "exempt-off-" + e.ID);
  b("> 离线也下发</label><button type=\"submit\" class=\"btn sm\">保存</button></div></form></td>");
  exemptStatus(b, e);
  b("<td class=\"exit-ops\">");
  // Reapplying interrupts the device's network, so the form is offered only when drift was
  // detected.
  if (e.DriftDetected) {
    b("<form class=\"exit-reapply\" hx-swap=\"none\" hx-confirm=\"重新应用会瞬时中断该设备网络并重新激活出口。确认?\" "
      "data-cf-title=\"重新应用出口\" data-cf-ok=\"重新应用\" data-cf-danger");
    b.url("hx-post", html::Url("/ui/admin/exit-nodes/reapply"));
    b(">");
    idField(b, e.ID);
    b("<button type=\"submit\" class=\"btn sm danger\">重新应用</button></form>");
  }
  b("<form class=\"exit-import\" hx-swap=\"none\" hx-encoding=\"multipart/form-data\"");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/exempt/import"));
  // Sends the textarea's present text along with the file, including edits that were not saved.
  // The id becomes part of a CSS selector here, so it must consist of characters allowed there.
  b.attr("hx-include", "#exempt-ta-" + e.ID);
  b(">");
  idField(b, e.ID);
  b("<input type=\"file\" name=\"file\" accept=\".txt\" required");
  b.attr("aria-label", "导入豁免文件 " + devname(e.Hostname, e.Note));
  b("><button type=\"submit\" class=\"btn sm\">导入</button></form><a class=\"btn sm\" download");
  // A plain link, so text typed into the textarea is not part of the request.
  b.url("href", html::Url("/ui/admin/exit-nodes/exempt/export").q("id", e.ID));
  b(">导出</a></td></tr>");
}

// The wrapper of a section re-fetched by events and ticks: the requests'
// attributes stay on the wrapper and the poll leaf, the row forms inside
// keep their own.
void wrapperOpen(html::Builder& b, const exitNodesData& d, html::Lit open) {
  // open must be a tag without its closing bracket, so that the account attributes can still be
  // added. The caller closes the element after the section and its poll.
  b(open);
  account_include(b, d.AccountOpts, d.SelectedAccount);
  b(">");
}

}  // namespace

// cls is added to the common class, so "lc-failed" gives "lc lc-failed". An empty reason leaves
// out the separator dot too.
void lifecycle_badge(html::Builder& b, const std::string& badge, const std::string& reason, const std::string& cls) {
  b("<span");
  b.attr("class", "lc " + cls);
  b("><span class=\"lc-badge\">");
  glyph_text(b, badge);
  b("</span>");
  if (!reason.empty()) {
    b("<span class=\"lc-reason\">·");
    b.text(reason);
    b("</span>");
  }
  b("</span>");
}

void exit_supply(html::Builder& b, const exitNodesData& d) {
  b("<section class=\"card exit-section\" id=\"exit-supply\"");
  // The attributes sit on the section itself and are therefore written again in each answer that
  // replaces it.
  account_include(b, d.AccountOpts, d.SelectedAccount);
  // Polling ends by itself: each answer replaces the section, and one rendered after the readbacks
  // have settled no longer has the trigger. "drop" skips a tick while another request of the
  // section is running.
  if (d.SupplyConverging) {
    b(" hx-get=\"/ui/admin/exit-nodes/supply\" hx-target=\"this\" hx-swap=\"outerHTML\" hx-sync=\"this:drop\" "
      "hx-trigger=\"every 10s [!window.v2Busy]\" data-converging");
  }
  b("><h2>可作出口的设备</h2><p class=\"sub\">供给:标记为「可被别人选作出口」,本身不改路由</p>"
    "<table class=\"exit-grid foldable\"><thead><tr><th>主机</th><th>VIP</th><th>在线</th><th>版本</th><th>v6</th>"
    "<th>落地</th><th>被消费</th><th>出口NAT</th><th>出口候选</th></tr></thead><tbody>");
  if (d.Supply.empty()) empty(b, 9);
  for (const auto& s : d.Supply) supplyRow(b, d, s);
  b("</tbody></table></section>");
}

void exit_shared(html::Builder& b, const exitNodesData& d) {
  // With no shared exits the section is missing altogether. No form or poll on this page targets
  // it, so it changes with a full page load.
  if (d.SharedExits.empty()) return;
  b("<section class=\"card exit-section\" id=\"exit-shared\"><h2>共享出口(来自其他账户)</h2>"
    "<p class=\"sub\">只读:别人共享给我、可被本账户设备选作出口的设备</p>"
    "<table class=\"exit-grid foldable\"><thead><tr><th>主机</th><th>VIP</th><th>在线</th><th>v6</th><th>共享自</th>"
    "</tr></thead><tbody>");
  for (const auto& s : d.SharedExits) {
    b("<tr");
    b.attr("data-device-id", s.ID);
    b("><td>");
    b.text(devname(s.Hostname, s.Note));
    b("</td><td class=\"mono\">");
    b.text(s.VIP);
    b("</td><td>");
    b(s.Online ? html::Lit("●") : html::Lit("○"));
    b("</td><td>");
    b(s.V6Ready ? html::Lit("✓") : html::Lit("—"));
    b("</td><td><span class=\"badge\">");
    b.text("共享自 " + s.SharedFromEmail);
    b("</span></td></tr>");
  }
  b("</tbody></table></section>");
}

void exit_consume(html::Builder& b, const exitNodesData& d) {
  b("<section class=\"card exit-section\" id=\"exit-consume\"><h2>出口使用与指派</h2>"
    "<p class=\"sub\">选择在设备下一次激活出口时生效 · 本卡片每 10 秒自动刷新</p>"
    "<table class=\"exit-grid foldable\"><thead><tr><th>设备</th><th>IP</th><th>当前出口 / 状态</th><th>路径</th>"
    "<th>选择出口</th></tr></thead><tbody>");
  if (d.Consume.empty()) empty(b, 5);
  // Lives for one rendering, which suits keys that are addresses of lists reachable from d.
  exitOptionCache options;
  for (const auto& c : d.Consume) consumeRow(b, options, d, c);
  b("</tbody></table></section>");
}

void exit_default(html::Builder& b, const exitNodesData& d) {
  b("<section class=\"card exit-section\" id=\"exit-default\"><h2>默认豁免表(本账户)</h2>"
    "<p class=\"sub\">「本账户」= 所有设备共用的模板,不是某一台的豁免表</p>"
    "<p class=\"hint\">设备激活出口时,这张表会合并(去重)进该设备的豁免列表。每行一个 IP 或 CIDR;空行忽略;"
    "以 # 开头的行忽略且不会保存。局域网网段和 coord 服务器 IP 已预置。</p>"
    "<form class=\"exit-default-form\" hx-target=\"#exit-default\" hx-swap=\"outerHTML\" data-toast=\"默认豁免表已保存\"");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/default-exempt"));
  b("><input type=\"hidden\" name=\"version\"");
  // Both forms return the version the card was rendered with, and both replace the whole card.
  // After a successful swap neither form is left holding the older number.
  b.attr("value", d.DefaultVersion);
  b("><textarea name=\"ips_text\" id=\"exit-default-ta\" rows=\"8\" spellcheck=\"false\" aria-label=\"默认豁免表\">");
  b.text(exemptText(d.DefaultExempt));
  b("</textarea><div class=\"exit-default-actions\"><button type=\"submit\" class=\"btn primary\">保存</button></div>"
    "</form><form class=\"exit-default-import\" hx-target=\"#exit-default\" hx-swap=\"outerHTML\" "
    "hx-encoding=\"multipart/form-data\" hx-include=\"#exit-default-ta\" data-toast=\"已导入并追加到默认豁免表\"");
  b.url("hx-post", html::Url("/ui/admin/exit-nodes/default-exempt/import"));
  b("><input type=\"hidden\" name=\"version\"");
  b.attr("value", d.DefaultVersion);
  b("><input type=\"file\" name=\"file\" accept=\".txt\" required aria-label=\"导入默认豁免表文件\">"
    "<button type=\"submit\" class=\"btn\">导入 .txt(追加)</button><a class=\"btn\" download "
    "href=\"/ui/admin/exit-nodes/default-exempt/export\">导出 .txt</a></form></section>");
}

void exit_exempt(html::Builder& b, const exitNodesData& d) {
  b("<section class=\"card exit-section\" id=\"exit-exempt\" data-exempt-card data-keep-edits><h2>豁免 IP(打开出口也不走出口)</h2>"
    "<p class=\"sub\">保存 = 整表替换 · 每 10 秒自动刷新</p>");
  if (!d.DualRoleWarnings.empty()) {
    b("<div class=\"banner warn\" role=\"alert\">以下设备既是出口候选又在消费出口(Phase 1 遗留双角色,建议清理其一):");
    std::string names;
    // The separator goes before each name but the first: "a" and "b" become "a、b".
    for (const auto& n : d.DualRoleWarnings) names += (names.empty() ? "" : "、") + n;
    b.text(names);
    b("</div>");
  }
  b("<p class=\"hint\">切换/保存后「状态」列会自动刷新并显示过程反馈:已下发 → ");
  outcomeMarks(b);
  b(";保存豁免后需『重新应用』才真正生效。</p>"
    "<table class=\"exit-grid foldable\"><thead><tr><th>设备</th><th>豁免列表</th><th>状态</th><th>操作</th></tr>"
    "</thead><tbody>");
  if (d.Exempt.empty()) empty(b, 4);
  for (const auto& e : d.Exempt) exemptRowLine(b, d, e);
  b("</tbody></table></section>");
}

void exit_nodes(html::Builder& b, const exitNodesData& d) {
  header(b, d);
  b("<div class=\"toolbar\"><div><h1>出口节点</h1>"
    "<p class=\"sub\">上半:可以当出口的设备(供给) · 下半:出口的使用与指派(消费)</p></div>");
  account_filter(b, d.AccountOpts, d.SelectedAccount);
  b("</div><div class=\"banner warn exit-banner\" role=\"note\">本页展示出口的配置与传输状态(谁被标为出口、谁被指派、"
    "agent 上报了什么),并不能证明流量真的经由所选出口离开。</div>");
  exit_supply(b, d);
  exit_shared(b, d);
  // hx-disinherit keeps the wrapper's target, swap and queue from passing to the row forms inside.
  // A candidate change triggers a fetch as well, because the selects list the candidates.
  wrapperOpen(b, d,
              "<div class=\"exit-wrap\" id=\"exit-consume-wrap\" hx-get=\"/ui/admin/exit-nodes/consume\" "
              "hx-target=\"#exit-consume\" hx-swap=\"outerHTML\" hx-sync=\"this:queue last\" "
              "hx-disinherit=\"hx-target hx-swap hx-sync\" "
              "hx-trigger=\"exitChanged from:body, candidateChanged from:body\"");
  exit_consume(b, d);
  // The poll sits beside the section, inside the wrapper, so swapping the section does not remove
  // it. It waits in the wrapper's queue, which keeps ticks and event fetches from running at once.
  // The ampersands are written as entities because the literal is sent as it stands.
  b("<div class=\"exit-poll\" hidden hx-get=\"/ui/admin/exit-nodes/consume\" hx-target=\"#exit-consume\" "
    "hx-swap=\"outerHTML\" hx-sync=\"#exit-consume-wrap:queue first\" "
    "hx-trigger=\"every 10s [!window.v2Busy &amp;&amp; !window.veltaExitDirty()]\"></div></div>");
  // Stands outside both wrappers, so neither the events nor the ticks replace text being typed
  // into the default table.
  exit_default(b, d);
  // Same arrangement as for the consume section, but it listens for exemption changes alone, and
  // its poll pauses while veltaExemptEditing reports true.
  wrapperOpen(b, d,
              "<div class=\"exit-wrap\" id=\"exit-exempt-wrap\" hx-get=\"/ui/admin/exit-nodes/exempt\" "
              "hx-target=\"#exit-exempt\" hx-swap=\"outerHTML\" hx-sync=\"this:queue last\" "
              "hx-disinherit=\"hx-target hx-swap hx-sync\" hx-trigger=\"exemptChanged from:body\"");
  exit_exempt(b, d);
  b("<div class=\"exit-poll\" hidden hx-get=\"/ui/admin/exit-nodes/exempt\" hx-target=\"#exit-exempt\" "
    "hx-swap=\"outerHTML\" hx-sync=\"#exit-exempt-wrap:queue first\" "
    "hx-trigger=\"every 10s [!window.v2Busy &amp;&amp; !window.veltaExemptEditing()]\"></div></div>");
  footer(b, d);
}

}  // namespace webui::templates
