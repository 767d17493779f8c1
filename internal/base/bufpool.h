// Large text buffers kept for the next answer.
//
// A peer list of a large account is written into a fresh string of
// hundreds of kilobytes, sent and freed, thousands of times when a change
// wakes a whole account. Memory of that size goes back to the system when
// freed and comes back as fresh pages, each faulted in and zeroed before
// the answer's bytes are copied over it. The pool keeps a few such
// buffers instead: the writer of an answer takes one that is big enough,
// and the sender gives it back once the socket has taken its bytes.
//
// Only buffers between kMinKept and kMaxKept bytes of capacity are kept,
// at most kMaxBytes of them together (the bytes of answers the long-poll
// line lets be in flight at once, so that a whole account woken together
// reuses them all); anything else is freed as usual. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace base {

class BufferPool {
 public:
  static constexpr std::size_t kMinKept = 64 << 10;
  static constexpr std::size_t kMaxKept = 4 << 20;
  static constexpr std::size_t kMaxBytes = 64 << 20;

  // The process's pool.
  static BufferPool& Shared();

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty string with room for at least n bytes: a kept buffer when one
  // is big enough (the one given back last that is at most twice n, else
  // the last that fits), else a new one.
  std::string Take(std::size_t n);
  // Hands s back for reuse (emptied); a buffer the pool does not keep is
  // freed.
  void Give(std::string&& s);

  // Bytes of capacity kept now.
  std::size_t KeptBytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace base
