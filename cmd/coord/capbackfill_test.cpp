/*
 * Checks the one-time capability grant against a real store in a temporary directory. Tests put
 * accounts in with plain SQL, run the grant, then compare its count with the stored rows and look
 * for the marker. The marker decides what a later run does: once written, nothing more is granted;
 * after a failure it is absent and the whole run is repeated.
 */
#include "cmd/coord/capbackfill.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

using store::testing::Script;
using store::testing::Sql;
using store::testing::TempDir;

// Holds one open store for a test; the helpers below all work on it.
class CapBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The pointer is still null when the first open failed.
    if (s_) (void)s_->Close();
  }
  // Doubles as a restart: it closes the current store and reopens the same file, so that what the
  // next run sees comes from disk.
  void open() {
    if (s_) (void)s_->Close();
    auto s = store::Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
  }
  std::int64_t caps(const std::string& account) {
    return Sql(*s_, "SELECT COUNT(*) FROM account_capabilities WHERE account_id = '" + account + "'")[0].Int(0);
  }
  bool marker() {
    auto m = s_->BackfillMarkerApplied(ctx_, kCLIEquivalentBackfillMarker);
    EXPECT_TRUE(m.has_value());
    return m && *m;
  }
  base::Result<std::int64_t> run(std::string_view admin) {
    // The store is passed twice because it serves both as the source of accounts and as the keeper
    // of the marker.
    return backfillCLIEquivalentCapabilities(ctx_, *s_, *s_, admin);
  }

  TempDir dir_;
  std::shared_ptr<store::sqliteStore> s_;
  base::Context ctx_ = base::Context::Background();
};

// The owner is left out, and acct_b already holds one of the ten capabilities, so the run has to
// accept a grant that exists.
TEST_F(CapBackfillTest, GrantsEveryoneButTheOwnerOnce) {
  Script(*s_, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
              "('acct_a', 'Owner@Example.com', 'x', '2026-01-01T00:00:00Z'), "
              "('acct_b', 'b@example.com', 'x', '2026-01-02T00:00:00Z')");
  Script(*s_, "INSERT INTO account_capabilities (account_id, capability) VALUES ('acct_b', 'device.view@self')");
  // Spaces and case differ from the stored address; both sides are normalised before they are
  // compared.
  auto n = run("  owner@EXAMPLE.com ");
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  // The result counts accounts, not capabilities: one account here, although nine rows are new.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(caps("acct_a"), 0);
  EXPECT_EQ(caps("acct_b"), 10) << "an already held capability is no error";
  auto held = Sql(*s_, "SELECT capability FROM account_capabilities WHERE account_id = 'acct_b' ORDER BY capability");
  std::vector<std::string> got;
  for (auto& r : held) got.push_back(r.Text(0));
  std::vector<std::string> want(kCLIEquivalentCapabilities.begin(), kCLIEquivalentCapabilities.end());
  // The constant is in grant order while the query sorts by name, so the expected list is sorted
  // too.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(marker());

  // A later start finds the marker and grants nothing, even to new accounts.
  open();
  Script(*s_, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
              "('acct_c', 'c@example.com', 'x', '2026-01-03T00:00:00Z')");
  auto again = run("owner@example.com");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(caps("acct_c"), 0);
}

// An empty or unknown admin address leaves nobody out. A database without accounts returns 0 but
// still gets its marker, so accounts created later receive nothing from this backfill.
TEST_F(CapBackfillTest, AdminEmailAndEmptyDatabase) {
  struct Case {
    std::string admin;
    bool withAccounts;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{{"", true, 2}, {"nobody@example.com", true, 2}, {"a@example.com", false, 0}}) {
    TempDir dir;
    auto s = store::Open(dir.File("coord.db"), false);
    ASSERT_TRUE(s.has_value());
    if (c.withAccounts) {
      Script(**s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                  "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
                  "('acct_b', 'b@example.com', 'x', '2026-01-02T00:00:00Z')");
    }
    auto n = backfillCLIEquivalentCapabilities(ctx_, **s, **s, c.admin);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.admin;
    auto m = (*s)->BackfillMarkerApplied(ctx_, kCLIEquivalentBackfillMarker);
    EXPECT_TRUE(m && *m) << c.admin;
    (void)(*s)->Close();
  }
}

// The trigger makes inserts for acct_b fail and leaves those for acct_a alone.
TEST_F(CapBackfillTest, FailedGrantKeepsEarlierGrantsAndNoMarker) {
  Script(*s_, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
              "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
              "('acct_b', 'b@example.com', 'x', '2026-01-02T00:00:00Z')");
  Script(*s_, "CREATE TRIGGER refuse_b BEFORE INSERT ON account_capabilities WHEN NEW.account_id = 'acct_b' "
              "BEGIN SELECT RAISE(ABORT, 'grant refused'); END");
  auto n = run("");
  ASSERT_FALSE(n.has_value());
  // acct_a fills positions 0 to 9 of the grant list, so the first refused one is position 10, the
  // first capability of acct_b. The error text is built from that position.
  EXPECT_TRUE(n.error().Text().starts_with("cli-equivalent backfill: grant device.view@self to acct_b: "))
      << n.error().Text();
  EXPECT_NE(n.error().Text().find("grant refused"), std::string::npos) << n.error().Text();
  // The rows written before the failure stay; the missing marker is what causes the repeat.
  EXPECT_EQ(caps("acct_a"), 10);
  EXPECT_FALSE(marker());

  // The next start repeats the whole run.
  Script(*s_, "DROP TRIGGER refuse_b");
  auto retry = run("");
  ASSERT_TRUE(retry.has_value()) << retry.error().Text();
  // acct_a is counted again although it already held all ten.
  EXPECT_EQ(*retry, 2);
  EXPECT_EQ(caps("acct_b"), 10);
  EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace coordcmd
