// The reads behind the relay-host section of the servers page's
// device-terminal card (relayhost_table.cpp). Included only by the two
// files of that card.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/query/devterm_server.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/protocol/termrelay.h"

namespace coordsvc {

struct Query::relayHostTable {
  // The managed terminal-gateway build for an architecture under the pin.
  using artifactPick = std::function<std::optional<protocol::TermRelayArtifact>(std::string_view arch)>;

  // One row per relay host whose device exists and is attached, by label,
  // then device id.
  static base::Result<std::vector<DevTermRelayHostRow>> rows(Query& q, const base::Context& ctx,
                                                             store::sqliteStore& r,
                                                             const std::vector<store::DevTermRelay>& relays,
                                                             base::Time now);
  // The pin, the latest version offered and whether the pin lacks a build
  // some host needs.
  static base::Result<RelayTermgwView> termgwView(Query& q, const base::Context& ctx, store::sqliteStore& r,
                                                  const std::vector<store::DevTermRelayHost>& hosts);
  // Fills the row's adoption views, reconciler texts and Folded.
  static base::Result<void> termHostAdoptRow(Query& q, const base::Context& ctx, store::sqliteStore& r,
                                             const store::DevTermRelayHost& row, const protocol::Device& device,
                                             bool manual, const std::map<std::string, std::string>& names,
                                             DevTermRelayHostRow& out, const protocol::TermRelayHostFacts& facts,
                                             const ttydIndex& idx, const artifactPick& pick, base::Time now);
};

}  // namespace coordsvc
