// Device control from the console: one action for one device or for many,
// handed to the control service, and the notices of a click that sent
// nothing.
#include "internal/webui/devices/control.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/versiongates.h"
#include "internal/protocol/diagactions.h"
#include "internal/store/diag.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/devices/templates/devices.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Where a plain form post lands once postControl or getState has sent its action; the bulk handler
// returns to /ui/devices instead.
constexpr std::string_view kAfterControl = "/ui/disconnects";
constexpr std::string_view kExitNodePage = "出口节点动作请使用 /ui/admin/exit-nodes";
constexpr std::string_view kRoutesPage = "路由治理动作请使用 /ui/admin/routes";
// The minimum agent version that postControl hands to the control service with an upgrade.
constexpr std::string_view kUpgradeBaseline = "v1.44.0";
// Applies when the upgrade request names a target version; a request without one skips this check.
constexpr std::string_view kPushTargetMinVersion = "v2.1.0";

struct actionAct {
  std::string_view action, act;
};
// requireDeviceControlAct chooses its answer from this table. An action missing here has an empty
// act, so both control handlers refuse it. The size is fixed, so adding a row means raising the 18
// as well.
constexpr std::array<actionAct, 18> kControlActs = {{
    {"set_multi_relay", "device.control"},     {"set_relay_only", "device.control"},
    {"set_longlived", "device.longlived"},     {"set_quality_reroute", "device.control"},
    {"set_exit_node", "device.exit_node"},     {"vpn_up", "device.control"},
    {"vpn_down", "device.control"},            {"trigger_upgrade", "device.control"},
    {"get_state", "device.control"},           {"set_relay_self_heal", "device.control"},
    {"set_link_stability", "device.control"},  {"set_exempt_ips", "device.exit_node"},
    {"reapply_exit_node", "device.exit_node"}, {"set_accept_routes", "device.routes"},
    {"set_forward_nat", "device.routes"},      {"set_split_dns", "device.routes"},
    {"repair_datapath", "device.control"},     {"end_device_terminal", "device.control"},
}};

// The actions whose single parameter is the boolean "on". The three routing switches are listed
// although the handlers here refuse them by act, because controlParams does not look at the act
// itself.
bool isSwitchAction(std::string_view a) {
  return a == "set_relay_only" || a == "set_multi_relay" || a == "set_relay_self_heal" ||
         a == "set_link_stability" || a == "set_accept_routes" || a == "set_forward_nat" || a == "set_split_dns";
}

// Null when RequestForm yields no form, so callers test it before use. The pointer leads into the
// parsed form; nothing is copied.
const webhttp::Form* formOf(httpd::Request& r) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  return form ? &(*form)->Values : nullptr;
}

// The notice detail {"kind": …, "msg": …} as raw JSON.
base::json::RawValue notice(std::string_view msg, std::string_view kind) {
  // Both texts are quoted because the result is inserted as raw JSON, and a device name holding a
  // quote mark would break it. The doubled braces are fmt's escape: notice("x", "ok") gives
  // {"kind":"ok","msg":"x"}.
  return {fmt::format("{{\"kind\":{},\"msg\":{}}}", base::json::Quote(kind), base::json::Quote(msg))};
}

// Empty means there is nothing to tell: that holds for "enqueued" and for any result not listed,
// such as "skipped_retired". The returned views point at string literals, so they stay valid after
// result is gone.
std::string_view controlNotice(std::string_view result) {
  if (result == "failed") return "命令入队失败,请重试。";
  if (result == "skipped_busy") return "已有升级任务在进行中(一次只跑一个),命令未下发。请等它结束后重试。";
  if (result == "skipped_paused") return "升级已全局暂停,命令未下发。请先到「设备操作」页解锁。";
  if (result == "skipped_offline") return "设备已离线,命令未下发。设备上线后请重试。";
  if (result == "skipped_disabled")
    return "该操作已被暂时禁用(会永久打死该设备的中继数据面,需重启 agent 进程恢复),命令未下发。";
  if (result == "skipped_unsupported") return "该设备的 agent 版本过低,不支持这个操作。请先升级该设备。";
  return {};
}

}  // namespace

// A form that could not be read looks like an empty value here, which controlParams then refuses
// for an action that needs "on" or "mode".
std::string formValue(httpd::Request& r, std::string_view key) {
  const webhttp::Form* f = formOf(r);
  return f ? f->Value(key) : std::string();
}

bool hxRequest(const httpd::Request& r) { return r.Header().Get("HX-Request") == "true"; }

std::vector<std::string> formDeviceIDs(httpd::Request& r) {
  std::vector<std::string> ids;
  const webhttp::Form* f = formOf(r);
  if (!f) return ids;
  // The views refer to the form's strings and not to those in ids, which may move when that vector
  // grows.
  std::set<std::string_view> seen;
  for (const std::string& id : f->All.All("deviceIds")) {
    // insert reports false for an id already seen, so "a", "", "b", "a" becomes "a", "b".
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// Compares with the exact text "true", the same spelling that controlParams accepts. A value such
// as "True" asks for no confirmation but is refused there.
bool controlNeedsConfirmation(std::string_view action, std::string_view on) {
  return action == "vpn_down" || action == "trigger_upgrade" || (action == "set_relay_only" && on == "true");
}

std::string_view controlActionAct(std::string_view action) {
  for (const auto& a : kControlActs) {
    if (a.action == action) return a.act;
  }
  return {};
}

// Not a subset of isSwitchAction: set_quality_reroute carries a mode instead of "on".
bool isRetiredSwitch(std::string_view a) {
  return a == "set_multi_relay" || a == "set_link_stability" || a == "set_quality_reroute";
}

// On false the 400 is already written, so the caller must return without writing anything more.
// The last branch also takes an action that has no act at all.
bool requireDeviceControlAct(httpd::Response& w, std::string_view action) {
  const std::string_view act = controlActionAct(action);
  if (act == "device.control") return true;
  if (act == "device.routes") {
    failBadRequest(w, kRoutesPage);
  } else if (act == "device.exit_node") {
    failBadRequest(w, kExitNodePage);
  } else if (act == "device.longlived") {
    failBadRequest(w, "登录长期有效开关请使用 /ui/operations 的对应按钮");
  } else {
    failBadRequest(w, "该动作不适用于这个入口");
  }
  return false;
}

// An empty string means that the action needs no parameters, while nullopt means that the 400 is
// already written. Callers must therefore test the optional and not the text.
std::optional<std::string> controlParams(httpd::Response& w, std::string_view action, httpd::Request& r) {
  if (action == "vpn_up" || action == "vpn_down" || action == "get_state" || action == "trigger_upgrade" ||
      action == "repair_datapath") {
    return std::string();
  }
  if (isSwitchAction(action)) {
    // A missing or differently spelled "on" is an error and is not read as false, so an incomplete
    // request cannot switch something off.
    const std::string on = formValue(r, "on");
    if (on == "true") return std::string("{\"on\":true}");
    if (on == "false") return std::string("{\"on\":false}");
    failBadRequest(w, "on must be true or false");
    return std::nullopt;
  }
  if (action == "set_quality_reroute") {
    const std::string mode = formValue(r, "mode");
    // mode is one of three fixed words at this point, so it can go into the JSON without quoting.
    if (mode == "off" || mode == "measure" || mode == "enforce") return fmt::format("{{\"mode\":\"{}\"}}", mode);
    failBadRequest(w, "mode must be off, measure or enforce");
    return std::nullopt;
  }
  // The act of this action is "device.control", so requireDeviceControlAct lets it through and the
  // refusal has to happen here.
  if (action == "end_device_terminal") {
    failBadRequest(w, "end_device_terminal 只经设备终端页");
    return std::nullopt;
  }
  // set_longlived and the exit-node actions also end here when a caller has not checked the act
  // first.
  failBadRequest(w, "unsupported control action");
  return std::nullopt;
}

std::pair<std::vector<std::string>, std::vector<coordsvc::Outcome>> retiredSwitchPartition(
    std::string_view action, const std::vector<std::string>& ids,
    const std::map<std::string, authorizedDevice>& devices, std::string_view result) {
  // Other actions get their ids back untouched, empty ones included; the loop below drops empty
  // ids.
  if (!isRetiredSwitch(action)) return {ids, {}};
  std::vector<std::string> send;
  std::vector<coordsvc::Outcome> skipped;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    auto it = devices.find(id);
    // An id without an entry in devices has no known version and is sent. With one device at
    // v2.31.0 and one at v2.30.0, the first is skipped and the second sent.
    if (it != devices.end() && coordsvc::VersionAtLeast(it->second.Version, kRetiredSwitchVersion)) {
      skipped.push_back({id, std::string(result)});
    } else {
      send.push_back(id);
    }
  }
  return {std::move(send), std::move(skipped)};
}

void respondOutcomes(httpd::Response& w, httpd::Request& r, std::string_view redirect,
                     const std::vector<coordsvc::Outcome>& outcomes) {
  // After a 303 the browser fetches the target with GET, so reloading that page does not repeat
  // the action.
  if (!hxRequest(r)) return httpd::Redirect(r, w, redirect, 303);
  base::json::Writer j;
  j.Object([&] {
    j.Key("outcomes");
    if (outcomes.empty()) {
      j.Null();
    } else {
      j.List(outcomes, [&](const coordsvc::Outcome& o) {
        j.Object([&] { j.Key("DeviceID").String(o.DeviceID).Key("Result").String(o.Result); });
      });
    }
  });
  auto body = j.Finish();
  // Tested before any header is set, so that a failed encoding can still be answered as an error.
  if (!body) return failInternal(w, "encode failed");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
}

void writeControlTrigger(httpd::Response& w, std::string_view event, const std::vector<coordsvc::Outcome>& outcomes) {
  std::string_view msg;
  // The first outcome that has a notice wins. For "enqueued", "skipped_offline", "skipped_busy"
  // the loop passes the first, takes the offline text and stops.
  for (const auto& o : outcomes) {
    msg = controlNotice(o.Result);
    if (!msg.empty()) break;
  }
  if (!msg.empty() &&
      setHXTriggerJSON(w, {{std::string(event), {"true"}}, {"v2Notice", notice(msg, "warn")}}).has_value()) {
    return;
  }
  // Reached without a notice, or when the JSON form could not be set. The bare event name still
  // goes out, so the page learns of the click either way.
  w.Header().Set("HX-Trigger", event);
}

// Unlike writeControlTrigger this sends no page event, just the notice, because the response body
// already carries the new row or card. Every result but "enqueued" keeps the kind "warn".
void writeUpgradeTrigger(httpd::Response& w, std::string_view name, std::string_view result) {
  std::string msg;
  std::string_view kind = "warn";
  if (result == "enqueued") {
    msg = fmt::format("{} 已加入升级队列", name);
    kind = "ok";
  } else if (result.empty()) {
    msg = fmt::format("{} 的升级未下发。", name);
  } else if (result == "failed") {
    msg = fmt::format("{} 的升级下发失败,请重试。", name);
  } else if (result == "skipped_busy") {
    msg = fmt::format("已有升级任务在进行中(一次只跑一个),{} 未加入升级队列。请等它结束后重试。", name);
  } else if (result == "skipped_paused") {
    msg = fmt::format("升级已全局暂停,{} 的升级未下发。请先到「设备操作」页解锁。", name);
  } else if (result == "skipped_offline") {
    msg = fmt::format("{} 已离线,升级未下发。设备上线后请重试。", name);
  } else if (result == "skipped_unsupported") {
    msg = fmt::format("{} 的 agent 版本过低,不支持远程升级。", name);
  } else if (result == "skipped_already_current") {
    msg = fmt::format("{} 已是最新版本,无需升级。", name);
  } else {
    // A result without its own text is shown by its code, for example "skipped_disabled".
    msg = fmt::format("{} 的升级未下发({})。", name, result);
  }
  (void)setHXTriggerJSON(w, {{"v2Notice", notice(msg, kind)}});
}

// ---- The server's entry points

std::vector<coordsvc::Outcome> enqueueControlForDevices(server& s, httpd::Request& r, std::string_view action,
                                                        std::string_view params, bool onlineOnly,
                                                        const std::vector<std::string>& deviceIDs,
                                                        std::string_view baselineMinVersion,
                                                        std::string_view upgradeTarget) {
  coordsvc::EnqueueRequest req{.Action = std::string(action),
                               .Params = std::string(params),
                               .DeviceIDs = deviceIDs,
                               .OnlineOnly = onlineOnly,
                               .BaselineMinVersion = std::string(baselineMinVersion),
                               .UpgradeTarget = std::string(upgradeTarget)};
  auto res = s.svc().Control.Enqueue(r.ctx(), subjectFrom(r), req);
  if (res) return std::move(*res);
  // The service refused the request as a whole. One "failed" per non-empty id lets callers treat
  // this like any other list of outcomes instead of handling a separate error.
  std::vector<coordsvc::Outcome> failed;
  for (const std::string& id : deviceIDs) {
    if (!id.empty()) failed.push_back({id, "failed"});
  }
  return failed;
}

// The result of EnqueueDiag is dropped, so a caller cannot tell a request that was sent from one
// that was skipped or failed. The owner is taken from d, so d must carry its AccountID as well as
// its ID and version.
void enqueueStateReadback(server& s, httpd::Request& r, const protocol::Device& d, bool record) {
  if (d.ID.empty() || !coordsvc::VersionAtLeast(d.Version, kRemoteControlFloor)) return;
  (void)s.svc().Control.EnqueueDiag(r.ctx(), subjectFrom(r),
                                    coordsvc::DiagRequest{.DeviceID = d.ID,
                                                          .OwnerAccountID = d.AccountID,
                                                          .Action = std::string(store::kActionGetState),
                                                          .IDPrefix = "ctlreq_",
                                                          .DedupPending = true,
                                                          .RecordStatus = record});
}

namespace {

// Sends one action to one device; writes the refusal of anything but
// "enqueued" and says whether it was enqueued.
bool enqueueControl(server& s, httpd::Response& w, httpd::Request& r, std::string_view deviceID,
                    std::string_view action, std::string_view params) {
  // Passes false for onlineOnly, unlike the upgrade path in postControl, and no version baseline
  // or target. A missing outcome counts as "failed", so an empty list never passes for success.
  auto out = enqueueControlForDevices(s, r, action, params, false, {std::string(deviceID)}, "", "");
  const std::string result = out.empty() ? std::string("failed") : out.front().Result;
  if (result == "enqueued") return true;
  if (result == "skipped_disabled") {
    failBadRequest(w, "该动作已暂时禁用");
  } else if (result == "skipped_unsupported") {
    failBadRequest(w, "该设备的 agent 版本不支持此动作(需升级)");
  } else {
    // Takes every remaining result, such as "failed", "skipped_busy" or "skipped_offline", without
    // telling the user which it was.
    failInternal(w, "enqueue failed");
  }
  return false;
}

std::string lastQualityRerouteForDevice(server& s, const base::Context& ctx, const protocol::Device& d) {
  return s.svc().Control.LastQualityReroute(ctx, d);
}

// Re-draws the clicked row or card with the notice of the upgrade's result.
void respondUpgradeTriggerHtmx(server& s, httpd::Response& w, httpd::Request& r, std::string_view deviceID,
                               std::string_view result) {
  // Read after the enqueue, so the new row or card shows the device as the store holds it now.
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) return failInternal(w, kDeviceNotFound);
  const base::Time now = base::Time::Now();
  deviceView v = toDeviceView(s, *dev, now);
  v.IsOwnDevice = dev->AccountID == accountIDFrom(r);
  const deviceActionFlagSet flags = deviceActionFlags(r, dev->AccountID);
  v.CanExitNode = flags.ExitNode;
  v.CanKeyExpiry = flags.KeyExpiry;
  v.CanDelete = flags.Delete;
  // Set as soon as one of the caller's own devices has this id; a later device that differs does
  // not clear it.
  for (const auto& d : selfDevices(s, r)) v.IsSelf = v.IsSelf || d.ID == dev->ID;
  populateUpgradeFields(r.ctx(), s, v, now);

  devicesV2Data page;
  auto frame = s.baseData(r, "devices");
  // Moved in before the other page fields are set, since this assignment replaces the whole
  // baseData part. Without a frame the page keeps its default values and the row is still drawn.
  if (frame) static_cast<baseData&>(page) = std::move(*frame);
  if (s.deps.LatestVersion) page.LatestVersion = s.deps.LatestVersion();
  if (!page.LatestVersion.empty()) v.Upgradable = versionOlderThan(v.Version, page.LatestVersion);
  // Runs after populateUpgradeFields and the Upgradable line because it is given v as filled so
  // far. Without a frame the last argument is false and page.Can is not asked.
  v.UpgradeTriggerable =
      computeUpgradeTriggerable(v, page.LatestVersion, frame.has_value() && page.Can("device.control@all"));
  page.NoteURLBase = page.Can("device.rename@all") ? "/ui/admin/devices/" : "/ui/devices/";

  // The notice travels in a header, so it must be set before render writes the body.
  writeUpgradeTrigger(w, devname(dev->Hostname, dev->Note), result);
  // Any layout other than "card", a missing one included, gets the table row.
  const std::string_view name = formValue(r, "layout") == "card" ? "devices_card" : "devices_row";
  render(r, w, 200, s.tmplV2, name, templates::v2Ctx{&page, &v});
}

}  // namespace

void postControl(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  // Comes before the other checks, so a caller without the right to this device learns nothing
  // from them, such as whether its agent is too old.
  if (!s.authorizeDevice(w, r, "device.control", id)) return;
  const std::string action = formValue(r, "action");
  if (!protocol::IsControlAction(action)) return failBadRequest(w, "not a control action");
  if (!requireDeviceControlAct(w, action)) return;
  // Refused before the parameters are read, so a disabled action gets this answer whatever else
  // the form holds.
  if (coordsvc::IsDisabledControl(action)) {
    return failBadRequest(w, "vpn_down 已暂时禁用(会永久打死该设备的中继数据面,需重启 agent 进程恢复)");
  }
  auto params = controlParams(w, action, r);
  if (!params) return;

  // These switches depend on the agent version: from v2.31.0 on, the request is refused. If the
  // device cannot be read, set_multi_relay and set_link_stability carry on to the enqueue below,
  // while enforce is refused by the next check.
  if (isRetiredSwitch(action)) {
    auto dev = s.deps.Store->GetDevice(r.ctx(), id);
    if (dev && coordsvc::VersionAtLeast(dev->Version, kRetiredSwitchVersion)) {
      return failBadRequest(w, action + " 已退役(自 agent v2.31.0 起恒开),未下发");
    }
    // Just the mode "enforce" needs the newer agent; "off" and "measure" go on for an older one.
    // An unreadable device counts as too old.
    if (action == "set_quality_reroute" && coordsvc::IsEnforceQualityReroute(*params) &&
        (!dev || !coordsvc::VersionAtLeast(dev->Version, coordsvc::EnforcePrecheckBoundary))) {
      return failBadRequest(w, "quality-reroute enforce 需要更新的 agent 版本(需升级)");
    }
  }

  if (action == "trigger_upgrade") {
    const std::string target = formValue(r, "target_version");
    // A named target gets all the checks in this block. Without one, target stays empty and the
    // service is asked for an upgrade with no version given.
    if (!target.empty()) {
      auto dev = s.deps.Store->GetDevice(r.ctx(), id);
      if (!dev) return failBadRequest(w, kDeviceNotFound);
      if (!coordsvc::VersionAtLeast(dev->Version, kPushTargetMinVersion)) {
        return failBadRequest(w, "该设备的 agent 版本不支持指定版本推送(需升级)");
      }
      const std::string latest = s.deps.LatestVersion ? s.deps.LatestVersion() : std::string();
      // Stands in when no HasCompleteVersion was given: no version then counts as complete. It is
      // static, so the function object outlives the call.
      static const std::function<bool(std::string_view)> kNoneComplete = [](std::string_view) { return false; };
      auto [refusal, ok] = coordsvc::ValidatePushTarget(
          *dev, target, latest, s.deps.HasCompleteVersion ? s.deps.HasCompleteVersion : kNoneComplete,
          lastQualityRerouteForDevice(s, r.ctx(), *dev));
      if (!ok) return failBadRequest(w, "指定版本推送被拒绝: " + refusal);
    }
    // Asks for online devices alone and sends no parameters, as controlParams returns an empty
    // text for an upgrade. The target travels in its own argument.
    auto out = enqueueControlForDevices(s, r, action, "", true, {id}, kUpgradeBaseline, target);
    const std::string result = out.empty() ? std::string() : out.front().Result;
    // An htmx click gets its row or card back with a notice of the result. A plain post is
    // redirected whatever the result was.
    if (hxRequest(r)) return respondUpgradeTriggerHtmx(s, w, r, id, result);
    return httpd::Redirect(r, w, kAfterControl, 303);
  }

  // Redirects just on true, since on false enqueueControl has already written its refusal and the
  // response must not be written twice.
  if (enqueueControl(s, w, r, id, action, *params)) httpd::Redirect(r, w, kAfterControl, 303);
}

void getState(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.PathValue("deviceId");
  if (!s.authorizeDevice(w, r, "device.control", id)) return;
  // The action is fixed here, so the vocabulary, act and parameter checks of postControl are not
  // needed.
  if (enqueueControl(s, w, r, id, "get_state", "")) httpd::Redirect(r, w, kAfterControl, 303);
}

void postBulkControl(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = formOf(r);
  // An unreadable form gives an empty action. The refusal on the next line must stay ahead of the
  // form-> reads further down, which would otherwise use a null pointer.
  const std::string action = form ? form->Value("action") : std::string();
  if (!protocol::IsControlAction(action)) return failBadRequest(w, "not a control action");
  if (!requireDeviceControlAct(w, action)) return;
  // Asked before any device is looked up or anything is sent. For example, set_relay_only with
  // on=true needs confirm=yes, and with on=false it does not.
  if (controlNeedsConfirmation(action, form->Value("on")) && form->Value("confirm") != "yes") {
    return failBadRequest(w, "this action requires confirmation");
  }
  auto params = controlParams(w, action, r);
  if (!params) return;

  const std::vector<std::string> ids = formDeviceIDs(r);
  // One answer for the whole selection: if authorisation yields no map, nothing is sent to any of
  // the devices.
  auto devices = s.authorizeDevices(r, "device.control", ids);
  if (!devices) return failNotFound(w, kDeviceNotFound);
  auto [send, skipped] = retiredSwitchPartition(action, ids, *devices, "skipped_retired");
  const bool onlineOnly = form->Value("offline") == "online_only";
  std::vector<coordsvc::Outcome> outcomes;
  // Skipped when every ticked device was held back as retired, so the service is not called with
  // an empty list.
  if (!send.empty()) outcomes = enqueueControlForDevices(s, r, action, *params, onlineOnly, send, "", "");
  // The held-back devices come last, so the outcomes need not follow the form's order. For a
  // retired switch with A at v2.31.0 and B at v2.30.0, B's outcome precedes A's; readers should
  // match by DeviceID.
  outcomes.insert(outcomes.end(), skipped.begin(), skipped.end());
  respondOutcomes(w, r, "/ui/devices", outcomes);
}

}  // namespace webui
