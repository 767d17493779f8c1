// Address reading shared by the files of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/netip.h"

namespace iputil::detail {

// An IP literal as the older net package reads one: IPv4 or IPv6, no zone.
inline std::optional<base::Addr> parseIP(std::string_view s) {
  auto a = base::ParseAddr(s);
  if (!a || !a->Zone().empty()) return std::nullopt;
  return *a;
}

// The text the older net package prints: an IPv4-mapped address as its
// dotted quad.
inline std::string netIPString(const base::Addr& a) { return a.Is4In6() ? a.Unmap().String() : a.String(); }

// The prefix length of a CIDR within its own family: a length over a
// 128-bit mask for an IPv4 address counts 96 less (never below 0).
inline int familyOnes(const base::CIDR& c) {
  if (c.Network.Is4() && c.Bits == 128) return c.Ones >= 96 ? c.Ones - 96 : 0;
  return c.Ones;
}

// Whether ip lies in the network of c (same family only; an IPv4-mapped
// address counts as IPv4).
inline bool cidrContains(const base::CIDR& c, const base::Addr& ip) {
  base::Addr a = ip.Unmap();
  if (a.Is4() != c.Network.Is4()) return false;
  auto p = a.WithZone("").Prefix(familyOnes(c));
  return p && p->Addr() == c.Network;
}

}  // namespace iputil::detail
