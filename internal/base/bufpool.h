// Large text buffers kept for the next answer.
//
// A peer list is written into a fresh string of tens to hundreds of
// kilobytes, sent from an I/O thread and freed there, hundreds of times a
// second while a fleet re-polls and thousands of times when a change wakes
// a whole account. Memory of that size comes from the C library's shared
// arenas (taken under their locks, from one thread, and freed from
// another) or goes back to the system when freed and comes back as fresh
// pages, each faulted in and zeroed before the answer's bytes are copied
// over it. The pool keeps such buffers instead: the writer of an answer
// takes one that is big enough, and the sender gives it back once the
// socket has taken its bytes.
//
// Only buffers between kMinKept and kMaxKept bytes of capacity are kept,
// at most kMaxBytes of them together (the bytes of answers the long-poll
// line lets be in flight at once, so that a whole account woken together
// reuses them all); anything else is freed as usual. Kept buffers are
// sorted by size into classes a quarter of a doubling apart, so that
// taking and giving back cost the same however many are kept. Safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace base {

class BufferPool {
 public:
  static constexpr std::size_t kMinKept = 16 << 10;
  static constexpr std::size_t kMaxKept = 4 << 20;
  static constexpr std::size_t kMaxBytes = 64 << 20;

  // The process's pool.
  static BufferPool& Shared();

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty string with room for at least n bytes: a kept buffer when one
  // is big enough (of the nearest size that fits, the one given back
  // last), else a new one, made a little larger than n when the pool may
  // keep it (at most a quarter), so that given back it serves any answer
  // of about its size.
  std::string Take(std::size_t n);
  // Hands s back for reuse (emptied); a buffer the pool does not keep is
  // freed.
  void Give(std::string&& s);

  // Bytes of capacity kept now.
  std::size_t KeptBytes() const;

 private:
  // Class c holds buffers of at least classSize(c) bytes and less than
  // classSize(c + 1).
  static constexpr int kLog2Min = 14;  // kMinKept
  static constexpr int kLog2Max = 22;  // kMaxKept
  static constexpr int kClasses = (kLog2Max - kLog2Min) * 4 + 1;
  static_assert(std::size_t{1} << kLog2Min == kMinKept && std::size_t{1} << kLog2Max == kMaxKept);
  static std::size_t classSize(int c);
  static int classOf(std::size_t capacity);  // the class it belongs to, for kMinKept..kMaxKept

  mutable std::mutex mu_;
  std::array<std::vector<std::string>, kClasses> kept_;
  std::size_t kept_bytes_ = 0;
};

}  // namespace base
