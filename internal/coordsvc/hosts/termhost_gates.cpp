// The checks behind the owner's adoption and apply clicks on a managed
// host.
#include "internal/coordsvc/hosts/termhost_gates.h"

#include <algorithm>
#include <vector>

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/hosts/relay_termgw.h"
#include "internal/coordsvc/devterm/relayhost_lookup.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Matches a capability the host's agent reports by its exact text. "adopt" and "apply" are asked
// for separately, so an agent that can adopt is not assumed to apply.
bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// Appends the current state text, so the refusal tells the owner why the button is off.
base::Error errTermHostApplyNotReady(std::string_view stateText) {
  return NewError("bad_state", "这台宿主现在不能「应用」:" + std::string(stateText));
}

// Keeps two outcomes apart: a lookup that failed is an internal error under the caller's wording,
// while a device that was looked up and does not qualify gets the ineligible error.
base::Result<RelayHostDevice> eligibleIn(const base::Context& ctx, const termHostReads& r, std::string_view deviceID,
                                         std::string_view failure) {
  storeRelayHostDeviceReader devices(r.St);
  auto elig = relayHostEligibleIn(ctx, devices, r.IsOwnerEmail, deviceID);
  if (!elig) return base::Fail(internalErr(failure, elig.error()));
  if (!elig->Ok) return base::Fail(ErrRelayHostIneligible);
  return std::move(*elig);
}

// The device's relay-host row alone (a sheet reads no bound relay).
base::Result<store::DevTermRelayHost> relayHostRowIn(const base::Context& ctx, store::sqliteStore& st,
                                                     std::string_view deviceID) {
  auto row = st.GetDevTermRelayHost(ctx, deviceID);
  if (row) return std::move(*row);
  if (IsNotFound(row.error())) return base::Fail(NewError("not_found", "这台设备还没有上报过宿主信息"));
  return base::Fail(internalErr("read relay host failed", row.error()));
}

base::Result<store::TermgwHostAdopt> termgwRowIn(const base::Context& ctx, const termHostReads& r,
                                                 std::string_view deviceID) {
  // A missing row means the host has not reported, which the owner can act on, so it gets its own
  // error and is not mixed with a failed read.
  auto row = r.St.GetTermgwHostAdopt(ctx, deviceID);
  if (row) return std::move(*row);
  if (IsNotFound(row.error())) return base::Fail(ErrTermgwNoFactsReported);
  return base::Fail(internalErr("read termgw host adopt failed", row.error()));
}

// The device's fresh ttyd facts and what identification made of them.
base::Result<ttydIndex::identified> ttydIdentified(const base::Context& ctx, const termHostReads& r,
                                                   const protocol::Device& device) {
  storeTtydIdentifyReader reader(r.St);
  // The index is loaded from the store on each call, so the verdict rests on what is stored now
  // and not on an earlier page view.
  auto idx = loadTtydIndex(ctx, reader, std::nullopt);
  if (!idx) return base::Fail(internalErr("read termgw host adopt context failed", idx.error()));
  auto got = idx->identify(device, true);
  // The callers dereference Facts without testing it, so this refusal is what makes that valid.
  if (!got.Facts) return base::Fail(ErrTermgwAdoptNoFacts);
  return got;
}

}  // namespace

// Gathers what a check reads into one value. Now is taken once, so the time tests within one check
// agree. Artifacts is a plain pointer whose owner stays with the services, so the result must not
// outlive them.
termHostReads termHostReadsOf(const Services& s, store::sqliteStore& st) {
  return {.St = st, .IsOwnerEmail = s.deps().IsOwnerEmail, .Artifacts = s.deps().RelayArtifacts.get(), .Now = s.now()};
}

// Rebuilds the relay's adoption state from the given row: decode the reported facts, load the
// related rows, find the program build for the host's architecture, then combine them. The caller
// supplies the wording for a failed build lookup, because sheets and writes phrase it differently.
base::Result<relayAdoptNow> relayAdoptStateNowIn(const base::Context& ctx, const termHostReads& r,
                                                 const store::DevTermRelayHost& row, std::string_view termgwFailed) {
  protocol::TermRelayHostFacts facts = decodeRelayHostFacts(row.FactsJSON);
  // Must come before the facts are used, since both the context lookup and the state are built
  // from them.
  sanitizeTermHostFacts(facts);
  storeRelayAdoptReader reader(r.St);
  auto in = loadRelayAdoptInput(ctx, reader, true, row, facts);
  if (!in) return base::Fail(internalErr("read relay adopt context failed", in.error()));
  auto termgw = relayTermgwIn(ctx, r.St, r.Artifacts, facts.Arch);
  if (!termgw) return base::Fail(internalErr(termgwFailed, termgw.error()));
  relayAdoptStateInput state = relayAdoptStateInputOf(true, r.Now, *termgw, row, facts, *in);
  return relayAdoptNow{.State = std::move(state), .Ident = std::move(*in)};
}

// Finds the program build a terminal-gateway host would get. The architecture comes from the
// device's relay-host row, because that is where the host facts with it are kept.
base::Result<std::optional<protocol::TermRelayArtifact>> ttydTarget(const base::Context& ctx,
                                                                    const termHostReads& r,
                                                                    std::string_view deviceID,
                                                                    std::string_view termgwFailed) {
  std::string arch;
  if (auto host = r.St.GetDevTermRelayHost(ctx, deviceID)) {
    // No relay-host row is not an error: the architecture stays empty and the lookup goes on with
    // that. Any other read failure stops here.
    arch = decodeRelayHostFacts(host->FactsJSON).Arch;
  } else if (!IsNotFound(host.error())) {
    return base::Fail(internalErr("read relay host failed", host.error()));
  }
  auto termgw = relayTermgwIn(ctx, r.St, r.Artifacts, arch);
  if (!termgw) return base::Fail(internalErr(termgwFailed, termgw.error()));
  return std::move(*termgw);
}

// Guards the adopt and re-adopt writes. Questions the row can answer come first, then eligibility,
// then the state that takes several reads. A null shown skips the comparison with the sheet and
// the test for a silent host.
base::Result<relayAdoptGate> relayAdoptCheck(const base::Context& ctx, const termHostReads& r,
                                             const rbac::Subject& who, std::string_view deviceID, bool readopt,
                                             const RelayAdoptConfirm* shown) {
  if (!who.IsOwner) return base::Fail(ErrRelayAdoptOwnerOnly);
  TRY_ASSIGN(w, relayHostForWriteIn(ctx, r.St, deviceID));
  const store::DevTermRelayHost& row = w.Row;
  // Compared before the row's state is judged, so an owner with an outdated sheet is told to look
  // again and does not get an error about a state they never saw.
  if (shown && (shown->Generation != row.Generation || shown->Desired != row.Desired ||
                shown->AdoptGen != row.AdoptGen)) {
    return base::Fail(ErrRelayHostStale());
  }
  if (row.AdoptState == "releasing") return base::Fail(ErrRelayAdoptReleasing);
  if (!readopt && row.AdoptState == "adopted") return base::Fail(ErrRelayAdoptAlready);
  if (readopt && row.AdoptState != "adopted") return base::Fail(ErrRelayAdoptNotAdopted);
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "relay host eligibility lookup failed"));

  TRY_ASSIGN(now, relayAdoptStateNowIn(ctx, r, row, kTermgwResolveFailed));
  relayAdoptState state = relayAdoptStateOf(now.State);
  // Refers into now, so it may be used only until now is moved into the result.
  const auto& facts = now.State.Facts.Adopt;
  if (!now.State.Manual || !facts) return base::Fail(ErrRelayAdoptNoFacts);
  if (!hasCap(facts->Caps, "adopt")) return base::Fail(ErrRelayAdoptUnsupported);
  // A write must not rest on facts from a host that stopped reporting. Without a confirmation
  // there is no write to hold back, so the test is tied to shown.
  if (shown && now.State.NoResponse) return base::Fail(ErrRelayAdoptReportStale);
  if (readopt) {
    // Re-adopting needs the state to offer it, which goes with drift. A first adoption below needs
    // both its button and an identified relay.
    if (!state.CanReadopt) return base::Fail(ErrRelayReadoptNotDrift);
  } else if (!state.CanAdopt || !now.Ident.Relay) {
    return base::Fail(NewError("bad_state", "这台宿主现在不能接管:" + state.Text));
  }
  return relayAdoptGate{
      .Row = std::move(w.Row), .Device = std::move(elig.Device), .Now = std::move(now), .State = std::move(state)};
}

// Decides whether the confirm sheet may open. It reads the row alone and tests the host's facts
// before the row's state, the reverse of the write check. A releasing host without facts is
// therefore refused here for the missing facts, and there for the release.
base::Result<relayAdoptGate> relayAdoptSheetCheck(const base::Context& ctx, const termHostReads& r,
                                                  const rbac::Subject& who, std::string_view deviceID, bool readopt) {
  if (!who.IsOwner) return base::Fail(ErrRelayAdoptOwnerOnly);
  TRY_ASSIGN(row, relayHostRowIn(ctx, r.St, deviceID));
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "relay host eligibility lookup failed"));
  TRY_ASSIGN(now, relayAdoptStateNowIn(ctx, r, row, kTermgwVersionReadFailed));
  relayAdoptState state = relayAdoptStateOf(now.State);
  const auto& facts = now.State.Facts.Adopt;
  if (!now.State.Manual || !facts) return base::Fail(ErrRelayAdoptNoFacts);
  if (!hasCap(facts->Caps, "adopt")) return base::Fail(ErrRelayAdoptUnsupported);
  if (row.AdoptState == "releasing") return base::Fail(ErrRelayAdoptReleasing);
  if (readopt) {
    if (row.AdoptState != "adopted") return base::Fail(ErrRelayAdoptNotAdopted);
    if (!state.CanReadopt) return base::Fail(ErrRelayReadoptNotDrift);
  } else if (row.AdoptState == "adopted") {
    return base::Fail(ErrRelayAdoptAlready);
  }
  // For a re-adopt the drift was settled above, so only the relay remains to be tested. A first
  // adoption has to pass both tests here.
  if ((!readopt && !state.CanAdopt) || !now.Ident.Relay) {
    return base::Fail(NewError("bad_state", "这台宿主现在不能接管:" + state.Text));
  }
  return relayAdoptGate{
      .Row = std::move(row), .Device = std::move(elig.Device), .Now = std::move(now), .State = std::move(state)};
}

// The terminal-gateway counterpart of the relay adoption check. Desired on the row stands for
// "already adopted" here, as this row is judged by its wish and not by a separate adoption state.
base::Result<termgwAdoptGate> termgwAdoptCheck(const base::Context& ctx, const termHostReads& r,
                                               const rbac::Subject& who, std::string_view deviceID, bool readopt,
                                               const TermgwAdoptConfirm* shown) {
  if (!who.IsOwner) return base::Fail(ErrTermgwAdoptOwnerOnly);
  TRY_ASSIGN(row, termgwRowIn(ctx, r, deviceID));
  if (shown && (shown->AdoptGen != row.AdoptGen || shown->Desired != row.Desired)) {
    return base::Fail(ErrTermgwAdoptStale());
  }
  if (!readopt && row.Desired == "adopt") return base::Fail(ErrTermgwAdoptAlready);
  if (readopt && row.Desired != "adopt") return base::Fail(ErrTermgwAdoptNotAdopted);
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "termgw host eligibility lookup failed"));

  // Identification runs on the device record that eligibility returned, so both judge the same
  // device.
  TRY_ASSIGN(got, ttydIdentified(ctx, r, elig.Device));
  const protocol::TermgwTtydFacts& facts = *got.Facts;
  if (!hasCap(facts.Caps, "adopt")) return base::Fail(ErrTermgwAdoptUnsupported);
  ttydAdoptState state =
      ttydAdoptStateOf({.Row = row, .Facts = facts, .Result = got.Result, .ActionsAllowed = true});
  if (readopt) {
    // A re-adopt continues an existing adoption, so the reporting host must still be the one
    // recorded on the row. This comes before the drift test, because drift on another host says
    // nothing about this one.
    if (facts.HostID != row.HostID) return base::Fail(ErrTermgwHostKeyChanged);
    if (!state.CanReadopt) return base::Fail(ErrTermgwReadoptNotDrift);
  } else if (!state.CanAdopt) {
    return base::Fail(NewError("bad_state", "这台宿主现在不能接管:" + state.Text));
  }
  return termgwAdoptGate{.Row = std::move(row),
                         .Device = std::move(elig.Device),
                         .Facts = std::move(*got.Facts),
                         .Result = std::move(got.Result),
                         .State = std::move(state)};
}

// Opens the adoption sheet and also returns the build and version it shows. There is no earlier
// sheet to compare with, so the row's Desired is left to the state, which offers adopt or re-adopt
// from it.
base::Result<termgwAdoptSheetGate> termgwAdoptSheetCheck(const base::Context& ctx, const termHostReads& r,
                                                         const rbac::Subject& who, std::string_view deviceID,
                                                         bool readopt) {
  if (!who.IsOwner) return base::Fail(ErrTermgwAdoptOwnerOnly);
  TRY_ASSIGN(row, termgwRowIn(ctx, r, deviceID));
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "termgw host eligibility lookup failed"));
  TRY_ASSIGN(got, ttydIdentified(ctx, r, elig.Device));
  const protocol::TermgwTtydFacts& facts = *got.Facts;
  TRY_ASSIGN(artifact, ttydTarget(ctx, r, deviceID, kTermgwVersionReadFailed));
  // Works out a version for the reported program digest, with the version of the found artifact as
  // an extra candidate.
  std::string version = termgwBuildVersion(facts.BinarySHA256, r.Artifacts, {artifactVersion(artifact)});
  ttydAdoptState state = ttydAdoptStateOf({.Row = row,
                                           .Facts = facts,
                                           .Result = got.Result,
                                           .ActionsAllowed = true,
                                           .BinaryText = ttydBinaryPending(version, artifact)});
  if (readopt) {
    if (facts.HostID != row.HostID) return base::Fail(ErrTermgwHostKeyChanged);
    if (!state.CanReadopt) return base::Fail(ErrTermgwReadoptNotDrift);
  } else if (!state.CanAdopt) {
    // Tested only once adoption is already refused, to give an old agent the more exact reason in
    // place of the general state text.
    if (!hasCap(facts.Caps, "adopt")) return base::Fail(ErrTermgwAdoptUnsupported);
    return base::Fail(NewError("bad_state", "这台宿主现在不能接管:" + state.Text));
  }
  // Moves the facts out of got, so the facts reference above must not be read after this point.
  return termgwAdoptSheetGate{.Gate = {.Row = std::move(row),
                                       .Device = std::move(elig.Device),
                                       .Facts = std::move(*got.Facts),
                                       .Result = std::move(got.Result),
                                       .State = std::move(state)},
                              .Artifact = std::move(artifact),
                              .BuildVersion = std::move(version)};
}

// Serves the apply sheet with a null shown and the click with the generations the owner confirmed.
// Both get their target from the same steps, so the sheet shows what a click would bind as long as
// the reports have not changed.
base::Result<termgwApplyGate> termgwApplyCheck(const base::Context& ctx, const termHostReads& r,
                                               const rbac::Subject& who, std::string_view deviceID, bool reapply,
                                               const TermgwApplyConfirm* shown) {
  if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
  TRY_ASSIGN(row, termgwRowIn(ctx, r, deviceID));
  // With shown at apply generation 1 and the row already at 2, another click has landed in between
  // and this one is refused.
  if (shown && (row.AdoptGen != shown->AdoptGen || row.ApplyGen != shown->ApplyGen)) {
    return base::Fail(ErrApplyStale());
  }
  if (row.Desired != "adopt") return base::Fail(ErrTermgwAdoptNotAdopted);
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "termgw host eligibility lookup failed"));

  TRY_ASSIGN(got, ttydIdentified(ctx, r, elig.Device));
  const protocol::TermgwTtydFacts& facts = *got.Facts;
  if (!hasCap(facts.Caps, "apply")) return base::Fail(ErrApplyUnsupported);
  // A null shown marks a sheet, which words a failed build lookup as a version that could not be
  // read. A click words it as a build that could not be resolved.
  TRY_ASSIGN(termgw, ttydTarget(ctx, r, deviceID, shown ? kTermgwResolveFailed : kTermgwVersionReadFailed));
  std::string version = termgwBuildVersion(facts.BinarySHA256, r.Artifacts, {artifactVersion(termgw)});
  // The action decides twice below: whether the state counts the program as a pending replacement,
  // and whether the target pins the new build or the one already running.
  std::string action = ttydBinaryAction(version, termgw);
  ttydAdoptState state = ttydAdoptStateOf({.Row = row,
                                           .Facts = facts,
                                           .Result = got.Result,
                                           .ActionsAllowed = true,
                                           .BinaryText = ttydBinaryPending(version, termgw),
                                           .Replace = action == "replace",
                                           .Now = r.Now});
  // Comes before the button tests, so a changed host is named as the cause even when the state
  // would also refuse.
  if (facts.HostID != row.HostID) return base::Fail(ErrTermgwHostKeyChanged);
  // The two clicks exclude each other by button: re-apply needs a host that rolled back, and a
  // first apply gets the state text as its refusal.
  if (reapply && !state.CanReapply) return base::Fail(ErrReapplyNotRolledBack);
  if (!reapply && !state.CanApply) return base::Fail(errTermHostApplyNotReady(state.Text));
  // Can still refuse after the button was on, for example when a piece to be changed has no
  // reported digest. It runs before the moves below because it reads the facts, build and version.
  TRY_ASSIGN(target, ttydApplyTarget(facts, action, termgw, version));
  return termgwApplyGate{.Row = std::move(row),
                         .Device = std::move(elig.Device),
                         .Facts = std::move(*got.Facts),
                         .Artifact = std::move(termgw),
                         .BuildVersion = std::move(version),
                         .BinaryAction = std::move(action),
                         .State = std::move(state),
                         .Target = std::move(target)};
}

// The relay form of the apply check, again shared by sheet and click. Its target comes from the
// facts and build already gathered for the state, so what is judged and what is bound rest on the
// same reads.
base::Result<relayApplyGate> relayApplyCheck(const base::Context& ctx, const termHostReads& r,
                                             const rbac::Subject& who, std::string_view deviceID, bool reapply,
                                             const RelayApplyConfirm* shown) {
  if (!who.IsOwner) return base::Fail(ErrApplyOwnerOnly);
  TRY_ASSIGN(w, relayHostForWriteIn(ctx, r.St, deviceID));
  const store::DevTermRelayHost& row = w.Row;
  // All three generations have to match. A change to the relay's settings or adoption makes the
  // sheet stale even if no other apply was clicked.
  if (shown && (row.Generation != shown->Generation || row.AdoptGen != shown->AdoptGen ||
                row.ApplyGen != shown->ApplyGen)) {
    return base::Fail(ErrApplyStale());
  }
  // Must stand before the next test, which would also catch a releasing host but tell the owner it
  // was never adopted.
  if (row.AdoptState == "releasing") return base::Fail(ErrRelayAdoptReleasing);
  if (row.AdoptState != "adopted") return base::Fail(ErrRelayAdoptNotAdopted);
  TRY_ASSIGN(elig, eligibleIn(ctx, r, deviceID, "relay host eligibility lookup failed"));

  TRY_ASSIGN(now, relayAdoptStateNowIn(ctx, r, row, shown ? kTermgwResolveFailed : kTermgwVersionReadFailed));
  relayAdoptState state = relayAdoptStateOf(now.State);
  const auto& facts = now.State.Facts.Adopt;
  if (!now.State.Manual || !facts) return base::Fail(ErrRelayAdoptNoFacts);
  if (!hasCap(facts->Caps, "apply")) return base::Fail(ErrApplyUnsupported);
  // Applies to the sheet as well as the click, unlike in the adoption check: an apply is executed
  // by the host within a limited time, so a silent one is refused at once.
  if (now.State.NoResponse) return base::Fail(ErrRelayAdoptReportStale);
  if (reapply && !state.CanReapply) return base::Fail(ErrReapplyNotRolledBack);
  if (!reapply && !state.CanApply) return base::Fail(errTermHostApplyNotReady(state.Text));
  // Reads facts, which refers into now, so the target has to be built before now is moved into the
  // result below.
  TRY_ASSIGN(target, relayApplyTarget(*facts, now.State.Termgw));
  return relayApplyGate{.Row = std::move(w.Row),
                        .Device = std::move(elig.Device),
                        .Now = std::move(now),
                        .State = std::move(state),
                        .Target = std::move(target)};
}

}  // namespace coordsvc
