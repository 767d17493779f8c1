// Release downloads over loopback: throughput and the server's memory.
//
//   release_stream [--size-mib 1024] [--flood-size-mib 256] [--dir /tmp]
//
// Runs the release service on the HTTP platform in this process (client
// threads read and discard with one fixed buffer each, so the process's
// resident memory is the server's plus a constant) and prints:
//   (a) one plain download of the file against a bare 64 KiB read/write copy
//       of the same file over a loopback socket, and the resident memory
//       (sampled every 100 ms) before, at its peak and after;
//   (b) the same over TLS;
//   (c) 32 downloads at once, half with via=web, against the start-up gates
//       (one per pool streams, the rest wait 60 s and then stream anyway)
//       while /v1/release/latest is polled every 50 ms: memory and the
//       poll's latency (p50, p99, max);
//   (d) the time New takes with the latest release plus four archived
//       versions of the same size, against one SHA-256 pass of the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/httpd/router.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/release/release.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The line looks like "VmRSS:   5120 kB": substr(6) drops the label, and stol skips the blanks and
// stops before the unit, giving 5120. Without such a line the result is 0.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the resident size every 100 ms while alive.
struct rssSampler {
  // stop and peak are declared before the thread and the thread is started in the constructor
  // body, so both exist when it first reads them. They are atomic because the owner reads peak
  // while sampling goes on.
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread t;
  rssSampler() {
    // A first sample on the calling thread gives peak a real value even if the work ends before
    // the thread runs.
    peak = rssKiB();
    t = std::thread([this] {
      while (!stop) {
        long v = rssKiB();
        long p = peak.load();
        // Raises peak and never lowers it. A failed exchange reloads p, so the comparison is
        // repeated with the current value.
        while (v > p && !peak.compare_exchange_weak(p, v)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The join can wait out the sampler's 100 ms sleep, so callers take their end time before the
  // object goes out of scope.
  ~rssSampler() {
    stop = true;
    t.join();
  }
};

int connectTo(const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One GET on a fresh connection; reads the head and then discards exactly
// Content-Length bytes. Returns the body bytes read.
std::int64_t download(const std::string& addr, const std::string& path, SSL_CTX* tls) {
  int fd = connectTo(addr);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      std::fprintf(stderr, "TLS handshake failed\n");
      std::exit(1);
    }
  }
  // Both reads return a positive count for data and zero or less at the end or on failure, so the
  // loop below needs no TLS case.
  auto rd = [&](char* b, int n) -> int { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(::read(fd, b, n)); };
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (ssl) SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  else (void)!::write(fd, req.data(), req.size());
  std::vector<char> buf(64 * 1024);
  std::string head;
  // want stays -1 until the whole head has arrived, and that is what tells the two phases of the
  // loop apart.
  std::int64_t body = 0, want = -1;
  for (;;) {
    int n = rd(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    if (want < 0) {
      head.append(buf.data(), n);
      // The head may be split over reads, so the search runs over everything gathered so far.
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The match is case-sensitive, and a reply without
      // the header counts as having no body.
      want = cl == std::string::npos ? 0 : std::stoll(head.substr(cl + 16));
      // The read that completes the head may already hold body bytes. With 300 bytes gathered and
      // the blank line found at 200, the body starts at 204 and 96 bytes are counted.
      body = static_cast<std::int64_t>(head.size() - end - 4);
    } else {
      body += n;
    }
    // Stops at the announced length instead of waiting for the server to close. An early end
    // leaves body short, which oneDownload reports.
    if (want >= 0 && body >= want) break;
  }
  if (ssl) SSL_free(ssl);
  ::close(fd);
  return body;
}

// The bare copy: pread 64 KiB pieces into a loopback TCP socket whose other
// end is read and discarded.
double bareCopy(const std::string& file, std::int64_t size) {
  // Port 0 lets the kernel choose. The socket is listening and getsockname has filled sa before
  // the reader thread starts, because that thread takes the port from sa.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread reader([&] {
    int c = connectTo(fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)));
    std::vector<char> buf(64 * 1024);
    while (::read(c, buf.data(), buf.size()) > 0) {
    }
    ::close(c);
  });
  int conn = ::accept(lfd, nullptr, nullptr);
  int in = ::open(file.c_str(), O_RDONLY);
  std::vector<char> buf(64 * 1024);
  // The clock starts once the connection is accepted, so thread start and connect are not part of
  // the rate.
  auto t0 = Clock::now();
  for (std::int64_t off = 0; off < size;) {
    ssize_t n = ::pread(in, buf.data(), buf.size(), off);
    if (n <= 0) break;
    // A socket write may take fewer bytes than offered, so the piece is sent in a loop before the
    // file offset moves on.
    for (ssize_t w = 0; w < n;) {
      ssize_t k = ::write(conn, buf.data() + w, static_cast<std::size_t>(n - w));
      if (k <= 0) std::exit(1);
      w += k;
    }
    off += n;
  }
  ::close(conn);
  // Closing conn gave the reader its end of file; without that the join would never return. Timing
  // stops after the join, so draining the socket is included.
  reader.join();
  double mbps = static_cast<double>(size) / (1 << 20) / seconds(Clock::now() - t0);
  ::close(in);
  ::close(lfd);
  return mbps;
}

// Writes the file in 1 MiB blocks of a fixed pattern. The first byte of a block comes from the
// remaining size in MiB, so neighbouring blocks differ while the content stays the same from run
// to run.
void writeFile(const fs::path& p, std::int64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
  for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(block.size())) {
    block[0] = static_cast<char>(left >> 20);  // pieces differ
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
  }
}

void writeRelease(const fs::path& dir, const std::string& version, const fs::path& file, const std::string& name,
                  const std::string& sha, std::int64_t size) {
  fs::create_directories(dir);
  // A hard link gives each release directory the file without copying it, so five releases of 1
  // GiB take the space of one. Links cannot cross file systems, which is why everything lives
  // under the same root.
  if (!fs::exists(dir / name)) fs::create_hard_link(file, dir / name);
  // Doubled braces are fmt's escape for literal ones; the single pairs take version, name, digest
  // and size. sha and size must describe the linked file.
  std::ofstream(dir / "manifest.json") << fmt::format(
      R"({{"version":"{}","files":{{"{}":{{"sha256":"{}","size":{}}}}}}})", version, name, sha, size);
}

// Guards outcomes, which the slot observer of each server updates and main clears and prints.
std::mutex outcomesMu;
std::map<std::string, int> outcomes;  // "pool/outcome" -> downloads

// Members are destroyed in reverse order: the listener, then the server, then this reference to
// the service. The route handlers hold references of their own.
struct served {
  std::shared_ptr<release::Service> svc;
  std::unique_ptr<httpd::Server> server;
  std::shared_ptr<httpd::Listener> listener;
};

// Starts a fresh service and server over dir, in plain text when tls is empty. The caller keeps
// the result alive for as long as it downloads.
served serve(const fs::path& dir, std::optional<httpd::TLSConfig> tls) {
  served s;
  // Log lines go to stderr, apart from the results on stdout. The explicit length is needed
  // because a string_view need not end in a null byte.
  s.svc = release::New(dir.string(), [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  // The start-up gates: one slot in each of the two pools and a 60-second wait.
  s.svc->SetDownloadLimits(1, 1, std::chrono::seconds(60));
  s.svc->SetDownloadSlotObserver([](std::string_view pool, std::string_view outcome, base::Duration) {
    std::lock_guard lock(outcomesMu);
    ++outcomes[std::string(pool) + "/" + std::string(outcome)];
  });
  auto mux = std::make_shared<httpd::Router>();
  // The handlers capture this copy by value. A reference to s would dangle once serve returns.
  auto svc = s.svc;
  mux->MustHandle("GET /v1/release/latest", [svc](httpd::Request& r, httpd::Response& w) { svc->ServeManifest(r, w); });
  mux->MustHandle("GET /v1/release/file/{name}", [svc](httpd::Request& r, httpd::Response& w) { svc->ServeFile(r, w); });
  s.server = std::make_unique<httpd::Server>();
  httpd::ListenerConfig cfg;
  // Port 0 asks for a free port; callers learn the real one from Addr().
  cfg.address = "127.0.0.1:0";
  cfg.tls = std::move(tls);
  cfg.handler = [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
  s.listener = *s.server->Listen(std::move(cfg));
  return s;
}

void oneDownload(const char* label, const served& s, std::int64_t size, SSL_CTX* tls, double bare) {
  long before = rssKiB();
  double mbps;
  long peak;
  {
    // Lives only for this block, so the sampling thread is gone before the final reading of
    // memory. The rate and peak are taken inside, ahead of the destructor's wait.
    rssSampler sampler;
    auto t0 = Clock::now();
    std::int64_t got = download(s.listener->Addr(), "/v1/release/file/agent", tls);
    mbps = static_cast<double>(got) / (1 << 20) / seconds(Clock::now() - t0);
    if (got != size) std::printf("  short body: %lld of %lld\n", static_cast<long long>(got), static_cast<long long>(size));
    peak = sampler.peak;
  }
  // A short pause lets the server finish with the closed connection before memory is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = rssKiB();
  std::printf("(%s) %.0f MiB/s", label, mbps);
  // A bare rate of 0 means there is nothing to compare with, as in the TLS run.
  if (bare > 0) std::printf(" = %.0f %% of the bare copy (%.0f MiB/s)", 100 * mbps / bare, bare);
  std::printf("; RSS %ld KiB before, peak +%ld KiB, after %+ld KiB\n", before, peak - before, after - before);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t sizeMiB = 1024, floodMiB = 256;
  fs::path base = fs::temp_directory_path();
  // Options come in pairs of name and value. An unknown name is skipped together with its value,
  // and a last argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::stoll(argv[i + 1]);
    else if (a == "--flood-size-mib") floodMiB = std::stoll(argv[i + 1]);
    else if (a == "--dir") base = argv[i + 1];
  }
  const std::int64_t size = sizeMiB << 20, floodSize = floodMiB << 20;
  // The process id keeps runs side by side out of each other's files.
  fs::path root = base / fmt::format("release_stream_{}", ::getpid());
  fs::create_directories(root);
  fs::path big = root / "agent.bin";
  writeFile(big, size);
  auto t0 = Clock::now();
  std::string sha = *release::sha256File(big.string());
  // The yardstick for (d): the time one hash of the whole file takes.
  double onePass = seconds(Clock::now() - t0);
  writeRelease(root / "latest", "v1.4.0", big, "agent", sha, size);
  std::printf("file %lld MiB, one SHA-256 pass %.2f s\n", static_cast<long long>(sizeMiB), onePass);

  // (d) New with four archived versions of the same size.
  for (int v = 0; v < 4; ++v) {
    auto ver = fmt::format("v1.3.{}", v);
    // Archived versions sit in versions/ under the latest release, each with its own manifest and
    // a link to the same file.
    writeRelease(root / "latest" / "versions" / ver, ver, big, "agent", sha, size);
  }
  {
    auto t = Clock::now();
    auto svc = release::New((root / "latest").string(), [](std::string_view) {});
    double took = seconds(Clock::now() - t);
    // took is divided by onePass: with a pass of 2 s, a New of 2.1 s prints 1.05 passes, while
    // hashing all five files before returning would print about 5. The lambda then waits for the
    // archive and times just that extra wait.
    std::printf("(d) New: %.2f s with 4 archived versions (%.2f passes); archive indexed after %.2f s more\n", took,
                took / onePass, [&] {
                  auto a = Clock::now();
                  svc->AwaitVersionsLoaded();
                  return seconds(Clock::now() - a);
                }());
  }
  // Removed so that the servers started below have no archive to index while they are being
  // measured.
  fs::remove_all(root / "latest" / "versions");

  double bare = bareCopy(big.string(), size);
  {
    auto s = serve(root / "latest", std::nullopt);
    download(s.listener->Addr(), "/v1/release/file/agent", nullptr);  // warm the page cache and the pump
    oneDownload("a, plain", s, size, nullptr, bare);
  }
  {
    auto ca = httpd::testing::MakeCert({.cn = "bench CA", .serial = 1, .is_ca = true});
    auto leaf = httpd::testing::MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca);
    auto slot = std::make_shared<httpd::CertificateSlot>();
    (void)slot->Set(leaf.cert_pem, leaf.key_pem);
    auto s = serve(root / "latest", httpd::TLSConfig{slot});
    httpd::testing::ClientCtx tls;
    oneDownload("b, TLS", s, size, tls.ctx, 0);
  }

  // (c) 32 at once against the start-up gates, the manifest polled.
  fs::path flood = root / "flood";
  // The flood has its own, smaller file because it is sent 32 times: at the default 256 MiB that
  // makes 8 GiB.
  writeFile(root / "flood.bin", floodSize);
  writeRelease(flood, "v1.4.0", root / "flood.bin", "agent", *release::sha256File((root / "flood.bin").string()),
               floodSize);
  {
    auto s = serve(flood, std::nullopt);
    download(s.listener->Addr(), "/v1/release/file/agent", nullptr);
    {
      std::lock_guard lock(outcomesMu);
      // Drops the warm-up download's outcome, so the printed counts cover the 32 clients alone.
      outcomes.clear();
    }
    long before = rssKiB();
    rssSampler sampler;
    std::atomic<bool> done{false};
    // Only the poller appends, and main reads after joining it, so no lock is needed.
    std::vector<double> polls;
    std::thread poller([&] {
      while (!done) {
        auto t = Clock::now();
        // A poll opens its own connection, so the latency includes connecting as well as the
        // answer.
        download(s.listener->Addr(), "/v1/release/latest", nullptr);
        polls.push_back(seconds(Clock::now() - t) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto t = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<std::int64_t> total{0};
    for (int i = 0; i < 32; ++i) {
      // i is captured by value because the loop changes it while threads start. Odd numbers add
      // via=web, which splits the clients 16 and 16.
      clients.emplace_back([&, i] {
        total += download(s.listener->Addr(), i % 2 ? "/v1/release/file/agent?via=web" : "/v1/release/file/agent",
                          nullptr);
      });
    }
    // The poller runs until the last client has finished, so the latencies cover the whole flood,
    // including the clients that waited for a slot.
    for (auto& c : clients) c.join();
    double took = seconds(Clock::now() - t);
    done = true;
    poller.join();
    std::sort(polls.begin(), polls.end());
    // Picks from the sorted list by truncated index: with 150 polls, p50 is element 75 and p99 is
    // element 148. The clamp keeps the index inside the list, and an empty list gives 0.
    auto pct = [&](double q) { return polls.empty() ? 0.0 : polls[std::min(polls.size() - 1, std::size_t(q * polls.size()))]; };
    std::printf("(c) 32 x %lld MiB (half via=web) in %.1f s, %lld MiB in all; RSS peak +%ld KiB; "
                "%zu polls of /v1/release/latest: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                static_cast<long long>(floodMiB), took, static_cast<long long>(total.load() >> 20),
                sampler.peak - before, polls.size(), pct(0.5), pct(0.99), polls.empty() ? 0.0 : polls.back());
    std::lock_guard lock(outcomesMu);
    std::printf("    slots:");
    for (const auto& [k, n] : outcomes) std::printf(" %s %d", k.c_str(), n);
    std::printf("\n");
  }
  fs::remove_all(root);
  return 0;
}
