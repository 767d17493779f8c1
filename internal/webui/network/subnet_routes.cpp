// The subnet routes page's reads: the page data from the read model's
// routes view, the lifecycle badges of the three light-command chains
// (forward NAT, accepting routes, split DNS), confirmed from the agents'
// readbacks as the page renders, and the page with its three fragments.
#include "internal/webui/network/subnet_routes.h"

#include <algorithm>
#include <unordered_set>

#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/validate.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/exitnodes.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load failed";

bool confirmable(std::string_view lifecycle) {
  return lifecycle == coordsvc::LifecycleDispatched || lifecycle == coordsvc::LifecycleRunning ||
         lifecycle == coordsvc::LifecycleTimeout;
}

// The badge fields one chain fills on its rows.
template <class Row>
struct chainFields {
  std::string Row::*badge;
  std::string Row::*reason;
  std::string Row::*cls;
};

}  // namespace

// ---- the approval form's rules

base::Result<std::vector<std::string>> revokeTargets(const std::vector<std::string>& approved,
                                                     const std::vector<std::string>& requested) {
  std::vector<std::string> out, rest;
  for (const auto& c : requested) {
    if (std::find(approved.begin(), approved.end(), c) != approved.end()) {
      out.push_back(c);
    } else {
      rest.push_back(c);
    }
  }
  auto canon = iputil::CanonicalizeAdvertisedRoutes(rest);
  if (!canon) return std::unexpected(canon.error());
  out.insert(out.end(), canon->begin(), canon->end());
  return out;
}

std::vector<std::string> applyRouteApproval(const std::vector<std::string>& approved,
                                            const std::vector<std::string>& targets, bool approve) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  const std::unordered_set<std::string_view> drop(targets.begin(), targets.end());
  for (const auto& c : approved) {
    if (!seen.insert(c).second || (!approve && drop.count(c))) continue;
    out.push_back(c);
  }
  if (approve) {
    for (const auto& c : targets) {
      if (seen.insert(c).second) out.push_back(c);
    }
  }
  return out;
}

// ---- the page data

base::Result<routesData> server::buildRoutesData(httpd::Request& r, std::string_view account,
                                                 webui::baseData frame) {
  coordsvc::Scope scope{.Fleet = true};
  if (!account.empty()) scope.AccountIDs.emplace_back(account);
  auto snap = svc().Query.Routes(r.ctx(), subjectFrom(r), scope);
  if (!snap) return std::unexpected(snap.error());
  coordsvc::RoutesView& view = snap->Value;

  routesData d;
  static_cast<webui::baseData&>(d) = std::move(frame);
  d.Advertise.reserve(view.Advertise.size());
  for (auto& row : view.Advertise) d.Advertise.push_back(routesAdvertiseRow{std::move(row)});
  d.Accept.reserve(view.Accept.size());
  for (auto& row : view.Accept) d.Accept.push_back(routesAcceptRow{std::move(row)});
  d.Conflicts = std::move(view.Conflicts);
  if (view.AccountEmail) d.AccountEmail = std::move(*view.AccountEmail);
  d.AccountOpts.reserve(view.Accounts.size());
  for (auto& a : view.Accounts) d.AccountOpts.push_back({std::move(a.ID), std::move(a.Email)});
  d.SelectedAccount = std::move(view.SelectedAccount);
  return d;
}

// One chain's badges: the newest command of the action per device of the
// rows' accounts, the open ones first judged against the devices' newest
// readbacks (and read again when any was), then the badge of each row's
// command unless it finished more than the linger time ago.
template <class Row>
void attachChain(server& s, httpd::Request& r, std::vector<Row>& rows, std::string_view action, base::Time now,
                 chainFields<Row> f) {
  std::map<std::string, std::string> deviceAccount;
  std::vector<std::string> accounts;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    deviceAccount.emplace(row.ID, row.AccountID);
    if (!row.AccountID.empty() && seen.insert(row.AccountID).second) accounts.push_back(row.AccountID);
  }
  auto status = s.mergeCommandStatusForAction(r, accounts, action);
  bool confirmed = false;
  for (const auto& [device, st] : status) {
    if (!confirmable(st.Lifecycle)) continue;
    auto it = deviceAccount.find(device);
    if (it == deviceAccount.end()) continue;
    (void)s.svc().Upgrades.ConfirmLightFromReadback(r.ctx(), it->second, device, now);
    confirmed = true;
  }
  if (confirmed) status = s.mergeCommandStatusForAction(r, accounts, action);
  for (auto& row : rows) {
    auto it = status.find(row.ID);
    if (it == status.end()) continue;
    const coordsvc::CommandStatus st{.Lifecycle = it->second.Lifecycle, .Reason = it->second.Reason,
                                     .UpdatedAt = it->second.UpdatedAt};
    if (auto b = exitLifecycleBadge(st, now)) {
      row.*f.badge = std::move(b->Badge);
      row.*f.reason = std::move(b->Reason);
      row.*f.cls = std::move(b->Class);
    }
  }
}

void server::attachAdvertiseLifecycle(httpd::Request& r, std::vector<routesAdvertiseRow>& rows, base::Time now) {
  attachChain(*this, r, rows, "set_forward_nat", now,
              chainFields<routesAdvertiseRow>{&routesAdvertiseRow::LifecycleBadge,
                                              &routesAdvertiseRow::LifecycleReason,
                                              &routesAdvertiseRow::LifecycleClass});
}

void server::attachAcceptLifecycle(httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now) {
  attachChain(*this, r, rows, "set_accept_routes", now,
              chainFields<routesAcceptRow>{&routesAcceptRow::LifecycleBadge, &routesAcceptRow::LifecycleReason,
                                           &routesAcceptRow::LifecycleClass});
}

void server::attachSplitDNSLifecycle(httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now) {
  attachChain(*this, r, rows, "set_split_dns", now,
              chainFields<routesAcceptRow>{&routesAcceptRow::SplitDNSLifecycleBadge,
                                           &routesAcceptRow::SplitDNSLifecycleReason,
                                           &routesAcceptRow::SplitDNSLifecycleClass});
}

// ---- the page and its fragments

void server::getRoutes(httpd::Request& r, httpd::Response& w) {
  auto frame = baseData(r, "routes");
  if (!frame) return failInternalErr(w, "routes base", frame.error());
  auto d = buildRoutesData(r, formValue(r, "account"), std::move(*frame));
  if (!d) return failInternal(w, kLoadFailed);
  attachAcceptLifecycle(r, d->Accept, base::Time::Now());
  attachSplitDNSLifecycle(r, d->Accept, base::Time::Now());
  attachAdvertiseLifecycle(r, d->Advertise, base::Time::Now());
  render(r, w, 200, tmplV2, "routes", *d);
}

void server::getRoutesAdvertise(httpd::Request& r, httpd::Response& w) {
  auto d = buildRoutesData(r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  attachAdvertiseLifecycle(r, d->Advertise, base::Time::Now());
  render(r, w, 200, tmplV2, "routes_advertise", *d);
}

void server::getRoutesAccept(httpd::Request& r, httpd::Response& w) {
  auto d = buildRoutesData(r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  attachAcceptLifecycle(r, d->Accept, base::Time::Now());
  attachSplitDNSLifecycle(r, d->Accept, base::Time::Now());
  render(r, w, 200, tmplV2, "routes_accept", *d);
}

void server::getRoutesConflicts(httpd::Request& r, httpd::Response& w) {
  auto d = buildRoutesData(r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  render(r, w, 200, tmplV2, "routes_conflicts", *d);
}

}  // namespace webui
