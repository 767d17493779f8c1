// The offline maintenance command "backfill-endpoints": seeds the endpoint
// history of the live database from the last known public endpoint of
// every device in dated backup copies (oldest first) and in the live
// database itself. The server must be stopped while it runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/dblock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace coordcmd {

// The command's entry: flags --db, --backups-dir, --geoip-db, --force.
// Returns the exit status: 0 done (or help), 2 bad flags, 1 any failure.
// Usage and flag errors go to errOut; the outcome is logged.
int backfillEndpointsMain(std::span<const std::string> args, std::ostream& errOut);

base::Result<void> backfillEndpointsForce(const base::Context& ctx, const std::string& dbPath,
                                          const std::string& backupsDir, const std::string& geoipPath, bool force);

// Rows of device_endpoint_history, or 0 when the file cannot be opened
// read-only, the table is missing or the query fails.
std::int64_t countHistoryRows(const base::Context& ctx, const std::string& path);
// Takes the database's lock exclusively and fails when a running server
// (or another maintenance command) holds it, or when another connection
// holds the database itself (BEGIN EXCLUSIVE). The caller keeps the lock
// while it works.
base::Result<dbLock> assertExclusiveAccess(const std::string& path);
// Device id -> last endpoint of the live devices with one; an empty map
// when the devices table has no last_endpoint column. A backup is read
// without creating anything beside it.
base::Result<std::map<std::string, std::string>> readDeviceEndpoints(const base::Context& ctx,
                                                                     const std::string& path, bool backup = false);

// One source to replay.
struct snap {
  std::string path;
  base::Time ts;
  bool backup = false;  // a dated copy, not the live database
};
// The observation time of a backup file name "coord-YYYYMMDD-HHMMSS.db"
// (the whole name): 04:00 UTC of its date; nullopt for any other name or
// an invalid date.
std::optional<base::Time> backupTime(std::string_view name);
// An SQLite URI naming the file read-only, the path percent-encoded so
// that no character of it is read as URI syntax.
std::string readOnlyURI(std::string_view path);

}  // namespace coordcmd
