// Auth keys on a real database file: the record round trip, revocation,
// deletion and the atomic first-use claim, raced from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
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
// Drives the auth key operations through a store opened on a migrated database copy in a temporary
// directory. Each test starts with two accounts, acct1 and acct2, adds keys through create, and
// checks the result through the store's own reads. Raw SQL comes in where the record hides a
// difference, such as NULL against empty text, or where a test needs a value the store would not
// write. Times are offsets from this fixed whole second, so expected values are exact; only the
// counting test uses the real clock.
const base::Time t0 = base::Time::Unix(1'780'000'000);

// The key ids of a listing, in its order.
std::vector<std::string> ids(const base::Result<std::vector<protocol::AuthKey>>& r) {
  std::vector<std::string> out;
  EXPECT_TRUE(r.has_value());
  // A failed listing is reported above and then gives an empty list, so the error is never read as
  // a value.
  if (r) {
    for (const auto& k : *r) out.push_back(k.KeyID);
  }
  return out;
}

// Fixture with helpers to build, insert and read a key. Members are destroyed in reverse order, so
// the fixture lets go of the store in s_ before dir_ goes.
class AuthKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    // Stops the setup here, since the next statement dereferences the pointer.
    ASSERT_NE(s_, nullptr);
    // The accounts must exist before any key, because auth_keys refers to them by foreign key.
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct1', 'a@x', 'h', 't'), ('acct2', 'b@x', 'h', 't')");
  }

  // Builds a record without storing it, so a test can change fields before calling create. By
  // default it is a single-use key of acct1, without tags, that expires 24 hours after t0.
  protocol::AuthKey key(std::string id, std::string account = "acct1", bool reusable = false) {
    protocol::AuthKey k;
    k.KeyID = std::move(id);
    k.AccountID = std::move(account);
    k.Reusable = reusable;
    k.ExpiresAt = t0.Add(std::chrono::hours(24));
    k.CreatedAt = t0;
    return k;
  }
  // A failed ASSERT returns only from this helper; the calling test goes on.
  void create(const protocol::AuthKey& k) {
    // The hash text carries the key id, so reading back another key's hash would show.
    auto r = s_->CreateAuthKey(bg, k, "$2a$12$hash-of-" + k.KeyID);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // Returns a value, so it must use EXPECT, and a failed read yields an empty record for the
  // caller's checks to trip over.
  protocol::AuthKey get(const std::string& id) {
    auto r = s_->GetAuthKeyByID(bg, id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? r->Key : protocol::AuthKey{};
  }

  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(AuthKeys, CreateAndReadBack) {
  auto k = key("AAAAAAAAAAAA", "acct1", true);
  // The second tag holds a quote and markup characters, to prove that the JSON escaping survives
  // the round trip.
  k.Tags = std::vector<std::string>{"tag:web", "quote\"<&>"};
  // 90,750 ms is 90.75 seconds, which must come back as t0 plus 90.
  k.ExpiresAt = t0.Add(std::chrono::milliseconds(90'750));  // fractions are dropped
  // One nanosecond short of a full second: dropping the fraction gives t0, while rounding would
  // give t0 plus 1.
  k.CreatedAt = t0.Add(std::chrono::nanoseconds(999'999'999));
  // Use and revocation in the record are ignored on insert.
  k.UsedAt = t0;
  k.UsedByDeviceID = "dev-x";
  k.RevokedAt = t0;
  create(k);

  auto got = s_->GetAuthKeyByID(bg, "AAAAAAAAAAAA");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->SecretHash, "$2a$12$hash-of-AAAAAAAAAAAA");
  const auto& r = got->Key;
  EXPECT_EQ(r.KeyID, "AAAAAAAAAAAA");
  EXPECT_EQ(r.AccountID, "acct1");
  EXPECT_TRUE(r.Reusable);
  ASSERT_TRUE(r.Tags.has_value());
  EXPECT_EQ(*r.Tags, (std::vector<std::string>{"tag:web", "quote\"<&>"}));
  EXPECT_EQ(r.ExpiresAt, t0.Add(std::chrono::seconds(90)));
  EXPECT_EQ(r.CreatedAt, t0);
  EXPECT_FALSE(r.UsedAt.has_value());
  EXPECT_EQ(r.UsedByDeviceID, "");
  EXPECT_FALSE(r.RevokedAt.has_value());

  // Looks at the columns directly, because the record shows an empty UsedByDeviceID for NULL and
  // for empty text alike.
  auto row = Sql(*s_, "SELECT used_at IS NULL, used_by_device_id IS NULL, revoked_at IS NULL, expires_at, "
                      "created_at FROM auth_keys");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].Bool(0) && row[0].Bool(1) && row[0].Bool(2));
  EXPECT_EQ(row[0].Int(3), t0.Unix() + 90);
  EXPECT_EQ(row[0].Int(4), t0.Unix());
}

TEST_F(AuthKeys, TagsStoredAndRead) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> tags;  // written by CreateAuthKey; nullopt: use `stored`
    std::string stored;                            // text put into the column afterwards ("" keeps it)
    std::string wantColumn;
    std::optional<std::vector<std::string>> want;
  };
  // Absent and empty lists are both stored as [] and both read as an empty list. Only stored text
  // that is not an array of strings gives nullopt.
  const std::vector<Case> cases = {
      {"absent list", std::nullopt, "", "[]", std::vector<std::string>{}},
      {"empty list", std::vector<std::string>{}, "", "[]", std::vector<std::string>{}},
      {"two tags", std::vector<std::string>{"a", "b"}, "", R"(["a","b"])", std::vector<std::string>{"a", "b"}},
      {"not JSON", std::nullopt, "not json", "not json", std::nullopt},
      {"an object", std::nullopt, R"({"a":1})", R"({"a":1})", std::nullopt},
      {"mixed array", std::nullopt, R"(["a",1])", R"(["a",1])", std::nullopt},
      {"JSON null", std::nullopt, "null", "null", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is padded to eight digits, so each case gets its own id: TAGS00000000,
    // TAGS00000001 and so on.
    auto k = key(fmt::format("TAGS{:08d}", n++));
    k.Tags = c.tags;
    create(k);
    if (!c.stored.empty()) {
      // The text is pasted between single quotes, so a case's stored value must not contain one.
      Script(*s_, fmt::format("UPDATE auth_keys SET tags = '{}' WHERE key_id = '{}'", c.stored, k.KeyID));
    }
    auto col = Sql(*s_, fmt::format("SELECT tags FROM auth_keys WHERE key_id = '{}'", k.KeyID));
    ASSERT_EQ(col.size(), 1u);
    EXPECT_EQ(col[0].Text(0), c.wantColumn);
    auto got = s_->GetAuthKeyByID(bg, k.KeyID);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Key.Tags, c.want);
  }
}

TEST_F(AuthKeys, CreateFailures) {
  create(key("DUPDUPDUPDUP"));
  // The repeat comes from the other account: key ids are unique across the table, not per account.
  auto dup = s_->CreateAuthKey(bg, key("DUPDUPDUPDUP", "acct2"), "h");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate));
  // The exact text shows that this error carries no "sqlite: insert auth key" prefix, unlike the
  // one below.
  EXPECT_EQ(dup.error().Text(), "store: duplicate");

  auto orphan = s_->CreateAuthKey(bg, key("ORPHANORPHAN", "nobody"), "h");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "sqlite: insert auth key: FOREIGN KEY constraint failed");
  // Only the first key is there; neither failed insert left a row.
  EXPECT_EQ(Sql(*s_, "SELECT COUNT(*) FROM auth_keys")[0].Int(0), 1);

  auto missing = s_->GetAuthKeyByID(bg, "NOSUCHKEY000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST_F(AuthKeys, ListsNewestFirstPerAccountAndAll) {
  auto a = key("KEYA00000000");
  auto b = key("KEYB00000000");
  // The times run b (10 s), c (5 s), a (0 s), while the inserts run a, b, c. Reversed insertion
  // order would give c, b, a, so the full listing passes only if time decides first.
  b.CreatedAt = t0.Add(std::chrono::seconds(10));
  auto c = key("KEYC00000000", "acct2");
  c.CreatedAt = t0.Add(std::chrono::seconds(5));
  create(a);
  create(b);
  create(c);
  EXPECT_EQ(ids(s_->ListAuthKeysByAccount(bg, "acct1")), (std::vector<std::string>{"KEYB00000000", "KEYA00000000"}));
  EXPECT_EQ(ids(s_->ListAuthKeysByAccount(bg, "acct2")), (std::vector<std::string>{"KEYC00000000"}));
  // An account without a row is an empty list, not an error.
  EXPECT_EQ(ids(s_->ListAuthKeysByAccount(bg, "nobody")), (std::vector<std::string>{}));
  EXPECT_EQ(ids(s_->ListAllAuthKeys(bg)),
            (std::vector<std::string>{"KEYB00000000", "KEYC00000000", "KEYA00000000"}));
}

TEST_F(AuthKeys, KeysOfOneSecondListInReverseMintingOrder) {
  // Whole-second times tie; the later insert is the newer key. The ids
  // sort against the minting order so neither id nor insertion order
  // passes by chance.
  for (const auto* id : {"KEYZ00000000", "KEYD00000000", "KEYM00000000"}) create(key(id));
  // The last insert belongs to the other account, so it must lead the full listing and stay out of
  // acct1's.
  create(key("KEYQ00000000", "acct2"));
  EXPECT_EQ(ids(s_->ListAuthKeysByAccount(bg, "acct1")),
            (std::vector<std::string>{"KEYM00000000", "KEYD00000000", "KEYZ00000000"}));
  EXPECT_EQ(ids(s_->ListAllAuthKeys(bg)),
            (std::vector<std::string>{"KEYQ00000000", "KEYM00000000", "KEYD00000000", "KEYZ00000000"}));
}

TEST_F(AuthKeys, RevokeOnceAndOnlyByItsAccount) {
  create(key("REVOKE000000"));
  ASSERT_TRUE(s_->RevokeAuthKey(bg, "acct1", "REVOKE000000", t0.Add(std::chrono::seconds(1))).has_value());
  // A second revocation succeeds and keeps the first time.
  ASSERT_TRUE(s_->RevokeAuthKey(bg, "acct1", "REVOKE000000", t0.Add(std::chrono::seconds(99))).has_value());
  EXPECT_EQ(get("REVOKE000000").RevokedAt, t0.Add(std::chrono::seconds(1)));

  struct Case {
    std::string account, id;
  };
  // Another account's key and an unknown id give the same error, so a caller cannot tell from it
  // whether the id exists.
  for (const auto& c : std::vector<Case>{{"acct2", "REVOKE000000"}, {"acct1", "NOSUCHKEY000"}}) {
    SCOPED_TRACE(c.account + "/" + c.id);
    auto r = s_->RevokeAuthKey(bg, c.account, c.id, t0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
  }
  // The attempt by acct2 carried the time t0; the stored time must still be t0 plus 1.
  EXPECT_EQ(get("REVOKE000000").RevokedAt, t0.Add(std::chrono::seconds(1)));
}

TEST_F(AuthKeys, DeleteOnlyByItsAccountAndUnblocksAccountDeletion) {
  create(key("DELETE000000"));
  // The key is revoked first, to show that this state stops neither the foreign key nor the later
  // deletion.
  ASSERT_TRUE(s_->RevokeAuthKey(bg, "acct1", "DELETE000000", t0).has_value());
  // The fallback of -1 keeps a failed call apart from a call that deleted 0 rows.
  EXPECT_EQ(s_->DeleteAuthKey(bg, "acct2", "DELETE000000").value_or(-1), 0);
  EXPECT_EQ(s_->DeleteAuthKey(bg, "acct1", "NOSUCHKEY000").value_or(-1), 0);

  // The foreign key has no delete action: a revoked key still holds the account.
  auto blocked = s_->coreForTest().withConn(bg, [](Exec& db) { return db.Exec("DELETE FROM accounts WHERE id = 'acct1'"); });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Text(), "FOREIGN KEY constraint failed");

  EXPECT_EQ(s_->DeleteAuthKey(bg, "acct1", "DELETE000000").value_or(-1), 1);
  EXPECT_EQ(s_->DeleteAuthKey(bg, "acct1", "DELETE000000").value_or(-1), 0);
  // With the key gone, no auth_keys row refers to acct1, so the statement refused above can now
  // run.
  Script(*s_, "DELETE FROM accounts WHERE id = 'acct1'");
}

TEST_F(AuthKeys, MarkUsedClaimsOnlyTheFirstUse) {
  struct Case {
    std::string name;
    bool reusable = false;
    bool revoked = false;
    bool expired = false;
    std::vector<std::int64_t> claims;  // results of successive claims by dev1, dev2, ...
    std::string wantDevice;            // used_by_device_id afterwards
    bool wantUsed = false;
  };
  // A reusable key also answers 1 and then 0; what sets it apart is that no device is recorded.
  // Revoked keys refuse even the first claim and stay unused.
  const std::vector<Case> cases = {
      {"single use", false, false, false, {1, 0, 0}, "dev1", true},
      {"reusable", true, false, false, {1, 0}, "", true},
      {"revoked single use", false, true, false, {0}, "", false},
      {"revoked reusable", true, true, false, {0}, "", false},
      {"expired single use (expiry is the caller's test)", false, false, true, {1, 0}, "dev1", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = key(fmt::format("MARK{:08d}", n++), "acct1", c.reusable);
    if (c.expired) k.ExpiresAt = t0.Add(-std::chrono::hours(1));
    create(k);
    if (c.revoked) {
      ASSERT_TRUE(s_->RevokeAuthKey(bg, "acct1", k.KeyID, t0).has_value());
    }
    for (std::size_t i = 0; i < c.claims.size(); ++i) {
      // Claim number i + 1 comes from its own device at its own second, so the stored device and
      // time reveal which claim wrote them.
      auto r = s_->MarkAuthKeyUsed(bg, k.KeyID, fmt::format("dev{}", i + 1), t0.Add(std::chrono::seconds(i + 1)));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.claims[i]) << "claim " << i + 1;
    }
    auto got = get(k.KeyID);
    EXPECT_EQ(got.UsedByDeviceID, c.wantDevice);
    EXPECT_EQ(got.UsedAt.has_value(), c.wantUsed);
    if (c.wantUsed) {
      // The first claim was made at t0 plus 1; a later one that overwrote it would leave 2 or 3.
      EXPECT_EQ(got.UsedAt, t0.Add(std::chrono::seconds(1)));  // the first use stays
    }
  }
  // An unknown id is 0 rows, not an error.
  EXPECT_EQ(s_->MarkAuthKeyUsed(bg, "NOSUCHKEY000", "dev1", t0).value_or(-1), 0);
}

TEST_F(AuthKeys, ConcurrentClaimsOnASingleUseKeyHaveOneWinner) {
  constexpr int kKeys = 20, kThreads = 8;
  for (int i = 0; i < kKeys; ++i) create(key(fmt::format("RACE{:08d}", i)));
  // Half the claimants go through a second connection to the same file, so
  // the guarantee must come from the statement, not from the store's lock.
  auto second = Open(dir_.File("coord.db"), false);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  std::shared_ptr<sqliteStore> stores[] = {s_, *second};
  for (int i = 0; i < kKeys; ++i) {
    const std::string id = fmt::format("RACE{:08d}", i);
    // Holds the threads in a spin until all have been started, so that their claims overlap as
    // much as possible.
    std::atomic<bool> go{false};
    std::atomic<int> wins{0}, failures{0};
    // Sized up front, with one slot per thread: each thread writes only its own element, so no
    // lock is needed.
    std::vector<std::string> winners(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop variable is copied because it changes while threads start. The rest is captured
      // by reference, which holds because every thread is joined before these locals go.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // Even threads use the fixture's store, odd ones the second.
        auto r = stores[t % 2]->MarkAuthKeyUsed(bg, id, fmt::format("dev{}", t), t0);
        if (!r) {
          // Losing a claim is a plain 0; an error, or any count besides 0 and 1, is a failure.
          failures.fetch_add(1);
        } else if (*r == 1) {
          wins.fetch_add(1);
          winners[t] = fmt::format("dev{}", t);
        } else if (*r != 0) {
          failures.fetch_add(1);
        }
      });
    }
    go.store(true);
    // Joined before any check, since a failing ASSERT returns and would destroy threads that are
    // still joinable.
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(wins.load(), 1) << id;
    std::string winner;
    // Just one slot is filled by now, so joining them all yields the winner's name.
    for (const auto& w : winners) winner += w;
    EXPECT_EQ(get(id).UsedByDeviceID, winner);
  }
  EXPECT_TRUE((*second)->Close().has_value());
}

TEST_F(AuthKeys, CountsByStatusFollowClaimsAndRevocations) {
  // CountAuthKeys is given no time, so the keys are placed an hour either side of the real clock,
  // far enough that a slow run changes nothing.
  const auto now = base::Time::Now();
  auto mk = [&](std::string id, bool reusable, base::Duration expiresIn) {
    auto k = key(std::move(id), "acct1", reusable);
    k.CreatedAt = now;
    k.ExpiresAt = now.Add(expiresIn);
    create(k);
  };
  mk("CNTFRESH0000", false, std::chrono::hours(1));
  mk("CNTUSED00000", false, std::chrono::hours(1));
  mk("CNTREUSE0000", true, std::chrono::hours(1));
  mk("CNTOLDUSED00", false, -std::chrono::hours(1));
  mk("CNTREVOKED00", false, std::chrono::hours(1));
  ASSERT_EQ(s_->MarkAuthKeyUsed(bg, "CNTUSED00000", "d", now).value_or(-1), 1);
  ASSERT_EQ(s_->MarkAuthKeyUsed(bg, "CNTREUSE0000", "d", now).value_or(-1), 1);
  // The claim succeeds although the key expired an hour ago, because the claim does not test
  // expiry.
  ASSERT_EQ(s_->MarkAuthKeyUsed(bg, "CNTOLDUSED00", "d", now).value_or(-1), 1);
  ASSERT_TRUE(s_->RevokeAuthKey(bg, "acct1", "CNTREVOKED00", now).has_value());
  struct Case {
    std::string status;
    std::int64_t want;
  };
  // The counts add up to 6 for five keys, so the statuses overlap and their sum is not the number
  // of keys.
  for (const auto& c : std::vector<Case>{{"active", 2}, {"expired", 1}, {"used", 2}, {"revoked", 1}}) {
    SCOPED_TRACE(c.status);
    auto n = s_->CountAuthKeys(bg, c.status);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.want);
  }
}

}  // namespace
}  // namespace store
