// The simulator's measurements: reading the coord process's memory and CPU
// from /proc, the kernel's netstat counters, and percentiles.
#include "bench/agentsim/measure.h"

#include <string.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace agentsim {

namespace {

// A file that cannot be opened or read gives an empty string, not an error. The parsers below
// return nullopt for empty text, and that is how ReadProc notices a process that is gone.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole of s must be one decimal number: "12x", " 12", "+12", the empty string and a value
// beyond 64 bits all give nullopt. Callers therefore strip blanks first.
std::optional<std::int64_t> toInt(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> ParseStatusBytes(std::string_view status, std::string_view field) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto nl = status.find('\n', at);
    auto line = status.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // The colon must follow the field at once, so that "VmR" does not match the line "VmRSS:".
    if (line.starts_with(field) && line.substr(field.size()).starts_with(":")) {
      auto rest = line.substr(field.size() + 1);
      auto b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::nullopt;
      rest = rest.substr(b);
      auto e = rest.find_first_not_of("0123456789");
      auto kb = toInt(rest.substr(0, e));
      if (!kb || rest.substr(e).find("kB") == std::string_view::npos) return std::nullopt;
      // The unit counts 1024 bytes, so "VmRSS:  2048 kB" gives 2097152.
      return *kb * 1024;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// Looks for the section's pair of lines, then takes the value at the same word position as the
// name: "TcpExt: A B" over "TcpExt: 3 7" gives 7 for B.
std::optional<std::int64_t> ParseNetstat(std::string_view text, std::string_view section, std::string_view name) {
  auto words = [](std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
      auto b = line.find_first_not_of(' ', at);
      if (b == std::string_view::npos) break;
      auto e = line.find(' ', b);
      out.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      at = e == std::string_view::npos ? line.size() : e;
    }
    return out;
  };
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  // Steps by one line, not two, so a stray line does not put later pairs out of step. Writing i +
  // 1 < size also keeps an empty text from wrapping below zero.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    auto names = words(lines[i]);
    auto values = words(lines[i + 1]);
    // Together the length, prefix and ":" tests demand exactly the section plus a colon. Equal
    // word counts make every index k below valid in both lines.
    if (names.empty() || values.size() != names.size() || names[0].size() != section.size() + 1 ||
        !names[0].starts_with(section) || !names[0].ends_with(":") || values[0] != names[0]) {
      continue;
    }
    for (std::size_t k = 1; k < names.size(); ++k) {
      if (names[k] == name) return toInt(values[k]);
    }
    // The first matching pair decides; a name it lacks is not sought further on.
    return std::nullopt;
  }
  return std::nullopt;
}

// A result of 0 can mean a counter at zero as well as an unreadable file or an unknown name.
std::int64_t ReadNetstat(std::string_view section, std::string_view name) {
  return ParseNetstat(slurp("/proc/net/netstat"), section, name).value_or(0);
}

std::optional<std::int64_t> ParseStatTicks(std::string_view stat) {
  // The command name sits in parentheses and may hold spaces and ")"; the
  // fields after the last ")" start with the state (field 3), so utime and
  // stime (fields 14 and 15) are the 12th and 13th after it.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(stat.substr(close + 1))};
  std::string f;
  std::int64_t sum = 0;
  // i is the field's number in the stat line; fields 3 to 13 are read only to get past them.
  for (int i = 3; i <= 15; ++i) {
    if (!(in >> f)) return std::nullopt;
    if (i >= 14) {
      auto v = toInt(f);
      if (!v) return std::nullopt;
      sum += *v;
    }
  }
  return sum;
}

std::optional<ProcSample> ReadProc(pid_t pid) {
  auto base = "/proc/" + std::to_string(pid);
  auto status = slurp(base + "/status");
  auto rss = ParseStatusBytes(status, "VmRSS");
  auto peak = ParseStatusBytes(status, "VmHWM");
  auto ticks = ParseStatTicks(slurp(base + "/stat"));
  // Resident size and ticks are required, while a missing peak becomes 0 in the sample.
  if (!rss || !ticks) return std::nullopt;
  // Ticks become seconds by the system's own rate: 250 ticks at 100 per second are 2.5 s.
  return ProcSample{*rss, static_cast<double>(*ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)), peak.value_or(0)};
}

double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // With five samples and q = 0.5, ceil(2.5) = 3 picks the third smallest, at index 2.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  // q = 0 gives rank 0, and the subtraction below would wrap around.
  if (rank == 0) rank = 1;
  return samples[std::min(rank, samples.size()) - 1];
}

// One malformed line voids the whole text, so a caller never gets a partial list.
std::optional<std::vector<Window>> ParseWindows(std::string_view text) {
  std::vector<Window> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Moves on before the line is examined, so that the continue below cannot loop on a skipped
    // line.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto sp = line.find_first_of(" \t");
    auto from = toInt(line.substr(0, sp));
    if (!from) return std::nullopt;
    Window w{*from, INT64_MAX};
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      auto to = toInt(rest);
      // toInt takes all that is left, so a third word on the line is refused too. Equal ends are
      // accepted, as a window of a single millisecond.
      if (!to || *to < *from) return std::nullopt;
      w.to_ms = *to;
    }
    out.push_back(w);
  }
  return out;
}

// The windows may overlap or come in any order, since each time is counted at most once. With no
// windows every time is outside.
std::int64_t CountOutside(const std::vector<std::int64_t>& times_ms, const std::vector<Window>& windows) {
  std::int64_t n = 0;
  for (auto t : times_ms) {
    bool inside = std::any_of(windows.begin(), windows.end(), [t](const Window& w) { return t >= w.from_ms && t <= w.to_ms; });
    n += inside ? 0 : 1;
  }
  return n;
}

// Judges the text alone, without resolving names: any name but "localhost" gives false.
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // Strips the brackets of an IPv6 host as written in URLs, "[::1]", which inet_pton does not
  // accept.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Chunks must come in stream order but may split the text anywhere. Between calls only the first
// 256 bytes (for Version) and the last 11 (for keys cut in two) are kept, so memory stays bounded.
void BodyScan::Feed(std::string_view chunk) {
  constexpr std::size_t kHead = 256;
  if (head_.size() < kHead) head_.append(chunk.substr(0, kHead - head_.size()));
  static constexpr std::string_view kPeer = "\"publicKey\":";
  auto count = [](std::string_view text) {
    std::int64_t n = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), kPeer.data(), kPeer.size())) {
      ++n;
      p = static_cast<const char*>(hit) + kPeer.size();
    }
    return n;
  };
  // A key across the seam lies within the tail (shorter than the key) and
  // the chunk's first bytes; one inside the chunk is counted there.
  std::string seam = tail_;
  // Each side gives at most 11 bytes of the 12-byte key, so a hit here must cross the seam and is
  // not counted again in the chunk.
  seam.append(chunk.substr(0, kPeer.size() - 1));
  peers_ += count(seam) + count(chunk);
  if (chunk.size() >= kPeer.size() - 1) {
    tail_.assign(chunk.substr(chunk.size() - (kPeer.size() - 1)));
  } else {
    // A chunk under 11 bytes extends the old tail instead of replacing it, so a key spread over
    // many tiny chunks is still found.
    tail_.append(chunk);
    if (tail_.size() > kPeer.size() - 1) tail_.erase(0, tail_.size() - (kPeer.size() - 1));
  }
}

// Sees only the kept head, and gives nullopt until the closing quote has arrived, so a number cut
// by a chunk's end is not taken for the version.
std::optional<std::int64_t> BodyScan::Version() const {
  static constexpr std::string_view kKey = "\"version\":\"";
  auto at = head_.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  auto digits = std::string_view(head_).substr(at + kKey.size());
  auto end = digits.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return toInt(digits.substr(0, end));
}

// Addition wraps modulo 2^64 and does not depend on order. Nothing is deduplicated: a key added
// twice raises Count by two and enters Sum twice.
void KeySet::Add(std::string_view key) {
  ++Count;
  // FNV-1a, mixed once more so that sums of related keys do not cancel.
  std::uint64_t h = 1469598103934665603ull;
  // Unsigned bytes matter: a signed char of 0x80 or more would be sign-extended and change the
  // upper bits of h.
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  Sum += h ^ (h >> 32);
}

// Needs the body in one piece, unlike BodyScan. Keys are hashed as they stand between the quotes,
// without undoing escapes, so keys from elsewhere must have the same bytes to compare equal.
KeySet AnswerKeys(std::string_view body) {
  static constexpr std::string_view kKey = "\"publicKey\":\"";
  KeySet out;
  for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at)) {
    at += kKey.size();
    auto end = body.find('"', at);
    // A last key without its closing quote is left out, not added in part.
    if (end == std::string_view::npos) break;
    out.Add(body.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace agentsim
