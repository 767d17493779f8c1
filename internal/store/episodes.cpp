// Disconnect episodes shipped by agents: the upsert per device and
// episode id, the listings and the pruning.
#include "internal/store/episodes.h"

#include <span>

#include "internal/store/sqlite.h"

namespace store {

namespace {

// scanEpisode reads these columns by position, 0 for id to 12 for reported_at, and
// ListDisconnectEpisodesAfter reads started_at at 5, so a change of order must be made in all
// three places. trigger is quoted because it is an SQL keyword.
constexpr std::string_view kCols =
    "id, account_id, reporter_device_id, peer_device_id, subject, started_at, ended_at, duration_sec, recovered, "
    "\"trigger\", recovery_note, samples, reported_at";

// The list order: open episodes first, then the newest start, then the id
// and the reporter (two devices may ship one id at one start). The start
// is compared as stored: every start this store writes has one UTC form
// with whole seconds, so its text order is its time order (the order of
// datetime(started_at)), and the rows come in that order from
// idx_disconnect_account_list or idx_disconnect_list instead of a sort of
// every match; only rows of one start and id are sorted by reporter.
constexpr std::string_view kListOrder = " ORDER BY (ended_at IS NULL) DESC, started_at DESC, id, reporter_device_id";

// An empty or unreadable stored time becomes the zero time, so one bad row does not fail a
// listing.
base::Time lenientTime(const Row& r, std::size_t i) {
  auto t = parseAnyTime(r.Text(i));
  return t ? *t : base::Time{};
}

// Reads are lenient: a time that does not parse is left zero or absent.
DisconnectEpisodeRow scanEpisode(Row& r) {
  DisconnectEpisodeRow e;
  e.ID = r.TakeText(0);
  e.AccountID = r.TakeText(1);
  e.ReporterDeviceID = r.TakeText(2);
  e.PeerDeviceID = r.OptText(3);
  e.Subject = r.TakeText(4);
  e.StartedAt = lenientTime(r, 5);
  // An ended_at that does not parse is left absent, so the row looks open to callers, though the
  // SQL order, which tests for NULL, still lists it among the closed ones.
  if (!r.IsNull(6)) {
    if (auto t = parseAnyTime(r.Text(6))) e.EndedAt = *t;
  }
  e.DurationSec = r.Int(7);
  e.Recovered = r.Int(8) != 0;
  e.Trigger = r.TakeText(9);
  e.RecoveryNote = r.TakeText(10);
  e.SamplesJSON = r.TakeText(11);
  e.ReportedAt = lenientTime(r, 12);
  return e;
}

std::vector<Param> params(const std::vector<std::string>& args) {
  std::vector<Param> ps;
  ps.reserve(args.size() + 2);
  for (const auto& a : args) ps.push_back(toParam(a));
  return ps;
}

}  // namespace

// Each condition appends its text and its arguments together, so the placeholders and args stay in
// step. Account 'acct' with device 'dev-d' gives ' AND account_id = ? AND (reporter_device_id = ?
// OR peer_device_id = ?)' with acct, dev-d, dev-d. An empty account adds no condition, which is
// how the All variants span accounts.
DisconnectWhere buildDisconnectWhere(std::string_view accountID, const DisconnectEpisodeFilter& f) {
  DisconnectWhere w;
  if (!accountID.empty()) {
    w.sql += " AND account_id = ?";
    w.args.emplace_back(accountID);
  }
  if (!f.DeviceID.empty()) {
    w.sql += " AND (reporter_device_id = ? OR peer_device_id = ?)";
    w.args.push_back(f.DeviceID);
    w.args.push_back(f.DeviceID);
  }
  // The bound takes the stored form with whole seconds, as it is compared as text; a Since of
  // 10:00:00.5 therefore still admits a start at 10:00:00.
  if (!f.Since.IsZero()) {
    w.sql += " AND started_at >= ?";
    w.args.push_back(rfc3339Sec(f.Since));
  }
  return w;
}

base::Result<void> deleteDisconnectEpisodesForDevice(Exec& db, std::string_view deviceID) {
  if (auto r = db.Exec("DELETE FROM disconnect_episodes WHERE reporter_device_id = ? OR peer_device_id = ?",
                       deviceID, deviceID);
      !r) {
    return base::Fail(base::Wrap(r.error(), "delete disconnect_episodes for device"));
  }
  return {};
}

base::Result<void> DisconnectEpisodeOps::UpsertDisconnectEpisode(const base::Context& ctx,
                                                                 const DisconnectEpisodeRow& row) {
  // Without an end this stays nullopt and is stored as NULL, which marks the episode open. A later
  // shipment without an end sets an ended row back to NULL.
  std::optional<std::string> ended;
  if (row.EndedAt) ended = rfc3339Sec(*row.EndedAt);
  // The id is chosen by the agent and names an episode of its own device:
  // a shipment only updates a row that the same reporter of the same
  // account wrote first, and never touches another device's episode.
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The SET list leaves out the peer, subject, start and trigger, so these stay as first
    // shipped. If the reporter holds the id under another account, the WHERE is false: the
    // statement changes nothing and still succeeds, so the caller gets no error.
    return db.Exec(
        "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject, started_at, "
        "ended_at, duration_sec, recovered, \"trigger\", recovery_note, samples, reported_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(reporter_device_id, id) DO UPDATE SET ended_at = excluded.ended_at, duration_sec = excluded.duration_sec, "
        "recovered = excluded.recovered, recovery_note = excluded.recovery_note, samples = excluded.samples, "
        "reported_at = excluded.reported_at "
        "WHERE disconnect_episodes.account_id = excluded.account_id",
        row.ID, row.AccountID, row.ReporterDeviceID, row.PeerDeviceID, row.Subject, rfc3339Sec(row.StartedAt), ended,
        row.DurationSec, row.Recovered ? 1 : 0, row.Trigger, row.RecoveryNote, row.SamplesJSON,
        rfc3339Sec(row.ReportedAt));
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "upsert disconnect_episode"));
  return {};
}

base::Result<std::vector<DisconnectEpisodeRow>> DisconnectEpisodeOps::listFiltered(
    const base::Context& ctx, std::string_view accountID, const DisconnectEpisodeFilter& f, std::int64_t limit,
    std::int64_t offset, std::string_view what) {
  auto w = buildDisconnectWhere(accountID, f);
  // WHERE 1=1 lets each fragment begin with AND and keeps the statement valid when there is none.
  std::string sql = std::string("SELECT ").append(kCols).append(" FROM disconnect_episodes WHERE 1=1");
  // The id and the reporter settle ties, so that pages of equal starts
  // neither repeat nor skip rows.
  sql.append(w.sql).append(kListOrder);
  auto ps = params(w.args);
  // A limit of 0 or less adds neither clause, so every match is returned and the offset is
  // ignored. The two values go last, after those of the filter, as their placeholders do.
  if (limit > 0) {
    sql.append(" LIMIT ? OFFSET ?");
    ps.push_back(toParam(limit));
    ps.push_back(toParam(offset < 0 ? 0 : offset));
  }
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.QueryV(sql, std::span<const Param>(ps)); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), what));
  std::vector<DisconnectEpisodeRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(scanEpisode(r));
  return out;
}

// Fills the chunk with open episodes first and tops it up with closed ones. With a limit of 5 and
// 2 open episodes left, the second statement asks for 3.
base::Result<DisconnectEpisodeChunk> DisconnectEpisodeOps::ListDisconnectEpisodesAfter(
    const base::Context& ctx, std::string_view accountID, const DisconnectEpisodeFilter& f,
    const std::optional<DisconnectListKey>& after, std::int64_t limit) {
  if (limit < 1) limit = 1;
  const auto w = buildDisconnectWhere(accountID, f);
  // One statement per state, each a range of the list index: in the order
  // of newest start, then id and reporter, the rows after (start, id,
  // reporter) are those that started earlier, or at that start with a
  // greater (id, reporter).
  const auto part = [&](Exec& db, bool open, const DisconnectListKey* from, std::int64_t n) {
    std::string sql = std::string("SELECT ").append(kCols).append(" FROM disconnect_episodes WHERE 1=1");
    // Each statement fixes the state, so its ORDER BY need not sort by it, and the two results
    // joined follow kListOrder.
    sql.append(w.sql).append(open ? " AND (ended_at IS NULL) = 1" : " AND (ended_at IS NULL) = 0");
    auto ps = params(w.args);
    if (from) {
      // started_at <= ? bounds the range on its own, which the OR after it could not do. At an
      // equal start the pair decides: after (tie-c, dev-e) comes (tie-c, dev-r). The start is
      // bound twice, then the id and the reporter.
      sql.append(" AND started_at <= ? AND (started_at < ? OR (id, reporter_device_id) > (?, ?))");
      ps.push_back(toParam(from->StartedAt));
      ps.push_back(toParam(from->StartedAt));
      ps.push_back(toParam(from->ID));
      ps.push_back(toParam(from->ReporterDeviceID));
    }
    sql.append(" ORDER BY started_at DESC, id, reporter_device_id LIMIT ?");
    ps.push_back(toParam(n));
    return db.QueryV(sql, std::span<const Param>(ps));
  };
  DisconnectEpisodeChunk out;
  const auto take = [&](Rows& rows, bool open) {
    for (auto& r : rows) {
      // The start is copied as stored, before the row is scanned: a parsed time could differ in
      // text, or be zero, and the next step of a walk compares text. The id and the reporter are
      // copied from the scanned row, since scanEpisode takes them out of r.
      out.Last = {.Open = open, .StartedAt = r.Text(5), .ID = {}, .ReporterDeviceID = {}};
      out.Rows.push_back(scanEpisode(r));
      out.Last.ID = out.Rows.back().ID;
      out.Last.ReporterDeviceID = out.Rows.back().ReporterDeviceID;
    }
  };
  auto read = core().withRead(ctx, [&](Exec& db) -> base::Result<void> {
    // Without a key the walk begins at the top of the open episodes; an open key continues among
    // them; a closed key means they are already past and are skipped.
    const bool fromOpen = !after || after->Open;
    if (fromOpen) {
      auto open = part(db, true, after ? &*after : nullptr, limit);
      if (!open) return base::Fail(open.error());
      take(*open, true);
      out.Open = out.Rows.size();
      // A full chunk ends here even if no open episode is left; the next call then finds none and
      // goes on to the closed ones.
      if (static_cast<std::int64_t>(out.Rows.size()) >= limit) return {};
    }
    // Coming from the open part, the closed one starts at its top: an open key says nothing about
    // a place among closed episodes. The remaining limit is at least 1 here.
    auto closed = part(db, false, fromOpen ? nullptr : &*after, limit - static_cast<std::int64_t>(out.Rows.size()));
    if (!closed) return base::Fail(closed.error());
    take(*closed, false);
    return {};
  });
  if (!read) return base::Fail(base::Wrap(read.error(), "query disconnect_episodes after"));
  return out;
}

base::Result<std::int64_t> DisconnectEpisodeOps::count(const base::Context& ctx, std::string_view accountID,
                                                       const DisconnectEpisodeFilter& f, std::string_view what) {
  // The same condition as in listFiltered, so the total matches what the pages add up to when
  // nothing changes in between.
  auto w = buildDisconnectWhere(accountID, f);
  const std::string sql = "SELECT COUNT(*) FROM disconnect_episodes WHERE 1=1" + w.sql;
  auto ps = params(w.args);
  auto row = core().withRead(ctx, [&](Exec& db) { return db.QueryRowV(sql, std::span<const Param>(ps)); });
  if (!row) return base::Fail(base::Wrap(row.error(), what));
  return row->empty() ? 0 : row->Int(0);
}

base::Result<std::vector<DisconnectEpisodeRow>> DisconnectEpisodeOps::ListDisconnectEpisodesFiltered(
    const base::Context& ctx, std::string_view accountID, const DisconnectEpisodeFilter& f, std::int64_t limit,
    std::int64_t offset) {
  return listFiltered(ctx, accountID, f, limit, offset, "query disconnect_episodes");
}

base::Result<std::vector<DisconnectEpisodeRow>> DisconnectEpisodeOps::ListAllDisconnectEpisodesFiltered(
    const base::Context& ctx, const DisconnectEpisodeFilter& f, std::int64_t limit, std::int64_t offset) {
  return listFiltered(ctx, "", f, limit, offset, "query all disconnect_episodes");
}

base::Result<std::int64_t> DisconnectEpisodeOps::CountDisconnectEpisodes(const base::Context& ctx,
                                                                         std::string_view accountID,
                                                                         const DisconnectEpisodeFilter& f) {
  return count(ctx, accountID, f, "count disconnect_episodes");
}

base::Result<std::int64_t> DisconnectEpisodeOps::CountAllDisconnectEpisodes(const base::Context& ctx,
                                                                            const DisconnectEpisodeFilter& f) {
  return count(ctx, "", f, "count all disconnect_episodes");
}

base::Result<std::vector<DisconnectEpisodeRow>> DisconnectEpisodeOps::ListDisconnectEpisodesByAccount(
    const base::Context& ctx, std::string_view accountID, std::int64_t limit) {
  // listFiltered takes 0 as no limit, so the default has to be set before the call.
  return ListDisconnectEpisodesFiltered(ctx, accountID, {}, limit > 0 ? limit : 200, 0);
}

base::Result<DisconnectEpisodeRow> DisconnectEpisodeOps::GetDisconnectEpisode(const base::Context& ctx,
                                                                              DisconnectEpisodeKey key,
                                                                              std::string_view accountID) {
  // The account is part of the match, so an episode of another account gives the same ErrNotFound
  // as one that does not exist.
  const std::string sql = std::string("SELECT ").append(kCols).append(
      " FROM disconnect_episodes WHERE reporter_device_id = ? AND id = ? AND account_id = ?");
  auto row =
      core().withRead(ctx, [&](Exec& db) { return db.QueryRow(sql, key.ReporterDeviceID, key.ID, accountID); });
  if (!row) return base::Fail(base::Wrap(row.error(), "get disconnect_episode"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanEpisode(*row);
}

base::Result<std::string> DisconnectEpisodeOps::DisconnectEpisodeOwner(const base::Context& ctx,
                                                                       DisconnectEpisodeKey key) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    // No account condition: reporter and id are the conflict key of the upsert, so at most one row
    // matches.
    return db.QueryRow("SELECT account_id FROM disconnect_episodes WHERE reporter_device_id = ? AND id = ?",
                       key.ReporterDeviceID, key.ID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "disconnect_episode owner"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return row->Text(0);
}

base::Result<void> DisconnectEpisodeOps::DeleteDisconnectEpisode(const base::Context& ctx, DisconnectEpisodeKey key,
                                                                 std::string_view accountID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM disconnect_episodes WHERE reporter_device_id = ? AND id = ? AND account_id = ?",
                   key.ReporterDeviceID, key.ID, accountID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "delete disconnect_episode"));
  // No row means a wrong key, a wrong account or an earlier delete, which are not told apart.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

base::Result<void> DisconnectEpisodeOps::DeleteDisconnectEpisodesForAccount(const base::Context& ctx,
                                                                            std::string_view accountID) {
  auto r = core().withConn(
      ctx, [&](Exec& db) { return db.Exec("DELETE FROM disconnect_episodes WHERE account_id = ?", accountID); });
  // Unlike the delete by key, an account without episodes is a success.
  if (!r) return base::Fail(base::Wrap(r.error(), "delete disconnect_episodes for account"));
  return {};
}

base::Result<void> DisconnectEpisodeOps::DeleteDisconnectEpisodesForDevice(const base::Context& ctx,
                                                                           std::string_view deviceID) {
  return core().withConn(ctx, [&](Exec& db) { return deleteDisconnectEpisodesForDevice(db, deviceID); });
}

base::Result<void> DisconnectEpisodeOps::PruneDisconnectEpisodes(const base::Context& ctx, base::Time cutoff) {
  // The cutoff loses its fraction: at 10:00:00.4 the bound is 10:00:00, so a start at 10:00:00
  // stays and one at 09:59:59 goes.
  const std::string at = rfc3339Sec(cutoff);
  auto r = core().withConn(
      ctx, [&](Exec& db) { return db.Exec("DELETE FROM disconnect_episodes WHERE started_at < ?", at); });
  if (!r) return base::Fail(base::Wrap(r.error(), "prune disconnect_episodes"));
  return {};
}

base::Result<void> DisconnectEpisodeOps::TrimDeviceDisconnectEpisodes(const base::Context& ctx,
                                                                      std::string_view reporterDeviceID,
                                                                      std::int64_t keep, std::int64_t maxBytes) {
  // Newest first, each episode with the bytes of its texts and of those
  // before it: whatever lies past either bound goes.
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The sum runs from the newest episode down, so once it passes maxBytes every older one goes
    // too. With 111 bytes each and maxBytes 333, the sums are 111, 222, 333 and 444: three stay. A
    // newest episode larger than maxBytes goes as well. At equal starts the greater id counts as
    // newer. The casts make length count bytes, where for text it counts characters. A keep or
    // maxBytes below 0 acts as 0.
    return db.Exec(
        "DELETE FROM disconnect_episodes WHERE rowid IN (SELECT rowid FROM ("
        "SELECT rowid, ROW_NUMBER() OVER w AS n, SUM(length(CAST(samples AS BLOB)) + length(CAST(subject AS BLOB)) "
        "+ length(CAST(\"trigger\" AS BLOB)) + length(CAST(recovery_note AS BLOB)) + length(CAST(id AS BLOB))) "
        "OVER w AS bytes FROM disconnect_episodes WHERE reporter_device_id = ? "
        "WINDOW w AS (ORDER BY started_at DESC, id DESC ROWS UNBOUNDED PRECEDING)) WHERE n > ? OR bytes > ?)",
        reporterDeviceID, keep < 0 ? 0 : keep, maxBytes < 0 ? 0 : maxBytes);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "trim disconnect_episodes"));
  return {};
}

}  // namespace store
