// The network family's route section and named templates.
#include "internal/webui/network/family.h"

#include "internal/webui/network/disconnects.h"
#include "internal/webui/network/exitnodes.h"
#include "internal/webui/network/subnet_routes.h"
#include "internal/webui/network/templates/disconnects.h"
#include "internal/webui/network/templates/exitnodes.h"
#include "internal/webui/network/templates/subnet_routes.h"
#include "internal/webui/network/templates/topology.h"
#include "internal/webui/network/templates/vip.h"
#include "internal/webui/network/topology.h"
#include "internal/webui/network/vip.h"

namespace webui {

// Builds the table that ties each method and path pattern to the capability it requires and to its
// handler, a free function that pageOf joins to s. The capability here is not the only check on
// the subnet-route writes: their handlers also call authorizeDevice with "device.routes" for the
// device in the path, so loosening a row does not by itself open a device. Reads and writes of one
// page can need different capabilities: the subnet route views take route.govern@global, the
// changes to a device device.routes@all.
std::vector<routeSpec> networkRoutes(server& s) {
  // The rows are positional. After the handler come the body kind and then the answer kind, so a
  // row that sets answers::secret has to spell out writeBody::form first, even on a GET. The
  // import rows name writeBody::upload instead. Names in braces are a contract with the handlers:
  // the subnet-route writes read PathValue("deviceId"), so renaming the wildcard here means
  // changing them as well. Under vip-reclaim, the words bulk, orphan and account stand in the same
  // path position as {deviceId}. The method is part of the pattern, which lets GET and POST share
  // the exempt path with different capabilities.
  return {
      // Topology, pair policies, dial overrides, traceroute and endpoint history
      {"GET /ui/topology", cap("topology.view@self"), pageOf(s, getTopology)},
      {"GET /ui/topology/body", cap("topology.view@self"), pageOf(s, getTopologyBody)},
      {"POST /ui/topology/traceroute", cap("topology.trace@self"), pageOf(s, postTraceroute)},
      {"PUT /ui/admin/pair-policy", cap("pairpolicy.manage@self"), pageOf(s, putUIPairPolicy)},
      {"POST /ui/admin/pair-policy/reset-all", cap("pairpolicy.manage@self"), pageOf(s, postUIPairPolicyResetAll)},
      {"DELETE /ui/admin/pair-policy/{a}/{b}", cap("pairpolicy.manage@self"), pageOf(s, deleteUIPairPolicy)},
      {"PUT /ui/admin/derp-dial-override", cap("device.dial_override@self"), pageOf(s, putUIDialOverride)},
      {"DELETE /ui/admin/derp-dial-override/{deviceId}/{regionId}", cap("device.dial_override@self"), pageOf(s, deleteUIDialOverride)},
      {"GET /ui/devices/{id}/endpoints", cap("device.endpoint_history@self"), pageOf(s, getDeviceEndpointHistory)},
      // Disconnect episodes and diagnostics
      {"GET /ui/disconnects", cap("disconnect.view@self"), pageOf(s, getDisconnects)},
      {"GET /ui/disconnects/body", cap("disconnect.view@self"), pageOf(s, getDisconnectsBody)},
      {"POST /ui/disconnects/clear", cap("disconnect.manage@self"), pageOf(s, postClearDisconnects)},
      {"POST /ui/disconnects/{device}/{id}/delete", cap("disconnect.manage@self"), pageOf(s, postDeleteDisconnect)},
      {"GET /ui/disconnects/export", cap("disconnect.view@self"), pageOf(s, getDisconnectsExport), writeBody::form,
       answers::secret},
      {"GET /ui/disconnects/{device}/{id}/download", cap("disconnect.view@self"), pageOf(s, getDisconnectDownload),
       writeBody::form, answers::secret},
      {"GET /ui/disconnects/{device}/{id}", cap("disconnect.view@self"), pageOf(s, getDisconnectDetail)},
      {"GET /ui/diag/rows", cap("diag.view@self"), pageOf(s, getDiagRows)},
      {"GET /ui/diag/{id}/download", cap("diag.view@self"), pageOf(s, getDiagDownload)},
      {"POST /ui/devices/{deviceId}/diag", cap("diag.run@self"), pageOf(s, postDiag)},
      // Exit nodes
      {"GET /ui/admin/exit-nodes", cap("exitnode.govern@global"), pageOf(s, getExitNodes)},
      {"GET /ui/admin/exit-nodes/exempt", cap("exitnode.govern@global"), pageOf(s, getExitExempt)},
      {"GET /ui/admin/exit-nodes/consume", cap("exitnode.govern@global"), pageOf(s, getExitConsume)},
      {"GET /ui/admin/exit-nodes/supply", cap("exitnode.govern@global"), pageOf(s, getExitSupply)},
      {"POST /ui/admin/exit-nodes/candidate", cap("device.exit_node@all"), pageOf(s, postExitCandidate)},
      {"POST /ui/admin/exit-nodes/use", cap("device.exit_node@all"), pageOf(s, postExitUse)},
      {"POST /ui/admin/exit-nodes/exempt", cap("device.exit_node@all"), pageOf(s, postExemptReplace)},
      {"POST /ui/admin/exit-nodes/reapply", cap("device.exit_node@all"), pageOf(s, postReapplyExit)},
      {"POST /ui/admin/exit-nodes/exempt/import", cap("device.exit_node@all"), pageOf(s, postExemptImport),
       writeBody::upload},
      {"GET /ui/admin/exit-nodes/exempt/export", cap("device.exit_node@all"), pageOf(s, getExemptExport)},
      {"POST /ui/admin/exit-nodes/default-exempt", cap("exitnode.govern@global"), pageOf(s, postDefaultExempt)},
      {"POST /ui/admin/exit-nodes/default-exempt/import", cap("exitnode.govern@global"), pageOf(s, postDefaultExemptImport),
       writeBody::upload},
      {"GET /ui/admin/exit-nodes/default-exempt/export", cap("exitnode.govern@global"), pageOf(s, getDefaultExemptExport)},
      // Subnet routes
      {"GET /ui/admin/routes", cap("route.govern@global"), pageOf(s, getRoutes)},
      {"GET /ui/admin/routes/advertise", cap("route.govern@global"), pageOf(s, getRoutesAdvertise)},
      {"GET /ui/admin/routes/accept", cap("route.govern@global"), pageOf(s, getRoutesAccept)},
      {"GET /ui/admin/routes/conflicts", cap("route.govern@global"), pageOf(s, getRoutesConflicts)},
      {"POST /ui/admin/routes/{deviceId}/advertise", cap("device.routes@all"), pageOf(s, postRoutesAdvertise)},
      {"POST /ui/admin/routes/{deviceId}/accept", cap("device.routes@all"), pageOf(s, postRoutesAccept)},
      {"POST /ui/admin/routes/{deviceId}/forward-nat", cap("device.routes@all"), pageOf(s, postRoutesForwardNAT)},
      {"POST /ui/admin/routes/{deviceId}/advertise-enable", cap("device.routes@all"), pageOf(s, postRoutesAdvertiseEnable)},
      {"POST /ui/admin/routes/{deviceId}/approve-route", cap("device.routes@all"), pageOf(s, postRoutesApproveRoute)},
      {"POST /ui/admin/routes/{deviceId}/split-dns", cap("device.routes@all"), pageOf(s, postRoutesSplitDNS)},
      {"POST /ui/admin/routes/{deviceId}/split-dns-rules", cap("device.routes@all"), pageOf(s, postRoutesSplitDNSRules)},
      // Virtual IPs
      {"POST /ui/admin/devices/{deviceId}/vip", cap("vip.reclaim@global"), pageOf(s, postChangeVIP)},
      {"GET /ui/admin/vip-reclaim", cap("vip.reclaim@global"), pageOf(s, getVIPReclaim)},
      {"POST /ui/admin/vip-reclaim/bulk", cap("vip.reclaim@global"), pageOf(s, postBulkReclaimOrphans)},
      {"POST /ui/admin/vip-reclaim/orphan", cap("vip.reclaim@global"), pageOf(s, postReclaimOrphan)},
      {"POST /ui/admin/vip-reclaim/account", cap("vip.reclaim@global"), pageOf(s, postReclaimAccount)},
      {"POST /ui/admin/vip-reclaim/{deviceId}/restore", cap("vip.reclaim@global"), pageOf(s, postVIPRestore)},
      {"POST /ui/admin/vip-reclaim/{deviceId}", cap("vip.reclaim@global"), pageOf(s, postVIPReclaim)},
  };
}

// Registers the templates under the names that handlers pass to render as plain strings. The
// compiler does not check that the two agree, so a name changed here has to be changed at its
// render call too. Each template is given as a function pointer and brings its own data type,
// which has to fit what the handler passes: the subnet route pages, for example, all hand over a
// routesData.
void networkTemplates(html::Registry& r) {
  r.Add("disconnects", &templates::disconnects);
  r.Add("disconnects_body", &templates::disconnects_body);
  r.Add("disconnect_detail", &templates::disconnect_detail);
  r.Add("diag_rows", &templates::diag_rows);
  r.Add("topology", &templates::topology);
  r.Add("topology_body", &templates::topology_body);
  // The cast states which signature is registered, the one taking a topoGroup; a bare address
  // would be ambiguous for an overloaded name.
  r.Add("topology_matrix", static_cast<void (*)(html::Builder&, const topoGroup&)>(&templates::topology_matrix));
  r.Add("policies_section", &templates::policies_section);
  r.Add("dial_override_section", &templates::dial_override_section);
  r.Add("exit_nodes", &templates::exit_nodes);
  r.Add("exit_supply", &templates::exit_supply);
  r.Add("exit_shared", &templates::exit_shared);
  r.Add("exit_consume", &templates::exit_consume);
  r.Add("exit_default", &templates::exit_default);
  r.Add("exit_exempt", &templates::exit_exempt);
  // The full page, rendered by getRoutes once all three command chains have filled their badges.
  // It is also the one subnet route template whose data carries a filled page frame; the fragments
  // get an empty one.
  r.Add("routes", &templates::routes);
  // Its handler attaches only the forward-NAT badges, so the accept rows in the same data have
  // none.
  r.Add("routes_advertise", &templates::routes_advertise);
  // Shows rows with two separate sets of badge fields, one for accepting routes and one for split
  // DNS; its handler fills both before rendering.
  r.Add("routes_accept", &templates::routes_accept);
  // Rendered without any badge pass, so lifecycle fields are empty in its data.
  r.Add("routes_conflicts", &templates::routes_conflicts);
  // Rendered by renderRoutesErr when the submitted CIDRs are refused. It is answered with status
  // 200 so that the dialog swaps it in, and it finds the message in the Err field, already passed
  // through routesErrorText.
  r.Add("routes_advertise_err", &templates::routes_advertise_err);
  // The same path for split-DNS rules that fail validation; rules that are not valid JSON are
  // answered as a bad request instead and do not reach this template.
  r.Add("routes_splitdns_err", &templates::routes_splitdns_err);
  r.Add("vip_reclaim", &templates::vip_reclaim);
  r.Add("device_endpoints", &templates::device_endpoints);
}

}  // namespace webui
