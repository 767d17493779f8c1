// The console's control vocabulary: the control actions with the act each
// belongs to and the parameters each carries, the refusals of actions that
// belong to other pages, the retired switches, the outcome answer of a
// dispatch and the notices of a control click that sent nothing. The
// operations, exit-node and routes pages reuse these pieces. Last, the
// dispatch to the control service and the devices page's control handlers
// (control.cpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/coordsvc/fleet/control.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/webui/frame/authz.h"

namespace webui {

// The agent version from which the console controls a device remotely,
// and the one from which three switches are always on.
inline constexpr std::string_view kRemoteControlFloor = "v1.44.0";
inline constexpr std::string_view kRetiredSwitchVersion = "v2.31.0";

// The first value of key in the request's write form (body, then query).
// A write reaches its handler only with a form that parsed
// (requireWriteForm); for a read whose query does not parse it is empty.
std::string formValue(httpd::Request& r, std::string_view key);

// The request says it comes from htmx ("HX-Request: true").
bool hxRequest(const httpd::Request& r);
// The request's "deviceIds" in order, empty ones and repeats dropped.
std::vector<std::string> formDeviceIDs(httpd::Request& r);
// vpn_down, trigger_upgrade, and set_relay_only switching on (on is the
// request's "on") need the caller's explicit confirmation.
bool controlNeedsConfirmation(std::string_view action, std::string_view on);

// The capability act of a control action ("device.control",
// "device.longlived", "device.exit_node", "device.routes"); empty for a
// name that is not a control action.
std::string_view controlActionAct(std::string_view action);
// "set_multi_relay", "set_link_stability" and "set_quality_reroute".
bool isRetiredSwitch(std::string_view action);

// Passes (true) only actions of the act "device.control"; otherwise writes
// the 400 that names the page the action belongs to.
bool requireDeviceControlAct(httpd::Response& w, std::string_view action);
// The JSON parameters of the action from the request's "on" or "mode";
// on a bad action or value the 400 is written and nothing is returned.
std::optional<std::string> controlParams(httpd::Response& w, std::string_view action, httpd::Request& r);

// For a retired switch, the ids whose authorised device runs at least
// v2.31.0 (kRetiredSwitchVersion) become outcomes named result; the others stay to
// be sent, in order. Any other action keeps every id.
std::pair<std::vector<std::string>, std::vector<coordsvc::Outcome>> retiredSwitchPartition(
    std::string_view action, const std::vector<std::string>& ids,
    const std::map<std::string, authorizedDevice>& devices, std::string_view result);

// {"outcomes": [...]} (null for none) as JSON to a request with
// "HX-Request: true", else a 303 to redirect.
void respondOutcomes(httpd::Response& w, httpd::Request& r, std::string_view redirect,
                     const std::vector<coordsvc::Outcome>& outcomes);

// HX-Trigger of a control click: the page event, with the warn notice of
// the first outcome that sent nothing (failed, busy, paused, offline,
// disabled, unsupported) when there is one.
void writeControlTrigger(httpd::Response& w, std::string_view event, const std::vector<coordsvc::Outcome>& outcomes);
// HX-Trigger with the notice of a one-click upgrade of the named device.
void writeUpgradeTrigger(httpd::Response& w, std::string_view name, std::string_view result);

class server;

// Hands the request to the control service (every device "failed" when the
// service refuses it whole).
std::vector<coordsvc::Outcome> enqueueControlForDevices(server& s, httpd::Request& r, std::string_view action,
                                                        std::string_view params, bool onlineOnly,
                                                        const std::vector<std::string>& deviceIDs,
                                                        std::string_view baselineMinVersion,
                                                        std::string_view upgradeTarget);
// A deduplicated "get_state" request ("ctlreq_" ids, a status row only
// with record) for an agent at the remote-control floor or later;
// nothing otherwise. Unreported: the page sees the readback or not.
void enqueueStateReadback(server& s, httpd::Request& r, const protocol::Device& d, bool record = false);

// One control action for one device (an htmx one-click upgrade answers
// with its re-drawn row or card), a state refresh of one device, and one
// action for the ticked devices.
void postControl(server& s, httpd::Request& r, httpd::Response& w);
void getState(server& s, httpd::Request& r, httpd::Response& w);
void postBulkControl(server& s, httpd::Request& r, httpd::Response& w);

}  // namespace webui
