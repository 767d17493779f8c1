// What terminals and device terminals add to the console's assembly
// (frame/assembly.h).
#pragma once

#include <string_view>
#include <vector>

#include "internal/webui/frame/assembly.h"

namespace webui {

// The route section of server terminals and device terminals.
std::vector<routeSpec> terminalsRoutes(server& s);
// The named templates of terminals and device terminals.
void terminalsTemplates(html::Registry& r);
// Sets the terminal family's slots on a new server: the terminal tunnels'
// registry, the terminal proxy, the standby's slot-note forwarder, the
// device-terminal parts of the
// shares page and the renew gate.
void terminalsInstall(server& s);
// The terminal and device-terminal pages by handler name (empty for a name
// the family has no handler for).
httpd::Handler terminalsPages(server& s, std::string_view name);

}  // namespace webui
