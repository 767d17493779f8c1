// Checks and canonical forms of typed addresses: public endpoints, subnet
// routes, exit-node exemptions and the reserved ranges.
#include "internal/iputil/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/iputil/parse_internal.h"

namespace iputil {

using detail::netIPString;
using detail::parseIP;

const base::Error ErrInvalidPublicEndpoint("invalid public endpoint");

namespace {

// The table is a local static, built at the first call, so other static initializers can use it in
// any order and callers may keep the reference. The order of entries is visible outside through
// ReservedPrefixes.
const std::vector<base::Prefix>& reservedTable() {
  static const std::vector<base::Prefix> table = [] {
    std::vector<base::Prefix> t;
    for (const char* s : {"0.0.0.0/8", "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                          "192.88.99.0/24", "240.0.0.0/4", "::/96", "64:ff9b::/96", "64:ff9b:1::/48", "2001::/32",
                          "2001:20::/28", "2001:db8::/32", "2002::/16", "3fff::/20"}) {
      t.push_back(base::MustParsePrefix(s));
    }
    return t;
  }();
  return table;
}

// Built with the process, so a table entry that does not parse stops it
// at start rather than at the first check.
[[maybe_unused]] const bool reservedTableBuilt = !reservedTable().empty();

// The reason goes into the text and the sentinel becomes the cause, so a caller can print "invalid
// public endpoint: bad default port 0" and still match the error with base::Is.
base::Error endpointError(std::string why) {
  return base::Error::WithCause(ErrInvalidPublicEndpoint.Text() + ": " + why, ErrInvalidPublicEndpoint);
}

// Decimal digits only, value 1..65535; 0 when the text is anything else.
int parsePort(std::string_view s) {
  // Ten digits at most keep the sum below far under the 64-bit limit (9999999999 at the largest),
  // so the range test at the end sees the true value. Leading zeros count towards the ten: "0443"
  // gives 443.
  if (s.empty() || s.size() > 10) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
}

// Decodes the next UTF-8 rune of s at i (U+FFFD and one byte for an
// invalid sequence), as Go's range over a string does.
char32_t nextRune(std::string_view s, std::size_t& i) {
  std::size_t width = 1;
  char32_t r = base::DecodeRune(s, i, width);
  // i moves past the rune here, so a caller's loop needs no step of its own; it must stop once i
  // reaches the end of s.
  i += width;
  return r;
}

// Go's %q of a rune: single quotes, the escapes of strconv.QuoteRune.
std::string quoteRune(char32_t r) {
  // base::Quote escapes for double quotes and would leave this one bare, so it is escaped by hand.
  if (r == '\'') return "'\\''";
  std::string one;
  base::AppendUTF8(one, r);
  std::string q = base::Quote(one);  // "…" with Go's escapes
  std::string inner = q.substr(1, q.size() - 2);
  // The reverse case: a double quote comes back as \" but needs no escape between single quotes,
  // so the backslash is dropped.
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

}  // namespace

std::vector<base::Prefix> ReservedPrefixes() { return reservedTable(); }

std::string ClientIP(std::string_view remoteAddr, std::string_view xForwardedFor) {
  std::string host;
  if (auto hp = base::SplitHostPort(remoteAddr)) {
    host = hp->Host;
  } else {
    host = std::string(remoteAddr);
  }
  auto h = parseIP(host);
  // A client that connects directly can send this header with any content, so it counts only when
  // the peer is on this machine.
  if (h && h->IsLoopback() && !xForwardedFor.empty()) {
    auto comma = xForwardedFor.rfind(',');
    std::string_view last = comma == std::string_view::npos ? xForwardedFor : xForwardedFor.substr(comma + 1);
    last = base::TrimSpace(last);
    // The element is returned as typed, only trimmed. If it is not an address the result falls
    // back to the connection's host, not to an earlier element.
    if (parseIP(last)) return std::string(last);
  }
  return host;
}

bool RejectAsProbeTarget(const base::Addr& ip) {
  base::Addr a = ip.Unmap();
  if (!a.IsValid()) return true;
  if (a.IsLoopback() || a.IsUnspecified() || a.IsMulticast() || a.IsLinkLocalUnicast()) return true;
  // The table is matched without the zone, so 2001:db8::1%eth0 is refused just as 2001:db8::1 is.
  base::Addr bare = a.WithZone("");
  for (const auto& p : reservedTable()) {
    if (p.Contains(bare)) return true;
  }
  return false;
}

bool AgentEndpointUsable(std::string_view text) {
  // An address text is at most 45 bytes ("[" v6 "]:" port is 47 + 6).
  if (text.size() > 64) return false;
  auto hp = base::SplitHostPort(text);
  if (!hp || parsePort(hp->Port) == 0) return false;
  auto ip = base::ParseAddr(hp->Host);
  if (!ip || !ip->Zone().empty()) return false;
  const base::Addr a = ip->Unmap();
  if (!a.IsGlobalUnicast()) return false;
  return !(a.Is4() && a.As4()[0] == 0);
}

base::Result<std::string> NormalizePublicEndpoint(std::string_view text, int defaultPort) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::string();
  // The default is checked even when the text carries its own port, but after the blank test: a
  // blank text with default 0 still gives "".
  if (defaultPort < 1 || defaultPort > 65535) return base::Fail(endpointError(fmt::format("bad default port {}", defaultPort)));
  std::string host;
  // Kept apart from the host so that a missing port takes the default while a port that is present
  // but bad is refused.
  std::optional<std::string> port;
  if (auto hp = base::SplitHostPort(s)) {
    host = hp->Host;
    port = hp->Port;
  } else {
    // No port could be split off: a bare IPv4 or IPv6 address, or a bracketed one such as
    // "[2606:4700::1]", whose brackets must go before parsing.
    std::string_view h = s;
    if (h.starts_with('[')) {
      h.remove_prefix(1);
      if (h.ends_with(']')) h.remove_suffix(1);
    }
    host = std::string(h);
  }
  auto a = base::ParseAddr(host);
  if (!a) {
    return base::Fail(endpointError(
        fmt::format("{} is not an IP address (host names are not accepted)", base::Quote(host))));
  }
  // A zone names an interface of the operator's machine and means nothing
  // to a peer; kept, its bytes (any but NUL) could also make the bracketed
  // text split differently when read again.
  base::Addr ip = a->Unmap().WithZone("");
  if (RejectAsProbeTarget(ip)) {
    return base::Fail(endpointError(fmt::format(
        "{} is not usable as a peer endpoint (reserved, loopback, link-local, or a documentation/transition range)",
        ip.String())));
  }
  int p = defaultPort;
  if (port) {
    p = parsePort(*port);
    if (p == 0) return base::Fail(endpointError(fmt::format("port {} out of range 1-65535", base::Quote(*port))));
  }
  return base::JoinHostPort(ip.String(), std::to_string(p));
}

bool IsDefaultRouteShaped(std::string_view cidr) {
  if (cidr.find('/') == std::string_view::npos) return false;
  auto c = base::ParseCIDR(cidr);
  return c && (c->Ones == 0 || c->Ones == 1);
}

base::Result<void> ValidateAdvertisedRoutes(const std::vector<std::string>& routes) {
  for (const auto& r : routes) {
    auto c = base::ParseCIDR(r);
    if (!c) return base::Fail(fmt::format("not a valid CIDR: {}", base::Quote(r)));
    if (IsDefaultRouteShaped(c->String())) {
      return base::Fail(
          fmt::format("default-route-shaped CIDR is reserved for the exit-node mechanism: {}", base::Quote(r)));
    }
    // A mapped address with a length under 96 spans IPv6 space beyond the
    // mapped range: its network is an IPv6 one.
    if (!c->IP.Is4() || !c->Network.Is4()) {
      return base::Fail(fmt::format("IPv6 CIDR not supported: {}", base::Quote(r)));
    }
  }
  return {};
}

base::Result<std::vector<std::string>> CanonicalizeAdvertisedRoutes(const std::vector<std::string>& routes) {
  std::vector<std::string> trimmed;
  for (const auto& r : routes) {
    auto t = base::TrimSpace(r);
    if (!t.empty()) trimmed.emplace_back(t);
  }
  // Must precede the loop below, which dereferences ParseCIDR without a check. One bad route fails
  // the whole list.
  TRY(ValidateAdvertisedRoutes(trimmed));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : trimmed) {
    std::string canon = base::ParseCIDR(r)->String();
    if (seen.insert(canon).second) out.push_back(std::move(canon));
  }
  return out;
}

base::Result<std::vector<std::string>> ValidateExemptEntries(const std::vector<std::string>& entries,
                                                             const std::vector<std::string>& existing) {
  // Starts with the existing entries and then collects the accepted new ones, so one insert
  // catches both kinds of duplicate.
  std::set<std::string> have;
  for (const auto& e : existing) {
    std::string t(base::TrimSpace(e));
    if (auto ip = parseIP(t)) {
      have.insert(netIPString(*ip));
    } else if (auto c = base::ParseCIDR(t)) {
      have.insert(c->String());
    } else {
      // An existing entry that is neither an address nor a CIDR is kept as text; only new entries
      // can fail the call.
      have.insert(std::move(t));
    }
  }
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string t(base::TrimSpace(e));
    if (t.empty()) continue;
    std::string canon;
    if (t.find('/') == std::string::npos) {
      auto ip = parseIP(t);
      if (!ip) return base::Fail(fmt::format("非法 IP:{}", base::Quote(t)));
      canon = netIPString(*ip);
    } else {
      auto c = base::ParseCIDR(t);
      if (!c) return base::Fail(fmt::format("非法 CIDR:{}", base::Quote(t)));
      canon = c->String();
      if (IsDefaultRouteShaped(canon)) {
        return base::Fail(fmt::format("默认路由形条目会绕过整个出口,已拒绝:{}", base::Quote(t)));
      }
    }
    if (have.insert(canon).second) out.push_back(std::move(canon));
  }
  return out;
}

std::vector<protocol::SplitDNSRule> NormalizeSplitDNSRules(const std::vector<protocol::SplitDNSRule>& rules) {
  std::vector<protocol::SplitDNSRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    std::string suffix = base::ToLowerUnicode(base::TrimSpace(r.DomainSuffix));
    // Trimming has to come first, or the dot in "Corp.Local. " would not be last. One dot goes, so
    // "a.." becomes "a." and later fails validation with an empty label.
    if (suffix.ends_with('.')) suffix.pop_back();
    out.push_back({std::move(suffix), std::string(base::TrimSpace(r.DNSServerIP))});
  }
  return out;
}

base::Result<void> ValidateSplitDNSRules(const std::vector<protocol::SplitDNSRule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string& s = rules[i].DomainSuffix;
    if (s.empty()) return base::Fail(fmt::format("rule {}: empty domain suffix", i));
    if (base::TrimSpace(s) != s) return base::Fail(fmt::format("rule {}: suffix has surrounding whitespace", i));
    if (s.find_first_of("*/ ") != std::string::npos || s.find("..") != std::string::npos) {
      return base::Fail(fmt::format("rule {}: invalid suffix {} (no wildcard/slash/..)", i, base::Quote(s)));
    }
    std::string_view rest = s;
    // Walks the labels from left to right. After a trailing dot rest is empty and the loop runs
    // once more, which is how "corp." is reported as having an empty label.
    while (true) {
      auto dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      // Must stay ahead of the hyphen test, since front() and back() need a non-empty label.
      if (label.empty()) return base::Fail(fmt::format("rule {}: empty label in {}", i, base::Quote(s)));
      if (label.front() == '-' || label.back() == '-') {
        return base::Fail(fmt::format("rule {}: label {} in {} has leading/trailing hyphen", i, base::Quote(label),
                                      base::Quote(s)));
      }
      // Reads whole runes rather than bytes so that the message can name the offending character,
      // such as 'ä'.
      for (std::size_t k = 0; k < label.size();) {
        char32_t c = nextRune(label, k);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
          return base::Fail(fmt::format("rule {}: label {} in {} contains invalid character {}", i,
                                        base::Quote(label), base::Quote(s), quoteRune(c)));
        }
      }
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    auto ip = parseIP(rules[i].DNSServerIP);
    if (!ip || !ip->Unmap().Is4()) {
      return base::Fail(fmt::format("rule {}: {} is not an IPv4 DNS server", i, base::Quote(rules[i].DNSServerIP)));
    }
  }
  return {};
}

base::Result<std::vector<std::string>> RoutesInOverlay(const std::vector<std::string>& routes,
                                                       std::string_view overlayCIDR) {
  auto overlay = base::ParseCIDR(overlayCIDR);
  if (!overlay) {
    return base::Fail(base::Error::WithCause(
        fmt::format("iputil: bad overlay cidr {}: {}", base::Quote(overlayCIDR), overlay.error().Text()),
        overlay.error()));
  }
  std::vector<std::string> out;
  for (const auto& r : routes) {
    auto c = base::ParseCIDR(r);
    if (!c) {
      return base::Fail(
          base::Error::WithCause(fmt::format("iputil: bad route {}: {}", base::Quote(r), c.error().Text()), c.error()));
    }
    // A route of the other family cannot lie in the overlay and is skipped, not refused.
    if (c->Network.Is4() != overlay->Network.Is4()) continue;
    if (detail::familyOnes(*c) >= detail::familyOnes(*overlay) && detail::cidrContains(*overlay, c->Network)) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace iputil
