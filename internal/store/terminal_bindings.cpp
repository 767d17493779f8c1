// Device terminal bindings per device and viewer: the gateway host and
// relay entry, and the throttled log of failed binding reads.
#include "internal/store/terminal_bindings.h"

#include "internal/base/log.h"
#include "internal/store/terminal_hooks.h"

namespace store {

// Keeps, for each device and viewer, the host and the relay entry in device_terminal_host. Reads
// of a single binding go through getBindingOn, which starts with the current table shape and steps
// down to older ones when a column is missing; the upserts expect the current shape. The clear and
// delete functions at the end run on the caller's transaction, so their changes commit or roll
// back with it. Fallback log lines share one replaceable clock, while each has its own throttle,
// whose mutex makes the check and the update of its time a single step.
bool logThrottle::allow(base::Time now, base::Duration interval) {
  std::lock_guard lk(mu_);
  // After a line at 0 s with a 60 s interval, 59 s is refused and 60 s is allowed. A refusal
  // leaves last_ alone, so steady calls cannot postpone the next line. The zero test lets the
  // first call through whatever the clock says.
  if (!last_.IsZero() && now.Sub(last_) < interval) return false;
  last_ = now;
  return true;
}

namespace {

// Guards clockOverride, which any thread that logs a fallback may read while a test replaces it.
std::mutex clockMu;
std::function<base::Time()> clockOverride;

// One throttle per line, so that reporting one old shape does not silence the other.
logThrottle pre066Throttle;
logThrottle pre061Throttle;

// Tries up to three queries, newest shape first. viewerID matters only to the first; the older
// shapes hold one row per device and give it to every viewer.
base::Result<DeviceTerminalBinding> getBindingOn(Exec& db, std::string_view deviceID, std::string_view viewerID) {
  auto row =
      db.QueryRow("SELECT host, entry_id FROM device_terminal_host WHERE device_id = ? AND viewer_account_id = ?",
                  deviceID, viewerID);
  if (row) {
    // A query that worked but found nothing is a final answer. Going on to the device-only query
    // would hand this viewer another viewer's row.
    if (row->empty()) return base::Fail(ErrNotFound);
    return DeviceTerminalBinding{row->Text(0), row->Text(1)};
  }
  // Only a missing column means an older shape; a missing table, for one, is returned from here.
  if (!isNoSuchColumn(row.error())) return base::Fail(base::Wrap(row.error(), "get device terminal binding"));

  // Before 066 the device alone is the key and its row is the owner's.
  row = db.QueryRow("SELECT host, entry_id FROM device_terminal_host WHERE device_id = ?", deviceID);
  if (row) {
    if (row->empty()) return base::Fail(ErrNotFound);
    // Logged only once a row was found, so a lookup that finds nothing stays silent on this shape.
    if (pre066Throttle.allow(throttleNow(), kFallbackLogEvery)) {
      base::Logf(
          "store: device_terminal_host has no viewer_account_id column (pre-066 database — a standby whose snapshot "
          "has not replicated through migration 066 yet); bindings still resolve, read as the device owner's row. "
          "Further occurrences suppressed for {}.",
          base::FormatDuration(kFallbackLogEvery));
    }
    return DeviceTerminalBinding{row->Text(0), row->Text(1)};
  }
  // A second missing column means that entry_id is absent as well.
  if (!isNoSuchColumn(row.error())) return base::Fail(row.error());

  // Before 061 there are no entries: every binding is direct.
  if (pre061Throttle.allow(throttleNow(), kFallbackLogEvery)) {
    base::Logf(
        "store: device_terminal_host has no entry_id column (pre-061 database — a standby whose snapshot has not "
        "replicated through migration 061 yet); host bindings still resolve normally, but EVERY device reads as 直连 "
        "until it does. Further occurrences suppressed for {}.",
        base::FormatDuration(kFallbackLogEvery));
  }
  // The line above was logged before this lookup, so on this shape even a device without a row can
  // cause it.
  row = db.QueryRow("SELECT host FROM device_terminal_host WHERE device_id = ?", deviceID);
  if (!row) return base::Fail(base::Wrap(row.error(), "get device terminal binding (pre-061 schema)"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return DeviceTerminalBinding{row->Text(0), ""};
}

}  // namespace

base::Time throttleNow() {
  std::lock_guard lk(clockMu);
  // The replacement clock runs with clockMu held. It must not call throttleNow or
  // setThrottleClockForTest, since the mutex is not recursive and the thread would block itself.
  return clockOverride ? clockOverride() : base::Time::Now();
}

void setThrottleClockForTest(std::function<base::Time()> clock) {
  std::lock_guard lk(clockMu);
  // Taking the same mutex means that no call to the old clock is still running when this returns,
  // so a test may then destroy what that clock referred to.
  clockOverride = std::move(clock);
}

base::Result<DeviceTerminalBinding> DeviceTerminalBindingOps::GetDeviceTerminalBinding(
    const base::Context& ctx, std::string_view deviceID, std::string_view viewerAccountID) {
  return core().withRead(ctx, [&](Exec& db) { return getBindingOn(db, deviceID, viewerAccountID); });
}

base::Result<std::string> DeviceTerminalBindingOps::GetDeviceTerminalHost(const base::Context& ctx,
                                                                          std::string_view deviceID,
                                                                          std::string_view viewerAccountID) {
  TRY_ASSIGN(b, GetDeviceTerminalBinding(ctx, deviceID, viewerAccountID));
  return std::move(b.Host);
}

base::Result<void> DeviceTerminalBindingOps::SetDeviceTerminalHost(const base::Context& ctx, std::string_view deviceID,
                                                                   std::string_view viewerAccountID,
                                                                   std::string_view host) {
  // Both assignments read the stored row, so the entry's test sees the
  // host before it changes. Text '=' is byte-wise: case counts.
  auto r = core().withConn(ctx, [&](Exec& db) {
    // With h1/e1 stored, setting h1 keeps e1, while setting H1 stores H1 with an empty entry. A
    // new pair starts with an empty entry.
    return db.Exec(
        "INSERT INTO device_terminal_host (device_id, viewer_account_id, host, entry_id) VALUES (?, ?, ?, '') "
        "ON CONFLICT(device_id, viewer_account_id) DO UPDATE SET "
        "entry_id = CASE WHEN device_terminal_host.host = excluded.host THEN device_terminal_host.entry_id ELSE '' "
        "END, "
        "host = excluded.host",
        deviceID, viewerAccountID, host);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set device terminal host"));
  return {};
}

base::Result<void> DeviceTerminalBindingOps::SetDeviceTerminalEntry(const base::Context& ctx, std::string_view deviceID,
                                                                    std::string_view viewerAccountID,
                                                                    std::string_view entryID) {
  // Without this lookup, clearing the entry of an absent pair would insert a row with the default
  // host.
  if (entryID.empty()) {
    auto b = GetDeviceTerminalBinding(ctx, deviceID, viewerAccountID);
    // Other read errors are not returned here; the write below goes ahead and reports its own
    // outcome.
    if (!b && b.error().SameAs(ErrNotFound)) return {};
  }
  auto r = core().withConn(ctx, [&](Exec& db) {
    // host is left out of both the insert and the update: a new row gets the column default, an
    // existing one keeps its host.
    return db.Exec(
        "INSERT INTO device_terminal_host (device_id, viewer_account_id, entry_id) VALUES (?, ?, ?) "
        "ON CONFLICT(device_id, viewer_account_id) DO UPDATE SET entry_id = excluded.entry_id",
        deviceID, viewerAccountID, entryID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set device terminal entry"));
  return {};
}

base::Result<std::vector<DeviceBoundToHost>> DeviceTerminalBindingOps::ListDevicesBoundToHost(const base::Context& ctx,
                                                                                              std::string_view host) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    // The join drops bindings whose device row is gone. Comparing the viewer with the device's
    // account keeps only the owner's own binding.
    return db.Query(
        "SELECT d.id, d.account_id, d.virtual_ip FROM device_terminal_host t JOIN devices d ON d.id = t.device_id "
        "WHERE t.host = ? AND t.viewer_account_id = d.account_id AND d.revoked_at IS NULL ORDER BY d.id",
        host);
  });
  if (!rows) {
    // A copy from before the bindings table has no bindings to list, so this is an empty result;
    // other errors still fail.
    if (isMissingTable(rows.error())) return std::vector<DeviceBoundToHost>{};
    return base::Fail(base::Wrap(rows.error(), "list devices bound to host"));
  }
  std::vector<DeviceBoundToHost> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back({r.TakeText(0), r.TakeText(1), r.TakeText(2)});
  return out;
}

base::Result<std::vector<GranteeBoundToHost>> DeviceTerminalBindingOps::ListGranteeBindingsForHost(
    const base::Context& ctx, std::string_view host) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    // The <> here is the opposite of the = in the owners' listing, so a binding appears in at most
    // one of the two.
    return db.Query(
        "SELECT d.id, d.account_id, t.viewer_account_id, d.virtual_ip FROM device_terminal_host t "
        "JOIN devices d ON d.id = t.device_id "
        "WHERE t.host = ? AND t.viewer_account_id <> d.account_id AND d.revoked_at IS NULL "
        "ORDER BY d.id, t.viewer_account_id",
        host);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<GranteeBoundToHost>{};
    return base::Fail(base::Wrap(rows.error(), "list grantee bindings for host"));
  }
  std::vector<GranteeBoundToHost> out;
  out.reserve(rows->size());
  // The fields are filled by position: device, owner, viewer, address. Owner and viewer are both
  // strings, so swapping them in the query would still compile.
  for (auto& r : *rows) out.push_back({r.TakeText(0), r.TakeText(1), r.TakeText(2), r.TakeText(3)});
  return out;
}

base::Result<void> clearTerminalEntryRowsForHost(const base::Context&, Exec& tx, std::string_view hostID) {
  // Returns before the query, because an empty id would match the rows whose host is empty.
  if (hostID.empty()) return {};
  // A row qualifies either because it is on the host or because its entry has that id, whatever
  // its host. The last condition skips rows that have no entry to clear.
  auto r = tx.Exec("UPDATE device_terminal_host SET entry_id = '' WHERE (host = ? OR entry_id = ?) AND entry_id <> ''",
                   hostID, hostID);
  if (!r) return base::Fail(base::Wrap(r.error(), "clear device terminal entry rows for host"));
  return {};
}

base::Result<void> deleteTerminalHostRowsForDevice(const base::Context&, Exec& tx, std::string_view deviceID) {
  // Removes the rows of all viewers of the device. A missing table is an error here, unlike in the
  // listings, and reaches the caller's transaction.
  if (auto r = tx.Exec("DELETE FROM device_terminal_host WHERE device_id = ?", deviceID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete device terminal host rows for device"));
  }
  return {};
}

base::Result<void> deleteTerminalHostRowsForViewer(const base::Context&, Exec& tx, std::string_view accountID) {
  // Matches the viewer column only. Bindings that other viewers made on this account's devices are
  // not touched.
  if (auto r = tx.Exec("DELETE FROM device_terminal_host WHERE viewer_account_id = ?", accountID); !r) {
    return base::Fail(base::Wrap(r.error(), "delete device terminal host rows for viewer"));
  }
  return {};
}

}  // namespace store
