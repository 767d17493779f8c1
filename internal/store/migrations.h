// The migration runner: builds and upgrades the schema from the numbered
// SQL files embedded in the program, recording each applied version in
// schema_migrations.
#pragma once

#include <set>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/embed.h"
#include "internal/store/frame.h"

namespace store {

struct Migration {
  std::string_view version;  // three digits, "001" …
  std::string_view path;     // "migrations/001_init.sql"
};

// Every migration in the order it is applied.
std::span<const Migration> migrationList();
// Versions that run outside a transaction (they rebuild a table between
// "PRAGMA foreign_keys = OFF" and "= ON", which only works outside one).
const std::set<std::string_view>& noTxMigrations();
// The embedded migration files, named by their path under migrations/.
const base::embed::Group& embeddedMigrations();

// Applies every listed migration that schema_migrations does not record,
// in list order, on the handle (which the caller has not handed out yet).
base::Result<void> applyMigrationsUsing(const base::Context& ctx, Handle& h, const base::embed::Group& files,
                                        std::span<const Migration> list, const std::set<std::string_view>& noTx);

base::Result<void> applyMigrationInTx(const base::Context& ctx, Exec& db, std::string_view beginSQL,
                                      std::string_view version, std::string_view path, std::string_view text);
base::Result<void> applyMigrationWithoutTx(const base::Context& ctx, Exec& db, std::string_view version,
                                           std::string_view path, std::string_view text);

// The checks that refuse a migration with an explanation, by version.
base::Result<void> runMigrationPreChecks(const base::Context& ctx, std::string_view version, Exec& db);
base::Result<void> ensureNoEmailCaseCollisions(const base::Context& ctx, Exec& db);
base::Result<void> ensureNoEdgeLabelCollisions(const base::Context& ctx, Exec& db);
void logMigration066OrphanCount(const base::Context& ctx, Exec& db);

}  // namespace store
