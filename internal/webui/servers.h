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

// ---- the page

// The number of host addresses of an IPv4 range (an IPv4-mapped one
// counts): 2^h - 2 for 2 to 30 host bits, else 0; 0 for anything that is
// no such range.
std::int64_t cidrHostCapacity(std::string_view cidr);
// "未知" for a zero start; "59s", "45m", "1h1m", "1d1h".
std::string uptimeStr(base::Time start, base::Time now);
// "采集中…" before the first snapshot, else its age: "7s 前".
std::string generatedAtStr(const serverSnapshot* snap, base::Time now);
// Whether the URL's host is "localhost" or a loopback address literal.
bool isLoopbackURL(std::string_view url);
// The time in the server's local zone by the strftime format.
std::string localTimeText(const base::Time& t, const char* format);

// The page's view for the signed-in caller; Fail only without the frame.
base::Result<templates::serversView> serversData(server& s, httpd::Request& r);
// The answer of GET /ui/admin/servers/body and of every successful write
// on the page.
void renderServersBody(server& s, httpd::Request& r, httpd::Response& w);
void getServers(server& s, httpd::Request& r, httpd::Response& w);
void getServersBody(server& s, httpd::Request& r, httpd::Response& w);
void postServersSettings(server& s, httpd::Request& r, httpd::Response& w);
void postServersDownloadLimits(server& s, httpd::Request& r, httpd::Response& w);
void postServersCoordServers(server& s, httpd::Request& r, httpd::Response& w);

// The handler of the servers route family by its name; empty for a name
// not built yet.
httpd::Handler serversPageHandler(server& s, std::string_view name);

}  // namespace webui
