// Capping the C library's malloc arenas from the environment at start-up.
#include "internal/base/allocator.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace base {

bool LimitAllocatorArenas(int arenas, const std::function<std::string(std::string_view)>& env) {
#ifdef __GLIBC__
  if (!env("MALLOC_ARENA_MAX").empty()) return false;
  if (env("GLIBC_TUNABLES").find("glibc.malloc.arena_max") != std::string::npos) return false;
  (void)mallopt(M_ARENA_MAX, arenas);
  return true;
#else
  (void)arenas;
  (void)env;
  return false;
#endif
}

}  // namespace base
