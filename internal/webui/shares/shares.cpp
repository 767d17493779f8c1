// The cross-account shares page and its writes: invite, accept, decline,
// leave, revoke, hide, edit the capabilities, and take down a gateway
// service another account published on one's device. Classic forms: a
// success is a 303 back to the page, a refusal the user can correct the
// page again with its banner, anything else plain text.
#include "internal/webui/shares/shares.h"


#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/account/help.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// Renders the shares page and handles the form posts that change a share or remove a published
// service. The plain view and correctable refusals both end in renderSharesErrorStatus, which
// queries the data anew, so a page with a banner shows the state after the refusal. The writes map
// the service's error codes to responses and call backToShares only once no error is left to
// report. Except for dismissal and the removal of a published service, they pass remaining errors
// through logSideEffects first, and its return value decides between failure and success.
constexpr std::string_view kSharesPage = "/ui/shares";

// At most n bytes of s, cut before a UTF-8 continuation byte.
std::string_view cutAtRune(std::string_view s, std::size_t n) {
  // This return also keeps s[n] in range for the loop. For "aé", three bytes long, and n = 2, s[2]
  // is a continuation byte, so n drops to 1 and "a" is returned instead of half a character.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A 303 makes the browser fetch the page with GET, so a later reload does not post the form again.
void backToShares(httpd::Response& w) {
  w.Header().Set("Location", std::string(kSharesPage));
  w.WriteHeader(303);
}

}  // namespace

// An empty OwnerDeviceID stands for the whole account. A device that did not resolve is shown by
// its raw ID, without address or second line. Sub carries the hostname only when the device has a
// note.
shareDeviceText shareDeviceLabel(const coordsvc::ShareRow& row) {
  if (row.OwnerDeviceID.empty()) return {.Label = "整个账户"};
  if (!row.DeviceResolved) return {.Label = row.OwnerDeviceID};
  shareDeviceText t{.Label = devname(row.DeviceHostname, row.DeviceNote), .VIP = row.DeviceVIP};
  if (!row.DeviceNote.empty()) t.Sub = row.DeviceHostname;
  return t;
}

// A status outside the five known ones is shown as it is, so the row still says something.
std::string shareStatusLabel(std::string_view status) {
  if (status == "pending") return "待接受";
  if (status == "accepted") return "已接受";
  if (status == "declined") return "已拒绝";
  if (status == "revoked") return "已撤销";
  if (status == "left") return "已退出";
  return std::string(status);
}

// The row seen from the owner's side, where PeerEmail is the person invited; toShareGranteeView
// reads the same field as the owner. The strings of dev are moved out, so dev must not be read
// after the return value is built.
templates::shareOwnerView toShareOwnerView(const coordsvc::ShareRow& row) {
  shareDeviceText dev = shareDeviceLabel(row);
  // Revoking and editing capabilities are both offered only while the share is pending or
  // accepted.
  const bool live = row.Status == "pending" || row.Status == "accepted";
  return {.ID = row.ID,
          .GranteeEmail = row.PeerEmail,
          .DeviceLabel = std::move(dev.Label),
          .DeviceSub = std::move(dev.Sub),
          .DeviceVIP = std::move(dev.VIP),
          .WholeAccount = row.OwnerDeviceID.empty(),
          .StatusLabel = shareStatusLabel(row.Status),
          .CanRevoke = live,
          .CanDismiss = row.Dismissable,
          .Reinvitable = row.Reinvitable,
          .Caps = shareCapViews(row.Caps),
          .CanEditCaps = live};
}

// Pending offers accept and decline, accepted offers leave, and any other status offers none of
// the three. Dismissal does not follow the status here but the row's own flag.
templates::shareGranteeView toShareGranteeView(const coordsvc::ShareRow& row) {
  shareDeviceText dev = shareDeviceLabel(row);
  return {.ID = row.ID,
          .OwnerEmail = row.PeerEmail,
          .DeviceLabel = std::move(dev.Label),
          .DeviceSub = std::move(dev.Sub),
          .DeviceVIP = std::move(dev.VIP),
          .WholeAccount = row.OwnerDeviceID.empty(),
          .StatusLabel = shareStatusLabel(row.Status),
          .CanAccept = row.Status == "pending",
          .CanDecline = row.Status == "pending",
          .CanLeave = row.Status == "accepted",
          .CanDismiss = row.Dismissable,
          .Caps = shareCapViews(row.Caps)};
}

// A non-empty second value means refusal, and the set is then empty, so callers must test the
// message before using the set. A form with no box ticked is not a refusal: it yields an empty set
// and an empty message.
std::pair<sharecaps::Set, std::string> parseDesiredShareCaps(httpd::Request& r, const sharecaps::Set& granted) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return {{}, "表单解析失败，请重试。"};
  const sharecaps::Set domain = sharecaps::FormDomain(granted);
  sharecaps::Set desired;
  for (const std::string& v : (*form)->Values.Body.All("caps")) {
    if (base::TrimSpace(v).empty()) continue;
    // One value outside the domain refuses the whole form instead of being dropped silently.
    // Trimming serves only the blank test above; the value is compared and stored exactly as
    // posted.
    if (!domain.Has(v)) {
      // The value comes from the request and can be long, so at most 128 bytes of it are echoed.
      return {{}, fmt::format("「{}」不是本版本认识的能力项，这条共享当前也没有持有它，因此无法授予。"
                              "页面已重新载入为当前状态，请按现在的勾选重新保存。",
                              cutAtRune(v, 128))};
    }
    desired.Add(v);
  }
  return {std::move(desired), ""};
}

// Only an error with code "internal" and a non-empty message shows its own text. Any other code,
// or an error that is not a coordsvc one, gives the fallback.
std::string svcMsg(const base::Error& err, std::string_view fallback) {
  const coordsvc::Error* e = coordsvc::AsError(err);
  if (e && e->Code == "internal" && !e->Msg.empty()) return e->Msg;
  return std::string(fallback);
}

namespace {

// The page's data with the error banner's text.
base::Result<templates::sharesData> buildSharesData(server& s, httpd::Request& r, std::string_view errorText,
                                                    webui::baseData frame) {
  const base::Context& ctx = r.ctx();
  const rbac::Subject who = subjectFrom(r);
  // A failure here fails the whole page, unlike the published-services query below, which costs
  // only its own section.
  TRY_ASSIGN(snap, s.svc().Query.Shares(ctx, who));
  const coordsvc::SharesView& v = snap.Value;
  shareDTDeviceIndex devterm;
  // The index keeps pointers to the snapshot's elements, so it must not outlive snap.
  for (const coordsvc::ShareDevTermDevice& d : v.DevTermDevices) devterm.emplace(d.DeviceID, &d);
  // Taken once, so all incoming rows are judged against the same instant.
  const base::Time now = base::Time::Now();

  templates::sharesData d;
  // Fills the base part of d. This has to precede the published rows, which copy d.CSRF.
  static_cast<webui::baseData&>(d) = std::move(frame);
  for (const coordsvc::ShareRow& row : v.Outgoing) {
    templates::shareOwnerView o = toShareOwnerView(row);
    // Without shareDevTerm the DevTerm parts of the page keep their default values, here and
    // below.
    if (s.shareDevTerm) o.DevTerm = s.shareDevTerm->outOf(devterm, row);
    d.Outgoing.push_back(std::move(o));
  }
  for (const coordsvc::ShareRow& row : v.Incoming) {
    templates::shareGranteeView g = toShareGranteeView(row);
    if (s.shareDevTerm) g.DevTerm = s.shareDevTerm->inOf(now, row);
    d.Incoming.push_back(std::move(g));
  }
  if (auto published = s.svc().Query.SharesPublished(ctx, who)) {
    for (const coordsvc::SharesPublishedRow& p : *published) {
      // An unresolved device or publisher falls back to its ID, so the row still appears with its
      // ServiceID.
      d.PublishedOnMyDevices.push_back(
          {.ServiceID = p.ServiceID,
           .Subdomain = p.Subdomain,
           .DeviceLabel = p.DeviceResolved ? devname(p.DeviceHostname, p.DeviceNote) : p.DeviceID,
           .Target = fmt::format("{}:{}", p.VIP, p.Port),
           .PublisherEmail = p.PublisherResolved ? p.PublisherEmail : p.PublisherAccountID,
           .Enabled = p.Enabled,
           .Live = p.Live,
           .CSRF = d.CSRF});
    }
  } else {
    base::Logf("webui: Query.SharesPublished failed (section omitted): {}", published.error().Text());
    // Lets the page tell a failed lookup from an empty list.
    d.PublishedUnknown = true;
  }
  // A new share holds nothing yet, hence the empty set; postCreateShare parses its form against
  // the same one.
  d.CreateCaps = shareCapViews(sharecaps::Set{});
  if (s.shareDevTerm) d.CreateDevTerm = s.shareDevTerm->createBlocks(v);
  d.DevTermLabel = sharecaps::MetaFor(sharecaps::CapDevTerm).first.Label;
  d.DevTermLease = std::string(kShareDevTermLease);
  for (const protocol::Device& dev : v.Devices) {
    d.Devices.push_back({.ID = dev.ID, .Name = devname(dev.Hostname, dev.Note), .VIP = dev.VirtualIP});
  }
  d.Error = std::string(errorText);
  return d;
}

// Decline, leave and revoke: one shape, op of the share service on the
// path's share.
void endShare(server& s, httpd::Request& r, httpd::Response& w, std::string_view what,
              base::Result<void> (coordsvc::Shares::*op)(const base::Context&, const rbac::Subject&,
                                                         std::string_view)) {
  auto res = (s.svc().Shares.*op)(r.ctx(), subjectFrom(r), r.PathValue("id"));
  std::optional<base::Error> err;
  if (!res) {
    // Tested ahead of logSideEffects, so a missing share is answered as not found and not as an
    // internal failure.
    if (coordsvc::CodeOf(res.error()) == "share_not_found") return failNotFound(w, "not found");
    err = res.error();
  }
  // If nothing comes back, the request counts as done even though the service call returned an
  // error.
  if (auto left = logSideEffects(fmt::format("{} share", what), std::move(err))) {
    return failInternal(w, svcMsg(*left, fmt::format("{} share failed", what)));
  }
  backToShares(w);
}

}  // namespace

void getShares(server& s, httpd::Request& r, httpd::Response& w) { renderSharesErrorStatus(s, w, r, 200, ""); }

// If the frame or the data cannot be built, the answer is an internal error, and the given status
// and message are not shown.
void renderSharesErrorStatus(server& s, httpd::Response& w, httpd::Request& r, int status, std::string_view message) {
  auto f = s.baseData(r, "shares");
  if (!f) return failInternalErr(w, "shares frame", f.error());
  auto d = buildSharesData(s, r, message, std::move(*f));
  if (!d) return failInternalErr(w, "shares page", d.error());
  render(r, w, status, s.tmplV2, "shares", *d);
}

// All checks on the form come before Shares.Create, so a refusal by one of them leaves nothing
// written.
void postCreateShare(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return renderSharesErrorStatus(s, w, r, 400, "表单解析失败，请重试。");
  const base::Values& body = (*form)->Values.Body;
  const std::string grantee = body.Get("granteeEmail");
  std::string deviceID = body.Get("deviceId");
  const std::string scope = body.Get("scope");
  auto [caps, msg] = parseDesiredShareCaps(r, sharecaps::Set{});
  if (!msg.empty()) return renderSharesErrorStatus(s, w, r, 400, msg);
  if (grantee.empty()) return renderSharesErrorStatus(s, w, r, 400, "请填写被共享方邮箱");
  const bool wholeAccount = scope == "account";
  // Clearing the ID keeps a device still selected in the form from narrowing the share, since an
  // empty ID means the whole account. Any other scope value, a missing one included, is taken as a
  // single device and needs an ID.
  if (wholeAccount) {
    deviceID.clear();
    if (body.Get("accountScopeConfirm") != "1") {
      return renderSharesErrorStatus(s, w, r, 400, "整账户共享需勾选「我了解全部设备将互相可达」进行二次确认");
    }
  } else if (deviceID.empty()) {
    return renderSharesErrorStatus(s, w, r, 400, "请选择要共享的设备，或切换到整账户共享");
  }
  std::optional<coordsvc::DevTermShareGrantInput> grant;
  // Runs after the scope is settled, so it sees an empty device ID for a whole-account share.
  if (s.shareDevTerm) grant = s.shareDevTerm->createInput(body, deviceID);
  if (grant && grant->User.empty()) {
    return renderSharesErrorStatus(s, w, r, 400, "勾了「设备终端」就要选「对方登录为」哪个系统用户");
  }
  coordsvc::CreatedShare created = s.svc().Shares.Create(
      r.ctx(), subjectFrom(r),
      {.GranteeEmail = grantee, .OwnerDeviceID = deviceID, .Caps = caps.Sorted(), .DevTerm = std::move(grant)});
  const std::optional<base::Error> err = logSideEffects("create share", std::move(created.Err));
  if (!err) return backToShares(w);
  const coordsvc::ErrCode code = coordsvc::CodeOf(*err);
  if (code == "grantee_not_found") return renderSharesErrorStatus(s, w, r, 400, "该邮箱无对应账户");
  if (code == "self_share") return renderSharesErrorStatus(s, w, r, 400, "不能与自己共享");
  if (code == "device_not_found") return renderSharesErrorStatus(s, w, r, 400, "设备不存在或不属于当前账户");
  // Three cases share this code but need different advice, so the two specific errors are tested
  // before the general text.
  if (code == "share_exists") {
    if (base::Is(*err, coordsvc::ErrShareBlockedByRevokedShare)) {
      return renderSharesErrorStatus(s, w, r, 400,
                                       "已存在相同共享（对方+设备范围完全相同）：那条共享已撤销。"
                                       "先在「我发出的共享」里删除那条已撤销的记录，再重新邀请。");
    }
    if (base::Is(*err, coordsvc::ErrShareBlockedByWithdrawnInvite)) {
      return renderSharesErrorStatus(s, w, r, 400,
                                       "已存在相同共享（对方+设备范围完全相同）：你在对方接受之前撤销过同一范围的邀请，"
                                       "同一个人、同一范围不能再邀请（删除那条记录也不行）。"
                                       "出路是换一个共享范围（单设备 ↔ 整账户），前提是另一个槽还空着。");
    }
    return renderSharesErrorStatus(s, w, r, 400, "已存在相同共享（对方+设备范围完全相同）");
  }
  if (s.shareDevTerm) {
    // Errors not matched above get a last chance to be shown as a correctable refusal, with a
    // status and text chosen there; the rest become an internal failure.
    if (auto failure = s.shareDevTerm->clientFailure(*err)) {
      return renderSharesErrorStatus(s, w, r, failure->first, failure->second);
    }
  }
  failInternal(w, svcMsg(*err, "create share failed"));
}

void postAcceptShare(server& s, httpd::Request& r, httpd::Response& w) {
  // Stays 0 when the form cannot be read or the field holds no number; accepting goes on with that
  // value instead of being refused here.
  std::int64_t rev = 0;
  if (auto form = webhttp::RequestForm(r, kWriteBodyLimit)) {
    rev = formInt((*form)->Values.Body.Get("devterm_rev")).value_or(0);
  }
  auto res = s.svc().Shares.Accept(r.ctx(), subjectFrom(r), r.PathValue("id"), rev);
  std::optional<base::Error> err;
  if (!res) {
    const coordsvc::ErrCode code = coordsvc::CodeOf(res.error());
    if (code == "share_not_found") return failNotFound(w, "not found");
    // The page is rendered from a fresh query, so the invitation appears below the banner as it
    // now stands.
    if (code == "bad_state") {
      return renderSharesErrorStatus(s, w, r, 409,
                                       "邀请内容已变,请刷新后再接受(下面已是最新的内容,看清设备终端那一格再决定)");
    }
    err = res.error();
  }
  if (auto left = logSideEffects("accept share", std::move(err))) return failInternal(w, svcMsg(*left, "accept share failed"));
  backToShares(w);
}

// Decline, leave and revoke differ only in the service method and the word used for the log and
// the fallback text, such as "decline share failed".
void postDeclineShare(server& s, httpd::Request& r, httpd::Response& w) { endShare(s, r, w, "decline", &coordsvc::Shares::Decline); }
void postLeaveShare(server& s, httpd::Request& r, httpd::Response& w) { endShare(s, r, w, "leave", &coordsvc::Shares::Leave); }
void postRevokeShare(server& s, httpd::Request& r, httpd::Response& w) { endShare(s, r, w, "revoke", &coordsvc::Shares::Revoke); }

void postDismissShare(server& s, httpd::Request& r, httpd::Response& w) {
  auto res = s.svc().Shares.Dismiss(r.ctx(), subjectFrom(r), r.PathValue("id"));
  if (!res) {
    if (coordsvc::CodeOf(res.error()) == "share_not_found") return failNotFound(w, "not found");
    // Any other error is a failure here; logSideEffects is not consulted.
    return failInternal(w, svcMsg(res.error(), "dismiss share failed"));
  }
  backToShares(w);
}

// The share is loaded first because both the ownership check and the set of acceptable
// capabilities depend on it.
void postShareCaps(server& s, httpd::Request& r, httpd::Response& w) {
  auto share = s.deps.Store->GetShare(r.ctx(), r.PathValue("id"));
  if (!share) {
    if (base::Is(share.error(), store::ErrNotFound)) return failNotFound(w, "not found");
    return failInternal(w, "get share failed");
  }
  // Another account's share gets the same answer as a missing one, so the response does not reveal
  // that it exists. The invited account is turned away here too.
  if (share->OwnerAccountID != accountIDFrom(r)) return failNotFound(w, "not found");
  auto [caps, msg] = parseDesiredShareCaps(r, sharecaps::NewSet(share->Caps));
  if (!msg.empty()) return renderSharesErrorStatus(s, w, r, 400, msg);
  // Passes the full ticked set, not the difference from the current one.
  auto res = s.svc().Shares.SetCaps(r.ctx(), subjectFrom(r), *share, caps.Sorted());
  std::optional<base::Error> err;
  if (!res) {
    if (coordsvc::CodeOf(res.error()) == "share_not_found") return failNotFound(w, "not found");
    err = res.error();
  }
  if (auto left = logSideEffects("update share caps", std::move(err))) {
    return failInternal(w, svcMsg(*left, "update share caps failed"));
  }
  backToShares(w);
}

void postSharesPublishedRemove(server& s, httpd::Request& r, httpd::Response& w) {
  auto removed = s.svc().Shares.RemovePublished(r.ctx(), subjectFrom(r), r.PathValue("id"));
  if (!removed) {
    if (coordsvc::CodeOf(removed.error()) == "not_found") {
      const coordsvc::Error* e = coordsvc::AsError(removed.error());
      // The not_found code can wrap a different cause, such as a failed lookup. That cause is
      // logged, since the browser gets the same answer either way.
      if (e && e->Cause && !base::Is(*e->Cause, store::ErrNotFound)) {
        base::Logf("webui: postSharesPublishedRemove lookup failed: {}", e->Cause->Text());
      }
      return failNotFound(w, "service not found");
    }
    return failInternal(w, svcMsg(removed.error(), "删除失败"));
  }
  // Records who removed whose service, using the record that RemovePublished returned.
  base::Logf("webui: device owner {} removed gateway service {} subdomain={} published by {} on device {}",
             accountIDFrom(r), removed->ID, removed->Subdomain, removed->AccountID, removed->DeviceID);
  backToShares(w);
}

}  // namespace webui
