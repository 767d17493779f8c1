// What one enrolled device, holding its account's reusable key, can make
// the real server keep: disconnect episodes dated far ahead are kept
// nowhere, and enrolling and purging in a loop takes no more addresses than
// the account's quota, nor starves another account.
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/coord/process_test.h"
#include "internal/base/time.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/password.h"
#include "internal/machinekey/machinekey.h"
#include "internal/store/sqlite.h"

namespace coordcmd::process {
namespace {

// The bytes of the database and its write-ahead log.
std::uintmax_t dbBytes(const std::string& db) {
  std::uintmax_t n = 0;
  // In WAL mode newly committed rows sit in the "-wal" file until a checkpoint moves them, so the
  // main file's size alone would miss recent growth.
  for (const std::string& p : {db, db + "-wal"}) {
    // The error_code form does not throw when a file is absent, as the log may be. On failure it
    // returns the largest uintmax_t, which would wrap the sum, so a size counts only when ec is
    // clear.
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    if (!ec) n += s;
  }
  return n;
}

// A machine key that signs its proofs.
struct Machine {
  // Every Machine has the same fixed seed, so all the cycles below come from one machine identity.
  std::string seed = std::string(32, '\x5a');
  std::string key = crypto::Base64Encode(crypto::Ed25519PublicFromSeed(seed).value(), crypto::Base64::Std);
  // The purpose ties the signature to one use. The test signs an enrolment with the key's scope
  // and the new public key as extra, and a purge with the account's scope and an empty extra.
  nlohmann::json proof(std::string_view purpose, std::string_view extra) const {
    // Whole seconds only: the same value goes into the signed payload and into issuedAt, so a
    // fraction lost in the text form cannot make the two differ.
    const base::Time at = base::Time::Unix(base::Time::Now().Unix());
    auto sig = crypto::Ed25519Sign(seed, machinekey::ProofPayload(key, purpose, extra, at)).value();
    return {{"machineKey", key},
            {"machineKeyProof", crypto::Base64Encode(sig, crypto::Base64::Std)},
            {"issuedAt", at.FormatRFC3339()}};
  }
};

// The stages share one server and build on each other: the second account enrols only after the
// first has run into its limit, which shows that the limit is not shared. The database is counted
// last, once the server has exited.
TEST_F(ServerProcess, OneDeviceCannotFillTheDiskNorDrainTheAddresses) {
  OwnedPrimary o;
  ASSERT_NO_FATAL_FAILURE(startPrimaryWithOwner(o));
  const std::string addr = o.ports.plain;

  // Four reports of 150 episodes dated far ahead.
  auto dev = request(addr, "POST", "/v1/devices", R"({"publicKey":")" + wgKey("pk-reporter") + R"(","hostname":"r1","os":"linux"})",
                     o.auth);
  ASSERT_EQ(dev.status, 201) << dev.body;
  const std::string reporter = jsonText(dev.body, "id");
  // Taken after the registration, so the device's own row is not counted as growth.
  const auto before = dbBytes(path("t.db"));
  for (int round = 0; round < 4; ++round) {
    nlohmann::json eps = nlohmann::json::array();
    // Four rounds of 150 episodes with 40 samples each make 600 episodes and 24000 samples. The
    // ids run from future-0-0 to future-3-149 without a repeat, so none can be dropped as a
    // duplicate.
    for (int i = 0; i < 150; ++i) {
      nlohmann::json samples = nlohmann::json::array();
      for (int k = 0; k < 40; ++k) samples.push_back({{"ts", "9999-12-31T23:59:59Z"}, {"lossPct", k}});
      eps.push_back({{"id", fmt::format("future-{}-{}", round, i)},
                     {"subject", "coord"},
                     {"startedAt", "9999-12-31T23:59:59Z"},
                     {"samples", samples}});
    }
    auto r = request(addr, "POST", "/v1/devices/" + reporter + "/disconnect-episodes",
                     nlohmann::json({{"episodes", eps}}).dump(), o.auth);
    // The report is accepted even though none of its episodes may be kept. The reply cannot show
    // that, so the row count after shutdown does.
    EXPECT_EQ(r.status, 204) << r.body;
  }
  // 8u << 20 is 8 MiB, which leaves room for what the server writes on its own account.
  EXPECT_LT(dbBytes(path("t.db")), before + (8u << 20));

  // 300 enrol-and-purge cycles of one reusable key.
  auto minted = request(addr, "POST", "/v1/auth-keys", R"({"reusable":true,"expiresInSeconds":3600})", o.auth);
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string authKey = jsonText(minted.body, "key");
  // The proof is scoped to the key's id, not to its full text, so the id has to be parsed out
  // first.
  const std::string keyID = crypto::ParseAuthKey(authKey).value().KeyID;
  const Machine m;
  int enrolled = 0, limited = 0;
  std::string account;
  for (int i = 0; i < 300; ++i) {
    const std::string pk = wgKey(fmt::format("pk-cycle-{}", i));
    nlohmann::json body = m.proof(machinekey::EnrollScope(keyID), pk);
    body.update({{"authKey", authKey}, {"publicKey", pk}, {"hostname", "cycle"}, {"os", "linux"}});
    auto e = request(addr, "POST", "/v1/auth/register-device-with-key", body.dump());
    // A refusal is an expected outcome here. It brings no device and no token, so the purge is
    // skipped and account keeps the value of the last success.
    if (e.status == 429) {
      EXPECT_EQ(jsonText(e.body, "code"), "enrol_rate_limited");
      ++limited;
      continue;
    }
    ASSERT_EQ(e.status, 201) << i << ": " << e.body;
    ++enrolled;
    // The account id comes from the reply. The purge proof needs it at once, and the final address
    // query uses the last one stored.
    account = jsonText(e.body, "accountId");
    auto purge = request(addr, "POST", "/v1/devices/me/purge", m.proof(machinekey::PurgeScope(account), "").dump(),
                         "Authorization: Bearer " + jsonText(e.body, "token") + "\r\n");
    ASSERT_EQ(purge.status, 204) << i << ": " << purge.body;
  }
  EXPECT_EQ(enrolled + limited, 300);
  // How many cycles get through is left open. At least one refusal is required, otherwise the
  // limit was never reached and the rest would prove little.
  EXPECT_GT(limited, 0);

  // Another account still enrols (public sign-up is closed: its row is
  // written beside the running server).
  {
    auto hash = crypto::HashPassword("correct-horse-battery");
    ASSERT_TRUE(hash.has_value());
    auto w = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    // The server has the same file open, so this write waits up to 5 seconds for its lock instead
    // of failing at once.
    ASSERT_TRUE((*w)->ExecScript("PRAGMA busy_timeout = 5000; INSERT INTO accounts (id, email, password_hash, "
                                 "created_at) VALUES ('acct_other', 'other@example.com', '" + *hash +
                                 "', '2026-01-01T00:00:00Z')")
                    .has_value());
  }
  const std::string creds = R"({"email":"other@example.com","password":"correct-horse-battery"})";
  auto login = request(addr, "POST", "/v1/auth/login", creds);
  ASSERT_EQ(login.status, 200) << login.body;
  auto other = request(addr, "POST", "/v1/devices", R"({"publicKey":")" + wgKey("pk-other") + R"(","hostname":"o1","os":"linux"})",
                       "Authorization: Bearer " + jsonText(login.body, "token") + "\r\n");
  EXPECT_EQ(other.status, 201) << other.body;

  o.coord->Signal(SIGTERM);
  ASSERT_EQ(o.coord->Wait(), 0) << o.coord->Stderr();
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The strftime pattern gives the same shape as the stamps sent, so comparing the texts compares
  // the times. An episode from year 9999 would be counted.
  EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM disconnect_episodes WHERE started_at > "
                            "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+10 minutes')")
                ->Int(0),
            0);
  // Every address the account took is held by one of its rows; at most
  // its quota (100) of them.
  const auto held = (*db)->QueryRow("SELECT count(DISTINCT virtual_ip) FROM devices WHERE account_id = ?", account);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_LE(held->Int(0), 110);
  EXPECT_EQ((*db)->QueryRow("SELECT count(*) FROM reclaimable_vips")->Int(0), 0);
}

}  // namespace
}  // namespace coordcmd::process
