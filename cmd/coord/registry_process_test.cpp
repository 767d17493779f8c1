// The real coord executable with a terminal gateway host in its database:
// a host secret sealed apart from the program opens at start-up, a stored
// value that does not open stops the start.
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "internal/crypto/aesgcm.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/store/sqlite.h"

namespace coordcmd {
namespace {

using namespace process;

// The sealed form of a host secret, built here from its parts: version
// byte 0x01, a 12-byte nonce, then AES-256-GCM under the key that HKDF
// derives from the server secret with the 27-byte label.
std::string sealApart(const std::string& serverSecret, const std::string& hostSecret) {
  auto key = crypto::HKDFSHA256(serverSecret, "", "velta termgw host secret v1", 32);
  EXPECT_TRUE(key.has_value());
  auto gcm = crypto::AES256GCM::New(key.value_or(""));
  EXPECT_TRUE(gcm.has_value());
  auto nonce = crypto::RandomBytes(12);
  EXPECT_TRUE(nonce.has_value());
  auto sealed = gcm->Seal(nonce.value_or(""), hostSecret, "");
  EXPECT_TRUE(sealed.has_value());
  return "\x01" + nonce.value_or("") + sealed.value_or("");
}

class RegistryProcess : public ServerProcess {
 protected:
  void putHost(const std::string& blob) {
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto r = (*db)->Exec(
        "INSERT OR REPLACE INTO termgw_hosts (host_id, name, url, secret_enc, public_entry, created_at, updated_at) "
        "VALUES ('h1', 'Host one', 'http://127.0.0.1:7681', ?, 'https://h1.example.test', "
        "'2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')",
        store::Blob{blob});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
};

TEST_F(RegistryProcess, SealedHostOpensAtStartAndAnUnopenableOneStopsIt) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  const auto e = env(p, path("t.db"));
  const std::string hostSecret = "termgw-h1-shared-secret-0123456789abcdef";
  putHost(sealApart(e.at("COORD_SECRET"), hostSecret));
  {
    Coord c(flags(p, "primary.txt"), e, path("coord.err"));
    ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
    EXPECT_NE(c.Stderr().find("coord: 1 web-terminal remote host(s) registered (DB)\n"), std::string::npos)
        << c.Stderr();
    EXPECT_EQ(c.Stderr().find(hostSecret), std::string::npos);
    c.Signal(SIGTERM);
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
  }

  auto junk = crypto::RandomBytes(60);
  ASSERT_TRUE(junk.has_value());
  putHost("\x01" + *junk);
  Coord c(flags(p, "primary.txt"), e, path("coord2.err"));
  EXPECT_EQ(c.Wait(), 1) << c.Stderr();
  const std::string err = c.Stderr();
  const auto at = err.find("coord: load termgw host registry (");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with("host \"h1\": webterm: decrypt host secret failed (wrong COORD_SECRET(s), or the "
                             "stored value is corrupt)"))
      << line;
  EXPECT_EQ(err.find("listening on " + p.plain), std::string::npos);
}

}  // namespace
}  // namespace coordcmd
