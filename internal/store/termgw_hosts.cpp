// The terminal gateway host table: listing, upserting and deleting hosts,
// and the fingerprint of the whole table.
#include "internal/store/termgw_hosts.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/store/terminal_bindings.h"

namespace store {
namespace {

// Maps termgw_hosts rows to TermgwHost values and back, with each operation going through one of
// the core's read, connection or transaction wrappers. The listing has a current query and one for
// older copies; both yield nine columns in the same order, so scanHosts reads either. The throttle
// below is the one piece of state kept between calls, and it decides only whether the fallback is
// logged. A delete also reaches into the bindings table, inside its own transaction.
logThrottle pre062Throttle;

// scanHosts reads these columns by position, 0 to 8, so a column added or moved here must be moved
// there and in the older query too.
constexpr std::string_view kListHosts =
    "SELECT host_id, name, url, secret_enc, public_entry, secret_enc_prev, edge_label, created_at, updated_at "
    "FROM termgw_hosts ORDER BY host_id";
// The literal '' stands in position 6 for the absent edge_label, which keeps created_at at 7 and
// updated_at at 8.
constexpr std::string_view kListHostsPre062 =
    "SELECT host_id, name, url, secret_enc, public_entry, secret_enc_prev, '', created_at, updated_at "
    "FROM termgw_hosts ORDER BY host_id";

base::Result<std::vector<TermgwHost>> scanHosts(Rows& rows) {
  std::vector<TermgwHost> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    TermgwHost h{.HostID = r.TakeText(0),
                 .Name = r.TakeText(1),
                 .URL = r.TakeText(2),
                 .SecretEnc = r.TakeText(3),
                 .PublicEntry = r.TakeText(4),
                 .SecretEncPrev = r.TakeText(5),
                 .EdgeLabel = r.TakeText(6)};
    // A bad time ends the scan and drops the rows already read. The error names the host and
    // quotes the stored text, as in: termgw host "h2": parse created_at "yesterday".
    auto created = parseAnyTime(r.TextView(7));
    if (!created) {
      return base::Fail(base::Wrap(
          created.error(), fmt::format("termgw host {}: parse created_at {}", quote(h.HostID), quote(r.TextView(7)))));
    }
    auto updated = parseAnyTime(r.TextView(8));
    if (!updated) {
      return base::Fail(base::Wrap(
          updated.error(), fmt::format("termgw host {}: parse updated_at {}", quote(h.HostID), quote(r.TextView(8)))));
    }
    h.CreatedAt = *created;
    h.UpdatedAt = *updated;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

base::Result<std::vector<TermgwHost>> TermgwHostOps::ListTermgwHosts(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) -> base::Result<Rows> {
    auto all = db.Query(kListHosts);
    if (all) return all;
    // Only a missing column leads to the older query. Other errors, a missing table among them,
    // end the listing here.
    if (!isNoSuchColumn(all.error())) return base::Fail(base::Wrap(all.error(), "list termgw hosts"));
    // A standby copy that has not replicated the edge labels yet.
    if (pre062Throttle.allow(throttleNow(), kFallbackLogEvery)) {
      base::Log(
          "termgw_hosts: edge_label 列不存在(迁移 062 尚未复制到本副本) —— 宿主表按 059 "
          "形状降级读取,直连与宿主绑定不受影响,但全部推导转发入口暂不可用;复制追上后自动恢复");
    }
    // This query still needs public_entry and secret_enc_prev, so a copy without them fails here,
    // under the "(pre-062)" prefix.
    auto old = db.Query(kListHostsPre062);
    if (!old) return base::Fail(base::Wrap(old.error(), "list termgw hosts (pre-062)"));
    return old;
  });
  if (!rows) return base::Fail(rows.error());
  return scanHosts(*rows);
}

base::Result<void> TermgwHostOps::UpsertTermgwHost(const base::Context& ctx, const TermgwHost& host, base::Time now) {
  const auto at = termgwFixed(now);
  // An empty previous secret is bound as an empty optional, not as a zero-length blob; the listing
  // gives it back as "".
  std::optional<Blob> prev;
  if (!host.SecretEncPrev.empty()) prev = Blob{host.SecretEncPrev};
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The conflict clause covers host_id alone. An edge label already held by another host is
    // therefore not merged but comes back as a unique violation. created_at is absent from the SET
    // list, which is what preserves it on update.
    return db.Exec(
        "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry, "
        "secret_enc_prev, edge_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(host_id) DO UPDATE SET name = excluded.name, url = excluded.url, "
        "secret_enc = excluded.secret_enc, public_entry = excluded.public_entry, "
        "secret_enc_prev = excluded.secret_enc_prev, edge_label = excluded.edge_label, "
        "updated_at = excluded.updated_at",
        host.HostID, host.Name, host.URL, Blob{host.SecretEnc}, at, at, host.PublicEntry, prev, host.EdgeLabel);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("upsert termgw host {}", quote(host.HostID))));
  return {};
}

base::Result<bool> TermgwHostOps::DeleteTermgwHost(const base::Context& ctx, std::string_view hostID) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<bool> {
    auto r = tx.Exec("DELETE FROM termgw_hosts WHERE host_id = ?", hostID);
    if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("delete termgw host {}", quote(hostID))));
    // Runs even when no host row matched, so bindings that still name an unknown id are cleared as
    // well. An error here leaves the lambda as a failure.
    TRY(clearTerminalEntryRowsForHost(ctx, tx, hostID));
    return r->RowsAffected > 0;
  });
}

base::Result<std::string> TermgwHostOps::TermgwHostsFingerprint(const base::Context& ctx) {
  auto row =
      core().withRead(ctx, [&](Exec& db) { return db.QueryRow("SELECT COUNT(*), MAX(updated_at) FROM termgw_hosts"); });
  if (!row) return base::Fail(base::Wrap(row.error(), "termgw hosts fingerprint"));
  // Over an empty table MAX gives NULL, which reads as empty text, hence "0:". MAX compares the
  // times as text; their fixed width makes that the order of time.
  return fmt::format("{}:{}", row->Int(0), row->Text(1));
}

base::Result<bool> TermgwHostOps::TermgwHostsTableExists(const base::Context& ctx) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    // Asking the schema catalogue gives a count of 0 for an absent table, where a query on the
    // table itself would be an error.
    return db.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'termgw_hosts'");
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "probe termgw_hosts table"));
  return row->Int(0) > 0;
}

}  // namespace store
