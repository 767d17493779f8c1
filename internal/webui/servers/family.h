// What the servers pages add to the console's assembly (frame/assembly.h).
#pragma once

#include <string_view>
#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of the servers page.
std::vector<routeSpec> serversRoutes(server& s);
// The named templates of the servers pages.
void serversTemplates(html::Registry& r);
// The servers pages by handler name (empty for a name the family has no
// handler for).
httpd::Handler serversPages(server& s, std::string_view name);

}  // namespace webui
