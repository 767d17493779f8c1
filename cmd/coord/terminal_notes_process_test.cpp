// A slot note saved on the terminals page of a standby through the real
// coord: forwarded to the primary (the primary's note peer), shown on the
// standby at once, and refused plainly when the primary is gone or the
// standby has no primary to forward to.
#include <sqlite3.h>

#include <filesystem>

#include "cmd/coord/process_test.h"
#include "internal/base/url.h"
#include "internal/store/sqlite.h"

namespace coordcmd {
namespace {

using namespace process;
namespace fs = std::filesystem;

constexpr std::string_view kOwnerPassword = "correct-horse-battery";

// The Cookie header line and CSRF token of a console sign-in.
std::pair<std::string, std::string> signInOwner(const std::string& addr) {
  auto a = request(addr, "POST", "/ui/login", "email=owner%40example.com&password=" + std::string(kOwnerPassword),
                   "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(a.status, 302) << a.head << a.body;
  std::string cookies, csrf;
  for (const auto& v : a.Values("Set-Cookie")) {
    std::string pair = v.substr(0, v.find(';'));
    if (pair.rfind("velta_csrf=", 0) == 0) csrf = pair.substr(11);
    cookies += (cookies.empty() ? "" : "; ") + pair;
  }
  return {"Cookie: " + cookies + "\r\n", csrf};
}

HTTPAnswer saveNote(const std::string& addr, const std::pair<std::string, std::string>& session, int slot,
                    const std::string& note) {
  return request(addr, "POST", "/ui/admin/terminals/slot-note",
                 "device_id=dev_d&slot=" + std::to_string(slot) + "&note=" + base::QueryEscape(note),
                 session.first + "X-CSRF-Token: " + session.second +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\n");
}

TEST_F(ServerProcess, AStandbyForwardsSlotNotesToItsPrimary) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  auto pf = flags(p, "primary.txt");
  pf.insert(pf.end(), {"--webui-plain", "--admin-email", "owner@example.com", "--note-peer-box-ids", "sb1"});
  {
    // The owner and device D, in the database the standby copies.
    Coord first(pf, env(p, path("t.db")), path("first.err"));
    ASSERT_TRUE(first.WaitFor("coord v3.17.0 listening on " + p.plain)) << first.Stderr();
    ASSERT_FALSE(ownerAuth(p.plain).empty());
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                  "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, "
                                  "created_at) SELECT 'dev_d', id, 'web01', 'linux', 'k1', '10.168.0.2', "
                                  "'2026-01-01T00:00:00Z' FROM accounts"));
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  }
  fs::copy_file(path("t.db"), path("standby.db"));
  fs::copy_file(path("t.db"), path("lone.db"));

  Coord primary(pf, env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(primary.WaitFor("coord v3.17.0 listening on " + p.plain)) << primary.Stderr();
  Ports q;
  auto sf = flags(q, "standby.txt");
  sf.insert(sf.end(), {"--webui-plain", "--admin-email", "owner@example.com", "--box-id", "sb1", "--note-forward-url",
                       "http://" + p.plain});
  Coord standby(sf, env(q, path("standby.db")), path("standby.err"));
  ASSERT_TRUE(standby.WaitFor("listening on " + q.plain)) << standby.Stderr();
  EXPECT_NE(standby.Stderr().find("coord: slot-note forward enabled box-id=sb1"), std::string::npos)
      << standby.Stderr();

  const auto session = signInOwner(q.plain);
  auto a = saveNote(q.plain, session, 2, "构建机");
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  EXPECT_EQ(a.Get("HX-Reswap"), "none");
  EXPECT_EQ(a.Get("HX-Trigger"), "slotNoteChanged");
  EXPECT_EQ(a.body.rfind("<table><tbody><tr id=\"term-row-dev_d\" data-id=\"dev_d\" hx-swap-oob=\"outerHTML\">", 0),
            0u)
      << a.body;
  EXPECT_NE(a.body.find("</tbody></table><span class=\"allhost-note\" id=\"allhost-note-coord-dev_d-2\" "
                        "hx-swap-oob=\"outerHTML\">构建机"),
            std::string::npos)
      << a.body;
  // The primary stored it under the coordinator's key for the owner.
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto row = (*db)->QueryRow(
      "SELECT n.note FROM device_terminal_slot_note n JOIN accounts a ON a.id = n.viewer_account_id "
      "WHERE n.host_id = 'coord' AND n.device_id = 'dev_d' AND n.slot = 2 AND a.email = 'owner@example.com'");
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  ASSERT_FALSE(row->empty());
  EXPECT_EQ(row->Text(0), "构建机");
  EXPECT_NE(primary.Stderr().find("webui: peer-note coord-key write device=\"dev_d\" slot=2 by box=sb1"),
            std::string::npos)
      << primary.Stderr();
  // The standby's own copy has not seen it, yet its row shows it.
  auto shown = request(q.plain, "GET", "/ui/admin/terminals/row?device_id=dev_d", "", session.first);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("<span class=\"term-slot-label\" title=\"构建机\">构建机</span>"), std::string::npos)
      << shown.body;

  // With the primary gone the note is not saved.
  primary.Signal(SIGTERM);
  ASSERT_EQ(primary.Wait(), 0) << primary.Stderr();
  auto down = saveNote(q.plain, session, 3, "发布机");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "主控暂不可达,备注未保存,请稍后重试\n");
  auto after = request(q.plain, "GET", "/ui/admin/terminals/row?device_id=dev_d", "", session.first);
  EXPECT_EQ(after.body.find("发布机"), std::string::npos);
  standby.Signal(SIGTERM);
  EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();

  // A standby without a primary to forward to takes no note.
  Ports l;
  auto lf = flags(l, "standby.txt");
  lf.insert(lf.end(), {"--webui-plain", "--admin-email", "owner@example.com"});
  Coord lone(lf, env(l, path("lone.db")), path("lone.err"));
  ASSERT_TRUE(lone.WaitFor("listening on " + l.plain)) << lone.Stderr();
  auto refused = saveNote(l.plain, signInOwner(l.plain), 2, "x");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "此 coord 为只读 standby,写操作已禁用\n");
  lone.Signal(SIGTERM);
  EXPECT_EQ(lone.Wait(), 0) << lone.Stderr();
}

}  // namespace
}  // namespace coordcmd
