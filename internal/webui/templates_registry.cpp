/*
 * Binds the console's template names to the functions that write them, gathering the fragments of
 * several page families into one registry. registerAll makes one Add call per name and passes only
 * a function address, so nothing is rendered while it runs. Rendering code then asks for a
 * template by its string and supplies the view record, as renderDevTermPage does with "devterm"
 * and "devterm_body". Since the link is a plain string, a misspelt key still compiles.
 */
#include "internal/webui/frame/templates/templates.h"

#include "internal/webui/account/templates/account.h"
#include "internal/webui/devices/templates/devices.h"
#include "internal/webui/terminals/templates/devterm.h"
#include "internal/webui/terminals/templates/devterm_launch.h"
#include "internal/webui/network/templates/disconnects.h"
#include "internal/webui/network/templates/exitnodes.h"
#include "internal/webui/shares/templates/gateway.h"
#include "internal/webui/operations/templates/operations.h"
#include "internal/webui/servers/templates/servers.h"
#include "internal/webui/servers/templates/servers_devterm.h"
#include "internal/webui/shares/templates/shares.h"
#include "internal/webui/network/templates/subnet_routes.h"
#include "internal/webui/terminals/templates/terminal_handoff.h"
#include "internal/webui/terminals/templates/terminals.h"
#include "internal/webui/network/templates/topology.h"
#include "internal/webui/network/templates/vip.h"

namespace webui::templates {

// Key and function name are independent: "gateway_account_group" is written by
// gatewayAccountGroupCard and "terminal_handoff" by terminalHandoff. Renaming a function therefore
// needs no new key, but changing a key means changing the code that passes it. A new template
// needs its header included above, because the address is taken here.
void registerAll(html::Registry& r) {
  r.Add("login", &login);
  r.Add("gateway_home", &gatewayHome);
  r.Add("gateway", &gateway);
  r.Add("gateway_body", &gatewayBody);
  r.Add("gateway_account_group", &gatewayAccountGroupCard);
  r.Add("gateway_service_row", &gatewayServiceRowLine);
  r.Add("header", &header);
  r.Add("sidebar", &sidebar);
  r.Add("footer", &footer);
  r.Add("help", &help);
  r.Add("board", &board);
  r.Add("board_messages", &board_messages);
  r.Add("devices", &devices);
  r.Add("devices_fragment", &devices_fragment);
  r.Add("devices_count", &devices_count);
  r.Add("devices_chips", &devices_chips);
  r.Add("devices_table", &devices_table);
  r.Add("devices_row", &devices_row);
  r.Add("devices_card", &devices_card);
  r.Add("devices_menu", &devices_menu);
  r.Add("device_panel", &device_panel);
  r.Add("shared_no_routes_note", &shared_no_routes_note);
  r.Add("disconnects", &disconnects);
  r.Add("disconnects_body", &disconnects_body);
  r.Add("disconnect_detail", &disconnect_detail);
  r.Add("diag_rows", &diag_rows);
  r.Add("shares", &shares);
  r.Add("account", &account);
  r.Add("operations", &operations);
  r.Add("operations_table", &operations_table);
  r.Add("ops_row", &ops_row);
  r.Add("ops_mark", &ops_mark);
  r.Add("topology", &topology);
  r.Add("topology_body", &topology_body);
  // The cast names one exact signature, the one taking a topoGroup. An overloaded function has no
  // single address, so without a target type the compiler could not choose which topology_matrix
  // to pass.
  r.Add("topology_matrix", static_cast<void (*)(html::Builder&, const topoGroup&)>(&topology_matrix));
  r.Add("policies_section", &policies_section);
  r.Add("dial_override_section", &dial_override_section);
  r.Add("exit_nodes", &exit_nodes);
  r.Add("exit_supply", &exit_supply);
  r.Add("exit_shared", &exit_shared);
  r.Add("exit_consume", &exit_consume);
  r.Add("exit_default", &exit_default);
  r.Add("exit_exempt", &exit_exempt);
  r.Add("routes", &routes);
  r.Add("routes_advertise", &routes_advertise);
  r.Add("routes_accept", &routes_accept);
  r.Add("routes_conflicts", &routes_conflicts);
  r.Add("routes_advertise_err", &routes_advertise_err);
  r.Add("routes_splitdns_err", &routes_splitdns_err);
  r.Add("terminal_handoff", &terminalHandoff);
  r.Add("vip_reclaim", &vip_reclaim);
  r.Add("device_endpoints", &device_endpoints);
  r.Add("servers", &servers);
  r.Add("servers_body", &servers_body);
  r.Add("servers_device_proof", &servers_device_proof);
  r.Add("servers_devterm", &servers_devterm);
  r.Add("servers_termgw_hosts", &servers_termgw_hosts);
  // getDevTerm renders this name and getDevTermBody the next one, both through renderDevTermPage
  // with the same devtermPageData. The two functions must therefore go on accepting that record.
  r.Add("devterm", &devterm);
  r.Add("devterm_body", &devterm_body);
  r.Add("devterm_row", &devterm_row);
  r.Add("devterm_launch", &devterm_launch);
  r.Add("terminals", &terminals);
  r.Add("terminals_body", &terminals_body);
  r.Add("terminals_global", &terminals_global);
  r.Add("terminals_account_group", &terminals_account_group);
  r.Add("terminals_device_row", &terminals_device_row);
  r.Add("terminals_device_slots", &terminals_device_slots);
  r.Add("terminals_allhost_head", &terminals_allhost_head);
  r.Add("terminals_allhost_groups", &terminals_allhost_groups);
  r.Add("terminals_allhost_note", &terminals_allhost_note);
  r.Add("terminals_allhost_note_oob", &terminals_allhost_note_oob);
  r.Add("terminals_allhost_note_body", &terminals_allhost_note_body);
}

}  // namespace webui::templates
