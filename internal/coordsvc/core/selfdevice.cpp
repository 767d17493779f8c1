// The caller's own machine among its devices and the endpoint
// cross-check, as pure reads over device records.
#include "internal/coordsvc/core/selfdevice.h"

#include <chrono>
#include <cstdint>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordsvc {

namespace {

// Go's netip.ParseAddrPort: "ip:port" or "[ipv6]:port" with a decimal port
// of at most 65535; an IPv6 address needs the brackets and an IPv4 one
// must not have them.
std::optional<base::Addr> parseAddrPort(std::string_view s) {
  // The last colon separates the port, since an IPv6 address has colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
  // range check.
  if (ip.empty() || port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  bool bracketed = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return std::nullopt;
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  auto a = base::ParseAddr(ip);
  if (!a) return std::nullopt;
  // Without this rule the bare IPv6 text "::1:80" would be read as "::1" with port 80. Refusing it
  // here lets endpointAddr and hostOfEndpoint go on to read it as one whole address.
  if (bracketed != a->Is6()) return std::nullopt;
  return *a;
}

}  // namespace

std::optional<base::Addr> usableAddr(const base::Addr& in) {
  // Unmapping comes first so that the tests below, and later comparisons by ==, see one form of
  // the same IPv4 address.
  base::Addr a = in.Unmap();
  if (!a.IsValid() || !a.Zone().empty()) return std::nullopt;
  if (a.IsLoopback() || a.IsUnspecified() || a.IsLinkLocalUnicast() || a.IsMulticast()) return std::nullopt;
  return a;
}

std::optional<base::Addr> srcAddr(std::string_view text) {
  auto a = base::ParseAddr(base::TrimSpace(text));
  if (!a) return std::nullopt;
  return usableAddr(*a);
}

std::optional<base::Addr> endpointAddr(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  std::string_view s = base::TrimSpace(*endpoint);
  if (s.empty()) return std::nullopt;
  if (auto ap = parseAddrPort(s)) return usableAddr(*ap);
  // Covers an IPv6 address in brackets without a port, which parseAddrPort refuses.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return srcAddr(s);
}

bool vipMatches(const base::Addr& a, const protocol::Device& d) {
  // Candidates are unmapped by srcAddr while a is compared as given, so a must already come from
  // usableAddr or srcAddr. An empty or unusable candidate matches nothing.
  auto same = [&](std::string_view candidate) {
    auto c = srcAddr(candidate);
    return c && *c == a;
  };
  if (same(d.VirtualIP) || same(d.AppliedVIP)) return true;
  return d.VirtualIPv6 && same(*d.VirtualIPv6);
}

// Unlike endpointAddr this applies no usableAddr filter, so a loopback address still yields its
// text.
std::string hostOfEndpoint(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  if (auto ap = parseAddrPort(s)) return ap->Unmap().String();
  if (auto a = base::ParseAddr(s)) return a->Unmap().String();
  return {};
}

std::vector<protocol::Device> MatchSelfDevices(const std::vector<protocol::Device>& devices, std::string_view src,
                                               base::Time now, base::Duration window) {
  auto a = srcAddr(src);
  if (!a) return {};
  // These pointers refer into the caller's vector; only devices that match are copied.
  std::vector<const protocol::Device*> fresh;
  for (const auto& d : devices) {
    // A device that was never seen is not fresh; one seen exactly window ago still is.
    if (d.LastSeenAt && now.Sub(*d.LastSeenAt) <= window) fresh.push_back(&d);
  }
  std::vector<protocol::Device> out;
  for (const auto* d : fresh) {
    if (vipMatches(*a, *d)) out.push_back(*d);
  }
  // An overlay match settles the question. Devices behind one NAT share a public address, so the
  // endpoint pass can return several and serves only as the fallback.
  if (!out.empty()) return out;
  for (const auto* d : fresh) {
    auto ep = endpointAddr(d->Endpoint);
    if (ep && *ep == *a) out.push_back(*d);
  }
  return out;
}

std::vector<protocol::Device> ownDevices(const base::Context& ctx, store::DeviceOps& lister,
                                         std::string_view accountID) {
  auto devs = lister.ListDevicesByAccountID(ctx, accountID);
  if (!devs) {
    // Callers cannot tell this failure from an account without devices; the log line is the only
    // trace.
    base::Logf("coordsvc: OwnDevices: list devices of account {}: {} (no 本机 ⇒ nothing refused)", accountID,
               devs.error().Text());
    return {};
  }
  return std::move(*devs);
}

std::vector<protocol::Device> SelfDevices(const base::Context& ctx, store::DeviceOps& lister,
                                          const rbac::Subject& who, std::string_view src, base::Time now,
                                          base::Duration window) {
  if (!srcAddr(src)) return {};
  return MatchSelfDevices(ownDevices(ctx, lister, who.AccountID), src, now, window);
}

CrossCheck crossCheckState(std::string_view declared, const std::vector<store::EndpointHistoryRow>& rows,
                           base::Time now) {
  std::string host = hostOfEndpoint(declared);
  // With no declared address both fields stay empty, even if an open row exists.
  if (host.empty()) return {};
  const store::EndpointHistoryRow* open = nullptr;
  for (const auto& r : rows) {
    if (r.OpenSince) {
      open = &r;
      // The first open row wins, so the result depends on the rows being ordered most recently
      // seen first.
      break;
    }
  }
  if (open == nullptr) return {"stale", ""};
  // A row seen exactly 15 minutes ago is still compared; an older one is stale but its IP is still
  // reported.
  if (now.Sub(open->LastSeen) > std::chrono::minutes(15)) return {"stale", open->IP};
  // Both sides go through hostOfEndpoint, so ports and spelling do not matter. An observed text
  // that does not parse becomes "", which cannot equal the non-empty host and gives "mismatch".
  return {hostOfEndpoint(open->IP) == host ? "ok" : "mismatch", open->IP};
}

}  // namespace coordsvc
