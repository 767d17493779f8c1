// The per-host queues of remote session kills sent to terminal gateway
// hosts, each served by its own worker.
#include "internal/coordsvc/fleet/remote_kills.h"

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordsvc {

bool RemoteKillQueues::Post(const std::string& hostID, std::string_view api, std::function<void()> kill) {
  std::size_t waiting = 0;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    auto [it, fresh] = hosts_.try_emplace(hostID);
    hostQueue& q = it->second;
    waiting = q.kills.size();
    if (waiting < limit_) {
      q.kills.push_back(std::move(kill));
      if (fresh) q.worker = std::thread([this, id = hostID, &q] { work(id, q); });
      q.cv.notify_one();
      return true;
    }
  }
  base::Logf("coordsvc: remote /api/{} host={}: {} kills already wait for that host, this one is dropped (sessions "
             "on that host were NOT swept)",
             api, base::Quote(hostID), waiting);
  return false;
}

void RemoteKillQueues::work(const std::string& hostID, hostQueue& q) {
  std::unique_lock lk(mu_);
  while (true) {
    q.cv.wait(lk, [&] { return stopping_ || !q.kills.empty(); });
    if (stopping_) break;
    std::function<void()> kill = std::move(q.kills.front());
    q.kills.pop_front();
    lk.unlock();
    kill();
    lk.lock();
  }
  if (!q.kills.empty()) {
    base::Logf("coordsvc: remote kills host={}: {} queued kills dropped at shutdown (sessions on that host were NOT "
               "swept)",
               base::Quote(hostID), q.kills.size());
  }
}

RemoteKillQueues::~RemoteKillQueues() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [id, q] : hosts_) q.cv.notify_all();
  }
  for (auto& [id, q] : hosts_) {
    if (q.worker.joinable()) q.worker.join();
  }
}

}  // namespace coordsvc
