// Device-terminal status and plan rows per device: the hash-guarded
// status write, the plan writes and the listings the relays read.
#include "internal/store/devterm_plans.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/log.h"

namespace store {

namespace {

constexpr std::string_view kPlanCols = "device_id, enabled, oacct, viewers, relay_ids, computed_at, plan_hash";

// The seven plan columns of a row, read in place (a Row or a RowView).
template <typename R>
base::Result<void> scanPlan(const R& r, DevTermPeerPlan& out) {
  out.DeviceID = r.Text(0);
  out.Enabled = !r.IsNull(1) && r.Int(1) == 1;
  out.Oacct = r.Text(2);
  out.Viewers = r.Text(3);
  out.RelayIDs = r.Text(4);
  out.PlanHash = r.Text(6);
  auto at = parseAnyTime(r.TextView(5));
  if (!at) {
    out.ComputedAt = base::Time();
    return base::Fail(base::Error::WithCause(fmt::format("devterm plan {}: computed_at: {}: {}", quote(out.DeviceID),
                                                         errDevTermPlanRowUnreadable.Text(), at.error().Text()),
                                             errDevTermPlanRowUnreadable));
  }
  out.ComputedAt = *at;
  return {};
}

// Runs a plan query and scans its rows as they are stepped (no copy of the
// whole result first), passing over unscanned the rows that take(row) turns
// down. A row whose only fault is its computed_at is kept (keepUnreadable)
// or logged and left out. room is the list's capacity up front.
template <typename Take, typename... A>
base::Result<std::vector<DevTermPeerPlan>> listDevTermPlansWhere(Exec& db, bool keepUnreadable, std::size_t room,
                                                                 Take&& take, std::string_view sql,
                                                                 const A&... args) {
  std::vector<DevTermPeerPlan> out;
  out.reserve(room);
  std::optional<base::Error> scanErr;
  const Param params[] = {toParam(args)..., Param{}};
  auto read = db.QueryEach(sql, std::span<const Param>(params, sizeof...(A)),
                           [&](const RowView& r) -> base::Result<void> {
                             if (!take(r)) return {};
                             DevTermPeerPlan p;
                             if (auto s = scanPlan(r, p); !s) {
                               if (!base::Is(s.error(), errDevTermPlanRowUnreadable)) {
                                 scanErr = base::Wrap(s.error(), "scan devterm plan");
                                 return base::Fail(*scanErr);
                               }
                               if (!keepUnreadable) {
                                 base::Logf("store: devterm_peer_plan row for device {} is unreadable (computed_at), "
                                            "skipped",
                                            quote(p.DeviceID));
                                 return {};
                               }
                             }
                             out.push_back(std::move(p));
                             return {};
                           });
  if (scanErr) return base::Fail(*scanErr);
  if (!read) return base::Fail(base::Wrap(read.error(), "list devterm plans"));
  return out;
}

template <typename... A>
base::Result<std::vector<DevTermPeerPlan>> listDevTermPlans(Exec& db, bool keepUnreadable, std::string_view sql,
                                                            const A&... args) {
  return listDevTermPlansWhere(db, keepUnreadable, 0, [](const RowView&) { return true; }, sql, args...);
}

// The number of plan rows (0 when it cannot be read): room for a listing
// of them, which grown by doubling moved its rows again and again.
std::size_t planRowCount(Exec& db) {
  auto n = db.QueryRow("SELECT count(*) FROM devterm_peer_plan");
  if (!n || n->empty() || n->Int(0) < 0) return 0;
  return static_cast<std::size_t>(n->Int(0));
}

// Whether a relay list holds the relay id as a top-level element, decided
// here for the text the plan writer stores (a JSON array of strings
// without escapes, or an empty one): SQLite's json_valid, json_type and
// json_each would say the same of it. nullopt for any other text.
std::optional<bool> plainRelayListHolds(std::string_view text, std::string_view relayID) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto next = [&](char c) {
    skipSpace();
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  if (!next('[')) return std::nullopt;
  bool holds = false;
  if (!next(']')) {
    do {
      if (!next('"')) return std::nullopt;
      const std::size_t start = i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c < 0x20) return std::nullopt;  // escapes, control bytes and NUL go to SQLite
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      holds = holds || text.substr(start, i - start) == relayID;
      ++i;
    } while (next(','));
    if (!next(']')) return std::nullopt;
  }
  skipSpace();
  if (i != text.size()) return std::nullopt;
  return holds;
}

// The relay search in SQL terms: text that is not a JSON array is searched
// as the empty array, so it never matches and never fails the query.
constexpr std::string_view kRelayListHolds =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(p.relay_ids) AND json_type(p.relay_ids) = 'array' "
    "THEN p.relay_ids ELSE '[]' END) e WHERE e.value = ?)";

base::Result<std::vector<DevTermPeerPlan>> orNoPlans(base::Result<std::vector<DevTermPeerPlan>> r) {
  if (!r && isMissingTable(r.error())) return std::vector<DevTermPeerPlan>{};
  return r;
}

}  // namespace

base::Result<void> scanDevTermPlan(const Row& r, DevTermPeerPlan& out) { return scanPlan(r, out); }

base::Result<DevTermStatusRow> DevTermPlanOps::GetDevTermStatus(const base::Context& ctx,
                                                                std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT device_id, reported_at, content_hash, body FROM devterm_status WHERE device_id = ?",
                       deviceID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm status"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  auto at = parseAnyTime(row->TextView(1));
  if (!at) return base::Fail(base::Wrap(at.error(), "devterm status: reported_at"));
  return DevTermStatusRow{.DeviceID = row->Text(0), .ReportedAt = *at, .ContentHash = row->Text(2),
                          .Body = row->Text(3)};
}

base::Result<bool> DevTermPlanOps::PutDevTermStatus(const base::Context& ctx, const DevTermStatusRow& row) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO devterm_status (device_id, reported_at, content_hash, body) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(device_id) DO UPDATE SET reported_at = excluded.reported_at, "
        "content_hash = excluded.content_hash, body = excluded.body "
        "WHERE devterm_status.content_hash <> excluded.content_hash",
        row.DeviceID, termgwFixed(row.ReportedAt), row.ContentHash, row.Body);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "put devterm status"));
  return r->RowsAffected > 0;
}

base::Result<DevTermPeerPlan> DevTermPlanOps::GetDevTermPeerPlan(const base::Context& ctx,
                                                                 std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(fmt::format("SELECT {} FROM devterm_peer_plan WHERE device_id = ?", kPlanCols), deviceID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm plan"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  DevTermPeerPlan p;
  if (auto s = scanDevTermPlan(*row, p); !s) return base::Fail(base::Wrap(s.error(), "get devterm plan"));
  return p;
}

base::Result<std::vector<DevTermPeerPlan>> DevTermPlanOps::ListDevTermPeerPlans(const base::Context& ctx) {
  return orNoPlans(core().withRead(ctx, [&](Exec& db) {
    return listDevTermPlansWhere(db, true, planRowCount(db), [](const RowView&) { return true; },
                                 fmt::format("SELECT {} FROM devterm_peer_plan ORDER BY device_id", kPlanCols));
  }));
}

base::Result<std::vector<DevTermPeerPlan>> DevTermPlanOps::ListDevTermPeerPlansForRelay(const base::Context& ctx,
                                                                                        std::string_view relayID) {
  // Each row's relay list is judged as it is stepped; the rows whose list
  // is not plain text of the writer's form (rare) are asked of SQLite's
  // JSON functions afterwards, one statement each, and put in their place.
  return orNoPlans(core().withRead(ctx, [&](Exec& db) -> base::Result<std::vector<DevTermPeerPlan>> {
    std::vector<std::string> ask;  // device ids, in order
    auto plans = listDevTermPlansWhere(
        db, false, planRowCount(db),
        [&](const RowView& r) {
          // A stored value that is not text (a blob) is SQLite's to judge.
          std::optional<bool> holds;
          if (r.Int(7) == 1) holds = plainRelayListHolds(r.TextView(4), relayID);
          if (!holds) ask.push_back(r.Text(0));
          return holds.value_or(false);
        },
        fmt::format("SELECT {}, typeof(relay_ids) = 'text' FROM devterm_peer_plan ORDER BY device_id", kPlanCols));
    if (!plans) return plans;
    const std::string one =
        fmt::format("SELECT {} FROM devterm_peer_plan p WHERE p.device_id = ? AND {}", kPlanCols, kRelayListHolds);
    for (const auto& id : ask) {
      TRY_ASSIGN(found, listDevTermPlans(db, false, one, id, relayID));
      if (found.empty()) continue;
      // Device ids compare here as SQLite orders them (bytewise).
      auto at = std::lower_bound(plans->begin(), plans->end(), id,
                                 [](const DevTermPeerPlan& p, const std::string& want) { return p.DeviceID < want; });
      plans->insert(at, std::move(found.front()));
    }
    // The room was for every row; a relay named by few keeps only theirs.
    if (plans->size() < plans->capacity() / 2) plans->shrink_to_fit();
    return plans;
  }));
}

namespace {

const std::string& upsertPlanSQL() {
  static const std::string sql = fmt::format(
      "INSERT INTO devterm_peer_plan ({}) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(device_id) DO UPDATE SET enabled = excluded.enabled, "
      "oacct = excluded.oacct, viewers = excluded.viewers, relay_ids = excluded.relay_ids, "
      "computed_at = excluded.computed_at, plan_hash = excluded.plan_hash",
      kPlanCols);
  return sql;
}

base::Result<void> upsertPlanOn(Exec& db, const DevTermPeerPlan& plan) {
  auto r = db.Exec(upsertPlanSQL(), plan.DeviceID, plan.Enabled ? 1 : 0, plan.Oacct, plan.Viewers, plan.RelayIDs,
                   termgwFixed(plan.ComputedAt), plan.PlanHash);
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("upsert devterm plan {}", quote(plan.DeviceID))));
  return {};
}

}  // namespace

base::Result<void> DevTermPlanOps::UpsertDevTermPeerPlan(const base::Context& ctx, const DevTermPeerPlan& plan) {
  return core().withConn(ctx, [&](Exec& db) { return upsertPlanOn(db, plan); });
}

std::vector<std::optional<base::Error>> DevTermPlanOps::UpsertDevTermPeerPlans(const base::Context& ctx,
                                                                               std::span<const DevTermPeerPlan> plans) {
  std::vector<std::optional<base::Error>> out(plans.size());
  if (plans.empty()) return out;
  auto done = core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      auto r = upsertPlanOn(tx, plans[i]);
      if (r) continue;
      // A failure that ended the transaction took the plans before it along.
      if (!tx.InTransaction()) return r;
      out[i] = r.error();
    }
    return {};
  });
  if (done) return out;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto r = UpsertDevTermPeerPlan(ctx, plans[i]);
    out[i] = r ? std::nullopt : std::optional<base::Error>(r.error());
  }
  return out;
}

base::Result<void> DevTermPlanOps::DeleteDevTermPeerPlan(const base::Context& ctx, std::string_view deviceID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM devterm_peer_plan WHERE device_id = ?", deviceID);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("delete devterm plan {}", quote(deviceID))));
  return {};
}

}  // namespace store
