// The views of the console's terminals and servers pages (Query's
// Terminals* methods and Servers, query_terminals.cpp); the account picker
// uses query_frame.h's AccountRef.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

struct TerminalsAccountGroupView {
  std::string Email;  // "" when the account cannot be read
  std::vector<protocol::Device> Devices;
};

struct TerminalsBoundDevice {
  std::string ID;
  std::string VirtualIP;
};

// A terminal gateway host as the pages see it: never the sealed secrets,
// only whether one is present.
struct TermgwHost {
  std::string HostID;
  std::string Name;
  std::string URL;
  bool HasSecret = false;
  std::string PublicEntry;
  std::string EdgeLabel;
  base::Time UpdatedAt;
};

struct ServersView {
  std::vector<TermgwHost> TermgwHosts;
  std::optional<base::Error> TermgwHostsErr;  // the host list's failure; the page still renders
  std::map<std::string, std::int64_t> RelayUsage;  // relay region → devices using it
};

}  // namespace coordsvc
