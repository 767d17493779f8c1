// Parsing and printing IP addresses, prefixes and host:port texts the way
// Go's net/netip and net do, errors worded alike.
#include "internal/base/netip.h"

#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace base {



namespace {

using ::base::Quote;

// `at` is the unread rest of the input at the point of failure; when it is empty the "(at ...)"
// part is left out, as for errors that concern the whole text.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text.append(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error(std::move(text));
}

Error prefixError(std::string_view in, std::string_view msg) {
  return Error("netip.ParsePrefix(" + Quote(in) + "): " + std::string(msg));
}

// The four octets of in[off, end) into out; `in` names the whole input in
// errors.
std::optional<Error> parseIPv4Fields(std::string_view in, std::size_t off, std::size_t end,
                                     std::uint8_t* out) {
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  std::string_view s = in.substr(off, end - off);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refuses the second digit after a zero, so "0" passes and "04" or "00" does not.
      if (dig_len == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checked after each digit, so val stays below 2560 and cannot overflow however long the
      // field is.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a leading dot, a trailing dot and two dots in a row. Because a trailing dot fails
      // here, the octet stored after the loop has at least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return addrError(in, "IPv4 address too short");
  out[3] = static_cast<std::uint8_t>(val);
  return std::nullopt;
}

Result<Addr> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> f{};
  if (auto err = parseIPv4Fields(s, 0, s.size(), f.data())) return Fail(*err);
  return Addr::From4(f);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes per group, and remembers in `ellipsis` the byte index where
// "::" stood. The gap is opened after the loop, when the number of bytes that follow it is known.
// The zone is cut off first, at the first '%', so its characters are not read as groups.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // A bare "::" must return here, since the loop below demands a digit at the start of a group.
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      // off is 4 at the fifth digit of a group, so "12345" fails even though shorter groups need
      // no padding.
      if (off > 3) return Fail(addrError(in, "each group must have 4 or less digits", s));
      if (acc > 0xFFFF) return Fail(addrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) return Fail(addrError(in, "each colon-separated field must have at least one digit", s));

    // A dot means the digits just read as hex were really the first decimal octet. acc is thrown
    // away and the text is read again from the start of this group.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted tail must follow exactly six groups, which fill 12 bytes. With
      // "::" fewer groups may precede it, and the next check then guards the end of the array.
      if (ellipsis < 0 && i != 12) {
        return Fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return Fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(*err);
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(addrError(in, "unexpected character, want colon", s));
    // A single trailing colon is refused here, which also makes the s[0] test after the colon is
    // removed valid.
    if (s.size() == 1) return Fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return Fail(addrError(in, "trailing garbage after address", s));

  if (i < 16) {
    if (ellipsis < 0) return Fail(addrError(in, "address string too short"));
    // Moves the bytes after "::" to the end and zeros the gap. For "1::2" i is 4, ellipsis 2 and n
    // 12: bytes 2 and 3 go to 14 and 15, then bytes 2 to 13 become zero. Copying from the back
    // keeps overlapping bytes from being overwritten before they are read.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(addrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(zone);
}

std::uint16_t group(const std::array<std::uint8_t, 16>& b, int i) {
  return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
}

void appendV4(std::string& out, const std::uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Clears every bit of b past the first `bits`.
void maskBytes(std::array<std::uint8_t, 16>& b, int first_byte, int bits) {
  // Bit 0 is the top bit of b[first_byte], so IPv4 callers pass 12 and count from their first
  // octet. Bytes before first_byte are untouched, which keeps the mapped marker of an IPv4
  // address.
  for (int k = 0; k < 16 - first_byte; ++k) {
    int bit_start = k * 8;
    std::uint8_t& byte = b[first_byte + k];
    if (bits >= bit_start + 8) continue;
    if (bits <= bit_start) {
      byte = 0;
    } else {
      // Here 1 to 7 bits of the byte survive. For 31 IPv4 bits the last octet has bit_start 24,
      // the shift is 1 and the mask 0xFE, so 255 becomes 254.
      byte &= static_cast<std::uint8_t>(0xFF << (8 - (bits - bit_start)));
    }
  }
}

}  // namespace

Addr Addr::From4(const std::array<std::uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::V4;
  // The FF FF marker gives an IPv4 address the same sixteen bytes as its mapped form, so As16 can
  // return them directly. kind_ alone tells the two apart.
  a.b_[10] = 0xFF;
  a.b_[11] = 0xFF;
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  return a;
}

Addr Addr::From16(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.b_ = b;
  return a;
}

Addr Addr::FromUint32(std::uint32_t v) {
  return From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::V4: return 32;
    case Kind::V6: return 128;
    default: return 0;
  }
}

bool Addr::Is4In6() const {
  if (kind_ != Kind::V6) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

// The result is built afresh by From4, so a zone on the mapped address is lost.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

Addr Addr::WithZone(std::string_view zone) const {
  if (kind_ != Kind::V6) return *this;
  Addr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

// Compares bytes rather than whole addresses, so a zone does not matter. The invalid address is
// neither Is4 nor Is6 after Unmap and gives false, here and in the other range tests.
bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 127;
  if (ip.Is6()) return ip.b_ == IPv6Loopback().b_;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    const std::uint8_t* v = ip.b_.data() + 12;
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xF0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  if (ip.Is6()) return (ip.b_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[12] == 169 && ip.b_[13] == 254;
  // A /10 test on the first group: 0xFEBF & 0xFFC0 is 0xFE80 and matches, 0xFEC0 does not.
  if (ip.Is6()) return (group(ip.b_, 0) & 0xFFC0) == 0xFE80;
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return (ip.b_[12] & 0xF0) == 0xE0;
  if (ip.Is6()) return ip.b_[0] == 0xFF;
  return false;
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

std::array<std::uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {b_[12], b_[13], b_[14], b_[15]};
}

std::uint32_t Addr::AsUint32() const {
  auto b = As4();
  // The octets are widened first because shifting a promoted int by 24 could reach its sign bit.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++a.b_[i] != 0) return a;
  }
  return {};  // wrapped past the last address of the family
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  Addr a = *this;
  int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    // Tests the value before the decrement: a zero byte turns into 255 and borrows from the byte
    // to its left.
    if (a.b_[i]-- != 0) return a;
  }
  return {};
}

Result<Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return Fail(std::string("negative Prefix bits"));
  // Inside this method the plain name Prefix means the method, so the type needs its namespace.
  // The negative check comes first, so even the invalid address fails for -1.
  if (!IsValid()) return ::base::Prefix{};
  if (bits > BitLen()) {
    return Fail(fmt::format("prefix length {} too large for {}", bits, Is4() ? "IPv4" : "IPv6"));
  }
  Addr a = WithZone("");
  maskBytes(a.b_, Is4() ? 12 : 0, bits);
  return PrefixFrom(a, bits);
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    appendV4(out, b_.data() + 12);
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendV4(out, b_.data() + 12);
  } else {
    // The first longest run of at least two zero groups becomes "::".
    int zero_start = -1, zero_end = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(b_, j) == 0) ++j;
      // The strict comparison keeps the earlier of two equal runs. In "2001:db8:0:0:1:0:0:0" the
      // run at group 2 has length 2 and is replaced by the run of 3 at group 5.
      if (int l = j - i; l >= 2 && l > zero_end - zero_start) {
        zero_start = i;
        zero_end = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        // Jumps past the run and prints the next group at once, because "::" already separates it.
        // A run that reaches group 8 ends the text.
        i = zero_end;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      fmt::format_to(std::back_inserter(out), "{:x}", group(b_, i));
    }
  }
  if (!zone_.empty()) out.append("%").append(zone_);
  return out;
}

int Addr::Compare(const Addr& o) const {
  if (int f1 = BitLen(), f2 = o.BitLen(); f1 != f2) return f1 < f2 ? -1 : 1;
  // The bytes are big-endian, so memcmp order is numeric order.
  if (int c = std::memcmp(b_.data(), o.b_.data(), b_.size()); c != 0) return c < 0 ? -1 : 1;
  if (zone_ != o.zone_) return zone_ < o.zone_ ? -1 : 1;
  return 0;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return parseIPv4(s);
      case ':': return parseIPv6(s);
      case '%': return Fail(addrError(s, "missing IPv6 address"));
      default: break;
    }
  }
  return Fail(addrError(s, "unable to parse IP"));
}

Addr MustParseAddr(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a) Fatal(a.error().Text());
  return *a;
}

// Sets bits_ after checking it against the family, so a valid prefix has a length that
// Addr::Prefix accepts. Dropping the zone lets Contains and Overlaps compare addresses with plain
// equality.
Prefix PrefixFrom(const Addr& ip, int bits) {
  Prefix p;
  if (!ip.IsValid() || bits < 0 || bits > ip.BitLen()) return p;
  p.addr_ = ip.WithZone("");
  p.bits_ = bits;
  return p;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto m = addr_.Prefix(bits_);
  return m ? *m : Prefix{};
}

bool Prefix::Contains(const ::base::Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty() || !ip.IsValid()) return false;
  if (addr_.BitLen() != ip.BitLen()) return false;
  auto m = ip.Prefix(bits_);
  return m && m->addr_ == Masked().addr_;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int min_bits = std::min(bits_, o.bits_);
  if (min_bits == 0) return true;
  auto a = addr_.Prefix(min_bits);
  auto b = o.addr_.Prefix(min_bits);
  return a && b && a->addr_ == b->addr_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  // Splits at the last slash, so "a/b/8" reports "a/b" as the bad address. The address error is
  // nested inside the prefix error.
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(prefixError(s, "no '/'"));
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return Fail(prefixError(s, ip.error().Text()));
  if (ip->Is6() && !ip->Zone().empty()) return Fail(prefixError(s, "IPv6 zones cannot be present in a prefix"));

  std::string_view bits_str = s.substr(slash + 1);
  auto bad_bits = [&] { return Fail(prefixError(s, "bad bits after slash: " + Quote(bits_str))); };
  // Decimal digits only: no sign, no leading zeros, within 64 bits.
  if (bits_str.empty() || (bits_str.size() > 1 && (bits_str[0] < '1' || bits_str[0] > '9'))) return bad_bits();
  std::int64_t bits = 0;
  auto [end, ec] = std::from_chars(bits_str.data(), bits_str.data() + bits_str.size(), bits);
  // ec catches values beyond 64 bits, and the end check catches trailing text such as the space in
  // "8 ".
  if (ec != std::errc{} || end != bits_str.data() + bits_str.size()) return bad_bits();
  if (bits > ip->BitLen()) return Fail(prefixError(s, "prefix length out of range"));
  return PrefixFrom(*ip, static_cast<int>(bits));
}

Prefix MustParsePrefix(std::string_view s) {
  auto p = ParsePrefix(s);
  if (!p) Fatal(p.error().Text());
  return *p;
}

Result<CIDR> ParseCIDR(std::string_view s) {
  auto fail = [&] { return Fail("invalid CIDR address: " + std::string(s)); };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return fail();
  std::string_view len = s.substr(slash + 1);
  int n = 0;
  std::size_t i = 0;
  for (; i < len.size() && len[i] >= '0' && len[i] <= '9'; ++i) {
    n = n * 10 + (len[i] - '0');
    // Stopping at this bound keeps the next multiplication by ten within int, however many digits
    // follow.
    if (n >= 0xFFFFFF) return fail();
  }
  if (i == 0 || i != len.size() || n > ip->BitLen()) return fail();
  auto net = ip->Prefix(n);
  if (!net) return fail();
  CIDR c;
  c.IP = ip->Unmap();
  c.Network = net->Addr().Unmap();
  c.Ones = n;
  c.Bits = ip->BitLen();
  return c;
}

// A network made by ParseCIDR is still mapped after masking only if all 96 leading bits were kept,
// so the subtraction cannot go below zero: 120 gives 24.
std::string CIDR::String() const {
  // A mapped network prints as IPv4, so its length is counted in IPv4 bits.
  int ones = Network.Is4() && Bits == 128 ? Ones - 96 : Ones;
  return Network.String() + "/" + std::to_string(ones);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    if (hostport.empty()) return Fail(std::string(why));
    return Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  constexpr std::string_view missing_port = "missing port in address";
  constexpr std::string_view too_many_colons = "too many colons in address";

  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(missing_port);

  std::string_view host;
  // Offsets from which stray brackets are searched. For "[::1]:443" j is 1 and k is 5, just past
  // the legitimate pair.
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(missing_port);
    // The colon after ']' must be the last one. "[::1]:80:90" has a later colon and gives too many
    // colons; "[::1]x:80" has no colon after the bracket and gives missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err(too_many_colons);
      return addr_err(missing_port);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_err(too_many_colons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return addr_err("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// Reverses SplitHostPort for hosts with a colon. Brackets already present are not removed, so the
// host must be passed bare.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace base
