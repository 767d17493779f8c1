// The console's side of enter URLs: the account's theme and font in them,
// the general terminal's URL, the edge hand-off page and the return hop.
#include "internal/webui/terminals/terminal_edge.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/termproto/termproto.h"
#include "internal/token/issuer.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/terminals/templates/terminal_handoff.h"
#include "internal/webui/terminals/terminal_access.h"
#include "internal/webui/terminals/terminal_enter.h"
#include "internal/webui/terminals/terminal_proxy.h"
#include "internal/webui/terminals/terminal_theme.h"

namespace webui {

namespace {

// Counted in bytes on the first "arg" value. A value of exactly 256 passes this check and one of
// 257 is refused with 403.
constexpr std::size_t kEdgeArgMax = 256;
// Counted with runeCount rather than size(), unlike kEdgeArgMax, so a multi-byte character uses up
// one unit.
constexpr std::size_t kReturnArgMax = 64;
// A hop is skipped while the stamp of the previous one is 0 to 59 seconds old. Without this gap, a
// host that sends the browser straight back would start a redirect loop.
constexpr base::Duration kReturnHopMinGap = std::chrono::seconds(60);
constexpr auto kACLPushLimit = std::chrono::seconds(2);

// One throttle for the whole process.
entryLogThrottle& processEntryThrottle() {
  // A function-local static is built once, on first use, even with concurrent requests. Later
  // access to its map is guarded by the throttle's own mutex.
  static entryLogThrottle t;
  return t;
}

// Built from the request's original query, not from the hand-off target, so a retry carries no
// minted ticket and comes back through getTerminalEdge for a new one. Keys outside the carried
// set, such as "host", are dropped.
std::string edgeRetryURL(std::string_view deviceID, const base::Values& q) {
  return fmt::format("{}d-{}/?{}", kTerminalEdgePath, base::PathEscape(deviceID),
                     encodeQuerySpaceAsPct(carriedEnterKeys(q)));
}

}  // namespace

// Set replaces any values q already holds, so the account's settings win over earlier ones. Theme
// and font are resolved independently: when one is missing, its keys stay as they were. Font size
// and family are written together.
void bakeThemeFont(server& s, httpd::Request& r, base::Values& q, std::string_view accountID) {
  if (accountID.empty()) return;
  if (auto theme = resolveInjectedTheme(s, r, accountID)) q.Set("theme", std::move(*theme));
  if (auto font = resolveInjectedFont(s, r, accountID)) {
    q.Set("fontSize", std::to_string(font->Size));
    q.Set("fontFamily", std::move(font->Family));
  }
}

// The empty device segment and the two false flags make bakeEnterURLFromBase take the proxy path
// with no device part, so the returned bool carries no news and is dropped.
std::string bakeGeneralURL(server& s, httpd::Request& r, std::string_view accountID) {
  base::Values q;
  bakeThemeFont(s, r, q, accountID);
  return bakeEnterURLFromBase(std::move(q), "general", "通用终端", "", kLocalTerminalHost, "", false, false).first;
}

std::pair<std::string, bool> resolveDeviceEntry(const webterm::HostSet& set, std::string_view hostID,
                                                std::string_view entryID) {
  // The longer overload takes the relay switch, throttle and clock as arguments; this one supplies
  // the snapshot's own switch, the shared throttle and the current time.
  return resolveDeviceEntry(set, hostID, entryID, set.RelayEnabled, processEntryThrottle(), base::Time::Now());
}

// Refusals come first, then the device's host is resolved, and only then are the ACL pushed and
// the ticket minted. Keep that order: a refused request must neither contact the host nor produce
// a ticket.
void getTerminalEdge(server& s, httpd::Request& r, httpd::Response& w) {
  auto fail = [&](int status) {
    render(r, w, status, s.tmplV2, "terminal_handoff", templates::handoffData{.Mode = "fail"});
  };
  if ((!can(r, "terminal.use@self") && !can(r, "terminal.use@all")) || !queryParsable(r.RawQuery())) return fail(403);
  const std::string viewer = accountIDFrom(r);
  // The segment is cut from the still-escaped path and decoded afterwards, so an encoded slash
  // cannot shift the segment boundaries.
  auto seg = termproto::ParseDevicePathSeg(r.EscapedPath());
  if (!seg.Found) return fail(404);
  auto id = base::PathUnescape(seg.DeviceID);
  if (!id) return fail(403);
  const std::string deviceID = std::move(*id);

  auto query = base::ParseQuery(r.RawQuery());
  if (!query) return fail(403);
  const auto& args = query->All("arg");
  // The args.empty() test must stay ahead of the args.front() calls below. The first "arg" names
  // the session; the ones after it are presets.
  if (!authorizeTerminalDevice(s, r, viewer, deviceID) || args.empty()) return fail(403);
  auto target = authorizeTerminalArg(s, r, viewer, args.front());
  if (!target || args.front().size() > kEdgeArgMax) return fail(403);
  if (!requestPresetsValid(std::vector<std::string>(args.begin() + 1, args.end()))) return fail(403);
  // Only the viewer's own session is handed off, and only for this device.
  if (target->AccountID != viewer || (!target->DeviceID.empty() && target->DeviceID != deviceID)) return fail(403);

  // Binding, host, issuer and entry are all read from this one snapshot, so a registry change
  // during the request cannot mix two states.
  const webterm::HostSet set = termgwSet(s, r);
  const terminalViewer v = terminalViewerDecisionByID(s, r, deviceID);
  const std::string bindingAccount = v.Kind == terminalViewerKind::none ? "" : v.AccountID;
  const auto [hostID, entryID] = resolveDeviceBinding(s, r, set, deviceID, bindingAccount);
  // Checked before the proxy branch, so a device bound to the local host gets 404 here whoever is
  // viewing.
  if (hostID == kLocalTerminalHost) return fail(404);

  // The session argument is the viewer's own, but the device decision names another account or
  // none. The page then points at the proxy for target and retry alike, and no ticket is minted.
  if (v.Kind == terminalViewerKind::none || v.AccountID != viewer) {
    const std::string proxy = proxyFallbackURL(deviceID, *query);
    return render(r, w, 200, s.tmplV2, "terminal_handoff",
                  templates::handoffData{.Mode = "handoff", .Target = proxy, .RetryURL = proxy, .ProxyURL = proxy,
                                         .HostLabel = "反向代理"});
  }

  auto host = set.Hosts.find(hostID);
  auto iss = set.Issuers.find(hostID);
  if (host == set.Hosts.end() || iss == set.Issuers.end() || !iss->second) return fail(404);
  const std::string entry = resolveDeviceEntry(set, hostID, entryID).first;
  if (!termproto::IsHTTPSEdgeEntry(entry)) return fail(404);

  {
    // The push comes before the ticket so the host can hold the current access list when the
    // browser arrives. A failed push does not stop the hand-off; it is logged, except for the
    // read-only standby error.
    auto [ctx, cancel] = base::Context::WithTimeout(r.ctx(), kACLPushLimit);
    auto pushed = coordsvc::PushACL(s.svc(), ctx, hostID);
    cancel();
    if (!pushed && !coordsvc::Is(pushed.error(), coordsvc::ErrStandbyReadOnly))
      base::Logf("webui: A0 acl push host={}: {}", base::Quote(hostID), pushed.error().Text());
  }
  // The issuer belongs to this host, so the ticket verifies with the host's secret and not with
  // the console's.
  auto ticket = iss->second->IssueTermgwOpen(viewer, hostID, {});
  if (!ticket) {
    base::Logf("webui: mint termgw open ticket for host {} failed: {}", base::Quote(hostID), ticket.error().Text());
    return fail(500);
  }
  // The target keeps the whole query, not just the carried keys, so "host" must be removed by
  // hand. Set, not Add, makes the minted ticket replace one sent in the request.
  base::Values out = *query;
  out.Del("host");
  out.Set("ticket", std::move(*ticket));
  render(r, w, 200, s.tmplV2, "terminal_handoff",
         templates::handoffData{.Mode = "handoff",
                                .Target = entry + "/open?" + out.Encode(),
                                .RetryURL = edgeRetryURL(deviceID, *query),
                                .ProxyURL = proxyFallbackURL(deviceID, *query),
                                .HostLabel = host->second.Name.empty() ? hostID : host->second.Name});
}

// An empty result means no redirect. "wtret" names the session, "wtc_" keys are carried values
// with a prefix, and "wtts" is the time of the last hop.
std::optional<std::string> terminalReturnHop(server& s, httpd::Request& r) {
  const base::Values q = base::ParseQueryValues(r.RawQuery());
  const std::string ret = q.Get("wtret");
  if (ret.empty() || runeCount(ret) > kReturnArgMax) return std::nullopt;
  const auto& presets = q.All("wtc_arg");
  if (presets.size() > 1 || (presets.size() == 1 && !termproto::ValidatePreset(presets[0]))) return std::nullopt;
  const base::Time now = base::Time::Now();
  if (q.Has("wtts")) {
    if (const auto stamp = formInt(q.Get("wtts"), 0)) {
      // An age of 30 stops the hop and 61 lets it through. A stamp 600 seconds ahead gives -600,
      // which also passes, so a clock that runs ahead does not block returns.
      const std::int64_t age = now.Unix() - *stamp;
      if (age >= 0 && age < std::chrono::duration_cast<std::chrono::seconds>(kReturnHopMinGap).count())
        return std::nullopt;
    }
  }
  const std::string viewer = accountIDFrom(r);
  auto target = authorizeTerminalArg(s, r, viewer, ret);
  // A session without a device, such as "general", has no device path to return to.
  if (!target || target->DeviceID.empty()) return std::nullopt;

  base::Values next;
  next.Add("arg", termproto::NormalizeTerminalArg(ret));
  for (const std::string& key : termproto::ReturnCarryKeys()) {
    for (const auto& v : q.All("wtc_" + key)) next.Add(key, v);
  }
  // Must follow the session argument added above, because getTerminalEdge reads the first "arg" as
  // the session and the rest as presets.
  if (presets.size() == 1) next.Add("arg", presets[0]);
  // The new stamp travels in the edge URL, and getTerminalEdge copies it into the host's target.
  // The proxy URL drops it.
  next.Set("wtts", std::to_string(now.Unix()));

  const std::string& deviceID = target->DeviceID;
  const terminalViewer v = terminalViewerDecisionByID(s, r, deviceID);
  const webterm::HostSet set = termgwSet(s, r);
  const auto [hostID, entryID] =
      resolveDeviceBinding(s, r, set, deviceID, v.Kind == terminalViewerKind::none ? "" : v.AccountID);
  const std::string entry = resolveDeviceEntry(set, hostID, entryID).first;
  const std::string site = r.Header().Get("Sec-Fetch-Site");
  // A missing or same-origin header permits the edge road; same-site and cross-site requests go to
  // the proxy.
  if (hostID != kLocalTerminalHost && termproto::IsHTTPSEdgeEntry(entry) && site != "same-site" &&
      site != "cross-site")
    return fmt::format("{}d-{}/?{}", kTerminalEdgePath, base::PathEscape(deviceID), encodeQuerySpaceAsPct(next));
  return proxyFallbackURL(deviceID, next);
}

}  // namespace webui
