// Administrator controls: per-device suspension stamps and the per-pair
// link policy.
#include "internal/store/pairs.h"

#include "internal/store/keptreads.h"

namespace store {

// Returns views into the caller's own strings, with no copy, so both ids must outlive the result.
// Get, Set and Delete below pass their ids through here before touching SQL: ("b7", "a2") and
// ("a2", "b7") both become ("a2", "b7") and reach the same row. A query that skipped this step
// would miss pairs given in the other order.
std::pair<std::string_view, std::string_view> orderedPair(std::string_view a, std::string_view b) {
  if (b < a) return {b, a};
  return {a, b};
}

base::Result<void> stampDeviceStatus(Exec& db, std::string_view deviceID, std::string_view adminEmail,
                                     base::Time now) {
  // The literal 0 reaches only a fresh row. The update list leaves out suspended on purpose of the
  // contract: adding it there would lift an existing suspension whenever a revoke is stamped.
  TRY(db.Exec("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
              "VALUES (?, 0, ?, ?) "
              "ON CONFLICT(device_id) DO UPDATE SET updated_at = excluded.updated_at, "
              "updated_by_admin_email = excluded.updated_by_admin_email",
              deviceID, rfc3339Sec(now), adminEmail));
  return {};
}

namespace {

// An unreadable time becomes the zero time instead of an error, so one bad updated_at cannot fail
// a status lookup or a whole policy list.
base::Time parseLenient(std::string_view s) {
  auto t = parseAnyTime(s);
  return t ? *t : base::Time{};
}

}  // namespace

base::Result<DeviceStatus> PairPolicyOps::GetDeviceStatus(const base::Context& ctx, std::string_view deviceID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT device_id, suspended, updated_at, updated_by_admin_email FROM device_status WHERE device_id = ?",
        deviceID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetDeviceStatus"));
  // A device without a row is a success, not an error; the empty DeviceID is what tells it from a
  // stored, unsuspended row.
  if (row->empty()) return DeviceStatus{};
  // Only the integer value 1 counts as suspended, which matches the "suspended = 1" filter in
  // listSuspended; keep the two tests alike, or the single lookup and the list could disagree
  // about a device.
  return DeviceStatus{
      .DeviceID = row->Text(0),
      .Suspended = row->Int(1) == 1,
      .UpdatedAt = parseLenient(row->Text(2)),
      .UpdatedByAdminEmail = row->Text(3),
  };
}

// The suspension is written first and the hub flag cleared second, each through its own withConn.
// An error from the second step therefore leaves the suspension in force. Repeating the call is
// harmless: the upsert writes the same flag again and the update sets a flag to 0.
base::Result<void> PairPolicyOps::SetDeviceSuspended(const base::Context& ctx, std::string_view deviceID,
                                                     bool suspended, std::string_view adminEmail) {
  const std::string now = rfc3339Sec(base::Time::Now());
  auto up = core().withConn(ctx, [&](Exec& db) {
    return db.Exec(
        "INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(device_id) DO UPDATE SET suspended = excluded.suspended, updated_at = excluded.updated_at, "
        "updated_by_admin_email = excluded.updated_by_admin_email",
        deviceID, suspended ? 1 : 0, now, adminEmail);
  });
  if (!up) return base::Fail(base::Wrap(up.error(), "SetDeviceSuspended"));
  // Lifting a suspension stops here, so a hub flag cleared by an earlier suspension is not put
  // back.
  if (!suspended) return {};
  // A suspended device cannot serve as the management hub.
  auto hub = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("UPDATE devices SET is_management_server = 0 WHERE id = ? AND revoked_at IS NULL", deviceID);
  });
  // A devices table without the is_management_server column has no flag to clear, so that one
  // error counts as success; other errors are reported with their own label to show which step
  // failed.
  if (!hub && !isNoSuchColumn(hub.error())) {
    return base::Fail(base::Wrap(hub.error(), "SetDeviceSuspended clear hub flag"));
  }
  return {};
}

namespace {

// The uncached read behind SuspendedDeviceList. The texts are moved out of the rows, which are
// dropped on return.
base::Result<std::vector<std::string>> listSuspended(Core& core, const base::Context& ctx) {
  auto rows = core.withRead(ctx, [&](Exec& db) {
    return db.Query("SELECT device_id FROM device_status WHERE suspended = 1");
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "ListSuspendedDevices"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(r.TakeText(0));
  return out;
}

}  // namespace

// Copies the kept list, since the shared one is const and may be held by other callers. Code that
// only reads can call SuspendedDeviceList and save the copy.
base::Result<std::vector<std::string>> PairPolicyOps::ListSuspendedDevices(const base::Context& ctx) {
  TRY_ASSIGN(ids, SuspendedDeviceList(ctx));
  return *ids;
}

base::Result<std::shared_ptr<const std::vector<std::string>>> PairPolicyOps::SuspendedDeviceList(
    const base::Context& ctx) {
  // Read by every peer-list answer: kept while device_status is unchanged.
  auto& kept = keptReads(core());
  // The lambda is the loader that reads the table through listSuspended. Its entry is tied to
  // DeviceStatus, the table this list is built from; a query that drew on another table would need
  // that table watched too.
  return kept.suspended.Get(kept.watch, Watched::DeviceStatus, "", [&] { return listSuspended(core(), ctx); });
}

base::Result<std::string> PairPolicyOps::GetPairPolicy(const base::Context& ctx, std::string_view a,
                                                       std::string_view b) {
  auto [lo, hi] = orderedPair(a, b);
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT policy FROM pair_link_policy WHERE device_a = ? AND device_b = ?", lo, hi);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetPairPolicy"));
  // No row gives "" and not "auto", so callers must treat the empty string as the default policy.
  if (row->empty()) return std::string();
  return row->Text(0);
}

// Reads separately from GetPairPolicy, so a write between the two calls can pair an old policy
// with a new region. The empty result does not tell a missing row from a row that allows any
// relay.
base::Result<std::string> PairPolicyOps::GetPairPolicyRegion(const base::Context& ctx, std::string_view a,
                                                             std::string_view b) {
  auto [lo, hi] = orderedPair(a, b);
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT relay_region FROM pair_link_policy WHERE device_a = ? AND device_b = ?", lo, hi);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetPairPolicyRegion"));
  if (row->empty()) return std::string();
  return row->Text(0);
}

base::Result<void> PairPolicyOps::SetPairPolicy(const base::Context& ctx, std::string_view a, std::string_view b,
                                                std::string_view policy, std::string_view relayRegion,
                                                std::string_view adminEmail) {
  auto [lo, hi] = orderedPair(a, b);
  const std::string now = rfc3339Sec(base::Time::Now());
  auto r = core().withConn(ctx, [&](Exec& db) {
    // The values follow the column list, where relay_region comes last, not the order of the
    // method's parameters. On conflict the region is overwritten along with the policy, so an
    // empty relayRegion clears one set earlier.
    return db.Exec(
        "INSERT INTO pair_link_policy (device_a, device_b, policy, updated_at, updated_by_admin_email, relay_region) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(device_a, device_b) DO UPDATE SET policy = excluded.policy, "
        "relay_region = excluded.relay_region, updated_at = excluded.updated_at, "
        "updated_by_admin_email = excluded.updated_by_admin_email",
        lo, hi, policy, now, adminEmail, relayRegion);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "SetPairPolicy"));
  return {};
}

// The number of deleted rows is not looked at, which is why a pair without a row succeeds.
base::Result<void> PairPolicyOps::DeletePairPolicy(const base::Context& ctx, std::string_view a,
                                                   std::string_view b) {
  auto [lo, hi] = orderedPair(a, b);
  auto r = core().withConn(ctx, [&](Exec& db) {
    return db.Exec("DELETE FROM pair_link_policy WHERE device_a = ? AND device_b = ?", lo, hi);
  });
  if (!r) return base::Fail(base::Wrap(r.error(), "DeletePairPolicy"));
  return {};
}

namespace {

// The uncached read behind ListPairPolicies, whose name differs only in its first letter. Column
// positions in the SELECT must match the indexes used below.
base::Result<std::vector<PairLinkPolicy>> listPairPolicies(Core& core, const base::Context& ctx) {
  auto rows = core.withRead(ctx, [&](Exec& db) {
    return db.Query(
        "SELECT device_a, device_b, policy, relay_region, updated_at, updated_by_admin_email "
        "FROM pair_link_policy ORDER BY device_a, device_b");
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "ListPairPolicies"));
  std::vector<PairLinkPolicy> out;
  out.reserve(rows->size());
  // Each text cell is moved out and must be taken only once; the time is merely parsed, so it is
  // read with Text.
  for (auto& r : *rows) {
    out.push_back(PairLinkPolicy{
        .DeviceA = r.TakeText(0),
        .DeviceB = r.TakeText(1),
        .Policy = r.TakeText(2),
        .RelayRegion = r.TakeText(3),
        .UpdatedAt = parseLenient(r.Text(4)),
        .UpdatedByAdminEmail = r.TakeText(5),
    });
  }
  return out;
}

}  // namespace

base::Result<std::vector<PairLinkPolicy>> PairPolicyOps::ListPairPolicies(const base::Context& ctx) {
  // Read by every peer-list answer: kept while pair_link_policy is unchanged.
  auto& kept = keptReads(core());
  // Tied to PairPolicies, the watch for the one table the loader reads. The kept list is then
  // copied for the caller, who may change the result freely.
  TRY_ASSIGN(list,
             kept.pairs.Get(kept.watch, Watched::PairPolicies, "", [&] { return listPairPolicies(core(), ctx); }));
  return *list;
}

}  // namespace store
