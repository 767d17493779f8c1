// Overlay addressing: the in-memory record of which virtual IPv4 addresses
// of the overlay range are taken, the check of an operator-chosen address
// and the derivation of a device's IPv6 overlay address.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/netip.h"

namespace iputil {

// What the allocator reads from the store when it is built: every address
// held by a device row (revoked ones included) or a device-terminal relay,
// and every address waiting in the reclaimable pool.
class devStore {
 public:
  virtual ~devStore() = default;
  virtual base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context& ctx) = 0;
};

// The taken offsets of the overlay range (offset = address - network
// address). Allocation always hands out the lowest free offset. The taken
// offsets are kept as disjoint, non-adjacent runs, so finding the lowest
// free one is a lookup of the first run, whatever the fill level.
class Allocator {
 public:
  Allocator(const base::CIDR& net, std::uint32_t base, std::uint32_t size);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // Takes the lowest free address. Fails with
  // "iputil: overlay range <cidr> exhausted" when none is left.
  base::Result<std::string> Allocate();
  // Up to n free addresses in ascending order, none taken.
  std::vector<std::string> PeekFree(int n);
  // Marks the address free; the network address is ignored.
  base::Result<void> Release(std::string_view ip);
  // Marks the address taken, free or not; the network address is ignored.
  base::Result<void> Reserve(std::string_view ip);

  // The range in CIDR form ("10.168.0.0/16").
  std::string Range() const { return net_.String(); }

 private:
  friend base::Result<std::shared_ptr<Allocator>> NewAllocator(const base::Context&, devStore&, std::string_view);
  // The offset of ip inside the range, or an error naming the operation.
  base::Result<std::uint32_t> offsetFor(std::string_view op, std::string_view ip) const;
  // Whether text names an IPv4 address inside the range; sets offset.
  bool inRange(std::string_view text, std::uint32_t& offset) const;
  bool taken(std::uint32_t off) const;
  void take(std::uint32_t off);
  void free(std::uint32_t off);
  std::string addrText(std::uint32_t off) const;

  std::mutex mu_;
  const base::CIDR net_;
  const std::uint32_t base_;
  const std::uint32_t size_;     // 2^(32 - prefix length), 0 for a /0
  std::uint32_t mask_ = 0;       // the network mask as a number
  std::map<std::uint32_t, std::uint32_t> runs_;  // first taken offset -> last, inclusive
};

// Builds the allocator of the range text from the store's two lists.
// Errors: "iputil: bad overlay cidr %q: <parse error>", "iputil: overlay
// cidr %q must be IPv4"; an error of either list unchanged.
base::Result<std::shared_ptr<Allocator>> NewAllocator(const base::Context& ctx, devStore& store,
                                                      std::string_view cidr);

// Any value with the two list operations (the store) serves as devStore.
template <typename S>
  requires(!std::derived_from<S, devStore>) && requires(S& s, const base::Context& c) {
    { s.ListAllVirtualIPs(c) } -> std::convertible_to<base::Result<std::vector<std::string>>>;
    { s.ListReclaimableVIPs(c) } -> std::convertible_to<base::Result<std::vector<std::string>>>;
  }
base::Result<std::shared_ptr<Allocator>> NewAllocator(const base::Context& ctx, S& store, std::string_view cidr) {
  struct adapter final : devStore {
    explicit adapter(S& s) : s_(s) {}
    base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context& c) override {
      return s_.ListAllVirtualIPs(c);
    }
    base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context& c) override {
      return s_.ListReclaimableVIPs(c);
    }
    S& s_;
  } a(store);
  return NewAllocator(ctx, static_cast<devStore&>(a), cidr);
}

// Whether the candidate may be used as a virtual IP of the range (not
// whether it is free). Errors: "iputil: bad cidr %q: <parse error>",
// "iputil: %q is not an IPv4 address", "iputil: <ip> not in overlay range
// <cidr>", "iputil: <ip> is the network address".
base::Result<void> ValidateVIP(std::string_view cidr, std::string_view ip);

// The IPv6 overlay address of a device: the first 8 bytes of the /64
// prefix, six zero bytes, then the last two octets of the IPv4 address.
base::Result<std::string> DeriveIPv6(std::string_view prefix, std::string_view ipv4);

}  // namespace iputil
