// Terminal relays and their one-time join tokens: creation, enrolment
// with a token, the listings and deletion.
#include "internal/store/devterm_relays.h"

#include <fmt/format.h>

#include "internal/store/terminal_hooks.h"

namespace store {

namespace {

// The order is a contract: scanDevTermRelay reads these columns by index, and insertDevTermRelay
// lines its VALUES up with them. Moving or inserting a name means changing both.
constexpr std::string_view kRelayCols14 =
    "relay_id, name, entry_origin, is_default, state, wg_public_key, virtual_ip, static_endpoint, home_region_id, "
    "cert_serial, cert_expires_at, created_at, updated_at, last_seen_at";
// The extra column stands last, so indexes 0 to 13 mean the same in both lists and a single scan
// function can serve either.
constexpr std::string_view kRelayCols15 =
    "relay_id, name, entry_origin, is_default, state, wg_public_key, virtual_ip, static_endpoint, home_region_id, "
    "cert_serial, cert_expires_at, created_at, updated_at, last_seen_at, enroll_remote";

// Runs a relay query with all columns, again without enroll_remote on a
// copy older than it; legacy tells which one answered.
template <typename Q>
auto queryRelays(Q&& query, bool& legacy) {
  // The flag is written through the caller's reference, since the caller needs it after the query,
  // when it scans the rows.
  legacy = false;
  auto r = query(kRelayCols15);
  // Just this one error leads to a second query. Others, such as a missing table, go back
  // unchanged, because the callers turn that one into "not found" or an empty list.
  if (!r && isNoSuchEnrollRemote(r.error())) {
    legacy = true;
    r = query(kRelayCols14);
  }
  return r;
}

// Turns an UPDATE that matched no row into ErrNotFound. It dereferences r unchecked, so a caller
// must return on a failed statement before calling it.
base::Result<void> requireRow(const base::Result<ExecResult>& r) {
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace

// Callers have two levels to check: the Result fails on text that does not parse, while an absent
// time is a success holding an empty optional.
base::Result<std::optional<base::Time>> devTermNullTime(const Row& r, std::size_t i) {
  if (r.IsNull(i) || r.TextView(i).empty()) return std::nullopt;
  TRY_ASSIGN(t, parseAnyTime(r.TextView(i)));
  return t;
}

// Both conditions are needed. Without the name check, an error about some other missing column
// would also start the 14-column query and be mistaken for an older copy.
bool isNoSuchEnrollRemote(const base::Error& err) {
  return isNoSuchColumn(err) && err.Text().find("enroll_remote") != std::string::npos;
}

// Reads by position, so the row must come from one of the two column lists and legacy must be the
// flag queryRelays set for it. The first unreadable time ends the scan with an error, so no
// half-filled relay is returned.
base::Result<DevTermRelay> scanDevTermRelay(const Row& r, bool legacy) {
  DevTermRelay d;
  d.RelayID = r.Text(0);
  d.Name = r.Text(1);
  d.EntryOrigin = r.Text(2);
  // NULL counts as not default, and so does a number other than 1.
  d.IsDefault = !r.IsNull(3) && r.Int(3) == 1;
  d.State = r.Text(4);
  d.WGPublicKey = r.Text(5);
  d.VirtualIP = r.Text(6);
  d.StaticEndpoint = r.Text(7);
  d.HomeRegionID = r.Text(8);
  d.CertSerial = r.Text(9);
  // Builds messages such as: devterm relay "r1": last_seen_at, followed by the parse error. It
  // reads d.RelayID when called, so the id has to be filled in before the first time is parsed.
  auto failed = [&](const base::Error& e, std::string_view col) {
    return base::Fail(base::Wrap(e, fmt::format("devterm relay {}: {}", quote(d.RelayID), col)));
  };
  // Creation and update times are required and go straight to parseAnyTime. The certificate expiry
  // and last-seen time go through devTermNullTime, because a new relay has neither.
  auto created = parseAnyTime(r.TextView(11));
  if (!created) return failed(created.error(), "created_at");
  d.CreatedAt = *created;
  auto updated = parseAnyTime(r.TextView(12));
  if (!updated) return failed(updated.error(), "updated_at");
  d.UpdatedAt = *updated;
  auto certExp = devTermNullTime(r, 10);
  if (!certExp) return failed(certExp.error(), "cert_expires_at");
  d.CertExpiresAt = *certExp;
  auto seen = devTermNullTime(r, 13);
  if (!seen) return failed(seen.error(), "last_seen_at");
  d.LastSeenAt = *seen;
  // A legacy row has 14 columns, so index 14 would be past its end; the field then keeps its empty
  // default.
  if (!legacy) d.EnrollRemote = r.Text(14);
  return d;
}

// Takes the connection as a parameter so that the same code serves plain reads and open
// transactions. In a transaction it sees that transaction's own writes, which EnrollDevTermRelay
// needs when it returns the updated row.
base::Result<DevTermRelay> getDevTermRelayOn(const base::Context&, Exec& db, std::string_view relayID) {
  bool legacy = false;
  auto row = queryRelays(
      [&](std::string_view cols) {
        // Just the column list is formatted into the text; the id is bound as a parameter.
        return db.QueryRow(fmt::format("SELECT {} FROM devterm_relays WHERE relay_id = ?", cols), relayID);
      },
      legacy);
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), fmt::format("get devterm relay {}", quote(relayID))));
  }
  // A query that finds nothing succeeds with an empty row, so this case needs its own check beside
  // the error branch.
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanDevTermRelay(*row, legacy);
}

// Finds the token by hash alone and returns it even when it is used, expired or belongs to another
// relay. Judging that is left to the caller, as EnrollDevTermRelay does.
base::Result<DevTermRelayJoinToken> getDevTermJoinTokenOn(const base::Context&, Exec& db,
                                                          std::string_view tokenHash) {
  auto row = db.QueryRow(
      "SELECT token_hash, relay_id, expires_at, used_at FROM devterm_relay_join_tokens WHERE token_hash = ?",
      tokenHash);
  if (!row) {
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get devterm join token"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  DevTermRelayJoinToken t{.TokenHash = row->Text(0), .RelayID = row->Text(1)};
  auto exp = parseAnyTime(row->TextView(2));
  if (!exp) return base::Fail(base::Wrap(exp.error(), "devterm join token: expires_at"));
  t.ExpiresAt = *exp;
  // An empty result here means the token is unused, whereas a stored value that does not parse
  // fails the whole read instead of passing for unused.
  auto used = devTermNullTime(*row, 3);
  if (!used) return base::Fail(base::Wrap(used.error(), "devterm join token: used_at"));
  t.UsedAt = *used;
  return t;
}

// Takes just the id, name, origin, default flag, endpoint and home region from r. Its state, key,
// address, certificate and times are ignored, and now becomes both created_at and updated_at.
base::Result<void> insertDevTermRelay(const base::Context&, Exec& db, base::Time now, const DevTermRelay& r) {
  const std::string at = termgwFixed(now);
  // The 14 values follow kRelayCols14, eight of them bound. Key and address start as NULL, not '',
  // because NULLs do not clash in a unique index and several relays can wait pending together.
  // enroll_remote is not listed, which lets this insert work without that column.
  auto res = db.Exec(fmt::format("INSERT INTO devterm_relays ({}) "
                                 "VALUES (?, ?, ?, ?, 'pending', NULL, NULL, ?, ?, '', NULL, ?, ?, NULL)",
                                 kRelayCols14),
                     r.RelayID, r.Name, r.EntryOrigin, r.IsDefault ? 1 : 0, r.StaticEndpoint, r.HomeRegionID, at, at);
  if (!res) {
    if (isUniqueViolation(res.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(res.error(), fmt::format("insert devterm relay {}", quote(r.RelayID))));
  }
  return {};
}

// Does not look for the relay or compare the expiry with the clock. With no foreign key to catch a
// wrong id, the callers insert or update the relay first in the same transaction.
base::Result<void> insertDevTermJoinToken(const base::Context&, Exec& db, const DevTermRelayJoinToken& t) {
  auto res = db.Exec("INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at, used_at) "
                     "VALUES (?, ?, ?, NULL)",
                     t.TokenHash, t.RelayID, termgwFixed(t.ExpiresAt));
  if (!res) {
    if (isUniqueViolation(res.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(res.error(), "insert devterm join token"));
  }
  return {};
}

// Opens no transaction itself: if a step fails, the earlier ones are undone only when the caller
// runs it inside one, as both callers here do. An unknown id matches no rows and still succeeds,
// so the callers read the relay first to report ErrNotFound.
base::Result<void> deleteDevTermRelayRows(const base::Context&, Exec& db, std::string_view relayID) {
  struct step {
    std::string_view sql, what;
  };
  // Each statement must have exactly one placeholder, the relay id, since the loop binds nothing
  // else. Host and choice rows are kept and rewritten, while leases and tokens go with the relay.
  // The second text is appended to the error, as in: delete devterm relay "r1": leases.
  static constexpr step kSteps[] = {
      {"UPDATE devterm_relay_hosts SET relay_id = NULL, desired = 'off', make_default = 0, "
       "front_door_confirmed_at = NULL, adopt_state = '', front_door_mode = '' WHERE relay_id = ?",
       ": unbind host"},
      {"UPDATE devterm_relay_choice SET relay_id = '' WHERE relay_id = ?", ": reset choices"},
      {"DELETE FROM devterm_relay_leases WHERE relay_id = ?", ": leases"},
      {"DELETE FROM devterm_relay_join_tokens WHERE relay_id = ?", ": tokens"},
      {"DELETE FROM devterm_relays WHERE relay_id = ?", ""},
  };
  for (const auto& s : kSteps) {
    auto r = db.Exec(s.sql, relayID);
    if (!r) return base::Fail(base::Wrap(r.error(), fmt::format("delete devterm relay {}{}", quote(relayID), s.what)));
  }
  return {};
}

base::Result<std::vector<DevTermRelay>> DevTermRelayOps::ListDevTermRelays(const base::Context& ctx) {
  // Declared outside the lambda because the rows are scanned after withRead has returned, and the
  // scan needs to know which column list produced them.
  bool legacy = false;
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return queryRelays(
        [&](std::string_view cols) {
          return db.Query(fmt::format("SELECT {} FROM devterm_relays ORDER BY relay_id", cols));
        },
        legacy);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<DevTermRelay>{};
    return base::Fail(base::Wrap(rows.error(), "list devterm relays"));
  }
  std::vector<DevTermRelay> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // One unreadable row fails the whole listing; it is not skipped, so a caller never takes a
    // partial list for a complete one.
    auto d = scanDevTermRelay(r, legacy);
    if (!d) return base::Fail(base::Wrap(d.error(), "scan devterm relay"));
    out.push_back(std::move(*d));
  }
  return out;
}

base::Result<DevTermRelay> DevTermRelayOps::GetDevTermRelay(const base::Context& ctx, std::string_view relayID) {
  return core().withRead(ctx, [&](Exec& db) { return getDevTermRelayOn(ctx, db, relayID); });
}

base::Result<DevTermRelayJoinToken> DevTermRelayOps::GetDevTermRelayJoinToken(const base::Context& ctx,
                                                                             std::string_view tokenHash) {
  return core().withRead(ctx, [&](Exec& db) { return getDevTermJoinTokenOn(ctx, db, tokenHash); });
}

// The answer holds just for the moment of the query and reserves nothing. Whether a key is free is
// finally decided by the unique violation check in EnrollDevTermRelay.
base::Result<bool> DevTermRelayOps::HasDevTermRelayPublicKey(const base::Context& ctx, std::string_view publicKey) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT COUNT(1) FROM devterm_relays WHERE wg_public_key = ?", publicKey);
  });
  if (!row) {
    if (isMissingTable(row.error())) return false;
    return base::Fail(base::Wrap(row.error(), "probe devterm relay public key"));
  }
  // COUNT without GROUP BY yields one row even when nothing matches, so the value is read without
  // an empty check.
  return row->Int(0) > 0;
}

// Both inserts share a transaction, so a token hash that is already taken also undoes the new
// relay. The token must carry the relay's own id: nothing compares the two here, and enrolment
// later matches on it.
base::Result<void> DevTermRelayOps::CreateDevTermRelay(const base::Context& ctx, const DevTermRelay& relay,
                                                       const DevTermRelayJoinToken& token, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY(insertDevTermRelay(ctx, tx, now, relay));
    return insertDevTermJoinToken(ctx, tx, token);
  });
}

// Works from any state, disabled included. Dropping the tokens matters because the relay is
// pending again and an old unused token could otherwise enrol it; it now needs
// NewDevTermRelayJoinToken first.
base::Result<void> DevTermRelayOps::ResetDevTermRelayPending(const base::Context& ctx, std::string_view relayID,
                                                             base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    auto up = tx.Exec(
        "UPDATE devterm_relays SET state = 'pending', cert_serial = '', cert_expires_at = NULL, updated_at = ? "
        "WHERE relay_id = ?",
        termgwFixed(now), relayID);
    if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("reset devterm relay {}", quote(relayID))));
    // Comes after the error check, as requireRow demands, and ends the transaction for an unknown
    // id.
    TRY(requireRow(up));
    auto d = tx.Exec("DELETE FROM devterm_relay_join_tokens WHERE relay_id = ?", relayID);
    if (!d) return base::Fail(base::Wrap(d.error(), fmt::format("reset devterm relay {}: drop tokens", quote(relayID))));
    return {};
  });
}

// A single statement, so no transaction is needed. Tokens are left in place; EnrollDevTermRelay
// refuses them because the state is no longer pending.
base::Result<void> DevTermRelayOps::DisableDevTermRelay(const base::Context& ctx, std::string_view relayID,
                                                        base::Time now) {
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devterm_relays SET state = 'disabled', updated_at = ? WHERE relay_id = ?",
                   termgwFixed(now), relayID);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("disable devterm relay {}", quote(relayID))));
  return requireRow(up);
}

// Old tokens, used or not, are deleted before the insert, which leaves the relay with the new one
// alone. If the insert fails, the state change and the deletion are undone with it. relayID and
// the token's own relay id have to agree.
base::Result<void> DevTermRelayOps::NewDevTermRelayJoinToken(const base::Context& ctx, std::string_view relayID,
                                                             const DevTermRelayJoinToken& token, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    auto up = tx.Exec("UPDATE devterm_relays SET state = 'pending', updated_at = ? WHERE relay_id = ?",
                      termgwFixed(now), relayID);
    if (!up) {
      return base::Fail(base::Wrap(up.error(), fmt::format("new devterm join token: reset relay {}", quote(relayID))));
    }
    TRY(requireRow(up));
    auto d = tx.Exec("DELETE FROM devterm_relay_join_tokens WHERE relay_id = ?", relayID);
    if (!d) return base::Fail(base::Wrap(d.error(), "new devterm join token: drop old tokens"));
    return insertDevTermJoinToken(ctx, tx, token);
  });
}

base::Result<DevTermRelay> DevTermRelayOps::DeleteDevTermRelay(const base::Context& ctx, std::string_view relayID) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermRelay> {
    // Read before the deletion, both to have the old row to return and to give ErrNotFound for an
    // unknown id, which the delete steps would not report.
    TRY_ASSIGN(old, getDevTermRelayOn(ctx, tx, relayID));
    TRY(deleteDevTermRelayRows(ctx, tx, relayID));
    return old;
  });
}

base::Result<DevTermRelay> DevTermRelayOps::ReplaceDefaultDevTermRelay(const base::Context& ctx,
                                                                       std::string_view oldID,
                                                                       const DevTermRelay& relay,
                                                                       const DevTermRelayJoinToken& token,
                                                                       base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermRelay> {
    TRY_ASSIGN(old, getDevTermRelayOn(ctx, tx, oldID));
    // An existing relay that is not the default gets the same error as an unknown one, before
    // anything is written.
    if (!old.IsDefault) return base::Fail(ErrNotFound);
    // The old row goes first, so the one-default index and the unique
    // origin hold throughout and the new relay may take the old origin.
    TRY(deleteDevTermRelayRows(ctx, tx, oldID));
    // The copy lets the default flag be forced on, so the replacement becomes the default whatever
    // the caller put in relay.
    DevTermRelay fresh = relay;
    fresh.IsDefault = true;
    TRY(insertDevTermRelay(ctx, tx, now, fresh));
    TRY(insertDevTermJoinToken(ctx, tx, token));
    return old;
  });
}

// The token, the relay's state and the device addresses are checked before the first write. A
// clash with another relay shows up only in the last UPDATE, after the token has been marked used,
// so the refusal relies on the transaction to make the token unused again.
base::Result<DevTermRelay> DevTermRelayOps::EnrollDevTermRelay(const base::Context& ctx,
                                                               const DevTermRelayEnrollment& e, base::Time now) {
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<DevTermRelay> {
    TRY_ASSIGN(tok, getDevTermJoinTokenOn(ctx, tx, e.TokenHash));
    // A token expires at its expiry exactly.
    if (tok.RelayID != e.RelayID || tok.UsedAt || !(now < tok.ExpiresAt)) return base::Fail(ErrNotFound);
    TRY_ASSIGN(relay, getDevTermRelayOn(ctx, tx, e.RelayID));
    // Needed besides the token check: disabling a relay keeps its tokens, so a valid one may still
    // exist for a relay that must not enrol.
    if (relay.State != "pending") return base::Fail(ErrNotFound);
    // Devices are in another table, which the relay table's own unique index cannot cover, so they
    // are counted explicitly. The query has no condition on revocation, so a revoked device still
    // blocks its address.
    auto held = vipHeld(ctx, tx, "SELECT COUNT(1) FROM devices WHERE virtual_ip = ?", e.VirtualIP);
    if (!held) return base::Fail(base::Wrap(held.error(), fmt::format("enroll devterm relay {}", quote(e.RelayID))));
    if (*held) return base::Fail(ErrDuplicate);
    // One text for both updates, so the token's used_at and the relay's updated_at are identical.
    const std::string at = termgwFixed(now);
    auto used = tx.Exec("UPDATE devterm_relay_join_tokens SET used_at = ? WHERE token_hash = ?", at, e.TokenHash);
    if (!used) return base::Fail(base::Wrap(used.error(), "enroll devterm relay: consume token"));
    // The endpoint and home region sent with the enrolment replace those given at creation.
    auto up = tx.Exec(
        "UPDATE devterm_relays SET state = 'active', wg_public_key = ?, virtual_ip = ?, static_endpoint = ?, "
        "home_region_id = ?, cert_serial = ?, cert_expires_at = ?, enroll_remote = ?, updated_at = ? "
        "WHERE relay_id = ?",
        e.WGPublicKey, e.VirtualIP, e.StaticEndpoint, e.HomeRegionID, e.CertSerial, termgwFixed(e.CertExpiresAt),
        e.EnrollRemote, at, e.RelayID);
    if (!up) {
      // Reached when another relay holds the key or address. Returning the error also rolls back
      // the token update above.
      if (isUniqueViolation(up.error())) return base::Fail(ErrDuplicate);
      return base::Fail(base::Wrap(up.error(), fmt::format("enroll devterm relay {}", quote(e.RelayID))));
    }
    return getDevTermRelayOn(ctx, tx, e.RelayID);
  });
}

// The state test sits in the WHERE clause, so check and write are one statement and no other
// change can come between them. An unknown relay and an inactive one both match zero rows and look
// the same to the caller.
base::Result<void> DevTermRelayOps::SetDevTermRelayCert(const base::Context& ctx, std::string_view relayID,
                                                        std::string_view serial, base::Time expires, base::Time now) {
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "UPDATE devterm_relays SET cert_serial = ?, cert_expires_at = ?, updated_at = ? "
        "WHERE relay_id = ? AND state = 'active'",
        serial, termgwFixed(expires), termgwFixed(now), relayID);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("set devterm relay cert {}", quote(relayID))));
  return requireRow(up);
}

// Leaves updated_at alone, so that column keeps the time of the last real change and not of the
// last poll. There is no requireRow here, which is why an unknown id succeeds.
base::Result<void> DevTermRelayOps::TouchDevTermRelaySeen(const base::Context& ctx, std::string_view relayID,
                                                          base::Time now) {
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devterm_relays SET last_seen_at = ? WHERE relay_id = ?", termgwFixed(now), relayID);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), fmt::format("touch devterm relay {}", quote(relayID))));
  return {};
}

}  // namespace store
