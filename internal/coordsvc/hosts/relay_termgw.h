// The terminal-gateway build a managed relay host is given: the owner's
// pinned version (setting "devterm_relay_termgw_version") or else the
// latest one the release directory offers, for the host's architecture;
// and whether a version is available for every architecture in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_relay_hosts.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

inline constexpr std::string_view kRelayTermgwVersionSetting = "devterm_relay_termgw_version";

// The architectures of the hosts that are "on" (from their stored facts)
// for which version has no build, once each, in byte order. src may be
// null only when no host is "on" with a usable architecture.
std::vector<std::string> relayTermgwMissingArches(RelayArtifactSource* src, std::string_view version,
                                                  const std::vector<store::DevTermRelayHost>& hosts);
// "" is never unavailable; without a source or a loaded version any other
// version is.
bool relayTermgwUnavailable(RelayArtifactSource* src, std::string_view version,
                            const std::vector<store::DevTermRelayHost>& hosts);
// pinned/pinSet: the setting's value and whether it exists. None without a
// source, for an architecture outside "^[a-z0-9]{1,16}$", without a
// version or without a build; a pinned build allows a downgrade.
std::optional<protocol::TermRelayArtifact> relayTermgwPick(RelayArtifactSource* src, std::string_view pinned,
                                                           bool pinSet, std::string_view arch);

// Why version cannot be pinned ("bad_state": no artifact folder, no version
// loaded yet, or no build for an architecture of a host that is "on").
base::Result<void> relayTermgwAvailableIn(const base::Context& ctx, store::sqliteStore& st, RelayArtifactSource* src,
                                          std::string_view version);
// The build for a host of that architecture under the stored pin; the
// setting is read only with a source and a usable architecture.
base::Result<std::optional<protocol::TermRelayArtifact>> relayTermgwIn(const base::Context& ctx,
                                                                       store::sqliteStore& st,
                                                                       RelayArtifactSource* src, std::string_view arch);

}  // namespace coordsvc
