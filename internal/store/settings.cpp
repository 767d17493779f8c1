// The settings table: get, set and delete by key, and the two
// single-statement edits of the upgrade-pause record.
#include "internal/store/settings.h"

#include "internal/store/keptreads.h"

namespace store {

// A key without a row is a success holding nullopt, distinct from a failed query and from a stored
// empty string. The lambda is the loader given to the kept reads, which file the answer under the
// settings topic and this key.
base::Result<std::optional<std::string>> SettingsOps::GetSetting(const base::Context& ctx, std::string_view key) {
  auto& kept = keptReads(core());
  TRY_ASSIGN(value, kept.settings.Get(kept.watch, Watched::Settings, key, [&] {
    return core().withRead(ctx, [&](Exec& db) -> base::Result<std::optional<std::string>> {
      TRY_ASSIGN(row, db.QueryRow("SELECT value FROM coord_settings WHERE key = ?", key));
      if (row.empty()) return std::nullopt;
      return row.TakeText(0);
    });
  }));
  return *value;
}

base::Result<void> SettingsOps::SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                           base::Time at) {
  const std::string stamp = rfc3339(at);
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    TRY(db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES (?, ?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                key, value, stamp));
    return {};
  });
}

base::Result<void> SettingsOps::DeleteSetting(const base::Context& ctx, std::string_view key) {
  return core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    TRY(db.Exec("DELETE FROM coord_settings WHERE key = ?", key));
    return {};
  });
}

// One statement both checks and writes, so no other writer can come between. Without a row it
// inserts; on a conflict the WHERE decides. A stored state of 'on' blocks the write, while
// {"state":"off"}, a missing state (COALESCE makes it 'off'), {"state":1} and text that is not
// JSON are overwritten.
base::Result<bool> SettingsOps::CASUpgradePauseOn(const base::Context& ctx, std::string_view record, base::Time at) {
  const std::string stamp = rfc3339(at);
  // json_extract fails on text that is not JSON, so validity is tested
  // first inside a CASE (OR does not promise to short-circuit).
  auto r = core().withConn(ctx, [&](Exec& db) -> base::Result<bool> {
    TRY_ASSIGN(res, db.Exec("INSERT INTO coord_settings (key, value, updated_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
                            "WHERE CASE WHEN coord_settings.value IS NULL OR NOT json_valid(coord_settings.value) "
                            "THEN 1 ELSE COALESCE(json_extract(coord_settings.value, '$.state'), 'off') <> 'on' END",
                            UpgradePauseKey, record, stamp));
    // A conflict whose WHERE is false is no SQL error; it shows up as zero affected rows.
    return res.RowsAffected > 0;
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "cas upgrade pause on"));
  return r;
}

base::Result<void> SettingsOps::UpdateUpgradePauseCountIfOn(const base::Context& ctx, std::string_view pauseAt,
                                                            std::int64_t count, base::Time at) {
  const std::string stamp = rfc3339(at);
  auto r = core().withConn(ctx, [&](Exec& db) -> base::Result<void> {
    // The CASE keeps json_extract away from invalid text. A missing state or at gives NULL, which
    // counts as no match. json_set adds the count when it is absent and writes the record back as
    // compact JSON, so spacing between its members is lost.
    TRY(db.Exec("UPDATE coord_settings SET value = json_set(value, '$.cancelled_count', ?), updated_at = ? "
                "WHERE key = ? AND CASE WHEN json_valid(value) "
                "THEN json_extract(value, '$.state') = 'on' AND json_extract(value, '$.at') = ? ELSE 0 END",
                count, stamp, UpgradePauseKey, pauseAt));
    return {};
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "update upgrade pause count"));
  return r;
}

}  // namespace store
