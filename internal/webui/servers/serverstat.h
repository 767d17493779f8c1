// The relay probe collector of the servers page: a background task that
// dials every configured traffic relay region by TCP, scrapes the relay's
// metrics page and publishes one snapshot per cycle. The page only reads
// the last snapshot; it never waits for a probe.
#pragma once

#include <atomic>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"

namespace webui {

// The four series the page shows; the last three are totals since the
// relay process started.
struct relayMetrics {
  double ClientsActive = 0;
  double BytesForwarded = 0;
  double PacketsForwarded = 0;
  double StunServed = 0;
  friend bool operator==(const relayMetrics&, const relayMetrics&) = default;
};

// One relay region as the last cycle saw it.
struct relayProbe {
  std::string RegionID;
  std::string RegionName;
  std::string Host;
  std::int64_t Port = 0;
  bool Reachable = false;
  double RTTms = 0;  // connect time
  std::string Version;
  relayMetrics Metrics;
  std::string ProbeErr;   // the dial's failure
  std::string ScrapeErr;  // the metrics scrape's failure, or "未配置抓取地址"
};

struct serverSnapshot {
  base::Time GeneratedAt;  // after the cycle's last probe
  std::vector<relayProbe> Relays;  // in region order
};

struct ServerStatConfig {
  std::vector<protocol::DerpRegion> Regions;
  // Region id -> display name; absent: the id itself.
  std::function<std::string(std::string_view regionID)> RegionName;
  std::map<std::string, std::string> MetricsTargets;  // region id -> metrics URL
  base::Duration Interval{};  // zero or less: 10 s
};

inline constexpr std::string_view kNoMetricsTarget = "未配置抓取地址";
inline constexpr base::Duration kRelayDialTimeout = std::chrono::seconds(3);
inline constexpr base::Duration kRelayScrapeTimeout = std::chrono::seconds(4);
inline constexpr std::size_t kRelayScrapeLimit = 1 << 20;

// The metrics text of a relay (the text exposition format) summed into the
// four series: per line the name before any label set, the value after
// the name and labels (label values may hold spaces), a trailing timestamp
// ignored; values that do not parse or are not finite are skipped.
relayMetrics parseRelayMetrics(std::string_view text);

// "host:port", the host in square brackets when it holds a ":".
std::string relayDialAddr(std::string_view host, std::int64_t port);

// A TCP connection to addr within timeout, closed at once; the error text
// on failure. The name lookup counts against the time-out, and the dial
// gives up as soon as ctx ends.
using relayDialFunc = std::function<base::Result<void>(const base::Context& ctx, std::string_view network,
                                                       std::string_view addr, base::Duration timeout)>;
base::Result<void> dialTCP(const base::Context& ctx, std::string_view network, std::string_view addr,
                           base::Duration timeout);

// The scrape client: one GET within its overall time-out, no redirects
// followed, the body read up to the limit. Gives the body (cut at the
// limit) or the page's error text ("目标地址非法", "不可达: …", "HTTP 302",
// "读取失败"). The transfer is abandoned as soon as ctx ends.
struct relayScrapeClient {
  base::Duration Timeout = kRelayScrapeTimeout;
  std::size_t Limit = kRelayScrapeLimit;
  std::expected<std::string, std::string> Get(const base::Context& ctx, std::string_view url) const;
};

class ServerStat {
 public:
  explicit ServerStat(ServerStatConfig cfg);

  // One cycle at once, then one per interval until ctx ends. Cycles never
  // overlap; a cycle that outlasts the interval is followed by the next at
  // once, and missed ticks are not made up. The end of ctx also ends the
  // cycle under way: its dial or scrape is abandoned at once.
  void Run(const base::Context& ctx);
  // Probes every region in order and publishes the snapshot whole. A cycle
  // cut short by the end of ctx publishes nothing (the last snapshot
  // stays).
  void collectOnce(const base::Context& ctx = base::Context::Background());
  // The configured metrics URL of the region.
  std::optional<std::string> MetricsTarget(std::string_view regionID) const;
  // The last published snapshot; null before the first cycle ends.
  std::shared_ptr<const serverSnapshot> Snapshot() const { return snap_.load(std::memory_order_acquire); }

  const ServerStatConfig& Config() const { return cfg_; }

  relayScrapeClient httpClient;
  relayDialFunc dialProbe = dialTCP;

 private:
  relayProbe probe(const base::Context& ctx, const protocol::DerpRegion& r) const;

  ServerStatConfig cfg_;
  std::atomic<std::shared_ptr<const serverSnapshot>> snap_;
};

std::shared_ptr<ServerStat> NewServerStat(ServerStatConfig cfg);

}  // namespace webui
