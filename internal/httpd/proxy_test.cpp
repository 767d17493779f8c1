/*
 * Runs a real listener whose handler passes each request to a ReverseProxy with an in-process
 * upstream behind it, and checks what the client, the upstream and the failure callback each got.
 * A test creates its upstream, calls start(), then talks to addr() over a plain socket client.
 * Handlers run beside the test body and leave their failures and tunnels in records guarded by
 * mu_. TearDown closes the tunnels, waits for running handlers to finish recording, then closes
 * the listener. One test needs none of this and calls ProxyAnswerHeaders directly.
 */
#include "internal/httpd/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/httpd/proxy_head.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testupstream.h"

namespace httpd {
namespace {

using testing::Client;
using testing::Upstream;

// A console-like front: every request goes through the proxy, with the
// frame policy as a before-head hook and the failure as its own answer.
class ProxyTest : public ::testing::Test {
 protected:
  // Sets proxy_ and listener_ anew. The handler reaches proxy_ through the fixture, so a test that
  // calls this twice closes and resets the first listener before the second call.
  void start(ProxyUpstream up, std::string bearer = "", std::function<bool(std::string_view)> keepCookie = {}) {
    proxy_ = std::make_shared<ReverseProxy>(std::move(up), [this](Request&, Response& w, const ProxyFailure& f) {
      {
        // Recorded before the 502 is written, so a client that has read the answer finds the
        // failure in failures(). The lock ends before Error runs.
        std::lock_guard lock(mu_);
        failures_.push_back(f);
      }
      Error(w, "proxy failed", 502);
    });
    ListenerConfig cfg;
    // Port 0 lets the system pick a free port; addr() asks the listener which one it got.
    cfg.address = "127.0.0.1:0";
    cfg.handler = [this, bearer, keepCookie](Request& r, Response& w) {
      {
        std::lock_guard lock(mu_);
        // Goes up before Serve and down once its result is stored, so zero means that no handler
        // counted so far still has a record to write.
        ++inFlight_;
      }
      // Set before Serve, because Serve sends the head and the hook has to be in place by then.
      w.BeforeHead([](Response& out) { out.Header().Set("X-Frame-Options", "DENY"); });
      // The path and query go on in their escaped form, so a %20 reaches the upstream as it was
      // sent.
      auto t = proxy_->Serve(r, w,
                             ProxyRequest{.EscapedPath = r.EscapedPath(), .RawQuery = r.RawQuery(),
                                          .Drop = {"Cookie", "Authorization", "X-Velta-Account"}, .Bearer = bearer,
                                          .KeepSetCookie = keepCookie});
      std::lock_guard lock(mu_);
      // A plain answer is stored too, as a null pointer, so requests sent one after another can be
      // found by index.
      served_.push_back(std::move(t));
      --inFlight_;
      handlerDone_.notify_all();  // under the lock: the fixture may go once it is released
    };
    auto l = server_.Listen(std::move(cfg));
    ASSERT_TRUE(l.has_value());
    listener_ = *l;
  }
  void TearDown() override {
    // A tunnel lives on after Serve has returned, so inFlight_ does not cover it and it has to be
    // closed here.
    ReverseProxy::CloseTunnels();
    // A handler records its answer after the client has read it: let the
    // last one finish before the records go.
    {
      std::unique_lock lock(mu_);
      // The limit keeps a stuck handler from hanging the whole run.
      handlerDone_.wait_for(lock, std::chrono::seconds(10), [&] { return inFlight_ == 0; });
    }
    // Null when the test has already closed and reset its own listener.
    if (listener_) listener_->Close();
  }
  std::string addr() { return listener_->Addr(); }
  // Returns a copy, so the caller can look through it without holding mu_.
  std::vector<ProxyFailure> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  // One GET on a client connection of its own, or nullopt when connecting or sending fails. The
  // blank line follows extra directly, so each field in extra must end in CRLF.
  static std::optional<testing::WireResponse> get(const std::string& addr, const std::string& target,
                                                  const std::string& extra = "") {
    Client c;
    if (!c.Connect(addr) || !c.Send("GET " + target + " HTTP/1.1\r\nHost: front.test\r\n" + extra + "\r\n"))
      return std::nullopt;
    return c.Read();
  }

  Server server_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<ReverseProxy> proxy_;
  std::mutex mu_;
  std::vector<ProxyFailure> failures_;
  std::vector<std::shared_ptr<Tunnel>> served_;  // Serve's answers, in order
  int inFlight_ = 0;  // handlers running
  std::condition_variable handlerDone_;
};

TEST_F(ProxyTest, RewritesHeadersAndKeepsConnections) {
  Upstream up;
  start({.Host = up.Addr(), .PathPrefix = "/base"}, "tok");
  // One field of each kind that must not pass: those in Drop, the forwarding ones and the
  // hop-by-hop ones. X-Hop goes only because Connection names it, and X-Kept shows that other
  // fields do pass.
  auto a = get(addr(), "/x/y%20z?arg=1&arg=2",
               "Cookie: velta_session=s\r\nAuthorization: Basic eA==\r\nX-Velta-Account: acct_evil\r\n"
               "Forwarded: for=1.2.3.4\r\nX-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: evil\r\n"
               "X-Forwarded-Proto: http\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
               "Proxy-Authorization: x\r\nX-Kept: yes\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok /base/x/y%20z?arg=1&arg=2");
  EXPECT_EQ(a->header("x-frame-options"), "DENY");  // the hook's, over the upstream's
  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0];
  EXPECT_EQ(q.header("Host"), up.Addr());
  // Compares the whole list of values, so the client's Basic credentials arriving beside the
  // bearer would fail it.
  EXPECT_EQ(q.values("Authorization"), std::vector<std::string>{"Bearer tok"});
  for (const char* gone : {"Cookie", "X-Velta-Account", "Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                           "X-Forwarded-Proto", "X-Hop", "Keep-Alive", "Proxy-Authorization", "Connection"}) {
    EXPECT_TRUE(q.values(gone).empty()) << gone;
  }
  EXPECT_EQ(q.header("X-Kept"), "yes");

  // The same upstream connection serves the next request; one the daemon
  // dropped meanwhile is replaced without the client noticing.
  ASSERT_TRUE(get(addr(), "/again"));
  // Two client connections but one upstream connection: idle connections belong to the proxy, not
  // to the client's connection.
  EXPECT_EQ(up.Connections(), 1);
  for (int i = 0; i < 500 && proxy_->IdleConnections() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the worker puts it back after the answer
  EXPECT_EQ(proxy_->IdleConnections(), 1u);
  up.DropConnections();
  // Gives the close time to arrive, so the next request meets an idle connection that is already
  // dead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto c = get(addr(), "/after-drop");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "ok /base/after-drop");
  // Replacing a dropped idle connection must not reach the failure callback.
  EXPECT_TRUE(failures().empty());
}

TEST_F(ProxyTest, WebSocketTunnelEchoesAndClosesAtShutdown) {
  Upstream up;
  start({.Host = up.Addr()});
  Client c;
  ASSERT_TRUE(c.Connect(addr()));
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: front.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                     key + "\r\nCookie: c=1\r\n\r\n"));
  // Reads the head alone, since whatever follows a 101 belongs to the tunnel.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  // The accept value depends on the key, so with a fixed key it can be compared with a constant.
  EXPECT_EQ(head->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(head->header("x-frame-options"), "DENY");
  EXPECT_EQ(head->header("upgrade"), "websocket");
  auto seen = up.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Upgrade"), "websocket");
  EXPECT_TRUE(seen[0].values("Cookie").empty());

  // The two sizes cover two frame layouts. Up to 125 bytes the length fits in a 2-byte header;
  // 3000 needs a 16-bit length, which makes 4. The echoes are thus 7 and 3004 bytes long.
  for (std::string payload : {std::string("hello"), std::string(3000, 'x')}) {
    ASSERT_TRUE(c.Send(testing::WebSocketClientFrame(payload)));
    std::string got;
    // One read may return part of a frame, so it collects until header and payload are complete.
    // An empty read ends the test instead of looping forever.
    while (got.size() < payload.size() + (payload.size() < 126 ? 2 : 4)) {
      auto more = c.ReadSome();
      ASSERT_FALSE(more.empty());
      got += more;
    }
    EXPECT_EQ(got.substr(payload.size() < 126 ? 2 : 4), payload);
  }
  // OpenTunnels is static and counts for the whole process, so this exact number relies on other
  // tests having closed theirs.
  EXPECT_EQ(ReverseProxy::OpenTunnels(), 1u);
  ReverseProxy::CloseTunnels();
  EXPECT_TRUE(c.WaitClosed());
  std::lock_guard lock(mu_);
  ASSERT_EQ(served_.size(), 1u);
  ASSERT_TRUE(served_[0]);
  EXPECT_TRUE(served_[0]->Closed());
  // The count may drop a little after Closed() turns true, so it is polled for up to two seconds.
  for (int i = 0; i < 200 && ReverseProxy::OpenTunnels() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReverseProxy::OpenTunnels(), 0u);
}

TEST_F(ProxyTest, SetCookieJudgedOnAnswersAndUpgrades) {
  Upstream up;
  // The third name is in lower case, so the filter must find the field whatever its case.
  up.AnswerWith({"Set-Cookie: keep=1", "Set-Cookie: drop=1", "set-cookie: keep=2"});
  start({.Host = up.Addr()}, "", [](std::string_view c) { return c.starts_with("keep="); });
  auto a = get(addr(), "/page");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->values("set-cookie"), (std::vector<std::string>{"keep=1", "keep=2"}));
  Client c;
  ASSERT_TRUE(c.Connect(addr()));
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: front.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->values("set-cookie"), (std::vector<std::string>{"keep=1", "keep=2"}));
}

// An upstream speaks for its own answers, never for the origin the proxy
// serves them on: the fields that would clear the site's cookies, open it
// to other origins or pin its transport never pass, on a plain answer nor
// on a 101; the answer's own fields do.
TEST(ProxyAnswerHeaders, DropsFieldsThatSpeakForTheWholeOrigin) {
  Headers up;
  for (const char* f : {"Clear-Site-Data: \"cookies\"", "clear-site-data: *", "Strict-Transport-Security: max-age=63072000",
                        "Access-Control-Allow-Origin: *", "access-control-allow-credentials: true",
                        "Access-Control-Expose-Headers: X-Secret", "Content-Type: text/html", "Cache-Control: no-store",
                        "Sec-WebSocket-Accept: abc", "X-Access-Control: kept"}) {
    // Splits at the first colon and skips the space after it: in "Clear-Site-Data: *" the colon is
    // at 15 and the value starts at 17.
    std::string_view line = f;
    const auto colon = line.find(':');
    up.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  for (bool switching : {false, true}) {
    SCOPED_TRACE(switching);
    const Headers out = ProxyAnswerHeaders(up, switching);
    std::vector<std::string> names;
    for (const auto& [k, v] : out.All()) names.push_back(k);
    // X-Access-Control stays because only names that begin with Access-Control- are dropped. The
    // order of the fields is checked too.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Sec-WebSocket-Accept", "X-Access-Control"}));
  }
}

// The opener's handle: when bytes last passed, and a close of both sides.
TEST_F(ProxyTest, TunnelHandle) {
  Upstream up;
  start({.Host = up.Addr()});
  // A plain request first, so that served_[0] is its null entry and the tunnel comes second.
  ASSERT_TRUE(get(addr(), "/plain"));
  Client c;
  ASSERT_TRUE(c.Connect(addr()));
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: front.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_TRUE(c.Read(/*head=*/true));
  // The handler records the tunnel once Serve returns, which can be after
  // the client has read the head that Serve sent.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu_);
      if (served_.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::shared_ptr<Tunnel> t;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(served_.size(), 2u);
    EXPECT_FALSE(served_[0]);  // a plain answer opens none
    // The copy keeps the tunnel's handle usable once mu_ is released.
    t = served_[1];
  }
  ASSERT_TRUE(t);
  const auto opened = t->LastActivity();
  // The pause makes sure the clock has moved, as the later comparison is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c.Send(testing::WebSocketClientFrame("hi")));
  // With the echo back, bytes have surely passed through the tunnel before LastActivity is read
  // again.
  EXPECT_FALSE(c.ReadSome().empty());
  EXPECT_GT(t->LastActivity(), opened);
  EXPECT_FALSE(t->Closed());
  t->Close();
  EXPECT_TRUE(t->Closed());
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ProxyTest, UnixSocketAndDialFailures) {
  // The process id keeps runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("proxy_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string live = (dir / "ttyd.sock").string();
  {
    Upstream up(live);
    // With UnixSocket set the connection goes to the socket file, and Host only supplies the Host
    // field, as checked below.
    start({.Host = "ttyd.local", .UnixSocket = live, .DialTimeout = std::chrono::seconds(10)});
    auto a = get(addr(), "/ui/admin/terminal/");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok /ui/admin/terminal/");
    EXPECT_EQ(up.Requests().at(0).header("Host"), "ttyd.local");
    listener_->Close();
    listener_.reset();
  }

  // A socket file nobody listens on; a bound TCP port that does not listen.
  const std::string stale = (dir / "stale.sock").string();
  // Bound but never given to listen(): the file exists, yet a connect is refused. A missing file
  // gives ENOENT instead, which is how the cases tell the two apart.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte less than the array, which was zeroed above, so the path stays null-terminated even
  // if it is cut.
  std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Declared outside the loop so the port stays taken until the last case has dialled it.
  testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);

  struct Case {
    ProxyUpstream up;
    bool unix;
    int err;
  };
  for (const auto& c : std::vector<Case>{
           {{.Host = "ttyd.local", .UnixSocket = (dir / "missing.sock").string()}, true, ENOENT},
           {{.Host = "ttyd.local", .UnixSocket = stale}, true, ECONNREFUSED},
           {{.Host = refusing.addr()}, false, ECONNREFUSED},
       }) {
    // Each case starts from an empty record, so the single failure found below is its own.
    failures_.clear();
    start(c.up);
    auto a = get(addr(), "/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
    ASSERT_EQ(failures().size(), 1u);
    auto f = failures()[0];
    EXPECT_TRUE(f.Dial) << f.Text;
    EXPECT_EQ(f.Unix, c.unix) << f.Text;
    EXPECT_EQ(f.Errno, c.err) << f.Text;
    EXPECT_FALSE(f.Timeout) << f.Text;
    listener_->Close();
    listener_.reset();
  }
  ::close(s);
  std::filesystem::remove_all(dir);
}

TEST_F(ProxyTest, TlsHandshakeUnderTheDialLimit) {
  // The stand-in never answers a TLS hello: the handshake runs out of time.
  Upstream up;
  // The TCP connect succeeds, so the failure is not a Dial one, yet DialTimeout still bounds the
  // handshake that follows: a time-out after one second.
  start({.Scheme = "https", .Host = up.Addr(), .DialTimeout = std::chrono::seconds(1)});
  auto a = get(addr(), "/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_FALSE(failures()[0].Dial) << failures()[0].Text;
  EXPECT_TRUE(failures()[0].Timeout) << failures()[0].Text;
}

// An upstream that accepts, reads the request and sends only prefix, then
// holds the connection without another byte.
class stallingUpstream {
 public:
  // Listens before it starts the thread, so a client can connect as soon as the constructor
  // returns.
  explicit stallingUpstream(std::string prefix) : prefix_(std::move(prefix)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The bind asked for port 0; getsockname reads back the port the system chose.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which is how the thread ends.
        if (c < 0) return;
        // Kept open, not closed, so the peer sees silence and not an end of stream.
        conns_.push_back(c);
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, n);
        }
        // MSG_NOSIGNAL turns a peer that has already gone into an error return; a SIGPIPE would
        // kill the test process.
        if (!prefix_.empty()) (void)!::send(c, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~stallingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread appends to conns_, so it must have ended before the list is walked.
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string prefix_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;
};

TEST_F(ProxyTest, AnUpstreamThatStopsAnsweringFreesTheWorker) {
  // No answer at all: a time-out failure before anything reached the client.
  {
    stallingUpstream silent("");
    // The upstream accepts at once and then says nothing, so it is IOTimeout that runs out, not
    // the dial limit.
    start({.Host = silent.Addr(), .IOTimeout = std::chrono::milliseconds(300)});
    auto a = get(addr(), "/x");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_FALSE(failures()[0].Dial) << failures()[0].Text;
    EXPECT_TRUE(failures()[0].Timeout) << failures()[0].Text;
    EXPECT_EQ(failures()[0].Errno, ETIMEDOUT) << failures()[0].Text;
    listener_->Close();
    listener_.reset();
  }
  // A body that stops half-way: the client sees it cut short.
  failures_.clear();
  // Promises 10 bytes and sends 3, so the stall comes after the client has its 200.
  stallingUpstream partial("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  start({.Host = partial.Addr(), .IOTimeout = std::chrono::milliseconds(300)});
  Client c;
  ASSERT_TRUE(c.Connect(addr()));
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: front.test\r\n\r\n"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // With the head already sent the status can't turn into a 502; closing before the 10 bytes are
  // complete is what tells the client.
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace httpd
