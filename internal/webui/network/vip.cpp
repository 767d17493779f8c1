// Moving a device to another virtual IP, and the reclaim page: revoked
// devices that still hold their address (reclaimed for good, or restored),
// addresses of the reclaimable pool that no device holds any more, and a
// preview of the allocator's next addresses. Every write of the page
// answers with the whole page again.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/allocator.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/vip.h"

namespace webui {

namespace {

// The most addresses buildReclaimData asks the allocator for; the preview is numbered from 1, so a
// full list runs from 1 to 10.
constexpr int kNextVIPs = 10;
// Sent with a 409 when ReclaimOrphanVIP reports no error but also nothing reclaimed, for example
// on a second press for the same address.
constexpr std::string_view kNotInPool =
    "该 IP 已不在待回收列表中 —— 可能已被回收并重新分配给新设备。请刷新页面。";

// Turns a service result into the optional error that logSideEffects and AuditAdminAction work
// with; nullopt means success.
std::optional<base::Error> errorOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A move that failed for another reason than its input.
constexpr std::string_view kChangeVIPFailed = "更新失败,请重试";

// The dialog's text for a failed move.
std::string changeVIPMessage(const base::Error& err) {
  // The error code picks the text. The two codes that complain about an address also carry the
  // reason, so the dialog can say what was wrong with the input.
  const coordsvc::ErrCode code = coordsvc::CodeOf(err);
  // Prefers the wrapped cause to the outer error's text, and falls back to the latter when there
  // is no coordination error or it has no cause.
  auto causeText = [&] {
    const coordsvc::Error* se = coordsvc::AsError(err);
    return se && se->Cause ? se->Cause->Text() : err.Text();
  };
  if (code == "bad_request") return "新 IP 与当前相同";
  if (code == "bad_params") return "IP 非法:" + causeText();
  if (code == "ipv6_derive") return "IPv6 推导失败:" + causeText();
  if (code == "duplicate") return "该 IP 已被占用";
  // postChangeVIP compares the message with this exact text to tell a failed write from a refusal.
  // A refusal code without its own branch above would therefore be answered as a failed write.
  return std::string(kChangeVIPFailed);
}

// The device of the path value "deviceId", revoked or not; on failure the
// page's 404 is written.
std::optional<protocol::Device> reclaimTarget(server& s, httpd::Request& r, httpd::Response& w) {
  auto dev = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), r.PathValue("deviceId"));
  if (!dev) {
    // The caller gets the same 404 for a missing device and for a failed read, so the log line is
    // what tells the two apart.
    if (!coordsvc::IsNotFound(dev.error())) base::Logf("webui: reclaim target: {}", dev.error().Text());
    failNotFound(w, kDeviceNotFound);
    return std::nullopt;
  }
  return std::move(*dev);
}

// Reads the store again with a fresh time, so a write handler that ends here answers with the
// state after its own change.
void renderReclaim(server& s, httpd::Request& r, httpd::Response& w) {
  auto d = buildReclaimData(s, r, s.svc().now());
  if (!d) return failInternalErr(w, d.error().label, d.error().err);
  render(r, w, 200, s.tmplV2, "vip_reclaim", *d);
}

}  // namespace

void vipEditErr(httpd::Response& w, std::string_view message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The status stays 200 because htmx by default does not swap the body of an error status into
  // the page.
  w.WriteHeader(200);
  std::string body = "<p class=\"err\">";
  // The message can quote what the user typed, so it is escaped: a quotation mark comes out as
  // &#34;.
  html::EscapeTo(body, message);
  body += "</p>";
  (void)w.Write(body);
}

void postChangeVIP(server& s, httpd::Request& r, httpd::Response& w) {
  if (!s.deps.VIP || s.deps.OverlayCIDR.empty()) return vipEditErr(w, "改 IP 功能不可用");
  const std::string id = r.PathValue("deviceId");
  const std::string vip = formValue(r, "vip");
  // Loaded before the move for two reasons: its account decides the grant, and its VirtualIP is
  // the old address in the audit line.
  auto dev = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), id);
  if (!dev) {
    if (!coordsvc::IsNotFound(dev.error())) base::Logf("webui: change vip: load {}: {}", base::Quote(id), dev.error().Text());
    return vipEditErr(w, "设备不存在");
  }
  // A refused device reads as a missing one.
  if (!authorize(r, "device.vip", dev->AccountID)) return vipEditErr(w, "设备不存在");
  const std::string actor = s.auditActor(r);
  auto err = logSideEffects("change vip " + id,
                            errorOf(s.svc().Devices.ChangeVIP(r.ctx(), subjectFrom(r), id, vip)));
  // Written for failures too, and before the answer is chosen. The line has the form id:old->new,
  // with the address as it was submitted.
  coordsvc::AuditAdminAction(actor, "change-vip", id + ":" + dev->VirtualIP + "->" + vip, err);
  if (err) {
    const std::string message = changeVIPMessage(*err);
    // Refused input stays in the dialog; a write that failed says so.
    if (message != kChangeVIPFailed) return vipEditErr(w, message);
    return writeFailed(w, "change vip " + id, *err, message);
  }
  // A 204 has no body to swap in; the page learns of the move from this event.
  setHXTrigger(w, {"vipChanged"});
  w.WriteHeader(204);
}

// True means the 404 is already written, so the caller must return without touching the response
// again.
bool vipTargetDenied(httpd::Response& w, const httpd::Request& r, std::string_view act, const protocol::Device& d) {
  if (authorize(r, act, d.AccountID)) return false;
  failNotFound(w, kDeviceNotFound);
  return true;
}

// Cuts to whole hours, then to whole days: 29 days and 23 hours are 719 hours, and 719 / 24 gives
// 29.
std::int64_t wholeDays(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
}

std::expected<templates::reclaimData, reclaimLoadError> buildReclaimData(server& s, httpd::Request& r,
                                                                        base::Time now) {
  auto frame = s.baseData(r, "reclaim");
  if (!frame) return std::unexpected(reclaimLoadError{"reclaim base", frame.error()});
  templates::reclaimData d;
  // Fills the base part of the page data from the frame; the fields set below belong to the
  // reclaim page itself.
  static_cast<webui::baseData&>(d) = std::move(*frame);
  const base::Context& ctx = r.ctx();
  auto revoked = s.deps.Store->ListRevokedDevices(ctx);
  if (!revoked) return std::unexpected(reclaimLoadError{"reclaim list revoked devices", revoked.error()});
  const base::Duration retention = s.vipRetention();

  // One read per account, however many of its devices are listed.
  std::map<std::string, std::string, std::less<>> emails;
  auto emailOf = [&](const std::string& accountID) -> const std::string& {
    auto it = emails.find(accountID);
    if (it != emails.end()) return it->second;
    std::string email;
    // A failed read or a missing account leaves the email empty, and that empty value is cached as
    // well, so the lookup is not repeated for the account's other devices.
    if (auto a = s.deps.Store->GetAccountByID(ctx, accountID); a && *a) email = (*a)->Email;
    return emails.emplace(accountID, std::move(email)).first->second;
  };
  d.Rows.reserve(revoked->size());
  for (store::RevokedDevice& rd : *revoked) {
    // Reclaimable compares the exact age, not the rounded days, and an age equal to the retention
    // counts as reached. With 30 days of retention, a device revoked 29 days and 23 hours ago is
    // still held.
    const base::Duration age = now.Sub(rd.RevokedAt);
    d.Rows.push_back({.ID = std::move(rd.Device.ID), .Hostname = std::move(rd.Device.Hostname),
                      .Note = std::move(rd.Device.Note), .VIP = std::move(rd.Device.VirtualIP),
                      .Email = emailOf(rd.Device.AccountID), .AccountID = rd.Device.AccountID,
                      .RevokedAt = rd.RevokedAt, .AgeDays = wholeDays(age), .Reclaimable = age >= retention});
  }
  std::map<std::string, std::size_t, std::less<>> held;
  for (const auto& row : d.Rows) ++held[row.AccountID];
  for (auto& [account, n] : held) d.Accounts.push_back({.AccountID = account, .Email = emailOf(account), .Held = n});
  // The map yields accounts in ID order and the sort is stable, so accounts holding the same
  // number of devices stay in ID order.
  std::stable_sort(d.Accounts.begin(), d.Accounts.end(),
                   [](const auto& a, const auto& b) { return a.Held > b.Held; });

  // A failed read of the pool costs the page just this list: it is logged and the rest is still
  // shown.
  if (auto pool = s.deps.Store->ListReclaimableVIPsFull(ctx)) {
    d.Orphans.reserve(pool->size());
    for (store::ReclaimableVIP& p : *pool) {
      std::string v6 = std::move(p.VirtualIPv6);
      // A stored IPv6 address wins. Without one it is derived from the prefix and the IPv4
      // address, and stays blank when there is no prefix or the derivation fails.
      if (v6.empty() && !s.deps.IPv6Prefix.empty()) {
        if (auto derived = iputil::DeriveIPv6(s.deps.IPv6Prefix, p.VirtualIP)) v6 = std::move(*derived);
      }
      // An unset time would give an absurdly large age, so it counts as 0 days.
      const std::int64_t age = p.FreedAt.IsZero() ? 0 : wholeDays(now.Sub(p.FreedAt));
      d.Orphans.push_back({.VIP = std::move(p.VirtualIP), .V6 = std::move(v6), .Hostname = std::move(p.Hostname),
                           .Source = std::move(p.Source), .FreedAt = p.FreedAt, .AgeDays = age});
    }
  } else {
    base::Logf("webui: reclaim list pool: {}", pool.error().Text());
  }

  if (s.deps.VIP) {
    int pos = 0;
    for (std::string& v : s.deps.VIP->PeekFree(kNextVIPs)) d.NextVIPs.push_back({.Pos = ++pos, .VIP = std::move(v)});
  }
  d.RetentionDays = wholeDays(retention);
  return d;
}

void getVIPReclaim(server& s, httpd::Request& r, httpd::Response& w) { renderReclaim(s, r, w); }

void postVIPReclaim(server& s, httpd::Request& r, httpd::Response& w) {
  if (!s.deps.VIP) return failUnavailable(w, "vip allocator unavailable");
  auto dev = reclaimTarget(s, r, w);
  // The order matters: without a device the 404 is already written and there is nothing to
  // dereference for the grant check.
  if (!dev || vipTargetDenied(w, r, "device.delete", *dev)) return;
  // Nothing but the exact value "true" skips the retention; "yes" or a missing field does not.
  const bool early = formValue(r, "early") == "true";
  const std::string actor = s.auditActor(r);
  auto err = logSideEffects("reclaim vip " + dev->ID,
                            errorOf(s.svc().Devices.ReclaimVIP(r.ctx(), subjectFrom(r), dev->ID, early,
                                                               dbActor(r, actor))));
  coordsvc::AuditAdminAction(actor, "reclaim", dev->ID, err);
  if (!err) return renderReclaim(s, r, w);
  const coordsvc::ErrCode code = coordsvc::CodeOf(*err);
  if (code == "bad_state") return failBadRequest(w, "device is not deleted");
  if (code == "bad_request") return failBadRequest(w, "device not yet past retention; use early reclaim");
  // This failure is recognised by its text, so rewording that error in the service would change
  // the answer to "reclaim failed".
  if (err->Text().find("list revoked devices") != std::string::npos) return failInternal(w, "load failed");
  failInternal(w, "reclaim failed");
}

void postVIPRestore(server& s, httpd::Request& r, httpd::Response& w) {
  auto dev = reclaimTarget(s, r, w);
  if (!dev || vipTargetDenied(w, r, "device.delete", *dev)) return;
  const std::string actor = s.auditActor(r);
  auto err = logSideEffects("restore " + dev->ID,
                            errorOf(s.svc().Devices.Restore(r.ctx(), subjectFrom(r), dev->ID)));
  coordsvc::AuditAdminAction(actor, "restore", dev->ID, err);
  if (err) return failInternal(w, "restore failed");
  renderReclaim(s, r, w);
}

void postReclaimOrphan(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string vip = formValue(r, "vip");
  if (vip.empty()) return failBadRequest(w, "missing vip");
  const std::string actor = s.auditActor(r);
  auto res = s.svc().Devices.ReclaimOrphanVIP(r.ctx(), subjectFrom(r), vip);
  auto err = logSideEffects("reclaim orphan vip " + vip, std::move(res.Err));
  std::optional<base::Error> recorded = err;
  // The copy lets the audit line record "not in pool" while err stays empty, which leads to the
  // 409 below and not to a 500.
  if (!recorded && !res.Reclaimed) recorded = base::Error("not in pool");
  coordsvc::AuditAdminAction(actor, "reclaim-orphan", vip, recorded);
  if (err) return failInternal(w, "reclaim failed");
  if (!res.Reclaimed) return failWith(w, kNotInPool, 409);
  renderReclaim(s, r, w);
}

void postReclaimAccount(server& s, httpd::Request& r, httpd::Response& w) {
  if (!s.deps.VIP) return failUnavailable(w, "vip allocator unavailable");
  const std::string account = formValue(r, "account");
  if (account.empty()) return failBadRequest(w, "missing account");
  // The same grant as each device's own reclaim; a refused account reads
  // as one without devices.
  if (!authorize(r, "device.delete", account)) return failNotFound(w, kDeviceNotFound);
  auto held = s.deps.Store->ListRevokedDevicesByAccount(r.ctx(), account);
  if (!held) {
    base::Logf("webui: reclaim account {}: {}", base::Quote(account), held.error().Text());
    return failInternal(w, "load failed");
  }
  const std::string actor = s.auditActor(r);
  // One failure does not stop the loop. Devices reclaimed before or after it stay reclaimed, even
  // though the request then ends in a 500.
  bool failed = false;
  for (const store::RevokedDevice& rd : *held) {
    const std::string& id = rd.Device.ID;
    auto err = logSideEffects("reclaim vip " + id,
                              errorOf(s.svc().Devices.ReclaimVIP(r.ctx(), subjectFrom(r), id, true,
                                                                 dbActor(r, actor))));
    coordsvc::AuditAdminAction(actor, "reclaim", id, err);
    failed = failed || err.has_value();
  }
  if (failed) return failInternal(w, "reclaim failed");
  renderReclaim(s, r, w);
}

void postBulkReclaimOrphans(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string actor = s.auditActor(r);
  auto res = s.svc().Devices.ReclaimOrphanVIPs(r.ctx(), subjectFrom(r));
  auto err = logSideEffects("reclaim orphan vips", std::move(res.Err));
  // Audited before the error is looked at, because the result can name reclaimed addresses and
  // carry an error at once. The failure gets its own line with "*" in place of an address.
  for (const std::string& vip : res.Reclaimed) {
    coordsvc::AuditAdminAction(actor, "reclaim-orphan", vip, std::optional<base::Error>());
  }
  if (err) {
    coordsvc::AuditAdminAction(actor, "reclaim-orphan", "*", err);
    return failInternal(w, "load failed");
  }
  renderReclaim(s, r, w);
}

}  // namespace webui
