// The topology page's derivation over one instant: the matrix cell of one
// reported link through the whole state table, node order and the link
// addresses' order, who may set a policy, the quality and mismatch texts
// (counters at the top of their range included), the trace eligibility,
// and the dial-override states and trace targets.
#include "internal/webui/network/topology.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace webui {
namespace {

using namespace std::chrono_literals;

// The derivation takes the current time as an argument, so a fixed instant makes ages exact and
// lets the tests stand right on a limit.
const base::Time kNow = base::Time::Unix(1'790'000'000);
// Given to env() as the online threshold. The cell cases measure the age of a report against it,
// at exactly 120 s and at 121 s.
constexpr base::Duration kThreshold = 120s;

protocol::Device dev(std::string id, std::string vip, std::string account = "acct_a",
                     std::string version = "v1.71.0") {
  protocol::Device d;
  d.ID = std::move(id);
  d.AccountID = std::move(account);
  // Built from d.ID and not from id, which has already been moved from at this point.
  d.Hostname = "host-" + d.ID;
  d.VirtualIP = std::move(vip);
  d.Version = std::move(version);
  d.LastSeenAt = kNow;
  return d;
}

// A fresh, live direct link from a to b.
coordsvc::LinkStatusRow link(std::string a, std::string b) {
  // The tests start from this row and change only the fields they are about. The report is 5 s old
  // and the handshake 10 s, both well inside their limits, so any other result comes from the
  // edit.
  coordsvc::LinkStatusRow l;
  l.ReporterDeviceID = std::move(a);
  l.PeerDeviceID = std::move(b);
  l.Mode = "direct";
  l.LinkState = "direct_preferred";
  l.Endpoint = "198.51.100.7:41641";
  l.LastHandshake = kNow.Add(-10s);
  l.ReportedAt = kNow.Add(-5s);
  return l;
}

// Only fra has a name of its own, and other ids come back unchanged. The trace permission is one
// fixed answer for every account, so a test that allows tracing and still sees a refusal has met a
// different rule.
topoEnv env(bool canTrace = true) {
  return topoEnv{.OnlineThreshold = kThreshold,
                 .RegionName = [](std::string_view id) { return id == "fra" ? std::string("Frankfurt") : std::string(id); },
                 .CanTraceAccount = [canTrace](std::string_view) { return canTrace; }};
}

// Shortcut to buildTopoGroup at kNow. Policies are keyed by the pair as pairKey writes it, and
// shared by the id of the device.
topoGroup group(const std::vector<protocol::Device>& devices, const std::vector<coordsvc::LinkStatusRow>& links,
                const std::map<std::string, std::string, std::less<>>& policies = {},
                const std::map<std::string, bool>& shared = {}, const topoEnv& e = env()) {
  return buildTopoGroup(e, devices, links, policies, {}, shared, kNow);
}

TEST(TopologyMatrix, CellStates) {
  // An edit changes the healthy row that link() returns. A null edit means that no row is passed
  // at all, which the loop also uses to work out the expected HasData.
  struct Case {
    const char* name;
    std::function<void(coordsvc::LinkStatusRow&)> edit;  // null: no report at all
    std::string policy;
    std::string cls;
    std::string label;
  };
  // Expected class and label for each state. The report limit is inclusive: an age of exactly 120
  // s is still fresh, and one second more is stale.
  const std::vector<Case> cases = {
      {"no report", nullptr, "", "cell-none", "·"},
      {"report at the threshold is fresh", [](auto& l) { l.ReportedAt = kNow.Add(-kThreshold); }, "", "cell-direct",
       "直连"},
      {"report a second past the threshold", [](auto& l) { l.ReportedAt = kNow.Add(-kThreshold - 1s); }, "",
       "cell-stale", "直连"},
      {"stale relay keeps its mode label",
       [](auto& l) {
         // Staleness decides the class before the mode is looked at, but the label still tells
         // which mode was last reported.
         l.Mode = "relay";
         l.ReportedAt = kNow.Add(-kThreshold - 1s);
       },
       "", "cell-stale", "中继"},
      {"direct_lost over a derp: endpoint",
       [](auto& l) {
         // The handshake is still 10 s old here, yet the cell counts as not connected: a derp:
         // endpoint means the supposedly direct link runs over a relay.
         l.LinkState = "direct_lost";
         l.Endpoint = "derp:fra";
       },
       "", "cell-fake-direct", "⚠直连不通"},
      {"relay_only, handshake 179 s, no traffic",
       [](auto& l) {
         // One second inside the handshake limit. The tunnel counts as alive even without traffic,
         // but the link state does not confirm the direct path, so the cell asks for confirmation
         // and reports no failure.
         l.LinkState = "relay_only";
         l.LastHandshake = kNow.Add(-179s);
       },
       "", "cell-direct-unverified", "直连·待确认"},
      {"the same under direct-only",
       [](auto& l) {
         // The same row as before, and only the policy differs. Under direct-only the recent
         // handshake no longer softens the result.
         l.LinkState = "relay_only";
         l.LastHandshake = kNow.Add(-179s);
       },
       "direct-only", "cell-fake-direct", "⚠直连不通"},
      {"the same with the handshake 180 s old",
       [](auto& l) {
         // The handshake limit is exclusive, unlike the one for reports: 179 s passes and 180 s
         // does not.
         l.LinkState = "relay_only";
         l.LastHandshake = kNow.Add(-180s);
       },
       "", "cell-fake-direct", "⚠直连不通"},
      {"one-way traffic",
       [](auto& l) {
         // The handshake is the 10 s old one from link(), so with direct_lost a recent handshake
         // does not help when bytes are received and none are sent.
         l.LinkState = "direct_lost";
         l.RxRateBps = 500;
       },
       "", "cell-fake-direct", "⚠直连不通"},
      {"two-way traffic is live",
       [](auto& l) {
         // Differs from the case above by the send rate alone, and that is enough to move the cell
         // from failed to unconfirmed.
         l.LinkState = "direct_lost";
         l.RxRateBps = 500;
         l.TxRateBps = 20;
       },
       "", "cell-direct-unverified", "直连·待确认"},
      {"relay, direct_degrade",
       [](auto& l) {
         // On a relay row the same state that reads as a degraded direct link further down means
         // that the direct path is gone.
         l.Mode = "relay";
         l.LinkState = "direct_degrade";
       },
       "", "cell-relay-lost", "中继·直连断"},
      {"relay, direct_preferred", [](auto& l) { l.Mode = "relay"; }, "", "cell-relay", "中继"},
      {"direct, init", [](auto& l) { l.LinkState = "init"; }, "", "cell-warming", "预热中"},
      {"direct, direct_degrade", [](auto& l) { l.LinkState = "direct_degrade"; }, "", "cell-direct-degrade",
       "直连·降级"},
      {"direct, empty state", [](auto& l) { l.LinkState = ""; }, "", "cell-direct", "直连"},
      {"an unknown mode shows as sent", [](auto& l) { l.Mode = "quic"; }, "", "cell-none", "quic"},
  };
  for (const auto& c : cases) {
    std::vector<coordsvc::LinkStatusRow> links;
    if (c.edit) {
      links.push_back(link("a", "b"));
      c.edit(links.back());
    }
    std::map<std::string, std::string, std::less<>> policies;
    // Goes through pairKey because the lookup uses the sorted key. A key written by hand in the
    // other order would not be found.
    if (!c.policy.empty()) policies[pairKey("a", "b")] = c.policy;
    const auto g = group({dev("a", "10.0.0.1"), dev("b", "10.0.0.2")}, links, policies);
    // Rows are reporters and columns are peers. Nodes are ordered by address, so a is index 0 and
    // b is index 1. The reference points into g, which has to stay alive through the checks.
    const matrixCell& cell = g.Matrix[0][1];
    EXPECT_EQ(cell.CellClass, c.cls) << c.name;
    EXPECT_EQ(cell.Label, c.label) << c.name;
    EXPECT_EQ(cell.HasData, c.edit != nullptr) << c.name;
    // The tooltip is missing exactly for cell-none. That includes the unknown mode, which has a
    // report and sets HasData but gets no title.
    EXPECT_EQ(cell.Title.empty(), c.cls == "cell-none") << c.name;
    // Policy and pair are filled with or without a report; the reverse
    // direction has no report of its own.
    EXPECT_EQ(cell.Policy, c.policy) << c.name;
    EXPECT_EQ(std::make_tuple(cell.RowID, cell.ColID, cell.PolicySettable), std::make_tuple("a", "b", true)) << c.name;
    EXPECT_EQ(g.Matrix[1][0].CellClass, "cell-none") << c.name;
    // A device against itself is marked as such and gets no state class.
    EXPECT_TRUE(g.Matrix[0][0].Self && g.Matrix[0][0].CellClass.empty()) << c.name;
  }
}

TEST(TopologyMatrix, PeerNeverSeenMakesItsColumnStale) {
  auto b = dev("b", "10.0.0.2");
  // The report is only 5 s old, so the stale result comes from the peer alone. The matrix cell and
  // the link row must agree on it.
  b.LastSeenAt.reset();
  const auto g = group({dev("a", "10.0.0.1"), b}, {link("a", "b")});
  EXPECT_EQ(g.Matrix[0][1].CellClass, "cell-stale");
  EXPECT_TRUE(g.Links[0].Stale);
  EXPECT_FALSE(g.Nodes[1].Online);
}

TEST(TopologyMatrix, OrderSharingAndAddresses) {
  // Shared-in devices last; .9 before .10 in the matrix, .10 before .9 as
  // text in the link addresses.
  const auto g = group({dev("s", "10.0.0.1", "acct_b"), dev("t", "10.0.0.2", "acct_b"), dev("x10", "10.0.0.10"),
                        dev("x9", "10.0.0.9")},
                       {link("x9", "x10"), link("x10", "s")}, {}, {{"s", true}, {"t", true}});
  std::vector<std::string> order;
  for (const auto& n : g.Nodes) order.push_back(n.ID);
  // Sharing ranks above the address: s and t have the lowest addresses and still come after the
  // account's own devices. Within each part the addresses compare as numbers.
  EXPECT_EQ(order, (std::vector<std::string>{"x9", "x10", "s", "t"}));
  // Only devices that take part in a link are listed, each one once. t has no link and is missing,
  // and x10 is in both links but appears a single time.
  EXPECT_EQ(g.LinkVIPs, (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.9"}));
  // The indexes follow the order above: 0 is x9, 1 is x10, 2 is s and 3 is t. One end in the
  // account is enough to set a policy.
  EXPECT_FALSE(g.Matrix[2][3].PolicySettable);  // both shared in
  EXPECT_TRUE(g.Matrix[1][2].PolicySettable);   // one shared in
  EXPECT_TRUE(g.Matrix[1][2].CrossAccount);
  EXPECT_FALSE(g.Matrix[0][1].CrossAccount);
  // Link rows by reporter, then peer.
  EXPECT_EQ(g.Links[0].ReporterDeviceID, "x10");
  // Link rows compare ids as text, so x10 comes before x9, the reverse of the node order.
  EXPECT_EQ(g.Links[1].ReporterDeviceID, "x9");
  // This is the row from x10 to s. The environment allows tracing, so the refusal comes from the
  // peer belonging to another account.
  EXPECT_EQ(g.Links[0].TraceDisabledReason, "跨账号");
}

TEST(TopologyMatrix, LinkRowsAndTraceEligibility) {
  struct Case {
    const char* name;
    std::function<void(coordsvc::LinkStatusRow&)> edit;
    std::string reporterVersion = "v1.71.0";
    bool canTrace = true;
    std::string reason;  // empty: traceable
    std::string label;
  };
  // Each case breaks one condition for tracing and leaves the others met, so the reason shown
  // belongs to that condition. A version that cannot be parsed, like "dev", is treated as too old
  // and is not let through.
  const std::vector<Case> cases = {
      {"direct", [](auto&) {}, "v1.71.0", true, "", "直连"},
      {"relay with a region", [](auto& l) { l.Mode = "relay"; l.RelayRegion = "fra"; }, "v1.71.0", true, "",
       "中继 Frankfurt"},
      {"relay without one", [](auto& l) { l.Mode = "relay"; }, "v1.71.0", true, "", "中继"},
      {"no capability", [](auto&) {}, "v1.71.0", false, "需要 topology.trace@self 能力", ""},
      {"no path", [](auto& l) { l.Mode = ""; }, "v1.71.0", true, "无活跃路径", ""},
      {"stale", [](auto& l) { l.ReportedAt = kNow.Add(-1h); }, "v1.71.0", true, "离线", ""},
      {"old agent", [](auto&) {}, "v1.70.9", true, "需升级", ""},
      {"unparsable version", [](auto&) {}, "dev", true, "需升级", ""},
  };
  for (const auto& c : cases) {
    auto l = link("a", "b");
    c.edit(l);
    // Only the reporter gets the version of the case, and the peer keeps v1.71.0, because the
    // trace would run on the reporting device.
    const auto g = group({dev("a", "10.0.0.1", "acct_a", c.reporterVersion), dev("b", "10.0.0.2")}, {l}, {}, {},
                         env(c.canTrace));
    ASSERT_EQ(g.Links.size(), 1u) << c.name;
    const auto& v = g.Links[0];
    EXPECT_EQ(v.Traceable, c.reason.empty()) << c.name;
    EXPECT_EQ(v.TraceDisabledReason, c.reason) << c.name;
    EXPECT_EQ(v.TraceLabel, c.label) << c.name;
  }

  // A reporter that is not a node shows its id and cannot be traced.
  const auto g = group({dev("b", "10.0.0.2")}, {link("gone", "b")});
  // The row is kept although its reporter is not among the devices. With no account to be found
  // for it, the trace is refused as crossing accounts.
  EXPECT_EQ(g.Links[0].ReporterHostname, "gone");
  EXPECT_EQ(g.Links[0].TraceDisabledReason, "跨账号");

  auto l = link("a", "b");
  l.LastHandshake.reset();
  l.LinkState = "relay_only";
  l.Mode = "relay";
  l.LossPct = 5;
  l.RxBytes = 1536;
  l.Settled = true;
  // Copies the row out, because the group is a temporary that is gone at the end of this
  // statement. A reference would dangle.
  const auto v = group({dev("a", "10.0.0.1"), dev("b", "10.0.0.2")}, {l}).Links[0];
  EXPECT_EQ(v.HandshakeText, "从未");
  // Sizes are scaled by 1024: 1536 / 1024 = 1.5.
  EXPECT_EQ(v.RxText, "1.5K");
  EXPECT_EQ(v.StateText, "仅中继");
  EXPECT_EQ(v.SettledText, "已稳");
  EXPECT_EQ(v.DirectText, "5%(直连探测,可能反向假象)");  // a relay row keeps the probe suffix
  EXPECT_EQ(v.RelayText, "");
  EXPECT_EQ(v.RaddrText, "");
}

// n devices of one account, 10.0.x.y in order.
std::vector<protocol::Device> devicesOf(std::size_t n) {
  std::vector<protocol::Device> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(dev(fmt::format("d{:04}", i), fmt::format("10.0.{}.{}", i / 250, 1 + i % 250)));
  return out;
}

TEST(TopologyMatrix, DrawnUpToTheBoundOnly) {
  // The bound is inclusive. At kMatrixMaxNodes the matrix is n by n, and one device more leaves it
  // without any rows, while the node list stays complete in both cases.
  for (const std::size_t n : {kMatrixMaxNodes, kMatrixMaxNodes + 1}) {
    const auto g = group(devicesOf(n), {link("d0000", "d0001")});
    EXPECT_EQ(g.Nodes.size(), n);
    EXPECT_EQ(g.Matrix.size(), n <= kMatrixMaxNodes ? n : 0u) << n;
    // Calling back() on an empty vector is undefined, and past the bound the matrix is empty.
    if (!g.Matrix.empty()) {
      EXPECT_EQ(g.Matrix.back().size(), n);
    }
    // The link rows do not depend on the matrix.
    ASSERT_EQ(g.Links.size(), 1u) << n;
    EXPECT_EQ(g.Links[0].PeerHostname, "host-d0001");
    EXPECT_EQ(g.LinksOmitted, 0u);
  }
}

TEST(TopologyLinks, PastTheCapTheWorstAndNewestFirst) {
  // Three devices have six ordered pairs, and each of the rows below uses one of them, so a pair
  // name identifies its row in the expected lists.
  const std::vector<protocol::Device> devices = {dev("a", "10.0.0.1"), dev("b", "10.0.0.2"), dev("c", "10.0.0.3")};
  auto healthy = link("a", "b");
  auto stale = link("a", "c");
  stale.ReportedAt = kNow.Add(-1h);
  auto failedOver = link("b", "a");
  failedOver.Mode = "relay";
  failedOver.LinkState = "relay_only";
  auto notCarrying = link("b", "c");
  notCarrying.LinkState = "direct_lost";
  notCarrying.Endpoint = "derp:fra";
  auto warmingOld = link("c", "a");
  warmingOld.LinkState = "init";
  warmingOld.ReportedAt = kNow.Add(-30s);
  auto warmingNew = link("c", "b");
  warmingNew.LinkState = "init";
  warmingNew.ReportedAt = kNow.Add(-1s);
  const std::vector<coordsvc::LinkStatusRow> links = {healthy, stale, failedOver, notCarrying, warmingOld, warmingNew};

  const auto g = group(devices, {});
  // The map holds pointers into g.Nodes, so g must outlive it and its node list must not change in
  // the meantime.
  std::map<std::string, const topoNode*, std::less<>> nodes;
  for (const auto& n : g.Nodes) nodes.emplace(n.ID, &n);
  const auto pairs = [&](std::size_t max) {
    std::vector<std::string> out;
    for (const auto& v : buildLinkDetailViews(env(), links, nodes, kNow, max))
      out.push_back(v.ReporterDeviceID + ">" + v.PeerDeviceID);
    return out;
  };
  struct Case {
    std::size_t max;
    std::vector<std::string> shown;
  };
  // A cut list is ordered by rank: the direct link that carries nothing, the relayed one, the
  // warming ones with the newer report first (c>b at 1 s before c>a at 30 s), the healthy one, and
  // the stale one. A cap of 5 therefore drops only a>c.
  for (const auto& c : std::vector<Case>{
           {6, {"a>b", "a>c", "b>a", "b>c", "c>a", "c>b"}},  // all fit: by reporter, then peer
           {4, {"b>c", "b>a", "c>b", "c>a"}},
           {5, {"b>c", "b>a", "c>b", "c>a", "a>b"}},  // stale last of all
           {1, {"b>c"}},
       }) {
    EXPECT_EQ(pairs(c.max), c.shown) << c.max;
  }

  // The group keeps the cap and counts the rest.
  std::vector<coordsvc::LinkStatusRow> many;
  // 33 devices have 33 * 32 = 1056 ordered pairs, and the loop stops at seven rows more than the
  // cap. The mesh has to grow if the cap ever comes within seven of that number.
  const auto mesh = devicesOf(33);
  for (const auto& r : mesh) {
    for (const auto& p : mesh) {
      if (r.ID != p.ID && many.size() < kLinkRowsMax + 7) many.push_back(link(r.ID, p.ID));
    }
  }
  const auto big = group(mesh, many);
  EXPECT_EQ(big.Links.size(), kLinkRowsMax);
  EXPECT_EQ(big.LinksOmitted, 7u);
  EXPECT_EQ(big.Matrix.size(), 33u);
}

TEST(TopologyTexts, QualityStateAndMismatch) {
  EXPECT_EQ(formatQuality(12, 3, 0), "12ms/jit3/0%");
  EXPECT_EQ(formatQuality(0, 0, 0), "");
  EXPECT_EQ(formatDirectQuality(12, 3, 0, false), "12ms/jit3/0%");
  // A loss figure without a round-trip time prints alone, while the next line, with a time of 40,
  // also prints its jitter of 0. The last argument adds the note that the figure comes from the
  // direct probe.
  EXPECT_EQ(formatDirectQuality(0, 0, 5, true), "5%(直连探测,可能反向假象)");
  EXPECT_EQ(formatDirectQuality(40, 0, 5, true), "40ms/jit0/5%(直连探测,可能反向假象)");
  // The same state reads differently by mode. On a direct row the link is still in use and only
  // the probe failed, while on a relay row the direct path is lost.
  EXPECT_EQ(stateText("direct", "direct_lost"), "直连在用·探测未通过");
  EXPECT_EQ(stateText("relay", "direct_lost"), "直连已断");
  EXPECT_EQ(stateText("direct", "weird"), "—");

  // The largest value a counter can hold. Two of them add up to 36893488147419103230, which does
  // not fit in 64 bits, so the total has to be formed in a wider type.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t match, mismatch;
    std::string want;
  };
  // The share is mismatch over the sum of both counters, so 3 and 1 give 1/4 = 25%. With kMax and
  // 1 a 64-bit sum would wrap to zero and become the divisor. In the last case the sum just fits,
  // but multiplying the mismatch by 100 first would overflow.
  for (const auto& c : std::vector<Case>{
           {0, 0, ""},
           {3, 1, "失配 25% (1/4)"},
           {1, 1, "失配 50% (1/2)"},
           {7, 1, "失配 13% (1/8)"},  // 12.5 rounds up
           {0, kMax, "失配 100% (18446744073709551615/18446744073709551615)"},
           {kMax, kMax, "失配 50% (18446744073709551615/36893488147419103230)"},
           {kMax, 1, "失配 0% (1/18446744073709551616)"},
           {kMax / 2, kMax / 2 + 1, "失配 50% (9223372036854775808/18446744073709551615)"},
       }) {
    EXPECT_EQ(formatRaddrMismatch(c.match, c.mismatch), c.want) << c.match << " " << c.mismatch;
  }
}

TEST(TopologyTexts, NewestReportAgePairKeyAndModes) {
  EXPECT_EQ(newestReportAge({}, kNow), "—");
  coordsvc::LinkStatusRow zero;
  // A row without a report time does not count as a report, so the result is the same as for an
  // empty list.
  EXPECT_EQ(newestReportAge({zero}, kNow), "—");
  auto old = link("a", "b"), recent = link("b", "a");
  old.ReportedAt = kNow.Add(-3h);
  recent.ReportedAt = kNow.Add(-2min);
  // The smallest age wins, 2 minutes over 3 hours, although the newer row comes second in the
  // list.
  EXPECT_EQ(newestReportAge({old, recent}, kNow), "2分钟前");
  // Both orders give one key, so a policy is found from either direction of the pair.
  EXPECT_EQ(pairKey("b", "a"), "a:b");
  EXPECT_EQ(pairKey("a", "b"), "a:b");
  EXPECT_EQ(modeLabel("relay"), "中继");
  EXPECT_EQ(modeLabel("x"), "x");
}

TEST(TopologyDial, StatesAddressesAndTraceTargets) {
  const std::map<std::string, std::string> actual = {{"fra", "192.0.2.1:443"}, {"ams", ""}};
  // The state comes from comparing the wanted address with the one in use for that region. If they
  // are equal, the override is in effect.
  EXPECT_EQ(dialOverrideState(actual, "fra", "192.0.2.1:443").State, "已生效");
  const auto fallen = dialOverrideState(actual, "fra", "192.0.2.9:443");
  // A different address in use means that the device has fallen back, and that address is returned
  // so it can be shown next to the override.
  EXPECT_EQ(std::make_pair(fallen.State, fallen.Actual), std::make_pair(std::string("已回落"), std::string("192.0.2.1:443")));
  EXPECT_EQ(dialOverrideState(actual, "ams", "x").State, "未生效");
  // nyc has no entry in the map, so the lookup must cope with a missing region.
  EXPECT_EQ(dialOverrideState(actual, "nyc", "x").Actual, "");
  // An IPv6 address needs the brackets, because its own colons could not be told from the one
  // before the port.
  EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");

  const std::vector<protocol::DerpRegion> regions = {
      {.RegionID = "fra", .Hostname = "2001:db8::5", .Port = 443, .DialHost = "192.0.2.7", .DialPort = 8443}};
  auto l = link("a", "b");
  // On a direct link the target is the endpoint the reporter gave, and the regions play no part.
  auto t = resolveTraceTarget(regions, l);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::make_pair(t->Target, t->Path), std::make_pair(std::string("198.51.100.7:41641"), std::string("direct")));
  l.Mode = "relay";
  l.RelayRegion = "fra";
  t = resolveTraceTarget(regions, l);
  ASSERT_TRUE(t);  // the canonical address, never the dial address
  EXPECT_EQ(std::make_pair(t->Target, t->Path), std::make_pair(std::string("[2001:db8::5]:443"), std::string("relay:fra")));
  // The region has gone from the list since the report, so there is no address to trace and the
  // result is empty.
  l.RelayRegion = "gone";
  EXPECT_FALSE(resolveTraceTarget(regions, l));
  l.Mode = "direct";
  l.Endpoint.clear();
  // A direct link with no endpoint has no target either. The relay region still set on the row is
  // not used as a substitute.
  EXPECT_FALSE(resolveTraceTarget(regions, l));
}

}  // namespace
}  // namespace webui
