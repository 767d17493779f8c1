// The spawn-and-capture: what a program writes, how it ended, a program
// that cannot start, and a context that ended.
#include "internal/base/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

namespace base {
namespace {

// Runs small shell commands and compares output and exit code with a table, then tries a program
// that does not exist; a second test covers a context ended beforehand. The first row also writes
// to standard error, which must not turn up in the output. The 200000 zero bytes exceed the
// 65536-byte read buffer, so at least four pieces must be joined.
TEST(SpawnCapture, OutputStatusAndFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // empty: this process's own
    std::string out;
    int exit = 0;
  };
  for (const auto& c : std::vector<Case>{
           {{"sh", "-c", "printf 'a\\nb'; echo err >&2"}, {}, "a\nb", 0},
           {{"sh", "-c", "echo \"$X\"; exit 3"}, {"X=given", "PATH=/usr/bin:/bin"}, "given\n", 3},
           {{"sh", "-c", "head -c 200000 /dev/zero"}, {}, std::string(200000, '\0'), 0},
       }) {
    std::string out;
    auto r = SpawnCapture(Context::Background(), c.argv, [&](std::string_view p) { out.append(p); },
                          c.env.empty() ? nullptr : &c.env);
    ASSERT_TRUE(r.has_value()) << c.argv.back();
    EXPECT_FALSE(r->Killed);
    ASSERT_TRUE(WIFEXITED(r->Status)) << c.argv.back();
    EXPECT_EQ(WEXITSTATUS(r->Status), c.exit) << c.argv.back();
    EXPECT_EQ(out, c.out) << c.argv.back();
  }
  auto missing = SpawnCapture(Context::Background(), {"no-such-program-anywhere"}, [](std::string_view) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Step, "spawn");
  EXPECT_EQ(missing.error().Errno, ENOENT);
}

// The context ends before the spawn, so the read loop breaks at its first check instead of waiting
// for sleep.
TEST(SpawnCapture, AnEndedContextKillsAndReapsTheProgram) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = SpawnCapture(ctx, {"sleep", "30"}, [](std::string_view) {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Killed);
  // The initial Status of 0 would read as a normal exit, so a signal here proves waitpid filled it
  // in.
  ASSERT_TRUE(WIFSIGNALED(r->Status));
  EXPECT_EQ(WTERMSIG(r->Status), SIGKILL);
}

}  // namespace
}  // namespace base
