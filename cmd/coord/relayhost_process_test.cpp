// The host reconciler's exchange through the real coord executable over
// HTTPS: devices registered over TLS post their reports under their client
// certificates, the console owner's actions run as service calls on the
// same database file, and the managed relay enrols with the join token a
// plan handed out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/coord/process_test.h"
#include "cmd/coord/tls_process_test.h"
#include "internal/base/testlog.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/password.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

using namespace process;
using json = nlohmann::json;

// The audit lines this process writes while it lives.
struct auditLines {
  // The coord child writes its log to a file of its own, so only lines logged by service calls
  // made inside this process land here. The child's audit lines are awaited with WaitFor on its
  // stderr instead.
  base::testing::LogCapture log;
  // Taking also empties the capture: the tests compare whole vectors, so each take must return
  // just the lines written since the one before.
  std::vector<std::string> take() { return base::testing::auditLines(log.take()); }
};

// An empty ID means the registration failed; the tests check for that before they build a request
// path from it.
struct registered {
  std::string ID;
  clientCert Cert;
};

// Each test must set tls_ and have coord listening on it before it calls login, device or
// exchange, since all three connect there.
class RelayHostProcess : public ServerProcess {
 protected:
  // Logs in email over TLS; the bearer header line.
  std::string login(const std::string& email) {
    // The password must be the one whose hash the tests store when they create the accounts.
    const std::string creds = R"({"email":")" + email + R"(","password":"correct-horse-battery"})";
    auto in = tlsRequest(tls_, "POST", "/v1/auth/login", creds);
    EXPECT_EQ(in.status, 200) << in.body;
    // The line ends in CRLF so that a caller can append another header line directly after it.
    return "Authorization: Bearer " + jsonText(in.body, "token") + "\r\n";
  }
  // A device registered over TLS, with the client certificate it got.
  registered device(const std::string& auth, const std::string& hostname, char key) {
    // The key is 32 copies of one character, so a different letter per device is enough to keep
    // the public keys distinct.
    const std::string body = R"({"publicKey":")" + crypto::Base64Encode(std::string(32, key), crypto::Base64::Std) +
                             R"(","hostname":")" + hostname + R"(","os":"linux","version":"v2.42.0"})";
    auto r = tlsRequest(tls_, "POST", "/v1/devices", body, nullptr, auth);
    EXPECT_EQ(r.status, 201) << r.body;
    // With exceptions off, a body that is not JSON parses to a discarded value, which is not an
    // object and so ends in the empty result below.
    const auto j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("clientCert")) return {};
    return {j.value("id", ""), {j["clientCert"].value("certPem", ""), j["clientCert"].value("keyPem", "")}};
  }
  // One exchange of dev under cert; a rate-limited answer is asked again
  // once the bucket has refilled.
  HTTPAnswer exchange(const registered& dev, const std::string& body, const clientCert* cert = nullptr) {
    // The deadline is fixed once, before the loop, so repeated 429 answers cannot extend it.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      // The path always names dev, while cert may belong to another device; that is how a test
      // sends a mismatched pair.
      auto r = tlsRequest(tls_, "POST", "/v1/devices/" + dev.ID + "/term-relay-host", body, cert ? cert : &dev.Cert);
      // After the deadline the 429 itself is returned, so the caller's own status check reports it
      // instead of the loop running on.
      if (r.status != 429 || std::chrono::steady_clock::now() > until) return r;
      std::this_thread::sleep_for(500ms);
    }
  }
  // An idle report that asks for a token. The generation is the caller's to match with the host
  // row: 0 before the owner confirms, 1 afterwards. The origin must equal the one given to coord
  // and to the in-process service.
  static std::string ready(int gen) {
    return R"({"v":1,"generation":)" + std::to_string(gen) +
           R"(,"phase":"idle","needToken":true,"facts":{"arch":"amd64","caddyGroup":"caddy",)"
           R"("entryCandidates":["https://console.example.com"],)"
           R"("frontDoor":{"origin":"https://console.example.com","routes":2,"imports":1},)"
           R"("snippetState":"current","caReadable":true}})";
  }

  std::string tls_;
};

// The row's generation can be followed through the test: 0 at the first report, 1 once confirmed,
// still 1 when switched off, and 2 when switched on again. Reports and service calls carry the
// value current at that step.
TEST_F(RelayHostProcess, TheOwnersHostIsConfirmedGetsItsTokenAndEnrolsItsRelay) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  NEEDS_BOOTSTRAP_TOOL(makeTestCA(path("ca.key"), path("ca.pem")), "the openssl command line tool failed");

  // The release directory: an agent build and term-relay v0.8.1.
  const fs::path rel = dir_ / "release";
  // Each file's content is its version and name joined by a slash, and the manifest takes hash and
  // size from that same string. A test can therefore work out the expected values without reading
  // the file back.
  auto put = [&](const fs::path& d, const std::string& version, const std::vector<std::string>& names) {
    fs::create_directories(rel / d);
    std::string files;
    for (const auto& n : names) {
      const std::string body = version + "/" + n;
      std::ofstream(rel / d / n, std::ios::binary) << body;
      // The comma goes before every entry but the first, which keeps the manifest valid JSON for
      // one name or several.
      files += (files.empty() ? "" : ",") + ("\"" + n + "\":{\"sha256\":\"" + crypto::SHA256Hex(body) +
                                             "\",\"size\":" + std::to_string(body.size()) + "}");
    }
    std::ofstream(rel / d / "manifest.json") << R"({"version":")" << version << R"(","files":{)" << files << "}}";
  };
  put(".", "v2.42.0", {"agent-linux-amd64"});
  // Two architectures are offered, so the amd64 file in the plan shows a choice made from the
  // reported arch.
  put(fs::path("term-relay") / "v0.8.1", "v0.8.1", {"termgw-linux-amd64", "termgw-linux-arm64"});
  // This must spell what put wrote for the amd64 file: 25 bytes, which the plan has to report as
  // its size.
  const std::string build = "v0.8.1/termgw-linux-amd64";

  // The console owner and another account (sign-up is closed).
  {
    // The accounts are written and this handle closed before coord starts on the same file.
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto hash = crypto::HashPassword("correct-horse-battery");
    ASSERT_TRUE(hash.has_value());
    for (const char* email : {"owner@example.com", "bob@example.com"}) {
      ASSERT_TRUE((*st)->CreateAccount(base::Context::Background(), email, *hash, false).has_value());
    }
    ASSERT_TRUE((*st)->Close().has_value());
  }

  Ports p;
  // The address is picked up front because both the coord flags and the request helpers need it.
  tls_ = freeAddr();
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--tls-addr", tls_, "--ca-cert", path("ca.pem"), "--ca-key", path("ca.key"),
                           "--admin-email", "owner@example.com", "--webui-https-url", "https://console.example.com",
                           "--release-dir", rel.string()});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord listening (mTLS) on " + tls_)) << c.Stderr();
  // The later plans must offer a termgw build, so the release directory has to be loaded before
  // the first exchange.
  ASSERT_TRUE(c.WaitFor("release: term-relay: 1 version(s) loaded")) << c.Stderr();

  const std::string owner = login("owner@example.com");
  const registered host = device(owner, "host1", 'h');
  const registered spare = device(owner, "spare", 's');
  const registered bobs = device(login("bob@example.com"), "bobs", 'b');
  ASSERT_FALSE(host.ID.empty() || spare.ID.empty() || bobs.ID.empty());

  // A second handle on the database that the running coord uses. The service calls below go
  // through it, and so do the checks of what coord wrote.
  auto db = store::Open(path("t.db"), false);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto st = *db;
  // Reads the row afresh on every call, so a check sees changes made by coord as well as by this
  // process.
  auto hostRow = [&](const std::string& dev) { return st->GetDevTermRelayHost(base::Context::Background(), dev); };

  // The first report answers the eligible prototype and creates the row;
  // another account's device is sent away and gets none.
  const std::string first = R"({"v":1,"generation":0,"phase":"idle","facts":{"arch":"amd64"}})";
  auto a = exchange(host, first);
  ASSERT_EQ(a.status, 200) << a.body;
  // The raw body is compared, which also pins the field order and the final newline.
  EXPECT_EQ(a.body,
            "{\"v\":1,\"eligible\":true,\"desired\":\"off\",\"pollAfterSec\":120,\"ttydSupported\":true,"
            "\"adoptSupported\":true}\n");
  EXPECT_EQ(a.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(hostRow(host.ID).has_value());
  a = exchange(bobs, first);
  // A device that is not eligible is told to come back after 21600 seconds, six hours, against 120
  // seconds for an eligible one.
  EXPECT_EQ(a.body, "{\"v\":1,\"eligible\":false,\"pollAfterSec\":21600}\n");
  EXPECT_FALSE(hostRow(bobs.ID).has_value());

  // Refusals: another device's certificate, a bearer caller, no version,
  // a body that is not a report.
  EXPECT_EQ(exchange(host, first, &bobs.Cert).status, 403);
  // The token is the device owner's and the header names the right device, yet without a client
  // certificate the answer is 401.
  auto bearer = tlsRequest(tls_, "POST", "/v1/devices/" + host.ID + "/term-relay-host", first, nullptr,
                           owner + "X-Device-Id: " + host.ID + "\r\n");
  EXPECT_EQ(bearer.status, 401) << bearer.body;
  // Zero has the right type but is below the minimum, so it is refused as bad_request. The string
  // \"1\" further down fails on its type and gives bad_json.
  a = exchange(spare, R"({"v":0})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"code\":\"bad_request\",\"message\":\"上报的 v 必须 ≥ 1\"}\n");
  a = exchange(spare, R"({"v":"1"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"code\":\"bad_json\",\"message\":\"invalid JSON body\"}\n");

  // The host reports the console origin among its entries (a changed
  // report is stored at once); the owner confirms the host on the console.
  a = exchange(host, ready(0));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            "{\"v\":1,\"eligible\":true,\"desired\":\"off\",\"pollAfterSec\":120,\"ttydSupported\":true,"
            "\"adoptSupported\":true}\n");
  auditLines audits;
  // The owner address and console origin repeat the flags given to coord, so that both processes
  // judge the same owner and the same entry in the same way.
  auto svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                          .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                                          .DevTermConsoleOrigin = "https://console.example.com"});
  auto ownerAcct = st->GetAccountByEmail(base::Context::Background(), "owner@example.com");
  // Two checks in one: the lookup can fail, and it can succeed with no account.
  ASSERT_TRUE(ownerAcct.has_value() && *ownerAcct);
  const rbac::Subject ownerSubject{.AccountID = (*ownerAcct)->ID, .IsOwner = true};
  // Switching on a host that was never confirmed is refused, and the refusal leaves no audit line.
  auto on = svc->DevTerm.SetRelayHost(base::Context::Background(), ownerSubject, host.ID, true, 0);
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(base::Is(on.error(), coordsvc::ErrRelayHostNeedsConfirm));
  EXPECT_TRUE(audits.take().empty());
  // Generation 0 and desired off describe the row as it stands. Confirming switches the host on,
  // raises the generation to 1 and names the relay after the hostname, host1.
  auto confirmed = svc->DevTerm.ConfirmRelayHost(
      base::Context::Background(), ownerSubject, host.ID,
      {.Generation = 0, .Desired = "off", .FrontDoorOK = true, .EntryOrigin = "https://console.example.com"},
      {.HomeRegionID = "hk"});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
  EXPECT_EQ(audits.take(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_confirm " + host.ID +
                                                     ":host1:https://console.example.com ok"}));
  ASSERT_TRUE(hostRow(host.ID).has_value());
  EXPECT_EQ(hostRow(host.ID)->Desired, "on");
  EXPECT_EQ(hostRow(host.ID)->Generation, 1);
  EXPECT_EQ(hostRow(host.ID)->RelayID, "host1");

  // Three tokens in generation 1, then the budget is spent.
  std::string token;
  // Every report asks again, and each answer brings a token. The variable keeps the third, which
  // is the one used to enrol below.
  for (int i = 0; i < 3; ++i) {
    a = exchange(host, ready(1));
    ASSERT_EQ(a.status, 200) << a.body;
    const auto j = json::parse(a.body, nullptr, false);
    token = j.value("joinToken", "");
    EXPECT_EQ(token.size(), 47u) << a.body;
    EXPECT_EQ(j.value("homeRegionID", ""), "hk") << a.body;
    EXPECT_EQ(j.value("relayId", ""), "host1") << a.body;
    EXPECT_TRUE(j.value("frontDoorAllowed", false)) << a.body;
    EXPECT_FALSE(j.contains("reason")) << a.body;
    // This has to stop the test: j is const, and indexing a const object with a key it lacks is
    // undefined.
    ASSERT_TRUE(j.contains("termgw")) << a.body;
    EXPECT_EQ(j["termgw"].value("version", ""), "v0.8.1");
    EXPECT_EQ(j["termgw"].value("file", ""), "termgw-linux-amd64");
    EXPECT_EQ(j["termgw"].value("sha256", ""), crypto::SHA256Hex(build));
    EXPECT_EQ(j["termgw"].value("size", 0), static_cast<int>(build.size()));
    // The audit line identifies the token by the first 8 hex digits of its hash, never by the
    // token itself.
    EXPECT_TRUE(c.WaitFor("admin: host:" + host.ID + " devterm.relay_host_token host1:" +
                          crypto::SHA256Hex(token).substr(0, 8) + " ok"))
        << c.Stderr();
  }
  // The fourth request in the same generation gets a reason in place of a token.
  a = exchange(host, ready(1));
  const auto spent = json::parse(a.body, nullptr, false);
  EXPECT_EQ(spent.value("reason", ""), "token_budget") << a.body;
  EXPECT_FALSE(spent.contains("joinToken")) << a.body;

  // The last token enrols the relay; the running host is given nothing.
  const std::string key = crypto::Base64Encode(std::string(32, 'r'), crypto::Base64::Std);
  // Neither a client certificate nor a bearer line is sent; the join token in the body is the
  // relay's only credential.
  auto e = tlsRequest(tls_, "POST", "/v1/term-relay/enroll",
                      R"({"token":")" + token + R"(","wgPublicKey":")" + key + R"(","staticEndpoint":""})");
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(json::parse(e.body, nullptr, false).value("relayId", ""), "host1");
  std::string running = ready(1);
  // The 6 is the length of the word idle with its two quotes. The report still says needToken, so
  // the missing token below is coord's decision and not the host's.
  running.replace(running.find("\"idle\""), 6, "\"running\"");
  a = exchange(host, running);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto quiet = json::parse(a.body, nullptr, false);
  EXPECT_FALSE(quiet.contains("reason")) << a.body;
  EXPECT_FALSE(quiet.contains("joinToken")) << a.body;
  EXPECT_TRUE(c.WaitFor("admin: host:" + host.ID + " devterm.relay_host_phase " + host.ID + ":running ok"))
      << c.Stderr();

  // Off: the relay is disabled, the generation stays.
  ASSERT_TRUE(svc->DevTerm.SetRelayHost(base::Context::Background(), ownerSubject, host.ID, false, 1).has_value());
  // The relay is disabled before the host row is set to off, and the comparison fixes that order.
  EXPECT_EQ(audits.take(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_disable host1 ok",
                                                     "admin: owner@example.com devterm.relay_host_set " + host.ID +
                                                         ":off ok"}));
  EXPECT_EQ(hostRow(host.ID)->Desired, "off");
  EXPECT_EQ(hostRow(host.ID)->Generation, 1);
  EXPECT_EQ(st->GetDevTermRelay(base::Context::Background(), "host1")->State, "disabled");

  // On again and running: suspending the host device stops its relay, and
  // a sweep afterwards finds nothing left to do.
  ASSERT_TRUE(svc->DevTerm.SetRelayHost(base::Context::Background(), ownerSubject, host.ID, true, 1).has_value());
  // Drops the lines from switching on, so that the check after the sweep sees only what the sweep
  // writes.
  audits.take();
  // Sets the relay active directly in the database, since no real relay runs here; the suspension
  // then has an active one to disable.
  store::testing::Script(*st, "UPDATE devterm_relays SET state = 'active' WHERE relay_id = 'host1'");
  auto suspended = request(p.plain, "POST", "/admin/devices/" + host.ID + "/suspend", "", owner);
  EXPECT_TRUE(suspended.status == 200 || suspended.status == 204) << suspended.status << " " << suspended.body;
  // The suspension is handled inside coord, with system as the actor, so its lines are awaited on
  // the child's stderr and not taken from audits.
  EXPECT_TRUE(c.WaitFor("admin: system devterm.relay_disable host1 ok")) << c.Stderr();
  EXPECT_TRUE(c.WaitFor("admin: system devterm.relay_host_set " + host.ID + ":off ok")) << c.Stderr();
  EXPECT_EQ(hostRow(host.ID)->Desired, "off");
  EXPECT_EQ(hostRow(host.ID)->Generation, 2);
  EXPECT_EQ(st->GetDevTermRelay(base::Context::Background(), "host1")->State, "disabled");
  // Runs in this process against the rows coord has just changed. With the host off and the relay
  // disabled it must succeed and log nothing.
  ASSERT_TRUE(svc->DevTerm.sweepHostRelays(base::Context::Background()).has_value());
  EXPECT_TRUE(audits.take().empty());
  (void)st->Close();

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  // Searched only after coord has exited, when its output is complete. The token is the last one
  // issued, the one that enrolled the relay.
  EXPECT_EQ(c.Stderr().find(token), std::string::npos) << "a join token was logged";
}

// The adoption has a counter of its own: 0 before, 1 once adopted, and still 1 through the
// release. The host repeats it in its progress, and the service calls pass the value they expect
// to find.
TEST_F(RelayHostProcess, AManualRelayIsAdoptedInPlaceAndReleased) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  NEEDS_BOOTSTRAP_TOOL(makeTestCA(path("ca.key"), path("ca.pem")), "the openssl command line tool failed");
  const auto bg = base::Context::Background();
  {
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto hash = crypto::HashPassword("correct-horse-battery");
    ASSERT_TRUE(hash.has_value());
    ASSERT_TRUE((*st)->CreateAccount(bg, "owner@example.com", *hash, false).has_value());
    ASSERT_TRUE((*st)->Close().has_value());
  }

  Ports p;
  tls_ = freeAddr();
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--tls-addr", tls_, "--tls-host", "coord.example.com", "--ca-cert", path("ca.pem"),
                           "--ca-key", path("ca.key"), "--admin-email", "owner@example.com", "--webui-https-url",
                           "https://console.example.com"});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord listening (mTLS) on " + tls_)) << c.Stderr();
  const std::string tlsPort = tls_.substr(tls_.rfind(':') + 1);

  const registered host = device(login("owner@example.com"), "host1", 'h');
  ASSERT_FALSE(host.ID.empty());

  // The relay m1 an administrator once created and that enrolled by hand
  // on the host with a join token whose hash the host still knows.
  auto db = store::Open(path("t.db"), false);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto st = *db;
  // The table and the host's report both carry only the hash, and this shared value is what links
  // the host to m1.
  const std::string tokenHash = crypto::SHA256Hex("dtj_the-token-m1-enrolled-with");
  // One timestamp serves every column, expires_at included. The token has thus run out by the time
  // of the reports, and it still identifies the relay once it is marked used.
  const std::string at = store::termgwFixed(base::Time::Now());
  store::testing::Script(
      *st, "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, static_endpoint, "
           "home_region_id, cert_serial, created_at, updated_at, last_seen_at) VALUES ('m1', 'm1', "
           "'https://m1.example.com', 0, 'active', '100.64.0.50', '203.0.113.5:443', 'hk', 'ab', '" + at + "', '" +
               at + "', '" + at + "');"
           "INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at) VALUES ('" + tokenHash +
               "', 'm1', '" + at + "')");
  // The progress argument is spliced in as raw JSON and must be a complete object. The three
  // closing braces end adopt, facts and the report, in that order.
  auto manual = [&](const std::string& progress) {
    return R"({"v":1,"phase":"manual","facts":{"arch":"amd64","entryCandidates":["https://m1.example.com"],)"
           R"("adopt":{"relayId":"m1","virtualIP":"100.64.0.50","tokenHash":")" + tokenHash +
           R"(","unit":{"name":"relay_unit","class":"equivalent"},"execProgram":"opt_termgw",)"
           R"("caps":["facts","adopt","apply"],"progress":)" + progress + "}}}";
  };
  // The result is left non-const so that indexing a missing key yields null, and a comparison then
  // fails instead of being undefined.
  auto plan = [&](const std::string& body) {
    auto a = exchange(host, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  };

  // A token never used identifies nothing: no adoption section.
  auto j = plan(manual("{}"));
  EXPECT_TRUE(j.value("ttydSupported", false)) << j;
  EXPECT_TRUE(j.value("adoptSupported", false)) << j;
  EXPECT_EQ(j["coordURLs"], json::array({"https://coord.example.com:" + tlsPort})) << j;
  EXPECT_FALSE(j.contains("adopt")) << j;

  // The used token identifies the relay: the host is told to leave it.
  store::testing::Script(*st, "UPDATE devterm_relay_join_tokens SET used_at = '" + at + "'");
  j = plan(manual("{}"));
  // Before adoption the host is only told which region and endpoint are expected; the identity
  // fields join them once the owner has adopted the relay.
  EXPECT_EQ(j["adopt"], json::parse(R"({"desired":"none","relayId":"m1",)"
                                    R"("expect":{"homeRegionID":"hk","staticEndpoint":"203.0.113.5:443"}})"))
      << j;

  // The owner adopts it as the confirm sheet showed the row.
  auditLines audits;
  auto svc = coordsvc::New(coordsvc::Deps{.Store = st,
                                          .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                                          .DevTermConsoleOrigin = "https://console.example.com"});
  auto ownerAcct = st->GetAccountByEmail(bg, "owner@example.com");
  ASSERT_TRUE(ownerAcct.has_value() && *ownerAcct);
  const rbac::Subject owner{.AccountID = (*ownerAcct)->ID, .IsOwner = true};
  // These are the values the owner saw. The call succeeds only while they still match the row, and
  // it raises the adoption counter to 1.
  auto adopted = svc->DevTerm.AdoptRelayHost(bg, owner, host.ID, {.Generation = 0, .Desired = "off", .AdoptGen = 0});
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Text();
  EXPECT_EQ(audits.take(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_adopt " + host.ID +
                                                     ":m1:1 ok"}));
  // The same values again are now stale, because the counter has moved from 0 to 1, so the second
  // adoption ends in a version conflict.
  auto again = svc->DevTerm.AdoptRelayHost(bg, owner, host.ID, {.Generation = 0, .Desired = "off", .AdoptGen = 0});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: store: version conflict");
  // Clears anything the refused call logged, so the exact comparison after the release sees that
  // action alone.
  audits.take();

  j = plan(manual(R"({"adoptGen":1,"phase":"apply_pending"})"));
  EXPECT_EQ(j.value("frontDoorMode", ""), "external") << j;
  EXPECT_EQ(j.value("desired", ""), "on") << j;
  // Parsed values are compared here, so the key order in the answer does not matter, unlike the
  // raw body checks in the test above.
  EXPECT_EQ(j["adopt"], json::parse(R"({"desired":"adopt","mode":"in-place","relayId":"m1","adoptGen":1,)"
                                    R"("preplace":true,"expect":{"homeRegionID":"hk","staticEndpoint":)"
                                    R"("203.0.113.5:443","relayId":"m1","virtualIP":"100.64.0.50","tokenHash":")" +
                                    tokenHash + R"(","entryOrigin":"https://m1.example.com"}})"))
      << j;

  // Released: every plan says so until the host reports the release done;
  // that report's own plan no longer does.
  ASSERT_TRUE(svc->DevTerm.ReleaseRelayHost(bg, owner, host.ID, 1).has_value());
  EXPECT_EQ(audits.take(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_release " + host.ID +
                                                     ":m1:1 ok"}));
  const json release = json::parse(R"({"desired":"release","relayId":"m1","adoptGen":1,"expect":{}})");
  // The host still reports itself managed, so the plan repeats the release order, now with nothing
  // left to expect.
  EXPECT_EQ(plan(manual(R"({"adoptGen":1,"phase":"managed"})"))["adopt"], release);
  j = plan(manual(R"({"adoptGen":1,"phase":"released"})"));
  // Either form is accepted: no adoption section at all, or one that asks for something other than
  // release.
  EXPECT_TRUE(!j.contains("adopt") || j["adopt"].value("desired", "") != "release") << j;
  EXPECT_FALSE(j.contains("frontDoorMode")) << j;
  EXPECT_TRUE(c.WaitFor("admin: host:" + host.ID + " devterm.relay_host_released " + host.ID + ":m1:1 ok"))
      << c.Stderr();
  auto row = st->GetDevTermRelayHost(bg, host.ID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->AdoptState, "released");
  // Finishing the release unlinks the relay from the host row, which keeps the state released.
  EXPECT_EQ(row->RelayID, "");
  EXPECT_EQ(row->Desired, "off");
  (void)st->Close();

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
