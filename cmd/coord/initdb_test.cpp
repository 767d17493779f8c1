/*
 * Runs init-db in-process against files in a temporary directory and checks the exit status, the
 * log and the flag output. The InitDB fixture redirects the log into a string, and its run helper
 * captures what the flag parser prints. The tests cover which files init-db accepts, how flag
 * mistakes are reported, and which files the guard for existing databases lets through.
 */
#include "cmd/coord/initdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/coord/entry.h"
#include "internal/base/log.h"
#include "internal/base/testfile.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;
using base::testing::slurp;

// log_ grows across runs until a test clears it, while flagOut_ is replaced by each run.
class InitDB : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory distinct, so tests running in parallel processes
    // do not delete each other's files.
    dir_ = fs::temp_directory_path() / ("coord_initdb_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::SetLogSink([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    // The sink captures this, so it has to be replaced before the fixture is destroyed.
    base::SetLogSink({});
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next call looks at it.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  int run(std::vector<std::string> args) {
    std::ostringstream err;
    int status = runInitDB(args, err);
    flagOut_ = err.str();
    return status;
  }

  fs::path dir_;
  std::string log_;
  std::string flagOut_;
};

TEST_F(InitDB, CreatesMissingOrEmptyFileAndRefusesAnyOther) {
  write("empty.db", "");
  write("notes.txt", "keep me");
  struct Case {
    std::string name;
    int status;
    std::string logPart;
  };
  // Row order matters: the last row needs the database that the first one created. The 7 bytes in
  // the message are the length of "keep me".
  for (const auto& c : std::vector<Case>{
           {"fresh.db", 0, "init-db: created " + path("fresh.db") + "\n"},
           {"empty.db", 0, "init-db: created " + path("empty.db") + "\n"},
           {"notes.txt", 1, "init-db: \"" + path("notes.txt") + "\" 已存在(7 字节)—— init-db 拒绝碰它\n"},
           {"fresh.db", 1, "已存在("},  // the second run refuses the database it made
       }) {
    log_.clear();
    EXPECT_EQ(run({"--db", path(c.name)}), c.status) << c.name;
    EXPECT_NE(log_.find(c.logPart), std::string::npos) << c.name << ": " << log_;
    if (c.status == 0) {
      // What init-db creates must also pass the guard for existing databases.
      EXPECT_TRUE(assertExistingCoordDB(path(c.name)).has_value()) << c.name;
      // It holds password and token hashes: owner-only, whatever the umask.
      EXPECT_EQ(fs::status(path(c.name)).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
          << c.name;
    }
  }
  EXPECT_EQ(slurp(path("notes.txt")), "keep me");
}

TEST_F(InitDB, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log, out;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 1, "init-db: --db is required\n", ""},
           {{"--db="}, 1, "init-db: --db is required\n", ""},
           {{"-h"}, 0, "", "Usage of init-db:\n  -db string\n    \tpath of the coord.db to create\n"},
           {{"--nope"}, 2, "", "flag provided but not defined: -nope\n"},
       }) {
    log_.clear();
    EXPECT_EQ(run(c.args), c.status);
    // Rows with an empty log field do not check the log. Otherwise just the end is compared, so
    // earlier lines may precede it.
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.ends_with(c.log)) << log_;
    }
    EXPECT_TRUE(flagOut_.starts_with(c.out)) << flagOut_;
  }
}

TEST_F(InitDB, ExistingDatabaseGuard) {
  ASSERT_EQ(run({"--db", path("made.db")}), 0);
  write("zero.db", "");
  // Long enough for a header but with the wrong bytes, whereas short.db has the right first 10
  // bytes and then ends. Both must give the same message.
  write("text.db", std::string(100, 'x'));
  write("short.db", "SQLite for");
  // The explicit length 16 keeps the NUL; without it the string would stop after 15 bytes and the
  // file would be too short to pass.
  write("header-only.db", std::string("SQLite format 3\0", 16));
  struct Case {
    std::string name;
    std::string want;  // "" passes
  };
  std::string missing = path("missing.db");
  for (const auto& c : std::vector<Case>{
           {"made.db", ""},
           {"header-only.db", ""},
           {"missing.db", "coord.db \"" + missing + "\" 打不开(stat " + missing +
                              ": no such file or directory)—— 拒绝在空库上启动控制面;确认 COORD_DB 与 unit 的 "
                              "WorkingDirectory;全新部署请先跑 `coord init-db --db " + missing + "`"},
           {"zero.db", "coord.db \"" + path("zero.db") + "\" 是 0 字节 —— 拒绝在空库上启动控制面"},
           {"text.db", "coord.db \"" + path("text.db") +
                           "\" 不是 SQLite 数据库(文件头不对)—— 确认 COORD_DB 与 unit 的 WorkingDirectory"},
           {"short.db", "coord.db \"" + path("short.db") +
                            "\" 不是 SQLite 数据库(文件头不对)—— 确认 COORD_DB 与 unit 的 WorkingDirectory"},
       }) {
    auto got = assertExistingCoordDB(path(c.name));
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Compares the full text, including the path and the suggested command, so a change of
      // wording in the guard has to be made here too.
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // The refused file must come out unchanged.
  EXPECT_EQ(slurp(path("text.db")), std::string(100, 'x'));
}

}  // namespace
}  // namespace coordcmd
