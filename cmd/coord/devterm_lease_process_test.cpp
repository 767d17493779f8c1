// The device-terminal lease loop through the real coord executable: a
// primary keeps a relay lease in the device's plan until the first tick
// after its end (60 s after start), then deletes it and plans the device
// without that relay; a standby on a copy of the same database changes
// nothing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/coord/process_test.h"
#include "internal/base/time.h"
#include "internal/crypto/sha256.h"
#include "internal/store/sqlite.h"

namespace coordcmd {
namespace {

using namespace process;

// Owner acct_a holding "terminal.use@self", the switch on, its linux device
// dev_d seen at `at` with a supported terminal status, the active relays r1
// (default) and r2, and a lease of r2 for acct_a on dev_d until leaseEnd.
void seed(const std::string& db, base::Time at, base::Time leaseEnd) {
  auto conn = store::Conn::Open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const std::string status =
      R"({"v":1,"supported":true,"listener":"ok","helper":"running","helperProto":3,"localHardening":"ok",)"
      R"("effectiveOwnerUser":"alice","sessions":[]})";
  const std::string t = "'" + at.FormatRFC3339Nano() + "'";
  ASSERT_TRUE((*conn)
                  ->ExecScript(
                      "PRAGMA busy_timeout = 5000;"
                      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                      "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z');"
                      "INSERT INTO account_capabilities (account_id, capability) VALUES "
                      "('acct_a', 'terminal.use@self');"
                      "INSERT INTO coord_settings (key, value, updated_at) "
                      "VALUES ('devterm_mode', 'on', '2026-01-01T00:00:00Z');"
                      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
                      "last_seen_at, version) VALUES ('dev_d', 'acct_a', 'host-d', 'linux', 'pk-d', '10.168.0.11', "
                      "'2026-01-01T00:00:00Z', " + t + ", 'v2.42.0');"
                      "INSERT INTO devterm_status (device_id, reported_at, content_hash, body) VALUES ('dev_d', " +
                      t + ", '" + crypto::SHA256Hex(status) + "', '" + status + "');"
                      "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                      "updated_at) VALUES "
                      "('r1', 'Relay 1', 'https://r1.example', 1, 'active', " + t + ", " + t + "), "
                      "('r2', 'Relay 2', 'https://r2.example', 0, 'active', " + t + ", " + t + ");"
                      "INSERT INTO devterm_relay_leases (device_id, viewer_account_id, relay_id, expires_at) VALUES "
                      "('dev_d', 'acct_a', 'r2', '" + leaseEnd.FormatRFC3339Nano() + "')")
                  .has_value());
}

struct planReader {
  std::unique_ptr<store::Conn> db;
  explicit planReader(const std::string& path) {
    auto c = store::Conn::Open(path, SQLITE_OPEN_READONLY);
    EXPECT_TRUE(c.has_value());
    if (c) db = std::move(*c);
    if (db) {
      EXPECT_TRUE(db->ExecScript("PRAGMA busy_timeout = 5000").has_value());
    }
  }
  // The plan's relays, "" without a plan row.
  std::string relays() {
    auto row = db->QueryRow("SELECT relay_ids FROM devterm_peer_plan WHERE device_id = 'dev_d'");
    return row && !row->empty() ? std::string(row->Text(0)) : "";
  }
  std::int64_t leases() {
    auto row = db->QueryRow("SELECT COUNT(*) FROM devterm_relay_leases");
    return row && !row->empty() ? row->Int(0) : -1;
  }
};

// Waits until cond holds or the deadline passes; whether it held.
template <typename F>
bool eventually(F cond, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return cond();
}

TEST_F(ServerProcess, TheDeviceTerminalLeaseLoopExpiresALeaseAfterItsFirstTick) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  const base::Time start = base::Time::Now();
  ASSERT_NO_FATAL_FAILURE(seed(path("t.db"), start, start.Add(std::chrono::seconds(40))));
  fs::copy_file(path("t.db"), path("standby.db"));

  const auto spawned = std::chrono::steady_clock::now();
  Ports p, q;
  Coord primary(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  Coord standby(flags(q, "standby.txt"), env(q, path("standby.db")), path("standby.err"));
  ASSERT_TRUE(primary.WaitFor("coord v3.17.0 listening on " + p.plain)) << primary.Stderr();
  ASSERT_TRUE(standby.WaitFor("listening on " + q.plain)) << standby.Stderr();

  planReader db(path("t.db"));
  ASSERT_TRUE(db.db);
  EXPECT_TRUE(eventually([&] { return db.relays() == R"(["r1","r2"])"; }, std::chrono::seconds(30)))
      << db.relays() << "\n" << primary.Stderr();

  // The first tick comes 60 s after start, long after the lease's end.
  ASSERT_TRUE(eventually([&] { return db.leases() == 0; }, std::chrono::seconds(150))) << primary.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::seconds(60));
  EXPECT_TRUE(eventually([&] { return db.relays() == R"(["r1"])"; }, std::chrono::seconds(30)))
      << db.relays() << "\n" << primary.Stderr();
  EXPECT_EQ(primary.Stderr().find("devterm: expire leases"), std::string::npos) << primary.Stderr();

  // The standby started as early and has run as long: its copy is as it was.
  planReader copy(path("standby.db"));
  ASSERT_TRUE(copy.db);
  EXPECT_EQ(copy.leases(), 1);
  EXPECT_EQ(copy.relays(), "");

  primary.Signal(SIGTERM);
  standby.Signal(SIGTERM);
  EXPECT_EQ(primary.Wait(), 0) << primary.Stderr();
  EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();
}

}  // namespace
}  // namespace coordcmd
