// Whole-file reads with error texts as Go's os package words them.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace base {

// The operating system's text for errno in the lower-case form Go's os
// errors use ("no such file or directory").
std::string ErrnoText(int err);

// Reads the whole file; errors read like Go's os.ReadFile ("open P: reason").
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
