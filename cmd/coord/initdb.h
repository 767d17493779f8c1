// The init-db maintenance command and the two database-file guards: a new
// database is only ever created by init-db, and a writable server only
// opens a file that already is a SQLite database.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace coordcmd {

// Passes when the path does not exist, cannot be examined or is an empty
// file; refuses a non-empty file, naming its size.
base::Result<void> assertNoExistingCoordDB(std::string_view path);

// Passes only for an existing, non-empty, readable file that begins with
// the SQLite header; the file is only read.
base::Result<void> assertExistingCoordDB(std::string_view path);

// A whole file; errors read as "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::string> readWholeFile(const std::string& path);

// The text of an errno value as the platform's error strings read
// ("no such file or directory").
std::string errnoText(int err);

}  // namespace coordcmd
