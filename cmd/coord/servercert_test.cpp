/*
 * Tests the server certificate from minting to handshake, using a throwaway CA that the fixture
 * creates with the openssl command-line tool, which must be on the PATH. Issued leaves are checked
 * by that same tool rather than by the code that made them. The renewal loop runs on a scripted
 * clock that cancels its context after a set number of sleeps, so days of retries pass at once.
 * Captured log lines are mostly compared in full, so rewording a message breaks these tests. The
 * last test serves the slot over a real loopback listener.
 */
#include "cmd/coord/servercert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cmd/coord/fakes_test.h"
#include "internal/base/log.h"
#include "internal/httpd/testclient.h"
#include "internal/logagg/logagg.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns what the command printed and ignores its exit status, so callers judge by the text.
// Their commands end in 2>&1 so that an openssl error shows up in the failed assertion; if popen
// fails the result is empty.
std::string runOut(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A test authority made with the openssl tool in a temporary directory.
class ServerCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directories.
    dir_ = fs::temp_directory_path() / ("servercert_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The steps are joined with &&, so a failure in any of them gives a non-zero status and stops
    // the test here, before a missing file is loaded.
    ASSERT_EQ(std::system(("cd " + dir_.string() +
                           " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null"
                           " && openssl req -x509 -new -key ca.key -subj /CN=velta-test-ca -days 30 -out ca.pem"
                           " 2>/dev/null")
                              .c_str()),
              0);
    auto ca = pki::CA::LoadCA(readAll(dir_ / "ca.pem"), readAll(dir_ / "ca.key"));
    ASSERT_TRUE(ca) << ca.error().Text();
    // Shared and const because each minter built from it keeps its own reference.
    ca_ = std::make_shared<const pki::CA>(std::move(*ca));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string leafPEM(const pki::TLSCertificate& c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.Chain.front().get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // Copied before BIO_free, which releases the memory data points to.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return pem;
  }

  fs::path dir_;
  std::shared_ptr<const pki::CA> ca_;
};

TEST_F(ServerCertTest, IssuedLeafSeenByOpenSSL) {
  // The --tls-host list "coord.example, 198.51.100.4 ,,127.0.0.1" split.
  auto mint = newServerCertMinter(ca_, {"coord.example", "198.51.100.4", "127.0.0.1"});
  base::testing::LogCapture logs;
  auto slot = mintStartupServerCert(mint, true, "coord.example, 198.51.100.4 ,,127.0.0.1");
  ASSERT_TRUE(slot) << slot.error().Text();
  // The line quotes the raw flag text, stray spaces and empty item included, not the split list
  // that went into the certificate.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                            "coord: minted server cert from CA (loopback + \"coord.example, 198.51.100.4 ,,127.0.0.1\"); "
                            "hot renewal armed at 2/3 validity"});
  auto cert = (*slot)->getCertificate();
  ASSERT_TRUE(cert);
  ASSERT_EQ((*cert)->Chain.size(), 1u) << "the leaf alone";

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl opens it.
  std::ofstream(dir_ / "leaf.pem") << leafPEM(**cert);
  std::string text = runOut("openssl x509 -in " + (dir_ / "leaf.pem").string() +
                            " -noout -subject -ext subjectAltName,extendedKeyUsage -nameopt RFC2253 2>&1");
  EXPECT_NE(text.find("subject=CN=vpn-coord"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  for (const char* want : {"DNS:coord.example", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                           "IP Address:198.51.100.4"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Counts occurrences in the openssl output; finding a name once would not reveal a second copy.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("IP Address:127.0.0.1"), 1u) << "each address once";
  // Only coord.example may appear as a DNS name; the two addresses must be encoded as IP entries,
  // or clients connecting by address would not match them.
  EXPECT_EQ(count("DNS:"), 1u);
  std::string verify = runOut("openssl verify -CAfile " + (dir_ / "ca.pem").string() + " " +
                              (dir_ / "leaf.pem").string() + " 2>&1");
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;

  // 90 days after issue, starting 5 minutes before it.
  X509* leaf = (*cert)->Chain.front().get();
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
  // 90 × 86,400 + 300 = 7,776,300 s, the span on which the renewal figures in the tests below
  // rest.
  EXPECT_EQ(days * 86400 + secs, 90 * 86400 + 300);
}

TEST_F(ServerCertTest, StartupRefusals) {
  // The minter here has a working CA, so the refusal can only come from the haveCA flag, which is
  // tested before anything is minted.
  auto noCA = mintStartupServerCert(newServerCertMinter(ca_, {}), false, "");
  ASSERT_FALSE(noCA);
  EXPECT_EQ(noCA.error().Text(), "--tls-addr requires --ca-cert/--ca-key");
  // The cause must survive intact behind the "issue server cert" prefix.
  auto failing = mintStartupServerCert(
      [] { return base::Result<pki::TLSCertificate>(base::Fail(std::string("pki: generate server key: boom"))); }, true,
      "");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "issue server cert: pki: generate server key: boom");

  certSlot empty;
  auto none = empty.getCertificate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "coord: no server certificate loaded yet");
}

TEST_F(ServerCertTest, RenewDueAtTwoThirds) {
  auto cert = newServerCertMinter(ca_, {})();
  ASSERT_TRUE(cert);
  X509* leaf = cert->Chain.front().get();
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(leaf), &tm), 1);
  // Taken from the leaf itself, not from the clock, so the cases below hit the threshold to the
  // second.
  base::Time nb = base::Time::Unix(timegm(&tm));
  // Span 90 days + 5 minutes = 7,776,300 s; two thirds = 5,184,200 s.
  struct Case {
    std::int64_t after;
    bool due;
  };
  // Covers the start, the last second before the threshold, the threshold and the expiry. One
  // second early gives 3 × 5,184,199 = 15,552,597, just short of 2 × 7,776,300 = 15,552,600.
  for (const auto& c : std::vector<Case>{{0, false}, {5'184'199, false}, {5'184'200, true}, {7'776'300, true}}) {
    EXPECT_EQ(serverCertRenewDue(leaf, nb.Add(std::chrono::seconds(c.after))), c.due) << c.after;
  }
}

// Drives the loop through a full outage and recovery, and checks the delays, the reported results
// and the log together.
TEST_F(ServerCertTest, RetryScheduleAndDailyFailureLog) {
  auto real = newServerCertMinter(ca_, {});
  // Fail five times, then succeed; the slot starts empty, so every
  // examination is due.
  int calls = 0;
  mintFunc mint = [&]() -> base::Result<pki::TLSCertificate> {
    if (++calls <= 5) return base::Fail(std::string("pki: create server cert: nope"));
    return real();
  };
  certSlot slot;
  scriptedClock ft;
  // One sleep before each of the six attempts, plus the one after the success that shows the wait
  // returning to the full period.
  ft.maxSleeps = 7;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ft.cancel = cancel;
  std::vector<std::string> results;
  base::testing::LogCapture logs;
  renewServerCertLoop(ctx, mint, slot, kRenewExaminePeriod, kRenewRetryDelays, kRenewLogPeriod, ft.clock(),
                      [&](std::string_view r) { results.emplace_back(r); });
  // The third delay repeats for failures three to five, since the index stops at the end of the
  // list.
  EXPECT_EQ(ft.sleeps, (std::vector<base::Duration>{24h, 1min, 5min, 30min, 30min, 30min, 24h}));
  EXPECT_EQ(results, (std::vector<std::string>{"error", "error", "error", "error", "error", "ok"}));
  // Failures two to five come 1, 6, 36 and 66 minutes after the first, all within the 24-hour log
  // period, so only the first is logged. The recovery line still gives the full count.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                            "coord: \u26a0 server-cert renew FAILED (1 consecutive): pki: create server cert: nope "
                            "\u2014 next retry in 1m0s; previous cert still served",
                            "coord: server-cert renew recovered after 5 consecutive failure(s)"}));
  EXPECT_TRUE(slot.Load() != nullptr);
}

// The slot stays empty and minting never succeeds, so every wake-up is a failure and only the log
// limit decides what is printed.
TEST_F(ServerCertTest, FailuresLoggedAgainAfterADay) {
  certSlot slot;
  scriptedClock ft;
  ft.maxSleeps = 52;  // 24 h + 1 + 5 + 49 × 30 min: more than a day of failures
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ft.cancel = cancel;
  base::testing::LogCapture logs;
  renewServerCertLoop(
      ctx, [] { return base::Result<pki::TLSCertificate>(base::Fail(std::string("down"))); }, slot,
      kRenewExaminePeriod, kRenewRetryDelays, kRenewLogPeriod, ft.clock());
  auto lines = logs.messages();
  // The 50th failure comes 1416 minutes after the first, short of the 1440 needed. The 51st logs
  // and restarts the period, so the 52nd, 30 minutes later, is silent again.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("FAILED (1 consecutive)"), std::string::npos);
  // The first failure came at 24 h; the next line once 24 h more have
  // passed: 1 + 5 + 48 × 30 min = 1446 min later, the 51st failure.
  EXPECT_NE(lines[1].find("FAILED (51 consecutive): down \u2014 next retry in 30m0s"), std::string::npos) << lines[1];
}

// Runs the loop twice over one slot, first with a young certificate and then with one just past
// two thirds of its validity.
TEST_F(ServerCertTest, KeepsAFreshCertificateAndReplacesAnOldOne) {
  auto mint = newServerCertMinter(ca_, {});
  auto first = mintStartupServerCert(mint, true, "");
  ASSERT_TRUE(first);
  auto before = (*first)->Load();
  scriptedClock ft;
  // The leaf's dates come from the real clock, so the scripted one has to start there too.
  ft.now = base::Time::Now();
  ft.maxSleeps = 2;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ft.cancel = cancel;
  int mints = 0;
  renewServerCertLoop(ctx, [&] { ++mints; return mint(); }, **first, kRenewExaminePeriod, kRenewRetryDelays,
                      kRenewLogPeriod, ft.clock());
  EXPECT_EQ(mints, 0) << "two days into 90 nothing is due";
  // Compares pointers: the very same object must still be in the slot, not merely an equal
  // certificate.
  EXPECT_EQ((*first)->Load(), before);

  scriptedClock late;
  // 59 days plus the loop's first 24-hour sleep is 60 days after issue. Validity starts 300 s
  // before issue, so 5,184,300 s have elapsed against a threshold of 5,184,200 s. That leaves a
  // margin of only 100 s, so a shorter backdating would make this examination come too early.
  late.now = base::Time::Now().Add(59 * 24h);
  late.maxSleeps = 1;  // examined at day 60
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  late.cancel = cancel2;
  renewServerCertLoop(ctx2, [&] { ++mints; return mint(); }, **first, kRenewExaminePeriod, kRenewRetryDelays,
                      kRenewLogPeriod, late.clock());
  EXPECT_EQ(mints, 1) << "renewed at day 60";
  EXPECT_NE((*first)->Load(), before);
}

// Checks the path from slot to wire: the listener is given Served(), and what clients receive must
// equal what Load() returns. It then checks that failed handshakes reach the log as one summary
// rather than a line each.
TEST_F(ServerCertTest, ServedToEveryServerNameAndHandshakeErrorsAggregated) {
  httpd::testing::RaiseFileLimit();
  auto slot = mintStartupServerCert(newServerCertMinter(ca_, {}), true, "");
  ASSERT_TRUE(slot);
  base::testing::LogCapture logs;
  auto agg = logagg::New(1h, nullptr);
  ASSERT_TRUE(agg);
  httpd::Server srv;
  httpd::ListenerConfig cfg;
  // Port 0 lets the system pick a free port; the clients read the real address back from the
  // listener.
  cfg.address = "127.0.0.1:0";
  cfg.handler = [](httpd::Request&, httpd::Response& w) { w.WriteHeader(204); };
  cfg.tls = httpd::TLSConfig{.certificate = (*slot)->Served()};
  cfg.error_log = (*agg)->Logger();
  auto l = srv.Listen(std::move(cfg));
  ASSERT_TRUE(l) << l.error().Text();

  // A client context does not verify the peer by default, so the handshake succeeds although the
  // test CA is unknown to it. The byte comparison below is the actual check.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  std::string served_der;
  // Neither .example name was given to the minter, so a slot that selected by server name would
  // have nothing to offer them.
  for (const char* name : {"a.example", "b.example", "127.0.0.1"}) {
    httpd::testing::Client c;
    ASSERT_TRUE(c.Connect((*l)->Addr()));
    SSL* ssl = SSL_new(cctx);
    SSL_set_tlsext_host_name(ssl, name);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and it remains the
    // client's to close.
    SSL_set_fd(ssl, c.fd());
    ASSERT_EQ(SSL_connect(ssl), 1) << name;
    X509* peer = SSL_get1_peer_certificate(ssl);
    ASSERT_NE(peer, nullptr);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
    // must release it.
    int n = i2d_X509(peer, &der);
    std::string got(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(peer);
    // Compares the complete DER encoding, so another certificate with the same subject and names
    // would not pass.
    EXPECT_EQ(got, (*slot)->Load()->LeafDER) << name;
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  SSL_CTX_free(cctx);

  // Three clients that speak no TLS at all fail their handshakes.
  for (int i = 0; i < 3; ++i) {
    httpd::testing::Client c;
    ASSERT_TRUE(c.Connect((*l)->Addr()));
    // Plain HTTP where the server expects a ClientHello, so the handshake fails before the handler
    // could run.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.Read(false, 5000);
  }
  (*l)->Close();
  (*agg)->Close();
  // The log is read only after the listener and then the aggregator have been closed; the
  // aggregator was created with one hour, far longer than the test runs, so the summary cannot
  // depend on that time passing.
  std::vector<std::string> summaries;
  for (auto& line : logs.messages()) {
    if (line.starts_with("coord: TLS handshake errors:")) summaries.push_back(line);
    EXPECT_FALSE(line.starts_with("http: TLS handshake error")) << line;
  }
  // Three failures from one address give suppressed=3 and ips=1. The successful handshakes above
  // must not be counted.
  EXPECT_EQ(summaries, std::vector<std::string>{"coord: TLS handshake errors: suppressed=3 ips=1 top=127.0.0.1:3"});
}

}  // namespace
}  // namespace coordcmd
