// Device terminals through the real coord executable: start-up plans every
// device, the device's peer list carries its plan, and a detach holds the
// device's share grants, drops its plan and queues no end for it; the
// agent's terminal status is kept; the first ticket signing key is made
// once, opens outside the program and reaches the agents' peer lists.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "internal/base/time.h"
#include "internal/crypto/aesgcm.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/sha256.h"
#include "internal/protocol/devices.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordcmd {
namespace {

using namespace process;

// It must equal the server's secret for two reasons: agentHeaders signs tokens the server has to
// accept, and the signing key test derives from it the key that opens the sealed seed.
const std::string kDevTermSecret(32, 'k');  // the fixture's COORD_SECRET

// Makes the token locally instead of signing in, so an account whose stored password hash is only
// "x" can still be used. The token names the account and X-Device-Id the device. If issuing fails
// the bearer is empty, and the caller's status check reports it.
std::string agentHeaders(const std::string& account, const std::string& device) {
  auto issuer = token::Issuer::NewIssuerWithSecrets({kDevTermSecret}, std::chrono::hours(1));
  auto t = issuer->Issue(account);
  return "Authorization: Bearer " + (t ? t->Token : "") + "\r\nX-Device-Id: " + device + "\r\n";
}

// The first object in the document that has the key.
const nlohmann::json* findWithKey(const nlohmann::json& j, const std::string& key) {
  // The object itself is tested before its children, so an outer match wins over a nested one. The
  // pointer leads into j and is valid only while that document lives unchanged, which is why
  // callers keep the parsed document in a variable.
  if (j.is_object() && j.contains(key)) return &j;
  // True for arrays and objects alike, and the loop visits an object's values. Text that failed to
  // parse is neither, so the search ends in nullptr.
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (const auto* f = findWithKey(v, key)) return f;
    }
  }
  return nullptr;
}

// A linux device "dev_<x>" of the account, host "host-<x>", key "pk-<x>".
protocol::Device linuxDevice(const std::string& x, const std::string& account, const std::string& vip,
                             base::Time at) {
  // Version and last-seen time stay unset. A test that needs them, like the first one below,
  // writes them with SQL after CreateDevice.
  protocol::Device dev;
  dev.ID = "dev_" + x;
  dev.AccountID = account;
  dev.Hostname = "host-" + x;
  dev.OS = "linux";
  dev.PublicKey = "pk-" + x;
  dev.VirtualIP = vip;
  dev.CreatedAt = at;
  return dev;
}

// Owner acct_a and guest acct_b, both holding "terminal.use@self", the
// switch on, device dev_d of acct_a, and the accepted single-device share
// share_s of dev_d to acct_b with a never-ending grant of user "bob".
TEST_F(ServerProcess, DeviceTerminalPlansAtStartUpAndTheDetachOfAPlannedDevice) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  const base::Time start = base::Time::Now();
  {
    // The block closes both seeding connections before the server is started on the file.
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const protocol::Device dev = linuxDevice("d", "acct_a", "10.168.0.11", start);
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    // The store opened above has the same file open, so this second connection is told to wait for
    // a lock rather than fail.
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                                  "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
                                  "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z');"
                                  "INSERT INTO account_capabilities (account_id, capability) VALUES "
                                  "('acct_a', 'terminal.use@self'), ('acct_b', 'terminal.use@self');"
                                  "INSERT INTO coord_settings (key, value, updated_at) "
                                  "VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z')")
                    .has_value());
    ASSERT_TRUE((*st)->CreateDevice(base::Context::Background(), dev).has_value());
    // The device gets a version and a last-seen time equal to the start of the test. The grant has
    // never = 1 and no until_unix, while its since_unix of 1700 must come back in the plan as the
    // guest's "since".
    ASSERT_TRUE((*db)->ExecScript("UPDATE devices SET version = 'v2.42.0', last_seen_at = '" + start.FormatRFC3339() +
                                  "';"
                                  "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                                  "owner_device_id, status, created_at, updated_at, caps) VALUES ('share_s', "
                                  "'acct_a', 'acct_b', 'dev_d', 'accepted', '2026-01-01T00:00:00Z', "
                                  "'2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
                                  "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, "
                                  "shell_user, never, duration_sec, until_unix, since_unix, dedicated, rev, "
                                  "updated_at) VALUES ('share_s', 'dev_d', 'acct_b', 'bob', 1, 0, NULL, 1700, 0, "
                                  "1, '2026-01-01T00:00:00Z')")
                    .has_value());
  }
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());

  // The plan row written at start-up.
  auto row = (*db)->QueryRow("SELECT enabled, oacct, viewers, relay_ids, plan_hash, computed_at FROM devterm_peer_plan "
                             "WHERE device_id = 'dev_d'");
  // The row is read once, without polling: the test relies on the plan being committed before the
  // listening line is printed.
  ASSERT_TRUE(row.has_value() && !row->empty()) << c.Stderr();
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Text(1), "acct_a");
  const std::string viewers(row->Text(2));
  EXPECT_EQ(row->Text(3), "[]");
  // The hash covers this exact text, with the keys in this order and no spaces, and the viewers
  // column goes in as stored. Parsing and dumping it again could change its bytes and so the hash.
  // The computed_at time is no part of it.
  EXPECT_EQ(row->Text(4), crypto::SHA256Hex(R"({"enabled":true,"oacct":"acct_a","viewers":)" + viewers +
                                            R"(,"relay_ids":[]})"));
  auto v = nlohmann::json::parse(viewers, nullptr, false);
  ASSERT_TRUE(v.is_array() && v.size() == 2) << viewers;
  // dump() writes keys in sorted order, so the comparison covers the whole object: the owner's
  // entry has an empty share and no further field, such as an expiry.
  EXPECT_EQ(v[0].dump(), R"({"role":"owner","share":"","vacct":"acct_a"})");
  EXPECT_EQ(v[1].value("vacct", ""), "acct_b");
  EXPECT_EQ(v[1].value("role", ""), "grantee");
  EXPECT_EQ(v[1].value("share", ""), "share_s");
  EXPECT_EQ(v[1].value("user", ""), "bob");
  EXPECT_EQ(v[1].value("since", 0), 1700);
  auto computed = base::Time::ParseRFC3339(row->Text(5));
  ASSERT_TRUE(computed.has_value()) << row->Text(5);
  // Even a grant that never ends gets a finite expiry in the plan, measured from the time of
  // planning. With a plan computed at second 1000, exp must lie from 1451 to 1900. A missing exp
  // counts as 0, makes the difference hugely negative and fails the first bound.
  const std::int64_t ahead = v[1].value("exp", std::int64_t{0}) - computed->Unix();
  EXPECT_GT(ahead, 450);
  EXPECT_LE(ahead, 900);

  // The device's peer list carries the plan.
  const std::string agent = agentHeaders("acct_a", "dev_d");
  auto peers = request(p.plain, "GET", "/v1/peers", "", agent);
  ASSERT_EQ(peers.status, 200) << peers.body;
  auto j = nlohmann::json::parse(peers.body, nullptr, false);
  const auto* withBlock = findWithKey(j, "devTerm");
  ASSERT_NE(withBlock, nullptr) << peers.body;
  const auto& block = (*withBlock)["devTerm"];
  EXPECT_EQ(block.value("enabled", false), true);
  // In the peer list, viewers are bare account ids, the owner's included, whereas the plan row
  // holds objects. Details such as the account of a grantee are under guests, where the owner has
  // no entry.
  EXPECT_EQ(block["viewers"], nlohmann::json::array({"acct_a", "acct_b"}));
  ASSERT_EQ(block["guests"].size(), 1u) << block.dump();
  EXPECT_EQ(block["guests"][0].value("vacct", ""), "acct_b");
  EXPECT_EQ(block.value("granteeMaxSessions", 0), 5);

  // The detach: the grant held by the system, the audit lines, the plan
  // row gone, and nothing queued for the device.
  auto detach = request(p.plain, "POST", "/v1/devices/me/detach", "", agent);
  ASSERT_EQ(detach.status, 204) << detach.body;
  // Read straight after the reply, so the hold must be committed before the 204 is sent.
  auto grant = (*db)->QueryRow("SELECT hold, updated_by FROM devterm_share_grants WHERE share_id = 'share_s'");
  ASSERT_TRUE(grant.has_value() && !grant->empty());
  EXPECT_EQ(grant->Text(0), "detach");
  EXPECT_EQ(grant->Text(1), "system");
  // Each line carries its target and then the reason "detach". They are waited for, since the log
  // may be written a little later than the reply.
  for (const char* line : {"admin: system devterm.end_all dev_d:detach ok",
                           "admin: system devterm.share_hold share_s:dev_d:detach ok",
                           "admin: system devterm.end_shared dev_d:acct_b:share_s:*:detach ok"}) {
    EXPECT_TRUE(c.WaitFor(line)) << line << "\n" << c.Stderr();
  }
  // dev_d is the only device, so the whole table has to be empty and no filter is needed.
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM devterm_peer_plan")->Int(0), 0);
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM diag_requests WHERE action = 'end_device_terminal'")->Int(0), 0);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

// The agent posts the same terminal status twice: both are accepted, the
// row keeps its first time and its hash is that of its body; nothing is
// audited (the guest window is still there).
TEST_F(ServerProcess, AnAgentsTerminalStatusIsKeptOnce) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  {
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // The store picks the account's id, so the test has to look it up by email further down before
    // it can sign a token for it.
    ASSERT_TRUE((*st)->CreateAccount(base::Context::Background(), "a@example.com", "x", false).has_value());
  }
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  // Opened for writing, unlike in the test above, because the device row is inserted while the
  // server runs.
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
  const std::string account(
      (*db)->QueryRow("SELECT id FROM accounts WHERE email = 'a@example.com'")->Text(0));
  // The device appears only after start-up, so the report is accepted for a row that the start
  // never saw.
  ASSERT_TRUE((*db)->ExecScript("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                "created_at) VALUES ('dev_s', '" + account + "', 'h', 'linux', 'pk-s', "
                                "'10.168.0.12', '2026-01-01T00:00:00Z')")
                  .has_value());

  // The viewer acc2 and the share s1 are not seeded in the database, yet the report must be
  // accepted as it is.
  const std::string body =
      R"({"v":1,"supported":true,"listener":"ok","helper":"running","helperProto":3,"localHardening":"ok",)"
      R"("sessions":[{"viewer":"acc2","role":"grantee","share":"s1","slot":2,"sid":"w1","user":"bob",)"
      R"("createdAt":"2026-01-01T00:00:00Z","attached":0,"relays":[],"idleSec":5}]})";
  const std::string agent = agentHeaders(account, "dev_s");
  auto first = request(p.plain, "POST", "/v1/devices/dev_s/terminal-status", body, agent);
  ASSERT_EQ(first.status, 204) << first.body;
  auto row = (*db)->QueryRow("SELECT reported_at, content_hash, body FROM devterm_status WHERE device_id = 'dev_s'");
  ASSERT_TRUE(row.has_value() && !row->empty()) << c.Stderr();
  const std::string reportedAt(row->Text(0));
  // The hash is checked against the stored body, not the text sent, so the server is free to write
  // the JSON out differently. For the same reason the next check looks for one fragment only.
  EXPECT_EQ(row->Text(1), crypto::SHA256Hex(row->Text(2)));
  EXPECT_NE(row->Text(2).find(R"("sid":"w1")"), std::string::npos) << row->Text(2);

  auto second = request(p.plain, "POST", "/v1/devices/dev_s/terminal-status", body, agent);
  ASSERT_EQ(second.status, 204) << second.body;
  row = (*db)->QueryRow("SELECT reported_at, content_hash, body FROM devterm_status WHERE device_id = 'dev_s'");
  ASSERT_TRUE(row.has_value() && !row->empty());
  // A repeat with the same content must leave reported_at alone; a row written anew would carry
  // the time of the second post.
  EXPECT_EQ(row->Text(0), reportedAt);
  EXPECT_EQ(row->Text(1), crypto::SHA256Hex(row->Text(2)));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  // Searched after the process has exited, when no further line can be added to the log.
  EXPECT_EQ(c.Stderr().find("devterm.session_end_shared"), std::string::npos) << c.Stderr();
}

// The first primary start makes one active key, sealed as the table says;
// a standby on a copy made before it writes none, a second start keeps it,
// and the peer list carries it while the switch is on.
TEST_F(ServerProcess, TheFirstTicketSigningKeyAndThePeerList) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  {
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const protocol::Device dev = linuxDevice("k", "acct_k", "10.168.0.21", base::Time::Now());
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                                  "('acct_k', 'k@example.com', 'x', '2026-01-01T00:00:00Z');"
                                  "INSERT INTO coord_settings (key, value, updated_at) "
                                  "VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z')")
                    .has_value());
    ASSERT_TRUE((*st)->CreateDevice(base::Context::Background(), dev).has_value());
  }
  // Both connections above are closed by now, and SQLite folds the write-ahead log into the main
  // file when the last one closes, so copying that one file is enough. No server has run yet, so
  // the copy holds no key.
  fs::copy_file(path("t.db"), path("copy.db"));
  const std::string generated = "devterm: generated the first ticket signing key kid=";
  // Takes a file name in the test's directory and opens a new connection for each count. A failed
  // open gives -1, which matches neither of the counts expected below.
  auto keyRows = [&](const std::string& db) {
    auto conn = store::Conn::Open(path(db), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn.has_value());
    return conn ? (*conn)->QueryRow("SELECT COUNT(*) FROM devterm_ticket_keys")->Int(0) : -1;
  };
  {
    Ports p;
    Coord standby(flags(p, "standby.txt"), env(p, path("copy.db")), path("standby.err"));
    ASSERT_TRUE(standby.WaitFor("listening on " + p.plain)) << standby.Stderr();
    standby.Signal(SIGTERM);
    EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();
    // The log and the table are both checked after the exit, so a key made late, during shutdown,
    // would be noticed too.
    EXPECT_EQ(standby.Stderr().find(generated), std::string::npos) << standby.Stderr();
    EXPECT_EQ(keyRows("copy.db"), 0);
  }

  std::string kid, pub;
  {
    Ports p;
    Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
    ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
    EXPECT_EQ(keyRows("t.db"), 1);
    // No WHERE clause is needed, as the count above expects a single row.
    auto row = (*db)->QueryRow("SELECT kid, public_key, private_enc, state, activated_at FROM devterm_ticket_keys");
    ASSERT_TRUE(row.has_value() && !row->empty());
    kid = row->Text(0);
    pub = row->Text(1);
    const std::string sealed(row->Text(2));
    EXPECT_EQ(row->Text(3), "active");
    EXPECT_FALSE(row->Text(4).empty());
    ASSERT_EQ(pub.size(), 32u);
    // The kid follows from the key itself: the first 16 hex digits, that is 8 bytes, of the
    // SHA-256 of the raw public key.
    EXPECT_EQ(kid, crypto::SHA256Hex(pub).substr(0, 16));
    // 61 bytes are 1 leading byte, a 12-byte nonce, the 32-byte seed encrypted and a 16-byte GCM
    // tag.
    ASSERT_EQ(sealed.size(), 61u);
    EXPECT_EQ(sealed[0], '\x01');
    EXPECT_NE(c.Stderr().find(generated + kid + "\n"), std::string::npos) << c.Stderr();

    // Opened by hand: HKDF-SHA256 of the secret with the label, AES-256-GCM
    // with nonce bytes 1 to 12 and the kid as associated data.
    auto kek = crypto::HKDFSHA256(kDevTermSecret, "", "velta devterm ticket key v1", 32);
    ASSERT_TRUE(kek.has_value());
    // substr(13) is the remaining 48 bytes, ciphertext and tag together. With the kid as
    // associated data, a sealed value copied to a row with another kid does not open.
    auto seed = crypto::AES256GCM::New(*kek)->Open(sealed.substr(1, 12), sealed.substr(13), kid);
    ASSERT_TRUE(seed.has_value()) << seed.error().Text();
    ASSERT_EQ(seed->size(), 32u);
    // The public key is computed again from the opened seed, which shows that the two columns
    // belong together and not just that the decryption worked.
    EXPECT_EQ(crypto::Ed25519PublicFromSeed(*seed).value(), pub);

    // No capability row is seeded for acct_k, and the signing keys are still expected in its peer
    // list.
    auto peers = request(p.plain, "GET", "/v1/peers", "", agentHeaders("acct_k", "dev_k"));
    ASSERT_EQ(peers.status, 200) << peers.body;
    const auto j = nlohmann::json::parse(peers.body, nullptr, false);
    const auto* withKeys = findWithKey(j, "devTermKeys");
    ASSERT_NE(withKeys, nullptr) << peers.body;
    const std::string pubText = crypto::Base64Encode(pub, crypto::Base64::Std);
    // Base64 turns 32 bytes into 11 groups of 4 characters, the last one padded, which makes 44.
    EXPECT_EQ(pubText.size(), 44u);
    // Compared as JSON values, so key order does not matter, but an extra entry or field would
    // fail. Nothing of the private part may appear beside kid, pub and state.
    EXPECT_EQ((*withKeys)["devTermKeys"],
              nlohmann::json::parse(R"([{"kid":")" + kid + R"(","pub":")" + pubText + R"(","state":"active"}])"));
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  }

  // A second start with the switch off: the same key, no line, no keys in
  // the peer list.
  {
    // Written between the two runs, when no server has the file open, so the next start finds the
    // switch already off.
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->ExecScript("UPDATE coord_settings SET value = 'off' WHERE key = 'devterm_mode'").has_value());
  }
  Ports p;
  // The second run logs to a file of its own. In coord.err the line from the first run would be
  // found and the check below would fail.
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("second.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  EXPECT_EQ(c.Stderr().find(generated), std::string::npos) << c.Stderr();
  // The switch hides the key without deleting it: the row stays while the peer list leaves it out.
  EXPECT_EQ(keyRows("t.db"), 1);
  auto peers = request(p.plain, "GET", "/v1/peers", "", agentHeaders("acct_k", "dev_k"));
  ASSERT_EQ(peers.status, 200) << peers.body;
  // The raw text is searched, so the name may not occur at any depth, not even with an empty list.
  EXPECT_EQ(peers.body.find("devTermKeys"), std::string::npos) << peers.body;
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
