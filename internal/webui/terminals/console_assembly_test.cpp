// This test binary's console: terminals and device terminals over the frame,
// with the families it may include.
#include "internal/webui/account/family.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/shares/family.h"
#include "internal/webui/terminals/family.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, gatewaySignOnRoutes, frameSessionRoutes, helpRoutes, accountRoutes, sharesRoutes,
                 terminalsRoutes},
      .templates = {frameTemplates, sharesTemplates, accountTemplates, terminalsTemplates},
      .installs = {terminalsInstall},
      .terminalPages = {terminalsPages},
  };
  return parts;
}

}  // namespace webui
