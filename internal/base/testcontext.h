// The context tests hand to the calls they make when nothing in the test
// cancels or times out: one definition that every test source of a binary
// shares, whether they are compiled one by one or in batches.
#pragma once

#include "internal/base/context.h"

namespace base::testing {

inline const Context bg = Context::Background();

}  // namespace base::testing
