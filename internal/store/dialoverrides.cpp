// Per-device relay dial overrides and the dial addresses a device reports
// it actually uses.
#include "internal/store/dialoverrides.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace store {

namespace {

// The order here is a contract with scanDerpDialOverrides, which reads by position: device_id is
// column 0 and updated_by_admin_email column 5. Both list queries build on this string, so a
// column added or moved here must be matched there.
constexpr std::string_view kOverrideCols =
    "device_id, region_id, dial_host, dial_port, updated_at, updated_by_admin_email";

std::vector<DerpDialOverride> scanDerpDialOverrides(Rows& rows) {
  std::vector<DerpDialOverride> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // An updated_at that does not parse becomes the zero time instead of failing the list, so one
    // bad stamp does not hide a device's overrides.
    auto t = parseAnyTime(r.Text(4));
    out.push_back(DerpDialOverride{
        .DeviceID = r.TakeText(0),
        .RegionID = r.TakeText(1),
        .DialHost = r.TakeText(2),
        .DialPort = r.Int(3),
        .UpdatedAt = t ? *t : base::Time{},
        .UpdatedByAdminEmail = r.TakeText(5),
    });
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> decodeDialActual(std::string_view text) {
  // The false argument turns parse exceptions off: malformed text yields a discarded value, which
  // the next line tests, so bad stored text cannot throw out of a read.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : doc.items()) {
    // One value that is not a string rejects the whole report, including pairs already copied:
    // {"fra":"a:1","sfo":443} gives an empty map, not just fra.
    if (!v.is_string()) return {};
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

base::Result<std::vector<DerpDialOverride>> DialOverrideOps::ListDerpDialOverridesForDevice(
    const base::Context& ctx, std::string_view deviceID) {
  // Only the constant column list is spliced into the statement; the device id is bound as a
  // parameter. The list is ordered by region_id, so it does not depend on the order in which
  // overrides were written.
  const std::string sql =
      std::string("SELECT ").append(kOverrideCols).append(" FROM device_derp_dial_override WHERE device_id = ? ORDER BY region_id");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, deviceID); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "ListDerpDialOverridesForDevice"));
  return scanDerpDialOverrides(*rows);
}

base::Result<std::vector<DerpDialOverride>> DialOverrideOps::ListAllDerpDialOverrides(const base::Context& ctx) {
  const std::string sql =
      std::string("SELECT ").append(kOverrideCols).append(" FROM device_derp_dial_override ORDER BY device_id, region_id");
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "ListAllDerpDialOverrides"));
  return scanDerpDialOverrides(*rows);
}

base::Result<void> DialOverrideOps::SetDerpDialOverride(const base::Context& ctx, std::string_view deviceID,
                                                        std::string_view regionID, std::string_view dialHost,
                                                        std::int64_t dialPort, std::string_view adminEmail) {
  // The stamp is taken once, before the connection is asked for, and serves both the insert and
  // the update branch of the statement below.
  const std::string now = rfc3339Sec(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    // A single statement covers both cases, so no separate lookup is needed to tell a new pair
    // from a known one. In the update branch, excluded means the row that the insert proposed, so
    // host, port, stamp and admin are all replaced together and nothing of the earlier override
    // remains.
    return db.Exec(
        "INSERT INTO device_derp_dial_override (device_id, region_id, dial_host, dial_port, updated_at, "
        "updated_by_admin_email) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(device_id, region_id) DO UPDATE SET dial_host = excluded.dial_host, "
        "dial_port = excluded.dial_port, updated_at = excluded.updated_at, "
        "updated_by_admin_email = excluded.updated_by_admin_email",
        deviceID, regionID, dialHost, dialPort, now, adminEmail);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "SetDerpDialOverride"));
  return {};
}

base::Result<void> DialOverrideOps::DeleteDerpDialOverride(const base::Context& ctx, std::string_view deviceID,
                                                           std::string_view regionID) {
  // The affected row count is not looked at, which is why deleting a pair twice succeeds both
  // times; only a failing statement is reported.
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM device_derp_dial_override WHERE device_id = ? AND region_id = ?", deviceID,
                   regionID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "DeleteDerpDialOverride"));
  return {};
}

base::Result<void> DialOverrideOps::SetDeviceDialActual(const base::Context& ctx, std::string_view accountID,
                                                        std::string_view deviceID,
                                                        const std::map<std::string, std::string>& actual) {
  // An empty report is stored as an empty JSON object, replacing the previous report, so a device
  // that no longer reports addresses does not keep old ones.
  std::string text = "{}";
  if (!actual.empty()) {
    auto enc = base::json::Encode(actual);
    if (!enc) return base::Fail(base::Wrap(enc.error(), "SetDeviceDialActual"));
    text = std::move(*enc);
  }
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The account id is part of the condition, so a device id alone is not enough to write: a
    // device of another account matches no row, just like a revoked one.
    return db.Exec("UPDATE devices SET derp_dial_actual = ? WHERE id = ? AND account_id = ? AND revoked_at IS NULL",
                   text, deviceID, accountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "SetDeviceDialActual"));
  // SQLite counts matched rows even when the value stays the same, so repeating a report is no
  // ErrNotFound. The error is returned unwrapped, and a missing, revoked or foreign device all
  // look alike to the caller.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

base::Result<std::map<std::string, std::string>> DialOverrideOps::GetDeviceDialActual(const base::Context& ctx,
                                                                                      std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT derp_dial_actual FROM devices WHERE id = ? AND revoked_at IS NULL", deviceID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetDeviceDialActual"));
  // No row means the device is missing or revoked. Unlike the setter this is a success with an
  // empty map, so callers cannot tell it from a device that reported nothing.
  if (row->empty()) return std::map<std::string, std::string>{};
  return decodeDialActual(row->Text(0));
}

}  // namespace store
