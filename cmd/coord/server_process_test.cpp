// The real coord executable started on free loopback ports: init-db, a
// primary and a standby on the same file, the refusals of start-up,
// SIGHUP and SIGTERM.
#include <grp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "cmd/coord/tls_process_test.h"
#include "internal/crypto/sha256.h"
#include "internal/store/sqlite.h"
#include "internal/webui/shares/gwauth.h"

namespace coordcmd {
namespace {

using namespace process;

TEST_F(ServerProcess, PrimaryServesAndStopsCleanlyOnSIGTERM) {
  ASSERT_EQ(runInitDB(path("t.db")), 0) << slurp(path("init.err"));
  EXPECT_NE(slurp(path("init.err")).find("init-db: created " + path("t.db")), std::string::npos);

  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  std::string log = c.Stderr();
  for (const std::string& line : {"coord role: primary writable=true replication-lock=false (marker=" +
                                      path("primary.txt") + ")",
                                  std::string("coord: access token TTL = 24h0m0s"),
                                  "metrics: serving on " + p.metrics, "coord admin listening on " + p.admin,
                                  "coord gateway-auth listening on " + p.gw}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The agent API serves the plain listener: a peer-list poll without
  // credentials is refused by its gate with the API's JSON error.
  auto peers = request(p.plain, "GET", "/v1/peers");
  EXPECT_EQ(peers.status, 401) << peers.body;
  EXPECT_EQ(peers.body.rfind(R"({"code":")", 0), 0u) << peers.body;
  EXPECT_NE(peers.body.find(R"("message":")"), std::string::npos) << peers.body;
  // The first sign-up on an empty database creates the owner account.
  auto signup = request(p.plain, "POST", "/v1/auth/register",
                        R"({"email":"owner@example.com","password":"correct-horse-battery"})");
  EXPECT_EQ(signup.status, 201) << signup.body;
  // The admin listener answers its health route on loopback.
  auto health = request(p.admin, "GET", "/admin/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body, "{\"role\":\"primary\",\"version\":\"v3.17.0\",\"writable\":true,\"writes_failing\":false}\n");
  auto m = request(p.metrics, "GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("process_start_time_seconds"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("\nvpn_coord_store_writes_failing 0\n"), std::string::npos) << m.body;
  // The API's request metrics counted the refused poll.
  EXPECT_NE(m.body.find("vpn_coord_http_requests_total{"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("status=\"401\""), std::string::npos) << m.body;
  // The store counters pass runs at once on a primary.
  EXPECT_NE(m.body.find("vpn_coord_devices_total"), std::string::npos) << m.body;

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  log = c.Stderr();
  auto sig = log.find("shutdown signal received\n");
  auto clean = log.find("coord stopped cleanly\n");
  ASSERT_NE(sig, std::string::npos) << log;
  ASSERT_NE(clean, std::string::npos) << log;
  EXPECT_LT(sig, clean);
}

// The ten device-keyed device-terminal tables, one row each for devices D
// and D2: deleting D through the admin API clears D's rows and keeps D2's;
// a clean-up statement that fails rolls the deletion back.
TEST_F(ServerProcess, DeviceDeletionClearsItsDeviceTerminalRows) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  const Ports& p = o.ports;
  Coord& c = *o.coord;
  const std::string& auth = o.auth;

  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto sql = [&](const std::string& text) {
    auto r = (*db)->ExecScript(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Text();
  };
  auto count = [&](const std::string& table, const std::string& device) -> std::int64_t {
    auto row = (*db)->QueryRow("SELECT COUNT(*) FROM " + table + " WHERE device_id = ?", device);
    return row ? row->Int(0) : -1;
  };
  sql("PRAGMA busy_timeout = 5000");
  // init-db built the whole schema, the terminal tables included.
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM schema_migrations")->Int(0), 87);
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                            "('devterm_ticket_keys_one_active', 'devterm_relays_one_default', "
                            "'idx_termgw_hosts_edge_label', 'idx_dsg_until')")
                ->Int(0),
            4);
  std::string rows =
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
      "SELECT 'dev_d', id, 'h', 'linux', 'k1', '10.168.0.201', '2026-01-01T00:00:00Z' FROM accounts;"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
      "SELECT 'dev_d2', id, 'h', 'linux', 'k2', '10.168.0.202', '2026-01-01T00:00:00Z' FROM accounts;";
  for (const std::string d : {"dev_d", "dev_d2"}) {
    rows += "INSERT INTO devterm_relay_choice VALUES ('" + d + "', 'v', 'r1', 't');"
            "INSERT INTO devterm_relay_leases VALUES ('" + d + "', 'v', 'r1', 't');"
            "INSERT INTO devterm_device_settings (device_id, updated_at) VALUES ('" + d + "', 't');"
            "INSERT INTO devterm_status VALUES ('" + d + "', 't', 'h', '{}');"
            "INSERT INTO devterm_peer_plan VALUES ('" + d + "', 1, 'o', '[]', '[]', 't', 'h');"
            "INSERT INTO devterm_relay_hosts (device_id, created_at, updated_at) VALUES ('" + d + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
            "INSERT INTO devterm_slot_remarks VALUES ('" + d + "', 'v', 1, 'x', 't', 'v');"
            "INSERT INTO termgw_host_adopt (device_id, created_at, updated_at) VALUES ('" + d + "', 't', 't');"
            "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
            "since_unix, updated_at) VALUES ('s-" + d + "', '" + d + "', 'g', 'u', 1, 1, 't');"
            "INSERT INTO devterm_slot_relays VALUES ('" + d + "', 'v', 1, 'sid', 'r1', 't');";
  }
  sql(rows);
  const std::vector<std::string> tables = {
      "devterm_relay_choice", "devterm_relay_leases", "devterm_device_settings", "devterm_status",
      "devterm_peer_plan",    "devterm_relay_hosts",  "devterm_slot_remarks",    "termgw_host_adopt",
      "devterm_share_grants", "devterm_slot_relays"};

  auto del = request(p.plain, "DELETE", "/admin/devices/dev_d", "", auth);
  ASSERT_EQ(del.status, 204) << del.body;
  for (const auto& t : tables) {
    EXPECT_EQ(count(t, "dev_d"), 0) << t;
    EXPECT_EQ(count(t, "dev_d2"), 1) << t;
  }

  sql("CREATE TRIGGER refuse BEFORE DELETE ON termgw_host_adopt BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = request(p.plain, "DELETE", "/admin/devices/dev_d2", "", auth);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("delete termgw_host_adopt rows for device: refused"), std::string::npos)
      << refused.body;
  auto live = (*db)->QueryRow("SELECT COUNT(*) FROM devices WHERE id = 'dev_d2'");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->Int(0), 1);
  for (const auto& t : tables) EXPECT_EQ(count(t, "dev_d2"), 1) << t;

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

TEST_F(ServerProcess, EnrolmentRefusesATerminalRelaysPublicKey) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  const Ports& p = o.ports;
  Coord& c = *o.coord;
  const std::string& auth = o.auth;

  const std::string relayKey = "cmVsYXkta2V5LXJlbGF5LWtleS1yZWxheS1rZXktMDA=";
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                "INSERT INTO devterm_relays (relay_id, name, entry_origin, state, wg_public_key, "
                                "virtual_ip, created_at, updated_at) VALUES ('r1', 'R', 'https://r1.example', "
                                "'active', '" + relayKey + "', '10.168.0.250', 't', 't')"));
  auto devices = [&] { return (*db)->QueryRow("SELECT COUNT(*) FROM devices")->Int(0); };
  const auto before = devices();

  auto r = request(p.plain, "POST", "/v1/devices",
                   R"({"publicKey":")" + relayKey + R"(","hostname":"h","os":"linux"})", auth);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(r.body.find(R"({"code":"duplicate","message":"public key belongs to a terminal relay"})"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(devices(), before);

  // Another key enrols.
  auto ok = request(p.plain, "POST", "/v1/devices",
                    R"({"publicKey":"ZGV2aWNlLWtleS1kZXZpY2Uta2V5LWRldmljZS1rZXk=","hostname":"h","os":"linux"})",
                    auth);
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(devices(), before + 1);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

// A peer-list poll parked on the server: written at once, read to the end
// of the connection later.
class ParkedPoll {
 public:
  ParkedPoll(const std::string& addr, const std::string& token) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // A "since" far above the account's version: the poll waits.
    std::string req = "GET /v1/peers?since=1000000 HTTP/1.1\r\nHost: " + addr + "\r\nAuthorization: Bearer " + token +
                      "\r\n\r\n";
    sent_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~ParkedPoll() { ::close(fd_); }
  bool Sent() const { return sent_; }
  // Everything the server sent until it closed the connection; nullopt when
  // it did not close it in time.
  std::optional<std::string> ReadToEnd() {
    std::string raw;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return raw;
      if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(raw) : std::nullopt;
      raw.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

TEST_F(ServerProcess, ParkedPollsAndTheJournalChildEndWithTheShutdown) {
  // A journal-usage child that would run for ten minutes, and a few
  // hundred parked polls: SIGTERM ends the process with status 0 within
  // the shutdown budget, each poll is answered whole or closed with
  // nothing sent, and the child is gone.
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  fs::create_directories(path("bin"));
  std::ofstream(path("bin/journalctl")) << "#!/bin/sh\necho $$ > " << path("journalctl.pid") << "\nexec sleep 600\n";
  fs::permissions(path("bin/journalctl"), fs::perms::owner_all);
  Ports p;
  auto e = env(p, path("t.db"));
  e["PATH"] = path("bin") + ":/usr/bin:/bin";
  Coord c(flags(p, "primary.txt"), e, path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  auto signup = request(p.plain, "POST", "/v1/auth/register",
                        R"({"email":"owner@example.com","password":"correct-horse-battery"})");
  ASSERT_EQ(signup.status, 201) << signup.body;
  auto at = signup.body.find(R"("token":")");
  ASSERT_NE(at, std::string::npos) << signup.body;
  at += 9;
  std::string token = signup.body.substr(at, signup.body.find('"', at) - at);

  constexpr int kPolls = 300;
  std::vector<std::unique_ptr<ParkedPoll>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<ParkedPoll>(p.plain, token));
    ASSERT_TRUE(polls.back()->Sent()) << i;
  }
  const std::string parked = "vpn_coord_listpeers_inflight " + std::to_string(kPolls) + "\n";
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (request(p.metrics, "GET", "/metrics").body.find(parked) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the polls did not park";
    std::this_thread::sleep_for(50ms);
  }
  until = std::chrono::steady_clock::now() + kPatience;
  while (slurp(path("journalctl.pid")).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the journal child did not start";
    std::this_thread::sleep_for(20ms);
  }
  const pid_t child = std::stoi(slurp(path("journalctl.pid")));

  c.Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  int answered = 0;
  for (auto& poll : polls) {
    auto raw = poll->ReadToEnd();
    ASSERT_TRUE(raw) << "a poll was neither answered nor closed";
    if (raw->empty()) continue;  // closed between two messages
    EXPECT_EQ(raw->rfind("HTTP/1.1 200 ", 0), 0u) << *raw;
    auto body = raw->find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << *raw;
    EXPECT_EQ(raw->back(), '\n') << "an answer cut short: " << *raw;
    EXPECT_NE(raw->find(R"("version":")", body), std::string::npos) << *raw;
    ++answered;
  }
  EXPECT_GT(answered, 0);
  int status = c.Wait();
  auto took = std::chrono::steady_clock::now() - signalled;
  if (status != 0) ::kill(child, SIGKILL);
  ASSERT_EQ(status, 0) << c.Stderr();
  // The 10 s budget, and a few seconds for the process to end after it.
  EXPECT_LT(took, 15s);
  EXPECT_NE(c.Stderr().find("coord stopped cleanly\n"), std::string::npos) << c.Stderr();
  EXPECT_EQ(::kill(child, 0), -1) << "the journal child outlived the server";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ServerProcess, RefusedAuthKeyEnrolmentsAreCountedByReason) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  // A malformed key and a well-formed key that was never minted: both are
  // refused by the registration service, which reports them to the
  // process's registration observer.
  const std::string device = R"("publicKey":")" + wgKey("pk") + R"(","hostname":"h1","os":"linux")";
  auto bad = request(p.plain, "POST", "/v1/auth/register-device-with-key",
                     R"({"authKey":"not-a-key",)" + device + "}");
  EXPECT_EQ(bad.status, 400) << bad.body;
  auto unknown = request(p.plain, "POST", "/v1/auth/register-device-with-key",
                         R"({"authKey":"vpnkey-ABCDEFGHJKLM-)" + std::string(43, 's') + "\"," + device + "}");
  EXPECT_EQ(unknown.status, 401) << unknown.body;
  auto m = request(p.metrics, "GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  for (const char* line : {"vpn_coord_authkey_redemptions_total{result=\"bad_key_format\"} 1\n",
                           "vpn_coord_authkey_redemptions_total{result=\"invalid_key\"} 1\n"}) {
    EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
  }
}

TEST_F(ServerProcess, StartUpRefusals) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  std::ofstream(path("empty.db")).flush();
  struct Case {
    std::string name;
    std::string db;
    std::vector<std::string> extra;  // appended flags
    std::string role = "primary.txt";
    std::string want;
  };
  Ports p;
  for (const auto& c : std::vector<Case>{
           {"missing database", path("nope.db"), {}, "primary.txt",
            "全新部署请先跑 `coord init-db --db " + path("nope.db") + "`"},
           {"empty database", path("empty.db"), {}, "primary.txt", "是 0 字节"},
           {"admin on every interface", path("t.db"), {"--admin-addr", ":0"}, "primary.txt",
            "coord: --admin-addr \":0\": the admin listener serves unauthenticated routes and must listen on a "
            "loopback address"},
           {"admin on a public name", path("t.db"), {"--admin-addr", "0.0.0.0:0"}, "primary.txt", "--admin-addr"},
           {"role file missing", path("t.db"), {}, "absent.txt", "refusing to start; set --role-file"},
           {"only one CA file", path("t.db"), {"--ca-cert", path("ca.pem")}, "primary.txt",
            "coord: --ca-cert and --ca-key must be provided together\n"},
           {"unreadable CA files", path("t.db"), {"--ca-cert", path("ca.pem"), "--ca-key", path("ca.key")},
            "primary.txt", "coord: read --ca-cert: open " + path("ca.pem") + ": no such file or directory\n"},
           {"app gateway without the server overlay address", path("t.db"), {"--gw-proxy-secret", "s3cret-value-0123"},
            "primary.txt", "coord: --server-vip is required when the App Gateway is enabled"},
           // The proxy secret and the forward-auth address go into every
           // route as one word each; the secret is never printed.
           {"app gateway secret with a space", path("t.db"),
            {"--gw-proxy-secret", "s3cret value-0123", "--server-vip", "10.168.0.1"}, "primary.txt",
            "coord: --gw-proxy-secret must be one word of printable ASCII without white space, '\"', '`', braces, "
            "'#' or '\\' (it is written into the App Gateway's route file as it stands)\n"},
           {"app gateway secret that closes the block", path("t.db"),
            {"--gw-proxy-secret", "s3cret\n}\nevil.example {", "--server-vip", "10.168.0.1"}, "primary.txt",
            "coord: --gw-proxy-secret must be one word"},
           {"app gateway secret with a placeholder", path("t.db"),
            {"--gw-proxy-secret", "s3cret{env.COORD_SECRET}", "--server-vip", "10.168.0.1"}, "primary.txt",
            "coord: --gw-proxy-secret must be one word"},
           {"app gateway forward-auth address with a brace", path("t.db"),
            {"--gw-proxy-secret", "s3cret-value-0123", "--server-vip", "10.168.0.1", "--gw-auth-addr", "127.0.0.1:1 {"},
            "primary.txt", "coord: --gw-auth-addr \"127.0.0.1:1 {\" must be one word of printable ASCII"},
           {"relay metrics that are not strings", path("t.db"), {}, "primary.txt",
            "coord: parse COORD_RELAY_METRICS: "},
           {"app gateway without its root domain", path("t.db"),
            {"--gw-proxy-secret", "s3cret-value-0123", "--server-vip", "10.168.0.1"}, "primary.txt",
            "coord: the App Gateway (--gw-proxy-secret + --gw-auth-addr) needs its root domain: "
            "COORD_GW_ROOT_DOMAIN is not set\n"},
           {"app gateway with a malformed root domain", path("t.db"),
            {"--gw-proxy-secret", "s3cret-value-0123", "--server-vip", "10.168.0.1"}, "primary.txt",
            "needs its root domain: COORD_GW_ROOT_DOMAIN=\"gw.example.test {\" is not a lower-case domain name"},
       }) {
    auto args = flags(p, c.role);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto e = env(p, c.db);
    if (c.name.starts_with("relay metrics")) e["COORD_RELAY_METRICS"] = R"({"ams":9100})";
    if (c.name.ends_with("malformed root domain")) e["COORD_GW_ROOT_DOMAIN"] = "gw.example.test {";
    Coord coord(args, e, path("refusal.err"));
    EXPECT_EQ(coord.Wait(), 1) << c.name << "\n" << coord.Stderr();
    EXPECT_NE(coord.Stderr().find(c.want), std::string::npos) << c.name << "\n" << coord.Stderr();
    EXPECT_EQ(coord.Stderr().find("listening on " + p.plain), std::string::npos) << c.name;
    EXPECT_EQ(coord.Stderr().find("s3cret"), std::string::npos) << c.name << "\n" << coord.Stderr();
  }
}

TEST_F(ServerProcess, TLSWithoutCAFailsAfterThePlainListenerStarted) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--tls-addr", freeAddr()});
  Coord c(args, env(p, path("t.db")), path("tls.err"));
  EXPECT_EQ(c.Wait(), 1);
  std::string log = c.Stderr();
  auto plain = log.find("coord v3.17.0 listening on " + p.plain);
  auto fatal = log.find("coord: --tls-addr requires --ca-cert/--ca-key\n");
  ASSERT_NE(plain, std::string::npos) << log;
  ASSERT_NE(fatal, std::string::npos) << log;
  EXPECT_LT(plain, fatal);
}

TEST_F(ServerProcess, TLSListenerServesACertificateMintedFromTheCA) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  NEEDS_BOOTSTRAP_TOOL(makeTestCA(path("ca.key"), path("ca.pem")), "the openssl command line tool failed");
  Ports p;
  std::string tlsAddr = freeAddr();
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--tls-addr", tlsAddr, "--ca-cert", path("ca.pem"), "--ca-key", path("ca.key"),
                           "--tls-host", "coord.example"});
  Coord c(args, env(p, path("t.db")), path("tls.err"));
  ASSERT_TRUE(c.WaitFor("coord listening (mTLS) on " + tlsAddr)) << c.Stderr();
  std::string log = c.Stderr();
  for (const std::string& line :
       {"coord: loaded mTLS CA from " + path("ca.pem"),
        std::string("coord: minted server cert from CA (loopback + \"coord.example\"); hot renewal armed at 2/3 "
                    "validity"),
        "coord: web console mounted on HTTPS listener " + tlsAddr + " (path /ui)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A client without a certificate completes the handshake and is answered.
  EXPECT_NE(tlsRequest(tlsAddr, "GET", "/v1/devices").status, 0);
  // The console over TLS asks browsers to keep to TLS; the API has no browsers.
  auto page = tlsRequest(tlsAddr, "GET", "/ui/login");
  EXPECT_EQ(page.Get("Strict-Transport-Security"), "max-age=31536000") << page.head;
  EXPECT_EQ(tlsRequest(tlsAddr, "GET", "/v1/devices").Get("Strict-Transport-Security"), "");
  // With the TLS listener the reload worker is subscribed even with the
  // single secret; a missing interval file is passed over silently.
  c.Signal(SIGHUP);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_NE(c.Stderr().find("coord stopped cleanly"), std::string::npos) << c.Stderr();
}

// Opened on every interface only on purpose (--gw-auth-public), and then
// still warned about.
TEST_F(ServerProcess, GatewayAuthOnEveryInterfaceIsWarnedAbout) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  Ports p;
  std::string port = p.gw.substr(p.gw.rfind(':') + 1);
  p.gw = "0.0.0.0:" + port;
  auto args = flags(p, "primary.txt");
  args.push_back("--gw-auth-public");
  Coord c(args, env(p, path("t.db")), path("gw.err"));
  ASSERT_TRUE(c.WaitFor("coord gateway-auth listening on " + p.gw)) << c.Stderr();
  EXPECT_NE(c.Stderr().find("coord: WARNING: --gw-auth-addr " + p.gw + " is not a loopback address"),
            std::string::npos)
      << c.Stderr();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

// Whether coord can run the app gateway in a mount namespace of its own:
// as root (a machine's own matter), with unshare and nsenter and the
// /etc/caddy that the caddy package makes.
bool gatewayToolsPresent() {
  return fs::exists("/usr/bin/unshare") && fs::exists("/usr/bin/nsenter") && fs::is_directory("/etc/caddy");
}
// The proxy secret of the gateway walks (at least 16 bytes).
constexpr const char* kGwSecret = "S-gateway-secret";
constexpr std::string_view kNoGatewayTools = "needs unshare, nsenter and caddy's /etc/caddy";

// A recording "caddy" in dir/bin (its calls and the files it is given
// land in dir/rec), the environment that finds it first and sets the root
// domain, and the wrapper that runs coord in a mount namespace with empty
// file systems over /etc/caddy and /run, so the host is never touched.
std::vector<std::string> gatewayNamespace(const fs::path& dir, std::map<std::string, std::string>& env) {
  const std::string bin = (dir / "bin").string(), rec = (dir / "rec").string();
  fs::create_directories(bin);
  fs::create_directories(rec);
  {
    std::ofstream script(bin + "/caddy");
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> " << rec << "/calls\n"
           << "case \"$1\" in\n"
           << "validate) cp \"$3\" " << rec << "/staging ;;\n"
           << "reload) cp /etc/caddy/gateway.d/routes.caddy " << rec << "/live; "
           << "stat -c '%a %G' /etc/caddy/gateway.d/routes.caddy > " << rec << "/live-mode ;;\n"
           << "esac\n";
  }
  fs::permissions(bin + "/caddy", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                      fs::perms::group_exec | fs::perms::others_exec);
  env["PATH"] = bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
  env["COORD_GW_ROOT_DOMAIN"] = "gw.example.test";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "mount -t tmpfs tmpfs /etc/caddy && mount -t tmpfs tmpfs /run && mkdir /run/caddy-gateway && "
          "exec \"$0\" \"$@\""};
}

// The app gateway on its fixed paths and command lines, checked without
// touching the host (gatewayNamespace).
TEST_F(ServerProcess, AppGatewayAppliesOnItsFixedPaths) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  NEEDS_BOOTSTRAP_TOOL(gatewayToolsPresent(), kNoGatewayTools);
  const bool hostHadGatewayDir = fs::exists("/etc/caddy/gateway.d");
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto r = (*db)->ExecScript(
        "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
        "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('dev_a', 'acct_a', 'h', 'linux', 'k1', '10.168.1.2', '2026-01-01T00:00:00Z');"
        "INSERT INTO gateway_services (id, account_id, subdomain, device_id, port, scheme, auth_mode, enabled, "
        "created_at, updated_at) VALUES ('gws_1', 'acct_a', 'wiki', 'dev_a', 8080, 'http', 'members', 1, "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  const std::string rec = path("rec");

  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--gw-proxy-secret", "s3cret-value-0123", "--server-vip", "10.168.0.1"});
  auto e = env(p, path("t.db"));
  auto prefix = gatewayNamespace(dir_, e);
  Coord c(args, e, path("coord.err"), prefix);
  ASSERT_TRUE(c.WaitFor("coord: App Gateway applier started (candidate=/etc/caddy/gateway.d/routes.caddy.candidate "
                        "live=/etc/caddy/gateway.d/routes.caddy)"))
      << c.Stderr();
  // The first apply runs at once: its status is read inside coord's namespace.
  std::string status;
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until && status.find("\"Result\"") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
    std::string cmd = "/usr/bin/nsenter -t " + std::to_string(c.pid()) +
                      " -m -- /bin/cat /run/caddy-gateway/apply-status.json 2>/dev/null";
    status.clear();
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) status.append(buf, n);
      ::pclose(f);
    }
  }
  EXPECT_NE(status.find("\"Seq\": 1,"), std::string::npos) << status << c.Stderr();
  EXPECT_NE(status.find("\"Result\": \"ok\","), std::string::npos) << status << c.Stderr();
  EXPECT_NE(status.find("\"Rejected\": null"), std::string::npos) << status;
  EXPECT_EQ(slurp(rec + "/calls"),
            "validate --config /run/caddy-gateway/staging.Caddyfile --adapter caddyfile\n"
            "reload --config /etc/caddy/Caddyfile\n");
  EXPECT_EQ(slurp(rec + "/staging"), "import /etc/caddy/gateway.d/routes.caddy.candidate\n");
  const std::string live = slurp(rec + "/live");
  EXPECT_EQ(live.rfind("wiki.gw.example.test {\n", 0), 0u) << live;
  EXPECT_NE(live.find("\t\t\theader_up X-Gw-Proxy-Secret s3cret-value-0123\n"), std::string::npos) << live;
  EXPECT_NE(live.find("\t\tforward_auth " + p.gw + " {\n"), std::string::npos) << live;
  EXPECT_NE(live.find("reverse_proxy http://10.168.1.2:8080 {"), std::string::npos) << live;
  if (::getgrnam("caddy") != nullptr) {
    EXPECT_EQ(slurp(rec + "/live-mode"), "640 caddy\n");
  }

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(fs::exists("/etc/caddy/gateway.d"), hostHadGatewayDir) << "the host's /etc/caddy was written";
}

// The gateway sign-on walked against the real process, as the reverse
// proxy and a browser would (Host and the proxy's headers set by hand):
// the check's redirect, authorize with a member's console session, the
// callback and its replay, the check with the cookie, a removed member,
// a wrong secret, and the home page with the home host's cookie.
TEST_F(ServerProcess, GatewaySignOnWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  NEEDS_BOOTSTRAP_TOOL(gatewayToolsPresent(), kNoGatewayTools);
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--webui-plain", "--admin-email", "owner@example.test", "--gw-proxy-secret", kGwSecret,
                           "--server-vip", "10.168.0.1", "--webui-https-url", "https://console.example.test/ui"});
  auto e = env(p, path("t.db"));
  auto prefix = gatewayNamespace(dir_, e);
  Coord c(args, e, path("coord.err"), prefix);
  ASSERT_TRUE(c.WaitFor("coord gateway-auth listening on " + p.gw)) << c.Stderr();
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  const std::string password = "correct-horse-battery";
  const auto registerAccount = [&](const std::string& email) {
    return request(p.plain, "POST", "/v1/auth/register", R"({"email":")" + email + R"(","password":")" + password + R"("})")
        .status;
  };
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const auto sql = [&](const std::string& script) {
    auto r = (*db)->ExecScript("PRAGMA busy_timeout = 5000; " + script);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  };
  ASSERT_EQ(registerAccount("owner@example.test"), 201);
  sql("INSERT INTO coord_settings VALUES ('open_registration', 'true', '2026-01-01T00:00:00Z')");
  ASSERT_EQ(registerAccount("m@example.test"), 201);
  sql("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) SELECT 'dev_o', id, "
      "'h', 'linux', 'k1', '10.168.1.2', '2026-01-01T00:00:00Z' FROM accounts WHERE email = 'owner@example.test';"
      "INSERT INTO gateway_services (id, account_id, subdomain, device_id, port, scheme, auth_mode, enabled, "
      "created_at, updated_at) SELECT 'gws_app', id, 'app', 'dev_o', 8080, 'http', 'members', 1, "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM accounts WHERE email = 'owner@example.test';"
      "INSERT INTO gateway_service_members SELECT 'gws_app', id FROM accounts WHERE email = 'm@example.test';");
  auto login = request(p.plain, "POST", "/ui/login", "email=m%40example.test&password=" + password,
                       "Content-Type: application/x-www-form-urlencoded\r\n");
  ASSERT_EQ(login.status, 302) << login.head << login.body;
  std::string session;
  for (const auto& v : login.Values("Set-Cookie")) session += (session.empty() ? "" : "; ") + v.substr(0, v.find(';'));
  session = "Cookie: " + session + "\r\n";

  const auto check = [&](const std::string& host, const std::string& cookie, const std::string& secret = kGwSecret) {
    std::string h = "X-Gw-Proxy-Secret: " + secret + "\r\nX-Gw-Service-Host: " + host + "\r\nX-Forwarded-Uri: /x?y=1\r\n";
    if (!cookie.empty()) h += "Cookie: velta_gw=" + cookie + "\r\n";
    return request(p.gw, "GET", "/gw/auth", "", h);
  };
  const std::string console = "https://console.example.test";
  // The check without a cookie, then authorize: the callback's path and
  // query at the service host, and the state.
  const auto startAt = [&](const std::string& host) -> std::pair<std::string, std::string> {
    auto a = check(host, "");
    EXPECT_EQ(a.status, 302) << a.head << a.body;
    const std::string state = a.Cookie("__Host-velta_gw_state");
    EXPECT_TRUE(webui::isHex32(state)) << a.head;
    EXPECT_EQ(a.Get("Location"), console + "/gw/authorize?rd=https%3A%2F%2F" + host + "%2Fx%3Fy%3D1&state=" + state);
    auto b = request(p.plain, "GET", a.Get("Location").substr(console.size()), "", session);
    EXPECT_EQ(b.status, 302) << b.head << b.body;
    const std::string cb = "https://" + host + "/gw/callback?rd=https%3A%2F%2F" + host + "%2Fx%3Fy%3D1&token=";
    EXPECT_TRUE(b.Get("Location").starts_with(cb)) << b.Get("Location");
    return {b.Get("Location").substr(("https://" + host).size()), state};
  };
  const auto callback = [&](const std::string& host, const std::string& target, const std::string& state) {
    return request(p.plain, "GET", target, "", "Host: " + host + "\r\nCookie: __Host-velta_gw_state=" + state + "\r\n");
  };

  const auto [target, state] = startAt("app.gw.example.test");
  auto bad = request(p.plain, "GET",
                     "/gw/authorize?rd=https%3A%2F%2Fapp.gw.example.test%2Fx&state=" + std::string(31, 'a'), "", session);
  EXPECT_EQ(bad.status, 302);
  EXPECT_EQ(bad.Get("Location"), "/ui/account");

  auto cb = callback("app.gw.example.test", target, state);
  ASSERT_EQ(cb.status, 302) << cb.head << cb.body;
  EXPECT_EQ(cb.Get("Location"), "https://app.gw.example.test/x?y=1");
  const std::string gwc = cb.Cookie("velta_gw");
  ASSERT_FALSE(gwc.empty()) << cb.head;
  auto replay = callback("app.gw.example.test", target, state);
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, "invalid or expired token\n");
  const auto [fresh, freshState] = startAt("app.gw.example.test");
  auto elsewhere = callback("other.gw.example.test", fresh, freshState);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.body, "wrong callback host\n");

  EXPECT_EQ(check("app.gw.example.test", gwc).status, 200);
  auto wrong = check("app.gw.example.test", gwc, "wrong");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "forbidden\n");

  // The home host's exchange, then its page; the service's cookie is no
  // ticket there.
  const auto [homeTarget, homeState] = startAt("home.gw.example.test");
  auto homeCb = callback("home.gw.example.test", homeTarget, homeState);
  ASSERT_EQ(homeCb.status, 302) << homeCb.head << homeCb.body;
  const std::string homeCookie = homeCb.Cookie("velta_gw");
  auto home = request(p.gw, "GET", "/gw/home", "", "Cookie: velta_gw=" + homeCookie + "\r\n");
  ASSERT_EQ(home.status, 200) << home.head << home.body;
  EXPECT_NE(home.body.find("<a class=\"card\" href=\"https://app.gw.example.test\"><span class=\"name\">app</span>"),
            std::string::npos)
      << home.body;
  auto notHome = request(p.gw, "GET", "/gw/home", "", "Cookie: velta_gw=" + gwc + "\r\n");
  EXPECT_EQ(notHome.status, 401);
  EXPECT_EQ(notHome.body, "unauthorized\n");

  // Membership is read on every check.
  sql("DELETE FROM gateway_service_members");
  auto removed = check("app.gw.example.test", gwc);
  EXPECT_EQ(removed.status, 403);
  EXPECT_EQ(removed.body, "forbidden\n");

  // Signing out of the console ends the gateway cookies its session made.
  sql("INSERT INTO gateway_service_members SELECT 'gws_app', id FROM accounts WHERE email = 'm@example.test';");
  ASSERT_EQ(check("app.gw.example.test", gwc).status, 200);
  auto out = request(p.plain, "POST", "/ui/logout", "", session + "X-CSRF-Token: " + login.Cookie("velta_csrf") + "\r\n");
  ASSERT_EQ(out.status, 302) << out.head << out.body;
  EXPECT_EQ(check("app.gw.example.test", gwc).status, 302);
  EXPECT_EQ(request(p.gw, "GET", "/gw/home", "", "Cookie: velta_gw=" + homeCookie + "\r\n").status, 401);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

TEST_F(ServerProcess, BusyAddressNamesTheListener) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  // The standby serves a copy of its own, as it does in a deployment: a
  // read-only open of the live primary's file would drop the primary's
  // write-ahead log.
  fs::copy_file(path("t.db"), path("standby.db"));
  Ports p;
  Coord first(flags(p, "primary.txt"), env(p, path("t.db")), path("first.err"));
  ASSERT_TRUE(first.WaitFor("listening on " + p.plain)) << first.Stderr();

  Ports q;
  q.plain = p.plain;  // taken by the first server
  Coord second(flags(q, "standby.txt"), env(q, path("standby.db")), path("second.err"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("coord: plain listener (COORD_ADDR " + p.plain + "): listen tcp " + p.plain),
            std::string::npos)
      << second.Stderr();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
}

TEST_F(ServerProcess, StandbyOpensTheSameFileReadOnlyAndReopensOnSIGHUP) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  auto before = slurp(path("t.db"));
  Ports p;
  Coord c(flags(p, "standby.txt"), env(p, path("t.db")), path("standby.err"));
  ASSERT_TRUE(c.WaitFor("listening on " + p.plain)) << c.Stderr();
  std::string log = c.Stderr();
  EXPECT_NE(log.find("coord role: standby writable=false replication-lock=false"), std::string::npos) << log;
  EXPECT_NE(log.find("coord: standby read-only — data layer immutable (no WAL, writes refused); primary-only "
                     "writers disabled"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("coord: no remote termgw hosts registered (table empty, no env)"), std::string::npos) << log;
  // Without the terminal daemon's directory the environment file is left
  // alone and nothing is logged about it.
  if (!std::filesystem::exists("/etc/velta-webterm")) {
    EXPECT_EQ(log.find("webterm env rebuild failed"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists("/etc/velta-webterm"));
  }
  // The admin listener reports the standby and refuses to queue diagnostics.
  auto health = request(p.admin, "GET", "/admin/health");
  EXPECT_EQ(health.body, "{\"role\":\"standby\",\"version\":\"v3.17.0\",\"writable\":false,\"writes_failing\":false}\n");
  EXPECT_EQ(request(p.admin, "POST", "/admin/diag", R"({"action":"coord_log_tail"})").status, 503);

  // A standby subscribes to SIGHUP even with the single secret: it only reopens.
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("coord: standby DB reopened")) << c.Stderr();
  EXPECT_EQ(c.Stderr().find("secrets reload"), std::string::npos);
  EXPECT_FALSE(c.Exited());

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(slurp(path("t.db")), before);  // never written
  EXPECT_FALSE(fs::exists(path("t.db-wal")) && fs::file_size(path("t.db-wal")) > 0);
}

// A replica that is damaged is refused on SIGHUP, before it replaces the
// good one: the standby says why and keeps serving the copy it had, which
// is its own, so even the file it was started from overwritten in place
// does not reach it. Damage: a table's root page overwritten, 64 bytes
// overwritten inside a device's record (every page still well formed; its
// index entries no longer match it), the whole file overwritten in place.
TEST_F(ServerProcess, StandbyKeepsItsCopyWhenTheNewReplicaIsDamaged) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  const std::string publicKey = "nodekey:" + std::string(64, '7');
  {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
    const std::string account((*db)->QueryRow("SELECT id FROM accounts LIMIT 1")->Text(0));
    ASSERT_TRUE((*db)->ExecScript("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                  "created_at) VALUES ('dev_r', '" + account + "', 'replica-host', 'linux', '" +
                                  publicKey + "', '10.168.0.12', '2026-01-01T00:00:00Z')")
                    .has_value());
    (void)(*db)->Close();
  }
  o.coord->Signal(SIGTERM);
  ASSERT_EQ(o.coord->Wait(), 0) << o.coord->Stderr();
  fs::copy_file(path("t.db"), path("replica.db"));
  Ports p;
  Coord standby(flags(p, "standby.txt"), env(p, path("replica.db")), path("standby.err"));
  ASSERT_TRUE(standby.WaitFor("listening on " + p.plain)) << standby.Stderr();
  auto served = [&](const std::string& when) {
    for (const std::string route : {"/v1/devices", "/v1/auth-keys"}) {
      auto r = request(p.plain, "GET", route, "", o.auth);
      EXPECT_EQ(r.status, 200) << when << " " << route << ": " << r.body << "\n" << standby.Stderr();
      if (route == "/v1/devices") {
        EXPECT_NE(r.body.find("replica-host"), std::string::npos) << when << r.body;
      }
    }
  };
  served("at start");

  auto pageOf = [&](const std::string& file, const std::string& table) -> std::pair<std::int64_t, std::int64_t> {
    auto db = store::Conn::Open("file:" + file + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return {0, 0};
    const auto root = (*db)->QueryRow("SELECT rootpage FROM sqlite_master WHERE name = ?", table)->Int(0);
    const auto size = (*db)->QueryRow("PRAGMA page_size")->Int(0);
    (void)(*db)->Close();
    return {root, size};
  };
  auto overwrite = [](const std::string& file, std::int64_t at, const std::string& junk) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  struct Case {
    std::string name;
    // Damages the file given; inPlace: the damage is done to replica.db
    // itself rather than to a copy renamed over it.
    std::function<void(const std::string&)> damage;
    bool inPlace = false;
  };
  const std::vector<Case> cases{
      {"root page overwritten",
       [&](const std::string& file) {
         auto [root, size] = pageOf(file, "devices");
         ASSERT_GT(root, 1);
         overwrite(file, (root - 1) * size, std::string(static_cast<std::size_t>(size), '\xa5'));
       }},
      {"record overwritten",
       [&](const std::string& file) {
         // The key is in the record and in its index's entry: the one on
         // the table's page (a single leaf in a table this small).
         auto [root, size] = pageOf(file, "devices");
         const std::string bytes = slurp(file);
         auto at = bytes.find(publicKey);
         while (at != std::string::npos && static_cast<std::int64_t>(at) / size + 1 != root) {
           at = bytes.find(publicKey, at + 1);
         }
         ASSERT_NE(at, std::string::npos);
         overwrite(file, static_cast<std::int64_t>(at), std::string(64, 'Z'));
       }},
      {"overwritten in place", [&](const std::string& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(1 << 16, '\x5a');
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.inPlace) {
      ASSERT_NO_FATAL_FAILURE(c.damage(path("replica.db"))) << c.name;
    } else {
      fs::copy_file(path("t.db"), path("damaged.db"), fs::copy_options::overwrite_existing);
      ASSERT_NO_FATAL_FAILURE(c.damage(path("damaged.db"))) << c.name;
      fs::rename(path("damaged.db"), path("replica.db"));
    }
    const auto logged = standby.Stderr().size();
    standby.Signal(SIGHUP);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (standby.Stderr().find("(keeping previous DB)", logged) == std::string::npos && !standby.Exited()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << c.name << "\n" << standby.Stderr();
      std::this_thread::sleep_for(20ms);
    }
    const std::string log = standby.Stderr().substr(logged);
    EXPECT_NE(log.find("coord: standby DB reopen failed: "), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("coord: standby DB reopened"), std::string::npos) << c.name << "\n" << log;
    served(c.name);
  }
  EXPECT_NE(standby.Stderr().find("coord: standby DB reopen failed: check replica: damaged: "), std::string::npos)
      << standby.Stderr();
  EXPECT_FALSE(standby.Exited());
  standby.Signal(SIGTERM);
  EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();
}

TEST_F(ServerProcess, BackfillRefusedWhileAnIdlePrimaryRuns) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  fs::create_directories(path("backups"));
  auto backfill = [&] {
    Coord b({"backfill-endpoints", "--db", path("t.db"), "--backups-dir", path("backups")}, {}, path("backfill.err"));
    return b.Wait();
  };
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("listening on " + p.plain)) << c.Stderr();
  EXPECT_EQ(backfill(), 1);
  EXPECT_NE(slurp(path("backfill.err")).find("backfill-endpoints: cannot get exclusive access to " + path("t.db")),
            std::string::npos)
      << slurp(path("backfill.err"));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  EXPECT_EQ(backfill(), 0) << slurp(path("backfill.err"));
}

// One writable server per database file, whatever name it is reached by:
// a second primary is refused before it listens, naming the database and
// the first one's pid, and so is the maintenance command; a lock file of
// old removed changes nothing. A database file replaced at its name under
// the first ends it, saying so, so that the next primary there writes
// alone.
TEST_F(ServerProcess, OnePrimaryPerDatabase) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  fs::create_directories(path("backups"));
  fs::create_directories(path("other"));
  fs::create_hard_link(path("t.db"), path("other/hard.db"));
  fs::create_symlink(path("t.db"), path("other/file-link.db"));
  fs::create_directory_symlink(dir_, path("dir-link"));
  Ports p;
  Coord first(flags(p, "primary.txt"), env(p, path("t.db")), path("first.err"));
  ASSERT_TRUE(first.WaitFor("listening on " + p.plain)) << first.Stderr();
  const std::string holder = fs::exists("/proc/self/fdinfo")
                                 ? "held by process " + std::to_string(first.pid()) + "\n"
                                 : std::string("held by ");
  auto secondPrimary = [&](const std::string& name) {
    Ports q;
    Coord second(flags(q, "primary.txt"), env(q, name), path("second.err"));
    EXPECT_EQ(second.Wait(), 1) << name << "\n" << second.Stderr();
    EXPECT_NE(second.Stderr().find("coord: open store: coord.db \"" + name +
                                   "\" is in use by another coord or a maintenance command (stop it first): lock " +
                                   name + ": " + holder),
              std::string::npos)
        << name << "\n" << second.Stderr();
    EXPECT_EQ(second.Stderr().find("listening on"), std::string::npos) << second.Stderr();
  };
  auto backfill = [&] {
    Coord b({"backfill-endpoints", "--db", path("t.db"), "--backups-dir", path("backups")}, {}, path("backfill.err"));
    EXPECT_EQ(b.Wait(), 1) << b.Stderr();
    EXPECT_NE(b.Stderr().find("cannot get exclusive access to " + path("t.db") + " \u2014 is coord still running? "
                              "stop it first: lock " + path("t.db") + ": " + holder),
              std::string::npos)
        << b.Stderr();
  };
  const std::string relative = fs::relative(path("t.db"), fs::current_path()).string();
  for (const std::string& name : {path("t.db"), relative, path("other/hard.db"), path("other/file-link.db"),
                                  path("dir-link") + "/t.db"}) {
    secondPrimary(name);
  }
  backfill();
  std::ofstream(path("t.db.lock")) << "";
  fs::remove(path("t.db.lock"));
  secondPrimary(path("t.db"));
  EXPECT_FALSE(first.Exited()) << first.Stderr();

  // The file replaced at its name, as a restore by hand would.
  fs::copy_file(path("t.db"), path("restored.db"));
  fs::rename(path("restored.db"), path("t.db"));
  EXPECT_EQ(first.Wait(), 1) << first.Stderr();
  EXPECT_NE(first.Stderr().find("coord: the database file " + path("t.db") +
                                " was removed or replaced while coord runs (the name no longer leads to the file "
                                "coord holds locked) \u2014 coord is stopping so that no second writer runs beside "
                                "it\n"),
            std::string::npos)
      << first.Stderr();
}

// A standby pointed at a running primary's file (a wrong role file)
// refuses to start, naming the primary, and leaves its files alone: the
// primary's write-ahead log stays and it goes on answering writes.
TEST_F(ServerProcess, StandbyRefusesAPrimarysFile) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  ASSERT_TRUE(fs::exists(path("t.db-wal")));
  const auto walBefore = fs::file_size(path("t.db-wal"));
  Ports q;
  Coord standby(flags(q, "standby.txt"), env(q, path("t.db")), path("standby.err"));
  EXPECT_EQ(standby.Wait(), 1) << standby.Stderr();
  const std::string holder = fs::exists("/proc/self/fdinfo") ? "held by process " + std::to_string(o.coord->pid())
                                                             : std::string("held by ");
  EXPECT_NE(standby.Stderr().find("coord: open store: " + path("t.db") +
                                  " is held by a writable coord or a maintenance command, and a standby serves a "
                                  "copy of its own (nothing was touched): lock " +
                                  path("t.db") + ": " + holder),
            std::string::npos)
      << standby.Stderr();
  EXPECT_EQ(standby.Stderr().find("deleted"), std::string::npos) << standby.Stderr();
  ASSERT_TRUE(fs::exists(path("t.db-wal")));
  EXPECT_GE(fs::file_size(path("t.db-wal")), walBefore);
  auto key = request(o.ports.plain, "POST", "/v1/auth-keys", R"({"reusable":false,"expiresInSeconds":3600})", o.auth);
  EXPECT_EQ(key.status, 201) << key.body << "\n" << o.coord->Stderr();
  EXPECT_FALSE(o.coord->Exited()) << o.coord->Stderr();
  o.coord->Signal(SIGTERM);
  EXPECT_EQ(o.coord->Wait(), 0) << o.coord->Stderr();
}

// The data directory renamed under a running primary and moved back: the
// store keeps its files open, so the writes made meanwhile are answered
// and kept, and the server goes on.
TEST_F(ServerProcess, RenamedDataDirectoryLeavesThePrimaryRunning) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("listening on " + p.plain)) << c.Stderr();
  const std::string creds = R"({"email":"owner@example.com","password":"correct-horse-battery"})";
  HTTPAnswer signup, login;
  {
    const fs::path moved = dir_.string() + "-moved";
    fs::remove_all(moved);
    fs::rename(dir_, moved);
    struct back {
      fs::path from, to;
      ~back() { fs::rename(from, to); }
    } moveBack{moved, dir_};
    signup = request(p.plain, "POST", "/v1/auth/register", creds);
    login = request(p.plain, "POST", "/v1/auth/login", creds);
  }
  EXPECT_EQ(signup.status, 201) << signup.body << "\n" << c.Stderr();
  EXPECT_EQ(login.status, 200) << login.body << "\n" << c.Stderr();
  EXPECT_EQ(request(p.plain, "POST", "/v1/auth/login", creds).status, 200) << c.Stderr();
  EXPECT_FALSE(c.Exited()) << c.Stderr();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM accounts WHERE email = 'owner@example.com'")->Int(0), 1);
}

// The live write-ahead log deleted under a primary: the commits held only
// in it are checkpointed into the database file from the descriptor the
// store still has open, and the server stops, saying so.
TEST_F(ServerProcess, DeletedLogIsCheckpointedBeforeThePrimaryStops) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  auto owners = [&](const std::string& uri) -> std::int64_t {
    auto db = store::Conn::Open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return -1;
    auto row = (*db)->QueryRow("SELECT COUNT(*) FROM accounts WHERE email = 'owner@example.com'");
    return row && !row->empty() ? row->Int(0) : -1;
  };
  // The owner's rows are in the log only, not yet in the database file.
  ASSERT_EQ(owners("file:" + path("t.db") + "?immutable=1"), 0);
  fs::remove(path("t.db-wal"));
  // A write: its flush finds the log gone (the server stops before it answers).
  (void)request(o.ports.plain, "POST", "/v1/auth-keys", R"({"reusable":false,"expiresInSeconds":3600})", o.auth);
  EXPECT_EQ(o.coord->Wait(), 1) << o.coord->Stderr();
  EXPECT_NE(o.coord->Stderr().find("store: flush write-ahead log: the write-ahead log " + path("t.db-wal") +
                                   " was deleted while coord had it open; its commits were checkpointed into the "
                                   "database file \u2014 coord is stopping\n"),
            std::string::npos)
      << o.coord->Stderr();
  EXPECT_EQ(owners("file:" + path("t.db")), 1);
}

TEST_F(ServerProcess, SIGHUPReloadsTheSecretsFile) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  std::string a(32, 'a'), b(48, 'b');
  std::ofstream(path("secrets")) << a << "\n";
  Ports p;
  auto e = env(p, path("t.db"));
  e.erase("COORD_SECRET");
  e["COORD_SECRETS_FILE"] = path("secrets");
  Coord c(flags(p, "primary.txt"), e, path("hup.err"));
  ASSERT_TRUE(c.WaitFor("listening on " + p.plain)) << c.Stderr();
  EXPECT_NE(c.Stderr().find("coord: loaded 1 secret(s) from " + path("secrets")), std::string::npos);

  std::ofstream(path("secrets")) << b << "\n" << a << "\n";
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("coord: secrets reloaded: 2 active")) << c.Stderr();

  std::ofstream(path("secrets")) << "too-short\n";
  c.Signal(SIGHUP);
  ASSERT_TRUE(c.WaitFor("coord: secrets reload failed: ")) << c.Stderr();
  EXPECT_FALSE(c.Exited());

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

TEST_F(ServerProcess, PrimaryWithTheSingleSecretEndsOnSIGHUPSayingSo) {
  ASSERT_EQ(initDB(path("t.db")), 0);
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("default.err"));
  ASSERT_TRUE(c.WaitFor("listening on " + p.plain)) << c.Stderr();
  // Nothing to reload: the signal ends the process as its default action
  // does, after one line that says so.
  c.Signal(SIGHUP);
  EXPECT_EQ(c.Wait(), -1);  // ended by the signal itself
  EXPECT_NE(c.Stderr().find("coord: SIGHUP received with nothing to reload (no secrets file, no TLS listener, not a "
                            "standby) \u2014 the process ends\n"),
            std::string::npos)
      << c.Stderr();
  EXPECT_EQ(c.Stderr().find("coord stopped cleanly"), std::string::npos);
}

// A release directory served by the real binary: the latest file with a
// range, archived versions newest first, the target route's refusal, and
// two fleet downloads counted by the slot metric.
TEST_F(ServerProcess, ReleaseDirectoryIsServedAndDownloadSlotsAreCounted) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  fs::path rel = dir_ / "release";
  auto put = [&](const fs::path& d, const std::string& version, const std::string& name, const std::string& body) {
    fs::create_directories(rel / d);
    std::ofstream(rel / d / name, std::ios::binary) << body;
    std::ofstream(rel / d / "manifest.json") << "{\"version\":\"" << version << "\",\"files\":{\"" << name
                                             << "\":{\"sha256\":\"" << crypto::SHA256Hex(body)
                                             << "\",\"size\":" << body.size() << "}}}";
  };
  put(".", "v1.10.0", "agent-linux-amd64", std::string(1000, 'a'));
  for (const char* v : {"v1.9.0", "v1.10.0", "v1.2.3"}) put(fs::path("versions") / v, v, "agent", v);
  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--release-dir", rel.string()});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  EXPECT_NE(c.Stderr().find("release: v1.10.0 ready, 1/1 files available"), std::string::npos) << c.Stderr();
  auto part = request(p.plain, "GET", "/v1/release/file/agent-linux-amd64", "", "Range: bytes=0-\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string(1000, 'a'));
  EXPECT_EQ(request(p.plain, "GET", "/v1/release/file/agent-linux-amd64").body, std::string(1000, 'a'));
  ASSERT_TRUE(c.WaitFor("release: 3 archived version(s) loaded in ")) << c.Stderr();
  auto list = request(p.plain, "GET", "/v1/release/versions");
  auto at = [&](const char* v) { return list.body.find(std::string("\"") + v + "\""); };
  EXPECT_LT(at("v1.10.0"), at("v1.9.0")) << list.body;
  EXPECT_LT(at("v1.9.0"), at("v1.2.3")) << list.body;
  EXPECT_EQ(request(p.plain, "GET", "/v1/release/target").body, "{\"code\":\"missing_device\"}\n");
  auto m = request(p.metrics, "GET", "/metrics");
  EXPECT_NE(m.body.find("vpn_coord_release_download_slot_total{outcome=\"direct\",pool=\"fleet\"} 2"),
            std::string::npos)
      << m.body;
}

// The console's route table, gates and guards on the real process: the
// root redirects, HEAD, 405 and 404, a member's capability and owner
// refusals, the frame policy on every console answer and on none outside,
// the cross-origin refusal with its log line, and a standby over a copy of
// the database refusing console writes before any session check.
TEST_F(ServerProcess, ConsoleRoutesGatesAndGuards) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--webui-plain", "--admin-email", "owner@example.test"});
  auto c = std::make_unique<Coord>(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c->WaitFor("coord v3.17.0 listening on " + p.plain)) << c->Stderr();
  const std::string password = "correct-horse-battery";
  ASSERT_EQ(request(p.plain, "POST", "/v1/auth/register",
                    R"({"email":"owner@example.test","password":")" + password + R"("})")
                .status,
            201);
  {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000; INSERT INTO coord_settings VALUES "
                                  "('open_registration', 'true', '2026-01-01T00:00:00Z')"));
    ASSERT_EQ(request(p.plain, "POST", "/v1/auth/register",
                      R"({"email":"member@example.test","password":")" + password + R"("})")
                  .status,
              201);
    ASSERT_TRUE((*db)->ExecScript(
        "DELETE FROM account_capabilities WHERE account_id = (SELECT id FROM accounts WHERE email = "
        "'member@example.test'); INSERT INTO account_capabilities SELECT id, 'device.view@all' FROM accounts WHERE "
        "email = 'member@example.test'"));
  }
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // The session and CSRF cookies of a console sign-in, as one Cookie header.
  auto signIn = [&](const std::string& addr, const std::string& email) {
    auto a = request(addr, "POST", "/ui/login", "email=" + email + "&password=" + password, form);
    EXPECT_EQ(a.status, 302) << a.head << a.body;
    std::string cookies, csrf;
    for (const auto& v : a.Values("Set-Cookie")) {
      std::string pair = v.substr(0, v.find(';'));
      if (pair.rfind("velta_csrf=", 0) == 0) csrf = pair.substr(11);
      cookies += (cookies.empty() ? "" : "; ") + pair;
    }
    return std::make_pair("Cookie: " + cookies + "\r\n", csrf);
  };
  const auto [owner, ownerCSRF] = signIn(p.plain, "owner%40example.test");
  const auto [member, memberCSRF] = signIn(p.plain, "member%40example.test");
  const std::string fa = "frame-ancestors 'none'";

  struct Case {
    std::string method, target, headers;
    int status;
    std::string body, location;
    bool framed = true;
  };
  for (const auto& k : std::vector<Case>{
           {"GET", "/", "", 302, "", "/ui/devices", false},
           {"GET", "/ui/", "", 302, "", "/ui/devices"},
           {"HEAD", "/ui/login", "", 200, ""},
           {"GET", "/ui/nothing", "", 404, "404 page not found\n"},
           {"GET", "/ui/devices", member, 403, "forbidden: missing capability device.view@self\n"},
           {"POST", "/ui/account/caps-pool", member + "X-CSRF-Token: " + memberCSRF + "\r\n", 403,
            "forbidden: owner only\n"},
           {"POST", "/ui/admin/servers/devterm-relay-hosts/adopt", owner + "X-CSRF-Token: " + ownerCSRF + "\r\n", 400,
            "action 必须是 adopt / readopt / confirm_adopt / confirm_readopt / release / apply / reapply / confirm_apply / confirm_reapply\n"},  // past the owner gate: the handler's own refusal
           {"GET", "/ui/ping", "", 204, ""},
           {"GET", "/gw/callback", "", 403, "invalid or expired token\n", "", false},
       }) {
    auto a = request(p.plain, k.method, k.target, "", k.headers);
    const std::string where = k.method + " " + k.target;
    EXPECT_EQ(a.status, k.status) << where << "\n" << a.head;
    if (k.status != 302) {
      EXPECT_EQ(a.body, k.body) << where;
    }
    EXPECT_EQ(a.Get("Location"), k.location) << where;
    EXPECT_EQ(a.Values("X-Frame-Options"), k.framed ? std::vector<std::string>{"DENY"} : std::vector<std::string>{})
        << where;
    EXPECT_EQ(a.Values("Content-Security-Policy"), k.framed ? std::vector<std::string>{fa} : std::vector<std::string>{})
        << where;
  }
  auto allow = request(p.plain, "GET", "/ui/admin/pair-policy", "", owner);
  EXPECT_EQ(allow.status, 405);
  EXPECT_EQ(allow.Get("Allow"), "PUT");
  auto ping = request(p.plain, "GET", "/ui/ping");
  EXPECT_EQ(ping.Get("Access-Control-Allow-Origin"), "*");

  // Cross-origin writes: refused by Sec-Fetch-Site, or by an Origin of
  // another host; without Origin the logout passes.
  const std::string logout = owner + "X-CSRF-Token: " + ownerCSRF + "\r\n";
  const std::string refusedText = "请求来源不是本控制台,已拒绝(浏览器过旧或代理改写了请求头时也会出现)\n";
  auto cross = request(p.plain, "POST", "/ui/logout", "", logout + "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, refusedText);
  EXPECT_EQ(cross.Get("X-Frame-Options"), "DENY");
  ASSERT_TRUE(c->WaitFor("webui: cross-origin write refused: ")) << c->Stderr();
  auto lines = [&] {
    std::string log = c->Stderr();
    int n = 0;
    for (auto at = log.find("webui: cross-origin write refused: "); at != std::string::npos;
         at = log.find("webui: cross-origin write refused: ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(lines(), 1);
  auto other = request(p.plain, "POST", "/ui/logout", "", logout + "Origin: http://other.test\r\n");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, refusedText);
  auto plain = request(p.plain, "POST", "/ui/logout", "", logout);
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.Get("Location"), "/ui/login");
  EXPECT_EQ(lines(), 2);

  c->Signal(SIGTERM);
  ASSERT_EQ(c->Wait(), 0) << c->Stderr();
  c.reset();

  // A standby over a copy of the file.
  fs::copy_file(path("t.db"), path("copy.db"));
  Ports q;
  auto sargs = flags(q, "standby.txt");
  sargs.insert(sargs.end(), {"--webui-plain", "--admin-email", "owner@example.test"});
  Coord standby(sargs, env(q, path("copy.db")), path("standby.err"));
  ASSERT_TRUE(standby.WaitFor("listening on " + q.plain)) << standby.Stderr();
  const std::string readOnly = "此 coord 为只读 standby,写操作已禁用\n";
  auto anon = request(q.plain, "POST", "/ui/devices/control-bulk", "x=1", form);
  EXPECT_EQ(anon.status, 503);
  EXPECT_EQ(anon.body, readOnly);
  EXPECT_EQ(anon.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
  EXPECT_EQ(anon.Values("Content-Security-Policy"), std::vector<std::string>{fa});
  const auto [sOwner, sCSRF] = signIn(q.plain, "owner%40example.test");  // the login works
  auto signedIn = request(q.plain, "POST", "/ui/devices/control-bulk", "x=1",
                          form + sOwner + "X-CSRF-Token: " + sCSRF + "\r\n");
  EXPECT_EQ(signedIn.status, 503);
  EXPECT_EQ(signedIn.body, readOnly);
  auto sPing = request(q.plain, "GET", "/ui/ping");
  EXPECT_EQ(sPing.status, 204);
  EXPECT_EQ(sPing.body, "");
  EXPECT_EQ(sPing.Get("Access-Control-Allow-Origin"), "*");
  standby.Signal(SIGTERM);
  EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();
}

// Registrations on both roads from several clients, each new device polling
// its peer list once (which stamps its last contact), until SIGKILL: the
// file is sound, every registration answered 201 is in it and served after
// a restart, the kept device count equals the rows, and only the stamps of
// the last moments are missing.
TEST_F(ServerProcess, KilledUnderRegistrationLoadKeepsEveryAnsweredRegistration) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  const std::string addr = o.ports.plain;
  {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000; UPDATE accounts SET device_quota = 1000000"));
  }
  auto minted = request(addr, "POST", "/v1/auth-keys", R"({"reusable":true,"expiresInSeconds":3600})", o.auth);
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string authKey = jsonText(minted.body, "key");
  ASSERT_FALSE(authKey.empty()) << minted.body;

  using clock = std::chrono::steady_clock;
  struct answered {
    std::string id;
    std::optional<clock::time_point> polled;  // when its poll was answered
  };
  std::mutex mu;
  std::vector<answered> registered;
  std::vector<std::string> unexpected;  // answers other than 201 before the kill
  std::atomic<bool> killed{false};
  // An answer read whole; one the kill cut short was never given.
  auto whole = [](const HTTPAnswer& a) {
    return a.status != 0 && a.Get("Content-Length") == std::to_string(a.body.size());
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      const bool keyRoad = t % 2 == 1;
      for (int n = 0; !killed.load(); ++n) {
        const std::string device = fmt::format(R"("publicKey":"{}","hostname":"h{}-{}","os":"linux")",
                                               wgKey(fmt::format("pk-kill-{}-{}", t, n)), t, n);
        auto a = keyRoad ? request(addr, "POST", "/v1/auth/register-device-with-key",
                                   R"({"authKey":")" + authKey + "\"," + device + "}")
                         : request(addr, "POST", "/v1/devices", "{" + device + "}", o.auth);
        if (!whole(a)) continue;
        if (a.status != 201) {
          std::lock_guard l(mu);
          if (!killed.load()) unexpected.push_back(std::to_string(a.status) + " " + a.body);
          continue;
        }
        // The account road's answer carries the device's keys at the top,
        // the key road's under "device".
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        if (j.is_object() && j.contains("device")) j = j["device"];
        const std::string id = j.is_object() ? j.value("id", "") : "";
        std::size_t at;
        {
          std::lock_guard l(mu);
          at = registered.size();
          registered.push_back({id, std::nullopt});
        }
        auto poll = request(addr, "GET", "/v1/peers?since=0", "", o.auth + "X-Device-Id: " + id + "\r\n");
        if (whole(poll) && poll.status == 200) {
          std::lock_guard l(mu);
          registered[at].polled = clock::now();
        }
      }
    });
  }
  std::this_thread::sleep_for(6s);
  const auto killAt = clock::now();
  killed = true;
  o.coord->SignalNow(SIGKILL);
  for (auto& c : clients) c.join();
  EXPECT_EQ(o.coord->Wait(), -1) << "coord was not killed";
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, first: " << unexpected.front();
  ASSERT_GT(registered.size(), 8u);

  // The stamp writer writes every second; a batch's own commit may take a
  // while on a busy disk, so stamps older than that are on disk.
  constexpr auto kStampsMayLose = 3s;
  std::set<std::string> stored, stamped;
  {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    EXPECT_EQ((*db)->QueryRow("PRAGMA integrity_check")->Text(0), "ok");
    auto rows = (*db)->Query("SELECT id, last_seen_at IS NOT NULL FROM devices");
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    for (const auto& r : *rows) {
      stored.insert(r.Text(0));
      if (r.Int(1) != 0) stamped.insert(r.Text(0));
    }
    EXPECT_EQ((*db)->QueryRow("SELECT (SELECT SUM(live) FROM account_device_counts) = "
                              "(SELECT COUNT(*) FROM devices WHERE revoked_at IS NULL)")
                  ->Int(0),
              1);
  }
  int oldStamps = 0;
  for (const auto& r : registered) {
    EXPECT_TRUE(stored.contains(r.id)) << r.id << " was answered 201 but is gone";
    if (r.polled && *r.polled + kStampsMayLose < killAt) {
      ++oldStamps;
      EXPECT_TRUE(stamped.contains(r.id))
          << r.id << " polled " << std::chrono::duration_cast<std::chrono::milliseconds>(killAt - *r.polled).count()
          << " ms before the kill has no stamp";
    }
  }
  EXPECT_GT(oldStamps, 0) << "no poll was answered early enough to check its stamp";

  // A restart on the same file serves every answered registration.
  Ports p;
  auto f = flags(p, "primary.txt");
  f.insert(f.end(), {"--admin-email", "owner@example.com"});
  Coord again(f, env(p, path("t.db")), path("again.err"));
  ASSERT_TRUE(again.WaitFor("coord v3.17.0 listening on " + p.plain)) << again.Stderr();
  auto list = request(p.plain, "GET", "/v1/devices", "", o.auth);
  ASSERT_EQ(list.status, 200) << list.body;
  for (const auto& r : registered) EXPECT_NE(list.body.find("\"" + r.id + "\""), std::string::npos) << r.id;
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

}  // namespace
}  // namespace coordcmd
