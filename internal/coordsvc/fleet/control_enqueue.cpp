// Queueing control commands: the gate chain per device, the outcome
// per id, and the latest upgrade row of a device.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/fleet/control.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/fleet/upgrades.h"
#include "internal/coordsvc/fleet/versiongates.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr std::string_view kUpgrade = store::kActionTriggerUpgrade;

// Answers a whole call with one result. Empty ids are dropped as in the per-device loop of
// Enqueue, so the outcomes cover the same ids either way.
std::vector<Outcome> allWith(const std::vector<std::string>& ids, std::string_view result) {
  std::vector<Outcome> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.push_back(Outcome{.DeviceID = id, .Result = std::string(result)});
  }
  return out;
}

// What an enqueued upgrade became once the orchestrator saw its row.
std::string refinedOutcome(std::string_view lifecycle) {
  // A timeout counts as a failure. Lifecycles not named here, such as queued or running, stay
  // "enqueued".
  if (lifecycle == LifecycleFailed || lifecycle == LifecycleTimeout) return "failed";
  if (lifecycle == LifecycleSkipped) return "skipped_offline";
  if (lifecycle == LifecycleCancelled) return "skipped_paused";
  if (lifecycle == LifecycleSucceeded) return "skipped_already_current";
  return "enqueued";
}

}  // namespace

std::pair<store::CommandStatusRow, bool> LatestUpgradeRowForDevice(const base::Context& ctx, store::sqliteStore& st,
                                                                    std::string_view deviceID) {
  // An open row is preferred. A row that has already ended, for example one skipped at dispatch,
  // is not found here if it is no longer active, and then comes from the account lookup below.
  if (auto active = st.ListActiveCommandStatusForDevice(ctx, deviceID); active) {
    for (auto& r : *active) {
      if (r.Action == kUpgrade) return {std::move(r), true};
    }
  }
  auto dev = st.GetDevice(ctx, deviceID);
  if (!dev) return {store::CommandStatusRow{}, false};
  auto latest = st.LatestCommandStatusByAccountForAction(ctx, dev->AccountID, kUpgrade);
  if (!latest) return {store::CommandStatusRow{}, false};
  // The lookup returns a map by device id for the whole account; a device without an entry has no
  // upgrade row.
  auto it = latest->find(std::string(deviceID));
  if (it == latest->end()) return {store::CommandStatusRow{}, false};
  return {std::move(it->second), true};
}

// Reads the newest readback first and falls back to the newest full state when that readback is a
// mere receipt. Missing rows, failed reads and unusable JSON all end in the empty string.
std::string Control::LastQualityReroute(const base::Context& ctx, const protocol::Device& d) {
  auto& st = s_.store();
  auto rb = st.LatestControlReadbackForDevice(ctx, d.AccountID, d.ID);
  if (!rb || !rb->second || rb->first.Output.empty()) return "";
  std::string output = std::move(rb->first.Output);
  // A receipt such as {"accepted":true} says that a command arrived but carries no mode, so taking
  // it as the answer would hide a mode reported earlier.
  if (IsAcceptedReceipt(output)) {
    auto full = st.LatestControlStateForDevice(ctx, d.AccountID, d.ID);
    if (!full || !full->second || full->first.Output.empty() || IsAcceptedReceipt(full->first.Output)) return "";
    output = std::move(full->first.Output);
  }
  // With exceptions turned off, malformed text from an agent yields a discarded value, which the
  // next line turns into "unknown".
  auto doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto it = doc.find("qualityReroute");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The order decides which reason is reported, since the first refusal ends the chain: a disabled
// action on an offline device answers "skipped_disabled". It writes nothing, so Enqueue can run it
// for every device before the commit.
std::string Control::gate(const base::Context& ctx, const protocol::Device& d, const EnqueueRequest& req,
                          base::Time now) {
  const auto& deps = s_.deps();
  const std::string& action = req.Action;
  auto below = [&](std::string_view min) { return !VersionAtLeast(d.Version, min); };
  if (IsDisabledControl(action)) return "skipped_disabled";
  // A device that was never seen counts as offline, and one seen exactly the threshold ago still
  // counts as online. With 120 seconds, last seen 30 seconds ago passes and 600 seconds ago is
  // refused.
  if (req.OnlineOnly && !(d.LastSeenAt && now.Sub(*d.LastSeenAt) <= s_.OnlineThreshold())) return "skipped_offline";
  if (!req.BaselineMinVersion.empty() && below(req.BaselineMinVersion)) return "skipped_unsupported";
  if (action == kUpgrade) {
    // Without a LatestVersion callback the latest release is empty, and an upgrade without an
    // explicit target then skips the comparison with the current version.
    const std::string latest = deps.LatestVersion ? deps.LatestVersion() : std::string();
    const std::string& target = req.UpgradeTarget.empty() ? latest : req.UpgradeTarget;
    if (!target.empty() && target == d.Version) return "skipped_already_current";
    // An explicit target has further conditions: the agent must be new enough to take one, and the
    // target itself must pass. The last reroute mode is read only on this path, which spares other
    // commands the store reads.
    if (!req.UpgradeTarget.empty()) {
      if (below(PushSpecificVersionMinVersion)) return "skipped_unsupported";
      auto [result, ok] =
          ValidatePushTarget(d, req.UpgradeTarget, latest, deps.HasCompleteVersion, LastQualityReroute(ctx, d));
      if (!ok) return result;
    }
  }
  // An action without a listed minimum version passes this step.
  if (auto [min, found] = MinVersionForAction(action); found && below(min)) return "skipped_unsupported";
  if (action == "set_quality_reroute" && IsEnforceQualityReroute(req.Params) &&
      below(SetQualityRerouteEnforceMinVersion)) {
    return "skipped_unsupported";
  }
  // Just the activating form is held back; clearing the exit node, as with {"exitNode":""}, still
  // passes so that a device can always leave one.
  if (action == "set_exit_node" && IsActivatingExitNode(req.Params) && ExitNodeConsumerBlocked(d, deps.ServerVIP)) {
    return "skipped_unsupported";
  }
  if (action == "set_exempt_ips" && d.OS == "windows") return "skipped_unsupported";
  if (action == "reapply_exit_node") {
    if (below(SetExemptIPsMinVersion)) return "skipped_unsupported";
    // The emptiness test keeps a missing server address from matching a device whose own address
    // is empty.
    if (!deps.ServerVIP.empty() && deps.ServerVIP == d.VirtualIP) return "skipped_unsupported";
  }
  return "";
}

base::Result<std::vector<Outcome>> Control::Enqueue(const base::Context& ctx, const rbac::Subject&,
                                                    const EnqueueRequest& req) {
  TRY(s_.requireWritable());
  const base::Time now = s_.now();
  auto& st = s_.store();
  const bool upgrade = req.Action == kUpgrade;

  // Declared outside the block so that an upgrade call holds the mutex until it returns, from the
  // busy check through the writes and the dispatch. Light commands never lock it.
  std::unique_lock<std::mutex> lock;
  if (upgrade) {
    lock = std::unique_lock(s_.Upgrades.mu_);
    StoreSettings settings(s_.deps().Store);
    // A pause that cannot be read counts as a pause, and on the next line a failed in-flight check
    // counts as busy, so a store error never starts an upgrade.
    if (auto pause = GetUpgradePause(ctx, settings); !pause || pause->On) return allWith(req.DeviceIDs, "skipped_paused");
    if (auto busy = st.HasInFlightUpgrade(ctx); !busy || *busy) return allWith(req.DeviceIDs, "skipped_busy");
  }

  // Gate every device first, then write all accepted commands in one
  // transaction, each on its own (see EnqueueControlCommands).
  std::vector<Outcome> out;
  std::vector<store::ControlCommand> commands;
  // Needed because refused devices have an outcome but no command. For ids "", dev_a, nope, dev_b,
  // where nope is unknown, there are three outcomes, two commands, and outcomeOf is {0, 2}.
  std::vector<std::size_t> outcomeOf;  // per command, its outcome's index
  for (const auto& id : req.DeviceIDs) {
    if (id.empty()) continue;
    // "failed" is the starting value, so an unreadable device, a missing request id and a failed
    // write can all just move on.
    out.push_back(Outcome{.DeviceID = id, .Result = "failed"});
    auto dev = st.GetDevice(ctx, id);
    if (!dev) continue;
    if (auto refused = gate(ctx, *dev, req, now); !refused.empty()) {
      out.back().Result = std::move(refused);
      continue;
    }
    std::string target;
    if (upgrade) {
      // The same choice as in gate. The version is fixed on the row now, so the row records which
      // release this call meant.
      target = !req.UpgradeTarget.empty() ? req.UpgradeTarget
                                           : (s_.deps().LatestVersion ? s_.deps().LatestVersion() : std::string());
    }
    auto reqID = newRequestID("ctlreq_");
    if (!reqID) continue;
    // The reference is valid only until the next emplace_back. outcomeOf must grow in the same
    // step to stay parallel to commands.
    store::ControlCommand& c = commands.emplace_back();
    outcomeOf.push_back(out.size() - 1);
    // An upgrade leaves Request unset here and stores its queued row alone.
    if (!upgrade) {
      c.Request = store::DiagRequestRow{.ID = *reqID,
                                        .AccountID = dev->AccountID,
                                        .DeviceID = dev->ID,
                                        .Action = req.Action,
                                        .Params = req.Params,
                                        .Status = "pending",
                                        .CreatedBy = "ui",
                                        .CreatedAt = now,
                                        .ExpiresAt = now.Add(DiagRequestTTL)};
    }
    // Version and session are those of the device as read before the command, which gives a later
    // comparison its starting point.
    c.Status = store::CommandStatusRow{.RequestID = *reqID,
                                       .AccountID = dev->AccountID,
                                       .DeviceID = dev->ID,
                                       .Action = req.Action,
                                       .Lifecycle = std::string(upgrade ? LifecycleQueued : LifecycleDispatched),
                                       .Target = target,
                                       .Baseline = dev->Version,
                                       .ConfirmDeadline = now.Add(upgrade ? UpgradeConfirmWindow : LightConfirmWindow),
                                       .BaselineSessionID = dev->AgentSessionID,
                                       .CreatedAt = now,
                                       .UpdatedAt = now};
  }

  const auto written = st.EnqueueControlCommands(ctx, commands);
  std::set<std::string> woken;
  std::set<std::string> dispatchFor;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const store::CommandStatusRow& row = commands[i].Status;
    if (written[i].RequestErr) continue;
    if (const auto& err = written[i].StatusErr) {
      // The row is an upgrade's only record; a light command's request
      // exists and goes on without its status row.
      base::Logf("coordsvc: enqueue {} for {}: command status not written: {}", base::Quote(req.Action),
                 base::Quote(row.DeviceID), err->Text());
      // Skipping here leaves the outcome at "failed" and keeps the account out of both the
      // dispatch and the wake-up.
      if (upgrade) continue;
    }
    out[outcomeOf[i]].Result = "enqueued";
    if (upgrade) dispatchFor.insert(row.AccountID);
    if (woken.insert(row.AccountID).second) s_.bump(row.AccountID, {}, EffectsOf(OpControlEnqueue));
  }

  // Dispatch waits until all rows are written, and runs once per account. It is called with the
  // upgrade mutex held; that is a std::mutex, so the callee must not lock it again.
  for (const auto& account : dispatchFor) s_.Upgrades.DispatchHeadIfFree(ctx, account);
  if (!dispatchFor.empty()) {
    for (auto& o : out) {
      if (o.Result != "enqueued") continue;
      // Dispatch may already have ended a row, so each outcome is read again: a skipped row turns
      // "enqueued" into "skipped_offline". If no row is found, "enqueued" stays.
      auto [row, found] = LatestUpgradeRowForDevice(ctx, st, o.DeviceID);
      if (found) o.Result = refinedOutcome(row.Lifecycle);
    }
  }
  return out;
}

}  // namespace coordsvc
