// A database migrated once per test run; each test opens its own copy, so
// a test costs a file copy instead of every migration.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store::testing {

inline const std::string& MigratedTemplate() {
  static TempDir dir;
  static const std::string path = [] {
    auto p = dir.File("template.db");
    auto s = Open(p, false);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (s) {
      EXPECT_TRUE((*s)->Close().has_value());
    }
    return p;
  }();
  return path;
}

// Opens a copy of the template at dir/name as the primary.
inline std::shared_ptr<sqliteStore> OpenMigratedCopy(const TempDir& dir, const std::string& name = "coord.db") {
  const auto path = dir.File(name);
  std::filesystem::copy_file(MigratedTemplate(), path);
  auto s = Open(path, false);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? *s : nullptr;
}

}  // namespace store::testing
