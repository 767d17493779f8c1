// The relay probe collector: dialling each relay region, scraping and
// parsing its metrics page, and the snapshot the servers page reads.
#include "internal/webui/servers/serverstat.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/httpx/transport.h"

namespace webui {

namespace {

using namespace std::chrono_literals;

// Measures each configured relay region by a timed TCP connect and by summing a few series from
// its metrics page, then publishes the results as one snapshot. Run drives the cycles; collectOnce
// calls probe for one region after another, and probe dials through dialProbe (dialTCP by
// default), fetches through httpClient and hands the body to parseRelayMetrics. The published
// pointer is swapped atomically, so readers see whole cycles and never a half-filled one. The
// context passes through every step, so its end stops a lookup, connect, scrape or sleep under
// way.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped here. "+-5" keeps its plus and so fails to
  // parse, instead of passing as -5.
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12abc" stops at the "a" and is refused, as is a number out of
  // range for a double.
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
        // Skips the character after a backslash, so an escaped quote does not end the value.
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

// Points into m so that the caller can add in place; null for a series the page does not show.
double* seriesField(relayMetrics& m, std::string_view name) {
  if (name == "vpn_derp_clients_active") return &m.ClientsActive;
  if (name == "vpn_derp_bytes_forwarded_total") return &m.BytesForwarded;
  if (name == "vpn_derp_packets_forwarded_total") return &m.PacketsForwarded;
  if (name == "vpn_derp_stun_bindings_served_total") return &m.StunServed;
  return nullptr;
}

// Lowers the first letter so the text reads on after a prefix, as in "connect: connection
// refused". The cast to unsigned char is needed because tolower is undefined for negative values.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

// Samples of one series under different labels add up: lines with {a="x y"} 10 1700000000 and
// {a="z"} 5 give 15. The space inside the quotes does not split the first line, and its timestamp
// is left out.
relayMetrics parseRelayMetrics(std::string_view text) {
  relayMetrics m;
  std::size_t pos = 0;
  // The last line needs no newline: nl is then set to the text's size, pos ends one past it and
  // the loop stops.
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
    // from_chars also accepts "inf" and "nan"; a single one of them would spoil the whole sum, so
    // they are dropped here.
    if (v && std::isfinite(*v)) *field += *v;
  }
  return m;
}

// The brackets let dialTCP split the address again: "::1" and 443 give "[::1]:443".
std::string relayDialAddr(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// An event descriptor that becomes readable once ctx is cancelled, for a
// poll that must end with the context.
class cancelFd {
 public:
  explicit cancelFd(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      // A stop_callback runs at once in its constructor if the stop was already requested, so a
      // context cancelled earlier still makes the descriptor readable. Nothing reads the counter
      // back, so it stays readable for every later poll.
      onStop_.emplace(ctx.StopToken(), [fd = fd_] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~cancelFd() {
    onStop_.reset();  // waits for a callback running on another thread
    // Closed only after the callback is gone; otherwise its write could land in an unrelated
    // descriptor that reused the number.
    if (fd_ >= 0) ::close(fd_);
  }
  cancelFd(const cancelFd&) = delete;
  cancelFd& operator=(const cancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

using Clock = base::Context::Clock;
using addrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The earlier of the dial's own deadline and the context's.
Clock::time_point effectiveDeadline(const base::Context& ctx, Clock::time_point own) {
  auto d = ctx.Deadline();
  return d && *d < own ? *d : own;
}

// A name lookup that the caller can give up on: getaddrinfo runs on a
// thread of its own, which frees its answer when nobody waits any more.
struct lookup {
  // Guards done, abandoned, rc and res, which the lookup thread and the waiting caller share.
  std::mutex mu;
  // The _any variant is needed for the wait that also takes a stop token.
  std::condition_variable_any cv;
  bool done = false;
  // Exactly one of done and abandoned gets set, always under mu, and this decides who frees the
  // answer: the caller after done, the thread after abandoned.
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

// The addresses of host:port; rc is getaddrinfo's code, or EAI_AGAIN with
// timedOut/cancelled set when the wait ended first.
struct lookupResult {
  addrList list{nullptr, &::freeaddrinfo};
  int rc = 0;
  bool timedOut = false;
  bool cancelled = false;
};

// Tries host as a literal address first, then looks the name up on a detached thread and waits for
// the answer, the deadline or the context's stop, whichever comes first.
lookupResult resolve(const base::Context& ctx, const std::string& host, const std::string& port,
                     Clock::time_point deadline) {
  lookupResult out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo only parses numbers and asks no name service, so this call can
  // run on the caller's thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An address literal needs no lookup.
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc == 0) {
    out.list.reset(res);
    return out;
  }
  // Shared ownership, because the thread may outlive this call; for the same reason it takes host
  // and port by copy.
  auto st = std::make_shared<lookup>();
  try {
    std::thread([st, host, port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      addrinfo* r = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &r);
      std::lock_guard lk(st->mu);
      if (st->abandoned) {
        if (rc == 0) ::freeaddrinfo(r);
        return;
      }
      st->rc = rc;
      st->res = rc == 0 ? r : nullptr;
      st->done = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    out.rc = EAI_SYSTEM;
    return out;
  }
  std::unique_lock lk(st->mu);
  auto token = ctx.StopToken();
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  st->cv.wait_until(lk, token, deadline, [&] { return st->done; });
  // Still under the lock, so an answer that arrived just as the deadline passed is used and not
  // leaked.
  if (!st->done) {
    st->abandoned = true;
    out.rc = EAI_AGAIN;
    out.cancelled = ctx.Done();
    out.timedOut = !out.cancelled;
    return out;
  }
  out.rc = st->rc;
  // The list takes over the addresses; the shared struct has no destructor that would free them.
  out.list.reset(st->res);
  st->res = nullptr;
  return out;
}

}  // namespace

// Tries the addresses in turn until one connects, all within the same deadline, and reports the
// last failure if none does. The network name only appears in the error text.
base::Result<void> dialTCP(const base::Context& ctx, std::string_view network, std::string_view addr,
                           base::Duration timeout) {
  const std::string prefix = fmt::format("dial {} {}: ", network, addr);
  const auto canceled = [&] { return base::Fail(base::Error(prefix + "operation was canceled")); };
  const auto timedOut = [&] { return base::Fail(base::Error(prefix + "i/o timeout")); };
  if (ctx.Cancelled()) return canceled();
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail(base::Error(prefix + hp.error().Text()));
  const std::string& host = hp->Host;
  const std::string& port = hp->Port;
  const auto own = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  const auto deadline = effectiveDeadline(ctx, own);
  lookupResult found = resolve(ctx, host, port, deadline);
  // A context that ended without being cancelled is reported as a time-out.
  if (found.cancelled) return ctx.Cancelled() ? canceled() : timedOut();
  if (found.timedOut) return timedOut();
  if (found.rc != 0) return base::Fail(base::Error(prefix + "lookup " + host + ": " + ::gai_strerror(found.rc)));
  cancelFd stop(ctx);
  std::string last = "no address";
  for (addrinfo* ai = found.list.get(); ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait moves to poll,
    // which can watch the deadline and the cancel descriptor too.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // Saved at once, since later calls may overwrite errno.
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      pollfd p[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = stop.fd(), .events = POLLIN, .revents = 0}};
      int n = 0;
      for (;;) {
        // Worked out anew after each interrupted poll, so signals cannot stretch the deadline.
        // Rounding up makes 0.4 ms left a wait of 1 ms instead of an early time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          n = 0;
          break;
        }
        n = ::poll(p, stop.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // Checked before the socket, so a cancel wins over a connect that finished at the same
      // moment. When there is no cancel descriptor, p[1] is not polled and its revents stays 0.
      if (n > 0 && (p[1].revents & POLLIN) != 0) {
        ::close(fd);
        return canceled();
      }
      if (n == 0) {
        ::close(fd);
        if (ctx.Cancelled()) return canceled();
        return timedOut();
      }
      // Poll only tells that the connect has finished; SO_ERROR holds whether it succeeded, with 0
      // for success. If poll itself failed, its errno is used.
      socklen_t len = sizeof(err);
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    ::close(fd);
    if (err == 0) return {};
    last = "connect: " + errnoText(err);
    if (ctx.Cancelled()) return canceled();
  }
  return base::Fail(base::Error(prefix + last));
}

std::expected<std::string, std::string> relayScrapeClient::Get(const base::Context& ctx, std::string_view url) const {
  auto u = base::ParseUrl(url);
  if (!u || u->Scheme.empty()) return std::unexpected("目标地址非法");
  if (auto e = ctx.Err()) return std::unexpected("不可达: " + e->Text());
  auto got = httpx::Get(ctx, std::string(url), Timeout, Limit);
  if (!got) return std::unexpected("不可达: " + got.error().Text());
  if (got->Truncated) return std::move(got->Body);
  if (got->TransferErr) {
    // A failure once the answer's head arrived is a failed read of the
    // body, unless the answer was no 200 in the first place.
    const int status = got->StatusCode;
    if (status != 0 && status != 200) return std::unexpected(fmt::format("HTTP {}", status));
    if (status == 200) return std::unexpected("读取失败");
    // Only status 0 gets here: the transfer failed before any answer head arrived.
    return std::unexpected("不可达: " + *got->TransferErr);
  }
  if (got->StatusCode != 200) return std::unexpected(fmt::format("HTTP {}", got->StatusCode));
  return std::move(got->Body);
}

ServerStat::ServerStat(ServerStatConfig cfg) : cfg_(std::move(cfg)) {
  // Run adds the interval until it passes the present time, a loop that would never end with zero.
  if (cfg_.Interval <= base::Duration::zero()) cfg_.Interval = 10s;
  // Set here so that probe can call it without a check; calling an empty std::function throws.
  if (!cfg_.RegionName) cfg_.RegionName = [](std::string_view id) { return std::string(id); };
}

std::shared_ptr<ServerStat> NewServerStat(ServerStatConfig cfg) {
  return std::make_shared<ServerStat>(std::move(cfg));
}

std::optional<std::string> ServerStat::MetricsTarget(std::string_view regionID) const {
  auto it = cfg_.MetricsTargets.find(std::string(regionID));
  if (it == cfg_.MetricsTargets.end()) return std::nullopt;
  return it->second;
}

// The dial and the scrape are independent: a region that refuses the connection can still show
// metrics, and each failure has its own field.
relayProbe ServerStat::probe(const base::Context& ctx, const protocol::DerpRegion& r) const {
  relayProbe p{.RegionID = r.RegionID, .RegionName = cfg_.RegionName(r.RegionID), .Host = r.Hostname,
               .Port = r.Port, .Version = "未知"};
  const std::string addr = relayDialAddr(r.Hostname, r.Port);
  const auto start = std::chrono::steady_clock::now();
  if (auto conn = dialProbe(ctx, "tcp", addr, kRelayDialTimeout); !conn) {
    p.ProbeErr = conn.error().Text();
  } else {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    p.Reachable = true;
    // Counted in microseconds to keep the fraction: 1500 us becomes 1.5 ms. With dialTCP the time
    // includes the name lookup.
    p.RTTms = static_cast<double>(us.count()) / 1000.0;
  }
  auto target = MetricsTarget(r.RegionID);
  if (!target || target->empty()) {
    p.ScrapeErr = kNoMetricsTarget;
  } else if (auto body = httpClient.Get(ctx, *target); !body) {
    p.ScrapeErr = body.error();
  } else {
    p.Metrics = parseRelayMetrics(*body);
  }
  return p;
}

void ServerStat::collectOnce(const base::Context& ctx) {
  auto snap = std::make_shared<serverSnapshot>();
  snap->Relays.reserve(cfg_.Regions.size());
  for (const auto& r : cfg_.Regions) {
    if (ctx.Done()) return;  // the probes after the end would all show it
    snap->Relays.push_back(probe(ctx, r));
  }
  // Checked once more because the context may have ended during the last probe, whose result would
  // then show the cancel and not the relay.
  if (ctx.Done()) return;
  snap->GeneratedAt = base::Time::Now();
  // The release store pairs with the acquire load in Snapshot, so a reader sees the filled struct.
  // Readers still holding the previous snapshot keep it alive.
  snap_.store(std::move(snap), std::memory_order_release);
}

void ServerStat::Run(const base::Context& ctx) {
  using Clock = base::Context::Clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(cfg_.Interval);
  // Taken before the first cycle, so the time that cycle needs counts towards the interval.
  auto next = Clock::now() + interval;
  collectOnce(ctx);
  while (!ctx.Done()) {
    const auto now = Clock::now();
    // No sleep when the tick is already due. With a 10 s interval and a first cycle that ends at
    // 25 s, the next cycle starts at once, next moves from 10 to 30, and the tick at 20 is lost.
    if (now < next && !ctx.Sleep(next - now)) return;
    if (ctx.Done()) return;
    // This tick fires; the later ones stay on their grid, and the ticks a
    // long cycle missed are dropped, not made up.
    while (next <= Clock::now()) next += interval;
    collectOnce(ctx);
  }
}

}  // namespace webui
