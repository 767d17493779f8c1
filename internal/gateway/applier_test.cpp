/*
 * Drives the applier against files in a temporary directory, with a fake in place of the proxy's
 * commands and service rows held by the fixture. A test sets the fixture's fields, builds an
 * applier, calls Apply, tick or Run, and then compares the files, recorded commands, log lines and
 * status text. The paths are copied into an applier when it is built, whereas the rows, list error
 * and fake runner stay shared with it and can change between applies. The last tests leave the
 * fixture aside and exercise atomicWrite, runProgram and the caddy command lines directly.
 */
#include "internal/gateway/applier.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testlog.h"
#include "internal/gateway/testutil_test.h"
#include "internal/store/testutil.h"

namespace gateway {
namespace {

using testing::resolved;

// Records the proxy commands; fails those it is told to; runs a hook
// inside validation (the middle of an apply).
class fakeRunner final : public Runner {
 public:
  // The call is recorded before the failure is decided, so a refused reload still appears in
  // calls.
  base::Result<void> Reload() override {
    std::lock_guard l(mu);
    calls.push_back("reload");
    if (failReload) return base::Fail(std::string("reload refused"));
    return {};
  }
  base::Result<void> Validate(const std::string& path) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      calls.push_back("validate " + path);
      // The hook is copied under the lock and run after its release, so a hook may itself use
      // functions that take mu.
      hook = onValidate;
    }
    if (hook) hook();
    // The call was recorded under mu before this, so a thread woken here finds calls non-empty.
    cv.notify_all();
    if (failValidate) return base::Fail(std::string("bad site"));
    return {};
  }
  // Returns a copy made under the lock, so a test can compare it without holding mu.
  std::vector<std::string> callsCopy() {
    std::lock_guard l(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::function<void()> onValidate;
  bool failValidate = false;
  bool failReload = false;
};

// A read failure becomes marker text, so a comparison fails with the reason shown instead of
// stopping the test.
std::string readFile(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing: " + r.error().Text() + ">";
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }
void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the function returns.
  std::ofstream(path) << text;
}
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file-type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = Paths{.CandidatePath = dir_.File("etc/gateway.d/routes.caddy.candidate"),
                   .LivePath = dir_.File("etc/gateway.d/routes.caddy"),
                   .StagingCaddyfile = dir_.File("run/staging.Caddyfile"),
                   .StatusPath = dir_.File("run/apply-status.json")};
    // Only the staging directory is made here, because Apply opens the staging file without
    // creating its parent. The candidate's directory is left for atomicWrite to create.
    std::filesystem::create_directories(dir_.File("run"));
    services_ = {resolved("blog", "10.168.1.3", 8443, "https_insecure", "passthrough"),
                 resolved("wiki", "10.168.1.2", 8080, "http", "members")};
  }
  // Each applier starts with its own sequence, dirty flag and warning flag. Its list function
  // refers back to the fixture and counts every call, failed ones included.
  std::shared_ptr<Applier> applier(ApplierOptions opts = {}) {
    return NewApplier(
        [this]() -> base::Result<std::vector<store::ResolvedGatewayService>> {
          ++lists_;
          if (listErr_) return base::Fail(*listErr_);
          return services_;
        },
        "127.0.0.1:9444", "s3cret", "10.168.0.1", paths_, runner_, opts);
  }
  // Computes the expected text from the current rows with the same arguments as applier(), so the
  // rows must not change between the apply and the comparison.
  std::string generated() { return Generate(services_, "127.0.0.1:9444", "s3cret", "10.168.0.1").Text; }

  testing::RootDomainScope root_{"gw.example.test"};
  store::testing::TempDir dir_;
  Paths paths_;
  std::vector<store::ResolvedGatewayService> services_;
  std::optional<base::Error> listErr_;
  int lists_ = 0;
  std::shared_ptr<fakeRunner> runner_ = std::make_shared<fakeRunner>();
};

TEST_F(ApplierTest, OkApplyInstallsTheCandidateAndReloads) {
  auto a = applier();
  Status st = a->Apply();
  EXPECT_EQ(st.Seq, 1);
  EXPECT_EQ(st.Result, "ok");
  EXPECT_TRUE(st.Rejected.empty());
  EXPECT_EQ(readFile(paths_.LivePath), generated());
  // Promotion is a rename, so a successful apply leaves neither the candidate nor its temporary
  // file behind.
  EXPECT_FALSE(exists(paths_.CandidatePath));
  EXPECT_FALSE(exists(paths_.CandidatePath + ".tmp"));
  EXPECT_EQ(readFile(paths_.StagingCaddyfile), "import " + paths_.CandidatePath + "\n");
  EXPECT_EQ(runner_->callsCopy(), (std::vector<std::string>{"validate " + paths_.StagingCaddyfile, "reload"}));
  const std::string status = readFile(paths_.StatusPath);
  EXPECT_NE(status.find("\"Seq\": 1,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"Result\": \"ok\","), std::string::npos) << status;
  EXPECT_NE(status.find("\"Rejected\": null"), std::string::npos) << status;
  EXPECT_EQ(modeOf(paths_.StatusPath), 0644u);
  // 0133 covers the permission bits absent from 0644: a file narrowed to 0600 passes, while 0664
  // would leave 0020.
  EXPECT_EQ(modeOf(paths_.StagingCaddyfile) & 0133, 0u);  // the mask may narrow it, never widen it
  EXPECT_EQ(a->Apply().Seq, 2);
}

// The files holding the proxy secret are for the proxy's group only, when
// there is one; otherwise they are world-readable with one warning.
TEST_F(ApplierTest, SecretFilesModeAndGroup) {
  base::testing::LogCapture logs;
  // Setting the group to one the process may not belong to needs root, so this half runs only as
  // root on a machine that has the group.
  if (::getgrnam("caddy") != nullptr && ::geteuid() == 0) {
    auto a = applier();
    ASSERT_EQ(a->Apply().Result, "ok");
    struct stat st {};
    ASSERT_EQ(::stat(paths_.LivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, ::getgrnam("caddy")->gr_gid);
    runner_->failValidate = true;
    ASSERT_EQ(a->Apply().Result, "validate_failed");
    // The rename to ".rejected" keeps the mode, so the refused text, which also holds the secret,
    // stays closed to others.
    EXPECT_EQ(modeOf(paths_.CandidatePath + ".rejected"), 0640u);
    EXPECT_TRUE(logs.with("world-readable").empty());
  }
  // A new applier has a fresh warning flag; its two applies must produce one warning between them.
  auto b = applier(ApplierOptions{.SecretGroup = "no-such-group-for-tests"});
  runner_->failValidate = false;
  ASSERT_EQ(b->Apply().Result, "ok");
  ASSERT_EQ(b->Apply().Result, "ok");
  EXPECT_EQ(modeOf(paths_.LivePath), 0644u);
  auto warned = logs.with("world-readable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("group \"no-such-group-for-tests\" does not exist"), std::string::npos) << warned[0];
}

TEST_F(ApplierTest, NoServiceInstallsTheCommentOnlyFile) {
  // With no rows the generator returns empty text, and the applier must put the comment in its
  // place and still reload, since that is how the last route is withdrawn.
  services_.clear();
  EXPECT_EQ(Generate(services_, "x", "y", "10.168.0.1").Text, "");
  auto a = applier();
  EXPECT_EQ(a->Apply().Result, "ok");
  EXPECT_EQ(readFile(paths_.LivePath), "# no published services\n");
  EXPECT_EQ(runner_->callsCopy().back(), "reload");
}

TEST_F(ApplierTest, FailedValidationLeavesTheLiveFile) {
  base::testing::LogCapture logs;
  writeText(paths_.LivePath, "old routes\n");
  // An older rejected file is put in place to show that the new one replaces it.
  writeText(paths_.CandidatePath + ".rejected", "older rejected\n");
  // This row is refused by the generator, not by the proxy: it shows up in Rejected while the
  // other rows still form the candidate, which the fake runner then refuses as a whole.
  services_.push_back(resolved("www", "10.168.1.5", 80, "http", "members"));
  runner_->failValidate = true;
  Status st = applier()->Apply();
  EXPECT_EQ(st.Result, "validate_failed");
  EXPECT_EQ(st.Rejected, (std::vector<Rejected>{{"www", "label \"www\" is reserved"}}));
  EXPECT_EQ(readFile(paths_.LivePath), "old routes\n");
  EXPECT_FALSE(exists(paths_.CandidatePath));
  EXPECT_EQ(readFile(paths_.CandidatePath + ".rejected"), generated());
  EXPECT_EQ(runner_->callsCopy().size(), 1u);  // no reload
  const std::string status = readFile(paths_.StatusPath);
  EXPECT_NE(status.find("\"Result\": \"validate_failed\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"Subdomain\": \"www\""), std::string::npos) << status;
  EXPECT_EQ(logs.with("gateway: apply seq=1 validate failed, live file untouched: bad site").size(), 1u);
}

TEST_F(ApplierTest, ListFailureWritesNothingButTheStatus) {
  base::testing::LogCapture logs;
  // The list is read before any file is written, so this earlier candidate must survive unchanged.
  writeText(paths_.CandidatePath, "earlier candidate\n");
  listErr_ = base::Error("disk on fire");
  Status st = applier()->Apply();
  EXPECT_EQ(st.Result, "list_failed");
  EXPECT_EQ(readFile(paths_.CandidatePath), "earlier candidate\n");
  EXPECT_FALSE(exists(paths_.LivePath));
  EXPECT_TRUE(runner_->callsCopy().empty());
  EXPECT_NE(readFile(paths_.StatusPath).find("\"Rejected\": null"), std::string::npos);
  EXPECT_EQ(logs.with("gateway: apply seq=1 list failed: disk on fire").size(), 1u);
}

// A missing staging directory fails the apply; the status write creates it,
// so the next apply gets past that step.
TEST_F(ApplierTest, MissingStagingDirectoryHealsAfterOneApply) {
  std::filesystem::remove_all(dir_.File("run"));
  auto a = applier();
  EXPECT_EQ(a->Apply().Result, "write_failed");
  // The candidate is written before the staging file, so it is already there when the staging step
  // fails; no proxy command has run yet.
  EXPECT_TRUE(exists(paths_.CandidatePath));
  EXPECT_TRUE(runner_->callsCopy().empty());
  EXPECT_NE(readFile(paths_.StatusPath).find("\"Result\": \"write_failed\""), std::string::npos);
  // Writing the failed status went through atomicWrite, which created the missing directory.
  EXPECT_EQ(a->Apply().Result, "ok");
}

TEST_F(ApplierTest, RenameAndReloadFailures) {
  base::testing::LogCapture logs;
  runner_->failReload = true;
  EXPECT_EQ(applier()->Apply().Result, "reload_failed");
  EXPECT_EQ(readFile(paths_.LivePath), generated());  // ahead of the proxy
  EXPECT_EQ(logs.with("reload failed (live file IS updated, Caddy not yet told): reload refused").size(), 1u);

  // The changed path reaches only appliers built from here on. Its directory does not exist and
  // nothing creates it, so the promotion fails.
  paths_.LivePath = dir_.File("nowhere/routes.caddy");
  runner_->failReload = false;
  EXPECT_EQ(applier()->Apply().Result, "rename_failed");
  // A failed promotion leaves the validated candidate where it was.
  EXPECT_EQ(readFile(paths_.CandidatePath), generated());
  EXPECT_EQ(logs.with("rename candidate->live failed").size(), 1u);
}

TEST_F(ApplierTest, MarksCoalesceIntoOneApply) {
  auto a = applier();
  a->MarkDirty();
  a->MarkDirty();
  a->MarkDirty();
  EXPECT_TRUE(a->tick());
  EXPECT_FALSE(a->tick());
  // Three marks before one tick lead to a single listing; the second tick found the flag already
  // cleared.
  EXPECT_EQ(lists_, 1);

  // A mark during an apply gives exactly one more.
  runner_->onValidate = [&] { a->MarkDirty(); };
  // The hook marks during validation, after tick has cleared the flag, so the following tick
  // applies again. Removing the hook before that tick stops it from marking once more, which
  // brings the listings to 1 + 1 + 1 = 3.
  a->MarkDirty();
  EXPECT_TRUE(a->tick());
  runner_->onValidate = nullptr;
  EXPECT_TRUE(a->tick());
  EXPECT_FALSE(a->tick());
  EXPECT_EQ(lists_, 3);

  // A failed apply does not mark again.
  runner_->failValidate = true;
  a->MarkDirty();
  EXPECT_TRUE(a->tick());
  EXPECT_FALSE(a->tick());
}

// Run applies once at start without a mark and returns when its context ends.
TEST_F(ApplierTest, RunAppliesAtStartAndStopsWithItsContext) {
  // A period of one hour means only the apply at the start can run during the test.
  auto a = applier(ApplierOptions{.Interval = std::chrono::hours(1)});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] { a->Run(c); });
  {
    std::unique_lock l(runner_->mu);
    // The predicate is checked before waiting, so a notification sent before this thread gets here
    // is not missed.
    runner_->cv.wait(l, [&] { return !runner_->calls.empty(); });
  }
  cancel();
  t.join();
  // Cancelling may come while the first apply is still running; Run finishes it before returning,
  // so the status is complete after the join.
  EXPECT_NE(readFile(paths_.StatusPath).find("\"Seq\": 1,"), std::string::npos);
}

TEST(AtomicWrite, StepsNameTheirPath) {
  store::testing::TempDir dir;
  const std::string file = dir.File("a/b/c.txt");
  ASSERT_TRUE(atomicWrite(file, "one", 0600).has_value());
  EXPECT_EQ(readFile(file), "one");
  EXPECT_EQ(modeOf(file), 0600u);
  // The umask may remove bits from 0755 but nothing may add any, so only bits outside it are
  // checked.
  EXPECT_EQ(modeOf(dir.File("a/b")) & ~0755u, 0u);

  // A plain file stands where the directory should be: stat finds it, and mkdirAll reports ENOTDIR
  // without trying to create anything.
  writeText(dir.File("plain"), "x");
  auto r = atomicWrite(dir.File("plain/c.txt"), "two", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gateway: mkdir " + dir.File("plain") + ": not a directory");
  std::filesystem::create_directories(dir.File("target-is-dir"));
  std::filesystem::create_directories(dir.File("target-is-dir/x"));
  // Every step up to the rename works, but a file cannot be renamed over a directory. The check
  // compares only the start of the message, leaving out the system's error text.
  r = atomicWrite(dir.File("target-is-dir"), "three", 0644);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text().rfind("gateway: rename " + dir.File("target-is-dir.tmp") + " -> ", 0), 0u)
      << r.error().Text();
  // The failed rename must also clean up the temporary file.
  EXPECT_FALSE(exists(dir.File("target-is-dir.tmp")));
}

TEST(RunProgram, ExitStatusBoundAndCancellation) {
  auto bg = base::Context::Background();
  EXPECT_TRUE(runProgram(bg, std::chrono::seconds(10), "true", {}).has_value());
  auto r = runProgram(bg, std::chrono::seconds(10), "sh", {"-c", "exit 3"});
  ASSERT_FALSE(r.has_value());
  // The expected message names the program and its first argument, leaving out the script text.
  EXPECT_EQ(r.error().Text(), "sh -c: exit status 3");
  r = runProgram(bg, std::chrono::seconds(10), "no-such-program-for-tests", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no-such-program-for-tests x: no such file or directory");

  // A hung command is killed at its bound, and when the context ends.
  r = runProgram(bg, std::chrono::milliseconds(100), "sleep", {"30"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sleep 30: killed after 100ms");
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  // Cancellation after 50 ms comes long before both the 60 s bound and the 30 s sleep, so the
  // error must be the context's and not the bound's.
  r = runProgram(ctx, std::chrono::seconds(60), "sleep", {"30"});
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
}

TEST(CaddyRunner, CommandLines) {
  std::vector<std::string> seen;
  // The run function is replaced by a recorder that joins program and arguments with spaces, so no
  // process starts. Validate takes its path per call, while Reload uses the configuration given to
  // the constructor.
  caddyRunner r("caddy", "/etc/caddy/Caddyfile", [&](const std::string& bin, const std::vector<std::string>& args) {
    std::string line = bin;
    for (const auto& a : args) line += " " + a;
    seen.push_back(line);
    return base::Result<void>{};
  });
  ASSERT_TRUE(r.Validate("/run/caddy-gateway/staging.Caddyfile").has_value());
  ASSERT_TRUE(r.Reload().has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "caddy validate --config /run/caddy-gateway/staging.Caddyfile --adapter caddyfile",
                      "caddy reload --config /etc/caddy/Caddyfile"}));
}

}  // namespace
}  // namespace gateway
