// This test binary's console: the network pages over the frame, with the
// families it may include.
#include "internal/webui/devices/family.h"
#include "internal/webui/frame/assembly.h"
#include "internal/webui/network/family.h"

namespace webui {

const consoleParts& consoleAssembly() {
  static const consoleParts parts{
      .routes = {frameSignInRoutes, frameSessionRoutes, devicesRoutes, networkRoutes},
      .templates = {frameTemplates, devicesTemplates, networkTemplates},
      .installs = {},
      .terminalPages = {},
  };
  return parts;
}

}  // namespace webui
