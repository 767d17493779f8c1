// The exit-node page's smaller reads: the badges of the exit commands it
// sent (confirmed from the newest readbacks first), one action's latest
// command rows, whether a supply still waits for a state refresh, the
// default exempt list, one device's state readback, the device, the share
// grants of an account and the suspension flag.
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_exitnodes.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/coordsvc/query/query_internal.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/store/store.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/sharecaps/sharecaps.h"

namespace coordsvc {

using namespace queryinternal;

namespace {

// Answers the exit-node page's small questions, each through a reader opened for that call.
// ExitLifecycle is the one that does more than read: it asks the upgrades service to confirm open
// commands and then reads their rows again. Reads that return a Result pass a failure on to the
// caller. The others have no room for an error and fall back to an empty value or false when no
// reader can be had, so callers cannot tell a failure from nothing found.
const std::vector<std::string> kExemptActions{"set_exempt_ips", "reapply_exit_node"};
constexpr std::string_view kConsumeAction = "set_exit_node";
constexpr std::string_view kConvergeVersion = "v1.44.0";

CommandStatus toCommandStatus(const store::CommandStatusRow& r) {
  return CommandStatus{.Lifecycle = r.Lifecycle, .Reason = r.Reason, .UpdatedAt = r.UpdatedAt};
}

std::map<std::string, CommandStatus> badgesOf(const commandMap& rows) {
  std::map<std::string, CommandStatus> out;
  for (const auto& [id, row] : rows) out.emplace(id, toCommandStatus(row));
  return out;
}

// A timed-out command still counts as open here, so a readback that arrives late can still be
// tried against it. Rows in other states are left as they are.
bool confirmable(std::string_view lifecycle) {
  return lifecycle == LifecycleDispatched || lifecycle == LifecycleRunning || lifecycle == LifecycleTimeout;
}

}  // namespace

// Reads both groups of commands, tries to confirm the open ones, and reads a group again only if
// something in it was tried. With one dispatched exempt command and no open consume command,
// exempt is read twice and consume once.
ExitLifecycleView Query::ExitLifecycle(const base::Context& ctx, const rbac::Subject&,
                                       const std::vector<std::string>& accountIDs,
                                       const std::map<std::string, std::string>& deviceAccount, base::Time now) {
  auto r = reader();
  if (!r) return {};
  // Both exempt actions are merged into one map keyed by device, so a device gets a single exempt
  // badge whichever of the two was sent.
  auto readExempt = [&] { return mergeCommandStatusForActions(ctx, **r, accountIDs, kExemptActions); };
  auto readConsume = [&] { return mergeCommandStatusForAction(ctx, **r, accountIDs, kConsumeAction); };
  auto exempt = readExempt();
  auto consume = readConsume();
  // Confirms the open commands of the mapped devices; true when it tried.
  auto confirm = [&](const commandMap& rows) {
    // Records that a confirmation was attempted, not that it succeeded. The outcome of the call is
    // discarded, and only the second read shows whether a row changed.
    bool any = false;
    for (const auto& [device, row] : rows) {
      if (!confirmable(row.Lifecycle)) continue;
      // Confirming needs the device's account. A device missing from the map is skipped but keeps
      // its badge with the stored state.
      auto acct = deviceAccount.find(device);
      if (acct == deviceAccount.end()) continue;
      (void)s_.Upgrades.ConfirmLightFromReadback(ctx, acct->second, device, now);
      any = true;
    }
    return any;
  };
  // The maps were filled before the confirmation, so without this second read the badges would
  // show the old state. The call names a device and no action, so a device open in both groups is
  // tried once for each.
  if (confirm(exempt)) exempt = readExempt();
  if (confirm(consume)) consume = readConsume();
  return ExitLifecycleView{.Exempt = badgesOf(exempt), .Consume = badgesOf(consume)};
}

// Gives the rows as stored and, unlike ExitLifecycle, confirms nothing first.
std::map<std::string, CommandStatusRow> Query::CommandStatusRowsForAction(const base::Context& ctx,
                                                                          const rbac::Subject&,
                                                                          const std::vector<std::string>& accountIDs,
                                                                          std::string_view action) {
  auto r = reader();
  if (!r) return {};
  return CommandStatusRowsMapOf(mergeCommandStatusForAction(ctx, **r, accountIDs, action));
}

// One waiting device is enough: the loop stops at the first probe with a pending state request. No
// probes, or none that qualify, gives false.
bool Query::ExitSupplyConverging(const base::Context& ctx, const rbac::Subject&,
                                 const std::vector<ExitConvergeProbe>& probes) {
  auto r = reader();
  if (!r) return false;
  // Taken once, so that all probes are judged against the same moment.
  const base::Time at = now();
  for (const auto& p : probes) {
    // Offline devices and those below the minimum version are passed over without asking the
    // store; a device at exactly v1.44.0 is asked about.
    if (!p.Online || !VersionAtLeast(p.Version, kConvergeVersion)) continue;
    auto pending = (*r)->HasPendingDiagAction(ctx, p.DeviceID, store::kActionGetState, at);
    // A failed lookup counts as nothing pending, and the loop goes on to the next device.
    if (pending && *pending) return true;
  }
  return false;
}

base::Result<store::ExemptDefaults> Query::AccountExemptDefaults(const base::Context& ctx, const rbac::Subject&,
                                                                 std::string_view accountID) {
  TRY_ASSIGN(r, reader());
  auto d = r->GetAccountExemptDefaults(ctx, accountID);
  if (!d) return base::Fail(internalErr("get account exempt defaults", d.error()));
  return std::move(*d);
}

// Reads the latest states of the whole account and picks out the one device. The bool says whether
// a readback was found; it is false alike for a failed read and for a device without a state, and
// the readback is then empty.
std::pair<ControlReadback, bool> Query::ExemptExportReadback(const base::Context& ctx, const rbac::Subject&,
                                                             std::string_view accountID, std::string_view deviceID) {
  auto r = reader();
  if (!r) return {};
  auto states = (*r)->LatestControlStateByAccount(ctx, accountID);
  if (!states) return {};
  auto it = states->find(std::string(deviceID));
  // A device belonging to another account ends up here too, because the map covers accountID only.
  if (it == states->end()) return {};
  return {ControlReadback{.Output = std::move(it->second.Output), .CompletedAt = it->second.CompletedAt}, true};
}

// Leaves the lookup to controlReadback; without a reader the pair is an empty readback and false.
std::pair<ControlReadback, bool> Query::ControlStateForDevice(const base::Context& ctx, const rbac::Subject&,
                                                              std::string_view accountID, std::string_view deviceID) {
  auto r = reader();
  if (!r) return {};
  return controlReadback(ctx, **r, accountID, deviceID);
}

// The store answers a missing or revoked device with its not-found error,
// so the operations page's lookup is this one.
base::Result<protocol::Device> Query::ExitDevice(const base::Context& ctx, const rbac::Subject& who,
                                                 std::string_view deviceID) {
  return OperationsDevice(ctx, who, deviceID);
}

// Covers active shares only, converted to grants by ShareGrants. A store failure is returned as an
// internal error, so an empty list does mean that no active share was found.
base::Result<std::vector<sharecaps::ShareGrant>> Query::ShareGrantsForGrantee(const base::Context& ctx,
                                                                              const rbac::Subject&,
                                                                              std::string_view granteeAccountID) {
  TRY_ASSIGN(r, reader());
  auto shares = r->ListActiveSharesForGrantee(ctx, granteeAccountID);
  if (!shares) return base::Fail(internalErr("list active shares for grantee", shares.error()));
  return ShareGrants(*shares);
}

// True only when the status was read and carries the flag. False therefore also covers a status
// that could not be read, and is no proof that the device is active.
bool Query::DeviceSuspended(const base::Context& ctx, const rbac::Subject&, std::string_view deviceID) {
  auto r = reader();
  if (!r) return false;
  auto st = (*r)->GetDeviceStatus(ctx, deviceID);
  return st && st->Suspended;
}

}  // namespace coordsvc
