// This test binary's console: the frame's own routes and templates.
#include "internal/webui/frame/assembly.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, frameSessionRoutes},
      .templates = {frameTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
