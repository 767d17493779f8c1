// Certificate renewal, purge and detach over HTTP on loopback.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "internal/coordapi/agentapi_fixture_test.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;
using testing::AgentAPI;
using testing::LogCapture;
using testing::WireResponse;

// CN and first O of a PEM certificate.
std::pair<std::string, std::string> subjectOf(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it. The parsed certificate is an
  // object of its own, so the BIO can be freed before the certificate is used.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // A PEM that does not parse gives two empty strings, so the caller's comparison fails with a
  // readable message instead of a crash.
  if (x == nullptr) return {};
  auto field = [&](int nid) {
    // Zeroed because the call leaves the buffer without a value when the name lacks the field; the
    // result is then an empty string.
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), nid, buf, sizeof buf);
    return std::string(buf);
  };
  // Both fields are copied into strings before the certificate that holds the name is freed.
  auto out = std::make_pair(field(NID_commonName), field(NID_organizationName));
  X509_free(x);
  return out;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SelfService : public AgentAPI {};

// Sends the same valid proof over plain text and over TLS, so the transport alone decides between
// the 409 and the key.
TEST_F(SelfService, RenewalHandsOutAKeyOnlyOverTLS) {
  const auto now = base::Time::Now().Truncate(1s);
  // Reused for the bearer case below: nothing in the renewal uses a proof up.
  const std::string proof = mkA1_.body(machinekey::RenewScope(acctA_), now);
  // Plain text: refused only after the proof and the lookup succeeded.
  expectRefusal(ask("POST", "/v1/devices/me/renew-cert", bearer(acctA_), proof), 409, "tls_required",
                "证书续期必须走 https(mTLS)端点;明文连接上不签发私钥");
  // A plain-text request with a bad identity gets the identity error.
  expectRefusal(ask("POST", "/v1/devices/me/renew-cert", bearer(acctA_), ""), 403, "no_machine_key_proof",
                "cert renewal over JWT must carry a machine key proof; a device whose row predates machine keys "
                "recovers by re-registering (POST /v1/devices) while its current cert is still valid, or by "
                "enrolling again");

  // useCert picks between the two ways of identifying the device; the expectations are the same
  // for both.
  struct Case {
    std::string name;
    bool useCert;
    std::string body;
  };
  auto cert = deviceCert("a1", acctA_);
  for (const auto& c : std::vector<Case>{{"client certificate", true, ""}, {"bearer and proof", false, proof}}) {
    SCOPED_TRACE(c.name);
    auto r = c.useCert ? askTLS(&cert, "POST", "/v1/devices/me/renew-cert", "", c.body)
                       : askTLS(nullptr, "POST", "/v1/devices/me/renew-cert", bearer(acctA_), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto b = json(r)["clientCert"];
    // The common name is the device id and the organisation the account, whichever way the device
    // was identified.
    EXPECT_EQ(subjectOf(b["certPem"]), std::make_pair(std::string("a1"), acctA_));
    // Looks for the PEM marker only; whether the key belongs to the certificate is not tested.
    EXPECT_NE(b["keyPem"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(b["caPem"], caCert_.cert_pem);
    EXPECT_TRUE(b.contains("notAfter"));
  }
}

// The cases use TLS and a valid bearer token, so the refusals come from the body and not from the
// transport or the identity.
TEST_F(SelfService, RenewalRefusals) {
  const auto now = base::Time::Now().Truncate(1s);
  struct Case {
    std::string name, body;
    int status;
    std::string code;
  };
  // The proofs near the hour keep 5 s of distance on either side, so the time the test itself
  // takes does not tip them over. The accepted one is 59 min 55 s old when made, the refused one
  // 60 min 5 s.
  const std::vector<Case> cases = {
      {"empty body", "", 403, "no_machine_key_proof"},
      {"no issuedAt", nlohmann::json({{"machineKey", mkA1_.pub}, {"machineKeyProof", "eA=="}}).dump(), 403,
       "no_machine_key_proof"},
      {"not json", "{", 400, "bad_json"},
      {"purge proof", mkA1_.body(machinekey::PurgeScope(acctA_), now), 400, "bad_machine_key_proof"},
      {"other account's proof", mkA1_.body(machinekey::RenewScope(acctB_), now), 400, "bad_machine_key_proof"},
      {"just under an hour old", mkA1_.body(machinekey::RenewScope(acctA_), now.Add(-1h + 5s)), 200, ""},
      {"older than an hour", mkA1_.body(machinekey::RenewScope(acctA_), now.Add(-1h - 5s)), 400,
       "machine_key_clock_skew"},
      // b1's machine key is registered in the other account only.
      {"machine of another account", mkB1_.body(machinekey::RenewScope(acctA_), now), 404, "device_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = askTLS(nullptr, "POST", "/v1/devices/me/renew-cert", bearer(acctA_), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The accepted case has no error code, so only its status is compared.
    if (!c.code.empty()) {
      EXPECT_EQ(json(r)["code"], c.code);
    }
  }
  // A detached device still renews with its certificate.
  store::testing::Script(*st_, "UPDATE devices SET detached_at = '2026-01-01T00:00:00Z' WHERE id = 'a2';");
  // No body goes with this request: the certificate alone names a2, and the detached mark set
  // above does not stop the renewal.
  auto cert = deviceCert("a2", acctA_);
  EXPECT_EQ(askTLS(&cert, "POST", "/v1/devices/me/renew-cert").status, 200);
  // Done last, since each renewal fails without a CA. The request is the one that just succeeded,
  // so the missing CA is the only difference.
  srv_->CA.reset();
  expectRefusal(askTLS(&cert, "POST", "/v1/devices/me/renew-cert"), 501, "no_ca", "coord has no CA configured");
}

// Goes through the refusals first, while a1 is still there, because the successful purge ends what
// can be tested on it.
TEST_F(SelfService, PurgeRevokesTheProvenDevice) {
  const auto now = base::Time::Now().Truncate(1s);
  auto cert = deviceCert("a1", acctA_);
  // Renewal takes an empty body from a certificate caller; purge does not.
  expectRefusal(askTLS(&cert, "POST", "/v1/devices/me/purge", "", ""), 400, "bad_json", "invalid JSON body");
  // A certificate does not replace the proof.
  auto r = askTLS(&cert, "POST", "/v1/devices/me/purge", "", "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json(r)["code"], "no_machine_key_proof");
  // The key and the account are right and the purpose is wrong, which shows that a renewal proof
  // cannot be turned into a purge.
  r = ask("POST", "/v1/devices/me/purge", bearer(acctA_), mkA1_.body(machinekey::RenewScope(acctA_), now));
  EXPECT_EQ(json(r)["code"], "bad_machine_key_proof");

  // Capturing starts just before the purge that succeeds, so the audit line found below belongs to
  // it.
  LogCapture log;
  r = ask("POST", "/v1/devices/me/purge", bearer(acctA_), mkA1_.body(machinekey::PurgeScope(acctA_), now));
  ASSERT_EQ(r.status, 204) << r.body;
  // The store no longer returns the device, yet its row remains with revoked_at set. The raw query
  // is needed to see that, as GetDevice hides the row.
  EXPECT_FALSE(st_->GetDevice(ctx_, "a1").has_value());
  EXPECT_NE(scalar("SELECT revoked_at FROM devices WHERE id = 'a1'"), "<null>");
  EXPECT_NE(log.text().find("admin: alice@example.com purge a1 ok"), std::string::npos) << log.text();
  // Already revoked by the time of the lookup.
  expectRefusal(ask("POST", "/v1/devices/me/purge", bearer(acctA_), mkA1_.body(machinekey::PurgeScope(acctA_), now)),
                404, "device_not_found", "no device of this account is registered under that machine key");
}

// Sends headers only: detach needs neither a body nor a machine-key proof.
TEST_F(SelfService, DetachFindsTheDeviceByCertificateOrHeader) {
  struct Case {
    std::string name, headers;
    int status;
    std::string code;
  };
  // A foreign device and an unknown one must give the same status and code. The successful case
  // stands last and is the one that changes the store.
  const std::vector<Case> cases = {
      {"bearer without header", "", 401, "unauthorized"},
      {"another account's device", "X-Device-Id: b1\r\n", 404, "device_not_found"},
      {"unknown device", "X-Device-Id: nope\r\n", 404, "device_not_found"},
      {"own device", "X-Device-Id: a2\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask("POST", "/v1/devices/me/detach", bearer(acctA_) + c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(json(r)["code"], c.code);
    }
  }
  // Repeats the first case to compare the message as well, which the loop leaves out.
  expectRefusal(ask("POST", "/v1/devices/me/detach", bearer(acctA_)), 401, "unauthorized",
                "missing device identity");
  // a2 was detached by the last case of the table, while b1, named in a refused one, must be
  // untouched.
  EXPECT_TRUE(st_->GetDevice(ctx_, "a2")->DetachedAt.has_value());
  EXPECT_FALSE(st_->GetDevice(ctx_, "b1")->DetachedAt.has_value());
  // The certificate's device wins over the header.
  auto cert = deviceCert("a3", acctA_);
  // The header names a1 and the certificate a3. The next two checks show that a3 was detached and
  // a1 was not.
  EXPECT_EQ(askTLS(&cert, "POST", "/v1/devices/me/detach", "X-Device-Id: a1\r\n").status, 204);
  EXPECT_TRUE(st_->GetDevice(ctx_, "a3")->DetachedAt.has_value());
  EXPECT_FALSE(st_->GetDevice(ctx_, "a1")->DetachedAt.has_value());
}

// A device's own credential (its certificate or a token minted for it)
// acts on that device only: a machine-key proof of a sibling does not make
// it the sibling, and a header naming another device is not looked at.
TEST_F(SelfService, ADeviceCredentialActsOnItsOwnDeviceOnly) {
  const auto now = base::Time::Now().Truncate(1s);
  // Issued with a device id, unlike the tokens from bearer(), so the server treats the caller as
  // a2 and not as a sign-in of the account.
  const std::string a2Token =
      "Authorization: Bearer " + tokens_->IssueWithSrc(acctA_, "", {.DeviceID = "a2"})->Token + "\r\n";
  auto a2Cert = deviceCert("a2", acctA_);
  // Both proofs are valid for a1, and a1 and a2 share an account. What is left to refuse is the
  // mismatch between the credential and the proven device.
  const std::string renewA1 = mkA1_.body(machinekey::RenewScope(acctA_), now);
  const std::string purgeA1 = mkA1_.body(machinekey::PurgeScope(acctA_), now);
  const std::string tokenText = "device token does not belong to the device of that machine key";
  const std::string certText = "client certificate does not belong to the device of that machine key";
  // The text depends on the kind of credential: the token callers are told about a device token,
  // the certificate caller about a client certificate.
  expectRefusal(askTLS(nullptr, "POST", "/v1/devices/me/renew-cert", a2Token, renewA1), 403, "forbidden", tokenText);
  expectRefusal(ask("POST", "/v1/devices/me/purge", a2Token, purgeA1), 403, "forbidden", tokenText);
  expectRefusal(askTLS(&a2Cert, "POST", "/v1/devices/me/purge", "", purgeA1), 403, "forbidden", certText);
  // Neither of the two refused purges may have revoked a1; the renewal that follows needs it as
  // well.
  EXPECT_TRUE(st_->GetDevice(ctx_, "a1").has_value());
  // The sign-in's token proves the machine and renews it.
  EXPECT_EQ(askTLS(nullptr, "POST", "/v1/devices/me/renew-cert", bearer(acctA_), renewA1).status, 200);

  // Answers 204 although the header names a1, because the header is ignored for a device token.
  // The status alone would not show which device was detached, hence the two store checks.
  auto detached = ask("POST", "/v1/devices/me/detach", a2Token + "X-Device-Id: a1\r\n");
  EXPECT_EQ(detached.status, 204) << detached.body;
  EXPECT_TRUE(st_->GetDevice(ctx_, "a2")->DetachedAt.has_value());
  EXPECT_FALSE(st_->GetDevice(ctx_, "a1")->DetachedAt.has_value());
}

}  // namespace
}  // namespace coordapi
