// Device registration: the two roads (account and auth key) and the shared
// enrolment path that creates a new device row.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/passwordpool.h"
#include "internal/iputil/allocator.h"
#include "internal/machinekey/machinekey.h"
#include "internal/protocol/accounts.h"
#include "internal/semver/semver.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kMissingFieldsMsg = "publicKey, hostname, os are required";
// The longest tag a device may carry.
constexpr std::size_t kMaxTagBytes = 64;

registerFlavor accountFlavor(std::string_view accountID, const RegisterRequest& req, const AccountOptions& opts) {
  registerFlavor f;
  f.Op = "RegisterDevice";
  f.AccountID = accountID;
  f.Req = req;
  f.Tags = req.Tags;
  f.ProofBinding = accountID;
  f.CertDeviceID = opts.CertDeviceID;
  f.CallerDeviceID = opts.CallerDeviceID;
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

// Valid UTF-8 of at most max bytes without control characters (C0, DEL or C1).
bool plainText(std::string_view s, std::size_t max) {
  if (s.size() > max || !base::ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 0;
    const char32_t c = base::DecodeRune(s, i, width);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    i += width;
  }
  return true;
}

// Every rune printable: letters, marks, numbers, punctuation and symbols of
// any script, no white space. This keeps out what a name could hide behind:
// format characters (bidi embeddings, overrides and isolates, zero-width
// characters, U+FEFF) that make it show as another name, and unassigned or
// private-use code points no reader can show.
bool printableName(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 0;
    const char32_t c = base::DecodeRune(s, i, width);
    if (c == ' ' || !base::IsPrint(c)) return false;
    i += width;
  }
  return true;
}

// DNS's sizes: at most 253 bytes of dot-separated labels of 1 to 63 bytes
// (one trailing dot allowed), valid UTF-8 of printable runes.
bool hostnameUsable(std::string_view h) {
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.size() > 253 || !base::ValidUTF8(h) || !printableName(h)) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = h.find('.', start);
    const std::size_t len = (dot == std::string_view::npos ? h.size() : dot) - start;
    if (len == 0 || len > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A WireGuard public key: 32 bytes in standard Base64 with its padding (44
// characters), in the one text that decodes to them, so that one key is
// never held under two texts.
bool wireGuardKey(std::string_view k) {
  if (k.size() != 44) return false;
  auto raw = crypto::Base64Decode(k, crypto::Base64::Std);
  return raw && raw->size() == 32;
}

// Empty, or what the version reader takes: an optional "v", then
// dot-separated segments that each begin with a digit (suffixes such as
// "-rc1" or "+dirty" on a segment allowed), at most 64 bytes.
bool versionUsable(std::string_view v) {
  if (v.empty()) return true;
  if (v.size() > 64 || v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+_") !=
                           std::string_view::npos) {
    return false;
  }
  const auto segments = semver::ParseLax(v);
  return !segments.empty() && std::all_of(segments.begin(), segments.end(), [](const auto& s) { return s.HasDigits; });
}

// The texts an agent declares about itself, checked before anything is
// looked up or written.
std::optional<base::Error> agentTextRefusal(const RegisterRequest& req) {
  if (!hostnameUsable(req.Hostname)) {
    return NewError("bad_hostname",
                    "hostname must be at most 253 bytes of dot-separated labels of 1 to 63 bytes, without white "
                    "space, control or invisible format characters");
  }
  if (!plainText(req.OS, 64)) return NewError("bad_os", "os must be at most 64 bytes without control characters");
  if (!versionUsable(req.Version)) {
    return NewError("bad_version", "version must read like v1.2.3 (at most 64 bytes)");
  }
  if (!wireGuardKey(req.PublicKey)) {
    return NewError("bad_public_key", "publicKey must be a WireGuard public key: 32 bytes in standard Base64");
  }
  if (req.Tags.size() > protocol::kMaxDeviceTags) {
    return NewError("bad_tag", fmt::format("at most {} tags", protocol::kMaxDeviceTags));
  }
  for (const auto& tag : req.Tags) {
    if (tag.size() > kMaxTagBytes || !protocol::WellFormedTag(tag)) {
      return NewError("bad_tag", fmt::format("tag {} is not well-formed", base::Quote(tag)));
    }
  }
  return std::nullopt;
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
  if (auto bad = agentTextRefusal(req)) return base::Fail(std::move(*bad));
  return enroll(ctx, accountFlavor(who.AccountID, req, opts));
}

base::Result<RegisterResult> Register::WithKey(const base::Context& ctx, const RegisterRequest& req,
                                               std::string_view authKey) {
  if (missingFields(req)) return base::Fail(NewError("missing_fields", kMissingFieldsMsg));
  if (auto bad = agentTextRefusal(req)) return base::Fail(std::move(*bad));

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
                                         std::string_view publicKey, quotaRoom* room) {
  auto holder = s_.store().GetDeviceByPublicKeyIncludingRevoked(ctx, publicKey);
  if (holder) return true;
  if (!base::Is(holder.error(), store::ErrNotFound)) return base::Fail(holder.error());
  TRY_ASSIGN(count, s_.store().CountDevicesByAccount(ctx, accountID));
  TRY_ASSIGN(quota, s_.store().GetDeviceQuota(ctx, accountID));
  *room = {.NewKey = true, .Live = count, .Quota = quota};
  return count < quota;
}

base::Result<void> Register::releaseHeldAddresses(const base::Context& ctx, std::string_view accountID,
                                                  std::int64_t live, std::int64_t quota) {
  TRY_ASSIGN(held, s_.store().ListRevokedDevicesByAccount(ctx, accountID));
  // Room for the new device: live + held + 1 <= quota.
  const std::int64_t excess = live + static_cast<std::int64_t>(held.size()) + 1 - quota;
  for (std::int64_t i = 0; i < excess && i < static_cast<std::int64_t>(held.size()); ++i) {
    const std::string& id = held[static_cast<std::size_t>(i)].Device.ID;
    auto r = s_.Devices.ReclaimVIP(ctx, rbac::Subject{}, id, true, "system");
    if (!r && !IsSideEffect(r.error())) {
      base::Logf("coordsvc: register: reclaim the oldest held address of account {} (device {}): {}", accountID, id,
                 r.error().Text());
      continue;
    }
    base::Logf("coordsvc: register: account {} at its device quota: reclaimed revoked device {} and its VIP {}",
               accountID, id, held[static_cast<std::size_t>(i)].Device.VirtualIP);
  }
  return {};
}

bool Register::enrolAllowed(std::string_view accountID, std::string_view keyID, std::int64_t quota) {
  const base::Time now = s_.now();
  const double burst = static_cast<double>(std::max<std::int64_t>(quota, 1));
  std::lock_guard lock(enrol_mu_);
  // The bucket of name, refilled for the time since it was last used; a
  // new one starts full.
  auto bucket = [&](std::string name, base::Duration refill) -> enrolBucket& {
    auto [it, added] = enrol_buckets_.try_emplace(std::move(name), enrolBucket{burst, now, refill});
    enrolBucket& b = it->second;
    if (!added && now.After(b.last)) {
      b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now.Sub(b.last)) /
                                                std::chrono::duration<double>(refill));
    }
    if (!added) b.last = std::max(b.last, now);
    return b;
  };
  if (enrol_buckets_.size() >= 4096) {
    // Buckets that would be full again say nothing.
    std::erase_if(enrol_buckets_, [&](const auto& e) {
      return std::chrono::duration<double>(now.Sub(e.second.last)) >= e.second.refill * burst;
    });
  }
  enrolBucket& acct = bucket(fmt::format("account:{}", accountID), kEnrolRefillAccount);
  enrolBucket* key = keyID.empty() ? nullptr : &bucket(fmt::format("key:{}", keyID), kEnrolRefillKey);
  return acct.tokens >= 1 && (!key || key->tokens >= 1);
}

void Register::enrolTaken(std::string_view accountID, std::string_view keyID) {
  std::lock_guard lock(enrol_mu_);
  for (const std::string& name : {fmt::format("account:{}", accountID), fmt::format("key:{}", keyID)}) {
    if (auto it = enrol_buckets_.find(name); it != enrol_buckets_.end()) it->second.tokens -= 1;
  }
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

  quotaRoom room;
  auto allowed = quotaAllows(ctx, f.AccountID, req.PublicKey, &room);
  if (!allowed) return base::Fail(Wrap("quota_check_failed", "device quota check failed", allowed.error()));
  if (!*allowed) return quotaRefusal(f);
  if (room.NewKey) {
    if (!enrolAllowed(f.AccountID, f.KeyID, room.Quota)) {
      // The budget is spent by devices made, so one that raced them to the
      // quota's edge is told of the quota they filled, not of the rate.
      auto full = quotaAllows(ctx, f.AccountID, req.PublicKey, &room);
      if (full && !*full) return quotaRefusal(f);
      return base::Fail(NewError("enrol_rate_limited", "too many new devices enrolled; try again later"));
    }
    if (auto r = releaseHeldAddresses(ctx, f.AccountID, room.Live, room.Quota); !r) {
      return base::Fail(Wrap("quota_check_failed", "device quota check failed", r.error()));
    }
  }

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
    enrolTaken(f.AccountID, f.KeyID);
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
