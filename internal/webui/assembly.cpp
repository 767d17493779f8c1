// The whole console assembled: every page family's routes, templates,
// installs and terminal pages.
#include "internal/webui/frame/assembly.h"

#include "internal/webui/account/family.h"
#include "internal/webui/devices/family.h"
#include "internal/webui/network/family.h"
#include "internal/webui/operations/family.h"
#include "internal/webui/servers/family.h"
#include "internal/webui/shares/family.h"
#include "internal/webui/terminals/family.h"

namespace webui {

// The whole console: every family, the route table in its order.
const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, gatewaySignOnRoutes, frameSessionRoutes, helpRoutes, devicesRoutes, accountRoutes,
                 operationsRoutes, networkRoutes, sharesRoutes, serversRoutes, terminalsRoutes},
      .templates = {frameTemplates, sharesTemplates, accountTemplates, devicesTemplates, networkTemplates,
                    operationsTemplates, terminalsTemplates, serversTemplates},
      .installs = {terminalsInstall},
      .terminalPages = {terminalsPages, serversPages},
  };
  return parts;
}

}  // namespace webui
