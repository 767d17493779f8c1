// The operations page's routes and templates.
#include "internal/webui/operations/family.h"

#include "internal/webui/operations/operations.h"
#include "internal/webui/operations/templates/operations.h"

namespace webui {

// Ties each operations URL to an access requirement and a handler bound to the server, and
// registers by string name the templates that the page's handlers render.
std::vector<routeSpec> operationsRoutes(server& s) {
  // The {deviceId} segment must keep this spelling, because both state handlers read it with
  // PathValue("deviceId"); they also check the device's account themselves, beyond the capability
  // named here.
  return {
      {"GET /ui/operations", cap("device.control@all"), pageOf(s, getOperations)},
      {"GET /ui/operations/table", cap("device.control@all"), pageOf(s, getOperationsTable)},
      {"POST /ui/operations/control", cap("device.control@all"), pageOf(s, postOperationsControl)},
      {"POST /ui/operations/flag", cap("device.longlived@self"), pageOf(s, postOperationsFlag)},
      {"POST /ui/operations/diag", owner(), pageOf(s, postOperationsDiag)},
      {"POST /ui/operations/state/{deviceId}", cap("device.control@all"), pageOf(s, postOperationsStateRefresh)},
      {"GET /ui/operations/state/{deviceId}", cap("device.control@all"), pageOf(s, getOperationsState)},
      {"POST /ui/operations/upgrade-pause", cap("upgrade.pause@global"), pageOf(s, postUpgradePause)},
      {"POST /ui/operations/upgrade-resume", cap("upgrade.pause@global"), pageOf(s, postUpgradeResume)},
      {"POST /ui/operations/upgrade-stop", cap("upgrade.pause@global"), pageOf(s, postUpgradeStop)},
  };
}

void operationsTemplates(html::Registry& r) {
  // renderOperations picks between this name and "operations_table" by string, so a rename must be
  // made in both places.
  r.Add("operations", &templates::operations);
  r.Add("operations_table", &templates::operations_table);
  // Rendered by itself when getOperationsState answers for a single device.
  r.Add("ops_row", &templates::ops_row);
  r.Add("ops_mark", &templates::ops_mark);
}

}  // namespace webui
