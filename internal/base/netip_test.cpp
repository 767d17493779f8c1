/*
 * Checks address, prefix, CIDR and host:port handling with tables of texts and expected results.
 * Most tests parse an input and compare the printed form, which exercises the parser and the
 * printer together; the refusal tables compare whole error texts, so rewording a message breaks
 * them. Later tests build their values with MustParseAddr and MustParsePrefix, and therefore rely
 * on the parsing checked in the earlier ones. The tests share no state and can run in any order.
 */
#include "internal/base/netip.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

// Parses each text, checks its printed form and family, then parses the printed form again.
TEST(ParseAddr, AcceptedFormsPrintCanonically) {
  struct Case {
    std::string in, out;
    bool is4, is4in6;
  };
  for (const auto& c : std::vector<Case>{
           {"10.168.0.1", "10.168.0.1", true, false},
           {"0.0.0.0", "0.0.0.0", true, false},
           {"255.255.255.255", "255.255.255.255", true, false},
           {"::", "::", false, false},
           {"::1", "::1", false, false},
           {"FD00:0:0:0:0:0:0:1", "fd00::1", false, false},
           {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1", false, false},  // first longest run
           {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::", false, false},                      // later run is longer
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false, false},                  // one zero group stays
           {"1::", "1::", false, false},
           {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false, true},
           {"::FFFF:0102:0304", "::ffff:1.2.3.4", false, true},
           {"::1.2.3.4", "::102:304", false, false},
           {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", false, false},
           {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false, false},
           {"fe80::1%eth0", "fe80::1%eth0", false, false},
           {"::ffff:1.2.3.4%en0", "::ffff:1.2.3.4%en0", false, true},
       }) {
    auto a = ParseAddr(c.in);
    // ASSERT leaves the test at once, which matters because the lines below dereference the
    // result. The message after << is evaluated on failure alone, when error() is there to read.
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(a->String(), c.out) << c.in;
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
    EXPECT_EQ(a->Is6(), !c.is4) << c.in;
    EXPECT_EQ(a->Is4In6(), c.is4in6) << c.in;
    // Printed text parses back to the same address.
    auto back = ParseAddr(a->String());
    ASSERT_TRUE(back.has_value()) << a->String();
    // Equality covers the family, the sixteen bytes and the zone, so a printer that dropped any of
    // them would fail here.
    EXPECT_EQ(*back, *a) << c.in;
  }
}

// Holds one input per refusal and the complete text expected for it.
TEST(ParseAddr, RefusedWithGoTexts) {
  struct Case {
    std::string in, err;
  };
  for (const auto& c : std::vector<Case>{
           {"010.1.1.1", R"(ParseAddr("010.1.1.1"): IPv4 field has octet with leading zero)"},
           {"1.2.3.04", R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
           {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
           {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
           {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
           {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
           {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
           {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
           {"", R"(ParseAddr(""): unable to parse IP)"},
           {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
           {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
           {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
           {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
           {"1:2", R"(ParseAddr("1:2"): address string too short)"},
           {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
           {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
           {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
           {"1:2:3:4::5:6:7:8",
            R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
           {"1:2:3:4:5:6:7:", R"(ParseAddr("1:2:3:4:5:6:7:"): colon must be followed by more characters (at ":"))"},
           {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
           {"1:2:3:1.2.3.4",
            R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
           {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
       }) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a.has_value()) << c.in << " parsed as " << a->String();
    // Compares the whole text, including the quoted rest after "at", which pins where the parser
    // stopped as well as why.
    EXPECT_EQ(a.error().Text(), c.err);
  }
}

TEST(Addr, MappedFormAndConversions) {
  Addr mapped = MustParseAddr("::ffff:10.168.3.7");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap().String(), "10.168.3.7");
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_NE(mapped, mapped.Unmap());  // distinct families
  // Octet by octet: 10 is 0a, 168 is a8, 3 is 03 and 7 is 07.
  EXPECT_EQ(mapped.AsUint32(), 0x0aa80307u);
  EXPECT_EQ(Addr::FromUint32(0x0aa80307u), mapped.Unmap());
  // The sixteen bytes agree although the two addresses compare unequal, because IPv4 is stored in
  // mapped form and the family is kept apart.
  EXPECT_EQ(Addr::From4({10, 168, 3, 7}).As16(), mapped.As16());
  // From16 yields IPv6 even for mapped bytes, so the round trip returns the mapped address and not
  // its IPv4 form.
  EXPECT_EQ(Addr::From16(mapped.As16()), mapped);
  EXPECT_EQ(MustParseAddr("fd00::1").As4(), (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_FALSE(Addr().IsValid());
}

// Runs six classifications on each address, so a row also states which of them must stay false.
TEST(Addr, Classification) {
  struct Case {
    std::string in;
    bool loopback, priv, linklocal, multicast, unspecified, global;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", true, false, false, false, false, false},
           {"127.255.0.9", true, false, false, false, false, false},
           {"::1", true, false, false, false, false, false},
           {"::ffff:127.0.0.1", true, false, false, false, false, false},
           {"10.1.2.3", false, true, false, false, false, true},
           {"172.16.0.1", false, true, false, false, false, true},
           {"172.32.0.1", false, false, false, false, false, true},
           {"192.168.1.1", false, true, false, false, false, true},
           {"fd5e::1", false, true, false, false, false, true},
           {"169.254.1.1", false, false, true, false, false, false},
           {"fe80::1", false, false, true, false, false, false},
           {"febf::1", false, false, true, false, false, false},
           {"::ffff:169.254.169.254", false, false, true, false, false, false},
           {"224.0.0.1", false, false, false, true, false, false},
           {"ff02::1", false, false, false, true, false, false},
           {"0.0.0.0", false, false, false, false, true, false},
           {"::", false, false, false, false, true, false},
           {"::ffff:0.0.0.0", false, false, false, false, false, false},
           {"255.255.255.255", false, false, false, false, false, false},
           {"8.8.8.8", false, false, false, false, false, true},
           {"2606:4700::1", false, false, false, false, false, true},
       }) {
    Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linklocal) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.in;
  }
  Addr zero;
  // The invalid address belongs to no class, not even the unspecified one, although its bytes are
  // zero.
  EXPECT_FALSE(zero.IsLoopback() || zero.IsPrivate() || zero.IsUnspecified() || zero.IsGlobalUnicast());
}

// Steps over carries, borrows and both ends of each family, then checks the ordering.
TEST(Addr, NextPrevAndOrder) {
  struct Case {
    std::string in, next, prev;
  };
  // "::ffff" is the low group ffff and not a mapped address, so adding one carries into the next
  // group and gives "::1:0". Stepping beyond either end of a family yields the invalid address
  // instead of wrapping or crossing to the other family. The zone survives both directions.
  for (const auto& c : std::vector<Case>{
           {"10.168.0.255", "10.168.1.0", "10.168.0.254"},
           {"255.255.255.255", "invalid IP", "255.255.255.254"},
           {"0.0.0.0", "0.0.0.1", "invalid IP"},
           {"::ffff", "::1:0", "::fffe"},
           {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
           {"::", "::1", "invalid IP"},
           {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
       }) {
    Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.Next().String(), c.next) << c.in;
    EXPECT_EQ(a.Prev().String(), c.prev) << c.in;
  }
  // Family first, then the bytes, then the zone.
  std::vector<std::string> ordered = {"1.2.3.4", "10.0.0.1", "255.255.255.255", "::", "::ffff:1.2.3.4",
                                      "fe80::1", "fe80::1%a", "fe80::1%b"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    Addr a = MustParseAddr(ordered[i]), b = MustParseAddr(ordered[i + 1]);
    EXPECT_LT(a, b) << ordered[i] << " < " << ordered[i + 1];
    // Compare is checked for exact -1 and 1, not merely for its sign.
    EXPECT_EQ(a.Compare(b), -1);
    EXPECT_EQ(b.Compare(a), 1);
  }
  // The invalid address has bit length 0, which sorts it before IPv4 with 32.
  EXPECT_LT(Addr(), MustParseAddr("0.0.0.0"));
}

// Checks that parsing keeps the host bits and that Masked alone clears them.
TEST(ParsePrefix, PrintsMasksAndReportsBits) {
  struct Case {
    std::string in, printed, masked;
    int bits;
  };
  // A length of 31 clears one bit, so 255 becomes 254. A length of 0 clears the whole address yet
  // the printed form keeps 10.1.2.3. For the mapped form the length counts from the start of the
  // 128 bits: 104 is 96 plus 8, which leaves the octet 10.
  for (const auto& c : std::vector<Case>{
           {"fd00:0:0:0::1/64", "fd00::1/64", "fd00::/64", 64},
           {"10.168.0.0/16", "10.168.0.0/16", "10.168.0.0/16", 16},
           {"192.168.1.7/24", "192.168.1.7/24", "192.168.1.0/24", 24},
           {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0", 0},
           {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32", 32},
           {"10.1.2.255/31", "10.1.2.255/31", "10.1.2.254/31", 31},
           {"fd5e:9a2c:4b71:1:ffff::/48", "fd5e:9a2c:4b71:1:ffff::/48", "fd5e:9a2c:4b71::/48", 48},
           {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", 104},
           {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128", 128},
           {"128.0.0.0/1", "128.0.0.0/1", "128.0.0.0/1", 1},
       }) {
    auto p = ParsePrefix(c.in);
    ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.printed);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(p->Bits(), c.bits);
    EXPECT_TRUE(p->IsValid());
  }
}

TEST(ParsePrefix, RefusedWithGoTexts) {
  struct Case {
    std::string in, err;
  };
  // 33 is a proper number and fails the range check, while the twenty-digit one does not fit 64
  // bits and is reported as bad bits. "08" and "+8" fail on their first character, "8 " on its
  // last. In "fe80::1%eth0/64" the zone parses well and is refused afterwards by the prefix code.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
           {"10.0.0.0/33", R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
           {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
           {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
           {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
           {"10.0.0.0/-1", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
           {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
           {"10.0.0.0/8 ", R"(netip.ParsePrefix("10.0.0.0/8 "): bad bits after slash: "8 ")"},
           {"10.0.0.0/99999999999999999999",
            R"(netip.ParsePrefix("10.0.0.0/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
           {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
           {"010.0.0.0/8",
            R"(netip.ParsePrefix("010.0.0.0/8"): ParseAddr("010.0.0.0"): IPv4 field has octet with leading zero)"},
           {"a/b/8", R"(netip.ParsePrefix("a/b/8"): ParseAddr("a/b"): unable to parse IP)"},
       }) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

TEST(Prefix, ContainsAndOverlaps) {
  Prefix overlay = MustParsePrefix("10.168.0.0/16");
  struct ContainsCase {
    std::string addr;
    bool in;
  };
  for (const auto& c : std::vector<ContainsCase>{{"10.168.0.0", true},
                                                 {"10.168.255.255", true},
                                                 {"10.169.0.1", false},
                                                 {"::ffff:10.168.0.1", false},  // other family
                                                 {"fd00::1", false}}) {
    EXPECT_EQ(overlay.Contains(MustParseAddr(c.addr)), c.in) << c.addr;
  }
  // Host bits of the prefix's own address do not matter.
  EXPECT_TRUE(MustParsePrefix("10.168.9.9/16").Contains(MustParseAddr("10.168.0.1")));
  EXPECT_TRUE(MustParsePrefix("fd00::/64").Contains(MustParseAddr("fd00::abcd")));
  // The address bits do match fe80::/10; the zone alone makes the answer false.
  EXPECT_FALSE(MustParsePrefix("fe80::/10").Contains(MustParseAddr("fe80::1%eth0")));
  EXPECT_FALSE(Prefix().Contains(MustParseAddr("10.0.0.1")));

  struct OverlapCase {
    std::string a, b;
    bool overlap;
  };
  for (const auto& c : std::vector<OverlapCase>{{"10.0.0.0/8", "10.168.0.0/16", true},
                                                {"10.168.0.0/16", "10.0.0.0/8", true},
                                                {"10.168.0.0/16", "10.169.0.0/16", false},
                                                {"0.0.0.0/0", "192.168.0.0/24", true},
                                                {"::/0", "10.0.0.0/8", false},
                                                {"fd00::/8", "fd5e:9a2c::/32", true},
                                                {"fd00::/16", "fe80::/10", false}}) {
    EXPECT_EQ(MustParsePrefix(c.a).Overlaps(MustParsePrefix(c.b)), c.overlap) << c.a << " " << c.b;
  }
}

// Sets PrefixFrom, which keeps host bits and answers bad input with the invalid prefix, beside
// Addr::Prefix, which masks and reports an error.
TEST(Prefix, FromAddressAndBits) {
  Addr a = MustParseAddr("fe80::1%eth0");
  EXPECT_EQ(PrefixFrom(a, 64).String(), "fe80::1/64");  // zone dropped, host bits kept
  EXPECT_FALSE(PrefixFrom(a, 129).IsValid());
  EXPECT_FALSE(PrefixFrom(MustParseAddr("1.2.3.4"), 33).IsValid());
  // Length 0 equals the bit length of the invalid address, so the range check would accept it; the
  // validity check is what refuses.
  EXPECT_EQ(PrefixFrom(Addr(), 0).String(), "invalid Prefix");
  EXPECT_TRUE(PrefixFrom(MustParseAddr("1.2.3.4"), 32).IsSingleIP());

  auto p = MustParseAddr("10.168.3.7").Prefix(16);
  ASSERT_TRUE(p.has_value());
  // Unlike PrefixFrom, this call clears the host bits 3.7.
  EXPECT_EQ(p->String(), "10.168.0.0/16");
  EXPECT_EQ(MustParseAddr("10.168.3.7").Prefix(33).error().Text(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(MustParseAddr("::1").Prefix(129).error().Text(), "prefix length 129 too large for IPv6");
  EXPECT_EQ(MustParseAddr("::1").Prefix(-1).error().Text(), "negative Prefix bits");
}

TEST(ParseCIDR, OlderNetForm) {
  struct Case {
    std::string in, ip, net;
    int ones, bits;
  };
  // The mapped rows subtract 96 for printing: 120 gives 24, 96 gives 0 and 128 gives 32. With
  // "/64" the mask wipes out the FF FF marker, so the network is the IPv6 "::" and keeps its 64,
  // while the address is still reported as IPv4.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.5/24", "10.0.0.5", "10.0.0.0/24", 24, 32},
           {"10.0.0.5/024", "10.0.0.5", "10.0.0.0/24", 24, 32},  // leading zeros pass here
           {"fd00:0:0:0::1/64", "fd00::1", "fd00::/64", 64, 128},
           // A mapped network prints as IPv4 with its IPv4 length.
           {"::ffff:10.168.5.1/120", "10.168.5.1", "10.168.5.0/24", 120, 128},
           {"::ffff:0.0.0.0/96", "0.0.0.0", "0.0.0.0/0", 96, 128},
           {"::ffff:10.1.2.3/128", "10.1.2.3", "10.1.2.3/32", 128, 128},
           {"::ffff:10.168.5.1/64", "10.168.5.1", "::/64", 64, 128},
           {"0.0.0.0/0", "0.0.0.0", "0.0.0.0/0", 0, 32},
       }) {
    auto r = ParseCIDR(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->IP.String(), c.ip) << c.in;
    EXPECT_EQ(r->String(), c.net) << c.in;
    EXPECT_EQ(r->Ones, c.ones) << c.in;
    // Bits follows the written form: mapped texts report 128 even though their address prints as
    // IPv4.
    EXPECT_EQ(r->Bits, c.bits) << c.in;
  }
  // The loop variable is a std::string so that it can be joined to the expected text. Whatever
  // went wrong, the message is the same, in contrast to ParsePrefix with its separate reasons.
  for (const std::string bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.0/-1",
                                "fe80::1%eth0/64", "010.0.0.0/8", "10.0.0.0/ 8", "::/129", "x/8"}) {
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid CIDR address: " + bad);
  }
}

// Splits each text and, where that succeeds, joins the parts again.
TEST(SplitHostPort, GoForms) {
  struct Case {
    // An empty err marks a row that must succeed; host and port are not looked at in the failing
    // rows.
    std::string in, host, port, err;
  };
  // "[::1]" has colons inside its brackets but none after them, so it lacks a port.
  // "2606:4700::1:51820" cannot be split without brackets, because the last colon might belong to
  // the address. "a[b]:80" contains both stray brackets and reports '[' because that search runs
  // first.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:5555", "127.0.0.1", "5555", ""},
           {"[::1]:443", "::1", "443", ""},
           {"[fe80::1%eth0]:51820", "fe80::1%eth0", "51820", ""},
           {"example.com:80", "example.com", "80", ""},
           {":8080", "", "8080", ""},
           {"host:", "host", "", ""},
           {"[::1]:", "::1", "", ""},
           {"host:port", "host", "port", ""},  // the port is not checked
           {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
           {"::1", "", "", "address ::1: too many colons in address"},
           {"2606:4700::1:51820", "", "", "address 2606:4700::1:51820: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
           {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
           {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
           {"", "", "", "missing port in address"},  // Go leaves out an empty address
       }) {
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().Text();
      EXPECT_EQ(hp->Host, c.host) << c.in;
      EXPECT_EQ(hp->Port, c.port) << c.in;
      // The round trip holds for these rows because their bracketed hosts contain a colon. A text
      // such as "[host]:80" would come back without brackets.
      EXPECT_EQ(JoinHostPort(hp->Host, hp->Port), c.in) << c.in;
    } else {
      ASSERT_FALSE(hp.has_value()) << c.in;
      EXPECT_EQ(hp.error().Text(), c.err);
    }
  }
  // The colons in the host bring the brackets; the name in the next check has none and stays bare.
  EXPECT_EQ(JoinHostPort("2001:db8::7", "8443"), "[2001:db8::7]:8443");
  EXPECT_EQ(JoinHostPort("relay.example", "443"), "relay.example:443");
}


}  // namespace
}  // namespace base
