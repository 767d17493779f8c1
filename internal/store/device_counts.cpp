// The live-device count of every account, kept by triggers on devices in
// the same transaction as each write that adds, removes, revokes, restores
// or moves a row, so that the device quota reads one row instead of
// visiting each of the account's devices. Detaching a row does not change
// it: a detached row is live.
#include <fmt/format.h>

#include <array>

#include "internal/store/devices.h"

namespace store {

const base::Error ErrDeviceQuotaExceeded("store: device quota exceeded");

namespace {

constexpr std::string_view kCountTable =
    "CREATE TABLE account_device_counts ("
    " account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,"
    " live INTEGER NOT NULL) WITHOUT ROWID";

struct trigger {
  std::string_view name, sql;
};
constexpr std::array<trigger, 3> kCountTriggers = {{
    {"devices_count_insert",
     "CREATE TRIGGER devices_count_insert AFTER INSERT ON devices WHEN NEW.revoked_at IS NULL BEGIN "
     "INSERT INTO account_device_counts (account_id, live) VALUES (NEW.account_id, 1) "
     "ON CONFLICT (account_id) DO UPDATE SET live = live + 1; END"},
    {"devices_count_delete",
     "CREATE TRIGGER devices_count_delete AFTER DELETE ON devices WHEN OLD.revoked_at IS NULL BEGIN "
     "UPDATE account_device_counts SET live = live - 1 WHERE account_id = OLD.account_id; END"},
    {"devices_count_update",
     "CREATE TRIGGER devices_count_update AFTER UPDATE OF account_id, revoked_at ON devices "
     "WHEN OLD.account_id IS NOT NEW.account_id OR (OLD.revoked_at IS NULL) <> (NEW.revoked_at IS NULL) BEGIN "
     "UPDATE account_device_counts SET live = live - 1 "
     "WHERE account_id = OLD.account_id AND OLD.revoked_at IS NULL; "
     "INSERT INTO account_device_counts (account_id, live) SELECT NEW.account_id, 1 WHERE NEW.revoked_at IS NULL "
     "ON CONFLICT (account_id) DO UPDATE SET live = live + 1; END"},
}};

base::Result<bool> countsInPlace(Exec& db) {
  TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                              "'account_device_counts') OR (type = 'trigger' AND name IN (?, ?, ?))",
                              kCountTriggers[0].name, kCountTriggers[1].name, kCountTriggers[2].name));
  return !row.empty() && row.Int(0) == 1 + static_cast<std::int64_t>(kCountTriggers.size());
}

base::Result<void> rebuildCounts(Exec& db) {
  for (const auto& t : kCountTriggers) TRY(db.Exec(fmt::format("DROP TRIGGER IF EXISTS {}", t.name)));
  TRY(db.Exec("DROP TABLE IF EXISTS account_device_counts"));
  TRY(db.Exec(kCountTable));
  for (const auto& t : kCountTriggers) TRY(db.Exec(t.sql));
  TRY(db.Exec("INSERT INTO account_device_counts (account_id, live) "
              "SELECT account_id, COUNT(*) FROM devices WHERE revoked_at IS NULL GROUP BY account_id"));
  return {};
}

}  // namespace

base::Result<void> ensureDeviceCounts(Exec& db, std::string_view beginSQL) {
  auto ready = countsInPlace(db);
  if (!ready) return base::Fail(base::Wrap(ready.error(), "sqlite: check device counts"));
  if (*ready) return {};
  // Built (or rebuilt, when a part went missing) and filled from the rows
  // in one transaction, so the count starts exact.
  if (auto b = db.Exec(beginSQL); !b) return base::Fail(base::Wrap(b.error(), "sqlite: build device counts"));
  if (auto r = rebuildCounts(db); !r) {
    (void)db.Exec("ROLLBACK");
    return base::Fail(base::Wrap(r.error(), "sqlite: build device counts"));
  }
  if (auto c = db.Exec("COMMIT"); !c) {
    (void)db.Exec("ROLLBACK");
    return base::Fail(base::Wrap(c.error(), "sqlite: build device counts"));
  }
  return {};
}

base::Result<std::int64_t> countLiveDevicesOn(Exec& db, std::string_view accountID) {
  TRY_ASSIGN(row, db.QueryRow("SELECT live FROM account_device_counts WHERE account_id = ?", accountID));
  return row.empty() ? 0 : row.Int(0);
}

namespace {

// The machine key's failed binding ended the creation's transaction.
const base::Error errCreationEnded("store: the machine key's failed binding ended the creation's transaction");

}  // namespace

base::Result<DeviceCreated> DeviceOps::CreateDeviceWithinQuota(const base::Context& ctx, const protocol::Device& d,
                                                              const DeviceCreateExtras& extras) {
  auto create = [&](bool bindKey) {
    return core().withTx(ctx, [&](Exec& tx) -> base::Result<DeviceCreated> {
      auto q = tx.QueryRow(
          "SELECT a.device_quota, COALESCE(c.live, 0) FROM accounts a "
          "LEFT JOIN account_device_counts c ON c.account_id = a.id WHERE a.id = ?",
          d.AccountID);
      if (!q) return base::Fail(base::Wrap(q.error(), "sqlite: check device quota"));
      // No account row: the insert's foreign key refuses it.
      if (!q->empty() && q->Int(1) >= q->Int(0)) {
        // A public key that already has a row never counts against the
        // quota; the insert then reports the duplicate.
        auto held = tx.QueryRow("SELECT 1 FROM devices WHERE public_key = ?", d.PublicKey);
        if (!held) return base::Fail(base::Wrap(held.error(), "sqlite: check device quota"));
        if (held->empty()) return base::Fail(ErrDeviceQuotaExceeded);
      }
      TRY(insertDevice(tx, d, extras.EnrolledByKeyID));
      DeviceCreated out;
      if (!bindKey) return out;
      // A failed statement leaves the transaction and the insert standing
      // (SQLite undoes the statement alone), unless the failure ended the
      // transaction: then nothing is written and the creation runs again.
      auto bound = setMachineKeyOn(tx, d.ID, extras.MachineKey);
      if (!bound && !tx.InTransaction()) return base::Fail(errCreationEnded);
      out.MachineKey = std::move(bound);
      return out;
    });
  };
  auto created = create(!extras.MachineKey.empty());
  if (!created && base::Is(created.error(), errCreationEnded)) return create(false);
  return created;
}

}  // namespace store
