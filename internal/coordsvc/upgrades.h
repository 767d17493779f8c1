// Upgrade orchestration: pause, stop and resume. A thin sub-service of
// Services holding the orchestrator.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/time.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

class Services;

// The upgrade orchestrator's inputs, filled by New.
struct Orchestrator {
  std::shared_ptr<store::sqliteStore> Store;
  // The service clock, in UTC.
  std::function<base::Time()> Now;
  std::function<std::string()> LatestVersion;
  std::function<base::Duration()> OnlineThreshold;
};

class Upgrades {
 public:
  explicit Upgrades(Services& s);
  Upgrades(const Upgrades&) = delete;
  Upgrades& operator=(const Upgrades&) = delete;

  const Orchestrator& orchestrator() const { return orch_; }

 private:
  [[maybe_unused]] Services& s_;
  Orchestrator orch_;
  // Serialises enqueueing, stop and resume.
  std::mutex mu_;
};

}  // namespace coordsvc
