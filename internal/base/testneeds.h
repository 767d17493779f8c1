// A test that needs a program scripts/bootstrap installs (caddy, openssl,
// chromium) skips where the program is missing or does not work, so a
// developer's machine without it still runs the rest. Under CI (CI=true)
// it fails instead: a skip counts as a pass, and the machine was set up to
// have the program.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace base::testing {

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace base::testing

// NEEDS_BOOTSTRAP_TOOL(ok, why): unless ok, ends the test (a skip, a failure
// under CI) with why, which names the program. Use it in the test body or
// its fixture's SetUp, as GTEST_SKIP.
#define NEEDS_BOOTSTRAP_TOOL(ok, why)                                                 \
  if (ok) {                                                                           \
  } else if (::base::testing::UnderCI())                                              \
    GTEST_FAIL() << (why) << " (CI=true, and scripts/bootstrap installs it)";         \
  else                                                                                \
    GTEST_SKIP() << (why)
