// What the account pages add to the console's assembly (frame/assembly.h).
#pragma once

#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of the help page and the message board.
std::vector<routeSpec> helpRoutes(server& s);
// The route section of the account page, members, capabilities and auth keys.
std::vector<routeSpec> accountRoutes(server& s);
// The named templates of the account pages.
void accountTemplates(html::Registry& r);

}  // namespace webui
