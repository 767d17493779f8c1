// Endpoint history per device: recording each sighting of a public
// address with its spans, and the listings (whole, by page, open rows).
#include "internal/store/endpoint_history.h"

#include <fmt/format.h>

#include "internal/base/json.h"

namespace store {

namespace {

// Whole seconds from `since` (stored text) to t; 0 when the text does not
// parse or t lies before it.
std::int64_t spanSeconds(std::string_view since, base::Time t) {
  auto start = parseAnyTime(since);
  if (!start) return 0;
  // The cast drops fractions: from 10:00:00 to 10:01:30.9 counts 90 seconds. A sighting older than
  // the span's start would give a negative count, which the next line turns into 0 so that
  // active_seconds never shrinks.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.Sub(*start)).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

base::Result<void> EndpointHistoryOps::RecordEndpointObservation(const base::Context& ctx, std::string_view deviceID,
                                                                 std::string_view ip, std::string_view geo,
                                                                 base::Time at) {
  // This comes before the device check, so an empty ip succeeds even for a device that is missing
  // or revoked.
  if (ip.empty()) return {};
  // One stored form for every time of the table, so text order is time order.
  const std::string stamp = rfc3339Sec(at);
  // All steps run inside one withTx call, because closing the old span and opening the new one
  // belong together: done separately, a reader could find the device with no current address.
  return core().withTx(ctx, [&](Exec& db) -> base::Result<void> {
    TRY_ASSIGN(live, db.QueryRow("SELECT 1 FROM devices WHERE id = ? AND revoked_at IS NULL", deviceID),
               [](const base::Error& e) { return base::Wrap(e, "check device"); });
    if (live.empty()) return base::Fail(ErrNotFound);

    TRY_ASSIGN(current,
               db.QueryRow("SELECT ip FROM device_endpoint_history WHERE device_id = ? AND open_since IS NOT NULL "
                           "LIMIT 1",
                           deviceID),
               [](const base::Error& e) { return base::Wrap(e, "query current"); });
    // The usual case, an unchanged address, ends here with a single update. MAX keeps last_seen
    // from moving back when a sighting arrives late, and sessions, open_since and active_seconds
    // stay as they are, since the span is still running.
    if (!current.empty() && current.Text(0) == ip) {
      auto r = db.Exec("UPDATE device_endpoint_history SET last_seen = MAX(last_seen, ?) "
                       "WHERE device_id = ? AND ip = ?",
                       stamp, deviceID, ip);
      if (!r) return base::Fail(base::Wrap(r.error(), "extend"));
      return {};
    }

    // Reached when the address changed or nothing was open. The query takes every open row other
    // than the observed address, not just one, so afterwards no other row of the device is left
    // open.
    TRY_ASSIGN(open,
               db.Query("SELECT ip, open_since FROM device_endpoint_history "
                        "WHERE device_id = ? AND open_since IS NOT NULL AND ip <> ?",
                        deviceID, ip),
               [](const base::Error& e) { return base::Wrap(e, "query open"); });
    for (const auto& row : open) {
      // The running span is added to the total only now, when it ends. A span open since 10:00:00
      // and closed by a sighting at 10:05:30 adds 330 seconds.
      const std::int64_t add = spanSeconds(row.Text(1), at);
      auto r = db.Exec("UPDATE device_endpoint_history SET active_seconds = active_seconds + ?, "
                       "open_since = NULL, last_seen = MAX(last_seen, ?) WHERE device_id = ? AND ip = ?",
                       add, stamp, deviceID, row.Text(0));
      if (!r) return base::Fail(base::Wrap(r.error(), "close span"));
    }

    // An address the device has used before gets its row back: first_seen, geo and the collected
    // active_seconds are kept, a new span starts at the stamp and sessions goes up by one. The geo
    // passed in is not used in this case.
    auto reopened = db.Exec("UPDATE device_endpoint_history SET last_seen = ?, open_since = ?, "
                            "sessions = sessions + 1 WHERE device_id = ? AND ip = ?",
                            stamp, stamp, deviceID, ip);
    if (!reopened) return base::Fail(base::Wrap(reopened.error(), "reopen"));
    // The row count decides between the two cases: zero means the device has no row for this
    // address, so it is inserted below.
    if (reopened->RowsAffected > 0) return {};

    // The first sighting starts with 0 active seconds, one session and an open span, so
    // first_seen, last_seen and open_since all hold the same stamp.
    auto ins = db.Exec("INSERT INTO device_endpoint_history "
                       "(device_id, ip, first_seen, last_seen, active_seconds, open_since, sessions, geo) "
                       "VALUES (?, ?, ?, ?, 0, ?, 1, ?)",
                       deviceID, ip, stamp, stamp, stamp, geo);
    if (!ins) return base::Fail(base::Wrap(ins.error(), "insert"));
    // A new address: the device keeps its most recently seen ones only.
    auto trimmed = db.Exec("DELETE FROM device_endpoint_history WHERE device_id = ? AND open_since IS NULL AND ip IN "
                           "(SELECT ip FROM device_endpoint_history WHERE device_id = ? "
                           "ORDER BY last_seen DESC, ip LIMIT -1 OFFSET ?)",
                           deviceID, deviceID, kEndpointHistoryPerDevice);
    if (!trimmed) return base::Fail(base::Wrap(trimmed.error(), "trim"));
    return {};
  });
}

namespace {

// The columns of scanHistoryRow, from its first column on.
constexpr std::string_view kHistoryCols = "ip, first_seen, last_seen, active_seconds, open_since, sessions, geo";

// The seven columns are read by position starting at first, in the order of kHistoryCols, so both
// must change together. The plain lists pass 0; the open-row query passes 1, as device_id comes
// before them.
base::Result<EndpointHistoryRow> scanHistoryRow(Row& row, std::size_t first) {
  EndpointHistoryRow r;
  r.IP = row.TakeText(first);
  // A stored time that does not parse is an error here, and each caller passes it on, so one
  // unreadable row fails the whole listing.
  TRY_ASSIGN(firstSeen, parseAnyTime(row.Text(first + 1)),
             [](const base::Error& e) { return base::Wrap(e, "parse first_seen"); });
  TRY_ASSIGN(last, parseAnyTime(row.Text(first + 2)),
             [](const base::Error& e) { return base::Wrap(e, "parse last_seen"); });
  r.FirstSeen = firstSeen;
  r.LastSeen = last;
  r.ActiveSeconds = row.Int(first + 3);
  // NULL marks an address that is not current and leaves OpenSince absent. It has to be tested
  // first, because parsing is only meant for a stamp that exists.
  if (!row.IsNull(first + 4)) {
    TRY_ASSIGN(since, parseAnyTime(row.Text(first + 4)),
               [](const base::Error& e) { return base::Wrap(e, "parse open_since"); });
    r.OpenSince = since;
  }
  r.Sessions = row.Int(first + 5);
  r.Geo = row.TakeText(first + 6);
  return r;
}

}  // namespace

base::Result<std::vector<EndpointHistoryRow>> EndpointHistoryOps::ListEndpointHistory(const base::Context& ctx,
                                                                                      std::string_view deviceID) {
  // The text is built on the first call and reused, which works because it holds only constant
  // parts; the device id is bound for each query.
  static const std::string sql = fmt::format(
      "SELECT {} FROM device_endpoint_history WHERE device_id = ? ORDER BY datetime(last_seen) DESC", kHistoryCols);
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, deviceID); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query endpoint history"));
  std::vector<EndpointHistoryRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    TRY_ASSIGN(r, scanHistoryRow(row, 0));
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<EndpointHistoryPage> EndpointHistoryOps::ListEndpointHistoryPage(const base::Context& ctx,
                                                                              std::string_view deviceID,
                                                                              std::int64_t limit,
                                                                              std::int64_t offset) {
  // Rows with the same last_seen are ordered by ip, so rows with equal stamps do not trade places
  // between one page and the next.
  static const std::string sql = fmt::format(
      "SELECT {} FROM device_endpoint_history WHERE device_id = ? ORDER BY last_seen DESC, ip LIMIT ? OFFSET ?",
      kHistoryCols);
  EndpointHistoryPage out;
  auto read = core().withRead(ctx, [&](Exec& db) -> base::Result<void> {
    TRY_ASSIGN(total, db.QueryRow("SELECT COUNT(*) FROM device_endpoint_history WHERE device_id = ?", deviceID));
    // Total counts all rows of the device regardless of the page, so an offset past the end gives
    // no rows but still the full count.
    out.Total = total.empty() ? 0 : total.Int(0);
    // A negative LIMIT means no limit in SQLite, so -1 would return everything; it is raised to 1,
    // as is 0. A negative offset starts at the first row.
    TRY_ASSIGN(rows, db.Query(sql, deviceID, limit < 1 ? 1 : limit, offset < 0 ? 0 : offset));
    out.Rows.reserve(rows.size());
    for (auto& row : rows) {
      TRY_ASSIGN(r, scanHistoryRow(row, 0));
      out.Rows.push_back(std::move(r));
    }
    return {};
  });
  if (!read) return base::Fail(base::Wrap(read.error(), "query endpoint history page"));
  return out;
}

base::Result<std::unordered_map<std::string, EndpointHistoryRow>> EndpointHistoryOps::ListOpenEndpointHistory(
    const base::Context& ctx, const std::vector<std::string>& deviceIDs) {
  std::unordered_map<std::string, EndpointHistoryRow> out;
  // With no ids there is nothing to look up, so the database is not asked at all.
  if (deviceIDs.empty()) return out;
  // The ids go in as one JSON array (SQLite's variable limit); the open
  // rows of each id are found through the (device_id, ip) key.
  static const std::string sql = fmt::format(
      "WITH ids(id) AS MATERIALIZED (SELECT DISTINCT value FROM json_each(?)) "
      "SELECT h.device_id, {} FROM ids CROSS JOIN device_endpoint_history h ON h.device_id = ids.id "
      "WHERE h.open_since IS NOT NULL ORDER BY datetime(h.last_seen) DESC",
      prefixCols("h", kHistoryCols));
  auto list = base::json::Encode(deviceIDs);
  if (!list) return base::Fail(base::Wrap(list.error(), "query open endpoint history"));
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, *list); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query open endpoint history"));
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // Column 0 holds the device id, so the history columns start at 1. Devices without an open row
    // yield nothing and are simply absent from the map.
    TRY_ASSIGN(r, scanHistoryRow(row, 1));
    out.try_emplace(row.TakeText(0), std::move(r));  // the first is the most recently seen
  }
  return out;
}

}  // namespace store
