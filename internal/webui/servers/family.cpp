// The servers family's route section, named templates and pages by name.
#include "internal/webui/servers/family.h"

#include "internal/webui/servers/servers.h"
#include "internal/webui/servers/servers_devterm.h"
#include "internal/webui/servers/templates/servers.h"
#include "internal/webui/servers/templates/servers_devterm.h"

namespace webui {

// Binds the servers page URLs to an access rule and a handler, and supplies the templates and
// handlers those bindings refer to by name. Each route names its handler as a string passed to
// terminalPage; serversPages turns such a string into a callable, trying the devterm lookup before
// the page lookup. Nothing ties the strings together at compile time, so a name changed in the
// table must change in the lookup too. The same holds for the template names, which the renderers
// pass as plain text.
std::vector<routeSpec> serversRoutes(server& s) {
  // Two access rules are in use here: most entries ask for the global server settings capability,
  // while those built with owner() use that rule instead. A new route has to choose one, because
  // the rule is a field of the entry and the page handlers in servers.cpp make no such check of
  // their own.
  return {
      {"GET /ui/admin/servers", cap("server.settings@global"), terminalPage(s, "getServers")},
      {"GET /ui/admin/servers/body", cap("server.settings@global"), terminalPage(s, "getServersBody")},
      {"POST /ui/admin/servers/settings", cap("server.settings@global"), terminalPage(s, "postServersSettings")},
      {"POST /ui/admin/servers/download-limits", cap("server.settings@global"), terminalPage(s, "postServersDownloadLimits")},
      {"POST /ui/admin/servers/coord-servers", cap("server.settings@global"), terminalPage(s, "postServersCoordServers")},
      {"POST /ui/admin/servers/termgw-hosts/save", cap("server.settings@global"), terminalPage(s, "postServersTermgwHostSave")},
      {"POST /ui/admin/servers/termgw-hosts/delete", cap("server.settings@global"), terminalPage(s, "postServersTermgwHostDelete")},
      {"POST /ui/admin/servers/relay-entries", cap("server.settings@global"), terminalPage(s, "postServersRelayEntries")},
      {"POST /ui/admin/servers/relay-switch", cap("server.settings@global"), terminalPage(s, "postServersRelaySwitch")},
      {"GET /ui/admin/servers/device-proof", cap("server.settings@global"), terminalPage(s, "getServersDeviceProof")},
      {"POST /ui/admin/servers/device-proof", cap("server.settings@global"), terminalPage(s, "postServersDeviceProof")},
      {"GET /ui/admin/servers/devterm", cap("server.settings@global"), terminalPage(s, "getServersDevTerm")},
      {"POST /ui/admin/servers/devterm-mode", cap("server.settings@global"), terminalPage(s, "postServersDevTermMode")},
      {"POST /ui/admin/servers/devterm-idle-reclaim", cap("server.settings@global"), terminalPage(s, "postServersDevTermIdle")},
      {"POST /ui/admin/servers/devterm-owner-self", owner(), terminalPage(s, "postServersDevTermOwnerSelf")},
      {"POST /ui/admin/servers/devterm-managed-termgw", owner(), terminalPage(s, "postServersDevTermManagedTermgw")},
      {"POST /ui/admin/servers/devterm-relays/save", cap("server.settings@global"), terminalPage(s, "postServersDevTermRelaySave")},
      {"POST /ui/admin/servers/devterm-relays/disable", cap("server.settings@global"), terminalPage(s, "postServersDevTermRelayDisable")},
      {"POST /ui/admin/servers/devterm-relays/delete", cap("server.settings@global"), terminalPage(s, "postServersDevTermRelayDelete")},
      {"POST /ui/admin/servers/devterm-relays/join-token", cap("server.settings@global"), terminalPage(s, "postServersDevTermJoinToken")},
      {"POST /ui/admin/servers/devterm-relays/replace-default", cap("server.settings@global"), terminalPage(s, "postServersDevTermReplaceDefault")},
      {"POST /ui/admin/servers/devterm-key-rotate", cap("server.settings@global"), terminalPage(s, "postServersDevTermKeyRotate")},
      {"POST /ui/admin/servers/devterm-key-revoke", cap("server.settings@global"), terminalPage(s, "postServersDevTermKeyRevoke")},
      {"POST /ui/admin/servers/devterm-relay-hosts/set", owner(), terminalPage(s, "postServersDevTermRelayHostSet")},
      {"POST /ui/admin/servers/devterm-relay-hosts/confirm", owner(), terminalPage(s, "postServersDevTermRelayHostConfirm")},
      {"POST /ui/admin/servers/devterm-relay-hosts/retry", owner(), terminalPage(s, "postServersDevTermRelayHostRetry")},
      {"POST /ui/admin/servers/devterm-relay-hosts/adopt", owner(), terminalPage(s, "postServersDevTermRelayHostAdopt")},
      {"POST /ui/admin/servers/termgw-host-adopt", owner(), terminalPage(s, "postServersTermgwHostAdopt")},
  };
}

// Registers each template under the exact string a renderer asks for: getServers renders
// "servers", renderServersBody renders "servers_body", and the device-proof card renders
// "servers_device_proof". Renaming one here without its render call would break that answer at run
// time, not at build time.
void serversTemplates(html::Registry& r) {
  r.Add("servers", &templates::servers);
  r.Add("servers_body", &templates::servers_body);
  r.Add("servers_device_proof", &templates::servers_device_proof);
  r.Add("servers_devterm", &templates::servers_devterm);
  r.Add("servers_termgw_hosts", &templates::servers_termgw_hosts);
}

// The result is empty when neither lookup knows the name, so a caller has to test it before
// calling it.
httpd::Handler serversPages(server& s, std::string_view name) {
  // The devterm lookup wins if both know a name; an empty handler converts to false and lets the
  // search go on.
  if (auto h = serversDevTermHandler(s, name)) return h;
  return serversPageHandler(s, name);
}

}  // namespace webui
