// This test binary's console: the account pages over the frame.
#include "internal/webui/account/family.h"
#include "internal/webui/frame/assembly.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, frameSessionRoutes, helpRoutes, accountRoutes},
      .templates = {frameTemplates, accountTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
