// The pool of reclaimable virtual IPs (table reclaimable_vips): addresses
// no device holds any more that stay blocked for allocation until an
// administrator confirms their reclaim; and the one-time repair that adds
// the holes older deletions left below the highest device address.
#include <fmt/format.h>

#include <cstdint>
#include <unordered_set>

#include "internal/base/netip.h"
#include "internal/store/devices.h"
#include "internal/store/maintenance.h"

namespace store {

namespace {

// Turns empty text into an absent value, so that an omitted column is stored as NULL and not as
// ''. The result is a view of the caller's characters, which must outlive the statement it is
// bound to.
std::optional<std::string_view> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The IPv4 range of a CIDR as a base and a mask (a length over a 128-bit
// mask for an IPv4 address counts 96 less).
struct v4Range {
  // Must have no bits set outside the mask; otherwise contains() could never match.
  std::uint32_t base = 0;
  std::uint32_t mask = 0;
  bool contains(std::uint32_t v) const { return (v & mask) == base; }
};

// Offsets (address - base) of the IPv4 texts of the query that lie in the
// range; the highest offset seen raises *high.
base::Result<void> scanOffsets(Exec& db, std::string_view sql, const v4Range& r,
                               std::unordered_set<std::uint32_t>& used, std::uint32_t* high) {
  TRY_ASSIGN(rows, db.Query(sql));
  for (const auto& row : rows) {
    // Text that does not parse and addresses with a zone are skipped, so one odd row does not stop
    // the repair.
    auto a = base::ParseAddr(row.Text(0));
    if (!a || !a->Zone().empty()) continue;
    base::Addr v4 = a->Unmap();
    // The family is tested first, so real IPv6 addresses never reach the 32-bit conversion.
    if (!v4.Is4() || !r.contains(v4.AsUint32())) continue;
    std::uint32_t off = v4.AsUint32() - r.base;
    used.insert(off);
    if (off > *high) *high = off;
  }
  return {};
}

}  // namespace

// The query sets no order, so a caller that needs one has to sort.
base::Result<std::vector<std::string>> DeviceOps::ListReclaimableVIPs(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query("SELECT virtual_ip FROM reclaimable_vips"); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query reclaimable vips"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(r.TakeText(0));
  return out;
}

// Sorting by datetime() compares instants and not text, so 12:00+04:00 comes before 10:00Z. The
// rowid settles ties by insertion.
base::Result<std::vector<ReclaimableVIP>> DeviceOps::ListReclaimableVIPsFull(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT virtual_ip, virtual_ipv6, hostname, source, freed_at FROM reclaimable_vips "
        "ORDER BY datetime(freed_at) ASC, rowid ASC");
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query reclaimable vips full"));
  std::vector<ReclaimableVIP> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    ReclaimableVIP v;
    v.VirtualIP = r.TakeText(0);
    v.VirtualIPv6 = r.TakeText(1);
    v.Hostname = r.TakeText(2);
    v.Source = r.TakeText(3);
    // An unreadable time becomes the zero time and the row is still returned.
    v.FreedAt = parseAnyTime(r.Text(4)).value_or(base::Time{});
    out.push_back(std::move(v));
  }
  return out;
}

// The first record of an address wins: adding it again succeeds but changes neither its source nor
// its freed time.
base::Result<void> DeviceOps::AddReclaimableVIP(const base::Context& ctx, std::string_view vip, std::string_view ipv6,
                                                std::string_view hostname, std::string_view source) {
  const std::string now = rfc3339Sec(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(virtual_ip) DO NOTHING",
        vip, nonEmpty(ipv6), nonEmpty(hostname), source, now);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("add reclaimable vip {}", vip)));
  return {};
}

// The result tells whether a row was removed; an address that is not in the pool gives false, not
// an error.
base::Result<bool> DeviceOps::DeleteReclaimableVIP(const base::Context& ctx, std::string_view vip) {
  auto r = core().withConn(ctx, [&](Exec& db) { return db.Exec("DELETE FROM reclaimable_vips WHERE virtual_ip = ?", vip); });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("delete reclaimable vip {}", vip)));
  return r->RowsAffected > 0;
}

// Runs once per database, guarded by a marker. It collects the used offsets from devices and pool,
// then inserts each unused one up to the highest device offset. With offsets 1, 2 and 5 held by
// devices and 4 in the pool, only 3 is added and the result is 1.
base::Result<std::int64_t> DeviceOps::PopulateLegacyOrphans(const base::Context& ctx, std::string_view cidr) {
  auto applied = core().withRead(ctx, [&](Exec& db) { return markerAppliedOn(ctx, db, legacyOrphanMarker); });
  if (!applied) return base::Fail(base::Wrap(applied.error(), "check legacy-orphan marker"));
  // Returning here comes before the CIDR is parsed, so once the marker is recorded even an
  // unusable range yields 0.
  if (*applied) return 0;

  auto net = base::ParseCIDR(cidr);
  if (!net) return base::Fail(base::Wrap(net.error(), fmt::format("populate orphans: bad cidr {}", quote(cidr))));
  if (!net->Network.Is4()) return base::Fail(fmt::format("populate orphans: cidr {} must be IPv4", quote(cidr)));
  // A mapped /112 becomes /16; lengths below 96 are clamped to 0.
  int ones = net->Bits == 128 ? (net->Ones >= 96 ? net->Ones - 96 : 0) : net->Ones;
  // A length of 16 shifts by 16 and gives 0xFFFF0000 once cut to 32 bits.
  v4Range range{net->Network.AsUint32(), ones == 0 ? 0u : static_cast<std::uint32_t>(0xFFFFFFFFull << (32 - ones))};

  std::unordered_set<std::uint32_t> used;
  std::uint32_t high = 0;
  // The query does not filter on revocation, so revoked devices both occupy their address and
  // extend the scan.
  auto devs = core().withRead(
      ctx, [&](Exec& db) { return scanOffsets(db, "SELECT virtual_ip FROM devices", range, used, &high); });
  if (!devs) return base::Fail(base::Wrap(devs.error(), "populate orphans: scan devices"));
  // Copied before the pool is scanned, because that scan may raise high. With devices up to .3 and
  // a pool row at .9, the bound stays 3 and .4 to .8 remain free.
  const std::uint32_t bound = high;  // the highest offset a device holds
  auto pooled = core().withRead(
      ctx, [&](Exec& db) { return scanOffsets(db, "SELECT virtual_ip FROM reclaimable_vips", range, used, &high); });
  if (!pooled) return base::Fail(base::Wrap(pooled.error(), "populate orphans: scan reclaimable"));

  const std::string now = rfc3339Sec(base::Time::Now());
  // The inserts and the marker share one transaction: if any step fails, no orphan is kept and a
  // later call can start over.
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::int64_t> {
    std::int64_t count = 0;
    // Offset 0, the base address itself, is never offered. The 64-bit counter can pass a bound of
    // 0xFFFFFFFF, where a 32-bit one would wrap to 0 and loop forever. With no device in range the
    // loop does not run.
    for (std::uint64_t off = 1; off <= bound; ++off) {
      if (used.contains(static_cast<std::uint32_t>(off))) continue;
      const std::string ip = base::Addr::FromUint32(range.base + static_cast<std::uint32_t>(off)).String();
      auto r = tx.Exec(
          "INSERT INTO reclaimable_vips (virtual_ip, virtual_ipv6, hostname, source, freed_at) "
          "VALUES (?, NULL, NULL, 'legacy-orphan', ?) ON CONFLICT(virtual_ip) DO NOTHING",
          ip, now);
      if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("populate orphans: insert {}", ip)));
      ++count;
    }
    // The marker is recorded even when no hole was found, so later calls skip the scan.
    if (auto m = recordMarkerOn(ctx, tx, legacyOrphanMarker); !m) {
      return base::Fail(base::Wrap(m.error(), "populate orphans: mark"));
    }
    return count;
  });
}

}  // namespace store
