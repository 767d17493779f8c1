// Device-terminal share grants through the real coord executable: the
// start-up sweep on a primary deletes a grant whose share was revoked and
// holds the grant on a detached device, before the plans are computed.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "cmd/coord/process_test.h"
#include "internal/store/sqlite.h"

namespace coordcmd {
namespace {

using namespace process;

// Each of the two grants has one reason of its own to change, so the two outcomes can be told
// apart. The rows are written after init-db and before the server starts, then read back while it
// is still running.
TEST_F(ServerProcess, StartUpSweepsOrphanedAndDetachedShareGrants) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  {
    // The inner scope ends this handle's life before the server starts, so the seeding is over by
    // the time the sweep reads the tables.
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    const std::string at = "'2026-01-01T00:00:00Z'";
    // share_r is revoked but its device dev_d is still attached; share_e is accepted but dev_e has
    // a detached_at. Both shares carry the same caps and both grants have a null until_unix, so
    // only the share status and the detachment differ.
    ASSERT_TRUE(
        (*db)->ExecScript(
                 "PRAGMA busy_timeout = 5000;"
                 "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                 "('acct_a', 'a@example.com', 'x', " + at + "), ('acct_b', 'b@example.com', 'x', " + at + ");"
                 "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, detached_at) "
                 "VALUES ('dev_d', 'acct_a', 'host-d', 'linux', 'pk-d', '10.168.0.11', " + at + ", NULL), "
                 "('dev_e', 'acct_a', 'host-e', 'linux', 'pk-e', '10.168.0.12', " + at + ", " + at + ");"
                 "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                 "status, created_at, updated_at, caps) VALUES "
                 "('share_r', 'acct_a', 'acct_b', 'dev_d', 'revoked', " + at + ", " + at + ", '[\"share.devterm\"]'), "
                 "('share_e', 'acct_a', 'acct_b', 'dev_e', 'accepted', " + at + ", " + at + ", '[\"share.devterm\"]');"
                 "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, "
                 "duration_sec, until_unix, since_unix, dedicated, rev, updated_at) VALUES "
                 "('share_r', 'dev_d', 'acct_b', 'bob', 1, 0, NULL, 1700, 0, 1, " + at + "), "
                 "('share_e', 'dev_e', 'acct_b', 'carol', 1, 0, NULL, 1700, 0, 1, " + at + ")")
            .has_value());
  }
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  // Waiting for these two log lines is also what orders the test: the queries below must not run
  // before the sweep has done its work.
  EXPECT_TRUE(c.WaitFor("admin: system devterm.share_clear share_r:dev_d:bob:orphan ok")) << c.Stderr();
  EXPECT_TRUE(c.WaitFor("admin: system devterm.share_hold share_e:dev_e:detach ok")) << c.Stderr();

  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The server still has the database open, so a read that meets a lock waits up to five seconds
  // instead of failing at once.
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM devterm_share_grants WHERE share_id = 'share_r'")->Int(0), 0);
  auto held = (*db)->QueryRow("SELECT hold, updated_by FROM devterm_share_grants WHERE share_id = 'share_e'");
  // A hold keeps the row and marks it, unlike the clear above, so a missing row is a failure here.
  ASSERT_TRUE(held.has_value() && !held->empty());
  EXPECT_EQ(held->Text(0), "detach");
  EXPECT_EQ(held->Text(1), "system");
  // The sweep came before the plans: dev_d's plan names no guest.
  auto plan = (*db)->QueryRow("SELECT viewers FROM devterm_peer_plan WHERE device_id = 'dev_d'");
  // Without a plan row there would be no text to search, and the absence of acct_b would prove
  // nothing.
  ASSERT_TRUE(plan.has_value() && !plan->empty()) << c.Stderr();
  EXPECT_EQ(plan->Text(0).find("acct_b"), std::string::npos);

  // The server must still be up at this point and must turn SIGTERM into an exit status of 0.
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
