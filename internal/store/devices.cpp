#include "internal/store/devices.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/json.h"

namespace store {

const std::string_view deviceSelectCols =
    "id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, is_exit_node_candidate, "
    "last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, version, key_expiry_disabled, "
    "applied_vip, note, home_region_id, failover_capable, local_endpoints_info, online_since_at, "
    "dns_forwarder_active, split_dns_rules, advertise_enabled, public_endpoint, derp_dial_actual, detached_at, "
    "approved_routes, agent_session_id";

namespace {

// The first 18 columns of deviceSelectCols (id … note) and revoked_at.
constexpr std::string_view revokedSelectCols =
    "id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, is_exit_node_candidate, "
    "last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, version, key_expiry_disabled, "
    "applied_vip, note, revoked_at";

// A JSON column decoded into out; text that does not decode leaves it empty.
template <typename T>
void decodeLenient(const Row& row, std::size_t i, T* out) {
  T tmp{};
  if (row.IsNull(i)) return;
  if (base::json::Decode(row.Text(i), &tmp)) *out = std::move(tmp);
}

base::Result<std::optional<base::Time>> optTime(const Row& row, std::size_t i, std::string_view col) {
  if (row.IsNull(i)) return std::optional<base::Time>{};
  auto t = parseAnyTime(row.Text(i));
  if (!t) return base::Fail(base::Wrap(t.error(), fmt::format("parse {}", col)));
  return std::optional<base::Time>(*t);
}

// The columns shared by the full and the revoked reads (0 … 17).
void scanBase(const Row& row, protocol::Device& d) {
  d.ID = row.Text(0);
  d.AccountID = row.Text(1);
  d.Hostname = row.Text(2);
  d.OS = row.Text(3);
  d.PublicKey = row.Text(4);
  d.VirtualIP = row.Text(5);
  d.IsExitNodeCandidate = row.Bool(8);
  d.Endpoint = row.OptText(9);
  d.VirtualIPv6 = row.OptText(10);
  decodeLenient(row, 11, &d.Tags);
  decodeLenient(row, 12, &d.AdvertisedRoutes);
  decodeLenient(row, 13, &d.LocalEndpoints);
  d.Version = row.Text(14);
  d.KeyExpiryDisabled = row.Bool(15);
  d.AppliedVIP = row.Text(16);
  d.Note = row.Text(17);
}

base::Result<std::string> encodeList(const std::vector<std::string>& v, std::string_view col) {
  auto s = base::json::Encode(v);
  if (!s) return base::Fail(base::Wrap(s.error(), fmt::format("marshal {}", col)));
  if (s->empty() || *s == "null") return std::string("[]");
  return s;
}

base::Result<protocol::Device> getOne(Exec& db, std::string_view where, std::span<const Param> args) {
  auto row = db.QueryRowV(fmt::format("SELECT {} FROM devices WHERE {}", deviceSelectCols, where), args);
  if (!row) return base::Fail(base::Wrap(row.error(), "scan device"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanDevice(*row);
}

// Every row of the query as Devices; a query failure is wrapped with what,
// a row that does not scan ends the listing with its error.
base::Result<std::vector<protocol::Device>> listDevices(Exec& db, const std::string& sql, std::span<const Param> args,
                                                        std::string_view what) {
  auto rows = db.QueryV(sql, args);
  if (!rows) return base::Fail(base::Wrap(rows.error(), what));
  std::vector<protocol::Device> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    TRY_ASSIGN(d, scanDevice(r));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

base::Result<protocol::Device> scanDevice(const Row& row) {
  protocol::Device d;
  scanBase(row, d);
  auto created = parseAnyTime(row.Text(6));
  if (!created) return base::Fail(base::Wrap(created.error(), "parse created_at"));
  d.CreatedAt = *created;
  TRY_ASSIGN(lastSeen, optTime(row, 7, "last_seen_at"));
  d.LastSeenAt = lastSeen;
  d.HomeRegionID = row.Text(18);
  d.FailoverCapable = row.Bool(19);
  decodeLenient(row, 20, &d.LocalEndpointsInfo);
  TRY_ASSIGN(online, optTime(row, 21, "online_since_at"));
  d.OnlineSinceAt = online;
  d.DNSForwarderActive = row.Bool(22);
  decodeLenient(row, 23, &d.SplitDNSRules);
  d.AdvertiseEnabled = row.Bool(24);
  d.PublicEndpoint = row.Text(25);
  decodeLenient(row, 26, &d.DerpDialActual);
  TRY_ASSIGN(detached, optTime(row, 27, "detached_at"));
  d.DetachedAt = detached;
  decodeLenient(row, 28, &d.ApprovedRoutes);
  d.AgentSessionID = row.Text(29);
  return d;
}

base::Result<protocol::Device> getDeviceOn(Exec& db, std::string_view id) {
  const Param p[] = {toParam(id)};
  return getOne(db, "id = ? AND revoked_at IS NULL", p);
}

base::Result<void> DeviceOps::CreateDevice(const base::Context& ctx, const protocol::Device& d) {
  TRY_ASSIGN(tags, encodeList(d.Tags, "tags"));
  TRY_ASSIGN(adv, encodeList(d.AdvertisedRoutes, "advertised_routes"));
  TRY_ASSIGN(apr, encodeList(d.ApprovedRoutes, "approved_routes"));
  TRY_ASSIGN(local, encodeList(d.LocalEndpoints, "local_endpoints"));
  const std::string created = rfc3339Sec(d.CreatedAt);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
        "is_exit_node_candidate, virtual_ipv6, tags, advertised_routes, local_endpoints, version, "
        "key_expiry_disabled, applied_vip, advertise_enabled, approved_routes) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        d.ID, d.AccountID, d.Hostname, d.OS, d.PublicKey, d.VirtualIP, created, d.IsExitNodeCandidate,
        d.VirtualIPv6, tags, adv, local, d.Version, d.KeyExpiryDisabled, d.VirtualIP, d.AdvertiseEnabled, apr);
  });
  if (!r) {
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "insert device"));
  }
  return {};
}

base::Result<protocol::Device> DeviceOps::GetDevice(const base::Context& ctx, std::string_view id) {
  return core().withConn(ctx, [&](Exec& db) { return getDeviceOn(db, id); });
}

base::Result<protocol::Device> DeviceOps::GetDeviceIncludingRevoked(const base::Context& ctx, std::string_view id) {
  const Param p[] = {toParam(id)};
  return core().withConn(ctx, [&](Exec& db) { return getOne(db, "id = ?", p); });
}

base::Result<protocol::Device> DeviceOps::GetDeviceByPublicKey(const base::Context& ctx, std::string_view publicKey) {
  const Param p[] = {toParam(publicKey)};
  return core().withConn(ctx, [&](Exec& db) { return getOne(db, "public_key = ? AND revoked_at IS NULL", p); });
}

base::Result<protocol::Device> DeviceOps::GetDeviceByPublicKeyIncludingRevoked(const base::Context& ctx,
                                                                                std::string_view publicKey) {
  const Param p[] = {toParam(publicKey)};
  return core().withConn(ctx, [&](Exec& db) { return getOne(db, "public_key = ?", p); });
}

base::Result<protocol::Device> DeviceOps::GetDeviceByMachineKey(const base::Context& ctx, std::string_view machineKey,
                                                                std::string_view accountID) {
  const Param p[] = {toParam(machineKey), toParam(accountID)};
  return core().withConn(
      ctx, [&](Exec& db) { return getOne(db, "machine_key = ? AND account_id = ? AND revoked_at IS NULL", p); });
}

base::Result<std::string> DeviceOps::GetDeviceMachineKey(const base::Context& ctx, std::string_view id) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT machine_key FROM devices WHERE id = ? AND revoked_at IS NULL", id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: get device machine_key"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return row->Text(0);
}

base::Result<DeviceLogin> DeviceOps::GetDeviceForLogin(const base::Context& ctx, std::string_view id) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT account_id, revoked_at IS NOT NULL FROM devices WHERE id = ?", id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetDeviceForLogin"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return DeviceLogin{row->Text(0), row->Bool(1)};
}

base::Result<std::vector<protocol::Device>> DeviceOps::ListDevicesByAccountID(const base::Context& ctx,
                                                                              std::string_view accountID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE account_id = ? AND revoked_at IS NULL ORDER BY datetime(created_at) ASC",
      deviceSelectCols);
  const Param p[] = {toParam(accountID)};
  return core().withConn(ctx, [&](Exec& db) { return listDevices(db, sql, p, "query devices"); });
}

base::Result<std::vector<protocol::Device>> DeviceOps::ListAllDevices(const base::Context& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM devices WHERE revoked_at IS NULL ORDER BY hostname ASC", deviceSelectCols);
  return core().withConn(ctx, [&](Exec& db) { return listDevices(db, sql, {}, "query all devices"); });
}

base::Result<std::vector<protocol::Device>> DeviceOps::ListAttachedDevicesByMachineKey(const base::Context& ctx,
                                                                                       std::string_view machineKey) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE machine_key = ? AND revoked_at IS NULL AND detached_at IS NULL",
      deviceSelectCols);
  const Param p[] = {toParam(machineKey)};
  return core().withConn(ctx, [&](Exec& db) { return listDevices(db, sql, p, "sqlite: list by machine_key"); });
}

base::Result<bool> DeviceOps::HasDeviceByMachineKeyInOtherAccount(const base::Context& ctx,
                                                                  std::string_view machineKey,
                                                                  std::string_view accountID) {
  auto row = core().withConn(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT 1 FROM devices WHERE machine_key = ? AND account_id != ? AND revoked_at IS NULL LIMIT 1",
        machineKey, accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: has device by machine_key in other account"));
  return !row->empty();
}

base::Result<std::vector<RevokedDevice>> DeviceOps::ListRevokedDevices(const base::Context& ctx) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE revoked_at IS NOT NULL ORDER BY datetime(revoked_at) ASC", revokedSelectCols);
  auto rows = core().withConn(ctx, [&](Exec& db) { return db.Query(sql); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query revoked devices"));
  std::vector<RevokedDevice> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    RevokedDevice rd;
    scanBase(r, rd.Device);
    rd.Device.CreatedAt = parseAnyTime(r.Text(6)).value_or(base::Time{});
    if (!r.IsNull(7)) {
      if (auto t = parseAnyTime(r.Text(7))) rd.Device.LastSeenAt = *t;
    }
    rd.RevokedAt = parseAnyTime(r.Text(18)).value_or(base::Time{});
    out.push_back(std::move(rd));
  }
  return out;
}

base::Result<std::vector<std::string>> DeviceOps::ListAllVirtualIPs(const base::Context& ctx) {
  auto rows = core().withConn(ctx, [&](Exec& db) -> base::Result<Rows> {
    auto all = db.Query(
        "SELECT virtual_ip FROM devices "
        "UNION ALL SELECT virtual_ip FROM devterm_relays WHERE virtual_ip IS NOT NULL");
    if (!all && isMissingTable(all.error())) return db.Query("SELECT virtual_ip FROM devices");
    return all;
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query virtual ips"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(r.TakeText(0));
  return out;
}

}  // namespace store
