// This test binary's console: the servers pages over the frame, with the
// families it may include.
#include "internal/webui/account/family.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/servers/family.h"
#include "internal/webui/shares/family.h"
#include "internal/webui/terminals/family.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, gatewaySignOnRoutes, frameSessionRoutes, helpRoutes, accountRoutes, sharesRoutes,
                 serversRoutes, terminalsRoutes},
      .templates = {frameTemplates, sharesTemplates, accountTemplates, terminalsTemplates, serversTemplates},
      .installs = {terminalsInstall},
      .terminalPages = {terminalsPages, serversPages},
  };
  return parts;
}

}  // namespace webui
