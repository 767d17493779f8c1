// The log line of a console read that failed.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace webui {

// Logs "webui: <what>: <err>". A read that stopped because its request was
// cancelled (the client left, or the server is closing, while the read
// waited for a database connection) is no fault of the console's: it logs
// "webui: <what>: request cancelled before its answer (client gone or
// server closing)" instead, without the error chain that would read as an
// internal failure.
void logReadFailure(std::string_view what, const base::Error& err);

}  // namespace webui
