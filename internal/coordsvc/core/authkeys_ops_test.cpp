#include <gtest/gtest.h>

#include <algorithm>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/crypto/authkey.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::AccountsFixture;

class AuthKeysOps : public AccountsFixture {
 protected:
  // A generator without bcrypt: ids from the list in turn.
  void fakeIDs(std::vector<std::string> ids) {
    // Starts the new list at its first id and lets a test count the generator calls made since
    // this point.
    gen_calls_ = 0;
    svc_->AuthKeys.setGeneratorForTest([this, ids]() -> base::Result<crypto::GeneratedAuthKey> {
      // Past the end of the list the last id repeats, so a single taken id collides on every
      // attempt. The list must hold at least one id, as size() - 1 would wrap around on an empty
      // one.
      const std::string& id = ids[std::min<std::size_t>(gen_calls_++, ids.size() - 1)];
      return crypto::GeneratedAuthKey{.FullKey = "vpnkey-" + id + "-secret", .KeyID = id, .Hash = "hash-" + id};
    });
  }
  // Goes through Create, so the row is what the service would write. A negative ttl yields a key
  // that has already expired. The generator is left returning this id, so a later Create needs its
  // own fakeIDs call.
  std::string key(const std::string& id, const std::string& account, bool reusable = false,
                  base::Duration ttl = 1h) {
    fakeIDs({id});
    auto r = svc_->AuthKeys.Create(bg_, {}, {.AccountID = account, .Reusable = reusable, .Tags = {}, .ExpiresIn = ttl});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return id;
  }
  // A missing key fails the test but returns an empty key, so the remaining checks still run.
  protocol::AuthKey stored(const std::string& id) {
    auto k = st_->GetAuthKeyByID(bg_, id);
    EXPECT_TRUE(k.has_value());
    return k ? k->Key : protocol::AuthKey{};
  }
  std::size_t gen_calls_ = 0;
};

// Each way of becoming terminal is tried by itself, next to the nearest case that must stay valid:
// expiry exactly at now against one nanosecond earlier, and a used single-use key against a used
// reusable one.
TEST(AuthKeyTerminal, States) {
  const base::Time now = base::Time::Unix(1'790'000'000);
  struct Case {
    std::string name;
    bool reusable;
    base::Time expires;
    bool used, revoked;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"fresh", false, now.Add(1h), false, false, false},
           {"expiring exactly now", false, now, false, false, false},
           {"one nanosecond past", false, now.Add(-1ns), false, false, true},
           {"revoked", true, now.Add(1h), false, true, true},
           {"used single-use", false, now.Add(1h), true, false, true},
           {"used reusable", true, now.Add(1h), true, false, false},
       }) {
    protocol::AuthKey k;
    k.Reusable = c.reusable;
    k.ExpiresAt = c.expires;
    if (c.used) k.UsedAt = now;
    if (c.revoked) k.RevokedAt = now;
    EXPECT_EQ(IsAuthKeyTerminal(now, k), c.want) << c.name;
  }
}

// No generator is set here, so Create falls back to crypto::GenerateAuthKey.
TEST_F(AuthKeysOps, CreateWithTheRealGenerator) {
  auto r = svc_->AuthKeys.Create(bg_, {}, {.AccountID = member_, .Reusable = true,
                                           .Tags = std::vector<std::string>{"tag:a"}, .ExpiresIn = 3600s});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto parsed = crypto::ParseAuthKey(r->FullKey);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->KeyID, r->Key.KeyID);
  EXPECT_EQ(r->Key.ExpiresAt, now_.Add(3600s));
  EXPECT_EQ(r->Key.CreatedAt, now_);
  auto s = st_->GetAuthKeyByID(bg_, r->Key.KeyID);
  ASSERT_TRUE(s.has_value());
  // Ties the two halves together: the secret inside the text handed to the caller must match the
  // hash that was stored.
  EXPECT_TRUE(crypto::VerifyAuthKeySecret(s->SecretHash, parsed->Secret));
  EXPECT_EQ(s->Key.AccountID, member_);
  EXPECT_TRUE(s->Key.Reusable);
  // Creating a key wakes no long-poll waiter.
  EXPECT_TRUE(bumper_->keys.empty());
}

TEST_F(AuthKeysOps, CreateRetriesTakenIDs) {
  // Puts the id in the store, so the collisions below come from its own duplicate check.
  key("taken000000a", member_);
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::size_t calls;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"two taken, then free", {"taken000000a", "taken000000a", "free0000000b"}, 3, ""},
           {"taken five times", {"taken000000a"}, 5, "could not allocate unique key id after retries"},
       }) {
    SCOPED_TRACE(c.name);
    // In the first case the calls yield taken, taken, free, so the third succeeds. In the second
    // the only id repeats until all five attempts are spent.
    fakeIDs(c.ids);
    auto r = svc_->AuthKeys.Create(bg_, {}, {.AccountID = member_, .Reusable = false, .Tags = {}, .ExpiresIn = 1h});
    EXPECT_EQ(gen_calls_, c.calls);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->Key.KeyID, c.ids.back());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(CodeOf(r.error()), "internal");
      EXPECT_EQ(msg(r.error()), c.err);
    }
  }
  svc_->AuthKeys.setGeneratorForTest([]() -> base::Result<crypto::GeneratedAuthKey> { return base::Fail(std::string("no entropy")); });
  auto r = svc_->AuthKeys.Create(bg_, {}, {.AccountID = member_, .Reusable = false, .Tags = {}, .ExpiresIn = 1h});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(msg(r.error()), "key generation failed");
  // The failing generator is still installed, so getting standby_read_only rather than the
  // generation error shows that writability is tested first.
  writable_ = false;
  r = svc_->AuthKeys.Create(bg_, {}, {.AccountID = member_, .Reusable = false, .Tags = {}, .ExpiresIn = 1h});
  EXPECT_EQ(CodeOf(r.error()), "standby_read_only");
}

TEST_F(AuthKeysOps, RevokeWithAndWithoutCascade) {
  const std::string k = key("cascade0000k", member_, true);
  for (auto [id, vip] : {std::pair{"dev-1", "100.64.0.11"}, {"dev-2", "100.64.0.12"}}) {
    device(id, vip, member_);
    // This link is what the cascade follows; dev-3 belongs to the same account but has no link, so
    // it must survive.
    ASSERT_TRUE(st_->SetDeviceEnrolledByKey(bg_, id, k).has_value());
  }
  device("dev-3", "100.64.0.13", member_);  // enrolled otherwise
  // Both a device that will be revoked and one that will stay host a relay, so stopping every
  // relay of the account would be noticed.
  lookups_.hosts = {{"dev-1", "relay-1"}, {"dev-3", "relay-3"}};
  lookups_.hostAccounts = {{"dev-1", member_}, {"dev-3", member_}};

  // Without the cascade only the key is revoked.
  auto r = svc_->AuthKeys.Revoke(bg_, {}, member_, k, false, "");
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Devices, 0);
  EXPECT_TRUE(stored(k).RevokedAt.has_value());
  EXPECT_TRUE(st_->GetDevice(bg_, "dev-1").has_value());
  // Without the cascade, Revoke returns before any follow-up, so the gateway is not marked.
  EXPECT_EQ(dirtier_->marks, 0);

  // Revoking again with the cascade revokes the devices the key enrolled.
  r = svc_->AuthKeys.Revoke(bg_, {}, member_, k, true, "");
  // The key was already revoked by the first call, so a cascade can still be asked for afterwards.
  ASSERT_FALSE(r.Err.has_value()) << r.Err->Text();
  EXPECT_EQ(r.Devices, 2);
  EXPECT_FALSE(st_->GetDevice(bg_, "dev-1").has_value());
  EXPECT_FALSE(st_->GetDevice(bg_, "dev-2").has_value());
  EXPECT_TRUE(st_->GetDevice(bg_, "dev-3").has_value());
  EXPECT_EQ(dirtier_->marks, 1);
  EXPECT_EQ(bumper_->keys, (std::vector<std::string>{member_, std::string(topology::MgmtHubWakeKey)}));
  // Only the relay of a device the cascade revoked stops.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"stop relay-1", "accounts " + member_}));

  // A cascade that finds nothing still marks the gateway, wakes nobody.
  bumper_->keys.clear();
  r = svc_->AuthKeys.Revoke(bg_, {}, member_, k, true, "");
  // Both enrolled devices went in the previous call, leaving none to count.
  EXPECT_EQ(r.Devices, 0);
  EXPECT_FALSE(r.Err.has_value());
  EXPECT_EQ(dirtier_->marks, 2);
  EXPECT_TRUE(bumper_->keys.empty());
}

TEST_F(AuthKeysOps, CascadeFollowUpFailuresKeepTheRevocation) {
  const std::string k = key("cascade0000f", member_);
  device("dev-f", "100.64.0.21", member_);
  ASSERT_TRUE(st_->SetDeviceEnrolledByKey(bg_, "dev-f", k).has_value());
  // Makes the relay-host look-up fail, a step that runs after the key is revoked but before its
  // devices are.
  lookups_.hostsErr = base::Error("relay hosts unreadable");
  auto r = svc_->AuthKeys.Revoke(bg_, {}, member_, k, true, "");
  // The count and the error come back together: the device was revoked although the look-up
  // failed.
  EXPECT_EQ(r.Devices, 1);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(IsSideEffect(*r.Err));
  EXPECT_EQ(r.Err->Text(), "revoke auth key: side effects after commit: relay hosts unreadable");
  EXPECT_TRUE(stored(k).RevokedAt.has_value());
  EXPECT_FALSE(st_->GetDevice(bg_, "dev-f").has_value());
}

// Refusals must carry the right code and message and leave the keys as they were. A key of another
// account is reported exactly like one that does not exist.
TEST_F(AuthKeysOps, RevokeAndDeleteRefusals) {
  const std::string mine = key("mine0000000k", member_);
  const std::string theirs = key("theirs00000k", admin_);
  struct Case {
    std::string name;
    std::string key;
    bool del;
    std::string code;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{
           {"revoke another account's key", theirs, false, "not_found", "no such auth key"},
           {"revoke an unknown key", "nope", false, "not_found", "no such auth key"},
           {"delete another account's key", theirs, true, "not_found", "no such auth key"},
           {"delete an unknown key", "nope", true, "not_found", "no such auth key"},
           {"delete an active key", mine, true, "bad_request", "auth key is still valid; revoke it first"},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err;
    if (c.del) {
      auto r = svc_->AuthKeys.Delete(bg_, {}, member_, c.key);
      if (!r) err = r.error();
    } else {
      // Cascade is on, yet a key that is not found returns before any device is touched.
      err = svc_->AuthKeys.Revoke(bg_, {}, member_, c.key, true, "").Err;
    }
    EXPECT_EQ(code(err), c.code);
    EXPECT_EQ(msg(err), c.msg);
  }
  EXPECT_FALSE(stored(theirs).RevokedAt.has_value());
  EXPECT_FALSE(stored(mine).RevokedAt.has_value());
  // Revoked, the key can go.
  ASSERT_FALSE(svc_->AuthKeys.Revoke(bg_, {}, member_, mine, false, "").Err.has_value());
  // The same key was refused in the table above; revoking it is what makes it terminal and lets
  // Delete accept it.
  ASSERT_TRUE(svc_->AuthKeys.Delete(bg_, {}, member_, mine).has_value());
  EXPECT_FALSE(st_->GetAuthKeyByID(bg_, mine).has_value());
}

TEST_F(AuthKeysOps, ClearInvalid) {
  const std::string live = key("live000000aa", member_);
  // With a ttl of -1s, ExpiresAt falls one second before the fixture's time, so the key is
  // terminal from the start.
  const std::string expired = key("expired0000a", member_, false, -1s);
  const std::string revoked = key("revoked0000a", member_);
  const std::string otherExpired = key("expired0000b", admin_, false, -1s);
  ASSERT_FALSE(svc_->AuthKeys.Revoke(bg_, {}, member_, revoked, false, "").Err.has_value());

  auto r = svc_->AuthKeys.ClearInvalid(bg_, {}, member_, false);
  ASSERT_FALSE(r.Err.has_value());
  auto got = r.Deleted;
  // Sorted so that the check does not depend on the order in which the store lists keys.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{expired, revoked}));
  // A run limited to one account leaves another account's expired key alone.
  EXPECT_TRUE(st_->GetAuthKeyByID(bg_, otherExpired).has_value());

  r = svc_->AuthKeys.ClearInvalid(bg_, {}, member_, true);
  // The first run already removed the member's two terminal keys, so only the other account's is
  // left to delete.
  EXPECT_EQ(r.Deleted, std::vector<std::string>{otherExpired});
  EXPECT_TRUE(st_->GetAuthKeyByID(bg_, live).has_value());
  // Only the live key remains, so a repeated run deletes nothing.
  r = svc_->AuthKeys.ClearInvalid(bg_, {}, member_, true);
  EXPECT_TRUE(r.Deleted.empty());
}

}  // namespace
}  // namespace coordsvc
