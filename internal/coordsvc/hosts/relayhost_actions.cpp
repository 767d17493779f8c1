// The console owner's actions on managed relay hosts. Each takes the
// row's generation (and, for the confirmation, its desired state) as the
// page showed it; the store writes only while the row still holds them, so
// of two concurrent clicks the second is told the page is out of date.
#include "internal/coordsvc/devterm/relayhost_actions.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/devterm/relayhost_state.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/devtermproto/origin.h"
#include "internal/store/store.h"

namespace coordsvc {

// Turns managed relay hosts on and off, confirms them and retries them. The three public actions
// share one shape: refuse on a standby, look up the actor's name, run the work in a lambda, then
// audit its result once. The lambda tests the owner, loads the row and its relay, refuses rows
// adopted in place, compares what the page showed, checks that the host may run, writes the
// desired state and resets the relay. Turning off leaves that path early, and a first confirmation
// creates the relay before its write. ErrRelayHostNeedsConfirm tells the caller that
// ConfirmRelayHost has to come first.
const base::Error ErrRelayHostNeedsConfirm("relay host: needs confirm");

namespace {

// The facts a row stored with its last report; empty when they do not
// decode.
protocol::TermRelayHostFacts storedFacts(const store::DevTermRelayHost& row) {
  protocol::TermRelayHostFacts facts;
  // Returns a fresh value instead of facts, so nothing half decoded gets out. ManualRelayID is
  // then empty, which leaves the row's phase as the only sign of a manual relay.
  if (!base::json::Decode(row.FactsJSON, &facts)) return {};
  return facts;
}

// A row adopted in place is driven by the adoption writes only.
base::Result<void> refuseInPlace(const store::DevTermRelayHost& row) {
  // Runs before the on/off split and the generation test, so even turning off is refused for such
  // a row.
  if (!relayHostAdoptLocked(row)) return {};
  return base::Fail(errRelayAdoptLocked(row.RelayID));
}

// s cut from the end, by whole UTF-8 characters, to at most max bytes.
std::string clipBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // s is longer than max here, so s[n] exists and is the first byte to be cut. While it is a
  // continuation byte the cut moves left: with "abé" and max 3, s[3] is the second byte of é, n
  // drops to 2, and "ab" remains.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// The callback relayHostOff hands to disableRelayAudited. It passes the outcome on unchanged, with
// none of the special cases of relayHostAudit.
void plainAudit(std::string_view actor, std::string_view action, std::string_view target,
                const std::optional<base::Error>& outcome) {
  AuditAdminAction(actor, action, target, outcome);
}

}  // namespace

// A version conflict means the row no longer held the expected values, so the user is told to
// refresh. msg is used only for errors that are neither a conflict nor a missing row.
base::Error relayHostStoreErr(const base::Error& storeErr, std::string_view msg) {
  if (IsVersionConflict(storeErr)) return Wrap("bad_state", "页面已过期:这台宿主刚被改过,请刷新再试", storeErr);
  if (IsNotFound(storeErr)) return Wrap("not_found", "这台设备还没有上报过宿主信息", storeErr);
  return internalErr(msg, storeErr);
}

void relayHostAudit(std::string_view actor, std::string_view action, std::string_view target,
                    const base::Result<void>& res) {
  // Being asked to confirm has changed nothing, so it leaves no audit line.
  if (!res && base::Is(res.error(), ErrRelayHostNeedsConfirm)) return;
  // With a side-effect error the write itself has landed, so the action is logged as done, while
  // the caller still receives the error.
  if (res || IsSideEffect(res.error())) return AuditAdminAction(actor, action, target, std::nullopt);
  AuditAdminAction(actor, action, target, res.error());
}

// A failed lookup becomes an internal error, kept apart from a host that is simply not eligible.
// The device is handed back because a first confirmation names the new relay after it.
base::Result<protocol::Device> DevTerm::relayHostCanTurnOn(const base::Context& ctx,
                                                           const store::DevTermRelayHost& row) {
  auto elig = relayHostEligible(ctx, row.DeviceID);
  if (!elig) return base::Fail(internalErr("relay host eligibility lookup failed", elig.error()));
  if (!elig->Ok) return base::Fail(ErrRelayHostIneligible);
  // Either sign is enough: the reported phase, or a manual relay id in the stored facts.
  if (row.Phase == "manual" || !storedFacts(row).ManualRelayID.empty()) return base::Fail(ErrRelayHostManualRelay);
  return std::move(elig->Device);
}

base::Result<void> DevTerm::resetManagedRelay(const base::Context& ctx, std::string_view relayID, base::Time now) {
  // Collected first: the reset itself changes nothing in the plans.
  std::vector<std::string> devices = devicesOnRelay(ctx, relayID);
  if (auto w = s_.store().ResetDevTermRelayPending(ctx, relayID, now); !w) {
    return base::Fail(relayStoreErr(w.error(), "reset managed relay failed"));
  }
  // Runs once the reset is stored, for the devices gathered above. A failure here is reported but
  // does not undo the reset.
  auto errs = s_.devTermEffects(ctx, EffectsOf(OpRelayJoinToken), DevTermTargets{.DeviceIDs = std::move(devices)});
  if (auto se = sideEffects("devterm.relay_host_reset", errs)) return base::Fail(*se);
  return {};
}

base::Result<void> DevTerm::relayHostOff(const base::Context& ctx, std::string_view actor,
                                         std::optional<store::DevTermRelay> relay, store::DevTermRelayHost& row) {
  // A concurrent write gets one re-read and one more try, so that an off
  // lands unless the row changes twice.
  for (int attempt = 0; attempt < 2 && row.Desired != "off"; ++attempt) {
    // Expects the row's own values, not those of the page, so an old page can still turn a host
    // off. If the row goes from generation 7 to 8 in between, the first write conflicts and the
    // second one expects 8.
    const store::DevTermRelayHostDesired d{
        .ExpectGeneration = row.Generation, .ExpectDesired = row.Desired, .Desired = "off"};
    auto w = s_.store().SetDevTermRelayHostDesired(ctx, row.DeviceID, d, s_.now());
    if (w) {
      row.Desired = "off";
      break;
    }
    // Only a conflict on the first try is worth another round; a second conflict reaches the user
    // as an out-of-date page.
    if (attempt > 0 || !IsVersionConflict(w.error())) {
      return base::Fail(relayHostStoreErr(w.error(), "set relay host desired failed"));
    }
    auto again = s_.store().GetDevTermRelayHost(ctx, row.DeviceID);
    if (!again) return base::Fail(relayHostStoreErr(again.error(), "read relay host failed"));
    // The caller's row is replaced too. If it now says "off", the loop ends without a write.
    row = std::move(*again);
    if (relay) {
      // The relay was read together with the old row, so it is looked up again for the new one.
      auto r = boundRelay(ctx, row);
      if (!r) return base::Fail(internalErr("read relay failed", r.error()));
      relay = std::move(*r);
    }
  }
  // Reached also when the host was off already, so a repeated click still disables a relay that an
  // earlier attempt left enabled.
  if (!relay || relay->State == "disabled") return {};
  return disableRelayAudited(ctx, actor, relay->RelayID, plainAudit);
}

base::Result<void> DevTerm::SetRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                         std::string_view deviceID, bool on, std::int64_t generation) {
  // Returns before the audit below, so a refusal on a standby is not logged.
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrRelayHostOwnerOnly);
    TRY_ASSIGN(w, relayHostForWrite(ctx, deviceID));
    TRY(refuseInPlace(w.Row));
    // Comes before the generation test on purpose of order: off must work from a page that is out
    // of date.
    if (!on) return relayHostOff(ctx, actor, w.Relay, w.Row);
    if (generation != w.Row.Generation) return base::Fail(ErrRelayHostStale());
    // Already on: no new generation and no reset, so the relay is left undisturbed. Starting it
    // afresh is the job of RetryRelayHost.
    if (w.Row.Desired == "on") return {};
    TRY(relayHostCanTurnOn(ctx, w.Row));
    // Tested after eligibility, so confirmation is asked only for a host that could be turned on.
    // A bound relay and an earlier confirmation are both required.
    if (!w.Relay || !w.Row.ConfirmedAt) return base::Fail(ErrRelayHostNeedsConfirm);
    const base::Time now = s_.now();
    // The new generation makes pages that still show the old one fail the comparison above.
    const store::DevTermRelayHostDesired d{
        .ExpectGeneration = generation, .ExpectDesired = "off", .Desired = "on", .BumpGeneration = true};
    if (auto s = s_.store().SetDevTermRelayHostDesired(ctx, deviceID, d, now); !s) {
      return base::Fail(relayHostStoreErr(s.error(), "set relay host desired failed"));
    }
    return resetManagedRelay(ctx, w.Relay->RelayID, now);
  }();
  relayHostAudit(actor, "devterm.relay_host_set", std::string(deviceID) + (on ? ":on" : ":off"), res);
  return res;
}

// Checks the request and builds the relay without storing it. The order of the checks decides
// which message the owner sees when several apply.
base::Result<store::DevTermRelay> DevTerm::newManagedRelay(const base::Context& ctx, const protocol::Device& device,
                                                           const store::DevTermRelayHost& row,
                                                           const RelayHostConfirm& c, const RelayHostOpts& opts) {
  auto origin = devtermproto::NormalizeOrigin(c.EntryOrigin);
  if (!origin) return base::Fail(Wrap("devterm_bad_origin", "请选择这台宿主的入口源", origin.error()));
  auto entries = operatorEntries(ctx);
  if (!entries) return base::Fail(internalErr("list termgw hosts failed", entries.error()));
  // The origin must match an entry that passes against both the operator's list and the host's own
  // report.
  const auto verified = relayHostVerifiedEntries(*entries, storedFacts(row));
  if (std::find(verified.begin(), verified.end(), *origin) == verified.end()) {
    return base::Fail(NewError("devterm_bad_origin", "入口源不是这台宿主上报的运营方前门(PublicEntry 或控制台源)"));
  }

  auto relays = s_.store().ListDevTermRelays(ctx);
  if (!relays) return base::Fail(internalErr("list relays failed", relays.error()));
  std::set<std::string, std::less<>> taken;
  for (const auto& r : *relays) {
    taken.insert(r.RelayID);
    // Found while the ids are gathered, so an existing default is reported ahead of an origin in
    // use. A second default on the console's origin thus gets the advice to replace it, not to
    // delete the old row.
    if (c.MakeDefault && r.IsDefault) {
      return base::Fail(NewError("duplicate", "已有默认中转 " + r.RelayID + ";同源的第二台请走「替换默认中转」"));
    }
  }
  if (c.MakeDefault && *origin != ConsoleOrigin()) {
    return base::Fail(NewError("bad_request", "只有入口是控制台源的中转能设为默认"));
  }
  for (const auto& r : *relays) {
    if (r.EntryOrigin == *origin) {
      return base::Fail(
          NewError("duplicate", "入口源 " + *origin + " 已被中转 " + r.RelayID + " 占用;在「高级」里删掉旧行后再试"));
    }
  }

  // A given id is checked here for its form; the ids in taken serve the derived one, which is
  // built from the note, the recognized host id and the hostname, passed in that order.
  std::string id = opts.RelayID;
  if (!id.empty()) {
    if (!validDevTermRelayID(id)) {
      return base::Fail(NewError("bad_request", "中转 id 只能是小写字母、数字与连字符(字母数字开头,≤ 32)"));
    }
  } else {
    auto ttydHost = recognizedTtydHostID(ctx, device);
    if (!ttydHost) return base::Fail(internalErr("read termgw host adopt failed", ttydHost.error()));
    id = deriveRelayID(taken, {device.Note, *ttydHost, device.Hostname});
  }
  if (!validStaticEndpoint(opts.StaticEndpoint)) return base::Fail(NewError("bad_request", "固定端点必须是 ip:port"));
  if (!opts.HomeRegionID.empty() && !validDevTermRelayID(opts.HomeRegionID)) {
    return base::Fail(NewError("bad_request", "home region 不合法"));
  }
  std::string name = clipBytes(base::TrimSpace(device.Hostname), kRelayNameMaxBytes);
  // Has to copy id before the return statement moves it away.
  if (name.empty()) name = id;
  return store::DevTermRelay{.RelayID = std::move(id),
                             .Name = std::move(name),
                             .EntryOrigin = std::move(*origin),
                             .IsDefault = c.MakeDefault,
                             .StaticEndpoint = opts.StaticEndpoint,
                             .HomeRegionID = opts.HomeRegionID};
}

base::Result<void> DevTerm::ConfirmRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, const RelayHostConfirm& c,
                                             const RelayHostOpts& opts) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // Grows as the work proceeds, so the audit line shows how far it got: the device alone, or also
  // the relay, its origin and ":default".
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrRelayHostOwnerOnly);
    TRY_ASSIGN(w, relayHostForWrite(ctx, deviceID));
    TRY(refuseInPlace(w.Row));
    // Turning off does not ask for a new generation, so the generation alone could miss a host
    // switched off since the page was drawn; the desired state is compared as well.
    if (c.Generation != w.Row.Generation || c.Desired != w.Row.Desired) return base::Fail(ErrRelayHostStale());
    TRY_ASSIGN(device, relayHostCanTurnOn(ctx, w.Row));
    const base::Time now = s_.now();
    // Both roads end in the same write: the host turned on under the owner's name.
    auto confirmOn = [&](bool bumpGeneration, bool makeDefault) -> base::Result<void> {
      // Expects the values the page showed even after a relay has just been created, so a change
      // made in the meantime still stops the write.
      const store::DevTermRelayHostDesired d{.ExpectGeneration = c.Generation,
                                             .ExpectDesired = c.Desired,
                                             .Desired = "on",
                                             .BumpGeneration = bumpGeneration,
                                             .MakeDefault = makeDefault,
                                             .ConfirmedBy = actor,
                                             .Confirm = true,
                                             .FrontDoorConfirm = c.FrontDoorOK};
      if (auto s = s_.store().SetDevTermRelayHostDesired(ctx, deviceID, d, now); !s) {
        return base::Fail(relayHostStoreErr(s.error(), "confirm relay host failed"));
      }
      return {};
    };

    if (w.Relay) {
      const store::DevTermRelay& r = *w.Relay;
      target += ":" + r.RelayID;
      // A blank origin keeps the relay's entry. Any other must normalize to the same one, and text
      // that does not parse is refused with the same message.
      if (!base::TrimSpace(c.EntryOrigin).empty()) {
        auto n = devtermproto::NormalizeOrigin(c.EntryOrigin);
        if (!n || *n != r.EntryOrigin) {
          return base::Fail(NewError("bad_request", "这台宿主的托管中转入口固定为 " + r.EntryOrigin +
                                                        ";换入口先在「高级」里删掉中转 " + r.RelayID));
        }
      }
      // A host that is already on just has its confirmation recorded. One that was off gets a new
      // generation and a relay reset.
      const bool bump = c.Desired != "on";
      // Passes the relay's present default flag, not c.MakeDefault, so confirming again cannot
      // change which relay is the default.
      TRY(confirmOn(bump, r.IsDefault));
      if (bump) return resetManagedRelay(ctx, r.RelayID, now);
      return {};
    }

    TRY_ASSIGN(relay, newManagedRelay(ctx, device, w.Row, c, opts));
    target += ":" + relay.RelayID + ":" + relay.EntryOrigin;
    if (relay.IsDefault) target += ":default";
    // Comes before the host is turned on, so that the host has its relay in the store by the time
    // it is wanted on.
    if (auto cr = s_.store().CreatePendingDevTermRelay(ctx, relay, deviceID, now); !cr) {
      if (IsNotFound(cr.error())) return base::Fail(Wrap("not_found", "这台设备还没有上报过宿主信息", cr.error()));
      return base::Fail(relayStoreErr(cr.error(), "create managed relay failed"));
    }
    TRY(confirmOn(true, c.MakeDefault));
    // A new pending relay carries no device yet: nothing to re-plan.
    return {};
  }();
  relayHostAudit(actor, "devterm.relay_host_confirm", target, res);
  return res;
}

base::Result<void> DevTerm::RetryRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view deviceID, std::int64_t generation) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrRelayHostOwnerOnly);
    TRY_ASSIGN(w, relayHostForWrite(ctx, deviceID));
    TRY(refuseInPlace(w.Row));
    // Retrying makes sense only for a host that is on; one switched off since counts as an
    // out-of-date page.
    if (generation != w.Row.Generation || w.Row.Desired != "on") return base::Fail(ErrRelayHostStale());
    TRY(relayHostCanTurnOn(ctx, w.Row));
    if (!w.Relay) return base::Fail(ErrRelayHostNeedsConfirm);
    const base::Time now = s_.now();
    // The state goes from "on" to "on", so the new generation is the real change. The relay is
    // then reset as after turning on.
    const store::DevTermRelayHostDesired d{
        .ExpectGeneration = generation, .ExpectDesired = "on", .Desired = "on", .BumpGeneration = true};
    if (auto s = s_.store().SetDevTermRelayHostDesired(ctx, deviceID, d, now); !s) {
      return base::Fail(relayHostStoreErr(s.error(), "retry relay host failed"));
    }
    return resetManagedRelay(ctx, w.Relay->RelayID, now);
  }();
  relayHostAudit(actor, "devterm.relay_host_retry", deviceID, res);
  return res;
}

}  // namespace coordsvc
