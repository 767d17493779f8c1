// Host statistics beside the coordinator's own metrics: available memory,
// swap, free space of chosen directories and the system journal's size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/metrics/metrics.h"

namespace hoststats {

// What every reader returns where the host offers no such statistics.
extern const base::Error ErrUnsupported;  // "hoststats: unsupported platform"

// Whether this platform has the readers at all.
bool PlatformSupported();

// The five gauge families, registered on one registry. No series is
// exported until a value has been set in it.
struct Gauges {
  explicit Gauges(metrics::Registry& r);
  metrics::GaugeVec memAvailable;  // vpn_coord_host_mem_available_bytes
  metrics::GaugeVec swapTotal;     // vpn_coord_host_swap_total_bytes
  metrics::GaugeVec swapFree;      // vpn_coord_host_swap_free_bytes
  metrics::GaugeVec diskAvail;     // vpn_coord_host_disk_avail_bytes{path}
  metrics::GaugeVec journal;       // vpn_coord_host_journal_bytes
};
// The gauges on the process's registry, registered on first use.
Gauges& DefaultGauges();

struct Meminfo {
  std::uint64_t Available = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapFree = 0;
};

// Runs the journal's disk-usage report and returns its standard output.
using JournalRunner = std::function<base::Result<std::string>(const base::Context&)>;

// The platform readers.
base::Result<Meminfo> readMeminfoProc(const std::string& path = "/proc/meminfo");
base::Result<std::uint64_t> dfAvailStatfs(std::string_view path);
base::Result<std::uint64_t> journalUsedCLI(const base::Context& ctx, const JournalRunner& run);
// "journalctl --disk-usage" with LC_ALL=C.
base::Result<std::string> runJournalctlDiskUsage(const base::Context& ctx);
// Runs argv (the program found on PATH, no shell) with LC_ALL=C and returns
// its standard output (at most 64 KiB). When ctx ends first the program is
// killed; it is reaped before this returns, so no child outlives the call.
base::Result<std::string> runProgram(const base::Context& ctx, const std::vector<std::string>& argv);

// Parsers of the readers' texts.
base::Result<Meminfo> parseMeminfo(std::string_view text);
// "Archived and active journals take up 1.5G in the file system." → bytes.
base::Result<std::uint64_t> parseJournalDiskUsage(std::string_view text);

struct Collector {
  std::vector<std::string> dfPaths;
  base::Duration journalInterval = std::chrono::seconds(60);
  // How often memory and free space are sampled.
  base::Duration samplePeriod = std::chrono::seconds(15);
  std::function<base::Result<Meminfo>()> readMeminfo;
  std::function<base::Result<std::uint64_t>(std::string_view path)> dfAvail;
  std::function<base::Result<std::uint64_t>(const base::Context&)> journalUsed;
  Gauges* gauges = nullptr;  // DefaultGauges() when null
  // Where the statistics exist; false makes Start only wait.
  bool supported = PlatformSupported();

  // Samples until ctx ends (on an unsupported platform: only waits).
  void Start(const base::Context& ctx);
  // One sample of every gauge; the journal too when withJournal.
  void collectOnce(const base::Context& ctx, bool withJournal = true);
};

// The collector start-up runs on every box: paths "/var/log,/var/lib",
// journal every 60 s, the platform readers.
Collector NewCollector();
// "a, b,,c" → {"a", "b", "c"}.
std::vector<std::string> splitPaths(std::string_view list);

}  // namespace hoststats
