#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace base {
namespace {

const Error ErrSentinel("pkg: sentinel");

struct CodeDetail : ErrorDetail {
  std::string code;
};

Result<int> failing() { return Fail(Wrap(ErrSentinel, "inner")); }
Result<int> passes() { return 7; }

Result<int> chain(bool fail) {
  TRY_ASSIGN(v, fail ? failing() : passes());
  return v + 1;
}

Result<int> mapped() {
  TRY_ASSIGN(v, failing(), [](const Error& e) { return Wrap(e, "mapped"); });
  return v;
}

Result<void> voidChain() {
  TRY(failing());
  return {};
}

TEST(Error, WrapKeepsSentinelThroughLayers) {
  Error twice = Wrap(Wrap(ErrSentinel, "insert account"), "register");
  EXPECT_EQ(twice.Text(), "register: insert account: pkg: sentinel");
  EXPECT_TRUE(Is(twice, ErrSentinel));
  EXPECT_FALSE(Is(twice, Error("pkg: sentinel")));  // same text, other identity
}

TEST(Error, JoinedErrorsAreSearched) {
  Error j = Join({Error("a"), Wrap(ErrSentinel, "b")});
  EXPECT_EQ(j.Text(), "a\nb: pkg: sentinel");
  EXPECT_TRUE(Is(j, ErrSentinel));
}

TEST(Error, DetailFoundThroughCauses) {
  auto d = std::make_shared<CodeDetail>();
  d->code = "not_found";
  Error e = Wrap(Error::WithDetail("not_found", d), "lookup");
  ASSERT_NE(As<CodeDetail>(e), nullptr);
  EXPECT_EQ(As<CodeDetail>(e)->code, "not_found");
  EXPECT_EQ(As<CodeDetail>(Error("plain")), nullptr);
}

TEST(Error, TryMacros) {
  EXPECT_EQ(*chain(false), 8);
  auto r = chain(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSentinel));
  EXPECT_EQ(mapped().error().Text(), "mapped: inner: pkg: sentinel");
  EXPECT_TRUE(Is(voidChain().error(), ErrSentinel));
}

TEST(Context, CancelPropagatesToChildrenAndBoundsWaits) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  child_cancel();

  auto [short_ctx, c2] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(short_ctx.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(Is(*short_ctx.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace base
