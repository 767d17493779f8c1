// Device and account deletion clear the device-terminal rows in their own
// transaction: by device, by the devices of the account (plans excepted)
// and by viewer; a failing statement rolls the whole deletion back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/terminal_hooks.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// One row in each device-keyed table for (device, viewer).
std::string devTermRows(const std::string& d, const std::string& v) {
  // The placeholders are positional, so two arguments fill every statement, and '{{}}' comes out
  // as a literal {}. Tables with one row per device use OR IGNORE, because the fixture calls this
  // twice for d1 and for d3 and the second call must not fail on the row already there. The
  // share_id is built from both ids, as in s-d1-b, to stay distinct.
  return fmt::format(
      "INSERT INTO devterm_relay_choice VALUES ('{0}', '{1}', 'r1', 't');"
      "INSERT INTO devterm_relay_leases VALUES ('{0}', '{1}', 'r1', 't');"
      "INSERT OR IGNORE INTO devterm_device_settings (device_id, updated_at) VALUES ('{0}', 't');"
      "INSERT OR IGNORE INTO devterm_status VALUES ('{0}', 't', 'h', '{{}}');"
      "INSERT OR IGNORE INTO devterm_peer_plan VALUES ('{0}', 1, 'o', '[]', '[]', 't', 'h');"
      "INSERT OR IGNORE INTO devterm_relay_hosts (device_id, created_at, updated_at) VALUES ('{0}', 't', 't');"
      "INSERT INTO devterm_slot_remarks VALUES ('{0}', '{1}', 1, 'x', 't', '{1}');"
      "INSERT OR IGNORE INTO termgw_host_adopt (device_id, created_at, updated_at) VALUES ('{0}', 't', 't');"
      "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, never, since_unix, "
      "updated_at) VALUES ('s-{0}-{1}', '{0}', '{1}', 'u', 1, 1, 't');"
      "INSERT INTO devterm_slot_relays VALUES ('{0}', '{1}', 1, 'sid', 'r1', 't');",
      d, v);
}

// Account a owns d1 and d2, b owns d3. The rows are d1/a, d1/b, d2/a, d3/b and d3/a; the cross
// pairs d1/b and d3/a are what tell a deletion by device from a deletion by viewer.
class TerminalCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't'), "
           "('b', 'b@x', 'h', 't');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
           "('d1', 'a', 'h', 'linux', 'k1', '10.0.0.1', 't'), ('d2', 'a', 'h', 'linux', 'k2', '10.0.0.2', 't'), "
           "('d3', 'b', 'h', 'linux', 'k3', '10.0.0.3', 't');" +
               devTermRows("d1", "a") + devTermRows("d1", "b") + devTermRows("d2", "a") + devTermRows("d3", "b") +
               devTermRows("d3", "a"));
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when s_ can still be null.
    if (s_) (void)s_->Close();
  }
  // "table: device/viewer …" of every row left, one text per table.
  std::vector<std::string> left() {
    std::vector<std::string> out;
    // Walks the same constant the deletions use, so the expected lists below must follow its
    // order, and a table added there needs a line in each of them.
    for (auto t : kDevTermDeviceTables) {
      const bool viewer = std::find(kDevTermViewerTables.begin(), kDevTermViewerTables.end(), t) !=
                          kDevTermViewerTables.end();
      // devterm_share_grants names its viewer grantee_account_id and is absent from
      // kDevTermViewerTables, so it has to be tested by name first.
      const std::string col = t == "devterm_share_grants" ? "'/' || grantee_account_id"
                              : viewer                   ? "'/' || viewer_account_id"
                                                         : "''";
      std::string line(t);
      line += ":";
      // ORDER BY 1 sorts on the joined text, so d3/a precedes d3/b although it was inserted later;
      // an emptied table leaves just its name and the colon.
      for (auto& r : Sql(*s_, fmt::format("SELECT device_id || {} FROM {} ORDER BY 1", col, t))) {
        line += " " + r.Text(0);
      }
      out.push_back(line);
    }
    return out;
  }
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(TerminalCleanup, DeviceDeletionClearsTheDeviceInEveryTable) {
  ASSERT_TRUE(s_->DeleteDevice(bg, "d1", "").has_value());
  // d1/b goes although its viewer is b, and d3/a stays although its viewer owned d1: matching is
  // on device_id alone. devterm_peer_plan is cleared here too, unlike in an account deletion.
  EXPECT_EQ(left(), (std::vector<std::string>{
                        "devterm_relay_choice: d2/a d3/a d3/b",
                        "devterm_relay_leases: d2/a d3/a d3/b",
                        "devterm_device_settings: d2 d3",
                        "devterm_status: d2 d3",
                        "devterm_peer_plan: d2 d3",
                        "devterm_relay_hosts: d2 d3",
                        "devterm_slot_remarks: d2/a d3/a d3/b",
                        "termgw_host_adopt: d2 d3",
                        "devterm_share_grants: d2/a d3/a d3/b",
                        "devterm_slot_relays: d2/a d3/a d3/b",
                    }));
}

TEST_F(TerminalCleanup, AccountDeletionClearsItsDevicesAndItsViewerRows) {
  // d1/b can go only through the device step and d3/a only through the viewer step, so both have
  // to run for these lists to match.
  ASSERT_TRUE(s_->DeleteAccount(bg, "a").has_value());
  // d1 and d2 went with the account, the plans excepted; on b's d3 only
  // b's own rows remain.
  EXPECT_EQ(left(), (std::vector<std::string>{
                        "devterm_relay_choice: d3/b",
                        "devterm_relay_leases: d3/b",
                        "devterm_device_settings: d3",
                        "devterm_status: d3",
                        "devterm_peer_plan: d1 d2 d3",
                        "devterm_relay_hosts: d3",
                        "devterm_slot_remarks: d3/b",
                        "termgw_host_adopt: d3",
                        "devterm_share_grants: d3/b",
                        "devterm_slot_relays: d3/b",
                    }));
}

// Each case stops a different helper after it has cleared some tables: devterm_slot_remarks is
// seventh in the device list, so six tables have already lost their d1 rows when the trigger
// fires.
TEST_F(TerminalCleanup, AFailingStatementRollsTheDeletionBack) {
  struct Case {
    std::string table;
    bool account;  // delete account a instead of device d1
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"devterm_slot_remarks", false, "delete devterm_slot_remarks rows for device: refused"},
           {"devterm_relay_hosts", true, "delete devterm_relay_hosts rows for account devices: refused"},
           {"devterm_slot_relays", true, "delete devterm_slot_relays rows for viewer: refused"},
       }) {
    // Deleting b's rows of d3 as viewer a is the viewer step of the account
    // deletion; for the device lists the trigger fires on any row.
    const std::string when = c.table == "devterm_slot_relays" ? " WHEN OLD.device_id = 'd3'" : "";
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the rows
    // deleted by earlier statements come back only if the store itself rolls back.
    Script(*s_, fmt::format("CREATE TRIGGER refuse BEFORE DELETE ON {}{} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                            c.table, when));
    const auto before = left();
    auto r = c.account ? s_->DeleteAccount(bg, "a") : s_->DeleteDevice(bg, "d1", "");
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(left(), before) << c.table;
    EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM devices").at(0).Int(0), 3) << c.table;
    EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM accounts").at(0).Int(0), 2) << c.table;
    // The next case reuses the trigger name, and its CREATE would fail if this one were still
    // there.
    Script(*s_, "DROP TRIGGER refuse");
  }
}

}  // namespace
}  // namespace store
