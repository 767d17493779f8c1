// Registration of a machine that already has a row: re-attachment by
// machine key, re-use of the row holding the public key, and the implicit
// detach of the machine's other devices.
#include <fmt/format.h>

#include <optional>

#include "internal/base/log.h"
#include "internal/coordsvc/core/register.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/devices.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Takes an existing device row back into use instead of creating one. enroll calls reattach when a
// verified machine key finds a row in the account, and reuse when the insert reports a duplicate
// and the account's own row holds the public key; reuse must first decide whether the caller may
// have that row. Both then refresh tags and version, clear the detached mark, detach the machine's
// other rows if a machine key was sent, and end in finish. The store writes are separate calls,
// and nothing here undoes an earlier one when a later one fails.
std::string keyPrefix(std::string_view keyID) { return std::string(keyID.substr(0, 8)); }

constexpr std::string_view kMismatchMsg =
    "this device is bound to a different machine; re-register from that machine, or ask an admin to remove the "
    "device record";

// The row's tags and then its version from the registration, each write
// failing with the flavour's own message; dev follows the row. A device's
// own credential keeps the row's tags: they are its key's, or what the
// account set, never the device's own say.
base::Result<void> writeTagsAndVersion(const base::Context& ctx, store::sqliteStore& st, protocol::Device& dev,
                                       const registerFlavor& f) {
  if (f.CallerDeviceID.empty()) {
    store::DevicePatch tags;
    tags.Tags = f.Tags;
    if (auto r = st.UpdateDevice(ctx, dev.ID, tags); !r) return base::Fail(internalErr(f.TagsWriteMsg, r.error()));
    dev.Tags = f.Tags;
  }
  // A second patch, so that a failure here is reported as the version's and not the tags'. By then
  // the new tags are already stored.
  store::DevicePatch version;
  version.Version = f.Req.Version;
  if (auto r = st.UpdateDevice(ctx, dev.ID, version); !r) {
    return base::Fail(internalErr(f.VersionWriteMsg, r.error()));
  }
  dev.Version = f.Req.Version;
  return {};
}

// A device's credential acts on its own row only.
std::optional<base::Error> notCallersRow(const registerFlavor& f, const protocol::Device& dev) {
  // An empty CallerDeviceID means no device credential is in play, so no row is excluded. The key
  // road leaves it unset; only accountFlavor fills it.
  if (f.CallerDeviceID.empty() || f.CallerDeviceID == dev.ID) return std::nullopt;
  return NewError("forbidden", "a device's credential registers only its own device");
}

}  // namespace

// The row was found by machine key, whose proof enroll has verified, so no further proof of
// identity is asked for. The public key goes first because it is the write that can clash with
// another row: a refusal there leaves the row detached and its tags untouched.
base::Result<RegisterResult> Register::reattach(const base::Context& ctx, protocol::Device dev,
                                                const registerFlavor& f) {
  if (auto e = notCallersRow(f, dev)) return base::Fail(std::move(*e));
  const RegisterRequest& req = f.Req;
  // Read before the mark is cleared below; detachOthersForMachine needs the earlier state to
  // decide whether to probe for a machine switch.
  const bool wasDetached = dev.DetachedAt.has_value();

  if (dev.PublicKey != req.PublicKey) {
    store::DevicePatch p;
    p.PublicKey = req.PublicKey;
    if (auto r = s_.store().UpdateDevice(ctx, dev.ID, p); !r) {
      // Another row already holds the new public key. For example, the machine's row A has key K1
      // and the agent now sends K2, which row B holds: the update is refused and A keeps K1.
      if (base::Is(r.error(), store::ErrDuplicate)) {
        authKeyLabel(f.KeyConflictLabel);
        return base::Fail(NewError("duplicate", f.KeyConflictMsg));
      }
      // The row was there when enroll looked it up by machine key but was gone by the time of this
      // write.
      if (base::Is(r.error(), store::ErrNotFound)) {
        authKeyLabel(f.VanishedLabel);
        return base::Fail(NewError("device_not_found", f.VanishedMsg));
      }
      return base::Fail(internalErr("update public key failed", r.error()));
    }
    dev.PublicKey = req.PublicKey;
  }
  if (auto r = s_.store().SetDeviceDetached(ctx, dev.ID, std::nullopt); !r) {
    return base::Fail(internalErr("re-attach failed", r.error()));
  }
  dev.DetachedAt.reset();
  if (auto r = writeTagsAndVersion(ctx, s_.store(), dev, f); !r) return base::Fail(r.error());
  detachOthersForMachine(ctx, req.MachineKey, dev.ID, f.AccountID, wasDetached);
  finish(ctx, OpRegisterReattach, dev);
  return RegisterResult{.Device = std::move(dev), .Outcome = OutcomeReattached, .KeyID = {}};
}

// Holding the public key is not enough to get the row. A bound row demands the same machine key;
// an unbound one demands a client certificate for that very device, or else the key road refuses
// and the account road follows the require_device_proof setting. All of these checks come before
// the first write, so a refused caller changes nothing in the row.
base::Result<RegisterResult> Register::reuse(const base::Context& ctx, protocol::Device dev,
                                             const registerFlavor& f) {
  if (auto e = notCallersRow(f, dev)) return base::Fail(std::move(*e));
  const RegisterRequest& req = f.Req;
  auto bound = s_.store().GetDeviceMachineKey(ctx, dev.ID);
  if (!bound) return base::Fail(internalErr("machine key lookup failed", bound.error()));

  RegisterOutcome outcome = OutcomeReused;
  if (!bound->empty()) {
    if (*bound != req.MachineKey) {
      const bool sent = !req.MachineKey.empty();
      // accountFlavor sets neither label, so the account road skips the label and the log, whose
      // text speaks of an auth key, and goes straight to the refusal.
      const std::string& label = sent ? f.MismatchLabel : f.MissingLabel;
      if (!label.empty()) {
        authKeyLabel(label);
        if (sent) {
          base::Logf(
              "coordsvc: {}: refused reuse of bound device {} via auth key {}…: caller presented a DIFFERENT "
              "machine key (another machine is using this auth key against this device, or this device's machine "
              "key changed)",
              f.Op, dev.ID, keyPrefix(f.KeyID));
        } else {
          base::Logf(
              "coordsvc: {}: refused reuse of bound device {} via auth key {}…: caller presented NO machine key (if "
              "this is that machine, its agent logged a machine key WARNING at startup; repair it and re-enroll)",
              f.Op, dev.ID, keyPrefix(f.KeyID));
        }
      }
      return base::Fail(NewError("machine_key_mismatch", sent ? std::string(kMismatchMsg)
                                                              : std::string(kMismatchMsg) + f.MissingHint));
    }
  } else if (f.CertDeviceID.empty() || f.CertDeviceID != dev.ID) {
    // keyFlavor sets UnprovenCode and never CertDeviceID, so with an auth key an unbound row
    // always ends here. What follows in this branch serves the account road.
    if (!f.UnprovenCode.empty()) {
      authKeyLabel("device_unproven");
      base::Logf(
          "coordsvc: {}: refused reuse of legacy device {} via auth key {}…: the row has no machine key and the "
          "auth-key exchange cannot prove the caller is that device (K11)",
          f.Op, dev.ID, keyPrefix(f.KeyID));
      return base::Fail(NewError(f.UnprovenCode, f.UnprovenMsg));
    }
    StoreSettings settings(s_.deps().Store);
    auto required = GetRequireDeviceProof(ctx, settings);
    if (!required) return base::Fail(internalErr("device proof setting lookup failed", required.error()));
    const auto& obs = s_.deps().RegisterObserver;
    if (*required) {
      if (obs) obs->LegacyReuse("refused");
      // This refusal is returned as a value, not as an error, so callers must look at Outcome
      // before treating the device as registered. No write and no finish has happened.
      return RegisterResult{.Device = std::move(dev), .Outcome = OutcomeLegacyRefused, .KeyID = {}};
    }
    if (obs) obs->LegacyReuse("allowed");
    base::Logf(
        "coordsvc: RegisterDevice: WARNING device {} reused WITHOUT proof of identity (legacy row: machine_key is "
        "NULL and the caller presented no client cert for it). Allowed by the #866 migration window (coord_settings "
        "require_device_proof is off) without a client cert and without binding the caller's machine key (#1601). "
        "The same line from a coord build before that fix means the caller's machine key may have been bound and "
        "the caller may hold this device's cert, which proves the row on a later registration (also after the "
        "window is closed) and binds any machine key sent with it: audit machine_key on every row such a line "
        "names, and delete and re-enroll it if in doubt, before closing the window from the console (servers page, "
        "device proof card; it shows how many legacy rows are left).",
        dev.ID);
    // Keeps the backfill below from binding the caller's machine key to a row the caller has not
    // proven to be its own.
    outcome = OutcomeLegacyAllowed;
  }

  if (auto r = writeTagsAndVersion(ctx, s_.store(), dev, f); !r) return base::Fail(r.error());
  // Taken before the reset, as in reattach, to steer the machine switch probe.
  const bool wasDetached = dev.DetachedAt.has_value();
  if (auto r = s_.store().SetDeviceDetached(ctx, dev.ID, std::nullopt); !r) {
    return base::Fail(internalErr("re-attach failed", r.error()));
  }
  dev.DetachedAt.reset();

  if (!req.MachineKey.empty()) {
    // OutcomeReused means that the row already had this same machine key or that the client
    // certificate named this device. Only then may the key be written to the row.
    if (outcome == OutcomeReused) {
      if (auto r = s_.store().SetDeviceMachineKey(ctx, dev.ID, req.MachineKey); !r) {
        base::Logf("coordsvc: {}: WARNING backfill machine_key on device {} failed: {}", f.Op, dev.ID,
                   r.error().Text());
        if (!base::Is(r.error(), store::ErrNotFound) && !base::Is(r.error(), store::ErrMachineKeyMismatch)) {
          return base::Fail(internalErr("backfill machine key failed", r.error()));
        }
      }
    }
    detachOthersForMachine(ctx, req.MachineKey, dev.ID, f.AccountID, wasDetached);
  }
  finish(ctx, OpRegisterReattach, dev);
  return RegisterResult{.Device = std::move(dev), .Outcome = outcome, .KeyID = {}};
}

// Works on a best-effort basis: errors are logged and not returned, so the registration stands
// even if another row stays attached. Callers pass probe as true for a new row or one that was
// detached; a row that was attached all along skips the machine switch hook.
void Register::detachOthersForMachine(const base::Context& ctx, std::string_view machineKey, std::string_view keepID,
                                      std::string_view accountID, bool probe) {
  if (machineKey.empty()) return;
  auto attached = s_.store().ListAttachedDevicesByMachineKey(ctx, machineKey);
  if (!attached) {
    base::Logf("coordsvc: implicit detach: list by machine_key: {}", attached.error().Text());
    return;
  }
  for (const auto& d : *attached) {
    // The kept row usually carries the same machine key and is attached by now, so the list can
    // contain it; without this test the registration would detach its own device.
    if (d.ID == keepID) continue;
    rbac::Subject who;
    // The list is asked for by machine key alone, with no account, so each detach acts under the
    // account of the row it touches, not the registering one.
    who.AccountID = d.AccountID;
    auto r = s_.Devices.Detach(ctx, who, d.ID);
    if (r) continue;
    if (IsSideEffect(r.error())) {
      base::Logf("coordsvc: implicit detach {}: side effects: {}", d.ID, r.error().Text());
    } else {
      base::Logf("coordsvc: implicit detach {}: {}", d.ID, r.error().Text());
    }
  }
  if (!probe) return;
  // The hook runs only if the machine also has a row in some other account, that is, when this
  // registration moved it between accounts. Rows detached above within the same account do not
  // trigger it.
  auto other = s_.store().HasDeviceByMachineKeyInOtherAccount(ctx, machineKey, accountID);
  if (!other) {
    base::Logf("coordsvc: implicit detach: devterm machine switch probe on {}: {}", keepID, other.error().Text());
    return;
  }
  if (!*other) return;
  if (auto r = hooks_->onMachineSwitched(ctx, keepID, accountID); !r) {
    base::Logf("coordsvc: implicit detach: devterm machine switch on {}: {}", keepID, r.error().Text());
  }
}

}  // namespace coordsvc
