// The route table's gates, driven over HTTP against an in-process server on
// loopback: a plain listener and a TLS listener that asks for client
// certificates. Every row's handler is replaced here by an echo handler
// behind the real gates of its row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/coordapi/apilisteners_test.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/httpd/router.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/metrics/metrics.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/token/issuer.h"
#include "internal/topology/notifier.h"

namespace coordapi {
namespace {

using httpd::testing::Cert;
using httpd::testing::Client;
using httpd::testing::ClientCtx;
using httpd::testing::MakeCert;
using httpd::testing::WireResponse;

// What the echo handler saw of the gates' context values.
nlohmann::json echoBody(httpd::Request& r) {
  // The flag found says whether some gate stored a subject, so "caps" reports that a subject is
  // present, not which capabilities it holds.
  auto [sub, found] = subjectFrom(r);
  return {{"account", AccountIDFrom(r)},       {"device", DeviceIDFrom(r)},   {"src", TokenSrcFrom(r)},
          {"relay", RelayIDFrom(r)},           {"admin", adminEmailFrom(r)},  {"caps", found},
          {"owner", sub.IsOwner},              {"plain", PlaintextListenerFrom(r)},
          {"tokenDevice", TokenDeviceIDFrom(r)}};
}

// Fixture that builds a store, an issuer, a server and both listeners anew for each test.
// Accounts, devices and certificates are chosen so that each refusal has one that triggers it.
// Tests change srv_, relay_row_ or the store between requests, and the gates pick the change up
// because they read those values per request.
class Gates : public ::testing::Test {
 protected:
  // The order matters: devices need their account ids, certificates carry those ids, and the
  // routes capture srv_. A failed ASSERT here returns early, and gtest then skips the test's body.
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    auto acct = [&](const char* email) {
      auto id = st_->CreateAccount(ctx_, email, "x", false);
      // Uses EXPECT since ASSERT expands to a bare return, which does not compile in a lambda that
      // returns a string.
      EXPECT_TRUE(id.has_value());
      return id ? *id : std::string();
    };
    owner_ = acct("owner@example.com");
    member_ = acct("member@example.com");
    granted_ = acct("granted@example.com");
    // The first capability opens the admin routes used below, the second the DELETE route of a
    // device. Only granted_ holds them.
    for (const char* cap : {"device.force@all", "device.delete@self"}) {
      ASSERT_TRUE(st_->GrantCapability(ctx_, granted_, cap).has_value());
    }
    int n = 1;
    for (const auto& [id, account] : std::vector<std::pair<std::string, std::string>>{
             {"d-live", member_}, {"d-detached", member_}, {"d-revoked", member_}, {"d-owner", owner_}}) {
      protocol::Device d;
      d.ID = id;
      d.AccountID = account;
      d.Hostname = id;
      d.PublicKey = "pk-" + id;
      d.VirtualIP = "10.168.0." + std::to_string(n++);
      d.CreatedAt = base::Time::Unix(1'700'000'000);
      ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
    }
    // Written straight into the table, so both devices keep their rows. The certificate tests
    // depend on that: a revoked row must still be found by the login lookup.
    store::testing::Script(*st_, "UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'd-detached';"
                                 "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'd-revoked';");

    // The issuer is shared with the server, so a token minted in a test verifies there. The secret
    // is fixed and has to differ from the one in the foreign-token case.
    tokens_ = std::shared_ptr<token::Issuer>(
        token::Issuer::NewIssuerWithSecrets({"0123456789abcdef0123456789abcdef"}, std::chrono::hours(1)));
    srv_ = NewServer(st_, tokens_, std::make_shared<topology::Notifier>(), nullptr);
    srv_->Writable = true;
    // Spaces and capitals are deliberate: the owner cases pass only if both sides are normalised
    // before the comparison.
    srv_->AdminEmail = "  Owner@Example.COM ";
    // Returns relay_row_ as it stands at the time of the request, so a test can change the row
    // between two calls.
    srv_->DevTermRelays = [this](const base::Context&, std::string_view id) -> base::Result<RelayRow> {
      if (id != "relay-1") return base::Fail(store::ErrNotFound);
      return relay_row_;
    };

    // Every row of the table behind its real gates, with the echo handler.
    httpd::Router mux;
    // Uses the real table and wrapAPIRoute, so the tests cover which gates each row has and in
    // what order, not just the gates alone.
    for (const auto& row : apiRouteTable()) {
      mux.MustHandle(row.pattern, srv_->wrapAPIRoute(row, [](httpd::Request& r, httpd::Response& w) {
        // The echoed JSON goes out as a raw value; passed as a string it would be encoded a second
        // time.
        writeJSON(w, 200, base::json::RawValue{echoBody(r).dump()});
      }));
    }
    // Not a row of the table, so it is registered by hand and has no gates.
    mux.MustHandle("GET /metrics", [](httpd::Request& r, httpd::Response& w) {
      auto e = metrics::Default().Scrape(r.ctx());
      w.Header().Set("Content-Type", e.ContentType);
      w.WriteHeader(e.Status);
      (void)w.Write(e.Body);
    });
    // The middleware goes around the whole router, so requests that match no route are counted
    // too.
    httpd::Handler api = MetricsMiddleware(mux.AsHandler());

    // In the device certificates cn is the device id and o the account id. A relay certificate is
    // marked by its ou instead.
    ca_ = MakeCert({.cn = "coord CA", .o = {"velta"}, .serial = 1, .is_ca = true});
    live_ = MakeCert({.cn = "d-live", .o = {member_}, .serial = 0x10}, &ca_);
    detached_ = MakeCert({.cn = "d-detached", .o = {member_}, .serial = 0x11}, &ca_);
    revoked_ = MakeCert({.cn = "d-revoked", .o = {member_}, .serial = 0x12}, &ca_);
    // Correctly signed, but no device row exists for its id.
    unknown_ = MakeCert({.cn = "d-unknown", .o = {member_}, .serial = 0x13}, &ca_);
    // Names the live device under the wrong account, which is the only thing wrong with it.
    foreign_ = MakeCert({.cn = "d-live", .o = {owner_}, .serial = 0x14}, &ca_);
    relay_ = MakeCert({.cn = "relay-1", .ou = {"term-relay"}, .serial = 0x5e}, &ca_);
    // The stored serial is lower-case hex without a prefix, so 0x5e above becomes "5e".
    relay_row_ = RelayRow{"active", "5e"};

    // The CA is passed in for the TLS listener, so certificates signed by it can reach the gates.
    auto ln = testing::listenAPI(http_, api, ca_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    plain_ = ln->plain;
    tls_ = ln->tls;
  }

  std::string bearer(const std::string& account) {
    // A sign-in's token, at the account's session generation now.
    auto a = st_->GetAccountByID(ctx_, account);
    // An account that does not exist gets generation 0. That lets bearer("acct_gone") yield a
    // well-signed token, which the server then refuses for its account and not for its signature.
    auto t = tokens_->IssueWithSrc(account, "login", {.Generation = a && *a ? (*a)->SessionGeneration : 0});
    EXPECT_TRUE(t.has_value());
    return "Authorization: Bearer " + (t ? t->Token : "") + "\r\n";
  }

  // Each entry in headers must bring its own line ending; the final one added here closes the
  // header block.
  static std::string request(const std::string& method, const std::string& path, const std::string& headers) {
    return method + " " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n" + headers + "\r\n";
  }

  // Opens a new connection for each call. If the read fails, the test is marked failed and an
  // empty response is returned, so the caller can go on without a null check.
  WireResponse ask(const std::string& method, const std::string& path, const std::string& headers = "") {
    Client c;
    EXPECT_TRUE(c.Connect(plain_->Addr()));
    EXPECT_TRUE(c.Send(request(method, path, headers)));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // A null certificate means a TLS connection on which the client presents none.
  WireResponse askTLS(const Cert* cert, const std::string& method, const std::string& path,
                      const std::string& headers = "") {
    // Declared before the client, so it is destroyed after it and the TLS context outlives the
    // connection that uses it.
    ClientCtx cc(cert);
    Client c;
    EXPECT_TRUE(c.Connect(tls_->Addr()));
    EXPECT_TRUE(c.StartTLS(cc.ctx));
    EXPECT_TRUE(c.Send(request(method, path, headers)));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // With exceptions off, a body that is not JSON becomes a discarded value, and the comparison
  // that follows fails instead of the parse throwing.
  static nlohmann::json body(const WireResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  static void expectRefusal(const WireResponse& r, int status, const std::string& code, const std::string& msg) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Compares the whole body byte for byte. nlohmann's objects sort their keys, so "code" must
    // come before "message", and the trailing newline counts as well.
    EXPECT_EQ(r.body, nlohmann::json({{"code", code}, {"message", msg}}).dump() + "\n");
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order: listeners and HTTP server go first, then the server
  // object, then the store, and the directory holding its files last.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<token::Issuer> tokens_;
  std::unique_ptr<Server> srv_;
  std::string owner_, member_, granted_;
  Cert ca_, live_, detached_, revoked_, unknown_, foreign_, relay_;
  RelayRow relay_row_;
  httpd::Server http_;
  std::shared_ptr<httpd::Listener> plain_, tls_;
};

// Shows where the standby gate stands: writes get 503 with no credentials at all, while reads pass
// it and meet their own gates.
TEST_F(Gates, StandbyRefusesGatedRoutesBeforeAuthentication) {
  // Changed after the routes were wrapped, which works only because the gate reads the flag per
  // request.
  srv_->Writable = false;
  struct Case {
    std::string method, path, headers;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/devices/d-live/endpoint", "", 503, "standby_read_only"},
      {"POST", "/v1/auth/login", "", 503, "standby_read_only"},
      {"POST", "/v1/auth/refresh", "", 503, "standby_read_only"},
      // Before the admin gate too, even with no admin configured.
      {"POST", "/admin/devices/d-live/suspend", "", 503, "standby_read_only"},
      // Reads are served on a standby and reach authentication.
      {"GET", "/v1/peers", "", 401, "unauthorized"},
      {"GET", "/v1/derp/regions", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = ask(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    // An empty code marks a row whose answer is not a refusal and is checked by status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(body(r)["code"], c.code);
    }
  }
  // The same route with a valid token still gets 503, so the refusal does not depend on the
  // credentials. This also pins the full message.
  expectRefusal(ask("POST", "/v1/devices/d-live/endpoint", bearer(member_)), 503, "standby_read_only",
                "control plane in standby (read-only)");
}

// Goes through the ways a token can be unusable, then one that is accepted, and checks what the
// handler sees.
TEST_F(Gates, BearerRefusalsAndAcceptance) {
  struct Case {
    std::string name, headers, message;
  };
  const std::vector<Case> refused = {
      {"no header", "", "missing Bearer authorization"},
      {"lower-case scheme", "Authorization: bearer abc\r\n", "missing Bearer authorization"},
      {"basic", "Authorization: Basic abc\r\n", "missing Bearer authorization"},
      // The wire trims the value to "Bearer", which lacks the scheme's space.
      {"blank token", "Authorization: Bearer    \r\n", "missing Bearer authorization"},
      {"garbage", "Authorization: Bearer not.a.token\r\n", "token invalid or expired"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The code is the same for every row; only the message tells a malformed header from a token
    // that failed verification.
    expectRefusal(ask("GET", "/v1/peers", c.headers), 401, "unauthorized", c.message);
  }
  // Another secret with a real account: the signature is the only thing wrong, yet the message is
  // the same as for garbage.
  auto other = std::shared_ptr<token::Issuer>(
      token::Issuer::NewIssuerWithSecrets({"ffffffffffffffffffffffffffffffff"}, std::chrono::hours(1)));
  auto foreign = other->Issue(member_);
  ASSERT_TRUE(foreign.has_value());
  expectRefusal(ask("GET", "/v1/peers", "Authorization: Bearer " + foreign->Token + "\r\n"), 401, "unauthorized",
                "token invalid or expired");

  // A well-signed token of an account deleted since: refused as unknown,
  // on reads and writes alike.
  auto gone = st_->CreateAccount(ctx_, "gone@example.com", "x", false);
  ASSERT_TRUE(gone.has_value());
  // Minted while the account still exists, so it is a true sign-in token that later loses its
  // account.
  const std::string goneBearer = bearer(*gone);
  ASSERT_TRUE(st_->DeleteAccount(ctx_, *gone).has_value());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/peers"}, {"POST", "/v1/auth/change-password"}, {"POST", "/v1/devices"}}) {
    SCOPED_TRACE(method + " " + path);
    expectRefusal(ask(method, path, goneBearer), 401, "unauthorized", "token invalid or expired");
  }

  auto ok = ask("GET", "/v1/peers", bearer(member_));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto b = body(ok);
  EXPECT_EQ(b["account"], member_);
  // The source reaches the handler as the token carried it; bearer() issues with "login".
  EXPECT_EQ(b["src"], "login");
  EXPECT_EQ(b["device"], "");
  EXPECT_EQ(b["plain"], true);
  // A client certificate is never read on the plain listener; a bearer-only
  // route takes the token alone.
  EXPECT_EQ(ask("POST", "/v1/auth/change-password", bearer(member_)).status, 200);
}

// A token is worth only what granted it: a console session is no API
// token, a sign-in's token ends at the account's next password write, and a
// device's token ends with its device and acts on that device only.
TEST_F(Gates, BearerTokensEndWithWhatGrantedThem) {
  // With b left out the token names neither a device nor a generation, which is the form the
  // "legacy" cases need.
  auto token = [&](const std::string& account, const std::string& src, token::AccessBinding b = {}) {
    auto t = tokens_->IssueWithSrc(account, src, b);
    EXPECT_TRUE(t.has_value());
    return "Authorization: Bearer " + (t ? t->Token : "") + "\r\n";
  };
  // The account is new, so its generation is 0, and this token and the next one, which has none,
  // are treated alike.
  const std::string signIn = token(member_, "login", {.Generation = 0});
  const std::string legacySignIn = token(member_, "login");
  const std::string enrolled = token(member_, "", {.DeviceID = "d-live"});
  const std::string legacyEnrolled = token(member_, "");
  const std::string legacyRefresh = token(member_, "refresh");
  // Carries a device and a generation, so it has to pass both checks and ends with whichever fails
  // first.
  const std::string refreshedLogin = token(member_, "refresh", {.DeviceID = "d-live", .Generation = 0});

  struct Case {
    std::string name, method, path, headers;
    int status;
    std::string code, message;  // a refusal's
  };
  const std::string peers = "/v1/peers", own = "/v1/devices/d-live/endpoint";
  const std::string sibling = "/v1/devices/d-detached/endpoint";
  const std::string gone = "token invalid or expired", notMine = "device token does not belong to the device in the path";
  // An ASSERT in here returns from the lambda only: the rest of that list is skipped, but the test
  // carries on with what follows the call.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = ask(c.method, c.path, c.headers);
      if (c.status != 200) {
        expectRefusal(r, c.status, c.code, c.message);
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(body(r)["account"], member_);
      EXPECT_EQ(body(r)["device"], "");  // a certificate's only
    }
  };
  // State before any password write. The sibling device is detached, yet a sign-in may still act
  // on it, since only the token's own device is looked up and a sign-in has none.
  check({
      {"console session", "GET", peers, token(member_, "console:0:" + std::string(32, 'a')), 401, "unauthorized", gone},
      {"console session, own device route", "POST", own, token(member_, "console:3:" + std::string(32, 'b')), 401,
       "unauthorized", gone},
      {"an unknown source", "GET", peers, token(member_, "cli"), 401, "unauthorized", gone},
      {"sign-in", "GET", peers, signIn, 200, "", ""},
      {"sign-in from before generations", "GET", peers, legacySignIn, 200, "", ""},
      {"sign-in acts on every device of the account", "POST", sibling, signIn, 200, "", ""},
      {"enrolment", "GET", peers, enrolled, 200, "", ""},
      {"enrolment on its own device", "POST", own, enrolled, 200, "", ""},
      {"enrolment on a sibling", "POST", sibling, enrolled, 403, "forbidden", notMine},
      {"enrolment on a sibling's key expiry", "POST", "/v1/devices/d-detached/key-expiry", enrolled, 403,
       "forbidden", notMine},
      {"enrolment deletes no sibling", "DELETE", "/v1/devices/d-detached", enrolled, 403, "forbidden", notMine},
      {"enrolment from before device claims", "POST", sibling, legacyEnrolled, 200, "", ""},
      {"refresh from before device claims", "GET", peers, legacyRefresh, 200, "", ""},
      {"detached device", "GET", peers, token(member_, "", {.DeviceID = "d-detached"}), 401, "device_revoked",
       "device detached"},
      {"revoked device", "GET", peers, token(member_, "refresh", {.DeviceID = "d-revoked"}), 401, "device_revoked",
       "device revoked or unknown"},
      {"deleted or unknown device", "GET", peers, token(member_, "rebootstrap", {.DeviceID = "d-unknown"}), 401,
       "device_revoked", "device revoked or unknown"},
      {"another account's device", "GET", peers, token(member_, "", {.DeviceID = "d-owner"}), 401, "device_revoked",
       "device revoked or unknown"},
      {"the owner's device is no administrator", "POST", "/admin/devices/d-live/kick",
       token(owner_, "", {.DeviceID = "d-owner"}), 403, "admin_only", "admin only"},
  });
  // The token's device shows up as "tokenDevice", while "device" stays empty, as it is reserved
  // for certificates.
  auto seen = ask("GET", peers, enrolled);
  EXPECT_EQ(body(seen)["tokenDevice"], "d-live");
  EXPECT_EQ(body(ask("GET", peers, signIn))["tokenDevice"], "");
  // A client certificate is held to its device in the path as well.
  expectRefusal(askTLS(&live_, "POST", sibling), 403, "forbidden",
                "client certificate does not belong to the device in the path");

  // A password write ends the sign-in's tokens, also those its refresh
  // token minted; the device's own tokens go on.
  ASSERT_TRUE(st_->UpdateAccountPassword(ctx_, member_, "y").has_value());
  // The write moved the generation from 0 to 1. Tokens with 0, or "login" tokens with none, no
  // longer match; one with 1 does. Enrolment tokens have no generation and are not compared.
  check({
      {"sign-in from before the change", "GET", peers, signIn, 401, "unauthorized", gone},
      {"sign-in from before generations", "GET", peers, legacySignIn, 401, "unauthorized", gone},
      {"a sign-in's refreshed token", "GET", peers, refreshedLogin, 401, "unauthorized", gone},
      {"sign-in after the change", "GET", peers, token(member_, "login", {.Generation = 1}), 200, "", ""},
      {"enrolment", "GET", peers, enrolled, 200, "", ""},
      {"enrolment from before device claims", "GET", peers, legacyEnrolled, 200, "", ""},
  });
  // Revoking the device ends its token.
  store::testing::Script(*st_, "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'd-live';");
  // The same token was accepted a moment ago, so the refusal shows the device is looked up on each
  // request.
  expectRefusal(ask("GET", peers, enrolled), 401, "device_revoked", "device revoked or unknown");
}

// Uses DELETE on a device because that row asks for device.delete@self, which granted_ has and
// member_ lacks.
TEST_F(Gates, CapabilityGate) {
  struct Case {
    std::string name, account;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"member without the capability", member_, 403, "missing capability device.delete@self"},
      {"member with it", granted_, 200, ""},
      {"owner holds every capability", owner_, 200, ""},
      {"account gone since the token was issued", "acct_gone", 401, "token invalid or expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All tokens are account-wide, so the own-device rule does not interfere. "acct_gone" is
    // stopped by the token gate and never reaches the capability gate.
    auto r = ask("DELETE", "/v1/devices/d-live", bearer(c.account));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(body(r)["message"], c.message);
    } else {
      // Shows that the gate left its subject in the context for the handler.
      EXPECT_EQ(body(r)["caps"], true);
    }
  }
}

TEST_F(Gates, AdminGate) {
  // A setting of nothing but spaces normalises to empty, so even the owner's valid token is
  // answered with admin_disabled.
  srv_->AdminEmail = "   ";
  expectRefusal(ask("POST", "/admin/devices/d-live/suspend", bearer(owner_)), 403, "admin_disabled",
                "admin not configured on this server");
  // Put back for the rest of the test; the gate reads the setting anew for each request.
  srv_->AdminEmail = "  Owner@Example.COM ";

  struct Case {
    std::string name, headers;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"no token", "", 401, "unauthorized", "missing Bearer authorization"},
      {"bad token", "Authorization: Bearer x\r\n", 401, "unauthorized", "token invalid or expired"},
      {"unknown account", bearer("acct_gone"), 401, "unauthorized", "token invalid or expired"},
      {"member without the capability", bearer(member_), 403, "forbidden", "missing capability device.force@all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first three rows carry the bearer check's own messages, so the admin gate adds no
    // wording to them.
    expectRefusal(ask("POST", "/admin/devices/d-live/suspend", c.headers), c.status, c.code, c.message);
  }
  auto asOwner = ask("POST", "/admin/devices/d-live/suspend", bearer(owner_));
  ASSERT_EQ(asOwner.status, 200) << asOwner.body;
  auto b = body(asOwner);
  EXPECT_EQ(b["account"], owner_);
  EXPECT_EQ(b["admin"], "owner@example.com");  // as stored
  EXPECT_EQ(b["owner"], true);
  EXPECT_EQ(b["caps"], true);
  // Empty although the token's source is "login": the admin gate does not store it.
  EXPECT_EQ(b["src"], "");
  // Passes through device.force@all alone, which shows that the admin routes do not require the
  // owner.
  auto asGranted = ask("POST", "/admin/devices/d-live/kick", bearer(granted_));
  ASSERT_EQ(asGranted.status, 200) << asGranted.body;
  EXPECT_EQ(body(asGranted)["owner"], false);
  // Admin routes take bearer tokens only: a device certificate is ignored.
  expectRefusal(askTLS(&live_, "POST", "/admin/devices/d-live/kick"), 401, "unauthorized",
                "missing Bearer authorization");
}

// Runs the same certificates against two routes with different device checks, which makes the
// difference between the checks visible.
TEST_F(Gates, DeviceCertificates) {
  struct Case {
    std::string name;
    const Cert* cert;
    std::string path, headers;
    int status;
    std::string code, message;
  };
  // This route only needs the device to exist under the certificate's account; the next one has
  // the check that gives revocation evidence.
  const std::string report = "/v1/devices/d-live/endpoint";
  const std::string host = "/v1/devices/d-live/term-relay-host";
  // Compare the detached certificate: 200 on its endpoint route, 401 on the host route. The
  // revoked and the unknown one share an answer on the first route and get different ones on the
  // second.
  const std::vector<Case> cases = {
      {"relay certificate on a device route", &relay_, report, "", 401, "bad_client_cert",
       "client cert missing identity"},
      {"unknown device", &unknown_, report, "", 401, "device_revoked", "device revoked or unknown"},
      {"revoked device", &revoked_, report, "", 401, "device_revoked", "device revoked or unknown"},
      {"other account", &foreign_, report, "", 401, "cert_account_mismatch", "cert account mismatch"},
      {"refused certificate ignores a valid token", &unknown_, report, bearer(member_), 401, "device_revoked",
       "device revoked or unknown"},
      {"detached device is accepted", &detached_, "/v1/devices/d-detached/endpoint", "", 200, "", ""},
      {"evidence: detached", &detached_, host, "", 401, "device_revoked", "device detached"},
      {"evidence: revoked", &revoked_, host, "", 401, "device_revoked", "device revoked"},
      {"evidence: unknown", &unknown_, host, "", 401, "unauthorized", "client certificate not accepted"},
      {"evidence: other account", &foreign_, host, "", 401, "cert_account_mismatch", "cert account mismatch"},
      {"evidence: live", &live_, host, "", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = askTLS(c.cert, "POST", c.path, c.headers);
    if (c.status != 200) {
      expectRefusal(r, c.status, c.code, c.message);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["account"], member_);
    // A certificate has no token source, so an empty value shows the token path was not taken.
    EXPECT_EQ(body(r)["src"], "");
  }
  // The junk header would be refused by itself; the 200 shows that it is not read once a
  // certificate is present.
  auto live = askTLS(&live_, "GET", "/v1/peers", "Authorization: Bearer junk\r\n");
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(body(live)["device"], "d-live");
  EXPECT_EQ(body(live)["plain"], false);
  // Without a certificate the TLS listener falls back to the token.
  auto tok = askTLS(nullptr, "GET", "/v1/peers", bearer(member_));
  ASSERT_EQ(tok.status, 200) << tok.body;
  // The account comes from the token, and no certificate device is made up for it.
  EXPECT_EQ(body(tok)["device"], "");
}

// Changes the stored row while the certificate stays the same, since the gate's decision rests on
// the two agreeing.
TEST_F(Gates, RelayCertificates) {
  struct Case {
    std::string name;
    const Cert* cert;
    RelayRow row;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no certificate", nullptr, {"active", "5e"}, 401, "relay client certificate required"},
      {"device certificate", &live_, {"active", "5e"}, 401, "not a relay certificate"},
      {"renewed since", &relay_, {"active", "5f"}, 401, "relay certificate is not current"},
      {"serial case differs", &relay_, {"active", "5E"}, 401, "relay certificate is not current"},
      {"not active", &relay_, {"retired", "5e"}, 401, "relay certificate is not current"},
      {"current", &relay_, {"active", "5e"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_row_ = c.row;
    // A valid token goes along each time, so the row without a certificate also shows that a token
    // cannot take its place.
    auto r = askTLS(c.cert, "GET", "/v1/term-relay/peers", bearer(member_));
    if (c.status != 200) {
      expectRefusal(r, c.status, "bad_client_cert", c.message);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["relay"], "relay-1");
    // Empty in spite of the token sent along: this gate identifies a relay, not an account.
    EXPECT_EQ(body(r)["account"], "");
  }
  // An error other than not-found must come out as 500, so that a relay does not take a store
  // failure for a refusal of its certificate.
  srv_->DevTermRelays = [](const base::Context&, std::string_view) -> base::Result<RelayRow> {
    return base::Fail(base::Error("disk I/O error"));
  };
  expectRefusal(askTLS(&relay_, "GET", "/v1/term-relay/peers"), 500, "internal", "relay lookup failed");
}

// Takes a scrape, sends one request for each expected series, then scrapes again and compares the
// differences.
TEST_F(Gates, RequestMetricsLabelThePattern) {
  // The registry is the process's: other tests leave series of their own in
  // it, so this one looks only at its own series, by their exact label sets,
  // and at how they move.
  auto value = [](const std::string& scrape, const std::string& series) {
    // The space after the series rules out longer names that begin the same way, and the
    // line-start test rules out a match in mid-line. A rejected match moves the search on by the
    // length of the series.
    for (std::size_t at = 0; (at = scrape.find(series + " ", at)) != std::string::npos; at += series.size()) {
      if (at == 0 || scrape[at - 1] == '\n') return std::stod(scrape.substr(at + series.size() + 1));
    }
    return 0.0;  // not created yet
  };
  // Every request counter and duration count of a scrape, in its order.
  auto requestSeries = [](const std::string& scrape) {
    std::vector<std::string> lines;
    std::istringstream in(scrape);
    for (std::string line; std::getline(in, line);) {
      // Keeps only the request counters and the duration counts; other lines may change between
      // two scrapes for their own reasons.
      if (line.starts_with("vpn_coord_http_requests_total{") ||
          line.starts_with("vpn_coord_http_request_duration_seconds_count{")) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  // A matched request is labelled with its route pattern, method included; an unmatched one with
  // "unmatched". PROPFIND is labelled OTHER, so it does not add to the GET series for the same
  // path.
  const std::vector<std::string> own = {
      R"(vpn_coord_http_requests_total{method="GET",path="GET /v1/peers",status="200"})",
      R"(vpn_coord_http_requests_total{method="DELETE",path="DELETE /v1/devices/{deviceId}",status="403"})",
      R"(vpn_coord_http_requests_total{method="GET",path="unmatched",status="404"})",
      R"(vpn_coord_http_requests_total{method="OTHER",path="unmatched",status="405"})",
      R"(vpn_coord_http_request_duration_seconds_count{method="GET",path="GET /v1/peers"})",
  };
  // The baseline has to be taken before the requests below, as other tests may already have raised
  // these counters.
  auto first = ask("GET", "/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(ask("GET", "/v1/peers", bearer(member_)).status, 200);
  EXPECT_EQ(ask("DELETE", "/v1/devices/d-live", bearer(member_)).status, 403);
  EXPECT_EQ(ask("GET", "/no/such/route").status, 404);
  EXPECT_EQ(ask("PROPFIND", "/v1/peers").status, 405);
  // Two scrapes with nothing between them: if a scrape counted itself, the second would differ
  // from the first.
  auto before = ask("GET", "/metrics");
  auto scrape = ask("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const std::string& m = scrape.body;
  for (const auto& series : own) {
    // Each series is hit by exactly one of the requests above; one not created yet reads as 0, so
    // it must now be 1.
    EXPECT_EQ(value(m, series), value(first.body, series) + 1) << series << "\n" << m;
  }
  // "/metrics" itself is never counted: a scrape moves no request series.
  EXPECT_EQ(requestSeries(m), requestSeries(before.body));
  // The concrete path must not become a label, or every device id would add series of its own.
  EXPECT_EQ(m.find("path=\"/v1/devices/d-live\""), std::string::npos);
}

}  // namespace
}  // namespace coordapi
