// The server secrets file: one secret per line, comments after "#", every
// secret at least 32 bytes. The first secret signs new tokens; all of them
// verify (rotation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace coordsecrets {

inline constexpr size_t kMinSecretLen = 32;

// LoadFile returns the secrets in file order, or an error naming the file
// and the 1-based line of the first short secret. It never returns a
// partial list and never puts a secret into an error text.
base::Result<std::vector<std::string>> LoadFile(std::string_view path);

// stripCommentAndTrim returns the secret a line holds, or "" for a blank or
// comment line. A "#" starts a comment at the start of the trimmed line or
// right after a space or tab; any other "#" belongs to the secret.
std::string stripCommentAndTrim(std::string_view line);

}  // namespace coordsecrets
