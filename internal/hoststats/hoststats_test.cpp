/*
 * Checks the parsers on fixed texts, the Linux readers on the running host, and the collector
 * through stub readers whose results are looked up in a metrics scrape. Most collector tests use a
 * registry of their own, so their series do not mix, and the last one goes through the
 * process-wide registry. Tests that run Start put it on a second thread, cancel its context and
 * join, so a Start that ignored cancellation would hang the test. Those that need real system
 * readings are skipped where the platform has none.
 */
#include "internal/hoststats/hoststats.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hoststats {
namespace {

using namespace std::chrono_literals;

// Returns the exported text, in which the tests look for series by name and value.
std::string scrape(metrics::Registry& r) { return r.Scrape(base::Context::Background()).Body; }

TEST(Parse, Meminfo) {
  // The swap values are zero on purpose: they must count as present, while the text further down
  // without these keys must fail.
  auto m = parseMeminfo(
      "MemTotal:       16303232 kB\nMemFree:  1000 kB\nMemAvailable:    8000000 kB\n"
      "SwapTotal:             0 kB\nSwapFree:              0 kB\n");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Available, 8000000ull * 1024);
  EXPECT_EQ(m->SwapTotal, 0u);
  EXPECT_FALSE(parseMeminfo("MemTotal: 1 kB\n").has_value());
  EXPECT_FALSE(parseMeminfo("MemAvailable: x kB\nSwapTotal: 1 kB\nSwapFree: 1 kB\n").has_value());
}

// An empty want means the text must be refused. "0B" is a genuine reading of zero and must stay
// distinct from a text that gives no size at all.
TEST(Parse, JournalDiskUsage) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"Archived and active journals take up 1.5G in the file system.\n", 1610612736ull},
           {"Journals take up 8.0M on disk.\n", 8ull * 1024 * 1024},
           {"No journal files were found.\nArchived and active journals take up 0B in the file system.\n", 0},
           {"Archived and active journals take up 512K in the file system.", 512ull * 1024},
           {"No journal files were found.\n", std::nullopt},
           {"Archived and active journals take up lots in the file system.", std::nullopt},
       }) {
    auto v = parseJournalDiskUsage(c.text);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      EXPECT_FALSE(v.has_value()) << c.text;
    }
  }
}

TEST(Readers, JournalThroughAnInjectedRunner) {
  // The stub replaces only the program run, so the text still passes through the real parser:
  // 24.0M becomes 24 * 1024 * 1024 = 25165824 bytes.
  auto v = journalUsedCLI(base::Context::Background(), [](const base::Context&) -> base::Result<std::string> {
    return std::string("Archived and active journals take up 24.0M in the file system.\n");
  });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 24ull * 1024 * 1024);
  // A runner's failure must come back as an error and not as a size of zero.
  auto failed = journalUsedCLI(base::Context::Background(), [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(std::string("no journal"));
  });
  EXPECT_FALSE(failed.has_value());
}

TEST(Readers, ProgramRunsInTheCLocaleAndEndsWithTheContext) {
  if (!PlatformSupported()) GTEST_SKIP();
  auto bg = base::Context::Background();
  // The shell prints the variable it received, which shows the locale override from inside the
  // child. The newline comes from echo.
  auto out = runProgram(bg, {"sh", "-c", "echo \"$LC_ALL\""});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "C\n");
  // A non-zero exit is a failure even though the program itself was started. The next line covers
  // a program that cannot be started.
  EXPECT_FALSE(runProgram(bg, {"sh", "-c", "exit 3"}).has_value());
  EXPECT_FALSE(runProgram(bg, {"no-such-program-anywhere"}).has_value());

  // A program that would run for ten minutes: when the context ends it is
  // killed and reaped before the call returns.
  auto pidfile = std::filesystem::temp_directory_path() / ("hoststats_child_" + std::to_string(::getpid()));
  // A file left from an earlier process with the same id would make the stopper cancel before the
  // new child has written its own.
  std::filesystem::remove(pidfile);
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // Cancels from a second thread because runProgram blocks this one. It waits for the child's pid
  // first, so the cancellation meets a running program and not one still being started.
  std::thread stopper([&, cancel = cancel] {
    auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    // The shell creates the file before it writes to it, so existence alone could let the stopper
    // cancel while the file is still empty.
    auto written = [&] { return std::filesystem::exists(pidfile, ec) && std::filesystem::file_size(pidfile, ec) > 0; };
    while (!written() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    cancel();
  });
  // exec replaces the shell with sleep under the same process id, so the number in the file
  // belongs to the very process that must be killed.
  auto r = runProgram(ctx, {"sh", "-c", "echo $$ > " + pidfile.string() + "; exec sleep 600"});
  stopper.join();
  ASSERT_FALSE(r.has_value());
  // The caller must see the cancellation itself, not a message about the signal that ended the
  // child.
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that had
  // not been reaped would still count as existing, so ESRCH proves both steps.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there";
  EXPECT_EQ(errno, ESRCH);
  std::filesystem::remove(pidfile);
}

// Asserts only what holds on an ordinary host. Swap is not checked because a machine may have
// none, and the free space of the root directory only has to be readable.
TEST(Readers, PlatformReadersOnThisHost) {
  if (!PlatformSupported()) GTEST_SKIP();
  auto m = readMeminfoProc();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_GT(m->Available, 0u);
  auto d = dfAvailStatfs("/");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(dfAvailStatfs("/no/such/dir/here").has_value());
}

TEST(Collector, GaugesAppearInTheScrapeWithOneSeriesPerPath) {
  metrics::Registry reg;
  Gauges g(reg);
  // Registering the gauges alone must export nothing, so that a reading never taken cannot be
  // mistaken for zero.
  EXPECT_EQ(scrape(reg).find("vpn_coord_host_"), std::string::npos) << "nothing before the first sample";
  Collector c;
  c.gauges = &g;
  // The blank piece and the trailing comma must vanish, leaving two paths and so two disk series.
  c.dfPaths = splitPaths(" /var/log, ,/var/lib,");
  c.readMeminfo = []() -> base::Result<Meminfo> { return Meminfo{4096, 2048, 1024}; };
  c.dfAvail = [](std::string_view p) -> base::Result<std::uint64_t> {
    if (p == "/var/log") return 111;
    return 222;
  };
  c.journalUsed = [](const base::Context&) -> base::Result<std::uint64_t> { return base::Fail(std::string("no journal")); };
  c.collectOnce(base::Context::Background());
  std::string body = scrape(reg);
  for (const char* want : {"vpn_coord_host_mem_available_bytes 4096", "vpn_coord_host_swap_total_bytes 2048",
                           "vpn_coord_host_swap_free_bytes 1024", "vpn_coord_host_disk_avail_bytes{path=\"/var/log\"} 111",
                           "vpn_coord_host_disk_avail_bytes{path=\"/var/lib\"} 222",
                           "# HELP vpn_coord_host_mem_available_bytes Host MemAvailable in bytes (/proc/meminfo)."}) {
    EXPECT_NE(body.find(want), std::string::npos) << want << "\n" << body;
  }
  // The search is for the bare name, so not even a help line may appear for a gauge that was never
  // set.
  EXPECT_EQ(body.find("vpn_coord_host_journal_bytes"), std::string::npos) << "a failed journal read sets nothing";
}

TEST(Collector, StartSamplesUntilTheContextEnds) {
  metrics::Registry reg;
  Gauges g(reg);
  // Atomic because the collector's thread increments it while this thread polls it.
  std::atomic<int> mem_reads{0};
  Collector c;
  c.gauges = &g;
  // Set explicitly so that the loop also runs on platforms without readers, which works because
  // the readers used here are stubs. dfAvail stays empty and is skipped.
  c.supported = true;
  c.samplePeriod = 10ms;
  c.readMeminfo = [&]() -> base::Result<Meminfo> {
    ++mem_reads;
    return Meminfo{1, 2, 3};
  };
  c.journalUsed = [](const base::Context&) -> base::Result<std::uint64_t> { return 77; };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { c.Start(ctx); });
  // Waits for three reads, which shows that the loop repeats, and gives up after 6000 * 5 ms = 30
  // s.
  for (int i = 0; i < 6000 && mem_reads < 3; ++i) std::this_thread::sleep_for(5ms);
  cancel();
  t.join();
  EXPECT_GE(mem_reads.load(), 3);
  // The journal interval is still 60 s, so this value comes from the first pass, which must
  // include the journal.
  EXPECT_NE(scrape(reg).find("vpn_coord_host_journal_bytes 77"), std::string::npos);
}

// The stubs count their calls, so a count of zero shows that Start did not sample and hide the
// errors. The join shows that the wait still ends with the context.
TEST(Collector, UnsupportedPlatformOnlyWaits) {
  metrics::Registry reg;
  Gauges g(reg);
  std::atomic<int> calls{0};
  Collector c;
  c.gauges = &g;
  c.supported = false;
  c.dfPaths = {"/var/log"};
  c.readMeminfo = [&]() -> base::Result<Meminfo> {
    ++calls;
    return base::Fail(ErrUnsupported);
  };
  c.dfAvail = [&](std::string_view) -> base::Result<std::uint64_t> {
    ++calls;
    return base::Fail(ErrUnsupported);
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx] { c.Start(ctx); });
  // Leaves Start some time in which a wrong sample would show up. Cancelling at once could end it
  // before it did anything.
  std::this_thread::sleep_for(30ms);
  cancel();
  t.join();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(scrape(reg).find("vpn_coord_host_"), std::string::npos);
}

TEST(Collector, DefaultCollectorFeedsTheProcessRegistry) {
  if (!PlatformSupported()) GTEST_SKIP();
  Collector c = NewCollector();
  EXPECT_EQ(c.dfPaths, (std::vector<std::string>{"/var/log", "/var/lib"}));
  // Only the journal reader is replaced, so the test does not depend on journalctl while memory is
  // read from the real host.
  c.journalUsed = [](const base::Context&) -> base::Result<std::uint64_t> { return 4096; };
  c.collectOnce(base::Context::Background());
  std::string body = scrape(metrics::Default());
  // The amount of memory depends on the host, so only the name is looked for. The journal value is
  // fixed by the stub and can be matched in full.
  EXPECT_NE(body.find("vpn_coord_host_mem_available_bytes "), std::string::npos) << body;
  EXPECT_NE(body.find("vpn_coord_host_journal_bytes 4096"), std::string::npos) << body;
}

}  // namespace
}  // namespace hoststats
