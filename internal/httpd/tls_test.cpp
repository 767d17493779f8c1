#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/httpd/server.h"
#include "internal/httpd/testcerts.h"
#include "internal/httpd/testclient.h"
#include "internal/httpd/tls_internal.h"

namespace httpd {
namespace {

using testing::CertSpec;
using testing::Client;
using testing::ClientCtx;
using testing::Get;
using testing::MakeCert;

// Gives the serial of the certificate the other side presented, or an empty string if there was
// none. BN_bn2hex writes upper-case digits, so 0xA1 comes back as "A1". The peer certificate is
// borrowed and must not be freed here, while the number and its text are owned and are.
std::string served_serial(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(peer), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// The newest session the server hands a client context's connections (its
// ticket), kept for the next connection to resume, and how many were handed
// since the count was last reset. One per test at a time: OpenSSL's
// callback has no room for a pointer of ours.
struct keptSession {
  static inline SSL_SESSION* kept = nullptr;
  static inline std::atomic<int> handed{0};
  explicit keptSession(SSL_CTX* ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION* sess) {
      ++handed;
      if (kept) SSL_SESSION_free(kept);
      kept = sess;
      return 1;  // the session is ours now
    });
  }
  // Opens c to addr over TLS from ctx, resuming the kept session when
  // resume, and checks that the server resumed it exactly then.
  static ::testing::AssertionResult Open(Client& c, const std::string& addr, SSL_CTX* ctx, bool resume) {
    if (!c.Connect(addr)) return ::testing::AssertionFailure() << "connect failed";
    if (resume && kept == nullptr) return ::testing::AssertionFailure() << "no session was kept to resume";
    if (!c.StartTLS(ctx, resume ? kept : nullptr)) return ::testing::AssertionFailure() << "handshake failed";
    if (SSL_session_reused(c.ssl()) != (resume ? 1 : 0)) {
      return ::testing::AssertionFailure() << "session reused: " << SSL_session_reused(c.ssl());
    }
    return ::testing::AssertionSuccess();
  }
  keptSession(const keptSession&) = delete;
  keptSession& operator=(const keptSession&) = delete;
  ~keptSession() {
    if (kept) SSL_SESSION_free(kept);
    kept = nullptr;
    handed = 0;
  }
};

// Each test gets a fresh fixture, so the errors, parked requests and counts it sees come from its
// own server alone.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = MakeCert({.cn = "test CA", .o = {"velta"}, .serial = 1, .is_ca = true});
    other_ca = MakeCert({.cn = "stranger CA", .serial = 2, .is_ca = true});
    // The two server certificates agree in name, addresses and issuer and differ only in key and
    // serial, so the serial tells a test which one a handshake was served.
    server_a = MakeCert({.cn = "coord", .serial = 0xA1, .san = "DNS:localhost,IP:127.0.0.1", .server = true}, &ca);
    server_b = MakeCert({.cn = "coord", .serial = 0xB2, .san = "DNS:localhost,IP:127.0.0.1", .server = true}, &ca);
    // Carries several values of each kind so that the handler's answer shows their order and form.
    // The serial has a leading zero digit here, and the expected text is "abcdef0123", without it
    // and in lower case.
    device = MakeCert({.cn = "d-42",
                       .o = {"a-7"},
                       .ou = {"devices", "fleet"},
                       .serial = 0x0abcdef0123ULL,
                       .san = "DNS:dev.example,IP:10.1.2.3,IP:fd00::1,URI:spiffe://velta/d-42"},
                      &ca);
    // Signed by a CA that the listener is not given, so the chain cannot be verified although the
    // certificate itself is well formed.
    stranger = MakeCert({.cn = "intruder", .serial = 9}, &other_ca);
    slot = std::make_shared<CertificateSlot>();
    ASSERT_TRUE(slot->Set(server_a.cert_pem, server_a.key_pem).has_value());

    ListenerConfig cfg;
    cfg.name = "tls";
    cfg.address = "127.0.0.1:0";
    cfg.header_timeout = std::chrono::seconds(5);
    // The listener shares the slot with the fixture, which lets a test change the served
    // certificate later without listening again. The second value is the CA that client
    // certificates are checked against.
    cfg.tls = TLSConfig{slot, ca.cert_pem};
    cfg.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      errors.emplace_back(line);
    };
    cfg.handler = [this](Request& r, Response& w) {
      if (r.Path() == "/park") {
        // Parks the request: the handler returns without an answer and a copy of d stays in
        // parked. The stop callback answers 503 once the request's context is stopped, and counts
        // only if its Complete was the one that took effect.
        Deferred d = w.Defer();
        std::lock_guard lock(mu);
        auto ctx = d.Context();
        // A stop_callback runs inside its own constructor if the stop has already been requested,
        // which here means with mu held. The callback must therefore not lock mu, which is why it
        // touches only d and the atomic counter.
        watches.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
            ctx.StopToken(), std::function<void()>([this, d]() mutable {
              if (d.Complete([](Response& w) { w.WriteHeader(503); })) ++cancelled;
            })));
        parked.push_back(d);
        return;
      }
      // The body is 2 << 20 = 2097152 bytes, far more than one TLS record can hold (16384 bytes),
      // so it has to go out in many records.
      if (r.Path() == "/big") return (void)w.Write(std::string(2 << 20, 'b'));
      // Builds one line from the parsed certificate, in a fixed order of fields, for tests to
      // compare whole. Without a client certificate over TLS it is "tls anonymous", 13 bytes, a
      // length that a later test relies on.
      std::string out = r.TLS() ? "tls" : "plain";
      if (const auto& c = r.ClientCert()) {
        out += " cn=" + c->CN + " serial=" + c->Serial;
        for (const auto& v : c->O) out += " o=" + v;
        for (const auto& v : c->OU) out += " ou=" + v;
        for (const auto& v : c->DNSNames) out += " dns=" + v;
        for (const auto& v : c->IPAddresses) out += " ip=" + v;
        for (const auto& v : c->URIs) out += " uri=" + v;
        out += c->DER.empty() ? " no-der" : " der";
      } else {
        out += " anonymous";
      }
      (void)w.Write(out);
    };
    // Port 0 lets the system pick a free port, so tests must take the address from
    // listener->Addr().
    auto l = server.Listen(std::move(cfg));
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener = *l;
  }

  void TearDown() override {
    // Destroying a stop_callback waits for one that is running on another thread. That is harmless
    // under this lock only as long as the callback itself does not take mu.
    std::lock_guard lock(mu);
    watches.clear();
    parked.clear();
  }

  // One request on a connection of its own. A failed connect, handshake, send or read all come
  // back as nullopt, and serial is filled in right after the handshake, before the request goes
  // out.
  std::optional<testing::WireResponse> ask(SSL_CTX* ctx, const std::string& path, std::string* serial = nullptr) {
    Client c;
    if (!c.Connect(listener->Addr()) || !c.StartTLS(ctx)) return std::nullopt;
    if (serial) *serial = served_serial(c.ssl());
    if (!c.Send(Get(path))) return std::nullopt;
    return c.Read(false, 10000);
  }

  // The server logs from its own threads, so the line may come after the client has seen the
  // failure. This looks 500 times with 10 ms between, about 5 seconds, and lets go of mu while it
  // sleeps so that the log callback can add to errors.
  bool saw_handshake_error() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& e : errors) {
          if (e.starts_with("http: TLS handshake error from 127.0.0.1:") && e.ends_with("\n")) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::Cert ca, other_ca, server_a, server_b, device, stranger;
  std::shared_ptr<CertificateSlot> slot;
  // Guards errors, parked and watches. The counter cancelled is atomic instead, because stop
  // callbacks raise it without the lock.
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<Deferred> parked;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watches;
  std::atomic<int> cancelled{0};
  // Last, so it goes first: its threads use the members above.
  Server server{ServerOptions{.io_threads = 2, .workers = 4}};
  std::shared_ptr<Listener> listener;
};

TEST_F(TLSTest, ClientCertificates) {
  struct Case {
    std::string name;
    const testing::Cert* cert;
    // The rows labelled TLS 1.3 pass 0 and leave the version uncapped.
    int max_version;
    bool answered;
    std::string body;
  };
  const std::string device_body =
      "tls cn=d-42 serial=abcdef0123 o=a-7 ou=devices ou=fleet dns=dev.example ip=10.1.2.3 ip=fd00::1 "
      "uri=spiffe://velta/d-42 der";
  const Case cases[] = {
      {"CA-signed, TLS 1.3", &device, 0, true, device_body},
      {"CA-signed, TLS 1.2", &device, TLS1_2_VERSION, true, device_body},
      {"none", nullptr, 0, true, "tls anonymous"},
      {"untrusted, TLS 1.3", &stranger, 0, false, ""},
      {"untrusted, TLS 1.2", &stranger, TLS1_2_VERSION, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCtx ctx(c.cert, c.max_version);
    auto r = ask(ctx.ctx, "/whoami");
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so a refusal may only show when the answer is read. In TLS 1.2 the handshake itself fails.
    // ask gives nullopt for both, which lets one check serve all rows.
    ASSERT_EQ(r.has_value(), c.answered);
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.body);
    }
  }
  EXPECT_TRUE(saw_handshake_error());
}

// A session resumed from its ticket still names the client whose
// certificate the full handshake verified, on every request.
TEST_F(TLSTest, AResumedSessionKeepsItsClientCertificate) {
  const std::string device_body =
      "tls cn=d-42 serial=abcdef0123 o=a-7 ou=devices ou=fleet dns=dev.example ip=10.1.2.3 ip=fd00::1 "
      "uri=spiffe://velta/d-42 der";
  for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == 0 ? "TLS 1.3" : "TLS 1.2");
    ClientCtx ctx(&device, version);
    keptSession session(ctx.ctx);
    for (bool resume : {false, true}) {
      SCOPED_TRACE(resume ? "resumed" : "full");
      Client c;
      ASSERT_TRUE(keptSession::Open(c, listener->Addr(), ctx.ctx, resume));
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.Send(Get("/whoami")));
        auto r = c.Read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, device_body);
      }
      SSL_shutdown(c.ssl());
    }
  }
}

// Two clients that must get nowhere: one that speaks at most TLS 1.1, and one that sends plain
// HTTP to the TLS port.
TEST_F(TLSTest, RefusesOldProtocolsAndPlainText) {
  ClientCtx old(nullptr, TLS1_1_VERSION);
  SSL_CTX_set_min_proto_version(old.ctx, TLS1_VERSION);
  // At OpenSSL's usual security level the client would refuse TLS 1.1 by itself, and the test
  // would pass without the server having decided anything. Level 0 makes it really send the offer.
  SSL_CTX_set_security_level(old.ctx, 0);
  Client c;
  ASSERT_TRUE(c.Connect(listener->Addr()));
  EXPECT_FALSE(c.StartTLS(old.ctx));
  Client plain;
  ASSERT_TRUE(plain.Connect(listener->Addr()));
  ASSERT_TRUE(plain.Send(Get("/")));
  EXPECT_FALSE(plain.Read(false, 5000).has_value());
  EXPECT_TRUE(saw_handshake_error());
}

// TLS 1.2 offers forward-secret AEAD suites only, and every version the
// groups X25519, P-256 and P-384 only: a client that offers nothing else
// fails the handshake.
TEST_F(TLSTest, OffersOnlyModernSuitesAndGroups) {
  struct Case {
    std::string name;
    int max_version;
    const char* ciphers;  // TLS 1.2 suites the client offers; null: its defaults
    const char* groups;   // null: its defaults
    bool handshakes;
  };
  const Case cases[] = {
      {"1.3 defaults", 0, nullptr, nullptr, true},
      {"1.2 defaults", TLS1_2_VERSION, nullptr, nullptr, true},
      {"1.2 AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, true},
      {"1.2 ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, true},
      {"1.2 CBC SHA", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", nullptr, false},
      {"1.2 CBC SHA256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", nullptr, false},
      {"1.2 CBC SHA384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", nullptr, false},
      {"1.3 X25519", 0, nullptr, "X25519", true},
      {"1.3 P-384", 0, nullptr, "P-384", true},
      {"1.3 P-521 only", 0, nullptr, "P-521", false},
      {"1.2 P-521 only", TLS1_2_VERSION, nullptr, "P-521", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientCtx ctx(nullptr, c.max_version);
    if (c.ciphers) {
      // This list governs TLS 1.2 and older; TLS 1.3 suites are set by another call. The call
      // fails when no name in the list is usable, so a misspelt suite stops the test here and is
      // not mistaken for a refusal by the server.
      ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.ctx, c.ciphers), 1);
    }
    if (c.groups) {
      // Checked for the same reason: a group the client's library does not know must not look like
      // a failed handshake.
      ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.ctx, c.groups), 1);
    }
    Client cl;
    ASSERT_TRUE(cl.Connect(listener->Addr()));
    // Suite and group are settled by the server's first reply, so the client's own result is
    // enough and no request is needed.
    EXPECT_EQ(cl.StartTLS(ctx.ctx), c.handshakes);
  }
}

// A ticket resumes across one rotation of the ticket keys, and no longer
// after a second one.
TEST_F(TLSTest, TicketsOutliveOneKeyRotationOnly) {
  ClientCtx ctx;
  // Static because the session callback is a plain C function pointer: its lambda can capture
  // nothing, so the session has to be reachable without a capture.
  static SSL_SESSION* kept = nullptr;
  // Sessions reach the test through the callback and are not stored in the context's own cache, so
  // a connection resumes just the session that is handed to it.
  SSL_CTX_set_session_cache_mode(ctx.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.ctx, [](SSL*, SSL_SESSION* sess) {
    if (kept) SSL_SESSION_free(kept);
    kept = sess;
    // Returning 1 keeps the reference that came with sess, so this code has to free it. The
    // session held before is freed first, which leaves kept with the newest one.
    return 1;
  });
  // One connection; whether it resumed the ticket it was given.
  auto connect = [&](SSL_SESSION* session) {
    Client c;
    EXPECT_TRUE(c.Connect(listener->Addr()));
    EXPECT_TRUE(c.StartTLS(ctx.ctx, session));
    const bool reused = SSL_session_reused(c.ssl()) == 1;
    EXPECT_TRUE(c.Send(Get("/")));
    // The answer must be read even though its content does not matter: TLS 1.3 tickets arrive
    // after the handshake, and the callback runs while the client reads.
    EXPECT_TRUE(c.Read().has_value());
    SSL_shutdown(c.ssl());
    return reused;
  };
  EXPECT_FALSE(connect(nullptr));
  ASSERT_NE(kept, nullptr);
  SSL_SESSION* first = kept;
  // Each later connection may bring a new ticket, and the callback then frees what kept pointed
  // to. The extra reference keeps first alive for the two attempts below.
  SSL_SESSION_up_ref(first);
  // Say the ticket was sealed under key 1. After this call key 2 is current and key 1 is the
  // previous one, so the ticket opens; after the next call they are keys 3 and 2, and it does not.
  // The test offers first both times, not the newer ticket in kept.
  detail::RotateTicketKeys();
  EXPECT_TRUE(connect(first));  // the previous key still opens it
  detail::RotateTicketKeys();
  EXPECT_FALSE(connect(first));  // two keys on: a full handshake
  SSL_SESSION_free(first);
  if (kept) SSL_SESSION_free(kept);
  kept = nullptr;
}

TEST_F(TLSTest, SwappedCertificateServesNewHandshakes) {
  ClientCtx ctx;
  Client kept;
  ASSERT_TRUE(kept.Connect(listener->Addr()));
  ASSERT_TRUE(kept.StartTLS(ctx.ctx));
  EXPECT_EQ(served_serial(kept.ssl()), "A1");

  // The same slot object is in the listener's configuration, so this alone changes what the next
  // handshake is served, while the open connection has its handshake behind it.
  ASSERT_TRUE(slot->Set(server_b.cert_pem, server_b.key_pem).has_value());
  std::string serial;
  auto r = ask(ctx.ctx, "/", &serial);
  ASSERT_TRUE(r);
  EXPECT_EQ(serial, "B2");
  // The connection made before the swap keeps working.
  ASSERT_TRUE(kept.Send(Get("/")));
  EXPECT_TRUE(kept.Read().has_value());
  // A bad pair leaves the slot as it was.
  EXPECT_FALSE(slot->Set(server_a.cert_pem, server_b.key_pem).has_value());
  // The first bad pair is a valid certificate with the key of another, the second is not a
  // certificate at all. Both must be refused before the slot changes, which the next handshake
  // shows by still serving B2.
  EXPECT_FALSE(slot->Set("junk", server_b.key_pem).has_value());
  ask(ctx.ctx, "/", &serial);
  EXPECT_EQ(serial, "B2");
}

TEST_F(TLSTest, KeyUpdateLargeBodiesAndKeepAlive) {
  ClientCtx ctx;
  Client c;
  ASSERT_TRUE(c.Connect(listener->Addr()));
  ASSERT_TRUE(c.StartTLS(ctx.ctx));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      // This only schedules the update; the message leaves with the next write, just ahead of the
      // second request. REQUESTED asks the server to change its sending keys too, so it has to do
      // that around a 2 MiB answer.
      ASSERT_EQ(SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    ASSERT_TRUE(c.Send(Get("/big")));
    auto r = c.Read(false, 20000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 2u << 20);
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(Get("/one") + Get("/big") + Get("/three")));
  // "/one" and "/three" are answered with "tls anonymous", 13 bytes each, and "/big" with 2097152,
  // so an answer out of its place shows as a wrong size.
  for (std::size_t want : {std::size_t(13), std::size_t(2) << 20, std::size_t(13)}) {
    auto r = c.Read(false, 20000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), want);
  }
}

TEST_F(TLSTest, ParkedRequestsSeeClientsLeave) {
  // Both ends of every connection live in this process, so 200 clients need at least 400
  // descriptors.
  testing::RaiseFileLimit();
  ClientCtx ctx(&device);
  constexpr int kClients = 200;
  {
    // The clients live in this inner block so that leaving it drops all their connections at once,
    // while the server and the fixture stay up to notice.
    std::vector<Client> clients(kClients);
    for (auto& c : clients) {
      ASSERT_TRUE(c.Connect(listener->Addr()));
      ASSERT_TRUE(c.StartTLS(ctx.ctx));
      ASSERT_TRUE(c.Send(Get("/park")));
    }
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu);
        if (parked.size() == kClients) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Declared after clients, so it is released before they are destroyed and mu is free again
    // when the connections drop.
    std::lock_guard lock(mu);
    ASSERT_EQ(parked.size(), std::size_t(kClients));
    // Half send close_notify first, half just vanish.
    for (int i = 0; i < kClients; i += 2) SSL_shutdown(clients[i].ssl());
  }
  // Each parked request has one stop callback, which counts once at most, so reaching 200 means
  // that no request was missed. The loop gives up after about 30 seconds.
  for (int i = 0; i < 3000 && cancelled.load() < kClients; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled.load(), kClients);
  for (int i = 0; i < 3000 && listener->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listener->Connections(), 0u);
}

// The certificate request names the client CA on every handshake, however
// many came before, and the identity holds for every request of a
// kept-alive connection.
TEST_F(TLSTest, EveryHandshakeNamesTheClientCA) {
  for (int max_version : {0, TLS1_2_VERSION}) {
    ClientCtx ctx(&device, max_version);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(fmt::format("max version {:#x}, connection {}", max_version, i));
      Client c;
      ASSERT_TRUE(c.Connect(listener->Addr()));
      ASSERT_TRUE(c.StartTLS(ctx.ctx));
      // On the client's side this is the list the server sent in its certificate request. The
      // connection owns it, so it is not freed, and a missing list counts as -1 and fails the next
      // check.
      STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(c.ssl());
      ASSERT_EQ(sk_X509_NAME_num(names), 1);
      char cn[64] = {};
      X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, 0), NID_commonName, cn, sizeof cn);
      EXPECT_STREQ(cn, "test CA");
      // The second request comes without a new handshake, so the identity has to have been kept
      // with the connection.
      for (int j = 0; j < 2; ++j) {
        ASSERT_TRUE(c.Send(Get("/whoami")));
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->body.starts_with("tls cn=d-42 serial=abcdef0123")) << r->body;
      }
    }
  }
}


// A handshake that runs out of time is logged as a failed one, whether the
// client sent nothing or stopped halfway.
TEST_F(TLSTest, HandshakeTimeOutsAreLogged) {
  // A second listener on the same server, with a 200 ms limit in place of 5 seconds and no client
  // CA. It logs to the same errors list.
  ListenerConfig cfg;
  cfg.address = "127.0.0.1:0";
  cfg.header_timeout = std::chrono::milliseconds(200);
  cfg.tls = TLSConfig{slot, ""};
  cfg.error_log = [this](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  };
  cfg.handler = [](Request&, Response& w) { (void)w.Write("ok"); };
  auto l = server.Listen(std::move(cfg));
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // The second round sends three bytes, fewer than the five of a TLS record header, so the server
  // is left waiting in the middle of a record.
  for (std::string sent : {std::string(), std::string("\x16\x03\x01", 3)}) {
    SCOPED_TRACE(sent.size());
    {
      std::lock_guard lock(mu);
      errors.clear();
    }
    Client c;
    ASSERT_TRUE(c.Connect((*l)->Addr()));
    if (!sent.empty()) {
      ASSERT_TRUE(c.Send(sent));
    }
    EXPECT_TRUE(c.WaitClosed(10000));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The client's local port is the remote port in the server's log line, and it can be asked for
    // only while the descriptor is open.
    ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const std::string want = HandshakeErrorLine(fmt::format("127.0.0.1:{}", ntohs(local.sin_port)), "i/o timeout");
    std::lock_guard lock(mu);
    // The log is read once, without polling, so the server has to write the line before the client
    // can see the close. The list was cleared for this round, so a count of 1 also rules out a
    // line logged twice.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), want), 1) << fmt::format("{}", fmt::join(errors, ""));
  }
}

// A TLS 1.3 handshake hands the client one session ticket, and the ticket
// resumes the next connection.
TEST_F(TLSTest, OneTicketPerHandshakeThatResumes) {
  ClientCtx ctx;
  keptSession session(ctx.ctx);
  std::atomic<int>& tickets = keptSession::handed;
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "full");
    tickets = 0;
    Client c;
    ASSERT_TRUE(keptSession::Open(c, listener->Addr(), ctx.ctx, resume));
    // Tickets come after the handshake, read with the answer.
    ASSERT_TRUE(c.Send(Get("/")));
    ASSERT_TRUE(c.Read().has_value());
    EXPECT_EQ(tickets.load(), 1);
    SSL_shutdown(c.ssl());  // a session ended unclean is not resumed
  }
}

// Turns to handshake: at most two handshakes under way; the clients past
// them wait for a turn and are all served.
class HandshakeTurnTest : public ::testing::Test {
 protected:
  // Must be the first call of a test, since server and listener are null before it. A failed
  // ASSERT in here returns from start alone.
  void start(std::chrono::steady_clock::duration turn) {
    ca = MakeCert({.cn = "test CA", .serial = 1, .is_ca = true});
    cert = MakeCert({.cn = "coord", .serial = 0xA1, .san = "IP:127.0.0.1", .server = true}, &ca);
    auto slot = std::make_shared<CertificateSlot>();
    ASSERT_TRUE(slot->Set(cert.cert_pem, cert.key_pem).has_value());
    server = std::make_unique<Server>(ServerOptions{.io_threads = 2, .workers = 2, .max_handshakes = 2,
                                                    .handshake_turn = turn});
    ListenerConfig cfg;
    cfg.address = "127.0.0.1:0";
    cfg.header_timeout = std::chrono::seconds(20);
    cfg.tls = TLSConfig{slot, ""};
    cfg.error_log = [](std::string_view) {};
    cfg.handler = [](Request&, Response& w) { (void)w.Write("served"); };
    auto l = server->Listen(std::move(cfg));
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener = *l;
  }

  // A client that has begun its handshake and sends no more: it holds a
  // turn (its first byte is there) until it goes or its turn runs out.
  Client stall() {
    Client c;
    EXPECT_TRUE(c.Connect(listener->Addr()));
    EXPECT_TRUE(c.Send(std::string("\x16\x03\x01", 3)));
    return c;
  }

  // Clients handshaking and asking once, each on its own thread.
  struct Asking {
    std::atomic<int> handshaken{0}, served{0};
    std::vector<std::thread> threads;
    void join() {
      for (auto& t : threads) t.join();
      threads.clear();
    }
    // Joining here covers a test that returns early on a failed ASSERT: destroying a thread that
    // is still joinable would end the process, and the threads hold a reference to this object.
    ~Asking() { join(); }
  };
  void ask(Asking& a, int n) {
    for (int i = 0; i < n; ++i) {
      a.threads.emplace_back([this, &a] {
        Client c;
        if (!c.Connect(listener->Addr()) || !c.StartTLS(ctx.ctx)) return;
        ++a.handshaken;
        if (!c.Send(Get("/"))) return;
        auto r = c.Read(false, 20000);
        if (r && r->status == 200 && r->body == "served") ++a.served;
      });
    }
  }
  // Tries 2000 times with 10 ms between, about 20 seconds, then once more after the last sleep.
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  testing::Cert ca, cert;
  ClientCtx ctx;
  std::unique_ptr<Server> server;
  std::shared_ptr<Listener> listener;
};

TEST_F(HandshakeTurnTest, ClientsPastTheBoundWaitAndAreAllServed) {
  // A turn of one minute outlasts the waits of this test, so a turn comes free only when the
  // client that holds it leaves.
  start(std::chrono::minutes(1));
  // Silent connections take no turn.
  std::vector<Client> silent(3);
  for (auto& c : silent) ASSERT_TRUE(c.Connect(listener->Addr()));
  {
    Asking a;
    ask(a, 1);
    // With three silent connections open and a bound of two, this client could not be served if
    // silence took a turn.
    ASSERT_TRUE(eventually([&] { return a.served.load() == 1; }));
  }
  std::vector<Client> stalled;
  stalled.push_back(stall());
  stalled.push_back(stall());
  // One that waits behind them and leaves before its turn: its turn passes on.
  Client leaving;
  ASSERT_TRUE(leaving.Connect(listener->Addr()));
  ASSERT_TRUE(leaving.Send(std::string("\x16\x03\x01", 3)));
  // Gives the server time to put the client in line, so that it leaves from the queue and not
  // before joining it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  leaving.Close();
  Asking a;
  ask(a, 6);
  // Both turns are held: no handshake behind them begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a.handshaken.load(), 0);
  // The other stalled client keeps its turn, so all six have to pass through the single free one.
  stalled.pop_back();  // one turn comes free
  EXPECT_TRUE(eventually([&] { return a.served.load() == 6; }));
  // Once the served clients have gone, the one stalled and the silent ones
  // are all still open: nobody was dropped on the way.
  a.join();
  // Joining first makes sure the six clients are closed, since each lives inside its thread. That
  // leaves 1 stalled and 3 silent, 4 in all.
  EXPECT_TRUE(eventually([&] { return listener->Connections() == 1u + silent.size(); }))
      << listener->Connections();
}

TEST_F(HandshakeTurnTest, AStalledHandshakeHoldsItsTurnOnlySoLong) {
  start(std::chrono::milliseconds(200));
  std::vector<Client> stalled;
  // Four stalled clients against a bound of two: two hold the turns and two wait. If each pair
  // uses up its 200 ms, the three asking clients begin after about 400 ms.
  for (int i = 0; i < 4; ++i) stalled.push_back(stall());
  Asking a;
  ask(a, 3);
  EXPECT_TRUE(eventually([&] { return a.served.load() == 3; }));
  a.join();
  // The stalled ones go on waiting under their own time-out.
  EXPECT_TRUE(eventually([&] { return listener->Connections() == stalled.size(); })) << listener->Connections();
}
}  // namespace
}  // namespace httpd
