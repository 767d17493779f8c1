// App gateway service rows: create (off), switch on and off, edit, delete
// and the member list. Callers validate the label, the target, the scheme
// and the mode and decide the caller's standing before calling; these
// operations store what they are given. Every successful write marks the
// gateway's routes dirty; a failed one marks nothing.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rbac/rbac.h"
#include "internal/store/gateway_services.h"

namespace coordsvc {

class Services;

using GatewayService = store::GatewayService;

struct GatewayServiceInput {
  std::string AccountID;
  std::string Subdomain;
  std::string DeviceID;
  std::int64_t Port = 0;
  std::string Scheme;    // "http" or "https_insecure"
  std::string AuthMode;  // "members" or "passthrough"
};

class Gateway {
 public:
  explicit Gateway(Services& s) : s_(s) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // A new service, switched off.
  base::Result<GatewayService> Create(const base::Context& ctx, const rbac::Subject& who,
                                      const GatewayServiceInput& in);
  // Switches the loaded service the other way and returns its new state.
  // deviceOwner: the caller acts only as the owner of the target device, so
  // it may only switch the service off, and only while it points there.
  base::Result<bool> Toggle(const base::Context& ctx, const rbac::Subject& who, const GatewayService& svc,
                            bool deviceOwner);
  // Subdomain, device, port, scheme and mode from in; owner and state stay.
  base::Result<void> Edit(const base::Context& ctx, const rbac::Subject& who, const GatewayService& svc,
                          const GatewayServiceInput& in);
  base::Result<void> Delete(const base::Context& ctx, const rbac::Subject& who, const GatewayService& svc,
                            bool deviceOwner);
  // Replaces the members: first occurrences in order, without the owning
  // account; ids naming no account are dropped by the store.
  base::Result<void> SetMembers(const base::Context& ctx, const rbac::Subject& who, const GatewayService& svc,
                                const std::vector<std::string>& accountIDs);

 private:
  Services& s_;
};

// Whether a store error is a uniqueness violation.
bool isUniqueViolation(const base::Error& err);

}  // namespace coordsvc
