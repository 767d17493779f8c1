// The terminal proxy's rewriting of what the browser asked for, as plain
// functions (the path ones are declared in terminal_proxy.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/url.h"

namespace webui {

// The query with keys in byte order, each key's values in order, every
// value query-escaped and every space written "%20".
std::string encodeQuerySpaceAsPct(const base::Values& q);

// The query sent to the terminal daemon when the browser named a target:
// the target's account as the first "arg", then the browser's query as it
// was parsed and checked, encoded anew. The browser's own bytes never pass
// (a key such as "a%72g" is an "arg" here and need not be one upstream), so
// the daemon reads exactly the arguments the console authorised.
std::string withAccountArg(const base::Values& checked, std::string_view accountID);

}  // namespace webui
