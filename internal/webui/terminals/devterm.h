// The device-terminal page: the devices on which the signed-in person may
// open a shell through a relay, one row per device with five slots. The
// read model (Query's DeviceTerminals) decides every access; this file turns
// its rows into the page's rows and texts. The relay and shell-user cells
// and the sharing texts of a row are built in devterm_cells.cpp. The
// handlers are free functions of the console server; the device-terminal
// route family installs them by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/httpd/httpd.h"
#include "internal/webui/terminals/templates/devterm.h"

namespace webui {

class server;

// The user list a device reports is cut at this many names.
inline constexpr int kDevTermEligibleMax = 32;

// ---- the page (devterm.cpp)

// The signed-in subject's view; the snapshot's value.
base::Result<coordsvc::DeviceTerminalsView> devtermView(server& s, httpd::Request& r);
templates::devtermRowView devtermRowViewOf(const coordsvc::DeviceTerminalsView& v,
                                           const coordsvc::DeviceTerminalRow& row, const html::Secret& csrf,
                                           base::Time now);
// The first row, own or guest, of that device; nullptr when none.
const coordsvc::DeviceTerminalRow* devtermFindRow(const coordsvc::DeviceTerminalsView& v, std::string_view deviceID);
base::Result<templates::devtermPageData> devtermPageData(server& s, httpd::Request& r, baseData frame);
// "devterm" or "devterm_body"; 404 while the page is hidden.
void renderDevTermPage(server& s, httpd::Request& r, httpd::Response& w, std::string_view name);

// Texts of a row.
std::string devtermCategoryText(std::string_view category);
std::string devtermUnsupportedText(std::string_view reason);
// Why a row cannot be opened (empty for an openable row).
std::string devtermNotOpenableText(const coordsvc::DeviceTerminalRow& row);
std::string devtermResetText(const coordsvc::DeviceTerminalRow& row);
std::string devtermSlotText(std::string_view state, std::int64_t idleSec);
// "01-02 15:04" in the server's local time zone.
std::string devtermTimeText(const base::Time& t);
// The visible slots: all five while the state is unknown, else the live or
// remarked ones and the lowest other one (remarked, then live, then free).
std::vector<templates::devtermSlotView> devtermVisibleSlots(const std::vector<templates::devtermSlotView>& slots,
                                                           bool unknown);
// The warning lines of an own row.
std::vector<std::string> devtermNoticesOf(const coordsvc::DeviceTerminalRow& row,
                                          const coordsvc::DevTermRelayOption* defaultRelay, bool relayEditHost,
                                          bool anyRelay);

void getDevTerm(server& s, httpd::Request& r, httpd::Response& w);
void getDevTermBody(server& s, httpd::Request& r, httpd::Response& w);

// The handler of the device-terminal route family by its name; empty for a
// name the family does not have.
httpd::Handler devtermPageHandler(server& s, std::string_view name);

// ---- the relay, user and sharing cells (devterm_cells.cpp)

std::string devtermEmailText(std::string_view email);
std::string devtermNoUserText(std::string_view reason);
std::string devtermBoundTo(std::string_view user, const coordsvc::DeviceTerminalRow& row);
std::vector<templates::devtermUserOption> devtermUserOptionsOf(const coordsvc::DeviceTerminalRow& row);
std::vector<templates::devtermUserRowView> devtermUserRowsOf(const std::vector<templates::devtermSlotView>& visible,
                                                             std::string_view noUserText, bool unknown,
                                                             const coordsvc::DeviceTerminalRow& row);
std::vector<templates::devtermRelayOption> devtermSlotRelayOptionsOf(const coordsvc::DeviceTerminalsView& v,
                                                                     const coordsvc::DevTermSlot& slot);
std::vector<templates::devtermRelayOption> devtermDefRelayOptionsOf(
    const std::vector<coordsvc::DevTermRelayOption>& relays, std::string_view choice);
std::vector<templates::devtermRelayRowView> devtermRelayRowsOf(
    const coordsvc::DeviceTerminalsView& v, const coordsvc::DeviceTerminalRow& row,
    const std::vector<templates::devtermSlotView>& visible, bool unknown);
std::string devtermSharedFromText(base::Time now, const coordsvc::DeviceTerminalRow& row);
std::string devtermGranteeReasonText(const coordsvc::DeviceTerminalRow& row);
// The shared-out lines of an own row and its stale-data line.
std::pair<std::vector<templates::devtermSharedView>, std::string> devtermSharedViewsOf(
    const coordsvc::DeviceTerminalRow& row);
// The distinct users of the bound shared-out entries, joined by "、".
std::string devtermSharedUsers(const coordsvc::DeviceTerminalRow& row);
std::vector<std::string> devtermResidueTexts(const std::vector<coordsvc::DevTermResidue>& residues);

// The remaining validity of a grant: "剩 N 天" from 48 hours, "剩 N 小时"
// from one hour, "剩不到 1 小时" below (and when past).
std::string shareDTRemainText(base::Time end, base::Time now);

}  // namespace webui
