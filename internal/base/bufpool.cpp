// The shared pool of large answer buffers: taking one sized for an answer
// and giving it back, with a bound on the bytes kept.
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
    // The buffer given back last that fits: the one most likely still in
    // the processor's caches. A buffer far larger than asked (over twice)
    // is passed over while a closer one fits.
    std::size_t pick = kept_.size();
    for (std::size_t i = kept_.size(); i-- > 0;) {
      const std::size_t c = kept_[i].capacity();
      if (c < n) continue;
      if (c / 2 <= n) {
        pick = i;
        break;
      }
      if (pick == kept_.size()) pick = i;
    }
    if (pick != kept_.size()) {
      out = std::move(kept_[pick]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(pick));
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
