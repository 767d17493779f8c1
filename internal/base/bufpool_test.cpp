#include "internal/base/bufpool.h"

#include <gtest/gtest.h>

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
