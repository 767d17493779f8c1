// Per device and viewer: the preset command of server terminals and
// the labels of terminal slots.
#include "internal/store/terminal_presets.h"

namespace store {

// Keeps two kinds of per-viewer rows for a device: one preset command with its switch, and one
// note per terminal slot and host. The viewer's account id is part of each key and each WHERE
// clause, so viewers neither see nor overwrite each other's rows. Reads run inside withRead and
// writes inside withConn, and each error gets the name of its operation in front. A missing row is
// an empty answer, not an error.
base::Result<DeviceTerminalPresetRead> TerminalPresetOps::GetDeviceTerminalPreset(const base::Context& ctx,
                                                                                 std::string_view deviceID,
                                                                                 std::string_view viewerAccountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT preset, enabled FROM device_terminal_preset WHERE device_id = ? AND viewer_account_id = ?", deviceID,
        viewerAccountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get device terminal preset"));
  if (row->empty()) return DeviceTerminalPresetRead{};
  // The switch is stored as an integer, written as 1 or 0; a nonzero value reads as on.
  return DeviceTerminalPresetRead{.Preset = row->TakeText(0), .Enabled = row->Int(1) != 0, .Found = true};
}

base::Result<void> TerminalPresetOps::SetDeviceTerminalPreset(const base::Context& ctx, std::string_view deviceID,
                                                              std::string_view viewerAccountID,
                                                              std::string_view preset, bool enabled, base::Time now) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // Text and switch are always written together, so a caller that only flips the switch must
    // pass the current text too, or it is replaced.
    return db.Exec(
        "INSERT INTO device_terminal_preset (device_id, viewer_account_id, preset, enabled, updated_at) "
        "VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(device_id, viewer_account_id) DO UPDATE SET preset = excluded.preset, "
        "enabled = excluded.enabled, updated_at = excluded.updated_at",
        deviceID, viewerAccountID, preset, enabled ? 1 : 0, rfc3339(now));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set device terminal preset"));
  return {};
}

base::Result<std::unordered_map<std::string, DeviceTerminalPreset>> TerminalPresetOps::ListDeviceTerminalPresets(
    const base::Context& ctx, std::string_view viewerAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    // The upsert key is device and viewer, so with the viewer fixed each device id occurs once and
    // no map entry overwrites another.
    return db.Query("SELECT device_id, preset, enabled FROM device_terminal_preset WHERE viewer_account_id = ?",
                    viewerAccountID);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list device terminal presets"));
  std::unordered_map<std::string, DeviceTerminalPreset> out;
  out.reserve(rows->size());
  // Each column is read once, so it does not matter which side of the assignment is evaluated
  // first.
  for (auto& r : *rows) out[r.TakeText(0)] = {.Preset = r.TakeText(1), .Enabled = r.Int(2) != 0};
  return out;
}

base::Result<std::map<std::int64_t, std::string>> TerminalPresetOps::GetDeviceTerminalSlotNotes(
    const base::Context& ctx, std::string_view hostID, std::string_view deviceID, std::string_view viewerAccountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT slot, note FROM device_terminal_slot_note "
        "WHERE host_id = ? AND device_id = ? AND viewer_account_id = ?",
        hostID, deviceID, viewerAccountID);
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "get device terminal slot notes"));
  std::map<std::int64_t, std::string> out;
  // Host, device and viewer are fixed by the query and slot completes the key, so each row has its
  // own entry; the map then gives the slots in ascending order.
  for (auto& r : *rows) out[r.Int(0)] = r.TakeText(1);
  return out;
}

base::Result<void> TerminalPresetOps::SetDeviceTerminalSlotNote(const base::Context& ctx, std::string_view hostID,
                                                                std::string_view deviceID,
                                                                std::string_view viewerAccountID, std::int64_t slot,
                                                                std::string_view note, base::Time now) {
  // Only a note of length zero deletes; a note of blanks is stored as it is. No empty note reaches
  // the insert below, so clearing a label leaves no row behind.
  if (note.empty()) {
    auto r = core().withConn(ctx, [&](Exec& db) {
      return db.Exec(
          "DELETE FROM device_terminal_slot_note "
          "WHERE host_id = ? AND device_id = ? AND viewer_account_id = ? AND slot = ?",
          hostID, deviceID, viewerAccountID, slot);
    });
    // Deleting has its own error prefix, so the message tells which of the two branches failed.
    if (!r) return base::Fail(base::Wrap(r.error(), "delete device terminal slot note"));
    return {};
  }
  auto r = core().withConn(ctx, [&](Exec& db) {
    // host_legacy is left out of both the column list and the update, so an existing row keeps its
    // value and a new row gets the column's default.
    return db.Exec(
        "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(host_id, device_id, viewer_account_id, slot) DO UPDATE SET note = excluded.note, "
        "updated_at = excluded.updated_at",
        hostID, deviceID, viewerAccountID, slot, note, rfc3339(now));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set device terminal slot note"));
  return {};
}

}  // namespace store
