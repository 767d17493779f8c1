/*
 * Pins the gateway's label, target, root-domain and word checks, the generated site text and the
 * status JSON to exact results. The label and target tests run tables in which an empty expected
 * error means that the input must pass. The generator tests compare whole sites byte for byte with
 * golden texts and look at which services land in Rejected. Generate reads the root domain from
 * the environment and the status time is written in the local zone, so those tests hold a scope
 * object for the setting while they call the code.
 */
#include "internal/gateway/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/gateway/testutil_test.h"

namespace gateway {
namespace {

using testing::resolved;
using testing::RootDomainScope;

// Covers the three refusals of ValidateLabel (charset, punycode prefix, reserved name) with their
// exact messages, and lengths 63 and 64 on both sides of the limit.
TEST(ValidateLabel, CasesAndMessages) {
  struct Case {
    std::string label;
    std::string err;  // "" passes
  };
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  for (const auto& c : std::vector<Case>{
           {"a", ""},
           {l63, ""},
           {"wwww", ""},
           {"a-1", ""},
           {l64, "label \"" + l64 + "\" does not match allowed charset"},
           {"", "label \"\" does not match allowed charset"},
           {"-a", "label \"-a\" does not match allowed charset"},
           {"a-", "label \"a-\" does not match allowed charset"},
           {"A1", "label \"A1\" does not match allowed charset"},
           {"a_b", "label \"a_b\" does not match allowed charset"},
           {"a.b", "label \"a.b\" does not match allowed charset"},
           {"ab\n", "label \"ab\\n\" does not match allowed charset"},
           {"a b", "label \"a b\" does not match allowed charset"},
           {"xn--abc", "label \"xn--abc\": punycode prefix not allowed"},
           {"www", "label \"www\" is reserved"},
           {"home", "label \"home\" is reserved"},
           {"ui", "label \"ui\" is reserved"},
       }) {
    auto r = ValidateLabel(c.label);
    if (c.err.empty()) {
      // The text after << is built only when the assertion fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().Text();
    } else {
      // ASSERT ends the test here if the label passed, since the next line needs an error to read.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// The row with port 0 and scheme "ftp" expects the port message, which fixes the order of those
// checks. Mapped addresses appear on the target side and on the self side, as the comparison
// unmaps both.
TEST(ValidateTarget, CasesInOrder) {
  struct Case {
    std::string self, vip;
    std::int64_t port;
    std::string scheme, err;
  };
  // This address lies inside the target range, so using it as a target gets past the range check
  // and reaches the self check.
  const std::string self = "10.168.0.1";
  for (const auto& c : std::vector<Case>{
           {self, "10.168.1.2", 1, "http", ""},
           {self, "10.168.1.2", 65535, "https_insecure", ""},
           {self, "10.168.0.255", 80, "http", ""},
           {self, "10.168.255.0", 80, "http", ""},
           {self, "::ffff:10.168.1.2", 80, "http", ""},
           {"fd00::1", "10.168.1.2", 80, "http", ""},
           {"", "10.168.1.2", 80, "http",
            "coord 自身 VIP 未配置或非法(--server-vip=\"\"),拒绝校验网关目标"},
           {"10.168.0.x", "10.168.1.2", 80, "http",
            "coord 自身 VIP 未配置或非法(--server-vip=\"10.168.0.x\"),拒绝校验网关目标"},
           {self, "10.168.1.2", 0, "http", "port 0 out of range"},
           {self, "10.168.1.2", 65536, "http", "port 65536 out of range"},
           // The port is checked before the scheme.
           {self, "10.168.1.2", 0, "ftp", "port 0 out of range"},
           {self, "10.168.1.2", 80, "https", "scheme \"https\" not allowed"},
           {self, "fd00::1", 80, "http", "vip \"fd00::1\" is not an IPv4 address"},
           {self, "", 80, "http", "vip \"\" is not an IPv4 address"},
           {self, "10.168.1.02", 80, "http", "vip \"10.168.1.02\" is not an IPv4 address"},
           {self, "10.169.0.1", 80, "http", "vip \"10.169.0.1\" outside overlay CIDR"},
           {self, "10.168.0.1", 80, "http", "vip \"10.168.0.1\" is coord self, forbidden"},
           {self, "::ffff:10.168.0.1", 80, "http", "vip \"::ffff:10.168.0.1\" is coord self, forbidden"},
           {"::ffff:10.168.0.1", "10.168.0.1", 80, "http", "vip \"10.168.0.1\" is coord self, forbidden"},
           {self, "10.168.0.0", 80, "http", "vip \"10.168.0.0\" is a network address"},
           {self, "10.168.255.255", 80, "http", "vip \"10.168.255.255\" is a broadcast address"},
       }) {
    auto r = ValidateTarget(c.self, c.vip, c.port, c.scheme);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.vip << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.vip;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ValidateRootDomain, AcceptsDomainNamesOnly) {
  for (const std::string ok : {"gw.example.test", "example", "a-1.b2.c"}) {
    EXPECT_TRUE(ValidateRootDomain(ok).has_value()) << ok;
  }
  // The row of 254 letters breaks two limits at once, 253 for the whole name and 63 for a label.
  // "gw.example.test {" stands for text that would open a block of its own in the route file.
  for (const auto& bad : std::vector<std::string>{"", ".example", "example.", "a..b", "Example.test", "gw.example.test {",
                                "gw example", "gw.example.test\n", std::string(254, 'a')}) {
    EXPECT_FALSE(ValidateRootDomain(bad).has_value()) << bad;
  }
}

TEST(RouteWordOK, OneWordOfTheRouteFileOnly) {
  for (const std::string ok : {"s3cret", "Zm9v+YmFy/cXV4=", "a-b_c.d~e!$%&*()", "127.0.0.1:8099", "[::1]:8099",
                               "it's"}) {
    EXPECT_TRUE(RouteWordOK(ok)) << ok;
  }
  // The explicit length 4 keeps the zero byte in the string, which would otherwise end after
  // "nul". The last two rows hold UTF-8 bytes above 0x7f, which are refused whether char is signed
  // or not.
  for (const auto& bad : std::vector<std::string>{
           "", "s3cret value", "s3cret\tvalue", "s3cret\n}\nevil.example {", "s3cret\r", "{env.COORD_SECRET}",
           "a}", "\"quoted\"", "`raw`", "#comment", "a#b", "back\\slash", std::string("nul\0", 4), "del\x7f",
           "caf\xc3\xa9", "nbsp\xc2\xa0"}) {
    EXPECT_FALSE(RouteWordOK(bad)) << base::Quote(bad);
  }
}

// Two sites byte for byte: a members-only plain-HTTP site (the gateway's own
// callback path, then forward_auth before the proxy) and a passthrough site over
// HTTPS that skips certificate checks.
constexpr std::string_view kWikiSite =
    "wiki.gw.example.test {\n"
    "\t@gwcb path /gw/callback\n"
    "\thandle @gwcb {\n"
    "\t\treverse_proxy https://127.0.0.1:8444 {\n"
    "\t\t\ttransport http {\n"
    "\t\t\t\ttls_insecure_skip_verify\n"
    "\t\t\t}\n"
    "\t\t\theader_up Host {http.request.host}\n"
    "\t\t\theader_up X-Forwarded-For {remote_host}\n"
    "\t\t}\n"
    "\t}\n"
    "\thandle {\n"
    "\t\tforward_auth 127.0.0.1:9444 {\n"
    "\t\t\turi /gw/auth\n"
    "\t\t\theader_up X-Gw-Service-Host {http.request.host}\n"
    "\t\t\theader_up X-Gw-Proxy-Secret s3cret\n"
    "\t\t\tcopy_headers Set-Cookie\n"
    "\t\t}\n"
    "\t\treverse_proxy http://10.168.1.2:8080 {\n"
    "\t\t\theader_up X-Forwarded-For {remote_host}\n"
    "\t\t\theader_down Set-Cookie \"^(__Host-)?velta_gw.*$\" \"\"\n"
    "\t\t}\n"
    "\t}\n"
    "}\n"
    "\n";
// Nothing wraps the proxy in a passthrough site, so its lines sit one tab further left than in the
// wiki site. The transport block comes from the https_insecure scheme.
constexpr std::string_view kBlogSite =
    "blog.gw.example.test {\n"
    "\treverse_proxy https://10.168.1.3:8443 {\n"
    "\t\theader_up X-Forwarded-For {remote_host}\n"
    "\t\theader_down Set-Cookie \"^(__Host-)?velta_gw.*$\" \"\"\n"
    "\t\ttransport http {\n"
    "\t\t\ttls_insecure_skip_verify\n"
    "\t\t}\n"
    "\t}\n"
    "}\n"
    "\n";

// Generate keeps the order it is given and does not sort. Each site ends in a blank line, so the
// two goldens can simply be joined.
TEST(Generate, WikiAndBlogGoldens) {
  RootDomainScope root("gw.example.test");
  // The listing comes by subdomain: blog before wiki.
  auto g = Generate({resolved("blog", "10.168.1.3", 8443, "https_insecure", "passthrough"),
                     resolved("wiki", "10.168.1.2", 8080, "http", "members")},
                    "127.0.0.1:9444", "s3cret", "10.168.0.1");
  EXPECT_EQ(g.Text, std::string(kBlogSite) + std::string(kWikiSite));
  EXPECT_TRUE(g.Rejected.empty());
}

// Scheme and auth mode work independently: in a members site too, https_insecure changes just the
// target's proxy block. The mapped address must be printed as 10.168.1.2.
TEST(Generate, InsecureMembersSiteAndMappedTarget) {
  RootDomainScope root("gw.example.test");
  auto g = Generate({resolved("wiki", "::ffff:10.168.1.2", 8080, "https_insecure", "members")}, "127.0.0.1:9444",
                    "s3cret", "10.168.0.1");
  std::string want(kWikiSite);
  const std::string plain =
      "\t\treverse_proxy http://10.168.1.2:8080 {\n"
      "\t\t\theader_up X-Forwarded-For {remote_host}\n"
      "\t\t\theader_down Set-Cookie \"^(__Host-)?velta_gw.*$\" \"\"\n";
  const std::string insecure =
      "\t\treverse_proxy https://10.168.1.2:8080 {\n"
      "\t\t\theader_up X-Forwarded-For {remote_host}\n"
      "\t\t\theader_down Set-Cookie \"^(__Host-)?velta_gw.*$\" \"\"\n"
      "\t\t\ttransport http {\n"
      "\t\t\t\ttls_insecure_skip_verify\n"
      "\t\t\t}\n";
  auto at = want.find(plain);
  // Without this stop, replace() would throw on npos if the golden and the plain lines drifted
  // apart.
  ASSERT_NE(at, std::string::npos);
  want.replace(at, plain.size(), insecure);
  EXPECT_EQ(g.Text, want);
}

// The refused services fail different checks: label charset, auth mode, self address and reserved
// label. The one good service sits among them and must still be published.
TEST(Generate, RejectsAndSkips) {
  RootDomainScope root("gw.example.test");
  auto off = resolved("off", "10.168.1.9", 80, "http", "members");
  off.Service.Enabled = false;
  auto g = Generate({resolved("a_b", "10.168.1.2", 80, "http", "members"),
                     resolved("basic", "10.168.1.2", 80, "http", "basic"), off,
                     resolved("self", "10.168.0.1", 80, "http", "passthrough"),
                     resolved("ok", "10.168.1.4", 80, "http", "passthrough"),
                     resolved("www", "10.168.1.2", 80, "http", "members")},
                    "127.0.0.1:9444", "s3cret", "10.168.0.1");
  EXPECT_EQ(g.Text.find("ok.gw.example.test {\n"), 0u) << g.Text;
  EXPECT_EQ(g.Text.find("off."), std::string::npos);
  // The list follows the input order, and "off" is missing from it because Generate skips disabled
  // services before the checks.
  EXPECT_EQ(g.Rejected, (std::vector<Rejected>{{"a_b", "label \"a_b\" does not match allowed charset"},
                                               {"basic", "auth_mode \"basic\" not allowed"},
                                               {"self", "vip \"10.168.0.1\" is coord self, forbidden"},
                                               {"www", "label \"www\" is reserved"}}));
}

TEST(Generate, NothingEnabledOrMalformedSelf) {
  RootDomainScope root("gw.example.test");
  auto off = resolved("wiki", "10.168.1.2", 80, "http", "members");
  off.Service.Enabled = false;
  auto none = Generate({off}, "127.0.0.1:9444", "s", "10.168.0.1");
  EXPECT_EQ(none.Text, "");
  EXPECT_TRUE(none.Rejected.empty());

  // A self address that does not parse stops no run as a whole: the services are refused one by
  // one, so the text stays empty and the reason stands in Rejected.
  auto bad = Generate({resolved("wiki", "10.168.1.2", 80, "http", "members")}, "127.0.0.1:9444", "s", "");
  EXPECT_EQ(bad.Text, "");
  ASSERT_EQ(bad.Rejected.size(), 1u);
  EXPECT_EQ(bad.Rejected[0].Reason, "coord 自身 VIP 未配置或非法(--server-vip=\"\"),拒绝校验网关目标");
}

TEST(Status, IndentedJSON) {
  // The expected times end in "Z", so the zone is fixed to UTC whatever the machine uses.
  testing::TZScope utc("UTC");
  // The 500'000'000 ns print as ".5" once the trailing zeros are gone; the second status below
  // falls on a whole second and prints no fraction.
  Status ok{.Seq = 1, .TS = base::Time::Unix(1'800'000'000, 500'000'000), .Result = "ok", .Rejected = {}};
  EXPECT_EQ(encodeStatus(ok),
            "{\n"
            "  \"Seq\": 1,\n"
            "  \"TS\": \"2027-01-15T08:00:00.5Z\",\n"
            "  \"Result\": \"ok\",\n"
            "  \"Rejected\": null\n"
            "}");
  Status bad{.Seq = 7,
             .TS = base::Time::Unix(1'800'000'000),
             .Result = "validate_failed",
             .Rejected = {{"a<b", "label \"a<b\" & more"}, {"www", "label \"www\" is reserved"}}};
  EXPECT_EQ(encodeStatus(bad),
            "{\n"
            "  \"Seq\": 7,\n"
            "  \"TS\": \"2027-01-15T08:00:00Z\",\n"
            "  \"Result\": \"validate_failed\",\n"
            "  \"Rejected\": [\n"
            "    {\n"
            "      \"Subdomain\": \"a\\u003cb\",\n"
            "      \"Reason\": \"label \\\"a\\u003cb\\\" \\u0026 more\"\n"
            "    },\n"
            "    {\n"
            "      \"Subdomain\": \"www\",\n"
            "      \"Reason\": \"label \\\"www\\\" is reserved\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Both calls take the same second, 08:00 in UTC: +8 h gives 16:00 and -5 h gives 03:00. The 120 ns
// keep their leading zeros as ".00000012".
TEST(Status, LocalTimeCarriesItsOffset) {
  testing::TZScope tz("Asia/Shanghai");
  EXPECT_EQ(formatLocalRFC3339Nano(base::Time::Unix(1'800'000'000, 120)), "2027-01-15T16:00:00.00000012+08:00");
  testing::TZScope ny("America/New_York");
  EXPECT_EQ(formatLocalRFC3339Nano(base::Time::Unix(1'800'000'000)), "2027-01-15T03:00:00-05:00");
}

}  // namespace
}  // namespace gateway
