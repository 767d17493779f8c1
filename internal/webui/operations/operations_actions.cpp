// The operations page's writes: one control action, the long-lived login
// flag or a diagnostics action for the ticked devices, and the fleet's
// upgrade pause, resume and stop. Refusals answer before anything is
// queued; after authorization each device's fate is its outcome.
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/diagactions.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"

namespace webui {

namespace {

// Handles the form posts that act on ticked devices or on the fleet's upgrade queue. The device
// handlers keep one order: check the form's values, authorize the ids as one set, then write, so a
// refusal at an early step leaves nothing behind. Control and flag posts answer with per-device
// outcomes; diagnostics, pause and unlock redirect on success. The pause setting, the queue and
// the status rows live behind the server's services, and the handlers keep no state here. The
// banner and stop-reply builders depend on nothing but their argument.
constexpr std::string_view kOperationsPage = "/ui/operations";
constexpr std::string_view kDiagResultsPage = "/ui/disconnects";
// Used twice: stored as the pause's reason and printed by the banner for a manual pause.
constexpr std::string_view kManualPauseReason = "管理员手动暂停";
constexpr std::string_view kFlagFailedReason = "登录长期有效设置失败";

// The diagnostics actions the page may queue for agents: not the
// coordinator's own log tails.
bool isOperationsDiagAction(std::string_view a) {
  // An allow-list: a name not written here, the empty one included, is refused, so a new
  // diagnostics action must be added here before the page can queue it.
  return a == "wg_peers" || a == "agent_log_tail" || a == "nat_type" || a == "disconnect_episodes" ||
         a == "host_net" || a == "traceroute";
}

// The manual pause: switched on only when off, the queue cancelled either
// way.
base::Result<void> doUpgradePause(server& s, httpd::Request& r) {
  // One instant is shared by the pause value, the cancellation and the count update, which also
  // receives it as text.
  const base::Time now = base::Time::Now();
  const rbac::Subject who = subjectFrom(r);
  // The count starts at 0 because the queue is cancelled only after the switch; the last call
  // fills it in, for example 2 after two queued upgrades.
  const std::string value = coordsvc::BuildPauseValue("manual", "", "", "", 0, kManualPauseReason, now);
  // An error returns here, before anything is cancelled. A false result means the pause was
  // already on.
  TRY_ASSIGN(switched, s.svc().Upgrades.CASUpgradePauseOn(r.ctx(), who, value, now));
  auto cancelled = s.svc().Upgrades.CancelQueuedUpgrades(r.ctx(), who, coordsvc::PauseCancelReason, now);
  // A failed cancellation is logged and not returned, because the pause itself already holds; the
  // count then stays 0.
  if (!cancelled) base::Logf("webui: upgrade pause: {}", cancelled.error().Text());
  // An earlier pause keeps its own time and count, even if this call cancelled more.
  if (!switched) return {};
  return s.svc().Upgrades.UpdateUpgradePauseCountIfOn(r.ctx(), who, now.FormatRFC3339Nano(),
                                                      cancelled ? *cancelled : 0, now);
}

base::Result<void> doUpgradeResume(server& s, httpd::Request& r) {
  return s.svc().Upgrades.Resume(r.ctx(), subjectFrom(r));
}

}  // namespace

std::string pauseBannerHeading(const coordsvc::PauseState& p) {
  std::string out = "升级已暂停 — ";
  if (p.Source == "auto") {
    out += fmt::format("原因:{} {}(自动)", p.DeviceVIP.empty() ? std::string("某设备") : p.DeviceVIP, p.Reason);
  } else if (p.Source == "error") {
    out += p.Reason;
  } else {
    // Any source other than "auto" and "error" reads as manual, and the stored reason is not
    // shown.
    out += kManualPauseReason;
  }
  if (!p.At.empty()) out += ";于 " + p.At;
  if (p.CancelledCount > 0) out += fmt::format(";本次取消了 {} 台排队", p.CancelledCount);
  return out + "。";
}

std::string pauseBannerAdvice(const coordsvc::PauseState& p) {
  // Only the kind "timeout" changes the advice; an empty or other kind gets the second text.
  return std::string("解锁后队列已清空,被取消的不会自动续推;") +
         (p.Kind == "timeout" ? "超时不等于失败(设备可能睡眠/网络慢),同批可能同因,建议先排查再重推。"
                              : "请先排查失败原因再重推。");
}

std::string upgradeStopReply(const coordsvc::StopResult& s) {
  base::json::Writer j;
  j.Object([&] {
    j.Key("queued").Int(s.Queued);
    j.Key("inflight").Int(s.InFlight);
    j.Key("picked").Int(s.AlreadyPicked);
    j.Key("unpaused").Bool(s.PauseCleared);
  });
  // If the writer fails, an empty object still gives the page script valid JSON.
  return j.Finish().value_or("{}") + "\n";
}

void postOperationsControl(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string action = formValue(r, "action");
  if (!protocol::IsControlAction(action)) return failBadRequest(w, "not a control action");
  // The check answers the request itself when it fails, as controlParams does below, so the
  // handler just returns.
  if (!requireDeviceControlAct(w, action)) return;
  // The need depends on the value too: set_relay_only asks for "yes" with on=true but not with
  // on=false.
  if (controlNeedsConfirmation(action, formValue(r, "on")) && formValue(r, "confirm") != "yes") {
    return failBadRequest(w, "this action requires confirmation");
  }
  auto params = controlParams(w, action, r);
  if (!params) return;
  const std::vector<std::string> ids = formDeviceIDs(r);
  // One id that is unknown or not permitted refuses the whole request, before the valid ones
  // beside it are queued.
  auto devices = s.authorizeDevices(r, "device.control", ids);
  if (!devices) return failNotFound(w, kDeviceNotFound);
  auto [send, retired] = retiredSwitchPartition(action, ids, *devices, "skipped_retired");
  std::vector<coordsvc::Outcome> outcomes;
  if (!send.empty()) {
    outcomes = enqueueControlForDevices(s, r, action, *params, true, send, kRemoteControlFloor,
                                          formValue(r, "target_version"));
  }
  // Retired devices come last whatever the order ticked: new, old answers old, new when only new
  // is retired.
  outcomes.insert(outcomes.end(), retired.begin(), retired.end());
  respondOutcomes(w, r, kOperationsPage, outcomes);
}

void postOperationsFlag(server& s, httpd::Request& r, httpd::Response& w) {
  if (formValue(r, "flag") != "key_expiry") return failBadRequest(w, "unknown flag");
  const bool on = formValue(r, "flag_on") == "on";
  const std::vector<std::string> ids = formDeviceIDs(r);
  // The loop below looks up each id with at(), so the result must hold every id of the form.
  auto devices = s.authorizeDevices(r, "device.longlived", ids);
  if (!devices) return failNotFound(w, kDeviceNotFound);
  const base::Time at = base::Time::Now();
  // Each device's row of either outcome; the switches and the rows are
  // written together.
  std::vector<coordsvc::KeyExpiryChange> changes;
  changes.reserve(ids.size());
  for (const std::string& id : ids) {
    // Both possible rows are prepared up front and share one RequestID, since the failed one is a
    // copy; one of them is stored, depending on how the switch went.
    auto done = coordsvc::CommandStatusRow{.RequestID = "flagreq_" + randomToken(),
                                           .AccountID = devices->at(id).AccountID,
                                           .DeviceID = id,
                                           .Action = "set_longlived",
                                           .Lifecycle = "succeeded",
                                           .CreatedAt = at,
                                           .UpdatedAt = at};
    auto failed = done;
    failed.Lifecycle = "failed";
    failed.Reason = kFlagFailedReason;
    changes.push_back({.DeviceID = id, .Done = std::move(done), .Failed = std::move(failed)});
  }
  auto written = s.svc().Devices.SetKeyExpiryDisabledRecorded(r.ctx(), subjectFrom(r), changes, on);
  std::vector<coordsvc::Outcome> outcomes;
  outcomes.reserve(ids.size());
  // Results are matched to devices by position, so changes must be built in the order of ids.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A lost status row is logged only; the outcome follows the switch's own error.
    if (written[i].StatusErr) {
      base::Logf("webui: operations flag status for {}: {}", base::Quote(ids[i]), written[i].StatusErr->Text());
    }
    outcomes.push_back({ids[i], written[i].Err ? "failed" : "enqueued"});
  }
  respondOutcomes(w, r, kOperationsPage, outcomes);
}

void postOperationsDiag(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string action = formValue(r, "diag_action");
  if (!isOperationsDiagAction(action) || protocol::IsControlAction(action)) {
    return failBadRequest(w, "unknown action");
  }
  const std::vector<std::string> ids = formDeviceIDs(r);
  auto devices = s.authorizeDevices(r, "diag.run", ids);
  if (!devices) return failNotFound(w, kDeviceNotFound);
  // The request names two accounts: the device's owner, and the signed-in one that will read the
  // result.
  const std::string reader = accountIDFrom(r);
  std::vector<coordsvc::DiagRequest> reqs;
  reqs.reserve(ids.size());
  for (const std::string& id : ids) {
    reqs.push_back(coordsvc::DiagRequest{.DeviceID = id,
                                         .OwnerAccountID = devices->at(id).AccountID,
                                         .ReaderAccountID = reader,
                                         .Action = action});
  }
  (void)s.svc().Control.EnqueueDiags(r.ctx(), subjectFrom(r), reqs);
  httpd::Redirect(r, w, kDiagResultsPage, 303);
}

void postUpgradePause(server& s, httpd::Request& r, httpd::Response& w) {
  if (auto ok = doUpgradePause(s, r); !ok) {
    base::Logf("webui: upgrade pause: {}", ok.error().Text());
    return failInternal(w, "pause failed");
  }
  httpd::Redirect(r, w, kOperationsPage, 303);
}

void postUpgradeResume(server& s, httpd::Request& r, httpd::Response& w) {
  if (auto ok = doUpgradeResume(s, r); !ok) {
    base::Logf("webui: upgrade resume: {}", ok.error().Text());
    return failInternal(w, "resume failed");
  }
  httpd::Redirect(r, w, kOperationsPage, 303);
}

void postUpgradeStop(server& s, httpd::Request& r, httpd::Response& w) {
  auto [res, err] = s.svc().Upgrades.Stop(r.ctx(), subjectFrom(r));
  if (err) {
    // The code picks the answer: a refusal carries the service's message, a read-only standby
    // answers unavailable, and anything else is logged and answered in general terms.
    const coordsvc::ErrCode code = coordsvc::CodeOf(*err);
    if (code == "forbidden") {
      const coordsvc::Error* e = coordsvc::AsError(*err);
      return failForbidden(w, e ? e->Msg : std::string("forbidden"));
    }
    if (code == "standby_read_only") return failUnavailable(w, kReadOnlyText);
    base::Logf("webui: upgrade stop: {}", err->Text());
    return failInternal(w, "stop failed");
  }
  // A plain form gets a page to return to; the page script gets the counts as JSON.
  if (!hxRequest(r)) return httpd::Redirect(r, w, kOperationsPage, 303);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(upgradeStopReply(res));
}

}  // namespace webui
