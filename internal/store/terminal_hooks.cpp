#include "internal/store/terminal_hooks.h"

#include <fmt/format.h>

namespace store {

// No terminal tables in the schema yet: nothing to delete (see the header).

base::Result<void> deleteTerminalHostRowsForDevice(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<void> deleteDevTermRowsForDevice(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<void> deleteDevTermRowsForAccountDevices(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<void> deleteTerminalConnectForAccount(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<void> deleteTerminalHostRowsForViewer(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<void> deleteDevTermRowsForViewer(const base::Context&, Exec&, std::string_view) { return {}; }

base::Result<bool> vipHeld(const base::Context&, Exec& db, std::string_view countQuery, std::string_view vip) {
  auto row = db.QueryRow(countQuery, vip);
  if (!row) return base::Fail(base::Wrap(row.error(), fmt::format("probe vip {} across tables", vip)));
  return !row->empty() && row->Int(0) > 0;
}

}  // namespace store
