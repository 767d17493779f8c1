// The terminals page: per account the devices whose server terminals the
// viewer may open, five slots each, the single device row that every row
// write answers with, the shared-in group and the global block's data.
// The handlers and builders are free functions of the console server;
// the server-terminal route family installs the handlers by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/termproto/termproto.h"
#include "internal/webterm/registry.h"
#include "internal/webui/terminals/templates/terminals.h"
#include "internal/webui/terminals/terminal_proxy.h"

namespace webui {

class server;

inline constexpr int kTerminalSlotCount = 5;
inline constexpr std::string_view kSharedInGroupID = "shared-in";

// Sessions by name; absent: the state is unknown (no manager, a failed
// listing, an unreachable host).
using sessionMap = std::optional<std::map<std::string, termproto::Session>>;

// What one page render shares between its groups: every gateway host's
// listing, asked at most once, and each account's theme and font as enter
// URL parameters, read at most once.
struct terminalsRenderCache {
  remoteSessionsCache remote;
  std::map<std::string, base::Values, std::less<>> themeFont;
};

// ---- view-model rules

// Below 60 (negative included) "<1m", then whole minutes "59m", whole
// hours "23h" and from 86400 whole days "1d".
std::string webtermIdleText(std::int64_t seconds);
// "3.7" of "10.168.3.7"; a text without two parts unchanged.
std::string lastTwoOctets(std::string_view ip);
// Without the characters below U+0020 and from U+007F to U+009F.
std::string stripTitleControl(std::string_view s);
// Stripped, trimmed, cut to 120 bytes on a character boundary; "terminal"
// when nothing is left.
std::string sanitizeTitleLabel(std::string_view s);
// "3.7#2.web01".
std::string terminalTitleLabel(std::string_view name, std::string_view ip, int slot);
// From the note when it cleans to something ("3.7build", "3.7#42"), else
// terminalTitleLabel.
std::string terminalSlotTabTitle(std::string_view note, std::string_view name, std::string_view ip, int slot);

// One option per host of the set, by host id.
std::vector<templates::hostOption> buildDeviceHostOptions(const webterm::HostSet& set);
// The relay-entry candidates of the row host (labelled hosts other than
// the row host and "coord", by id), then the stored entry when it is none
// of them: unlabeled when it is a host of the set, else stale.
std::vector<templates::entryOption> buildDeviceEntryOptions(const webterm::HostSet& set, std::string_view rowHost,
                                                            std::string_view storedEntry);
// The five session names of a device's slots, slot 1 first.
std::vector<std::string> deviceSlotSessionNames(const protocol::Device& d);
// How many of the device's five sessions the map holds (0 when absent).
int openSessionCount(const protocol::Device& d, const sessionMap& m);
// Stable: more open sessions first, then IPv4 addresses in numeric order
// before anything else. Gives the order as indexes into devices.
std::vector<std::size_t> terminalRowOrder(const std::vector<protocol::Device>& devices,
                                          const std::vector<int>& openCounts);

// ---- the page's data

// The local session manager's listing of the account as a map; absent
// without a manager or on a failed listing.
sessionMap localSessionMap(server& s, httpd::Request& r, std::string_view accountID);
// A gateway host's listing kept to the device's slots and the viewer's
// terminal user; sessions without an owner count unless sharedOut.
sessionMap remoteDeviceSessions(const std::vector<termproto::HostWebtermSession>& sessions,
                                const protocol::Device& d, std::string_view viewer, bool sharedOut);

base::Result<templates::terminalsView> terminalsData(server& s, httpd::Request& r, std::string_view viewer,
                                                     std::string filter);
base::Result<templates::terminalAccountGroup> buildTerminalAccountGroup(server& s, httpd::Request& r,
                                                                        std::string_view accountID,
                                                                        std::string_view viewerID,
                                                                        const html::Secret& csrf, std::string themeOK,
                                                                        std::string themeErr,
                                                                        terminalsRenderCache& cache);
std::vector<templates::terminalSlot> buildDeviceSlots(server& s, httpd::Request& r, std::string_view host,
                                                      std::string_view viewer, std::string_view preset,
                                                      const protocol::Device& d, const sessionMap& m, bool hasHosts,
                                                      bool edgeReady, bool viewerIsSelf, bool viaRelay,
                                                      terminalsRenderCache* cache = nullptr);
// The stored notes merged with this box's overlay of forwarded edits.
std::map<std::int64_t, std::string> deviceSlotNotes(server& s, httpd::Request& r, std::string_view host,
                                                    std::string_view deviceID, std::string_view viewer);
// (edge ready, via relay) of the device's entry on its host.
std::pair<bool, bool> edgeReadyFor(const webterm::HostSet& set, std::string_view host, std::string_view entry);
void populateGlobalBlock(server& s, httpd::Request& r, std::string_view viewer, templates::terminalsView& v);
base::Result<templates::terminalsView> terminalsGlobalData(server& s, httpd::Request& r, std::string_view viewer);
void renderTerminalsGlobalErr(server& s, httpd::Response& w, httpd::Request& r, std::string message);

// ---- one row, the shared-in group and the out-of-band answer

templates::terminalDeviceRow buildSingleTerminalRow(server& s, httpd::Request& r, std::string_view host,
                                                    std::string_view entry, std::string_view viewer,
                                                    const protocol::Device& d, std::string preset,
                                                    const html::Secret& csrf);
// buildSingleTerminalRow over the host set the caller took.
templates::terminalDeviceRow buildSingleTerminalRowOver(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                        std::string_view host, std::string_view entry,
                                                        std::string_view viewer, const protocol::Device& d,
                                                        std::string preset, const html::Secret& csrf);
templates::terminalDeviceRow buildSingleTerminalRowWithSessions(server& s, httpd::Request& r, std::string_view host,
                                                                std::string_view entry, std::string_view viewer,
                                                                const protocol::Device& d, std::string preset,
                                                                const html::Secret& csrf, const sessionMap& m);
templates::terminalDeviceRow buildSingleTerminalRowIn(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                      std::string_view host, std::string_view entry,
                                                      const sessionMap& m, std::string_view viewer,
                                                      const protocol::Device& d, std::string preset,
                                                      const html::Secret& csrf, terminalsRenderCache* cache = nullptr);
// "<table><tbody>" + the row out of band + "</tbody></table>" + the
// global block out of band, with HX-Reswap "none"; nothing is written
// when either fragment fails (false: the caller answers).
bool writeRowGlobalOOB(server& s, httpd::Response& w, httpd::Request& r, templates::terminalDeviceRow row,
                       templates::terminalsView global);
std::string sharedOwnerEmail(server& s, httpd::Request& r, bool sharedIn, std::string_view ownerAccountID);
std::optional<templates::terminalAccountGroup> buildSharedTerminalGroup(server& s, httpd::Request& r,
                                                                        std::string_view viewer,
                                                                        const html::Secret& csrf,
                                                                        terminalsRenderCache& cache);

// ---- routes

void getTerminals(server& s, httpd::Request& r, httpd::Response& w);
void getTerminalsBody(server& s, httpd::Request& r, httpd::Response& w);
void getTerminalRow(server& s, httpd::Request& r, httpd::Response& w);

// The row writes: a slot's note, the device's terminal host and its relay
// entry.
void postTerminalSlotNote(server& s, httpd::Request& r, httpd::Response& w);
void postTerminalDeviceHost(server& s, httpd::Request& r, httpd::Response& w);
void postTerminalDeviceEntry(server& s, httpd::Request& r, httpd::Response& w);

// The preference writes: the web-terminal limits, a device's preset (the
// page's row form and the member's own route) and an account's theme and
// font (the page's group form and the member's own route).
void postTerminalsSettings(server& s, httpd::Request& r, httpd::Response& w);
void postTerminalPreset(server& s, httpd::Request& r, httpd::Response& w);
void postMemberTerminalPreset(server& s, httpd::Request& r, httpd::Response& w);
void postAdminTerminalsTheme(server& s, httpd::Request& r, httpd::Response& w);
void postMemberTerminalTheme(server& s, httpd::Request& r, httpd::Response& w);

// Session kills: a device row's slot (or, without a device, one of the
// viewer's own sessions on this box), a row of the all-web-terminals block
// on this box or on a gateway host, and the viewer's detached sessions on
// this box.
void postTerminalsKill(server& s, httpd::Request& r, httpd::Response& w);
void postTerminalsKillHost(server& s, httpd::Request& r, httpd::Response& w);
void postTerminalsKillHostRemote(server& s, httpd::Request& r, httpd::Response& w, const std::string& host,
                                 const std::string& name, const std::string& owner);
void postTerminalsReapIdle(server& s, httpd::Request& r, httpd::Response& w);

// A device slot's kill: the device's slot sessions on the host afterwards
// (absent without a listing), whether the kill was carried out and, on a
// gateway host, whether the host was reached at all.
struct killResult {
  sessionMap sessions;
  bool killed = false;
  bool reached = false;
};
// On a gateway host the kill is always owner-scoped, with the account's
// terminal user; a name that is none of the device's slots is never sent.
killResult killDeviceSession(server& s, httpd::Request& r, std::string_view host, std::string_view account,
                             std::string_view name, const protocol::Device& d);
// The killed slot's note cleared; on a standby that may take note edits,
// marked deleted here and the deletion forwarded.
void deleteKilledSlotNote(server& s, httpd::Request& r, std::string_view host, std::string_view deviceID,
                          std::string_view accountID, int slot);

// What a theme form's save or reset answers.
struct themeFormResult {
  std::string message;
  int status = 200;
  bool ok = false;
};
// The theme form of both routes for the account: "op" "reset" deletes the
// theme and then the font; anything else saves the colours, and the font
// when the body carries a size or a family.
themeFormResult applyTerminalThemeForm(server& s, httpd::Request& r, std::string_view accountID);

// The handler of the server-terminal route family by its name; empty for
// a name the family does not have.
httpd::Handler terminalsPageHandler(server& s, std::string_view name);

}  // namespace webui
