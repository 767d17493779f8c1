// The per-host queues of remote session kills sent to terminal gateway
// hosts, each served by its own worker.
#include "internal/coordsvc/fleet/remote_kills.h"

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordsvc {

bool RemoteKillQueues::Post(const std::string& hostID, std::string_view api, std::function<void()> kill) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    auto& worker = hosts_[hostID];
    if (!worker) {
      worker = std::make_unique<base::WorkerPool>(
          base::WorkerPool::Options{
              .Threads = 1, .Queue = limit_, .Stop = base::WorkerPool::AtStop::Drop, .Name = "remote kills"});
    }
    // Refused only when full: the pool stops after stopping_ is set.
    if (worker->Submit(std::move(kill))) return true;
  }
  base::Logf("coordsvc: remote /api/{} host={}: {} kills already wait for that host, this one is dropped (sessions "
             "on that host were NOT swept)",
             api, base::Quote(hostID), limit_);
  return false;
}

RemoteKillQueues::~RemoteKillQueues() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Every host's worker stops at once; each then finishes the call in hand.
  for (auto& [id, worker] : hosts_) worker->RequestStop();
  for (auto& [id, worker] : hosts_) {
    if (const std::size_t dropped = worker->Stop(); dropped > 0) {
      base::Logf("coordsvc: remote kills host={}: {} queued kills dropped at shutdown (sessions on that host were "
                 "NOT swept)",
                 base::Quote(id), dropped);
    }
  }
}

}  // namespace coordsvc
