#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// Which contexts of a chain background → a → b → c one cancel function
// ends, the chain's other contexts and functions dropped or kept.
TEST(Context, CancelReachesEveryDescendantAndNoAncestor) {
  struct Case {
    std::string name;
    int cancel;         // 0 = a, 1 = b, 2 = c
    bool drop_between;  // the contexts between a and c dropped before the cancel
    std::array<bool, 3> cancelled;
  };
  for (const auto& c : std::vector<Case>{{"a", 0, false, {true, true, true}},
                                         {"a, b dropped", 0, true, {true, true, true}},
                                         {"b", 1, false, {false, true, true}},
                                         {"c", 2, false, {false, false, true}},
                                         {"c, b dropped", 2, true, {false, false, true}}}) {
    SCOPED_TRACE(c.name);
    auto [a, cancel_a] = Context::WithCancel(Context::Background());
    std::optional<Context> b;
    std::function<void()> cancel_b;
    std::tie(b, cancel_b) = Context::WithCancel(a);
    auto [cc, cancel_c] = Context::WithDeadline(*b, Context::Clock::now() + std::chrono::hours(1));
    std::optional<Context> seen_b;
    if (!c.drop_between) seen_b = *b;
    b.reset();
    std::array<std::function<void()>*, 3> cancels{&cancel_a, &cancel_b, &cancel_c};
    (*cancels[c.cancel])();
    EXPECT_EQ(a.Cancelled(), c.cancelled[0]);
    if (seen_b) {
      EXPECT_EQ(seen_b->Cancelled(), c.cancelled[1]);
    }
    EXPECT_EQ(cc.Cancelled(), c.cancelled[2]);
    EXPECT_FALSE(cc.DeadlinePassed());
  }
  // A child of a parent already cancelled is cancelled from the start; a
  // child of the background only by its own function.
  auto [gone, cancel_gone] = Context::WithCancel(Context::Background());
  cancel_gone();
  auto [late, cancel_late] = Context::WithCancel(gone);
  EXPECT_TRUE(late.Cancelled());
  auto [own, cancel_own] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(own.Cancelled());
  cancel_own();
  cancel_own();
  EXPECT_TRUE(own.Cancelled());
  EXPECT_FALSE(Context::Background().Cancelled());
}

// CancelUnheard ends a context on the calling thread only when nothing
// listens for it; a listener that is gone no longer counts, a token
// handed out always does.
TEST(Context, CancelUnheardOnlyWhenNothingListens) {
  struct Case {
    std::string name;
    std::function<std::function<void()>(const Context&)> listen;  // returns what drops the listener
    bool held;                                                     // it listens until dropped
    bool unheard;                                                  // CancelUnheard ends it after
  };
  struct noop {
    void operator()() const noexcept {}
  };
  std::mutex mu;
  std::condition_variable_any cv;
  for (const auto& c : std::vector<Case>{
           {"nothing", [](const Context&) { return [] {}; }, false, true},
           {"a hook, dropped",
            [](const Context& ctx) {
              auto h = std::make_shared<std::optional<Context::Hook<noop>>>();
              h->emplace(ctx, noop{});
              return [h] { h->reset(); };
            },
            true, true},
           {"a child, dropped",
            [](const Context& ctx) {
              auto kid = std::make_shared<std::optional<Context>>(Context::WithCancel(ctx).first);
              return [kid] { kid->reset(); };
            },
            true, true},
           {"a token handed out", [](const Context& ctx) { (void)ctx.StopToken(); return [] {}; }, true, false},
           {"a wait that has ended",
            [&](const Context& ctx) {
              std::unique_lock lock(mu);
              auto [short_ctx, stop] = Context::WithTimeout(ctx, std::chrono::milliseconds(1));
              (void)short_ctx.Wait(cv, lock, [] { return false; });
              stop();
              (void)ctx.Sleep(std::chrono::milliseconds(1));
              return [] {};
            },
            false, true},
       }) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto drop = c.listen(ctx);
    if (c.held) {
      EXPECT_FALSE(ctx.CancelUnheard());
      EXPECT_FALSE(ctx.Cancelled());
    }
    drop();
    EXPECT_EQ(ctx.CancelUnheard(), c.unheard);
    EXPECT_EQ(ctx.Cancelled(), c.unheard);
    cancel();
    EXPECT_TRUE(ctx.Cancelled());
  }
}

TEST(Context, HookRunsOnceOnTheCancellingThreadOrAtOnce) {
  std::thread::id ranOn;
  int runs = 0;
  auto note = [&] {
    ranOn = std::this_thread::get_id();
    ++runs;
  };
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Context::Hook hook(ctx, note);
    std::thread([c = cancel] { c(); }).join();
    EXPECT_EQ(runs, 1);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    cancel();
    EXPECT_EQ(runs, 1);
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::optional<Context::Hook<decltype(note)>> dropped;
    dropped.emplace(ctx, note);
    dropped.reset();
    EXPECT_TRUE(ctx.CancelUnheard());
    EXPECT_EQ(runs, 1);  // a dropped hook never runs
    Context::Hook late(ctx, note);
    EXPECT_EQ(runs, 2);  // made on a cancelled context: at once, here
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
  // The background is never cancelled, by CancelUnheard neither.
  EXPECT_TRUE(Context::Background().CancelUnheard());
  EXPECT_FALSE(Context::Background().Cancelled());
  Context::Hook never(Context::Background(), note);
  EXPECT_EQ(runs, 2);
}

// A hook made while another thread cancels by CancelUnheard: either the
// cancel sees the hook and leaves the context alone, or the hook runs at
// once on the thread that made it; never on the cancelling thread.
TEST(Context, AHookMadeDuringCancelUnheardNeverRunsOnTheCancellingThread) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> go{false};
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    std::thread::id maker;
    std::optional<Context::Hook<std::function<void()>>> hook;
    std::thread t([&, c = ctx] {
      maker = std::this_thread::get_id();
      while (!go.load()) {
      }
      hook.emplace(c, std::function<void()>([&] {
                     ranOn = std::this_thread::get_id();
                     runs.fetch_add(1);
                   }));
    });
    go.store(true);
    const bool unheard = ctx.CancelUnheard();
    t.join();
    if (unheard) {
      ASSERT_EQ(runs.load(), 1) << "iteration " << i;
      ASSERT_EQ(ranOn, maker) << "iteration " << i;
    } else {
      ASSERT_EQ(runs.load(), 0) << "iteration " << i;
      cancel();
      ASSERT_EQ(runs.load(), 1) << "iteration " << i;
    }
    hook.reset();
  }
}

}  // namespace
}  // namespace base
