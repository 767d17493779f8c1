// Host gauges: available memory, swap, free space of the chosen
// directories and the journal's size, read from the system.
#include "internal/hoststats/hoststats.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable, and runProgram copies the child's
// environment from it.
extern char** environ;
#endif

#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

namespace hoststats {

const base::Error ErrUnsupported("hoststats: unsupported platform");

bool PlatformSupported() {
#if defined(__linux__)
  // Decided at compile time. It says that the readers were built in, not that a particular reading
  // will succeed.
  return true;
#else
  return false;
#endif
}

// Only diskAvail carries a label. The other families are registered without one, which is why
// collectOnce addresses their single series with an empty label list.
Gauges::Gauges(metrics::Registry& r)
    : memAvailable(r.MustNewGaugeVec({}, {.Name = "vpn_coord_host_mem_available_bytes",
                                          .Help = "Host MemAvailable in bytes (/proc/meminfo)."})),
      swapTotal(r.MustNewGaugeVec({}, {.Name = "vpn_coord_host_swap_total_bytes",
                                       .Help = "Host SwapTotal in bytes; 0 = no swap configured"})),
      swapFree(r.MustNewGaugeVec({}, {.Name = "vpn_coord_host_swap_free_bytes", .Help = "Host SwapFree in bytes."})),
      diskAvail(r.MustNewGaugeVec(
          {"path"}, {.Name = "vpn_coord_host_disk_avail_bytes",
                     .Help = "Available bytes (Bavail, unprivileged view) per configured path."})),
      journal(r.MustNewGaugeVec(
          {}, {.Name = "vpn_coord_host_journal_bytes",
               .Help = "systemd journal disk usage in bytes (journalctl --disk-usage, LC_ALL=C)."})) {}

Gauges& DefaultGauges() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. A process that never samples into the default gauges therefore never registers these
  // names.
  static Gauges g(metrics::Default());
  return g;
}

std::vector<std::string> splitPaths(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    auto comma = list.find(',');
    auto piece = base::TrimSpace(list.substr(0, comma));
    // Blank pieces are dropped after trimming, so doubled or trailing commas do no harm: "
    // /var/log, ,/var/lib," gives two paths.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Walks the lines and picks three keys, ignoring the others. The result is all or nothing: one
// malformed or absent key among the three fails the whole reading, so a caller never gets a partly
// filled Meminfo.
base::Result<Meminfo> parseMeminfo(std::string_view text) {
  Meminfo m;
  bool avail = false, total = false, free = false;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key(line.data(), colon);
    std::uint64_t* dst = nullptr;
    bool* seen = nullptr;
    if (key == "MemAvailable") dst = &m.Available, seen = &avail;
    else if (key == "SwapTotal") dst = &m.SwapTotal, seen = &total;
    else if (key == "SwapFree") dst = &m.SwapFree, seen = &free;
    else continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(colon + 1));
    std::uint64_t v = 0;
    // Parsing stops at the first character that is not a digit, and p then marks where the unit
    // begins. For "8000000 kB" v is 8000000 and the trimmed remainder is "kB". A minus sign is an
    // error because v is unsigned.
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return base::Fail(fmt::format("hoststats: meminfo: bad value for {}", key));
    std::string_view unit = base::TrimSpace(std::string_view(p, static_cast<std::size_t>(rest.data() + rest.size() - p)));
    if (unit == "kB") {
      // The gauges are in bytes, so 8000000 kB becomes 8192000000. A value without a unit is kept
      // as it stands.
      v *= 1024;
    } else if (!unit.empty()) {
      return base::Fail(fmt::format("hoststats: meminfo: unknown unit {:?} for {}", std::string(unit), key));
    }
    *dst = v;
    *seen = true;
  }
  // Separate flags are needed because zero is a valid reading: a host without swap reports
  // SwapTotal as 0.
  if (!avail || !total || !free) return base::Fail(std::string("hoststats: meminfo: missing MemAvailable/SwapTotal/SwapFree"));
  return m;
}

base::Result<std::uint64_t> parseJournalDiskUsage(std::string_view text) {
  constexpr std::string_view marker = "take up ";
  // Searching for the phrase skips whatever comes before it, such as a line saying that no journal
  // files were found.
  auto at = text.find(marker);
  if (at == std::string_view::npos) {
    return base::Fail(fmt::format("hoststats: journal disk usage: unexpected output {:?}",
                                  std::string(base::TrimSpace(text))));
  }
  std::string_view rest = text.substr(at + marker.size());
  // Counts the characters of the number, so that rest[n] is the unit letter. For "1.5G in the file
  // system" n is 3 and rest[3] is G.
  std::size_t n = 0;
  while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '.')) ++n;
  // Also refuses a text that ends right after the number, which keeps the later access to rest[n]
  // in range.
  if (n == 0 || n >= rest.size()) return base::Fail(std::string("hoststats: journal disk usage: no size"));
  double v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, v);
  // The check on p catches numbers that parse only in part: "1.2.3" passes the character scan, but
  // parsing stops at the second dot.
  if (ec != std::errc() || p != rest.data() + n) return base::Fail(std::string("hoststats: journal disk usage: bad size"));
  double mul = 1;
  switch (rest[n]) {
    case 'B': mul = 1; break;
    case 'K': mul = 1024.0; break;
    case 'M': mul = 1024.0 * 1024; break;
    case 'G': mul = 1024.0 * 1024 * 1024; break;
    case 'T': mul = 1024.0 * 1024 * 1024 * 1024; break;
    case 'P': mul = 1024.0 * 1024 * 1024 * 1024 * 1024; break;
    case 'E': mul = 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024; break;
    default: return base::Fail(std::string("hoststats: journal disk usage: unknown unit"));
  }
  // Units are powers of 1024, so 1.5G is 1.5 * 1073741824 = 1610612736. Rounding matters because
  // decimal fractions such as 0.1 have no exact binary form, and truncation could lose a byte.
  return static_cast<std::uint64_t>(std::llround(v * mul));
}

base::Result<Meminfo> readMeminfoProc(const std::string& path) {
  if (!PlatformSupported()) return base::Fail(ErrUnsupported);
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("hoststats: open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  // Reads to the end of the stream without asking for a size first, since files under /proc report
  // a length of zero.
  ss << in.rdbuf();
  return parseMeminfo(ss.str());
}

base::Result<std::uint64_t> dfAvailStatfs(std::string_view path) {
#if defined(__linux__)
  struct statvfs st {};
  // statvfs needs a terminated string, which a string_view does not guarantee.
  std::string p(path);
  if (statvfs(p.c_str(), &st) != 0) return base::Fail(fmt::format("hoststats: statfs {}: {}", p, std::strerror(errno)));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize and not f_bsize.
  // Both factors are widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
#else
  (void)path;
  return base::Fail(ErrUnsupported);
#endif
}

base::Result<std::string> runProgram(const base::Context& ctx, const std::vector<std::string>& argv) {
#if defined(__linux__)
  if (argv.empty()) return base::Fail(std::string("hoststats: run: no program"));
  // A context that has already ended returns its error before a process is started.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  const std::string& name = argv[0];
  // The program's own environment, read in the C locale.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // An inherited LC_ALL is left out so that the list holds just one entry for it. LC_ALL
    // outranks LANG and the other LC_ variables, so those can stay.
    if (std::string_view(*e).starts_with("LC_ALL=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  // At most this much of the output is kept; the rest is read and dropped.
  constexpr std::size_t kMaxOutput = 64 * 1024;
  std::string out;
  auto run = base::SpawnCapture(
      ctx, argv,
      [&](std::string_view piece) {
        // The size check comes first so that the unsigned subtraction cannot wrap. The piece that
        // crosses the limit is kept up to the limit.
        if (out.size() < kMaxOutput) out.append(piece.substr(0, kMaxOutput - out.size()));
      },
      &env);
  if (!run) {
    const int e = run.error().Errno;
    if (run.error().Step == "spawn") return base::Fail(fmt::format("hoststats: run {}: {}", name, std::strerror(e)));
    return base::Fail(fmt::format("hoststats: run {}: {}: {}", name, run.error().Step, std::strerror(e)));
  }
  const bool stopped = run->Killed;
  const int status = run->Status;
  // Tested before the exit status, because a program killed for the context would otherwise be
  // reported as ended by a signal and the caller could not recognise a cancellation.
  if (stopped) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  // The exit code has a meaning only after a normal exit, so this check must precede the next one.
  if (!WIFEXITED(status)) return base::Fail(fmt::format("hoststats: {}: ended by signal {}", name, WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return base::Fail(fmt::format("hoststats: {}: exit status {}", name, WEXITSTATUS(status)));
  return out;
#else
  (void)ctx;
  (void)argv;
  return base::Fail(ErrUnsupported);
#endif
}

base::Result<std::string> runJournalctlDiskUsage(const base::Context& ctx) {
  if (!PlatformSupported()) return base::Fail(ErrUnsupported);
  return runProgram(ctx, {"journalctl", "--disk-usage"});
}

// The runner is passed in so that the parsing can be used without journalctl. On an unsupported
// platform it is not called at all.
base::Result<std::uint64_t> journalUsedCLI(const base::Context& ctx, const JournalRunner& run) {
  if (!PlatformSupported()) return base::Fail(ErrUnsupported);
  auto out = run(ctx);
  if (!out) return base::Fail(out.error());
  return parseJournalDiskUsage(*out);
}

Collector NewCollector() {
  Collector c;
  c.dfPaths = splitPaths("/var/log,/var/lib");
  c.journalInterval = std::chrono::seconds(60);
  // A lambda is needed because the default path argument is not part of the function's type and
  // would be lost if the function were stored directly.
  c.readMeminfo = [] { return readMeminfoProc(); };
  c.dfAvail = [](std::string_view p) { return dfAvailStatfs(p); };
  c.journalUsed = [](const base::Context& ctx) { return journalUsedCLI(ctx, runJournalctlDiskUsage); };
  return c;
}

// Takes the readings one after another on the calling thread. An empty reader is skipped, and a
// failed one does not stop those after it.
void Collector::collectOnce(const base::Context& ctx, bool withJournal) {
  Gauges& g = gauges ? *gauges : DefaultGauges();
  // A failed reading leaves its gauge at the last good value.
  if (readMeminfo) {
    if (auto m = readMeminfo()) {
      g.memAvailable.WithLabelValues({}).Set(static_cast<double>(m->Available));
      g.swapTotal.WithLabelValues({}).Set(static_cast<double>(m->SwapTotal));
      g.swapFree.WithLabelValues({}).Set(static_cast<double>(m->SwapFree));
    }
  }
  if (dfAvail) {
    for (const auto& p : dfPaths) {
      // Each path is read on its own, so a directory that is missing leaves the other paths up to
      // date.
      if (auto v = dfAvail(p)) g.diskAvail.WithLabelValues({p}).Set(static_cast<double>(*v));
    }
  }
  if (withJournal && journalUsed) {
    if (auto v = journalUsed(ctx)) g.journal.WithLabelValues({}).Set(static_cast<double>(*v));
  }
}

// Blocks its caller until ctx ends, so it needs a thread of its own. The mutex and condition
// variable are local and nothing notifies them: they exist because ctx.Wait takes them, and the
// predicate stays false so that only the context can end a wait.
void Collector::Start(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (!supported) {
    ctx.Wait(cv, lock, [] { return false; });
    return;
  }
  using clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<clock::duration>(samplePeriod);
  auto jperiod = std::chrono::duration_cast<clock::duration>(journalInterval);
  // A zero or negative period would make the loop run without a pause, so it is replaced by the
  // default.
  if (period <= clock::duration::zero()) period = std::chrono::seconds(15);
  if (jperiod <= clock::duration::zero()) jperiod = std::chrono::seconds(60);
  // Due at once, so the first pass already includes the journal.
  auto next_journal = clock::now();
  while (!ctx.Done()) {
    auto now = clock::now();
    bool journal = now >= next_journal;
    // Counted from this pass and not from the previous due time, so a delayed pass is not followed
    // by a burst. The journal is read only together with a sample: at 15 s and 60 s, the passes
    // near 0, 15, 30, 45 and 60 s read it on the first and the fifth.
    if (journal) next_journal = now + jperiod;
    // The lock serves only the wait and is not held while the readers run.
    lock.unlock();
    collectOnce(ctx, journal);
    lock.lock();
    // The pause starts after the sample, so a slow reading lengthens the cycle and does not
    // shorten the rest between passes.
    auto until = clock::now() + period;
    // The derived context ends at the deadline or together with ctx, whichever comes first. The
    // loop condition then tells the two apart.
    auto [wctx, cancel] = base::Context::WithDeadline(ctx, until);
    wctx.Wait(cv, lock, [] { return false; });
    cancel();
  }
}

}  // namespace hoststats
