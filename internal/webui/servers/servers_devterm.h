// The device-terminal card of the servers page: the global switch and its
// pilot lists, the owner's own terminal capability, the idle-reclaim time,
// the relay registry, the ticket signing keys and, for the console owner,
// the managed terminal-gateway version. The card decides nothing itself:
// it parses its fields strictly, calls one service operation and renders
// the whole card again from fresh data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/url.h"
#include "internal/coordsvc/devterm/devterm_relays.h"
#include "internal/coordsvc/query/devterm_server.h"
#include "internal/httpd/httpd.h"
#include "internal/rbac/rbac.h"
#include "internal/webui/servers/templates/servers_devterm.h"

namespace webui {

class server;

// Splits at commas and at every Unicode white-space character; empty
// pieces are dropped and nothing else is changed.
std::vector<std::string> devtermSplitList(std::string_view text);

// "2006-01-02 15:04" in the server's local time zone; "—" for a missing
// or zero time.
std::string devtermFmtTime(const std::optional<base::Time>& t);

// The labels of the stored states; an unknown state is shown as stored.
std::string devtermRelayStateText(std::string_view state);
std::string devtermKeyStateText(std::string_view state);

// The display line of the managed terminal-gateway version.
std::string devtermManagedTermgwText(const coordsvc::RelayTermgwView& v);

// The form's "relay_id", "name" and "entry_origin", trimmed.
coordsvc::RelaySpec devtermRelaySpecFrom(const base::Values& form, bool isDefault);

// The posted body, or nullopt after answering 400 "bad form".
std::optional<base::Values> devtermBodyForm(httpd::Request& r, httpd::Response& w);

// ---- managed relay hosts (servers_devterm_hosts.cpp)

// A generation as the card's forms post it: a signed decimal 64-bit
// integer taking the whole text; nullopt otherwise.
std::optional<std::int64_t> devtermFormInt(std::string_view text);
// The store's version conflict reaching the console with no service error
// around it (the service words its own stale refusals).
bool devtermBareConflict(const base::Error& err);

std::string devtermRelayHostCategoryText(std::string_view category);
// The reason of a row; takenBy is the relay holding the entry.
std::string devtermRelayHostReasonText(std::string_view reason, std::string_view takenBy);
// What the host's reconciler reported, in words.
std::string devtermRelayHostReportedText(std::string_view code);
// The download marker as its progress; the detail when it does not parse.
std::string devtermRelayHostDownloadText(std::string_view code, std::string_view detail);
templates::devtermRelayHostView devtermRelayHostViewOf(const coordsvc::DevTermRelayHostRow& row);
void devtermFillRelayHosts(templates::devtermServerCard& c, const coordsvc::DevTermRelayHostsView& v);
base::Result<templates::devtermRelayHostConfirmView> devtermRelayHostConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID);
// A stale page 409, a bad origin 400 with the service's words, else the
// device-terminal failure answer.
void devtermRelayHostFail(httpd::Response& w, std::string_view what, const base::Error& err);

void postServersDevTermRelayHostSet(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermRelayHostConfirm(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermRelayHostRetry(server& s, httpd::Request& r, httpd::Response& w);

// ---- adoption and apply on managed hosts (servers_devterm_adopt.cpp)

// The badge class of an adoption category.
std::string devtermAdoptClass(std::string_view category);
base::Result<templates::devtermRelayAdoptConfirmView> devtermRelayAdoptConfirmData(server& s, httpd::Request& r,
                                                                                   std::string_view deviceID,
                                                                                   bool readopt);
base::Result<templates::devtermHostApplyConfirmView> devtermRelayApplyConfirmData(server& s, httpd::Request& r,
                                                                                  std::string_view deviceID,
                                                                                  bool reapply);
base::Result<templates::devtermTtydAdoptConfirmView> devtermTtydAdoptConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID,
                                                                                 bool readopt);
base::Result<templates::devtermHostApplyConfirmView> devtermTtydApplyConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID,
                                                                                 bool reapply);
// A store conflict reaching us unchanged is a 409 stale page; else the
// device-terminal failure answer (a relay host's through
// devtermRelayHostFail).
void devtermTtydAdoptFail(httpd::Response& w, std::string_view what, const base::Error& err);
void devtermHostApplyFail(httpd::Response& w, std::string_view what, const base::Error& err, bool relay);

void postServersDevTermRelayHostAdopt(server& s, httpd::Request& r, httpd::Response& w);
void postServersTermgwHostAdopt(server& s, httpd::Request& r, httpd::Response& w);

// At most one dialog or sheet the card answers with.
struct devtermCardSheet {
  std::optional<templates::devtermRelayHostConfirmView> Confirm;
  std::optional<templates::devtermRelayAdoptConfirmView> Adopt;
  std::optional<templates::devtermTtydAdoptConfirmView> Ttyd;
  std::optional<templates::devtermHostApplyConfirmView> Apply;
};

// The card of a given view: owner tells whether the viewer is the console
// owner; the sheet gets the card's CSRF token and read-only flag.
templates::devtermServerCard devtermServerCardOf(const coordsvc::DevTermServerView& v, html::Secret csrf,
                                                 bool readOnly, bool owner, std::string joinToken,
                                                 std::string joinTokenRelay, std::string flash,
                                                 devtermCardSheet sheet = {});
// The card for the request's subject, from fresh data, with the sheet
// when one is given.
base::Result<templates::devtermServerCard> devtermServerCardData(server& s, httpd::Request& r,
                                                                 std::string joinToken, std::string joinTokenRelay,
                                                                 std::string flash, devtermCardSheet sheet = {});
// The card rendered with 200; a failed build answers 500 "load failed".
void renderDevTermServerCard(server& s, httpd::Request& r, httpd::Response& w, std::string joinToken,
                             std::string joinTokenRelay, std::string flash, devtermCardSheet sheet = {});

// What one write of the card gives back: a join token it issued (and the
// relay it belongs to), and its error.
struct devtermWriteResult {
  std::string JoinToken;
  std::string JoinTokenRelay;
  std::optional<base::Error> Err;
};
using devtermWriteOp = std::function<devtermWriteResult(const base::Context&, const rbac::Subject&)>;

// Runs op; a side-effect error is logged and counts as success, another
// error is the device-terminal failure answer under what; on success the
// card is rendered with the join token and flash.
void devtermServerWrite(server& s, httpd::Request& r, httpd::Response& w, std::string_view what,
                        std::string_view flash, const devtermWriteOp& op);

void getServersDevTerm(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermMode(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermIdle(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermOwnerSelf(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermManagedTermgw(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermRelaySave(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermRelayDisable(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermRelayDelete(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermJoinToken(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermReplaceDefault(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermKeyRotate(server& s, httpd::Request& r, httpd::Response& w);
void postServersDevTermKeyRevoke(server& s, httpd::Request& r, httpd::Response& w);

// The card's handler by name; empty for another name.
httpd::Handler serversDevTermHandler(server& s, std::string_view name);

}  // namespace webui
