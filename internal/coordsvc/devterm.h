// Device-terminal access, terminal relays and managed relay hosts. A
// sub-service of Services; it also carries out the device-terminal part of
// the follow-up effects (DevTermHooks).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/effects.h"

namespace coordsvc {

class Services;

class DevTerm final : public DevTermHooks {
 public:
  explicit DevTerm(Services& s) : s_(s) {}
  DevTerm(const DevTerm&) = delete;
  DevTerm& operator=(const DevTerm&) = delete;

  // DevTermHooks. The device-terminal plans, the relay registry and the
  // managed relay hosts are not built yet: until they are, the recomputes,
  // the fleet wake-up and the hosted-relay stop do nothing and report
  // success, and planRelays knows no relays. bumpRelays is complete.
  base::Result<void> recomputePlanFor(const base::Context& ctx, std::string_view endReason,
                                      const std::vector<std::string>& deviceIDs) override;
  base::Result<void> recomputeForAccounts(const base::Context& ctx,
                                          const std::vector<std::string>& accountIDs) override;
  base::Result<void> recomputeAll(const base::Context& ctx) override;
  base::Result<void> bumpFleet(const base::Context& ctx) override;
  std::vector<std::string> planRelays(const base::Context& ctx, std::string_view deviceID) override;
  void bumpRelays(const std::vector<std::string>& relayIDs) override;
  std::vector<base::Error> stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                const AuditFunc& audit) override;

 private:
  [[maybe_unused]] Services& s_;
  std::mutex mu_;       // signing keys
  std::mutex planMu_;   // plans
  std::mutex leaseMu_;  // relay leases
};

}  // namespace coordsvc
