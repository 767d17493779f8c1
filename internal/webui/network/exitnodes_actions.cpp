// The exit-node page's writes: the exit-candidate mark (with a state
// readback so the supply row's NAT column catches up), the exit a device
// routes through with the bypass set it keeps direct, the re-activation
// after an exempt change, and both kinds of exempt list — a device's,
// replaced by a control command, and the account's default table, stored
// under a version check — with their uploads and downloads.

#include "internal/base/json.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/versiongates.h"
#include "internal/protocol/reports.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/device_actions.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/network/exitnodes.h"

namespace webui {

namespace {

// One text serves three refusals in postExitUse: an unknown exit, an exit of another account
// without the exit capability, and a suspended shared exit. The caller therefore cannot tell from
// the answer which of them applied.
constexpr std::string_view kExitNotFound = "exit device not found";
constexpr std::string_view kBadUpload = kBadUploadText;
// From this consumer version on, set_exit_node carries the seed list and the LAN flag; older
// devices get the exit ID alone.
constexpr std::string_view kSeedVersion = "v1.73.0";
constexpr std::string_view kExemptVersion = "v1.68.0";
constexpr std::string_view kWindows = "windows";

// The filename goes into the quoted header value unescaped, so callers pass fixed names without
// quotes. An empty list still answers 200, with an empty file.
void writeDownload(httpd::Response& w, std::string_view filename, const std::vector<std::string>& entries) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\"");
  w.WriteHeader(200);
  (void)w.Write(exemptText(entries));
}

// The expected version of a default-table save: a whole decimal count, else 0.
std::int64_t versionOf(std::string_view text) { return formInt(text, 0).value_or(0); }

// The upload of an import: a multipart body under the upload cap. Nothing
// is written; a null answer is the caller's 400.
const webhttp::Multipart* uploadOf(httpd::Request& r) {
  // Matched as a prefix because the header value goes on with the boundary parameter.
  if (!r.Header().Get("Content-Type").starts_with("multipart/form-data")) return nullptr;
  auto form = webhttp::RequestForm(r, kExemptUploadLimit);
  return form ? *form : nullptr;
}

// The form's "ips_text" lines followed by those of the uploaded file; the
// 400 is written when there is no file.
std::optional<std::vector<std::string>> importedLines(httpd::Response& w, const webhttp::Multipart& form) {
  const webhttp::FilePart* file = form.File("file");
  if (!file) {
    failBadRequest(w, "缺少文件");
    return std::nullopt;
  }
  auto lines = parseExemptLines(form.Values.Value("ips_text"));
  for (auto& l : parseExemptLines(file->Data)) lines.push_back(std::move(l));
  return lines;
}

// Replaces the device's exempt list with the validated lines (queued for
// an offline device too when offlineEdit).
void queueExemptList(server& s, httpd::Response& w, httpd::Request& r, std::string_view deviceID,
                     const std::vector<std::string>& lines, bool offlineEdit) {
  // The list stands or falls as a whole: one refused entry answers 400 and nothing is queued, so
  // the device never gets part of an edit.
  auto list = validateExemptList(lines);
  if (!list) return failBadRequest(w, list.error().Text());
  base::json::Writer j;
  j.Object([&] { j.Key("ips").List(*list, [&](const std::string& e) { j.String(e); }); });
  // The flag after the payload limits the command to online devices, hence the negation:
  // offlineEdit true passes false and lets the command wait for the device.
  const auto outcomes = enqueueControlForDevices(s, r, "set_exempt_ips", j.Take(), !offlineEdit,
                                                   {std::string(deviceID)}, kExemptVersion, "");
  writeControlTrigger(w, "exemptChanged", outcomes);
  w.WriteHeader(204);
}

// The default table's fragment every default-table write answers with.
void renderDefaultPartial(server& s, httpd::Response& w, httpd::Request& r, std::string_view ownAccountID) {
  // The empty parts leave the supply, consume and exempt rows unbuilt, since this fragment shows
  // the default table alone. The overload without parts would build them all on each save.
  auto d = buildExitNodesData(s, r, {}, ownAccountID, formValue(r, "account"), {});
  if (!d) return failInternal(w, "load failed");
  // Coordinator entries are added while the version is still 0. Once a table is saved, one the
  // user removed stays removed.
  d->DefaultExempt = defaultExemptWithCoord(s, r, std::move(d->DefaultExempt), d->DefaultVersion);
  render(r, w, 200, s.tmplV2, "exit_default", *d);
}

// Stores the validated lines as the caller's account default table under
// the expected version, then answers with the table's fragment.
void saveDefaultExempt(server& s, httpd::Response& w, httpd::Request& r, const std::vector<std::string>& lines,
                       std::string_view version) {
  auto list = validateExemptList(lines);
  if (!list) return failBadRequest(w, list.error().Text());
  const std::string own = accountIDFrom(r);
  // The table belongs to the caller's own account, whatever account the form has selected for
  // viewing. A missing or malformed version counts as 0, the version of a never-saved table.
  auto saved = s.svc().Settings.SetAccountExemptDefaults(r.ctx(), subjectFrom(r), own, *list, versionOf(version));
  if (!saved) {
    // Two tabs that both loaded version 3 show the case: the first save moves the table on, the
    // second still expects 3 and gets 409 instead of overwriting the first.
    if (coordsvc::IsVersionConflict(saved.error())) {
      return failWith(w, "默认表已被改动,请刷新后重试", 409);
    }
    return failInternal(w, "save failed");
  }
  renderDefaultPartial(s, w, r, own);
}

}  // namespace

// Checks come before the write: the right to the device, its existence, then the guard, whose
// empty text means the change is allowed. The readback is queued after the mark is stored.
void postExitCandidate(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = formValue(r, "id");
  if (id.empty()) return failBadRequest(w, "missing id");
  // Any other value, a missing field included, clears the mark.
  const bool enabled = formValue(r, "enabled") == "true";
  if (!s.authorizeDevice(w, r, "device.exit_node", id)) return;
  auto dev = s.svc().Query.ExitDevice(r.ctx(), subjectFrom(r), id);
  if (!dev) return failNotFound(w, kDeviceNotFound);
  if (auto refusal = exitCandidateGuard(s, r.ctx(), *dev, enabled); !refusal.empty()) return failBadRequest(w, refusal);
  if (!s.svc().Devices.SetExitCandidate(r.ctx(), subjectFrom(r), id, enabled)) return failInternal(w, "update failed");
  enqueueStateReadback(s, r, *dev);
  auto d = buildExitNodesData(s, r, {}, accountIDFrom(r), formValue(r, "account"), {.Supply = true});
  if (!d) return failInternal(w, "load failed");
  // The answer does not wait for the device's report, so the fragment is told whether readbacks
  // are still outstanding. This needs the supply rows built just above.
  d->SupplyConverging = supplyConverging(s, r, d->Supply);
  w.Header().Set("HX-Trigger", "candidateChanged");
  render(r, w, 200, s.tmplV2, "exit_supply", *d);
}

// Sets or clears a device's exit. An empty exitNode clears it and skips the checks on consumer and
// exit, so a device that may not choose an exit, such as a Windows one or a candidate, can still
// drop the one it has.
void postExitUse(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = formValue(r, "id");
  if (id.empty()) return failBadRequest(w, "missing id");
  auto consumerAccount = s.authorizeDevice(w, r, "device.exit_node", id);
  if (!consumerAccount) return;
  const rbac::Subject who = subjectFrom(r);
  auto consumer = s.svc().Query.ExitDevice(r.ctx(), who, id);
  if (!consumer) return failNotFound(w, kDeviceNotFound);
  const std::string exitID = formValue(r, "exitNode");

  if (!exitID.empty()) {
    // Without a configured server address the comparisons are skipped; otherwise an empty setting
    // would match a device whose own address is empty.
    const bool knowsServer = !s.deps.ServerVIP.empty();
    if (consumer->OS == kWindows) return failBadRequest(w, "Windows 暂不支持作为出口消费方");
    if (knowsServer && consumer->VirtualIP == s.deps.ServerVIP) return failBadRequest(w, "出口消费方不能是 coord/relay 主机");
    if (exitID == id) return failBadRequest(w, "设备不能把自己当出口");
    // Together with the demand below that the exit be a candidate, this refuses chains: if A exits
    // through B, B is a candidate and cannot pick C here.
    if (consumer->IsExitNodeCandidate) {
      return failBadRequest(w, "该设备是出口候选,不能同时消费出口(请先取消其出口候选)");
    }
    auto exit = s.svc().Query.ExitDevice(r.ctx(), who, exitID);
    if (!exit) return failBadRequest(w, kExitNotFound);
    // An exit of another account needs a share granted to the consumer's account, which need not
    // be the caller's. A failed read of the grants ends in 500, not in access.
    if (exit->AccountID != *consumerAccount) {
      auto grants = s.svc().Query.ShareGrantsForGrantee(r.ctx(), who, *consumerAccount);
      if (!grants) return failInternal(w, "authz check failed");
      const auto caps = sharecaps::EffectiveShareCaps(*grants, exitID, exit->AccountID, *consumerAccount);
      if (!caps.Has(sharecaps::CapExitNode) || s.svc().Query.DeviceSuspended(r.ctx(), who, exitID)) {
        return failBadRequest(w, kExitNotFound);
      }
    }
    // Asked after the share check, so a caller without access to the exit does not learn whether
    // it is a candidate.
    if (!exit->IsExitNodeCandidate) return failBadRequest(w, "device is not an exit candidate");
    if (knowsServer && exit->VirtualIP == s.deps.ServerVIP) return failBadRequest(w, "coord/relay 主机不得作为出口目标");
  }

  base::json::Writer j;
  // A consumer at v1.72.9 gets {"exitNode":"x"}, one at v1.73.0 also gets seedExempt and
  // lanAccess. Clearing uses the short form for both, as there is nothing to seed.
  if (exitID.empty() || !coordsvc::VersionAtLeast(consumer->Version, kSeedVersion)) {
    j.Object([&] { j.Key("exitNode").String(exitID); });
  } else {
    const std::string lan = formValue(r, "lanAccess");
    const bool lanAccess = lan == "on" || lan == "true";
    std::vector<std::string> seed;
    // With LAN access on, the seed is the default table of the consumer's account, plus the
    // coordinator entries if it was never saved; with it off, the fixed local ranges.
    if (lanAccess) {
      auto defaults = s.svc().Query.AccountExemptDefaults(r.ctx(), who, *consumerAccount);
      if (!defaults) return failInternal(w, "load defaults failed");
      seed = defaultExemptWithCoord(s, r, std::move(defaults->Entries), defaults->Version);
    } else {
      seed = store::LANLocalRanges();
    }
    j.Object([&] {
      j.Key("exitNode").String(exitID);
      j.Key("seedExempt").List(seed, [&](const std::string& e) { j.String(e); });
      j.Key("lanAccess").Bool(lanAccess);
    });
  }
  // The version floor is the general remote-control one, not kSeedVersion, because the payload has
  // already been fitted to older consumers. An offline device is not queued for.
  const auto outcomes =
      enqueueControlForDevices(s, r, "set_exit_node", j.Take(), true, {id}, kRemoteControlFloor, "");
  writeControlTrigger(w, "exitChanged", outcomes);
  w.WriteHeader(204);
}

void postReapplyExit(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = formValue(r, "id");
  if (!s.authorizeDevice(w, r, "device.exit_node", id)) return;
  // The payload is empty because the command names no exit and no list. It shares the exempt
  // commands' version floor and page event.
  const auto outcomes = enqueueControlForDevices(s, r, "reapply_exit_node", "", true, {id}, kExemptVersion, "");
  writeControlTrigger(w, "exemptChanged", outcomes);
  w.WriteHeader(204);
}

void postExemptReplace(server& s, httpd::Request& r, httpd::Response& w) {
  // The form is parsed before the authorization because the device ID is in the body; nothing is
  // queued until the right to that device is confirmed.
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  const std::string id = f.Value("id");
  if (!s.authorizeDevice(w, r, "device.exit_node", id)) return;
  queueExemptList(s, w, r, id, parseExemptLines(f.Value("ips_text")), f.Value("offlineEdit") == "on");
}

void postExemptImport(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Multipart* form = uploadOf(r);
  if (!form) return failBadRequest(w, kBadUpload);
  const std::string id = form->Values.Value("id");
  if (!s.authorizeDevice(w, r, "device.exit_node", id)) return;
  auto lines = importedLines(w, *form);
  if (!lines) return;
  queueExemptList(s, w, r, id, *lines, form->Values.Value("offlineEdit") == "on");
}

// Exports the list the device last reported in a state readback, not the desired one, so an edit
// still in the queue does not show up here.
void getExemptExport(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string id = r.Query("id");
  auto account = s.authorizeDevice(w, r, "device.exit_node", id);
  if (!account) return;
  std::vector<std::string> entries;
  auto [readback, found] = s.svc().Query.ExemptExportReadback(r.ctx(), subjectFrom(r), *account, id);
  protocol::ControlState st;
  // No readback, empty or undecodable output, or a report without an exempt list all leave the
  // entries empty, and the download is then an empty file rather than an error. The list is
  // dereferenced last, after these tests.
  if (found && !readback.Output.empty() && base::json::Decode(readback.Output, &st) && st.ExemptIPs) {
    entries = std::move(*st.ExemptIPs);
  }
  writeDownload(w, "device-exempt.txt", entries);
}

void postDefaultExempt(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  // The version is the one the page was showing when the edit began; it must come back with the
  // text for the conflict check to work.
  saveDefaultExempt(s, w, r, parseExemptLines(f.Value("ips_text")), f.Value("version"));
}

void postDefaultExemptImport(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Multipart* form = uploadOf(r);
  if (!form) return failBadRequest(w, kBadUpload);
  auto lines = importedLines(w, *form);
  if (!lines) return;
  saveDefaultExempt(s, w, r, *lines, form->Values.Value("version"));
}

void getDefaultExemptExport(server& s, httpd::Request& r, httpd::Response& w) {
  auto defaults = s.svc().Query.AccountExemptDefaults(r.ctx(), subjectFrom(r), accountIDFrom(r));
  if (!defaults) return failInternal(w, "load failed");
  // Coordinator entries are merged as in the fragment, so the file of a never-saved table matches
  // what the page shows.
  writeDownload(w, "default-exempt.txt", defaultExemptWithCoord(s, r, std::move(defaults->Entries), defaults->Version));
}

}  // namespace webui
