// The "backfill-endpoints" maintenance command: seeding endpoint history
// from each device's last known public endpoint.
#include "cmd/coord/backfill_endpoints.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "cmd/coord/flagset.h"
#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/geoip/geoip.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;

// Compares against ASCII digits directly, so the locale plays no part. An empty view passes, which
// is why backupTime fixes the length of its slices first.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "file:" + the percent-encoded path; every byte but unreserved ones and
// "/" is escaped, so "?", "#" and "%" in a name stay part of the name.
std::string fileURI(std::string_view path, std::string_view query) {
  std::string out = "file:";
  // The byte is read as unsigned so that one above 0x7F formats as two hex digits: 0xC3 becomes
  // "%C3", a space "%20".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // With an empty query no "?" is written, and the access mode then comes from the open flags
  // alone, as assertExclusiveAccess needs for its writable connection.
  if (!query.empty()) {
    out.push_back('?');
    out += query;
  }
  return out;
}

// The live database must not take the backup branch: under immutable=1 SQLite skips locking and
// change detection, which is only right for a file nobody writes.
base::Result<std::unique_ptr<store::Conn>> openReadOnly(const std::string& path, bool backup = false) {
  // A backup does not change: opened immutable, SQLite takes no lock and
  // creates no -wal or -shm file beside it.
  return store::Conn::Open(backup ? fileURI(path, "mode=ro&immutable=1") : readOnlyURI(path),
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

}  // namespace

std::string readOnlyURI(std::string_view path) { return fileURI(path, "mode=ro"); }

std::optional<base::Time> backupTime(std::string_view name) {
  // coord-YYYYMMDD-HHMMSS.db, the whole name.
  constexpr std::string_view prefix = "coord-", suffix = ".db";
  // The exact length, 6 + 8 + 1 + 6 + 3 = 24, keeps every later substr and rest[0] in range.
  if (name.size() != prefix.size() + 8 + 1 + 6 + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view date = name.substr(prefix.size(), 8);
  // Seven characters, the dash and the six time digits. They are checked for form only and do not
  // enter the result, so "coord-20240115-000000.db" and "coord-20240115-235959.db" give the same
  // time.
  std::string_view rest = name.substr(prefix.size() + 8, 7);
  if (!isDigits(date) || rest[0] != '-' || !isDigits(rest.substr(1))) return std::nullopt;
  int y = std::stoi(std::string(date.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(date.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(date.substr(6, 2))));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Rejects dates that are all digits but not in the calendar, such as 20230229 or month 13.
  if (!ymd.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // For 20240115 the day count is 19737, so the result is 19737 * 86400 + 14400 = 1705291200,
  // which is 04:00 UTC that day.
  return base::Time::Unix(static_cast<std::int64_t>(days) * 86400 + 4 * 3600);
}

std::int64_t countHistoryRows(const base::Context&, const std::string& path) {
  auto c = openReadOnly(path);
  // Zero lets backfillEndpointsForce go on, so a file that cannot be opened is reported by the
  // later writable open, not here.
  if (!c) return 0;
  auto row = (*c)->QueryRow("SELECT COUNT(*) FROM device_endpoint_history");
  std::int64_t n = 0;
  if (row && row->size() > 0) n = row->Int(0);
  (void)(*c)->Close();
  return n;
}

base::Result<dbLock> assertExclusiveAccess(const std::string& path) {
  auto refused = [&](const base::Error& cause) {
    return base::Fail(base::Error::WithCause(
        fmt::format("cannot get exclusive access to {} \u2014 is coord still running? stop it first: {}", path,
                    cause.Text()),
        cause));
  };
  // Without SQLITE_OPEN_CREATE a mistyped path fails here instead of leaving a new empty database
  // behind.
  auto c = store::Conn::Open(fileURI(path, ""), SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  if (!c) return base::Fail(base::Wrap(c.error(), fmt::format("open {}", path)));
  // A running server holds the lock file even while it writes nothing.
  auto lock = dbLock::Take(path);
  if (!lock) {
    (void)(*c)->Close();
    return refused(lock.error());
  }
  // Any other writer of the file, caught in the act.
  if (auto r = (*c)->ExecScript("BEGIN EXCLUSIVE"); !r) {
    (void)(*c)->Close();
    return refused(r.error());
  }
  (void)(*c)->ExecScript("ROLLBACK");
  (void)(*c)->Close();
  // The exclusive transaction was only a probe: it is rolled back and its connection closed, so
  // the caller can open the store itself. Only the lock passes on.
  return std::move(*lock);
}

base::Result<std::map<std::string, std::string>> readDeviceEndpoints(const base::Context&, const std::string& path,
                                                                     bool backup) {
  TRY_ASSIGN(c, openReadOnly(path, backup));
  std::map<std::string, std::string> out;
  bool hasColumn = false;
  auto cols = c->Query("PRAGMA table_info(devices)");
  if (!cols) {
    // Not a database at all (or unreadable): the caller skips the file.
    (void)c->Close();
    return base::Fail(cols.error());
  }
  // Column 1 of table_info is the column name. A missing devices table yields no rows, so it ends
  // up like a missing column: an empty map and no error.
  for (const auto& r : *cols) {
    if (r.size() > 1 && !r.IsNull(1) && r.Text(1) == "last_endpoint") hasColumn = true;
  }
  if (!hasColumn) {
    (void)c->Close();
    return out;
  }
  auto rows = c->Query(
      "SELECT id, last_endpoint FROM devices WHERE revoked_at IS NULL AND last_endpoint IS NOT NULL AND "
      "last_endpoint <> ''");
  if (!rows) {
    (void)c->Close();
    return base::Fail(rows.error());
  }
  for (const auto& r : *rows) out[r.Text(0)] = r.Text(1);
  (void)c->Close();
  return out;
}

// Replays each source's last endpoints into the live store as observations, backups by date and
// then the live database. The order of steps matters: count the history, take the lock, open the
// store, and only then read and write.
base::Result<void> backfillEndpointsForce(const base::Context& ctx, const std::string& dbPath,
                                          const std::string& backupsDir, const std::string& geoipPath, bool force) {
  // The flag waives only the check for existing rows; exclusive access is still required.
  if (!force) {
    if (auto n = countHistoryRows(ctx, dbPath); n > 0) {
      return base::Fail(fmt::format("device_endpoint_history already has {} rows; rerun with --force to override", n));
    }
  }
  // Held until the command ends, so that no server starts on the file meanwhile.
  TRY_ASSIGN(exclusive, assertExclusiveAccess(dbPath));

  auto opened = store::Open(dbPath, false);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "open live"));
  std::shared_ptr<store::sqliteStore> live = *opened;
  // Closes the store on every return below. Being declared after the lock, it is destroyed first,
  // so the store is closed before the lock is let go.
  struct closer {
    std::shared_ptr<store::sqliteStore>& s;
    ~closer() { (void)s->Close(); }
  } close_live{live};

  // Stays null without a path or when loading fails; observations are then recorded with an empty
  // label.
  std::shared_ptr<const geoip::Classifier> geo;
  if (!geoipPath.empty()) {
    auto loaded = geoip::Load(geoipPath);
    if (loaded.err) {
      base::Logf("backfill: geoip disabled: {}", loaded.err->Text());
    } else {
      geo = loaded.classifier;
    }
  }

  std::vector<snap> snaps;
  std::error_code ec;
  fs::directory_iterator it(backupsDir, ec);
  if (ec) return base::Fail(fmt::format("read backups-dir {}: open {}: {}", backupsDir, backupsDir, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(fmt::format("read backups-dir {}: {}", backupsDir, ec.message()));
    auto ts = backupTime(it->path().filename().string());
    if (ts) snaps.push_back(snap{it->path().string(), *ts, true});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a partly read directory would pass for a complete
  // one.
  if (ec) return base::Fail(fmt::format("read backups-dir {}: {}", backupsDir, ec.message()));
  // Backups of the same date carry equal times and keep the order in which the directory listed
  // them.
  std::stable_sort(snaps.begin(), snaps.end(), [](const snap& a, const snap& b) { return a.ts < b.ts; });
  // Added after the sort, so the live database is replayed last whatever dates the backups bear.
  snaps.push_back(snap{dbPath, base::Time::Now()});

  for (const auto& s : snaps) {
    auto endpoints = readDeviceEndpoints(ctx, s.path, s.backup);
    // An unreadable source costs only its own observations; the remaining ones are still replayed.
    if (!endpoints) {
      base::Logf("backfill: skip {}: {}", fs::path(s.path).filename().string(), endpoints.error().Text());
      continue;
    }
    for (const auto& [id, endpoint] : *endpoints) {
      std::string addr = endpoint;
      if (auto hp = base::SplitHostPort(endpoint)) addr = hp->Host;
      if (addr.empty()) continue;
      std::string label = geo ? geo->Classify(addr) : std::string();
      auto r = live->RecordEndpointObservation(ctx, id, addr, label, s.ts);
      if (!r) {
        // A backup can name a device the live database lacks; such an id is passed over, while any
        // other failure ends the run.
        if (base::Is(r.error(), store::ErrNotFound)) continue;
        return base::Fail(base::Error::WithCause(
            fmt::format("record {} ip={} at {}: {} (is coord still running? stop it and retry)", id, addr,
                        s.ts.FormatRFC3339(), r.error().Text()),
            r.error()));
      }
    }
  }
  return {};
}

int backfillEndpointsMain(std::span<const std::string> args, std::ostream& errOut) {
  // Within this function fs is the flag set and hides the filesystem alias of the same name.
  FlagSet fs("backfill-endpoints", errOut);
  std::string db, backups, geoipDB;
  bool force = false;
  fs.StringVar(db, "db", "", "path to the live coord.db");
  fs.StringVar(backups, "backups-dir", "", "directory of coord-YYYYMMDD-*.db backups");
  fs.StringVar(geoipDB, "geoip-db", "", "ip2region .xdb (optional)");
  fs.BoolVar(force, "force", false, "proceed even if the history table is non-empty");
  if (auto r = fs.Parse(args); !r) return base::Is(r.error(), ErrHelp) ? 0 : 2;
  // Omitted flags keep their empty defaults and parse without error, so they are caught here and
  // give status 1, not 2.
  if (db.empty() || backups.empty()) {
    base::Log("backfill-endpoints: --db and --backups-dir are required");
    return 1;
  }
  if (auto r = backfillEndpointsForce(base::Context::Background(), db, backups, geoipDB, force); !r) {
    base::Logf("backfill-endpoints: {}", r.error().Text());
    return 1;
  }
  base::Log("backfill-endpoints: done");
  return 0;
}

}  // namespace coordcmd
