// The console owner adopts a host's manual relay in place, re-adopts it
// after its pieces drifted, and releases it; the host's report finishes a
// release, and the tick's sweep drops the adoption of a host whose device
// is gone. Every owner write is a compare-and-set on the generations the
// confirm sheet showed, so a refused operation leaves the row untouched and
// of two concurrent ones only the first lands.
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_gates.h"
#include "internal/store/store.h"

namespace coordsvc {

// A first adoption and a re-adoption share relayAdoptWrite, and this entry selects the branch that
// binds the device's current relay to the host row. ReadoptRelayHost selects the branch that keeps
// the existing binding and only raises the adoption generation.
base::Result<void> DevTerm::AdoptRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view deviceID, const RelayAdoptConfirm& c) {
  return relayAdoptWrite(ctx, who, deviceID, c, false);
}

base::Result<void> DevTerm::ReadoptRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, const RelayAdoptConfirm& c) {
  return relayAdoptWrite(ctx, who, deviceID, c, true);
}

// The check and the store write both run inside a lambda, so a failure at any step ends the lambda
// rather than the method and still reaches the one audit call at the end. Only a failed
// requireWritable returns earlier, with no audit entry.
base::Result<void> DevTerm::relayAdoptWrite(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, const RelayAdoptConfirm& c, bool readopt) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // The audit target grows as facts become known, so a refused operation records only what was
  // established by then. For device d1, relay r7 and new generation 3, a completed adoption of a
  // default relay reads "d1:r7:3:default", while a failed check leaves just "d1".
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    TRY_ASSIGN(g, relayAdoptCheck(ctx, termHostReadsOf(s_, s_.store()), who, deviceID, readopt, &c));
    const store::DevTermRelayHost& row = g.Row;
    if (readopt) {
      target += ":" + row.RelayID;
      // The state stays "adopted" on both sides of this move, so the generation is what tells two
      // re-adoptions apart. If two callers both read generation 4, the first write raises it and
      // the second no longer matches ExpectAdoptGen.
      const store::DevTermRelayHostAdoptMove m{
          .ExpectAdoptGen = row.AdoptGen, .ExpectState = "adopted", .State = "adopted", .BumpAdoptGen = true};
      auto gen = s_.store().SetDevTermRelayHostAdopt(ctx, deviceID, m, s_.now());
      if (!gen) return base::Fail(relayAdoptStoreErr(gen.error()));
      target += ":" + std::to_string(*gen);
      return {};
    }

    // The dereference has no guard of its own: relayAdoptCheck must succeed for a first adoption
    // only when the device has a relay.
    const store::DevTermRelay& relay = *g.Now.Ident.Relay;
    target += ":" + relay.RelayID;
    // Three expectations guard this write, because the host's own generation, its desired switch
    // and its adoption generation can each have moved since the row was read.
    const store::DevTermRelayHostAdopt a{.ExpectGeneration = row.Generation,
                                         .ExpectDesired = row.Desired,
                                         .ExpectAdoptGen = row.AdoptGen,
                                         .RelayID = relay.RelayID,
                                         .MakeDefault = relay.IsDefault,
                                         .ConfirmedBy = actor};
    auto gen = s_.store().AdoptDevTermRelayHost(ctx, deviceID, a, s_.now());
    if (!gen) return base::Fail(relayAdoptStoreErr(gen.error()));
    target += ":" + std::to_string(*gen);
    if (relay.IsDefault) target += ":default";
    return {};
  }();
  AuditAdminAction(actor, readopt ? "devterm.relay_host_readopt" : "devterm.relay_host_adopt", target, res);
  return res;
}

// Starts a release but does not complete it: the row goes from "adopted" to "releasing" and keeps
// its relay binding. relayAdoptFinishRelease drops the binding once the host's report shows the
// relay released.
base::Result<void> DevTerm::ReleaseRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, std::int64_t adoptGen) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    // The owner check sits inside the lambda so that a refused attempt by a non-owner is audited
    // too.
    if (!who.IsOwner) return base::Fail(ErrRelayAdoptOwnerOnly);
    TRY_ASSIGN(w, relayHostForWrite(ctx, deviceID));
    const store::DevTermRelayHost& row = w.Row;
    // The generation is compared before the state, so a caller holding an old view gets the stale
    // error whatever the state is. With the row at generation 3 and "releasing", a caller passing
    // 3 learns that a release is under way, while one passing 2 is told the view is stale.
    if (adoptGen == row.AdoptGen) {
      if (row.AdoptState == "adopted") {
        target += ":" + row.RelayID + ":" + std::to_string(row.AdoptGen);
        const store::DevTermRelayHostAdoptMove m{
            .ExpectAdoptGen = row.AdoptGen, .ExpectState = "adopted", .State = "releasing"};
        if (auto mv = s_.store().SetDevTermRelayHostAdopt(ctx, deviceID, m, s_.now()); !mv) {
          return base::Fail(relayAdoptStoreErr(mv.error()));
        }
        return {};
      }
      if (row.AdoptState == "releasing") return base::Fail(ErrRelayAdoptReleasing);
      if (row.AdoptGen <= 0) return base::Fail(ErrRelayAdoptNotAdopted);
    }
    return base::Fail(ErrRelayHostStale());
  }();
  AuditAdminAction(actor, "devterm.relay_host_release", target, res);
  return res;
}

// Returns the row the caller should go on with. It is the input row unless this report completes a
// release, which needs both the "releasing" state and a report that relayAdoptReleased accepts.
base::Result<store::DevTermRelayHost> DevTerm::relayAdoptFinishRelease(const base::Context& ctx,
                                                                       const store::DevTermRelayHost& row,
                                                                       const protocol::TermRelayHostReport& report) {
  if (row.AdoptState != "releasing" || !relayAdoptReleased(report)) return row;
  const store::DevTermRelayHostAdoptMove m{
      .ExpectAdoptGen = row.AdoptGen, .ExpectState = "releasing", .State = "released", .Unbind = true};
  // A version conflict or a vanished row is not an error here: the input row is returned as it was
  // read, without a reread or an audit entry.
  auto mv = s_.store().SetDevTermRelayHostAdopt(ctx, row.DeviceID, m, s_.now());
  // Somebody else moved the row meanwhile: theirs stands.
  if (!mv && (IsVersionConflict(mv.error()) || IsNotFound(mv.error()))) return row;
  // Audited before the error return below, so a real store failure is recorded as well as a
  // success.
  AuditAdminAction("host:" + row.DeviceID, "devterm.relay_host_released",
                   row.DeviceID + ":" + row.RelayID + ":" + std::to_string(row.AdoptGen),
                   mv ? std::nullopt : std::optional<base::Error>(mv.error()));
  if (!mv) return base::Fail(internalErr("finish relay host release failed", mv.error()));
  // The row in hand still carries the old state and binding, so the caller needs a fresh read.
  auto again = s_.store().GetDevTermRelayHost(ctx, row.DeviceID);
  if (!again) return base::Fail(internalErr("read relay host failed", again.error()));
  return std::move(*again);
}

// Does not check that the device is gone, so the caller must pass only rows for which that holds.
// A relay in any state but "disabled" leaves the row alone and reports success; a missing relay
// does not hold the cleanup back.
base::Result<void> DevTerm::sweepRelayHostAdopt(const base::Context& ctx, const AuditFunc& audit,
                                                const store::DevTermRelayHost& row) {
  const std::string context = fmt::format("sweep relay host adopt {}", row.DeviceID);
  auto relay = boundRelay(ctx, row);
  if (!relay) return base::Fail(base::Wrap(relay.error(), context));
  // A relay still running has to be stopped first.
  if (*relay && (*relay)->State != "disabled") return {};
  // Expects whatever state was read, since an adoption can be dropped from any stage, and clears
  // the state and the binding in one write.
  const store::DevTermRelayHostAdoptMove m{
      .ExpectAdoptGen = row.AdoptGen, .ExpectState = row.AdoptState, .State = "", .Unbind = true};
  auto mv = s_.store().SetDevTermRelayHostAdopt(ctx, row.DeviceID, m, s_.now());
  if (!mv && (IsVersionConflict(mv.error()) || IsNotFound(mv.error()))) return {};
  // The action name matches the owner's release, so the "system" actor and the "device_gone"
  // suffix are what set a sweep apart in the audit log.
  audit("system", "devterm.relay_host_release", row.DeviceID + ":" + row.RelayID + ":device_gone",
        mv ? std::nullopt : std::optional<base::Error>(mv.error()));
  if (!mv) return base::Fail(base::Wrap(mv.error(), context));
  return {};
}

}  // namespace coordsvc
