// The owner's apply and re-apply clicks on an adopted host (a
// terminal-gateway host or a relay adopted in place) and what the host
// later reports about them. A click binds the target built from what the
// host reported to the row with one write guarded by the generations the
// confirm sheet showed; the host learns of it at its next poll. On the
// relay path the coordinator records the generation the host applied.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/coordsvc/audit.h"
#include "internal/coordsvc/devterm.h"
#include "internal/coordsvc/errors.h"
#include "internal/coordsvc/relay_termgw.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/termhost_adopt.h"
#include "internal/coordsvc/termhost_apply.h"
#include "internal/coordsvc/termhost_ident.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Hosts list what they support in their facts; the apply paths below ask for "apply" before they
// build a target.
bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Carries the state's own text, so the owner reads why the host cannot apply right now.
base::Error errTermHostApplyNotReady(std::string_view stateText) {
  return NewError("bad_state", "这台宿主现在不能「应用」:" + std::string(stateText));
}

base::Result<std::string> encodeApplyTarget(const protocol::TermHostApplyTarget& t) {
  auto text = base::json::Encode(t);
  if (!text) return base::Fail(internalErr("encode apply target failed", text.error()));
  return std::move(*text);
}

}  // namespace

// Writes one audit line when a host reaches an end state for the bound apply. It compares the
// previous progress with the current one, so a host that repeats the same report adds nothing.
void termHostApplyResultAudit(std::string_view deviceID, std::string_view action, std::string_view id,
                              std::int64_t applyGen, const protocol::TermHostProgress& prev,
                              const protocol::TermHostProgress& cur) {
  // Without a bound apply, or while the host still reports an older generation, there is no result
  // yet: with applyGen 4 and AppliedGen 3 nothing is written.
  if (applyGen < 1 || cur.AppliedGen < applyGen) return;
  // Either change is enough: a new phase in the same generation, or the same phase reached by a
  // newer one.
  if (cur.Phase == prev.Phase && cur.AppliedGen == prev.AppliedGen) return;
  if (cur.Phase != "managed" && cur.Phase != "rolled_back" && cur.Phase != "latched") return;
  // Device "d1", id "h1", generation 4 and phase "managed" give "d1:h1:4:managed"; a reason, if
  // there is one, follows after another colon.
  std::string target = std::string(deviceID) + ":" + std::string(id) + ":" + std::to_string(cur.AppliedGen) + ":" +
                       cur.Phase;
  if (!cur.Reason.empty()) target += ":" + cur.Reason;
  std::optional<base::Error> outcome;
  // Only "latched" is audited as a failure. A rollback that worked is told by the phase in the
  // target, without an error.
  if (cur.Phase == "latched") outcome = base::Error("rollback failed: host latched, manual intervention required");
  AuditAdminAction("host:" + std::string(deviceID), action, target, outcome);
}

// Apply and re-apply share one write; the flag selects which state test must pass and which action
// name is audited.
base::Result<void> DevTerm::ApplyTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, const TermgwApplyConfirm& c) {
  return termgwApplyWrite(ctx, who, deviceID, c.AdoptGen, c.ApplyGen, false);
}

base::Result<void> DevTerm::ReapplyTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, const TermgwApplyConfirm& c) {
  return termgwApplyWrite(ctx, who, deviceID, c.AdoptGen, c.ApplyGen, true);
}

// Checks the click against the stored row and the host's facts, builds the target and binds it
// with a guarded write. The host is not contacted here.
base::Result<void> DevTerm::termgwApplyWrite(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, std::int64_t adoptGen, std::int64_t applyGen,
                                             bool reapply) {
  // Stands outside the lambda, so a standby instance refuses at once and leaves no audit line.
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  // The steps run in a lambda so that every early return, including those of TRY_ASSIGN, still
  // reaches the one audit call below. It extends target by reference as it gets further: "d1",
  // then "d1:h1", then "d1:h1:4".
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
    auto read = s_.store().GetTermgwHostAdopt(ctx, deviceID);
    if (!read) {
      if (IsNotFound(read.error())) return base::Fail(ErrTermgwNoFactsReported);
      return base::Fail(internalErr("read termgw host adopt failed", read.error()));
    }
    const store::TermgwHostAdopt& row = *read;
    // Both generations must be the ones the owner confirmed. If the sheet showed apply generation
    // 3 and the row is at 4, another click came first and this one is stale.
    if (row.AdoptGen != adoptGen || row.ApplyGen != applyGen) return base::Fail(ErrApplyStale());
    if (row.Desired != "adopt") return base::Fail(ErrTermgwAdoptNotAdopted);
    auto elig = relayHostEligible(ctx, deviceID);
    if (!elig) return base::Fail(internalErr("termgw host eligibility lookup failed", elig.error()));
    if (!elig->Ok) return base::Fail(ErrRelayHostIneligible);

    storeTtydIdentifyReader reader(s_.store());
    auto idx = loadTtydIndex(ctx, reader, std::nullopt);
    if (!idx) return base::Fail(internalErr("read termgw host adopt context failed", idx.error()));
    auto got = idx->identify(elig->Device, true);
    if (!got.Facts) return base::Fail(ErrTermgwAdoptNoFacts);
    const protocol::TermgwTtydFacts& facts = *got.Facts;
    if (!hasCap(facts.Caps, "apply")) return base::Fail(ErrApplyUnsupported);

    // A device without a relay host row is no error here: arch just stays empty. Any other failed
    // read ends the click.
    std::string arch;
    if (auto host = s_.store().GetDevTermRelayHost(ctx, deviceID)) {
      arch = decodeRelayHostFacts(host->FactsJSON).Arch;
    } else if (!IsNotFound(host.error())) {
      return base::Fail(internalErr("read relay host failed", host.error()));
    }
    auto termgw = relayTermgw(ctx, arch);
    if (!termgw) return base::Fail(internalErr("resolve managed termgw failed", termgw.error()));
    const std::string version =
        termgwBuildVersion(facts.BinarySHA256, s_.deps().RelayArtifacts.get(), {artifactVersion(*termgw)});
    // The same action decides the Replace flag of the state and goes into the target, so what was
    // judged and what is bound agree.
    const std::string action = ttydBinaryAction(version, *termgw);
    const ttydAdoptState state = ttydAdoptStateOf({.Row = row,
                                                   .Facts = facts,
                                                   .Result = got.Result,
                                                   .ActionsAllowed = true,
                                                   .BinaryText = ttydBinaryPending(version, *termgw),
                                                   .Replace = action == "replace",
                                                   .Now = s_.now()});
    // The reported host must be the one in the adoption row. This comes before the state tests so
    // that a changed identity gets its own error.
    if (facts.HostID != row.HostID) return base::Fail(ErrTermgwHostKeyChanged);
    // A re-apply needs CanReapply and a first apply needs CanApply; neither click can stand in for
    // the other.
    if (reapply && !state.CanReapply) return base::Fail(ErrReapplyNotRolledBack);
    if (!reapply && !state.CanApply) return base::Fail(errTermHostApplyNotReady(state.Text));

    TRY_ASSIGN(t, ttydApplyTarget(facts, action, *termgw, version));
    TRY_ASSIGN(text, encodeApplyTarget(t));
    target += ":" + facts.HostID;
    // The row may change between the read above and this write, so the store checks both
    // generations again. A conflict is reported as the same stale error.
    const store::TermgwHostAdoptApply a{.ExpectAdoptGen = adoptGen, .ExpectApplyGen = applyGen, .TargetJSON = text};
    auto w = s_.store().SetTermgwHostAdoptApply(ctx, deviceID, a, s_.now());
    if (!w) {
      if (IsVersionConflict(w.error())) return base::Fail(ErrApplyStale());
      if (IsNotFound(w.error())) return base::Fail(ErrTermgwNoFactsReported);
      return base::Fail(internalErr("set termgw host apply failed", w.error()));
    }
    // The guard proved that the row was at applyGen, so the click's own generation is one higher:
    // 3 becomes 4.
    target += ":" + std::to_string(applyGen + 1);
    return {};
  }();
  // Refusals are recorded too, and the length of the target shows how far the click got.
  AuditAdminAction(actor, reapply ? "termgw.host_reapply" : "termgw.host_apply", target, res);
  return res;
}

base::Result<void> DevTerm::ApplyRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view deviceID, const RelayApplyConfirm& c) {
  return relayApplyWrite(ctx, who, deviceID, c.Generation, c.AdoptGen, c.ApplyGen, false);
}

base::Result<void> DevTerm::ReapplyRelayHost(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, const RelayApplyConfirm& c) {
  return relayApplyWrite(ctx, who, deviceID, c.Generation, c.AdoptGen, c.ApplyGen, true);
}

// The relay counterpart of termgwApplyWrite, built the same way: one lambda, one audit line. Here
// three generations guard the write, because the relay host row has a generation of its own beside
// those for adoption and apply.
base::Result<void> DevTerm::relayApplyWrite(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, std::int64_t generation,
                                            std::int64_t adoptGen, std::int64_t applyGen, bool reapply) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
    TRY_ASSIGN(w, relayHostForWrite(ctx, deviceID));
    const store::DevTermRelayHost& row = w.Row;
    // A mismatch in any one of the three makes the confirm sheet outdated, even if the other two
    // still agree.
    if (row.Generation != generation || row.AdoptGen != adoptGen || row.ApplyGen != applyGen) {
      return base::Fail(ErrApplyStale());
    }
    // Tested ahead of the general check, which would otherwise report a host being released as
    // simply not adopted.
    if (row.AdoptState == "releasing") return base::Fail(ErrRelayAdoptReleasing);
    if (row.AdoptState != "adopted") return base::Fail(ErrRelayAdoptNotAdopted);
    auto elig = relayHostEligible(ctx, deviceID);
    if (!elig) return base::Fail(internalErr("relay host eligibility lookup failed", elig.error()));
    if (!elig->Ok) return base::Fail(ErrRelayHostIneligible);

    TRY_ASSIGN(now, relayAdoptStateNow(ctx, row));
    const relayAdoptState state = relayAdoptStateOf(now.State);
    const auto& facts = now.State.Facts.Adopt;
    // The facts are optional and are dereferenced from the next line on, so this test has to come
    // first.
    if (!now.State.Manual || !facts) return base::Fail(ErrRelayAdoptNoFacts);
    if (!hasCap(facts->Caps, "apply")) return base::Fail(ErrApplyUnsupported);
    // A host that has stopped answering is refused before the state tests, since the target would
    // be built from facts it reported earlier.
    if (now.State.NoResponse) return base::Fail(ErrRelayAdoptReportStale);
    if (reapply && !state.CanReapply) return base::Fail(ErrReapplyNotRolledBack);
    if (!reapply && !state.CanApply) return base::Fail(errTermHostApplyNotReady(state.Text));

    TRY_ASSIGN(t, relayApplyTarget(*facts, now.State.Termgw));
    TRY_ASSIGN(text, encodeApplyTarget(t));
    target += ":" + row.RelayID;
    const store::DevTermRelayHostApply a{
        .ExpectGeneration = generation, .ExpectAdoptGen = adoptGen, .ExpectApplyGen = applyGen, .TargetJSON = text};
    // Guards the write with the same three generations, so a change since the row was read ends as
    // a stale click and overwrites nothing.
    auto set = s_.store().SetDevTermRelayHostApply(ctx, deviceID, a, s_.now());
    if (!set) {
      if (IsVersionConflict(set.error())) return base::Fail(ErrApplyStale());
      if (IsNotFound(set.error())) return base::Fail(ErrRelayHostUnknown);
      return base::Fail(internalErr("set relay host apply failed", set.error()));
    }
    // Uses the generation that the store returned for this write. The suffix added next marks a
    // click on the default relay in the audit log.
    target += ":" + std::to_string(*set);
    if (now.State.Relay && now.State.Relay->IsDefault) target += ":default";
    return {};
  }();
  AuditAdminAction(actor, reapply ? "devterm.relay_host_reapply" : "devterm.relay_host_apply", target, res);
  return res;
}

// Called with a host's report, it records that the bound apply has been carried out. When there is
// nothing to record it returns the row as it came; after recording, it returns a fresh one.
base::Result<store::DevTermRelayHost> DevTerm::relayApplyRecord(const base::Context& ctx,
                                                                const store::DevTermRelayHost& row,
                                                                const protocol::TermRelayHostReport& report) {
  const auto& a = report.Facts.Adopt;
  // Work remains only for an adopted host with a bound apply that is not yet recorded: ApplyGen 4
  // with AppliedGen 3 goes on, 4 with 4 stops here.
  if (row.AdoptState != "adopted" || !a || row.ApplyGen <= 0 || row.AppliedGen >= row.ApplyGen) return row;
  // The report must concern this relay, this adoption or a later one, and at least the bound
  // apply, and must say "managed". A rolled-back apply is therefore not recorded as applied.
  if (a->RelayID != row.RelayID || a->Progress.AdoptGen < row.AdoptGen || a->Progress.AppliedGen < row.ApplyGen ||
      a->Progress.Phase != "managed") {
    return row;
  }
  const std::string host = "host:" + row.DeviceID;
  auto marked = s_.store().MarkDevTermRelayHostApplied(ctx, row.DeviceID, row.AdoptGen, row.ApplyGen, s_.now());
  if (!marked) {
    // A failed write is audited as well, with its error and without a generation in the target.
    AuditAdminAction(host, "devterm.relay_host_applied", row.DeviceID + ":" + row.RelayID,
                     std::optional<base::Error>(marked.error()));
    return base::Fail(internalErr("record relay host applied failed", marked.error()));
  }
  // False means that this call marked nothing, so the audit line is skipped.
  if (!*marked) return row;
  AuditAdminAction(host, "devterm.relay_host_applied",
                   row.DeviceID + ":" + row.RelayID + ":" + std::to_string(row.ApplyGen), std::nullopt);
  // Reads the row again because the copy passed in predates the mark.
  auto again = s_.store().GetDevTermRelayHost(ctx, row.DeviceID);
  if (!again) return base::Fail(internalErr("read relay host failed", again.error()));
  return std::move(*again);
}

}  // namespace coordsvc
