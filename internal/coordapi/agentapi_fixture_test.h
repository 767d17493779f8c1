// A real API server on loopback for the handler tests: a store in a temp
// directory with two accounts and their devices, the full route table
// behind its gates on a plain listener (marked plain text) and on a TLS
// listener that asks for client certificates of the server's own CA.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordapi/apilisteners_test.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/machinekey/machinekey.h"
#include "internal/pki/ca.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/token/issuer.h"
#include "internal/topology/notifier.h"

namespace coordapi::testing {

using httpd::testing::Cert;
using httpd::testing::Client;
using httpd::testing::ClientCtx;
using httpd::testing::MakeCert;
using httpd::testing::WireResponse;

// The private key in the SEC 1 form the CA loader reads.
inline std::string traditionalKeyPEM(EVP_PKEY* k) {
  // The memory BIO owns the bytes that data points to, so they are copied into out before
  // BIO_free. Without a cipher or passphrase the key is written unencrypted.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// An agent's machine key and its proofs.
struct MachineKey {
  // The raw 32-byte Ed25519 seed, which serves as the signing key.
  std::string seed;
  // The public key in standard base64, the form that is stored for a device and sent in proofs.
  std::string pub;
  // Repeating one byte 32 times gives the same key pair on every run, and a different fill gives a
  // different pair.
  explicit MachineKey(char fill) : seed(32, fill) {
    pub = crypto::Base64Encode(*crypto::Ed25519PublicFromSeed(seed), crypto::Base64::Std);
  }
  // The proof body {"machineKey","machineKeyProof","issuedAt"}.
  std::string body(std::string_view purpose, base::Time at) const {
    // The signature covers the public key, the purpose and the time. The body has to carry the
    // same instant as issuedAt, or the signed payload could not be rebuilt from it.
    auto sig = crypto::Ed25519Sign(seed, machinekey::ProofPayload(pub, purpose, "", at));
    nlohmann::json j = {{"machineKey", pub},
                        {"machineKeyProof", crypto::Base64Encode(*sig, crypto::Base64::Std)},
                        {"issuedAt", at.FormatRFC3339()}};
    return j.dump();
  }
};

using base::testing::LogCapture;

using coordsvc::testing::wgKey;

// Builds a fresh store, server and pair of listeners for each test. Accounts A and B hold the same
// three capabilities, A with devices a1 to a3 and B with b1; the third account has neither.
// Requests go over real sockets through ask or askTLS, while scalar reads the store directly to
// confirm what a request changed. Failed ASSERTs in SetUp return early, so later members may still
// be null then.
class AgentAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of one database migrated once per run.
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    // Returns a value, so it checks with EXPECT: the ASSERT macros of GoogleTest work only in
    // functions returning void. After a failure the id is empty.
    auto acct = [&](const char* email) {
      auto id = st_->CreateAccount(ctx_, email, "x", false);
      EXPECT_TRUE(id.has_value());
      return id ? *id : std::string();
    };
    acctA_ = acct("alice@example.com");
    acctB_ = acct("bob@example.com");
    acctEmpty_ = acct("nobody@example.com");
    for (const char* cap : {"device.delete@self", "device.exit_node@self", "device.longlived@self"}) {
      ASSERT_TRUE(st_->GrantCapability(ctx_, acctA_, cap).has_value());
      ASSERT_TRUE(st_->GrantCapability(ctx_, acctB_, cap).has_value());
    }
    int n = 1;
    for (const auto& [id, account] : std::vector<std::pair<std::string, std::string>>{
             {"a1", acctA_}, {"a2", acctA_}, {"a3", acctA_}, {"b1", acctB_}}) {
      protocol::Device d;
      d.ID = id;
      d.AccountID = account;
      d.Hostname = id;
      d.PublicKey = "pk-" + id;
      d.VirtualIP = "10.168.0." + std::to_string(n++);
      d.CreatedAt = base::Time::Unix(1'700'000'000 + n);
      ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
    }
    // Only a1 and b1 get a machine key; a2 and a3 stay without one.
    ASSERT_TRUE(st_->SetDeviceMachineKey(ctx_, "a1", mkA1_.pub).has_value());
    ASSERT_TRUE(st_->SetDeviceMachineKey(ctx_, "b1", mkB1_.pub).has_value());

    tokens_ = std::shared_ptr<token::Issuer>(
        token::Issuer::NewIssuerWithSecrets({"0123456789abcdef0123456789abcdef"}, std::chrono::hours(1)));
    topo_ = std::make_shared<topology::Notifier>();
    srv_ = NewServer(st_, tokens_, topo_, nullptr);
    srv_->Writable = true;

    // One certificate in three uses: it is loaded with its key as the server's CA, handed to the
    // listeners, and signs the client certificates of deviceCert.
    caCert_ = MakeCert({.cn = "coord CA", .o = {"velta"}, .serial = 1, .is_ca = true});
    auto ca = pki::CA::LoadCA(caCert_.cert_pem, traditionalKeyPEM(caCert_.key.get()));
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    srv_->CA = std::make_shared<const pki::CA>(std::move(*ca));

    httpd::Handler api = srv_->Routes();
    auto ln = listenAPI(http_, api, caCert_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    plain_ = ln->plain;
    tls_ = ln->tls;
  }

  // A client certificate of the device, signed by the server's CA.
  Cert deviceCert(const std::string& device, const std::string& account, unsigned long long serial = 0x20) {
    // The common name carries the device id and the organization the account id.
    return MakeCert({.cn = device, .o = {account}, .serial = serial}, &caCert_);
  }

  std::string bearer(const std::string& account) {
    // A sign-in's token, at the account's session generation now.
    auto a = st_->GetAccountByID(ctx_, account);
    // The generation is read at each call, so a header made earlier keeps the older number once
    // the account's generation moves on. If the account cannot be read, 0 is used.
    auto t = tokens_->IssueWithSrc(account, "login", {.Generation = a && *a ? (*a)->SessionGeneration : 0});
    EXPECT_TRUE(t.has_value());
    return "Authorization: Bearer " + (t ? t->Token : "") + "\r\n";
  }

  static std::string request(const std::string& method, const std::string& path, const std::string& headers,
                             const std::string& body) {
    // The headers argument must consist of whole lines, each ending in CRLF, as bearer returns
    // them. The bare CRLF after it closes the head, and Content-Length counts the body's bytes, 0
    // for an empty one.
    return method + " " + path + " HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }

  // Over the plain listener.
  WireResponse ask(const std::string& method, const std::string& path, const std::string& headers,
                   const std::string& body = "") {
    // Each call opens its own connection. A failed read is recorded and yields a default response,
    // so the caller's own checks still run.
    Client c;
    EXPECT_TRUE(c.Connect(plain_->Addr()));
    EXPECT_TRUE(c.Send(request(method, path, headers, body)));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // Over TLS, with a client certificate when one is given.
  WireResponse askTLS(const Cert* cert, const std::string& method, const std::string& path,
                      const std::string& headers = "", const std::string& body = "") {
    // Declared before the client, so it is destroyed after the connection that uses its TLS
    // context. A null cert means that no client certificate is offered.
    ClientCtx cc(cert);
    Client c;
    EXPECT_TRUE(c.Connect(tls_->Addr()));
    EXPECT_TRUE(c.StartTLS(cc.ctx));
    EXPECT_TRUE(c.Send(request(method, path, headers, body)));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // Parsing with exceptions off turns a malformed body into a discarded value instead of a throw.
  static nlohmann::json json(const WireResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  static void expectRefusal(const WireResponse& r, int status, const std::string& code, const std::string& msg) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, nlohmann::json({{"code", code}, {"message", msg}}).dump() + "\n");
  }

  // The first column of the first row. The two markers keep a missing row and a NULL apart from
  // empty text.
  std::string scalar(const std::string& sql) {
    auto rows = store::testing::Sql(*st_, sql);
    if (rows.empty()) return "<none>";
    if (rows.front().IsNull(0)) return "<null>";
    return rows.front().TakeText(0);
  }

  base::Context ctx_ = base::Context::Background();
  // Members are destroyed in reverse order, so the directory outlives the store handles declared
  // below it, including the one given to srv_.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<token::Issuer> tokens_;
  std::shared_ptr<topology::Notifier> topo_;
  std::unique_ptr<Server> srv_;
  std::string acctA_, acctB_, acctEmpty_;
  MachineKey mkA1_{'\x11'};
  MachineKey mkB1_{'\x22'};
  Cert caCert_;
  // Declared after srv_, so it is destroyed before the server whose routes it serves.
  httpd::Server http_;
  std::shared_ptr<httpd::Listener> plain_, tls_;
};

}  // namespace coordapi::testing
