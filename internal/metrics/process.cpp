// The process collector: the standard process_* families read from
// /proc/self.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "internal/metrics/metrics.h"

namespace metrics {
namespace {

// Reads until end of stream instead of asking for a size first, since files under /proc commonly
// report a size of 0.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Values in the kernel's own units: times in clock ticks, vsize in bytes, rss in pages. Collect
// does the conversion.
struct Stat {
  double utimeTicks = 0, stimeTicks = 0, startTicks = 0;
  double vsize = 0, rssPages = 0;
};

base::Result<Stat> readStat(const std::string& dir) {
  TRY_ASSIGN(text, readFile(dir + "/stat"));
  // The command name is in parentheses and may itself hold spaces or ")".
  size_t close = text.rfind(')');
  // Searching from the right finds the ")" that closes the name: in "7 (a) b) S 1" it is the
  // second one, and the fields start at S.
  if (close == std::string::npos) return base::Fail(fmt::format("parse {}/stat: no command name", dir));
  std::istringstream ss(text.substr(close + 1));
  // Fields from the state (3rd) on; utime is the 14th, stime 15th,
  // starttime 22nd, vsize 23rd, rss 24th.
  std::vector<std::string> f;
  for (std::string w; ss >> w;) f.push_back(w);
  // f[0] is the 3rd field, so the 24th is f[21] and 22 entries are needed. The message adds back
  // the two fields cut off in front.
  if (f.size() < 22) return base::Fail(fmt::format("parse {}/stat: {} fields", dir, f.size() + 2));
  // Takes the field's number counted from 1, so num(14) reads f[11]. Text that is not a number
  // gives 0.
  auto num = [&](size_t field) { return std::strtod(f[field - 3].c_str(), nullptr); };
  return Stat{num(14), num(15), num(22), num(23), num(24)};
}

// Gives the boot time in seconds since the epoch, needed because a process's start is recorded
// relative to boot.
base::Result<double> bootTime() {
  TRY_ASSIGN(text, readFile("/proc/stat"));
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    // rfind with position 0 tests only for a prefix; 6 is the length of "btime ".
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return base::Fail(base::Error("parse /proc/stat: no btime"));
}

base::Result<double> openFDs(const std::string& dir) {
  std::string path = dir + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  double n = 0;
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  // With descriptors 0, 1 and 2 open, opendir adds a fourth entry, so n is 4 and the result 3.
  return n - 1;  // the directory handle just opened
}

// Returns the soft limit, the one in force, or 0 when it cannot be read.
double limit(int resource) {
  struct rlimit rl {};
  if (::getrlimit(resource, &rl) != 0) return 0;
  // No limit is reported as the largest 64-bit value, which rounds to 2^64 as a double.
  if (rl.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return static_cast<double>(rl.rlim_cur);
}

// The value must sit in the member that matches type. Anything but Counter is written as a gauge,
// so other kinds would need a branch of their own.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type, double v) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

// Holds nothing but a path that does not change, so overlapping scrapes can call Collect at the
// same time.
class processCollector final : public Collector {
 public:
  explicit processCollector(std::string dir) : dir_(std::move(dir)) {}

  // Must stay in step with the families Collect appends, because these are the names reserved at
  // registration.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total", "process_open_fds",           "process_max_fds",
            "process_virtual_memory_bytes", "process_virtual_memory_max_bytes", "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  // Each source fails on its own: an unreadable stat file costs the four families derived from it,
  // while descriptors and limits are still reported.
  std::vector<base::Error> Collect(std::vector<prometheus::MetricFamily>& out) const override {
    using prometheus::MetricType;
    std::vector<base::Error> errs;
    if (auto st = readStat(dir_)) {
      double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // At 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
      out.push_back(family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           MetricType::Counter, (st->utimeTicks + st->stimeTicks) / ticks));
      out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                           st->vsize));
      out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                           st->rssPages * page));
      // Boot time plus ticks since boot: 1000 and 500 ticks at 100 per second give 1005. Without a
      // boot time only this family is left out.
      if (auto bt = bootTime()) {
        out.push_back(family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                             MetricType::Gauge, *bt + st->startTicks / ticks));
      } else {
        errs.push_back(bt.error());
      }
    } else {
      errs.push_back(st.error());
    }
    if (auto fds = openFDs(dir_)) {
      out.push_back(family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
    } else {
      errs.push_back(fds.error());
    }
    // The limits come from getrlimit, which asks about the calling process and does not use dir_.
    out.push_back(family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         limit(RLIMIT_NOFILE)));
    out.push_back(family("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                         MetricType::Gauge, limit(RLIMIT_AS)));
    return errs;
  }

 private:
  std::string dir_;
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<processCollector>("/proc/self"); }

}  // namespace metrics
