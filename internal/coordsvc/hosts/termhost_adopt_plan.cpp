// The host plan's adoption sections: what a terminal-gateway host is to do
// with its hand-installed pieces, and whether a relay-host is to adopt its
// manual relay in place, hold it, release it or leave it alone. Both are
// rebuilt from the store on every exchange; the host acts at its next
// poll.
#include <algorithm>

#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/coordsvc/hosts/relay_termgw.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/coordsvc/hosts/termhost_gates.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/store/store.h"

namespace coordsvc {

// Fills the adoption parts of the plan a host receives in answer to its report. It first marks
// what this service supports, then builds the terminal-gateway section from the device's adoption
// row, and last the relay section from the relay-host row and the report. A section is left unset
// when there is nothing to say or the host cannot be identified, which the host takes as leaving
// its pieces alone. Store failures are returned as errors instead, so a failed read does not pass
// for an absent adoption; an error in the first section also stops the second.
base::Result<void> DevTerm::termHostPlanSections(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                                 const std::optional<protocol::Device>& device,
                                                 const store::DevTermRelayHost& row,
                                                 const protocol::TermRelayHostReport& report) {
  plan.TtydSupported = true;
  plan.AdoptSupported = true;
  plan.CoordURLs = relayHostCoordURLs(s_.deps().FleetCoordURLs);
  // The terminal-gateway side is keyed by the device itself.
  if (device) TRY(ttydPlanSection(ctx, plan, *device, report.Facts.Arch));
  return relayAdoptPlanSection(ctx, plan, device, row, report);
}

base::Result<void> DevTerm::ttydPlanSection(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                            const protocol::Device& device, std::string_view arch) {
  auto read = s_.store().GetTermgwHostAdopt(ctx, device.ID);
  if (!read) {
    // Having no row is the normal case for a device without terminal-gateway facts, so it ends
    // without an error and without a section.
    if (IsNotFound(read.error())) return {};
    return base::Fail(internalErr("read termgw host adopt failed", read.error()));
  }
  const store::TermgwHostAdopt& row = *read;
  if (row.AdoptGen <= 0) return {};
  // The wish "none" is sent before any identification, so a release reaches the host even when its
  // facts are stale or no longer recognized.
  if (row.Desired != "adopt") {
    // How a release reaches the host.
    plan.Ttyd = protocol::TermgwTtydPlan{.Desired = "none", .AdoptGen = row.AdoptGen};
    return {};
  }

  storeTtydIdentifyReader reader(s_.store());
  auto idx = loadTtydIndex(ctx, reader, std::nullopt);
  if (!idx) return base::Fail(internalErr("read termgw host adopt context failed", idx.error()));
  auto got = idx->identify(device, true);
  // Anything not identified leaves the host's pieces and marker as they are.
  if (!got.Facts || !got.Result.recognized() || got.Facts->HostID != row.HostID) return {};

  auto termgw = relayTermgw(ctx, arch);
  if (!termgw) return base::Fail(internalErr("resolve managed termgw failed", termgw.error()));
  // The host's version is worked out from the digest of its program file. An empty result means an
  // unrecognised build, which ttydBinaryAction replaces if the managed build is new enough.
  const std::string version =
      termgwBuildVersion(got.Facts->BinarySHA256, s_.deps().RelayArtifacts.get(), {artifactVersion(*termgw)});

  protocol::TermgwTtydPlan section{.Desired = "adopt",
                                   .AdoptGen = row.AdoptGen,
                                   .BinaryAction = ttydBinaryAction(version, *termgw),
                                   .MinVersion = std::string(kTtydMinVersion),
                                   .LegacyCleanup = true,
                                   .BackupRetainDays = kTtydBackupRetainDays};
  // The build is attached only when it is to be installed; with "keep" the section carries no
  // program.
  if (section.BinaryAction == "replace") section.Termgw = *termgw;
  // Receives the section with the program choice already made, so it must stay after the lines
  // above.
  ttydApplyPlan(section, *got.Facts, got.Result.Category, row, s_.now());
  plan.Ttyd = std::move(section);
  return {};
}

base::Result<void> DevTerm::relayAdoptPlanSection(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                                  const std::optional<protocol::Device>& device,
                                                  const store::DevTermRelayHost& row,
                                                  const protocol::TermRelayHostReport& report) {
  // Set ahead of every return below, so the external front door is announced whatever the adoption
  // state is.
  if (row.FrontDoorMode == "external") plan.FrontDoorMode = "external";
  // Tested before the report's facts, because a release must go out even if the host reports no
  // manual relay or no adoption facts.
  if (row.AdoptState == "releasing") {
    plan.Adopt = protocol::TermRelayAdoptPlan{.Desired = "release", .RelayID = row.RelayID, .AdoptGen = row.AdoptGen};
    return {};
  }
  // Otherwise only a manual relay with its adoption facts is spoken about.
  if (!report.Facts.Adopt || !relayHostManual(report.Phase, report.Facts)) return {};
  const protocol::TermRelayAdoptFacts& facts = *report.Facts.Adopt;

  storeRelayAdoptReader reader(s_.store());
  auto in = loadRelayAdoptInput(ctx, reader, true, row, report.Facts);
  if (!in) return base::Fail(internalErr("read relay adopt context failed", in.error()));

  if (row.AdoptState == "adopted") {
    const termHostAdoptResult result = relayAdoptIdentifyBound(*in);
    // An adopted row whose relay is not recognized gets no section rather than a release, so the
    // host keeps its managed headers and does nothing.
    if (!result.recognized() || !in->Relay) return {};
    const store::DevTermRelay& relay = *in->Relay;
    // The expected values come from the stored relay, with the device's home region as fallback.
    // TokenHash is the exception: it is the hash the host itself has just reported.
    protocol::TermRelayAdoptPlan section{.Desired = "adopt",
                                         .Mode = "in-place",
                                         .RelayID = relay.RelayID,
                                         .AdoptGen = row.AdoptGen,
                                         .Preplace = true,
                                         .Expect = {.HomeRegionID = relayHostHomeRegion(relay, device),
                                                    .StaticEndpoint = relay.StaticEndpoint,
                                                    .RelayID = relay.RelayID,
                                                    .VirtualIP = relay.VirtualIP,
                                                    .TokenHash = facts.TokenHash,
                                                    .EntryOrigin = relay.EntryOrigin}};
    // The identification category is passed along with the row, so that the apply part is decided
    // on the same result that allowed this section.
    relayApplyPlan(section, facts, result.Category, row, s_.now());
    plan.Adopt = std::move(section);
    return {};
  }

  const termHostAdoptResult result = relayAdoptIdentify(*in);
  if (!result.recognized() || !in->Relay) return {};
  const store::DevTermRelay& relay = *in->Relay;
  // Nothing has been adopted yet, so the section only names the relay that was identified and the
  // region and endpoint stored for it. It carries no generation, and "none" keeps the host from
  // acting before the owner confirms.
  plan.Adopt = protocol::TermRelayAdoptPlan{
      .Desired = "none",
      .RelayID = relay.RelayID,
      .Expect = {.HomeRegionID = relayHostHomeRegion(relay, device), .StaticEndpoint = relay.StaticEndpoint}};
  return {};
}

}  // namespace coordsvc
