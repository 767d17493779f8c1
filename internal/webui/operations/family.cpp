// The operations page's routes and templates.
#include "internal/webui/operations/family.h"

#include "internal/webui/operations/templates/operations.h"

namespace webui {

std::vector<routeSpec> operationsRoutes(server& s) {
  return {
      {"GET /ui/operations", cap("device.control@all"), s.bind(&server::getOperations)},
      {"GET /ui/operations/table", cap("device.control@all"), s.bind(&server::getOperationsTable)},
      {"POST /ui/operations/control", cap("device.control@all"), s.bind(&server::postOperationsControl)},
      {"POST /ui/operations/flag", cap("device.longlived@self"), s.bind(&server::postOperationsFlag)},
      {"POST /ui/operations/diag", owner(), s.bind(&server::postOperationsDiag)},
      {"POST /ui/operations/state/{deviceId}", cap("device.control@all"), s.bind(&server::postOperationsStateRefresh)},
      {"GET /ui/operations/state/{deviceId}", cap("device.control@all"), s.bind(&server::getOperationsState)},
      {"POST /ui/operations/upgrade-pause", cap("upgrade.pause@global"), s.bind(&server::postUpgradePause)},
      {"POST /ui/operations/upgrade-resume", cap("upgrade.pause@global"), s.bind(&server::postUpgradeResume)},
      {"POST /ui/operations/upgrade-stop", cap("upgrade.pause@global"), s.bind(&server::postUpgradeStop)},
  };
}

void operationsTemplates(html::Registry& r) {
  r.Add("operations", &templates::operations);
  r.Add("operations_table", &templates::operations_table);
  r.Add("ops_row", &templates::ops_row);
  r.Add("ops_mark", &templates::ops_mark);
}

}  // namespace webui
