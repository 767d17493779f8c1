// This test binary's console: the operations page over the frame, with the
// families it may include.
#include "internal/webui/devices/family.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/operations/family.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, frameSessionRoutes, devicesRoutes, operationsRoutes},
      .templates = {frameTemplates, devicesTemplates, operationsTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
