// This test binary's console: the devices page over the frame.
#include "internal/webui/devices/family.h"
#include "internal/webui/frame/assembly.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, frameSessionRoutes, devicesRoutes},
      .templates = {frameTemplates, devicesTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
