// The topology page: the matrix and link rows of one account derived from
// the topology view, the page and its body, and the ledgers of pair
// policies and dial overrides the page shows below the body.
#include "internal/webui/network/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/url.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/services.h"
#include "internal/topology/notifier.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/devices_view.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"

namespace webui {

using namespace std::chrono_literals;

namespace {

// Derives everything the topology page shows from one query for the view plus one per ledger.
// renderTopology calls buildTopologyData, which hands devices and reports to buildTopoGroup; that
// orders the devices, fills the matrix through deriveCellStatus and gets the link rows from
// buildLinkDetailViews. Cells and rows judge age with linkStale and the same "now", so they agree
// on what is stale. Reports are directed, from reporter to peer, whereas policies belong to the
// unordered pair and are looked up by pairKey. The result holds its own data, and the templates
// only draw it.
constexpr base::Duration kHandshakeFresh = 180s;

// The states in which the direct path did not pass its probes. Cell, state text and quality text
// share this test, so they treat a report the same way.
bool probeFailedState(std::string_view s) { return s == "relay_only" || s == "direct_lost"; }

}  // namespace

// ---------------------------------------------------------------------------
// Pure derivation

std::string pairKey(std::string_view a, std::string_view b) {
  // Puts the smaller ID first, so ("b", "a") and ("a", "b") both give "a:b". A policy is stored
  // once per pair but looked up from both directions.
  if (b < a) std::swap(a, b);
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a).append(":").append(b);
  return out;
}

// An unknown mode is passed through as it is, which keeps it visible on the page.
std::string modeLabel(std::string_view mode) {
  if (mode == "direct") return "直连";
  if (mode == "relay") return "中继";
  return std::string(mode);
}

// Picks class, label and tooltip by the first rule that fits, so the order counts: no data, then
// stale, then the mode, then the state. Stale comes before the state because an old state says
// nothing about the present.
cellStatus deriveCellStatus(std::string_view mode, std::string_view state, bool hasData, bool stale, bool live,
                            bool directOnly) {
  if (!hasData) return {"cell-none", "·", ""};
  if (stale) return {"cell-stale", modeLabel(mode), "数据已过期(reporter 停报或对端离线)"};
  if (mode == "relay") {
    // Relay traffic with a failed or degraded direct path is a failover; any other state means
    // that the relay is simply the path in use.
    if (state == "relay_only" || state == "direct_lost" || state == "direct_degrade")
      return {"cell-relay-lost", "中继·直连断", "直连失败,已切到中继(failover 正常)"};
    return {"cell-relay", "中继", "经中继(策略中继或从未建立直连)"};
  }
  if (mode == "direct") {
    if (state == "init") return {"cell-warming", "预热中", "链路预热中,判定未稳"};
    if (state == "direct_degrade") return {"cell-direct-degrade", "直连·降级", "直连质量下降,仍在走直连(观察中)"};
    // The probes failed but the endpoint is still direct. With direct_lost, live and no
    // direct-only policy this gives "cell-direct-unverified"; without live traffic, or with a
    // policy that forbids the relay, it gives "cell-fake-direct", as nothing will take over.
    if (probeFailedState(state)) {
      if (!live || directOnly)
        return {"cell-fake-direct", "⚠直连不通",
                "FSM 判直连已断,且端点停在直连、无中继兜底(握手不新鲜、仅单侧流量,或策略禁止降级)——"
                "需要人工介入(改 pair 策略或查两端网络)"};
      return {"cell-direct-unverified", "直连·待确认",
              "端点仍是直连且握手新鲜(直连可达),但本端主动探测未通过——可能是公网→NAT 反向假象或链路闲置。"
              "请查链路明细的直连质量确认。"};
    }
    return {"cell-direct", "直连", "直连健康在用"};
  }
  // An unknown mode shows its own text in the colour of a cell without data.
  return {"cell-none", std::string(mode), ""};
}

// Tells whether the direct path seems to carry traffic, independently of the probes: the endpoint
// has to be a real address and not "derp:", the handshake recent, and the traffic not one-sided.
bool directDataPlaneLive(base::Time now, const coordsvc::LinkStatusRow& l) {
  if (l.Endpoint.empty() || l.Endpoint.starts_with("derp:")) return false;
  // The limit is exclusive: at 179 s a handshake is fresh, at exactly 180 s it is not. No
  // handshake at all counts as not fresh.
  if (!l.LastHandshake || now.Sub(*l.LastHandshake) >= kHandshakeFresh) return false;
  // True when both rates are zero or neither is. An idle link passes, while sending 900 and
  // receiving 0 does not, since that looks like packets going out without an answer.
  return (l.RxRateBps == 0) == (l.TxRateBps == 0);
}

// A report is stale when it is too old itself or when its peer has not been seen lately; a peer
// that was never seen counts as gone. An age equal to the threshold is still current, matching the
// "<=" used for Online in buildTopoGroup.
bool linkStale(const std::optional<base::Time>& peerLastSeen, base::Time now, base::Duration threshold,
               const coordsvc::LinkStatusRow& l) {
  if (now.Sub(l.ReportedAt) > threshold) return true;
  if (!peerLastSeen) return true;
  return now.Sub(*peerLastSeen) > threshold;
}

std::string newestReportAge(const std::vector<coordsvc::LinkStatusRow>& links, base::Time now) {
  std::optional<base::Time> newest;
  for (const auto& l : links) {
    // A report without a time would otherwise take part as a very old one; if no report has a
    // time, the result is a dash.
    if (l.ReportedAt.IsZero()) continue;
    if (!newest || *newest < l.ReportedAt) newest = l.ReportedAt;
  }
  return newest ? humanizeAge(now.Sub(*newest)) : "—";
}

std::string formatQuality(std::int64_t rtt, std::int64_t jitter, std::int64_t loss) {
  // All three at zero is read as no measurement, not as a perfect link. Values 12, 3 and 0 give
  // "12ms/jit3/0%".
  if (rtt == 0 && jitter == 0 && loss == 0) return "";
  return fmt::format("{}ms/jit{}/{}%", rtt, jitter, loss);
}

// After failed probes the loss is shown even when there is no round-trip time, because it is then
// the finding: 0, 0 and 100 give "100%" with the note, where formatQuality's form would start with
// a meaningless 0ms.
std::string formatDirectQuality(std::int64_t rtt, std::int64_t jitter, std::int64_t loss, bool probeFailed) {
  if (!probeFailed) return formatQuality(rtt, jitter, loss);
  std::string out;
  if (rtt != 0 || jitter != 0) out = fmt::format("{}ms/jit{}/", rtt, jitter);
  out += fmt::format("{}%(直连探测,可能反向假象)", loss);
  return out;
}

std::string formatRaddrMismatch(std::uint64_t match, std::uint64_t mismatch) {
  using u128 = unsigned __int128;
  // Computed in 128 bits, since the sum of two 64-bit counters, and a counter times 100, can
  // exceed 64 bits.
  const u128 total = u128(match) + mismatch;
  if (total == 0) return "";
  // Adding half the total rounds to the nearest percent: 2 mismatches and 1 match give (200 + 1) /
  // 3 = 67. The total is not zero here, because the line above has returned.
  const u128 pct = (u128(mismatch) * 100 + total / 2) / total;  // at most 100
  // Writes the digits by hand from the last to the first, as std::to_string takes no 128-bit
  // value. The do loop still gives "0" for zero.
  const auto text = [](u128 v) {
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  return fmt::format("失配 {}% ({}/{})", static_cast<unsigned>(pct), mismatch, text(total));
}

std::string stateText(std::string_view mode, std::string_view state) {
  // Has to be tested first: the same two states would otherwise read as relay only or direct lost,
  // while the link's mode is still direct.
  if (mode == "direct" && probeFailedState(state)) return "直连在用·探测未通过";
  if (state == "init") return "预热中";
  if (state == "relay_only") return "仅中继";
  if (state == "direct_lost") return "直连已断";
  if (state == "direct_degrade") return "直连降级";
  if (state == "direct_preferred") return "直连健康";
  return "—";
}

std::string settledText(bool settled) { return settled ? "已稳" : ""; }

std::vector<std::string> distinctLinkVIPs(const std::vector<linkDetailView>& links) {
  // The set removes duplicates and sorts as text, so an address ending in .10 comes before one
  // ending in .9. Empty addresses, from devices not in the group, are skipped.
  std::set<std::string, std::less<>> vips;
  for (const auto& l : links) {
    if (!l.ReporterVIP.empty()) vips.insert(l.ReporterVIP);
    if (!l.PeerVIP.empty()) vips.insert(l.PeerVIP);
  }
  return {vips.begin(), vips.end()};
}

namespace {

// How much a report needs a person, 0 the most: a direct path that does
// not carry, a failed-over relay, a degraded direct path, an unverified
// one, one warming up, an unknown mode, then the healthy relay and direct
// links, and stale reports last (their data says nothing current).
int linkConcern(const coordsvc::LinkStatusRow& l, bool stale, base::Time now) {
  // Beyond every index of the list below, so stale reports sort after all others.
  if (stale) return 8;
  // Reuses the cell's own rules, so rank and colour cannot drift apart. Stale is passed as false
  // because the line above has dealt with it.
  const std::string cls = deriveCellStatus(l.Mode, l.LinkState, true, false, directDataPlaneLive(now, l), false).Class;
  static constexpr std::string_view kOrder[] = {"cell-fake-direct", "cell-relay-lost", "cell-direct-degrade",
                                                "cell-direct-unverified", "cell-warming", "cell-none",
                                                "cell-relay", "cell-direct"};
  for (int i = 0; i < 8; ++i) {
    if (cls == kOrder[i]) return i;
  }
  // The same rank as "cell-none", for a class that the list does not name.
  return 5;
}

}  // namespace

// Turns at most max reports into display rows. Up to max they are all kept and sorted by device
// pair; beyond it the ones that most need attention are chosen and stay in that order. The result
// never holds more rows than links, which the caller relies on when it subtracts the two sizes.
std::vector<linkDetailView> buildLinkDetailViews(const topoEnv& env, const std::vector<coordsvc::LinkStatusRow>& links,
                                                 const std::map<std::string, const topoNode*, std::less<>>& nodes,
                                                 base::Time now, std::size_t max) {
  const auto byPair = [](const coordsvc::LinkStatusRow* a, const coordsvc::LinkStatusRow* b) {
    if (a->ReporterDeviceID != b->ReporterDeviceID) return a->ReporterDeviceID < b->ReporterDeviceID;
    return a->PeerDeviceID < b->PeerDeviceID;
  };
  const auto peerLastSeen = [&](const coordsvc::LinkStatusRow& l) -> std::optional<base::Time> {
    const auto it = nodes.find(l.PeerDeviceID);
    // A peer outside the map has no known last contact, and linkStale takes that as stale.
    return it != nodes.end() ? it->second->LastSeen : std::nullopt;
  };
  std::vector<const coordsvc::LinkStatusRow*> sorted;
  if (links.size() <= max) {
    sorted.reserve(links.size());
    for (const auto& l : links) sorted.push_back(&l);
    std::sort(sorted.begin(), sorted.end(), byPair);
  } else {
    // Only the rows shown are turned into views; the rest are ranked, not built.
    struct ranked {
      int concern;
      const coordsvc::LinkStatusRow* row;
    };
    std::vector<ranked> all;
    all.reserve(links.size());
    for (const auto& l : links)
      all.push_back({linkConcern(l, linkStale(peerLastSeen(l), now, env.OnlineThreshold, l), now), &l});
    // Orders by concern, then newest report first, then by device pair, so equal ranks still come
    // out the same on every refresh.
    const auto before = [&](const ranked& a, const ranked& b) {
      if (a.concern != b.concern) return a.concern < b.concern;
      if (a.row->ReportedAt != b.row->ReportedAt) return b.row->ReportedAt < a.row->ReportedAt;
      return byPair(a.row, b.row);
    };
    // Sorts only the first max places, which is enough as the rest is dropped. This branch runs
    // only with more than max entries, so the end position is in range.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(max), all.end(), before);
    sorted.reserve(max);
    for (std::size_t i = 0; i < max; ++i) sorted.push_back(all[i].row);
  }
  const auto regionName = [&](std::string_view id) { return env.RegionName ? env.RegionName(id) : std::string(id); };
  // Authorization is asked once per account and remembered for this call, as many links usually
  // share one account.
  std::map<std::string, bool, std::less<>> traceByAccount;
  const auto mayTrace = [&](const std::string& account) {
    auto it = traceByAccount.find(account);
    if (it == traceByAccount.end())
      it = traceByAccount.emplace(account, env.CanTraceAccount && env.CanTraceAccount(account)).first;
    return it->second;
  };

  std::vector<linkDetailView> out;
  out.reserve(sorted.size());
  for (const coordsvc::LinkStatusRow* lp : sorted) {
    const coordsvc::LinkStatusRow& l = *lp;
    topoNode missingR{.ID = l.ReporterDeviceID, .Hostname = l.ReporterDeviceID};
    topoNode missingP{.ID = l.PeerDeviceID, .Hostname = l.PeerDeviceID};
    const auto ri = nodes.find(l.ReporterDeviceID);
    const auto pi = nodes.find(l.PeerDeviceID);
    const topoNode& rep = ri != nodes.end() ? *ri->second : missingR;
    const topoNode& peer = pi != nodes.end() ? *pi->second : missingP;

    linkDetailView v;
    v.ReporterHostname = rep.Hostname;
    v.ReporterNote = rep.Note;
    v.PeerHostname = peer.Hostname;
    v.PeerNote = peer.Note;
    v.ReporterVIP = rep.VirtualIP;
    v.PeerVIP = peer.VirtualIP;
    v.Mode = l.Mode;
    v.HandshakeText = l.LastHandshake ? humanizeAge(now.Sub(*l.LastHandshake)) : "从未";
    v.RxText = humanizeBytes(l.RxBytes);
    v.TxText = humanizeBytes(l.TxBytes);
    v.Endpoint = l.Endpoint;
    // Uses the same test as the matrix cell of this direction, so a row marked stale has a stale
    // cell.
    v.Stale = linkStale(peer.LastSeen, now, env.OnlineThreshold, l);
    v.RelayRegion = regionName(l.RelayRegion);
    v.DirectText = formatDirectQuality(l.DirectRTTms, l.DirectJitterMs, l.LossPct, probeFailedState(l.LinkState));
    v.RelayText = formatQuality(l.RelayRTTms, l.RelayJitterMs, l.RelayLossPct);
    v.StateText = stateText(l.Mode, l.LinkState);
    v.SettledText = settledText(l.Settled);
    v.RaddrText = formatRaddrMismatch(l.RaddrMatchTotal, l.RaddrMismatchTotal);
    v.ReporterDeviceID = rep.ID;
    v.PeerDeviceID = peer.ID;

    if (rep.AccountID.empty() || peer.AccountID.empty() || rep.AccountID != peer.AccountID) {
      v.TraceDisabledReason = "跨账号";
    } else if (!mayTrace(rep.AccountID)) {
      v.TraceDisabledReason = "需要 topology.trace@self 能力";
    } else if (l.Mode != "direct" && l.Mode != "relay") {
      v.TraceDisabledReason = "无活跃路径";
    } else if (v.Stale) {
      // Stale also covers a peer that has not been seen lately, not only an old report.
      v.TraceDisabledReason = "离线";
    } else if (!coordsvc::VersionAtLeast(rep.Version, kTraceMinVersion)) {
      v.TraceDisabledReason = "需升级";
    } else {
      v.Traceable = true;
      // Only "direct" and "relay" get this far, so the other branch is the relay.
      if (l.Mode == "direct") {
        v.TraceLabel = "直连";
      } else {
        v.TraceLabel = v.RelayRegion.empty() ? std::string("中继") : "中继 " + v.RelayRegion;
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Builds one account's nodes, matrix and link rows. The order of the steps matters: the nodes have
// to be complete and sorted before the matrix uses their index and before byID takes their
// addresses.
topoGroup buildTopoGroup(const topoEnv& env, const std::vector<protocol::Device>& devices,
                         const std::vector<coordsvc::LinkStatusRow>& links,
                         const std::map<std::string, std::string, std::less<>>& policies,
                         const std::map<std::string, std::string, std::less<>>& relayRegions,
                         const std::map<std::string, bool>& sharedIn, base::Time now) {
  topoGroup g;
  g.Nodes.reserve(devices.size());
  for (const auto& d : devices) {
    topoNode n{.ID = d.ID, .Hostname = d.Hostname, .Note = d.Note, .VirtualIP = d.VirtualIP,
               .LastSeen = d.LastSeenAt, .Version = d.Version, .AccountID = d.AccountID};
    // A device that was never seen is offline.
    n.Online = d.LastSeenAt && now.Sub(*d.LastSeenAt) <= env.OnlineThreshold;
    g.Nodes.push_back(std::move(n));
  }
  const auto isShared = [&](const std::string& id) { return sharedIn.count(id) > 0; };
  // Own devices come first, shared ones after them. The account arguments are empty on both sides,
  // so within each half only address and hostname decide, and the stable sort keeps the input
  // order for the rest.
  std::stable_sort(g.Nodes.begin(), g.Nodes.end(), [&](const topoNode& a, const topoNode& b) {
    const bool sa = isShared(a.ID), sb = isShared(b.ID);
    if (sa != sb) return !sa;
    return lessByAccountVIP("", "", a.VirtualIP, b.VirtualIP, a.Hostname, b.Hostname);
  });

  const auto regionName = [&](std::string_view id) { return env.RegionName ? env.RegionName(id) : std::string(id); };
  // The resolver is asked once per distinct region, not once per cell.
  std::map<std::string, std::string, std::less<>> names;
  // Above the limit the matrix gets size 0 while Nodes stays complete; matrixPane compares the
  // node count with the same constant and draws a notice instead.
  const std::size_t n = g.Nodes.size() <= kMatrixMaxNodes ? g.Nodes.size() : 0;
  // Indexed by (reporter, peer): a later row replaces an earlier one.
  std::map<std::pair<std::string_view, std::string_view>, const coordsvc::LinkStatusRow*> byKey;
  if (n > 0) {
    // The keys are views into the strings of links, which outlive this map.
    for (const auto& l : links) byKey[{l.ReporterDeviceID, l.PeerDeviceID}] = &l;
  }
  g.Matrix.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const topoNode& row = g.Nodes[i];
    std::vector<matrixCell>& cells = g.Matrix[i];
    cells.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      matrixCell& c = cells[j];
      if (i == j) {
        c.Self = true;
        continue;
      }
      const topoNode& col = g.Nodes[j];
      // The same key for (i, j) and (j, i), so both directions show the same policy and region
      // though their reports differ.
      const std::string key = pairKey(row.ID, col.ID);
      if (auto it = policies.find(key); it != policies.end()) c.Policy = it->second;
      if (auto it = relayRegions.find(key); it != relayRegions.end()) {
        c.RelayRegion = it->second;
        auto nt = names.find(c.RelayRegion);
        if (nt == names.end()) nt = names.emplace(c.RelayRegion, regionName(c.RelayRegion)).first;
        c.RelayRegionName = nt->second;
      }
      c.RowID = row.ID;
      c.ColID = col.ID;
      c.CrossAccount = row.AccountID != col.AccountID;
      // A pair of two devices that are both shared in cannot be given a policy from here; one own
      // device is enough to allow it.
      c.PolicySettable = !(isShared(row.ID) && isShared(col.ID));
      cellStatus st;
      // Only the report of the row's device about the column's device counts; the opposite report
      // belongs to the mirrored cell.
      if (auto it = byKey.find({row.ID, col.ID}); it != byKey.end()) {
        const coordsvc::LinkStatusRow& l = *it->second;
        c.HasData = true;
        c.Mode = l.Mode;
        c.LinkState = l.LinkState;
        c.Stale = linkStale(col.LastSeen, now, env.OnlineThreshold, l);
        // Reads c.Policy, so the policy lookup above has to come first.
        st = deriveCellStatus(l.Mode, l.LinkState, true, c.Stale, directDataPlaneLive(now, l),
                              c.Policy == "direct-only");
      } else {
        st = deriveCellStatus("", "", false, false, false, false);
      }
      c.CellClass = std::move(st.Class);
      c.Label = std::move(st.Label);
      c.Title = std::move(st.Title);
    }
  }

  std::map<std::string, const topoNode*, std::less<>> byID;
  // Points into g.Nodes, which must not be sorted or grow from here on. The link rows copy what
  // they need, so no pointer outlives this function.
  for (const auto& node : g.Nodes) byID.emplace(node.ID, &node);
  g.Links = buildLinkDetailViews(env, links, byID, now);
  g.LinksOmitted = links.size() - g.Links.size();
  // Taken from the rows kept, not from all reports, so each filter choice matches at least one
  // listed row.
  g.LinkVIPs = distinctLinkVIPs(g.Links);
  return g;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // with 443 becomes "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Compares what the device reported dialing for the region with what the override asks for. The
// comparison is by text, so dialAddr has to come from joinHostPort. No report means not in effect,
// the same address in effect, and another one that the device fell back.
dialOverrideStateText dialOverrideState(const std::map<std::string, std::string>& dialActual,
                                        std::string_view regionID, std::string_view dialAddr) {
  auto it = dialActual.find(std::string(regionID));
  if (it == dialActual.end() || it->second.empty()) return {"未生效", ""};
  if (it->second == dialAddr) return {"已生效", it->second};
  return {"已回落", it->second};
}

// A relay link is traced to its region's host, a direct one to the peer's endpoint; the second
// value names the kind of path. There is no target for another mode, for a direct link without an
// endpoint, or for a region that is not in the table.
std::optional<traceTarget> resolveTraceTarget(const std::vector<protocol::DerpRegion>& regions,
                                              const coordsvc::LinkStatusRow& l) {
  if (l.Mode == "relay") {
    for (const auto& r : regions) {
      if (r.RegionID == l.RelayRegion) return traceTarget{joinHostPort(r.Hostname, r.Port), "relay:" + r.RegionID};
    }
    return std::nullopt;
  }
  if (l.Mode == "direct" && !l.Endpoint.empty()) return traceTarget{l.Endpoint, "direct"};
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The page

namespace {

// What the group builders need of the console for this request.
topoEnv topologyEnv(server& s, httpd::Request& r) {
  // The capability check holds a reference to the request, so the returned record must not be kept
  // beyond it.
  return topoEnv{.OnlineThreshold = s.onlineThreshold(),
                 .RegionName = s.deps.RegionName,
                 .CanTraceAccount = [&r](std::string_view account) { return authorize(r, "topology.trace", account); }};
}

}  // namespace

base::Result<topologyData> buildTopologyData(server& s, httpd::Request& r, std::string_view active,
                                             std::string_view account) {
  auto frame = s.baseData(r, active);
  if (!frame) return base::Fail(frame.error());
  webui::topologyData d;
  // Moves the frame into the base part only. It has to happen before the first d.Can call, which
  // reads the capabilities from it.
  static_cast<webui::baseData&>(d) = std::move(*frame);

  // The capability decides whether the whole fleet may be looked at; a given account narrows the
  // scope further.
  coordsvc::Scope scope{.Fleet = d.Can("topology.view@all")};
  if (!account.empty()) scope.AccountIDs = {std::string(account)};
  auto view = s.svc().Query.Topology(r.ctx(), subjectFrom(r), scope, account);
  if (!view) return base::Fail(view.error());
  coordsvc::TopologyView& v = view->Value;

  std::map<std::string, std::string, std::less<>> policies, relayRegions;
  for (const auto& p : v.PairPolicies) {
    const std::string key = pairKey(p.DeviceA, p.DeviceB);
    policies[key] = p.Policy;
    // Relay regions go into a map of their own, and only when set, so a missing entry means that
    // no region was chosen.
    if (!p.RelayRegion.empty()) relayRegions[key] = p.RelayRegion;
  }
  d.Regions.reserve(s.deps.DerpRegions.size());
  for (const auto& reg : s.deps.DerpRegions)
    d.Regions.push_back({reg.RegionID, reg.RegionName.empty() ? reg.RegionID : reg.RegionName});
  // Read once, so that the online marks, staleness and ages of the matrix and the links all refer
  // to the same moment.
  const base::Time now = s.svc().now();

  topoGroup g = buildTopoGroup(topologyEnv(s, r), v.Devices, v.Links, policies, relayRegions, v.SharedDevIDs, now);
  // The sharing marks are added after the build, which has used SharedDevIDs only for order and
  // policy rights.
  for (auto& node : g.Nodes) {
    if (!v.SharedDevIDs.count(node.ID)) continue;
    node.Shared = true;
    if (auto it = v.SharedFromEmail.find(node.ID); it != v.SharedFromEmail.end()) node.SharedFromEmail = it->second;
  }
  d.CanPairPolicy = d.Can("pairpolicy.manage@self");
  d.CanTrace = d.Can("topology.trace@self");
  if (auto* notifier = s.deps.Topology.get()) d.Version = std::to_string(notifier->Version(v.Account));
  else d.Version = "0";
  // Takes all reports and not only the rows listed, so a shortened list does not change the age.
  d.NewestReportAge = newestReportAge(v.Links, now);
  d.DialOverrideAccount = v.Account;

  const bool fleet = v.Fleet;
  // The ledger is queried only for viewers with fleet scope or the right to manage it. If the
  // query fails, so does the page: an empty table would wrongly say that no policy is set.
  if (fleet || d.CanPairPolicy) {
    auto rows = buildPolicyRows(s, r);
    if (!rows) return base::Fail(rows.error());
    d.PolicyRows = std::move(*rows);
  }
  if (fleet || d.Can("device.dial_override@self")) {
    auto rows = buildDialOverrideRows(s, r);
    if (!rows) return base::Fail(rows.error());
    auto opts = dialOverrideDeviceOpts(s, r, v.Account);
    if (!opts) return base::Fail(opts.error());
    d.DialOverrides = std::move(*rows);
    d.DialOverrideDevices = std::move(*opts);
  }

  if (fleet) {
    d.AccountOpts.reserve(v.Accounts.size());
    for (const auto& a : v.Accounts) d.AccountOpts.push_back({a.ID, a.Email});
    d.SelectedAccount = v.Account;
    // The refresh URL names the account shown, so refreshing keeps the picker's choice; Encode
    // takes care of special characters in the ID.
    base::Values q;
    q.Set("account", v.Account);
    d.RefreshURL = "/ui/topology/body?" + q.Encode();
    // A group is drawn without the page record, so it needs its own copy of the rights and
    // regions. In the other branch they are already in d.
    g.CanPairPolicy = d.CanPairPolicy;
    g.CanTrace = d.CanTrace;
    g.Regions = d.Regions;
    d.Groups.push_back(std::move(g));
  } else {
    d.RefreshURL = "/ui/topology/body";
    d.Nodes = std::move(g.Nodes);
    d.Matrix = std::move(g.Matrix);
    d.Links = std::move(g.Links);
    d.LinksOmitted = g.LinksOmitted;
    d.LinkVIPs = std::move(g.LinkVIPs);
  }
  return d;
}

namespace {

void renderTopology(server& s, httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto vs = r.QueryValues("account");
  // Only the first "account" value counts. Without one the text is empty, and buildTopologyData
  // leaves the scope unnarrowed.
  auto d = buildTopologyData(s, r, "topology", vs.empty() ? std::string() : vs.front());
  if (!d) return failInternalErr(w, "topology page", d.error());
  // Page and body are built from the same data; the name alone picks the template.
  render(r, w, 200, s.tmplV2, name, *d);
}

}  // namespace

void getTopology(server& s, httpd::Request& r, httpd::Response& w) { renderTopology(s, r, w, "topology"); }
void getTopologyBody(server& s, httpd::Request& r, httpd::Response& w) { renderTopology(s, r, w, "topology_body"); }

// ---------------------------------------------------------------------------
// The ledgers

base::Result<std::vector<adminPolicyRow>> buildPolicyRows(server& s, httpd::Request& r) {
  auto rows = s.svc().Query.PairPolicies(r.ctx(), subjectFrom(r));
  if (!rows) return base::Fail(rows.error());
  const base::Time now = s.svc().now();
  std::vector<adminPolicyRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto& p = row.Policy;
    // The query's rows are local to this function, so their strings are moved, not copied.
    out.push_back(adminPolicyRow{.DeviceA = std::move(p.DeviceA), .HostnameA = std::move(row.HostnameA),
                                 .NoteA = std::move(row.NoteA), .DeviceB = std::move(p.DeviceB),
                                 .HostnameB = std::move(row.HostnameB), .NoteB = std::move(row.NoteB),
                                 .Policy = std::move(p.Policy), .UpdatedAt = humanizeAge(now.Sub(p.UpdatedAt)),
                                 .UpdatedByAdmin = std::move(p.UpdatedByAdminEmail)});
  }
  return out;
}

base::Result<std::vector<adminDialOverrideRow>> buildDialOverrideRows(server& s, httpd::Request& r) {
  auto rows = s.svc().Query.DialOverrides(r.ctx(), subjectFrom(r));
  if (!rows) return base::Fail(rows.error());
  // Keys and pointers refer to the configured regions and are used only within this call.
  std::map<std::string_view, const protocol::DerpRegion*> regions;
  for (const auto& reg : s.deps.DerpRegions) regions[reg.RegionID] = &reg;
  const base::Time now = s.svc().now();
  std::vector<adminDialOverrideRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto& o = row.Override;
    adminDialOverrideRow v{.DeviceID = o.DeviceID, .RegionID = o.RegionID,
                           .DialAddr = joinHostPort(o.DialHost, o.DialPort),
                           .UpdatedAt = humanizeAge(now.Sub(o.UpdatedAt)), .UpdatedBy = o.UpdatedByAdminEmail};
    // Without a resolved device there are no names and no report to compare, so the state is
    // simply not in effect.
    if (row.DeviceResolved) {
      v.Hostname = std::move(row.Hostname);
      v.Note = std::move(row.Note);
      auto st = dialOverrideState(row.DialActual, v.RegionID, v.DialAddr);
      v.State = std::move(st.State);
      v.Actual = std::move(st.Actual);
    } else {
      v.State = "未生效";
    }
    if (auto it = regions.find(v.RegionID); it != regions.end()) {
      v.RegionName = it->second->RegionName;
      v.Canonical = joinHostPort(it->second->Hostname, it->second->Port);
    } else {
      // The override stays listed so that it can still be deleted; Canonical remains empty and is
      // drawn as a dash.
      v.RegionName = "（该 region 已不在区域表中）";
    }
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<std::vector<dialOverrideDeviceOpt>> dialOverrideDeviceOpts(server& s, httpd::Request& r,
                                                                        std::string_view accountID) {
  auto devs = s.svc().Query.DialOverrideDeviceOpts(r.ctx(), subjectFrom(r), accountID);
  if (!devs) return base::Fail(devs.error());
  std::vector<dialOverrideDeviceOpt> out;
  out.reserve(devs->size());
  for (const auto& d : *devs) {
    // The note takes precedence over the hostname, and the address tells apart devices of the same
    // name.
    std::string label = d.Note.empty() ? d.Hostname : d.Note;
    if (!d.VirtualIP.empty()) label += " " + d.VirtualIP;
    out.push_back({d.ID, std::move(label)});
  }
  // Sorted by the label the user sees, after it is complete with its address.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Label < b.Label; });
  return out;
}

}  // namespace webui
