/*
 * These tests drive the handshake-error writer through its public calls and check the exact lines
 * that reach a captured process log. Most of them use a one-hour interval, so that no period ends
 * during the test and the summary comes from Close or from setting the interval to zero. One test
 * uses a 100 ms interval to exercise the timed loop itself. The interval file tests write
 * temporary files, parse them, and then apply them to a running writer through ReloadInterval.
 */
#include "internal/logagg/logagg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "internal/base/testlog.h"

namespace logagg {
namespace {

using namespace std::chrono_literals;

// The process log for one test, and the handshake-error summaries in it.
class LogCapture : public base::testing::LogCapture {
 public:
  // Filtering by prefix leaves out passed-through handshake lines and the reload messages, which
  // go to the same log.
  std::vector<std::string> Summaries() {
    std::vector<std::string> out;
    for (auto& l : messages()) {
      if (l.starts_with("coord: TLS handshake errors:")) out.push_back(l);
    }
    return out;
  }
  // Waits (up to a generous bound) until n summaries have been written.
  bool WaitSummaries(std::size_t n) {
    // 500 tries of 10 ms give about five seconds before the wait fails.
    for (int i = 0; i < 500; ++i) {
      if (Summaries().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The count is atomic because Write calls Inc without holding its lock, and one test writes from
// four threads.
class CountingCounter : public Counter {
 public:
  void Inc() override { ++n; }
  std::atomic<int> n{0};
};

// The result ends in a newline, so several of them can be joined into one chunk that Write splits
// again.
std::string hs(const std::string& addr, const std::string& reason = "EOF") {
  return "http: TLS handshake error from " + addr + ": " + reason + "\n";
}

// The two 2001:db8 addresses differ only after the first 64 bits and must share a key. The fe80
// case shows that the zone does not reach the key, and the last three cases have no port, no
// numeric address and no text at all.
TEST(HostKey, SourcesByFamily) {
  struct Case {
    std::string addr;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"203.0.113.7:443", "203.0.113.7"},
           {"[::ffff:203.0.113.7]:1234", "203.0.113.7"},
           {"[2001:db8:1:2:aaaa::1]:443", "2001:db8:1:2::/64"},
           {"[2001:db8:1:2:bbbb::9]:80", "2001:db8:1:2::/64"},
           {"[fe80::1%eth0]:80", "fe80::/64"},
           {"203.0.113.7", std::nullopt},
           {"scanner.example:443", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(hostKey(c.addr), c.key) << c.addr;
  }
}

TEST(Writer, CountsHandshakeLinesAndPassesOthersThrough) {
  // The capture is declared before the writer and so is destroyed after it. This matters because
  // the writer's destructor closes it and may still log a summary.
  LogCapture cap;
  auto counter = std::make_shared<CountingCounter>();
  auto w = New(1h, counter);
  ASSERT_TRUE(w.has_value());
  // One chunk holds three lines: two countable ones from the same host on different ports, with an
  // unrelated one between them.
  std::string chunk = hs("198.51.100.1:5000") + "http: some other failure\n" + hs("198.51.100.1:5001");
  EXPECT_EQ((*w)->Write(chunk), chunk.size());
  // Not countable: no port, not an address, no reason separator, empty address.
  (*w)->Write(hs("198.51.100.2"));
  (*w)->Write(hs("host.example:1"));
  (*w)->Write("http: TLS handshake error from 198.51.100.3:1 no separator\n");
  (*w)->Write("http: TLS handshake error from : reason\n");
  EXPECT_EQ(counter->n.load(), 2);
  auto lines = cap.messages();
  // One line comes from the chunk and four from the uncountable writes. The two counted lines must
  // be absent.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "http: some other failure");
  EXPECT_EQ(lines[1], "http: TLS handshake error from 198.51.100.2: EOF");
  EXPECT_EQ(lines[2], "http: TLS handshake error from host.example:1: EOF");
  (*w)->Close();
  // The ports are not part of the key, so both failures appear as one source with a count of 2.
  EXPECT_EQ(cap.Summaries(), std::vector<std::string>{"coord: TLS handshake errors: suppressed=2 ips=1 top=198.51.100.1:2"});
}

TEST(Writer, SummaryTopThreeAndIPv6Networks) {
  LogCapture cap;
  auto w = New(1h, nullptr);
  ASSERT_TRUE(w.has_value());
  auto many = [&](const std::string& addr, int n) {
    for (int i = 0; i < n; ++i) (*w)->Write(hs(addr));
  };
  many("192.0.2.5:1", 5);
  many("[2001:db8:0:1::1]:2", 4);
  many("[2001:db8:0:1::2]:3", 5);  // same /64: 9 together
  many("192.0.2.1:1", 1);
  many("192.0.2.9:1", 9);
  (*w)->Close();
  EXPECT_EQ(cap.Summaries(),
            std::vector<std::string>{
                "coord: TLS handshake errors: suppressed=24 ips=4 top=192.0.2.9:9,2001:db8:0:1::/64:9,192.0.2.5:5"});
  EXPECT_TRUE(cap.messages().size() == 1) << "handshake lines must not pass through";
}

TEST(Writer, KeysBeyondTheCapCountAsOther) {
  LogCapture cap;
  auto w = New(1h, nullptr);
  ASSERT_TRUE(w.has_value());
  for (std::size_t i = 0; i < kMaxKeys; ++i) {
    (*w)->Write(hs(fmt::format("10.{}.{}.1:1", i / 256, i % 256)));
  }
  for (int i = 0; i < 3; ++i) (*w)->Write(hs(fmt::format("172.16.0.{}:1", i)));  // new sources
  // A source that already has an entry keeps counting under its own key when the map is full: 1 +
  // 4 = 5.
  for (int i = 0; i < 4; ++i) (*w)->Write(hs("10.0.0.1:9"));                      // already present
  (*w)->Close();
  auto s = cap.Summaries();
  ASSERT_EQ(s.size(), 1u);
  // The 4096 fills plus 3 + 4 more lines make 4103 suppressed, and "other" is the one key beyond
  // the cap, giving 4097. The third place is left open because all remaining keys tie at 1.
  EXPECT_TRUE(s[0].starts_with(fmt::format("coord: TLS handshake errors: suppressed={} ips={} top=10.0.0.1:5,other:3,",
                                           kMaxKeys + 7, kMaxKeys + 1)))
      << s[0];
}

TEST(Writer, OneSummaryPerIntervalAndEmptyPeriodsSilent) {
  LogCapture cap;
  auto w = New(100ms, nullptr);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 7; ++i) (*w)->Write(hs("203.0.113.8:" + std::to_string(1000 + i)));
  ASSERT_TRUE(cap.WaitSummaries(1));
  // Several empty periods pass without a line.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(cap.Summaries(), std::vector<std::string>{"coord: TLS handshake errors: suppressed=7 ips=1 top=203.0.113.8:7"});
  (*w)->Write(hs("203.0.113.9:1"));
  ASSERT_TRUE(cap.WaitSummaries(2));
  EXPECT_EQ(cap.Summaries()[1], "coord: TLS handshake errors: suppressed=1 ips=1 top=203.0.113.9:1");
  (*w)->Close();
  EXPECT_EQ(cap.Summaries().size(), 2u);
}

TEST(Writer, SetIntervalZeroFlushesAndPassesThrough) {
  LogCapture cap;
  auto w = New(1h, nullptr);
  ASSERT_TRUE(w.has_value());
  (*w)->Write(hs("203.0.113.1:1"));
  ASSERT_TRUE((*w)->SetInterval(0s).has_value());
  // No waiting is needed, since SetInterval writes the pending summary on the calling thread
  // before it returns.
  EXPECT_EQ(cap.Summaries(), std::vector<std::string>{"coord: TLS handshake errors: suppressed=1 ips=1 top=203.0.113.1:1"});
  (*w)->Write(hs("203.0.113.2:1"));
  EXPECT_EQ(cap.messages().back(), "http: TLS handshake error from 203.0.113.2:1: EOF");

  auto bad = (*w)->SetInterval(-5s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "logagg: negative interval -5s");
  // The refused value must leave the earlier zero in place.
  EXPECT_EQ((*w)->IntervalForTest(), 0s);

  // The line counted while passing through appears in the closing summary,
  // and a second Close writes nothing more.
  (*w)->Close();
  (*w)->Close();
  EXPECT_EQ(cap.Summaries().size(), 2u);
  EXPECT_EQ(cap.Summaries()[1], "coord: TLS handshake errors: suppressed=1 ips=1 top=203.0.113.2:1");
}

TEST(Writer, NewRefusesNegativeInterval) {
  // New fails before it creates the writer, so no thread is started.
  auto w = New(-1s, nullptr);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "logagg: negative interval -1s");
}

TEST(Writer, LoggerSinkFeedsTheWriterFromManyThreads) {
  LogCapture cap;
  auto counter = std::make_shared<CountingCounter>();
  auto w = New(1h, counter);
  ASSERT_TRUE(w.has_value());
  auto sink = (*w)->Logger();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Only the port changes with i, so each thread feeds a single key and the four threads
      // produce four.
      for (int i = 0; i < 100; ++i) sink(hs(fmt::format("198.18.0.{}:{}", t, i)));
    });
  }
  for (auto& t : ts) t.join();
  (*w)->Close();
  // 4 threads times 100 lines gives 400; a lost update would show here or in the summary's total.
  EXPECT_EQ(counter->n.load(), 400);
  auto s = cap.Summaries();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].starts_with("coord: TLS handshake errors: suppressed=400 ips=4 top=")) << s[0];
}

// The constructor only picks a random name and creates nothing, so a TempFile without a Put serves
// as the missing file. Removing a path that does not exist is harmless.
class TempFile {
 public:
  TempFile() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("coord-logagg-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next read. Each Put replaces the earlier content.
  void Put(const std::string& s) { std::ofstream(path_) << s; }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(IntervalFile, Parse) {
  struct Case {
    std::string content;
    std::optional<base::Duration> want;
    std::string err;  // with "%s" for the path
  };
  for (const auto& c : std::vector<Case>{
           {"0\n", 0s, ""},
           {"  90s ", 90s, ""},
           {"1h30m\n", 90min, ""},
           {"0s", 0s, ""},
           {"60", std::nullopt, "logagg: parse %s: time: missing unit in duration \"60\""},
           {"-5m", std::nullopt, "logagg: negative interval in %s"},
           {"soon", std::nullopt, "logagg: parse %s: time: invalid duration \"soon\""},
       }) {
    TempFile f;
    f.Put(c.content);
    auto d = ParseIntervalFile(f.Path());
    if (c.want) {
      ASSERT_TRUE(d.has_value()) << c.content << ": " << d.error().Text();
      EXPECT_EQ(*d, *c.want) << c.content;
    } else {
      ASSERT_FALSE(d.has_value()) << c.content;
      std::string want = c.err;
      // The path is random for each case, so it is filled into the expected text only now.
      want.replace(want.find("%s"), 2, f.Path());
      EXPECT_EQ(d.error().Text(), want);
    }
  }
  TempFile missing;
  auto d = ParseIntervalFile(missing.Path());
  ASSERT_FALSE(d.has_value());
  // The cause is checked and not the text, which contains the system's own wording of the error.
  EXPECT_TRUE(base::Is(d.error(), ErrNotExist));
}

TEST(IntervalFile, ReloadLines) {
  LogCapture cap;
  auto w = New(60s, nullptr);
  ASSERT_TRUE(w.has_value());
  TempFile f;
  ReloadInterval(**w, f.Path());  // missing: silent, unchanged
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ((*w)->IntervalForTest(), 60s);

  f.Put("60\n");
  ReloadInterval(**w, f.Path());
  // The file exists but "60" has no unit, so the reload is logged as failed and the running
  // interval stays at 60s.
  EXPECT_EQ(cap.messages().back(), "coord: tls-hs-log-interval reload failed: logagg: parse " + f.Path() +
                                    ": time: missing unit in duration \"60\" (keeping current interval)");
  EXPECT_EQ((*w)->IntervalForTest(), 60s);

  f.Put("0\n");
  ReloadInterval(**w, f.Path());
  // Going to zero also flushes, but nothing has been counted, so no summary is written and the
  // reload line is the last one.
  EXPECT_EQ(cap.messages().back(), "coord: tls-hs-log-interval reloaded: 0s");
  EXPECT_EQ((*w)->IntervalForTest(), 0s);

  f.Put("5m");
  ReloadInterval(**w, f.Path());
  EXPECT_EQ(cap.messages().back(), "coord: tls-hs-log-interval reloaded: 5m0s");
  (*w)->Close();
}

}  // namespace
}  // namespace logagg
