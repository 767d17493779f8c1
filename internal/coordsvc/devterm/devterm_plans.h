// A device's device-terminal plan: whether terminals are on for it, its
// owner, who may open windows on it under which terms, and which terminal
// relays carry its traffic. The plan is kept as one store row per device
// (JSON texts for the viewers and relays) with a hash of the whole plan,
// the key that decides whether a recomputed plan is written. The plan is
// computed by DevTerm (devterm_plans.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/devterm_plans.h"

namespace coordsvc {

// One account allowed to open a window. The owner's entry carries only
// Viewer, Role and an empty Share.
struct DevTermPlanViewer {
  std::string Viewer;  // "vacct"
  std::string Role;    // "owner" or "grantee"
  std::string Share;   // the guest's share; "" for the owner
  std::string User;    // the guest's shell user; omitted when empty
  std::int64_t Exp = 0;    // Unix seconds; omitted when 0
  std::int64_t Since = 0;  // Unix seconds; omitted when 0
  bool Dedicated = false;  // omitted when false
  friend bool operator==(const DevTermPlanViewer&, const DevTermPlanViewer&) = default;
};

struct devTermPlan {
  bool Enabled = false;
  std::string Oacct;
  std::vector<DevTermPlanViewer> Viewers;  // by Viewer, ascending
  std::vector<std::string> RelayIDs;       // ascending, distinct
  friend bool operator==(const devTermPlan&, const devTermPlan&) = default;

  // The lower-case hex SHA-256 of the compact JSON of the whole plan
  // (keys enabled, oacct, viewers, relay_ids; empty lists as []).
  std::string hash() const;
};

// The viewers and relay columns of a plan row ("[]" when empty).
std::string devTermPlanViewersJSON(const std::vector<DevTermPlanViewer>& viewers);
std::string devTermPlanRelaysJSON(const std::vector<std::string>& relayIDs);

// "devterm plan viewers: …" unless the text is a JSON array of viewer
// objects ("null" is "not a JSON array").
base::Result<std::vector<DevTermPlanViewer>> DecodeDevTermPlanViewers(std::string_view text);
// "devterm plan relay_ids: …" unless the text is a JSON array of strings
// ("null" is "not a JSON array", a null element "null member in a JSON
// array").
base::Result<std::vector<std::string>> DecodeDevTermPlanRelays(std::string_view text);

struct DecodedDevTermPlan {
  bool Enabled = false;
  std::vector<DevTermPlanViewer> Viewers;
  std::vector<std::string> RelayIDs;  // empty when there are no viewers
};
// The viewers column first, then the relays; the first error unchanged.
base::Result<DecodedDevTermPlan> DecodeDevTermPlanRow(const store::DevTermPeerPlan& row);

// The guest expiry of a plan computed at nowUnix: rolling in steps of
// 450 s, more than 450 s and at most 900 s ahead, capped by a grant end
// (untilUnix, unless never) that comes earlier.
std::int64_t devTermGuestExp(std::int64_t nowUnix, bool never, std::int64_t untilUnix);

}  // namespace coordsvc
