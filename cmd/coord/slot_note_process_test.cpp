// The primary's slot-note receiver through the real coord: mounted on the
// plain listener with --note-peer-box-ids, answering the standbys' posts.
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "internal/store/sqlite.h"
#include "internal/token/issuer.h"

namespace coordcmd {
namespace {

using namespace process;

TEST_F(ServerProcess, PrimaryTakesSlotNotesFromItsPeerBoxes) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  auto f = flags(p, "primary.txt");
  f.insert(f.end(), {"--admin-email", "owner@example.com", "--note-peer-box-ids", "sb1"});
  Coord c(f, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  EXPECT_NE(c.Stderr().find("coord: slot-note peer endpoint enabled boxes=[sb1]"), std::string::npos) << c.Stderr();
  // This sign-in comes before the device insert below, whose SELECT takes the account id from
  // accounts: with no account there it would add no row, and the notes would name a device that
  // does not exist.
  ASSERT_FALSE(ownerAuth(p.plain).empty());

  // The test works on the running coord's own database file through a second connection, so the
  // busy timeout makes it wait up to 5 seconds for a lock instead of failing at once.
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                                "SELECT 'dev_d', id, 'h', 'linux', 'k1', '10.168.0.2', '2026-01-01T00:00:00Z' "
                                "FROM accounts"));
  // The standbys sign with the primary's secret (COORD_SECRET of env()).
  auto tokens = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, std::chrono::hours(1));
  // The sending box is named only by the token, which is issued anew for each post; the body never
  // says who sends it.
  auto post = [&](const std::string& box, const std::string& body) {
    return request(p.plain, "POST", "/internal/slot-note", body,
                   "Content-Type: application/json\r\nAuthorization: Bearer " + *tokens->IssueCoordPeerNote(box) +
                       "\r\n");
  };
  // In the raw string \t stays two characters, which the JSON decoder turns into a tab. The note
  // must end up as "build box": outer blanks cut, the tab turned into a space.
  const std::string note =
      R"({"host":"","device_id":"dev_d","slot":2,"note":" build\tbox ","viewer_account_id":""})";
  auto ok = post("sb1", note);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "");
  // The empty host must have been stored as the sending box sb1, and the join shows that the empty
  // viewer became the owner's account.
  auto row = (*db)->QueryRow(
      "SELECT n.note FROM device_terminal_slot_note n JOIN accounts a ON a.id = n.viewer_account_id "
      "WHERE n.host_id = 'sb1' AND n.device_id = 'dev_d' AND n.slot = 2 AND a.email = 'owner@example.com'");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  ASSERT_FALSE(row->empty());
  EXPECT_EQ(row->Text(0), "build box");

  struct Case {
    std::string box, body;
    int status;
    std::string text;
  };
  // Each case has one thing wrong, so the status and text point to one check: a box not on the
  // peer list with an otherwise good body, an extra key, slot 6, and a host that is not known.
  for (const auto& k : std::vector<Case>{
           {"sb2", note, 401, "unauthorized\n"},
           {"sb1", R"({"host":"","device_id":"dev_d","slot":2,"note":"x","viewer_account_id":"","extra":1})", 400,
            "bad body\n"},
           {"sb1", R"({"host":"","device_id":"dev_d","slot":6,"note":"x","viewer_account_id":""})", 400, "bad slot\n"},
           {"sb1", R"({"host":"gw9","device_id":"dev_d","slot":1,"note":"x","viewer_account_id":""})", 400,
            "unknown host\n"},
       }) {
    auto a = post(k.box, k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.body, k.text) << k.body;
  }
  // Another path of the plain listener is not the receiver's.
  EXPECT_NE(request(p.plain, "POST", "/internal/slot-note/x", note).body, "unauthorized\n");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
