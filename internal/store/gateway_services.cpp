// Application gateway services and their member lists: creation,
// switching on and off, edits, deletion and the listings.
#include "internal/store/gateway_services.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/sharecaps/sharecaps.h"

namespace store {

namespace {

// A text that does not parse becomes the zero time instead of an error, so one bad timestamp
// cannot fail a whole listing. The reader then cannot tell a broken value from a stored zero time.
base::Time lenientTime(const std::string& s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

// Reads by position, so the indexes must follow gatewayServiceCols: 0 is id, 4 is port, 9 is
// updated_at. A column added in the middle of that list shifts everything after it and would put
// values in the wrong fields.
GatewayService scanGatewayService(const Row& r) {
  return GatewayService{
      .ID = r.Text(0),
      .AccountID = r.Text(1),
      .Subdomain = r.Text(2),
      .DeviceID = r.Text(3),
      .Port = r.Int(4),
      .Scheme = r.Text(5),
      .AuthMode = r.Text(6),
      .Enabled = r.Int(7) != 0,
      .CreatedAt = lenientTime(r.Text(8)),
      .UpdatedAt = lenientTime(r.Text(9)),
  };
}

std::vector<GatewayService> scanServices(const Rows& rows) {
  std::vector<GatewayService> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(scanGatewayService(r));
  return out;
}

// Index 10 is the first column after the ten that scanGatewayService reads (0 to 9). The two
// queries scanned here append d.virtual_ip right after the service columns; a longer column list
// moves this index too.
std::vector<ResolvedGatewayService> scanResolved(const Rows& rows) {
  std::vector<ResolvedGatewayService> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({.Service = scanGatewayService(r), .VIP = r.Text(10)});
  return out;
}

// Go's unicode.IsSpace set, as a trim() character set.
const std::string& spaceChars() {
  // Built on the first call and kept, since the text is bound on each resolved listing. SQLite's
  // trim(X, Y) strips from both ends any character found in Y, while its one-argument form strips
  // plain spaces only, so a tab or U+3000 would pass as content without this set.
  static const std::string s = [] {
    std::string out;
    auto add = [&](char32_t c) { base::AppendUTF8(out, c); };
    for (char32_t c = 9; c <= 13; ++c) add(c);
    // 133 and 160 lie above the ASCII range and take two bytes in UTF-8 (160 becomes C2 A0). The
    // characters therefore go through AppendUTF8 rather than being appended as single bytes.
    for (char32_t c : {32, 133, 160, 5760}) add(c);
    for (char32_t c = 8192; c <= 8202; ++c) add(c);
    for (char32_t c : {8232, 8233, 8239, 8287, 12288}) add(c);
    return out;
  }();
  return s;
}

// The share's capability text, or '[]' when it is not valid JSON or not
// an array. Validity is tested before the type, nested, because json_type
// of malformed text fails the whole statement and SQLite does not promise
// to skip the right side of an AND.
constexpr std::string_view guardedCaps =
    "(CASE WHEN json_valid(cas.caps) THEN "
    "(CASE WHEN json_type(cas.caps) = 'array' THEN cas.caps ELSE '[]' END) "
    "ELSE '[]' END)";

// The inner join drops services whose device row is gone, and the revoked and detached tests apply
// to both branches of the OR. Shares are tested with EXISTS, so two matching shares still give one
// row per service. A share with a NULL owner_device_id covers all devices of its owner. ?1 is the
// wanted capability and ?2 the trim set; one member that is not text or is blank voids the whole
// share, even next to a valid grant. gs.enabled is selected but not filtered, so callers see
// disabled services as well.
const std::string& resolvedSQL() {
  static const std::string s = fmt::format(
      "SELECT {cols}, d.virtual_ip FROM gateway_services gs JOIN devices d ON d.id = gs.device_id "
      "WHERE d.revoked_at IS NULL AND d.detached_at IS NULL AND ("
      " d.account_id = gs.account_id"
      " OR (gs.auth_mode <> 'passthrough' AND EXISTS ("
      "  SELECT 1 FROM cross_account_shares cas"
      "  WHERE cas.status = 'accepted' AND cas.grantee_account_id = gs.account_id"
      "   AND cas.owner_account_id = d.account_id"
      "   AND (cas.owner_device_id = d.id OR cas.owner_device_id IS NULL)"
      "   AND EXISTS (SELECT 1 FROM json_each({caps}) WHERE type = 'text' AND value = ?1)"
      "   AND NOT EXISTS (SELECT 1 FROM json_each({caps}) WHERE type <> 'text' OR trim(value, ?2) = '')"
      " ))"
      ") ORDER BY gs.subdomain",
      fmt::arg("cols", prefixCols("gs", gatewayServiceCols)), fmt::arg("caps", guardedCaps));
  return s;
}

// One write whose missing row is ErrNotFound.
base::Result<void> guarded(const base::Result<ExecResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  // SQLite counts the rows the WHERE matched, even when the new values equal the old ones, so
  // repeating a write is not reported as missing. Zero means either no such id or a failed extra
  // condition; the caller cannot tell which. ErrNotFound goes out without the prefix in what.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

// Ignores the row count, so a write that touches nothing succeeds. This suits the operations that
// may be repeated, such as deleting twice.
base::Result<void> plain(const base::Result<ExecResult>& r, std::string_view what) {
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  return {};
}

}  // namespace

base::Result<void> GatewayServiceOps::CreateGatewayService(const base::Context& ctx, const GatewayService& s) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The ten placeholders and the ten values must match gatewayServiceCols in number and order. A
    // new column has to be added there, here and in scanGatewayService together.
    return db.Exec(fmt::format("INSERT INTO gateway_services ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               gatewayServiceCols),
                   s.ID, s.AccountID, s.Subdomain, s.DeviceID, s.Port, s.Scheme, s.AuthMode, s.Enabled ? 1 : 0,
                   rfc3339(s.CreatedAt), rfc3339(s.UpdatedAt));
  });
  return plain(r, "create gateway service");
}

base::Result<GatewayService> GatewayServiceOps::GetGatewayService(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(fmt::format("SELECT {} FROM gateway_services WHERE id = ?", gatewayServiceCols), id);
  });
  if (!row) {
    // Tested before the error is wrapped, so a database without the table gives the same answer as
    // an unknown id. Other failures keep their cause under the prefix.
    if (isMissingTable(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "get gateway service"));
  }
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanGatewayService(*row);
}

base::Result<std::vector<GatewayService>> GatewayServiceOps::ListGatewayServices(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {} FROM gateway_services ORDER BY subdomain", gatewayServiceCols));
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<GatewayService>{};
    return base::Fail(base::Wrap(rows.error(), "list gateway services"));
  }
  return scanServices(*rows);
}

base::Result<std::vector<GatewayService>> GatewayServiceOps::ListGatewayServicesByAccount(
    const base::Context& ctx, std::string_view accountID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(
        fmt::format("SELECT {} FROM gateway_services WHERE account_id = ? ORDER BY subdomain", gatewayServiceCols),
        accountID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<GatewayService>{};
    // The same prefix as in ListGatewayServices, so the error text alone does not show which of
    // the two listings failed.
    return base::Fail(base::Wrap(rows.error(), "list gateway services"));
  }
  return scanServices(*rows);
}

base::Result<void> GatewayServiceOps::SetGatewayServiceEnabled(const base::Context& ctx, std::string_view id,
                                                               bool enabled, base::Time now) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // updated_at moves even when enabled already had the requested value.
    return db.Exec("UPDATE gateway_services SET enabled = ?, updated_at = ? WHERE id = ?", enabled ? 1 : 0,
                   rfc3339(now), id);
  });
  return plain(r, "set gateway service enabled");
}

base::Result<void> GatewayServiceOps::SetGatewayServiceEnabledIfAuthMode(const base::Context& ctx,
                                                                         std::string_view id, bool enabled,
                                                                         std::string_view authMode, base::Time now) {
  // The auth mode is compared inside the UPDATE itself, so no other write can change it between
  // the check and the switch. Reading the row first and then updating by id would leave that gap.
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE gateway_services SET enabled = ?, updated_at = ? WHERE id = ? AND auth_mode = ?",
                   enabled ? 1 : 0, rfc3339(now), id, authMode);
  });
  return guarded(r, "set gateway service enabled (auth_mode guard)");
}

base::Result<void> GatewayServiceOps::UpdateGatewayService(const base::Context& ctx, std::string_view id,
                                                           std::string_view subdomain, std::string_view deviceID,
                                                           std::int64_t port, std::string_view scheme,
                                                           std::string_view authMode, base::Time now) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // Writes all five editable fields on each call, so a caller that changes one must pass the
    // current values of the others. A subdomain held by another service fails on the uniqueness
    // rule and leaves the row as it was.
    return db.Exec(
        "UPDATE gateway_services SET subdomain = ?, device_id = ?, port = ?, scheme = ?, auth_mode = ?, "
        "updated_at = ? WHERE id = ?",
        subdomain, deviceID, port, scheme, authMode, rfc3339(now), id);
  });
  return guarded(r, "update gateway service");
}

base::Result<void> GatewayServiceOps::DeleteGatewayService(const base::Context& ctx, std::string_view id) {
  // Names the service row alone; its member rows are removed by the foreign key's cascade, not by
  // a second statement.
  auto r = core().withConn(ctx, [&](Exec& db) { return db.Exec("DELETE FROM gateway_services WHERE id = ?", id); });
  return plain(r, "delete gateway service");
}

base::Result<void> GatewayServiceOps::DeleteGatewayServiceIfDevice(const base::Context& ctx, std::string_view id,
                                                                   std::string_view deviceID) {
  // Guards a caller that decided on the basis of an earlier read: if the service has since moved
  // to another device, the DELETE matches no row and guarded turns that into ErrNotFound.
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM gateway_services WHERE id = ? AND device_id = ?", id, deviceID);
  });
  return guarded(r, "delete gateway service (device guard)");
}

base::Result<void> GatewayServiceOps::DisableGatewayServiceIfDevice(const base::Context& ctx, std::string_view id,
                                                                    std::string_view deviceID, base::Time now) {
  // The same device condition as in DeleteGatewayServiceIfDevice, but the row and its members
  // stay, so the service can be switched on again later.
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE gateway_services SET enabled = 0, updated_at = ? WHERE id = ? AND device_id = ?",
                   rfc3339(now), id, deviceID);
  });
  return guarded(r, "disable gateway service (device guard)");
}

base::Result<void> GatewayServiceOps::AddGatewayServiceMember(const base::Context& ctx, std::string_view serviceID,
                                                              std::string_view accountID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    // OR IGNORE skips a pair that already exists, but in SQLite it does not cover foreign keys, so
    // an unknown service still fails here.
    return db.Exec("INSERT OR IGNORE INTO gateway_service_members (service_id, account_id) VALUES (?, ?)", serviceID,
                   accountID);
  });
  return plain(r, "add gateway member");
}

base::Result<void> GatewayServiceOps::SetGatewayServiceMembers(const base::Context& ctx, std::string_view serviceID,
                                                               const std::vector<std::string>& accountIDs) {
  // The clearing and all inserts stand or fall together: an error handed back by TRY leaves the
  // old member list in place. An empty accountIDs clears the list.
  return core().withTx(ctx, [&](Exec& tx) -> base::Result<void> {
    TRY(plain(tx.Exec("DELETE FROM gateway_service_members WHERE service_id = ?", serviceID),
              "set gateway members: clear"));
    for (const auto& acc : accountIDs) {
      // Selecting the id from accounts makes an unknown account insert zero rows instead of
      // failing the foreign key, and OR IGNORE absorbs repeats. With {"mem", "nobody", "mem"} the
      // first inserts a row, the second selects nothing and the third is ignored.
      TRY(plain(tx.Exec("INSERT OR IGNORE INTO gateway_service_members (service_id, account_id) "
                        "SELECT ?, id FROM accounts WHERE id = ?",
                        serviceID, acc),
                "set gateway members: insert"));
    }
    return {};
  });
}

base::Result<void> GatewayServiceOps::RemoveGatewayServiceMember(const base::Context& ctx,
                                                                 std::string_view serviceID,
                                                                 std::string_view accountID) {
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM gateway_service_members WHERE service_id = ? AND account_id = ?", serviceID,
                   accountID);
  });
  return plain(r, "remove gateway member");
}

base::Result<std::vector<std::string>> GatewayServiceOps::ListGatewayServiceMembers(const base::Context& ctx,
                                                                                    std::string_view serviceID) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query("SELECT account_id FROM gateway_service_members WHERE service_id = ? ORDER BY account_id",
                    serviceID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<std::string>{};
    return base::Fail(base::Wrap(rows.error(), "list gateway members"));
  }
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Text(0));
  return out;
}

base::Result<bool> GatewayServiceOps::IsAccountAuthorizedForService(const base::Context& ctx,
                                                                    std::string_view accountID,
                                                                    std::string_view subdomain) {
  // The account is bound twice, once as owner and once as member. The subdomain is compared as
  // given, with no case folding, and a disabled service admits nobody, its owner included.
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT EXISTS (SELECT 1 FROM gateway_services gs WHERE gs.subdomain = ? AND gs.enabled = 1 AND "
        "(gs.account_id = ? OR EXISTS (SELECT 1 FROM gateway_service_members m "
        "WHERE m.service_id = gs.id AND m.account_id = ?)))",
        subdomain, accountID, accountID);
  });
  if (!row) {
    if (isMissingTable(row.error())) return false;
    // Passed on without a prefix, unlike the errors of the other readers.
    return base::Fail(row.error());
  }
  return !row->empty() && row->Int(0) != 0;
}

base::Result<std::vector<ResolvedGatewayService>> GatewayServiceOps::ListResolvedGatewayServices(
    const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) {
    // The order of the values matters: the capability becomes ?1 and the trim set ?2 in
    // resolvedSQL, each used by number.
    return db.Query(resolvedSQL(), sharecaps::CapGatewayPublish, spaceChars());
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<ResolvedGatewayService>{};
    return base::Fail(base::Wrap(rows.error(), "list resolved gateway services"));
  }
  return scanResolved(*rows);
}

base::Result<std::vector<GatewayService>> GatewayServiceOps::ListAuthorizedSubdomainsForAccount(
    const base::Context& ctx, std::string_view accountID) {
  // The account test for members sits in the ON clause, so a service the account owns survives the
  // join with a NULL member when the account is not listed. In the WHERE clause it would drop
  // those services.
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT DISTINCT {} FROM gateway_services gs "
                                "LEFT JOIN gateway_service_members m ON m.service_id = gs.id AND m.account_id = ? "
                                "WHERE gs.enabled = 1 AND (gs.account_id = ? OR m.account_id IS NOT NULL) "
                                "ORDER BY gs.subdomain",
                                prefixCols("gs", gatewayServiceCols)),
                    accountID, accountID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<GatewayService>{};
    return base::Fail(base::Wrap(rows.error(), "list authorized gateway services"));
  }
  return scanServices(*rows);
}

base::Result<std::vector<ResolvedGatewayService>> GatewayServiceOps::ListGatewayServicesOnOwnerDevices(
    const base::Context& ctx, std::string_view accountID) {
  // Filters neither revoked or detached devices nor disabled services, so the device owner sees
  // everything still bound to the devices, not just what is routed. A service whose device row is
  // gone falls out of the join.
  auto rows = core().withRead(ctx, [&](Exec& db) {
    return db.Query(fmt::format("SELECT {}, d.virtual_ip FROM gateway_services gs "
                                "JOIN devices d ON d.id = gs.device_id "
                                "WHERE d.account_id = ? AND gs.account_id <> ? ORDER BY gs.subdomain",
                                prefixCols("gs", gatewayServiceCols)),
                    accountID, accountID);
  });
  if (!rows) {
    if (isMissingTable(rows.error())) return std::vector<ResolvedGatewayService>{};
    return base::Fail(base::Wrap(rows.error(), "list gateway services on owner devices"));
  }
  return scanResolved(*rows);
}

}  // namespace store
