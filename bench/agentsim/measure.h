// What the simulator measures and how: resident memory and CPU time of the
// coord process from /proc, percentiles, the version and peer count of a
// streamed peer-list answer, and the loopback check of the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentsim {

struct ProcSample {
  std::int64_t rss_bytes = 0;       // VmRSS
  double cpu_seconds = 0;           // utime + stime
  std::int64_t peak_rss_bytes = 0;  // VmHWM: the most ever resident
};

// A size field of a /proc/<pid>/status text ("VmRSS", "VmHWM"), in bytes.
std::optional<std::int64_t> ParseStatusBytes(std::string_view status, std::string_view field);
// utime + stime of a /proc/<pid>/stat text, in clock ticks.
std::optional<std::int64_t> ParseStatTicks(std::string_view stat);
// Both, read from /proc for pid; nullopt when the process is gone.
std::optional<ProcSample> ReadProc(pid_t pid);

// One counter of a /proc/net/netstat (or snmp) text, whose sections come
// in pairs of lines: "TcpExt: <names>" then "TcpExt: <values>".
std::optional<std::int64_t> ParseNetstat(std::string_view text, std::string_view section, std::string_view name);
// The same, read from /proc/net/netstat; 0 when it cannot be read.
std::int64_t ReadNetstat(std::string_view section, std::string_view name);

// The q-quantile (0..1) of the samples by the nearest-rank rule; 0 for none.
double Quantile(std::vector<double> samples, double q);

// A span of wall-clock time in ms since the epoch, both ends inside (a
// restart of the coord: from the kill until its polls are answered again).
struct Window {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// The windows of a text of lines "<from ms> <to ms>"; a line with only its
// start is a window still open (to the end of time). Blank lines and lines
// starting with '#' are skipped; nullopt for any other line.
std::optional<std::vector<Window>> ParseWindows(std::string_view text);

// How many of the times (ms since the epoch) fall in none of the windows.
std::int64_t CountOutside(const std::vector<std::int64_t>& times_ms, const std::vector<Window>& windows);

// Whether host is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopbackHost(std::string_view host);

// The answer's version and peer entries, read from the body as it streams
// past in chunks: "version" is the first key, every peer entry holds one
// "publicKey" key.
class BodyScan {
 public:
  void Feed(std::string_view chunk);
  std::optional<std::int64_t> Version() const;
  std::int64_t Peers() const { return peers_; }

 private:
  std::string head_, tail_;
  std::int64_t peers_ = 0;
};

// The set of peers an answer lists, as its public keys, independent of
// their order: the count and a sum of a hash of each key. Two answers
// (or an answer and the rows read from the database) list the same keys
// when both are equal.
struct KeySet {
  std::int64_t Count = 0;
  std::uint64_t Sum = 0;
  void Add(std::string_view key);
  bool operator==(const KeySet&) const = default;
};
// The keys of every "publicKey" entry of a whole answer body.
KeySet AnswerKeys(std::string_view body);

}  // namespace agentsim
