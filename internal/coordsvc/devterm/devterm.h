// The DevTerm sub-service: device-terminal access, terminal relays and
// managed relay hosts. A sub-service of Services; it also carries out the
// device-terminal part of the follow-up effects (DevTermHooks). The
// records of its concerns are declared beside it: the switch
// (devterm_switch.h), the answers of Open and Renew (devterm_windows.h),
// the managed hosts' stop (relayhost_stops.h), the audit target of ends
// (devterm_ends.h) and the headers it includes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/coordsvc/devterm/devterm_plans.h"
#include "internal/coordsvc/devterm/devterm_relays.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/coordsvc/devterm/relayhost_actions.h"
#include "internal/coordsvc/devterm/relayhost_lookup.h"
#include "internal/rbac/rbac.h"

namespace token {
struct RenewClaims;
}

namespace coordsvc {

class Services;
struct ClearedShare;
struct devTermShareFacts;
struct devTermGrantEdit;
struct devTermGuestDevices;
struct devTermAccountGrants;
struct devTermRelayChoice;
struct devTermOpenUser;
struct relayAdoptNow;
struct RelayAdoptConfirm;
struct TermgwApplyConfirm;
struct RelayApplyConfirm;
struct HostRelays;
struct TermgwAdoptConfirm;
struct OpenResult;     // devterm_windows.h
struct OpenTicket;     // devterm_windows.h
class RelayHostStops;  // relayhost_stops.h

class DevTerm final : public DevTermHooks, public DevTermShareHooks {
 public:
  explicit DevTerm(Services& s) : s_(s) {}
  // The managed hosts' side (see RelayHostStops), set once by the locator.
  void setRelayHostStops(RelayHostStops& stops) { hostStops_ = &stops; }
  DevTerm(const DevTerm&) = delete;
  DevTerm& operator=(const DevTerm&) = delete;

  // The owner or a holder of "server.settings@global" sets the switch and
  // the pilot lists (two writes: pilot, then mode), audited as
  // "devterm.mode"; every plan is recomputed and the fleet woken.
  base::Result<void> SetMode(const base::Context& ctx, const rbac::Subject& who, const DevTermMode& mode,
                             const DevTermPilot& pilot);
  // The same rights; audited as "devterm.idle_reclaim"; the fleet is woken.
  base::Result<void> SetIdleReclaim(const base::Context& ctx, const rbac::Subject& who, std::int64_t seconds);

  // The access decision, read afresh from the store; never an error (a
  // failed read is "lookup_failed"). Only the subject's account id counts.
  DevTermDecision Authorize(const base::Context& ctx, const rbac::Subject& who, const protocol::Device& device);
  // Why the device's owner account would be refused; empty when eligible.
  DevTermDeny devTermOwnerEligibility(const base::Context& ctx, std::string_view ownerAccountID,
                                      const protocol::Device& device);
  // The device lookup and decision a person's device-terminal write starts
  // with: a missing device or a refusal is "devterm_denied", a failed read
  // "internal".
  base::Result<DevTermDeviceDecision> authorizeDeviceDecision(const base::Context& ctx, const rbac::Subject& who,
                                                              std::string_view deviceID);
  base::Result<protocol::Device> authorizeDevice(const base::Context& ctx, const rbac::Subject& who,
                                                 std::string_view deviceID);

  // Ending sessions (devterm_ends.cpp). Sessions run under the device's
  // agent: an end is the agent action "end_device_terminal" queued through
  // the control service.
  //
  // A person ends one of their own windows on the device (slot 1..5) or
  // all of them (slot 0); audited as "devterm.end" <device>:<slot>, or
  // "devterm.end_all" <device>:console.
  base::Result<void> EndSessions(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                 std::int64_t slot);
  // Queues an end asked in the console: an agent too old for the action is
  // "bad_action", any outcome but "enqueued" "internal".
  base::Result<void> enqueueConsoleEnd(const base::Context& ctx, std::string_view deviceID,
                                       const protocol::EndDeviceTerminalParams& params);
  // After a detach: its audit line, and the device's share grants put on
  // hold (each audited).
  base::Result<void> onDeviceDetached(const base::Context& ctx, std::string_view deviceID);
  // The audit lines of grants put on hold; for the grants of deviceID
  // whose share is accepted also the end of the guest's windows.
  void auditShareHolds(const base::Context& ctx, const std::vector<store::DevTermShareGrant>& held,
                       std::string_view deviceID);
  // Before a delete: the audit line of the sessions that end with the
  // device (nothing can be delivered to it any more).
  base::Result<void> beforeDeviceDelete(const base::Context& ctx, std::string_view deviceID);
  // The machine of the device registered into newAccountID while it had a
  // device in another account: every session not opened under the new
  // account ends.
  base::Result<void> onMachineSwitched(const base::Context& ctx, std::string_view deviceID,
                                       std::string_view newAccountID);

  // The agent's terminal status (devterm_status.cpp): the latest report
  // of each device is kept (rewritten only when its content changed); guest
  // windows that ended since the previous report are audited, the relay
  // leases of windows in use extended, the relays of the owner's windows
  // recorded, and the device re-planned when its support changed. Follow-up
  // failures come back as a SideEffectError "devterm.status".
  base::Result<void> IngestStatus(const base::Context& ctx, std::string_view deviceID, protocol::DevTermStatus status);
  // Audits the guest windows gone since the cached (or else the previous)
  // list and caches the new one; only for a status whose guest windows are
  // known (devTermGuestSessionsKnown).
  void noteGuestSessions(std::string_view deviceID, bool prevFound, const protocol::DevTermStatus& prev,
                         const protocol::DevTermStatus& next);
  // Records the relay each attached owner window uses; reads nothing
  // without such a window and the relay registry at most once.
  std::vector<base::Error> recordSlotRelays(const base::Context& ctx, std::string_view deviceID, base::Time now,
                                            const protocol::DevTermStatus& status);

  // The relay registry (devterm_relays.cpp), for the owner and holders of
  // "server.settings@global". Each operation is audited; the devices on
  // the relay are re-planned after a write (every device after a
  // replacement of the default relay).
  //
  // A pending relay with its first join token.
  base::Result<std::string> CreateRelay(const base::Context& ctx, const rbac::Subject& who, const RelaySpec& spec);
  base::Result<void> DisableRelay(const base::Context& ctx, const rbac::Subject& who, std::string_view relayID);
  // The disable with its audit line through audit (also the managed-host
  // stops, with their own actor and audit function).
  base::Result<void> disableRelayAudited(const base::Context& ctx, std::string_view actor, std::string_view relayID,
                                         const AuditFunc& audit);
  // Not the default relay; its overlay address goes back to the allocator.
  base::Result<void> DeleteRelay(const base::Context& ctx, const rbac::Subject& who, std::string_view relayID);
  // Re-arms a manual relay: pending again with this one token.
  RelayTokenResult NewJoinToken(const base::Context& ctx, const rbac::Subject& who, std::string_view relayID);
  // Replaces the default relay by a new one under the same entry origin.
  RelayTokenResult ReplaceDefaultRelay(const base::Context& ctx, const rbac::Subject& who, std::string_view oldID,
                                       const RelaySpec& spec);
  // A read-only box, then the owner or "server.settings@global".
  base::Result<void> adminGate(const rbac::Subject& who) const;

  // Relays themselves (devterm_enroll.cpp): the enrolment with a join
  // token, the renewal of the client certificate (the relay id read from
  // the verified current certificate), and the peer list of the devices
  // the relay carries.
  RelayEnrollResult EnrollRelay(const base::Context& ctx, const protocol::TermRelayEnrollRequest& req,
                                std::string_view clientAddr);
  base::Result<protocol::ClientCertBundle> RenewRelayCert(const base::Context& ctx, std::string_view relayID);
  base::Result<protocol::TermRelayPeerList> RelayPeers(const base::Context& ctx, std::string_view relayID);
  // The console's own origin ("" without a public https URL).
  const std::string& ConsoleOrigin() const;

  // Managed relay hosts. The owner pins the terminal-gateway version every
  // managed host is given ("" follows the latest one); audited as
  // "devterm.relay_termgw_version" with the version or "latest". Hosts take
  // the pin with their next plan; nothing is woken.
  base::Result<void> SetRelayTermgwVersion(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view version);
  // Why version cannot be pinned ("bad_state"; relayTermgwAvailableIn).
  base::Result<void> relayTermgwAvailable(const base::Context& ctx, std::string_view version);
  // The build for a host of that architecture under the stored pin.
  base::Result<std::optional<protocol::TermRelayArtifact>> relayTermgw(const base::Context& ctx,
                                                                       std::string_view arch);
  // Whether the device may host a managed relay (the owner's live device).
  base::Result<RelayHostDevice> relayHostEligible(const base::Context& ctx, std::string_view deviceID);
  base::Result<std::optional<store::DevTermRelay>> boundRelay(const base::Context& ctx,
                                                              const store::DevTermRelayHost& row);
  base::Result<OriginSet> operatorEntries(const base::Context& ctx);
  base::Result<RelayHostForWrite> relayHostForWrite(const base::Context& ctx, std::string_view deviceID);

  // The host reconciler's exchange (relayhost_exchange.cpp): the device's
  // report is stored and its plan built, with a join token for the host's
  // pending relay when the gate lets one through. The API has checked that
  // the caller's certificate is the device's. An ineligible device, or one
  // without a device row, gets the long-interval plan and nothing stored.
  base::Result<protocol::TermRelayHostPlan> RelayHostPlan(const base::Context& ctx, std::string_view deviceID,
                                                          std::string_view remoteAddr,
                                                          protocol::TermRelayHostReport report);
  // A token lasting 15 minutes, at most 3 per generation, only while the
  // row is "on" at generation, bound to the pending relayID; audited as
  // "devterm.relay_host_token" on the relay and 8 digits of the hash.
  base::Result<relayHostToken> issueRelayHostToken(const base::Context& ctx, std::string_view deviceID,
                                                   std::int64_t generation, std::string_view relayID,
                                                   base::Time now);

  // The owner's actions on a managed relay host (relayhost_actions.cpp),
  // each a compare-and-set on the generation (and desired state) the page
  // showed, audited through relayHostAudit. Turning on a host that has no
  // confirmed relay answers ErrRelayHostNeedsConfirm; turning off disables
  // the relay and keeps the generation.
  base::Result<void> SetRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                  bool on, std::int64_t generation);
  // Creates and binds the managed relay the first time; switches the host
  // on and records the confirmation (and the front-door one).
  base::Result<void> ConfirmRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      const RelayHostConfirm& c, const RelayHostOpts& opts);
  // A new generation (and token budget) with the relay pending again.
  base::Result<void> RetryRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    std::int64_t generation);
  // The device when the host may be turned on: eligible and without a relay
  // installed by hand.
  base::Result<protocol::Device> relayHostCanTurnOn(const base::Context& ctx, const store::DevTermRelayHost& row);
  // Desired "off" (one re-read and retry after a conflict; row and relay
  // are updated), then the relay disabled with its audit line.
  base::Result<void> relayHostOff(const base::Context& ctx, std::string_view actor,
                                  std::optional<store::DevTermRelay> relay, store::DevTermRelayHost& row);
  // The relay row a confirmation creates, every choice checked.
  base::Result<store::DevTermRelay> newManagedRelay(const base::Context& ctx, const protocol::Device& device,
                                                    const store::DevTermRelayHost& row, const RelayHostConfirm& c,
                                                    const RelayHostOpts& opts);
  // The relay pending again without certificate or tokens; the devices
  // planned on it re-planned (a failure there is a SideEffectError
  // "devterm.relay_host_reset").
  base::Result<void> resetManagedRelay(const base::Context& ctx, std::string_view relayID, base::Time now);
  // The terminal-gateway host id identified for the device ("" when none).
  base::Result<std::string> recognizedTtydHostID(const base::Context& ctx, const protocol::Device& device);

  // Terminal-gateway host adoption (termgw_adopt_writes.cpp). The owner
  // adopts the hand-installed terminal gateway and ttyd pieces of a host,
  // re-adopts them while they drifted, or releases them, each a
  // compare-and-set on the adoption generation and wish the sheet showed,
  // audited as "termgw.host_adopt", "termgw.host_readopt" or
  // "termgw.host_release" on every way out past the writable test.
  base::Result<void> AdoptTermgwHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     const TermgwAdoptConfirm& c);
  base::Result<void> ReadoptTermgwHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                       const TermgwAdoptConfirm& c);
  base::Result<void> termgwAdoptWrite(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      const TermgwAdoptConfirm& c, bool readopt);
  base::Result<void> ReleaseTermgwHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                       std::int64_t adoptGen);
  // The device's adoption row; "not_found" for a device that never
  // reported ttyd facts.
  base::Result<store::TermgwHostAdopt> termgwAdoptRow(const base::Context& ctx, std::string_view deviceID);
  // A failed adoption write as the service error; hostKey names the key
  // the write tried to bind ("" for a release).
  base::Error termgwAdoptStoreErr(const base::Context& ctx, std::string_view deviceID, std::string_view hostKey,
                                  const base::Error& storeErr);
  // Whether the device is live (relayHostLiveDeviceIn over the store).
  base::Result<RelayHostDevice> relayHostLiveDevice(const base::Context& ctx, std::string_view deviceID);
  // The host's report that it removed the legacy pieces, recorded and
  // audited once per removal time.
  base::Result<void> ttydLegacyAudit(const base::Context& ctx, std::string_view deviceID,
                                     const std::optional<protocol::TermgwTtydFacts>& ttyd);

  // The verified apply (termhost_apply.h; termhost_apply_writes.cpp). The
  // owner applies the managed pieces on an adopted host, or re-applies
  // them after the host rolled back, with the generations the confirm
  // sheet showed; the target is built from what the host reported and
  // bound to the row. Audited as "termgw.host_apply" /
  // "termgw.host_reapply" and "devterm.relay_host_apply" /
  // "devterm.relay_host_reapply" on every way out past the writable test.
  base::Result<void> ApplyTermgwHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     const TermgwApplyConfirm& c);
  base::Result<void> ReapplyTermgwHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                       const TermgwApplyConfirm& c);
  base::Result<void> termgwApplyWrite(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      std::int64_t adoptGen, std::int64_t applyGen, bool reapply);
  base::Result<void> ApplyRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    const RelayApplyConfirm& c);
  base::Result<void> ReapplyRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      const RelayApplyConfirm& c);
  base::Result<void> relayApplyWrite(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     std::int64_t generation, std::int64_t adoptGen, std::int64_t applyGen,
                                     bool reapply);
  // A relay host that reports the bound target applied has that apply
  // generation recorded (audited as "devterm.relay_host_applied"); the row
  // as it then stands.
  base::Result<store::DevTermRelayHost> relayApplyRecord(const base::Context& ctx, const store::DevTermRelayHost& row,
                                                         const protocol::TermRelayHostReport& report);

  // In-place adoption (termhost_adopt.h; termhost_adopt_plan.cpp,
  // relay_adopt_writes.cpp).
  //
  // Every host plan's adoption sections: the coordinator URLs, the ttyd
  // section of a terminal-gateway host and the adoption section of a
  // manual relay (with the apply grant when a fresh click is due).
  base::Result<void> termHostPlanSections(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                          const std::optional<protocol::Device>& device,
                                          const store::DevTermRelayHost& row,
                                          const protocol::TermRelayHostReport& report);
  // The ttyd section from the device's adoption row; none for a host never
  // adopted or not identified as the one bound.
  base::Result<void> ttydPlanSection(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                     const protocol::Device& device, std::string_view arch);
  // The external front door of an adopted relay and the "adopt",
  // "release" or "none" section.
  base::Result<void> relayAdoptPlanSection(const base::Context& ctx, protocol::TermRelayHostPlan& plan,
                                           const std::optional<protocol::Device>& device,
                                           const store::DevTermRelayHost& row,
                                           const protocol::TermRelayHostReport& report);
  // The owner adopts the host's manual relay in place (binding it, the host
  // switched on with the external front door) or re-adopts it while it
  // drifted; audited as "devterm.relay_host_adopt" or
  // "devterm.relay_host_readopt" on every way out past the writable test.
  base::Result<void> AdoptRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    const RelayAdoptConfirm& c);
  base::Result<void> ReadoptRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      const RelayAdoptConfirm& c);
  base::Result<void> relayAdoptWrite(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     const RelayAdoptConfirm& c, bool readopt);
  // The owner releases an adopted relay at the adoption generation shown;
  // the host is told "release" and the binding stays until it reports
  // back. Audited as "devterm.relay_host_release".
  base::Result<void> ReleaseRelayHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                      std::int64_t adoptGen);
  // A releasing row whose host reports the release done is unbound and
  // "released"; the row as it then stands.
  base::Result<store::DevTermRelayHost> relayAdoptFinishRelease(const base::Context& ctx,
                                                                const store::DevTermRelayHost& row,
                                                                const protocol::TermRelayHostReport& report);
  // The adoption of a row whose device is gone is dropped once its relay
  // is disabled or gone; audited through audit as "system".
  base::Result<void> sweepRelayHostAdopt(const base::Context& ctx, const AuditFunc& audit,
                                         const store::DevTermRelayHost& row);

  // Device-terminal grants of single-device shares (devterm_share.h;
  // devterm_share_plan.cpp, devterm_share_writes.cpp,
  // devterm_share_life.cpp).
  //
  // The owner writes or edits the grant of a live single-device share
  // (compare-and-set on the grant's revision read for the plan), clears
  // it, or lifts its hold; each is audited and the device re-planned.
  // Another account's share is "share_not_found".
  base::Result<void> SetShareGrant(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID,
                                   const DevTermShareGrantInput& in);
  base::Result<void> ClearShareGrant(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID);
  base::Result<void> RestoreShareGrant(const base::Context& ctx, const rbac::Subject& who,
                                       std::string_view shareID);
  // The owner of the device ends the guest's windows of the share on it
  // (slot 0: all of them); audited as "devterm.end_shared".
  base::Result<void> EndShared(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                               std::string_view granteeAccountID, std::string_view shareID, std::int64_t slot);
  base::Result<void> EndSharedByShare(const base::Context& ctx, const rbac::Subject& who, std::string_view shareID,
                                      std::int64_t slot);
  // The 60 s tick's share work on a writable box: the sweep, the one-time
  // expiry audit of grants whose validity ran out, and the re-planning of
  // every device that has a grant or a guest in its plan. Failures joined.
  base::Result<void> reconcileShareGrants(const base::Context& ctx);
  // After a share ended (or its device was revoked): its grants deleted and
  // audited, the grantee's viewer rows on the device removed.
  ClearedShare clearEndedShare(const base::Context& ctx, std::string_view event,
                               const store::CrossAccountShareRow& share);
  devTermGuestDevices devicesWithGuests(const base::Context& ctx);
  // Before an account is deleted: the grants it holds, then those of its
  // own single-device shares.
  devTermAccountGrants accountShareGrants(const base::Context& ctx, std::string_view accountID);

  // The planning of a grant; nothing here writes.
  base::Result<devTermShareFacts> shareDeviceFacts(const base::Context& ctx, std::string_view deviceID,
                                                   std::string_view ownerAccountID);
  base::Result<void> requireDedicatable(const base::Context& ctx, std::string_view shareID, std::string_view user,
                                        const devTermShareFacts& facts);
  base::Result<void> requireExclusive(const base::Context& ctx, std::string_view deviceID, std::string_view shareID,
                                      std::string_view user, bool dedicated);
  // The plan is returned with a refusal too (for the audit line).
  preparedGrant planShareGrant(const base::Context& ctx, const std::optional<store::DevTermShareGrant>& prev,
                               const store::CrossAccountShareRow& share, const DevTermShareGrantInput& in);
  // The operations without their writable check, share lookup and audit.
  devTermGrantEdit setShareGrant(const base::Context& ctx, const rbac::Subject& who, std::string_view actor,
                                 const store::CrossAccountShareRow& share, const DevTermShareGrantInput& in);
  base::Result<void> restoreShareGrant(const base::Context& ctx, const rbac::Subject& who, std::string_view actor,
                                       const store::CrossAccountShareRow& share);
  base::Result<void> endShared(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                               std::string_view granteeAccountID, std::string_view shareID, std::int64_t slot);

  // Windows (devterm_open.cpp). A person opens a window on one of the
  // five slots of a device: the checks and the shell user, the relay (a
  // requested one, else the relay the slot's window uses, else the
  // viewer's), a 2 h lease when that relay is not the viewer's own, and
  // the window's tickets. Every outcome is audited ("devterm.open" or
  // "devterm.open_shared", then "devterm.open_relay"). A read-only box
  // opens windows that need no lease write.
  base::Result<OpenResult> Open(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                std::int64_t slot, std::string_view relayID, std::string_view user);
  // The audit lines of an open request the console refused before Open.
  void AuditOpenRefused(const base::Context& ctx, const rbac::Subject& who, const base::Error& err);
  // Whether the person sees the device-terminal page at all.
  base::Result<bool> PageVisible(const base::Context& ctx, const rbac::Subject& who);
  // Whether the account is the grantee of an accepted share that carries
  // a device-terminal grant.
  base::Result<bool> hasAcceptedGuestGrant(const base::Context& ctx, std::string_view accountID);
  // The viewer's stored relay choice on the device, every relay, and the
  // relay in effect (the choice, else the relay flagged default, else "").
  base::Result<devTermRelayChoice> readRelayChoice(const base::Context& ctx, std::string_view deviceID,
                                                   std::string_view viewerAccountID);

  // Renewals (devterm_renew.cpp): a window's renew credential, presented
  // through the relay the console's gate found for the request's origin,
  // is exchanged for a fresh open ticket after the checks of an open are
  // repeated as they stand now. Nothing is written; audited as
  // "devterm.renew" or "devterm.renew_shared".
  base::Result<OpenTicket> Renew(const base::Context& ctx, const rbac::Subject& who, std::string_view credential,
                                 std::string_view relayID);
  // The active relay whose entry origin is the origin (normalised); none
  // for an origin that does not normalise.
  base::Result<std::optional<std::string>> RelayForOrigin(const base::Context& ctx, std::string_view origin);

  // Relay choice, owner shell user and the 60 s tick (devterm_choice.cpp).
  //
  // The viewer's relay on the device ("" is the default relay), audited
  // as "devterm.set_relay"; leaving a relay that still carries one of the
  // viewer's sessions leases it for 2 h. The device is re-planned.
  base::Result<void> SetRelayChoice(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    std::string_view relayID);
  // The owner's shell user on a Linux device ("" clears it), audited as
  // "devterm.set_user"; a guest's user needs confirm, a guest's dedicated
  // user is refused. The owner's agents are woken.
  base::Result<void> SetOwnerUser(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                  std::string_view user, bool confirm);
  // On a writable box: lease expiry, the share grant reconciliation and
  // the two managed-host sweeps, all run; their failures joined.
  base::Result<void> TickExpireLeases(const base::Context& ctx);
  // The tick's sweeps of managed hosts whose device is no longer live,
  // each under sweepMu_ for its whole run. The relay hosts
  // (relayhost_sweep.cpp): their relay stopped, the row turned off, an
  // in-place adoption dropped; each row's failure collected, all joined.
  // The terminal gateway host adoptions (termgw_adopt_writes.cpp): those
  // of devices no longer live are released.
  base::Result<void> sweepHostRelays(const base::Context& ctx);
  base::Result<void> sweepTermgwHostAdopts(const base::Context& ctx);
  // The sweep's audit function: an identical failure of one action and
  // target is audited at most once an hour; a success forgets it. The
  // caller holds sweepMu_.
  AuditFunc sweepAudit();
  // The relays the devices' relay-host rows name, in the devices' order;
  // a read failure ends the walk with the relays found so far.
  HostRelays hostRelaysOf(const base::Context& ctx, const std::vector<std::string>& deviceIDs);
  // Device id → relay id of the bound relay-host rows whose device
  // (revoked ones included) the filter accepts (every one without a
  // filter).
  base::Result<std::map<std::string, std::string>> hostRelaysByDevice(
      const base::Context& ctx, const std::function<bool(const protocol::Device&)>& filter);

  // Start-up on a writable box: the share grant sweep, then every plan
  // recomputed; the failures of both joined.
  base::Result<void> RunOnceRecomputeAllPlans(const base::Context& ctx);
  // The devices whose stored plan names the relay; empty on a store error.
  std::vector<std::string> devicesOnRelay(const base::Context& ctx, std::string_view relayID);

  // DevTermHooks: the plan recompute, the wake-ups and the relays a stored
  // plan names (devterm_recompute.cpp), and the stop of a relay whose host
  // device goes away, handed to the managed hosts (RelayHostStops).
  base::Result<void> recomputePlanFor(const base::Context& ctx, std::string_view endReason,
                                      const std::vector<std::string>& deviceIDs) override;
  base::Result<void> recomputeForAccounts(const base::Context& ctx,
                                          const std::vector<std::string>& accountIDs) override;
  base::Result<void> recomputeAll(const base::Context& ctx) override;
  base::Result<void> bumpFleet(const base::Context& ctx) override;
  std::vector<std::string> planRelays(const base::Context& ctx, std::string_view deviceID) override;
  void bumpRelays(const std::vector<std::string>& relayIDs) override;
  std::vector<base::Error> stopHostRelayAudited(const base::Context& ctx, std::string_view relayID,
                                                const AuditFunc& audit) override;

  // DevTermShareHooks (devterm_shares.cpp, devterm_share_plan.cpp,
  // devterm_share_life.cpp).
  preparedGrant prepareCreateGrant(const base::Context& ctx, const DevTermShareGrantInput& in,
                                   const store::CrossAccountShareRow& share) override;
  base::Result<store::DevTermShareGrantWrite> CreateShareWithDevTermGrant(const base::Context& ctx,
                                                                          const devTermGrantPlan& plan,
                                                                          const store::CrossAccountShareRow& share,
                                                                          std::string_view actor,
                                                                          base::Time now) override;
  std::vector<base::Error> onShareChanged(const base::Context& ctx, Op op, std::string_view reason, bool force,
                                          const store::CrossAccountShareRow& share) override;
  void auditDisplacedShareGrants(const std::vector<store::DevTermShareGrant>& grants) override;
  std::string devTermShareGrantTarget(const std::optional<base::Error>& outcome, std::string_view shareID,
                                      std::string_view ownerDeviceID, const devTermGrantPlan& plan,
                                      const std::optional<store::DevTermShareGrantWrite>& write) override;
  std::optional<ShareDevTermView> devTermShareViewOf(const base::Context& ctx, store::sqliteStore& r,
                                                     bool ownerSide, bool noCapability,
                                                     const store::CrossAccountShareRow& share,
                                                     base::Time now) override;
  std::vector<ShareDevTermDevice> devTermShareDevicesOf(const base::Context& ctx, store::sqliteStore& r,
                                                        std::string_view accountID,
                                                        const std::vector<protocol::Device>& devices,
                                                        const devTermShareBindings& bound, base::Time now,
                                                        base::Duration onlineThreshold) override;

 private:
  // Plans (devterm_plans.cpp). A computed plan and, for every account that
  // holds a grant on the device but was refused, why.
  struct computedPlan {
    devTermPlan Plan;
    std::map<std::string, DevTermDeny> Reasons;
  };
  base::Result<computedPlan> computePlan(const base::Context& ctx, const DevTermMode& mode, base::Time now,
                                         const protocol::Device& device, const DevTermPilot& pilot);
  // The account as the access decision sees it.
  base::Result<rbac::Subject> viewerSubject(const base::Context& ctx, std::string_view accountID);
  // The device's last terminal status says it supports terminals.
  base::Result<bool> deviceSupported(const base::Context& ctx, std::string_view deviceID);
  // The active relays the viewers' choices (or the default relay) and
  // running leases name, sorted, distinct.
  base::Result<std::vector<std::string>> relaysFor(const base::Context& ctx, std::string_view deviceID,
                                                   const std::vector<DevTermPlanViewer>& viewers, base::Time now);

  // Ends (devterm_ends.cpp). The one place that queues the agent action:
  // the control service's result for the device ("failed" without one).
  base::Result<std::string> enqueueEnd(const base::Context& ctx, std::string_view deviceID,
                                       const protocol::EndDeviceTerminalParams& params);
  // Ends the system decided, audited as "system" (devterm.end_all
  // <device>:<word>, devterm.end_shared with the shared-end target); an
  // outcome other than "enqueued" is only audited ("not enqueued: …"), and
  // only the control service's own failure is returned.
  base::Result<void> endBySystem(const base::Context& ctx, std::string_view deviceID, std::string_view word,
                                 const protocol::EndDeviceTerminalParams& params);
  base::Result<void> endSharedBySystem(const base::Context& ctx, std::string_view deviceID,
                                       std::string_view guestAccountID, std::string_view shareID,
                                       std::string_view word, std::int64_t before);
  // Ends the sessions of the old viewers a re-planned device's new plan no
  // longer allows, or whose guest terms changed; every failed end is
  // returned (devterm_recompute.cpp).
  std::vector<base::Error> endNarrowed(const base::Context& ctx, std::string_view deviceID,
                                       const std::vector<DevTermPlanViewer>& oldViewers,
                                       const std::map<std::string, DevTermDeny>& reasons, const devTermPlan& plan,
                                       std::string_view why, base::Time now);

  // The sweep of the share grants: orphans deleted, grants on detached
  // devices held, each audited as "system".
  std::vector<base::Error> sweepShareGrants(const base::Context& ctx);

  // The relay operations without their audit lines and follow-ups.
  base::Result<std::string> createRelay(const base::Context& ctx, const rbac::Subject& who, const RelaySpec& spec);
  struct replacedRelay {
    std::string Token;
    store::DevTermRelay Old;
  };
  base::Result<replacedRelay> replaceDefaultRelay(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view oldID, const RelaySpec& spec);
  struct enrolled {
    protocol::TermRelayEnrollResponse Response;
    std::string RelayID;  // "" while the token named none
    std::string Serial;
  };
  // Fills relayID as soon as the token names a relay, for the audit line.
  base::Result<enrolled> enrollRelay(const base::Context& ctx, const protocol::TermRelayEnrollRequest& req,
                                     std::string_view clientAddr, std::string& relayID);
  struct renewed {
    protocol::ClientCertBundle Bundle;
    std::string Serial;
  };
  base::Result<renewed> renewRelayCert(const base::Context& ctx, std::string_view relayID);

  // Windows (devterm_open.cpp, devterm_renew.cpp). openState is what an
  // open found so far, for its audit lines.
  struct openState;
  struct openRoute {
    std::string Route;      // the relay the window goes through
    std::string Effective;  // the viewer's relay on the device
  };
  base::Result<void> open(const base::Context& ctx, const rbac::Subject& who, openState& st);
  base::Result<OpenResult> openSigned(const base::Context& ctx, const rbac::Subject& who, std::string_view actor,
                                      openState& st, std::vector<base::Error>& followUps);
  base::Result<openRoute> resolveOpenRelay(const base::Context& ctx, const openState& st);
  // A failure ends the open; the re-plan's failures go to followUps.
  base::Result<void> leaseForOpen(const base::Context& ctx, std::string_view actor, std::string_view deviceID,
                                  std::string_view viewerAccountID, std::string_view relayID, base::Time now,
                                  std::vector<base::Error>& followUps);
  struct renewState;
  base::Result<OpenTicket> renew(const base::Context& ctx, const rbac::Subject& who, std::string_view credential,
                                 std::string_view relayID, renewState& st);
  base::Result<devTermOpenUser> renewWindowUser(const base::Context& ctx, const protocol::Device& device,
                                                const DevTermDecision& decision, const token::RenewClaims& claims);

  // Relay choice, owner user, lease expiry (devterm_choice.cpp).
  base::Result<void> setRelayChoice(const base::Context& ctx, const rbac::Subject& who, std::string_view actor,
                                    std::string_view deviceID, std::string_view relayID);
  base::Result<void> keepOldDefault(const base::Context& ctx, std::string_view actor, std::string_view deviceID,
                                    std::string_view viewerAccountID, std::string_view newRelayID, base::Time now);
  // shared: the user is bound to a guest's share (set once past the
  // confirmation); ownerAccountID: the device's account, once read.
  base::Result<void> setOwnerUser(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                  std::string_view user, bool confirm, bool& shared, std::string& ownerAccountID);
  base::Result<void> expireLeases(const base::Context& ctx);

  base::Result<void> setMode(const base::Context& ctx, const rbac::Subject& who, const DevTermMode& mode,
                             const DevTermPilot& pilot);
  base::Result<void> setIdleReclaim(const base::Context& ctx, const rbac::Subject& who, std::int64_t seconds);
  base::Result<void> setRelayTermgwVersion(const base::Context& ctx, const rbac::Subject& who,
                                           std::string_view version);

  Services& s_;
  RelayHostStops* hostStops_ = nullptr;
  // The guest windows of each device as last seen (at most 20 each).
  std::mutex guestSessMu_;
  std::map<std::string, std::vector<protocol::DevTermSession>, std::less<>> guestSess_;
  std::mutex mu_;       // signing keys
  // Plan recomputes, serialized per device: one device's recompute (its
  // mode and clock, its reads, the computation and the write) holds its
  // stripe's lock, so that no recompute of a device that read older state
  // writes after a later one; a plan reads no other device's plan, so the
  // recomputes of different devices go on side by side.
  static constexpr std::size_t kPlanStripes = 32;
  std::array<std::mutex, kPlanStripes> planMus_;
  std::mutex& planMu(std::string_view deviceID);
  std::mutex leaseMu_;  // relay leases
  // The devices whose re-plan after a lease expiry failed, in order; kept
  // under leaseMu_ for the next tick.
  std::vector<std::string> leaseRetry_;
  // One sweep at a time; the failures audited, by action and target.
  struct relaySweepFail {
    std::string Msg;
    base::Time At;
  };
  std::mutex sweepMu_;
  std::map<std::string, relaySweepFail, std::less<>> sweepFails_;
};

}  // namespace coordsvc
