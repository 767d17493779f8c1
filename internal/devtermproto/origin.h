// Canonical form of a web origin as the device-terminal protocol stores and
// compares it: relay hosts' public origins and the console's origin are kept
// in this form, so two spellings of one site compare as equal texts.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace devtermproto {

// NormalizeOrigin returns "scheme://host[:port]" in lower case, the port
// left out when it is the scheme's default and an IPv6 host in brackets.
// Only "https" is accepted, and "http" only for the loopback hosts
// "127.0.0.1", "::1" and "localhost". A path other than "/", a query (also a
// bare "?"), a fragment, user information and an empty or out-of-range port
// are refused; every refusal's text begins with "devtermproto: origin" or
// "devtermproto: http origin".
base::Result<std::string> NormalizeOrigin(std::string_view origin);

}  // namespace devtermproto
