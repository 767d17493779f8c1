/*
 * Pins the exact JSON text of the device, peer-list, region and error records, the way such text
 * is read back, and how relay dial addresses are formed and checked. Encoded text is compared
 * whole, so key order, escaping and left-out keys are part of what is tested. Decoding is judged
 * by the resulting fields and by the full error text. The tests share no state: each builds its
 * own records and runs them through a table of cases.
 */
#include "internal/protocol/devices.h"

#include <gtest/gtest.h>

#include "internal/protocol/testutil_test.h"

namespace protocol {
namespace {

using testing::enc;

TEST(DeviceRecords, GoldenJSON) {
  Device full;
  full.ID = "dev_1";
  full.AccountID = "acct_1";
  full.Hostname = "h<1>";
  full.OS = "linux";
  full.PublicKey = "pk";
  full.VirtualIP = "10.168.0.2";
  // 1700000000 s plus 120000000 ns is written as 22:13:20.12Z: the fraction loses its trailing
  // zeros.
  full.CreatedAt = base::Time::Unix(1700000000, 120000000);
  full.LastSeenAt = base::Time::Unix(1700000001);
  full.Endpoint = "203.0.113.1:41641";
  full.VirtualIPv6 = "fd7a::2";
  full.IsExitNodeCandidate = true;
  full.DNSForwarderActive = true;
  full.Tags = {"tag:a"};
  full.AdvertisedRoutes = {"192.168.1.0/24"};
  full.AdvertiseEnabled = true;
  // Set on purpose although its key is absent from the expected text, as with AppliedVIP, Note,
  // OnlineSinceAt, AgentSessionID and IsManagementServer below. An encoder that started writing
  // one of them would fail here.
  full.ApprovedRoutes = {"192.168.1.0/24"};
  full.PublicEndpoint = "198.51.100.1:41641";
  full.StaticEndpoint = true;
  full.SplitDNSRules = {{"corp.example", "10.0.0.53"}};
  full.LocalEndpoints = {"192.168.1.5:41641"};
  // The empty Kind leaves no key behind: only addr and adapter are expected.
  full.LocalEndpointsInfo = {{"192.168.1.5:41641", "eth0", ""}};
  full.Version = "v1.2.3";
  full.KeyExpiryDisabled = true;
  full.FailoverCapable = true;
  // Listed with sfo first, but std::map iterates in key order, so ams is written first.
  full.DerpDialActual = {{"sfo", "1.2.3.4:443"}, {"ams", "5.6.7.8:443"}};
  full.HomeRegionID = "ams";
  full.PreferredRegion = "x";
  full.LinkPolicy = "relay-only";
  full.LinkPolicyRegion = "ams";
  full.AppliedVIP = "10.168.0.2";
  full.Note = "note";
  full.OnlineSinceAt = base::Time::Unix(1);
  full.AgentSessionID = "abcd";
  full.IsManagementServer = true;
  full.DetachedAt = base::Time::Unix(1700000002);
  full.TermRelay = "r1";
  // The empty GuestUser, the empty Guests and the zero GranteeMaxSessions are left out of the
  // expected devTerm object.
  full.DevTerm = DevTermConfig{true, "alice", "", 86400, {"acct_2"}, {}, 0};

  // Eight keys stay even when nothing is set, and the unset CreatedAt is written as year 1 instead
  // of being dropped.
  Device zero;

  // The mirror of the config above: here OwnerUser and IdleReclaimSec are the ones left out, and
  // the guest's Viewer goes out under the key vacct.
  DevTermConfig withGuests{true, "", "guest", 0, {"acct_2", "acct_3"}, {{"acct_3", "sh_1", "g1", 1700003600, 1700000000, true}}, 5};

  PeerList standby;
  standby.Version = "42";
  // Writable is optional, so a held false is still written. Peers stays unset in this record and
  // becomes null.
  standby.Writable = false;

  PeerList primary;
  primary.Version = "7";
  // A present but empty list is written as [], which a reader can tell from the null of the
  // standby list.
  primary.Peers = std::vector<Device>{};
  primary.ACLApplied = false;
  // Params holds raw JSON. The first request has none and loses the key; the second is copied byte
  // for byte, so the space after its comma survives.
  primary.PendingDiag = {{"ctlreq_1", "get_state", {}}, {"diagreq_2", "traceroute", {R"({"target":"x", "maxHops":30})"}}};
  primary.CoordServers = {"https://a"};
  primary.Writable = true;
  primary.DevTermKeys = {{"k1", "AAAA", "active"}};

  // The IPv6 dial host is bare in the JSON; brackets appear only when DialAddr joins host and
  // port.
  DerpRegion region{"ams", "Amsterdam", "derp.example", 443, true, "2001:db8::7", 8443};

  struct Case {
    std::string name, got, want;
  };
  for (const auto& c : std::vector<Case>{
           {"zero device keeps the always-written keys", enc(zero),
            R"({"id":"","accountId":"","hostname":"","os":"","publicKey":"","virtualIP":"","createdAt":"0001-01-01T00:00:00Z","isExitNodeCandidate":false})"},
           {"full device in key order, never-written fields left out", enc(full),
            R"({"id":"dev_1","accountId":"acct_1","hostname":"h\u003c1\u003e","os":"linux","publicKey":"pk","virtualIP":"10.168.0.2",)"
            R"("createdAt":"2023-11-14T22:13:20.12Z","lastSeenAt":"2023-11-14T22:13:21Z","endpoint":"203.0.113.1:41641",)"
            R"("virtualIPv6":"fd7a::2","isExitNodeCandidate":true,"dnsForwarderActive":true,"tags":["tag:a"],)"
            R"("advertisedRoutes":["192.168.1.0/24"],"advertiseEnabled":true,"publicEndpoint":"198.51.100.1:41641",)"
            R"("staticEndpoint":true,"splitDNSRules":[{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"}],)"
            R"("localEndpoints":["192.168.1.5:41641"],"localEndpointsInfo":[{"addr":"192.168.1.5:41641","adapter":"eth0"}],)"
            R"("version":"v1.2.3","keyExpiryDisabled":true,"failoverCapable":true,)"
            R"("derpDialActual":{"ams":"5.6.7.8:443","sfo":"1.2.3.4:443"},"homeRegionID":"ams","preferredRegion":"x",)"
            R"("linkPolicy":"relay-only","linkPolicyRegion":"ams","detachedAt":"2023-11-14T22:13:22Z","termRelay":"r1",)"
            R"("devTerm":{"enabled":true,"ownerUser":"alice","idleReclaimSec":86400,"viewers":["acct_2"]}})"},
           {"device-terminal config with guests", enc(withGuests),
            R"({"enabled":true,"guestUser":"guest","viewers":["acct_2","acct_3"],)"
            R"("guests":[{"vacct":"acct_3","share":"sh_1","user":"g1","exp":1700003600,"since":1700000000,"dedicated":true}],"granteeMaxSessions":5})"},
           {"standby peer list: writable false, peers null", enc(standby),
            R"({"version":"42","peers":null,"writable":false})"},
           {"primary peer list", enc(primary),
            R"({"version":"7","peers":[],"pendingDiag":[{"id":"ctlreq_1","action":"get_state"},)"
            R"({"id":"diagreq_2","action":"traceroute","params":{"target":"x", "maxHops":30}}],)"
            R"("coordServers":["https://a"],"writable":true,"devTermKeys":[{"kid":"k1","pub":"AAAA","state":"active"}]})"},
           {"region", enc(region),
            R"({"regionId":"ams","regionName":"Amsterdam","hostname":"derp.example","port":443,"tls":true,"dialHost":"2001:db8::7","dialPort":8443})"},
           {"error body", enc(Error{"device_not_found", "device not found"}),
            R"({"code":"device_not_found","message":"device not found"})"},
           {"empty error body keeps both keys", enc(Error{}), R"({"code":"","message":""})"},
           {"exit node request", enc(UpdateExitNodeRequest{}), R"({"isExitNodeCandidate":false})"},
           {"dns forwarder request", enc(UpdateDNSForwarderRequest{true}), R"({"active":true})"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(DeviceRecords, DecodeIgnoresUnknownKeysAndChecksKinds) {
  PeerList pl;
  // Besides the unknown key future, the input has a null endpoint, a note, and a params value with
  // uneven spacing; each is checked below.
  auto res = base::json::Decode(
      R"({"version":"3","future":{"x":1},"peers":[{"id":"dev_1","createdAt":"2023-11-14T22:13:20.000001Z","endpoint":null,
          "virtualIPv6":"fd7a::1","note":"ignored","derpDialActual":{"a":"1.1.1.1:1"},
          "devTerm":{"enabled":true,"guests":[{"vacct":"a","exp":5}]}}],
          "pendingDiag":[{"id":"d","action":"a","params":  [1, 2 ]}],"writable":false})",
      &pl);
  // The checks below dereference the decoded list, so a failure has to stop the test here.
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  ASSERT_TRUE(pl.Peers.has_value());
  ASSERT_EQ(pl.Peers->size(), 1u);
  const Device& d = (*pl.Peers)[0];
  // .000001 s is 1000 ns.
  EXPECT_EQ(d.CreatedAt, base::Time::Unix(1700000000, 1000));
  EXPECT_FALSE(d.Endpoint.has_value());
  EXPECT_EQ(d.VirtualIPv6, std::optional<std::string>("fd7a::1"));
  // The record has a Note field, yet its key in the input is passed over like an unknown one.
  EXPECT_EQ(d.Note, "");
  EXPECT_EQ(d.DerpDialActual.at("a"), "1.1.1.1:1");
  ASSERT_TRUE(d.DevTerm.has_value());
  EXPECT_EQ(d.DevTerm->Guests.at(0).Exp, 5);
  // The two spaces before the value are dropped, while those inside the brackets are kept.
  EXPECT_EQ(pl.PendingDiag.at(0).Params.Bytes, "[1, 2 ]");
  EXPECT_EQ(pl.Writable, std::optional<bool>(false));

  std::vector<DerpRegion> regions;
  // regionName, dialHost and dialPort are missing here, which is not an error.
  ASSERT_TRUE(base::json::Decode(R"([{"regionId":"a","hostname":"h","port":443,"tls":true}])", &regions));
  EXPECT_EQ(regions.at(0).Port, 443);

  struct Case {
    std::string doc, want_error;
  };
  // Numbers are not coerced: a string and a fraction are both refused. 9223372036854775808 is one
  // above the largest int64. The error names the place by index and key, such as [0].port.
  for (const auto& c : std::vector<Case>{
           {R"([{"regionId":"a","port":"443"}])", R"(json: key "[0].port": want integer, got string)"},
           {R"([{"regionId":"a","port":443.5}])", R"(json: key "[0].port": want integer, got number 443.5)"},
           {R"([{"regionId":"a","dialPort":9223372036854775808}])", R"(json: key "[0].dialPort": number 9223372036854775808 out of range)"},
       }) {
    std::vector<DerpRegion> out;
    auto r = base::json::Decode(c.doc, &out);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
}

TEST(DerpRegion, DialAddr) {
  struct Case {
    DerpRegion r;
    std::string want;
  };
  // The override counts only as a pair. A dial host with port 0 falls back to derp.example:443,
  // and port 8443 without a dial host is ignored in favour of the region's own 443.
  for (const auto& c : std::vector<Case>{
           {{"a", "", "derp.example", 443, false, "", 0}, "derp.example:443"},
           {{"a", "", "derp.example", 443, false, "2001:db8::7", 8443}, "[2001:db8::7]:8443"},
           {{"a", "", "derp.example", 443, false, "1.2.3.4", 0}, "derp.example:443"},
           {{"a", "", "2001:db8::1", 443, false, "", 8443}, "[2001:db8::1]:443"},
       }) {
    EXPECT_EQ(c.r.DialAddr(), c.want);
  }
  // A stored override has no second address to fall back to, but brackets IPv6 in the same way.
  EXPECT_EQ((DialOverrideRow{"a", "2001:db8::1", 443}.DialAddr()), "[2001:db8::1]:443");
}

TEST(DerpRegion, ValidateDialOverride) {
  // No region carries a dial override of its own, so a region's address is Hostname:Port unless a
  // case supplies an existing row for it.
  std::vector<DerpRegion> regions = {
      {"A", "", "10.0.0.1", 443, false, "", 0},
      {"B", "", "10.0.0.2", 443, false, "", 0},
      {"C", "", "10.0.0.3", 443, false, "", 0},
  };
  // Common ending of the collision messages; the cases put the address and the two region names in
  // front.
  const std::string tail =
      " — two regions on one relay process means the same public key registers twice and the older connection is evicted";
  struct Case {
    std::string name;
    std::vector<DialOverrideRow> existing;
    std::string region, host;
    std::int64_t port;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"accepted", {}, "B", "192.0.2.1", 443, "", ""},
           {"unknown region before any other check", {}, "Z", "not-an-ip", 0, "unknown_relay_region",
            "region_id is not a known DERP region"},
           {"host name refused", {}, "A", "derp.example", 443, "bad_dial_host",
            "dial_host must be an IP literal (no hostnames: the routing hot path must not depend on DNS)"},
           {"port zero", {}, "A", "192.0.2.1", 0, "bad_dial_port", "dial_port must be 1-65535"},
           {"port too big", {}, "A", "2001:db8::1", 65536, "bad_dial_port", "dial_port must be 1-65535"},
           {"B onto A's own address", {}, "B", "10.0.0.1", 443, "dial_addr_collision",
            "dial address 10.0.0.1:443 would be shared by regions A and B" + tail},
           {"B onto A's override", {{"A", "192.0.2.9", 8443}}, "B", "192.0.2.9", 8443, "dial_addr_collision",
            "dial address 192.0.2.9:8443 would be shared by regions A and B" + tail},
           {"A onto C's address names A first", {}, "A", "10.0.0.3", 443, "dial_addr_collision",
            "dial address 10.0.0.3:443 would be shared by regions A and C" + tail},
           {"re-submitting the same override", {{"B", "192.0.2.9", 8443}}, "B", "192.0.2.9", 8443, "", ""},
           {"moving A away frees its address", {{"B", "192.0.2.9", 8443}}, "A", "192.0.2.9", 8443,
            "dial_addr_collision", "dial address 192.0.2.9:8443 would be shared by regions A and B" + tail},
       }) {
    auto v = ValidateDialOverride(regions, c.existing, c.region, c.host, c.port);
    EXPECT_EQ(v.Code, c.code) << c.name;
    EXPECT_EQ(v.Message, c.message) << c.name;
    // ok() looks at Code alone, so it has to agree with an empty expected code.
    EXPECT_EQ(v.ok(), c.code.empty()) << c.name;
  }
}

}  // namespace
}  // namespace protocol
