// In-place adoption of what a managed host had installed by hand: a
// terminal gateway with its ttyd web terminal, and a manual relay. Here are
// the states the console shows for both with the actions it may offer, the
// pieces of the host plan that tell the host to adopt, hold or release,
// and the test that a host finished a release. The plan sections and the
// owner's writes are DevTerm's (termhost_adopt_plan.cpp,
// relay_adopt_writes.cpp); everything declared here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termhost.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/termgw_host_adopt.h"

namespace coordsvc {

// The version of a managed build ("" without a build or a version name).
std::string artifactVersion(const std::optional<protocol::TermRelayArtifact>& artifact);
// Its version, or "(暂无托管件)" without a build.
std::string artifactVersionText(const std::optional<protocol::TermRelayArtifact>& artifact);

// --- Terminal-gateway hosts ---

// The oldest managed terminal-gateway build a host is given.
inline constexpr std::string_view kTtydMinVersion = "v0.8.0";
inline constexpr std::int64_t kTtydBackupRetainDays = 7;

struct ttydAdoptStateInput {
  store::TermgwHostAdopt Row;                   // an empty row when the device has none
  std::optional<protocol::TermgwTtydFacts> Facts;  // fresh facts only
  termHostAdoptResult Result;
  bool ActionsAllowed = false;  // the device is eligible
  std::string BinaryText;       // ttydBinaryPending for the host
  bool Replace = false;         // ttydBinaryAction gives "replace"
  base::Time Now;
};

struct ttydAdoptState {
  std::string Category;
  std::string Text;
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
};

ttydAdoptState ttydAdoptStateOf(const ttydAdoptStateInput& in);
// What waits for an apply: the pieces that need a restart, then the
// program change.
std::string ttydPendingText(const protocol::TermgwTtydFacts& facts, std::string_view binaryText);
// "replace" when the managed build must replace the host's program, else
// "keep". hostVersion "" is a build we do not recognise; only a pinned
// build (AllowDowngrade) replaces a newer one.
std::string ttydBinaryAction(std::string_view hostVersion, const std::optional<protocol::TermRelayArtifact>& artifact);
// The console text of that replacement; "" when the program stays.
std::string ttydBinaryPending(std::string_view hostVersion,
                              const std::optional<protocol::TermRelayArtifact>& artifact);

// What the owner posts with a terminal-gateway adopt or re-adopt: the
// row's generation and wish the sheet showed, and the consent to the
// irreversible removal of the legacy pieces.
struct TermgwAdoptConfirm {
  std::int64_t AdoptGen = 0;
  std::string Desired;
  bool IrreversibleOK = false;
};

// --- Relays adopted in place ---

// The host runs a relay installed by hand: the phase says so or the facts
// name one.
bool relayHostManual(std::string_view phase, const protocol::TermRelayHostFacts& facts);
// The relay's home region, else the device's.
std::string relayHostHomeRegion(const store::DevTermRelay& relay, const std::optional<protocol::Device>& device);
// A row's stored facts; empty facts when the text does not decode.
protocol::TermRelayHostFacts decodeRelayHostFacts(std::string_view text);
// The host took the managed headers off and reports its manual relay
// again, or its agent can no longer hold an adoption.
bool relayAdoptReleased(const protocol::TermRelayHostReport& report);

// One host at one time, as the console state is derived from it.
struct relayAdoptStateInput {
  store::DevTermRelayHost Host;
  protocol::TermRelayHostFacts Facts;  // sanitized
  bool Manual = false;
  termHostAdoptResult Result;
  bool Eligible = false;
  bool NoResponse = false;
  std::optional<protocol::TermRelayArtifact> Termgw;
  base::Time Now;
  std::optional<store::DevTermRelay> Relay;
};

struct relayAdoptState {
  std::string State;
  std::string Text;
  bool Locked = false;  // the generic switch, confirmation and retry are not offered
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
};

// Identifies as the row's adoption state asks (the bound relay for an
// adopted or releasing row).
relayAdoptStateInput relayAdoptStateInputOf(bool eligible, base::Time now,
                                            const std::optional<protocol::TermRelayArtifact>& termgw,
                                            const store::DevTermRelayHost& row,
                                            const protocol::TermRelayHostFacts& facts, const relayAdoptInput& ident);
relayAdoptState relayAdoptStateOf(const relayAdoptStateInput& in);
// What an apply would change on the host.
std::string relayAdoptPendingText(const protocol::TermRelayAdoptFacts& facts,
                                  const std::optional<protocol::TermRelayArtifact>& termgw);

// The state input and the identification input it was built from.
struct relayAdoptNow {
  relayAdoptStateInput State;
  relayAdoptInput Ident;
};

// What the owner saw on the adoption confirm sheet.
struct RelayAdoptConfirm {
  std::int64_t Generation = 0;
  std::string Desired;
  std::int64_t AdoptGen = 0;
};

// A store failure of an adoption write as the service error.
base::Error relayAdoptStoreErr(const base::Error& storeErr);

}  // namespace coordsvc
