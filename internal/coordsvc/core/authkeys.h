// Auth keys: creation, listing, revocation with their devices, deletion.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/accounts_types.h"
#include "internal/crypto/authkey.h"
#include "internal/protocol/accounts.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

// A new key and its full text, shown once.
struct CreatedAuthKey {
  protocol::AuthKey Key;
  std::string FullKey;
};

// The number of devices a revocation revoked, and its outcome (a
// SideEffectError still comes with the number).
struct AuthKeyRevokeResult {
  std::int64_t Devices = 0;
  std::optional<base::Error> Err;
};

// The ids deleted, and the failure that stopped the run.
struct AuthKeyClearResult {
  std::vector<std::string> Deleted;
  std::optional<base::Error> Err;
};

// Whether the key can no longer be redeemed at now: revoked, expired
// (strictly before now), or single-use and used.
bool IsAuthKeyTerminal(base::Time now, const protocol::AuthKey& key);

class AuthKeys {
 public:
  explicit AuthKeys(Services& s) : s_(s) {}
  AuthKeys(const AuthKeys&) = delete;
  AuthKeys& operator=(const AuthKeys&) = delete;

  // authkeys_ops.cpp.
  base::Result<CreatedAuthKey> Create(const base::Context& ctx, const rbac::Subject& who, const AuthKeyInput& in);
  AuthKeyRevokeResult Revoke(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                             std::string_view keyID, bool cascade, std::string_view adminEmail);
  base::Result<void> Delete(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                            std::string_view keyID);
  AuthKeyClearResult ClearInvalid(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                                  bool allAccounts);

  // Replaces the key generator (tests); an empty function restores
  // crypto::GenerateAuthKey.
  void setGeneratorForTest(std::function<base::Result<crypto::GeneratedAuthKey>()> g) { gen_ = std::move(g); }
  // The device-terminal look-ups, registered by the locator.
  void registerDevTermLookups(DevTermLookups& l) { registered_ = &l; }
  // Replaces them (tests); nullptr restores the registered ones.
  void setDevTermLookupsForTest(DevTermLookups* l) { lookups_ = l; }

 private:
  DevTermLookups& devTermLookups() { return lookups_ ? *lookups_ : *registered_; }

  Services& s_;
  std::function<base::Result<crypto::GeneratedAuthKey>()> gen_;
  DevTermLookups* registered_ = nullptr;
  DevTermLookups* lookups_ = nullptr;
};

}  // namespace coordsvc
