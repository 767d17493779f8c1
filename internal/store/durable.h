// The writes of one request made durable together at its end.
//
// A use of the writer that committed returns only once its commits are on
// disk (walsync.h): a request that writes several times in a row (a
// registration writes its device, the machine key, the agent's session and
// a refresh token) waits for a flush of the log after each write, one after
// the other, a few milliseconds each. While a DurableAtEnd lives on a
// thread, the writer's uses on that thread return as soon as they have
// committed, and the scope's end waits once, for a flush that covers the
// last of them: the log keeps its commits in order, so that flush covers
// every commit before it. The request answers after the scope has ended,
// so what it reports written is on disk, as before; a crash of the machine
// before that can lose only the writes of a request not yet answered. A
// flush that fails is handled as it is for a single use (walsync.h).
//
// Commits made on other threads, and on this thread outside the scope,
// wait for their own flush as usual. Scopes may nest: each waits at its end
// for the commits made while it was the innermost.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace store {

class WalSync;
class Handle;

class DurableAtEnd {
 public:
  DurableAtEnd();
  ~DurableAtEnd();  // waits for the commits made under the scope
  DurableAtEnd(const DurableAtEnd&) = delete;
  DurableAtEnd& operator=(const DurableAtEnd&) = delete;

 private:
  friend class Handle;
  // A use of the writer under the scope committed up to commits.
  void committed(std::shared_ptr<WalSync> sync, std::uint64_t commits);

  DurableAtEnd* outer_;
  // The highest commit count of each writer's group commit.
  std::vector<std::pair<std::shared_ptr<WalSync>, std::uint64_t>> pending_;
};

}  // namespace store
