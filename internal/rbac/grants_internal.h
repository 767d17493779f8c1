// Shared by the catalog and the predicates: the grant table entry of a
// string without copying it.
#pragma once

#include <string_view>
#include <vector>

#include "internal/rbac/rbac.h"

namespace rbac::detail {

// The table entry, or nullptr for a string the table does not know.
const std::vector<Grant>* grantsOf(std::string_view cap);

}  // namespace rbac::detail
