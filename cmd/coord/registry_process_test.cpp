// The real coord executable with terminal gateway hosts in its database:
// a host secret sealed apart from the program opens at start-up, a stored
// value that does not open stops the start, the access-list push reaches a
// host at once, and a device deletion ends the device's terminal sessions
// here and on every host.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cmd/coord/process_test.h"
#include "internal/base/time.h"
#include "internal/crypto/aesgcm.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/store/sqlite.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/termproto/termproto.h"
#include "internal/webterm/tmux.h"

namespace coordcmd {
namespace {

using namespace process;

// The sealed form of a host secret, built here from its parts: version
// byte 0x01, a 12-byte nonce, then AES-256-GCM under the key that HKDF
// derives from the server secret with the 27-byte label.
std::string sealApart(const std::string& serverSecret, const std::string& hostSecret) {
  auto key = crypto::HKDFSHA256(serverSecret, "", "velta termgw host secret v1", 32);
  EXPECT_TRUE(key.has_value());
  auto gcm = crypto::AES256GCM::New(key.value_or(""));
  EXPECT_TRUE(gcm.has_value());
  auto nonce = crypto::RandomBytes(12);
  EXPECT_TRUE(nonce.has_value());
  auto sealed = gcm->Seal(nonce.value_or(""), hostSecret, "");
  EXPECT_TRUE(sealed.has_value());
  return "\x01" + nonce.value_or("") + sealed.value_or("");
}

class RegistryProcess : public ServerProcess {
 protected:
  void putHost(const std::string& blob, const std::string& id = "h1", const std::string& url = "http://127.0.0.1:7681",
               const std::string& entry = "https://h1.example.test") {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto r = (*db)->Exec(
        "INSERT OR REPLACE INTO termgw_hosts (host_id, name, url, secret_enc, public_entry, created_at, updated_at) "
        "VALUES (?, 'Host one', ?, ?, ?, '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')",
        id, url, store::Blob{blob}, entry);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  void sql(const std::string& text) {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto r = (*db)->ExecScript(text);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
};

// Host h1 (https public entry) holds the owner binding of device D; host h0
// (no public entry, no relay entry) is never pushed. Both are fakes in this
// process that check the bearer against their own secret.
TEST_F(RegistryProcess, AccessListPushedAtStart) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  const auto e = env(p, path("t.db"));
  const std::string s1 = "termgw-h1-shared-secret-0123456789abcdef";
  const std::string s0 = "termgw-h0-shared-secret-0123456789abcdef";
  termgwclient::testing::FakeHost h1("h1", s1), h0("h0", s0);
  h1.Script("/api/acl", {.Body = R"({"ok":false})"});
  putHost(sealApart(e.at("COORD_SECRET"), s1), "h1", h1.URL(), "https://h1.example.test");
  putHost(sealApart(e.at("COORD_SECRET"), s0), "h0", h0.URL(), "");
  const std::string D = "dev_" + std::string(64, 'd');
  const std::string A = "acct_" + std::string(32, 'a');
  sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('" + A +
      "', 'a@x', 'h', '2026-01-01T00:00:00Z');"
      "INSERT INTO account_capabilities (account_id, capability) VALUES ('" + A + "', 'terminal.use@self');"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES ('" + D + "', '" +
      A + "', 'box', 'linux', 'pk', '10.168.0.5', '2026-01-01T00:00:00Z');"
      "INSERT INTO device_terminal_host (device_id, viewer_account_id, host) VALUES ('" + D + "', '" + A + "', 'h1')");

  Coord c(flags(p, "primary.txt"), e, path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  // The first pass: refused by h1, logged, nothing recorded.
  ASSERT_TRUE(c.WaitFor("coordsvc: acl push host=\"h1\" failed: acl push host=\"h1\": termgw: host \"h1\" /api/acl "
                        "answered 200 without the expected ack"))
      << c.Stderr();
  auto calls = h1.CallsTo("/api/acl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].BearerErr, "");
  EXPECT_EQ(calls[0].ContentType, "application/json");
  auto body = nlohmann::json::parse(calls[0].Body);
  ASSERT_TRUE(body["version"].is_number_unsigned()) << calls[0].Body;
  const auto version = body["version"].get<std::uint64_t>();
  EXPECT_EQ(std::to_string(version).size(), 19u);
  auto issued = base::Time::ParseRFC3339(body["issued_at"].get<std::string>());
  ASSERT_TRUE(issued.has_value()) << calls[0].Body;
  EXPECT_EQ(static_cast<std::uint64_t>(issued->UnixNano()), version);
  const std::string prefix = R"({"version":)" + std::to_string(version) + R"(,"host_id":"h1","issued_at":)";
  EXPECT_TRUE(calls[0].Body.starts_with(prefix)) << calls[0].Body;
  EXPECT_TRUE(calls[0].Body.ends_with(R"(,"devices":[{"device_id":")" + D + R"(","account_id":")" + A +
                                      R"(","virtual_ip":"10.168.0.5"}]})"))
      << calls[0].Body;
  EXPECT_TRUE(h0.Calls().empty());  // visited before h1 and skipped
  EXPECT_EQ(c.Stderr().find(s1), std::string::npos);
  EXPECT_EQ(c.Stderr().find("Bearer"), std::string::npos);
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();

  // Accepted this time: the success line names the version sent.
  h1.Script("/api/acl", {.Body = R"({"ok":true})"});
  Coord again(flags(p, "primary.txt"), e, path("coord2.err"));
  ASSERT_TRUE(again.WaitFor("coordsvc: acl pushed host=\"h1\" version=")) << again.Stderr();
  calls = h1.CallsTo("/api/acl");
  ASSERT_EQ(calls.size(), 2u);
  const auto v2 = nlohmann::json::parse(calls[1].Body)["version"].get<std::uint64_t>();
  EXPECT_TRUE(again.WaitFor("coordsvc: acl pushed host=\"h1\" version=" + std::to_string(v2) + " devices=1\n"))
      << again.Stderr();
  EXPECT_TRUE(h0.Calls().empty());
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Stderr();
}

TEST_F(RegistryProcess, SealedHostOpensAtStartAndAnUnopenableOneStopsIt) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  const auto e = env(p, path("t.db"));
  const std::string hostSecret = "termgw-h1-shared-secret-0123456789abcdef";
  putHost(sealApart(e.at("COORD_SECRET"), hostSecret));
  {
    Coord c(flags(p, "primary.txt"), e, path("coord.err"));
    ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
    EXPECT_NE(c.Stderr().find("coord: 1 web-terminal remote host(s) registered (DB)\n"), std::string::npos)
        << c.Stderr();
    EXPECT_EQ(c.Stderr().find(hostSecret), std::string::npos);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  }

  auto junk = crypto::RandomBytes(60);
  ASSERT_TRUE(junk.has_value());
  putHost("\x01" + *junk);
  Coord c(flags(p, "primary.txt"), e, path("coord2.err"));
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  const std::string err = c.Stderr();
  const auto at = err.find("coord: load termgw host registry (");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("host \"h1\": webterm: decrypt host secret failed (wrong COORD_SECRET(s), or the "
                             "stored value is corrupt)"))
      << line;
  EXPECT_EQ(err.find("listening on " + p.plain), std::string::npos);
}

// A system user of the test's own, with its multiplexer directory under
// the real run directory, removed again at the end (root and tmux only).
class accountTmux {
 public:
  explicit accountTmux(const std::string& accountID) : user_(termproto::WtUnixUser(accountID)) {}
  ~accountTmux() {
    if (ids_) (void)webterm::execTmux(bg(), ids_->first, ids_->second, dir(), {"-L", user_, "kill-server"});
    std::error_code ec;
    if (madeDir_) fs::remove_all(dir(), ec);
    if (madeRun_) fs::remove(std::string(webterm::kWebtermRunDir), ec);
    if (madeUser_) (void)std::system(("userdel " + user_ + " >/dev/null 2>&1").c_str());
  }
  void setUp() {
    ASSERT_EQ(std::system(("useradd -r -M -s /bin/sh " + user_ + " >/dev/null 2>&1").c_str()), 0) << user_;
    madeUser_ = true;
    ids_ = webterm::lookupSystemUser(user_);
    ASSERT_TRUE(ids_.has_value());
    const std::string run(webterm::kWebtermRunDir);
    madeRun_ = fs::create_directories(run);
    ASSERT_TRUE(fs::create_directory(dir())) << dir();
    madeDir_ = true;
    ASSERT_EQ(::chown(dir().c_str(), ids_->first, ids_->second), 0);
    ::chmod(dir().c_str(), 0700);
  }
  // A detached session as the account's user (a bare new-session would end
  // at once in a login-less shell).
  void start(const std::string& name) {
    auto res = webterm::execTmux(bg(), ids_->first, ids_->second, dir(),
                                 {"-L", user_, "new-session", "-d", "-s", name, "sleep 600"});
    ASSERT_FALSE(res.Err) << res.Err->Text() << ": " << res.Output;
  }
  bool has(const std::string& name) const {
    return !webterm::execTmux(bg(), ids_->first, ids_->second, dir(), {"-L", user_, "has-session", "-t", "=" + name})
                .Err;
  }

 private:
  static const base::Context& bg() {
    static const auto ctx = base::Context::Background();
    return ctx;
  }
  std::string dir() const { return std::string(webterm::kWebtermRunDir) + "/" + user_; }
  std::string user_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ids_;
  bool madeUser_ = false, madeRun_ = false, madeDir_ = false;
};

// Deleting owner A's device D ends D's terminal sessions: on this box the
// session of D's first slot on A's own multiplexer server (with root and
// tmux), and on every registered host, the one without a public entry
// included. The deletion answers while one host still holds its reply.
TEST_F(RegistryProcess, DeviceDeletionSweepsItsTerminalSessions) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  const auto e = env(p, path("t.db"));
  const std::string s1 = "termgw-h1-shared-secret-0123456789abcdef";
  const std::string s0 = "termgw-h0-shared-secret-0123456789abcdef";
  const std::string s2 = "termgw-h2-shared-secret-0123456789abcdef";
  termgwclient::testing::FakeHost h1("h1", s1), h0("h0", s0), slow("h2", s2);
  slow.Script("/api/kill-device", {.Hang = true});
  putHost(sealApart(e.at("COORD_SECRET"), s1), "h1", h1.URL(), "https://h1.example.test");
  putHost(sealApart(e.at("COORD_SECRET"), s0), "h0", h0.URL(), "");
  putHost(sealApart(e.at("COORD_SECRET"), s2), "h2", slow.URL(), "");

  auto f = flags(p, "primary.txt");
  f.insert(f.end(), {"--admin-email", "owner@example.com"});
  Coord c(f, e, path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  const std::string auth = ownerAuth(p.plain);
  ASSERT_FALSE(auth.empty());
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000"));
  auto owner = (*db)->QueryRow("SELECT id FROM accounts WHERE email = 'owner@example.com'");
  ASSERT_TRUE(owner.has_value() && !owner->empty());
  const std::string A = owner->Text(0);
  const std::string D = "dev_" + std::string(64, 'd');
  ASSERT_TRUE((*db)->ExecScript("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                "created_at) VALUES ('" + D + "', '" + A + "', 'box', 'linux', 'pk', '10.168.0.5', "
                                "'2026-01-01T00:00:00Z')"));

  const bool local = ::geteuid() == 0 && webterm::lookPath("tmux").has_value();
  accountTmux tmux(A);
  if (local) {
    ASSERT_NO_FATAL_FAILURE(tmux.setUp());
    ASSERT_NO_FATAL_FAILURE(tmux.start("web-vip010168000005"));
    ASSERT_NO_FATAL_FAILURE(tmux.start("web-other"));
    ASSERT_TRUE(tmux.has("web-vip010168000005"));
  }

  auto del = request(p.plain, "DELETE", "/admin/devices/" + D, "", auth);
  ASSERT_EQ(del.status / 100, 2) << del.body;
  // A deletion that waited for the held host would have seen its call fail
  // at the client's limit first.
  EXPECT_EQ(c.Stderr().find("host=\"h2\" failed"), std::string::npos) << c.Stderr();
  const std::string want = R"({"vip":"10.168.0.5","deviceID":")" + D + R"("})";
  for (auto* h : {&h1, &h0, &slow}) {
    ASSERT_TRUE(h->WaitForCalls("/api/kill-device", 1)) << c.Stderr();
    auto calls = h->CallsTo("/api/kill-device");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Method, "POST");
    EXPECT_EQ(calls[0].Body, want);
    EXPECT_EQ(calls[0].BearerErr, "");
  }
  slow.ReleaseHangs();
  if (local) {
    EXPECT_FALSE(tmux.has("web-vip010168000005"));
    EXPECT_TRUE(tmux.has("web-other"));
  } else {
    std::cerr << "local sessions not checked: needs root and tmux\n";
  }
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
