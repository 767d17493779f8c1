#include "internal/pki/ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pki {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

X509Ptr parsePEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x, X509_free);
}

// A temporary directory with a test authority made by the openssl tool.
class CATest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pki_test_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    run("openssl ecparam -name prime256v1 -genkey -noout -out ca.key");
    run("openssl req -x509 -new -key ca.key -subj /CN=velta-test-ca -days 30 -out ca.pem");
    auto ca = CA::LoadCA(readFile(dir_ / "ca.pem"), readFile(dir_ / "ca.key"));
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(std::move(*ca));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a shell command in the temp dir; returns its exit status.
  int run(const std::string& cmd, bool must = true) {
    const int rc = std::system(("cd '" + dir_.string() + "' && ( " + cmd + " ) >out.txt 2>&1").c_str());
    if (must) {
      EXPECT_EQ(rc, 0) << cmd << "\n" << readFile(dir_ / "out.txt");
    }
    return rc;
  }
  std::string output() { return readFile(dir_ / "out.txt"); }

  fs::path dir_;
  std::optional<CA> ca_;
};

TEST_F(CATest, LoadRefusesBadInput) {
  run("openssl pkcs8 -topk8 -nocrypt -in ca.key -out ca.p8");
  run("openssl ecparam -name prime256v1 -genkey -noout -out other.key");
  const std::string cert = readFile(dir_ / "ca.pem"), key = readFile(dir_ / "ca.key");
  const std::string garbage_block = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n";
  const std::string garbage_key = "-----BEGIN EC PRIVATE KEY-----\nAAEC\n-----END EC PRIVATE KEY-----\n";
  struct Case {
    std::string name, cert, key, want;
  };
  for (const auto& c : std::vector<Case>{
           {"pkcs8 key", cert, readFile(dir_ / "ca.p8"),
            R"(pki: load CA key: expected PEM type "EC PRIVATE KEY", got "PRIVATE KEY")"},
           {"no cert block", "just text", key, "pki: load CA cert: no PEM block found"},
           {"no key block", cert, "", "pki: load CA key: no PEM block found"},
           {"key as cert", key, key, R"(pki: load CA cert: expected PEM type "CERTIFICATE", got "EC PRIVATE KEY")"},
           {"cert not DER", garbage_block, key, "pki: parse CA cert: x509: malformed certificate"},
           {"key not DER", cert, garbage_key, "pki: parse CA key: x509: failed to parse EC private key"},
           {"key of another pair", cert, readFile(dir_ / "other.key"), "pki: CA key does not match CA certificate"},
       }) {
    auto r = CA::LoadCA(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST_F(CATest, LoadsTheFirstOfTwoCertificatesAndSavesBack) {
  run("openssl req -x509 -new -key ca.key -subj /CN=second -days 30 -out second.pem");
  const std::string first = readFile(dir_ / "ca.pem");
  auto ca = CA::LoadCA("leading text\n" + first + readFile(dir_ / "second.pem"), readFile(dir_ / "ca.key"));
  ASSERT_TRUE(ca) << ca.error().Text();
  EXPECT_EQ(ca->CertPEM(), first);
  auto saved = ca->SaveCA();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->CertPEM, first);
  EXPECT_TRUE(saved->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << saved->KeyPEM;
  EXPECT_TRUE(CA::LoadCA(saved->CertPEM, saved->KeyPEM));
  EXPECT_NE(ca->CertPool(), nullptr);
}

TEST_F(CATest, ClientCertificateVerifiesAndCarriesItsIdentity) {
  const std::int64_t before = base::Time::Now().Unix();
  auto b = ca_->IssueClientCert("acc-1", "dev-1");
  const std::int64_t after = base::Time::Now().Unix();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->CAPEM, ca_->CertPEM());
  EXPECT_TRUE(b->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  writeFile(dir_ / "client.pem", b->CertPEM);
  writeFile(dir_ / "client.key", b->KeyPEM);
  run("openssl verify -CAfile ca.pem -purpose sslclient client.pem");
  EXPECT_NE(run("openssl verify -CAfile ca.pem -purpose sslserver client.pem", false), 0);
  // The key is the certificate's and is a P-256 key.
  run("openssl ec -in client.key -noout -text");
  EXPECT_NE(output().find("prime256v1"), std::string::npos) << output();
  run("openssl x509 -in client.pem -noout -pubkey > a.pub && openssl ec -in client.key -pubout > b.pub && cmp a.pub b.pub");

  auto cert = parsePEM(b->CertPEM);
  ASSERT_TRUE(cert);
  auto id = ParseClientIdentity(cert.get());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->AccountID, "acc-1");
  EXPECT_EQ(id->DeviceID, "dev-1");
  // Validity: whole seconds, from issuing - 5 min to issuing + 90 days.
  const std::int64_t not_after = b->NotAfter.Unix();
  EXPECT_EQ(b->NotAfter.Nanosecond(), 0);
  EXPECT_GE(not_after, before + 90 * 86400);
  EXPECT_LE(not_after, after + 90 * 86400);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days * 86400LL + secs, 90 * 86400LL + 300);
  // No basic constraints: not an authority.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  const std::string serial = serialText(cert.get());
  EXPECT_FALSE(serial.empty());
  EXPECT_NE(serial[0], '0');
  EXPECT_LE(serial.size(), 32u);
  EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
  // Fresh key and serial every time.
  auto b2 = ca_->IssueClientCert("acc-1", "dev-1");
  ASSERT_TRUE(b2);
  EXPECT_NE(b2->KeyPEM, b->KeyPEM);
  EXPECT_NE(serialText(parsePEM(b2->CertPEM).get()), serial);
}

TEST_F(CATest, RelayCertificate) {
  auto r = ca_->IssueRelayClientCert("relay-7");
  ASSERT_TRUE(r) << r.error().Text();
  writeFile(dir_ / "relay.pem", r->Bundle.CertPEM);
  run("openssl verify -CAfile ca.pem -purpose sslclient relay.pem");
  auto cert = parsePEM(r->Bundle.CertPEM);
  auto id = ParseRelayIdentity(cert.get());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->RelayID, "relay-7");
  EXPECT_EQ(id->Serial, r->Serial);
  auto as_device = ParseClientIdentity(cert.get());
  ASSERT_FALSE(as_device);
  EXPECT_EQ(as_device.error().Text(), "pki: term-relay certificate is not a device identity");

  EXPECT_FALSE(ParseRelayIdentity(nullptr));
  EXPECT_FALSE(ParseClientIdentity(nullptr));

  auto empty = ca_->IssueRelayClientCert("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "pki: empty relay id");
}

TEST_F(CATest, IdentityParsersJudgeTheSubject) {
  struct Case {
    std::string subject;
    std::string client;  // ParseClientIdentity: "" ok, else error
    std::string relay;   // ParseRelayIdentity
  };
  for (const auto& c : std::vector<Case>{
           {"/O=acc/CN=dev", "", "pki: not a term-relay certificate"},
           {"/O=acc/OU=term-relay/CN=r1", "pki: term-relay certificate is not a device identity",
            "pki: relay cert must not carry an organization"},
           {"/OU=term-relay/CN=r1", "pki: term-relay certificate is not a device identity", ""},
           {"/OU=term-relay/O=x", "pki: term-relay certificate is not a device identity", "pki: relay cert missing CN"},
           {"/O=acc", "pki: client cert missing CN (deviceID)", "pki: not a term-relay certificate"},
           {"/CN=dev", "pki: client cert missing O (accountID)", "pki: not a term-relay certificate"},
           {"/OU=ops/CN=dev/O=acc", "", "pki: not a term-relay certificate"},
       }) {
    run("openssl req -x509 -new -key ca.key -days 1 -out subj.pem -subj '" + c.subject + "'");
    auto cert = parsePEM(readFile(dir_ / "subj.pem"));
    ASSERT_TRUE(cert) << c.subject;
    auto cl = ParseClientIdentity(cert.get());
    EXPECT_EQ(cl ? "" : cl.error().Text(), c.client) << c.subject;
    auto rl = ParseRelayIdentity(cert.get());
    EXPECT_EQ(rl ? "" : rl.error().Text(), c.relay) << c.subject;
  }
}

TEST_F(CATest, ServerCertificateSANs) {
  auto s = ca_->IssueServerCert({"127.0.0.1", "", "coord.example", "coord.example", "2001:db8::1",
                                 "2001:0db8:0:0::1", "::ffff:127.0.0.1", "fe80::1%eth0"});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Chain.size(), 1u);
  ASSERT_TRUE(s->PrivateKey);
  EXPECT_EQ(X509_check_private_key(s->Chain[0].get(), s->PrivateKey.get()), 1);
  auto parsed = parseCertificateDER(s->LeafDER);
  ASSERT_TRUE(parsed);
  X509* cert = s->Chain[0].get();
  {
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "vpn-coord");
  }

  std::vector<std::string> ips, dns;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    (type == GEN_IPADD ? ips : dns).push_back(bytes);
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"coord.example", "fe80::1%eth0"}));
  EXPECT_EQ(ips, (std::vector<std::string>{std::string("\x7f\0\0\x01", 4),
                                           std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16),
                                           std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}));

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  writeFile(dir_ / "server.pem", std::string(data, n));
  BIO_free(bio);
  run("openssl verify -CAfile ca.pem -purpose sslserver -verify_hostname coord.example server.pem");
  run("openssl verify -CAfile ca.pem -purpose sslserver -verify_ip 2001:db8::1 server.pem");
  run("openssl verify -CAfile ca.pem -purpose sslserver -verify_ip ::1 server.pem");
  EXPECT_NE(run("openssl verify -CAfile ca.pem -purpose sslclient server.pem", false), 0);
}

}  // namespace
}  // namespace pki
