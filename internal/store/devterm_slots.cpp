// Per-window rows of device terminals (device, viewer, slot): the relay
// of the slot's last session and its updates.
#include "internal/store/devterm_slots.h"

namespace store {

// Keeps two SQLite tables keyed by device, viewer and slot: one for the session and relay last
// stored there, one for a text remark. They share nothing but that key, so the calls need no order
// among themselves. Listings run under withRead, turn a missing table into an empty answer and
// wrap other errors with the operation's name. Changes run under withConn as one statement per
// call, an upsert or a delete, so the latest call wins.
base::Result<std::vector<DevTermSlotRelay>> DevTermSlotOps::ListDevTermSlotRelays(const base::Context& ctx,
                                                                                  std::string_view deviceID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT device_id, viewer_account_id, slot, sid, relay_id, seen_at FROM devterm_slot_relays "
        "WHERE device_id = ? ORDER BY viewer_account_id, slot",
        deviceID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<DevTermSlotRelay>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm slot relays"));
  }
  std::vector<DevTermSlotRelay> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The numbers are positions in the SELECT list above, from 0 for device_id to 5 for seen_at,
    // so a column added in the middle shifts the reads after it.
    auto seen = parseAnyTime(r.TextView(5));
    if (!seen) return base::Fail(base::Wrap(seen.error(), "parse devterm slot relay seen_at"));
    out.push_back({.DeviceID = r.Text(0),
                   .ViewerAccountID = r.Text(1),
                   .Slot = r.Int(2),
                   .SID = r.Text(3),
                   .RelayID = r.Text(4),
                   .SeenAt = *seen});
  }
  return out;
}

base::Result<void> DevTermSlotOps::UpsertDevTermSlotRelay(const base::Context& ctx, const DevTermSlotRelay& row) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The new seen_at is not compared with the stored one; the last write decides. Storing s3/r1
    // and then s4/r2 for the same device, viewer and slot leaves one row, s4/r2.
    return db.Exec(
        "INSERT INTO devterm_slot_relays (device_id, viewer_account_id, slot, sid, relay_id, seen_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, viewer_account_id, slot) DO UPDATE SET "
        "sid = excluded.sid, relay_id = excluded.relay_id, seen_at = excluded.seen_at",
        row.DeviceID, row.ViewerAccountID, row.Slot, row.SID, row.RelayID, termgwFixed(row.SeenAt));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "upsert devterm slot relay"));
  return {};
}

base::Result<std::map<std::int64_t, std::string>> DevTermSlotOps::ListDevTermSlotRemarks(
    const base::Context& ctx, std::string_view deviceID, std::string_view viewerAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query("SELECT slot, remark FROM devterm_slot_remarks WHERE device_id = ? AND viewer_account_id = ?",
                    deviceID, viewerAccountID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::map<std::int64_t, std::string>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm slot remarks"));
  }
  std::map<std::int64_t, std::string> out;
  // The conflict key of the upsert allows one remark per slot for this device and viewer, so the
  // assignment overwrites nothing. The map sorts by slot, so the query needs no ORDER BY.
  for (const auto& r : *rows) out[r.Int(0)] = r.Text(1);
  return out;
}

base::Result<void> DevTermSlotOps::SetDevTermSlotRemark(const base::Context& ctx, std::string_view deviceID,
                                                        std::string_view viewerAccountID, std::int64_t slot,
                                                        std::string_view remark, std::string_view writerAccountID,
                                                        base::Time now) {
  if (remark.empty()) {
    // The affected row count is not looked at, so clearing a slot without a remark succeeds too.
    // Neither now nor writerAccountID is recorded on this path.
    auto d = core().withConn(ctx, [&](Exec& db) {
      return db.Exec("DELETE FROM devterm_slot_remarks WHERE device_id = ? AND viewer_account_id = ? AND slot = ?",
                     deviceID, viewerAccountID, slot);
    });
    if (!d) return base::Fail(base::Wrap(d.error(), "delete devterm slot remark"));
    return {};
  }
  auto r = core().withConn(ctx, [&](Exec& db) {
    // viewerAccountID is part of the key while writerAccountID goes to updated_by, so a different
    // writer changes the viewer's one row instead of adding a second.
    return db.Exec(
        "INSERT INTO devterm_slot_remarks (device_id, viewer_account_id, slot, remark, updated_at, updated_by) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(device_id, viewer_account_id, slot) DO UPDATE SET "
        "remark = excluded.remark, updated_at = excluded.updated_at, updated_by = excluded.updated_by",
        deviceID, viewerAccountID, slot, remark, termgwFixed(now), writerAccountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set devterm slot remark"));
  return {};
}

}  // namespace store
