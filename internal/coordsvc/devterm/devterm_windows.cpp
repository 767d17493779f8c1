// The pure rules of opening and renewing device-terminal windows and of
// the viewer's relay on a device.
#include "internal/coordsvc/devterm/devterm_windows.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/coordsvc/devterm/devterm_ids.h"

namespace coordsvc {

namespace {

// An empty field becomes "-", so the parts of a target keep their positions between the colons.
std::string_view part(std::string_view s) { return s.empty() ? std::string_view("-") : s; }

}  // namespace

// No stored row and a stored "" both mean the default relay here, so a caller that must tell them
// apart has to look at the optional itself.
std::string devTermChosenRelayOf(const std::optional<std::string>& stored) { return stored ? *stored : ""; }

// The state is not looked at: the id returned may belong to a relay that is not active, which
// devTermRelayActive answers separately.
std::string devTermFlaggedDefaultRelay(const std::vector<store::DevTermRelay>& relays) {
  auto it = std::find_if(relays.begin(), relays.end(), [](const store::DevTermRelay& r) { return r.IsDefault; });
  return it == relays.end() ? "" : it->RelayID;
}

DevTermRelaySet devTermActiveRelaySet(const std::vector<store::DevTermRelay>& relays) {
  DevTermRelaySet out;
  for (const auto& r : relays) {
    if (r.State == "active") out.insert(r.RelayID);
  }
  return out;
}

bool devTermRelayActive(const std::vector<store::DevTermRelay>& relays, std::string_view relayID) {
  // The empty id stands for "no relay" and is turned away before the scan.
  return !relayID.empty() && std::any_of(relays.begin(), relays.end(), [&](const store::DevTermRelay& r) {
    return r.RelayID == relayID && r.State == "active";
  });
}

bool devTermStatusFresh(const protocol::Device& device, base::Time now, base::Duration onlineThreshold) {
  // The limit is inclusive: with a threshold of 120 s, a device seen exactly 120 s ago is fresh.
  // One that was never seen is not.
  return device.LastSeenAt && now.Sub(*device.LastSeenAt) <= onlineThreshold;
}

std::string devTermSharedAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view user,
                                     std::string_view shareID, std::string_view ownerAccountID,
                                     std::string_view viewerAccountID, std::string_view openJTI) {
  // A refused member without a grant gives "D:1:-:-:a:vacct=m:ojti=-": user, share and ticket id
  // are unknown and stay as dashes.
  return fmt::format("{}:{}:{}:{}:{}:vacct={}:ojti={}", part(deviceID), slot, part(user), part(shareID),
                     part(ownerAccountID), part(viewerAccountID), part(openJTI));
}

std::string devTermOpenRelayAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view relayID) {
  // Only the form of the id is checked, not whether the relay exists or is active, so a refused
  // "r4" is logged by name while "R2" becomes "-".
  return fmt::format("{}:{}:{}", part(deviceID), slot, validDevTermRelayID(relayID) ? relayID : "-");
}

bool devTermViewerOnRelay(const std::vector<store::DevTermSlotRelay>& slotRelays, std::string_view viewerAccountID,
                          std::string_view relayID, const protocol::DevTermStatus& report) {
  // Without this, a slot with no known relay could match the empty id.
  if (relayID.empty()) return false;
  for (const auto& s : report.Sessions) {
    // The role is not compared, so a guest window of the same viewer counts too.
    if (s.Viewer != viewerAccountID || s.Attached < 1 || !s.Relays) continue;
    if (std::find(s.Relays->begin(), s.Relays->end(), relayID) != s.Relays->end()) return true;
  }
  // This second pass finds detached owner windows through their recorded relay, which the loop
  // above skips.
  for (std::int64_t slot = 1; slot <= 5; ++slot) {
    if (devTermSlotRelayAs(slotRelays, viewerAccountID, DevTermRoleOwner, "", report, slot).RelayID == relayID) {
      return true;
    }
  }
  return false;
}

base::Result<void> runDevTermTickJobs(const base::Context& ctx, const std::vector<devTermTickJob>& jobs) {
  std::vector<base::Error> errs;
  for (const auto& job : jobs) {
    // The error is kept instead of returned, so that one failing job cannot stop those after it.
    if (auto r = job(ctx); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace coordsvc
