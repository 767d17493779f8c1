// The process's metrics: one private registry (not the client library's
// default), constructors that create and register a metric in one step and
// end the process when the registry refuses it, the process collector, and
// the text exposition the metrics listener serves.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace metrics {

// A metric's identity: the full name is Namespace, Subsystem and Name joined
// with "_" (empty parts left out).
struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  prometheus::Labels ConstLabels;
};

struct HistogramOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  prometheus::Labels ConstLabels;
  std::vector<double> Buckets;  // upper bounds, strictly increasing; empty means DefBuckets
};

// 0.005 … 10 seconds.
extern const std::vector<double> DefBuckets;

// "namespace_subsystem_name" with empty parts left out; "" when name is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// A family of metrics of one kind told apart by the values of fixed label
// names. The metric for a set of values is created on first use and lives
// as long as the registry.
template <typename T>
class Vec {
 public:
  // The metric for these label values, one per label name in order. A
  // wrong number of values is a programming error and ends the process.
  T& WithLabelValues(std::initializer_list<std::string_view> values) const;
  T& WithLabelValues(const std::vector<std::string>& values) const;

  const std::vector<std::string>& LabelNames() const { return names_; }

 private:
  friend class Registry;
  Vec(prometheus::Family<T>* family, std::vector<std::string> names, std::vector<double> buckets = {})
      : family_(family), names_(std::move(names)), buckets_(std::move(buckets)) {}
  template <typename It>
  T& with(It begin, It end, size_t n) const;

  prometheus::Family<T>* family_;
  std::vector<std::string> names_;
  std::vector<double> buckets_;  // histograms only
};

using CounterVec = Vec<prometheus::Counter>;
using GaugeVec = Vec<prometheus::Gauge>;
using HistogramVec = Vec<prometheus::Histogram>;

// Something that produces metric families at scrape time (the process
// collector, host statistics). Names lists every family it can produce, so
// that a clash with another metric is refused at registration.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> Names() const = 0;
  // Appends what it could gather to out and returns the errors it met.
  virtual std::vector<base::Error> Collect(std::vector<prometheus::MetricFamily>& out) const = 0;
};

// What a scrape answers: status, Content-Type header and body.
struct Exposition {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// "text/plain; version=0.0.4; charset=utf-8"
extern const char* const kTextContentType;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registering constructors. A name already registered, an invalid
  // name or label, or bad buckets end the process through base::Fatal.
  prometheus::Counter& MustNewCounter(const Opts& opts);
  CounterVec MustNewCounterVec(std::vector<std::string> labelNames, const Opts& opts);
  prometheus::Gauge& MustNewGauge(const Opts& opts);
  GaugeVec MustNewGaugeVec(std::vector<std::string> labelNames, const Opts& opts);
  HistogramVec MustNewHistogramVec(std::vector<std::string> labelNames, const HistogramOpts& opts);
  void MustRegister(std::shared_ptr<const Collector> c);

  // Registers the process collector. Called once at start.
  void Init();

  // Every name a constructor registered, in order.
  std::vector<std::string> DeclaredNames() const;

  // The text exposition. Gathering errors are logged and the scrape goes on
  // with what could be gathered; when gathering takes longer than timeout
  // (or ctx ends first) the answer is 503.
  Exposition Scrape(const base::Context& ctx, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Shared;
  base::Result<void> declare(const std::vector<std::string>& names);
  template <typename T, typename Build>
  prometheus::Family<T>* family(const std::string& name, const Opts& opts, const std::vector<std::string>& labelNames,
                                Build build);

  std::shared_ptr<Shared> shared_;
};

// The process's registry.
Registry& Default();

// The constructors and operations on the process's registry.
prometheus::Counter& MustNewCounter(const Opts& opts);
CounterVec MustNewCounterVec(std::vector<std::string> labelNames, const Opts& opts);
prometheus::Gauge& MustNewGauge(const Opts& opts);
GaugeVec MustNewGaugeVec(std::vector<std::string> labelNames, const Opts& opts);
HistogramVec MustNewHistogramVec(std::vector<std::string> labelNames, const HistogramOpts& opts);
void Init();

// The "/metrics" handler over the process's registry, with the 10 s scrape
// time-out; served by the HTTP layer.
using ScrapeHandler = std::function<Exposition(const base::Context& ctx)>;
ScrapeHandler Handler();

// Writes "metrics: " and the values separated by spaces as one log line.
struct stdLogAdapter {
  template <typename... Args>
  void Println(const Args&... args) const {
    std::string line = "metrics:";
    ((line += ' ', line += fmt::format("{}", args)), ...);
    base::Log(line);
  }
};

// The process collector over /proc/self: CPU time, resident and virtual
// memory, open and maximum file descriptors, start time.
std::shared_ptr<const Collector> NewProcessCollector();

template <typename T>
template <typename It>
T& Vec<T>::with(It begin, It end, size_t n) const {
  if (n != names_.size()) {
    base::Fatal(fmt::format("metrics: {}: got {} label values for {} label names", family_->GetName(), n,
                            names_.size()));
  }
  prometheus::Labels labels;
  size_t i = 0;
  for (It it = begin; it != end; ++it, ++i) labels.emplace(names_[i], std::string(*it));
  try {
    if constexpr (std::is_same_v<T, prometheus::Histogram>) {
      return family_->Add(labels, buckets_);
    } else {
      return family_->Add(labels);
    }
  } catch (const std::exception& e) {
    base::Fatal(fmt::format("metrics: {}: {}", family_->GetName(), e.what()));
  }
}

template <typename T>
T& Vec<T>::WithLabelValues(std::initializer_list<std::string_view> values) const {
  return with(values.begin(), values.end(), values.size());
}

template <typename T>
T& Vec<T>::WithLabelValues(const std::vector<std::string>& values) const {
  return with(values.begin(), values.end(), values.size());
}

}  // namespace metrics
