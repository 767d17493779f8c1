#include "internal/crypto/attempts.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

using namespace std::chrono_literals;

// Take records on every key or on none; a refunded attempt leaves no trace.
TEST(AttemptLimiter, TakeAllOrNoneAndRefund) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  AttemptLimiter l([&] { return t; }, 2, 60s);
  ASSERT_TRUE(l.Allow("a"));
  ASSERT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Take({"b", "a"}).has_value());  // a is full: b is not charged either
  EXPECT_EQ(l.Keys(), 1u);
  auto b = l.Take({"b", "c"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(l.Keys(), 3u);
  l.Refund(*b);
  EXPECT_EQ(l.Keys(), 1u);  // keys left with nothing are dropped
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(l.Take({"b"}).has_value()) << i;
  EXPECT_FALSE(l.Allow("b"));
  // An attempt refunded after it left the window takes nothing newer.
  auto old = l.Take({"d"});
  ASSERT_TRUE(old.has_value());
  t += 61s;
  ASSERT_TRUE(l.Allow("d"));
  l.Refund(*old);
  ASSERT_TRUE(l.Allow("d"));
  EXPECT_FALSE(l.Allow("d"));  // the newer attempt still counts
}

// A password check counts only when it failed; a right password, or one
// never checked, gives its place back. An address is limited for every
// account, and an unknown account only by its address.
TEST(AttemptLimiter, PasswordChecksCountFailuresPerAddress) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  auto l = std::make_shared<AttemptLimiter>([&] { return t; }, 2, 60s);
  for (int i = 0; i < 10; ++i) {
    auto ok = TakePasswordCheck(l, "192.0.2.1", "acct_a");
    ASSERT_NE(ok, nullptr) << i;  // right passwords: the place comes back
  }
  EXPECT_EQ(l->Keys(), 0u);
  TakePasswordCheck(l, "192.0.2.1", "acct_a")->Failed();
  TakePasswordCheck(l, "192.0.2.1", "")->Failed();                   // an e-mail without an account
  EXPECT_EQ(TakePasswordCheck(l, "192.0.2.1", "acct_b"), nullptr);  // the address: two wrong
  EXPECT_EQ(TakePasswordCheck(l, "192.0.2.1", ""), nullptr);
  EXPECT_NE(TakePasswordCheck(l, "192.0.2.2", "acct_a"), nullptr);  // the account: one wrong, elsewhere
  {
    // Checks in flight hold their places until they end.
    t += 61s;
    auto first = TakePasswordCheck(l, "192.0.2.9", "acct_c");
    auto second = TakePasswordCheck(l, "192.0.2.9", "acct_c");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TakePasswordCheck(l, "192.0.2.9", "acct_c"), nullptr);
    first->Failed();
  }
  EXPECT_NE(TakePasswordCheck(l, "192.0.2.9", "acct_c"), nullptr);
}

// Wrong passwords for one account from many addresses: below the
// account-wide limit (ten times an address's) every address keeps its own
// room; at it, only the addresses that failed for the account are refused,
// so its owner still gets in from a clean one, and those addresses still
// reach other accounts.
TEST(AttemptLimiter, AccountWideLimitKeepsOutOnlyAddressesThatFailedForIt) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  auto l = std::make_shared<AttemptLimiter>([&] { return t; }, 2, 60s);
  auto addr = [](int i) { return "198.51.100." + std::to_string(i); };
  auto fail = [&](int i) {
    auto c = TakePasswordCheck(l, addr(i), "acct_a");
    ASSERT_NE(c, nullptr) << addr(i);
    c->Failed();
  };
  for (int i = 1; i < 2 * kAccountWideFactor; ++i) fail(i);  // one short of the account-wide limit
  EXPECT_NE(TakePasswordCheck(l, addr(1), "acct_a"), nullptr);  // room left everywhere
  fail(2 * kAccountWideFactor);
  struct Case {
    std::string name, from, account;
    bool let;
  };
  for (const auto& c : std::vector<Case>{
           {"an address that failed for the account", addr(1), "acct_a", false},
           {"the last one that did", addr(2 * kAccountWideFactor), "acct_a", false},
           {"a clean address (the owner's own)", "203.0.113.7", "acct_a", true},
           {"a failed address, for another account", addr(1), "acct_b", true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TakePasswordCheck(l, c.from, c.account) != nullptr, c.let);
  }
  // A check in flight from the clean address has not failed: a second one
  // beside it is let through too.
  auto inFlight = TakePasswordCheck(l, "203.0.113.7", "acct_a");
  ASSERT_NE(inFlight, nullptr);
  EXPECT_NE(TakePasswordCheck(l, "203.0.113.7", "acct_a"), nullptr);
  t += 61s;  // the window has passed: everyone is let through again
  EXPECT_NE(TakePasswordCheck(l, addr(1), "acct_a"), nullptr);
}

}  // namespace
}  // namespace crypto
