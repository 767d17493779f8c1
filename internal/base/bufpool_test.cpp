#include "internal/base/bufpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

std::string filled(std::size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s.assign(100, 'x');
  return s;
}

TEST(BufferPool, HandsBackAKeptBufferEmptiedAndBigEnough) {
  BufferPool pool;
  std::string small = filled(200 << 10);
  std::string big = filled(1 << 20);
  const char* small_at = small.data();
  const char* big_at = big.data();
  const std::size_t both = small.capacity() + big.capacity();
  pool.Give(std::move(big));
  pool.Give(std::move(small));
  EXPECT_EQ(pool.KeptBytes(), both);

  // The smallest that fits, with nothing of what it held before.
  std::string a = pool.Take(150 << 10);
  EXPECT_EQ(a.data(), small_at);
  EXPECT_TRUE(a.empty());
  EXPECT_GE(a.capacity(), 150u << 10);
  // Too big for what is left: a new buffer; the kept one stays.
  std::string b = pool.Take(2 << 20);
  EXPECT_NE(b.data(), big_at);
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), 2u << 20);
  std::string c = pool.Take(10);
  EXPECT_EQ(c.data(), big_at);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(pool.KeptBytes(), 0u);
  // Empty: a new buffer of the size asked.
  EXPECT_GE(pool.Take(300 << 10).capacity(), 300u << 10);
}

TEST(BufferPool, TakesTheBufferGivenBackLastThatIsCloseInSize) {
  // Answers of one account are about the same size: the one given back
  // last is the one still in the caches; one far larger waits for a large
  // answer while a close one fits.
  BufferPool pool;
  std::string first = filled(400 << 10), second = filled(400 << 10), large = filled(2 << 20);
  const char* second_at = second.data();
  const char* large_at = large.data();
  pool.Give(std::move(first));
  pool.Give(std::move(second));
  pool.Give(std::move(large));
  EXPECT_EQ(pool.Take(390 << 10).data(), second_at);
  EXPECT_EQ(pool.Take(1 << 20).data(), large_at);
}

// A buffer the pool makes is at most a quarter larger than asked and,
// given back, serves the next answer of about its size, whatever the
// size: the answers of a steady fleet (tens of kilobytes) and of a large
// account alike. One of a smaller size waits while a close one is kept.
TEST(BufferPool, AMadeBufferServesTheNextAnswerOfItsSize) {
  for (std::size_t n : {std::size_t{1000}, BufferPool::kMinKept - 1, BufferPool::kMinKept, BufferPool::kMinKept + 1,
                        std::size_t{20000}, std::size_t{41000}, std::size_t{300000}, BufferPool::kMaxKept - 1,
                        BufferPool::kMaxKept}) {
    BufferPool pool;
    std::string s = pool.Take(n);
    ASSERT_GE(s.capacity(), n) << n;
    EXPECT_LE(s.capacity(), std::max(n + n / 4, std::size_t{15})) << n;
    s.assign(n, 'x');
    const char* at = s.data();
    const std::size_t capacity = s.capacity();
    pool.Give(std::move(s));
    if (capacity < BufferPool::kMinKept) {
      EXPECT_EQ(pool.KeptBytes(), 0u) << n;
      continue;
    }
    // A somewhat smaller answer and the largest it fits both get it back.
    for (std::size_t again : {n - n / 8, capacity}) {
      std::string t = pool.Take(again);
      EXPECT_EQ(t.data(), at) << n << " then " << again;
      EXPECT_TRUE(t.empty());
      pool.Give(std::move(t));
    }
    EXPECT_NE(pool.Take(capacity + 1).data(), at) << n;
  }

  BufferPool pool;
  std::string small = pool.Take(30000), large = pool.Take(1 << 20);
  const char* small_at = small.data();
  const char* large_at = large.data();
  pool.Give(std::move(large));
  pool.Give(std::move(small));
  std::string a = pool.Take(31000), b = pool.Take(31000);
  EXPECT_EQ(a.data(), small_at);
  EXPECT_EQ(b.data(), large_at);  // nothing closer left: the smallest that fits
}

TEST(BufferPool, KeepsOnlyMidSizedBuffersUpToItsBound) {
  struct Case {
    std::size_t capacity;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{BufferPool::kMinKept - 1, false},
                                         {BufferPool::kMinKept, true},
                                         {BufferPool::kMaxKept, true},
                                         {BufferPool::kMaxKept + 1, false}}) {
    BufferPool pool;
    std::string s;
    s.reserve(c.capacity);
    const std::size_t capacity = s.capacity();
    pool.Give(std::move(s));
    EXPECT_EQ(pool.KeptBytes(), c.kept ? capacity : 0) << c.capacity;
  }

  BufferPool pool;
  std::size_t given = 0;
  while (given < 2 * BufferPool::kMaxBytes) {
    std::string s;
    s.reserve(BufferPool::kMaxKept);
    given += s.capacity();
    pool.Give(std::move(s));
    EXPECT_LE(pool.KeptBytes(), BufferPool::kMaxBytes);
  }
  EXPECT_GT(pool.KeptBytes(), BufferPool::kMaxBytes - BufferPool::kMaxKept - 1);
}

}  // namespace
}  // namespace base
