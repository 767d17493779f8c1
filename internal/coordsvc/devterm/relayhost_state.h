// The pure decisions about a managed relay host: the acceptance and stored
// form of a report, the operator entries and the verified entry
// candidates, the wired front door, the join-token gate, the host that
// stopped answering, and the state the relay-host table shows. None reads
// or writes the store; every time comparison uses the caller's one now.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/termhost.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/termgw_hosts.h"

namespace coordsvc {

// The phase to store (one of the seven host phases, else "unknown") and
// the encoded facts (at most 8 KiB).
struct RelayHostReportFacts {
  std::string Phase;
  std::string FactsJSON;
};
base::Result<RelayHostReportFacts> relayHostReportFacts(const protocol::TermRelayHostReport& report);

using OriginSet = std::set<std::string, std::less<>>;

// The normalised public entries of the terminal gateway hosts and the
// console origin.
OriginSet relayHostOperatorEntries(const std::vector<store::TermgwHost>& hosts, std::string_view consoleOrigin);
// The entry candidates that normalise to an operator entry, once each, in
// byte order.
std::vector<std::string> relayHostVerifiedEntries(const OriginSet& operatorEntries,
                                                  const protocol::TermRelayHostFacts& facts);
// The managed front door serves the relay's entry origin with its two
// routes and one import, undrifted.
bool relayHostFrontDoorWired(std::string_view entryOrigin, const protocol::TermRelayHostFacts& facts);

// The reason no join token may be issued now; "" when one may.
std::string relayHostTokenBlock(const store::DevTermRelayHost& row, const std::optional<store::DevTermRelay>& relay,
                                const protocol::TermRelayHostReport& report, const OriginSet& operatorEntries,
                                std::string_view homeRegionID, const std::optional<protocol::TermRelayArtifact>& termgw);

// More than 15 minutes since the host's last sign (update or report).
bool relayHostNoResponseAt(base::Time now, const store::DevTermRelayHost& row);

struct RelayHostState {
  std::string Category;
  std::string Reason;
  bool Anomaly = false;  // the relay enrolled from another address than the host reports from
};
// facts: the row's stored facts decoded (empty when they do not decode).
RelayHostState deriveRelayHostState(const std::optional<store::DevTermRelay>& relay, base::Time now,
                                    const store::DevTermRelayHost& row, const protocol::TermRelayHostFacts& facts);

// The adoption of the row is driven by the in-place writes only.
bool relayHostAdoptLocked(const store::DevTermRelayHost& row);
// The refusal of the generic switch, confirmation and retry on such a row.
base::Error errRelayAdoptLocked(std::string_view relayID);

}  // namespace coordsvc
