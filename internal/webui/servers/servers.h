// The servers page: the coordinator box itself and the traffic relays it
// probes, its run-time setting forms, the backups card and the
// device-proof card. The handlers are free functions of the console
// server; the servers route family installs them by name.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/httpd/httpd.h"
#include "internal/relayentries/relayentries.h"
#include "internal/store/termgw_hosts.h"
#include "internal/webui/frame/bound_settings.h"
#include "internal/webui/servers/templates/servers.h"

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

// ---- terminal gateway hosts and relay entries

// Holds a lock from construction and lets it go exactly once: at the first
// release() (called before an answer is written) or at the end of the
// scope, a throw included.
template <typename Lockable>
class releaseOnce {
 public:
  explicit releaseOnce(Lockable& m) : m_(&m) { m.lock(); }
  ~releaseOnce() { release(); }
  releaseOnce(const releaseOnce&) = delete;
  releaseOnce& operator=(const releaseOnce&) = delete;
  void release() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }

 private:
  Lockable* m_;
};

// Whether the host (one trailing "." dropped, lower-cased) is one of the
// suffixes or lies below one; no suffix accepts nothing.
bool allowedEdgeHost(std::string_view host, const std::vector<std::string>& suffixes);
// A host's public entry: empty, or a root https URL of an allowed front
// door host.
base::Result<void> validatePublicEntry(std::string_view url, const std::vector<std::string>& suffixes);
// A relay entry: "https://<allowed front door host>/relay/<target label>".
base::Result<void> validateRelayEntryURL(std::string_view url, const std::vector<std::string>& suffixes);
// A whole relay-entry list against the registered hosts: fields present,
// both ends registered, the URL a valid relay entry and no host's public
// entry. The first failing entry decides.
base::Result<void> validateRelayEntries(const std::vector<relayentries::Entry>& entries,
                                        const std::vector<coordsvc::TermgwHost>& hosts,
                                        const std::vector<std::string>& suffixes);

// What a host edit is checked against besides its own fields.
struct termgwHostEditContext {
  std::string PublicEntry;  // posted, trimmed ("" when absent)
  std::string EdgeLabel;    // posted, trimmed ("" when absent)
  bool EdgeLabelPresent = false;
  std::string BoxID;
  std::set<std::string, std::less<>> NotePeerBoxIDs;
  bool StoredHasSecret = false;
  std::vector<coordsvc::TermgwHost> Hosts;
  std::vector<relayentries::Entry> Entries;
  std::string StoredPublicEntry;
  std::string StoredEdgeLabel;
  std::vector<std::string> EdgeHostSuffixes;
};
base::Result<void> checkPublicEntryFree(std::string_view hostID, std::string_view publicEntry,
                                        const std::vector<coordsvc::TermgwHost>& hosts,
                                        const std::vector<relayentries::Entry>& entries,
                                        std::string_view storedPublicEntry);
base::Result<void> checkEdgeLabelFree(std::string_view hostID, std::string_view label,
                                      const std::vector<coordsvc::TermgwHost>& hosts);
base::Result<void> checkEdgeLabelMutable(std::string_view hostID, bool labelPresent, std::string_view label,
                                         const std::vector<relayentries::Entry>& entries,
                                         std::string_view storedLabel);
// The checks of a host save in their order; the first failure's text.
base::Result<void> validateTermgwHostEdit(std::string_view hostID, std::string_view name, std::string_view url,
                                          std::string_view secret, const termgwHostEditContext& c);

// The service view of stored host rows (no sealed secret, only whether one
// is stored).
std::vector<coordsvc::TermgwHost> termgwHostViews(const std::vector<store::TermgwHost>& rows);

// The matrix of every ordered pair of labelled hosts (target rows, relay
// columns, in host order), opened where an entry exists, each off-diagonal
// cell with its derived entry URL ("" where the derivation refuses).
std::pair<std::vector<templates::relayAxisHost>, std::vector<templates::relayMatrixRow>> buildRelayMatrix(
    const std::vector<coordsvc::TermgwHost>& hosts, const std::vector<relayentries::Entry>& entries,
    std::string_view suffix);

void postServersTermgwHostSave(server& s, httpd::Request& r, httpd::Response& w);
void postServersTermgwHostDelete(server& s, httpd::Request& r, httpd::Response& w);
void postServersRelayEntries(server& s, httpd::Request& r, httpd::Response& w);
void postServersRelaySwitch(server& s, httpd::Request& r, httpd::Response& w);

// The stored host rows as the writes read them (twice for the matrix).
using termgwHostReader = std::function<base::Result<std::vector<store::TermgwHost>>(const base::Context&)>;
termgwHostReader storeHostReader(server& s);
// The matrix save over the given reader of the host table.
void saveRelayMatrix(server& s, httpd::Request& r, httpd::Response& w, const termgwHostReader& readHosts);

// The handler of the servers route family by its name; empty for a name
// the family does not have.
httpd::Handler serversPageHandler(server& s, std::string_view name);

}  // namespace webui
