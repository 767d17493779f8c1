/*
 * Runs LimitAllocatorArenas against a faked environment that holds one variable at a time,
 * checking that it returns true only when that variable leaves the arena count open.
 */
#include "internal/base/allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

TEST(Allocator, TheArenaLimitIsLeftToAnOperatorWhoSetsOne) {
  struct Case {
    std::string name, value;
    bool set;
  };
  // The set field is the result expected under glibc; an empty MALLOC_ARENA_MAX counts as unset.
  for (const auto& c : std::vector<Case>{
           {"MALLOC_ARENA_MAX", "8", false},
           {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8", false},
           {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", true},
           {"MALLOC_ARENA_MAX", "", true},
       }) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto env = [&](std::string_view key) { return key == c.name ? c.value : std::string(); };
#ifdef __GLIBC__
    EXPECT_EQ(LimitAllocatorArenas(2, env), c.set);
#else
    EXPECT_FALSE(LimitAllocatorArenas(2, env));
#endif
  }
}

}  // namespace
}  // namespace base
