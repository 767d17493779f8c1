// The terminal daemon's limits: the form's checks, the settings read with
// defaults, the file's exact text and mode, and the start-up rebuild.
#include "internal/webterm/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "internal/base/testfile.h"

namespace webterm {
namespace {

// Gives each test a randomly named directory of its own and removes it with its contents at the
// end. Removal uses the error_code overload, so a failed cleanup does not throw from the
// destructor.
class tempDir {
 public:
  tempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("webterm-env-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using base::testing::slurp;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// result compares directly with 0644.
unsigned mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

SettingGetter settings(std::map<std::string, std::string, std::less<>> kv, std::string failing = "") {
  return [kv = std::move(kv), failing](const base::Context&,
                                       std::string_view key) -> base::Result<std::optional<std::string>> {
    if (key == failing) return base::Fail(base::Error("no such table: settings"));
    auto it = kv.find(key);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
}

// The first row has four bad fields and expects the first one's message; each later row has a
// single bad field. " 8" shows that blanks are not trimmed, and the twenty-digit number overflows
// 64 bits, so it counts as no integer instead of out of range.
TEST(ValidateWebterm, TheFirstFailingFieldInFormOrder) {
  struct Case {
    std::string max, idle, history, global, err;
  };
  for (const auto& c : std::vector<Case>{
           {"0", "x", "x", "x", "每账号会话上限 必须在 1–32 之间"},
           {"33", "48", "10000", "64", "每账号会话上限 必须在 1–32 之间"},
           {" 8", "48", "10000", "64", "每账号会话上限 必须是整数"},
           {"8", "3", "10000", "64", "空闲回收(小时) 必须在 4–720 之间"},
           {"8", "48", "1e4", "64", "回滚行数 必须是整数"},
           {"8", "48", "20001", "64", "回滚行数 必须在 100–20000 之间"},
           {"8", "48", "10000", "sixty", "全局会话上限 必须是整数"},
           {"8", "48", "10000", "7", "全局会话上限 必须在 8–512 之间"},
           {"+-8", "48", "10000", "64", "每账号会话上限 必须是整数"},
           {"99999999999999999999", "48", "10000", "64", "每账号会话上限 必须是整数"},
       }) {
    auto r = ValidateWebterm(c.max, c.idle, c.history, c.global);
    ASSERT_FALSE(r.has_value()) << c.max << "/" << c.idle << "/" << c.history << "/" << c.global;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  // The arguments run max, idle, history, global, but Cfg is filled as Max, GlobalMax, IdleHours,
  // History: "1", "4", "100", "8" becomes {1, 8, 4, 100}. These two lines also pin both inclusive
  // ends of each range.
  EXPECT_EQ(ValidateWebterm("1", "4", "100", "8").value(), (Cfg{1, 8, 4, 100}));
  EXPECT_EQ(ValidateWebterm("32", "720", "20000", "512").value(), (Cfg{32, 512, 720, 20000}));
  // "+5" passes as 5, so the second field is reached. "-0004" is a valid integer, -4, and so fails
  // on its range.
  EXPECT_EQ(ValidateWebterm("+5", "-0004", "100", "8").error().Text(), "空闲回收(小时) 必须在 4–720 之间");
}

TEST(FromKV, EachUnusableSettingTakesItsDefault) {
  const auto bg = base::Context::Background();
  EXPECT_EQ(FromKV(bg, settings({})), (Cfg{8, 64, 48, 10000}));
  // History 50 is below 100 and " 100" has a leading blank, so these two fall back to 10000 and 64
  // while 4 and 12 are kept.
  EXPECT_EQ(FromKV(bg, settings({{"webterm_max_sessions", "4"},
                                 {"webterm_history", "50"},
                                 {"webterm_idle_hours", "12"},
                                 {"webterm_global_max", " 100"}})),
            (Cfg{4, 64, 12, 10000}));
  // The map holds a valid 100 for the global limit, but the getter fails for that key, so the
  // default 64 has to appear.
  EXPECT_EQ(FromKV(bg, settings({{"webterm_max_sessions", "4"}, {"webterm_global_max", "100"}}, "webterm_global_max")),
            (Cfg{4, 64, 48, 10000}));
}

TEST(WebtermEnv, WritesTheFourLinesWithMode0644AndCreatesTheDirectory) {
  tempDir d;
  const auto path = d / "etc/velta-webterm/webterm.env";
  ASSERT_TRUE(WriteWebtermEnv(path, Cfg{}).has_value());
  EXPECT_EQ(slurp(path), "WEBTERM_MAX=8\nWEBTERM_GLOBAL_MAX=64\nWEBTERM_IDLE_HOURS=48\nWEBTERM_HISTORY=10000\n");
  EXPECT_EQ(mode(path), 0644u);
  // The write bits of group and others are masked out on both sides and so play no part in the
  // comparison.
  EXPECT_EQ(mode(d / "etc/velta-webterm") & ~0022u, 0755u & ~0022u);
  // A rewrite replaces it and leaves no temporary file behind.
  ASSERT_TRUE(WriteWebtermEnv(path, Cfg{2, 16, 4, 100}).has_value());
  EXPECT_EQ(slurp(path), "WEBTERM_MAX=2\nWEBTERM_GLOBAL_MAX=16\nWEBTERM_IDLE_HOURS=4\nWEBTERM_HISTORY=100\n");
  // One entry is the target itself; a leftover temporary would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "etc/velta-webterm"),
                          std::filesystem::directory_iterator()),
            1);
  auto [exists, when] = StatWebtermEnv(path);
  EXPECT_TRUE(exists);
  // The time varies from run to run, so just its length is checked: 10 for the date, 1 blank and 8
  // for the time.
  EXPECT_EQ(when.size(), 19u) << when;
  EXPECT_EQ(StatWebtermEnv(d / "none"), (std::pair<bool, std::string>{false, ""}));
}

TEST(WebtermEnv, AFailedWriteLeavesTheFileAndNoTemporary) {
  tempDir d;
  // The target is a directory: the rename fails after the temporary was made.
  const auto path = d / "webterm.env";
  // The entry inside makes sure the target is a directory with contents, which a file cannot be
  // renamed onto.
  std::filesystem::create_directories(path + "/inside");
  auto r = WriteWebtermEnv(path, Cfg{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("rename: ")) << r.error().Text();
  // The directory standing in the target's place is the one entry left, so the temporary was
  // unlinked.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / ""), std::filesystem::directory_iterator()), 1);
  // A parent that is a file cannot be created.
  std::ofstream(d / "file") << "x";
  // mkdir on "file" reports EEXIST and is passed over; the failure comes at "file/sub", and the
  // outer message names the whole directory wanted.
  r = WriteWebtermEnv(d / "file/sub/webterm.env", Cfg{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("mkdir " + (d / "file/sub") + ": ")) << r.error().Text();
}

TEST(WebtermEnv, RebuildWritesOnlyWhereTheDaemonsDirectoryExists) {
  tempDir d;
  const auto bg = base::Context::Background();
  const auto kv = settings({{"webterm_max_sessions", "4"}, {"webterm_history", "50"}});
  // With the directory missing the call succeeds and must not create it.
  ASSERT_TRUE(RebuildWebtermEnv(bg, kv, d / "velta-webterm/webterm.env").has_value());
  EXPECT_FALSE(std::filesystem::exists(d / "velta-webterm"));
  std::filesystem::create_directories(d / "velta-webterm");
  ASSERT_TRUE(RebuildWebtermEnv(bg, kv, d / "velta-webterm/webterm.env").has_value());
  // The stored 4 is used, while 50 is out of range and gives the default 10000.
  EXPECT_EQ(slurp(d / "velta-webterm/webterm.env"),
            "WEBTERM_MAX=4\nWEBTERM_GLOBAL_MAX=64\nWEBTERM_IDLE_HOURS=48\nWEBTERM_HISTORY=10000\n");
  EXPECT_EQ(mode(d / "velta-webterm/webterm.env"), 0644u);
}

}  // namespace
}  // namespace webterm
