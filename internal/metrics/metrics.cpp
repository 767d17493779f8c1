// The metrics registry: declaring and registering metrics in one step,
// label checks, and the text exposition.
#include "internal/metrics/metrics.h"

#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

namespace metrics {

// Stands in when HistogramOpts::Buckets is empty. The +Inf bucket is not listed here because the
// exposition adds it, so these 11 bounds print as 12 bucket lines.
const std::vector<double> DefBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const char* const kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// For example, ("vpn", "", "x") gives "vpn_x". An empty name gives "" whatever the other parts
// hold, and family() then refuses that as an invalid metric name.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    // The separator goes in only once something has been written, so empty leading parts leave no
    // stray underscore.
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// Held through a shared_ptr because the threads Scrape detaches copy that pointer and may outlive
// the Registry. The families live inside prom, so the metric references and Vecs handed out are
// valid only while this state exists.
struct Registry::Shared {
  // With Throw the client library raises an exception on a family name it already has; family()
  // turns that into a refusal.
  prometheus::Registry prom{prometheus::Registry::InsertBehavior::Throw};
  mutable std::mutex mu;  // guards the fields below
  std::vector<std::string> declared;
  std::set<std::string, std::less<>> names;  // every family name taken, constructors' and collectors'
  std::vector<std::shared_ptr<const Collector>> collectors;
};

Registry::Registry() : shared_(std::make_shared<Shared>()) {}
Registry::~Registry() = default;

namespace {

// Being noreturn, it lets callers go on as if the check had passed. The {:?} format quotes and
// escapes the name, so an empty one still shows as "".
[[noreturn]] void refuse(std::string_view name, std::string_view why) {
  base::Fatal(fmt::format("metrics: register {:?}: {}", std::string(name), why));
}

// Constant and variable labels go through one set, so a name used in both is refused as well as
// one repeated in either. The set holds views into the caller's strings, which outlive it.
void checkLabels(const std::string& name, const std::vector<std::string>& labelNames, const prometheus::Labels& constLabels,
                 bool histogram) {
  std::set<std::string_view> seen;
  auto check = [&](const std::string& l) {
    if (!prometheus::CheckLabelName(l)) refuse(name, fmt::format("invalid label name {:?}", l));
    // The text format writes each bucket's upper bound under "le", so a histogram label of that
    // name would collide with it.
    if (histogram && l == "le") refuse(name, "\"le\" is not allowed as label name in histograms");
    if (!seen.insert(l).second) refuse(name, fmt::format("duplicate label name {:?}", l));
  };
  for (const auto& [l, v] : constLabels) check(l);
  for (const auto& l : labelNames) check(l);
}

}  // namespace

// Checks every name before inserting any, under a single lock, so a refused call reserves nothing
// and two threads cannot both take the same name.
base::Result<void> Registry::declare(const std::vector<std::string>& names) {
  std::lock_guard lock(shared_->mu);
  for (const auto& n : names) {
    if (shared_->names.contains(n)) return base::Fail(base::Error("duplicate metrics collector registration attempted"));
  }
  for (const auto& n : names) shared_->names.insert(n);
  return {};
}

// Shared path of the constructors: validate, reserve the name, build the family, then record it.
// declare() locks mu itself and std::mutex is not recursive, so mu must not be held when it is
// called.
template <typename T, typename Build>
prometheus::Family<T>* Registry::family(const std::string& name, const Opts& opts,
                                        const std::vector<std::string>& labelNames, Build build) {
  if (!prometheus::CheckMetricName(name)) refuse(name, "invalid metric name");
  checkLabels(name, labelNames, opts.ConstLabels, std::is_same_v<T, prometheus::Histogram>);
  if (auto r = declare({name}); !r) refuse(name, r.error().Text());
  prometheus::Family<T>* fam = nullptr;
  try {
    // The constant labels are attached to the family, so they appear on each of its metrics
    // without the Vec having to pass them.
    fam = &build().Name(name).Help(opts.Help).Labels(opts.ConstLabels).Register(shared_->prom);
  } catch (const std::exception& e) {
    refuse(name, e.what());
  }
  std::lock_guard lock(shared_->mu);
  // Only constructors reach this line; a collector's names go into names but not into declared.
  shared_->declared.push_back(name);
  return fam;
}

// Add({}) creates the single unlabelled metric at once, so it is exposed as 0 before its first
// use, unlike a vector, which stays hidden until a label set is used.
prometheus::Counter& Registry::MustNewCounter(const Opts& opts) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  return family<prometheus::Counter>(name, opts, {}, prometheus::BuildCounter)->Add({});
}

// labelNames is moved into the Vec only after family() has checked it. WithLabelValues later pairs
// values with these names by position.
CounterVec Registry::MustNewCounterVec(std::vector<std::string> labelNames, const Opts& opts) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  auto* fam = family<prometheus::Counter>(name, opts, labelNames, prometheus::BuildCounter);
  return CounterVec(fam, std::move(labelNames));
}

prometheus::Gauge& Registry::MustNewGauge(const Opts& opts) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  return family<prometheus::Gauge>(name, opts, {}, prometheus::BuildGauge)->Add({});
}

GaugeVec Registry::MustNewGaugeVec(std::vector<std::string> labelNames, const Opts& opts) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  auto* fam = family<prometheus::Gauge>(name, opts, labelNames, prometheus::BuildGauge);
  return GaugeVec(fam, std::move(labelNames));
}

// Copies the shared fields into an Opts so that family() can serve histograms too. The bounds are
// not part of the family: the Vec keeps them and passes them along when it adds a metric.
HistogramVec Registry::MustNewHistogramVec(std::vector<std::string> labelNames, const HistogramOpts& hopts) {
  Opts opts{hopts.Namespace, hopts.Subsystem, hopts.Name, hopts.Help, hopts.ConstLabels};
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  std::vector<double> buckets = hopts.Buckets.empty() ? DefBuckets : hopts.Buckets;
  for (size_t i = 1; i < buckets.size(); ++i) {
    // Written as a negated "less than" so that equal bounds such as {1, 1} are refused, and so is
    // a NaN next to another bound.
    if (!(buckets[i - 1] < buckets[i])) refuse(name, "histogram buckets must be in increasing order");
  }
  auto* fam = family<prometheus::Histogram>(name, opts, labelNames, prometheus::BuildHistogram);
  return HistogramVec(fam, std::move(labelNames), std::move(buckets));
}

// Validates all the names before reserving them, and adds the collector only once they are
// reserved. From then on the registry shares ownership of it.
void Registry::MustRegister(std::shared_ptr<const Collector> c) {
  auto names = c->Names();
  for (const auto& n : names) {
    if (!prometheus::CheckMetricName(n)) refuse(n, "invalid metric name");
  }
  // front() on an empty vector is undefined, hence the test for a collector that lists no names.
  if (auto r = declare(names); !r) refuse(names.empty() ? "" : names.front(), r.error().Text());
  std::lock_guard lock(shared_->mu);
  shared_->collectors.push_back(std::move(c));
}

// A second call ends the process, because the collector's names are already taken.
void Registry::Init() { MustRegister(NewProcessCollector()); }

std::vector<std::string> Registry::DeclaredNames() const {
  std::lock_guard lock(shared_->mu);
  return shared_->declared;
}

namespace {

// Merges the registry's own families with those of the collectors. A collector that reports errors
// does not stop the loop, and whatever it appended before failing is kept.
std::vector<prometheus::MetricFamily> gather(const prometheus::Registry& prom,
                                             const std::vector<std::shared_ptr<const Collector>>& collectors,
                                             std::vector<base::Error>& errs) {
  std::vector<prometheus::MetricFamily> out = prom.Collect();
  for (const auto& c : collectors) {
    std::vector<prometheus::MetricFamily> got;
    auto cerrs = c->Collect(got);
    errs.insert(errs.end(), cerrs.begin(), cerrs.end());
    std::move(got.begin(), got.end(), std::back_inserter(out));
  }
  // A family with nothing in it (a vector never used) is not shown.
  std::erase_if(out, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  // Sorting makes the output independent of registration order and of which collector produced a
  // family.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : out) {
    // Labels are sorted within each metric first, because the next sort compares whole label
    // lists. Labels declared as route, code come out as code, route.
    for (auto& m : f.metric) std::sort(m.label.begin(), m.label.end());
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  return out;
}

// Go's duration text for the time-outs used here ("10s", "1.5s", "250ms").
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Zero padding keeps the place value: 1050 gives "050", trimmed to "05", so "1.05s". 1500 gives
  // "1.5s", and 10000 trims to nothing, so "10s".
  std::string frac = fmt::format("{:03d}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, frac);
}

// One error gives "1 error(s) occurred:" followed by a line starting with "* " and its text.
std::string gatherErrorText(const std::vector<base::Error>& errs) {
  std::string text = fmt::format("{} error(s) occurred:", errs.size());
  for (const auto& e : errs) text += "\n* " + e.Text();
  return text;
}

}  // namespace

Exposition Registry::Scrape(const base::Context& ctx, std::chrono::milliseconds timeout) const {
  // Owned jointly by the caller and the gathering thread, so a thread that finishes after the
  // time-out still has somewhere to write.
  struct Job {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::string body;
  };
  auto job = std::make_shared<Job>();
  // Gathering runs on its own thread so that a stuck collector costs the
  // scrape its time-out, not the caller its thread; a late result is
  // dropped. The thread holds the registry's state alive.
  std::thread([shared = shared_, job] {
    std::vector<std::shared_ptr<const Collector>> collectors;
    {
      // Only the list is copied under the lock. Collect runs without it, so a slow collector does
      // not block registrations or other scrapes.
      std::lock_guard lock(shared->mu);
      collectors = shared->collectors;
    }
    std::vector<base::Error> errs;
    auto families = gather(shared->prom, collectors, errs);
    // Logged before done is set, so a caller that gets a 200 knows the line has already been
    // handed to the log.
    if (!errs.empty()) stdLogAdapter{}.Println("error gathering metrics:", gatherErrorText(errs));
    std::string body = prometheus::TextSerializer().Serialize(families);
    std::lock_guard lock(job->mu);
    job->body = std::move(body);
    // Set under the mutex that the waiter's predicate is checked with, so the wake-up cannot be
    // missed.
    job->done = true;
    job->cv.notify_all();
  }).detach();

  auto [tctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  std::unique_lock lock(job->mu);
  bool done = tctx.Wait(job->cv, lock, [&] { return job->done; });
  cancel();
  if (!done) {
    return Exposition{503, "text/plain; charset=utf-8",
                      fmt::format("Exceeded configured timeout of {}.\n", durationText(timeout))};
  }
  // The lock is still held and the thread has finished with body, so it can be moved out instead
  // of copied.
  return Exposition{200, kTextContentType, std::move(job->body)};
}

// A function-local static is built on the first call, so initializers in other source files can
// use it whatever order they run in.
Registry& Default() {
  // Never destroyed: metrics are created from static initializers and may
  // be touched until the process ends.
  static Registry* r = new Registry();
  return *r;
}

prometheus::Counter& MustNewCounter(const Opts& opts) { return Default().MustNewCounter(opts); }
CounterVec MustNewCounterVec(std::vector<std::string> labelNames, const Opts& opts) {
  return Default().MustNewCounterVec(std::move(labelNames), opts);
}
prometheus::Gauge& MustNewGauge(const Opts& opts) { return Default().MustNewGauge(opts); }
GaugeVec MustNewGaugeVec(std::vector<std::string> labelNames, const Opts& opts) {
  return Default().MustNewGaugeVec(std::move(labelNames), opts);
}
HistogramVec MustNewHistogramVec(std::vector<std::string> labelNames, const HistogramOpts& opts) {
  return Default().MustNewHistogramVec(std::move(labelNames), opts);
}
void Init() { Default().Init(); }

// The returned function captures nothing and looks up the default registry on each call.
ScrapeHandler Handler() {
  return [](const base::Context& ctx) { return Default().Scrape(ctx); };
}

}  // namespace metrics
