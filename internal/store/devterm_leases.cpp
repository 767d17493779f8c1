// Device-terminal relay choices and leases per viewer, their expiry
// sweep, and the owner's shell user per device.
#include "internal/store/devterm_leases.h"

namespace store {

// Reads columns by position, so a caller's SELECT must list device, viewer, relay and expiry in
// that order. One expiry that cannot be parsed fails the whole list; no row is skipped.
base::Result<std::vector<DevTermRelayLease>> scanDevTermLeases(const Rows& rows) {
  std::vector<DevTermRelayLease> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto at = parseAnyTime(r.TextView(3));
    if (!at) return base::Fail(base::Wrap(at.error(), "devterm lease: expires_at"));
    out.push_back({.DeviceID = r.Text(0), .ViewerAccountID = r.Text(1), .RelayID = r.Text(2), .ExpiresAt = *at});
  }
  return out;
}

// Gives nullopt both when the viewer has made no choice and when the table does not exist yet, so
// a caller cannot tell the two apart. Other database errors are passed on.
base::Result<std::optional<std::string>> DevTermLeaseOps::GetDevTermRelayChoice(const base::Context& ctx,
                                                                                std::string_view deviceID,
                                                                                std::string_view viewerAccountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT relay_id FROM devterm_relay_choice WHERE device_id = ? AND viewer_account_id = ?",
                       deviceID, viewerAccountID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return std::nullopt;
    return base::Fail(base::Wrap(row.error(), "get devterm relay choice"));
  }
  if (row->empty()) return std::nullopt;
  return row->Text(0);
}

// Keeps one choice per device and viewer: a second call replaces the relay and the time in place.
// The conflict target needs a unique key on exactly these two columns, or SQLite rejects the
// statement.
base::Result<void> DevTermLeaseOps::SetDevTermRelayChoice(const base::Context& ctx, std::string_view deviceID,
                                                          std::string_view viewerAccountID, std::string_view relayID,
                                                          base::Time now) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO devterm_relay_choice (device_id, viewer_account_id, relay_id, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(device_id, viewer_account_id) DO UPDATE SET relay_id = excluded.relay_id, "
        "updated_at = excluded.updated_at",
        deviceID, viewerAccountID, relayID, termgwFixed(now));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set devterm relay choice"));
  return {};
}

// Returns the leases still running at now, ordered by relay id. Expired rows are left out but not
// deleted; DeleteExpiredDevTermRelayLeases does that.
base::Result<std::vector<DevTermRelayLease>> DevTermLeaseOps::ListDevTermRelayLeases(const base::Context& ctx,
                                                                                     std::string_view deviceID,
                                                                                     std::string_view viewerAccountID,
                                                                                     base::Time now) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT device_id, viewer_account_id, relay_id, expires_at FROM devterm_relay_leases "
        "WHERE device_id = ? AND viewer_account_id = ? ORDER BY relay_id",
        deviceID, viewerAccountID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<DevTermRelayLease>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm leases"));
  }
  TRY_ASSIGN(all, scanDevTermLeases(*rows));
  std::vector<DevTermRelayLease> live;
  for (auto& l : all) {
    // The end is exclusive: a lease that expires at 100 is listed at 99 and no longer at 100. The
    // sweep draws the line at the same point, so the two must be changed together.
    if (l.ExpiresAt > now) live.push_back(std::move(l));
  }
  return live;
}

// Renewing overwrites the stored expiry with the one given, even if that is earlier, so this can
// shorten a lease as well as extend it.
base::Result<void> DevTermLeaseOps::UpsertDevTermRelayLease(const base::Context& ctx, const DevTermRelayLease& lease) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO devterm_relay_leases (device_id, viewer_account_id, relay_id, expires_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(device_id, viewer_account_id, relay_id) DO UPDATE SET expires_at = excluded.expires_at",
        lease.DeviceID, lease.ViewerAccountID, lease.RelayID, termgwFixed(lease.ExpiresAt));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "upsert devterm lease"));
  return {};
}

// Listing and deleting share one transaction, so the returned rows match what was removed. All
// rows are parsed before the first delete, which means one unreadable expiry stops the sweep
// before it removes anything. Unlike in the reads, a missing table is an error here.
base::Result<std::vector<DevTermRelayLease>> DevTermLeaseOps::DeleteExpiredDevTermRelayLeases(const base::Context& ctx,
                                                                                              base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::vector<DevTermRelayLease>> {
    auto rows = tx.Query("SELECT device_id, viewer_account_id, relay_id, expires_at FROM devterm_relay_leases");
    if (!rows) return base::Fail(base::Wrap(rows.error(), "expire devterm leases: list"));
    TRY_ASSIGN(all, scanDevTermLeases(*rows));
    std::vector<DevTermRelayLease> gone;
    for (auto& l : all) {
      // Compares parsed times and not the stored text, so the result does not depend on how a
      // timestamp was written.
      if (l.ExpiresAt > now) continue;
      auto d = tx.Exec(
          "DELETE FROM devterm_relay_leases WHERE device_id = ? AND viewer_account_id = ? AND relay_id = ?",
          l.DeviceID, l.ViewerAccountID, l.RelayID);
      if (!d) return base::Fail(base::Wrap(d.error(), "expire devterm leases: delete"));
      // The move has to come after the delete, which still binds the strings of l.
      gone.push_back(std::move(l));
    }
    return gone;
  });
}

// A device without settings and a database without the table both give the bare ErrNotFound, so
// callers can treat them alike. An unreadable updated_at is an error and not an empty time.
base::Result<DevTermDeviceSettings> DevTermLeaseOps::GetDevTermDeviceSettings(const base::Context& ctx,
                                                                              std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT device_id, owner_user, guest_user, updated_at, updated_by FROM devterm_device_settings "
        "WHERE device_id = ?",
        deviceID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm device settings"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  auto at = parseAnyTime(row->TextView(3));
  if (!at) return base::Fail(base::Wrap(at.error(), "devterm device settings: updated_at"));
  return DevTermDeviceSettings{.DeviceID = row->Text(0),
                               .OwnerUser = row->Text(1),
                               .GuestUser = row->Text(2),
                               .UpdatedAt = *at,
                               .UpdatedBy = row->Text(4)};
}

// Writes only the owner's half of the row. A new row starts with an empty guest_user, and on
// conflict that column is left out of the update: with owner a and guest b stored, setting owner c
// leaves guest b in place.
base::Result<void> DevTermLeaseOps::SetDevTermOwnerUser(const base::Context& ctx, std::string_view deviceID,
                                                        std::string_view ownerUser, std::string_view writerAccountID,
                                                        base::Time now) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO devterm_device_settings (device_id, owner_user, guest_user, updated_at, updated_by) "
        "VALUES (?, ?, '', ?, ?) ON CONFLICT(device_id) DO UPDATE SET owner_user = excluded.owner_user, "
        "updated_at = excluded.updated_at, updated_by = excluded.updated_by",
        deviceID, ownerUser, termgwFixed(now), writerAccountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set devterm owner user"));
  return {};
}

}  // namespace store
