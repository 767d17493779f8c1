// A device row's life: revocation and restoration with their audit rows,
// the auth-key sweep, hard deletion and the single attribute writes.
#include "internal/store/device_lifecycle.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "internal/store/command_status.h"
#include "internal/store/diag.h"
#include "internal/store/episodes.h"
#include "internal/store/linkstatus.h"
#include "internal/store/pairs.h"
#include "internal/store/terminal_hooks.h"
#include "internal/store/upgrades.h"

namespace store {

namespace {

// The revocation's audit stamp, with the revocation's own time.
base::Result<void> writeDeviceStatusAudit(Exec& tx, std::string_view id, std::string_view adminEmail,
                                          base::Time at) {
  if (auto r = stampDeviceStatus(tx, id, adminEmail, at); !r) {
    return base::Fail(base::Wrap(r.error(), "write device_status audit"));
  }
  return {};
}

// An update whose changed-row count decides: none is ErrNotFound.
base::Result<void> changedOrNotFound(const base::Result<ExecResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  // SQLite counts the rows an update matched, even where the new value equals the old, so
  // repeating a write is not taken for a missing device.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace

// Runs in the caller's transaction and stops at the first failure, leaving the rollback to the
// caller, so a device's telemetry is removed together with the caller's other writes or not at
// all.
base::Result<void> pruneDeviceTelemetry(Exec& tx, std::string_view deviceID) {
  TRY(deleteLinkStatusForDevice(tx, deviceID));
  TRY(deleteDisconnectEpisodesForDevice(tx, deviceID));
  TRY(deleteCommandStatusForDevice(tx, deviceID));
  TRY(deleteDiagForDevice(tx, deviceID));
  return {};
}

// Revokes, stamps the audit and prunes the telemetry in one transaction. An unknown id and an
// already revoked device both count as success, and an empty adminEmail leaves out the audit
// stamp.
base::Result<void> DeviceLifecycleOps::RevokeDevice(const base::Context& ctx, std::string_view id,
                                                    std::string_view adminEmail) {
  // Whole seconds, so the audit stamp carries exactly the revocation's text.
  const base::Time now = base::Time::Unix(base::Time::Now().Unix());
  const std::string at = rfc3339Sec(now);
  // Contacts accepted while the row was live are written while it is.
  core().FlushStamps();
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // The condition on revoked_at keeps the time of the first revocation. The management server
    // role is dropped in the same write, so no revoked row is left holding it by this path.
    auto r = tx.Exec(
        "UPDATE devices SET revoked_at = ?, is_management_server = 0 WHERE id = ? AND revoked_at IS NULL", at, id);
    if (!r) return base::Fail(base::Wrap(r.error(), "revoke device"));
    // Returning before the audit keeps a repeated revocation from being stamped a second time.
    if (r->RowsAffected == 0) return {};
    if (!adminEmail.empty()) TRY(writeDeviceStatusAudit(tx, id, adminEmail, now));
    return pruneDeviceTelemetry(tx, id);
  });
}

// Clears revoked_at and nothing else: the management server flag stays 0 and the pruned telemetry
// does not come back. The number of changed rows is not looked at, so an unknown id succeeds too.
base::Result<void> DeviceLifecycleOps::RestoreDevice(const base::Context& ctx, std::string_view id) {
  // Contacts accepted while the row was revoked change nothing, as they
  // would have when written at once.
  core().FlushStamps();
  auto r = core().withConn(ctx, [&](Exec& db) { return db.Exec("UPDATE devices SET revoked_at = NULL WHERE id = ?", id); });
  if (!r) return base::Fail(base::Wrap(r.error(), "restore device"));
  return {};
}

// Works in three stages: one update revokes all live devices of the key, a read lists them, and
// each then gets its own cleanup transaction. A failure after the first stage does not undo the
// revocations, so Count and Err can both be set and a caller has to look at both.
RevokeDevicesResult DeviceLifecycleOps::RevokeDevicesByAuthKey(const base::Context& ctx, std::string_view accountID,
                                                               std::string_view keyID, std::string_view adminEmail,
                                                               base::Time at) {
  const std::string text = rfc3339Sec(at);
  RevokeDevicesResult out;
  core().FlushStamps();
  auto swept = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devices SET revoked_at = ?, is_management_server = 0 "
        "WHERE account_id = ? AND enrolled_by_key_id = ? AND revoked_at IS NULL",
        text, accountID, keyID);
  });
  if (!swept) {
    out.Err = base::Wrap(swept.error(), "sqlite: revoke devices by auth key");
    return out;
  }
  out.Count = swept->RowsAffected;
  // Nothing was swept, so there is nothing to list, prune or audit.
  if (out.Count == 0) return out;

  auto ids = core().withRead(ctx, [&](Exec& db) {
    // The rows are no longer live, so the time just written is what sets them apart from devices
    // of the same key revoked at other times. It must be the same text the update stored.
    return db.Query("SELECT id FROM devices WHERE account_id = ? AND enrolled_by_key_id = ? AND revoked_at = ?",
                    accountID, keyID, text);
  });
  if (!ids) {
    out.Err = base::Wrap(ids.error(), "sqlite: revoke devices by auth key (list swept devices)");
    return out;
  }
  std::vector<base::Error> errs;
  for (const auto& row : *ids) {
    const std::string id = row.Text(0);
    // Pruning and audit stamp succeed or fail together for one device, and a failure is collected
    // so that the remaining devices still get their cleanup.
    auto done = core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
      TRY(pruneDeviceTelemetry(tx, id));
      if (!adminEmail.empty()) TRY(writeDeviceStatusAudit(tx, id, adminEmail, at));
      return {};
    });
    if (!done) errs.push_back(base::Wrap(done.error(), fmt::format("post-revoke cleanup for device {}", id)));
  }
  if (!errs.empty()) out.Err = base::Join(std::move(errs));
  return out;
}

// Writes to revoked rows as well and accepts an id without a row, unlike the setters that go
// through changedOrNotFound.
base::Result<void> DeviceLifecycleOps::SetDeviceEnrolledByKey(const base::Context& ctx, std::string_view id,
                                                              std::string_view keyID) {
  auto r = core().withConn(
      ctx, [&](Exec& db) { return db.Exec("UPDATE devices SET enrolled_by_key_id = ? WHERE id = ?", keyID, id); });
  if (!r) return base::Fail(base::Wrap(r.error(), "sqlite: set device enrolled_by_key_id"));
  return {};
}

// Removes the row and what other tables hold for the device in one transaction, so a failure at
// any step keeps all of it. An id without a row is not an error; the other tables are still
// cleared for it.
base::Result<void> DeviceLifecycleOps::DeleteDevice(const base::Context& ctx, std::string_view id,
                                                    std::string_view /*actor*/) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY(pruneDeviceTelemetry(tx, id));
    // If the row was still live, the delete trigger on devices lowers the account's live count
    // within this transaction.
    if (auto r = tx.Exec("DELETE FROM devices WHERE id = ?", id); !r) {
      return base::Fail(base::Wrap(r.error(), "delete device"));
    }
    TRY(deleteTerminalHostRowsForDevice(ctx, tx, id));
    TRY(deleteUpgradeResultsForDevice(tx, id));
    TRY(deleteDevTermRowsForDevice(ctx, tx, id));
    return {};
  });
}

// Moves a device to new addresses, giving ErrDuplicate when a relay or another device holds one.
// The number of changed rows is not checked, so an unknown id succeeds.
base::Result<void> DeviceLifecycleOps::UpdateDeviceVirtualIP(const base::Context& ctx, std::string_view id,
                                                             std::string_view ipv4,
                                                             const std::optional<std::string>& ipv6) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // Relay addresses sit in another table, which a unique constraint on devices cannot cover, so
    // they are looked up here before the update.
    auto held = vipHeld(ctx, tx, "SELECT COUNT(1) FROM devterm_relays WHERE virtual_ip = ?", ipv4);
    // A schema without the relay table has no relay holding anything.
    if (!held && !isMissingTable(held.error())) return base::Fail(base::Wrap(held.error(), "update device vip"));
    if (held && *held) return base::Fail(ErrDuplicate);
    // Both columns are written each time: leaving out ipv6 replaces the stored address instead of
    // keeping it.
    auto r = tx.Exec("UPDATE devices SET virtual_ip = ?, virtual_ipv6 = ? WHERE id = ?", ipv4, ipv6, id);
    if (!r) {
      if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
      return base::Fail(base::Wrap(r.error(), "update device vip"));
    }
    return {};
  });
}

// The account is part of the condition, so a device of another account gives the same ErrNotFound
// as a missing or revoked one.
base::Result<void> DeviceLifecycleOps::SetDeviceAppliedVIP(const base::Context& ctx, std::string_view accountID,
                                                           std::string_view id, std::string_view vip) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devices SET applied_vip = ? WHERE id = ? AND account_id = ? AND revoked_at IS NULL", vip,
                   id, accountID);
  });
  return changedOrNotFound(r, "set applied_vip");
}

base::Result<void> DeviceLifecycleOps::SetDeviceAgentSession(const base::Context& ctx, std::string_view accountID,
                                                             std::string_view id, std::string_view sessionID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devices SET agent_session_id = ? WHERE id = ? AND account_id = ? AND revoked_at IS NULL", sessionID,
        id, accountID);
  });
  return changedOrNotFound(r, "set agent_session_id");
}

// Region and capability go into one statement, so a reader cannot see the new value of one beside
// the old value of the other.
base::Result<void> DeviceLifecycleOps::SetDeviceFailover(const base::Context& ctx, std::string_view accountID,
                                                         std::string_view id, std::string_view homeRegionID,
                                                         bool failoverCapable) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devices SET home_region_id = ?, failover_capable = ? "
        "WHERE id = ? AND account_id = ? AND revoked_at IS NULL",
        homeRegionID, failoverCapable, id, accountID);
  });
  return changedOrNotFound(r, "set failover");
}

// A missing or revoked device gives an empty region and false rather than ErrNotFound, so a caller
// cannot tell it from a row that stores those values.
base::Result<std::pair<std::string, bool>> DeviceLifecycleOps::GetDeviceFailover(const base::Context& ctx,
                                                                                  std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT home_region_id, failover_capable FROM devices WHERE id = ? AND revoked_at IS NULL",
                       id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get failover"));
  if (row->empty()) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{row->Text(0), row->Bool(1)};
}

// Records a contact by one of two ways: handed to the stamps when the core has them, otherwise
// written at once. Neither way reports a device that is missing or revoked.
base::Result<void> DeviceLifecycleOps::UpdateDeviceLastSeen(const base::Context& ctx, std::string_view id,
                                                            base::Time t) {
  if (auto* stamps = core().stamps()) {
    // Success here means accepted, not yet written, which is why revoking and restoring flush the
    // stamps before they change the row.
    stamps->Accept(id, t);
    return {};
  }
  const std::string at = rfc3339Sec(t);
  // The oldest last contact that still continues an online run. Were the gap 60 seconds, a contact
  // at 12:05:00 would continue a run last seen at 12:04:00 and start a new one after 12:03:59.
  const std::string gap = rfc3339Sec(t.Add(-kOnlineGap));
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The CASE reads the row as it was before this update, so last_seen_at there is the previous
    // contact although the same statement replaces it. The times are compared as text, which needs
    // them all in one width and zone.
    return db.Exec(
        "UPDATE devices SET last_seen_at = ?1, online_since_at = CASE "
        "WHEN online_since_at IS NULL OR last_seen_at IS NULL OR last_seen_at < ?2 THEN ?1 "
        "ELSE online_since_at END WHERE id = ?3 AND revoked_at IS NULL",
        at, gap, id);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "update last_seen_at"));
  return {};
}

// Binds a machine key to a live device once. On a row holding mk-1, mk-1 again succeeds, while
// mk-2 changes no row and gives ErrMachineKeyMismatch; a key held by another row gives
// ErrDuplicate. It takes the caller's connection so that CreateDeviceWithinQuota can run it inside
// its own transaction.
base::Result<void> setMachineKeyOn(Exec& db, std::string_view id, std::string_view machineKey) {
  auto r = db.Exec(
      "UPDATE devices SET machine_key = ?1 WHERE id = ?2 AND revoked_at IS NULL "
      "AND (machine_key IS NULL OR machine_key = ?1)",
      machineKey, id);
  if (!r) {
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "sqlite: set machine_key"));
  }
  if (r->RowsAffected > 0) return {};
  // No changed row means either that no live device has this id or that it holds a different key;
  // this second query tells the two apart.
  auto live = db.QueryRow("SELECT COUNT(1) FROM devices WHERE id = ? AND revoked_at IS NULL", id);
  if (!live || live->empty() || live->Int(0) == 0) return base::Fail(ErrNotFound);
  return base::Fail(ErrMachineKeyMismatch);
}

base::Result<void> DeviceLifecycleOps::SetDeviceMachineKey(const base::Context& ctx, std::string_view id,
                                                           std::string_view machineKey) {
  return core().withConn(ctx, [&](Exec& db) { return setMachineKeyOn(db, id, machineKey); });
}

// A time marks the device as detached, and no time clears the mark. The live count stays as it is,
// because the update trigger on devices watches only account_id and revoked_at.
base::Result<void> DeviceLifecycleOps::SetDeviceDetached(const base::Context& ctx, std::string_view id,
                                                         const std::optional<base::Time>& at) {
  std::optional<std::string> text;
  if (at) text = rfc3339Sec(*at);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devices SET detached_at = ? WHERE id = ? AND revoked_at IS NULL", text, id);
  });
  return changedOrNotFound(r, "sqlite: set detached_at");
}

// Finds the device by id alone, without an account, and gives ErrNotFound for a revoked one.
base::Result<void> DeviceLifecycleOps::SetDeviceDNSForwarder(const base::Context& ctx, std::string_view id,
                                                             bool active) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devices SET dns_forwarder_active = ? WHERE id = ? AND revoked_at IS NULL", active, id);
  });
  return changedOrNotFound(r, "sqlite: set dns_forwarder_active");
}

}  // namespace store
