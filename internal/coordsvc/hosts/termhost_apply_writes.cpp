// The owner's apply and re-apply clicks on an adopted host (a
// terminal-gateway host or a relay adopted in place) and what the host
// later reports about them. A click binds the target built from what the
// host reported to the row with one write guarded by the generations the
// confirm sheet showed; the host learns of it at its next poll. On the
// relay path the coordinator records the generation the host applied.
#include "internal/base/json.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/relay_termgw.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/coordsvc/hosts/termhost_gates.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Turns an encoding failure into an internal error before anything is written, so a click never
// stores a partial target.
base::Result<std::string> encodeApplyTarget(const protocol::TermHostApplyTarget& t) {
  auto text = base::json::Encode(t);
  if (!text) return base::Fail(internalErr("encode apply target failed", text.error()));
  return std::move(*text);
}

}  // namespace

// Compares the host's previous and current progress and writes one audit entry when an apply the
// owner clicked reaches an end state. It works from its arguments alone, so the caller has to pass
// the progress from before this report.
void termHostApplyResultAudit(std::string_view deviceID, std::string_view action, std::string_view id,
                              std::int64_t applyGen, const protocol::TermHostProgress& prev,
                              const protocol::TermHostProgress& cur) {
  // Skips hosts never clicked and results that belong to an older click. With applyGen 2 and an
  // applied generation of 1, a rolled_back phase is the old outcome and is not logged again.
  if (applyGen < 1 || cur.AppliedGen < applyGen) return;
  // A host repeats its progress in later reports. Without this test each repeat would add another
  // entry.
  if (cur.Phase == prev.Phase && cur.AppliedGen == prev.AppliedGen) return;
  if (cur.Phase != "managed" && cur.Phase != "rolled_back" && cur.Phase != "latched") return;
  std::string target = std::string(deviceID) + ":" + std::string(id) + ":" + std::to_string(cur.AppliedGen) + ":" +
                       cur.Phase;
  if (!cur.Reason.empty()) target += ":" + cur.Reason;
  std::optional<base::Error> outcome;
  // Only a latched host is logged as an error. A rollback that worked is logged without one, and
  // its phase and reason in the target text tell it apart from success.
  if (cur.Phase == "latched") outcome = base::Error("rollback failed: host latched, manual intervention required");
  AuditAdminAction("host:" + std::string(deviceID), action, target, outcome);
}

base::Result<void> DevTerm::ApplyTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, const TermgwApplyConfirm& c) {
  return termgwApplyWrite(ctx, who, deviceID, c.AdoptGen, c.ApplyGen, false);
}

base::Result<void> DevTerm::ReapplyTermgwHost(const base::Context& ctx, const rbac::Subject& who,
                                              std::string_view deviceID, const TermgwApplyConfirm& c) {
  return termgwApplyWrite(ctx, who, deviceID, c.AdoptGen, c.ApplyGen, true);
}

// Both clicks run through here and differ in the reapply flag, which selects the button the gate
// requires and the audit action. The gate reads and checks the row, then the store write repeats
// the same two generations as its guard. A change between read and write therefore ends as a stale
// click, not an overwrite.
base::Result<void> DevTerm::termgwApplyWrite(const base::Context& ctx, const rbac::Subject& who,
                                             std::string_view deviceID, std::int64_t adoptGen, std::int64_t applyGen,
                                             bool reapply) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  // Grows as the click gets further: device, then host ID, then the new generation. The audit
  // entry of a refused click thus shows how far it came.
  std::string target(deviceID);
  // Wrapping the steps in a lambda lets each early return end up in res, so the audit call below
  // sees refusals as well as successes.
  auto res = [&]() -> base::Result<void> {
    const TermgwApplyConfirm shown{.AdoptGen = adoptGen, .ApplyGen = applyGen};
    TRY_ASSIGN(g, termgwApplyCheck(ctx, termHostReadsOf(s_, s_.store()), who, deviceID, reapply, &shown));
    const protocol::TermgwTtydFacts& facts = g.Facts;
    TRY_ASSIGN(text, encodeApplyTarget(g.Target));
    target += ":" + facts.HostID;
    const store::TermgwHostAdoptApply a{.ExpectAdoptGen = adoptGen, .ExpectApplyGen = applyGen, .TargetJSON = text};
    // Carries the generations the owner saw, not ones read again here, so two clicks from the same
    // sheet cannot both pass the guard once the first has raised the generation.
    auto w = s_.store().SetTermgwHostAdoptApply(ctx, deviceID, a, s_.now());
    if (!w) {
      if (IsVersionConflict(w.error())) return base::Fail(ErrApplyStale());
      if (IsNotFound(w.error())) return base::Fail(ErrTermgwNoFactsReported);
      return base::Fail(internalErr("set termgw host apply failed", w.error()));
    }
    // The guard held, so the row stood at applyGen. The entry names the next one: a click shown
    // generation 1 is logged as 2.
    target += ":" + std::to_string(applyGen + 1);
    return {};
  }();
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

// Follows the terminal-gateway click but guards on three generations, since the relay row also has
// one for its general settings.
base::Result<void> DevTerm::relayApplyWrite(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID, std::int64_t generation,
                                            std::int64_t adoptGen, std::int64_t applyGen, bool reapply) {
  TRY(s_.requireWritable());
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  std::string target(deviceID);
  auto res = [&]() -> base::Result<void> {
    const RelayApplyConfirm shown{.Generation = generation, .AdoptGen = adoptGen, .ApplyGen = applyGen};
    TRY_ASSIGN(g, relayApplyCheck(ctx, termHostReadsOf(s_, s_.store()), who, deviceID, reapply, &shown));
    const store::DevTermRelayHost& row = g.Row;
    TRY_ASSIGN(text, encodeApplyTarget(g.Target));
    target += ":" + row.RelayID;
    const store::DevTermRelayHostApply a{
        .ExpectGeneration = generation, .ExpectAdoptGen = adoptGen, .ExpectApplyGen = applyGen, .TargetJSON = text};
    auto set = s_.store().SetDevTermRelayHostApply(ctx, deviceID, a, s_.now());
    if (!set) {
      if (IsVersionConflict(set.error())) return base::Fail(ErrApplyStale());
      if (IsNotFound(set.error())) return base::Fail(ErrRelayHostUnknown);
      return base::Fail(internalErr("set relay host apply failed", set.error()));
    }
    // The store hands back the new generation on this path, so it is logged as returned.
    target += ":" + std::to_string(*set);
    if (g.Now.State.Relay && g.Now.State.Relay->IsDefault) target += ":default";
    return {};
  }();
  AuditAdminAction(actor, reapply ? "devterm.relay_host_reapply" : "devterm.relay_host_apply", target, res);
  return res;
}

// Copies the host's success into the row once and returns the row to use from then on: the given
// one if nothing changed, a newly read one after a mark. The relay grant tests this recorded
// generation, so marking it is what stops the restart permission.
base::Result<store::DevTermRelayHost> DevTerm::relayApplyRecord(const base::Context& ctx,
                                                                const store::DevTermRelayHost& row,
                                                                const protocol::TermRelayHostReport& report) {
  const auto& a = report.Facts.Adopt;
  if (row.AdoptState != "adopted" || !a || row.ApplyGen <= 0 || row.AppliedGen >= row.ApplyGen) return row;
  // The report must name the same relay, have caught up with both generations and be managed. With
  // ApplyGen 2, a host at applied 2 but rolled_back is not recorded, so the row never claims a
  // success the host did not have.
  if (a->RelayID != row.RelayID || a->Progress.AdoptGen < row.AdoptGen || a->Progress.AppliedGen < row.ApplyGen ||
      a->Progress.Phase != "managed") {
    return row;
  }
  const std::string host = "host:" + row.DeviceID;
  // Passes both generations along so that the mark applies to the click just checked, not to one
  // made since.
  auto marked = s_.store().MarkDevTermRelayHostApplied(ctx, row.DeviceID, row.AdoptGen, row.ApplyGen, s_.now());
  if (!marked) {
    AuditAdminAction(host, "devterm.relay_host_applied", row.DeviceID + ":" + row.RelayID,
                     std::optional<base::Error>(marked.error()));
    return base::Fail(internalErr("record relay host applied failed", marked.error()));
  }
  // A false result means this call marked nothing, so there is nothing to audit and the given row
  // stands.
  if (!*marked) return row;
  AuditAdminAction(host, "devterm.relay_host_applied",
                   row.DeviceID + ":" + row.RelayID + ":" + std::to_string(row.ApplyGen), std::nullopt);
  // Reads the row again so the caller continues with the stored applied generation. A failure here
  // is returned after the mark and its audit entry are already in place.
  auto again = s_.store().GetDevTermRelayHost(ctx, row.DeviceID);
  if (!again) return base::Fail(internalErr("read relay host failed", again.error()));
  return std::move(*again);
}

}  // namespace coordsvc
