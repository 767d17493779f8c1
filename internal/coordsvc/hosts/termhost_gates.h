// The checks behind the owner's adoption and apply clicks on a managed
// host, one per kind of click. The write runs its check before it writes.
// An apply sheet shown before the click runs the click's check; an
// adoption sheet has a check of its own, in its own order, that refuses
// with the same errors. A click also carries the generations its page
// showed and is refused when the row moved on; a sheet carries none (it
// reports the current ones). Everything here reads through the store it is
// given and writes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termhost.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/termgw_host_adopt.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

class RelayArtifactSource;
class Services;

// Where a check reads and what it judges by: the store (the write's, or
// the read models' reader), the console-owner test, the managed builds and
// the time.
struct termHostReads {
  store::sqliteStore& St;
  const std::function<bool(std::string_view)>& IsOwnerEmail;
  RelayArtifactSource* Artifacts = nullptr;
  base::Time Now;
};
// Over st, with the owner test, builds and clock of the service layer.
termHostReads termHostReadsOf(const Services& s, store::sqliteStore& st);

// How a failed read of the pinned managed build reads: on a write, and on
// a confirm sheet.
inline constexpr std::string_view kTermgwResolveFailed = "resolve managed termgw failed";
inline constexpr std::string_view kTermgwVersionReadFailed = "read managed termgw version failed";

// The relay adoption state input of the row as stored now (eligible
// assumed: the callers test eligibility first). termgwFailed words a failed
// read of the managed build.
base::Result<relayAdoptNow> relayAdoptStateNowIn(const base::Context& ctx, const termHostReads& r,
                                                 const store::DevTermRelayHost& row, std::string_view termgwFailed);

// The managed terminal-gateway build for a host: the architecture from the
// device's relay-host row (none without a row), under the pinned version.
base::Result<std::optional<protocol::TermRelayArtifact>> ttydTarget(const base::Context& ctx,
                                                                    const termHostReads& r,
                                                                    std::string_view deviceID,
                                                                    std::string_view termgwFailed);

// A relay adopted in place: adopt, or re-adopt while it drifted. With the
// page's generations (a click) the host must also have reported within
// 15 minutes; a sheet leaves that to the state's text.
struct relayAdoptGate {
  store::DevTermRelayHost Row;
  protocol::Device Device;
  relayAdoptNow Now;
  relayAdoptState State;
};
base::Result<relayAdoptGate> relayAdoptCheck(const base::Context& ctx, const termHostReads& r,
                                             const rbac::Subject& who, std::string_view deviceID, bool readopt,
                                             const RelayAdoptConfirm* shown);
// The adoption sheet's check: the state first, then the row's adoption
// state, and for a re-adoption too the relay must be identified.
base::Result<relayAdoptGate> relayAdoptSheetCheck(const base::Context& ctx, const termHostReads& r,
                                                  const rbac::Subject& who, std::string_view deviceID, bool readopt);

// A terminal-gateway host: adopt, or re-adopt while it drifted on the
// bound host key. The consent to remove the legacy pieces is the click's
// own test.
struct termgwAdoptGate {
  store::TermgwHostAdopt Row;
  protocol::Device Device;
  protocol::TermgwTtydFacts Facts;
  termHostAdoptResult Result;
  ttydAdoptState State;
};
base::Result<termgwAdoptGate> termgwAdoptCheck(const base::Context& ctx, const termHostReads& r,
                                               const rbac::Subject& who, std::string_view deviceID, bool readopt,
                                               const TermgwAdoptConfirm* shown);
// The adoption sheet's check: no test of the wish (the state tells), the
// state derived with the binary change the sheet shows, and the agent's
// capability tested last, only on an adoption the state does not offer.
struct termgwAdoptSheetGate {
  termgwAdoptGate Gate;
  std::optional<protocol::TermRelayArtifact> Artifact;
  std::string BuildVersion;  // "" for a build we do not recognise
};
base::Result<termgwAdoptSheetGate> termgwAdoptSheetCheck(const base::Context& ctx, const termHostReads& r,
                                                         const rbac::Subject& who, std::string_view deviceID,
                                                         bool readopt);

// Apply or re-apply on an adopted terminal-gateway host, with the target
// the click binds.
struct termgwApplyGate {
  store::TermgwHostAdopt Row;
  protocol::Device Device;
  protocol::TermgwTtydFacts Facts;
  std::optional<protocol::TermRelayArtifact> Artifact;
  std::string BuildVersion;  // "" for a build we do not recognise
  std::string BinaryAction;  // "replace" or "keep"
  ttydAdoptState State;
  protocol::TermHostApplyTarget Target;
};
base::Result<termgwApplyGate> termgwApplyCheck(const base::Context& ctx, const termHostReads& r,
                                               const rbac::Subject& who, std::string_view deviceID, bool reapply,
                                               const TermgwApplyConfirm* shown);

// Apply or re-apply on a relay adopted in place, with the target.
struct relayApplyGate {
  store::DevTermRelayHost Row;
  protocol::Device Device;
  relayAdoptNow Now;
  relayAdoptState State;
  protocol::TermHostApplyTarget Target;
};
base::Result<relayApplyGate> relayApplyCheck(const base::Context& ctx, const termHostReads& r,
                                             const rbac::Subject& who, std::string_view deviceID, bool reapply,
                                             const RelayApplyConfirm* shown);

}  // namespace coordsvc
