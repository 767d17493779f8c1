// "topology": the mesh connectivity of one account. The tabs sit outside
// "topology_body", which the refresh button and the account picker swap
// whole; a pair-policy edit swaps only the element "topology-matrix" out
// of its answer. The page script (topology.js) reads the marks written
// here: the cells' data-row/col, data-a/b, data-policy and data-region,
// the headers' names, the inert region list "topo-region-opts" and the
// link rows' data-src/dst.
#include "internal/webui/network/templates/topology.h"

#include <string>

#include "internal/webui/frame/format.h"
#include "internal/webui/frame/templates/account_options.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

namespace {

// Writes the topology page as HTML in document order, from records whose texts and cell classes
// are already derived. topology draws the toolbar and tabs, then topology_body passes each group,
// or the page record itself, to matrixGroup for the matrix and link panes, and the two ledger
// cards follow. Both topology_matrix overloads reduce their record to this one set of references,
// so the record has to outlive the call. Fixed markup goes through b(), values through b.text and
// b.attr, and an attribute has to be written before the bracket that closes its tag.
struct matrixParts {
  const std::vector<topoNode>& Nodes;
  const std::vector<std::vector<matrixCell>>& Matrix;
  const std::vector<linkDetailView>& Links;
  // How many links were left out of Links; above 0 the link pane adds a sentence that gives the
  // totals.
  std::size_t LinksOmitted;
  const std::vector<std::string>& LinkVIPs;
  const std::vector<regionOpt>& Regions;
  // The two topology_matrix overloads fill this struct by position, and these two flags are
  // neighbours of the same type: swapping them here or there still compiles but exchanges the two
  // rights.
  bool CanPairPolicy;
  bool CanTrace;
};

// Fills a header cell the caller has opened, for a column and for a row alike, so both axes show
// the same name, sharing mark and address.
void nodeHead(html::Builder& b, const topoNode& n) {
  if (!n.Online) b("<span class=\"dot off\" title=\"离线\"></span>");
  b("<span class=\"nm\">");
  b.text(devname(n.Hostname, n.Note));
  b("</span>");
  if (n.Shared) {
    b("<span class=\"shr\">");
    // A shared device whose owner's e-mail is not known still gets the mark, only without the
    // sender.
    if (!n.SharedFromEmail.empty()) {
      b.text("(共享自 " + n.SharedFromEmail + ")");
    } else {
      b("(共享)");
    }
    b("</span>");
  }
  b("<span class=\"vip\">");
  b.text(n.VirtualIP);
  b("</span>");
}

// Writes one cell for the direction row to column. The indexes i and j match the data-row and
// data-col of the headers, while data-a and data-b carry the two device IDs.
void cell(html::Builder& b, const matrixCell& c, std::size_t i, std::size_t j, bool canPolicy) {
  // The diagonal has no link, so it gets none of the data attributes and can never be picked for a
  // policy.
  if (c.Self) {
    b("<td class=\"c self\">—</td>");
    return;
  }
  std::string cls = "c ";
  cls += c.CellClass;
  // Two conditions have to hold: the viewer may manage policies at all, and this particular pair
  // accepts one.
  if (canPolicy && c.PolicySettable) cls += " pick";
  b("<td");
  b.attr("class", cls);
  if (!c.Title.empty()) b.attr("title", c.Title);
  b.attr("data-row", i);
  b.attr("data-col", j);
  b.attr("data-a", c.RowID);
  b.attr("data-b", c.ColID);
  // A missing data-policy means that the pair has no override; the attribute is never written
  // empty.
  if (!c.Policy.empty()) b.attr("data-policy", c.Policy);
  if (!c.RelayRegion.empty()) b.attr("data-region", c.RelayRegion);
  b(">");
  b.text(c.Label);
  if (c.Stale) b("<i>过期</i>");
  // The badge shows the policy that is set, whatever the measured state in the label says. A
  // relay-only pair with a region named X reads "R→X", without a region just "R"; a policy outside
  // these three gets no badge.
  if (c.Policy == "relay-only") {
    b("<b class=\"bd bd-r\" title=\"强制中继\">R");
    if (!c.RelayRegionName.empty()) b.text("→" + c.RelayRegionName);
    b("</b>");
  } else if (c.Policy == "direct-only") {
    b("<b class=\"bd bd-d\" title=\"仅直连\">D</b>");
  } else if (c.Policy == "blocked") {
    b("<b class=\"bd bd-b\" title=\"已封锁\">B</b>");
  }
  b("</td>");
}

// In the matrix's place past kMatrixMaxNodes devices. It keeps the
// matrix's id, so the answer of a pair-policy edit still has the element
// the page swaps.
void matrixOmitted(html::Builder& b, std::size_t nodes) {
  // Keeps data-pane="matrix" on the section as matrixPane does, so the matrix tab has a pane in
  // both cases.
  b("<section class=\"topo-pane\" data-pane=\"matrix\"><div class=\"topo-matrix-off\" id=\"topology-matrix\" "
    "role=\"status\"><p>");
  b.text("本账号共 " + std::to_string(nodes) + " 台设备,超过连通性矩阵的上限 " + std::to_string(kMatrixMaxNodes) +
         " 台,不再绘制矩阵。");
  b("</p><p class=\"muted\">各链路的状态见「链路明细」,已设的链路策略见下方策略台账。</p></div></section>");
}

void matrixPane(html::Builder& b, const matrixParts& m) {
  // Has to come before the loops: buildTopoGroup leaves Matrix empty above the same limit while
  // Nodes stays complete, so m.Matrix[i] below would read past the end.
  if (m.Nodes.size() > kMatrixMaxNodes) return matrixOmitted(b, m.Nodes.size());
  b("<section class=\"topo-pane\" data-pane=\"matrix\"><div class=\"topo-legend\">"
    "<span class=\"lg cell-direct\">直连</span><span class=\"lg cell-direct-degrade\">降级</span>"
    "<span class=\"lg cell-direct-unverified\">待确认</span><span class=\"lg cell-fake-direct\">直连不通</span>"
    "<span class=\"lg cell-relay\">中继</span><span class=\"lg cell-warming\">预热</span>"
    "<span class=\"lg cell-none\">无数据·过期</span>"
    "<span class=\"hint\">点单元格设置链路策略 · 徽章 R 强制中继 / D 仅直连 / B 已封锁</span></div>"
    "<div class=\"topo-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"连通矩阵\">"
    "<table class=\"topo-matrix\" id=\"topology-matrix\"><thead><tr>"
    "<th class=\"corner\">源 \\ 目标</th>");
  const std::size_t n = m.Nodes.size();
  // Columns and rows walk the same Nodes in the same order, which is what makes cell (i, j) the
  // link from node i to node j.
  for (std::size_t j = 0; j < n; ++j) {
    b("<th class=\"col-h\"");
    b.attr("data-col", j);
    b(">");
    nodeHead(b, m.Nodes[j]);
    b("</th>");
  }
  b("</tr></thead><tbody>");
  for (std::size_t i = 0; i < n; ++i) {
    b("<tr><th class=\"row-h\"");
    b.attr("data-row", i);
    b(">");
    nodeHead(b, m.Nodes[i]);
    b("</th>");
    const auto& row = m.Matrix[i];
    for (std::size_t j = 0; j < row.size(); ++j) cell(b, row[j], i, j, m.CanPairPolicy);
    b("</tr>");
  }
  b("</tbody></table></div>");
  // The region list is written only for viewers who can set a policy. A template element is not
  // displayed, it only holds the options for the page script.
  if (m.CanPairPolicy) {
    // The empty value stands for no chosen region.
    b("<template id=\"topo-region-opts\"><option value=\"\">(auto)</option>");
    for (const auto& r : m.Regions) {
      b("<option");
      b.attr("value", r.ID);
      b(">");
      b.text(r.Name);
      b("</option>");
    }
    b("</template>");
  }
  b("</section>");
}

// The option values are the same address strings linkRow writes to data-src and data-dst, so a
// choice can be compared with a row directly. The empty value stands for all rows.
void vipFilter(html::Builder& b, std::string_view label, std::string_view cls, const std::vector<std::string>& vips) {
  b("<label>");
  b.text(label);
  b(" <select");
  b.attr("class", cls);
  b("><option value=\"\">(全部)</option>");
  for (const auto& v : vips) {
    b("<option");
    b.attr("value", v);
    b(">");
    b.text(v);
    b("</option>");
  }
  b("</select></label>");
}

// Source or target: the address, or the name without one; the name is the
// tooltip either way.
void endCell(html::Builder& b, std::string_view vip, std::string_view hostname, std::string_view note) {
  // Has to stay a named local: the text below may be a view into it.
  const std::string name = devname(hostname, note);
  b("<td class=\"mono\"");
  b.attr("title", name);
  b(">");
  b.text(vip.empty() ? std::string_view(name) : vip);
  b("</td>");
}

// Writes twelve cells in the order of the header in linksPane; a column added or moved here has to
// change there too, along with the colspan of the empty row.
void linkRow(html::Builder& b, const linkDetailView& l, bool canTrace) {
  b("<tr");
  // The row's opening tag is still open here, so the class can be added as raw text before the
  // attributes.
  if (l.Stale) b(" class=\"stale\"");
  b.attr("data-src", l.ReporterVIP);
  b.attr("data-dst", l.PeerVIP);
  b(">");
  endCell(b, l.ReporterVIP, l.ReporterHostname, l.ReporterNote);
  endCell(b, l.PeerVIP, l.PeerHostname, l.PeerNote);
  b("<td>");
  b.text(modeLabel(l.Mode));
  if (!l.RelayRegion.empty()) b.text(" · " + l.RelayRegion);
  if (l.Stale) b("(过期)");
  b("</td><td>");
  b.text(l.StateText);
  if (!l.SettledText.empty()) b.text(" · " + l.SettledText);
  b("</td><td>");
  b.text(l.HandshakeText);
  b("</td><td class=\"mono\">");
  b.text(l.RxText);
  b("</td><td class=\"mono\">");
  b.text(l.TxText);
  b("</td><td class=\"mono\">");
  b.text(l.DirectText);
  b("</td><td class=\"mono\">");
  // An empty text means that no packets were counted in either direction of the comparison, which
  // is shown as a dash and not as 0%.
  b.text(l.RaddrText.empty() ? std::string_view("—") : std::string_view(l.RaddrText));
  b("</td><td class=\"mono\">");
  b.text(l.RelayText);
  b("</td><td class=\"mono\">");
  b.text(l.Endpoint);
  b("</td><td>");
  // Three outcomes: a button when the link can be traced and the viewer may trace, a bare dash
  // with the needed capability as tooltip when only the right is missing, and otherwise a dash
  // with the reason the link itself gives.
  if (l.Traceable && canTrace) {
    // hx-swap="none" leaves the page as it is after the post; the tooltip tells the user where the
    // result appears.
    b("<button type=\"button\" class=\"btn sm topo-trace\" hx-post=\"/ui/topology/traceroute\" hx-swap=\"none\" "
      "title=\"对当前活跃路径跑 ICMP 路由跟踪(结果在断联诊断页)\"");
    // The post names the link by its two device IDs, reporter first. The order matters because
    // each direction is a report of its own.
    b.json_attr("hx-vals", [&](base::json::Writer& j) {
      j.Object([&] {
        j.Key("reporter").String(l.ReporterDeviceID);
        j.Key("peer").String(l.PeerDeviceID);
      });
    });
    b(">");
    b.text("路由跟踪(" + l.TraceLabel + ")");
    b("</button>");
  } else if (l.Traceable) {
    b("<span class=\"muted\" title=\"需要 topology.trace@self 能力\">—</span>");
  } else {
    b("<span class=\"muted\"");
    b.attr("title", l.TraceDisabledReason);
    b(">");
    b.text("— " + l.TraceDisabledReason);
    b("</span>");
  }
  b("</td></tr>");
}

// Starts hidden while the matrix pane does not, so the matrix is what shows before a tab is
// chosen.
void linksPane(html::Builder& b, const matrixParts& m) {
  b("<section class=\"topo-pane\" data-pane=\"links\" hidden><div class=\"topo-filters\">");
  // Both filters offer the same list, since an address can be the source of one row and the target
  // of another.
  vipFilter(b, "源", "topo-f-src", m.LinkVIPs);
  vipFilter(b, "目标", "topo-f-dst", m.LinkVIPs);
  b("</div><div class=\"topo-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"链路列表\">"
    "<table class=\"tbl topo-links\"><thead><tr><th>源</th><th>目标</th><th>模式</th>"
    "<th>真实状态</th><th>最近握手</th><th>RX</th><th>TX</th><th>直连质量</th>"
    "<th title=\"自 agent FSM 启动累计(≠Prometheus 5m 窗口率);以良性 NAT/端点漂移为主,非异常信号\">回址失配(累计)</th>"
    "<th>经中继质量</th><th>endpoint</th><th>操作</th></tr></thead><tbody>");
  // The colspan equals the number of header cells above.
  if (m.Links.empty()) {
    b("<tr><td colspan=\"12\" class=\"empty\">暂无链路数据。agent 升级到 Phase B 后(每 60s)开始上报。</td></tr>");
  }
  for (const auto& l : m.Links) linkRow(b, l, m.CanTrace);
  b("</tbody></table></div>");
  // With 200 rows listed and 50 omitted the sentence reads 250 in total, 200 listed and 50 left
  // out, so the total is always the sum of the two parts.
  if (m.LinksOmitted > 0) {
    b("<p class=\"muted topo-links-more\">");
    b.text("共 " + std::to_string(m.Links.size() + m.LinksOmitted) + " 条链路,这里只列出最需要关注的 " +
           std::to_string(m.Links.size()) + " 条(问题链路在前,同类按上报时间从新到旧),其余 " +
           std::to_string(m.LinksOmitted) + " 条未列出。");
    b("</p>");
  }
  b("</section>");
}

// Both panes are always written, so switching tabs needs no request.
void matrixGroup(html::Builder& b, const matrixParts& m) {
  b("<div class=\"topo-group\">");
  matrixPane(b, m);
  linksPane(b, m);
  b("</div>");
}

// Colours the three known policies; any other value still shows its text, in the plain badge.
void policyBadge(html::Builder& b, std::string_view policy) {
  b("<span");
  b.attr("class", policy == "relay-only"    ? "badge warn"
                  : policy == "direct-only" ? "badge accent"
                  : policy == "blocked"     ? "badge danger"
                                            : "badge");
  b(">");
  b.text(policy);
  b("</span>");
}

void deviceWithID(html::Builder& b, std::string_view hostname, std::string_view note, std::string_view id) {
  b.text(devname(hostname, note));
  b(" <span class=\"muted mono\">");
  b.text("(" + std::string(id) + ")");
  b("</span>");
}

// Draws the whole section with its id, because its own buttons replace "#policies-section" by
// outerHTML: an answer without that id would leave the next click with no target.
void policiesCard(html::Builder& b, const std::vector<adminPolicyRow>& rows, bool outOfBand = false) {
  b("<section class=\"card topo-card\" id=\"policies-section\"");
  // With hx-swap-oob htmx places the section by its id instead of in the request's target, so it
  // can travel in an answer that is meant for another element.
  if (outOfBand) b(" hx-swap-oob=\"true\"");
  b("><div class=\"card-head\"><h2>策略台账</h2>");
  // Without rows there is nothing to reset, so the button is left out; its count and the one in
  // the question both come from the rows drawn below.
  if (!rows.empty()) {
    b("<button type=\"button\" class=\"btn danger\" hx-post=\"/ui/admin/pair-policy/reset-all\" "
      "hx-target=\"#policies-section\" hx-swap=\"outerHTML\" data-cf-title=\"重置全部链路策略\" "
      "data-cf-ok=\"全部重置\" data-cf-danger");
    b.attr("hx-confirm", "重置所有 pair policy 回 auto?共 " + std::to_string(rows.size()) + " 条。");
    b(">");
    b.text("Reset All (" + std::to_string(rows.size()) + ")");
    b("</button>");
  }
  b("</div><p class=\"muted\">所有非 auto 的链路覆盖策略(auto = 无行,走默认 LinkFSM 行为)。逐条改策略请点上方矩阵格。</p>");
  if (rows.empty()) {
    // This branch closes the section itself, as the end of the function is not reached.
    b("<p class=\"empty\">没有生效中的覆盖策略 —— 所有链路都走 auto(默认 LinkFSM 行为)。</p></section>");
    return;
  }
  b("<table class=\"tbl\"><thead><tr><th>Device A</th><th>Device B</th><th>Policy</th><th>设置者</th><th>时间</th>"
    "<th></th></tr></thead><tbody>");
  for (const auto& r : rows) {
    b("<tr><td>");
    deviceWithID(b, r.HostnameA, r.NoteA, r.DeviceA);
    b("</td><td>");
    deviceWithID(b, r.HostnameB, r.NoteB, r.DeviceB);
    b("</td><td>");
    policyBadge(b, r.Policy);
    b("</td><td>");
    b.text(r.UpdatedByAdmin);
    b("</td><td>");
    b.text(r.UpdatedAt);
    b("</td><td><button type=\"button\" class=\"btn sm\" hx-target=\"#policies-section\" hx-swap=\"outerHTML\" "
      "hx-confirm=\"把这一条策略重置回 auto?\" data-cf-title=\"重置这条策略\" data-cf-ok=\"重置\"");
    // Both IDs go into the path as separate segments, in the order the row holds them.
    b.url("hx-delete", html::Url("/ui/admin/pair-policy/").seg(r.DeviceA).path("/").seg(r.DeviceB));
    b(">重置</button></td></tr>");
  }
  b("</tbody></table></section>");
}

// Draws error, form and table as one section that every edit replaces whole, as in policiesCard.
// An error from the edit is therefore shown in the same place as the form that caused it.
void dialOverrideCard(html::Builder& b, const std::vector<adminDialOverrideRow>& rows,
                      const std::vector<dialOverrideDeviceOpt>& devices, const std::vector<regionOpt>& regions,
                      std::string_view account, std::string_view err) {
  b("<section class=\"card topo-card\" id=\"dial-override-section\"><div class=\"card-head\"><h2>中继拨号覆盖</h2></div>"
    "<p class=\"muted\">让某台设备拨某个 region 时改拨另一个地址,region id 不变。没有行 = 全部按区域表的 canonical 地址拨号。"
    "覆盖对该设备经该 region 中继的<strong>所有</strong>对端生效;设备离开原网络后会变成绕远,需人工删除。</p>");
  if (!err.empty()) {
    b("<p class=\"err danger\" role=\"alert\">");
    b.text(err);
    b("</p>");
  }
  // The form needs a device to choose, so it is left out when there is none; existing rows are
  // still listed and can be deleted.
  if (!devices.empty()) {
    b("<form class=\"topo-dial-form\" hx-put=\"/ui/admin/derp-dial-override\" hx-target=\"#dial-override-section\" "
      "hx-swap=\"outerHTML\"><input type=\"hidden\" name=\"account\"");
    // The form sends the account it was drawn for along with the chosen device.
    b.attr("value", account);
    b("><select name=\"device_id\" required aria-label=\"设备\"><option value=\"\">选择设备…</option>");
    for (const auto& o : devices) {
      b("<option");
      b.attr("value", o.ID);
      b(">");
      b.text(o.Label);
      b("</option>");
    }
    b("</select><select name=\"region_id\" required aria-label=\"region\"><option value=\"\">选择 region…</option>");
    for (const auto& r : regions) {
      b("<option");
      b.attr("value", r.ID);
      b(">");
      // An option shows the ID alone when the region has no name, else "ID — name".
      b.text(r.Name.empty() ? r.ID : r.ID + " — " + r.Name);
      b("</option>");
    }
    b("</select><input type=\"text\" name=\"dial_host\" required placeholder=\"拨号 IP(只收 IP 字面量)\" "
      "autocomplete=\"off\" spellcheck=\"false\"><input type=\"number\" name=\"dial_port\" required min=\"1\" "
      "max=\"65535\" placeholder=\"端口\"><button type=\"submit\" class=\"btn primary\">设置覆盖</button></form>");
  }
  // Comes after the form, so the first override can be added while the table is still empty.
  if (rows.empty()) {
    b("<p class=\"empty\">没有拨号覆盖 —— 所有设备都按区域表的 canonical 地址拨号。</p></section>");
    return;
  }
  b("<table class=\"tbl\"><thead><tr><th>设备</th><th>Region</th><th>实际拨</th><th>原本拨</th><th>状态</th>"
    "<th>设置者</th><th>时间</th><th></th></tr></thead><tbody>");
  for (const auto& r : rows) {
    b("<tr><td>");
    deviceWithID(b, r.Hostname, r.Note, r.DeviceID);
    b("</td><td><span class=\"mono\">");
    b.text(r.RegionID);
    b("</span>");
    if (!r.RegionName.empty()) {
      b(" ");
      b.text(r.RegionName);
    }
    b("</td><td class=\"mono\">");
    b.text(r.DialAddr);
    b("</td><td class=\"mono\">");
    // Empty when the region is no longer in the region table, since there is then no original
    // address to name.
    b.text(r.Canonical.empty() ? std::string_view("—") : std::string_view(r.Canonical));
    b("</td><td><span");
    // Compares with the literal texts dialOverrideState returns; changing a text there without
    // changing it here silently drops the badge back to the plain class.
    b.attr("class", r.State == "已生效" ? "badge accent" : r.State == "已回落" ? "badge warn" : "badge");
    b(">");
    b.text(r.State);
    b("</span>");
    // Set both when the override is in effect and when the device fell back to another address;
    // empty when nothing was reported for the region.
    if (!r.Actual.empty()) {
      b(" <span class=\"mono\">");
      b.text(r.Actual);
      b("</span>");
    }
    b("</td><td>");
    b.text(r.UpdatedBy);
    b("</td><td>");
    b.text(r.UpdatedAt);
    b("</td><td><button type=\"button\" class=\"btn sm danger\" hx-target=\"#dial-override-section\" "
      "hx-swap=\"outerHTML\" hx-confirm=\"删除这条拨号覆盖?该设备的这个 region 会立即回到 canonical 地址。\" "
      "data-cf-title=\"删除拨号覆盖\" data-cf-ok=\"删除\" data-cf-danger");
    // Device and region together identify the override, so both are in the path.
    b.url("hx-delete", html::Url("/ui/admin/derp-dial-override/").seg(r.DeviceID).path("/").seg(r.RegionID));
    b(">删除</button></td></tr>");
  }
  b("</tbody></table></section>");
}

}  // namespace

// The list is positional and has to follow the member order of matrixParts.
void topology_matrix(html::Builder& b, const topoGroup& g) {
  matrixGroup(b, {g.Nodes, g.Matrix, g.Links, g.LinksOmitted, g.LinkVIPs, g.Regions, g.CanPairPolicy, g.CanTrace});
}

void topology_matrix(html::Builder& b, const topologyData& d) {
  matrixGroup(b, {d.Nodes, d.Matrix, d.Links, d.LinksOmitted, d.LinkVIPs, d.Regions, d.CanPairPolicy, d.CanTrace});
}

void topology_body(html::Builder& b, const topologyData& d) {
  b("<div class=\"topo-body\" id=\"topology-body\"");
  // The refresh button stands outside this element and is not redrawn by a swap, so each body
  // brings the URL that belongs to its own account.
  b.attr("data-refresh-url", d.RefreshURL);
  b(">");
  // Viewers of all accounts get their matrix from Groups, the others from the page record's own
  // fields; buildTopologyData fills one or the other.
  if (d.Can("topology.view@all")) {
    // The panes use fixed ids such as "topology-matrix", which stay unique because
    // buildTopologyData puts a single group in the list.
    for (const auto& g : d.Groups) topology_matrix(b, g);
  } else {
    topology_matrix(b, d);
  }
  b("</div>");
}

// Redraws the ledger alone, either as the target of its own buttons or out of band next to another
// answer.
void policies_section(html::Builder& b, const policySectionView& v) {
  policiesCard(b, v.PolicyRows, v.OutOfBand);
}

void dial_override_section(html::Builder& b, const dialOverrideSectionView& v) {
  dialOverrideCard(b, v.DialOverrides, v.DialOverrideDevices, v.Regions, v.DialOverrideAccount, v.Err);
}

// The calls run in page order between header and footer. The ledgers come after topology_body and
// not inside it, so a refresh or a change of account leaves them untouched.
void topology(html::Builder& b, const topologyData& d) {
  header(b, d);
  b("<div class=\"toolbar topo-toolbar\"><div><h1>拓扑策略</h1><p class=\"sub\">网格连通性 · 拓扑版本 ");
  b.text(d.Version);
  b(" · 最新上报 ");
  b.text(d.NewestReportAge);
  b("</p></div><div class=\"topo-tools\">");
  if (d.Can("topology.view@all")) {
    // The select sends its own value as "account" when it changes, the query parameter
    // renderTopology reads.
    b("<select name=\"account\" id=\"topo-account\" aria-label=\"账号\" hx-get=\"/ui/topology/body\" "
      "hx-target=\"#topology-body\" hx-swap=\"outerHTML\" hx-trigger=\"change\">");
    account_options(b, d.AccountOpts, d.SelectedAccount);
    b("</select>");
  }
  b("<button type=\"button\" class=\"btn\" id=\"topo-refresh\" hx-target=\"#topology-body\" hx-swap=\"outerHTML\"");
  // buildTopologyData has already put this URL together with its query encoded, so it is used
  // whole and not built from segments again.
  b.url("hx-get", html::Url::trusted(d.RefreshURL));
  b(">");
  icon_refresh(b);
  b(" 刷新</button></div></div>"
    "<div class=\"topo-tabs\" role=\"tablist\">"
    "<button type=\"button\" class=\"tab\" role=\"tab\" data-topo-tab=\"matrix\">连通性矩阵</button>"
    "<button type=\"button\" class=\"tab\" role=\"tab\" data-topo-tab=\"links\">链路明细</button>"
    "<span class=\"muted\">agent 每 ~60s 上报,点刷新读取最新</span></div>");
  topology_body(b, d);
  // Each ledger depends on its own capability, so a viewer may see one, both or neither.
  if (d.Can("pairpolicy.manage@self")) policiesCard(b, d.PolicyRows);
  if (d.Can("device.dial_override@self")) {
    dialOverrideCard(b, d.DialOverrides, d.DialOverrideDevices, d.Regions, d.DialOverrideAccount, d.Err);
  }
  footer(b, d);
}

}  // namespace webui::templates
