// What the devices page adds to the console's assembly (frame/assembly.h).
#pragma once

#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of the devices page, device actions, administrative
// force operations and device control.
std::vector<routeSpec> devicesRoutes(server& s);
// The named templates of the devices page.
void devicesTemplates(html::Registry& r);

}  // namespace webui
