// The management-hub flag (is_management_server), read only by these
// operations: it is not among deviceSelectCols.
#include <fmt/format.h>

#include "internal/store/devices.h"
#include "internal/store/keptreads.h"

namespace store {

base::Result<std::vector<protocol::Device>> DeviceOps::ListManagementServerDevices(const base::Context& ctx) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE is_management_server = 1 AND revoked_at IS NULL "
      "ORDER BY datetime(created_at) ASC",
      deviceSelectCols);
  // The rows as read are kept while the devices table is unchanged (every
  // peer-list answer asks for them; keptreads.h); the unwritten stamps are
  // laid over a copy on every call, as over a fresh read.
  auto read = [&]() -> base::Result<std::vector<protocol::Device>> {
    std::optional<base::Error> scanErr;
    auto out = core().withRead(ctx, [&](Exec& db) -> base::Result<std::vector<protocol::Device>> {
      TRY_ASSIGN(rows, db.Query(sql));
      std::vector<protocol::Device> devs;
      devs.reserve(rows.size());
      for (const auto& r : rows) {
        auto d = scanDevice(r);
        if (!d) {
          scanErr = d.error();
          return base::Fail(d.error());
        }
        devs.push_back(std::move(*d));
      }
      return devs;
    });
    if (scanErr) return base::Fail(*scanErr);
    if (!out) {
      if (isNoSuchColumn(out.error())) return std::vector<protocol::Device>{};
      return base::Fail(base::Wrap(out.error(), "list management server devices"));
    }
    return out;
  };
  auto& kept = keptReads(core());
  StampWriter* stamps = core().stamps();
  while (true) {
    const std::uint64_t seen = stamps ? stamps->BeginRead() : 0;
    TRY_ASSIGN(rows, kept.hubs.Get(kept.watch, Watched::Devices, "", read));
    std::vector<protocol::Device> out = *rows;
    if (!stamps || patchDeviceStamps(*stamps, seen, out)) return out;
    // A stamp batch finished meanwhile: read again.
  }
}

base::Result<bool> DeviceOps::IsDeviceManagementServer(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT is_management_server FROM devices WHERE id = ? AND revoked_at IS NULL", id);
  });
  if (!row) {
    if (isNoSuchColumn(row.error())) return false;
    return base::Fail(base::Wrap(row.error(), "is management server"));
  }
  return !row->empty() && row->Bool(0);
}

base::Result<void> DeviceOps::SetDeviceManagementServer(const base::Context& ctx, std::string_view id, bool flag,
                                                        std::string_view accountID, base::Time) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devices SET is_management_server = ? WHERE id = ? AND account_id = ? AND revoked_at IS NULL",
        flag ? 1 : 0, id, accountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set management server"));
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace store
