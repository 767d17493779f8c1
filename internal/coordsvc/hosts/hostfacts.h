// Checks of the facts a managed host reports. The facts are untrusted:
// every field the coordinator relies on is matched against fixed limits,
// sets and patterns (RE2, compiled once at start) before it is stored,
// shown or used, and stored facts are checked again when read back. Each
// check answers yes or no, never which field failed.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/termhost.h"
#include "internal/store/termgw_host_adopt.h"

namespace coordsvc {

// The managed pieces of a terminal-gateway host and of a relay host.
const std::set<std::string, std::less<>>& ttydPieces();
const std::set<std::string, std::less<>>& relayPieces();

// expectedName "" accepts any piece name.
bool validTermHostFile(const protocol::TermHostFile& f, std::string_view expectedName);
bool validTermHostUnitState(const protocol::TermHostUnitState& u);
bool validTermHostProgress(const protocol::TermHostProgress& p);
bool validTermHostEnvKeys(const std::vector<std::string>& keys);
bool validTermHostRendered(const std::map<std::string, std::string>& rendered,
                           const std::set<std::string, std::less<>>& allowed);
// "ip:port" or "[ipv6]:port" with an address (no name) and a port 1–65535.
bool validIPPort(std::string_view text);
bool validTermHostBackups(const std::vector<protocol::TermgwTtydBackup>& backups);
bool validTermHostCaps(const std::vector<std::string>& caps);
bool validTtydFacts(const std::optional<protocol::TermgwTtydFacts>& t);
bool validAdoptFacts(const std::optional<protocol::TermRelayAdoptFacts>& a);

// Removes invalid or oversized adoption facts and clears a coordinator
// route, CA source or front-door drift detail outside its set or limits.
void sanitizeTermHostFacts(protocol::TermRelayHostFacts& f);

// The stored form of valid ttyd facts (our own encoding, at most 6144
// bytes); none for invalid or oversized facts.
std::optional<store::TermgwHostAdoptReportRow> ttydReportRow(const std::optional<protocol::TermgwTtydFacts>& t);
// Stored ttyd facts read back; none unless they still pass the checks.
std::optional<protocol::TermgwTtydFacts> decodeTtydFacts(std::string_view text);

}  // namespace coordsvc
