// The servers page: the coordinator box itself and the traffic relays it
// probes, its run-time setting forms, the backups card and the
// device-proof card. The handlers are free functions of the console
// server; the servers route family installs them by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/templates/servers.h"

namespace webui {

class server;
struct serverSnapshot;

// ---- backups

// Below 1024 "512B", else one decimal and the unit: "1.5KB", and 1048575
// gives "1.0MB", never "1024.0KB".
std::string humanBytes(std::int64_t n);
// The backup groups of the executable directory (coord and relay
// executables; none when exeDir is empty) and of the release directory's
// siblings (none when releaseDir is empty), each newest first.
std::vector<templates::backupGroup> collectLocalBackups(const std::string& exeDir, const std::string& releaseDir);
// collectLocalBackups of the running executable's directory and the
// console's release directory.
std::vector<templates::backupGroup> localBackups(const server& s);

// ---- device proof

// The card's data; Fail only when the read model cannot be asked.
base::Result<templates::deviceProofCard> deviceProofData(server& s, httpd::Request& r);
void getServersDeviceProof(server& s, httpd::Request& r, httpd::Response& w);
void postServersDeviceProof(server& s, httpd::Request& r, httpd::Response& w);

// The handler of the servers route family by its name; empty for a name
// not built yet.
httpd::Handler serversPageHandler(server& s, std::string_view name);

}  // namespace webui
