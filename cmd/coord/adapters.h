// Small pure helpers of the start-up assembly: host and URL derivations
// from the TLS settings, the relay metrics targets, the owner test, the
// region-name resolver, the registry load hint and opening the store
// according to the role.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/coord/dblock.h"
#include "internal/base/error.h"
#include "internal/protocol/devices.h"

namespace store {
class sqliteStore;
}

namespace coordcmd {

// Splits at ",", trims each part, keeps the non-empty parts in order.
std::vector<std::string> splitHosts(std::string_view list);

// "https://<first host>:<port of the TLS address>", "" when there is no
// port or no host.
std::string agentCoordURLFromTLS(std::string_view tlsAddr, std::string_view hosts);

// One "https://<host>:<port>" per host name of the list (addresses,
// "localhost" and repeats left out), in list order.
std::vector<std::string> fleetCoordURLsFromTLS(std::string_view tlsAddr, std::string_view hosts);

// The scheme and host (with port) of an http or https console URL; "" when
// it has none.
std::string downloadFetchBaseFromWebUIURL(std::string_view consoleURL);

// COORD_RELAY_METRICS: relay region id -> metrics URL. Empty text and JSON
// null give no targets; anything but an object of strings fails with
// "parse COORD_RELAY_METRICS: <cause>".
base::Result<std::map<std::string, std::string>> parseRelayMetricsTargets(std::string_view text);

// The relay-regions file: a JSON list of relay regions. Errors: "read
// --derp-regions-file: <cause>", "parse --derp-regions-file: <cause>".
base::Result<std::vector<protocol::DerpRegion>> loadDerpRegions(const std::string& path);

// The owner test: the configured e-mail and the given one compared after
// normalisation; always false without a configured e-mail.
std::function<bool(std::string_view)> makeIsOwnerEmail(std::string_view adminEmail);

// The fatal text of a terminal host registry that cannot load.
std::string registryLoadHint(const base::Error& err);

// A writable box requires an existing SQLite file, takes its lock
// (refused while another server or a maintenance command holds it) and
// opens it read-write; a read-only box opens it read-only and takes no
// lock.
struct coordStore {
  std::shared_ptr<store::sqliteStore> Store;
  std::shared_ptr<dbLock> Lock;  // held for as long as the server runs
};
base::Result<coordStore> openCoordStore(std::string_view dbPath, bool writable);

}  // namespace coordcmd
