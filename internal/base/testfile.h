// Whole files read in tests.
#pragma once

#include <string>

#include "internal/base/file.h"

namespace base::testing {

// The file's bytes, or empty when it cannot be read (a log a child has not
// written yet).
inline std::string slurp(const std::string& path) { return ReadFile(path).value_or(""); }

}  // namespace base::testing
