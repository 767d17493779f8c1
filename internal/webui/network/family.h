// What the network pages add to the console's assembly (frame/assembly.h).
#pragma once

#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of topology and its policies, disconnects and
// diagnostics, exit nodes, subnet routes, virtual IPs.
std::vector<routeSpec> networkRoutes(server& s);
// The named templates of the network pages.
void networkTemplates(html::Registry& r);

}  // namespace webui
