// The virtual IPv4 allocator: the taken set over the overlay range,
// allocation, release and reservation, and the IPv6 derived from an IPv4.
#include "internal/iputil/allocator.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/iputil/parse_internal.h"

namespace iputil {

using detail::parseIP;

Allocator::Allocator(const base::CIDR& net, std::uint32_t base, std::uint32_t size)
    : net_(net), base_(base), size_(size) {
  int ones = detail::familyOnes(net);
  mask_ = ones == 0 ? 0 : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - ones));
}

bool Allocator::inRange(std::string_view text, std::uint32_t& offset) const {
  auto a = parseIP(text);
  if (!a) return false;
  base::Addr v4 = a->Unmap();
  if (!v4.Is4()) return false;
  std::uint32_t u = v4.AsUint32();
  if ((u & mask_) != base_) return false;
  offset = u - base_;
  return true;
}

// Parses the text separately because inRange() returns false both for unreadable text and for an
// address elsewhere, and the two get different messages. An IPv6 address is reported as outside
// the range.
base::Result<std::uint32_t> Allocator::offsetFor(std::string_view op, std::string_view ip) const {
  if (!parseIP(ip)) return base::Fail(fmt::format("iputil: {}: bad ip {}", op, base::Quote(ip)));
  std::uint32_t off = 0;
  if (!inRange(ip, off)) return base::Fail(fmt::format("iputil: {}: {} not in {}", op, ip, net_.String()));
  return off;
}

// Only the last run starting at or before off can hold it. With runs 1..3 and 5..5, offset 4 finds
// 1..3 and is free. Like take() and free(), this does not lock; the caller holds mu_.
bool Allocator::taken(std::uint32_t off) const {
  auto it = runs_.upper_bound(off);
  if (it == runs_.begin()) return false;
  --it;
  return off <= it->second;
}

// Keeps runs disjoint and non-adjacent by joining off to its neighbours, which Allocate() relies
// on when it looks at the first run alone. With 1..2 and 4..6, taking 3 leaves the single run
// 1..6. Offset 0 and taken offsets change nothing.
void Allocator::take(std::uint32_t off) {
  if (off == 0 || taken(off)) return;
  auto next = runs_.upper_bound(off);
  bool joinPrev = false;
  auto prev = next;
  if (prev != runs_.begin()) {
    --prev;
    // Added in 64 bits so that the highest 32-bit offset does not wrap to 0.
    joinPrev = static_cast<std::uint64_t>(prev->second) + 1 == off;
  }
  bool joinNext = next != runs_.end() && static_cast<std::uint64_t>(off) + 1 == next->first;
  if (joinPrev && joinNext) {
    // The end is copied before the erase, which invalidates next.
    prev->second = next->second;
    runs_.erase(next);
  } else if (joinPrev) {
    prev->second = off;
  } else if (joinNext) {
    // A map key cannot be changed in place, so the run is entered again under its new, lower
    // start.
    std::uint32_t last = next->second;
    runs_.erase(next);
    runs_.emplace(off, last);
  } else {
    runs_.emplace(off, off);
  }
}

void Allocator::free(std::uint32_t off) {
  auto it = runs_.upper_bound(off);
  if (it == runs_.begin()) return;
  --it;
  if (off > it->second) return;
  std::uint32_t first = it->first, last = it->second;
  runs_.erase(it);
  if (first < off) runs_.emplace(first, off - 1);
  if (off < last) runs_.emplace(off + 1, last);
}

std::string Allocator::addrText(std::uint32_t off) const { return base::Addr::FromUint32(base_ + off).String(); }

base::Result<std::string> Allocator::Allocate() {
  std::lock_guard lock(mu_);
  // Runs never hold offset 0, so the lowest free offset is 1 unless the
  // first run starts there, and then the one just past that run.
  std::uint64_t off = 1;
  if (!runs_.empty() && runs_.begin()->first == 1) off = static_cast<std::uint64_t>(runs_.begin()->second) + 1;
  // With /16 the size is 65536, so offset 65535 is the last one given out. A /32 (size 1) and a /0
  // (size 0) fail at once.
  if (off >= size_) return base::Fail(fmt::format("iputil: overlay range {} exhausted", net_.String()));
  take(static_cast<std::uint32_t>(off));
  return addrText(static_cast<std::uint32_t>(off));
}

// Walks the gaps between runs, cur being the next offset not yet looked at. With runs 1..3 and
// 5..5 and n = 2, it skips to 4, emits it, skips to 6 and emits that from the tail after the last
// run.
std::vector<std::string> Allocator::PeekFree(int n) {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  std::uint64_t cur = 1;
  auto emitUpTo = [&](std::uint64_t end) {  // free offsets [cur, end)
    while (cur < end && cur < size_ && static_cast<int>(out.size()) < n) out.push_back(addrText(static_cast<std::uint32_t>(cur++)));
  };
  for (const auto& [first, last] : runs_) {
    if (static_cast<int>(out.size()) >= n || cur >= size_) break;
    emitUpTo(first);
    if (last + std::uint64_t{1} > cur) cur = last + std::uint64_t{1};
  }
  emitUpTo(size_);
  return out;
}

base::Result<void> Allocator::Release(std::string_view ip) {
  TRY_ASSIGN(off, offsetFor("release", ip));
  if (off == 0) return {};
  // The lock starts only here because offsetFor() reads nothing that changes after construction.
  std::lock_guard lock(mu_);
  free(off);
  return {};
}

base::Result<void> Allocator::Reserve(std::string_view ip) {
  TRY_ASSIGN(off, offsetFor("reserve", ip));
  if (off == 0) return {};
  std::lock_guard lock(mu_);
  take(off);
  return {};
}

base::Result<std::shared_ptr<Allocator>> NewAllocator(const base::Context& ctx, devStore& store,
                                                      std::string_view cidr) {
  auto net = base::ParseCIDR(cidr);
  if (!net) {
    return base::Fail(base::Error::WithCause(
        fmt::format("iputil: bad overlay cidr {}: {}", base::Quote(cidr), net.error().Text()), net.error()));
  }
  if (!net->Network.Is4()) return base::Fail(fmt::format("iputil: overlay cidr {} must be IPv4", base::Quote(cidr)));
  int hostBits = net->Bits - net->Ones;
  // 2^(host bits) in 32 bits: a range of 32 or more host bits has size 0.
  std::uint32_t size = hostBits >= 32 ? 0 : static_cast<std::uint32_t>(std::uint64_t{1} << hostBits);
  auto a = std::make_shared<Allocator>(*net, net->Network.AsUint32(), size);

  TRY_ASSIGN(held, store.ListAllVirtualIPs(ctx));
  TRY_ASSIGN(pooled, store.ListReclaimableVIPs(ctx));
  std::lock_guard lock(a->mu_);
  // Texts that are unreadable or outside the range are skipped without an error, and an address in
  // both lists is taken once.
  for (const auto* list : {&held, &pooled}) {
    for (const auto& text : *list) {
      std::uint32_t off = 0;
      if (a->inRange(text, off) && off != 0) a->take(off);
    }
  }
  return a;
}

base::Result<void> ValidateVIP(std::string_view cidr, std::string_view ip) {
  auto net = base::ParseCIDR(cidr);
  if (!net) {
    return base::Fail(base::Error::WithCause(
        fmt::format("iputil: bad cidr {}: {}", base::Quote(cidr), net.error().Text()), net.error()));
  }
  // Mapped IPv4 addresses pass here, whereas DeriveIPv6() refuses them.
  auto a = parseIP(ip);
  if (!a || !a->Unmap().Is4()) return base::Fail(fmt::format("iputil: {} is not an IPv4 address", base::Quote(ip)));
  if (!detail::cidrContains(*net, *a)) return base::Fail(fmt::format("iputil: {} not in overlay range {}", ip, cidr));
  if (a->Unmap() == net->Network) return base::Fail(fmt::format("iputil: {} is the network address", ip));
  return {};
}

base::Result<std::string> DeriveIPv6(std::string_view prefix, std::string_view ipv4) {
  auto p = base::ParsePrefix(prefix);
  if (!p) return base::Fail(base::Error::WithCause("iputil: parse prefix: " + p.error().Text(), p.error()));
  if (!p->Addr().Is6()) return base::Fail(fmt::format("iputil: prefix must be IPv6, got {}", p->String()));
  if (p->Bits() != 64) return base::Fail(fmt::format("iputil: prefix must be /64, got /{}", p->Bits()));
  auto v4 = base::ParseAddr(ipv4);
  if (!v4) return base::Fail(base::Error::WithCause("iputil: parse v4: " + v4.error().Text(), v4.error()));
  if (!v4->Is4()) return base::Fail(fmt::format("iputil: address must be IPv4, got {}", v4->String()));
  auto b = p->Addr().As16();
  auto q = v4->As4();
  for (int i = 8; i < 14; ++i) b[i] = 0;
  b[14] = q[2];
  b[15] = q[3];
  return base::Addr::From16(b).String();
}

}  // namespace iputil
