// The device registry: scanning a row into a Device, enrolment, lookups and
// listings, the partial update and the management-hub flag.
#include "internal/store/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/json.h"

namespace store {

// Reads and writes rows of the devices table, turning each row into a protocol::Device by column
// position. A lookup or listing selects this column list, runs through the shared helpers and
// reports a missing single row as ErrNotFound. Reads that return the last-seen and online-since
// stamps of live devices then merge in the stamps StampWriter has not yet written, using a
// sequence number taken before the rows were read. The order of the names is a contract: scanBase
// and scanDeviceInto read positions 0 to 29, and queries that need one more value append it as
// column 30.
const std::string_view deviceSelectCols =
    "id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, is_exit_node_candidate, "
    "last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, version, key_expiry_disabled, "
    "applied_vip, note, home_region_id, failover_capable, local_endpoints_info, online_since_at, "
    "dns_forwarder_active, split_dns_rules, advertise_enabled, public_endpoint, derp_dial_actual, detached_at, "
    "approved_routes, agent_session_id";

namespace {

// The first 18 columns of deviceSelectCols (id … note) and revoked_at.
constexpr std::string_view revokedSelectCols =
    "id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, is_exit_node_candidate, "
    "last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, version, key_expiry_disabled, "
    "applied_vip, note, revoked_at";

// The JSON texts that decode to an empty value of any kind, or fail to
// decode into a list or map (which leaves it empty all the same).
bool decodesEmpty(std::string_view t) { return t.empty() || t == "[]" || t == "{}" || t == "null"; }

// A list of plain strings ("[\"a\",\"b\"]": printable ASCII, no escapes,
// optional white space), read without a JSON parser. False for anything
// else, which then goes through the full decoder.
bool decodeSimpleStrings(std::string_view t, std::vector<std::string>* out) {
  // Takes the index by reference and stops at the end of the text, so each caller must check the
  // bound again before it reads t[i].
  auto ws = [&](std::size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  // Strings are gathered in tmp and reach out only at the very end. A false return therefore
  // leaves out as it was, and the full decoder can take over without half a list in the way.
  std::vector<std::string> tmp;
  std::size_t i = 0;
  ws(i);
  if (i >= t.size() || t[i] != '[') return false;
  ++i;
  ws(i);
  // An empty list with inner space, such as "[ ]", ends here and succeeds with no strings.
  if (i < t.size() && t[i] == ']') {
    ++i;
  } else {
    while (true) {
      if (i >= t.size() || t[i] != '"') return false;
      // Steps past the opening quote and marks the first byte of the string. For ["ab"] the quote
      // is at 1, b becomes 2, the scan stops at 4 and substr(2, 2) gives ab.
      const std::size_t b = ++i;
      while (i < t.size() && t[i] != '"') {
        const auto c = static_cast<unsigned char>(t[i]);
        // The byte is unsigned, so the bytes of non-ASCII text compare above 0x7e and are refused
        // along with control characters. A backslash is refused because the bytes are copied as
        // they stand and an escape would come out undecoded.
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        ++i;
      }
      if (i >= t.size()) return false;
      tmp.emplace_back(t.substr(b, i - b));
      ++i;
      ws(i);
      if (i < t.size() && t[i] == ',') {
        ++i;
        ws(i);
        // After a comma the loop demands another opening quote, so a trailing comma as in ["a",]
        // is not accepted here.
        continue;
      }
      if (i < t.size() && t[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws(i);
  // Anything but white space after the closing bracket makes the text not simple, even when the
  // list itself was read well.
  if (i != t.size()) return false;
  *out = std::move(tmp);
  return true;
}

// The column's text: its own bytes when it holds text, else the lenient
// conversion, kept in buf.
template <typename R>
std::string_view textOf(const R& row, std::size_t i, std::string& buf) {
  // An empty view can mean an empty text or a value not held as text, so both go through the
  // conversion. The result points into the row or into buf, and both must outlive its use.
  if (auto v = row.TextView(i); !v.empty()) return v;
  buf = row.Text(i);
  return buf;
}

// A JSON column decoded into out; text that does not decode leaves it empty.
template <typename R, typename T>
void decodeLenient(const R& row, std::size_t i, T* out) {
  // A NULL column returns before out is touched, as does an empty value below. The caller must
  // pass a field that is still empty, or its old content would stay.
  if (row.IsNull(i)) return;
  std::string buf;
  const std::string_view text = textOf(row, i, buf);
  if (decodesEmpty(text)) return;
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (decodeSimpleStrings(text, out)) return;
  }
  // Decodes into a temporary so that a text which fails halfway leaves no partial value in out.
  T tmp{};
  if (base::json::Decode(text, &tmp)) *out = std::move(tmp);
}

template <typename R>
base::Result<std::optional<base::Time>> optTime(const R& row, std::size_t i, std::string_view col) {
  // NULL is a valid answer, an empty optional. Text that is present but does not parse is an error
  // naming the column, unlike the JSON columns, which are read leniently.
  if (row.IsNull(i)) return std::optional<base::Time>{};
  std::string buf;
  auto t = parseAnyTime(textOf(row, i, buf));
  if (!t) return base::Fail(base::Wrap(t.error(), fmt::format("parse {}", col)));
  return std::optional<base::Time>(*t);
}

// The columns shared by the full and the revoked reads (0 … 17).
template <typename R>
void scanBase(const R& row, protocol::Device& d) {
  // Positions 6 and 7, created_at and last_seen_at, are left out on purpose: scanDeviceInto fails
  // on a bad time, while scanRevoked accepts one. The positions hold for both column lists because
  // their first 18 names agree.
  d.ID = row.Text(0);
  d.AccountID = row.Text(1);
  d.Hostname = row.Text(2);
  d.OS = row.Text(3);
  d.PublicKey = row.Text(4);
  d.VirtualIP = row.Text(5);
  d.IsExitNodeCandidate = row.Bool(8);
  d.Endpoint = row.OptText(9);
  d.VirtualIPv6 = row.OptText(10);
  decodeLenient(row, 11, &d.Tags);
  decodeLenient(row, 12, &d.AdvertisedRoutes);
  decodeLenient(row, 13, &d.LocalEndpoints);
  d.Version = row.Text(14);
  d.KeyExpiryDisabled = row.Bool(15);
  d.AppliedVIP = row.Text(16);
  d.Note = row.Text(17);
}

// The row scanned into d, a fresh Device.
template <typename R>
base::Result<void> scanDeviceInto(const R& row, protocol::Device& d) {
  // On an error d stays partly filled, so callers must drop it: scanDeviceRow returns the error in
  // its place and listDevices removes the element.
  scanBase(row, d);
  std::string buf;
  auto created = parseAnyTime(textOf(row, 6, buf));
  if (!created) return base::Fail(base::Wrap(created.error(), "parse created_at"));
  d.CreatedAt = *created;
  TRY_ASSIGN(lastSeen, optTime(row, 7, "last_seen_at"));
  d.LastSeenAt = lastSeen;
  // From position 18 on, the layout is that of deviceSelectCols alone. In revokedSelectCols the
  // same position holds revoked_at, so rows of that query must not come through here.
  d.HomeRegionID = row.Text(18);
  d.FailoverCapable = row.Bool(19);
  decodeLenient(row, 20, &d.LocalEndpointsInfo);
  TRY_ASSIGN(online, optTime(row, 21, "online_since_at"));
  d.OnlineSinceAt = online;
  d.DNSForwarderActive = row.Bool(22);
  decodeLenient(row, 23, &d.SplitDNSRules);
  d.AdvertiseEnabled = row.Bool(24);
  d.PublicEndpoint = row.Text(25);
  decodeLenient(row, 26, &d.DerpDialActual);
  TRY_ASSIGN(detached, optTime(row, 27, "detached_at"));
  d.DetachedAt = detached;
  decodeLenient(row, 28, &d.ApprovedRoutes);
  d.AgentSessionID = row.Text(29);
  return {};
}

// Works for a stored Row as well as for a RowView handed out during QueryEach, since both offer
// the same column accessors.
template <typename R>
base::Result<protocol::Device> scanDeviceRow(const R& row) {
  protocol::Device d;
  TRY(scanDeviceInto(row, d));
  return d;
}

// Gives the JSON text for a list column. An empty or "null" encoding is stored as "[]", so the
// column holds an array even when the vector has no elements.
base::Result<std::string> encodeList(const std::vector<std::string>& v, std::string_view col) {
  auto s = base::json::Encode(v);
  if (!s) return base::Fail(base::Wrap(s.error(), fmt::format("marshal {}", col)));
  if (s->empty() || *s == "null") return std::string("[]");
  return s;
}

// The where text is pasted into the SQL as it stands, so it must be a fixed condition whose values
// go through args. No match gives ErrNotFound unwrapped, which callers can compare directly; a
// failed query is wrapped instead.
base::Result<protocol::Device> getOne(Exec& db, std::string_view where, std::span<const Param> args) {
  auto row = db.QueryRowV(fmt::format("SELECT {} FROM devices WHERE {}", deviceSelectCols, where), args);
  if (!row) return base::Fail(base::Wrap(row.error(), "scan device"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return scanDevice(*row);
}

// A row that may be revoked, and whether it is live.
struct MaybeRevoked {
  // Live travels with the device because protocol::Device is filled without revoked_at, and the
  // stamp merge must know whether the row may be patched.
  protocol::Device Device;
  bool Live = false;
};

// The where condition here does not filter on revoked_at; the query computes the live state as an
// extra column instead. It follows the 30 device columns, numbered 0 to 29, and so is read at
// position 30.
base::Result<MaybeRevoked> getOneMaybeRevoked(Exec& db, std::string_view where, std::span<const Param> args) {
  auto row = db.QueryRowV(
      fmt::format("SELECT {}, revoked_at IS NULL FROM devices WHERE {}", deviceSelectCols, where), args);
  if (!row) return base::Fail(base::Wrap(row.error(), "scan device"));
  if (row->empty()) return base::Fail(ErrNotFound);
  TRY_ASSIGN(d, scanDevice(*row));
  return MaybeRevoked{std::move(d), row->Bool(30)};
}

// The unwritten last-seen stamps merged into a read's live rows.
bool patchStamps(StampWriter& w, std::uint64_t seen, protocol::Device& d) {
  // The entry holds pointers to the two stamp fields of d, so Patch can change the device in
  // place. The device must not move before the call returns.
  const StampedRow row{d.ID, &d.LastSeenAt, &d.OnlineSinceAt};
  return w.Patch(seen, std::span<const StampedRow>(&row, 1));
}
bool patchStamps(StampWriter& w, std::uint64_t seen, MaybeRevoked& m) {
  // A revoked device keeps its stored stamps, yet Patch is still called with no rows so that its
  // verdict on the sequence number seen is passed on as for a live one.
  if (!m.Live) return w.Patch(seen, {});
  return patchStamps(w, seen, m.Device);
}
bool patchStamps(StampWriter& w, std::uint64_t seen, std::vector<protocol::Device>& ds) {
  // The entries point into the elements of ds, which must not grow or be reordered until Patch has
  // returned.
  std::vector<StampedRow> rows;
  rows.reserve(ds.size());
  for (auto& d : ds) rows.push_back(StampedRow{d.ID, &d.LastSeenAt, &d.OnlineSinceAt});
  return w.Patch(seen, rows);
}

// Every row of the query as Devices, read in place; a query failure is
// wrapped with what, a row that does not scan ends the listing with its
// error. The rows are scanned straight into the listing, which has room
// for reserve of them from the start.
base::Result<std::vector<protocol::Device>> listDevices(Exec& db, const std::string& sql, std::span<const Param> args,
                                                        std::string_view what, std::size_t reserve = 0) {
  std::vector<protocol::Device> out;
  out.reserve(reserve);
  // The callback's error also stops QueryEach, so r fails in both cases. Keeping the row's error
  // apart lets it go out unwrapped, while a failure of the query itself gets the what prefix.
  std::optional<base::Error> scanErr;
  auto r = db.QueryEach(sql, args, [&](const RowView& row) -> base::Result<void> {
    auto scanned = scanDeviceInto(row, out.emplace_back());
    if (!scanned) {
      // Removes the half-filled element that emplace_back added for this row.
      out.pop_back();
      scanErr = scanned.error();
      return base::Fail(scanned.error());
    }
    return {};
  });
  if (scanErr) return base::Fail(*scanErr);
  if (!r) return base::Fail(base::Wrap(r.error(), what));
  return out;
}

}  // namespace

// A function object and not a plain function, because an overloaded function name cannot be passed
// as a template argument. Here the call picks the overload for one device or for a list.
const deviceStampPatch patchDeviceStamps{};

bool deviceStampPatch::operator()(StampWriter& w, std::uint64_t seen, protocol::Device& d) const {
  return patchStamps(w, seen, d);
}
bool deviceStampPatch::operator()(StampWriter& w, std::uint64_t seen, std::vector<protocol::Device>& ds) const {
  return patchStamps(w, seen, ds);
}

base::Result<protocol::Device> scanDevice(const Row& row) { return scanDeviceRow(row); }

// Runs on the caller's connection and returns the stamps as stored in the row. GetDevice wraps it
// and adds the ones not yet written.
base::Result<protocol::Device> getDeviceOn(Exec& db, std::string_view id) {
  const Param p[] = {toParam(id)};
  return getOne(db, "id = ? AND revoked_at IS NULL", p);
}

// Writes a new device row. The lists are encoded first, so an encoding failure returns before the
// database is touched. Fields without a column in the statement, such as Note, HomeRegionID and
// LastSeenAt, are not stored from d, and an empty enrolledByKeyID is stored as NULL.
base::Result<void> insertDevice(Exec& db, const protocol::Device& d, std::string_view enrolledByKeyID) {
  TRY_ASSIGN(tags, encodeList(d.Tags, "tags"));
  TRY_ASSIGN(adv, encodeList(d.AdvertisedRoutes, "advertised_routes"));
  TRY_ASSIGN(apr, encodeList(d.ApprovedRoutes, "approved_routes"));
  TRY_ASSIGN(local, encodeList(d.LocalEndpoints, "local_endpoints"));
  const std::string created = rfc3339Sec(d.CreatedAt);
  // The eighteen values are matched by position. VirtualIP is passed twice, the second time for
  // applied_vip, so a new device starts with its assigned address as the applied one and
  // d.AppliedVIP is ignored.
  auto r = db.Exec(
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
      "is_exit_node_candidate, virtual_ipv6, tags, advertised_routes, local_endpoints, version, "
      "key_expiry_disabled, applied_vip, advertise_enabled, approved_routes, enrolled_by_key_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      d.ID, d.AccountID, d.Hostname, d.OS, d.PublicKey, d.VirtualIP, created, d.IsExitNodeCandidate, d.VirtualIPv6,
      tags, adv, local, d.Version, d.KeyExpiryDisabled, d.VirtualIP, d.AdvertiseEnabled, apr,
      enrolledByKeyID.empty() ? std::optional<std::string_view>() : enrolledByKeyID);
  if (!r) {
    // Whichever unique constraint was hit, the caller gets the same ErrDuplicate and cannot tell
    // from it which column clashed.
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "insert device"));
  }
  return {};
}

base::Result<void> DeviceOps::CreateDevice(const base::Context& ctx, const protocol::Device& d) {
  return core().withConn(ctx, [&](Exec& db) { return insertDevice(db, d); });
}

base::Result<protocol::Device> DeviceOps::GetDevice(const base::Context& ctx, std::string_view id) {
  return core().withDeviceRead(ctx, [&](Exec& db) { return getDeviceOn(db, id); }, patchDeviceStamps);
}

// Finds the device in either state but does not tell the caller which: the live flag serves the
// stamp merge and is dropped on return.
base::Result<protocol::Device> DeviceOps::GetDeviceIncludingRevoked(const base::Context& ctx, std::string_view id) {
  const Param p[] = {toParam(id)};
  auto m = core().withDeviceRead(
      ctx, [&](Exec& db) { return getOneMaybeRevoked(db, "id = ?", p); },
      [](StampWriter& w, std::uint64_t seen, MaybeRevoked& m) { return patchStamps(w, seen, m); });
  if (!m) return base::Fail(m.error());
  return std::move(m->Device);
}

base::Result<protocol::Device> DeviceOps::GetDeviceByPublicKey(const base::Context& ctx, std::string_view publicKey) {
  const Param p[] = {toParam(publicKey)};
  return core().withDeviceRead(
      ctx, [&](Exec& db) { return getOne(db, "public_key = ? AND revoked_at IS NULL", p); }, patchDeviceStamps);
}

base::Result<protocol::Device> DeviceOps::GetDeviceByPublicKeyIncludingRevoked(const base::Context& ctx,
                                                                                std::string_view publicKey) {
  const Param p[] = {toParam(publicKey)};
  auto m = core().withDeviceRead(
      ctx, [&](Exec& db) { return getOneMaybeRevoked(db, "public_key = ?", p); },
      [](StampWriter& w, std::uint64_t seen, MaybeRevoked& m) { return patchStamps(w, seen, m); });
  if (!m) return base::Fail(m.error());
  return std::move(m->Device);
}

// The key counts within one account. A machine enrolled under another account gives ErrNotFound
// here, and HasDeviceByMachineKeyInOtherAccount answers that case.
base::Result<protocol::Device> DeviceOps::GetDeviceByMachineKey(const base::Context& ctx, std::string_view machineKey,
                                                                std::string_view accountID) {
  const Param p[] = {toParam(machineKey), toParam(accountID)};
  return core().withDeviceRead(
      ctx, [&](Exec& db) { return getOne(db, "machine_key = ? AND account_id = ? AND revoked_at IS NULL", p); },
      patchDeviceStamps);
}

// ErrNotFound means there is no live device with this id. A live device that has no machine key is
// still a successful read.
base::Result<std::string> DeviceOps::GetDeviceMachineKey(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT machine_key FROM devices WHERE id = ? AND revoked_at IS NULL", id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: get device machine_key"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return row->Text(0);
}

// Revoked rows are matched too and flagged in the result, so a caller can tell a revoked device
// from an unknown id, which gives ErrNotFound.
base::Result<DeviceLogin> DeviceOps::GetDeviceForLogin(const base::Context& ctx, std::string_view id) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow("SELECT account_id, revoked_at IS NOT NULL FROM devices WHERE id = ?", id);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "GetDeviceForLogin"));
  if (row->empty()) return base::Fail(ErrNotFound);
  return DeviceLogin{row->Text(0), row->Bool(1)};
}

// The account's live rows as stored, oldest first by datetime(created_at),
// ties in scan order. SQLite would sort the whole wide rows; it computes
// the key here and the rows are put in order afterwards (a stable sort,
// NULL keys first, as SQLite orders them).
base::Result<std::vector<protocol::Device>> listAccountDevicesOn(Exec& db, std::string_view accountID) {
  static const std::string sql = fmt::format(
      "SELECT {}, datetime(created_at) FROM devices WHERE account_id = ? AND revoked_at IS NULL", deviceSelectCols);
  // The sort key is appended after the columns 0 to 29. It must move along if deviceSelectCols
  // gains a name.
  constexpr std::size_t keyCol = 30;
  const Param p[] = {toParam(accountID)};
  // An upper bound of the row count from the index alone, so the rows
  // are not moved while the listing grows.
  auto n = db.QueryRow("SELECT count(*) FROM devices WHERE account_id = ?", accountID);
  // The count includes revoked rows, so it can exceed what is listed: 10 rows with 3 revoked
  // reserve 10 and fill 7. It only sizes the vectors and never limits the result.
  if (!n) return base::Fail(base::Wrap(n.error(), "query devices"));
  std::vector<protocol::Device> rows;
  std::vector<std::optional<std::string>> keys;
  rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, n->Int(0))));
  keys.reserve(rows.capacity());
  std::optional<base::Error> scanErr;
  auto r = db.QueryEach(sql, p, [&](const RowView& row) -> base::Result<void> {
    auto d = scanDeviceRow(row);
    if (!d) {
      scanErr = d.error();
      return base::Fail(d.error());
    }
    // Row and key are pushed together, after the scan has succeeded, so keys[i] belongs to
    // rows[i]; the sort below relies on that.
    rows.push_back(std::move(*d));
    keys.push_back(row.OptText(keyCol));
    return {};
  });
  if (scanErr) return base::Fail(*scanErr);
  if (!r) return base::Fail(base::Wrap(r.error(), "query devices"));
  // Sorts indices and leaves the wide rows in place. The keys are datetime() texts, whose order as
  // strings is their order in time, and an empty optional compares less than any value.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // Position i takes row order[i]: follow each cycle once, in place.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    // With rows A, B, C and order 2, 0, 1, A is held, C moves to 0 and B to 2, then A lands in 1,
    // giving C, A, B. Each filled position is marked order[j] = j, so the outer loop skips it
    // later and does not move it twice.
    protocol::Device held = std::move(rows[i]);
    std::size_t j = i;
    while (order[j] != i) {
      const std::size_t from = order[j];
      rows[j] = std::move(rows[from]);
      order[j] = j;
      j = from;
    }
    rows[j] = std::move(held);
    order[j] = j;
  }
  return rows;
}

base::Result<std::vector<protocol::Device>> DeviceOps::ListDevicesByAccountID(const base::Context& ctx,
                                                                              std::string_view accountID) {
  return core().withDeviceRead(
      ctx, [&](Exec& db) { return listAccountDevicesOn(db, accountID); }, patchDeviceStamps);
}

// Returns the account's rows as a shared listing with the unwritten stamps beside it. The rows are
// not patched, since the same constant listing may be held by others. Each pass takes a sequence
// number, obtains the listing and lays the stamps over it; when Overlay returns nothing, the whole
// pass is repeated with a new number.
base::Result<AccountListing> DeviceOps::AccountDeviceListing(const base::Context& ctx, std::string_view accountID) {
  StampWriter* stamps = core().stamps();
  while (true) {
    // As in withDeviceRead: the stamp sequence before the rows.
    const std::uint64_t seen = stamps ? stamps->BeginRead() : 0;
    auto read = [&] { return core().withRead(ctx, [&](Exec& db) { return listAccountDevicesOn(db, accountID); }); };
    ListingCache::Listed listed;
    // The cached listing is used only while CommitsSeen holds. The read function is handed to the
    // cache, so both branches build their rows from the same query.
    if (core().CommitsSeen()) {
      TRY_ASSIGN(held, core().listings().Get(accountID, read));
      listed = std::move(held);
    } else {
      // A commit the listings may not know of (from outside the writer):
      // the rows as read now, kept nowhere.
      TRY_ASSIGN(rows, read());
      listed = std::make_shared<const ListedRows>(std::move(rows));
    }
    AccountListing out{.Rows = listed->SharedRows(), .Stamps = {}, .Listed = listed};
    // Without a stamp writer there is nothing to lay over the rows, so they go out as stored and
    // Stamps stays null.
    if (!stamps) return out;
    if (auto overlay = listed->Overlay(*stamps, seen)) {
      // The pointer refers to the vector inside the overlay but shares ownership of the whole
      // overlay, keeping it alive as long as the caller holds Stamps. With no stamps the pointer
      // stays null, so callers must test it.
      if (!overlay->Stamps.empty()) out.Stamps = std::shared_ptr<const std::vector<AccountListing::Stamp>>(overlay, &overlay->Stamps);
      return out;
    }
    // A stamp batch was finished meanwhile: take the listing again.
  }
}

// Live devices of all accounts by hostname; devices sharing a hostname come in no fixed order.
base::Result<std::vector<protocol::Device>> DeviceOps::ListAllDevices(const base::Context& ctx) {
  static const std::string sql =
      fmt::format("SELECT {} FROM devices WHERE revoked_at IS NULL ORDER BY hostname ASC", deviceSelectCols);
  return core().withDeviceRead(
      ctx,
      [&](Exec& db) -> base::Result<std::vector<protocol::Device>> {
        // An upper bound of the row count from an index alone, so the
        // rows are not moved while the listing grows.
        auto n = db.QueryRow("SELECT count(*) FROM devices");
        if (!n) return base::Fail(base::Wrap(n.error(), "query all devices"));
        return listDevices(db, sql, {}, "query all devices",
                           static_cast<std::size_t>(std::max<std::int64_t>(0, n->Int(0))));
      },
      patchDeviceStamps);
}

base::Result<std::vector<DeviceAddress>> DeviceOps::ListAllDeviceAddresses(const base::Context& ctx) {
  // No stamp column is read: nothing to merge.
  return core().withRead(ctx, [&](Exec& db) -> base::Result<std::vector<DeviceAddress>> {
    std::vector<DeviceAddress> out;
    // The callback cannot report a failed row, so any error here comes from the query and needs no
    // separate record as in listDevices.
    auto r = db.QueryEach(
        "SELECT id, account_id, virtual_ip FROM devices WHERE revoked_at IS NULL ORDER BY hostname ASC", {},
        [&](const RowView& row) -> base::Result<void> {
          out.push_back(DeviceAddress{.ID = row.Text(0), .AccountID = row.Text(1), .VirtualIP = row.Text(2)});
          return {};
        });
    if (!r) return base::Fail(base::Wrap(r.error(), "query all device addresses"));
    return out;
  });
}

// The result is a set of matches, not an answer per id: unknown and revoked ids are left out
// without an error, a repeated id gives its row once, and the order need not follow ids.
base::Result<std::vector<protocol::Device>> DeviceOps::ListDevicesByIDs(const base::Context& ctx,
                                                                        const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<protocol::Device>{};
  // The ids go in as one JSON array: one parameter per id would pass
  // SQLite's variable limit on large lists.
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE id IN (SELECT value FROM json_each(?)) AND revoked_at IS NULL",
      deviceSelectCols);
  // For the ids a and b the parameter is the text ["a","b"], which json_each turns back into two
  // values for the IN test.
  auto list = base::json::Encode(ids);
  if (!list) return base::Fail(base::Wrap(list.error(), "query devices by ids"));
  const Param p[] = {toParam(std::string_view(*list))};
  return core().withDeviceRead(
      ctx, [&](Exec& db) { return listDevices(db, sql, p, "query devices by ids"); }, patchDeviceStamps);
}

// Both tests are needed: in SQL a NULL compared with '' is not true, so the second one alone would
// miss devices whose key was never set.
base::Result<std::int64_t> DeviceOps::CountDevicesWithoutMachineKey(const base::Context& ctx) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT count(*) FROM devices WHERE revoked_at IS NULL AND (machine_key IS NULL OR machine_key = '')");
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "count devices without machine key"));
  return row->Int(0);
}

// Looks across accounts, so one machine can yield several devices. Detached devices are left out
// although they are not revoked.
base::Result<std::vector<protocol::Device>> DeviceOps::ListAttachedDevicesByMachineKey(const base::Context& ctx,
                                                                                       std::string_view machineKey) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE machine_key = ? AND revoked_at IS NULL AND detached_at IS NULL",
      deviceSelectCols);
  const Param p[] = {toParam(machineKey)};
  return core().withDeviceRead(
      ctx, [&](Exec& db) { return listDevices(db, sql, p, "sqlite: list by machine_key"); }, patchDeviceStamps);
}

// Existence is enough, so the query stops at the first match. If the key is live in accounts A and
// B, asking for A gives true because of B; if it is live in A alone, the answer is false.
base::Result<bool> DeviceOps::HasDeviceByMachineKeyInOtherAccount(const base::Context& ctx,
                                                                  std::string_view machineKey,
                                                                  std::string_view accountID) {
  auto row = core().withRead(ctx, [&](Exec& db) {
    return db.QueryRow(
        "SELECT 1 FROM devices WHERE machine_key = ? AND account_id != ? AND revoked_at IS NULL LIMIT 1",
        machineKey, accountID);
  });
  if (!row) return base::Fail(base::Wrap(row.error(), "sqlite: has device by machine_key in other account"));
  return !row->empty();
}

namespace {

// Times are read leniently: a created_at or revoked_at that does not parse becomes a zero
// base::Time, and such a last_seen_at stays unset. One bad time therefore does not fail the
// listing, as it would for live devices.
std::vector<RevokedDevice> scanRevoked(const Rows& rows) {
  std::vector<RevokedDevice> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    RevokedDevice rd;
    scanBase(r, rd.Device);
    rd.Device.CreatedAt = parseAnyTime(r.Text(6)).value_or(base::Time{});
    if (!r.IsNull(7)) {
      if (auto t = parseAnyTime(r.Text(7))) rd.Device.LastSeenAt = *t;
    }
    rd.RevokedAt = parseAnyTime(r.Text(18)).value_or(base::Time{});
    out.push_back(std::move(rd));
  }
  return out;
}

}  // namespace

// Uses a plain read without the stamp merge, so LastSeenAt is the value stored in the row.
base::Result<std::vector<RevokedDevice>> DeviceOps::ListRevokedDevices(const base::Context& ctx) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE revoked_at IS NOT NULL ORDER BY datetime(revoked_at) ASC", revokedSelectCols);
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query revoked devices"));
  return scanRevoked(*rows);
}

// Unlike the listing over all accounts, ties on the revocation time are broken by created_at and
// then id, which keeps the order the same from call to call.
base::Result<std::vector<RevokedDevice>> DeviceOps::ListRevokedDevicesByAccount(const base::Context& ctx,
                                                                                std::string_view accountID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM devices WHERE account_id = ? AND revoked_at IS NOT NULL "
      "ORDER BY datetime(revoked_at) ASC, created_at ASC, id",
      revokedSelectCols);
  auto rows = core().withRead(ctx, [&](Exec& db) { return db.Query(sql, accountID); });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query revoked devices of account"));
  return scanRevoked(*rows);
}

// Collects the addresses of devices and relays. Devices are not filtered by revoked_at, so
// addresses of revoked ones are included, and UNION ALL keeps an address twice if it occurs twice.
base::Result<std::vector<std::string>> DeviceOps::ListAllVirtualIPs(const base::Context& ctx) {
  auto rows = core().withRead(ctx, [&](Exec& db) -> base::Result<Rows> {
    auto all = db.Query(
        "SELECT virtual_ip FROM devices "
        "UNION ALL SELECT virtual_ip FROM devterm_relays WHERE virtual_ip IS NOT NULL");
    // A database without the relay table still gives the device addresses. Other failures pass
    // through and are wrapped below.
    if (!all && isMissingTable(all.error())) return db.Query("SELECT virtual_ip FROM devices");
    return all;
  });
  if (!rows) return base::Fail(base::Wrap(rows.error(), "query virtual ips"));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(r.TakeText(0));
  return out;
}

}  // namespace store
