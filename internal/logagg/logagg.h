// Aggregation of the TLS server's handshake-error lines: failed handshakes
// are counted per source and written as one summary line per interval;
// every other error line passes through to the process log unchanged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace prometheus {
class Counter;
}

namespace logagg {

// Where the summary interval is read from on reload.
inline constexpr std::string_view kIntervalFile = "/etc/velta/coord-tls-hs-log-interval";
// The interval every process starts with.
inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(60);
// Distinct sources per period before further new ones count as "other".
inline constexpr std::size_t kMaxKeys = 4096;

// The cause of a read failure for a file that does not exist.
extern const base::Error ErrNotExist;

// Something counted once per handshake line.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc() = 0;
};

// A Counter over a registered prometheus counter (which must outlive it).
std::shared_ptr<Counter> PrometheusCounter(prometheus::Counter& c);

// One summary entry: a source key and its count.
struct kv {
  std::string k;
  std::int64_t n = 0;
};

class Writer : public std::enable_shared_from_this<Writer> {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A sink for the TLS server's error log: every call is one Write.
  std::function<void(std::string_view)> Logger();
  // Takes a chunk of log output; always reports the whole chunk written.
  std::size_t Write(std::string_view chunk);
  // A negative interval is refused and changes nothing; 0 turns summaries
  // off (and writes what is pending at once).
  base::Result<void> SetInterval(base::Duration interval);
  // Writes a final summary and stops the loop; later calls return once
  // the first has finished.
  void Close();

  base::Duration IntervalForTest() const;

 private:
  friend base::Result<std::shared_ptr<Writer>> New(base::Duration, std::shared_ptr<Counter>);
  Writer(base::Duration interval, std::shared_ptr<Counter> counter);
  void flush();
  void loop();

  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> counts;
  base::Duration interval;
  std::shared_ptr<Counter> counter;

  // The loop's signals, guarded by sig_mu_.
  std::mutex sig_mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reset_ = false;
  bool done_ = false;
  std::once_flag once;
  std::thread thread_;
};

// A writer with its summary loop already running. The counter may be null.
base::Result<std::shared_ptr<Writer>> New(base::Duration interval, std::shared_ptr<Counter> counter);

// The interval in the file: "0", or a non-negative duration such as 90s.
// A read failure comes back as it is (ErrNotExist as cause when missing).
base::Result<base::Duration> ParseIntervalFile(std::string_view path);

// The reload step for SIGHUP: reads the interval file and applies it,
// logging the outcome; a missing file is ignored without a line.
void ReloadInterval(Writer& w, std::string_view path = kIntervalFile);

// The source key of a peer "host:port": the IPv4 address, or an IPv6
// address's /64 network; nullopt when the text is not an address.
std::optional<std::string> hostKey(std::string_view addr);

}  // namespace logagg
