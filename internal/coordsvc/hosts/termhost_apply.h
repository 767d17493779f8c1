// The verified apply on an adopted host: the target an apply click binds
// (which program file and which managed renderings the host must end up
// with), when a bound target is handed to the host together with the
// permission for one restart, and the apply state the console shows. One
// mechanism serves the terminal-gateway hosts (their adoption row and the
// plan's ttyd section) and the relays adopted in place (the relay-host row
// and the plan's adoption section). Everything here is a pure function of
// its inputs; the caller passes the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/termhost.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/termgw_host_adopt.h"

namespace coordsvc {

// What the apply confirm sheet showed of a terminal-gateway host's
// adoption row.
struct TermgwApplyConfirm {
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
};

// The same of a relay-host row.
struct RelayApplyConfirm {
  std::int64_t Generation = 0;
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
};

// The seven piece names a target may hold.
bool isApplyPiece(std::string_view name);

// A click stays valid for 900 s after it and up to 60 s ahead of now
// (clock skew); both ends count.
bool termHostApplyFresh(const std::optional<base::Time>& clickedAt, base::Time now);

bool validApplyTarget(const protocol::TermHostApplyTarget& t);
// None when the text does not decode or the target is not valid (the "{}"
// of a row without a click among them).
std::optional<protocol::TermHostApplyTarget> decodeApplyTarget(std::string_view text);

struct termHostApplyGrantResult {
  std::int64_t ApplyGen = 0;
  protocol::TermHostApplyTarget Target;
  bool Granted = false;
};
// Whether the host may now execute the bound target, once per apply
// generation, only within the click's window, only once it caught up with
// the adoption, never while drifted or latched.
termHostApplyGrantResult termHostApplyGrant(std::int64_t applyGen, const std::optional<base::Time>& clickedAt,
                                            std::string_view targetJSON, std::int64_t adoptGen,
                                            const protocol::TermHostProgress& progress, bool drift, bool canApply,
                                            base::Time now);

// The grant added to a plan section: ApplyGen, ApplyTarget and
// RestartAllowed set only when it holds. category is the host's
// identification category.
void ttydApplyPlan(protocol::TermgwTtydPlan& plan, const protocol::TermgwTtydFacts& facts, std::string_view category,
                   const store::TermgwHostAdopt& row, base::Time now);
// The progress's applied generation is first raised to the row's recorded
// one.
void relayApplyPlan(protocol::TermRelayAdoptPlan& plan, const protocol::TermRelayAdoptFacts& facts,
                    std::string_view category, const store::DevTermRelayHost& row, base::Time now);

// The target an apply click binds. action is the plan's program-file
// action ("replace" or "keep"), buildVersion the version of the host's
// present program ("" when unrecognised).
base::Result<protocol::TermHostApplyTarget> ttydApplyTarget(const protocol::TermgwTtydFacts& facts,
                                                            std::string_view action,
                                                            const std::optional<protocol::TermRelayArtifact>& artifact,
                                                            std::string_view buildVersion);
// A relay target always pins the managed program.
base::Result<protocol::TermHostApplyTarget> relayApplyTarget(
    const protocol::TermRelayAdoptFacts& facts, const std::optional<protocol::TermRelayArtifact>& artifact);

struct termHostApplyState {
  std::string State;  // "failed", "applying", "apply_pending", "managed", "adopting"
  std::string Text;
  bool CanApply = false;
  bool CanReapply = false;
};
// progress: on the relay path with its applied generation already raised
// to the row's. pending/pendingText: whether pieces wait for an apply and
// which; managedText: the steady text of the path; eligible: the host's
// device may be managed.
termHostApplyState termHostApplyStateOf(const protocol::TermHostProgress& progress, std::int64_t applyGen,
                                        const std::optional<base::Time>& clickedAt, bool pending,
                                        std::string_view pendingText, std::string_view managedText, bool canApply,
                                        bool eligible, base::Time now);

// "(第 N 代;核验没过的格:…)" or "(…;原因:…)"; "" with nothing to say.
std::string applyResultDetail(const protocol::TermHostProgress& progress);
// "换回失败" + the detail + the latched tail.
std::string termHostLatchedText(const protocol::TermHostProgress& progress);
// Whether the relay reported again after the applied mark touched the row.
std::string relayApplyReportText(const std::optional<store::DevTermRelay>& relay, base::Time now,
                                 const store::DevTermRelayHost& row);
// At most 12 bytes in lower case, a longer text cut to 12 and "…".
std::string shortSHA(std::string_view digest);

}  // namespace coordsvc
