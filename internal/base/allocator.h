// The C library's allocator, set up once for the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace base {

// Limits glibc's allocator to at most `arenas` arenas, unless the
// environment (env looks a name up, "" when unset) already sets the
// number: MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES,
// which glibc applies itself. Call it before the process's second thread
// starts. True when the limit was set here; false with another C library.
bool LimitAllocatorArenas(int arenas, const std::function<std::string(std::string_view)>& env);

}  // namespace base
