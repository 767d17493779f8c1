// Reads kept by table generation: whatever writes a watched table (a
// family's operation, raw SQL, a cascade, the truncate of a whole table, a
// schema change), the next read shows it exactly as a fresh read does; a
// read is reused while nothing changed; reads going on while the tables
// change never return anything older than what was committed before they
// began.
#include "internal/store/keptreads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/statement_counter.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::Script;

// Drives a real store on a database file in a temporary directory and compares kept answers with
// fresh ones. Each test starts from accounts a, b and c, with devices d1 and d2 of a and d3 and d4
// of b. Many reads are turned into strings, so that one loop can compare unlike results. The proof
// comes from fresh(), which repeats a read with keeping switched off, from a statement counter
// that shows whether a read reached the database, and from reader threads that check their results
// against a count of finished changes.
class KeptReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    st_ = *s;
    for (const auto& a : {"a", "b", "c"}) {
      Script(*st_, fmt::format("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('{0}', "
                               "'{0}@example.com', 'h', '2026-01-01T00:00:00Z')",
                               a));
    }
    for (int i = 1; i <= 4; ++i) {
      protocol::Device d;
      d.ID = fmt::format("d{}", i);
      d.AccountID = i <= 2 ? "a" : "b";
      d.Hostname = d.ID;
      d.OS = "linux";
      d.PublicKey = "key-" + d.ID;
      d.VirtualIP = fmt::format("10.0.0.{}", i);
      d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
      ASSERT_TRUE(st_->CreateDevice(bg_, d).has_value());
    }
  }
  void TearDown() override {
    // st_ is empty when opening failed. One test closes the store itself, so this can be a second
    // Close, and its result is dropped.
    if (st_) (void)st_->Close();
  }

  // What a fresh read gives now: the same read with nothing kept.
  std::string fresh(const std::function<std::string()>& read) {
    // Keeping is a switch for the whole store and not for one read, so this must not run beside
    // threads that rely on kept answers. Left off, it would make the later reads prove nothing
    // about reuse.
    keptReads(st_->coreForTest()).watch.SetKeeping(false);
    std::string s = read();
    keptReads(st_->coreForTest()).watch.SetKeeping(true);
    return s;
  }

  testing::TempDir dir_;
  std::shared_ptr<sqliteStore> st_;
  const base::Context bg_ = base::Context::Background();
};

// Turns an error into text, so that a failed read compares like a value: renaming the settings
// table away changes the string, and the fresh read must then fail with the same words.
template <typename T>
std::string failed(const base::Result<T>& r) {
  return "<failed: " + r.error().Text() + ">";
}

// Sorts a copy, so the order in which the ids are walked does not matter: d3 and d1 give d1,d3,
// and no ids give an empty string.
template <typename IDs>
std::string sortedIDs(const IDs& ids) {
  std::vector<std::string> v(ids.begin(), ids.end());
  std::sort(v.begin(), v.end());
  return fmt::format("{}", fmt::join(v, ","));
}

TEST_F(KeptReadsTest, EveryChangeOfAWatchedTableShowsInTheNextRead) {
  auto& s = *st_;
  const auto now = base::Time::Unix(1'780'000'000);
  // Makes a step to be run later. The text is captured by value, since the parameter is gone by
  // then; share and diag below treat their ids the same way.
  auto sql = [&](std::string text) { return [&s, text] { Script(s, text); }; };
  auto ok = [](auto r) { ASSERT_TRUE(r.has_value()) << r.error().Text(); };
  auto share = [&](std::string id, std::string owner, std::string grantee, std::string device) {
    return [&, id, owner, grantee, device] {
      ok(s.CreateShare(bg_, CrossAccountShareRow{.ID = id, .OwnerAccountID = owner, .GranteeAccountID = grantee,
                                                 .OwnerDeviceID = device, .Status = "pending", .CreatedAt = now,
                                                 .UpdatedAt = now}));
    };
  };
  auto diag = [&](std::string id, std::string device) {
    return [&, id, device] {
      ok(s.EnqueueDiagRequest(bg_, DiagRequestRow{.ID = id, .AccountID = "a", .DeviceID = device, .Action = "ping",
                                                  .Status = "pending", .CreatedAt = now,
                                                  .ExpiresAt = now.Add(std::chrono::hours(1))}));
    };
  };
  auto shares = [](const base::Result<std::vector<CrossAccountShareRow>>& r) {
    if (!r) return failed(r);
    std::string out;
    for (const auto& row : *r) out += row.ID + ":" + row.Status + " ";
    return out;
  };

  struct Change {
    std::string name;
    std::function<void()> run;
  };
  struct Case {
    std::string read_name;
    std::function<std::string()> read;
    std::vector<Change> changes;  // each one changes what read shows
  };
  // The cases run in this order on one store, and deletions carry over: account c goes in the
  // second case, d3 in the third, d4 in the fourth, account b in the sixth. The last two cases get
  // by with account a and its devices. A new case has to stand where its rows still exist.
  const std::vector<Case> cases = {
      {"setting",
       [&] {
         // The rename makes the read fail after five was shown. The table comes back holding six,
         // so an answer kept from before the rename would be caught. The last two steps ask the
         // same of a table that was dropped and created again, and then of a write to that new
         // table.
         auto v = s.GetSetting(bg_, "k");
         return !v ? failed(v) : v->value_or("<none>");
       },
       {{"set", [&] { ok(s.SetSetting(bg_, "k", "one", now)); }},
        {"set again", [&] { ok(s.SetSetting(bg_, "k", "two", now)); }},
        {"raw update", sql("UPDATE coord_settings SET value = 'three' WHERE key = 'k'")},
        {"delete", [&] { ok(s.DeleteSetting(bg_, "k")); }},
        {"raw insert", sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('k', 'four', 'x')")},
        {"truncate", sql("DELETE FROM coord_settings")},
        {"insert or replace",
         sql("INSERT OR REPLACE INTO coord_settings (key, value, updated_at) VALUES ('k', 'five', 'x')")},
        {"renamed away", sql("ALTER TABLE coord_settings RENAME TO coord_settings_away")},
        {"changed away and back", sql("UPDATE coord_settings_away SET value = 'six';"
                                      "ALTER TABLE coord_settings_away RENAME TO coord_settings")},
        {"dropped and made again",
         sql("DROP TABLE coord_settings; CREATE TABLE coord_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
             "updated_at TEXT NOT NULL); INSERT INTO coord_settings VALUES ('k', 'seven', 'x')")},
        {"set in the new table", [&] { ok(s.SetSetting(bg_, "k", "eight", now)); }}}},
      {"account",
       [&] {
         auto a = s.GetAccountByID(bg_, "c");
         if (!a) return failed(a);
         return fmt::format("{} must={} hash={}", (*a)->Email, (*a)->MustChangePassword, (*a)->PasswordHash);
       },
       {{"must change password", [&] { ok(s.SetMustChangePassword(bg_, "c", true)); }},
        {"raw email", sql("UPDATE accounts SET email = 'new@example.com' WHERE id = 'c'")},
        {"raw password", sql("UPDATE accounts SET password_hash = 'h2' WHERE id = 'c'")},
        {"deleted", [&] { ok(s.DeleteAccount(bg_, "c")); }}}},
      {"suspended",
       [&] {
         // The steps give d1, then d1,d3, then d3, then d1,d3 again, then d1 and at last an empty
         // string. The raw step is an UPDATE, so it needs lifting to have left the row of d1 in
         // place.
         auto v = s.ListSuspendedDevices(bg_);
         return !v ? failed(v) : sortedIDs(*v);
       },
       {{"suspend", [&] { ok(s.SetDeviceSuspended(bg_, "d1", true, "admin")); }},
        {"suspend another", [&] { ok(s.SetDeviceSuspended(bg_, "d3", true, "admin")); }},
        {"lift", [&] { ok(s.SetDeviceSuspended(bg_, "d1", false, "admin")); }},
        {"raw", sql("UPDATE device_status SET suspended = 1 WHERE device_id = 'd1'")},
        {"device deleted (cascade)", sql("DELETE FROM devices WHERE id = 'd3'")},
        {"truncate", sql("DELETE FROM device_status")}}},
      {"pair policies",
       [&] {
         // The first two steps name the same pair in opposite order. The raw step finds it by
         // device_b = 'd2', so the store has to file it as d1, d2 both times. Deleting d4 at the
         // end takes away the last policy left, d1 with d4.
         auto v = s.ListPairPolicies(bg_);
         if (!v) return failed(v);
         std::string out;
         for (const auto& p : *v) out += fmt::format("{}-{}:{}:{} ", p.DeviceA, p.DeviceB, p.Policy, p.RelayRegion);
         return out;
       },
       {{"set", [&] { ok(s.SetPairPolicy(bg_, "d2", "d1", "blocked", "", "admin")); }},
        {"set again", [&] { ok(s.SetPairPolicy(bg_, "d1", "d2", "relay-only", "r1", "admin")); }},
        {"another", [&] { ok(s.SetPairPolicy(bg_, "d1", "d4", "direct-only", "", "admin")); }},
        {"raw", sql("UPDATE pair_link_policy SET relay_region = 'r2' WHERE device_b = 'd2'")},
        {"delete", [&] { ok(s.DeletePairPolicy(bg_, "d1", "d2")); }},
        {"device deleted (cascade)", sql("DELETE FROM devices WHERE id = 'd4'")}}},
      {"shares by owner", [&] { return shares(s.ListSharesByOwner(bg_, "a")); },
       {{"shared", share("s1", "a", "b", "")},
        {"accepted", [&] { ok(s.AcceptShareWithDevTermRev(bg_, "s1", "b", 0, now)); }},
        {"device share", share("s2", "a", "b", "d1")},
        {"revoked", [&] { ok(s.RevokeShare(bg_, "s1", "a")); }},
        {"truncate", sql("DELETE FROM cross_account_shares")}}},
      {"active shares for grantee", [&] { return shares(s.ListActiveSharesForGrantee(bg_, "a")); },
       {{"accepted", [&] {
          share("s3", "b", "a", "")();
          ok(s.AcceptShareWithDevTermRev(bg_, "s3", "a", 0, now));
        }},
        {"raw status", sql("UPDATE cross_account_shares SET status = 'left' WHERE id = 's3'")},
        {"raw back", sql("UPDATE cross_account_shares SET status = 'accepted' WHERE id = 's3'")},
        {"owner deleted (cascade)", [&] { ok(s.DeleteAccount(bg_, "b")); }}}},
      {"management hubs",
       [&] {
         auto v = s.ListManagementServerDevices(bg_);
         if (!v) return failed(v);
         std::string out;
         for (const auto& d : *v) {
           out += fmt::format("{}:{}:{}:{} ", d.ID, d.PublicKey, d.Endpoint.value_or("-"),
                              d.LastSeenAt ? rfc3339(*d.LastSeenAt) : "-");
         }
         return out;
       },
       {{"flagged", [&] { ok(s.SetDeviceManagementServer(bg_, "d2", true, "a", now)); }},
        {"another", [&] { ok(s.SetDeviceManagementServer(bg_, "d1", true, "a", now)); }},
        {"endpoint", [&] { ok(s.UpdateDeviceEndpoint(bg_, "d2", "192.0.2.9:41641")); }},
        {"stamp accepted", [&] { ok(s.UpdateDeviceLastSeen(bg_, "d2", now)); }},
        {"stamps written, another accepted", [&] {
           // The flush comes between two stamps of d2. The second, five seconds later, is accepted
           // after it and must still show in the next read: the time goes from 20:26:40 to
           // 20:26:45, whatever the flush wrote.
           s.coreForTest().FlushStamps();
           ok(s.UpdateDeviceLastSeen(bg_, "d2", now.Add(std::chrono::seconds(5))));
         }},
        {"raw key", sql("UPDATE devices SET public_key = 'other' WHERE id = 'd1'")},
        {"suspended (loses the flag)", [&] { ok(s.SetDeviceSuspended(bg_, "d1", true, "admin")); }},
        {"raw flag", sql("UPDATE devices SET is_management_server = 0")}}},
      {"active diagnostics",
       [&] {
         auto v = s.ListActiveDiagRequestsForDeviceReadOnly(bg_, "d2", now);
         if (!v) return failed(v);
         std::string out;
         for (const auto& r : *v) out += r.ID + " ";
         return out.empty() ? std::string("<none>") : out;
       },
       {{"enqueued", diag("q1", "d2")},
        {"another", diag("q2", "d2")},
        {"raw done", sql("UPDATE diag_requests SET status = 'done' WHERE id = 'q1'")},
        {"truncate", sql("DELETE FROM diag_requests")},
        {"again", diag("q3", "d2")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_name);
    std::string before = c.read();
    ASSERT_EQ(before, fresh(c.read));
    for (const auto& change : c.changes) {
      SCOPED_TRACE(change.name);
      // Read once more after fresh() switched keeping off and on, so that an answer from before
      // the change exists and could wrongly be reused.
      ASSERT_EQ(c.read(), before);  // kept, or read again: the same
      change.run();
      const std::string after = c.read();
      // Guards the test itself: after a step without effect, even an outdated answer would equal
      // the fresh one.
      ASSERT_NE(after, before);
      ASSERT_EQ(after, fresh(c.read));
      before = after;
    }
  }
}

TEST_F(KeptReadsTest, AReadIsReusedWhileItsTableIsUnchanged) {
  auto& s = *st_;
  const auto now = base::Time::Unix(1'780'000'000);
  ASSERT_TRUE(s.SetSetting(bg_, "k", "v", now).has_value());
  auto readAll = [&] {
    ASSERT_TRUE(s.GetSetting(bg_, "k").has_value());
    ASSERT_TRUE(s.GetAccountByID(bg_, "a").has_value());
    ASSERT_TRUE(s.ListSuspendedDevices(bg_).has_value());
    ASSERT_TRUE(s.ListPairPolicies(bg_).has_value());
    ASSERT_TRUE(s.ListSharesByOwner(bg_, "a").has_value());
    ASSERT_TRUE(s.ListActiveSharesForGrantee(bg_, "a").has_value());
    ASSERT_TRUE(s.ListActiveDiagRequestsForDevice(bg_, "d1", now).has_value());
    ASSERT_TRUE(s.ListManagementServerDevices(bg_).has_value());
  };
  // Gives the hub list a row. It has to come before the first readAll, whose answers the counted
  // calls below are meant to reuse.
  ASSERT_TRUE(s.SetDeviceManagementServer(bg_, "d1", true, "a", now).has_value());
  readAll();
  // A write of a table none of them reads keeps them all (the writer's
  // own commit is known at the end of its use: no look at the database
  // follows it).
  ASSERT_TRUE(s.SetDerpDialOverride(bg_, "d1", "r1", "203.0.113.9", 443, "admin").has_value());
  {
    testing::StatementCounter counter(s);
    readAll();
    readAll();
    EXPECT_EQ(counter.Statements(), 0);
  }
  // A write of one table reads only that table again.
  ASSERT_TRUE(s.SetSetting(bg_, "other", "v", now).has_value());
  testing::StatementCounter counter(s);
  // This read is the one statement expected. The write changed the key other and not k, yet k is
  // read again, because an answer depends on its whole table. The account and the suspended set
  // come from tables that the write left alone.
  ASSERT_TRUE(s.GetSetting(bg_, "k").has_value());
  ASSERT_TRUE(s.GetAccountByID(bg_, "a").has_value());
  ASSERT_TRUE(s.ListSuspendedDevices(bg_).has_value());
  EXPECT_EQ(counter.Statements(), 1);
}

// Another connection on the same file (another process, an operator's
// sqlite3 shell) commits without the writer's hooks: the next read shows
// the change all the same, kept reads and account listings alike, also
// when the writer is busy at that moment; once the change is known, reads
// are kept again.
TEST_F(KeptReadsTest, CommitsFromAnotherConnectionShowInTheNextRead) {
  auto& s = *st_;
  const auto now = base::Time::Unix(1'780'000'000);
  ASSERT_TRUE(s.SetSetting(bg_, "k", "v0", now).has_value());
  // A second handle on the same file that bypasses the store, so the store is not told of what is
  // written through it.
  auto other = openReadWriteHandle(addConnectionParams(dir_.File("coord.db")));
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto outside = [&](std::string sql) {
    return [&, sql] {
      auto r = (*other)->With(bg_, [&](Exec& db) { return db.ExecScript(sql); });
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Text();
    };
  };
  auto listing = [&](std::string account) {
    return [&, account] {
      auto l = s.AccountDeviceListing(bg_, account);
      if (!l) return failed(l);
      std::string out;
      for (const auto& d : l->Devices()) out += d.ID + ":" + d.Hostname + " ";
      return out;
    };
  };
  struct Case {
    std::string name;
    std::function<std::string()> read;
    std::function<void()> change;
  };
  // The account cases build on each other: the email changes first, then the row is deleted. The
  // registration case starts from a key without a row, so an answer of "no value" has to be seen
  // as outdated too.
  const std::vector<Case> cases = {
      {"setting", [&] { return s.GetSetting(bg_, "k").value().value_or("<none>"); },
       outside("UPDATE coord_settings SET value = 'v1' WHERE key = 'k'")},
      {"setting added", [&] { return s.GetSetting(bg_, "registration").value().value_or("<none>"); },
       outside("INSERT INTO coord_settings (key, value, updated_at) VALUES ('registration', 'open', 'x')")},
      {"account",
       [&] {
         auto a = s.GetAccountByID(bg_, "c");
         return a ? (*a)->Email : failed(a);
       },
       outside("UPDATE accounts SET email = 'c2@example.com' WHERE id = 'c'")},
      {"account deleted",
       [&] {
         auto a = s.GetAccountByID(bg_, "c");
         return a ? (*a)->Email : std::string(base::Is(a.error(), ErrNotFound) ? "<not found>" : failed(a));
       },
       outside("DELETE FROM accounts WHERE id = 'c'")},
      {"suspended", [&] { return sortedIDs(s.ListSuspendedDevices(bg_).value()); },
       outside("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES ('d2', 1, 'x', 'y')")},
      {"listing", listing("a"), outside("UPDATE devices SET hostname = 'renamed' WHERE id = 'd1'")},
      {"listing, device gone", listing("b"), outside("UPDATE devices SET revoked_at = 'x' WHERE id = 'd4'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.read();
    ASSERT_EQ(c.read(), before);
    c.change();
    const std::string after = c.read();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh(c.read));
  }

  // An outside commit while the writer is held by a use of its own.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, done = false;
  // The callback blocks inside withConn without running a statement of its own: the store's writer
  // is taken, while the other handle can still commit to the file.
  std::thread holder([&] {
    (void)s.coreForTest().withConn(bg_, [&](Exec&) -> base::Result<void> {
      std::unique_lock l(mu);
      holding = true;
      cv.notify_all();
      cv.wait(l, [&] { return done; });
      return {};
    });
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return holding; });
  }
  outside("UPDATE coord_settings SET value = 'v2' WHERE key = 'k'")();
  outside("UPDATE devices SET hostname = 'again' WHERE id = 'd1'")();
  // The holder lets go only after this read and the next, so a read that waited for the writer
  // would hang the test here.
  EXPECT_EQ(s.GetSetting(bg_, "k").value().value_or("<none>"), "v2");
  EXPECT_EQ(listing("a")(), "d1:again d2:d2 ");
  {
    std::lock_guard l(mu);
    // Set under mu, so that the holder cannot miss it between checking its condition and going to
    // sleep. After the join the next reads find the writer free.
    done = true;
  }
  cv.notify_all();
  holder.join();
  // This pair may still go to the database; it leaves the answers that the counted pair below has
  // to reuse.
  EXPECT_EQ(s.GetSetting(bg_, "k").value().value_or("<none>"), "v2");
  EXPECT_EQ(listing("a")(), "d1:again d2:d2 ");
  // Known now: kept again.
  testing::StatementCounter counter(s);
  EXPECT_EQ(s.GetSetting(bg_, "k").value().value_or("<none>"), "v2");
  EXPECT_EQ(listing("a")(), "d1:again d2:d2 ");
  EXPECT_EQ(counter.Statements(), 0);
  ASSERT_TRUE((*other)->Close().has_value());
}

TEST_F(KeptReadsTest, NothingIsKeptWhileAWriteIsOpen) {
  auto& s = *st_;
  const auto now = base::Time::Unix(1'780'000'000);
  ASSERT_TRUE(s.SetSetting(bg_, "k", "old", now).has_value());
  ASSERT_EQ(**s.GetSetting(bg_, "k"), "old");
  std::string during;
  auto tx = s.coreForTest().withTx(bg_, [&](Exec& db) -> base::Result<void> {
    TRY(db.Exec("UPDATE coord_settings SET value = 'new' WHERE key = 'k'"));
    // Another thread's read while the change is not committed: the stored
    // value, read and not kept.
    std::thread([&] { during = s.GetSetting(bg_, "k").value().value_or("<none>"); }).join();
    // Success commits the change. The read made by the other thread gave old; had that been kept
    // as current, the read after the commit would give old instead of new.
    return {};
  });
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  EXPECT_EQ(during, "old");
  EXPECT_EQ(**s.GetSetting(bg_, "k"), "new");
  // A rolled-back write leaves the committed value.
  auto rolled = s.coreForTest().withTx(bg_, [&](Exec& db) -> base::Result<void> {
    TRY(db.Exec("UPDATE coord_settings SET value = 'gone' WHERE key = 'k'"));
    // Makes withTx roll back and still report success, which is why rolled is expected to hold a
    // value.
    return base::Fail(ErrRollbackWithoutError);
  });
  ASSERT_TRUE(rolled.has_value());
  EXPECT_EQ(**s.GetSetting(bg_, "k"), "new");
}

TEST_F(KeptReadsTest, ReadsDuringChangesNeverGoBackBeforeACommittedOne) {
  auto& s = *st_;
  const auto now = base::Time::Unix(1'780'000'000);
  constexpr int kChanges = 200;
  // Change i sets the setting to i, then suspends device d<i mod 4> or
  // lifts it: the setting counts changes, the suspended set follows it.
  // The changes are made by the store, then by another connection on the
  // same file, which the writer's hooks never hear of.
  auto other = openReadWriteHandle(addConnectionParams(dir_.File("coord.db")));
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  struct Writer {
    std::string name;
    std::function<void(int i, const std::string& dev, bool suspended)> change;
  };
  const std::vector<Writer> writers = {
      {"the store",
       [&](int i, const std::string& dev, bool suspended) {
         ASSERT_TRUE(s.SetSetting(bg_, "n", std::to_string(i), now).has_value());
         ASSERT_TRUE(s.SetDeviceSuspended(bg_, dev, suspended, "admin").has_value());
       }},
      {"another connection",
       [&](int i, const std::string& dev, bool suspended) {
         auto r = (*other)->With(bg_, [&](Exec& db) -> base::Result<void> {
           TRY(db.Exec("UPDATE coord_settings SET value = ? WHERE key = 'n'", std::to_string(i)));
           TRY(db.Exec("INSERT OR REPLACE INTO device_status (device_id, suspended, updated_at, "
                       "updated_by_admin_email) VALUES (?, ?, 'x', 'admin')",
                       dev, suspended ? 1 : 0));
           return {};
         });
         ASSERT_TRUE(r.has_value()) << r.error().Text();
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Both rounds start from 0 without a status row, as seen and suspendedAfter assume. The row
    // written here is also the one that the other connection's UPDATE needs, for it does not
    // insert n itself.
    ASSERT_TRUE(s.SetSetting(bg_, "n", "0", now).has_value());
    Script(s, "DELETE FROM device_status");
    // Stored by the main thread once a change has returned, so a value of i means that changes 1
    // to i are in the database.
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::string> failures;
    std::mutex mu;
    auto fail = [&](std::string what) {
      std::lock_guard l(mu);
      // Stops at five messages, since a broken run could add one for nearly each read. The lock is
      // needed because three readers share the vector.
      if (failures.size() < 5) failures.push_back(std::move(what));
    };
    auto suspendedAfter = [](int n) {
      // Device k is suspended after change n when the last change of k set it.
      std::vector<std::string> want;
      // Works out the expected set without the store. Change i touches d<i % 4 + 1> and suspends
      // it when i / 4 is even. For n = 5 the last changes are 4 for d1, 5 for d2, 2 for d3 and 3
      // for d4; 4 and 5 lift, 2 and 3 suspend, so the result is d3,d4. A device not yet touched
      // keeps -1 and is left out.
      for (int k = 0; k < 4; ++k) {
        int last = -1;
        for (int i = 1; i <= n; ++i) {
          if (i % 4 == k) last = i;
        }
        if (last > 0 && (last / 4) % 2 == 0) want.push_back(fmt::format("d{}", k + 1));
      }
      return sortedIDs(want);
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&] {
        int seen = 0;
        while (!stop.load()) {
          // Must be loaded before the two reads. Loaded after them, it could count a change
          // committed while they ran, and a correct answer would look too old.
          const int floor = committed.load();
          auto v = s.GetSetting(bg_, "n");
          auto set = s.ListSuspendedDevices(bg_);
          if (!v || !*v || !set) {
            fail("read failed");
            continue;
          }
          const int got = std::stoi(**v);
          if (got < floor) fail(fmt::format("setting {} after change {} was committed", got, floor));
          // Catches what the floor lets through: 12 followed by 11 while the floor is still 10.
          if (got < seen) fail(fmt::format("setting went back from {} to {}", seen, got));
          seen = got;
          // The set is read after the setting: at least as new as the floor.
          const int setFloor = floor;
          bool matches = false;
          // The set may be newer than the floor, so later states are accepted as well. The + 1
          // allows for a change that is in the database but not yet counted: with committed at 10,
          // the set after change 11 may already be visible. kChanges ends the range, as no change
          // 201 exists.
          for (int n = setFloor; n <= committed.load() + 1 && n <= kChanges; ++n) {
            if (sortedIDs(*set) == suspendedAfter(n)) matches = true;
          }
          if (!matches) fail(fmt::format("suspended set {} older than change {}", sortedIDs(*set), setFloor));
          reads.fetch_add(1);
        }
      });
    }
    for (int i = 1; i <= kChanges; ++i) {
      writer.change(i, fmt::format("d{}", i % 4 + 1), (i / 4) % 2 == 0);
      committed.store(i);
    }
    stop.store(true);
    for (auto& r : readers) r.join();
    EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
    // Without a finished pass an empty list of failures would say nothing about the reads.
    EXPECT_GT(reads.load(), 0);
  }
  ASSERT_TRUE((*other)->Close().has_value());
}

// Both answers are read before Close and could still be held in memory; afterwards the reads must
// fail and not return them.
TEST_F(KeptReadsTest, AClosedStoreHandsOutNothingKept) {
  auto& s = *st_;
  ASSERT_TRUE(s.SetSetting(bg_, "k", "v", base::Time::Unix(1'780'000'000)).has_value());
  ASSERT_TRUE(s.GetSetting(bg_, "k").has_value());
  ASSERT_TRUE(s.GetAccountByID(bg_, "a").has_value());
  ASSERT_TRUE(s.Close().has_value());
  EXPECT_FALSE(s.GetSetting(bg_, "k").has_value());
  EXPECT_FALSE(s.GetAccountByID(bg_, "a").has_value());
}

}  // namespace
}  // namespace store
