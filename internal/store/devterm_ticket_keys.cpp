// The Ed25519 key pairs that sign device-terminal tickets: storing the
// sealed private half, the active key, promotion, retirement and replacement.
#include "internal/store/devterm_ticket_keys.h"

#include <fmt/format.h>

#include "internal/store/devterm_relays.h"

namespace store {

namespace {

// Stores ticket signing keys and moves them between states. A key enters as "verify" or "active";
// promotion swaps the active role, sending the former holder back to "verify", and a key ends as
// "retired" either from "verify" or by being replaced while active. The guards sit in the WHERE
// clauses, so a change that does not apply shows as zero affected rows. Changes of two rows run in
// one transaction and vacate the active place before filling it, because the unique index admits
// one active key.
constexpr std::string_view kKeyCols = "kid, public_key, state, created_at, activated_at, retired_at";

// Reads by position, so the indexes 0 to 5 must follow the order of kKeyCols. PrivateEnc stays
// empty here; the active read fills it itself.
base::Result<DevTermTicketKey> scanTicketKey(const Row& r) {
  DevTermTicketKey k{.Kid = r.Text(0), .PublicKey = std::string(r.TextView(1)), .State = r.Text(2)};
  // Names the key and the column, so one bad row can be found from the message, as in: devterm key
  // "a1": created_at: and then the parse error.
  auto failed = [&](const base::Error& err, std::string_view col) {
    return base::Fail(base::Wrap(err, fmt::format("devterm key {}: {}", quote(k.Kid), col)));
  };
  auto created = parseAnyTime(r.TextView(3));
  if (!created) return failed(created.error(), "created_at");
  k.CreatedAt = *created;
  auto activated = devTermNullTime(r, 4);
  // NULL or empty text gives no time and is not an error; other text that does not parse fails the
  // scan.
  if (!activated) return failed(activated.error(), "activated_at");
  k.ActivatedAt = *activated;
  auto retired = devTermNullTime(r, 5);
  if (!retired) return failed(retired.error(), "retired_at");
  k.RetiredAt = *retired;
  return k;
}

// Runs on the handle it is given, so it serves both a plain connection and an open transaction.
// The state argument counts and key.State is ignored, as are the times in the key: created_at
// comes from now.
base::Result<ExecResult> insertTicketKey(Exec& db, const DevTermTicketKey& key, std::string_view state,
                                         base::Time now) {
  const std::string at = termgwFixed(now);
  // Left unset for a "verify" key, which stores NULL in activated_at until a promotion writes it.
  std::optional<std::string> activated;
  if (state == "active") activated = at;
  return db.Exec(
      "INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at, activated_at, retired_at) "
      "VALUES (?, ?, ?, ?, ?, ?, NULL)",
      key.Kid, Blob{key.PublicKey}, Blob{key.PrivateEnc}, state, at, activated);
}

}  // namespace

base::Result<std::vector<DevTermTicketKey>> DevTermTicketKeyOps::ListDevTermTicketKeys(const base::Context& ctx) {
  static const std::string sql = fmt::format("SELECT {} FROM devterm_ticket_keys ORDER BY kid", kKeyCols);
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql); });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<DevTermTicketKey>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm ticket keys"));
  }
  std::vector<DevTermTicketKey> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto k = scanTicketKey(r);
    if (!k) return base::Fail(base::Wrap(k.error(), "scan devterm ticket key"));
    out.push_back(std::move(*k));
  }
  return out;
}

base::Result<DevTermTicketKey> DevTermTicketKeyOps::GetActiveDevTermTicketKey(const base::Context& ctx) {
  static const std::string sql =
      fmt::format("SELECT {}, private_enc FROM devterm_ticket_keys WHERE state = 'active'", kKeyCols);
  auto row = core().withRead(ctx, [&](Exec& db) { return db.QueryRow(sql); });
  if (!row) {
    // Returned without a wrap, the same answer as for a table with no active key, so callers
    // handle one case.
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get active devterm ticket key"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  auto k = scanTicketKey(*row);
  if (!k) return base::Fail(base::Wrap(k.error(), "get active devterm ticket key"));
  // private_enc is selected after the six columns of kKeyCols, which puts it at index 6; a column
  // added to kKeyCols moves it.
  k->PrivateEnc = std::string(row->TextView(6));
  return k;
}

base::Result<void> DevTermTicketKeyOps::InsertDevTermTicketKey(const base::Context& ctx, const DevTermTicketKey& key,
                                                               base::Time now) {
  // The comparison is exact, so "Active" is refused. A row inserted as "retired" would also lack
  // its time, since insertTicketKey writes NULL to retired_at.
  if (key.State != "verify" && key.State != "active") {
    return base::Fail(fmt::format("insert devterm ticket key {}: state {} is not verify/active", quote(key.Kid),
                                  quote(key.State)));
  }
  auto r = core().withConn(ctx, [&](Exec& db) { return insertTicketKey(db, key, key.State, now); });
  if (!r) {
    // Covers both a kid that is taken and a second active key, which the caller cannot tell apart
    // by the error.
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), fmt::format("insert devterm ticket key {}", quote(key.Kid))));
  }
  return {};
}

base::Result<void> DevTermTicketKeyOps::PromoteDevTermTicketKey(const base::Context& ctx, std::string_view kid,
                                                                base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    // Must come before the promotion, or two rows would be active at once and the unique index
    // would refuse the second. The kid condition spares the named key: if it is already active it
    // stays so, the next update finds no "verify" row, and the call ends in ErrNotFound with its
    // activated_at unchanged.
    auto demote = tx.Exec("UPDATE devterm_ticket_keys SET state = 'verify' WHERE state = 'active' AND kid <> ?", kid);
    if (!demote) return base::Fail(base::Wrap(demote.error(), "promote devterm key: demote active"));
    auto up = tx.Exec(
        "UPDATE devterm_ticket_keys SET state = 'active', activated_at = ? WHERE kid = ? AND state = 'verify'",
        termgwFixed(now), kid);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("promote devterm key {}", quote(kid))));
    // The demotion above may already have happened; returning an error from the transaction undoes
    // it, so an unknown kid does not leave the table without an active key.
    if (up->RowsAffected == 0) return base::Fail(ErrNotFound);
    return {};
  });
}

base::Result<void> DevTermTicketKeyOps::RetireDevTermTicketKey(const base::Context& ctx, std::string_view kid,
                                                               base::Time now) {
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devterm_ticket_keys SET state = 'retired', retired_at = ? WHERE kid = ? AND state = 'verify'",
        termgwFixed(now), kid);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("retire devterm key {}", quote(kid))));
  // Zero rows means the kid is unknown, active or already retired; a repeated call therefore fails
  // and keeps the first retired_at.
  if (up->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

base::Result<std::string> DevTermTicketKeyOps::ReplaceActiveDevTermTicketKey(const base::Context& ctx,
                                                                            const DevTermTicketKey& key,
                                                                            base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<std::string> {
    // Read before the update below, after which no row is marked active and the old kid could not
    // be found.
    auto active = tx.QueryRow("SELECT kid FROM devterm_ticket_keys WHERE state = 'active'");
    if (!active) return base::Fail(base::Wrap(active.error(), "replace devterm key: read active"));
    std::string old = active->empty() ? "" : active->Text(0);
    // Frees the active place for the insert. With no active key it matches nothing, which is how
    // the first key gets in.
    auto retire = tx.Exec("UPDATE devterm_ticket_keys SET state = 'retired', retired_at = ? WHERE state = 'active'",
                          termgwFixed(now));
    if (!retire) return base::Fail(base::Wrap(retire.error(), "replace devterm key: retire active"));
    auto ins = insertTicketKey(tx, key, "active", now);
    if (!ins) {
      if (isUniqueViolation(ins.error())) return base::Fail(ErrDuplicate);
      return base::Fail(base::Wrap(ins.error(), fmt::format("replace devterm key: insert {}", quote(key.Kid))));
    }
    return old;
  });
}

}  // namespace store
