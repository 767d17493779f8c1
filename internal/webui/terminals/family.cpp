// The terminal family's assembly: its routes, named templates, the slots it
// sets on a new server and its pages by handler name.
#include "internal/webui/terminals/family.h"

#include <memory>

#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/devterm_renew.h"
#include "internal/webui/terminals/shares_devterm.h"
#include "internal/webui/terminals/slot_notes.h"
#include "internal/webui/terminals/terminal_edge.h"
#include "internal/webui/terminals/terminal_proxy.h"
#include "internal/webui/terminals/terminals.h"
#include "internal/webui/terminals/templates/devterm.h"
#include "internal/webui/terminals/templates/devterm_launch.h"
#include "internal/webui/terminals/templates/terminal_handoff.h"
#include "internal/webui/terminals/templates/terminals.h"

namespace webui {

// Plugs the terminal pages into a server through four functions: the routes, the templates, the
// slots on the server object and a lookup from handler name to handler. The parts are joined by
// strings. A route names its handler, the lookup resolves such names, and a handler renders a
// template under the name it was registered with, so a rename has to be made on both sides. The
// slots work the other way round: the rest of the server calls through them into this family, for
// example for the renew gate or the shares page.
std::vector<routeSpec> terminalsRoutes(server& s) {
  // Most pages need terminal.use@self; changing presets or themes needs terminal.config@self and
  // the device entry a server-wide right. The renew preflight is public because browsers send an
  // OPTIONS preflight without cookies, so a capability check would refuse it. The two routes
  // marked writeBody::json take a JSON body, where the other POST routes keep the default body
  // kind.
  return {
      // Server terminals
      {"GET /ui/admin/terminals", cap("terminal.use@self"), terminalPage(s, "getTerminals")},
      {"GET /ui/admin/terminals/body", cap("terminal.use@self"), terminalPage(s, "getTerminalsBody")},
      {"GET /ui/admin/terminals/row", cap("terminal.use@self"), terminalPage(s, "getTerminalRow")},
      {"POST /ui/admin/terminals/settings", cap("terminal.use@self"), terminalPage(s, "postTerminalsSettings")},
      {"POST /ui/admin/terminals/kill", cap("terminal.use@self"), terminalPage(s, "postTerminalsKill")},
      {"POST /ui/admin/terminals/kill-host", cap("terminal.use@self"), terminalPage(s, "postTerminalsKillHost")},
      {"POST /ui/admin/terminals/reap-idle", cap("terminal.use@self"), terminalPage(s, "postTerminalsReapIdle")},
      {"POST /ui/admin/terminals/preset", cap("terminal.config@self"), terminalPage(s, "postTerminalPreset")},
      {"POST /ui/admin/terminals/device-host", cap("terminal.use@self"), terminalPage(s, "postTerminalDeviceHost")},
      {"POST /ui/admin/terminals/device-entry", cap("server.settings@global"), terminalPage(s, "postTerminalDeviceEntry")},
      {"POST /ui/admin/terminals/slot-note", cap("terminal.use@self"), terminalPage(s, "postTerminalSlotNote")},
      {"POST /ui/admin/terminals/theme", cap("terminal.config@self"), terminalPage(s, "postAdminTerminalsTheme")},
      {"POST /ui/account/terminal-theme", cap("terminal.config@self"), terminalPage(s, "postMemberTerminalTheme")},
      {"POST /ui/account/terminal-preset/{deviceId}", cap("terminal.config@self"), terminalPage(s, "postMemberTerminalPreset")},
      {"GET /ui/admin/terminal/", signedIn(), terminalPage(s, "proxyTerminal")},
      {"GET /ui/admin/terminal-edge/", signedIn(), terminalPage(s, "getTerminalEdge")},
      // Device terminals
      {"GET /ui/admin/devterm", cap("terminal.use@self"), terminalPage(s, "getDevTerm")},
      {"GET /ui/admin/devterm/body", cap("terminal.use@self"), terminalPage(s, "getDevTermBody")},
      {"POST /ui/admin/devterm/relay", cap("terminal.use@self"), terminalPage(s, "postDevTermRelay")},
      {"POST /ui/admin/devterm/user", cap("terminal.use@self"), terminalPage(s, "postDevTermUser")},
      {"POST /ui/admin/devterm/end", cap("terminal.use@self"), terminalPage(s, "postDevTermEnd")},
      {"POST /ui/admin/devterm/end-shared", cap("terminal.use@self"), terminalPage(s, "postDevTermEndShared")},
      {"POST /ui/admin/devterm/remark", cap("terminal.use@self"), terminalPage(s, "postDevTermRemark")},
      {"GET /ui/admin/devterm/launch/{dev}/{slot}", cap("terminal.use@self"), terminalPage(s, "getDevTermLaunch")},
      {"POST /ui/admin/devterm/open", cap("terminal.use@self"), terminalPage(s, "postDevTermOpen"), writeBody::json},
      {"OPTIONS /ui/admin/devterm/renew", pub(), terminalPage(s, "optionsDevTermRenew")},
      {"POST /ui/admin/devterm/renew", capJSON("terminal.use@self"), terminalPage(s, "postDevTermRenew"), writeBody::json},
  };
}

// The names are what handlers pass to render: renderDevTermRow asks for "devterm_row", for
// instance. Page, body and row are registered separately, so that a handler can answer with just a
// fragment of the page.
void terminalsTemplates(html::Registry& r) {
  r.Add("terminal_handoff", &templates::terminalHandoff);
  r.Add("devterm", &templates::devterm);
  r.Add("devterm_body", &templates::devterm_body);
  r.Add("devterm_row", &templates::devterm_row);
  r.Add("devterm_launch", &templates::devterm_launch);
  r.Add("terminals", &templates::terminals);
  r.Add("terminals_body", &templates::terminals_body);
  r.Add("terminals_global", &templates::terminals_global);
  r.Add("terminals_account_group", &templates::terminals_account_group);
  r.Add("terminals_device_row", &templates::terminals_device_row);
  r.Add("terminals_device_slots", &templates::terminals_device_slots);
  r.Add("terminals_allhost_head", &templates::terminals_allhost_head);
  r.Add("terminals_allhost_groups", &templates::terminals_allhost_groups);
  r.Add("terminals_allhost_note", &templates::terminals_allhost_note);
  r.Add("terminals_allhost_note_oob", &templates::terminals_allhost_note_oob);
  r.Add("terminals_allhost_note_body", &templates::terminals_allhost_note_body);
}

// Fills the slots from the server's dependencies, so those must be set before this runs. It also
// takes a weak pointer to the server, which requires a server that is already owned by a
// shared_ptr.
void terminalsInstall(server& s) {
  // The server outlives its tunnels' sweep (the registry is its last member).
  s.tunnels = std::make_unique<terminalTunnels>(
      s.deps.TerminalTunnels, [srv = &s](const terminalTunnelGrant& g) { return terminalTunnelRecheck(*srv, g); });
  s.terminalProxy = newLocalTerminalProxy(s.deps.TerminalUpstream);
  // The forwarder is created for a server that is not writable and has both a box id and a forward
  // URL. If one of the three conditions fails, the slot is left as it was, so code that uses it
  // has to allow for an empty pointer.
  if (!s.deps.Writable && !s.deps.BoxID.empty() && !s.deps.NoteForwardURL.empty())
    s.noteForwarder = std::make_shared<const slotNoteForwarder>(s.deps.BoxID, s.deps.NoteForwardURL, s.deps.Tokens);
  s.shareDevTerm = newShareDevTermProvider();
  // The server itself stores this function, so holding a shared_ptr in it would form a cycle and
  // keep the server alive for good. The weak pointer is locked when a handler is wrapped; the
  // wrapped handler then holds a strong reference of its own.
  s.devtermRenewGate = [w = s.weak_from_this()](httpd::Handler next) -> httpd::Handler {
    auto self = w.lock();
    return self ? devtermRenewGate(*self, std::move(next)) : next;
  };
}

// Tries the two directly named pages, then the server terminals, then the device terminals. An
// empty handler from terminalsPageHandler means the name is not one of its own, so the lookup goes
// on; the device-terminal lookup comes last and its result, empty or not, is final.
httpd::Handler terminalsPages(server& s, std::string_view name) {
  if (name == "proxyTerminal") return pageOf(s, proxyTerminal);
  if (name == "getTerminalEdge") return pageOf(s, getTerminalEdge);
  if (auto h = terminalsPageHandler(s, name)) return h;
  return devtermPageHandler(s, name);
}

}  // namespace webui
