// Opening and renewing device-terminal windows and the viewer's relay on a
// device: the answers of Open and Renew, the pure pieces the DevTerm operations (devterm_open.cpp,
// devterm_renew.cpp, devterm_choice.cpp) share, and the runner of the
// 60 s device-terminal tick.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_routes.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/devterm_slots.h"

namespace coordsvc {

// The answer of Open: the window's open ticket (valid 60 s), its renew
// credential (valid 12 h) and the origin of the relay's web entry that the
// browser hands them to. Err is a SideEffectError "devterm.open" when the
// window opened but the re-plan after its relay lease failed.
struct OpenResult {
  std::string Ticket;
  std::string Renew;
  std::string EntryOrigin;
  std::optional<base::Error> Err;
};

// The answer of Renew: a fresh open ticket.
struct OpenTicket {
  std::string Ticket;
};

// A lease lives 2 h from its last write; an open that finds less than 1 h
// left on the lease it needs writes it again.
inline constexpr base::Duration kDevTermLeaseLife = std::chrono::hours(2);
inline constexpr base::Duration kDevTermLeaseFresh = std::chrono::hours(1);

// A viewer's relay on a device (DevTerm::readRelayChoice).
struct devTermRelayChoice {
  std::string Choice;                      // the stored choice; "" for none or the default
  std::vector<store::DevTermRelay> Relays;  // every relay, in store order
  std::string Effective;                   // the choice, else the default relay, else ""
};

// The stored choice when it names a relay, else "".
std::string devTermChosenRelayOf(const std::optional<std::string>& stored);
// The relay flagged default (there is at most one); "" without one.
std::string devTermFlaggedDefaultRelay(const std::vector<store::DevTermRelay>& relays);
// The ids of the relays in state "active".
DevTermRelaySet devTermActiveRelaySet(const std::vector<store::DevTermRelay>& relays);
// The relay with that id in state "active".
bool devTermRelayActive(const std::vector<store::DevTermRelay>& relays, std::string_view relayID);

// The device was seen within the online threshold before now.
bool devTermStatusFresh(const protocol::Device& device, base::Time now, base::Duration onlineThreshold);

// The target of "devterm.open_shared" and "devterm.renew_shared":
// device:slot:user:share:owner:vacct=<viewer>:ojti=<open ticket id>, each
// empty part "-".
std::string devTermSharedAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view user,
                                     std::string_view shareID, std::string_view ownerAccountID,
                                     std::string_view viewerAccountID, std::string_view openJTI);
// The target of "devterm.open_relay": device:slot:relay, the relay "-"
// unless it has the relay-id form.
std::string devTermOpenRelayAuditTarget(std::string_view deviceID, std::int64_t slot, std::string_view relayID);

// Whether the viewer still uses the relay on the device: one of its
// sessions (any role and slot) has a client attached through it, or one of
// its owner windows is on it (devTermSlotRelayAs, attached or as last
// recorded).
bool devTermViewerOnRelay(const std::vector<store::DevTermSlotRelay>& slotRelays, std::string_view viewerAccountID,
                          std::string_view relayID, const protocol::DevTermStatus& report);

// One job of the device-terminal tick.
using devTermTickJob = std::function<base::Result<void>(const base::Context&)>;
// Runs every job in order, whatever the earlier ones returned; the
// failures joined, none when all succeeded.
base::Result<void> runDevTermTickJobs(const base::Context& ctx, const std::vector<devTermTickJob>& jobs);

}  // namespace coordsvc
