// The handshake-error aggregator: counting failed TLS handshakes per
// source and writing one summary line per interval.
#include "internal/logagg/logagg.h"

#include <fmt/format.h>
#include <prometheus/counter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/threadname.h"

namespace logagg {

// ParseIntervalFile attaches this as the cause when open fails with ENOENT, and ReloadInterval
// looks for it with base::Is. The cause must stay attached, or a missing file would be logged as a
// failed reload.
const base::Error ErrNotExist("file does not exist");

namespace {

constexpr std::string_view kHandshakePrefix = "http: TLS handshake error from ";
// With summaries off the loop still needs a deadline to wait for. A wake after this hour writes
// nothing, because the loop flushes on a timeout only when the interval is positive.
constexpr auto kIdleWake = std::chrono::hours(1);

class promCounter final : public Counter {
 public:
  explicit promCounter(prometheus::Counter& c) : c_(c) {}
  void Inc() override { c_.Increment(); }

 private:
  prometheus::Counter& c_;
};

}  // namespace

std::shared_ptr<Counter> PrometheusCounter(prometheus::Counter& c) { return std::make_shared<promCounter>(c); }

std::optional<std::string> hostKey(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  auto ip = base::ParseAddr(hp->Host);
  if (!ip) return std::nullopt;
  base::Addr a = ip->WithZone("");
  if (a.Is4() || a.Is4In6()) return a.Unmap().String();
  auto net = a.Prefix(64);
  if (!net) return std::nullopt;
  return net->String();
}

Writer::Writer(base::Duration iv, std::shared_ptr<Counter> c) : interval(iv), counter(std::move(c)) {}

// The thread must be joined before thread_ is destroyed, since destroying a joinable std::thread
// ends the process.
Writer::~Writer() { Close(); }

base::Result<std::shared_ptr<Writer>> New(base::Duration interval, std::shared_ptr<Counter> counter) {
  if (interval < base::Duration::zero()) {
    return base::Fail(fmt::format("logagg: negative interval {}", base::FormatDuration(interval)));
  }
  std::shared_ptr<Writer> w(new Writer(interval, std::move(counter)));
  // The thread holds a raw pointer on purpose: a shared_ptr here would keep the count above zero,
  // so the destructor, and the Close in it, could never run. The pointer stays valid because Close
  // joins the thread before the members go away.
  w->thread_ = std::thread([raw = w.get()] {
    base::NameThisThread("logagg");
    raw->loop();
  });
  return w;
}

std::function<void(std::string_view)> Writer::Logger() {
  // The weak pointer lets a sink outlive the writer without keeping it alive, while lock() holds
  // the writer for the length of one Write.
  std::weak_ptr<Writer> weak = weak_from_this();
  return [weak](std::string_view line) {
    if (auto w = weak.lock()) {
      w->Write(line);
    } else {
      // The aggregator is gone (after shutdown): keep the line.
      std::string_view l = line;
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      base::Log(l);
    }
  };
}

std::size_t Writer::Write(std::string_view chunk) {
  std::string_view rest = chunk;
  // Without this, "a\n" would split into "a" and an extra empty line, and the empty one would be
  // logged.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    bool counted = false;
    bool passthrough_interval = false;
    if (line.starts_with(kHandshakePrefix)) {
      std::string_view after = line.substr(kHandshakePrefix.size());
      auto sep = after.find(": ");
      if (sep != std::string_view::npos && sep > 0) {
        if (auto key = hostKey(after.substr(0, sep))) {
          {
            std::lock_guard lock(mu_);
            // The interval is read under the same lock as the count. At zero the line is both
            // counted and logged, so it also shows up in a later summary.
            passthrough_interval = interval == base::Duration::zero();
            auto it = counts.find(*key);
            // Known sources keep their own entry when the map is full; only new ones fall to
            // "other". That entry comes on top of the cap, so the map holds at most 4097 keys.
            if (it == counts.end() && counts.size() >= kMaxKeys) it = counts.try_emplace("other", 0).first;
            if (it == counts.end()) it = counts.emplace(*key, 0).first;
            ++it->second;
          }
          counted = true;
          // This runs outside mu_, so a Counter must cope with Inc calls from several threads at
          // once.
          if (counter) counter->Inc();
        }
      }
    }
    if (!counted || passthrough_interval) base::Log(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return chunk.size();
}

base::Result<void> Writer::SetInterval(base::Duration iv) {
  if (iv < base::Duration::zero()) {
    return base::Fail(fmt::format("logagg: negative interval {}", base::FormatDuration(iv)));
  }
  {
    std::lock_guard lock(mu_);
    interval = iv;
  }
  // This runs on the caller's thread after the new interval is stored, so pending counts are
  // logged before SetInterval returns. The loop would not write them, as it skips its flush while
  // the interval is zero.
  if (iv == base::Duration::zero()) flush();
  {
    std::lock_guard lock(sig_mu_);
    // The flag makes the loop start a fresh full period without flushing. Counts already taken
    // stay in the map for the next summary.
    reset_ = true;  // at most one pending notice
  }
  cv_.notify_all();
  return {};
}

base::Duration Writer::IntervalForTest() const {
  std::lock_guard lock(mu_);
  return interval;
}

void Writer::flush() {
  std::map<std::string, std::int64_t> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock puts each count into exactly one summary, and lets writers go on
    // while the text is sorted and built.
    taken.swap(counts);
  }
  std::int64_t sum = 0;
  std::vector<kv> entries;
  entries.reserve(taken.size());
  for (auto& [k, n] : taken) {
    sum += n;
    entries.push_back(kv{k, n});
  }
  if (sum == 0) return;
  std::size_t keep = std::min<std::size_t>(3, entries.size());
  // Only the first three places need to be in order. Equal counts are ordered by key text, which
  // keeps the output stable.
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep), entries.end(),
                    [](const kv& a, const kv& b) { return a.n != b.n ? a.n > b.n : a.k < b.k; });
  std::string top;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i) top += ',';
    top += fmt::format("{}:{}", entries[i].k, entries[i].n);
  }
  base::Logf("coord: TLS handshake errors: suppressed={} ips={} top={}", sum, taken.size(), top);
}

void Writer::loop() {
  auto current = [&] {
    std::lock_guard lock(mu_);
    return interval;
  };
  base::Duration iv = current();
  bool active = iv > base::Duration::zero();
  auto deadline = std::chrono::steady_clock::now() +
                  (active ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(iv)
                          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kIdleWake));
  for (;;) {
    bool stop = false, reset = false;
    {
      std::unique_lock lock(sig_mu_);
      // The predicate catches a flag set before the wait began and ignores spurious wakes. If both
      // flags are still false afterwards, the deadline has passed.
      cv_.wait_until(lock, deadline, [&] { return stop_ || reset_; });
      stop = stop_;
      reset = reset_;
      reset_ = false;
    }
    // Stop is handled before reset, so a pending interval change cannot hold back the final
    // summary.
    if (stop) {
      flush();
      std::lock_guard lock(sig_mu_);
      done_ = true;
      cv_.notify_all();
      return;
    }
    // Here active still describes the period that has just ended; the new interval is read only
    // afterwards.
    if (!reset && active) flush();
    iv = current();
    active = iv > base::Duration::zero();
    deadline = std::chrono::steady_clock::now() +
               (active ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(iv)
                       : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kIdleWake));
  }
}

void Writer::Close() {
  std::call_once(once, [&] {
    {
      std::lock_guard lock(sig_mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  });
  // call_once blocks later callers until the first has finished, so the
  // final summary has been written when any call returns.
}

base::Result<base::Duration> ParseIntervalFile(std::string_view path) {
  std::string p(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // errno is saved first, because later calls may overwrite it.
    int e = errno;
    std::string text = fmt::format("open {}: {}", p, std::strerror(e));
    if (e == ENOENT) return base::Fail(base::Error::WithCause(text, ErrNotExist));
    return base::Fail(text);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", p, std::strerror(errno)));
  std::string content = ss.str();
  std::string_view v = base::TrimSpace(content);
  // Zero may be written without a unit; a bare number such as "60" goes on to ParseDuration and is
  // refused.
  if (v == "0") return base::Duration::zero();
  auto d = base::ParseDuration(v);
  if (!d) return base::Fail(base::Error::WithCause(fmt::format("logagg: parse {}: {}", p, d.error().Text()), d.error()));
  if (*d < base::Duration::zero()) return base::Fail(fmt::format("logagg: negative interval in {}", p));
  return *d;
}

void ReloadInterval(Writer& w, std::string_view path) {
  auto d = ParseIntervalFile(path);
  if (!d) {
    if (base::Is(d.error(), ErrNotExist)) return;
    base::Logf("coord: tls-hs-log-interval reload failed: {} (keeping current interval)", d.error().Text());
    return;
  }
  if (auto r = w.SetInterval(*d); !r) {
    base::Logf("coord: tls-hs-log-interval reload failed: {} (keeping current interval)", r.error().Text());
    return;
  }
  base::Logf("coord: tls-hs-log-interval reloaded: {}", base::FormatDuration(*d));
}

}  // namespace logagg
