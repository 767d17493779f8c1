// The background queues of the remote session kills that the sweeps send
// to terminal gateway hosts: one queue per host, each served by a worker
// of its own, so a host that does not answer holds only its own kills
// (each call lasts at most the client's limit) while the kills for every
// other host go out at once. A queue holds a bounded number of kills; a
// kill that finds its host's queue full is dropped with a log line.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/workerpool.h"

namespace coordsvc {

class RemoteKillQueues {
 public:
  // Kills waiting for one host beyond the one in hand: room for the burst
  // of a mass revoke, while a host that never answers (5 s a call) cannot
  // make its queue grow without end.
  static constexpr std::size_t kQueueLimit = 4096;

  explicit RemoteKillQueues(std::size_t limit = kQueueLimit) : limit_(limit) {}
  RemoteKillQueues(const RemoteKillQueues&) = delete;
  RemoteKillQueues& operator=(const RemoteKillQueues&) = delete;
  // Each worker finishes the call in hand; the kills still queued are
  // dropped, a log line per host saying how many.
  ~RemoteKillQueues();

  // Queues the kill (api names it in the log) for the host; false, with a
  // log line, when that host's queue is full.
  bool Post(const std::string& hostID, std::string_view api, std::function<void()> kill);

 private:
  const std::size_t limit_;
  std::mutex mu_;
  // A worker of its own per host, made with the host's first kill.
  std::map<std::string, std::unique_ptr<base::WorkerPool>> hosts_;
  bool stopping_ = false;
};

}  // namespace coordsvc
