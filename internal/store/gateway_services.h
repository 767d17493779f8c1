// Gateway services: one port of one overlay device published under a
// subdomain of the application gateway, and for "members" services the
// accounts let in besides the owner. Subdomains are unique across the
// server (first come, first served); services are bound to a device id,
// never to an address. Callers make the ids and validate the fields; the
// store writes scheme and auth mode as given.
//
// Every reader survives a standby copy that predates these tables: empty
// list, false, or ErrNotFound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

struct GatewayService {
  std::string ID;
  std::string AccountID;
  std::string Subdomain;
  std::string DeviceID;
  std::int64_t Port = 0;
  std::string Scheme;    // "http" or "https_insecure"
  std::string AuthMode;  // "members" or "passthrough"
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// A service together with the virtual IP of its device.
struct ResolvedGatewayService {
  GatewayService Service;
  std::string VIP;
};

// The column list every reader selects, in scan order.
inline constexpr std::string_view gatewayServiceCols =
    "id, account_id, subdomain, device_id, port, scheme, auth_mode, enabled, created_at, updated_at";

class GatewayServiceOps : protected Family {
 public:
  // A taken subdomain or id fails with SQLite's uniqueness error inside
  // "create gateway service: ..." (callers look for "unique").
  base::Result<void> CreateGatewayService(const base::Context& ctx, const GatewayService& s);
  base::Result<GatewayService> GetGatewayService(const base::Context& ctx, std::string_view id);
  // Ordered by subdomain.
  base::Result<std::vector<GatewayService>> ListGatewayServices(const base::Context& ctx);
  base::Result<std::vector<GatewayService>> ListGatewayServicesByAccount(const base::Context& ctx,
                                                                         std::string_view accountID);

  // A missing row is no error.
  base::Result<void> SetGatewayServiceEnabled(const base::Context& ctx, std::string_view id, bool enabled,
                                              base::Time now);
  // Only while the auth mode is still authMode; otherwise ErrNotFound.
  base::Result<void> SetGatewayServiceEnabledIfAuthMode(const base::Context& ctx, std::string_view id, bool enabled,
                                                        std::string_view authMode, base::Time now);
  // Account and enabled stay. A missing row is ErrNotFound.
  base::Result<void> UpdateGatewayService(const base::Context& ctx, std::string_view id, std::string_view subdomain,
                                          std::string_view deviceID, std::int64_t port, std::string_view scheme,
                                          std::string_view authMode, base::Time now);
  // Members go with the service. A missing row is no error.
  base::Result<void> DeleteGatewayService(const base::Context& ctx, std::string_view id);
  // Only while the service is still on deviceID; otherwise ErrNotFound.
  base::Result<void> DeleteGatewayServiceIfDevice(const base::Context& ctx, std::string_view id,
                                                  std::string_view deviceID);
  base::Result<void> DisableGatewayServiceIfDevice(const base::Context& ctx, std::string_view id,
                                                   std::string_view deviceID, base::Time now);

  // An existing pair stays; a service without a row fails the foreign key.
  base::Result<void> AddGatewayServiceMember(const base::Context& ctx, std::string_view serviceID,
                                             std::string_view accountID);
  // Replaces the member list in one transaction; ids naming no account are
  // skipped.
  base::Result<void> SetGatewayServiceMembers(const base::Context& ctx, std::string_view serviceID,
                                              const std::vector<std::string>& accountIDs);
  // A missing pair is no error.
  base::Result<void> RemoveGatewayServiceMember(const base::Context& ctx, std::string_view serviceID,
                                                std::string_view accountID);
  // Ordered by account id.
  base::Result<std::vector<std::string>> ListGatewayServiceMembers(const base::Context& ctx,
                                                                   std::string_view serviceID);

  // Whether an enabled service with that subdomain belongs to the account
  // or lists it as a member.
  base::Result<bool> IsAccountAuthorizedForService(const base::Context& ctx, std::string_view accountID,
                                                   std::string_view subdomain);
  // The services the gateway routes: on a live, attached device of the
  // service's own account, or (for services behind the sign-in) on a
  // device shared to that account by an accepted share granting gateway
  // publishing in a well-formed capability list.
  base::Result<std::vector<ResolvedGatewayService>> ListResolvedGatewayServices(const base::Context& ctx);
  // The enabled services the account owns or is a member of, each once,
  // ordered by subdomain.
  base::Result<std::vector<GatewayService>> ListAuthorizedSubdomainsForAccount(const base::Context& ctx,
                                                                              std::string_view accountID);
  // Other accounts' services running on this account's devices.
  base::Result<std::vector<ResolvedGatewayService>> ListGatewayServicesOnOwnerDevices(const base::Context& ctx,
                                                                                     std::string_view accountID);
};

}  // namespace store
