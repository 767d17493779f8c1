#include "internal/coordsvc/core/authkey_secrets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace coordsvc {
namespace {

// Stands in for bcrypt: a hash "h:<secret>" matches that secret; every
// call is counted.
struct countingVerifier {
  int calls = 0;
  authKeySecrets::Verifier fn() {
    return [this](std::string_view hash, std::string_view secret) -> base::Result<bool> {
      ++calls;
      if (hash == "busy") return base::Fail(base::Error("busy"));
      return hash == "h:" + std::string(secret);
    };
  }
};

TEST(AuthKeySecrets, RemembersOnlyVerifiedSecrets) {
  countingVerifier v;
  authKeySecrets cache(v.fn());
  struct Step {
    std::string name, keyID, hash, secret;
    bool want;
    int callsAfter;  // verifier calls so far
  };
  for (const auto& s : std::vector<Step>{
           // A wrong secret before anything is remembered: bcrypt says no
           // and nothing is kept.
           {"wrong first", "k1", "h:right", "wrong", false, 1},
           {"right first", "k1", "h:right", "right", true, 2},
           {"right again, from memory", "k1", "h:right", "right", true, 2},
           // A wrong secret against a remembered key still goes to
           // bcrypt (no faster refusal), and leaves the entry in place.
           {"wrong after", "k1", "h:right", "wrong", false, 3},
           {"right still remembered", "k1", "h:right", "right", true, 3},
           // The same secret under another key id is a different entry.
           {"other key", "k2", "h:right", "right", true, 4},
           // A key whose stored hash changed is verified afresh.
           {"hash changed, old secret", "k1", "h:new", "right", false, 5},
           {"hash changed, new secret", "k1", "h:new", "new", true, 6},
           {"new secret remembered", "k1", "h:new", "new", true, 6},
           {"old hash no longer remembered", "k1", "h:right", "right", true, 7},
       }) {
    EXPECT_EQ(cache.Verify(s.keyID, s.hash, s.secret).value_or(!s.want), s.want) << s.name;
    EXPECT_EQ(v.calls, s.callsAfter) << s.name;
  }
}

TEST(AuthKeySecrets, BoundedLeastRecentlyUsedFirst) {
  countingVerifier v;
  authKeySecrets cache(v.fn(), 2);
  auto ok = [&](std::string id, std::string secret) { return cache.Verify(id, "h:" + secret, secret).value_or(false); };
  ASSERT_TRUE(ok("a", "sa"));
  ASSERT_TRUE(ok("b", "sb"));
  ASSERT_TRUE(ok("a", "sa"));  // a is now the more recent
  ASSERT_EQ(v.calls, 2);
  ASSERT_TRUE(ok("c", "sc"));  // makes room by dropping b
  ASSERT_EQ(v.calls, 3);
  EXPECT_TRUE(ok("a", "sa"));
  EXPECT_TRUE(ok("c", "sc"));
  EXPECT_EQ(v.calls, 3);
  EXPECT_TRUE(ok("b", "sb"));
  EXPECT_EQ(v.calls, 4);
  // Wrong secrets, and checks that could not be made, add nothing and
  // evict nothing.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(cache.Verify("x" + std::to_string(i), "h:sx", "guess").value());
  EXPECT_FALSE(cache.Verify("y", "busy", "sy").has_value());
  EXPECT_EQ(v.calls, 15);
  EXPECT_TRUE(ok("b", "sb"));
  EXPECT_TRUE(ok("c", "sc"));
  EXPECT_EQ(v.calls, 15);
}

// A fleet presenting one secret at once runs bcrypt once; every caller gets
// its answer.
TEST(AuthKeySecrets, ConcurrentFirstPresentationsShareOneRun) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  authKeySecrets cache([&](std::string_view hash, std::string_view secret) -> base::Result<bool> {
    ++calls;
    while (!release.load()) std::this_thread::yield();
    return hash == "h:" + std::string(secret);
  });
  constexpr int kN = 8;
  std::atomic<int> started{0}, accepted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&] {
      ++started;
      if (cache.Verify("k", "h:s", "s").value_or(false)) ++accepted;
    });
  }
  while (started.load() < kN || calls.load() == 0) std::this_thread::yield();
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(accepted.load(), kN);
}

}  // namespace
}  // namespace coordsvc
