/*
 * Checks the address functions through tables of inputs and expected results, one loop per table.
 * Where a call can fail, the row also holds the exact error text, and an empty text marks a row
 * that must succeed. Error wording is therefore part of what is fixed here, and changing a message
 * means changing its rows. The functions keep no state between calls, so rows and tests do not
 * depend on each other's order. ASSERT guards a result before it is dereferenced and ends the
 * whole test at the first such failure, while EXPECT lets the remaining rows run.
 */
#include "internal/iputil/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace iputil {
namespace {

using Strings = std::vector<std::string>;

// Covers both halves of the decision: whether the peer is loopback, and whether the last header
// element is an address.
TEST(ClientIP, BelievesOnlyALocalProxysLastHop) {
  struct Case {
    std::string remote, xff, want;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5555", "203.0.113.9, 10.0.0.1", "10.0.0.1"},
           {"127.0.0.1:5555", " 203.0.113.9 ", "203.0.113.9"},
           {"[::1]:5555", "10.0.0.1,2001:db8::7", "2001:db8::7"},
           {"127.9.9.9:1", "10.0.0.1", "10.0.0.1"},
           {"198.51.100.4:5555", "10.0.0.1", "198.51.100.4"},
           {"127.0.0.1:5555", "10.0.0.1, not-an-ip", "127.0.0.1"},
           {"127.0.0.1:5555", "", "127.0.0.1"},
           {"198.51.100.4", "10.0.0.1", "198.51.100.4"},
           {"[2001:db8::1]:443", "", "2001:db8::1"},
       }) {
    EXPECT_EQ(ClientIP(c.remote, c.xff), c.want) << c.remote << " / " << c.xff;
  }
}

TEST(RejectAsProbeTarget, Classes) {
  struct Case {
    std::string ip;
    bool reject;
  };
  for (const auto& c : std::vector<Case>{
           {"8.8.8.8", false},     {"10.1.2.3", false},      {"172.16.0.1", false},     {"192.168.1.1", false},
           {"100.64.0.1", false},  {"2606:4700::1", false},  {"127.0.0.1", true},       {"::1", true},
           {"0.0.0.0", true},      {"::", true},             {"224.0.0.1", true},       {"ff02::1", true},
           {"169.254.1.1", true},  {"fe80::1", true},        {"0.1.2.3", true},         {"192.0.2.1", true},
           {"198.19.0.1", true},   {"198.51.100.1", true},   {"203.0.113.1", true},     {"192.88.99.1", true},
           {"250.0.0.1", true},    {"::1.2.3.4", true},      {"64:ff9b::1.2.3.4", true}, {"64:ff9b:1::1", true},
           {"2001::1", true},      {"2001:20::1", true},     {"2001:db8::1", true},     {"2002::1", true},
           {"3fff::1", true},      {"::ffff:127.0.0.1", true}, {"::ffff:192.0.2.1", true}, {"2001:db8::1%eth0", true},
       }) {
    auto a = base::ParseAddr(c.ip);
    ASSERT_TRUE(a.has_value()) << c.ip;
    EXPECT_EQ(RejectAsProbeTarget(*a), c.reject) << c.ip;
  }
  // A default-constructed address is the invalid one, which no parsed text in the table above can
  // produce.
  EXPECT_TRUE(RejectAsProbeTarget(base::Addr()));
  // Pins the size and both ends of the table, so adding or moving a prefix there has to be matched
  // here.
  EXPECT_EQ(ReservedPrefixes().size(), 15u);
  EXPECT_EQ(ReservedPrefixes().front().String(), "0.0.0.0/8");
  EXPECT_EQ(ReservedPrefixes().back().String(), "3fff::/20");
}

TEST(NormalizePublicEndpoint, Cases) {
  // The common tail of the refusals; each row puts the address in front as the function prints it,
  // unmapped and without a zone.
  const std::string unusable =
      " is not usable as a peer endpoint (reserved, loopback, link-local, or a documentation/transition range)";
  struct Case {
    std::string in;
    int def;
    std::string want, err;  // err: the text after "invalid public endpoint: "
  };
  for (const auto& c : std::vector<Case>{
           {"  8.8.8.8  ", 51820, "8.8.8.8:51820", ""},
           {"[2606:4700::1]", 51820, "[2606:4700::1]:51820", ""},
           {"2606:4700:0::1", 51820, "[2606:4700::1]:51820", ""},
           {"[2606:4700::1]:443", 51820, "[2606:4700::1]:443", ""},
           {"8.8.8.8:0443", 51820, "8.8.8.8:443", ""},
           {"::ffff:8.8.4.4", 51820, "8.8.4.4:51820", ""},
           {"[::ffff:8.8.4.4]:7", 51820, "8.8.4.4:7", ""},
           {"2606:4700::1%eth0", 51820, "[2606:4700::1]:51820", ""},
           {"[2606:4700::1%eth0]:443", 51820, "[2606:4700::1]:443", ""},
           {"2606:4700::1%x[y", 51820, "[2606:4700::1]:51820", ""},
           {"", 51820, "", ""},
           {"   ", 0, "", ""},
           {"8.8.8.8", 0, "", "bad default port 0"},
           {"8.8.8.8", 65536, "", "bad default port 65536"},
           {"192.168.1.10:0", 51820, "", "port \"0\" out of range 1-65535"},
           {"192.168.1.10:65536", 51820, "", "port \"65536\" out of range 1-65535"},
           {"192.168.1.10:+80", 51820, "", "port \"+80\" out of range 1-65535"},
           {"192.168.1.10:http", 51820, "", "port \"http\" out of range 1-65535"},
           {"192.0.2.1:51820", 51820, "", "192.0.2.1" + unusable},
           {"127.0.0.1", 51820, "", "127.0.0.1" + unusable},
           {"fe80::1", 51820, "", "fe80::1" + unusable},
           {"224.0.0.1", 51820, "", "224.0.0.1" + unusable},
           {"2001:db8::1", 51820, "", "2001:db8::1" + unusable},
           {"[::ffff:127.0.0.1]:80", 51820, "", "127.0.0.1" + unusable},
           {"vpn.example.com", 51820, "", "\"vpn.example.com\" is not an IP address (host names are not accepted)"},
           {"vpn.example.com:51820", 51820, "", "\"vpn.example.com\" is not an IP address (host names are not accepted)"},
           // The address is checked before the port.
           {"vpn.example.com:0", 51820, "", "\"vpn.example.com\" is not an IP address (host names are not accepted)"},
       }) {
    SCOPED_TRACE(c.in);
    auto r = NormalizePublicEndpoint(c.in, c.def);
    // Success is told by the empty err, not by want, because a blank endpoint succeeds with an
    // empty want.
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "invalid public endpoint: " + c.err);
      // Comparing the text alone would miss a lost cause, which callers need in order to recognise
      // this kind of error.
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidPublicEndpoint));
    }
  }
}

TEST(Routes, DefaultRouteShape) {
  for (const auto& s : Strings{"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1", "::/0", "8000::/1", "10.0.0.0/1"}) {
    EXPECT_TRUE(IsDefaultRouteShaped(s)) << s;
  }
  // The misses differ in kind: no slash, a length of 2 or more, or text that does not parse. The
  // mapped /96 is false here because its length is read as typed, although the route functions
  // refuse it after canonicalizing.
  for (const auto& s : Strings{"0.0.0.0", "0.0.0.0/2", "::/2", "junk/0", "10.0.0.0/8", "::ffff:0.0.0.0/96", ""}) {
    EXPECT_FALSE(IsDefaultRouteShaped(s)) << s;
  }
}

TEST(Routes, Canonicalize) {
  struct Case {
    Strings in, want;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{" 10.1.0.0/16", "10.1.2.3/16", "", "192.168.0.0/24"}, {"10.1.0.0/16", "192.168.0.0/24"}, ""},
           {{}, {}, ""},
           {{"  ", ""}, {}, ""},
           {{"192.168.1.7/24", "10.0.0.0/8", "192.168.1.0/24"}, {"192.168.1.0/24", "10.0.0.0/8"}, ""},
           {{"10.0.0.0/8", "0.0.0.0/1"}, {},
            "default-route-shaped CIDR is reserved for the exit-node mechanism: \"0.0.0.0/1\""},
           {{"0.0.0.0/0"}, {}, "default-route-shaped CIDR is reserved for the exit-node mechanism: \"0.0.0.0/0\""},
           {{"fd00::/64"}, {}, "IPv6 CIDR not supported: \"fd00::/64\""},
           {{"::/0"}, {}, "default-route-shaped CIDR is reserved for the exit-node mechanism: \"::/0\""},
           {{"10.0.0.0"}, {}, "not a valid CIDR: \"10.0.0.0\""},
           {{"10.0.0.0/33"}, {}, "not a valid CIDR: \"10.0.0.0/33\""},
           {{"host/24"}, {}, "not a valid CIDR: \"host/24\""},
           // The mapped form canonicalizes to the IPv4 network; a default
           // route in that form is still one.
           {{"::ffff:10.1.2.3/120", "10.1.2.0/24"}, {"10.1.2.0/24"}, ""},
           {{"::ffff:0.0.0.0/96"}, {},
            "default-route-shaped CIDR is reserved for the exit-node mechanism: \"::ffff:0.0.0.0/96\""},
           {{"::ffff:128.0.0.0/97"}, {},
            "default-route-shaped CIDR is reserved for the exit-node mechanism: \"::ffff:128.0.0.0/97\""},
           {{"::ffff:9.9.9.9/32"}, {}, "IPv6 CIDR not supported: \"::ffff:9.9.9.9/32\""},
           {{"::ffff:9.9.9.9/95"}, {}, "IPv6 CIDR not supported: \"::ffff:9.9.9.9/95\""},
       }) {
    // The input is a list, so gtest's own printer turns it into a readable trace.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto r = CanonicalizeAdvertisedRoutes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Validation alone takes the entries as they are (no trimming).
  auto v = ValidateAdvertisedRoutes({" 10.0.0.0/8"});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "not a valid CIDR: \" 10.0.0.0/8\"");
  // Host bits are accepted by validation; clearing them is left to CanonicalizeAdvertisedRoutes.
  EXPECT_TRUE(ValidateAdvertisedRoutes({"10.0.0.0/8", "192.168.1.7/24"}).has_value());
}

TEST(ExemptEntries, Cases) {
  struct Case {
    Strings in, existing, want;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"  1.1.1.1  ", "8.8.8.0/24", "8.8.8.1/24"}, {"1.1.1.1"}, {"8.8.8.0/24"}, ""},
           {{"2001:4860:0::8888", "fd00::1/64", "", "9.9.9.9"}, {" 9.9.9.9/32 ", "junk"}, {"2001:4860::8888", "fd00::/64", "9.9.9.9"}, ""},
           {{"8.8.8.8"}, {"8.8.8.8/32"}, {"8.8.8.8"}, ""},
           {{"junk"}, {"junk"}, {}, "非法 IP:\"junk\""},
           {{"10.0.0.0"}, {" 10.0.0.0 "}, {}, ""},
           {{"::/0"}, {}, {}, "默认路由形条目会绕过整个出口,已拒绝:\"::/0\""},
           {{" 128.0.0.0/1 "}, {}, {}, "默认路由形条目会绕过整个出口,已拒绝:\"128.0.0.0/1\""},
           {{"0.0.0.0"}, {}, {"0.0.0.0"}, ""},
           {{"1.2.3.4/40"}, {}, {}, "非法 CIDR:\"1.2.3.4/40\""},
           {{"1.2.3.999"}, {}, {}, "非法 IP:\"1.2.3.999\""},
           {{"::ffff:0.0.0.0/96"}, {}, {}, "默认路由形条目会绕过整个出口,已拒绝:\"::ffff:0.0.0.0/96\""},
           {{"::ffff:0.0.0.0/97"}, {}, {}, "默认路由形条目会绕过整个出口,已拒绝:\"::ffff:0.0.0.0/97\""},
           {{"::ffff:10.1.2.3/120", "::ffff:8.8.8.0/120"}, {"10.1.2.0/24"}, {"8.8.8.0/24"}, ""},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto r = ValidateExemptEntries(c.in, c.existing);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(SplitDNS, NormalizeThenValidate) {
  using R = protocol::SplitDNSRule;
  // The second and third rules would not pass validation; normalizing neither reports nor drops
  // them, so the length stays 3.
  auto norm = NormalizeSplitDNSRules({{" Corp.Local. ", " 10.0.0.53 "}, {"a..", ""}, {"ÄB.local", "x"}});
  ASSERT_EQ(norm.size(), 3u);
  EXPECT_EQ(norm[0].DomainSuffix, "corp.local");
  EXPECT_EQ(norm[0].DNSServerIP, "10.0.0.53");
  EXPECT_EQ(norm[1].DomainSuffix, "a.");  // only one trailing dot goes
  EXPECT_EQ(norm[2].DomainSuffix, "äb.local");
  // Shows the intended order, normalizing first and validating after: the same rule as typed has
  // spaces, capitals and a trailing dot, which the validator refuses.
  EXPECT_TRUE(ValidateSplitDNSRules({norm[0]}).has_value());
  EXPECT_TRUE(ValidateSplitDNSRules({}).has_value());

  struct Case {
    std::vector<R> rules;
    std::string err;
  };
  // The validator is called directly, so the rows show what it refuses without normalizing, such
  // as "Corp.local" and "corp.". "a..b" meets the double-dot test before the label walk and so
  // gets the "invalid suffix" text, not "empty label". Rule numbers start at 0, so the second rule
  // is reported as rule 1.
  for (const auto& c : std::vector<Case>{
           {{{"corp.local", "10.0.0.53"}, {"x-1.example", "::ffff:10.0.0.1"}}, ""},
           {{{"corp.local", "10.0.0.53"}, {"", "10.0.0.53"}}, "rule 1: empty domain suffix"},
           {{{" corp", "10.0.0.53"}}, "rule 0: suffix has surrounding whitespace"},
           {{{"a..b", "10.0.0.53"}}, "rule 0: invalid suffix \"a..b\" (no wildcard/slash/..)"},
           {{{"*.corp", "10.0.0.53"}}, "rule 0: invalid suffix \"*.corp\" (no wildcard/slash/..)"},
           {{{"a/b", "10.0.0.53"}}, "rule 0: invalid suffix \"a/b\" (no wildcard/slash/..)"},
           {{{"a b", "10.0.0.53"}}, "rule 0: invalid suffix \"a b\" (no wildcard/slash/..)"},
           {{{"-a.corp", "10.0.0.53"}}, "rule 0: label \"-a\" in \"-a.corp\" has leading/trailing hyphen"},
           {{{"a.corp-", "10.0.0.53"}}, "rule 0: label \"corp-\" in \"a.corp-\" has leading/trailing hyphen"},
           {{{".corp", "10.0.0.53"}}, "rule 0: empty label in \".corp\""},
           {{{"corp.", "10.0.0.53"}}, "rule 0: empty label in \"corp.\""},
           {{{"Corp.local", "10.0.0.53"}}, "rule 0: label \"Corp\" in \"Corp.local\" contains invalid character 'C'"},
           {{{"a_b.local", "10.0.0.53"}}, "rule 0: label \"a_b\" in \"a_b.local\" contains invalid character '_'"},
           {{{"äb.local", "10.0.0.53"}}, "rule 0: label \"äb\" in \"äb.local\" contains invalid character 'ä'"},
           {{{"corp.local", "fd00::53"}}, "rule 0: \"fd00::53\" is not an IPv4 DNS server"},
           {{{"corp.local", "dns.corp"}}, "rule 0: \"dns.corp\" is not an IPv4 DNS server"},
       }) {
    auto r = ValidateSplitDNSRules(c.rules);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(RoutesInOverlay, Cases) {
  auto r = RoutesInOverlay({"10.168.5.0/24", "10.0.0.0/8", "10.168.0.0/16", "192.168.0.0/24", "10.168.7.9/32",
                            "fd00::/64", "::ffff:10.168.9.0/120", "::ffff:10.0.0.0/104"},
                           "10.168.0.0/16");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, (Strings{"10.168.5.0/24", "10.168.0.0/16", "10.168.7.9/32", "::ffff:10.168.9.0/120"}));

  // With an IPv6 overlay, fd00:1::/64 shares the first 16 bits and stays; fd00::/8 is too wide,
  // and the IPv4 route is skipped without an error.
  auto six = RoutesInOverlay({"fd00:1::/64", "fd00::/8", "10.0.0.0/8"}, "fd00::/16");
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(*six, (Strings{"fd00:1::/64"}));

  // The overlay is parsed before the routes, so a bad one fails even with an empty list.
  auto badOverlay = RoutesInOverlay({}, "nope");
  ASSERT_FALSE(badOverlay.has_value());
  EXPECT_EQ(badOverlay.error().Text(), "iputil: bad overlay cidr \"nope\": invalid CIDR address: nope");
  // The first bad route ends the call: "also bad" is not mentioned, and the good route before it
  // is not returned.
  auto badRoute = RoutesInOverlay({"10.168.1.0/24", "x/8", "also bad"}, "10.168.0.0/16");
  ASSERT_FALSE(badRoute.has_value());
  EXPECT_EQ(badRoute.error().Text(), "iputil: bad route \"x/8\": invalid CIDR address: x/8");
}

}  // namespace
}  // namespace iputil
