// What shares and the app gateway add to the console's assembly
// (frame/assembly.h).
#pragma once

#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of the app gateway's single sign-on.
std::vector<routeSpec> gatewaySignOnRoutes(server& s);
// The route section of cross-account shares and the gateway services.
std::vector<routeSpec> sharesRoutes(server& s);
// The named templates of shares and the app gateway.
void sharesTemplates(html::Registry& r);

}  // namespace webui
