// The account's console theme and its default exit-node exempt list,
// saved against the version it was read with.
#include "internal/store/theme.h"

#include "internal/base/json.h"

namespace store {

// Stores two settings per account under different write rules: the last save of the theme wins,
// while the exempt list is saved only if the caller's version is still the stored one.
// GetAccountExemptDefaults hands out the version to pass back, and SetAccountExemptDefaults
// returns the one for the next save. Without a row the reader answers these ranges with version 0,
// the same number the writer assumes for a missing row. The ranges are built on first use and live
// until the program ends, so the reference stays valid.
const std::vector<std::string>& LANLocalRanges() {
  static const std::vector<std::string> ranges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
  return ranges;
}

base::Result<std::pair<std::string, bool>> ThemeOps::GetAccountSystemTheme(const base::Context& ctx,
                                                                           std::string_view accountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT theme FROM account_system_theme WHERE account_id = ?", accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get account system theme"));
  // The flag separates an account without a row from one with an empty theme stored.
  if (row->empty()) return std::pair<std::string, bool>{"", false};
  return std::pair<std::string, bool>{row->TakeText(0), true};
}

base::Result<void> ThemeOps::SetAccountSystemTheme(const base::Context& ctx, std::string_view accountID,
                                                   std::string_view theme, base::Time at) {
  const std::string stamp = rfc3339(at);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("INSERT INTO account_system_theme (account_id, theme, updated_at) VALUES (?, ?, ?) "
                   "ON CONFLICT(account_id) DO UPDATE SET theme = excluded.theme, updated_at = excluded.updated_at",
                   accountID, theme, stamp);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "set account system theme"));
  return {};
}

base::Result<ExemptDefaults> ThemeOps::GetAccountExemptDefaults(const base::Context& ctx,
                                                                std::string_view accountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT entries, version FROM account_exempt_defaults WHERE account_id = ?", accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "get account exempt defaults"));
  if (row->empty()) return ExemptDefaults{.Entries = LANLocalRanges(), .Version = 0};
  ExemptDefaults d;
  // A stored list that does not decode is reported as an error; it is not replaced by the default
  // ranges.
  if (auto dec = base::json::Decode(row->Text(0), &d.Entries); !dec) {
    return base::Fail(base::Wrap(dec.error(), "decode account exempt defaults"));
  }
  d.Version = row->Int(1);
  return d;
}

base::Result<std::int64_t> ThemeOps::SetAccountExemptDefaults(const base::Context& ctx, std::string_view accountID,
                                                              const std::vector<std::string>& entries,
                                                              std::int64_t expectedVersion) {
  base::json::Writer w;
  w.Value(entries);
  // Encoding happens before the transaction opens, so a failure here leaves the database
  // untouched.
  if (const auto& err = w.Err()) return base::Fail(base::Wrap(*err, "encode account exempt defaults"));
  const std::string encoded = w.Take();
  const std::string stamp = rfc3339Sec(base::Time::Now());
  const std::int64_t next = expectedVersion + 1;
  // The version check and the upsert share one transaction, so that no other save can slip in
  // between them.
  auto r = core().withTx(ctx, [&](Exec& db) -> base::Result<void> {
    TRY_ASSIGN(row, db.QueryRow("SELECT version FROM account_exempt_defaults WHERE account_id = ?", accountID),
               [](const base::Error& e) { return base::Wrap(e, "read version"); });
    const std::int64_t stored = row.empty() ? 0 : row.Int(0);
    // With version 3 stored, a save expecting 3 writes 4; a second save still expecting 3 then
    // ends here and changes nothing.
    if (stored != expectedVersion) return base::Fail(ErrVersionConflict);
    auto up = db.Exec("INSERT INTO account_exempt_defaults (account_id, entries, version, updated_at) "
                      "VALUES (?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET entries = excluded.entries, "
                      "version = excluded.version, updated_at = excluded.updated_at",
                      accountID, encoded, next, stamp);
    if (!up) return base::Fail(base::Wrap(up.error(), "upsert account exempt defaults"));
    return {};
  });
  // The error passes through without a further prefix, so a caller can still recognise
  // ErrVersionConflict.
  if (!r) return base::Fail(r.error());
  return next;
}

}  // namespace store
