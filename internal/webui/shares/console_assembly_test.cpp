// This test binary's console: shares and the app gateway over the frame,
// with the families it may include.
#include "internal/webui/account/family.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/shares/family.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, gatewaySignOnRoutes, frameSessionRoutes, helpRoutes, accountRoutes, sharesRoutes},
      .templates = {frameTemplates, sharesTemplates, accountTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
