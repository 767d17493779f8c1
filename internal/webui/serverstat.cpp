/*
 * Measures the configured relays from this process: how long a TCP dial takes, and four counters
 * read from the metrics text a relay serves over HTTP. Run collects once at the start and then on
 * a fixed grid of intervals, until its context ends. A collection probes the regions one after
 * another into a fresh snapshot and publishes it in snap_ with one atomic store, so a reader finds
 * a finished round and not a half-filled one. In a probe the dial and the scrape are independent:
 * a failure of one leaves its own error text, and the other still fills its fields.
 */
#include "internal/webui/serverstat.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace webui {

namespace {

using namespace std::chrono_literals;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Gives none unless the whole text is one number: "12x" stops early and is refused. from_chars
// takes no leading plus, so one is stripped here; "+-5" keeps its plus and so still fails.
std::optional<double> parseFloat(std::string_view s) {
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The end of the label set that opens at line[open] ("{"), past its "}";
// npos when it does not close. Quoted label values may hold spaces, braces
// and escaped quotes.
std::size_t labelSetEnd(std::string_view line, std::size_t open) {
  bool quoted = false;
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the value.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '}') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Matches the exact name and points into m, which must outlive the pointer; null marks a series
// that is not collected.
double* seriesField(relayMetrics& m, std::string_view name) {
  if (name == "vpn_derp_clients_active") return &m.ClientsActive;
  if (name == "vpn_derp_bytes_forwarded_total") return &m.BytesForwarded;
  if (name == "vpn_derp_packets_forwarded_total") return &m.PacketsForwarded;
  if (name == "vpn_derp_stun_bindings_served_total") return &m.StunServed;
  return nullptr;
}

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // Lower case lets the text follow a prefix, as in "connect: connection refused". The cast
  // matters because tolower is undefined for a negative char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

relayMetrics parseRelayMetrics(std::string_view text) {
  relayMetrics m;
  std::size_t pos = 0;
  // The test is <= so that a last line without a newline is still read; for it pos ends at size +
  // 1, which stops the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = base::TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t lastSpace = line.rfind(' ');
    if (lastSpace == std::string_view::npos) continue;
    // The name runs to its label set or to the first blank.
    std::size_t nameEnd = 0;
    while (nameEnd < line.size() && line[nameEnd] != '{' && !isBlank(line[nameEnd])) ++nameEnd;
    const std::string_view name = line.substr(0, nameEnd);
    std::size_t rest = nameEnd;
    // Labels are stepped over as a unit because their values may hold spaces. From name{a="x y"}
    // 12 1700 the name is "name", the tail "12 1700" and the value "12".
    if (rest < line.size() && line[rest] == '{') rest = labelSetEnd(line, rest);
    std::string_view value;
    if (rest == std::string_view::npos) {
      // A label set that never closes: the text after the last space.
      value = line.substr(lastSpace + 1);
    } else {
      // The first field after the name and labels; a timestamp after it is
      // ignored.
      std::string_view tail = base::TrimSpace(line.substr(rest));
      std::size_t end = 0;
      while (end < tail.size() && !isBlank(tail[end])) ++end;
      value = tail.substr(0, end);
    }
    double* field = seriesField(m, name);
    if (!field) continue;
    auto v = parseFloat(base::TrimSpace(value));
    // Adds instead of assigning: the same name with different labels is one total, so samples of 3
    // and 4 give 7. from_chars also accepts "inf" and "nan", and one of those would spoil the sum
    // for good.
    if (v && std::isfinite(*v)) *field += *v;
  }
  return m;
}

// A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
// the port's: "::1" and 3340 give "[::1]:3340". The host must come without brackets.
std::string relayDialAddr(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Tests whether a connection can be made and closes it at once. The network name appears in the
// error text alone; the lookup takes IPv4 and IPv6 addresses whatever it says.
base::Result<void> dialTCP(std::string_view network, std::string_view addr, base::Duration timeout) {
  const std::string prefix = fmt::format("dial {} {}: ", network, addr);
  std::string host(addr), port;
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  // getaddrinfo wants the bare literal: "[fd00::1]:443" was split at its last colon, and
  // "[fd00::1]" becomes "fd00::1" here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Error(prefix + "lookup " + host + ": " + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
  // One deadline covers all the addresses, counted from the end of the lookup. Time lost on a
  // first address is gone for the second, and a timeout ends the dial without trying the rest.
  const auto deadline = base::Context::Clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      // A negative timeout would make poll wait without end, so a spent deadline counts as a
      // timeout without polling.
      int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) {
        ::close(fd);
        return base::Fail(base::Error(prefix + "i/o timeout"));
      }
      socklen_t len = sizeof(err);
      // A writable socket only says that the connect has finished. SO_ERROR holds its outcome and
      // replaces the EINPROGRESS in err, with 0 for success.
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    ::close(fd);
    if (err == 0) return {};
    last = "connect: " + errnoText(err);
  }
  return base::Fail(base::Error(prefix + last));
}

namespace {

struct scrapeSink {
  std::string body;
  std::size_t limit = 0;
  // Set when the callback itself ends the transfer, which lets Get tell that stop from other write
  // errors.
  bool cut = false;
};

std::size_t onScrapeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<scrapeSink*>(user);
  const std::size_t len = size * n;
  // Cannot wrap, since body never grows past limit. With a limit of 10 and 8 bytes held, a chunk
  // of 5 adds 2 and stops; a body of exactly 10 passes uncut.
  const std::size_t room = s->limit - s->body.size();
  if (len > room) {
    // The limit is reached: keep what fits and end the transfer.
    s->body.append(data, room);
    s->cut = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

std::expected<std::string, std::string> relayScrapeClient::Get(std::string_view url) const {
  auto u = base::ParseUrl(url);
  if (!u || u->Scheme.empty()) return std::unexpected("目标地址非法");
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected("不可达: curl init failed");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(h, &curl_easy_cleanup);
  // A string_view need not end in a null byte, which curl's C string needs.
  const std::string target(url);
  scrapeSink sink{.limit = Limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Redirects are not followed, so a 302 is reported as "HTTP 302".
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Timeout).count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onScrapeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  // Stays 0 when no response arrived, which separates an unreachable target from an answer that
  // broke off.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && sink.cut) return std::move(sink.body);
  if (rc != CURLE_OK) {
    // A failure once the answer's head arrived is a failed read of the
    // body, unless the answer was no 200 in the first place.
    if (status != 0 && status != 200) return std::unexpected(fmt::format("HTTP {}", status));
    if (status == 200) return std::unexpected("读取失败");
    return std::unexpected("不可达: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  if (status != 200) return std::unexpected(fmt::format("HTTP {}", status));
  return std::move(sink.body);
}

ServerStat::ServerStat(ServerStatConfig cfg) : cfg_(std::move(cfg)) {
  // Run adds the interval until it passes the current time; with a zero or negative one that loop
  // would never end.
  if (cfg_.Interval <= base::Duration::zero()) cfg_.Interval = 10s;
  // probe calls this without a check, so an unset function is replaced by one that returns the id.
  if (!cfg_.RegionName) cfg_.RegionName = [](std::string_view id) { return std::string(id); };
}

std::shared_ptr<ServerStat> NewServerStat(ServerStatConfig cfg) {
  return std::make_shared<ServerStat>(std::move(cfg));
}

// May also give an empty string, which probe treats like a missing entry.
std::optional<std::string> ServerStat::MetricsTarget(std::string_view regionID) const {
  auto it = cfg_.MetricsTargets.find(std::string(regionID));
  if (it == cfg_.MetricsTargets.end()) return std::nullopt;
  return it->second;
}

relayProbe ServerStat::probe(const protocol::DerpRegion& r) const {
  relayProbe p{.RegionID = r.RegionID, .RegionName = cfg_.RegionName(r.RegionID), .Host = r.Hostname,
               .Port = r.Port, .Version = "未知"};
  const std::string addr = relayDialAddr(r.Hostname, r.Port);
  // The steady clock is immune to changes of the wall clock. The time includes the name lookup;
  // 1534 microseconds become 1.534 ms.
  const auto start = std::chrono::steady_clock::now();
  if (auto conn = dialProbe("tcp", addr, kRelayDialTimeout); !conn) {
    p.ProbeErr = conn.error().Text();
  } else {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    p.Reachable = true;
    p.RTTms = static_cast<double>(us.count()) / 1000.0;
  }
  auto target = MetricsTarget(r.RegionID);
  if (!target || target->empty()) {
    p.ScrapeErr = kNoMetricsTarget;
  } else if (auto body = httpClient.Get(*target); !body) {
    p.ScrapeErr = body.error();
  } else {
    p.Metrics = parseRelayMetrics(*body);
  }
  return p;
}

// Relays are probed in turn, so a slow one delays those after it and the whole snapshot.
// GeneratedAt is the end of the round, and the store comes last because the snapshot must not
// change once it is published.
void ServerStat::collectOnce() {
  auto snap = std::make_shared<serverSnapshot>();
  snap->Relays.reserve(cfg_.Regions.size());
  for (const auto& r : cfg_.Regions) snap->Relays.push_back(probe(r));
  snap->GeneratedAt = base::Time::Now();
  snap_.store(std::move(snap), std::memory_order_release);
}

void ServerStat::Run(const base::Context& ctx) {
  using Clock = base::Context::Clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg_.Interval);
  // Fixed before the first collection, so that its length does not shift the grid. With a 10s
  // interval and a first round of 25s, the second starts at 25s and the next is due at 30s.
  auto next = Clock::now() + interval;
  collectOnce();
  while (!ctx.Done()) {
    const auto now = Clock::now();
    if (now < next && !ctx.Sleep(next - now)) return;
    if (ctx.Done()) return;
    // This tick fires; the later ones stay on their grid, and the ticks a
    // long cycle missed are dropped, not made up.
    while (next <= Clock::now()) next += interval;
    collectOnce();
  }
}

}  // namespace webui
