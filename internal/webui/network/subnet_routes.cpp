// The subnet routes page's reads: the page data from the read model's
// routes view, the lifecycle badges of the three light-command chains
// (forward NAT, accepting routes, split DNS), confirmed from the agents'
// readbacks as the page renders, and the page with its three fragments.
#include "internal/webui/network/subnet_routes.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/services.h"
#include "internal/iputil/validate.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/network/exitnodes.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load failed";

// Tells which commands a readback may still settle. A timed-out one is included, so an agent that
// reports late can still correct it; queued and finished commands are left alone.
bool confirmable(std::string_view lifecycle) {
  return lifecycle == coordsvc::LifecycleDispatched || lifecycle == coordsvc::LifecycleRunning ||
         lifecycle == coordsvc::LifecycleTimeout;
}

// The badge fields one chain fills on its rows.
template <class Row>
struct chainFields {
  // Pointers to members let one attachChain fill either set of badge fields on an accept row,
  // which has one for accepting routes and one for split DNS.
  std::string Row::*badge;
  std::string Row::*reason;
  std::string Row::*cls;
};

}  // namespace

// ---- the approval form's rules

namespace {

// The Go-quoted value at the start of s ("…" or '…', backslash escapes
// kept), taken off s; empty when s does not start with one.
std::string_view takeQuoted(std::string_view& s) {
  // On failure s is left as it was, also when the closing quote is missing. The result keeps its
  // quotes, so even a quoted empty value has two characters and differs from the empty failure
  // result.
  if (s.empty() || (s[0] != '"' && s[0] != '\'')) return {};
  for (std::size_t i = 1; i < s.size(); ++i) {
    // Skips the escaped character, so that an escaped quote does not end the value.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == s[0]) {
      // The view points into the caller's text, so it stays valid after s is shortened.
      const std::string_view q = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return q;
    }
  }
  return {};
}

bool takePrefix(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// A split-DNS rule's message after "rule <n>: ", or empty.
std::string ruleText(std::string_view m) {
  // Each form is tried on a fresh copy of m, because a failed attempt may already have taken a
  // prefix or a quoted value off rest.
  std::string_view q1, q2, q3;
  std::string_view rest = m;
  if (m == "empty domain suffix") return "域名后缀为空";
  if (m == "suffix has surrounding whitespace") return "域名后缀前后有空白";
  if (takePrefix(rest, "invalid suffix ") && !(q1 = takeQuoted(rest)).empty() && rest == " (no wildcard/slash/..)") {
    return fmt::format("域名后缀 {} 不合法(不能含 *、/、空格或 ..)", q1);
  }
  rest = m;
  if (takePrefix(rest, "empty label in ") && !(q1 = takeQuoted(rest)).empty() && rest.empty()) {
    return fmt::format("{} 中有空的一段(多余的点)", q1);
  }
  rest = m;
  // The message names the label first and the suffix second; the Chinese sentence puts the suffix
  // first, hence q2 before q1. Two endings share this beginning.
  if (takePrefix(rest, "label ") && !(q1 = takeQuoted(rest)).empty() && takePrefix(rest, " in ") &&
      !(q2 = takeQuoted(rest)).empty()) {
    if (rest == " has leading/trailing hyphen") return fmt::format("{} 中的 {} 不能以连字符开头或结尾", q2, q1);
    if (takePrefix(rest, " contains invalid character ") && !(q3 = takeQuoted(rest)).empty() && rest.empty()) {
      return fmt::format("{} 中的 {} 含非法字符 {}(只允许小写字母、数字和连字符)", q2, q1, q3);
    }
    // No later form can match, since the one left has to start with a quote.
    return {};
  }
  rest = m;
  if (!(q1 = takeQuoted(rest)).empty() && rest == " is not an IPv4 DNS server") {
    return fmt::format("{} 不是 IPv4 的 DNS 服务器地址", q1);
  }
  return {};
}

}  // namespace

std::string routesErrorText(std::string_view message) {
  // Tries the known message forms in turn, restoring rest before each. The whole message has to
  // fit, so text trailing after the quoted value rules a form out.
  std::string_view rest = message;
  std::string_view q;
  if (takePrefix(rest, "not a valid CIDR: ") && !(q = takeQuoted(rest)).empty() && rest.empty()) {
    return fmt::format("{} 不是合法的 IPv4 网段(应形如 10.0.0.0/24)", q);
  }
  rest = message;
  if (takePrefix(rest, "default-route-shaped CIDR is reserved for the exit-node mechanism: ") &&
      !(q = takeQuoted(rest)).empty() && rest.empty()) {
    return fmt::format("{} 形同默认路由,留给出口节点机制,不能作为子网路由", q);
  }
  rest = message;
  if (takePrefix(rest, "IPv6 CIDR not supported: ") && !(q = takeQuoted(rest)).empty() && rest.empty()) {
    return fmt::format("{} 是 IPv6 网段,子网路由只支持 IPv4", q);
  }
  rest = message;
  if (takePrefix(rest, "rule ")) {
    const std::size_t colon = rest.find(": ");
    // Without a colon, substr takes all of rest; the test below then rejects the result before
    // colon + 2 is used.
    const std::optional<std::int64_t> n = formInt(rest.substr(0, colon), 0, 1'000'000);
    if (colon != std::string_view::npos && n) {
      if (std::string text = ruleText(rest.substr(colon + 2)); !text.empty()) {
        // The validators count from 0: "rule 2: empty domain suffix" is reported as rule 3.
        return fmt::format("第 {} 条规则:{}", *n + 1, text);
      }
    }
  }
  // Also reached for a known rule number with an unknown text, and then the prefix is kept too.
  return std::string(message);
}

base::Result<std::vector<std::string>> revokeTargets(const std::vector<std::string>& approved,
                                                     const std::vector<std::string>& requested) {
  // Exact matches skip canonicalization because applyRouteApproval drops by exact text: a stored
  // entry in another spelling could not be removed if its request were rewritten first.
  std::vector<std::string> out, rest;
  for (const auto& c : requested) {
    if (std::find(approved.begin(), approved.end(), c) != approved.end()) {
      out.push_back(c);
    } else {
      rest.push_back(c);
    }
  }
  auto canon = iputil::CanonicalizeAdvertisedRoutes(rest);
  // One bad value fails the whole request, so a revocation is not carried out in part.
  if (!canon) return std::unexpected(canon.error());
  out.insert(out.end(), canon->begin(), canon->end());
  return out;
}

// With approved A, A, B and targets B, C, approving gives A, B, C and revoking gives A. The sets
// hold views into the two argument lists, which stay unchanged during the call, while the result
// holds copies.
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
      // The same set also catches a target given twice.
      if (seen.insert(c).second) out.push_back(c);
    }
  }
  return out;
}

// ---- the page data

base::Result<routesData> buildRoutesData(server& s, httpd::Request& r, std::string_view account, baseData frame) {
  coordsvc::Scope scope{.Fleet = true};
  if (!account.empty()) scope.AccountIDs.emplace_back(account);
  auto snap = s.svc().Query.Routes(r.ctx(), subjectFrom(r), scope);
  if (!snap) return std::unexpected(snap.error());
  // A reference into snap, whose rows are moved out below, so the snapshot must not be read
  // afterwards.
  coordsvc::RoutesView& view = snap->Value;

  routesData d;
  // Assigns only the base part; the page's own fields are filled one by one after it.
  static_cast<webui::baseData&>(d) = std::move(frame);
  d.Advertise.reserve(view.Advertise.size());
  // Wraps the view's row and leaves the badge strings empty until attachChain fills them.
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

namespace {

// One chain's badges: the newest command of the action per device of the
// rows' accounts, the open ones first judged against the devices' newest
// readbacks (and read again when any was), then the badge of each row's
// command unless it finished more than the linger time ago.
template <class Row>
void attachChain(server& s, httpd::Request& r, std::vector<Row>& rows, std::string_view action, base::Time now,
                 chainFields<Row> f) {
  // Maps a device to its account, which confirming a command needs besides the device id.
  std::map<std::string, std::string> deviceAccount;
  std::vector<std::string> accounts;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    deviceAccount.emplace(row.ID, row.AccountID);
    // Each account is asked for once, and rows without an account add none.
    if (!row.AccountID.empty() && seen.insert(row.AccountID).second) accounts.push_back(row.AccountID);
  }
  auto status = mergeCommandStatusForAction(s, r, accounts, action);
  bool confirmed = false;
  for (const auto& [device, st] : status) {
    if (!confirmable(st.Lifecycle)) continue;
    auto it = deviceAccount.find(device);
    // The statuses are fetched per account and may name devices that have no row here.
    if (it == deviceAccount.end()) continue;
    (void)s.svc().Upgrades.ConfirmLightFromReadback(r.ctx(), it->second, device, now);
    // Set after each attempt, whatever its outcome, since the result is ignored; the second read
    // shows what really changed.
    confirmed = true;
  }
  // Has to follow the loop, as it replaces the map being walked there.
  if (confirmed) status = mergeCommandStatusForAction(s, r, accounts, action);
  for (auto& row : rows) {
    auto it = status.find(row.ID);
    if (it == status.end()) continue;
    const coordsvc::CommandStatus st{.Lifecycle = it->second.Lifecycle, .Reason = it->second.Reason,
                                     .UpdatedAt = it->second.UpdatedAt};
    // No badge means the command finished too long ago; the row's fields then stay empty.
    if (auto b = exitLifecycleBadge(st, now)) {
      row.*f.badge = std::move(b->Badge);
      row.*f.reason = std::move(b->Reason);
      row.*f.cls = std::move(b->Class);
    }
  }
}

// The badges of the three chains: forward NAT on the advertise rows,
// accepting routes and split DNS on the accept rows.
void attachAdvertiseLifecycle(server& s, httpd::Request& r, std::vector<routesAdvertiseRow>& rows, base::Time now) {
  // The action has to be the same string that postRoutesForwardNAT enqueues, or the badge would
  // follow no command. The same holds for the two chains below.
  attachChain(s, r, rows, "set_forward_nat", now,
              chainFields<routesAdvertiseRow>{&routesAdvertiseRow::LifecycleBadge,
                                              &routesAdvertiseRow::LifecycleReason,
                                              &routesAdvertiseRow::LifecycleClass});
}

void attachAcceptLifecycle(server& s, httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now) {
  attachChain(s, r, rows, "set_accept_routes", now,
              chainFields<routesAcceptRow>{&routesAcceptRow::LifecycleBadge, &routesAcceptRow::LifecycleReason,
                                           &routesAcceptRow::LifecycleClass});
}

void attachSplitDNSLifecycle(server& s, httpd::Request& r, std::vector<routesAcceptRow>& rows, base::Time now) {
  attachChain(s, r, rows, "set_split_dns", now,
              chainFields<routesAcceptRow>{&routesAcceptRow::SplitDNSLifecycleBadge,
                                           &routesAcceptRow::SplitDNSLifecycleReason,
                                           &routesAcceptRow::SplitDNSLifecycleClass});
}

}  // namespace

// ---- the page and its fragments

void getRoutes(server& s, httpd::Request& r, httpd::Response& w) {
  auto frame = s.baseData(r, "routes");
  if (!frame) return failInternalErr(w, "routes base", frame.error());
  auto d = buildRoutesData(s, r, formValue(r, "account"), std::move(*frame));
  if (!d) return failInternal(w, kLoadFailed);
  // The badge passes need the rows built above and must come before render. Each may write
  // confirmations, so even this GET can change command states.
  attachAcceptLifecycle(s, r, d->Accept, base::Time::Now());
  attachSplitDNSLifecycle(s, r, d->Accept, base::Time::Now());
  attachAdvertiseLifecycle(s, r, d->Advertise, base::Time::Now());
  render(r, w, 200, s.tmplV2, "routes", *d);
}

void getRoutesAdvertise(server& s, httpd::Request& r, httpd::Response& w) {
  // A fragment is swapped into a page that already has its frame, so an empty one is passed.
  auto d = buildRoutesData(s, r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  attachAdvertiseLifecycle(s, r, d->Advertise, base::Time::Now());
  render(r, w, 200, s.tmplV2, "routes_advertise", *d);
}

void getRoutesAccept(server& s, httpd::Request& r, httpd::Response& w) {
  auto d = buildRoutesData(s, r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  attachAcceptLifecycle(s, r, d->Accept, base::Time::Now());
  attachSplitDNSLifecycle(s, r, d->Accept, base::Time::Now());
  render(r, w, 200, s.tmplV2, "routes_accept", *d);
}

void getRoutesConflicts(server& s, httpd::Request& r, httpd::Response& w) {
  // Conflicts have no command chain, so this fragment confirms nothing.
  auto d = buildRoutesData(s, r, formValue(r, "account"), {});
  if (!d) return failInternal(w, kLoadFailed);
  render(r, w, 200, s.tmplV2, "routes_conflicts", *d);
}

}  // namespace webui
