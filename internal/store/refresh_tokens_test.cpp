// Refresh tokens on a real database file: issue, rotation, replay recovery
// and re-bootstrap transactions, revocation and the expiry clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// A whole second, stored as 2026-05-28T20:26:40Z. The tests write every time as an offset from it,
// so at(1) reads back as 20:26:41Z, and a sub-second part appears only where a test adds one
// itself.
const base::Time tokensT0 = base::Time::Unix(1'780'000'000);
base::Time at(int seconds) { return tokensT0.Add(std::chrono::seconds(seconds)); }

// Stand-ins for the lower-case hex SHA-256 of a token's text.
std::string hashOf(char c) { return std::string(64, c); }

// Each test runs on its own copy of a migrated database holding one account and two devices. The
// devices must exist first because a token row references its device by foreign key. The second
// device lets tests show that work on dev1 leaves another device of the same account alone.
class RefreshTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('acct1', 'a@x', 'h', 't');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
           "('dev1', 'acct1', 'h1', 'linux', 'k1', '10.0.0.1', 't'),"
           "('dev2', 'acct1', 'h2', 'linux', 'k2', '10.0.0.2', 't')");
  }

  // Builds a token that expires an hour after tokensT0. The fields not named here keep their
  // defaults: no revocation time, no successor and no login generation, so it goes in as a live
  // token of the device's own. Tests that need another state change the returned copy before
  // create().
  static RefreshToken token(char c, std::string device = "dev1") {
    return RefreshToken{.TokenHash = hashOf(c),
                        .DeviceID = std::move(device),
                        .AccountID = "acct1",
                        .IssuedAt = tokensT0,
                        .ExpiresAt = at(3600)};
  }
  // A failed ASSERT in a helper returns only from the helper, so the test is marked failed but
  // carries on without its row. Later mismatches in the same test may be a consequence of that
  // first failure.
  void create(const RefreshToken& t) {
    auto r = s_->CreateRefreshToken(bg, t);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Looks a row up by the letter its hash is made of. A failed lookup is recorded as a test
  // failure and gives an empty record, so the caller's comparisons still have something to read
  // instead of dereferencing an error.
  RefreshToken get(char c) {
    auto r = s_->GetRefreshTokenByHash(bg, hashOf(c));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : RefreshToken{};
  }
  std::int64_t rows() { return Sql(*s_, "SELECT COUNT(*) FROM refresh_tokens")[0].Int(0); }
  // Reads the table by plain SQL, so the answer does not depend on the store methods under test.
  // Live here means only that revoked_at is NULL; expiry is not considered. Ordering by hash gives
  // a fixed list to compare with, and one-letter hashes sort by their letter.
  std::vector<std::string> liveHashes(const std::string& device) {
    std::vector<std::string> out;
    for (const auto& r : Sql(*s_, fmt::format("SELECT token_hash FROM refresh_tokens WHERE device_id = '{}' AND "
                                              "revoked_at IS NULL ORDER BY token_hash",
                                              device))) {
      out.push_back(r.Text(0));
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(RefreshTokens, CreateAndReadBack) {
  auto a = token('a');
  a.IssuedAt = tokensT0.Add(std::chrono::milliseconds(1500));  // stored in whole seconds
  create(a);
  auto revoked = token('b');
  revoked.RevokedAt = at(7);
  revoked.ReplacedByHash = hashOf('z');  // never written by an insert
  create(revoked);

  auto got = get('a');
  EXPECT_EQ(got.TokenHash, hashOf('a'));
  EXPECT_EQ(got.DeviceID, "dev1");
  EXPECT_EQ(got.AccountID, "acct1");
  // The 1.5 s offset is cut down to 1 s, not rounded up to 2.
  EXPECT_EQ(got.IssuedAt, at(1));
  EXPECT_EQ(got.ExpiresAt, at(3600));
  EXPECT_TRUE(got.RevokedAt.IsZero());
  EXPECT_EQ(got.ReplacedByHash, "");
  // The record shows an absent successor as an empty string and an absent revocation as the zero
  // time, so only the raw columns prove that NULL was stored. liveHashes() depends on that NULL.
  auto stored = Sql(*s_, fmt::format("SELECT issued_at, expires_at, revoked_at IS NULL, replaced_by_hash IS NULL "
                                     "FROM refresh_tokens WHERE token_hash = '{}'",
                                     hashOf('a')));
  EXPECT_EQ(stored[0].Text(0), "2026-05-28T20:26:41Z");
  EXPECT_EQ(stored[0].Text(1), "2026-05-28T21:26:40Z");
  EXPECT_TRUE(stored[0].Bool(2) && stored[0].Bool(3));

  auto b = get('b');
  EXPECT_EQ(b.RevokedAt, at(7));
  EXPECT_EQ(b.ReplacedByHash, "");
  EXPECT_FALSE(got.LoginGeneration);  // a device's own token
  // A sign-in's token keeps the generation it was handed out at, 0 included.
  for (const std::int64_t gen : {0, 5}) {
    auto signIn = token(gen == 0 ? 'c' : 'd');
    signIn.LoginGeneration = gen;
    create(signIn);
    // Every character of a test hash is the same letter, so the first one is enough for get() to
    // rebuild it. Generation 0 has to come back as a present value, distinct from the absent one
    // of a device's own token.
    EXPECT_EQ(get(signIn.TokenHash[0]).LoginGeneration, gen);
  }

  auto missing = s_->GetRefreshTokenByHash(bg, hashOf('q'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // Unreadable stored times read as the zero time, without an error.
  Script(*s_, fmt::format("UPDATE refresh_tokens SET issued_at = 'yesterday', expires_at = '', revoked_at = 'x' "
                          "WHERE token_hash = '{}'",
                          hashOf('b')));
  b = get('b');
  EXPECT_TRUE(b.IssuedAt.IsZero());
  EXPECT_TRUE(b.ExpiresAt.IsZero());
  EXPECT_TRUE(b.RevokedAt.IsZero());
}

TEST_F(RefreshTokens, CreateFailures) {
  create(token('a'));
  struct Case {
    std::string name;
    RefreshToken t;
    std::string want;
  };
  // The repeated hash is offered for dev2 rather than dev1, so the check after the loop can tell a
  // refused insert from one that replaced the existing row.
  for (const auto& c : std::vector<Case>{
           {"repeated hash", token('a', "dev2"), "CreateRefreshToken: UNIQUE constraint failed: refresh_tokens.token_hash"},
           {"unknown device", token('b', "nodev"), "CreateRefreshToken: FOREIGN KEY constraint failed"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = s_->CreateRefreshToken(bg, c.t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(get('a').DeviceID, "dev1");
}

// The first rotation happens at 10 s and the refused ones at 20 s. A revocation time still at 10 s
// at the end therefore shows that the refusals did not touch the old row.
TEST_F(RefreshTokens, RotateOnceThenRefuse) {
  create(token('a'));
  auto rotated = s_->RotateRefreshToken(bg, hashOf('a'), token('b'), at(10));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Text();
  EXPECT_TRUE(*rotated);
  auto a = get('a');
  EXPECT_EQ(a.RevokedAt, at(10));
  EXPECT_EQ(a.ReplacedByHash, hashOf('b'));
  auto b = get('b');
  EXPECT_TRUE(b.RevokedAt.IsZero());
  EXPECT_EQ(b.ReplacedByHash, "");
  EXPECT_EQ(liveHashes("dev1"), std::vector<std::string>{hashOf('b')});

  // The same old token again, and a token that names no row: false, no write.
  struct Case {
    std::string name;
    char old, next;
  };
  // One old hash exists but is revoked, the other never existed, and both must give the same plain
  // false. Each case brings its own successor letter, so a stray insert would be found by the
  // lookup.
  for (const auto& c : std::vector<Case>{{"already rotated", 'a', 'c'}, {"unknown", 'q', 'd'}}) {
    SCOPED_TRACE(c.name);
    auto r = s_->RotateRefreshToken(bg, hashOf(c.old), token(c.next), at(20));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_FALSE(*r);
    EXPECT_FALSE(s_->GetRefreshTokenByHash(bg, hashOf(c.next)).has_value());
  }
  EXPECT_EQ(rows(), 2);
  a = get('a');
  EXPECT_EQ(a.RevokedAt, at(10));
  EXPECT_EQ(a.ReplacedByHash, hashOf('b'));
}

TEST_F(RefreshTokens, FailedRotationLeavesTheOldTokenLive) {
  create(token('a'));
  create(token('b', "dev2"));
  // Hash b already belongs to dev2, so inserting the successor breaks the unique key. The
  // revocation of a and its link to b belong to the same transaction and must vanish with the
  // failed insert.
  auto r = s_->RotateRefreshToken(bg, hashOf('a'), token('b'), at(10));  // successor's hash exists
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "RotateRefreshToken: insert refresh token: UNIQUE constraint failed: refresh_tokens.token_hash");
  auto a = get('a');
  EXPECT_TRUE(a.RevokedAt.IsZero());
  EXPECT_EQ(a.ReplacedByHash, "");
  EXPECT_EQ(get('b').DeviceID, "dev2");
}

// Eight threads rotate the same token, each with its own successor from b to i, so hash collisions
// cannot decide the race. One must win; the other seven must see a token that is no longer live
// and get false, not an error. Two rows remain: a and the winner's token.
TEST_F(RefreshTokens, ConcurrentRotationsOfOneTokenHaveOneWinner) {
  constexpr int kThreads = 8;
  create(token('a'));
  std::atomic<bool> go{false};
  std::atomic<int> wins{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run. Everything else is shared by reference and outlives the threads, which are joined
    // before the test ends.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto r = s_->RotateRefreshToken(bg, hashOf('a'), token(static_cast<char>('b' + t)), at(10));
      if (!r) {
        failures.fetch_add(1);
      } else if (*r) {
        wins.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(rows(), 2);
  const auto live = liveHashes("dev1");
  ASSERT_EQ(live.size(), 1u);
  // Which thread wins is not fixed, so the test only asks that the old token points at the one
  // live successor.
  EXPECT_EQ(get('a').ReplacedByHash, live[0]);
}

TEST_F(RefreshTokens, ReplayRecoversALostAnswerOnce) {
  create(token('a'));
  ASSERT_TRUE(s_->RotateRefreshToken(bg, hashOf('a'), token('b'), at(10)).value_or(false));
  // The client never saw B and presents A again: B is the tail.
  auto r = s_->ReplayRotateRefreshToken(bg, hashOf('a'), hashOf('b'), token('c'), at(30));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(*r);
  auto a = get('a');
  EXPECT_EQ(a.RevokedAt, at(10));  // the replay window keeps counting from here
  EXPECT_EQ(a.ReplacedByHash, hashOf('c'));
  // The tail was live until the recovery, so it takes the recovery's time, while a keeps its
  // earlier one. Both now point straight at c.
  auto b = get('b');
  EXPECT_EQ(b.RevokedAt, at(30));
  EXPECT_EQ(b.ReplacedByHash, hashOf('c'));
  auto c = get('c');
  EXPECT_TRUE(c.RevokedAt.IsZero());
  EXPECT_EQ(c.ReplacedByHash, "");
  EXPECT_EQ(liveHashes("dev1"), std::vector<std::string>{hashOf('c')});

  // B is no longer live: a second replay is refused and writes nothing.
  auto again = s_->ReplayRotateRefreshToken(bg, hashOf('a'), hashOf('b'), token('d'), at(40));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_FALSE(*again);
  EXPECT_FALSE(s_->GetRefreshTokenByHash(bg, hashOf('d')).has_value());
  EXPECT_EQ(get('a').ReplacedByHash, hashOf('c'));
  // The rows are a, b and c; the refused d left none.
  EXPECT_EQ(rows(), 3);
}

// The live tail decides whether recovery goes ahead. A presented hash that matches no row, q here,
// does not stop b from being replaced by c, whereas a successor that cannot be inserted undoes
// everything.
TEST_F(RefreshTokens, ReplayEdgeCases) {
  struct Case {
    std::string name;
    char presented;   // 'q' names no row
    bool insertFails; // the successor's hash already exists
    bool want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"presented names no row", 'q', false, true, ""},
      {"successor cannot be inserted", 'a', true, false,
       "ReplayRotateRefreshToken: insert refresh token: UNIQUE constraint failed: refresh_tokens.token_hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share the fixture's database and reuse the same letters, so the rows of the
    // previous case have to go first.
    Script(*s_, "DELETE FROM refresh_tokens");
    create(token('a'));
    ASSERT_TRUE(s_->RotateRefreshToken(bg, hashOf('a'), token('b'), at(10)).value_or(false));
    // The blocking row sits on dev2, so reading its device back afterwards shows that it was not
    // overwritten.
    if (c.insertFails) create(token('c', "dev2"));
    auto r = s_->ReplayRotateRefreshToken(bg, hashOf(c.presented), hashOf('b'), token('c'), at(30));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.wantErr);
      // Rolled back: the tail stays live and nothing points at the successor.
      EXPECT_TRUE(get('b').RevokedAt.IsZero());
      EXPECT_EQ(get('a').ReplacedByHash, hashOf('b'));
      EXPECT_EQ(get('c').DeviceID, "dev2");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(get('b').ReplacedByHash, hashOf('c'));
    EXPECT_EQ(liveHashes("dev1"), std::vector<std::string>{hashOf('c')});
  }
}

TEST_F(RefreshTokens, RebootstrapLeavesOneLiveToken) {
  create(token('a'));
  create(token('b'));
  ASSERT_TRUE(s_->RotateRefreshToken(bg, hashOf('b'), token('c'), at(5)).value_or(false));
  create(token('x', "dev2"));
  // dev1 now has two live tokens, a and c, beside b, which was revoked at 5 s. The inner
  // parentheses are needed because the macro would otherwise split its arguments at the comma
  // between the braces.
  ASSERT_EQ(liveHashes("dev1"), (std::vector<std::string>{hashOf('a'), hashOf('c')}));

  auto r = s_->RebootstrapRefreshTokens(bg, "dev1", token('n'), at(50));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(liveHashes("dev1"), std::vector<std::string>{hashOf('n')});
  EXPECT_EQ(liveHashes("dev2"), std::vector<std::string>{hashOf('x')});
  EXPECT_EQ(get('a').RevokedAt, at(50));
  EXPECT_EQ(get('c').RevokedAt, at(50));
  EXPECT_EQ(get('b').RevokedAt, at(5));  // revoked earlier: untouched
  EXPECT_EQ(get('b').ReplacedByHash, hashOf('c'));
  // Unlike rotation, re-bootstrap does not link the tokens it revokes to the new one.
  EXPECT_EQ(get('c').ReplacedByHash, "");

  // A device without tokens gets its first one.
  ASSERT_TRUE(s_->RevokeRefreshTokensForDevice(bg, "dev2", at(60)).has_value());
  ASSERT_TRUE(s_->RebootstrapRefreshTokens(bg, "dev2", token('y', "dev2"), at(61)).has_value());
  EXPECT_EQ(liveHashes("dev2"), std::vector<std::string>{hashOf('y')});
}

TEST_F(RefreshTokens, FailedRebootstrapKeepsTheOldTokensLive) {
  create(token('a'));
  create(token('b'));
  // The new hash equals that of a token being revoked. Revoked rows stay in the table, so the
  // insert still collides, and the revocations of both a and b must be undone.
  auto r = s_->RebootstrapRefreshTokens(bg, "dev1", token('a'), at(50));  // hash already taken
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "RebootstrapRefreshTokens: insert refresh token: UNIQUE constraint failed: refresh_tokens.token_hash");
  EXPECT_EQ(liveHashes("dev1"), (std::vector<std::string>{hashOf('a'), hashOf('b')}));
}

TEST_F(RefreshTokens, RevokeOneAndAllOfADevice) {
  // The fallback of -1 keeps an error from passing as a count of zero.
  EXPECT_EQ(s_->RevokeRefreshTokensForDevice(bg, "dev1", at(1)).value_or(-1), 0);
  EXPECT_TRUE(s_->RevokeRefreshToken(bg, hashOf('q'), at(1)).has_value());

  create(token('a'));
  create(token('b'));
  create(token('c'));
  create(token('x', "dev2"));
  ASSERT_TRUE(s_->RevokeRefreshToken(bg, hashOf('a'), at(2)).has_value());
  ASSERT_TRUE(s_->RevokeRefreshToken(bg, hashOf('a'), at(3)).has_value());  // already revoked: unchanged
  EXPECT_EQ(get('a').RevokedAt, at(2));

  // Only b and c are still live, so the count is 2 and a keeps its revocation time of 2 s. The
  // repeat finds nothing live and counts 0.
  EXPECT_EQ(s_->RevokeRefreshTokensForDevice(bg, "dev1", at(4)).value_or(-1), 2);
  EXPECT_EQ(s_->RevokeRefreshTokensForDevice(bg, "dev1", at(5)).value_or(-1), 0);
  EXPECT_EQ(get('a').RevokedAt, at(2));
  EXPECT_EQ(get('b').RevokedAt, at(4));
  EXPECT_EQ(liveHashes("dev2"), std::vector<std::string>{hashOf('x')});
}

TEST_F(RefreshTokens, DeleteExpiredKeepsTheExactExpiry) {
  auto live = token('a');
  live.ExpiresAt = at(100);
  auto revoked = token('b');
  revoked.ExpiresAt = at(100);
  revoked.RevokedAt = at(1);
  auto later = token('c');
  later.ExpiresAt = at(200);
  create(live);
  create(revoked);
  create(later);
  struct Case {
    base::Time now;
    std::int64_t deleted, left;
  };
  // The cases run in order on the same rows. At 100.999 s nothing goes, because the comparison is
  // in whole seconds and 100 is not before 100. At 101 s both tokens expiring at 100 s are
  // deleted, the live and the revoked one, and the last case finds nothing left to delete.
  for (const auto& c : std::vector<Case>{{at(99), 0, 3},
                                         {at(100), 0, 3},
                                         {at(100).Add(std::chrono::milliseconds(999)), 0, 3},
                                         {at(101), 2, 1},
                                         {at(101), 0, 1}}) {
    auto n = s_->DeleteExpiredRefreshTokens(bg, c.now);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.deleted);
    EXPECT_EQ(rows(), c.left);
  }
  EXPECT_EQ(get('c').ExpiresAt, at(200));
}

// Removing the device row takes its tokens with it, without any call to the token methods; the
// other device's token stays.
TEST_F(RefreshTokens, DeletingADeviceDeletesItsTokens) {
  create(token('a'));
  create(token('x', "dev2"));
  Script(*s_, "DELETE FROM devices WHERE id = 'dev1'");
  EXPECT_FALSE(s_->GetRefreshTokenByHash(bg, hashOf('a')).has_value());
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace store
