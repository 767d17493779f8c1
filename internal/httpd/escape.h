// Percent-decoding with Go's net/url rules (internal to httpd).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace httpd {

// Decodes %XX escapes of a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);
// As PathUnescape, but a bad escape leaves the text as it is.
std::string PathUnescapeOr(std::string_view s);
// Query decoding: "+" is a space; nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace httpd
