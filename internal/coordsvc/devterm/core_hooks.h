// DevTerm's side of the interfaces the core declares for the
// device-terminal work around its writes: the device lifecycle's hooks
// (core/devices_hooks.h), registration's (core/register_types.h) and the
// look-ups of account deletion and the auth-key cascade
// (core/accounts_types.h). The locator builds one of each and registers it
// with its sub-service (services.cpp).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/core/accounts_types.h"
#include "internal/coordsvc/core/devices_hooks.h"
#include "internal/coordsvc/core/register_types.h"

namespace coordsvc {

class Services;

// The hosted relays, the delete and detach work, the stored plan's relays
// and the clean-up of an ended share go to DevTerm; the share grants come
// from the store.
class DevTermLifecycleHooks final : public DeviceLifecycleHooks {
 public:
  explicit DevTermLifecycleHooks(Services& s) : s_(s) {}
  HostRelays hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs) override;
  ClearedShare clearEndedShare(const base::Context& ctx, std::string_view reason,
                               const store::CrossAccountShareRow& share) override;
  base::Result<void> beforeDeviceDelete(const base::Context& ctx, std::string_view deviceID) override;
  base::Result<void> onDeviceDetached(const base::Context& ctx, std::string_view deviceID) override;
  std::vector<std::string> planRelays(const base::Context& ctx, std::string_view deviceID) override;
  base::Result<std::vector<DevTermShareGrant>> ListDevTermShareGrantsForDevice(const base::Context& ctx,
                                                                               std::string_view deviceID) override;

 private:
  Services& s_;
};

// The relay public-key check asks the store's relay table; the machine
// switch goes to DevTerm.
class DevTermRegisterHooks final : public RegisterHooks {
 public:
  explicit DevTermRegisterHooks(Services& s) : s_(s) {}
  base::Result<bool> HasDevTermRelayPublicKey(const base::Context& ctx, std::string_view publicKey) override;
  base::Result<void> onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                       std::string_view keepAccountID) override;

 private:
  Services& s_;
};

// The hosted relays, their stops and the share grants come from DevTerm.
class DevTermAccountLookups final : public DevTermLookups {
 public:
  explicit DevTermAccountLookups(Services& s) : s_(s) {}
  base::Result<std::map<std::string, std::string>> hostRelaysByDevice(
      const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter) override;
  StopHostRelaysResult stopHostRelaysFirst(const base::Context& ctx,
                                           const std::vector<std::string>& relayIDs) override;
  base::Result<std::vector<DevTermShareGrant>> accountShareGrants(const base::Context& ctx,
                                                                 std::string_view accountID) override;

 private:
  Services& s_;
};

}  // namespace coordsvc
