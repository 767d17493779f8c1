// Which of the two coordinator boxes this is. The answer comes from two
// small local files that never travel with the replicated database: the
// role file ("primary" or "standby") and the replication-lock file, whose
// mere existence forces the box read-only.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace coordrole {

struct Resolved {
  std::string Role;              // "primary" or "standby", lower case
  bool Writable = false;         // primary and no replication lock
  bool ReplicationLock = false;  // the lock file exists (or could not be examined)
  std::string Marker;            // the role file path as configured
};

// Resolve reads the role file and looks at the replication-lock file. A
// lock path that is set but cannot be examined (anything other than "does
// not exist") keeps the box read-only and is logged: a box that cannot tell
// whether it is a replication target must not write.
base::Result<Resolved> Resolve(std::string_view roleFile, std::string_view replicationLockFile);

// ValidateBoxID accepts ^[a-z0-9][a-z0-9-]{0,31}$ and nothing else.
base::Result<void> ValidateBoxID(std::string_view id);

}  // namespace coordrole
