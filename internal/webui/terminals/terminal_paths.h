// The terminal proxy's rewriting of what the browser asked for, as plain
// functions (the path ones are declared in terminal_proxy.h).
#pragma once

#include <string>
#include <string_view>

namespace webui {

// The query sent to the terminal daemon when the browser named a target:
// "arg=" + the target's account (escaped) before the browser's own query,
// so the daemon's first "arg" is the account the console authorised.
std::string withAccountArg(std::string_view rawQuery, std::string_view accountID);

}  // namespace webui
