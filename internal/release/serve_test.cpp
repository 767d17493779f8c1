// The release routes over a real server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/crypto/sha256.h"
#include "internal/httpd/router.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/release/release.h"

namespace release {
namespace {
namespace fs = std::filesystem;
using httpd::testing::Client;
using httpd::testing::Get;

// Runs the release routes end to end: a release tree is written under a temporary directory, a
// real service loads it, and a server on a free loopback port answers a wire-level client. Each
// test writes its files with manifest() first and then calls start(), which loads them and binds
// the routes. A stall limit goes into stall_ before start(), while download limits, the slot
// observer and TargetLookup are set on svc_ after it. Log lines arrive from the service's threads,
// so lines_ is read and written under mu_.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() / fs::path("release_serve_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The listener and the server are let go before the tree they serve from is deleted.
    listener_.reset();
    server_.reset();
    fs::remove_all(root_);
  }
  void write(const fs::path& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // Writes the files and a manifest.json with their true sizes and digests. A badSha replaces the
  // digest of the first file alone, so one bad entry can sit beside good ones. Names and versions
  // go into the JSON unescaped, so they must hold no quotes or backslashes. A dir of "." makes
  // this the latest release.
  void manifest(const fs::path& dir, const std::string& version,
                const std::vector<std::pair<std::string, std::string>>& files, const std::string& badSha = "") {
    std::string m = "{\"version\":\"" + version + "\",\"files\":{";
    for (std::size_t i = 0; i < files.size(); ++i) {
      write(dir / files[i].first, files[i].second);
      std::string sha = (i == 0 && !badSha.empty()) ? badSha : crypto::SHA256Hex(files[i].second);
      // The std::string in the middle is needed: without it the separator and the quote would be
      // two character pointers, which cannot be added.
      m += (i ? "," : "") + std::string("\"") + files[i].first + "\":{\"sha256\":\"" + sha +
           "\",\"size\":" + std::to_string(files[i].second.size()) + "}";
    }
    write(dir / "manifest.json", m + "}}");
  }
  // Blocks until the versions and the term-relay files are loaded, so the first request of a test
  // already sees them. Files changed on disk after this call no longer match what the service
  // recorded, which the grown and shrunk file tests rely on.
  void start(std::optional<httpd::TLSConfig> tls = std::nullopt) {
    svc_ = New(root_.string(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    if (stall_) svc_->SetStallLimitForTest(*stall_);
    svc_->AwaitVersionsLoaded();
    svc_->AwaitTermRelayLoaded();
    auto mux = std::make_shared<httpd::Router>();
    auto bind = [&](const char* pattern, void (Service::*h)(httpd::Request&, httpd::Response&)) {
      // The stored handler outlives this call, so it copies the service pointer and the member
      // pointer instead of referring to locals.
      mux->MustHandle(pattern, [s = svc_, h](httpd::Request& r, httpd::Response& w) { ((*s).*h)(r, w); });
    };
    bind("GET /v1/release/latest", &Service::ServeManifest);
    bind("GET /v1/release/file/{name}", &Service::ServeFile);
    bind("GET /v1/release/versions", &Service::ServeVersions);
    bind("GET /v1/release/versions/{version}", &Service::ServeVersionManifest);
    bind("GET /v1/release/versions/{version}/file/{name}", &Service::ServeVersionFile);
    bind("GET /v1/release/target", &Service::ServeTarget);
    bind("GET /v1/release/term-relay/{version}/file/{name}", &Service::ServeTermRelayFile);
    server_ = std::make_unique<httpd::Server>();
    httpd::ListenerConfig cfg;
    // Port 0 lets the system pick a free port; connect() asks the listener for the real one.
    cfg.address = "127.0.0.1:0";
    cfg.tls = std::move(tls);
    cfg.handler = [mux](httpd::Request& r, httpd::Response& w) { mux->Serve(r, w); };
    listener_ = *server_->Listen(std::move(cfg));
  }
  Client connect() {
    Client c;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // must return a client.
    EXPECT_TRUE(c.Connect(listener_->Addr()));
    return c;
  }
  // One request on a connection of its own. The extra text is raw header lines, each ending in
  // \r\n. A failed read is recorded and gives an empty response, so the caller's own checks still
  // run.
  httpd::testing::WireResponse get(const std::string& path, const std::string& extra = "") {
    Client c = connect();
    EXPECT_TRUE(c.Send(Get(path, extra)));
    auto got = c.Read();
    EXPECT_TRUE(got);
    return got.value_or(httpd::testing::WireResponse{});
  }
  // Polls for a condition other threads make true, for at most 20 s.
  static bool eventually(const std::function<bool()>& cond) {
    // 2000 rounds of 10 ms make the 20 s; the last return checks once more after the final sleep.
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
  // One directory entry stands for one thread of this process. Server and test share the process,
  // so the server's threads are counted too.
  static int threads() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  }
  bool loggedPrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  fs::path root_;
  // Declared before svc_, so mu_ and lines_ are destroyed after the fixture's hold on the service,
  // whose log callback uses both.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Service> svc_;
  std::optional<base::Duration> stall_;
  std::unique_ptr<httpd::Server> server_;
  std::shared_ptr<httpd::Listener> listener_;
};

TEST_F(Routes, LatestFileRangesAndRefusals) {
  std::string body(1000, 'x');
  // The letters repeat every 26 bytes, so a slice that starts one byte off differs: offset 990
  // holds 'c', offset 991 'd'.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  manifest(".", "v1.0.0", {{"agent-linux-amd64", body}, {"install.sh", "#!/bin/sh\n"}});
  start();
  // An open range over the whole file is still a part: start 0, end 999, length 1000, hence 206
  // and not 200.
  auto part = get("/v1/release/file/agent-linux-amd64", "Range: bytes=0-\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-range"), "bytes 0-999/1000");
  EXPECT_EQ(part.header("content-length"), "1000");
  EXPECT_EQ(part.header("etag"), "\"sha256-" + crypto::SHA256Hex(body) + "\"");
  EXPECT_EQ(part.header("accept-ranges"), "bytes");
  EXPECT_EQ(part.header("content-type"), "application/octet-stream");
  EXPECT_EQ(part.body, body);
  // The end is cut to the last byte: 5000 becomes 999, which leaves 10 bytes from offset 990.
  auto tail = get("/v1/release/file/agent-linux-amd64", "Range: bytes=990-5000\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, body.substr(990));
  // An end before the start makes the header invalid, not unsatisfiable: it is ignored and the
  // whole file goes out.
  auto whole = get("/v1/release/file/agent-linux-amd64", "Range: bytes=500-100\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, body);
  // Offsets run from 0 to 999, so a start of 1000 is the first one refused with 416.
  auto unsat = get("/v1/release/file/agent-linux-amd64", "Range: bytes=1000-\r\n");
  EXPECT_EQ(unsat.status, 416);
  EXPECT_EQ(unsat.header("content-range"), "bytes */1000");
  EXPECT_EQ(unsat.body, "{\"code\":\"range_not_satisfiable\"}\n");
  EXPECT_EQ(get("/v1/release/file/install.sh").header("content-type"), "text/plain; charset=utf-8");
  // The first name contains the ".." that safeFileName refuses. manifest.json does lie in the
  // directory, but the lookup in files_ does not find it. All refusals read the same.
  for (const char* bad : {"a..b", "x%2Fy", "x%5Cy", "manifest.json", "nope"}) {
    auto r = get(std::string("/v1/release/file/") + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"unknown_file\",\"message\":\"file not in allowlist\"}\n") << bad;
  }
  auto latest = get("/v1/release/latest");
  EXPECT_EQ(latest.status, 200);
  EXPECT_NE(latest.body.find("\"version\":\"v1.0.0\""), std::string::npos);
}

TEST_F(Routes, UpperCaseDigestIsNeverServed) {
  manifest(".", "v1.0.0", {{"agent", "abc"}}, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  start();
  // The digest check is case sensitive: the entry is dropped at load time, so the route later
  // finds no such name.
  EXPECT_TRUE(logged("release: latest agent sha256 mismatch, skipping"));
  EXPECT_EQ(get("/v1/release/file/agent").status, 404);
}

TEST_F(Routes, VersionsTargetAndNoRelease) {
  manifest("versions/v1.9.0", "v1.9.0", {{"a", "1"}});
  // The wrong digest falls on "a", the first file; "b" stays good, which leaves this version
  // incomplete but not empty.
  manifest("versions/v1.10.0", "v1.10.0", {{"a", "1"}, {"b", "2"}}, crypto::SHA256Hex("not a"));
  start();
  auto list = get("/v1/release/versions");
  // Versions are ordered by number, newest first; as plain text v1.9.0 would sort above v1.10.0.
  EXPECT_EQ(list.body,
            "{\"versions\":[{\"version\":\"v1.10.0\",\"complete\":false,\"released_at\":\"\",\"missing\":[\"a\"]},"
            "{\"version\":\"v1.9.0\",\"complete\":true,\"released_at\":\"\"}]}\n");
  // The manifest route demands a complete version, while the file route serves a good file of an
  // incomplete one.
  EXPECT_EQ(get("/v1/release/versions/v1.10.0").body, "{\"code\":\"unknown_version\"}\n");
  EXPECT_EQ(get("/v1/release/versions/v1.10.0/file/b").body, "2");
  EXPECT_EQ(get("/v1/release/versions/v1.9.0").status, 200);
  // Only the latest file route words its refusal.
  for (const char* bad : {"/v1/release/versions/1.9.0/file/a", "/v1/release/versions/v1.9.0/file/nope",
                          "/v1/release/versions/v1.9.0/file/a..b", "/v1/release/versions/v2.0.0/file/a",
                          "/v1/release/term-relay/v0.8.1/file/nope",
                          "/v1/release/term-relay/v0.8.1/file/termgw-linux-amd64"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "{\"code\":\"unknown_file\"}\n") << bad;
  }
  EXPECT_EQ(get("/v1/release/target").body, "{\"code\":\"missing_device\"}\n");
  // No lookup is set yet and the root has no manifest, so there is neither a device target nor a
  // latest release to fall back on.
  EXPECT_EQ(get("/v1/release/target?device=d1").body, "{\"code\":\"no_release\"}\n");
  EXPECT_EQ(get("/v1/release/latest").body, "{\"code\":\"no_release\",\"message\":\"no release configured\"}\n");
  // v1.9.0 is complete and differs from the empty latest version, so it is returned. The
  // incomplete v1.10.0 would fall through to no_release.
  svc_->TargetLookup = [](const base::Context&, std::string_view) { return std::pair<std::string, bool>("v1.9.0", true); };
  EXPECT_EQ(get("/v1/release/target?device=d1").body, "{\"target\":\"v1.9.0\"}\n");
}

TEST_F(Routes, AGrownFileIsSentAtItsRecordedSizeAndTheConnectionServesOn) {
  // 200000 bytes take at least four reads: three full pieces of 65536 and a rest of 3392.
  manifest(".", "v1.0.0", {{"agent", std::string(200000, 'a')}});
  start();
  // Appended after start(), so the recorded size stays 200000 and reading stops there.
  std::ofstream(root_ / "agent", std::ios::binary | std::ios::app) << std::string(5000, 'b');
  Client c = connect();
  // The second round uses the same connection: surplus bytes from the first answer would be taken
  // for the start of the second.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send(Get("/v1/release/file/agent")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(200000, 'a'));
  }
}

TEST_F(Routes, AShrunkFileEndsItsConnection) {
  manifest(".", "v1.0.0", {{"agent", std::string(200000, 'a')}});
  start();
  // The first read now yields 1000 bytes and the next, at offset 1000, none, after a
  // Content-Length of 200000 has gone out.
  std::ofstream(root_ / "agent", std::ios::binary | std::ios::trunc) << std::string(1000, 'a');
  Client c = connect();
  ASSERT_TRUE(c.Send(Get("/v1/release/file/agent")));
  EXPECT_FALSE(c.Read());  // the declared length is never met: the server closes
  EXPECT_TRUE(eventually([&] { return logged("release: stream agent: unexpected EOF"); }));
}

TEST_F(Routes, ASecondFleetDownloadWaitsForTheFirstsSlot) {
  // 32 MiB is meant to exceed what the sockets buffer, so the first download keeps its slot until
  // the client reads it.
  manifest(".", "v1.0.0", {{"agent", std::string(32 << 20, 'a')}});
  start();
  std::mutex m;
  std::vector<std::string> seen;
  svc_->SetDownloadLimits(1, 1, std::chrono::seconds(60));
  svc_->SetDownloadSlotObserver([&](std::string_view pool, std::string_view outcome, base::Duration) {
    std::lock_guard lock(m);
    seen.push_back(std::string(pool) + "/" + std::string(outcome));
  });
  auto count = [&] {
    std::lock_guard lock(m);
    return seen.size();
  };
  Client first = connect(), second = connect();
  ASSERT_TRUE(first.Send(Get("/v1/release/file/agent")));
  while (count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent only after the first download's slot was reported; otherwise either request could be the
  // one that waits.
  ASSERT_TRUE(second.Send(Get("/v1/release/file/agent")));
  // The first answer must be read first: draining it ends that stream and frees the slot the
  // second is waiting for.
  auto a = first.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body.size(), 32u << 20);
  auto b = second.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body.size(), 32u << 20);
  while (count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen, (std::vector<std::string>{"fleet/direct", "fleet/waited"}));
}

TEST_F(Routes, AFloodOfWaitingDownloadsHoldsNoThreads) {
  manifest(".", "v1.0.0", {{"agent", std::string(32 << 20, 'a')}});
  start();
  svc_->SetDownloadLimits(1, 1, std::chrono::seconds(60));
  // Fetched after the limits are set, as requests take the limits current at their arrival.
  auto gate = svc_->currentLimits()->fleet;
  Client holder = connect();  // takes the slot and never reads
  ASSERT_TRUE(holder.Send(Get("/v1/release/file/agent")));
  ASSERT_TRUE(eventually([&] { return gate->InUse() == 1; }));
  // Counted with one download already under way, so threads started for it are part of the
  // baseline.
  const int before = threads();
  constexpr int kWaiting = 200;
  std::vector<Client> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(connect());
    ASSERT_TRUE(waiting.back().Send(Get("/v1/release/file/agent")));
  }
  // Threads are compared only once all 200 downloads are queued; an earlier count could miss some
  // of them.
  ASSERT_TRUE(eventually([&] { return gate->Waiting() == kWaiting; }));
  // The server may start the rest of its fixed worker pool; a thread per
  // waiting download would add 200.
  EXPECT_LT(threads(), before + 20);
  // Clients that leave end their waits ("canceled") and their answers.
  waiting.clear();
  holder.Close();
  EXPECT_TRUE(eventually([&] { return gate->Waiting() == 0 && gate->InUse() == 0; }));
}

TEST_F(Routes, AStalledReaderIsCutOffAndItsSlotGivenBack) {
  manifest(".", "v1.0.0", {{"agent", std::string(32 << 20, 'a')}});
  // Must precede start(), which is where stall_ is handed to the service.
  stall_ = std::chrono::milliseconds(300);
  start();
  svc_->SetDownloadLimits(1, 1, std::chrono::seconds(60));
  auto gate = svc_->currentLimits()->fleet;
  Client stalled = connect();
  ASSERT_TRUE(stalled.Send(Get("/v1/release/file/agent")));
  // Waits for any failure line of this stream, and the next check pins the reason. A different
  // error thus fails at once instead of polling for 20 s.
  ASSERT_TRUE(eventually([&] { return loggedPrefix("release: stream agent: "); }));
  EXPECT_TRUE(logged("release: stream agent: httpd: write deadline exceeded"));
  EXPECT_TRUE(eventually([&] { return gate->InUse() == 0; }));
  EXPECT_FALSE(stalled.Read());  // cut short: the declared length is never met
  // There is a single slot, so this answer also shows that the stalled download no longer holds
  // it.
  auto next = get("/v1/release/file/agent", "Range: bytes=0-999\r\n");  // one piece: no stall to fear
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(next.body, std::string(1000, 'a'));
}

TEST_F(Routes, TLSDownloadsStreamWholeAndRanged) {
  std::string body(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 65536-byte piece: each full
  // piece starts 25 steps further on. A lost, repeated or swapped piece among the 48 therefore
  // changes the body.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  manifest(".", "v1.0.0", {{"agent", body}});
  auto ca = httpd::testing::MakeCert({.cn = "test CA", .serial = 1, .is_ca = true});
  auto leaf = httpd::testing::MakeCert({.cn = "coord", .serial = 2, .san = "IP:127.0.0.1", .server = true}, &ca);
  auto slot = std::make_shared<httpd::CertificateSlot>();
  ASSERT_TRUE(slot->Set(leaf.cert_pem, leaf.key_pem));
  start(httpd::TLSConfig{slot});
  httpd::testing::ClientCtx tls;
  // get() speaks plain text, so this test connects and starts TLS itself.
  Client c = connect();
  ASSERT_TRUE(c.StartTLS(tls.ctx));
  ASSERT_TRUE(c.Send(Get("/v1/release/file/agent")));
  auto whole = c.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MiB.
  EXPECT_TRUE(whole->body == body);
  // 1000000 is no multiple of 65536, so these pieces are cut at other places than in the whole
  // download.
  ASSERT_TRUE(c.Send(Get("/v1/release/file/agent", "Range: bytes=1000000-\r\n")));  // same connection
  auto part = c.Read();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == body.substr(1000000));
}

TEST_F(Routes, TermRelayFiles) {
  manifest("term-relay/v2.42.0", "v2.42.0", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}});
  start();
  EXPECT_EQ(get("/v1/release/term-relay/v2.42.0/file/termgw-linux-amd64").body, "A");
  for (const char* bad : {"/v1/release/term-relay/v2.42.0/file/termgw-linux-AMD64",
                          "/v1/release/term-relay/v2.042.0/file/termgw-linux-amd64",
                          "/v1/release/term-relay/v2.42.0/file/manifest.json"}) {
    // The first has capitals in the architecture, the second a leading zero in the version. The
    // third exists on disk but lacks the termgw-linux- prefix.
    EXPECT_EQ(get(bad).status, 404) << bad;
  }
}

}  // namespace
}  // namespace release
