// The shared pool of large answer buffers: taking one sized for an answer
// and giving it back, with a bound on the bytes kept.
#include "internal/base/bufpool.h"

#include <bit>
#include <utility>

namespace base {

namespace {

// The buffers of a class that are looked at for one that fits: those of
// the class an answer falls in may be smaller than it.
constexpr int kLookInOwnClass = 8;

}  // namespace

BufferPool& BufferPool::Shared() {
  static auto* p = new BufferPool();  // never destroyed: senders may give back during exit
  return *p;
}

std::size_t BufferPool::classSize(int c) {
  const int k = kLog2Min + c / 4;
  return static_cast<std::size_t>(4 + c % 4) << (k - 2);
}

int BufferPool::classOf(std::size_t capacity) {
  const int k = std::bit_width(capacity) - 1;
  const int q = static_cast<int>((capacity >> (k - 2)) & 3);
  return (k - kLog2Min) * 4 + q;
}

std::string BufferPool::Take(std::size_t n) {
  std::string out;
  if (n > kMaxKept) {
    out.reserve(n);
    return out;
  }
  const int own = n <= kMinKept ? 0 : classOf(n);
  {
    std::lock_guard lock(mu_);
    auto take = [&](std::vector<std::string>& kept, std::size_t i) {
      out = std::move(kept[i]);
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
      kept_bytes_ -= out.capacity();
    };
    // The buffer given back last that fits: the one most likely still in
    // the processor's caches, from the nearest class that has one, so a
    // buffer far larger than asked waits for a large answer.
    auto& mine = kept_[own];
    for (std::size_t i = mine.size(), looked = 0; i-- > 0 && looked < kLookInOwnClass; ++looked) {
      if (mine[i].capacity() >= n) {
        take(mine, i);
        return out;
      }
    }
    for (int c = own + 1; c < kClasses; ++c) {
      if (!kept_[c].empty()) {
        take(kept_[c], kept_[c].size() - 1);
        return out;
      }
    }
  }
  // Up to where the next class begins: given back, it fits every answer
  // of its class.
  std::size_t room = n;
  if (n > kMinKept && own + 1 < kClasses && n > classSize(own)) room = classSize(own + 1);
  out.reserve(room);
  return out;
}

void BufferPool::Give(std::string&& s) {
  const std::size_t c = s.capacity();
  if (c < kMinKept || c > kMaxKept) return;
  std::string mine = std::move(s);
  mine.clear();
  std::lock_guard lock(mu_);
  if (kept_bytes_ + c > kMaxBytes) return;  // freed after the lock is let go
  kept_bytes_ += c;
  kept_[classOf(c)].push_back(std::move(mine));
}

std::size_t BufferPool::KeptBytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

}  // namespace base
