/*
 * Checks how a source address is matched to an account's devices, and how a declared endpoint is
 * judged against observed ones. The first two tests run tables of cases over in-memory devices and
 * rows, while the last one fills a temporary store and goes through the account-level lookup. Ages
 * count back from one fixed instant that is also passed in as the current time, so the wall clock
 * has no part in the results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordsvc/core/selfdevice.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

// Both the time the helpers subtract ages from and the "now" given to the code under test; the
// window boundaries hold to the second only because the two are the same value.
const base::Time kNow = base::Time::Unix(1'800'000'000);

// An absent seenAgo leaves LastSeenAt unset, which is how a device that never reported is built;
// 10s gives kNow minus ten seconds.
protocol::Device dev(std::string id, std::string vip, std::optional<base::Duration> seenAgo,
                     std::optional<std::string> endpoint = std::nullopt) {
  protocol::Device d;
  d.ID = std::move(id);
  d.VirtualIP = std::move(vip);
  if (seenAgo) d.LastSeenAt = kNow.Add(-*seenAgo);
  d.Endpoint = std::move(endpoint);
  return d;
}

// Keeps the order of the input, so comparing the result with a list checks the order of the
// matches as well as their membership.
std::vector<std::string> ids(const std::vector<protocol::Device>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.ID);
  return out;
}

TEST(MatchSelfDevices, OverlayFirstThenPublicEndpoint) {
  auto v6 = dev("v6", "10.168.0.9", 1s);
  v6.VirtualIPv6 = "fd7a:115c::9";
  auto applied = dev("applied", "10.168.0.10", 1s);
  applied.AppliedVIP = "10.168.0.77";
  // Four devices share the public address 203.0.113.5. Looking it up with a 120s window must give
  // "a" (10s old) and "b" (120s old, on another port), while "stale" at 121s and "never" drop out.
  const std::vector<protocol::Device> fleet = {
      dev("a", "10.168.0.1", 10s, "203.0.113.5:41641"),
      dev("b", "10.168.0.2", 120s, "203.0.113.5:5000"),
      dev("stale", "10.168.0.3", 121s, "203.0.113.5:41641"),
      dev("never", "10.168.0.4", std::nullopt, "203.0.113.5:41641"),
      dev("v6ep", "10.168.0.5", 5s, "[2001:db8::5]:41641"),
      dev("bracket", "10.168.0.6", 5s, "[2001:db8::6]"),
      dev("bare", "10.168.0.7", 5s, "198.51.100.7"),
      v6,
      applied,
  };
  struct Case {
    std::string name, src;
    base::Duration window;
    std::vector<std::string> want;
  };
  // The zoned global case uses the address of the "v6ep" endpoint plus a zone and still expects
  // nothing, so a zone must rule the source out rather than be stripped. The 24h window for
  // "never" shows that no width helps a device without a last-seen time.
  const std::vector<Case> cases = {
      {"overlay address", "10.168.0.2", 120s, {"b"}},
      {"mapped form of the overlay address", "::ffff:10.168.0.1", 120s, {"a"}},
      {"white space around the source", " 10.168.0.1\t", 120s, {"a"}},
      {"IPv6 overlay address", "fd7a:115c::9", 120s, {"v6"}},
      {"applied address", "10.168.0.77", 120s, {"applied"}},
      {"several behind one public address", "203.0.113.5", 120s, {"a", "b"}},
      {"exactly one window ago counts", "10.168.0.2", 120s, {"b"}},
      {"one window plus a second does not", "10.168.0.3", 120s, {}},
      {"never seen never counts", "10.168.0.4", 24h, {}},
      {"zero window", "10.168.0.2", 0s, {}},
      {"bracketed IPv6 endpoint with port", "2001:db8::5", 120s, {"v6ep"}},
      {"bracketed IPv6 endpoint without port", "2001:db8::6", 120s, {"bracket"}},
      {"bare endpoint", "198.51.100.7", 120s, {"bare"}},
      {"loopback", "127.0.0.1", 120s, {}},
      {"unspecified", "0.0.0.0", 120s, {}},
      {"IPv6 unspecified", "::", 120s, {}},
      {"link-local", "169.254.1.1", 120s, {}},
      {"multicast", "224.0.0.1", 120s, {}},
      {"zoned", "fe80::1%eth0", 120s, {}},
      {"zoned global", "2001:db8::5%eth0", 120s, {}},
      {"with a port is no bare address", "10.168.0.1:80", 120s, {}},
      {"garbage", "nope", 120s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(MatchSelfDevices(fleet, c.src, kNow, c.window)), c.want);
  }
  // Overlay matches win over endpoint matches.
  const std::vector<protocol::Device> mixed = {dev("ep", "10.168.1.1", 1s, "10.168.1.2:41641"),
                                               dev("vip", "10.168.1.2", 1s)};
  // "ep" comes first in the list and its endpoint has the same address as the overlay address of
  // "vip". Only "vip" may come back: endpoint matches are not appended once an overlay address has
  // matched.
  EXPECT_EQ(ids(MatchSelfDevices(mixed, "10.168.1.2", kNow, 120s)), std::vector<std::string>{"vip"});
  // A zero window still counts a device seen right now.
  EXPECT_EQ(ids(MatchSelfDevices({dev("now", "10.168.0.2", 0s)}, "10.168.0.2", kNow, 0s)),
            std::vector<std::string>{"now"});
}

TEST(CrossCheckState, DeclaredAgainstOpenRow) {
  // A closed row is one whose OpenSince stays unset; seenAgo sets LastSeen alone, so openness and
  // freshness can be varied separately.
  auto row = [](std::string ip, base::Duration seenAgo, bool open) {
    store::EndpointHistoryRow r;
    r.IP = std::move(ip);
    r.LastSeen = kNow.Add(-seenAgo);
    if (open) r.OpenSince = kNow.Add(-1h);
    return r;
  };
  struct Case {
    std::string name, declared;
    std::vector<store::EndpointHistoryRow> rows;
    CrossCheck want;
  };
  // The second expected value is the observed address as the row spells it, port or mapped prefix
  // included, even though the comparison looks past both. A row that is open but too old still
  // reports its address beside "stale"; without an open row that value is empty.
  const std::vector<Case> cases = {
      {"no declared endpoint", "", {row("1.2.3.4", 0s, true)}, {"", ""}},
      {"host name", "vpn.example.com:51820", {row("1.2.3.4", 0s, true)}, {"", ""}},
      {"no open row", "1.2.3.4:51820", {row("1.2.3.4", 0s, false)}, {"stale", ""}},
      {"no rows", "1.2.3.4:51820", {}, {"stale", ""}},
      {"matching", "1.2.3.4:51820", {row("9.9.9.9", 0s, false), row("1.2.3.4:41641", 1min, true)},
       {"ok", "1.2.3.4:41641"}},
      {"bare declared", " 1.2.3.4 ", {row("1.2.3.4", 0s, true)}, {"ok", "1.2.3.4"}},
      {"mismatch", "1.2.3.4:51820", {row("5.6.7.8", 0s, true)}, {"mismatch", "5.6.7.8"}},
      {"IPv6 with brackets and port against bare", "[2001:db8::1]:51820", {row("2001:db8::1", 0s, true)},
       {"ok", "2001:db8::1"}},
      {"mapped observed", "1.2.3.4:1", {row("::ffff:1.2.3.4", 0s, true)}, {"ok", "::ffff:1.2.3.4"}},
      {"exactly 15 minutes is fresh", "1.2.3.4:1", {row("1.2.3.4", 15min, true)}, {"ok", "1.2.3.4"}},
      {"past 15 minutes is stale", "1.2.3.4:1", {row("1.2.3.4", 15min + 1s, true)}, {"stale", "1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crossCheckState(c.declared, c.rows, kNow), c.want);
  }
}

TEST(SelfDevices, ReadsTheAccountsLiveDevices) {
  store::testing::TempDir dir;
  auto st = store::Open(dir.File("coord.db"), false);
  // Stops the test here on failure, because the lines below dereference the opened store.
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto ctx = base::Context::Background();
  auto mine = (*st)->CreateAccount(ctx, "me@example.com", "x", false);
  auto theirs = (*st)->CreateAccount(ctx, "them@example.com", "x", false);
  ASSERT_TRUE(mine && theirs);
  int n = 1;
  for (const auto& [id, account] : std::vector<std::pair<std::string, std::string>>{
           {"m1", *mine}, {"m2", *mine}, {"t1", *theirs}}) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = "10.168.0." + std::to_string(n++);
    d.CreatedAt = kNow;
    ASSERT_TRUE((*st)->CreateDevice(ctx, d).has_value());
  }
  const std::string seen = "'" + kNow.Add(-5s).FormatRFC3339() + "'";
  // The first UPDATE has no WHERE, so all three devices share one endpoint and one last-seen time.
  // When the public address then yields m1 alone, m2 was left out for being revoked and t1 for its
  // account.
  store::testing::Script(**st, "UPDATE devices SET last_seen_at = " + seen + ", last_endpoint = '203.0.113.9:41641';"
                               "UPDATE devices SET revoked_at = " + seen + " WHERE id = 'm2';");
  rbac::Subject me{.AccountID = *mine};
  EXPECT_EQ(ids(SelfDevices(ctx, **st, me, "203.0.113.9", kNow, 120s)), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids(SelfDevices(ctx, **st, me, "10.168.0.1", kNow, 120s)), std::vector<std::string>{"m1"});
  EXPECT_TRUE(SelfDevices(ctx, **st, me, "10.168.0.3", kNow, 120s).empty());  // another account's device
  EXPECT_TRUE(SelfDevices(ctx, **st, me, "127.0.0.1", kNow, 120s).empty());

  // A failed listing refuses nothing and says why.
  base::testing::LogCapture log;
  // Closing the store is what makes the next listing fail; the log capture has to exist before
  // that call to catch its line.
  ASSERT_TRUE((*st)->Close().has_value());
  EXPECT_TRUE(SelfDevices(ctx, **st, me, "10.168.0.1", kNow, 120s).empty());
  const auto lines = log.lines();
  // Fixes the count before lines[0] is read, and shows that one failed lookup logs exactly one
  // line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("coordsvc: OwnDevices: list devices of account " + *mine + ": "), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(" (no 本机 ⇒ nothing refused)\n")) << lines[0];
}

}  // namespace
}  // namespace coordsvc
