/*
 * Checks how the box role is resolved from real files in a temporary directory, and which box ids
 * are accepted. The fixture creates the directory and gathers log lines in one string, so a case
 * can tell a lock that was found from one that could not be examined. Table cases run in the test
 * process. The permission case runs in a child process, because it may have to give up root for
 * good.
 */
#include "internal/coordrole/role.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace coordrole {
namespace {

namespace fs = std::filesystem;

// Tests share the helper and the two strings below; a fresh fixture object per test keeps files
// and log text from leaking between them.
class RoleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/coordrole_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The sink captures this, so it must be removed before the fixture object goes away; TearDown
    // does that first.
    base::SetLogSink([this](std::string_view line) { logs_ += line; });
  }
  void TearDown() override {
    base::SetLogSink({});
    std::error_code ec;
    // A test may leave a directory with no permission bits, which would stop an ordinary user from
    // deleting its content. Access is given back from the top down: the loop body opens up a
    // directory before the iterator steps into it. The error_code forms keep a failed cleanup from
    // throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // Binary mode keeps "\r\n" exactly as given. The temporary stream is closed at the end of the
    // statement, so the content is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
  std::string logs_;
};

// The lock path is empty throughout, so Writable here reflects the role word alone.
TEST_F(RoleFiles, RoleFileContent) {
  struct Case {
    std::string content;
    std::string role;
    bool writable;
  };
  for (const auto& c : std::vector<Case>{{"primary", "primary", true},
                                         {"PRIMARY\n", "primary", true},
                                         {"  PriMary \r\n", "primary", true},
                                         {"standby", "standby", false},
                                         {"\tStandby\n\n", "standby", false}}) {
    auto path = write("role", c.content);
    auto r = Resolve(path, "");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Role, c.role);
    EXPECT_EQ(r->Writable, c.writable);
    EXPECT_FALSE(r->ReplicationLock);
    EXPECT_EQ(r->Marker, path);
  }
}

// Compares whole error texts, so a change of wording in Resolve or in the file reader's error
// shows up here.
TEST_F(RoleFiles, RoleFileRefusals) {
  struct Case {
    std::string content;  // unused when the file is not written
    bool create;
    std::string want;  // with PATH standing for the quoted path
  };
  for (const auto& c : std::vector<Case>{
           {"", true, "role file PATH has invalid content \"\" (want \"primary\" or \"standby\")"},
           {"  \n", true, "role file PATH has invalid content \"\" (want \"primary\" or \"standby\")"},
           {"Leader\n", true, "role file PATH has invalid content \"leader\" (want \"primary\" or \"standby\")"},
           {"primary standby", true,
            "role file PATH has invalid content \"primary standby\" (want \"primary\" or \"standby\")"},
           {"", false, "read role file PATH: open RAW: no such file or directory"},
       }) {
    std::string path = dir_ + "/role-under-test";
    // The cases share one path, so the file from the previous case has to go; otherwise the case
    // with create set to false would find it.
    fs::remove(path);
    if (c.create) write("role-under-test", c.content);
    auto r = Resolve(path, "");
    ASSERT_FALSE(r.has_value()) << c.content;
    std::string want = c.want;
    // PATH becomes the path in quotes and RAW the bare path. RAW occurs only in the missing-file
    // case, hence the npos check; PATH is in each expected text, so its replacement needs none.
    want.replace(want.find("PATH"), 4, "\"" + path + "\"");
    if (auto i = want.find("RAW"); i != std::string::npos) want.replace(i, 3, path);
    EXPECT_EQ(r.error().Text(), want);
  }
  // A blank role path is refused before any file is opened, which is why the message names no
  // path.
  for (std::string empty : {"", "  ", "\n"}) {
    auto r = Resolve(empty, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "role file path is empty");
  }
}

// Covers both roles against an absent, present and unexaminable lock. The locked flag is the same
// for the last two; only the log line separates them.
TEST_F(RoleFiles, ReplicationLock) {
  auto primary = write("primary", "primary\n");
  auto standby = write("standby", "standby\n");
  auto lock = write("lock", "");
  auto regular = write("plain-file", "x");
  struct Case {
    std::string name, role, lock;
    bool writable, locked, logged;
  };
  for (const auto& c : std::vector<Case>{
           {"primary without lock path", primary, "", true, false, false},
           {"primary with blank lock path", primary, "   ", true, false, false},
           {"primary, lock file absent", primary, dir_ + "/absent", true, false, false},
           {"primary, lock file present", primary, lock, false, true, false},
           {"primary, lock path is a directory", primary, dir_, false, true, false},
           {"standby without lock", standby, dir_ + "/absent", false, false, false},
           {"standby with lock", standby, lock, false, true, false},
           // A parent that is a regular file: stat fails with ENOTDIR, which
           // is not "does not exist", so the box must not become writable.
           {"primary, lock path cannot be examined (ENOTDIR)", primary, regular + "/lock", false, true, true},
           // An over-long name: stat fails with ENAMETOOLONG.
           {"primary, lock path cannot be examined (ENAMETOOLONG)", primary, dir_ + "/" + std::string(300, 'l'), false,
            true, true},
       }) {
    // The sink appends, so text from an earlier case would otherwise satisfy or break the checks
    // below.
    logs_.clear();
    auto r = Resolve(c.role, c.lock);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Writable, c.writable) << c.name;
    EXPECT_EQ(r->ReplicationLock, c.locked) << c.name;
    if (c.logged) {
      EXPECT_NE(logs_.find("coordrole: cannot examine replication-lock file"), std::string::npos) << c.name;
      EXPECT_NE(logs_.find("(read-only)"), std::string::npos) << c.name;
    } else {
      // A lock that is plainly there or plainly absent is normal and must stay silent.
      EXPECT_EQ(logs_, "") << c.name;
    }
  }
}

// Resolves with the lock file inside a directory only root may enter and
// reports the outcome as the exit status: 0 read-only and locked, 3
// writable, 4 refused. As root it first drops to an unprivileged user,
// since root passes every permission check.
[[noreturn]] void resolveAsUnprivileged(const std::string& role, const std::string& lock) {
  base::SetLogSink({});  // the line goes to standard error, where the parent looks
  // The group is changed before the user, since a process that has given up root may no longer
  // change its group. Status 5 marks a failed drop, so it cannot be mistaken for a result of
  // Resolve.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(5);
  auto r = Resolve(role, lock);
  if (!r) std::_Exit(4);
  // _Exit ends the child without running exit handlers or static destructors inherited from the
  // parent.
  std::_Exit(!r->Writable && r->ReplicationLock ? 0 : 3);
}

TEST_F(RoleFiles, LockInUnreadableDirectoryKeepsReadOnly) {
  // mkdtemp creates the directory with mode 0700. The unprivileged child must be able to pass
  // through it, or reading the role file would fail and the child would end with status 4.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  auto primary = write("primary", "primary\n");
  // The role file must be readable by the other user too, so that the lock directory is the only
  // obstacle.
  fs::permissions(primary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir_ + "/locked");
  // The lock is written while the directory is still open; a non-root user could not create it
  // after the bits are cleared.
  write("locked/lock", "");
  fs::permissions(dir_ + "/locked", fs::perms::owner_all);  // 0700, owned by the test's user
  // Without root there is no change of user, and 0700 would still admit the owner. Clearing the
  // bits makes stat fail for the owner as well.
  if (::geteuid() != 0) fs::permissions(dir_ + "/locked", fs::perms::none);
  // The child's loss of privileges does not touch the test process. Both conditions must hold:
  // exit status 0, and standard error matching the pattern with the permission failure.
  EXPECT_EXIT(resolveAsUnprivileged(primary, dir_ + "/locked/lock"), ::testing::ExitedWithCode(0),
              "coordrole: cannot examine replication-lock file .*permission denied.*\\(read-only\\)");
}

// The length limit is tested on both sides: 32 letters pass and 33 fail. "a" plus 31 hyphens is
// also exactly 32, and shows that a trailing hyphen is allowed.
TEST(ValidateBoxID, Table) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"a", true},
                                         {"7", true},
                                         {"box-1", true},
                                         {std::string(32, 'z'), true},
                                         {"a" + std::string(31, '-'), true},
                                         {std::string(33, 'z'), false},
                                         {"-box", false},
                                         {"Box", false},
                                         {"box_1", false},
                                         {" box", false},
                                         {"box ", false},
                                         {"", false}}) {
    auto r = ValidateBoxID(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    // error() may be read only when there is no value, so the !r test guards against an id that
    // was wrongly accepted; the EXPECT above has already reported that.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().Text(),
                "box id \"" + c.id +
                    "\" is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start with a lowercase letter or digit, then "
                    "lowercase letters/digits/hyphens, 1-32 characters total)");
    }
  }
}

}  // namespace
}  // namespace coordrole
