#include "internal/base/bufpool.h"

#include <utility>

namespace base {

BufferPool& BufferPool::Shared() {
  static auto* p = new BufferPool();  // never destroyed: senders may give back during exit
  return *p;
}

std::string BufferPool::Take(std::size_t n) {
  std::string out;
  {
    std::lock_guard lock(mu_);
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t c = kept_[i].capacity();
      if (c >= n && (best == kept_.size() || c < kept_[best].capacity())) best = i;
    }
    if (best != kept_.size()) {
      out = std::move(kept_[best]);
      kept_[best] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= out.capacity();
      return out;
    }
  }
  out.reserve(n);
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
  kept_.push_back(std::move(mine));
}

std::size_t BufferPool::KeptBytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

}  // namespace base
