/*
 * Checks the parsers and small calculations behind the measurements against fixed inputs: process
 * status, stat and netstat text, quantiles, restart windows, loopback hosts and scans of JSON
 * answers. Input that cannot be read must give an empty optional, so that a missing figure is
 * never taken for zero. Most tests walk a table of cases and print the input of the one that
 * fails. One test reads the live system, asking for the figures of its own process. The tests
 * share no state and need no order.
 */
#include "bench/agentsim/measure.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace agentsim {
namespace {

TEST(ProcParse, StatusRSSInBytes) {
  const std::string status = "Name:\tcoord\nVmPeak:\t  9000 kB\nVmHWM:\t   5678 kB\nVmRSS:\t   1234 kB\nThreads:\t4\n";
  // The peak and the current size differ, so reading the wrong line shows.
  EXPECT_EQ(ParseStatusBytes(status, "VmRSS"), 1234 * 1024);
  EXPECT_EQ(ParseStatusBytes(status, "VmHWM"), 5678 * 1024);
  // A longer name that begins with the wanted one comes first and must be passed over: the answer
  // is 2048, not 1024.
  EXPECT_EQ(ParseStatusBytes("VmRSSx:\t1 kB\nVmRSS:\t2 kB\n", "VmRSS"), 2 * 1024);
  EXPECT_EQ(ParseStatusBytes("Name:\tcoord\n", "VmRSS"), std::nullopt);
  // A unit other than kB is refused, not scaled.
  EXPECT_EQ(ParseStatusBytes("VmRSS:\t12 MB\n", "VmRSS"), std::nullopt);
}

TEST(ProcParse, StatTicksSkipTheCommandName) {
  // A command name with spaces and a ")" must not shift the fields.
  std::string stat = "42 (co) ord x) S 1 42 42 0 -1 4194560 100 0 0 0 700 55 0 0 20 0 4 0 1000 0 0";
  // Counting goes on from the last ")": the state S is field 3, which makes 700 field 14 and 55
  // field 15, user and system ticks, together 755.
  EXPECT_EQ(ParseStatTicks(stat), 755);
  EXPECT_EQ(ParseStatTicks("42 (coord) S 1 2"), std::nullopt);
  EXPECT_EQ(ParseStatTicks("no parens"), std::nullopt);
}

TEST(ProcParse, NetstatCountersBySectionAndName) {
  // Names and values sit on two lines with the same prefix and pair up by position:
  // ListenOverflows is second in TcpExt, so its value is 17.
  const std::string text =
      "TcpExt: SyncookiesSent ListenOverflows ListenDrops\n"
      "TcpExt: 3 17 21\n"
      "IpExt: InNoRoutes ListenOverflows\n"
      "IpExt: 0 99\n";
  struct Case {
    std::string_view text, section, name;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {text, "TcpExt", "ListenOverflows", 17},
      {text, "TcpExt", "ListenDrops", 21},
      {text, "IpExt", "ListenOverflows", 99},  // the same name in another section
      {text, "TcpExt", "InNoRoutes", std::nullopt},
      {text, "Tcp", "ListenDrops", std::nullopt},  // a prefix of a section is not it
      {"TcpExt: A B\nTcpExt: 1\n", "TcpExt", "B", std::nullopt},  // values missing
      {"TcpExt: A B\n", "TcpExt", "A", std::nullopt},              // no value line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNetstat(c.text, c.section, c.name), c.want) << c.section << " " << c.name;
  }
}

TEST(ProcParse, ReadsThisProcess) {
  auto s = ReadProc(getpid());
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->rss_bytes, 0);
  // A process that has just started may have used no measurable CPU time, so zero passes here,
  // while its memory cannot be zero.
  EXPECT_GE(s->cpu_seconds, 0);
}

// The result is an element of the sorted input, never an average: the median of 1, 2, 3, 4 is rank
// 2, so 2 and not 2.5. Empty input gives 0, and q = 0 gives the smallest value.
TEST(Quantile, NearestRank) {
  struct Case {
    std::vector<double> in;
    double q, want;
  } cases[] = {
      {{}, 0.5, 0}, {{7}, 0.99, 7}, {{3, 1, 2}, 0.5, 2}, {{1, 2, 3, 4}, 0.5, 2},
      {{5, 1, 4, 2, 3}, 1.0, 5}, {{5, 1, 4, 2, 3}, 0.0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Quantile(c.in, c.q), c.want) << c.q << " of " << c.in.size();
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(Quantile(hundred, 0.99), 99);
}

TEST(RestartWindows, ParseLinesAndOpenEnds) {
  // Comment lines, blank lines, stray spaces, tabs and a carriage return are accepted, and a
  // window may start and end on the same millisecond.
  auto w = ParseWindows("# kill, polls answered again\n1000 2500\n\n  4000\t4000 \r\n7000\n");
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->size(), 3u);
  EXPECT_EQ((*w)[0].from_ms, 1000);
  EXPECT_EQ((*w)[0].to_ms, 2500);
  EXPECT_EQ((*w)[1].from_ms, 4000);
  EXPECT_EQ((*w)[1].to_ms, 4000);
  EXPECT_EQ((*w)[2].from_ms, 7000);
  EXPECT_EQ((*w)[2].to_ms, INT64_MAX);  // still restarting when the run ended
  // Empty text is a valid list without windows, not a failure.
  EXPECT_EQ(ParseWindows("")->size(), 0u);
  // One bad line fails the whole text: a word in either place, an end before its start, or a third
  // number.
  for (const char* bad : {"x 1\n", "1000 x\n", "2000 1000\n", "1000 2000 3000\n"}) {
    EXPECT_EQ(ParseWindows(bad), std::nullopt) << bad;
  }
}

TEST(RestartWindows, CountsOnlyFailuresOutsideEveryWindow) {
  const std::vector<Window> windows = {{1000, 2000}, {5000, 6000}, {9000, INT64_MAX}};
  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t want;
  } cases[] = {
      {{}, 0},
      {{999, 2001, 4999, 6001}, 4},     // just outside each end
      {{1000, 2000, 5500, 6000}, 0},    // the ends are inside
      {{3000, 3000, 1500, 9000, 1'000'000'000'000}, 2},
  };
  // In the last row 3000 counts twice, since repeated times are separate failures; 1500 lies in
  // the first window, and 9000 and the huge time lie in the open one.
  for (const auto& c : cases) EXPECT_EQ(CountOutside(c.times, windows), c.want);
  EXPECT_EQ(CountOutside({1, 2, 3}, {}), 3);
}

TEST(Loopback, OnlyLoopbackTargets) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"127.0.0.1", true}, {"127.9.8.7", true}, {"::1", true},         {"[::1]", true},
               {"localhost", true}, {"10.0.0.1", false}, {"0.0.0.0", false},    {"::", false},
               {"example.com", false}, {"128.0.0.1", false}, {"::ffff:8.8.8.8", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << c.host;
}

TEST(BodyScan, VersionAndPeersAcrossChunkBorders) {
  std::string body = R"({"version":"1234","peers":[{"id":"a","publicKey":"k1"},{"id":"b","publicKey":"k2"},)"
                     R"({"id":"c","publicKey":"k3"}],"writable":true})";
  // Step 1 cuts every token apart, 11 to 13 lie around the length of the quoted key names with
  // their punctuation, and 4096 takes the body whole. The result must not depend on the cuts.
  for (std::size_t step : {1u, 2u, 5u, 11u, 12u, 13u, 4096u}) {
    BodyScan s;
    for (std::size_t at = 0; at < body.size(); at += step) s.Feed(std::string_view(body).substr(at, step));
    EXPECT_EQ(s.Version(), 1234) << step;
    EXPECT_EQ(s.Peers(), 3) << step;
  }
}

TEST(BodyScan, NoVersion) {
  // No version, one with a letter after its digits, and an empty one all read as absent.
  for (const char* body : {R"({"code":"unauthorized"})", R"({"version":"12x"})", R"({"version":"")"}) {
    BodyScan s;
    s.Feed(body);
    EXPECT_EQ(s.Version(), std::nullopt) << body;
    EXPECT_EQ(s.Peers(), 0);
  }
}

TEST(KeySet, AnAnswerListsTheKeysInAnyOrder) {
  const std::string body = R"({"version":"3","peers":[{"id":"a","publicKey":"k1"},{"id":"b","publicKey":"k2"},)"
                           R"({"id":"c","publicKey":"k3"}],"writable":true})";
  KeySet rows;
  for (const char* k : {"k3", "k1", "k2"}) rows.Add(k);
  EXPECT_EQ(AnswerKeys(body), rows);
  struct Case {
    const char* name;
    // The last two sets hold three keys like the answer does, so comparing counts alone would not
    // tell them apart.
    std::vector<const char*> keys;
  } other[] = {{"one missing", {"k1", "k2"}}, {"one more", {"k1", "k2", "k3", "k4"}},
               {"one changed", {"k1", "k2", "k4"}}, {"one twice", {"k1", "k1", "k3"}}};
  for (const auto& c : other) {
    KeySet s;
    for (const char* k : c.keys) s.Add(k);
    EXPECT_NE(AnswerKeys(body), s) << c.name;
  }
  // An answer without keys equals a set to which nothing was added.
  EXPECT_EQ(AnswerKeys(R"({"code":"internal"})"), KeySet{});
  // An answer cut inside a key lists the keys before it.
  EXPECT_EQ(AnswerKeys(R"({"peers":[{"publicKey":"k1"},{"publicKey":"k2)").Count, 1);
}

}  // namespace
}  // namespace agentsim
