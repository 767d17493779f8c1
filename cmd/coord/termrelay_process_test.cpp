// Terminal relays through the real coord executable over HTTPS, speaking
// the relay program's requests: enrolment with a one-time join token, the
// relay's peer list under its client certificate, and certificate
// renewal, after which only the new certificate is let in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "cmd/coord/tls_process_test.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/crypto/encoding.h"
#include "internal/pki/ca.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace coordcmd {
namespace {

using namespace process;

// What the test reads of an issued certificate.
struct certFacts {
  std::string CN, OU, Serial;
  base::Time NotAfter;
};
// Text that is no certificate gives empty facts and no failure here; the callers notice it when
// they compare the CN.
certFacts readCert(const std::string& pem) {
  certFacts out;
  // The BIO reads pem in place without copying it, so pem has to outlive b; it does, as both end
  // with this call at the latest.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) return out;
  // The lookup gives -1 when the subject lacks the field, which becomes an empty string. Values
  // longer than 255 bytes would be cut to the buffer.
  auto field = [&](int nid) {
    char buf[256] = {};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), nid, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  out.CN = field(NID_commonName);
  out.OU = field(NID_organizationalUnitName);
  out.Serial = pki::serialText(x.get());
  int days = 0, secs = 0;
  // OpenSSL gives the expiry as an ASN.1 time, so it is measured as days and seconds since 1970.
  // An expiry at 01:00 on 2 January 1970 gives 1 day and 3600 seconds, hence 90000. The days are
  // widened first because from 24856 days on the product no longer fits 32 bits.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0), ASN1_TIME_free);
  if (ASN1_TIME_diff(&days, &secs, epoch.get(), X509_get0_notAfter(x.get())) == 1) {
    out.NotAfter = base::Time::Unix(std::int64_t{days} * 86400 + secs);
  }
  return out;
}

// Whether ip is an IPv4 address inside cidr ("a.b.c.d/n").
bool inCIDR(const std::string& ip, const std::string& cidr) {
  // The caller must pass a prefix length from 0 to 32 after the slash; only the two addresses are
  // checked for being well formed.
  const auto slash = cidr.find('/');
  in_addr a{}, net{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &net) != 1) {
    return false;
  }
  const int bits = std::stoi(cidr.substr(slash + 1));
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(a.s_addr) & mask) == (ntohl(net.s_addr) & mask);
}

// The owner acct_a holds "terminal.use@self" and its device dev_d reports
// terminal support, the switch on; r1 is created as the default relay by
// the service itself, so the test holds the one join token.
TEST_F(ServerProcess, ATerminalRelayEnrolsPollsAndRenewsOverHTTPS) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  NEEDS_BOOTSTRAP_TOOL(makeTestCA(path("ca.key"), path("ca.pem")), "the openssl command line tool failed");

  // Taken before anything is issued, so it serves as the lower bound for the certificate's expiry
  // further down.
  const base::Time start = base::Time::Now();
  std::string token;
  {
    // Everything opened in this block is released before the coord starts on the same file; only
    // the join token is carried out of it.
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    const std::string at = start.FormatRFC3339();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                                  "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z');"
                                  "INSERT INTO account_capabilities (account_id, capability) VALUES "
                                  "('acct_a', 'terminal.use@self');"
                                  "INSERT INTO coord_settings (key, value, updated_at) "
                                  "VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
                                  "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                  "version, created_at, last_seen_at) VALUES ('dev_d', 'acct_a', 'host-d', 'linux', "
                                  "'pk-d', '10.168.0.11', 'v2.42.0', '" + at + "', '" + at + "');"
                                  "INSERT INTO devterm_status (device_id, reported_at, content_hash, body) VALUES "
                                  "('dev_d', '" + at + "', 'h', '{\"v\":1,\"supported\":true}')")
                    .has_value());
    // This is a second service layer inside the test process, over the same database. It is told
    // that it may write, since CreateRelay has to store the relay.
    auto svc = coordsvc::New(coordsvc::Deps{.Store = *st, .Now = [] { return base::Time::Now(); },
                                            .Writable = [] { return true; }});
    // The padded name, the capitals in the host and the explicit port 443 are deliberate: creation
    // has to accept them.
    auto made = svc->DevTerm.CreateRelay(base::Context::Background(), rbac::Subject{.AccountID = "acct_a", .IsOwner = true},
                                         {.RelayID = "r1", .Name = " Relay One ",
                                          .EntryOrigin = "https://Relay.Example.com:443", .IsDefault = true});
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    token = *made;
  }

  Ports p;
  const std::string tls = freeAddr();
  auto args = flags(p, "primary.txt");
  args.insert(args.end(), {"--tls-addr", tls, "--ca-cert", path("ca.pem"), "--ca-key", path("ca.key"),
                           "--webui-https-url", "https://console.example.com/ui"});
  Coord c(args, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord listening (mTLS) on " + tls)) << c.Stderr();
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
  // The column name goes into the SQL text as it is, so pass only fixed names. A failed query or a
  // missing row reads as "<no row>", which matches no address or serial.
  auto relayColumn = [&](const std::string& col) {
    auto row = (*db)->QueryRow("SELECT " + col + " FROM devterm_relays WHERE relay_id = 'r1'");
    return row && !row->empty() ? std::string(row->Text(0)) : std::string("<no row>");
  };

  // Enrolment: refused in plain text, answered over TLS without a client
  // certificate.
  const std::string key = crypto::Base64Encode(std::string(32, 'r'), crypto::Base64::Std);
  const std::string enrol = R"({"token":")" + token + R"(","wgPublicKey":")" + key + R"(","staticEndpoint":""})";
  // The refusal on the plain listener must not use up the token: the same body has to enrol over
  // TLS right after it.
  EXPECT_EQ(request(p.plain, "POST", "/v1/term-relay/enroll", enrol).status, 409);
  auto e = tlsRequest(tls, "POST", "/v1/term-relay/enroll", enrol);
  ASSERT_EQ(e.status, 200) << e.body << c.Stderr();
  const auto j = nlohmann::json::parse(e.body, nullptr, false);
  EXPECT_EQ(j.value("relayId", ""), "r1");
  const std::string vip = j.value("virtualIP", "");
  EXPECT_TRUE(inCIDR(vip, "10.168.0.0/16")) << vip;
  // The address in the answer must be the one kept in the relay's row, not merely one from the
  // right range.
  EXPECT_EQ(relayColumn("virtual_ip"), vip);
  EXPECT_TRUE(j["devTermKeys"].is_array()) << e.body;
  EXPECT_EQ(j.value("consoleOrigin", ""), "https://console.example.com");
  const clientCert first{j["clientCert"].value("certPem", ""), j["clientCert"].value("keyPem", "")};
  const certFacts f = readCert(first.CertPEM);
  EXPECT_EQ(f.CN, "r1");
  EXPECT_EQ(f.OU, "term-relay");
  // The certificate is issued somewhere between start and now, so its expiry must lie between
  // those two moments plus 90 days. The 5 seconds on either side allow for rounding and small
  // clock differences.
  const auto ninety = start.Add(std::chrono::hours(24 * 90));
  EXPECT_GE(f.NotAfter.Unix(), ninety.Unix() - 5);
  EXPECT_LE(f.NotAfter.Unix(), base::Time::Now().Add(std::chrono::hours(24 * 90)).Unix() + 5);
  EXPECT_EQ(j["clientCert"].value("notAfter", ""), f.NotAfter.FormatRFC3339());
  // The row holds the serial of the relay's current certificate; the renewal below replaces it,
  // and the first certificate is then refused.
  EXPECT_EQ(relayColumn("cert_serial"), f.Serial);
  for (const std::string& line :
       {std::string("admin: relay:r1 devterm.relay_enroll r1 ok\n"), "admin: relay:r1 devterm.relay_cert r1:" + f.Serial + " ok\n"}) {
    EXPECT_NE(c.Stderr().find(line), std::string::npos) << line << c.Stderr();
  }

  // The used token, and one over the length cap (no relay to name).
  auto again = tlsRequest(tls, "POST", "/v1/term-relay/enroll", enrol);
  // The body is the one that has just enrolled r1, so the spent token is the only thing that has
  // changed.
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body.find(R"({"code":"devterm_join_token_invalid","message":"加入令牌无效、已用过或已过期"})"),
            std::string::npos)
      << again.body;
  auto longToken = tlsRequest(tls, "POST", "/v1/term-relay/enroll",
                              R"({"token":"dtj_)" + std::string(125, 'x') + R"(","wgPublicKey":")" + key + R"("})");
  // The token is 129 characters long, "dtj_" and 125 more. It gets the same status as a spent one,
  // and the log line shows "-" where the relay id would stand.
  EXPECT_EQ(longToken.status, 401) << longToken.body;
  EXPECT_TRUE(c.WaitFor("admin: relay:- devterm.relay_enroll - err=devterm_join_token_invalid")) << c.Stderr();

  // The peer list under the relay's certificate: the owner's device, which
  // the enrolment re-planned onto r1, without the endpoint and region it
  // does not have; the relay is seen.
  auto peers = tlsRequest(tls, "GET", "/v1/term-relay/peers?since=0", "", &first);
  ASSERT_EQ(peers.status, 200) << peers.body;
  const auto pl = nlohmann::json::parse(peers.body, nullptr, false);
  ASSERT_TRUE(pl["peers"].is_array()) << peers.body;
  ASSERT_EQ(pl["peers"].size(), 1u) << peers.body;
  // The whole object is compared, so an endpoint or region key would fail the test even with an
  // empty value.
  EXPECT_EQ(pl["peers"][0], nlohmann::json::parse(R"({"deviceId":"dev_d","publicKey":"pk-d","virtualIP":"10.168.0.11"})"))
      << peers.body;
  EXPECT_EQ(pl.value("consoleOrigin", ""), "https://console.example.com");
  EXPECT_NE(relayColumn("last_seen_at"), "");

  // Switched off: no peers, still seen.
  ASSERT_TRUE((*db)->ExecScript("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode';"
                                "UPDATE devterm_relays SET last_seen_at = NULL WHERE relay_id = 'r1'")
                  .has_value());
  // The switch was changed in the database under the running coord and must count from the next
  // request. last_seen_at was cleared as well, so a value there afterwards comes from this poll.
  auto off = tlsRequest(tls, "GET", "/v1/term-relay/peers?since=0", "", &first);
  ASSERT_EQ(off.status, 200) << off.body;
  // Searched in the raw text because the relay must get an empty array, not null or a missing key.
  EXPECT_NE(off.body.find(R"("peers":[])"), std::string::npos) << off.body;
  EXPECT_NE(relayColumn("last_seen_at"), "");

  // Renewal under the first certificate: a new serial, after which only
  // the new certificate is let in.
  auto renewed = tlsRequest(tls, "POST", "/v1/term-relay/renew-cert", "", &first);
  // The request has no body: the client certificate alone says which relay is renewing.
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const auto rj = nlohmann::json::parse(renewed.body, nullptr, false);
  const clientCert second{rj["clientCert"].value("certPem", ""), rj["clientCert"].value("keyPem", "")};
  const certFacts g = readCert(second.CertPEM);
  EXPECT_EQ(g.CN, "r1");
  EXPECT_NE(g.Serial, f.Serial);
  // The new serial must be in the row by the time the answer arrives, as the next request already
  // relies on the first certificate being out.
  EXPECT_EQ(relayColumn("cert_serial"), g.Serial);
  EXPECT_TRUE(c.WaitFor("admin: relay:r1 devterm.relay_cert r1:" + g.Serial + " ok\n")) << c.Stderr();
  auto stale = tlsRequest(tls, "GET", "/v1/term-relay/peers?since=0", "", &first);
  // The first certificate has not expired and comes from the same CA, so the refusal arrives as an
  // HTTP answer with a code and not as a failed handshake.
  EXPECT_EQ(stale.status, 401);
  EXPECT_NE(stale.body.find(R"("code":"bad_client_cert")"), std::string::npos) << stale.body;
  EXPECT_EQ(tlsRequest(tls, "GET", "/v1/term-relay/peers?since=0", "", &second).status, 200);

  // The relay-host exchange is served, but only under the device's own
  // client certificate.
  EXPECT_EQ(tlsRequest(tls, "POST", "/v1/devices/dev_d/term-relay-host", "{}").status, 401);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  // Checked after the process has ended, so that the log is complete. By then the token has been
  // posted three times, once with success and twice refused, and none of these may have written it
  // out.
  EXPECT_EQ(c.Stderr().find(token), std::string::npos) << "the join token was logged";
}

}  // namespace
}  // namespace coordcmd
