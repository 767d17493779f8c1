/*
 * Tests the pool's two limits, on queued jobs and on waiting callers, and its hash and verify
 * calls. A HeldJob keeps the single pool thread busy until release is set, which lets a test fill
 * the queue without relying on timing. The order matters: wait for started before counting queue
 * places, and set release before the pool ends, because its destructor waits for accepted jobs.
 */
#include "internal/crypto/passwordpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "internal/base/testheld.h"
#include "internal/crypto/password.h"

namespace crypto {
namespace {

using base::testing::HeldJob;

TEST(PasswordPool, RefusesPastItsQueueAndRunsEveryAcceptedJob) {
  std::atomic<int> ran{0};
  // Declared before the pool, so it outlives the job that the pool's destructor waits for.
  HeldJob h;
  {
    PasswordPool pool({.Threads = 1, .Queue = 2, .Blocking = 1});
    ASSERT_TRUE(pool.Post(h.job()));
    // Until the held job is running it may still fill one of the two queue places, and a post
    // below could be refused too early.
    h.started.wait();
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    // Adding 100 would make a job that ran despite its refusal stand out in the final count of 2.
    EXPECT_FALSE(pool.Post([&] { ran += 100; })) << "queue of 2 is full";
    // A blocking caller is refused as well rather than queued.
    auto r = pool.Run<int>([] { return 1; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrPasswordPoolBusy));
    h.release.set_value();
  }  // the destructor runs what was accepted
  EXPECT_EQ(ran.load(), 2);
}

TEST(PasswordPool, BoundsTheCallersThatWait) {
  HeldJob h;
  PasswordPool pool({.Threads = 1, .Queue = 8, .Blocking = 1});
  // Written on the waiter thread and read here only after join, so it needs no lock.
  std::optional<base::Result<int>> first;
  std::thread waiter([&] {
    first = pool.Run<int>([&] {
      h.job()();
      return 7;
    });
  });
  h.started.wait();  // the waiter is inside Run, its work on the pool thread
  // The queue of 8 is empty at this point, so the refusal can only come from the limit of one
  // waiting caller.
  auto second = pool.Run<int>([] { return 8; });
  ASSERT_FALSE(second) << "one waiting caller is the bound";
  EXPECT_TRUE(base::Is(second.error(), ErrPasswordPoolBusy));
  EXPECT_TRUE(pool.Post([] {})) << "posting does not wait, so the queue still takes it";
  h.release.set_value();
  waiter.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 7);
  // Succeeds only if the first Run gave its place back on return.
  auto third = pool.Run<int>([] { return 9; });
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 9);
}

TEST(PasswordPool, HashesAndVerifiesLikeTheDirectCalls) {
  HeldJob h;
  PasswordPool pool({.Threads = 1, .Queue = 1, .Blocking = 1});
  auto hash = pool.Hash("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(hash->starts_with("$2a$12$"));
  auto good = pool.Verify(*hash, "correct horse battery");
  auto bad = pool.Verify(*hash, "correct horse batterY");
  ASSERT_TRUE(good && bad);
  EXPECT_TRUE(*good);
  EXPECT_FALSE(*bad);
  // Refusals for the length need no bcrypt and no queue slot.
  ASSERT_TRUE(pool.Post(h.job()));
  h.started.wait();
  ASSERT_TRUE(pool.Post([] {}));  // the queue's one slot
  // The thread and the queue are both taken, so getting the length error shows that Hash answered
  // without the pool.
  auto shortPw = pool.Hash("eleven-byte");
  ASSERT_FALSE(shortPw);
  EXPECT_TRUE(base::Is(shortPw.error(), ErrPasswordTooShort));
  auto longPw = pool.Hash(std::string(73, 'p'));
  ASSERT_FALSE(longPw);
  EXPECT_FALSE(base::Is(longPw.error(), ErrPasswordPoolBusy)) << longPw.error().Text();
  // Twelve bytes pass the length check, so this call does reach the full queue.
  auto busy = pool.Hash("twelve-bytes");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrPasswordPoolBusy));
  h.release.set_value();
}

}  // namespace
}  // namespace crypto
