// The addresses of the app gateway's sign-on exchange, as plain functions
// (the return-address checks are declared in gwauth.h).
#pragma once

#include <string>
#include <string_view>

namespace webui {

// Where the forward-auth check sends a browser without a valid gateway
// cookie: the console's "/gw/authorize" with the return address
// ("https://" + the service host + the forwarded URI, "/" when none) and
// the state, both query-escaped.
std::string gwAuthorizeURL(std::string_view consoleOrigin, std::string_view host, std::string_view forwardedUri,
                           std::string_view state);

}  // namespace webui
