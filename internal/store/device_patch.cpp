// The partial device update: one UPDATE whose SET list is assembled only
// from the fixed assignment texts below, every value bound as a parameter.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/store/devices.h"

namespace store {

namespace {

Value text(std::string s) { return Value{.kind = Value::Kind::Text, .s = std::move(s)}; }
Value integer(bool b) { return Value{.kind = Value::Kind::Int, .i = b ? 1 : 0}; }

// Encodes a list for a text column. An empty result or a JSON null becomes "[]", so the column
// holds an array even for an empty list; an encoding error names the column.
template <typename T>
base::Result<Value> jsonList(const std::vector<T>& v, std::string_view col) {
  auto s = base::json::Encode(v);
  if (!s) return base::Fail(base::Wrap(s.error(), fmt::format("sqlite: marshal {}", col)));
  if (s->empty() || *s == "null") return text("[]");
  return text(std::move(*s));
}

// A Value of another kind gives a default Param, which is how virtual_ipv6 is set to NULL. Text is
// passed as a view into v, so the caller keeps v until the statement has run.
Param paramOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return toParam(v.i);
    case Value::Kind::Text: return toParam(std::string_view(v.s));
    default: return {};
  }
}

}  // namespace

// Assignments and Values grow in step: the placeholder in entry i takes value i. The order is that
// of the checks below. A field that is present but empty, such as Note = "", is still written;
// only an absent one leaves its column alone.
base::Result<DevicePatchSets> devicePatchSets(const DevicePatch& p) {
  DevicePatchSets out;
  auto set = [&](std::string_view assignment, Value v) {
    out.Assignments.push_back(assignment);
    out.Values.push_back(std::move(v));
  };
  auto setList = [&](std::string_view assignment, const auto& list, std::string_view col) -> base::Result<void> {
    // The list is encoded before anything is added, so a failure cannot leave an assignment
    // without its value.
    TRY_ASSIGN(v, jsonList(list, col));
    set(assignment, std::move(v));
    return {};
  };
  if (p.PublicKey) set("public_key = ?", text(*p.PublicKey));
  if (p.LastEndpoint) set("last_endpoint = ?", text(*p.LastEndpoint));
  if (p.ExitNodeCandidate) set("is_exit_node_candidate = ?", integer(*p.ExitNodeCandidate));
  if (p.KeyExpiryDisabled) set("key_expiry_disabled = ?", integer(*p.KeyExpiryDisabled));
  if (p.Tags) TRY(setList("tags = ?", *p.Tags, "tags"));
  if (p.Version) set("version = ?", text(*p.Version));
  if (p.Note) set("note = ?", text(*p.Note));
  if (p.AdvertisedRoutes) TRY(setList("advertised_routes = ?", *p.AdvertisedRoutes, "advertised_routes"));
  if (p.ApprovedRoutes) TRY(setList("approved_routes = ?", *p.ApprovedRoutes, "approved_routes"));
  if (p.AdvertiseEnabled) set("advertise_enabled = ?", integer(*p.AdvertiseEnabled));
  if (p.PublicEndpoint) set("public_endpoint = ?", text(*p.PublicEndpoint));
  if (p.SplitDNSRules) TRY(setList("split_dns_rules = ?", *p.SplitDNSRules, "split_dns_rules"));
  if (p.LocalEndpoints) TRY(setList("local_endpoints = ?", *p.LocalEndpoints, "local_endpoints"));
  if (p.LocalEndpointsInfo) TRY(setList("local_endpoints_info = ?", *p.LocalEndpointsInfo, "local_endpoints_info"));
  if (p.VirtualIP) set("virtual_ip = ?", text(*p.VirtualIP));
  // The flag decides whether the column is written, the optional what goes in: flag without
  // address writes NULL, address without flag does nothing.
  if (p.SetVirtualIPv6) set("virtual_ipv6 = ?", p.VirtualIPv6 ? text(*p.VirtualIPv6) : Value{});
  return out;
}

base::Result<void> DeviceOps::UpdateDevice(const base::Context& ctx, std::string_view id, const DevicePatch& p) {
  TRY_ASSIGN(sets, devicePatchSets(p));
  // An empty SET list would not be valid SQL. Returning here also means that the id is not looked
  // up.
  if (sets.Assignments.empty()) return {};
  std::string sql = "UPDATE devices SET ";
  for (std::size_t i = 0; i < sets.Assignments.size(); ++i) {
    if (i) sql += ", ";
    sql += sets.Assignments[i];
  }
  sql += " WHERE id = ? AND revoked_at IS NULL";
  std::vector<Param> args;
  args.reserve(sets.Values.size() + 1);
  for (const auto& v : sets.Values) args.push_back(paramOf(v));
  // The id's placeholder follows the SET list, so it is bound last: a patch of Version and Note
  // binds version, note, id.
  args.push_back(toParam(id));
  auto r = core().withConn(ctx, [&](Exec& db) { return db.ExecV(sql, args); });
  if (!r) {
    if (isUniqueViolation(r.error())) return base::Fail(ErrDuplicate);
    return base::Fail(base::Wrap(r.error(), "sqlite: update device"));
  }
  // SQLite counts matched rows even if no value differs, so zero means there is no live row with
  // this id.
  if (r->RowsAffected == 0) return base::Fail(ErrNotFound);
  return {};
}

base::Result<void> DeviceOps::UpdateDeviceEndpoint(const base::Context& ctx, std::string_view id,
                                                   std::string_view endpoint) {
  DevicePatch p;
  p.LastEndpoint = std::string(endpoint);
  auto r = UpdateDevice(ctx, id, p);
  // A report for an unknown or revoked device is dropped silently; other errors reach the caller.
  if (!r && base::Is(r.error(), ErrNotFound)) return {};
  return r;
}

base::Result<void> DeviceOps::UpdateDeviceLocalEndpoints(const base::Context& ctx, std::string_view id,
                                                         const std::vector<std::string>& endpoints,
                                                         const std::vector<protocol::LocalEndpointInfo>& info) {
  // Both lists travel in one patch and so in one statement, which keeps the two columns in step.
  DevicePatch p;
  p.LocalEndpoints = endpoints;
  p.LocalEndpointsInfo = info;
  auto r = UpdateDevice(ctx, id, p);
  if (!r && base::Is(r.error(), ErrNotFound)) return {};
  return r;
}

}  // namespace store
