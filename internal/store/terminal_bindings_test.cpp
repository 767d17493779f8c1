// Device terminal bindings: per-viewer rows, the entry's life with its
// host, the two listings, the deletes and clears, the log throttle, and
// standby copies that predate the viewer key and the entry column.
#include "internal/store/terminal_bindings.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/base/testlog.h"
#include "internal/store/store.h"
#include "internal/store/terminal_hooks.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// Collects the process log and drives the throttles' clock while alive.
class LogCapture : public base::testing::LogCapture {
 public:
  // The clock is installed in the body, when the members it reads already exist. It holds a
  // pointer to this object, which therefore has to stay in place while the clock is in use.
  explicit LogCapture(base::Time start) : now_(start) {
    setThrottleClockForTest([this] {
      std::lock_guard lk(mu_);
      return now_;
    });
  }
  // Restores the real clock before the mutex and the time it reads are destroyed.
  ~LogCapture() { setThrottleClockForTest(nullptr); }
  // Takes the same lock as the clock function, so a read on another thread sees the time before or
  // after the step.
  void advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time now_;
};

// Each test's clock starts an hour after the previous one's, so the
// process-wide throttles never carry a line over.
base::Time freshClock() {
  // The first call gives one hour after the base time, the second two. The tests move their clocks
  // by a few minutes at most, so an hour always exceeds what is left of the one-minute interval.
  static int n = 0;
  return base::Time::Unix(1'900'000'000).Add(std::chrono::hours(++n));
}

class TerminalBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
    // Account a owns d1 and d2, b owns d3, and d2 is revoked. These rows exist for the listings,
    // which join devices; bindings themselves can name devices that have no row.
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), ('b', 'b@example.com', 'x', '2026-01-01T00:00:00Z');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) VALUES "
           "('d1', 'a', 'h', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z', NULL), "
           "('d2', 'a', 'h', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z', '2026-02-01T00:00:00Z'), "
           "('d3', 'b', 'h', 'linux', 'k3', '100.64.0.3', '2026-01-01T00:00:00Z', NULL)");
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  // "host/entry", or the error text.
  std::string binding(std::string_view device, std::string_view viewer) {
    auto b = s_->GetDeviceTerminalBinding(bg, device, viewer);
    // Returning the error as text lets one string comparison cover both found and not found.
    if (!b) return b.error().Text();
    return b->Host + "/" + b->EntryID;
  }
  // The host goes first: setting a different host afterwards would wipe the entry just written. A
  // failed ASSERT leaves only this helper, but the test is still marked as failed.
  void put(const char* device, const char* viewer, const char* host, const char* entry) {
    ASSERT_TRUE(s_->SetDeviceTerminalHost(bg, device, viewer, host).has_value());
    ASSERT_TRUE(s_->SetDeviceTerminalEntry(bg, device, viewer, entry).has_value());
  }
  // Counts the table directly, so bindings that no listing would return are included.
  std::int64_t rows() { return Sql(*s_, "SELECT COUNT(*) FROM device_terminal_host").at(0).Int(0); }
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

// Follows one binding through host changes, then a second pair through entry changes alone, to
// show that a host change can drop the entry but an entry change leaves the host.
TEST_F(TerminalBindings, EntryBelongsToItsHost) {
  EXPECT_EQ(binding("d1", "a"), "store: not found");
  put("d1", "a", "h1", "e1");
  EXPECT_EQ(binding("d1", "a"), "h1/e1");
  EXPECT_EQ(binding("d1", "b"), "store: not found");  // another viewer's row does not answer
  EXPECT_EQ(s_->GetDeviceTerminalHost(bg, "d1", "a").value_or("?"), "h1");

  ASSERT_TRUE(s_->SetDeviceTerminalHost(bg, "d1", "a", "h1").has_value());
  EXPECT_EQ(binding("d1", "a"), "h1/e1");  // the same host keeps the entry
  ASSERT_TRUE(s_->SetDeviceTerminalHost(bg, "d1", "a", "H1").has_value());
  EXPECT_EQ(binding("d1", "a"), "H1/");  // case counts: another host

  // Clearing without a row writes nothing; a new entry makes a 'local' row.
  ASSERT_TRUE(s_->SetDeviceTerminalEntry(bg, "d3", "a", "").has_value());
  // The one row is that of d1 and a; clearing the absent pair of d3 and a added none.
  EXPECT_EQ(rows(), 1);
  ASSERT_TRUE(s_->SetDeviceTerminalEntry(bg, "d3", "a", "e9").has_value());
  EXPECT_EQ(binding("d3", "a"), "local/e9");
  // This time the row exists, so clearing updates it, and the row stays with its 'local' host.
  ASSERT_TRUE(s_->SetDeviceTerminalEntry(bg, "d3", "a", "").has_value());
  EXPECT_EQ(binding("d3", "a"), "local/");
}

// Seven bindings, each with its own reason to be in or out. Six are on h1: two made by owners of
// live devices, one by another viewer of a live device, two on the revoked device and one on a
// device without a row.
TEST_F(TerminalBindings, ListingsSplitOwnersFromGrantees) {
  put("d1", "a", "h1", "");   // owner
  put("d1", "b", "h1", "e");  // grantee
  put("d2", "a", "h1", "");   // revoked device
  put("d2", "b", "h1", "");
  put("d3", "b", "h1", "");    // owner
  put("d3", "a", "h2", "");    // other host
  put("gone", "a", "h1", "");  // no device row
  auto owners = s_->ListDevicesBoundToHost(bg, "h1");
  ASSERT_TRUE(owners.has_value()) << owners.error().Text();
  // d1 for a and d3 for b. a's binding to d2 is out because the device is revoked, and "gone"
  // because the join finds no device.
  ASSERT_EQ(owners->size(), 2u);
  EXPECT_EQ((*owners)[0].DeviceID + " " + (*owners)[0].AccountID + " " + (*owners)[0].VirtualIP, "d1 a 100.64.0.1");
  EXPECT_EQ((*owners)[1].DeviceID + " " + (*owners)[1].AccountID, "d3 b");
  auto grantees = s_->ListGranteeBindingsForHost(bg, "h1");
  ASSERT_TRUE(grantees.has_value()) << grantees.error().Text();
  // Only b's binding to d1 is left: d2 is revoked, and a's binding to d3 is on h2.
  ASSERT_EQ(grantees->size(), 1u);
  const auto& g = (*grantees)[0];
  EXPECT_EQ(g.DeviceID + " " + g.DeviceAccountID + " " + g.ViewerAccountID + " " + g.VirtualIP, "d1 a b 100.64.0.1");

  // With the table gone, both listings must give an empty list and not an error.
  Script(*s_, "DROP TABLE device_terminal_host");
  EXPECT_EQ(s_->ListDevicesBoundToHost(bg, "h1").value().size(), 0u);
  EXPECT_EQ(s_->ListGranteeBindingsForHost(bg, "h1").value().size(), 0u);
  // The deletes have no such tolerance: they fail the caller's transaction.
  auto del = s_->coreForTest().withTx(bg, [&](Exec& tx) { return deleteTerminalHostRowsForDevice(bg, tx, "d1"); });
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().Text(), "delete device terminal host rows for device: no such table: device_terminal_host");
}

// Sets up a row on h1 with an entry, one elsewhere that enters through h1, one unrelated and one
// on h1 without an entry, then clears and deletes in turn. Later counts depend on the earlier
// steps, so the order matters.
TEST_F(TerminalBindings, DeletesAndEntryClears) {
  put("d1", "a", "h1", "e1");
  put("d1", "b", "coord", "h1");
  put("d3", "b", "coord", "other");
  put("d3", "a", "h1", "");
  // The clear has to run on a transaction handed to it, which this wrapper opens and commits for
  // each call.
  auto clear = [&](std::string_view host) {
    auto r = s_->coreForTest().withTx(bg, [&](Exec& tx) { return clearTerminalEntryRowsForHost(bg, tx, host); });
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  };
  // Neither an empty nor an unknown id may change a row; the next check compares three bindings
  // that still have entries.
  clear("");
  clear("unknown");
  EXPECT_EQ(binding("d1", "a") + " " + binding("d1", "b") + " " + binding("d3", "b"), "h1/e1 coord/h1 coord/other");
  // Takes e1 from d1/a because of its host, and h1 from d1/b because of its entry. d3/b matches
  // neither way, and d3/a had no entry.
  clear("h1");
  EXPECT_EQ(binding("d1", "a") + " " + binding("d1", "b") + " " + binding("d3", "b") + " " + binding("d3", "a"),
            "h1/ coord/ coord/other h1/");

  auto r = s_->coreForTest().withTx(bg, [&](Exec& tx) { return deleteTerminalHostRowsForDevice(bg, tx, "d1"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rows(), 2);  // both viewers' rows of d1 went
  // b's binding to d1 went with the device just before, so only d3/b is left to delete.
  r = s_->coreForTest().withTx(bg, [&](Exec& tx) { return deleteTerminalHostRowsForViewer(bg, tx, "b"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(binding("d3", "b"), "store: not found");
  EXPECT_EQ(binding("d3", "a"), "h1/");  // another viewer's row of b's device stays
}

// Uses a throttle of its own and passes the times in, so neither the shared clock nor the other
// tests play a part.
TEST(LogThrottle, OncePerInterval) {
  logThrottle t;
  const auto t0 = base::Time::Unix(1'800'000'000);
  const auto minute = std::chrono::minutes(1);
  struct Step {
    base::Duration at;
    bool want;
  };
  // The times count from t0. 60 s is allowed and becomes the new start, so 119 s is only 59 s
  // later and refused, while 200 s is 140 s later and allowed.
  for (const auto& s : std::vector<Step>{{std::chrono::seconds(0), true},
                                         {std::chrono::seconds(0), false},
                                         {std::chrono::seconds(59), false},
                                         {std::chrono::seconds(60), true},
                                         {std::chrono::seconds(119), false},
                                         {std::chrono::seconds(200), true}}) {
    EXPECT_EQ(t.allow(t0.Add(s.at), minute), s.want) << s.at.count();
  }
  // The expected log lines in the tests below contain this text.
  EXPECT_EQ(base::FormatDuration(kFallbackLogEvery), "1m0s");
}

TEST(TerminalBindingReplicas, Pre066EveryViewerReadsTheOwnersRow) {
  TempDir dir;
  const auto path = dir.File("standby.db");
  // At this schema the table has no viewer column, so the row names only the device.
  MigrateUpTo(path, "065", "INSERT INTO device_terminal_host (device_id, host, entry_id) VALUES ('d1', 'h1', 'e1')");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Created after the store is opened, so the capture covers just the reads that follow.
  LogCapture log(freshClock());
  const std::string line =
      "store: device_terminal_host has no viewer_account_id column (pre-066 database — a standby whose snapshot has "
      "not replicated through migration 066 yet); bindings still resolve, read as the device owner's row. Further "
      "occurrences suppressed for 1m0s.";
  // Three different viewers and one repeat get the same row, and the four reads share one clock
  // reading.
  for (const char* viewer : {"a", "b", "c", "a"}) {
    auto b = (*s)->GetDeviceTerminalBinding(bg, "d1", viewer);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->Host + "/" + b->EntryID, "h1/e1");
  }
  // The first read logged the line and the other three were refused.
  EXPECT_EQ(log.count(line), 1);
  log.advance(std::chrono::seconds(59));
  (void)(*s)->GetDeviceTerminalBinding(bg, "d1", "a");
  EXPECT_EQ(log.count(line), 1);
  // Brings the gap to 59 + 1 = 60 s, exactly the interval, which is allowed.
  log.advance(std::chrono::seconds(1));
  (void)(*s)->GetDeviceTerminalBinding(bg, "d1", "a");
  EXPECT_EQ(log.count(line), 2);
  // No row: not found, and nothing logged even when the throttle would allow.
  log.advance(std::chrono::minutes(5));
  auto none = (*s)->GetDeviceTerminalBinding(bg, "d9", "a");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(ErrNotFound));
  // Five minutes have passed, so the throttle would have let a line through; the count stays at 2
  // because an empty lookup returns before asking it.
  EXPECT_EQ(log.count(line), 2);
  (void)(*s)->Close();
}

// At this schema both newer queries fail on a missing column, so each read ends in the third,
// which looks up the device alone and fills in an empty entry.
TEST(TerminalBindingReplicas, Pre061EveryBindingReadsDirect) {
  TempDir dir;
  const auto path = dir.File("standby.db");
  MigrateUpTo(path, "059", "INSERT INTO device_terminal_host (device_id, host) VALUES ('d1', 'h1')");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  LogCapture log(freshClock());
  for (const char* viewer : {"a", "b"}) {
    auto b = (*s)->GetDeviceTerminalBinding(bg, "d1", viewer);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->Host + "/" + b->EntryID, "h1/");
  }
  EXPECT_TRUE((*s)->GetDeviceTerminalBinding(bg, "d2", "a").error().SameAs(ErrNotFound));
  // All three reads reached the throttle, the one without a row included, but they share one clock
  // reading.
  EXPECT_EQ(log.count("store: device_terminal_host has no entry_id column (pre-061 database"), 1);
  EXPECT_EQ(log.count("EVERY device reads as 直连 until it does. Further occurrences suppressed for 1m0s."), 1);
  // The viewer column is missing here as well, but that line is written only when the second query
  // finds a row, and here it fails.
  EXPECT_EQ(log.count("pre-066"), 0);
  (void)(*s)->Close();
}

// Shows the two answers to a missing table: a single lookup returns the error, since only a
// missing column starts its fallback, while the listing comes back empty.
TEST(TerminalBindingReplicas, Pre049HasNoBindingsTable) {
  TempDir dir;
  const auto path = dir.File("standby.db");
  MigrateUpTo(path, "048");
  auto s = Open(path, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto b = (*s)->GetDeviceTerminalBinding(bg, "d1", "a");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "get device terminal binding: no such table: device_terminal_host");
  EXPECT_EQ((*s)->ListDevicesBoundToHost(bg, "h1").value().size(), 0u);
  (void)(*s)->Close();
}

}  // namespace
}  // namespace store
