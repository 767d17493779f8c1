#include "internal/webui/terminals/terminal_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/testupstream.h"
#include "internal/base/testlog.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// Errors are compared as whole texts, so the wording and the quoted input are part of what is
// fixed here. The rows sit on the edges of the port range: 1 and 65535 pass, 0 and 65536 do not.
// An IPv6 host needs its brackets: "[::1]:65535" passes, while "::1:7681" is refused.
TEST(CheckTerminalUpstream, Table) {
  struct Case {
    std::string in, err;  // err empty: accepted
  };
  // The common start of the host:port refusals; each such row appends its own input in quotes. The
  // "unix:" form is told apart first and has two texts of its own, one for a missing path and one
  // for a relative path.
  const std::string want = "want host:port (numeric port 1-65535) or unix:/abs/path.sock, got ";
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:7681", ""},
           {"localhost:1", ""},
           {"[::1]:65535", ""},
           {"unix:/run/ttyd/ttyd.sock", ""},
           {"unix:", "unix: form needs a socket path (unix:/abs/path.sock)"},
           {"unix:rel.sock", "unix socket path must be absolute, got \"rel.sock\""},
           {"127.0.0.1", want + "\"127.0.0.1\""},
           {"ttyd", want + "\"ttyd\""},
           {"127.0.0.1:0", want + "\"127.0.0.1:0\""},
           {"127.0.0.1:65536", want + "\"127.0.0.1:65536\""},
           {"127.0.0.1:http", want + "\"127.0.0.1:http\""},
           {":7681", want + "\":7681\""},
           {"127.0.0.1:", want + "\"127.0.0.1:\""},
           {"::1:7681", want + "\"::1:7681\""},
           {"", want + "\"\""},
       }) {
    auto r = CheckTerminalUpstream(c.in);
    if (c.err.empty()) {
      // The streamed message is only evaluated when the expectation fails, so r.error() is not
      // touched for an accepted input.
      EXPECT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    } else {
      // An assertion rather than an expectation, because the next line reads the error and there
      // is none when the input was accepted.
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// The rows fix the precedence of the checks. A timeout decides the text first, even without Dial
// set; then comes the unix socket with one ending per errno; then a refused connection, whose text
// depends on local. Other dial errors read the same for both kinds of host, and a failure that is
// neither a dial nor a timeout gets the general text.
TEST(TerminalProxyRules, DialFailureTexts) {
  struct Case {
    httpd::ProxyFailure f;
    bool local;
    std::string text;
  };
  const httpd::ProxyFailure timeout{.Dial = true, .Timeout = true, .Errno = ETIMEDOUT};
  const httpd::ProxyFailure unixMissing{.Dial = true, .Unix = true, .Errno = ENOENT};
  const httpd::ProxyFailure unixRefused{.Dial = true, .Unix = true, .Errno = ECONNREFUSED};
  const httpd::ProxyFailure unixOther{.Dial = true, .Unix = true, .Errno = EACCES};
  const httpd::ProxyFailure refused{.Dial = true, .Errno = ECONNREFUSED};
  const httpd::ProxyFailure unreachable{.Dial = true, .Errno = EHOSTUNREACH};
  // Dial stays at its default here: the connection was made and broke later, so the text must not
  // claim that the host could not be reached.
  const httpd::ProxyFailure broken{.Errno = ECONNRESET};
  for (const auto& c : std::vector<Case>{
           {timeout, true, "终端服务未就绪:连接本机 ttyd 超时(ttyd 未运行或卡死?)"},
           {timeout, false, "无法连接终端宿主:网络超时(overlay 断链或宿主不可达,非 ttyd 故障)"},
           {httpd::ProxyFailure{.Timeout = true}, true, "终端服务未就绪:连接本机 ttyd 超时(ttyd 未运行或卡死?)"},
           {unixMissing, true,
            "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件不存在:ttyd 未起,或 ttyd unit 与 "
            "--terminal-upstream 指的路径不同)"},
           {unixRefused, true, "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件在、无人监听:ttyd 未起,残留 socket)"},
           {unixOther, true, "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(unix socket 拨号失败,详见服务端日志)"},
           {refused, true, "终端服务未就绪:本机 ttyd 未监听(ttyd 未运行?)"},
           {refused, false, "无法连接终端宿主:连接被拒(宿主上 termgw 未监听)"},
           {unreachable, true, "无法连接终端宿主:直连失败(宿主不可达或网络异常,详见服务端日志)"},
           {unreachable, false, "无法连接终端宿主:直连失败(宿主不可达或网络异常,详见服务端日志)"},
           {broken, true, "终端代理失败(详见服务端日志)"},
           {broken, false, "终端代理失败(详见服务端日志)"},
       }) {
    EXPECT_EQ(dialFailureText(c.f, c.local), c.text) << c.f.Errno << " " << c.local;
  }
}

TEST(TerminalProxyRules, QueryAndPath) {
  struct QCase {
    std::string q;
    bool ok;
  };
  // A "+" and a key without "=" are fine. A "%" must be followed by two hex digits, so "%zz" and a
  // lone "%" fail, and a ";" fails wherever it stands, since readers of a query disagree on
  // whether it separates parameters.
  for (const auto& c : std::vector<QCase>{{"", true},
                                          {"arg=a&arg=ls%20-la", true},
                                          {"arg=a+b&x", true},
                                          {"arg=%zz", false},
                                          {"arg=a;b", false},
                                          {"a=1;b=2", false},
                                          {"%", false},
                                          {"arg=%E4%B8%AD", true}}) {
    EXPECT_EQ(queryParsable(c.q), c.ok) << c.q;
  }
  struct PCase {
    std::string in, out;
  };
  // Segments are judged after decoding. "%2e%2e" becomes ".." and is refused, and
  // "..%2F..%2Fapi%2Fsessions" is a single segment whose decoded text holds "/", so it is refused
  // too. "a%20b" decodes to "a b" and is escaped back to the same text. The prefix needs its final
  // "/", which is why "/ui/admin/terminal" alone yields "".
  for (const auto& c : std::vector<PCase>{
           {"/ui/admin/terminal/", "/ui/admin/terminal/"},
           {"/ui/admin/terminal/x/y", "/ui/admin/terminal/x/y"},
           {"/ui/admin/terminal/ws", "/ui/admin/terminal/ws"},
           {"/ui/admin/terminal/a%20b", "/ui/admin/terminal/a%20b"},
           {"/ui/admin/terminal/..%2F..%2Fapi%2Fsessions", ""},
           {"/ui/admin/terminal/../../api/sessions", ""},
           {"/ui/admin/terminal/%2e%2e/api", ""},
           {"/ui/admin/terminal/./x", ""},
           {"/ui/admin/terminal/a%5Cb", ""},
           {"/ui/admin/terminal/a\\b", ""},
           {"/ui/admin/terminal/%zz", ""},
           {"/api/sessions", ""},
           {"/ui/admin/terminal", ""},
       }) {
    EXPECT_EQ(terminalUpstreamPath(c.in), c.out) << c.in;
  }
  // The comparison is textual: another scheme or a second trailing "/" already makes it a
  // different host, which would then be reached through a gateway proxy instead of the local one.
  EXPECT_TRUE(sameAsTerminalUpstream("http://127.0.0.1:7681", "127.0.0.1:7681"));
  EXPECT_TRUE(sameAsTerminalUpstream("http://127.0.0.1:7681/", "127.0.0.1:7681"));
  EXPECT_FALSE(sameAsTerminalUpstream("https://127.0.0.1:7681", "127.0.0.1:7681"));
  EXPECT_FALSE(sameAsTerminalUpstream("http://127.0.0.1:7681//", "127.0.0.1:7681"));
}

TEST(TerminalProxyRules, ProxiedSetCookie) {
  struct Case {
    std::string cookie, path;  // path: the browser's request path
    bool allowed;
  };
  // The default path of a cookie is the request path cut at its last "/". From this path that
  // gives "/ui/admin/terminal/d-D", which is below the terminal prefix, so a cookie without a Path
  // is allowed here but not in an answer to "/ui/admin/terminal/token".
  const std::string dev = "/ui/admin/terminal/d-D/";
  // Where a refused name comes with a Path below the terminal prefix, the name alone is the
  // reason. Names are trimmed and compared whole: " velta_csrf " is still the console's, while
  // "velta_sessionx" is a different cookie and passes.
  for (const auto& c : std::vector<Case>{
           {"tty=1; Path=/ui/admin/terminal/; HttpOnly; Secure; SameSite=Strict", dev, true},
           {"tty=1; Path=/ui/admin/terminal/d-D/x", "/ui/admin/terminal/", true},
           {"tty=1; Path=/", dev, false},
           {"tty=1; Path=/ui", dev, false},
           {"tty=1; Path=/ui/admin/terminal", dev, false},  // also "/ui/admin/terminal" itself
           {"tty=1; Path=/ui/admin/terminals", dev, false},
           {"tty=1; Path=/UI/admin/terminal/", dev, false},
           {"tty=1; path=/", dev, false},
           // No Path, or one that does not begin with "/": the request path's directory.
           {"tty=1", dev, true},                                  // "/ui/admin/terminal/d-D"
           {"tty=1", "/ui/admin/terminal/d-D/ws", true},
           {"tty=1", "/ui/admin/terminal/", false},               // "/ui/admin/terminal"
           {"tty=1", "/ui/admin/terminal/token", false},
           {"tty=1; Path=x/y", dev, true},
           {"tty=1; Path=x/y", "/ui/admin/terminal/token", false},
           {"tty=1; Path=", "/ui/admin/terminal/ws", false},
           // Every Path counts, whichever one a browser keeps.
           {"tty=1; Path=/ui/admin/terminal/; Path=/", dev, false},
           {"tty=1; Path=/; Path=/ui/admin/terminal/", dev, false},
           {"tty=1; Path=/ui/admin/terminal/; Path=", "/ui/admin/terminal/", false},
           // A Domain, even the console's own host, reaches other hosts.
           {"tty=1; Path=/ui/admin/terminal/; Domain=coord.test", dev, false},
           {"tty=1; Path=/ui/admin/terminal/; domain=.coord.test", dev, false},
           {"tty=1; Path=/ui/admin/terminal/; Domain=.", dev, false},
           {"tty=1; Path=/ui/admin/terminal/; Domain=", dev, true},   // ignored by browsers
           // The console's own names, wherever they would go.
           {"velta_session=x; Path=/ui/admin/terminal/d-D/", dev, false},
           {"VELTA_SESSION=x; Path=/ui/admin/terminal/", dev, false},
           {" velta_csrf =x; Path=/ui/admin/terminal/", dev, false},
           {"__Host-velta_csrf=x; Path=/; Secure", dev, false},
           {"__host-velta_csrf=x; Path=/ui/admin/terminal/", dev, false},
           {"velta_gw=x; Path=/ui/admin/terminal/", dev, false},
           {"__Host-velta_gw_state=x; Path=/ui/admin/terminal/", dev, false},
           {"sidebar_collapsed=0; Path=/ui/admin/terminal/", dev, false},
           {"velta_sessionx=1; Path=/ui/admin/terminal/", dev, true},
           // A value without a name: a browser may store it under the empty name.
           {"velta_session", dev, false},
           {"=x; Path=/ui/admin/terminal/", dev, false},
           {"", dev, false},
       }) {
    EXPECT_EQ(proxiedSetCookieAllowed(c.cookie, c.path), c.allowed) << c.cookie << " at " << c.path;
  }
}

TEST(TerminalProxyRules, RemoteSessionFilter) {
  protocol::Device d;
  d.ID = "dev1";
  d.VirtualIP = "10.168.0.2";
  auto s = [](std::string name, std::string owner) {
    termproto::HostWebtermSession h;
    h.Name = std::move(name);
    h.OwnerUser = std::move(owner);
    // An arbitrary non-zero value, checked at the end to show that the filter carries a session's
    // details over and not just its name.
    h.IdleSeconds = 7;
    return h;
  };
  // One session for each outcome: held by the viewer, without an owner, held by someone else, on
  // another device's address, and one whose name belongs to no device.
  const std::vector<termproto::HostWebtermSession> all{
      s("web-vip010168000002", "wt_accta"), s("web-vip010168000002x2", ""), s("web-vip010168000002x3", "wt_other"),
      s("web-vip010168000009", "wt_accta"), s("web-general", "wt_accta")};
  // The map iterates in key order, so the expected lists are sorted by name whatever the order of
  // the input.
  auto keys = [](const std::map<std::string, termproto::Session>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  // Without requireOwner the session that has no owner is kept beside the viewer's own; "x3" has a
  // different owner and is dropped either way.
  EXPECT_EQ(keys(filterRemoteSessionsForDevices(all, {d}, "wt_accta", false)),
            (std::vector<std::string>{"web-vip010168000002", "web-vip010168000002x2"}));
  // With requireOwner an empty owner no longer matches, so "x2" goes as well and one session is
  // left.
  auto shared = filterRemoteSessionsForDevices(all, {d}, "wt_accta", true);
  EXPECT_EQ(keys(shared), (std::vector<std::string>{"web-vip010168000002"}));
  EXPECT_EQ(shared.begin()->second.IdleSeconds, 7);
}

// A fixed host set in place of the registry.
class proxyRegistry : public coordsvc::TerminalRegistry {
 public:
  // Replaced as a whole by registerHost and not changed in place. It starts empty, so until then
  // the local daemon is the only terminal host.
  std::shared_ptr<const webterm::HostSet> set = std::make_shared<webterm::HostSet>();
  // Hands out shared ownership, so a caller keeps a consistent set even if the test registers
  // another host meanwhile.
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override { return set; }
};

// Account acct_a owns D (10.168.0.2) and holds terminal.use@self; acct_b
// holds only terminal.config@self. The local daemon is a stand-in on TCP.
class TerminalProxyRoute : public store::testing::DeviceFixture {
 protected:
  // The base fixture must be set up first, because the device and the two grants are written to
  // the store it opens. The registry is made before any build() call, which passes it to the
  // console.
  void SetUp() override {
    DeviceFixture::SetUp();
    create(device("D", "10.168.0.2"));
    ASSERT_TRUE(s_->GrantCapability(ctx_, "acct_a", "terminal.use@self"));
    ASSERT_TRUE(s_->GrantCapability(ctx_, "acct_b", "terminal.config@self"));
    // The console's clock runs skew_ ahead of the wall clock.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h,
                                                  [this] { return base::Time::Now().Add(skew_.load()); });
    registry_ = std::make_shared<proxyRegistry>();
  }
  // Takes things down from the outside in: the open tunnels, then the listener, and last the base
  // fixture with the store the console reads. listener_ is null in tests that call the handler
  // directly.
  void TearDown() override {
    httpd::ReverseProxy::CloseTunnels();
    if (listener_) listener_->Close();
    DeviceFixture::TearDown();
  }
  // Must run before listen() and get(), which use the handler it stores. A second call replaces
  // the console but keeps the store, issuer and registry, so one test can try several upstreams.
  // Without explicit limits the tunnels run with the defaults.
  void build(std::string upstream, terminalTunnelLimits tunnels = {}) {
    srv_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                 .Writable = true, .TerminalUpstream = std::move(upstream),
                                 .TerminalRegistry = registry_, .TerminalTunnels = tunnels});
    h_ = srv_->routes();
  }
  // The console on a loopback listener, for tunnels.
  void listen() {
    // Port 0 lets the system choose a free port, and Addr() gives the chosen one to openTerminal.
    // The handler is copied into the config, so a later build() would not reach a listener that is
    // already open.
    httpd::ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.handler = h_;
    listener_ = *httpd_.Listen(std::move(cfg));
  }
  // Signed by issuer_, so it is checked with the same secret and the same shifted clock the
  // console uses. Two calls for one account give two separate sessions, which the sign-out test
  // depends on.
  std::string session(const std::string& account) { return issueConsoleSession(*issuer_, account, 0)->Token; }
  // A terminal's WebSocket through the console with the session token,
  // its handshake answered.
  struct terminalSocket {
    httpd::testing::Client c;
    // Stays 0 when no response head could be read, which no status check in the tests accepts.
    int status = 0;
    // The daemon echoes a frame sent through the tunnel.
    bool echoes() {
      // The echoed frame is four bytes: a server frame is unmasked, so a payload this short
      // follows a two-byte header. That is why the loop waits for four bytes and the comparison
      // skips two.
      if (!c.Send(httpd::testing::WebSocketClientFrame("hi"))) return false;
      std::string got;
      // The frame may arrive in pieces, so reads are added up. An empty read means the tunnel
      // closed or stayed silent, and counts as no echo.
      for (int i = 0; i < 20 && got.size() < 4; ++i) {
        auto more = c.ReadSome(1000);
        if (more.empty()) return false;
        got += more;
      }
      return got.size() == 4 && got.substr(2) == "hi";
    }
  };
  // Uses expectations and not assertions because a fatal gtest assertion can only stand in a
  // function returning void. Callers therefore check status themselves before they use the socket.
  terminalSocket openTerminal(const std::string& token, std::string_view target) {
    terminalSocket t;
    EXPECT_TRUE(t.c.Connect(listener_->Addr()));
    EXPECT_TRUE(t.c.Send("GET " + std::string(target) +
                         " HTTP/1.1\r\nHost: coord.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Cookie: velta_session=" +
                         token + "\r\n\r\n"));
    // Reads the head alone: after a 101 the connection carries WebSocket frames, which are left
    // for echoes().
    auto head = t.c.Read(/*head=*/true);
    t.status = head ? head->status : 0;
    return t;
  }
  // D's terminal socket, slot 1.
  static constexpr std::string_view kTerminalSocket = "/ui/admin/terminal/d-D/ws?arg=vip010168000002";
  // acct_b may use terminals, and acct_a shares D with it, terminal included.
  void shareDWithB() {
    // Both steps are needed: the capability lets acct_b use terminals at all, since it starts with
    // terminal.config@self only, and the share row opens D to it.
    ASSERT_TRUE(s_->GrantCapability(ctx_, "acct_b", "terminal.use@self"));
    // The row is written as already accepted, which skips the invitation steps. Its id "s1" is the
    // one a test later passes to RevokeShare.
    store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                                "owner_device_id, status, created_at, updated_at, caps) VALUES ('s1', 'acct_a', "
                                "'acct_b', 'D', 'accepted', 't', 't', '[\"share.terminal\"]')");
  }
  // Polls, because the client can see its socket close before the console has written the line.
  // 200 rounds of 10 ms allow about two seconds, and the message must match in full.
  static bool hasLine(testing::LogCapture& log, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& l : base::testing::logMessages(log.lines()))
        if (l == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Host h1 at url with its own secret.
  void registerHost(const std::string& id, const std::string& url) {
    // Works on a copy and publishes it at the end, so a snapshot already handed out never changes.
    // Calling it again with the same id replaces that host and keeps the others.
    auto set = std::make_shared<webterm::HostSet>(*registry_->set);
    // Gateway proxies are kept per host-set generation. Without a new number a host registered
    // again under the same id could still be reached at its old URL.
    set->Gen++;
    set->Hosts[id] = webterm::Host{.Name = id, .URL = url, .Secret = hostSecret_};
    set->Issuers[id] = token::Issuer::NewIssuerWithSecrets({hostSecret_}, 24h);
    registry_->set = set;
  }
  // Issues a fresh session on each call and appends the cookies to the caller's headers, so any
  // header under test travels next to a valid sign-in. The request goes straight into the handler
  // and needs no listener.
  testing::Answer get(const std::string& account, const std::string& target, testing::HeaderList extra = {}) {
    extra.emplace_back("Cookie", "velta_session=" + webui::issueConsoleSession(*issuer_, account, 0)->Token +
                                     "; velta_csrf=" + std::string(64, 'c'));
    return testing::serve(h_, "GET", target, extra);
  }

  // The issuer's clock loads this on each call, possibly on a server thread while the test stores
  // a new value, hence the atomic.
  std::atomic<base::Duration> skew_{base::Duration{}};
  std::shared_ptr<token::Issuer> issuer_;
  std::shared_ptr<proxyRegistry> registry_;
  std::shared_ptr<server> srv_;
  httpd::Handler h_;
  // Differs from the console's own secret, so a test can tell which of the two signed a bearer.
  const std::string hostSecret_ = std::string(40, 's');
  httpd::Server httpd_;
  std::shared_ptr<httpd::Listener> listener_;
};

// Each tunnel lives while a new handshake with its session would pass:
// an ended session, a revoked right and an ended share each close theirs
// at the next sweep, and leave the others open.
TEST_F(TerminalProxyRoute, TunnelsCloseWhenTheirAccessEnds) {
  httpd::testing::Upstream daemon;
  // A short sweep interval lets the background sweep do the closing; this test never calls Sweep()
  // itself.
  build(daemon.Addr(), {.Sweep = 50ms});
  listen();
  shareDWithB();
  // A session that ends in an hour of the console's clock.
  auto hourly = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 1h);
  testing::LogCapture log;
  auto own = openTerminal(session("acct_a"), kTerminalSocket);
  // The hourly issuer shares the console's secret, so the token is accepted now, but it expires
  // after one hour where the others last 24.
  auto ending = openTerminal(issueConsoleSession(*hourly, "acct_a", 0)->Token, kTerminalSocket);
  auto shared = openTerminal(session("acct_b"), kTerminalSocket);
  for (auto* t : {&own, &ending, &shared}) {
    ASSERT_EQ(t->status, 101);
    ASSERT_TRUE(t->echoes());
  }
  // Tunnels are counted for the account that opened them, not for the device's owner: acct_b's
  // tunnel to D does not count towards acct_a.
  EXPECT_EQ(srv_->tunnels->Held("acct_a"), 2u);

  // Moves the console two hours ahead: the one-hour session is over, while the 24-hour sessions
  // have about 22 hours left and must keep working.
  skew_ = 2h;
  EXPECT_TRUE(ending.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: "
                           "session ended"));
  EXPECT_TRUE(own.echoes());
  EXPECT_TRUE(shared.echoes());

  // acct_b still holds terminal.use@self, so only the loss of the share can end this tunnel. The
  // logged reason is "access ended", unlike the expired session above.
  ASSERT_TRUE(s_->RevokeShare(ctx_, "s1", "acct_a"));
  EXPECT_TRUE(shared.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_b\" path=/ui/admin/terminal/d-D/ws: "
                           "access ended"));
  EXPECT_TRUE(own.echoes());

  ASSERT_TRUE(s_->RevokeCapability(ctx_, "acct_a", "terminal.use@self"));
  EXPECT_TRUE(own.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: "
                           "access ended"));
  // The place is given back on the console's side, which may come after the client has seen the
  // close, so the count is polled for up to 30 seconds before it is checked.
  for (int i = 0; i < 3000 && srv_->tunnels->Held("acct_a") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv_->tunnels->Held("acct_a"), 0u);
}

// A sign-out closes the terminals its session opened at once, and only
// those: another session of the same account and another account's stay,
// at the sweep too. A password change, which ends every session of the
// account, closes the rest of that account's at the next sweep.
TEST_F(TerminalProxyRoute, SignOutClosesItsSessionsTunnelsAtOnce) {
  httpd::testing::Upstream daemon;
  // With an hour between sweeps no background sweep can interfere: whatever closes right after the
  // sign-out was closed by the sign-out itself.
  build(daemon.Addr(), {.Sweep = 1h});
  listen();
  shareDWithB();
  // Two sessions of one account, so that closing by session can be told from closing by account.
  const std::string leaving = session("acct_a"), staying = session("acct_a");
  testing::LogCapture log;
  auto first = openTerminal(leaving, kTerminalSocket), second = openTerminal(leaving, kTerminalSocket);
  auto other = openTerminal(staying, kTerminalSocket), theirs = openTerminal(session("acct_b"), kTerminalSocket);
  for (auto* t : {&first, &second, &other, &theirs}) {
    ASSERT_EQ(t->status, 101);
    ASSERT_TRUE(t->echoes());
  }

  // Signing out needs the CSRF token that belongs to the session. The request enters the handler
  // directly, while the tunnels came in over the listener; both reach the same console and so the
  // same set of tunnels.
  auto out = testing::serve(h_, "POST", "/ui/logout",
                            {{"Cookie", "velta_session=" + leaving}, {"X-CSRF-Token", csrfTokenOf(leaving)}});
  ASSERT_EQ(out.status, 302) << out.body;
  EXPECT_TRUE(first.c.WaitClosed(5000));
  EXPECT_TRUE(second.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: "
                           "signed out"));
  // Run by hand to show that the remaining tunnels pass a full recheck, and were not merely left
  // alone because no sweep had happened yet.
  srv_->tunnels->Sweep();
  EXPECT_TRUE(other.echoes());
  EXPECT_TRUE(theirs.echoes());
  // acct_a had three tunnels open and the sign-out closed two.
  EXPECT_EQ(srv_->tunnels->Held("acct_a"), 1u);

  // The change ends the sessions and leaves the capability in place, so the sweep must report
  // "session ended" and not "access ended". acct_b's session is unaffected.
  ASSERT_TRUE(s_->UpdateAccountPassword(ctx_, "acct_a", "new hash"));
  srv_->tunnels->Sweep();
  EXPECT_TRUE(other.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: "
                           "session ended"));
  EXPECT_TRUE(theirs.echoes());
}

TEST_F(TerminalProxyRoute, IdleTunnelsCloseAndAnAccountHoldsAtMostItsCap) {
  httpd::testing::Upstream daemon;
  // An idle limit far above the 50 ms between the echoes that keep the
  // first tunnel in use, however late a busy machine runs them.
  build(daemon.Addr(), {.Idle = 1s, .PerAccount = 2, .Sweep = 50ms});
  listen();
  testing::LogCapture log;
  const std::string token = session("acct_a");
  auto first = openTerminal(token, kTerminalSocket);
  auto second = openTerminal(token, kTerminalSocket);
  ASSERT_EQ(first.status, 101);
  ASSERT_EQ(second.status, 101);
  // Refused with 429 because the account already holds its two places.
  auto third = openTerminal(token, kTerminalSocket);
  EXPECT_EQ(third.status, 429);
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel refused for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: 2 "
                           "open, at most 2"));
  EXPECT_EQ(daemon.Requests().size(), 2u);  // the refused one never went upstream

  // A tunnel in use stays; the one left alone closes once idle, and frees
  // its place.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Three seconds is three times the idle limit, so the first tunnel outlives it only because each
  // echo counts as traffic. The second is silent all this time and passes the limit after about
  // one second.
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(first.echoes());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(second.c.WaitClosed(5000));
  EXPECT_TRUE(hasLine(log, "webui: terminal tunnel closed for account \"acct_a\" path=/ui/admin/terminal/d-D/ws: "
                           "no traffic for 1s"));
  // The first tunnel still holds one of the two places, so this one fits only if the idle close
  // really gave the other back.
  auto again = openTerminal(token, kTerminalSocket);
  EXPECT_EQ(again.status, 101);
}

TEST_F(TerminalProxyRoute, RewritesTheArgumentAndStripsTheBrowsersHeaders) {
  httpd::testing::Upstream daemon;
  build(daemon.Addr());
  // The three extra headers are ones a browser must not be able to pass on: credentials, an
  // account claim and a forwarded address.
  auto a = get("acct_a", "/ui/admin/terminal/d-D/x/y?arg=vip010168000002x2&arg=ls%20-la",
               {{"Authorization", "Basic eA=="}, {"X-Velta-Account", "acct_b"}, {"X-Forwarded-For", "1.2.3.4"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("X-Frame-Options"), "DENY");
  auto seen = daemon.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The device segment "d-D" is gone from the path, and the signed-in account is put in front as
  // the first argument. The slot and the preset follow in their original order and encoding.
  EXPECT_EQ(seen[0].target, "/ui/admin/terminal/x/y?arg=acct_a&arg=vip010168000002x2&arg=ls%20-la");
  for (const char* gone : {"Cookie", "Authorization", "X-Velta-Account", "X-Forwarded-For"})
    EXPECT_TRUE(seen[0].values(gone).empty()) << gone;

  // The daemon's own assets and socket carry no argument: passed unchanged.
  ASSERT_EQ(get("acct_a", "/ui/admin/terminal/token").status, 200);
  EXPECT_EQ(daemon.Requests().back().target, "/ui/admin/terminal/token");
}

// The daemon reads the query the console checked, encoded anew: a key
// that only decodes to "arg" cannot slip an unchecked first argument past.
TEST_F(TerminalProxyRoute, ForwardsTheQueryItChecked) {
  httpd::testing::Upstream daemon;
  build(daemon.Addr());
  // Gives acct_b a device whose slot is vip010168000003, so the cases can name a slot that exists
  // but is not acct_a's.
  store::testing::Script(*s_, "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                              "VALUES ('E', 'acct_b', 'e', 'linux', 'pk-e', '10.168.0.3', 't')");
  struct Case {
    std::string query, forwarded;
  };
  // "%72" is "r" and "%61" is "a", so both odd keys decode to "arg" and are forwarded under that
  // plain name. In the last row the arguments move ahead of the other keys, the "+" in "a+b"
  // becomes "%20", and "%2B" stays escaped because it is a literal plus sign.
  for (const auto& c : std::vector<Case>{
           // The encoded key is the first "arg" that was checked; the
           // other account's slot goes on only as the preset it passed as.
           {"a%72g=vip010168000002&arg=vip010168000003",
            "arg=acct_a&arg=vip010168000002&arg=vip010168000003"},
           {"%61rg=vip010168000002", "arg=acct_a&arg=vip010168000002"},
           {"titleFixed=a+b&arg=vip010168000002&arg=ls%20-la%2B1",
            "arg=acct_a&arg=vip010168000002&arg=ls%20-la%2B1&titleFixed=a%20b"},
       }) {
    auto a = get("acct_a", "/ui/admin/terminal/d-D/?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(daemon.Requests().back().target, "/ui/admin/terminal/?" + c.forwarded) << c.query;
  }
  // The other account's slot as the first argument, however spelled, is
  // refused.
  EXPECT_EQ(get("acct_a", "/ui/admin/terminal/d-D/?a%72g=vip010168000003&arg=vip010168000002").status, 403);
}

TEST_F(TerminalProxyRoute, DropsHostCookiesThatWouldReachTheConsole) {
  httpd::testing::Upstream daemon;
  // Six cookies, of which two may pass: "keep" names a Path below the terminal prefix, and "deep"
  // gets one by default from the request path. The others fail by their name, a Path that is too
  // wide or a Domain.
  daemon.AnswerWith({"Set-Cookie: velta_session=forged; Path=/", "Set-Cookie: keep=1; Path=/ui/admin/terminal/",
                     "Set-Cookie: deep=1", "Set-Cookie: wide=1; Path=/",
                     "Set-Cookie: dom=1; Path=/ui/admin/terminal/; Domain=coord.test",
                     "Set-Cookie: velta_csrf=forged; Path=/ui/admin/terminal/d-D/"});
  build(daemon.Addr());
  auto a = get("acct_a", "/ui/admin/terminal/d-D/?arg=vip010168000002");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Values("Set-Cookie"), (std::vector<std::string>{"keep=1; Path=/ui/admin/terminal/", "deep=1"}));
  // Without a device segment the default path is "/ui/admin/terminal".
  a = get("acct_a", "/ui/admin/terminal/token");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Values("Set-Cookie"), (std::vector<std::string>{"keep=1; Path=/ui/admin/terminal/"}));
}

TEST_F(TerminalProxyRoute, RefusalsReachNothingUpstream) {
  httpd::testing::Upstream daemon;
  build(daemon.Addr());
  // The device has to exist, so that the rows for "d-E" and its slot are refused because of the
  // owner and not because nothing was found.
  store::testing::Script(*s_, "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                              "VALUES ('E', 'acct_b', 'e', 'linux', 'pk-e', '10.168.0.3', 't')");
  struct Case {
    std::string who, target;
  };
  // Covers the refusals in turn: a missing right, a query that does not parse, a preset that is
  // too long or holds a line break, an escaping path, and a device or slot the account may not
  // use.
  for (const auto& c : std::vector<Case>{
           {"acct_b", "/ui/admin/terminal/d-D/"},                           // only terminal.config@self
           {"acct_a", "/ui/admin/terminal/d-D/?arg=%zz"},
           {"acct_a", "/ui/admin/terminal/?x=1;y=2"},                       // without a device too
           {"acct_a", "/ui/admin/terminal/d-D/?arg=vip010168000002&arg=" + std::string(257, 'a')},
           {"acct_a", "/ui/admin/terminal/d-D/?arg=vip010168000002&arg=a%0Ab"},
           {"acct_a", "/ui/admin/terminal/d-D/..%2F..%2Fapi%2Fsessions"},
           {"acct_a", "/ui/admin/terminal/d-E/"},                           // another account's device
           {"acct_a", "/ui/admin/terminal/d-nope/"},
           {"acct_a", "/ui/admin/terminal/?arg=vip010168000003"},           // another account's argument
       }) {
    auto a = get(c.who, c.target);
    EXPECT_EQ(a.status, 403) << c.target;
    // Each reason gives the same answer, so an unknown device such as "d-nope" cannot be told from
    // another account's "d-E".
    EXPECT_EQ(a.body, "forbidden\n") << c.target;
  }
  EXPECT_TRUE(daemon.Requests().empty());
  // A preset of exactly 256 bytes passes.
  EXPECT_EQ(get("acct_a", "/ui/admin/terminal/d-D/?arg=vip010168000002&arg=" + std::string(256, 'a')).status, 200);
}

TEST_F(TerminalProxyRoute, LocalDaemonDown) {
  {
    // The inner block keeps the refusing port reserved while the request runs and releases it
    // before the socket case begins.
    httpd::testing::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    build(refusing.addr());
    auto a = get("acct_a", "/ui/admin/terminal/d-D/");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, "终端服务未就绪:本机 ttyd 未监听(ttyd 未运行?)\n");
  }

  // The socket name lies in the fixture's directory and is never created, so the dial fails with
  // ENOENT and the text speaks of a missing file, not of a stale socket.
  build("unix:" + dir_.File("no-such.sock"));
  auto a = get("acct_a", "/ui/admin/terminal/d-D/");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body,
            "终端服务未就绪:本机 ttyd 未运行或 socket 不存在(socket 文件不存在:ttyd 未起,或 ttyd unit 与 "
            "--terminal-upstream 指的路径不同)\n");
}

TEST_F(TerminalProxyRoute, BoundDeviceGoesToItsGatewayHostWithOneBearer) {
  httpd::testing::Upstream daemon, gateway;
  // The path and query in the URL are there to be ignored: the target checked below holds neither
  // of them.
  registerHost("h1", "http://" + gateway.Addr() + "/ignored/path?x=1");
  build(daemon.Addr());
  ASSERT_TRUE(s_->SetDeviceTerminalHost(ctx_, "D", "acct_a", "h1"));
  // Sends an Authorization header of its own to show that the proxy replaces it. Exactly one value
  // may arrive, and it is the one the console signed.
  auto a = get("acct_a", "/ui/admin/terminal/d-D/?arg=vip010168000002", {{"Authorization", "Bearer forged"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(daemon.Requests().empty());
  auto seen = gateway.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ui/admin/terminal/?arg=acct_a&arg=vip010168000002");
  auto auth = seen[0].values("Authorization");
  ASSERT_EQ(auth.size(), 1u);
  ASSERT_TRUE(auth[0].starts_with("Bearer "));
  auto hostIssuer = token::Issuer::NewIssuerWithSecrets({hostSecret_}, 24h);
  // Seven is the length of "Bearer ". The token verifies with the host's own secret and for the id
  // "h1", so one host's bearer is not accepted by a host with another secret.
  EXPECT_TRUE(hostIssuer->VerifyTermgwInternal(auth[0].substr(7), "h1").has_value());
  EXPECT_FALSE(issuer_->VerifyTermgwInternal(auth[0].substr(7), "h1").has_value());  // not the console's secret

  // A host whose URL is the local daemon is served locally, without a bearer.
  registerHost("h1", "http://" + daemon.Addr() + "/");
  ASSERT_EQ(get("acct_a", "/ui/admin/terminal/d-D/").status, 200);
  ASSERT_EQ(daemon.Requests().size(), 1u);
  EXPECT_TRUE(daemon.Requests()[0].values("Authorization").empty());

  // A binding to a host no longer registered: local.
  ASSERT_TRUE(s_->SetDeviceTerminalHost(ctx_, "D", "acct_a", "h9"));
  ASSERT_EQ(get("acct_a", "/ui/admin/terminal/d-D/").status, 200);
  EXPECT_EQ(daemon.Requests().size(), 2u);
}

TEST_F(TerminalProxyRoute, GatewayHostDown) {
  httpd::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  httpd::testing::Upstream daemon;
  registerHost("h1", "http://" + refusing.addr());
  build(daemon.Addr());
  ASSERT_TRUE(s_->SetDeviceTerminalHost(ctx_, "D", "acct_a", "h1"));
  // The local daemon is running, yet the answer is 502: falling back is for a host that cannot be
  // resolved, not for a registered host that refuses the connection. The text is the gateway's,
  // not the one for the local daemon.
  auto a = get("acct_a", "/ui/admin/terminal/d-D/");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "无法连接终端宿主:连接被拒(宿主上 termgw 未监听)\n");
}

// What a request sent is logged as quoted text: a path with an encoded line
// break stays one log line and cannot pass for a line of its own.
TEST_F(TerminalProxyRoute, AFailedRequestsPathIsLoggedQuotedOnOneLine) {
  httpd::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  httpd::testing::Upstream daemon;
  registerHost("h1", "http://" + refusing.addr());
  build(daemon.Addr());
  ASSERT_TRUE(s_->SetDeviceTerminalHost(ctx_, "D", "acct_a", "h1"));
  testing::LogCapture log;
  auto a = get("acct_a", "/ui/admin/terminal/d-D/x%0a2026/01/01%2000:00:00%20admin:%20owner@x.test%20FORGED-LINE"
                         "?arg=vip010168000002");
  EXPECT_EQ(a.status, 502);
  std::string all;
  // The captured entries are joined and split again at real line breaks. An unescaped break inside
  // one entry would therefore show up as a line of its own.
  for (const auto& l : log.lines()) all += l;
  std::vector<std::string> forged;
  for (std::size_t at = 0; at < all.size();) {
    // Without a further line break nl is npos, and substr cuts the oversized length down to the
    // end of the text.
    auto nl = all.find('\n', at);
    std::string line = all.substr(at, nl - at);
    if (line.find("FORGED-LINE") != std::string::npos) forged.push_back(line);
    at = nl == std::string::npos ? all.size() : nl + 1;
  }
  ASSERT_EQ(forged.size(), 1u) << all;
  // In the raw string the "\n" is a backslash and an "n", which is how the decoded "%0a" must
  // appear inside the quotes. The prefix with host=h1 proves that the sender's text stayed within
  // the proxy's own log line.
  EXPECT_NE(forged[0].find(R"(webui: terminal proxy error host=h1 path="/ui/admin/terminal/d-D/x\n2026/01/01 00:00:00 )"
                           R"(admin: owner@x.test FORGED-LINE": )"),
            std::string::npos)
      << forged[0];
}

TEST_F(TerminalProxyRoute, GatewayWrappers) {
  // No daemon has to run at this address: the calls below ask about "coord", for which there is no
  // issuer, and "h7", which is not registered.
  build("127.0.0.1:7681");
  httpd::Request r = *httpd::Request::Make("GET", "/");
  // "coord" is part of the host set but has no issuer, so its error differs from the one for an
  // unknown id.
  auto coord = termgwTarget(*srv_, r, "coord");
  ASSERT_FALSE(coord);
  EXPECT_EQ(coord.error().Text(), "termgw: no issuer for host \"coord\"");
  auto missing = termgwTarget(*srv_, r, "h7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "termgw: host \"h7\" not registered");
  remoteSessionsCache cache;
  // The failure is stored like a result. The reference stays valid while the cache grows, because
  // a std::map does not move its elements.
  const auto& f = termgwSessionsCached(*srv_, r, cache, "h7");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(&termgwSessionsCached(*srv_, r, cache, "h7"), &f);  // asked once per build
  // The registry's set is empty here, so the local host must have been added by termgwSet. It gets
  // a name but no issuer, in line with the local daemon never being sent a bearer.
  auto set = termgwSet(*srv_, r);
  EXPECT_EQ(set.Hosts.at("coord").Name, "本机(当前 coord)");
  EXPECT_FALSE(set.Issuers.contains("coord"));
}

}  // namespace
}  // namespace webui
