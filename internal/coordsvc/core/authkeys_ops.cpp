// Auth keys: minting with retries on a taken id, revocation with the
// cascade to the devices a key enrolled, deletion and clearing of keys that
// can no longer be redeemed.
#include <fmt/format.h>

#include <algorithm>

#include "internal/coordsvc/core/authkeys.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Counts every try, the first included: when each generated id is already taken, the generator
// runs five times and Create then gives up.
inline constexpr int kCreateAttempts = 5;

// The first 8 characters of a key id, for messages and logs.
std::string keyPrefix(std::string_view keyID) { return std::string(keyID.substr(0, 8)); }

}  // namespace

// Delete and ClearInvalid both use this test as their gate, so loosening it lets keys that still
// work be removed from the store. A key whose ExpiresAt equals now is still valid, and use alone
// never ends a reusable key.
bool IsAuthKeyTerminal(base::Time now, const protocol::AuthKey& key) {
  if (key.RevokedAt) return true;
  if (key.ExpiresAt.Before(now)) return true;
  return !key.Reusable && key.UsedAt.has_value();
}

base::Result<CreatedAuthKey> AuthKeys::Create(const base::Context& ctx, const rbac::Subject&,
                                              const AuthKeyInput& in) {
  // Checked before the loop, so a box that may not write returns without generating a key.
  TRY(s_.requireWritable());
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto gen = gen_ ? gen_() : crypto::GenerateAuthKey();
    if (!gen) return base::Fail(internalErr("key generation failed", gen.error()));
    // Both times below come from this one reading, so ExpiresAt minus CreatedAt is exactly
    // ExpiresIn. A retry reads the clock again.
    const base::Time now = s_.now();
    protocol::AuthKey key;
    key.KeyID = gen->KeyID;
    key.AccountID = in.AccountID;
    key.Reusable = in.Reusable;
    key.Tags = in.Tags;
    key.ExpiresAt = now.Add(in.ExpiresIn);
    key.CreatedAt = now;
    // The store is given the hash and never FullKey. The full text leaves only in the result
    // below, so a caller that loses it cannot get it back from here.
    auto r = s_.store().CreateAuthKey(ctx, key, gen->Hash);
    if (r) return CreatedAuthKey{.Key = std::move(key), .FullKey = std::move(gen->FullKey)};
    // Only a taken id earns another pass, with a wholly new key; any other store error ends the
    // call at once.
    if (!base::Is(r.error(), store::ErrDuplicate)) return base::Fail(internalErr("store create failed", r.error()));
  }
  return base::Fail(NewError("internal", "could not allocate unique key id after retries"));
}

// Revokes the key first and then, with cascade, its devices. Until the key is revoked a failure
// returns at once with zero devices. After that nothing is undone: failures are gathered in errs
// while the remaining steps still run, and come back together with the device count.
AuthKeyRevokeResult AuthKeys::Revoke(const base::Context& ctx, const rbac::Subject&, std::string_view accountID,
                                     std::string_view keyID, bool cascade, std::string_view adminEmail) {
  if (auto w = s_.requireWritable(); !w) return AuthKeyRevokeResult{.Devices = 0, .Err = w.error()};
  const base::Time now = s_.now();
  if (auto r = s_.store().RevokeAuthKey(ctx, accountID, keyID, now); !r) {
    if (IsNotFound(r.error())) return AuthKeyRevokeResult{.Devices = 0, .Err = ErrAuthKeyNotFound};
    return AuthKeyRevokeResult{.Devices = 0, .Err = internalErr("revoke failed", r.error())};
  }
  if (!cascade) return {};

  const Effects e = EffectsOf(OpAuthKeyRevoke);
  const std::string account(accountID);
  std::vector<base::Error> errs;

  // Relays hosted on the account's still-live devices, before the cascade.
  std::map<std::string, std::string> hosted;
  // Has to run before the devices are revoked, because the relays to stop are found by comparing
  // which hosts could be read before and after.
  auto hosts = devTermLookups().hostRelaysByDevice(
      ctx, [&](const protocol::Device& d) { return d.AccountID == account; });
  if (!hosts) {
    // A failed look-up leaves hosted empty, so no relay ids are passed on below, but the devices
    // are still revoked.
    errs.push_back(hosts.error());
  } else {
    for (const auto& [deviceID, relayID] : *hosts) {
      auto live = s_.store().GetDevice(ctx, deviceID);
      // A host that is already gone is left out, or the second pass would take it for one this
      // cascade revoked. Another read error keeps it in, and the second read decides.
      if (!live && IsNotFound(live.error())) continue;
      hosted.emplace(deviceID, relayID);
    }
  }

  auto revoked = s_.store().RevokeDevicesByAuthKey(ctx, accountID, keyID, adminEmail, now);
  if (revoked.Err) {
    errs.push_back(base::Wrap(
        *revoked.Err, fmt::format("revoke cascade for key {} failed (key IS revoked)", keyPrefix(keyID))));
  }
  const std::int64_t n = revoked.Count;
  // Waiters are woken only when a device was revoked, while the dirty call below is made even for
  // a count of zero.
  if (n > 0) s_.bump(account, {}, e);
  s_.dirty(e);
  if (n > 0) {
    std::vector<std::string> relays;
    // A relay is listed when its host was recorded above and is now not found. With dev-1 on
    // relay-1 and dev-3 on relay-3, and only dev-1 revoked, relays becomes {relay-1}.
    for (const auto& [deviceID, relayID] : hosted) {
      auto live = s_.store().GetDevice(ctx, deviceID);
      if (live) continue;
      if (IsNotFound(live.error())) {
        relays.push_back(relayID);
      } else {
        errs.push_back(base::Wrap(live.error(), fmt::format("read device {} after revoke cascade", deviceID)));
      }
    }
    // The map is ordered by device id, so sorting is what gives the relay ids a stable order of
    // their own.
    std::sort(relays.begin(), relays.end());
    auto dt = s_.devTermEffects(ctx, e, DevTermTargets{.AccountIDs = {account}, .HostedRelayIDs = relays});
    errs.insert(errs.end(), dt.begin(), dt.end());
  }
  return AuthKeyRevokeResult{.Devices = n, .Err = sideEffects("revoke auth key", errs)};
}

base::Result<void> AuthKeys::Delete(const base::Context& ctx, const rbac::Subject&, std::string_view accountID,
                                    std::string_view keyID) {
  TRY(s_.requireWritable());
  auto stored = s_.store().GetAuthKeyByID(ctx, keyID);
  if (!stored) {
    if (IsNotFound(stored.error())) return base::Fail(ErrAuthKeyNotFound);
    return base::Fail(internalErr("lookup failed", stored.error()));
  }
  // The look-up goes by key id alone, so ownership is tested here. Another account's key gets the
  // same answer as an unknown one, and this comes before the validity test so that its state is
  // not revealed either.
  if (stored->Key.AccountID != accountID) return base::Fail(ErrAuthKeyNotFound);
  if (!IsAuthKeyTerminal(s_.now(), stored->Key)) return base::Fail(ErrAuthKeyStillValid);
  if (auto r = s_.store().DeleteAuthKey(ctx, accountID, keyID); !r) {
    return base::Fail(internalErr("delete failed", r.error()));
  }
  return {};
}

// Stops at the first deletion that fails; Deleted then names the keys already removed, which stay
// removed. With allAccounts set, accountID is ignored.
AuthKeyClearResult AuthKeys::ClearInvalid(const base::Context& ctx, const rbac::Subject&,
                                          std::string_view accountID, bool allAccounts) {
  AuthKeyClearResult out;
  if (auto w = s_.requireWritable(); !w) {
    out.Err = w.error();
    return out;
  }
  auto keys = allAccounts ? s_.store().ListAllAuthKeys(ctx) : s_.store().ListAuthKeysByAccount(ctx, accountID);
  if (!keys) {
    out.Err = internalErr("load failed", keys.error());
    return out;
  }
  const base::Time now = s_.now();
  for (const auto& key : *keys) {
    if (!IsAuthKeyTerminal(now, key)) continue;
    // Uses the account on the key's own row, since a run over all accounts meets keys that do not
    // belong to accountID.
    if (auto r = s_.store().DeleteAuthKey(ctx, key.AccountID, key.KeyID); !r) {
      out.Err = internalErr("delete failed", r.error());
      return out;
    }
    out.Deleted.push_back(key.KeyID);
  }
  return out;
}

}  // namespace coordsvc
