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
// never checked, gives its place back. Address and account are limited
// apart, and an unknown account only by its address.
TEST(AttemptLimiter, PasswordChecksCountFailuresPerAddressAndAccount) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  auto l = std::make_shared<AttemptLimiter>([&] { return t; }, 2, 60s);
  for (int i = 0; i < 10; ++i) {
    auto ok = TakePasswordCheck(l, "192.0.2.1", "acct_a");
    ASSERT_NE(ok, nullptr) << i;  // right passwords: the place comes back
  }
  EXPECT_EQ(l->Keys(), 0u);
  for (const char* addr : {"192.0.2.1", "192.0.2.2"}) TakePasswordCheck(l, addr, "acct_a")->Failed();
  EXPECT_EQ(TakePasswordCheck(l, "192.0.2.3", "acct_a"), nullptr);  // the account: two wrong, from anywhere
  EXPECT_NE(TakePasswordCheck(l, "192.0.2.1", "acct_b"), nullptr);  // the address has room for one more
  TakePasswordCheck(l, "192.0.2.1", "")->Failed();                   // an e-mail without an account
  EXPECT_EQ(TakePasswordCheck(l, "192.0.2.1", "acct_b"), nullptr);  // the address: two wrong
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

}  // namespace
}  // namespace crypto
