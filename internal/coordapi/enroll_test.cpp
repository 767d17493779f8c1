// Enrolment, refresh and re-bootstrap over HTTP on loopback.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/authkey.h"
#include "internal/iputil/allocator.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;

// Extends the shared agent fixture with what enrolment needs: an address allocator, the overlay
// range and the refresh-token lifetimes. Tests use seedKey and keyBody to enrol over HTTP and read
// the results from the answer or straight from the database.
class EnrollAPI : public testing::AgentAPI {
 protected:
  void SetUp() override {
    AgentAPI::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    auto a = iputil::NewAllocator(ctx_, *st_, "10.168.0.0/16");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    srv_->IPs = *a;
    srv_->OverlayCIDR = "10.168.0.0/16";
    srv_->RefreshTokenTTL = 180 * 24h;
    // RefreshRotatesAndReplaysOneStep needs this window to be open: it presents a spent token
    // again moments after its first use.
    srv_->RefreshReplayWindow = 1h;
  }

  // A stored auth key of the account; the full text.
  std::string seedKey(const std::string& acct, bool reusable) {
    // The store receives the key's id and hash, while the caller gets the full text that a client
    // has to send.
    auto g = crypto::GenerateAuthKey().value();
    protocol::AuthKey k;
    k.KeyID = g.KeyID;
    k.AccountID = acct;
    k.Reusable = reusable;
    k.CreatedAt = base::Time::Now();
    k.ExpiresAt = base::Time::Now().Add(24h);
    // EXPECT is used because ASSERT macros need a function returning void, and this one returns
    // the key.
    EXPECT_TRUE(st_->CreateAuthKey(ctx_, k, g.Hash).has_value());
    return g.FullKey;
  }
  // pk is a label, not a key. The same label has to give the same public key each time, since the
  // device-token test builds the pk-revoke key twice and expects one device.
  static std::string keyBody(const std::string& key, const std::string& pk) {
    return nlohmann::json(
               {{"authKey", key}, {"publicKey", testing::wgKey(pk)}, {"hostname", "h-" + pk}, {"os", "linux"}})
        .dump();
  }
  // The count is returned as text and only compared with an earlier count, so tests need not know
  // how many devices the fixture seeds.
  std::string rows() { return scalar("SELECT CAST(COUNT(*) AS TEXT) FROM devices"); }
};

// Follows one single-use key from success to refusal, then shows how the plain listener changes
// the answer.
TEST_F(EnrollAPI, KeyEnrolmentCredentialsAndSingleUse) {
  const std::string key = seedKey(acctA_, false);
  // The null certificate means TLS without a client certificate, which is enough to be issued one.
  auto tls = askTLS(nullptr, "POST", "/v1/auth/register-device-with-key", "", keyBody(key, "pk-new"));
  ASSERT_EQ(tls.status, 201) << tls.body;
  auto j = json(tls);
  EXPECT_FALSE(j.value("token", "").empty());
  EXPECT_EQ(j.value("accountId", ""), acctA_);
  EXPECT_EQ(j.value("refreshToken", "").size(), 43u);
  EXPECT_TRUE(j.contains("refreshExpiresAt"));
  EXPECT_EQ(j["device"].value("virtualIP", ""), "10.168.0.5") << "first free overlay address";
  EXPECT_EQ(j.value("overlayCIDR", ""), "10.168.0.0/16");
  ASSERT_TRUE(j.contains("clientCert"));
  EXPECT_NE(j["clientCert"].value("certPem", "").find("BEGIN CERTIFICATE"), std::string::npos);
  // Taken after the first enrolment, so it already includes pk-new.
  const std::string before = rows();

  // The single-use key is spent: refused, and no row is left behind.
  auto again = ask("POST", "/v1/auth/register-device-with-key", "", keyBody(key, "pk-second"));
  expectRefusal(again, 401, "key_already_used", "single-use auth key has already been redeemed");
  EXPECT_EQ(rows(), before);

  // Over the plain listener: no certificate, the rest as usual.
  testing::LogCapture logs;
  // A second key is needed because the first is spent.
  const std::string reusable = seedKey(acctA_, true);
  auto plain = ask("POST", "/v1/auth/register-device-with-key", "", keyBody(reusable, "pk-plain"));
  ASSERT_EQ(plain.status, 201) << plain.body;
  EXPECT_FALSE(json(plain).contains("clientCert"));
  // The address after .5: the refused pk-second attempt in between did not use one up.
  EXPECT_EQ(json(plain)["device"].value("virtualIP", ""), "10.168.0.6");
  // Matches the key road's warning only; the account road's text has "(interactive)" before
  // "device=". Rewording that log line breaks this check.
  EXPECT_NE(logs.text().find("明文注册 device="), std::string::npos);

  // The lone brace is incomplete JSON, so decoding fails before any key is looked up.
  auto bad = ask("POST", "/v1/auth/register-device-with-key", "", "{");
  expectRefusal(bad, 400, "bad_json", "invalid JSON body");
}

// Posts one body four times, changing only the caller and listener: no credential gives 401, the
// first registration 201, a repeat 200 and another account 409.
TEST_F(EnrollAPI, AccountRoadAnswersByOutcome) {
  const std::string body = R"({"publicKey":")" + testing::wgKey("pk-acct") + R"(","hostname":"h","os":"linux"})";
  auto anon = ask("POST", "/v1/devices", "", body);
  EXPECT_EQ(anon.status, 401);
  auto created = askTLS(nullptr, "POST", "/v1/devices", bearer(acctA_), body);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(json(created).contains("clientCert"));
  EXPECT_EQ(json(created).value("refreshToken", "").size(), 43u);
  // The same key again from a bearer caller: a legacy re-use without proof.
  auto reused = askTLS(nullptr, "POST", "/v1/devices", bearer(acctA_) + "X-Agent-Session: abc123\r\n", body);
  ASSERT_EQ(reused.status, 200) << reused.body;
  // The request came over TLS, so the listener is not why the certificate is missing; the legacy
  // outcome withholds it.
  EXPECT_FALSE(json(reused).contains("clientCert"));
  // On this road the device's fields sit at the top level of the answer, while the key road nests
  // them under "device".
  const std::string id = json(reused).value("id", "");
  // The stored session shows that the repeat went through respondRegistered, since
  // respondReusedUnproven writes none. "abc123" is all hexadecimal, so agentSession accepts it.
  EXPECT_EQ(scalar("SELECT agent_session_id FROM devices WHERE id = '" + id + "'"), "abc123");
  // Another account's key.
  auto other = ask("POST", "/v1/devices", bearer(acctB_), body);
  expectRefusal(other, 409, "duplicate", "a device with this public key is registered to another account");
}

// Traces a chain of tokens: first yields second, replaying first yields third, and using third
// shuts out both first and second.
TEST_F(EnrollAPI, RefreshRotatesAndReplaysOneStep) {
  const std::string key = seedKey(acctA_, true);
  auto enrolled = ask("POST", "/v1/auth/register-device-with-key", "", keyBody(key, "pk-rt"));
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string first = json(enrolled).value("refreshToken", "");
  auto refresh = [&](const std::string& t) {
    return ask("POST", "/v1/auth/refresh", "", nlohmann::json({{"refresh_token", t}}).dump());
  };

  auto r1 = refresh(first);
  ASSERT_EQ(r1.status, 200) << r1.body;
  const std::string second = json(r1).value("refreshToken", "");
  EXPECT_NE(second, first);
  EXPECT_EQ(json(r1).value("accountId", ""), acctA_);

  // The old token within the window, while its successor is unused.
  auto replay = refresh(first);
  ASSERT_EQ(replay.status, 200) << replay.body;
  const std::string third = json(replay).value("refreshToken", "");
  // A replay mints a new token rather than repeating the one the client may have missed.
  EXPECT_NE(third, second);

  // Once the newest token is used, the old one is refused.
  auto r3 = refresh(third);
  ASSERT_EQ(r3.status, 200) << r3.body;
  expectRefusal(refresh(first), 401, "refresh_revoked", "refresh token revoked");
  // second was never presented before this, yet it is refused too: the replay put third in its
  // place.
  expectRefusal(refresh(second), 401, "refresh_revoked", "refresh token revoked");

  // An unknown token is 401, while a missing field or broken JSON is 400.
  expectRefusal(refresh("nope"), 401, "refresh_invalid", "refresh token not found");
  expectRefusal(ask("POST", "/v1/auth/refresh", "", "{}"), 400, "refresh_required", "refresh_token required");
  EXPECT_EQ(ask("POST", "/v1/auth/refresh", "", "[").status, 400);
}

TEST_F(EnrollAPI, RebootstrapNeedsCertificateAndCoolsDown) {
  auto cert = deviceCert("a1", acctA_);
  // A valid account bearer is not enough; this request fails for lack of a certificate, not of
  // sign-in.
  expectRefusal(ask("POST", "/v1/devices/me/rebootstrap", bearer(acctA_)), 401, "cert_required",
                "rebootstrap requires a verified client certificate");
  auto first = askTLS(&cert, "POST", "/v1/devices/me/rebootstrap");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string rt = json(first).value("refreshToken", "");
  EXPECT_EQ(rt.size(), 43u);
  // Sent straight after the first success, so it falls inside the cooldown and must carry a
  // Retry-After header.
  auto second = askTLS(&cert, "POST", "/v1/devices/me/rebootstrap");
  expectRefusal(second, 429, "rebootstrap_cooldown", "rebootstrap too frequent");
  EXPECT_EQ(second.header("retry-after"), "60");
  // The issued token works.
  auto rotated = ask("POST", "/v1/auth/refresh", "", nlohmann::json({{"refresh_token", rt}}).dump());
  EXPECT_EQ(rotated.status, 200) << rotated.body;
}

// Every token minted for a device (key enrolment, refresh, re-bootstrap)
// names it: it is refused once the device is revoked, kicked or deleted,
// never mints an auth key, acts on no sibling and registers no new device.
TEST_F(EnrollAPI, DeviceTokensNameTheirDeviceAndEndWithIt) {
  // With this capability granted, the later 403 on creating auth keys must come from the token
  // naming a device, not from a missing permission.
  ASSERT_TRUE(st_->GrantCapability(ctx_, acctA_, "authkey.create@self").has_value());
  auto cert = deviceCert("a1", acctA_);
  auto rebooted = askTLS(&cert, "POST", "/v1/devices/me/rebootstrap");
  ASSERT_EQ(rebooted.status, 200) << rebooted.body;
  // Reusable because the loop below redeems it three times.
  const std::string key = seedKey(acctA_, true);
  struct Minted {
    std::string name, device, token;
  };
  // Order matters, as later steps index into this list: 0 is a1's token, then each label adds its
  // enrolment token and its refreshed one, giving pk-revoke 1 and 2, pk-kick 3 and 4, pk-delete 5
  // and 6.
  std::vector<Minted> minted{{"re-bootstrap", "a1", json(rebooted).value("token", "")}};
  for (const char* pk : {"pk-revoke", "pk-kick", "pk-delete"}) {
    auto enrolled = ask("POST", "/v1/auth/register-device-with-key", "", keyBody(key, pk));
    ASSERT_EQ(enrolled.status, 201) << enrolled.body;
    const std::string id = json(enrolled)["device"].value("id", "");
    minted.push_back({std::string("enrolment ") + pk, id, json(enrolled).value("token", "")});
    auto refreshed = ask("POST", "/v1/auth/refresh", "",
                         nlohmann::json({{"refresh_token", json(enrolled).value("refreshToken", "")}}).dump());
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    minted.push_back({std::string("refresh ") + pk, id, json(refreshed).value("token", "")});
  }
  auto authz = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
  for (const auto& m : minted) {
    SCOPED_TRACE(m.name);
    auto claims = tokens_->VerifyWithSrc(m.token);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->DeviceID, m.device);
    EXPECT_FALSE(claims->Generation);
    // Shows that the token works to begin with, so the 401 expected later is due to the device's
    // end.
    EXPECT_EQ(ask("GET", "/v1/peers", authz(m.token)).status, 200);
    expectRefusal(ask("POST", "/v1/auth-keys", authz(m.token), R"({"reusable":true,"expiresInSeconds":3600})"), 403,
                  "forbidden", "a device token cannot create auth keys");
    expectRefusal(ask("PATCH", "/v1/devices/a2/dns-forwarder", authz(m.token), R"({"active":false})"), 403,
                  "forbidden", "device token does not belong to the device in the path");
    // pk-fresh belongs to no device, so it cannot match the caller's stored public key and the
    // handler refuses before registering.
    expectRefusal(ask("POST", "/v1/devices", authz(m.token),
                      R"({"publicKey":")" + testing::wgKey("pk-fresh") + R"(","hostname":"h","os":"linux"})"),
                  403, "forbidden", "a device token registers only its own device");
  }
  // A device token registers its own device again.
  auto again = ask("POST", "/v1/devices", authz(minted[1].token),
                   R"({"publicKey":")" + testing::wgKey("pk-revoke") +
                       R"(","hostname":"h-pk-revoke","os":"linux"})");
  EXPECT_EQ(again.status, 200) << again.body;

  // The owner revokes, kicks and deletes; each token is refused at once.
  auto services = srv_->svc();
  // The services are called directly with an owner subject, so these steps do not depend on HTTP
  // sign-in.
  rbac::Subject who{.AccountID = acctA_, .IsOwner = true, .Caps = {}};
  // Indexes 1, 3 and 5 are the enrolment entries, one per device, so each device ends in a
  // different way.
  ASSERT_TRUE(services->Devices.Revoke(ctx_, who, minted[1].device).has_value());
  ASSERT_TRUE(services->Devices.Kick(ctx_, who, minted[3].device, "owner@example.com").has_value());
  ASSERT_TRUE(services->Devices.Delete(ctx_, who, minted[5].device, "owner@example.com").has_value());
  for (const auto& m : minted) {
    SCOPED_TRACE(m.name);
    // a1 was left alone and serves as the control: its token must still work while the other six
    // are refused, refreshed ones included.
    const int want = m.device == "a1" ? 200 : 401;
    auto r = ask("GET", "/v1/peers", authz(m.token));
    if (want == 200) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      expectRefusal(r, 401, "device_revoked", "device revoked or unknown");
      EXPECT_EQ(ask("GET", "/v1/devices", authz(m.token)).status, 401);
    }
  }
}

// Fifty clients register different keys for one account at the same time; a race in address
// allocation would show up as a failed request or a shared address.
TEST_F(EnrollAPI, ConcurrentRegistrationsGetDistinctAddresses) {
  constexpr int kN = 50;
  const std::string auth = bearer(acctEmpty_);
  std::vector<std::string> addrs(kN);
  // Both vectors get their full size before the threads start and each thread writes only its own
  // index, so no lock is needed.
  std::vector<int> statuses(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      // Each thread has its own connection, so the requests are not queued behind one another on a
      // shared one.
      httpd::testing::Client c;
      // A thread that gives up early leaves status 0 and an empty address, which the checks after
      // the join report as failures.
      if (!c.Connect(plain_->Addr())) return;
      const std::string body =
          nlohmann::json({{"publicKey", testing::wgKey("pk-c" + std::to_string(i))}, {"hostname", "h"}, {"os", "linux"}}).dump();
      if (!c.Send(request("POST", "/v1/devices", auth, body))) return;
      auto r = c.Read();
      if (!r) return;
      statuses[i] = r->status;
      // Parsing with exceptions off matters here: an exception escaping a std::thread would end
      // the whole test program. Bad JSON gives a value that is not an object and is skipped.
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_object()) addrs[i] = j.value("virtualIP", "");
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& t : ts) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  std::set<std::string> distinct(addrs.begin(), addrs.end());
  // Drops the placeholder of failed requests so that it cannot count as an address. Two clients
  // sharing an address would leave 49 entries instead of 50.
  distinct.erase("");
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kN));
}

}  // namespace
}  // namespace coordapi
