// IP addresses, prefixes and host:port texts with the rules of Go's
// net/netip and net packages: the same accepted forms, the same printed
// forms and the same error texts, so that stored and displayed addresses
// match what agents and older records hold.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

class Prefix;

// An IPv4 or IPv6 address (IPv6 optionally with a zone), or the invalid
// zero value. An IPv4-mapped IPv6 address ("::ffff:1.2.3.4") is an IPv6
// address; Unmap turns it into the IPv4 address.
class Addr {
 public:
  // The invalid address (IsValid false, prints "invalid IP").
  Addr() = default;

  static Addr From4(const std::array<std::uint8_t, 4>& b);
  static Addr From16(const std::array<std::uint8_t, 16>& b);
  // The IPv4 address whose big-endian reading is v (10.0.0.1 = 0x0a000001).
  static Addr FromUint32(std::uint32_t v);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::Invalid; }
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const;
  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address
  // unchanged.
  Addr Unmap() const;

  // The zone of an IPv6 address ("" when none or for IPv4).
  const std::string& Zone() const { return zone_; }
  // The address with this zone (an empty zone removes it); IPv4 and the
  // invalid address are returned unchanged.
  Addr WithZone(std::string_view zone) const;

  // Classification as Go's netip: the IPv4-mapped form counts as its IPv4
  // address for loopback, private, link-local, multicast and global unicast.
  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  // 0.0.0.0 or :: (not their mapped or zoned forms).
  bool IsUnspecified() const;
  bool IsGlobalUnicast() const;

  // The four bytes of an IPv4 or IPv4-mapped address (zeros otherwise).
  std::array<std::uint8_t, 4> As4() const;
  // The sixteen bytes; IPv4 addresses in their mapped form.
  std::array<std::uint8_t, 16> As16() const { return b_; }
  // Big-endian reading of As4().
  std::uint32_t AsUint32() const;

  // The following / preceding address of the same family (zone kept), or
  // the invalid address past the end of the family's range.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of this address with `bits` bits, host bits cleared, zone
  // dropped. Fails for negative bits or more than the family has; the
  // invalid address gives the invalid prefix.
  Result<::base::Prefix> Prefix(int bits) const;

  // RFC 5952 text: dotted quad for IPv4; lower-case hex with the first
  // longest run of two or more zero groups as "::" for IPv6;
  // "::ffff:" plus a dotted quad for the mapped form; "%zone" appended;
  // "invalid IP" for the invalid address.
  std::string String() const;

  // Go's Addr.Compare: family first (invalid < IPv4 < IPv6), then the
  // address, then the zone.
  int Compare(const Addr& o) const;
  bool operator==(const Addr& o) const = default;
  std::strong_ordering operator<=>(const Addr& o) const { return Compare(o) <=> 0; }

 private:
  enum class Kind : std::uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::array<std::uint8_t, 16> b_{};  // IPv4 held as ::ffff:a.b.c.d
  std::string zone_;
};

// Parses an IPv4 address (four decimal octets, no leading zeros), an IPv6
// address in any RFC 4291 form (with an embedded IPv4 tail), optionally
// followed by "%zone". Errors read as Go's, e.g.
// `ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero`.
Result<Addr> ParseAddr(std::string_view s);
// ParseAddr for texts fixed in the program; a failure ends the process.
Addr MustParseAddr(std::string_view s);

// An address and a prefix length, or the invalid zero value. The address
// keeps its host bits until Masked.
class Prefix {
 public:
  Prefix() = default;

  ::base::Addr Addr() const { return addr_; }
  // The prefix length, -1 for the invalid prefix.
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The same prefix with the host bits of the address cleared.
  Prefix Masked() const;
  // Whether ip lies inside the prefix. Families must match (an IPv4
  // address is not inside a mapped IPv6 prefix); zoned addresses never are.
  bool Contains(const ::base::Addr& ip) const;
  // Whether the two prefixes share any address (same family only).
  bool Overlaps(const Prefix& o) const;
  // "addr/bits" (the address as given, not masked); "invalid Prefix".
  std::string String() const;

  bool operator==(const Prefix& o) const = default;

 private:
  friend Prefix PrefixFrom(const ::base::Addr& ip, int bits);
  ::base::Addr addr_;
  int bits_ = -1;
};

// The prefix of ip with `bits` bits, without masking and without the zone;
// the invalid prefix when bits is out of range for ip's family.
Prefix PrefixFrom(const Addr& ip, int bits);

// Parses "addr/bits" as Go's netip.ParsePrefix: the address by ParseAddr
// without zone, bits in decimal without sign or leading zeros, 0..32 for
// IPv4 and 0..128 for IPv6 (the mapped form included). The host bits are
// kept: "fd00:0:0:0::1/64" prints "fd00::1/64" and masks to "fd00::/64".
// Errors read as Go's, e.g. `netip.ParsePrefix("10.0.0.0"): no '/'`.
Result<Prefix> ParsePrefix(std::string_view s);
// ParsePrefix for texts fixed in the program; a failure ends the process.
Prefix MustParsePrefix(std::string_view s);

// A CIDR text read as Go's net.ParseCIDR reads it (the older net package
// form, which some stored texts and messages follow): the address without
// zone, "/", the decimal length (leading zeros allowed). A mapped IPv4
// address keeps a 128-bit mask and prints as IPv4 with the length within
// IPv4: "::ffff:10.1.2.3/120" prints "10.1.2.0/24".
struct CIDR {
  Addr IP;       // the address as written (the mapped form as its IPv4 address)
  Addr Network;  // host bits cleared (the mapped form as its IPv4 address)
  int Ones = 0;  // the length as written
  int Bits = 0;  // 32 for an IPv4 text, 128 for any IPv6 text (the mapped form too)
  // Go's IPNet.String: the network address, "/", the length (96 less for
  // a mapped network, which prints as IPv4).
  std::string String() const;
};
// Errors read "invalid CIDR address: <text>".
Result<CIDR> ParseCIDR(std::string_view s);

// Go's net.SplitHostPort: "host:port", "[v6]:port" or "[host%zone]:port".
// Errors read "address <text>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address", "... unexpected ']' in address". The port is not checked.
struct HostPort {
  std::string Host;
  std::string Port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: a host containing ":" is put in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);


}  // namespace base
