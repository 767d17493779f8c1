// Link snapshots per directed device pair: the upsert that derives receive
// and send rates from the previous snapshot, and the reads.
#include "internal/store/linkstatus.h"

#include <cmath>
#include <limits>

#include "internal/base/json.h"
#include "internal/store/sqlite.h"

namespace store {

namespace {

// Stores the latest snapshot for each reporter and peer, and reads snapshots back singly or as
// lists. This column order is shared by the insert, the selects and scanLinkStatusFields, which
// picks columns by position. An upsert reads the previous row, derives the two rates from it and
// writes over it, all in one transaction. The list methods build their own SQL and meet in
// listLinkStatus, and they leave out pairs with a revoked device; GetLinkStatus reads the row
// without looking at the devices.
constexpr std::string_view kCols =
    "reporter_device_id, peer_device_id, mode, last_handshake, rx_bytes, tx_bytes, endpoint, reported_at, "
    "direct_rtt_ms, rx_rate_bps, tx_rate_bps, relay_region_id, relay_rtt_ms, loss_pct, relay_loss_pct, "
    "direct_jitter_ms, relay_jitter_ms, link_state, settled, raddr_match_total, raddr_mismatch_total, "
    "relay_congested, relay_busy_episodes";

// A text column moved out of a read row, or copied from the current row
// of a statement.
std::string takeText(Row& r, std::size_t i) { return r.TakeText(i); }
std::string takeText(const RowView& r, std::size_t i) { return r.Text(i); }

// SQLite integers are signed, so the cast brings back the upper half of the unsigned range: a
// stored -1 reads as 2^64 - 1.
template <typename R>
std::uint64_t u64(const R& r, std::size_t i) {
  return static_cast<std::uint64_t>(r.Int(i));
}

// Fills every field but the two times, which the callers read with their
// own strictness.
template <typename R>
LinkStatusRow scanLinkStatusFields(R& r) {
  // The numbers are positions in kCols, counted from 0; 3 and 7 are the times left to the callers.
  // A column inserted in the middle shifts the positions after it. R is Row in GetLinkStatus,
  // whose texts are moved out, and const RowView in the lists.
  LinkStatusRow s;
  s.ReporterDeviceID = takeText(r, 0);
  s.PeerDeviceID = takeText(r, 1);
  s.Mode = takeText(r, 2);
  s.RxBytes = u64(r, 4);
  s.TxBytes = u64(r, 5);
  s.Endpoint = takeText(r, 6);
  s.DirectRTTms = r.Int(8);
  s.RxRateBps = u64(r, 9);
  s.TxRateBps = u64(r, 10);
  s.RelayRegion = takeText(r, 11);
  s.RelayRTTms = r.Int(12);
  s.LossPct = r.Int(13);
  s.RelayLossPct = r.Int(14);
  s.DirectJitterMs = r.Int(15);
  s.RelayJitterMs = r.Int(16);
  s.LinkState = takeText(r, 17);
  s.Settled = r.Bool(18);
  s.RaddrMatchTotal = u64(r, 19);
  s.RaddrMismatchTotal = u64(r, 20);
  // NULL leaves the optional unset, which keeps "not reported" apart from a reported false or 0.
  if (!r.IsNull(21)) s.RelayCongested = r.Int(21) != 0;
  if (!r.IsNull(22)) s.RelayBusyEpisodes = u64(r, 22);
  return s;
}

// Every row of a list query, read in place. The lists are strict: a time
// that does not parse fails the whole list with its own error; a failing
// query is wrapped with what.
base::Result<std::vector<LinkStatusRow>> listLinkStatus(Exec& db, std::string_view sql, std::span<const Param> args,
                                                        std::string_view what) {
  std::vector<LinkStatusRow> out;
  std::optional<base::Error> scanErr;
  auto fail = [&](base::Error e) -> base::Result<void> {
    // QueryEach gets the same error and stops with it. The copy kept here tells a bad time from a
    // failed query afterwards, so that a parse error is returned without the query's wrapping.
    scanErr = e;
    return base::Fail(std::move(e));
  };
  auto q = db.QueryEach(sql, args, [&](const RowView& r) -> base::Result<void> {
    std::optional<base::Time> hs;
    if (!r.IsNull(3)) {
      auto t = parseAnyTime(r.Text(3));
      if (!t) return fail(base::Wrap(t.error(), "parse last_handshake"));
      hs = *t;
    }
    auto rep = parseAnyTime(r.Text(7));
    if (!rep) return fail(base::Wrap(rep.error(), "parse reported_at"));
    LinkStatusRow s = scanLinkStatusFields(r);
    s.LastHandshake = hs;
    s.ReportedAt = *rep;
    out.push_back(std::move(s));
    return {};
  });
  if (scanErr) return base::Fail(*scanErr);
  if (!q) return base::Fail(base::Wrap(q.error(), what));
  return out;
}

// The inner joins drop a snapshot when either device is revoked or has no row. An empty where adds
// no further filter.
std::string listSQL(std::string_view where) {
  std::string sql = "SELECT ";
  sql.append(prefixCols("ls", kCols))
      .append(
          " FROM link_status ls"
          " JOIN devices r ON r.id = ls.reporter_device_id AND r.revoked_at IS NULL"
          " JOIN devices p ON p.id = ls.peer_device_id AND p.revoked_at IS NULL");
  if (!where.empty()) sql.append(" WHERE ").append(where);
  return sql;
}

}  // namespace

// Growth per second, with no factor of eight: from 1000 to 4000 in 2 seconds gives 1500. Zero or
// negative time gives 0, and so does NaN, which the negated comparison catches. A counter that
// went down, as after a restart, also gives 0; without that check the unsigned subtraction would
// wrap to a huge number. A rate too large for the type becomes its maximum.
std::uint64_t counterRate(std::uint64_t prev, std::uint64_t cur, double elapsedSec) {
  if (!(elapsedSec > 0) || cur < prev) return 0;
  const double rate = static_cast<double>(cur - prev) / elapsedSec;
  // 2^64 as a double: anything at or above it does not fit.
  if (!(rate < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);  // truncates toward zero
}

// Removes both directions, the device's own reports and those of others about it. Taking an Exec
// lets it run inside a transaction that the caller already holds.
base::Result<void> deleteLinkStatusForDevice(Exec& db, std::string_view deviceID) {
  if (auto r = db.Exec("DELETE FROM link_status WHERE reporter_device_id = ? OR peer_device_id = ?", deviceID,
                       deviceID);
      !r) {
    return base::Fail(base::Wrap(r.error(), "delete link_status for device"));
  }
  return {};
}

base::Result<void> LinkStatusOps::UpsertLinkStatus(const base::Context& ctx, const LinkStatusRow& row) {
  std::optional<std::string> handshake;
  if (row.LastHandshake) handshake = rfc3339Sec(*row.LastHandshake);
  const std::string reportedAt = rfc3339Sec(row.ReportedAt);
  std::optional<std::int64_t> congested;
  if (row.RelayCongested) congested = *row.RelayCongested ? 1 : 0;

  // Reading the previous row and replacing it share one transaction, so no other report of the
  // pair can come between them and spoil the rates.
  return core().withTx(ctx, [&](Exec& db) -> base::Result<void> {
    std::uint64_t rxRate = 0, txRate = 0;
    auto prev = db.QueryRow(
        "SELECT rx_bytes, tx_bytes, reported_at FROM link_status WHERE reporter_device_id = ? AND peer_device_id = ?",
        row.ReporterDeviceID, row.PeerDeviceID);
    if (prev && !prev->empty()) {
      // With no previous row, a failed lookup or an unreadable time, the rates stay 0 and the
      // snapshot is still written. Otherwise 1000 received bytes at 12:00:00 and 61000 at 12:00:30
      // give a receive rate of 2000. A report no later than the stored one gives 0.
      if (auto at = parseAnyTime(prev->Text(2))) {
        const double elapsed = std::chrono::duration<double>(row.ReportedAt.Sub(*at)).count();
        rxRate = counterRate(u64(*prev, 0), row.RxBytes, elapsed);
        txRate = counterRate(u64(*prev, 1), row.TxBytes, elapsed);
      }
    }
    // excluded is the row that the insert tried to add, so a conflict replaces everything but the
    // two key columns. A new column has to go into kCols, the placeholders, this SET list, the
    // bound values and the scan.
    const std::string sql = std::string("INSERT INTO link_status (")
                                .append(kCols)
                                .append(
                                    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                    "ON CONFLICT(reporter_device_id, peer_device_id) DO UPDATE SET "
                                    "mode = excluded.mode, last_handshake = excluded.last_handshake, "
                                    "rx_bytes = excluded.rx_bytes, tx_bytes = excluded.tx_bytes, "
                                    "endpoint = excluded.endpoint, reported_at = excluded.reported_at, "
                                    "direct_rtt_ms = excluded.direct_rtt_ms, rx_rate_bps = excluded.rx_rate_bps, "
                                    "tx_rate_bps = excluded.tx_rate_bps, relay_region_id = excluded.relay_region_id, "
                                    "relay_rtt_ms = excluded.relay_rtt_ms, loss_pct = excluded.loss_pct, "
                                    "relay_loss_pct = excluded.relay_loss_pct, "
                                    "direct_jitter_ms = excluded.direct_jitter_ms, "
                                    "relay_jitter_ms = excluded.relay_jitter_ms, link_state = excluded.link_state, "
                                    "settled = excluded.settled, raddr_match_total = excluded.raddr_match_total, "
                                    "raddr_mismatch_total = excluded.raddr_mismatch_total, "
                                    "relay_congested = excluded.relay_congested, "
                                    "relay_busy_episodes = excluded.relay_busy_episodes");
    // Values are bound in the order of kCols. The rates are the ones computed above; those in row
    // are ignored.
    auto ins = db.Exec(sql, row.ReporterDeviceID, row.PeerDeviceID, row.Mode, handshake, row.RxBytes, row.TxBytes,
                       row.Endpoint, reportedAt, row.DirectRTTms, rxRate, txRate, row.RelayRegion, row.RelayRTTms,
                       row.LossPct, row.RelayLossPct, row.DirectJitterMs, row.RelayJitterMs, row.LinkState,
                       row.Settled ? 1 : 0, row.RaddrMatchTotal, row.RaddrMismatchTotal, congested,
                       row.RelayBusyEpisodes);
    if (!ins) return base::Fail(base::Wrap(ins.error(), "upsert link_status"));
    return {};
  });
}

// Both ends have to belong to the account, so a link to another account's device is left out.
base::Result<std::vector<LinkStatusRow>> LinkStatusOps::ListLinkStatusByAccount(const base::Context& ctx,
                                                                                std::string_view accountID) {
  // The account's devices, then each one's reports by the key, then the
  // peer by its id: the order is fixed, for the planner would otherwise
  // pair every two devices of the account and probe the key with each.
  static const std::string sql = std::string("SELECT ")
                                     .append(prefixCols("ls", kCols))
                                     .append(
                                         " FROM devices r CROSS JOIN link_status ls ON ls.reporter_device_id = r.id"
                                         " CROSS JOIN devices p ON p.id = ls.peer_device_id"
                                         " WHERE r.account_id = ?1 AND r.revoked_at IS NULL"
                                         " AND p.account_id = ?1 AND p.revoked_at IS NULL");
  const Param p[] = {toParam(accountID)};
  return core().withRead(ctx, [&](Exec& db) { return listLinkStatus(db, sql, p, "query link_status"); });
}

base::Result<std::vector<LinkStatusRow>> LinkStatusOps::ListAllLinkStatus(const base::Context& ctx) {
  static const std::string sql = listSQL("");
  return core().withRead(ctx, [&](Exec& db) { return listLinkStatus(db, sql, {}, "query all link_status"); });
}

base::Result<std::vector<LinkStatusRow>> LinkStatusOps::ListLinkStatusAmong(const base::Context& ctx,
                                                                            const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<LinkStatusRow>{};
  // One parameter per id would pass SQLite's variable limit on large
  // fleets; the ids go in as one JSON array instead. The statement walks
  // the reporters by the key and checks each peer against the same set,
  // so it never probes every (reporter, peer) combination of the list.
  auto list = base::json::Encode(ids);
  if (!list) return base::Fail(base::Wrap(list.error(), "query link_status among"));
  // DISTINCT matters because the join runs once per id: a repeated d1 would return its rows twice.
  // The unary plus keeps SQLite from using an index for the peer test. With d1 and d2 in the list,
  // d1 to d2 and d2 to d1 are returned, d1 to d3 is not.
  std::string sql = "WITH among(id) AS MATERIALIZED (SELECT DISTINCT value FROM json_each(?1)) SELECT ";
  sql.append(prefixCols("ls", kCols))
      .append(
          " FROM among a CROSS JOIN link_status ls ON ls.reporter_device_id = a.id"
          " JOIN devices r ON r.id = ls.reporter_device_id AND r.revoked_at IS NULL"
          " JOIN devices p ON p.id = ls.peer_device_id AND p.revoked_at IS NULL"
          " WHERE +ls.peer_device_id IN (SELECT id FROM among)");
  const Param p[] = {toParam(std::string_view(*list))};
  return core().withRead(ctx, [&](Exec& db) { return listLinkStatus(db, sql, p, "query link_status among"); });
}

// A missing pair gives ErrNotFound, while the lists just come back empty. Unlike them, this read
// still returns the snapshot of a revoked device, and a bad time does not make it fail.
base::Result<LinkStatusRow> LinkStatusOps::GetLinkStatus(const base::Context& ctx, std::string_view reporterID,
                                                         std::string_view peerID) {
  const std::string sql =
      std::string("SELECT ").append(kCols).append(
          " FROM link_status WHERE reporter_device_id = ? AND peer_device_id = ?");
  auto row = core().withRead(ctx, [&](Exec& db) { return db.QueryRow(sql, reporterID, peerID); });
  if (!row) return base::Fail(base::Wrap(row.error(), "get link_status"));
  if (row->empty()) return base::Fail(ErrNotFound);
  // Lenient with times: an unreadable one is left absent or zero.
  std::optional<base::Time> hs;
  if (!row->IsNull(3)) {
    if (auto t = parseAnyTime(row->Text(3))) hs = *t;
  }
  auto rep = parseAnyTime(row->Text(7));
  LinkStatusRow s = scanLinkStatusFields(*row);
  s.LastHandshake = hs;
  if (rep) s.ReportedAt = *rep;
  return s;
}

base::Result<void> LinkStatusOps::DeleteLinkStatusForDevice(const base::Context& ctx, std::string_view deviceID) {
  return core().withConn(ctx, [&](Exec& db) { return deleteLinkStatusForDevice(db, deviceID); });
}

}  // namespace store
