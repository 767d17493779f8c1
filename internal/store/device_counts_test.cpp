/*
 * Checks that the live count the triggers keep in account_device_counts stays equal to the live
 * rows in devices, and that CreateDeviceWithinQuota stops at the quota by it. The fixture supplies
 * two accounts, a counter for each side of that comparison and a device builder; its tests write
 * through the store's own methods or raw SQL and then compare. The test of opening a database uses
 * no fixture, since it has to close and reopen one file. Within a test the steps share one
 * database, so their order matters to the expected numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;

// The kept count and the rows are read by separate queries, so a trigger that misses a write shows
// up as a difference between kept and rows.
class DeviceCountsTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    // The accounts must exist before any device is written: the insert trigger adds a row to
    // account_device_counts, whose account_id references accounts.
    Account("a");
    Account("b");
  }
  // A failed read becomes -1, which no count of rows can equal, so an error fails the comparison
  // rather than passing for an empty account.
  std::int64_t kept(const std::string& acct) { return st().CountDevicesByAccount(bg, acct).value_or(-1); }
  // Counts in devices itself and does not look at detached_at, because a detached row is still
  // live.
  std::int64_t rows(const std::string& acct) {
    return Sql(st(), "SELECT COUNT(*) FROM devices WHERE account_id = '" + acct + "' AND revoked_at IS NULL")
        .at(0)
        .Int(0);
  }
  // Key and address derive from the id (d1 gets key-d1 and ip-d1), so devices with different ids
  // do not collide, while a second call with the same id builds a true duplicate.
  protocol::Device dev(const std::string& id, const std::string& acct) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = acct;
    d.Hostname = "h";
    d.OS = "linux";
    d.PublicKey = "key-" + id;
    d.VirtualIP = "ip-" + id;
    d.CreatedAt = At("2026-01-01T00:00:00Z");
    return d;
  }
};

// After every kind of write the kept count equals the rows it stands for:
// live rows of the account, detached ones included.
TEST_F(DeviceCountsTest, FollowsEveryWrite) {
  // The numbers a and b are the live counts expected after write. Each step starts from the state
  // the earlier ones left, so inserting or moving one changes the numbers after it.
  struct Step {
    std::string name;
    std::function<void()> write;
    std::int64_t a, b;
  };
  std::vector<Step> steps = {
      {"create", [&] { ASSERT_TRUE(st().CreateDevice(bg, dev("d1", "a")).has_value()); }, 1, 0},
      {"create more", [&] {
         // With d1 from the first step this makes three live rows in a, and d4 is the first in b.
         ASSERT_TRUE(st().CreateDevice(bg, dev("d2", "a")).has_value());
         ASSERT_TRUE(st().CreateDevice(bg, dev("d3", "a")).has_value());
         ASSERT_TRUE(st().CreateDevice(bg, dev("d4", "b")).has_value());
       }, 3, 1},
      {"a revoked row written as such", [&] { Device("d5", "a", true); }, 3, 1},
      {"failed duplicate insert", [&] { EXPECT_FALSE(st().CreateDevice(bg, dev("d1", "a")).has_value()); }, 3, 1},
      {"detach", [&] { ASSERT_TRUE(st().SetDeviceDetached(bg, "d2", At("2026-01-03T00:00:00Z")).has_value()); }, 3,
       1},
      {"revoke", [&] { ASSERT_TRUE(st().RevokeDevice(bg, "d1", "").has_value()); }, 2, 1},
      {"revoke again", [&] { ASSERT_TRUE(st().RevokeDevice(bg, "d1", "").has_value()); }, 2, 1},
      {"restore", [&] { ASSERT_TRUE(st().RestoreDevice(bg, "d5").has_value()); }, 3, 1},
      {"other columns change", [&] { Script(st(), "UPDATE devices SET hostname = 'x', revoked_at = revoked_at"); },
       3, 1},
      {"revoke by auth key", [&] {
         // By now d1 is revoked and d5 restored, so d2, d3 and d5 are live in a. The sweep takes
         // d2, although it is detached, and d3, which leaves one.
         Script(st(), "UPDATE devices SET enrolled_by_key_id = 'k' WHERE id IN ('d2', 'd3')");
         auto r = st().RevokeDevicesByAuthKey(bg, "a", "k", "", At("2026-01-04T00:00:00Z"));
         ASSERT_EQ(r.Count, 2);
       }, 1, 1},
      {"delete a live row", [&] { ASSERT_TRUE(st().DeleteDevice(bg, "d5", "").has_value()); }, 0, 1},
      {"delete a revoked row", [&] { ASSERT_TRUE(st().DeleteDevice(bg, "d1", "").has_value()); }, 0, 1},
      {"a row moves account", [&] { Script(st(), "UPDATE devices SET account_id = 'a' WHERE id = 'd4'"); }, 1, 0},
      {"a revoked row moves account", [&] {
         // The update trigger fires because account_id changes, but d2 was revoked by the sweep,
         // so neither its decrement nor its insert applies.
         Script(st(), "UPDATE devices SET account_id = 'b' WHERE id = 'd2'");
       }, 1, 0},
      {"a rolled-back insert", [&] {
         // The insert fires its trigger inside the transaction, so the rollback has to undo the
         // count along with the row.
         auto r = st().coreForTest().withTx(bg, [&](Exec& tx) -> base::Result<void> {
           TRY(insertDevice(tx, dev("d9", "b")));
           return base::Fail(base::Error("give up"));
         });
         EXPECT_FALSE(r.has_value());
       }, 1, 0},
  };
  for (const auto& s : steps) {
    s.write();
    // The written-out numbers catch a write that did the wrong thing; the comparison with rows
    // below catches a count that drifted from the table.
    EXPECT_EQ(kept("a"), s.a) << s.name;
    EXPECT_EQ(kept("b"), s.b) << s.name;
    EXPECT_EQ(kept("a"), rows("a")) << s.name;
    EXPECT_EQ(kept("b"), rows("b")) << s.name;
  }
  // An account without a row in the counts reads as 0, not as an error.
  EXPECT_EQ(kept("nobody"), 0);
  // Deleting the account takes its devices and its count.
  Script(st(), "DELETE FROM accounts WHERE id = 'a'");
  // Asked of the table itself, because kept gives 0 both for a missing row and for one whose count
  // is 0.
  EXPECT_EQ(Sql(st(), "SELECT COUNT(*) FROM account_device_counts WHERE account_id = 'a'").at(0).Int(0), 0);
}

// A database without the counts (one from before them) or with a part of
// them gone gets them built from its rows when it is opened.
TEST(DeviceCounts, BuiltFromTheRowsOnOpen) {
  testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  // The first round loses every part of the counts, the second only one trigger, which must be
  // enough to cause a rebuild.
  for (const std::string drop :
       {"DROP TRIGGER devices_count_insert; DROP TRIGGER devices_count_delete; DROP TRIGGER devices_count_update;"
        "DROP TABLE account_device_counts",
        "DROP TRIGGER devices_count_update"}) {
    SCOPED_TRACE(drop);
    {
      auto s = Open(path, false).value();
      // Both rounds use the same file, so the account may already be there and the devices of the
      // round before are cleared first.
      Script(*s, "INSERT OR IGNORE INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
                 "DELETE FROM devices;"
                 "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) "
                 "VALUES ('d1', 'a', 'h', 'l', 'k1', 'i1', 't', NULL), ('d2', 'a', 'h', 'l', 'k2', 'i2', 't', NULL),"
                 " ('d3', 'a', 'h', 'l', 'k3', 'i3', 't', 'r');" +
                     drop + ";"
                 // Writes the count misses while a part is gone.
                 "UPDATE devices SET revoked_at = 'r' WHERE id = 'd1';");
      ASSERT_TRUE(s->Close().has_value());
    }
    auto s = Open(path, false).value();
    // Only d2 is still live. In the second round the old table still said 2, since d1 was revoked
    // with the update trigger gone, so 1 proves a recount from the rows.
    EXPECT_EQ(s->CountDevicesByAccount(base::Context::Background(), "a").value_or(-1), 1);
    // Restoring d3 takes the count from 1 to 2 only if the update trigger is back.
    Script(*s, "UPDATE devices SET revoked_at = NULL WHERE id = 'd3'");
    EXPECT_EQ(s->CountDevicesByAccount(base::Context::Background(), "a").value_or(-1), 2);
    ASSERT_TRUE(s->Close().has_value());
  }
}

TEST_F(DeviceCountsTest, CreateWithinQuota) {
  ASSERT_TRUE(st().SetDeviceQuota(bg, "a", 2).has_value());
  ASSERT_TRUE(st().CreateDeviceWithinQuota(bg, dev("d1", "a")).has_value());
  Device("gone", "a", true);  // revoked rows do not count
  ASSERT_TRUE(st().CreateDeviceWithinQuota(bg, dev("d2", "a")).has_value());
  struct Case {
    std::string name;
    protocol::Device d;
    // Null means that the creation must succeed.
    const base::Error* want;
  };
  auto revokedKey = dev("d3", "a");
  // This key belongs to the revoked row, so the lookup at the full quota finds a holder and lets
  // the insert run into the unique key.
  revokedKey.PublicKey = "key-gone";
  for (const auto& c : std::vector<Case>{
           {"a new key at the quota", dev("d3", "a"), &ErrDeviceQuotaExceeded},
           // A key that has a row is not refused for the quota: the insert
           // reports the duplicate.
           {"a revoked row's key", revokedKey, &ErrDuplicate},
           {"another account", dev("d4", "b"), nullptr},
       }) {
    auto r = st().CreateDeviceWithinQuota(bg, c.d);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().Text();
  }
  // The two refused creations left nothing behind, and d4 went to b.
  EXPECT_EQ(kept("a"), 2);
  // Room again after a revocation.
  ASSERT_TRUE(st().RevokeDevice(bg, "d1", "").has_value());
  EXPECT_TRUE(st().CreateDeviceWithinQuota(bg, dev("d5", "a")).has_value());
}

// The machine key and the enrolling key are written in the creation's
// transaction. A binding that fails leaves the device created with the
// error SetDeviceMachineKey gives; one whose failure ends the transaction
// leaves the device created without the key, and says so by an empty
// result.
TEST_F(DeviceCountsTest, CreateWithinQuotaWritesTheExtras) {
  // This live row owns mk-held, so the case that asks for the same key violates its uniqueness.
  Device("holder", "a");
  Script(st(), "UPDATE devices SET machine_key = 'mk-held' WHERE id = 'holder'");
  struct Case {
    std::string name;
    std::string machineKey, keyID;
    std::string trigger;  // the body of a trigger before machine_key is set
    // False both when no key was asked for and when the failed binding ended the transaction.
    bool bindRan;
    const base::Error* bindErr;  // when bindRan: nullptr is success
    std::string bindText;        // a part of the binding's error text
    std::string storedKey, storedKeyID;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"both", "mk-1", "key-1", "", true, nullptr, "", "mk-1", "key-1"},
           {"machine key only", "mk-2", "", "", true, nullptr, "", "mk-2", "<null>"},
           {"enrolling key only", "", "key-3", "", false, nullptr, "", "<null>", "key-3"},
           {"neither", "", "", "", false, nullptr, "", "<null>", "<null>"},
           {"the machine's row elsewhere in the account", "mk-held", "key-5", "", true, &ErrDuplicate, "",
            "<null>", "key-5"},
           {"the statement fails", "mk-6", "key-6", "SELECT RAISE(ABORT, 'no binding')", true, nullptr,
            "sqlite: set machine_key", "<null>", "key-6"},
           {"the failure ends the transaction", "mk-7", "key-7", "SELECT RAISE(ROLLBACK, 'no binding')", false,
            nullptr, "", "<null>", "key-7"},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.trigger.empty()) {
      // The trigger fires on updates of machine_key only, so the insert passes and just the
      // binding fails. ABORT undoes that one statement; ROLLBACK ends the transaction and takes
      // the insert with it, so the creation runs again without binding.
      Script(st(), "CREATE TRIGGER no_bind BEFORE UPDATE OF machine_key ON devices BEGIN " + c.trigger + "; END");
    }
    const protocol::Device d = dev("x" + std::to_string(n++), "a");
    auto r = st().CreateDeviceWithinQuota(bg, d, DeviceCreateExtras{.MachineKey = c.machineKey,
                                                                     .EnrolledByKeyID = c.keyID});
    if (!c.trigger.empty()) Script(st(), "DROP TRIGGER no_bind");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The outer value says whether a binding is reported at all, the inner one whether it
    // succeeded.
    ASSERT_EQ(r->MachineKey.has_value(), c.bindRan);
    if (c.bindRan && !c.bindErr && c.bindText.empty()) {
      EXPECT_TRUE(r->MachineKey->has_value());
    }
    if (c.bindErr) {
      ASSERT_FALSE(r->MachineKey->has_value());
      EXPECT_TRUE(base::Is(r->MachineKey->error(), *c.bindErr)) << r->MachineKey->error().Text();
    }
    if (!c.bindText.empty()) {
      ASSERT_FALSE(r->MachineKey->has_value());
      EXPECT_NE(r->MachineKey->error().Text().find(c.bindText), std::string::npos) << r->MachineKey->error().Text();
      EXPECT_NE(r->MachineKey->error().Text().find("no binding"), std::string::npos);
    }
    // One row also where the creation ran twice, since the first run was rolled back.
    EXPECT_EQ(One("SELECT COUNT(*) FROM devices WHERE id = '" + d.ID + "'"), "1");
    EXPECT_EQ(One("SELECT machine_key FROM devices WHERE id = '" + d.ID + "'"), c.storedKey);
    EXPECT_EQ(One("SELECT enrolled_by_key_id FROM devices WHERE id = '" + d.ID + "'"), c.storedKeyID);
    EXPECT_EQ(kept("a"), rows("a"));
  }
  // Refused for the quota: nothing written, the key not bound.
  ASSERT_TRUE(st().SetDeviceQuota(bg, "a", kept("a")).has_value());
  auto full = st().CreateDeviceWithinQuota(bg, dev("x-full", "a"),
                                           DeviceCreateExtras{.MachineKey = "mk-full", .EnrolledByKeyID = "key-f"});
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(base::Is(full.error(), ErrDeviceQuotaExceeded));
  // The key is searched for on its own too, so a binding to some other row would show.
  EXPECT_EQ(One("SELECT COUNT(*) FROM devices WHERE id = 'x-full' OR machine_key = 'mk-full'"), "0");
}

// Creations racing at the quota's edge never take the account past it.
TEST_F(DeviceCountsTest, ConcurrentCreationsStopAtTheQuota) {
  constexpr int kQuota = 7, kThreads = 24;
  ASSERT_TRUE(st().SetDeviceQuota(bg, "a", kQuota).has_value());
  std::atomic<int> ok{0}, full{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    // The index is copied because the loop moves on while the thread runs. Distinct ids leave the
    // quota as the only expected reason for a refusal.
    ts.emplace_back([&, i] {
      auto r = st().CreateDeviceWithinQuota(bg, dev("c" + std::to_string(i), "a"));
      if (r) ++ok;
      else if (base::Is(r.error(), ErrDeviceQuotaExceeded)) ++full;
      else ++other;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kQuota);
  // Of 24 creations 7 fit, so exactly 17 must be refused; any other error is counted apart and has
  // to stay at 0.
  EXPECT_EQ(full.load(), kThreads - kQuota);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(rows("a"), kQuota);
  EXPECT_EQ(kept("a"), kQuota);
}

}  // namespace
}  // namespace store
