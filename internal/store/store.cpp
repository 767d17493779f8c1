// sqliteStore itself: construction over the frame, close, reopen and
// read-only mode, and the few counts that span families.
#include "internal/store/store.h"

#include <fmt/format.h>

#include "internal/store/keptreads.h"
#include "internal/store/migrations.h"

namespace store {

// Only hands the handle to the core; Open does the migrating and the rest of the preparation.
sqliteStore::sqliteStore(std::shared_ptr<Handle> h, std::string dsn, bool readOnly)
    : core_(std::move(h), std::move(dsn), readOnly) {}

sqliteStore::~sqliteStore() = default;

base::Result<void> sqliteStore::Close() { return core_.Close(); }

base::Result<void> sqliteStore::Reopen(const base::Context& ctx) { return core_.Reopen(ctx); }

base::Result<void> sqliteStore::SetReadOnly() { return core_.SetReadOnly(); }

base::Result<std::string> sqliteStore::JournalModeForTest(const base::Context& ctx) {
  return core_.JournalModeForTest(ctx);
}

base::Result<std::int64_t> sqliteStore::CountDevices(const base::Context& ctx) {
  auto n = core_.withConn(ctx, [](Exec& db) -> base::Result<std::int64_t> {
    TRY_ASSIGN(row, db.QueryRow("SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL"));
    // COUNT(*) returns one row even for an empty table; the empty check merely avoids reading a
    // column that is not there.
    return row.empty() ? 0 : row.Int(0);
  });
  if (!n) return base::Fail(base::Wrap(n.error(), "sqlite: count devices"));
  return n;
}

// The status picks one of four fixed conditions, and an unknown one fails before the database is
// used. The counts can overlap: an unrevoked single-use key that was used and has since expired
// counts as both "used" and "expired".
base::Result<std::int64_t> sqliteStore::CountAuthKeys(const base::Context& ctx, std::string_view status) {
  std::string_view where;
  if (status == "active") {
    where = "revoked_at IS NULL AND expires_at > ? AND (reusable = 1 OR used_at IS NULL)";
  } else if (status == "expired") {
    where = "revoked_at IS NULL AND expires_at <= ?";
  } else if (status == "used") {
    where = "reusable = 0 AND used_at IS NOT NULL AND revoked_at IS NULL";
  } else if (status == "revoked") {
    where = "revoked_at IS NOT NULL";
  } else {
    return base::Fail(fmt::format("unknown auth-key status: {}", quote(status)));
  }
  const std::string sql = fmt::format("SELECT COUNT(*) FROM auth_keys WHERE {}", where);
  // Read once, in Unix seconds. A key whose expires_at equals now is already expired, not active.
  const std::int64_t now = base::Time::Now().Unix();
  auto n = core_.withConn(ctx, [&](Exec& db) -> base::Result<std::int64_t> {
    Param p[] = {toParam(now)};
    bool takesNow = status == "active" || status == "expired";
    // Only the "active" and "expired" conditions have a placeholder, so the other two are run with
    // an empty parameter list.
    TRY_ASSIGN(row, db.QueryRowV(sql, std::span<const Param>(p, takesNow ? 1 : 0)));
    return row.empty() ? 0 : row.Int(0);
  });
  if (!n) return base::Fail(base::Wrap(n.error(), fmt::format("sqlite: count auth_keys ({})", status)));
  return n;
}

base::Result<std::shared_ptr<sqliteStore>> Open(std::string_view dsn, bool readOnly) {
  const auto bg = base::Context::Background();
  // A read-only store gets none of the steps below: they write to the database or serve its
  // writer.
  if (readOnly) {
    TRY_ASSIGN(h, openReadOnlyHandle(bg, dsn));
    return std::make_shared<sqliteStore>(std::move(h), std::string(dsn), true);
  }
  TRY_ASSIGN(h, openReadWriteHandle(addConnectionParams(dsn)));
  // Made before the preparation so that a failing step can close everything through it. It shares
  // h, which the steps go on using.
  auto s = std::make_shared<sqliteStore>(h, std::string(dsn), false);
  // The result of Close is dropped so that the caller gets the error that stopped the opening.
  auto fail = [&](const base::Error& err, std::string_view what) -> base::Result<std::shared_ptr<sqliteStore>> {
    (void)s->Close();
    return base::Fail(base::Wrap(err, what));
  };
  // Comes first because the steps after it work on tables that the migrations create or change.
  if (auto r = applyMigrationsUsing(bg, *h, embeddedMigrations(), migrationList(), noTxMigrations()); !r) {
    return fail(r.error(), "apply migrations");
  }
  if (auto r = h->With(bg, [&](Exec& db) { return ensureMaintenanceMarkers(bg, db); }); !r) {
    return fail(r.error(), "ensure maintenance markers");
  }
  if (auto r = h->With(bg, [&](Exec& db) { return canonicalizeDeviceRouteColumns(bg, db); }); !r) {
    return fail(r.error(), "canonicalize device route columns");
  }
  if (auto r = h->With(bg, [&](Exec& db) { return ensureDeviceCounts(db, h->BeginSQL()); }); !r) {
    return fail(r.error(), "ensure device counts");
  }
  if (auto r = h->With(bg, [&](Exec& db) { return installListingTriggers(db, s->core_.listings(), deviceSelectCols); }); !r) {
    return fail(r.error(), "install listing triggers");
  }
  if (auto r = h->With(bg, [&](Exec& db) { return installTableWatch(db, keptReads(s->core_).watch); }); !r) {
    return fail(r.error(), "install table watch");
  }
  // Opened last, so no reader connection exists while the schema and the kept data are still being
  // brought up to date.
  if (auto r = openReaders(*h, addConnectionParams(dsn)); !r) return fail(r.error(), "open readers");
  return s;
}

}  // namespace store
