// The gateway services page's data and its five writes: register, edit,
// switch, delete and re-member a published service. Each write loads and
// authorizes its target, validates the form, calls the gateway service,
// logs one line and answers with a fresh copy of the page's swap area.
#include "internal/webui/shares/gateway.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/query/query_gateway.h"
#include "internal/coordsvc/services.h"
#include "internal/gateway/routes.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// The applier's status file as written (a record of this file, so that
// its readers are found by argument-dependent lookup).
struct rejectedRecord {
  std::string Subdomain;
  std::string Reason;
};
struct applyStatusRecord {
  std::int64_t Seq = 0;
  std::string TS;
  std::string Result;
  std::vector<rejectedRecord> Rejected;
};

// Reads one entry of the Rejected list. The first field that fails ends the decode, and with it
// the whole status record.
base::Result<void> readJSON(const base::json::Obj& o, rejectedRecord* r) {
  TRY(base::json::Get(o, "Subdomain", &r->Subdomain));
  return base::json::Get(o, "Reason", &r->Reason);
}

base::Result<void> readJSON(const base::json::Obj& o, applyStatusRecord* r) {
  TRY(base::json::Get(o, "Seq", &r->Seq));
  TRY(base::json::Get(o, "TS", &r->TS));
  TRY(base::json::Get(o, "Result", &r->Result));
  return base::json::Get(o, "Rejected", &r->Rejected);
}

// "YYYY-MM-DD hh:mm:ss" in the server's local zone.
std::string localWhen(base::Time t) {
  // tm counts years from 1900 and months from 0, so March 2024 is held as 124 and 2. localtime_r
  // fills the caller's own tm, where localtime would share one between threads.
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The share label of a device shared in from another account.
std::string sharedFromLabel(const coordsvc::GatewayDeviceOption& d) {
  // An empty label marks a device of the account itself. An id shorter than 8 bytes is used whole,
  // as substr stops at the end.
  if (d.SharedFromAccountID.empty()) return "";
  if (d.SharedFromResolved) return d.SharedFromEmail;
  return "账号 " + d.SharedFromAccountID.substr(0, 8);
}

// One text for a service that is missing and for one the viewer may not manage, so that the manage
// loader's answer does not tell which it was.
constexpr std::string_view kServiceNotFound = "service not found";

}  // namespace

// Each failure gives none and no error, so a missing or broken status file costs the page its
// status and not its rendering.
std::optional<templates::gatewayApplyStatusView> readGatewayApplyStatus(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  applyStatusRecord rec;
  if (!base::json::Decode(*text, &rec)) return std::nullopt;
  auto ts = base::Time::ParseRFC3339(rec.TS);
  if (!ts) return std::nullopt;
  // Only the exact result "ok" counts as success; another text is kept in Result for the page to
  // show.
  templates::gatewayApplyStatusView v{.OK = rec.Result == "ok", .Result = rec.Result, .When = localWhen(*ts)};
  for (rejectedRecord& x : rec.Rejected) v.Rejected.push_back({std::move(x.Subdomain), std::move(x.Reason)});
  return v;
}

// Turns one account's query result into its card. The fields that depend on the viewer, such as
// Expanded, CanCreate and CanEditMembers, are not set here; gatewayData fills them in afterwards.
templates::gatewayAccountGroup toGatewayAccountGroup(const html::Secret& csrf, const std::string& rootDomain,
                                                     const std::map<std::string, bool>& live, bool liveKnown,
                                                     const coordsvc::GatewayGroupView& g) {
  // Built once and shared: the card and its rows hold the same list through the pointer, so it is
  // sorted before it is handed out.
  auto devices = std::make_shared<std::vector<templates::gatewayDeviceOpt>>();
  for (const coordsvc::GatewayDeviceOption& d : g.Devices) {
    devices->push_back({.ID = d.ID, .Name = devname(d.Hostname, d.Note), .VIP = d.VIP, .SharedFromEmail = sharedFromLabel(d)});
  }
  // Stable, so devices that compare equal by VIP keep the order of the query.
  std::stable_sort(devices->begin(), devices->end(),
                   [](const templates::gatewayDeviceOpt& a, const templates::gatewayDeviceOpt& b) { return vipLess(a.VIP, b.VIP); });
  templates::gatewayAccountGroup out{.Email = g.Email, .AccountID = g.AccountID, .Devices = devices, .CSRF = csrf};
  for (const coordsvc::GatewayServiceRowView& s : g.Services) {
    // A service whose device is gone keeps its row, with a placeholder name and no VIP. Live looks
    // only for the id's presence in the map; when the live set is unknown the rows count as live,
    // so that a failed query does not make every service look down.
    templates::gatewayServiceRow row{
        .ID = s.ID,
        .Subdomain = s.Subdomain,
        .Host = s.Subdomain + "." + rootDomain,
        .DeviceID = s.DeviceID,
        .DeviceName = s.DeviceResolved ? devname(s.DeviceHostname, s.DeviceNote) : "(设备已删除)",
        .DeviceVIP = s.DeviceResolved ? s.DeviceVIP : "",
        .Port = s.Port,
        .Scheme = s.Scheme,
        .AuthMode = s.AuthMode,
        .IsPassthrough = s.AuthMode == "passthrough",
        .Enabled = s.Enabled,
        .Live = !liveKnown || live.contains(s.ID),
        .ShareCapMissing = s.ShareCapMissing,
        .ShareGone = s.ShareGone,
        .CSRF = csrf,
        .Devices = devices};
    // Members lists the references as the query gave them, ticked or not; Checked carries the
    // difference.
    for (const coordsvc::GatewayMemberRef& m : s.Members) {
      row.Members.push_back({.AccountID = m.AccountID, .Email = m.Email, .Checked = m.Checked});
    }
    out.Services.push_back(std::move(row));
  }
  return out;
}

// Needs v.Groups complete, since a service not yet added would lose its rejection. If "wiki" and
// "crm" were rejected and the page shows only "wiki", then "crm" is removed, which keeps other
// accounts' subdomains from the viewer. An owner's list is left whole.
void scopeRejectedToVisible(templates::gatewayView& v) {
  if (v.IsOwner || !v.LastApply || v.LastApply->Rejected.empty()) return;
  // The views point into v.Groups, which must not change while the set is in use.
  std::set<std::string_view> shown;
  for (const auto& g : v.Groups) {
    for (const auto& s : g.Services) shown.insert(s.Subdomain);
  }
  std::erase_if(v.LastApply->Rejected, [&](const templates::gatewayRejected& r) { return !shown.contains(r.Subdomain); });
}

namespace {

// The page's view.
base::Result<templates::gatewayView> gatewayData(server& s, httpd::Request& r) {
  const base::Context& ctx = r.ctx();
  TRY_ASSIGN(frame, s.baseData(r, "gateway"));
  const rbac::Subject who = subjectFrom(r);
  templates::gatewayView v{.Frame = std::move(frame), .IsOwner = who.IsOwner, .RootDomain = s.deps.RootDomain,
                           .LastApply = readGatewayApplyStatus(s.deps.GwStatusPath)};
  // A failure here, or in the frame or a group, fails the whole page; the live ids below are the
  // one query it can do without.
  TRY_ASSIGN(roster, s.svc().Query.GatewayRoster(ctx, who));
  std::map<std::string, bool> live;
  if (auto ids = s.svc().Query.GatewayLiveIDs(ctx, who)) {
    live = std::move(*ids);
  } else {
    base::Logf("webui: gateway page ListResolvedGatewayServices failed (下发状态一列按生效渲染): {}", ids.error().Text());
    // The page goes on: the empty map must not be read as "nothing is live", and this flag is what
    // makes the rows count as live.
    v.LiveUnknown = true;
  }
  const std::string self = accountIDFrom(r);
  for (const protocol::Account& a : roster.Accounts) {
    // The roster holds accounts beyond the viewer's reach; one that the viewer may not manage is
    // left out and gets no card.
    if (!authorize(r, "gateway.manage", a.ID)) continue;
    TRY_ASSIGN(group, s.svc().Query.GatewayGroup(ctx, who, a, roster));
    templates::gatewayAccountGroup g = toGatewayAccountGroup(v.Frame.CSRF, v.RootDomain, live, !v.LiveUnknown, group);
    // Only the viewer's own card starts open.
    g.Expanded = a.ID == self;
    g.CanCreate = true;
    g.RootDomain = v.RootDomain;
    g.IsOwner = v.IsOwner;
    for (templates::gatewayServiceRow& row : g.Services) {
      row.IsOwner = v.IsOwner;
      row.RootDomain = v.RootDomain;
      // The same rule as in loadOwnedGatewayService: a right to manage another account's services
      // does not extend to their members. Change both together, or the page offers an edit that is
      // refused.
      row.CanEditMembers = v.IsOwner || a.ID == self;
    }
    v.Groups.push_back(std::move(g));
  }
  // CanEditMembers is the same for all rows of a group, so the first row speaks for it; a group
  // without services has nothing to edit.
  const bool editsMembers = std::any_of(v.Groups.begin(), v.Groups.end(), [](const templates::gatewayAccountGroup& g) {
    return !g.Services.empty() && g.Services.front().CanEditMembers;
  });
  if (editsMembers) {
    // The choices are the full roster, not just the accounts with a card, so the list is built
    // only when some row can use it.
    for (const protocol::Account& a : roster.Accounts) v.MemberChoices.push_back({.AccountID = a.ID, .Email = a.Email});
  }
  // Comes after the loop, because it compares against the finished groups.
  scopeRejectedToVisible(v);
  return v;
}

// The validated form of a create or edit; on a refusal it writes the
// answer and gives none.
std::optional<gatewayForm> parseValidatedGatewayForm(server& s, httpd::Response& w, httpd::Request& r,
                                                     std::string_view targetAccountID, bool callerIsOwner) {
  // Once this gives none, the response is written and the caller must return without answering
  // again. targetAccountID is the account the service will belong to, and the device checks are
  // made against it. The cheap checks of the form come before the first store query.
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failBadRequest(w, "bad form");
    return std::nullopt;
  }
  const base::Values& body = (*form)->Values.Body;
  gatewayForm f;
  f.Subdomain = std::string(base::TrimSpace(body.Get("subdomain")));
  if (auto ok = gateway::ValidateLabel(f.Subdomain); !ok) {
    failBadRequest(w, "子域名不合法: " + ok.error().Text());
    return std::nullopt;
  }
  const std::string port(base::TrimSpace(body.Get("port")));
  // Any integer here; the target's own check names the range.
  const auto portNumber = formInt(port);
  if (!portNumber) {
    failBadRequest(w, "端口必须是 1-65535 的数字");
    return std::nullopt;
  }
  f.Port = *portNumber;
  f.Scheme = body.Get("scheme");
  if (f.Scheme != "http" && f.Scheme != "https_insecure") {
    failBadRequest(w, "scheme 必须是 http 或 https_insecure");
    return std::nullopt;
  }
  f.DeviceID = body.Get("device_id");
  if (f.DeviceID.empty()) {
    failBadRequest(w, "device_id required");
    return std::nullopt;
  }
  auto dev = s.deps.Store->GetDevice(r.ctx(), f.DeviceID);
  if (!dev) {
    // The id comes from the form, so an unknown device is a bad request; another store error is
    // the server's own failure.
    if (base::Is(dev.error(), store::ErrNotFound)) {
      failBadRequest(w, "设备不存在");
    } else {
      failInternal(w, "读取设备失败");
    }
    return std::nullopt;
  }
  // The record of a device that has moved to another account can still be found by its id, so it
  // is refused explicitly.
  if (dev->DetachedAt) {
    failBadRequest(w, "该设备已切换到其它账号,不能作为对外服务的目标");
    return std::nullopt;
  }
  const bool crossAccount = dev->AccountID != targetAccountID;
  if (crossAccount) {
    // A device of another account needs a grant from that account to the target account, for this
    // very device. The grant is read at each create and edit, so an edit that keeps a shared
    // device is refused once the grant is gone.
    auto caps = s.deps.Store->ListEffectiveShareCapsForDevice(r.ctx(), dev->ID, dev->AccountID, targetAccountID);
    if (!caps) {
      failInternal(w, "读取共享授权失败");
      return std::nullopt;
    }
    if (std::find(caps->begin(), caps->end(), "share.gateway_publish") == caps->end()) {
      failForbidden(w, "所选设备不属于目标账号,且未获得对方的「对外服务发布」授权");
      return std::nullopt;
    }
  }
  // Checks the address stored for the device and not one from the form, which is why it has to
  // wait for the device lookup. This is also where a port such as 70000, which parsed as an
  // integer, is tested.
  if (auto ok = gateway::ValidateTarget(s.deps.ServerVIP, dev->VirtualIP, f.Port, f.Scheme); !ok) {
    failBadRequest(w, "目标不合法: " + ok.error().Text());
    return std::nullopt;
  }
  f.AuthMode = body.Get("auth_mode");
  // Needs no further right. The rest is about passthrough, which serves without a sign-in.
  if (f.AuthMode == "members") return f;
  if (f.AuthMode != "passthrough") {
    // The order fixes which refusal is given. An owner who picks a shared device gets the 403 even
    // with the confirmation set, since no role lifts that rule. The missing confirmation comes
    // last and is a 400, because sending the form again with "yes" cures it.
    failBadRequest(w, "auth_mode 必须是 members 或 passthrough");
  } else if (crossAccount) {
    failForbidden(w, "共享设备上只能登记 members(需登录)模式的服务");
  } else if (!callerIsOwner) {
    failForbidden(w, "只有 owner 可登记或修改 passthrough(无鉴权)服务");
  } else if (body.Get("confirm_passthrough") != "yes") {
    failBadRequest(w, "无鉴权(passthrough)服务需要二次确认");
  } else {
    return f;
  }
  return std::nullopt;
}

// The path's service for a switch, edit or delete (404 written when it is
// missing or the viewer may not manage it); the flag: reached only as the
// owner of the target device.
std::optional<std::pair<store::GatewayService, bool>> loadGatewayServiceForManage(server& s, httpd::Response& w,
                                                                                  httpd::Request& r) {
  auto svcRow = s.deps.Store->GetGatewayService(r.ctx(), r.PathValue("id"));
  if (!svcRow) {
    // A store failure is logged here because the answer is the same 404 as for a missing service.
    if (!base::Is(svcRow.error(), store::ErrNotFound)) {
      base::Logf("webui: loadGatewayServiceForManage GetGatewayService failed: {}", svcRow.error().Text());
    }
    failNotFound(w, kServiceNotFound);
    return std::nullopt;
  }
  // The right to manage the service's account is tried first, so the flag stays false for a viewer
  // who has both that right and the device.
  if (authorize(r, "gateway.manage", svcRow->AccountID)) return std::pair{std::move(*svcRow), false};
  const std::string self = accountIDFrom(r);
  // The second way in: a service may run on a device shared in from another account, and that
  // account keeps a say over it. The test for an empty id keeps a viewer without an account from
  // matching a device without one. A failed device lookup ends in the 404 below.
  if (auto dev = s.deps.Store->GetDevice(r.ctx(), svcRow->DeviceID); dev && !self.empty() && dev->AccountID == self) {
    return std::pair{std::move(*svcRow), true};
  }
  failNotFound(w, kServiceNotFound);
  return std::nullopt;
}

// The path's service for a member edit, its refusal written: 404 when it
// is missing, 403 unless the viewer is the owner or of its account.
std::optional<store::GatewayService> loadOwnedGatewayService(server& s, httpd::Response& w, httpd::Request& r) {
  // Stricter than the loader above: neither a right on the service's account nor owning the device
  // is enough. Its answers differ too: a store failure is a 500, and a service of another account
  // a 403.
  auto svcRow = s.deps.Store->GetGatewayService(r.ctx(), r.PathValue("id"));
  if (!svcRow) {
    if (base::Is(svcRow.error(), store::ErrNotFound)) {
      failNotFound(w, kServiceNotFound);
    } else {
      failInternal(w, "load failed");
    }
    return std::nullopt;
  }
  if (!isOwnerCtx(r) && svcRow->AccountID != accountIDFrom(r)) {
    failForbidden(w, "无权操作其它账号的对外服务");
    return std::nullopt;
  }
  return std::move(*svcRow);
}

}  // namespace

// The full page; a failed load is answered with a plain 500, and the cause is not logged here.
void getGateway(server& s, httpd::Request& r, httpd::Response& w) {
  auto v = gatewayData(s, r);
  if (!v) return failInternal(w, "load failed");
  render(r, w, 200, s.tmplV2, "gateway", *v);
}

// Loads everything again instead of patching the old view, so the answer shows the write that came
// before it. A 500 from here after a write does not mean that the write was undone.
void renderGatewayBody(server& s, httpd::Request& r, httpd::Response& w) {
  auto v = gatewayData(s, r);
  if (!v) return failInternal(w, "load failed");
  render(r, w, 200, s.tmplV2, "gateway_body", *v);
}

void postGatewayCreate(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const std::string self = accountIDFrom(r);
  std::string target(base::TrimSpace((*form)->Values.Body.Get("account_id")));
  // No account_id means the viewer's own account, which the route's guard has already covered;
  // another account needs the check below.
  if (target.empty()) target = self;
  if (target != self && !authorize(r, "gateway.manage", target)) return failForbidden(w, "无权跨账号登记对外服务");
  // Comes after the target is settled and authorized, because the grants on a shared device are
  // looked up for that account.
  auto f = parseValidatedGatewayForm(s, w, r, target, isOwnerCtx(r));
  if (!f) return;
  auto created = s.svc().Gateway.Create(r.ctx(), subjectFrom(r),
                                        {.AccountID = target, .Subdomain = f->Subdomain, .DeviceID = f->DeviceID,
                                         .Port = f->Port, .Scheme = f->Scheme, .AuthMode = f->AuthMode});
  if (!created) return svcHTTPError(w, created.error());
  base::Logf("webui: account {} registered gateway service {} subdomain={} device={} auth_mode={} target_account={}", self,
             created->ID, base::Quote(f->Subdomain), base::Quote(f->DeviceID), base::Quote(f->AuthMode),
             base::Quote(target));
  renderGatewayBody(s, r, w);
}

void postGatewayToggle(server& s, httpd::Request& r, httpd::Response& w) {
  auto loaded = loadGatewayServiceForManage(s, w, r);
  if (!loaded) return;
  // The names refer into loaded, which has to live as long as they do.
  const auto& [row, viaDevice] = *loaded;
  // The service gets viaDevice along with the row, so it knows on which ground the viewer was let
  // in. It returns the new state, which the log line reports; row still holds the old one.
  auto enabled = s.svc().Gateway.Toggle(r.ctx(), subjectFrom(r), row, viaDevice);
  if (!enabled) return svcHTTPError(w, enabled.error());
  base::Logf("webui: account {} toggled gateway service {} subdomain={} enabled={}", accountIDFrom(r), row.ID,
             row.Subdomain, *enabled);
  renderGatewayBody(s, r, w);
}

void postGatewayEdit(server& s, httpd::Request& r, httpd::Response& w) {
  auto loaded = loadGatewayServiceForManage(s, w, r);
  if (!loaded) return;
  const auto& [row, viaDevice] = *loaded;
  // The account of the device can switch or delete a service that runs on it, but not rewrite it;
  // it gets the same 404 as a stranger.
  if (viaDevice) return failNotFound(w, kServiceNotFound);
  // The account comes from the stored row and not from the form, so an edit cannot move a service
  // to another account. The form is checked in full as for a create, so an edit of a passthrough
  // service needs the owner and the confirmation again.
  auto f = parseValidatedGatewayForm(s, w, r, row.AccountID, isOwnerCtx(r));
  if (!f) return;
  auto ok = s.svc().Gateway.Edit(r.ctx(), subjectFrom(r), row,
                                 {.AccountID = row.AccountID, .Subdomain = f->Subdomain, .DeviceID = f->DeviceID,
                                  .Port = f->Port, .Scheme = f->Scheme, .AuthMode = f->AuthMode});
  if (!ok) return svcHTTPError(w, ok.error());
  // row was loaded before the edit, so the line shows the old subdomain and then the new one.
  base::Logf("webui: account {} edited gateway service {} subdomain={}->{} device={} port={} scheme={} auth_mode={}",
             accountIDFrom(r), row.ID, row.Subdomain, base::Quote(f->Subdomain), base::Quote(f->DeviceID), f->Port,
             base::Quote(f->Scheme), base::Quote(f->AuthMode));
  renderGatewayBody(s, r, w);
}

void postGatewayDelete(server& s, httpd::Request& r, httpd::Response& w) {
  auto loaded = loadGatewayServiceForManage(s, w, r);
  if (!loaded) return;
  const auto& [row, viaDevice] = *loaded;
  // viaDevice goes along here as in the switch: the account of the device may remove a service
  // from it.
  if (auto ok = s.svc().Gateway.Delete(r.ctx(), subjectFrom(r), row, viaDevice); !ok) return svcHTTPError(w, ok.error());
  // row is a copy loaded before the delete, so it can still name the service.
  base::Logf("webui: account {} deleted gateway service {} subdomain={}", accountIDFrom(r), row.ID, row.Subdomain);
  renderGatewayBody(s, r, w);
}

void postGatewayMembers(server& s, httpd::Request& r, httpd::Response& w) {
  // The service is loaded and the viewer checked before the form is read, so a refusal does not
  // depend on what was posted.
  auto row = loadOwnedGatewayService(s, w, r);
  if (!row) return;
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  // Passed on as posted, without a check here that the ids exist or are distinct; SetMembers has
  // the last word on them.
  const std::vector<std::string>& ids = (*form)->Values.Body.All("member_account_id");
  if (auto ok = s.svc().Gateway.SetMembers(r.ctx(), subjectFrom(r), *row, ids); !ok) return svcHTTPError(w, ok.error());
  base::Logf("webui: account {} updated members for gateway service {} subdomain={}", accountIDFrom(r), row->ID,
             row->Subdomain);
  renderGatewayBody(s, r, w);
}

}  // namespace webui
