// The terminal tables' clean-up inside device and account deletion, run
// on the deleting transaction's Exec.
#include "internal/store/terminal_hooks.h"

#include <fmt/format.h>

namespace store {

// The two device_terminal_host deletes live with their family in
// terminal_bindings.cpp.
base::Result<void> deleteTerminalConnectForAccount(const base::Context&, Exec& tx, std::string_view accountID) {
  if (auto r = tx.Exec("DELETE FROM account_terminal_connect WHERE account_id = ?", accountID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete account terminal connect"));
  }
  return {};
}

base::Result<void> deleteDevTermRowsForDevice(const base::Context&, Exec& tx, std::string_view deviceID) {
  for (auto table : kDevTermDeviceTables) {
    // A table name cannot be a bound parameter, so it is formatted in from the constant list,
    // while the id is bound. A table without rows for the device is no failure.
    if (auto r = tx.Exec(fmt::format("DELETE FROM {} WHERE device_id = ?", table), deviceID); !r) {
      return base::Fail(base::Wrap(r.error(), fmt::format("delete {} rows for device", table)));
    }
  }
  return {};
}

base::Result<void> deleteDevTermRowsForAccountDevices(const base::Context&, Exec& tx, std::string_view accountID) {
  for (auto table : kDevTermDeviceTables) {
    if (table == kDevTermPlanTable) continue;
    // The owner is looked up in devices, so this must run before those rows are deleted:
    // afterwards the subquery is empty, the DELETE succeeds with nothing matched and the terminal
    // rows stay behind.
    auto r = tx.Exec(
        fmt::format("DELETE FROM {} WHERE device_id IN (SELECT id FROM devices WHERE account_id = ?)", table),
        accountID);
    if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("delete {} rows for account devices", table)));
  }
  return {};
}

base::Result<void> deleteDevTermRowsForViewer(const base::Context&, Exec& tx, std::string_view accountID) {
  for (auto table : kDevTermViewerTables) {
    if (auto r = tx.Exec(fmt::format("DELETE FROM {} WHERE viewer_account_id = ?", table), accountID); !r) {
      return base::Fail(base::Wrap(r.error(), fmt::format("delete {} rows for viewer", table)));
    }
  }
  // Grants keep the viewer in grantee_account_id, so they need a statement of their own outside
  // the loop.
  if (auto r = tx.Exec("DELETE FROM devterm_share_grants WHERE grantee_account_id = ?", accountID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete devterm_share_grants rows for grantee"));
  }
  return {};
}

base::Result<bool> vipHeld(const base::Context&, Exec& db, std::string_view countQuery, std::string_view vip) {
  auto row = db.QueryRow(countQuery, vip);
  if (!row) return base::Fail(base::Wrap(row.error(), fmt::format("probe vip {} across tables", vip)));
  // No row at all counts as not held; a failed query is returned above as an error, so a caller
  // can tell it from a free address.
  return !row->empty() && row->Int(0) > 0;
}

}  // namespace store
