// What the operations page adds to the console's assembly (frame/assembly.h).
#pragma once

#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of the operations page and upgrades.
std::vector<routeSpec> operationsRoutes(server& s);
// The named templates of the operations page.
void operationsTemplates(html::Registry& r);

}  // namespace webui
