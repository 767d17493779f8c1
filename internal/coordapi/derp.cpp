// Relay regions for agents: the configured list with a device's dial
// overrides applied, and the agents' report of dial addresses.
#include "internal/coordapi/bodylimits.h"
#include "internal/coordapi/derp.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/coordapi/bodies/bodies.h"
#include "internal/coordapi/peerfilter.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordapi {

// Serves the relay region list with a device's own dial addresses laid over it, parses and
// compares the addresses agents report, and lets admins set, list and delete the overrides. The
// configured DerpRegions is the base throughout: this lookup filters reports against it,
// applyDialOverrides copies it before changing entries, and a new override is validated against
// it. The admin handlers first check that the caller may govern the device, then write the store,
// then bump the topology version of the device's account, and audit the outcome of the write.
bool servesRegion(const std::vector<protocol::DerpRegion>& regions, std::string_view regionID) {
  for (const auto& r : regions) {
    if (r.RegionID == regionID) return true;
  }
  return false;
}

std::vector<protocol::DerpRegion> applyDialOverrides(const base::Context& ctx, store::sqliteStore* st,
                                                     std::string_view deviceID,
                                                     const std::vector<protocol::DerpRegion>& regions) {
  // Without a store or without regions there is nothing to overlay, so the list goes out as
  // configured.
  if (st == nullptr || regions.empty()) return regions;
  auto rows = st->ListDerpDialOverridesForDevice(ctx, deviceID);
  if (!rows) {
    base::Logf("coordapi: dial override lookup for {}: {} (serving base region list)", deviceID,
               rows.error().Text());
    return regions;
  }
  std::vector<protocol::DerpRegion> out = regions;
  for (const auto& row : *rows) {
    for (auto& r : out) {
      // Only the host and port are replaced. An override whose region is no longer configured
      // matches nothing here and has no effect.
      if (r.RegionID == row.RegionID) {
        r.DialHost = row.DialHost;
        r.DialPort = row.DialPort;
      }
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> parseDialAddrReport(
    const std::vector<protocol::DerpRegion>& regions, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Stepping past the end is what stops the loop. For "r1=h:1,r2=h:2" (13 characters) the comma
    // is at 6, so start becomes 7; the last piece has no comma and start becomes 14. With a
    // trailing comma start equals the size once, giving an empty piece that the "=" check drops.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    // The split is at the first "=", so a further one stays in the address.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto region = piece.substr(0, eq);
    auto addr = piece.substr(eq + 1);
    if (!servesRegion(regions, region)) continue;
    if (!base::SplitHostPort(addr)) continue;
    out[std::string(region)] = std::string(addr);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool sameDialAddrReport(const std::map<std::string, std::string>& stored,
                        const std::map<std::string, std::string>& report) {
  // With equal sizes, finding each stored region in the report also rules out extra regions there,
  // so one pass in one direction is enough.
  if (stored.size() != report.size()) return false;
  for (const auto& [region, addr] : stored) {
    auto it = report.find(region);
    if (it == report.end() || it->second != addr) return false;
  }
  return true;
}

namespace {

// One element of the GET answer; the keys are the stored row's field names.
struct dialOverrideView {
  // Borrowed from the rows the handler read, which must stay alive and unmoved until the answer is
  // written.
  const store::DerpDialOverride* Row;
};

void writeJSON(base::json::Writer& j, const dialOverrideView& v) {
  j.Object([&] {
    j.Key("DeviceID").String(v.Row->DeviceID);
    j.Key("RegionID").String(v.Row->RegionID);
    j.Key("DialHost").String(v.Row->DialHost);
    j.Key("DialPort").Int(v.Row->DialPort);
    j.Key("UpdatedAt").Time(v.Row->UpdatedAt);
    j.Key("UpdatedByAdminEmail").String(v.Row->UpdatedByAdminEmail);
  });
}


}  // namespace

void Server::ListDerpRegions(httpd::Request& r, httpd::Response& w) {
  auto device = r.Header().Get("X-Device-Id");
  if (device.empty()) return writeJSON(w, 200, DerpRegions);
  // The override lookup runs under a background context, so it is not tied to the request's own.
  writeJSON(w, 200, applyDialOverrides(base::Context::Background(), Store.get(), device, DerpRegions));
}

void Server::putDerpDialOverride(httpd::Request& r, httpd::Response& w) {
  const std::string admin = adminEmailFrom(r);
  auto body = r.ReadBody(kDialOverrideBodyLimit);
  if (!body) return writeError(w, 400, "bad_json", body.error().Text());
  derpDialOverrideReq req;
  if (auto dec = base::json::Decode(*body, &req); !dec) return writeError(w, 400, "bad_json", dec.error().Text());
  if (req.DeviceID.empty() || req.RegionID.empty()) {
    return writeError(w, 400, "bad_request", "device_id / region_id required");
  }
  auto& ctx = r.ctx();
  auto dev = Store->GetDevice(ctx, req.DeviceID);
  auto [who, found] = subjectFrom(r);
  // An id that is not found and a device the caller may not govern get the same answer, so the
  // reply does not tell that the device exists.
  if (!dev || !callerMayGovernDevice(who, &*dev)) return writeError(w, 404, "device_not_found", "device not found");

  // The device's current overrides go into the check together with the configured regions, since
  // the new address is judged against both. The verdict's own code and message become the 400
  // answer.
  auto existing = Store->ListDerpDialOverridesForDevice(ctx, req.DeviceID);
  if (!existing) return writeError(w, 500, "internal", existing.error().Text());
  std::vector<protocol::DialOverrideRow> rows;
  rows.reserve(existing->size());
  for (const auto& e : *existing) rows.push_back(e.Row());
  auto verdict = protocol::ValidateDialOverride(DerpRegions, rows, req.RegionID, req.DialHost, req.DialPort);
  if (!verdict.ok()) return writeError(w, 400, verdict.Code, verdict.Message);

  const std::string target = req.DeviceID + ":" + req.RegionID;
  // The row is written before the bump, so whoever reads again because of the new version finds
  // the override in place. From here on both outcomes are audited; the refusals above leave no
  // audit line.
  auto put = Store->SetDerpDialOverride(ctx, req.DeviceID, req.RegionID, req.DialHost, req.DialPort, admin);
  if (!put) {
    coordsvc::AuditAdminAction(admin, "derp-dial-override", target, put);
    return writeError(w, 500, "internal", put.error().Text());
  }
  // Only the device's own account sees the change.
  if (Topology) Topology->Bump(dev->AccountID);
  coordsvc::AuditAdminAction(admin, "derp-dial-override", target, std::optional<base::Error>{});
  w.WriteHeader(204);
}

void Server::getDerpDialOverrides(httpd::Request& r, httpd::Response& w) {
  auto& ctx = r.ctx();
  auto rows = Store->ListAllDerpDialOverrides(ctx);
  if (!rows) return writeError(w, 500, "internal", rows.error().Text());
  auto [who, found] = subjectFrom(r);
  // The store returns the overrides of all devices, so the rows are cut down to the devices this
  // caller may see before anything is sent.
  auto visible = visibleDeviceIDs(ctx, *Store, who, AccountIDFrom(r));
  if (!visible) return writeError(w, 500, "internal", visible.error().Text());
  std::vector<dialOverrideView> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    if (visible->Has(row.DeviceID)) out.push_back(dialOverrideView{&row});
  }
  writeJSON(w, 200, out);
}

void Server::deleteDerpDialOverride(httpd::Request& r, httpd::Response& w) {
  const std::string admin = adminEmailFrom(r);
  const std::string deviceID = r.PathValue("deviceId");
  const std::string regionID = r.PathValue("regionId");
  if (deviceID.empty() || regionID.empty()) return writeError(w, 400, "bad_request", "deviceId / regionId required");
  auto& ctx = r.ctx();
  // Revoked devices count here, unlike in putDerpDialOverride, so an override left behind by a
  // revoked device can still be removed.
  auto dev = Store->GetDeviceIncludingRevoked(ctx, deviceID);
  auto [who, found] = subjectFrom(r);
  // A device that was not found is passed as null, which leaves it to callerMayGovernDevice to
  // decide whether this caller may delete an override without a device.
  if (!callerMayGovernDevice(who, dev ? &*dev : nullptr)) {
    return writeError(w, 404, "device_not_found", "device not found");
  }
  const std::string target = deviceID + ":" + regionID;
  auto del = Store->DeleteDerpDialOverride(ctx, deviceID, regionID);
  if (!del) {
    coordsvc::AuditAdminAction(admin, "derp-dial-override-delete", target, del);
    return writeError(w, 500, "internal", del.error().Text());
  }
  // Without a device record there is no account whose version could be bumped.
  if (dev && Topology) Topology->Bump(dev->AccountID);
  coordsvc::AuditAdminAction(admin, "derp-dial-override-delete", target, std::optional<base::Error>{});
  w.WriteHeader(204);
}

}  // namespace coordapi
