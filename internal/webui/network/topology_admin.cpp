// The topology page's writes: pair policies (set from a matrix cell,
// cleared one by one or all at once from the ledger), relay dial
// overrides, and the route trace of one reported link, queued for the
// reporter's agent.
//
// A pair is authorised as a whole: both devices are looked up for
// existence only, then the subject's right over the pair decides, and a
// refusal reads "pair not allowed". A dial override the caller may not
// manage answers exactly like a missing device.
#include <algorithm>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/reports.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/device_actions.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/network/topology.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

// The closed list of policies a form may send. "auto" passes here although it is not written as a
// policy: putUIPairPolicy turns it into a delete.
bool acceptedPolicy(std::string_view p) {
  return p == "auto" || p == "relay-only" || p == "direct-only" || p == "blocked";
}

// An exact, case-sensitive match against the configured regions, so with no regions configured
// every id is refused.
bool servesRegion(const server& s, std::string_view regionID) {
  return std::any_of(s.deps.DerpRegions.begin(), s.deps.DerpRegions.end(),
                     [&](const protocol::DerpRegion& reg) { return reg.RegionID == regionID; });
}

// Keeps the configured order, which becomes the order of the choices in the dial-override card.
std::vector<regionOpt> derpRegionOpts(const server& s) {
  std::vector<regionOpt> out;
  out.reserve(s.deps.DerpRegions.size());
  for (const auto& reg : s.deps.DerpRegions) out.push_back({reg.RegionID, reg.RegionName});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pair policies

namespace {

// Whether the caller governs the pair; the refusal is written (500 "mesh
// check failed", 400 "pair not allowed").
bool governsPair(server& s, httpd::Response& w, httpd::Request& r, const protocol::Device& a,
                 const protocol::Device& b) {
  // A false return means the response is already written, so the caller must return at once and
  // write nothing more. The failed check and the refusal stay apart: the first is a server error
  // with its detail in the log only, the second is a plain answer to the caller.
  const rbac::Subject who = subjectFrom(r);
  auto [ref, err] = pairRefFor(s, r.ctx(), who, &a, &b);
  if (err) {
    base::Logf("webui: pair policy mesh check: {}", err->Text());
    failInternal(w, "mesh check failed");
    return false;
  }
  if (!rbac::CanGovernPair(who, ref)) {
    failBadRequest(w, "pair not allowed");
    return false;
  }
  return true;
}

}  // namespace

// Cheap checks on the form come first, then both lookups, then the right over the pair, and only
// then the write. The answer is rebuilt from the store after the write, so the matrix and the
// ledger show what was saved.
void putUIPairPolicy(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  // A reference into form, which therefore has to outlive the uses of f below.
  const webhttp::Form& f = (*form)->Values;
  const std::string a = f.PostValue("device_a"), b = f.PostValue("device_b");
  const std::string policy = f.PostValue("policy"), region = f.PostValue("relay_region");
  if (a.empty() || b.empty() || a == b) return failBadRequest(w, "valid distinct device_a, device_b required");
  if (!acceptedPolicy(policy)) return failBadRequest(w, "invalid policy");
  // A region has meaning only for a forced relay: "relay-only" with a served region passes, while
  // "direct-only" or "auto" with any region is refused. The delete branch below relies on this, as
  // it has no region to pass on.
  if (!region.empty()) {
    if (policy != "relay-only") return failBadRequest(w, "relay_region is only allowed with policy=relay-only");
    if (!servesRegion(s, region)) return failBadRequest(w, "relay_region is not a known DERP region");
  }
  // Setting looks devices up without the revoked ones, unlike the two handlers that clear
  // policies.
  auto da = s.deps.Store->GetDevice(r.ctx(), a);
  auto db = s.deps.Store->GetDevice(r.ctx(), b);
  if (!da || !db) return failBadRequest(w, "device not found");
  if (!governsPair(s, w, r, *da, *db)) return;

  const rbac::Subject who = subjectFrom(r);
  const std::string actor = s.auditActor(r);
  // Auto is the absence of a stored policy, which a matrix cell shows as an empty Policy. Choosing
  // it therefore deletes the pair's row instead of storing the word.
  auto res = policy == "auto" ? s.svc().Devices.DeletePairPolicy(r.ctx(), who, a, b)
                              : s.svc().Devices.SetPairPolicy(r.ctx(), who, a, b, policy, region, dbActor(r, actor));
  // Audited before the result is checked, so a failed write is recorded too. The action carries
  // the policy, such as "pair-relay-only" or "pair-auto", and the target keeps the ids in the
  // order the form sent them.
  coordsvc::AuditAdminAction(actor, "pair-" + policy, a + ":" + b, res);
  if (!res) return failInternalErr(w, "pair policy", res.error());

  // The account the page was showing wins. Without one, a pair inside a single account falls back
  // to that account; a pair across two accounts leaves it empty, since neither side is the obvious
  // one to show.
  std::string account = f.PostValue("account");
  if (account.empty() && da->AccountID == db->AccountID) account = da->AccountID;
  auto d = buildTopologyData(s, r, "topology", account);
  if (!d) return failInternalErr(w, "pair policy re-render", d.error());
  // The browser swaps the matrix out of the body; the ledger under the
  // body changed as well and follows out of band.
  html::Builder out;
  // The order matters: || renders the body from *d first, and only then are the policy rows moved
  // out of it. Both parts go into one builder, so a template failure in the second sends an error
  // and not half an answer.
  if (!renderInto(s.tmplV2, out, "topology_body", *d) ||
      !renderInto(s.tmplV2, out, "policies_section",
                  policySectionView{.PolicyRows = std::move(d->PolicyRows), .OutOfBand = true}))
    return failInternal(w, "template error");
  writeRendered(r, w, 200, std::move(out).Take());
}

namespace {

// Runs after the deletes are done, so a ledger that cannot be read is logged and the card is drawn
// without rows, still with status 200.
void renderPolicySection(server& s, httpd::Request& r, httpd::Response& w) {
  policySectionView v;
  if (auto rows = buildPolicyRows(s, r)) {
    v.PolicyRows = std::move(*rows);
  } else {
    base::Logf("webui: pair policy ledger: {}", rows.error().Text());
  }
  render(r, w, 200, s.tmplV2, "policies_section", v);
}

}  // namespace

void deleteUIPairPolicy(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string a = r.PathValue("a"), b = r.PathValue("b");
  // Revoked devices count here, so a policy that outlived one of its devices can still be cleared
  // from the ledger.
  auto da = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), a);
  auto db = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), b);
  if (!da || !db) return failBadRequest(w, "device not found");
  if (!governsPair(s, w, r, *da, *db)) return;
  auto res = s.svc().Devices.DeletePairPolicy(r.ctx(), subjectFrom(r), a, b);
  coordsvc::AuditAdminAction(s.auditActor(r), "pair-delete", a + ":" + b, res);
  if (!res) return failInternalErr(w, "admin action", res.error());
  renderPolicySection(s, r, w);
}

void postUIPairPolicyResetAll(server& s, httpd::Request& r, httpd::Response& w) {
  std::vector<store::PairLinkPolicy> policies;
  if (auto all = s.deps.Store->ListPairPolicies(r.ctx())) {
    policies = std::move(*all);
  } else {
    base::Logf("webui: pair policy reset: list: {}", all.error().Text());
  }
  const rbac::Subject who = subjectFrom(r);
  const std::string actor = s.auditActor(r);
  // Each pair is judged and deleted on its own, with no transaction around the loop. If the ledger
  // holds three policies and the caller governs two, those two are deleted and audited and the
  // third stays without an error. A delete that fails is audited with its result and does not stop
  // the rest.
  for (const auto& p : policies) {
    auto da = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), p.DeviceA);
    auto db = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), p.DeviceB);
    if (!da || !db) continue;
    // The same test as governsPair, but that helper writes a refusal into the response. Here a
    // pair outside the caller's reach must only be skipped, as the one response belongs to the
    // ledger at the end.
    auto [ref, err] = pairRefFor(s, r.ctx(), who, &*da, &*db);
    if (err || !rbac::CanGovernPair(who, ref)) continue;
    auto res = s.svc().Devices.DeletePairPolicy(r.ctx(), who, p.DeviceA, p.DeviceB);
    coordsvc::AuditAdminAction(actor, "pair-delete", p.DeviceA + ":" + p.DeviceB, res);
  }
  renderPolicySection(s, r, w);
}

// ---------------------------------------------------------------------------
// Relay dial overrides

namespace {

// Whether the caller may manage the dial overrides of d; d is null for a
// device that does not exist.
bool canManageDeviceOverride(httpd::Request& r, const protocol::Device* d) {
  // A device that exists is judged against its own account. Without a device there is no account
  // to check, so the permission has to hold somewhere; whoever lacks it gets the same refusal as
  // for a device of a foreign account.
  if (isOwnerCtx(r)) return true;
  if (d) return authorize(r, "device.dial_override", d->AccountID);
  return rbac::CanActAnywhere(subjectFrom(r), "device.dial_override");
}

// Both outcomes of a form end here: an empty errText after a write, or the message to show inside
// the card. The card is sent with status 200 even when it carries a message. A 500 from this
// function after a write does not undo that write.
void renderDialOverrideSection(server& s, httpd::Response& w, httpd::Request& r, std::string_view errText) {
  auto rows = buildDialOverrideRows(s, r);
  if (!rows) return failInternalErr(w, "dial override rows", rows.error());
  std::string account = accountIDFrom(r);
  // The account in the request counts only for a caller who may view devices of all accounts; for
  // others it is ignored without an error and their own account is used.
  if (const std::string asked = formValue(r, "account"); !asked.empty() && can(r, "device.view@all")) {
    account = asked;
  }
  auto opts = dialOverrideDeviceOpts(s, r, account);
  if (!opts) return failInternalErr(w, "dial override devices", opts.error());
  dialOverrideSectionView v{.DialOverrides = std::move(*rows), .DialOverrideDevices = std::move(*opts),
                            .Regions = derpRegionOpts(s), .DialOverrideAccount = account, .Err = std::string(errText)};
  render(r, w, 200, s.tmplV2, "dial_override_section", v);
}

}  // namespace

void putUIDialOverride(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return failBadRequest(w, "bad form");
  const webhttp::Form& f = (*form)->Values;
  const auto field = [&](std::string_view k) { return std::string(base::TrimSpace(f.PostValue(k))); };
  const std::string deviceID = field("device_id"), regionID = field("region_id");
  const std::string host = field("dial_host"), portText = field("dial_port");
  if (deviceID.empty() || regionID.empty()) return failBadRequest(w, "device_id / region_id required");
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  // The null test must come first, since the right is checked on the dereferenced device. Both
  // cases share one text, so the answer does not reveal whether the id exists.
  if (!dev || !canManageDeviceOverride(r, &*dev)) return failBadRequest(w, kDeviceNotFound);
  // Any integer: the dial override's own check names the port's range.
  const auto port = formInt(portText);
  // Mistakes in the port or address are answered inside the card, where the user can correct them,
  // while missing ids and refusals above are plain bad requests.
  if (!port) return renderDialOverrideSection(s, w, r, "端口必须是数字");

  // The new entry is judged together with the overrides the device already has, so they are loaded
  // and converted to the protocol's rows first. The list is passed unfiltered and includes a
  // stored entry for the same region, if there is one.
  auto existing = s.deps.Store->ListDerpDialOverridesForDevice(r.ctx(), deviceID);
  if (!existing) return failInternalErr(w, "list dial overrides", existing.error());
  std::vector<protocol::DialOverrideRow> rows;
  rows.reserve(existing->size());
  for (const auto& o : *existing) rows.push_back(o.Row());
  const auto verdict = protocol::ValidateDialOverride(s.deps.DerpRegions, rows, regionID, host, *port);
  if (!verdict.ok()) return renderDialOverrideSection(s, w, r, verdict.Message);

  const std::string actor = s.auditActor(r);
  // The port is narrowed to int only here, after the verdict has accepted its value.
  auto res = s.svc().Devices.SetDialOverride(r.ctx(), subjectFrom(r), deviceID, regionID, host,
                                             static_cast<int>(*port), dbActor(r, actor));
  coordsvc::AuditAdminAction(actor, "derp-dial-override", deviceID + ":" + regionID, res);
  if (!res) return failInternalErr(w, "set dial override", res.error());
  renderDialOverrideSection(s, w, r, "");
}

void deleteUIDialOverride(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string deviceID = r.PathValue("deviceId"), regionID = r.PathValue("regionId");
  if (deviceID.empty() || regionID.empty()) return failBadRequest(w, "deviceId / regionId required");
  // A null device is passed on instead of refused outright: a caller with the permission
  // somewhere, or an owner, can go on to delete an override whose device lookup finds nothing.
  auto dev = s.deps.Store->GetDeviceIncludingRevoked(r.ctx(), deviceID);
  if (!canManageDeviceOverride(r, dev ? &*dev : nullptr)) return failBadRequest(w, kDeviceNotFound);
  auto res = s.svc().Devices.DeleteDialOverride(r.ctx(), subjectFrom(r), deviceID, regionID);
  coordsvc::AuditAdminAction(s.auditActor(r), "derp-dial-override-delete", deviceID + ":" + regionID, res);
  if (!res) return failInternalErr(w, "delete dial override", res.error());
  renderDialOverrideSection(s, w, r, "");
}

// ---------------------------------------------------------------------------
// Route trace

void postTraceroute(server& s, httpd::Request& r, httpd::Response& w) {
  // The browser names only the two devices. The address to trace is derived below from the stored
  // report, so the request cannot choose a target of its own.
  const std::string reporterID = formValue(r, "reporter"), peerID = formValue(r, "peer");
  if (reporterID.empty() || peerID.empty()) return failBadRequest(w, "reporter+peer required");
  auto reporter = s.deps.Store->GetDevice(r.ctx(), reporterID);
  // The right is checked on the reporter's account because its agent will run the trace. A missing
  // reporter and a refused one get the same answer, and the version message below is reached only
  // by callers who passed.
  if (!reporter || !authorize(r, "topology.trace", reporter->AccountID)) return failNotFound(w, "not found");
  if (!coordsvc::VersionAtLeast(reporter->Version, kTraceMinVersion))
    return failBadRequest(w, "agent 版本过低,需 ≥ v1.71.0");
  auto peer = s.deps.Store->GetDevice(r.ctx(), peerID);
  // Both ends must belong to one account, so a link to a shared-in device is answered as not
  // found.
  if (!peer || peer->AccountID != reporter->AccountID) return failNotFound(w, "not found");
  // Reports have a direction: this is what the reporter says about the peer, and swapping the two
  // ids asks for another report. No report is an ordinary state with its own message; other store
  // errors are a server failure.
  auto link = s.deps.Store->GetLinkStatus(r.ctx(), reporterID, peerID);
  if (!link) {
    if (base::Is(link.error(), store::ErrNotFound)) return failBadRequest(w, "该链路暂无上报数据");
    return failInternalErr(w, "traceroute link", link.error());
  }
  // Empty when the report gives no usable path. Otherwise a relay link yields its region's address
  // and a direct link its endpoint.
  const auto target = resolveTraceTarget(s.deps.DerpRegions, coordsvc::LinkStatusRowOf(*link));
  if (!target) return failBadRequest(w, "该链路无可跟踪的活跃路径");

  auto params = base::json::Encode(
      protocol::TracerouteParams{.Target = target->Target, .MaxHops = kTraceMaxHops, .Path = target->Path});
  if (!params) return failInternalErr(w, "traceroute params", params.error());
  // The two accounts can differ: the owner is the reporter's account, the reader is the account of
  // the caller who asked for the trace.
  auto res = s.svc().Control.EnqueueDiag(r.ctx(), subjectFrom(r),
                                         coordsvc::DiagRequest{.DeviceID = reporterID,
                                                               .OwnerAccountID = reporter->AccountID,
                                                               .ReaderAccountID = accountIDFrom(r),
                                                               .Action = "traceroute",
                                                               .Params = std::move(*params)});
  if (!res) {
    base::Logf("webui: traceroute enqueue: {}", res.error().Text());
    return failInternal(w, "enqueue failed");
  }
  // The trace is only queued at this point, so the browser is sent to the page that focuses on the
  // new entry by its id. htmx follows this header with a full navigation, and it has to be set
  // before the status is written.
  w.Header().Set("HX-Redirect", "/ui/disconnects?focus=" + base::QueryEscape(res->ID));
  w.WriteHeader(200);
}

}  // namespace webui
