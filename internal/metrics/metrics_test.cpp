/*
 * Exercises the registry end to end: most tests build a Registry of their own, register metrics,
 * scrape it and compare pieces of the text. A stub collector supplies a fixed value, an error or a
 * delay, which drives the logging and time-out paths. Refused registrations end the process, so
 * they run in child processes as death tests. Tests that read the log install a sink for the
 * duration and must remove it, because the sink refers to their local variables.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <latch>
#include <regex>

namespace metrics {
namespace {

using namespace std::chrono_literals;

// Uses Scrape's default time-out. The checks are EXPECTs, so the body is returned even after a
// mismatch and the caller's own failure message can still print it.
std::string scrape(const Registry& r) {
  auto e = r.Scrape(base::Context::Background());
  EXPECT_EQ(e.Status, 200);
  EXPECT_EQ(e.ContentType, "text/plain; version=0.0.4; charset=utf-8");
  return e.Body;
}

// The value of the first sample line of a family ("name value" or "name{...} value").
std::optional<double> sample(const std::string& body, const std::string& name) {
  // Anchoring to the start of a line skips the "# HELP" and "# TYPE" lines. Requiring a brace or a
  // space after the name keeps "x" from matching "x_total". The name goes into the pattern
  // unescaped, so it must hold no regex characters. Group 3 is the value.
  std::regex re("(^|\\n)" + name + "(\\{[^}]*\\})? ([^\\n]+)");
  std::smatch m;
  if (!std::regex_search(body, m, re)) return std::nullopt;
  return std::stod(m[3]);
}

// Declares one gauge family and either appends it with the value 42 or returns the given error.
// The during hook runs first, on the thread that Scrape starts, not on the test's own.
class fixedCollector : public Collector {
 public:
  fixedCollector(std::string name, std::optional<base::Error> err = std::nullopt,
                 std::function<void()> during = nullptr)
      : name_(std::move(name)), err_(std::move(err)), during_(std::move(during)) {}
  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<base::Error> Collect(std::vector<prometheus::MetricFamily>& out) const override {
    if (during_) during_();
    // Returns before touching out, so a failing collector leaves no trace of its name in the body.
    if (err_) return {*err_};
    prometheus::ClientMetric m;
    m.gauge.value = 42;
    out.push_back({name_, "A fixed value.", prometheus::MetricType::Gauge, {m}});
    return {};
  }

 private:
  std::string name_;
  std::optional<base::Error> err_;
  std::function<void()> during_;
};

// The third case has an empty middle part and must not yield "vpn__x"; the last shows that an
// empty name wins over the parts that are set.
TEST(BuildFQName, JoinsTheNonEmptyParts) {
  struct Case {
    const char *ns, *sub, *name, *want;
  };
  for (const auto& c : std::vector<Case>{{"vpn", "coord", "devices", "vpn_coord_devices"},
                                         {"", "", "vpn_coord_x", "vpn_coord_x"},
                                         {"vpn", "", "x", "vpn_x"},
                                         {"vpn", "coord", "", ""}}) {
    EXPECT_EQ(BuildFQName(c.ns, c.sub, c.name), c.want);
  }
}

TEST(Registry, ExposesTheProgramsOwnMetricsWithLabelsAndConstLabels) {
  Registry r;
  auto& c = r.MustNewCounter({.Name = "vpn_coord_enrolls_total", .Help = "Enrolments."});
  // Labels are declared as route, code, with role constant, while the expected text has code,
  // role, route, which covers the sorting in gather.
  auto reqs = r.MustNewCounterVec({"route", "code"}, {.Namespace = "vpn", .Subsystem = "coord", .Name = "requests_total",
                                                      .Help = "Requests.", .ConstLabels = {{"role", "primary"}}});
  auto& g = r.MustNewGauge({.Name = "vpn_coord_devices", .Help = "Devices."});
  auto polls = r.MustNewGaugeVec({"kind"}, {.Name = "vpn_coord_long_polls", .Help = "Parked polls."});
  c.Increment();
  reqs.WithLabelValues({"/v1/peers", "200"}).Increment(2);
  // Goes through the vector overload with the same values, so it must reach the same counter: 2 +
  // 1 gives the 3 expected below.
  reqs.WithLabelValues(std::vector<std::string>{"/v1/peers", "200"}).Increment();
  reqs.WithLabelValues({"/v1/enroll", "400"}).Increment();
  g.Set(5);
  polls.WithLabelValues({"peers"}).Increment();
  auto body = scrape(r);
  for (const char* want : {
           "# HELP vpn_coord_enrolls_total Enrolments.\n# TYPE vpn_coord_enrolls_total counter\nvpn_coord_enrolls_total 1\n",
           "vpn_coord_requests_total{code=\"200\",role=\"primary\",route=\"/v1/peers\"} 3\n"
           "vpn_coord_requests_total{code=\"400\",role=\"primary\",route=\"/v1/enroll\"} 1\n",
           "vpn_coord_devices 5\n",
           "vpn_coord_long_polls{kind=\"peers\"} 1\n",
       }) {
    // Each expected piece ends in a newline, so a value such as 5 cannot pass as the start of 50.
    // The two request lines form one string, which also fixes their order.
    EXPECT_NE(body.find(want), std::string::npos) << want << "\nin\n" << body;
  }
  // Families come sorted by name.
  EXPECT_LT(body.find("vpn_coord_devices"), body.find("vpn_coord_enrolls_total"));
  EXPECT_LT(body.find("vpn_coord_long_polls"), body.find("vpn_coord_requests_total"));
  // Declared names keep the order of registration, unlike the sorted families in the body.
  EXPECT_EQ(r.DeclaredNames(), (std::vector<std::string>{"vpn_coord_enrolls_total", "vpn_coord_requests_total",
                                                          "vpn_coord_devices", "vpn_coord_long_polls"}));
}

TEST(Registry, HistogramsDefaultToElevenBucketsPlusInfinity) {
  Registry r;
  auto h = r.MustNewHistogramVec({"route"}, {.Name = "vpn_coord_request_seconds", .Help = "Durations."});
  // A histogram with no label names still goes through a Vec; its one metric appears once
  // WithLabelValues is called with an empty list.
  auto custom = r.MustNewHistogramVec({}, {.Name = "vpn_coord_sizes", .Help = "Sizes.", .Buckets = {1, 10}});
  // Bucket counts are cumulative: 0.3 lies above 0.25 and below 0.5, so the buckets up to 0.25
  // stay at 0 and those from 0.5 to +Inf show 1.
  h.WithLabelValues({"/v1/peers"}).Observe(0.3);
  // 5 lies between the two custom bounds, so le="1" stays 0 and le="10" is 1.
  custom.WithLabelValues({}).Observe(5);
  auto body = scrape(r);
  std::string want;
  std::vector<std::pair<const char*, int>> buckets = {{"0.005", 0}, {"0.01", 0}, {"0.025", 0}, {"0.05", 0},
                                                      {"0.1", 0},   {"0.25", 0}, {"0.5", 1},   {"1", 1},
                                                      {"2.5", 1},   {"5", 1},    {"10", 1},   {"+Inf", 1}};
  for (auto [le, n] : buckets) {
    // Doubled braces are fmt's escape for literal ones. All the lines are joined into one string,
    // so a missing, extra or reordered bucket fails the search.
    want += fmt::format("vpn_coord_request_seconds_bucket{{route=\"/v1/peers\",le=\"{}\"}} {}\n", le, n);
  }
  EXPECT_NE(body.find(want), std::string::npos) << body;
  EXPECT_NE(body.find("vpn_coord_request_seconds_count{route=\"/v1/peers\"} 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("vpn_coord_sizes_bucket{le=\"1\"} 0\nvpn_coord_sizes_bucket{le=\"10\"} 1\n"
                      "vpn_coord_sizes_bucket{le=\"+Inf\"} 1\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(DefBuckets.size(), 11u);
}

// The local registry starts without a process collector, so the first scrape must hold no process_
// text at all, and the second must hold all seven families beside the gauge.
TEST(Registry, ProcessMetricsAppearOnlyAfterInit) {
  Registry r;
  r.MustNewGauge({.Name = "vpn_coord_devices", .Help = "Devices."}).Set(1);
  auto before = scrape(r);
  EXPECT_EQ(before.find("process_"), std::string::npos) << before;
  r.Init();
  auto after = scrape(r);
  EXPECT_NE(after.find("vpn_coord_devices 1\n"), std::string::npos);
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds"}) {
    EXPECT_TRUE(sample(after, name).has_value()) << name << " missing in\n" << after;
  }
  EXPECT_NE(after.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // Standard input, output and error alone make three when they are open.
  EXPECT_GT(*sample(after, "process_open_fds"), 2);
  // The bound is 1 MiB, which also catches a value left in pages: with 4096-byte pages it would
  // take 4 GiB to reach this count.
  EXPECT_GT(*sample(after, "process_resident_memory_bytes"), 1 << 20);
  double now = static_cast<double>(std::time(nullptr));
  double started = *sample(after, "process_start_time_seconds");
  // One second of slack, because both the clock reading and the kernel's boot time are whole
  // seconds.
  EXPECT_LE(started, now + 1);
  // Expects a test process less than an hour old; a start time lacking the boot time, or with
  // ticks not divided, would land far outside this window.
  EXPECT_GT(started, now - 3600);
  EXPECT_GE(*sample(after, "process_cpu_seconds_total"), 0);
}

TEST(Registry, AFailingCollectorIsLoggedAndTheScrapeGoesOn) {
  Registry r;
  r.MustNewGauge({.Name = "vpn_coord_devices", .Help = "Devices."}).Set(3);
  // Registered ahead of the working collector, so finding vpn_coord_fixed in the body shows that
  // gathering continued past the error.
  r.MustRegister(std::make_shared<fixedCollector>("vpn_coord_broken", base::Error("read hoststats: boom")));
  r.MustRegister(std::make_shared<fixedCollector>("vpn_coord_fixed"));
  std::vector<std::string> lines;
  // The sink is called on the scrape's thread. Reading lines afterwards needs no lock, because the
  // error is logged before the scrape is marked done.
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto body = scrape(r);
  // Removes the sink before lines, which it captured by reference, goes out of scope.
  base::SetLogSink(nullptr);
  EXPECT_NE(body.find("vpn_coord_devices 3\n"), std::string::npos) << body;
  EXPECT_NE(body.find("vpn_coord_fixed 42\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("vpn_coord_broken"), std::string::npos) << body;
  // ASSERT rather than EXPECT, since lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 1u);
  // Compares only the end of the line, leaving whatever the logger puts in front unchecked.
  EXPECT_TRUE(lines[0].ends_with("metrics: error gathering metrics: 1 error(s) occurred:\n* read hoststats: boom\n"))
      << lines[0];
}

TEST(Registry, ASlowScrapeIsAnsweredWith503) {
  Registry r;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::latch finished(1);
  r.MustRegister(std::make_shared<fixedCollector>("vpn_coord_slow", std::nullopt, [&] {
    std::unique_lock lock(mu);
    // The predicate copes with spurious wake-ups, and returns at once when release is already
    // true, which the second scrape relies on.
    cv.wait(lock, [&] { return release; });
  }));
  // The collector is still blocked when this returns, so the 503 has to come from the time-out and
  // not from a finished gathering.
  auto e = r.Scrape(base::Context::Background(), 50ms);
  EXPECT_EQ(e.Status, 503);
  // Below 1000 ms the text stays in milliseconds, hence "50ms" and not "0.05s".
  EXPECT_EQ(e.Body, "Exceeded configured timeout of 50ms.\n");
  EXPECT_EQ(e.ContentType, "text/plain; charset=utf-8");
  {
    // The inner scope drops the mutex before notify_all, so a woken waiter can take it
    // immediately.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the collector answers, scrapes succeed again.
  auto ok = r.Scrape(base::Context::Background(), 10s);
  // The second scrape starts a thread and a gathering of its own; it does not pick up the result
  // of the one that timed out.
  EXPECT_EQ(ok.Status, 200);
  EXPECT_NE(ok.Body.find("vpn_coord_slow 42\n"), std::string::npos);
}

TEST(StdLogAdapter, PrintlnWritesOneLineOfSpaceSeparatedValues) {
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // Values of different types are each formatted with "{}", so the number 3 prints like the words
  // around it.
  stdLogAdapter{}.Println("error encoding", 3, "families");
  // With no arguments the fold expands to nothing, leaving "metrics:" without a trailing space.
  stdLogAdapter{}.Println();
  base::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" metrics: error encoding 3 families\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" metrics:\n")) << lines[1];
}

TEST(RegistryDeathTest, RefusedRegistrationsEndTheProcess) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // is the sounder choice where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // message is a pattern searched for in the child's standard error, so a fragment of the full
  // text is enough.
  struct Case {
    const char* what;
    std::function<void(Registry&)> run;
    const char* message;
  };
  std::vector<Case> cases = {
      {"same counter twice",
       [](Registry& r) {
         r.MustNewCounter({.Name = "vpn_coord_x_total", .Help = "x"});
         r.MustNewCounter({.Name = "vpn_coord_x_total", .Help = "x"});
       },
       "metrics: register \"vpn_coord_x_total\": duplicate metrics collector registration attempted"},
      {"same name, another kind",
       [](Registry& r) {
         // "vpn" and "x" join to "vpn_x", the next line's full name. Names are reserved without
         // their kind, so a gauge and a histogram clash.
         r.MustNewGaugeVec({"a"}, {.Namespace = "vpn", .Name = "x", .Help = "x"});
         r.MustNewHistogramVec({"b"}, {.Name = "vpn_x", .Help = "x"});
       },
       "duplicate metrics collector registration attempted"},
      {"a constructor's name taken by the process collector",
       [](Registry& r) {
         // The gauge itself is accepted; it is Init that gets refused, because the collector lists
         // process_open_fds among its names.
         r.MustNewGauge({.Name = "process_open_fds", .Help = "x"});
         r.Init();
       },
       "duplicate metrics collector registration attempted"},
      {"Init twice",
       [](Registry& r) {
         r.Init();
         r.Init();
       },
       "duplicate metrics collector registration attempted"},
      {"invalid metric name", [](Registry& r) { r.MustNewGauge({.Name = "vpn-coord", .Help = "x"}); },
       "invalid metric name"},
      {"no name", [](Registry& r) { r.MustNewCounter({.Help = "x"}); }, "invalid metric name"},
      {"invalid label name", [](Registry& r) { r.MustNewCounterVec({"a-b"}, {.Name = "vpn_y", .Help = "x"}); },
       "invalid label name"},
      {"label repeated as const label",
       [](Registry& r) { r.MustNewGaugeVec({"role"}, {.Name = "vpn_y", .Help = "x", .ConstLabels = {{"role", "p"}}}); },
       "duplicate label name"},
      {"le on a histogram", [](Registry& r) { r.MustNewHistogramVec({"le"}, {.Name = "vpn_h", .Help = "x"}); },
       "\"le\" is not allowed"},
      {"unsorted buckets",
       [](Registry& r) { r.MustNewHistogramVec({}, {.Name = "vpn_h", .Help = "x", .Buckets = {1, 1}}); },
       "histogram buckets must be in increasing order"},
      {"wrong number of label values",
       [](Registry& r) { r.MustNewCounterVec({"a", "b"}, {.Name = "vpn_z", .Help = "x"}).WithLabelValues({"1"}); },
       "vpn_z: got 1 label values for 2 label names"},
  };
  for (const auto& c : cases) {
    // The registry is created inside the statement, so it exists only in the child and each case
    // starts empty. The child must exit with code 1; a case that returns normally fails the test.
    EXPECT_EXIT(
        {
          Registry r;
          c.run(r);
        },
        testing::ExitedWithCode(1), c.message)
        << c.what;
  }
}

// Goes through the free functions, so it also shows that two separate calls reach the same default
// registry. EXPECT_DEATH accepts any non-zero exit status, where the cases above insist on 1.
TEST(DefaultRegistryDeathTest, ASecondRegistrationOfANameStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both registrations in the child: the default registry is the process's,
  // and this process may run the test again (--gtest_repeat).
  EXPECT_DEATH(
      {
        MustNewGauge({.Name = "vpn_coord_dup_probe", .Help = "Probe."});
        MustNewGauge({.Name = "vpn_coord_dup_probe", .Help = "Probe."});
      },
      "duplicate metrics collector registration attempted");
}

}  // namespace
}  // namespace metrics
