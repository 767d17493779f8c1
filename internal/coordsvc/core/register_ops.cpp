// Device registration: the two roads (account and auth key) and the shared
// enrolment path that creates a new device row.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/passwordpool.h"
#include "internal/iputil/allocator.h"
#include "internal/machinekey/machinekey.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kMissingFieldsMsg = "publicKey, hostname, os are required";

registerFlavor accountFlavor(std::string_view accountID, const RegisterRequest& req, const AccountOptions& opts) {
  registerFlavor f;
  f.Op = "RegisterDevice";
  f.AccountID = accountID;
  f.Req = req;
  f.Tags = req.Tags;
  f.ProofBinding = accountID;
  f.CertDeviceID = opts.CertDeviceID;
  f.OtherAccountCode = "duplicate";
  f.OtherAccountMsg = "a device with this public key is registered to another account";
  f.KeyConflictMsg =
      "this WireGuard key already belongs to another device record; this host loads its key from its profile, so "
      "restarting the agent presents the same key and hits the same conflict — ask an administrator to clear the "
      "device record holding this key, or remove this host's WireGuard key file and enroll again";
  f.VanishedMsg = "device was removed or revoked before re-attach could complete; register again";
  f.StaleAddressMsg = "create device failed: duplicate but couldn't look up existing";
  f.TagsWriteMsg = "update device tags failed";
  f.VersionWriteMsg = "update device version failed";
  f.PinStaleAddress = true;
  f.SkipDetachWhenBindFails = false;
  return f;
}

registerFlavor keyFlavor(const protocol::AuthKey& key, const RegisterRequest& req) {
  registerFlavor f;
  f.Op = "RegisterDeviceWithKey";
  f.AccountID = key.AccountID;
  f.KeyID = key.KeyID;
  f.Req = req;
  f.Tags = key.Tags.value_or(std::vector<std::string>{});
  f.ProofBinding = machinekey::EnrollScope(key.KeyID);
  f.UnprovenCode = "device_unproven";
  f.UnprovenMsg =
      "this public key already belongs to a device record in this account that has no machine key bound, and an "
      "auth key alone does not prove the caller is that device; if this agent sent no machine key, check its log "
      "for the machine key WARNING, repair the state directory and restart the agent before enrolling again; an "
      "agent older than v2.17.0 must be upgraded; or ask an administrator to delete the old record";
  f.MismatchLabel = "machine_key_mismatch";
  f.MissingLabel = "machine_key_missing";
  f.MissingHint =
      "; if this is that machine, the agent sent no machine key — check its log for the machine key WARNING and "
      "repair the state directory before enrolling again";
  f.OtherAccountCode = "pubkey_other_account";
  f.OtherAccountMsg = "this public key already registered under a different account";
  f.OtherAccountLabel = "pubkey_other_account";
  f.KeyConflictMsg =
      "this WireGuard key already belongs to another device record; the agent is still holding a key from a "
      "previous enrollment — restart the agent and enroll again";
  f.KeyConflictLabel = "pubkey_conflict";
  f.VanishedMsg = "device was removed or revoked before re-attach could complete; enroll again";
  f.VanishedLabel = "reattach_gone";
  f.StaleAddressMsg = "duplicate device + lookup failed";
  f.TagsWriteMsg = "tag refresh failed";
  f.VersionWriteMsg = "version refresh failed";
  // A stale address is pinned on this road too: handing it back would let
  // the allocator draw the same taken address for every later enrolment.
  f.PinStaleAddress = true;
  f.SkipDetachWhenBindFails = true;
  f.QuotaLabel = "device_quota_exceeded";
  return f;
}

bool missingFields(const RegisterRequest& req) {
  return req.PublicKey.empty() || req.Hostname.empty() || req.OS.empty();
}

// Owns an allocated address until the device row takes it: on every other
// way out the address goes back to the allocator, or stays taken when it
// proved stale and the road pins stale addresses.
class addressLease {
 public:
  addressLease(VIPAllocator& vip, std::string ip, bool pinStale) : vip_(vip), ip_(std::move(ip)), pin_(pinStale) {}
  addressLease(const addressLease&) = delete;
  addressLease& operator=(const addressLease&) = delete;
  ~addressLease() {
    if (owned_) return;
    auto r = (stale_ && pin_) ? vip_.Reserve(ip_) : vip_.Release(ip_);
    if (!r) base::Logf("coordsvc: register: give back VIP {}: {}", ip_, r.error().Text());
  }
  void markStale() { stale_ = true; }
  void handOver() { owned_ = true; }

 private:
  VIPAllocator& vip_;
  std::string ip_;
  bool pin_;
  bool stale_ = false;
  bool owned_ = false;
};

}  // namespace

base::Result<bool> Register::verifyOnPool(std::string_view hash, std::string_view secret) {
  return s_.deps().Passwords->Verify(hash, secret);
}

void Register::authKeyLabel(std::string_view label) {
  if (label.empty()) return;
  if (const auto& obs = s_.deps().RegisterObserver) obs->AuthKeyRedemption(label);
}

base::Result<RegisterResult> Register::WithAccount(const base::Context& ctx, const rbac::Subject& who,
                                                   const RegisterRequest& req, const AccountOptions& opts) {
  if (who.AccountID.empty()) return base::Fail(NewError("unauthorized", "missing or invalid token"));
  if (missingFields(req)) return base::Fail(NewError("missing_fields", kMissingFieldsMsg));
  return enroll(ctx, accountFlavor(who.AccountID, req, opts));
}

base::Result<RegisterResult> Register::WithKey(const base::Context& ctx, const RegisterRequest& req,
                                               std::string_view authKey) {
  if (missingFields(req)) return base::Fail(NewError("missing_fields", kMissingFieldsMsg));

  auto parsed = crypto::ParseAuthKey(authKey);
  if (!parsed) {
    authKeyLabel("bad_key_format");
    return base::Fail(NewError("bad_key_format", "auth key is malformed"));
  }
  auto stored = s_.store().GetAuthKeyByID(ctx, parsed->KeyID);
  if (!stored) {
    if (base::Is(stored.error(), store::ErrNotFound)) {
      authKeyLabel("invalid_key");
      return base::Fail(NewError("invalid_key", "invalid auth key"));
    }
    return base::Fail(internalErr("store get failed", stored.error()));
  }
  auto right = secrets_.Verify(parsed->KeyID, stored->SecretHash, parsed->Secret);
  if (!right) return base::Fail(internalErr("auth key check failed", right.error()));
  if (!*right) {
    authKeyLabel("invalid_key");
    return base::Fail(NewError("invalid_key", "invalid auth key"));
  }
  const protocol::AuthKey& key = stored->Key;
  const base::Time now = s_.now();
  if (key.RevokedAt) {
    authKeyLabel("key_revoked");
    return base::Fail(NewError("key_revoked", "auth key has been revoked"));
  }
  if (key.ExpiresAt.Before(now)) {
    authKeyLabel("key_expired");
    return base::Fail(NewError("key_expired", "auth key has expired"));
  }
  if (!key.Reusable && key.UsedAt) {
    authKeyLabel("key_already_used");
    return base::Fail(NewError("key_already_used", "single-use auth key has already been redeemed"));
  }

  // A new row's implicit detach of the machine's other devices waits until
  // the key is claimed: a refused redemption removes the row again and must
  // leave the machine's other devices as they were.
  bool detachPending = false;
  TRY_ASSIGN(res, enroll(ctx, keyFlavor(key, req), &detachPending));
  res.KeyID = key.KeyID;

  // A refused redemption must not leave behind a device that this call
  // created: it would hold an address and count against the quota with no
  // credentials ever issued for it. Rows that were re-used or re-attached
  // existed before and stay.
  auto undoNew = [&] {
    if (res.Outcome != OutcomeNew) return;
    if (auto d = s_.store().DeleteDevice(ctx, res.Device.ID, "system"); !d) {
      base::Logf("coordsvc: RegisterDeviceWithKey: remove device {} of a refused redemption: {}", res.Device.ID,
                 d.error().Text());
      return;
    }
    if (const auto& vip = s_.deps().VIP) {
      if (auto r = vip->Release(res.Device.VirtualIP); !r) {
        base::Logf("coordsvc: RegisterDeviceWithKey: release VIP {}: {}", res.Device.VirtualIP, r.error().Text());
      }
    }
    s_.bump(res.Device.AccountID, {}, EffectsOf(OpRegisterNew));
  };

  // A reusable key whose first use is already recorded claims nothing: the
  // claim writes only a key that has no use time, and nothing clears one.
  base::Result<std::int64_t> changed = 0;
  if (!key.Reusable || !key.UsedAt) changed = s_.store().MarkAuthKeyUsed(ctx, key.KeyID, res.Device.ID, now);
  if (!changed) {
    undoNew();
    return base::Fail(internalErr("mark used failed", changed.error()));
  }
  if (key.Reusable || *changed > 0) {
    if (detachPending) detachOthersForMachine(ctx, req.MachineKey, res.Device.ID, key.AccountID, true);
    // A new row got the key with its insert; a re-used or re-attached row
    // is recorded only now that the key is claimed.
    if (res.Outcome != OutcomeNew) {
      if (auto r = s_.store().SetDeviceEnrolledByKey(ctx, res.Device.ID, key.KeyID); !r) {
        base::Logf("RegisterDeviceWithKey: record enrolled_by_key_id (degraded): {}", r.error().Text());
      }
    }
    return res;
  }
  undoNew();
  authKeyLabel("key_already_used");
  return base::Fail(NewError("key_already_used", "single-use auth key has already been redeemed"));
}

base::Result<bool> Register::quotaAllows(const base::Context& ctx, std::string_view accountID,
                                         std::string_view publicKey) {
  auto holder = s_.store().GetDeviceByPublicKeyIncludingRevoked(ctx, publicKey);
  if (holder) return true;
  if (!base::Is(holder.error(), store::ErrNotFound)) return base::Fail(holder.error());
  TRY_ASSIGN(count, s_.store().CountDevicesByAccount(ctx, accountID));
  TRY_ASSIGN(quota, s_.store().GetDeviceQuota(ctx, accountID));
  return count < quota;
}

std::unexpected<base::Error> Register::quotaRefusal(const registerFlavor& f) {
  authKeyLabel(f.QuotaLabel);
  return base::Fail(NewError("device_quota_exceeded", "device quota exceeded for this account"));
}

base::Result<RegisterResult> Register::enroll(const base::Context& ctx, const registerFlavor& f,
                                              bool* detachPending) {
  const base::Time now = s_.now();
  const RegisterRequest& req = f.Req;

  auto relayKey = hooks_->HasDevTermRelayPublicKey(ctx, req.PublicKey);
  if (!relayKey) return base::Fail(internalErr("check terminal relay public key", relayKey.error()));
  if (*relayKey) return base::Fail(NewError("duplicate", "public key belongs to a terminal relay"));

  const bool proofGiven = !req.MachineKey.empty() || !req.MachineKeyProof.empty();
  if (proofGiven) {
    if (req.MachineKey.empty() || req.MachineKeyProof.empty() || req.IssuedAt.IsZero()) {
      return base::Fail(
          NewError("bad_machine_key_proof", "machineKey, machineKeyProof, issuedAt must be provided together"));
    }
    auto ok = machinekey::Verify(req.MachineKey, req.MachineKeyProof, f.ProofBinding, req.PublicKey, req.IssuedAt,
                                 now);
    if (!ok) {
      if (base::Is(ok.error(), machinekey::ErrClockSkew)) {
        return base::Fail(
            NewError("machine_key_clock_skew", "issuedAt is too far from server time; check the clock"));
      }
      return base::Fail(NewError("bad_machine_key_proof", "machine key proof verification failed"));
    }
    auto owner = s_.store().GetDeviceByMachineKey(ctx, req.MachineKey, f.AccountID);
    if (owner) return reattach(ctx, std::move(*owner), f);
    if (!base::Is(owner.error(), store::ErrNotFound)) {
      return base::Fail(internalErr("machine key lookup failed", owner.error()));
    }
  }

  auto allowed = quotaAllows(ctx, f.AccountID, req.PublicKey);
  if (!allowed) return base::Fail(Wrap("quota_check_failed", "device quota check failed", allowed.error()));
  if (!*allowed) return quotaRefusal(f);

  const auto& vip = s_.deps().VIP;
  if (!vip) return base::Fail(NewError("ip_alloc", "vip allocator not configured"));
  auto addr = vip->Allocate();
  if (!addr) return base::Fail(NewError("ip_alloc", addr.error().Text()));
  addressLease lease(*vip, *addr, f.PinStaleAddress);

  auto id = newRequestID("dev_");
  if (!id) return base::Fail(internalErr("new device id", id.error()));
  protocol::Device dev;
  dev.ID = *id;
  dev.AccountID = f.AccountID;
  dev.Hostname = req.Hostname;
  dev.OS = req.OS;
  dev.PublicKey = req.PublicKey;
  dev.VirtualIP = *addr;
  dev.CreatedAt = now;
  dev.Tags = f.Tags;
  dev.Version = req.Version;
  if (const auto& prefix = s_.deps().IPv6Prefix; !prefix.empty()) {
    auto v6 = iputil::DeriveIPv6(prefix, *addr);
    if (!v6) return base::Fail(NewError("ipv6_derive", v6.error().Text()));
    dev.VirtualIPv6 = *v6;
  }

  // The quota is checked again in the insert's own transaction: the check
  // above lets concurrent registrations of one account all pass at its
  // quota's edge. The machine key and, on the key road, the enrolling key
  // are written in that transaction too; a new row that loses the key's
  // claim is removed again (WithKey).
  auto created = s_.store().CreateDeviceWithinQuota(
      ctx, dev, store::DeviceCreateExtras{.MachineKey = req.MachineKey, .EnrolledByKeyID = f.KeyID});
  if (created) {
    lease.handOver();
    if (!req.MachineKey.empty()) {
      bool detach = true;
      auto r = created->MachineKey ? std::move(*created->MachineKey)
                                   : s_.store().SetDeviceMachineKey(ctx, dev.ID, req.MachineKey);
      if (!r) {
        base::Logf(
            "coordsvc: {}: WARNING set machine_key on device {} failed: {} —— 这条行不参与 re-attach 与隐式 "
            "detach,直到它下一次带 machine key 注册",
            f.Op, dev.ID, r.error().Text());
        detach = !f.SkipDetachWhenBindFails;
      }
      if (detach && detachPending) {
        *detachPending = true;
      } else if (detach) {
        detachOthersForMachine(ctx, req.MachineKey, dev.ID, f.AccountID, true);
      }
    }
    finish(ctx, OpRegisterNew, dev);
    return RegisterResult{.Device = std::move(dev), .Outcome = OutcomeNew, .KeyID = {}};
  }
  if (base::Is(created.error(), store::ErrDeviceQuotaExceeded)) return quotaRefusal(f);
  if (!base::Is(created.error(), store::ErrDuplicate)) {
    return base::Fail(internalErr("create device failed", created.error()));
  }

  // The public key or the address is taken: find the key's holder.
  auto holder = s_.store().GetDeviceByPublicKey(ctx, req.PublicKey);
  if (holder) {
    if (holder->AccountID == f.AccountID) return reuse(ctx, std::move(*holder), f);
    authKeyLabel(f.OtherAccountLabel);
    return base::Fail(NewError(f.OtherAccountCode, f.OtherAccountMsg));
  }
  if (auto revoked = s_.store().GetDeviceByPublicKeyIncludingRevoked(ctx, req.PublicKey); revoked) {
    return base::Fail(
        NewError("device_removed", "this device was deleted; ask an admin to restore it or re-enroll with a new key"));
  }
  // No row holds the key, so the address was taken: the allocator's free
  // set was stale.
  lease.markStale();
  if (f.PinStaleAddress) {
    base::Logf(
        "coordsvc: register: allocated VIP {} already belongs to a device row — the allocator's free set was "
        "stale; pinning the address so the next registration draws a different one",
        *addr);
  }
  return base::Fail(internalErr(f.StaleAddressMsg, holder.error()));
}

void Register::finish(const base::Context& ctx, int op, const protocol::Device& dev) {
  const Effects e = EffectsOf(op);
  s_.bump(dev.AccountID, {}, e);
  s_.dirty(e);
  DevTermTargets t;
  t.DeviceIDs = {dev.ID};
  s_.logDevTermEffects(ctx, "register", e, t);
}

}  // namespace coordsvc
