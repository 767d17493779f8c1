/*
 * Checks the session manager in three layers. The first replaces the four platform operations with
 * a recorder, so the exact arguments, ids and error texts can be compared without starting a
 * process. The second looks at discovery and the program search on temporary directories, and runs
 * execTmux against a shell script named tmux. The last uses the real tmux under a system user
 * added for the test. Tests that switch users need root and are skipped without it.
 */
#include "internal/webterm/tmux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/base/testcontext.h"
#include "internal/crypto/random.h"
#include "internal/webterm/registry.h"

namespace webterm {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;

// One command as the manager asked for it, taken before the scripted answer is given.
struct recorded {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string dir;
  std::vector<std::string> args;
};

// A manager whose commands are recorded and answered by a script.
struct recording {
  std::mutex mu;
  std::vector<recorded> calls;
  // By default a command succeeds with no output; a test replaces this to play a failure.
  std::function<ExecResult(const std::vector<std::string>&)> answer = [](const std::vector<std::string>&) {
    return ExecResult{};
  };
  std::vector<DiscoveredSocket> sockets;
  // The uid and gid differ on purpose, so swapping them would show. An account missing here, such
  // as acct2, has no local user.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> users{{"wt_acct1", {1001, 1002}}};

  // The operations hold a pointer to this recording, so it must outlive the manager it makes.
  std::shared_ptr<AccountTmux> manager() {
    return std::make_shared<AccountTmux>(
        "/run/velta-webterm",
        AccountTmux::Ops{
            .lookup = [this](std::string_view u) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
              auto it = users.find(std::string(u));
              if (it == users.end()) return std::nullopt;
              return it->second;
            },
            .exec =
                [this](const base::Context&, std::uint32_t uid, std::uint32_t gid, std::string_view dir,
                       const std::vector<std::string>& args) {
                  // Held over both the record and the answer, so a scripted answer must not call
                  // back into the manager.
                  std::lock_guard lk(mu);
                  calls.push_back({uid, gid, std::string(dir), args});
                  return answer(args);
                },
            .discover = [this](std::string_view) { return sockets; },
            .lookupUser = [](std::uint32_t uid) { return uid == 1001 ? std::string("wt_acct1") : std::string(); }});
  }
};

// Output and error are separate because the manager decides from the output whether a failure is
// benign, and reports the error text when it is not.
ExecResult failed(std::string output, std::string err = "exit status 1") {
  return ExecResult{.Output = std::move(output), .Err = base::Error(std::move(err))};
}

TEST(AccountTmux, BenignOutputs) {
  EXPECT_TRUE(benignEmpty("no server running on /tmp/tmux-1001/wt_acct1\n"));
  // The blanks around the message show that the output is trimmed before its start is compared.
  EXPECT_TRUE(benignEmpty("  error connecting to /run/x/tmux-1/wt (No such file or directory)\n"));
  // The same opening words with another cause remain a failure.
  EXPECT_FALSE(benignEmpty("error connecting to /run/x (Permission denied)"));
  EXPECT_FALSE(benignEmpty("server exited unexpectedly"));
  EXPECT_TRUE(benignGone("can't find session: =web-a\n"));
  // benignGone also accepts what benignEmpty does: without a server there is no session.
  EXPECT_TRUE(benignGone("no server running on /x"));
  EXPECT_FALSE(benignGone("lost server"));
}

TEST(AccountTmux, KillDeviceSessionsTriesAllFiveSlots) {
  recording r;
  // Each slot answers that its session is gone, which must count as success and must not stop the
  // loop early.
  r.answer = [](const std::vector<std::string>&) { return failed("can't find session: x"); };
  auto m = r.manager();
  ASSERT_TRUE(m->KillDeviceSessions(bg, "acct1", "10.168.0.5", "dev_1"));
  ASSERT_EQ(r.calls.size(), 5u);
  const std::vector<std::string> names{"=web-vip010168000005", "=web-vip010168000005x2", "=web-vip010168000005x3",
                                       "=web-vip010168000005x4", "=web-vip010168000005x5"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.calls[i].args, (std::vector<std::string>{"-L", "wt_acct1", "kill-session", "-t", names[i]}));
    EXPECT_EQ(r.calls[i].uid, 1001u);
    EXPECT_EQ(r.calls[i].gid, 1002u);
    EXPECT_EQ(r.calls[i].dir, "/run/velta-webterm/wt_acct1");
  }
  // The IPv4-mapped form names the same sessions.
  r.calls.clear();
  ASSERT_TRUE(m->KillDeviceSessionsForAccount(bg, "acct1", "::ffff:10.168.0.5", "dev_1"));
  ASSERT_EQ(r.calls.size(), 5u);
  EXPECT_EQ(r.calls[0].args.back(), names[0]);

  // Time-outs are failures: all five are tried, then reported together.
  r.calls.clear();
  r.answer = [](const std::vector<std::string>&) { return failed("", "signal: killed"); };
  auto res = m->KillDeviceSessions(bg, "acct1", "10.168.0.5", "dev_1");
  ASSERT_FALSE(res);
  EXPECT_EQ(r.calls.size(), 5u);
  // The joined error keeps one entry per slot, so no failure hides another.
  EXPECT_EQ(res.error().Joined().size(), 5u);
  // Looking for the fifth slot's text shows that the last failure is reported too, with its
  // session, user and cause.
  EXPECT_NE(res.error().Text().find("kill-session web-vip010168000005x5 as wt_acct1: signal: killed"),
            std::string::npos)
      << res.error().Text();

  // No local user for the account: nothing runs, success.
  r.calls.clear();
  // acct2 has no entry in users, so credsOf gives nothing and no slot is tried.
  EXPECT_TRUE(m->KillDeviceSessions(bg, "acct2", "10.168.0.5", "dev_1"));
  EXPECT_TRUE(r.calls.empty());
}

TEST(AccountTmux, KillAndList) {
  recording r;
  auto m = r.manager();
  // Capital letters are not valid in a session name; the empty call list below shows the refusal
  // came before any command.
  auto bad = m->Kill(bg, "acct1", "web-VIP1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(ErrInvalidSessionName));
  EXPECT_EQ(bad.error().Text(), "invalid session name");
  EXPECT_TRUE(r.calls.empty());

  ASSERT_TRUE(m->Kill(bg, "acct1", "web-a1"));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].args, (std::vector<std::string>{"-L", "wt_acct1", "kill-session", "-t", "=web-a1"}));
  // Killing a session that is already gone succeeds, so a repeated kill does no harm.
  r.answer = [](const std::vector<std::string>&) { return failed("can't find session: =web-a1"); };
  EXPECT_TRUE(m->Kill(bg, "acct1", "web-a1"));
  r.answer = [](const std::vector<std::string>&) { return failed("lost server"); };
  auto other = m->Kill(bg, "acct1", "web-a1");
  ASSERT_FALSE(other);
  // The caller sees the command's error, not the "lost server" text that tmux printed.
  EXPECT_EQ(other.error().Text(), "exit status 1");
  auto missing = m->Kill(bg, "acct2", "web-a1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrSessionsUnavailable));

  // A row with an empty err expects success and n sessions; otherwise err is the full expected
  // text and n is not looked at.
  struct Case {
    ExecResult answer;
    std::size_t n;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {failed("no server running on /run/velta-webterm/wt_acct1/tmux-1001/wt_acct1\n"), 0, ""},
           {failed("error connecting to /run/x (No such file or directory)\n"), 0, ""},
           {failed("error connecting to /run/x (Permission denied)\n"), 0, "webterm list-sessions: exit status 1"},
           {ExecResult{.Output = "web-a 1 " + std::to_string(base::Time::Now().Unix()) + "\nother 0 1\nweb-b 0 1\n"},
            2, ""},
       }) {
    r.answer = [&](const std::vector<std::string>&) { return c.answer; };
    auto got = m->List(bg, "acct1");
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The last row prints three sessions but counts two, because "other" lacks the web- prefix.
    EXPECT_EQ(got->size(), c.n);
  }
  EXPECT_EQ(r.calls.back().args,
            (std::vector<std::string>{"-L", "wt_acct1", "list-sessions", "-F",
                                      "#{session_name} #{session_attached} #{session_activity}"}));
  auto unavailable = m->List(bg, "acct2");
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().SameAs(ErrSessionsUnavailable));
}

TEST(AccountTmux, SocketsAsTheirOwners) {
  recording r;
  // One row for each outcome: uid 0, a usable account socket, gid 0 under an ordinary uid, and a
  // usable legacy socket whose command will fail.
  r.sockets = {{"/run/velta-webterm/wt_root/tmux-0/wt_root", 0, 0, "account"},
               {"/run/velta-webterm/wt_acct1/tmux-1001/wt_acct1", 1001, 1002, "account"},
               {"/tmp/tmux-1003/velta-webterm", 1003, 0, "legacy"},
               {"/tmp/tmux-1004/velta-webterm", 1004, 1004, "legacy"}};
  r.answer = [](const std::vector<std::string>& args) {
    // args[0] is "-S", so args[1] is the socket path, and the answer can depend on the socket.
    if (args[1] == "/tmp/tmux-1004/velta-webterm") return failed("lost server");
    // The fields are name, attached, activity and created; the 50 returns below as CreatedUnix.
    return ExecResult{.Output = "web-a 0 100 50\n"};
  };
  auto m = r.manager();
  auto all = m->ListAllHostSessions(bg);
  ASSERT_TRUE(all);
  // Of four sockets two are dropped for their ids and one because its listing failed, yet the call
  // as a whole succeeds.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "web-a");
  EXPECT_EQ((*all)[0].SocketPath, "/run/velta-webterm/wt_acct1/tmux-1001/wt_acct1");
  EXPECT_EQ((*all)[0].OwnerUID, 1001u);
  EXPECT_EQ((*all)[0].OwnerGID, 1002u);
  EXPECT_EQ((*all)[0].OwnerUser, "wt_acct1");
  EXPECT_EQ((*all)[0].Origin, "account");
  EXPECT_EQ((*all)[0].CreatedUnix, 50);
  ASSERT_EQ(r.calls.size(), 2u);  // root's and group 0's sockets were never touched
  EXPECT_EQ(r.calls[0].args,
            (std::vector<std::string>{"-S", "/run/velta-webterm/wt_acct1/tmux-1001/wt_acct1", "list-sessions", "-F",
                                      "#{session_name} #{session_attached} #{session_activity} #{session_created}"}));
  EXPECT_EQ(r.calls[0].dir, "");

  r.calls.clear();
  // Only one id is zero in each pair, so each must be enough for a refusal by itself.
  for (auto [uid, gid] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1002}, {1001, 0}}) {
    auto res = m->KillBySocket(bg, "/x", uid, gid, "web-a");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "refusing root/invalid owner");
  }
  auto bad = m->KillBySocket(bg, "/x", 1001, 1002, "web-A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid session name");
  // Covers all three refusals above: neither bad ids nor a bad name reached the exec operation.
  EXPECT_TRUE(r.calls.empty());
  r.answer = [](const std::vector<std::string>&) { return failed("can't find session: =web-a"); };
  ASSERT_TRUE(m->KillBySocket(bg, "/s", 1001, 1002, "web-a"));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].args, (std::vector<std::string>{"-S", "/s", "kill-session", "-t", "=web-a"}));
  EXPECT_EQ(r.calls[0].uid, 1001u);
}

// A directory of its own for one test, removed with all its content when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "webterm-tmux-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable string; the result is
    // copied into path_.
    path_ = ::mkdtemp(tmpl.data());
    // mkdtemp gives access to the owner alone. Others must be able to read and enter, or the fake
    // tmux could not be run under another uid.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    // The form with an error code does not throw on a failed removal, which matters in a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An ordinary file can stand in for a socket, because discovery looks at the name, the owner and
// whether it is a link, not at the file type.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

TEST(DiscoverWebtermSockets, AccountAndLegacySockets) {
  TempDir run, legacy;
  // wt_b is made before wt_a, so finding wt_a first below is due to the sorting.
  touch(fs::path(run.path()) / "wt_b/tmux-1/wt_b");
  touch(fs::path(run.path()) / "wt_a/tmux-2/wt_a");
  touch(fs::path(run.path()) / "wt_a/tmux-3/wt_other");  // not the directory's own label
  touch(fs::path(run.path()) / "other/tmux-1/other");
  fs::create_directories(fs::path(run.path()) / "wt_c/tmux-1");
  // The link has the right name in the right place, so only the link check can keep it out.
  fs::create_symlink(fs::path(run.path()) / "wt_b/tmux-1/wt_b", fs::path(run.path()) / "wt_c/tmux-1/wt_c");
  touch(fs::path(legacy.path()) / "tmux-5/velta-webterm");
  const std::string pattern = legacy.path() + "/tmux-*/velta-webterm";
  // The files made here belong to this user, so its uid serves as the legacy owner that matches.
  const auto me = static_cast<std::int64_t>(::getuid());

  auto got = discoverWebtermSockets(run.path(), pattern, me);
  // Two account sockets and one legacy socket remain; the wrong label, the directory without wt_
  // and the link are gone.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, run.path() + "/wt_a/tmux-2/wt_a");
  EXPECT_EQ(got[1].Path, run.path() + "/wt_b/tmux-1/wt_b");
  EXPECT_EQ(got[0].Origin, "account");
  EXPECT_EQ(got[0].UID, static_cast<std::uint32_t>(me));
  EXPECT_EQ(got[2].Path, legacy.path() + "/tmux-5/velta-webterm");
  EXPECT_EQ(got[2].Origin, "legacy");

  // A legacy socket of another owner, and no legacy owner at all.
  EXPECT_EQ(discoverWebtermSockets(run.path(), pattern, me + 1).size(), 2u);
  // -2 is what legacyOwnerUID gives when the user does not exist; the two account sockets are
  // still found.
  EXPECT_EQ(discoverWebtermSockets(run.path(), pattern, -2).size(), 2u);
  // A missing run directory is no error, and with a negative owner the malformed legacy pattern is
  // not even tried.
  EXPECT_TRUE(discoverWebtermSockets(run.path() + "/missing", "/nonexistent/[", -2).empty());
}

// A fake "tmux" first on the search path.
class FakeTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // execTmux changes groups and ids in the child, which only root may do.
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.path() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    // TearDown runs after a skip as well; oldPath_ is then still empty and PATH is left alone.
    if (!oldPath_.empty()) ::setenv("PATH", oldPath_.c_str(), 1);
  }
  void script(const std::string& body) {
    const std::string p = bin_.path() + "/tmux";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before anything runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  TempDir bin_;
  std::string oldPath_;
};

TEST_F(FakeTmux, OnlyTheOneVariableAndTheGivenIds) {
  // Programs are named by full path because the child gets no PATH from us. The exit code 3 shows
  // that a failing command's output is kept along with its status.
  script("/usr/bin/env\n/usr/bin/id -u\n/usr/bin/id -g\n/usr/bin/id -G\necho \"args:$*\"\nexit 3\n");
  auto res = execTmux(bg, 65534, 65534, "/run/velta-webterm/wt_x", {"-L", "wt_x", "list-sessions"});
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->Text(), "exit status 3");
  // sh itself may add PWD; nothing of ours but the one variable.
  std::string env;
  std::istringstream lines(res.Output);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("PWD=") && !l.starts_with("OLDPWD=")) got.push_back(l);
  }
  // After the one variable come the user id, the group id and the list of all groups. A single
  // 65534 in the last shows that root's additional groups were dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"TMUX_TMPDIR=/run/velta-webterm/wt_x", "65534", "65534", "65534",
                                           "args:-L wt_x list-sessions"}))
      << res.Output;

  // Only the uid is 0 here, and execTmux refuses by itself, without the manager in front of it.
  auto refused = execTmux(bg, 0, 65534, "", {"list-sessions"});
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Err->Text(), "refusing root/invalid owner");
}

TEST_F(FakeTmux, ASleepingTmuxIsKilledAtTheLimit) {
  // exec puts sleep in the shell's place, so the kill hits the sleeping process itself and leaves
  // none behind.
  script("exec /bin/sleep 30\n");
  // 300 ms is far below the 5 second limit in execTmux, so it is the caller's context that ends
  // the command.
  auto [ctx, cancel] = base::Context::WithTimeout(bg, std::chrono::milliseconds(300));
  auto res = execTmux(ctx, 65534, 65534, "", {"list-sessions"});
  cancel();
  ASSERT_TRUE(res.Err.has_value());
  EXPECT_EQ(res.Err->Text(), "signal: killed");

  // Through the manager: all five slots are tried, the failure reported.
  AccountTmux m("/run/velta-webterm",
                AccountTmux::Ops{.lookup = [](std::string_view) { return std::optional(std::pair{65534u, 65534u}); },
                                 .exec = execTmux,
                                 .discover = [](std::string_view) { return std::vector<DiscoveredSocket>{}; },
                                 .lookupUser = [](std::uint32_t) { return std::string(); }});
  // All five slots share these 200 ms. The first uses them up, and the later ones start with a
  // context already done and are killed on the first pass.
  auto [short_ctx, stop] = base::Context::WithTimeout(bg, std::chrono::milliseconds(200));
  auto killed = m.KillDeviceSessions(short_ctx, "acct", "10.168.0.5", "dev");
  stop();
  ASSERT_FALSE(killed);
  // An ended context does not cut the loop short: each slot still adds its own failure.
  EXPECT_EQ(killed.error().Joined().size(), 5u) << killed.error().Text();
}

TEST_F(FakeTmux, TheChildKeepsOnlyTheStandardDescriptors) {
  // A descriptor left without close-on-exec (as a temporary file made with
  // plain mkstemp is) must not reach a process running as an account's user.
  const int open = ::open(bin_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(open, 0);
  // F_DUPFD gives the lowest free number from 60 up, without close-on-exec, so only closeFrom can
  // keep it from the child.
  const int leaked = ::fcntl(open, F_DUPFD, 60);
  ::close(open);
  ASSERT_GE(leaked, 60);
  // With exec the listing process is the very child that execTmux forked, so it shows that child's
  // own descriptors.
  script("exec /bin/ls /proc/self/fd\n");
  auto res = execTmux(bg, 65534, 65534, "", {"list-sessions"});
  ::close(leaked);
  ASSERT_FALSE(res.Err.has_value()) << res.Err->Text() << "\n" << res.Output;
  // 3 is the directory ls itself reads.
  EXPECT_EQ(res.Output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace webterm

namespace webterm {
namespace {

// The program search path: only absolute directories count; an empty
// element or a relative one would find a "tmux" in the working directory.
TEST(LookPath, OnlyAbsoluteDirectoriesAreSearched) {
  TempDir here, bin;
  // Each directory gets an executable tmux, so a miss below can come only from the rule on
  // absolute directories.
  for (const std::string& dir : {here.path(), here.path() + "/rel", bin.path()}) {
    fs::create_directories(dir);
    const std::string p = dir + "/tmux";
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  const std::string oldCwd = fs::current_path();
  const char* old = std::getenv("PATH");
  const std::string oldPath = old ? old : "";
  // From here an empty element, "." or "rel" would each find a tmux if it were searched.
  ASSERT_EQ(::chdir(here.path().c_str()), 0);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // The first five rows have no absolute element and find nothing. The last two show that refused
  // elements before the right directory, or an empty one after it, do not disturb the search.
  for (const auto& c : std::vector<Case>{{"", std::nullopt},
                                         {":", std::nullopt},
                                         {"rel", std::nullopt},
                                         {".", std::nullopt},
                                         {"./rel:rel", std::nullopt},
                                         {"::rel:" + bin.path(), bin.path() + "/tmux"},
                                         {bin.path() + ":", bin.path() + "/tmux"}}) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(lookPath("tmux"), c.want) << "PATH=" << c.path;
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  // Goes back before the temporary directories are removed, one of which is the working directory
  // until now.
  ASSERT_EQ(::chdir(oldCwd.c_str()), 0);
}

// The real tmux under a system user made for the test.
class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!lookPath("tmux")) GTEST_SKIP() << "needs tmux";
    auto hex = crypto::RandomHex(8);
    ASSERT_TRUE(hex);
    // The random part gives each run an account of its own, so a user left by another run is not
    // in the way.
    account_ = "t" + *hex;
    user_ = termproto::WtUnixUser(account_);
    ASSERT_EQ(std::system(("useradd -r -M -s /bin/sh " + user_ + " >/dev/null 2>&1").c_str()), 0);
    // Set only after useradd succeeded, so TearDown removes no user that this test did not add.
    made_ = true;
    auto ids = lookupSystemUser(user_);
    ASSERT_TRUE(ids);
    ids_ = *ids;
    const std::string dir = run_.path() + "/" + user_;
    fs::create_directories(dir);
    // tmux makes its tmux-<uid> directory in here while running as the account's user, so that
    // user must own the place.
    ASSERT_EQ(::chown(dir.c_str(), ids_.first, ids_.second), 0);
    ::chmod(dir.c_str(), 0700);
    m_ = std::make_shared<AccountTmux>(
        run_.path(), AccountTmux::Ops{.lookup = lookupSystemUser,
                                      .exec = execTmux,
                                      .discover = [](std::string_view runDir) {
                                        // The negative owner keeps legacy sockets of the machine
                                        // out of the results; only the temporary run directory is
                                        // searched.
                                        return discoverWebtermSockets(runDir, kLegacySocketPattern, -2);
                                      },
                                      .lookupUser = lookupUserName});
  }
  void TearDown() override {
    // The server goes first, since userdel can refuse a user who still has running processes.
    // After a skip m_ is empty and made_ false, and neither step is taken.
    if (m_) (void)execTmux(bg, ids_.first, ids_.second, dir(), {"-L", user_, "kill-server"});
    if (made_) (void)std::system(("userdel " + user_ + " >/dev/null 2>&1").c_str());
  }
  std::string dir() const { return run_.path() + "/" + user_; }
  // A detached session as the account's user; a bare new-session would end
  // at once in a login-less shell.
  void start(const std::string& name) {
    auto res = execTmux(bg, ids_.first, ids_.second, dir(), {"-L", user_, "new-session", "-d", "-s", name, "sleep 600"});
    ASSERT_FALSE(res.Err) << res.Err->Text() << ": " << res.Output;
  }
  bool has(const std::string& name) {
    // The "=" matters here: without it the x3 session could answer for the plain name. Any failure
    // counts as absent, a missing server included.
    return !execTmux(bg, ids_.first, ids_.second, dir(), {"-L", user_, "has-session", "-t", "=" + name}).Err;
  }

  TempDir run_;
  std::string account_, user_;
  std::pair<std::uint32_t, std::uint32_t> ids_;
  bool made_ = false;
  std::shared_ptr<AccountTmux> m_;
};

TEST_F(RealTmux, ListKillAndTheDeviceSlots) {
  // No server has been started yet, so this meets tmux's real wording for that case, which must
  // read as an empty list.
  auto none = m_->List(bg, account_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // With still no server running, a kill succeeds as well.
  EXPECT_TRUE(m_->Kill(bg, account_, "web-nothing"));

  // Slots 1 and 3 exist and the other three do not, so the kill below meets both live and absent
  // sessions. web-other belongs to no slot and must survive.
  start("web-vip010168000005");
  start("web-vip010168000005x3");
  start("web-other");
  auto got = m_->List(bg, account_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);

  ASSERT_TRUE(m_->KillDeviceSessions(bg, account_, "10.168.0.5", "dev_x"));
  EXPECT_FALSE(has("web-vip010168000005"));
  EXPECT_FALSE(has("web-vip010168000005x3"));
  EXPECT_TRUE(has("web-other"));

  auto all = m_->ListAllHostSessions(bg);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& s = (*all)[0];
  EXPECT_EQ(s.Name, "web-other");
  // tmux itself adds tmux-<uid> under TMUX_TMPDIR and names the socket after the label, which is
  // the path discovery expects.
  EXPECT_EQ(s.SocketPath, dir() + "/tmux-" + std::to_string(ids_.first) + "/" + user_);
  EXPECT_EQ(s.OwnerUser, user_);
  EXPECT_EQ(s.Origin, "account");
  EXPECT_GT(s.CreatedUnix, 0);
  // Feeds the listed fields straight back, as a caller of the all-sessions list would, and so
  // checks that they suffice to reach the session.
  ASSERT_TRUE(m_->KillBySocket(bg, s.SocketPath, s.OwnerUID, s.OwnerGID, s.Name));
  EXPECT_FALSE(has("web-other"));

  // The previous kill took the last session, so this starts from an empty account and tests the
  // kill by account instead of by socket.
  start("web-last");
  ASSERT_TRUE(m_->Kill(bg, account_, "web-last"));
  EXPECT_FALSE(has("web-last"));
}

}  // namespace
}  // namespace webterm
