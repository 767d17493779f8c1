// The terminals page's data: the view-model rules (idle texts, tab titles,
// the option lists), the account groups with their device rows and five
// slots, the global block, and the page and body routes.
#include "internal/webui/terminals/terminals.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/webterm/env.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/terminals_allhost.h"
#include "internal/webui/terminals/terminal_access.h"
#include "internal/webui/terminals/terminal_edge.h"
#include "internal/webui/terminals/terminal_enter.h"
#include "internal/webui/terminals/terminal_theme.h"
#include "internal/webui/terminals/slot_notes.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load failed";
constexpr std::string_view kWebtermSessErr = "本机无终端服务或暂不可用";
constexpr std::string_view kGroupHostErr =
    "宿主不可达:无法读取该账号在远端终端宿主上的会话状态,下方槽位状态显示为未知";
// Counted in UTF-8 bytes, not characters, so a title in Chinese reaches the limit after about 40
// characters.
constexpr std::size_t kTitleMaxBytes = 120;

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- view-model rules

std::string webtermIdleText(std::int64_t s) {
  // The divisions round down and the tests run on whole seconds: 59 gives "<1m", 3599 gives "59m",
  // 3600 gives "1h", 86399 gives "23h" and 86400 gives "1d". A negative value also reads "<1m".
  if (s < 60) return "<1m";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s >= 86400) return std::to_string(s / 86400) + "d";
  return std::to_string(s / 3600) + "h";
}

std::string lastTwoOctets(std::string_view ip) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = ip.find('.', at);
    parts.push_back(ip.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() < 2) return std::string(ip);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

// Drops control characters and keeps the remaining bytes unchanged, so multi-byte characters
// survive. The two-byte controls need the lookahead below, because their lead byte C2 also starts
// printable characters such as "©" (C2 A9).
std::string stripTitleControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string sanitizeTitleLabel(std::string_view s) {
  // Stripping comes before trimming so that spaces which stood behind a control character are
  // trimmed too. The result is kept in a named string because t is a view into it.
  const std::string stripped = stripTitleControl(s);
  std::string_view t = base::TrimSpace(stripped);
  if (t.size() > kTitleMaxBytes) {
    // Byte 120 exists because the size is over 120. If a three-byte character fills bytes 119 to
    // 121, byte 120 is a continuation byte, cut steps back to 119 and the whole character is
    // dropped. If byte 120 starts a character, the cut stays at 120.
    std::size_t cut = kTitleMaxBytes;
    // Back to the first byte of the character that byte 120 belongs to.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xc0) == 0x80) --cut;
    t = t.substr(0, cut);
  }
  if (t.empty()) return "terminal";
  return std::string(t);
}

std::string terminalTitleLabel(std::string_view name, std::string_view ip, int slot) {
  return sanitizeTitleLabel(lastTwoOctets(base::TrimSpace(ip)) + "#" + std::to_string(slot) + "." +
                            std::string(base::TrimSpace(name)));
}

std::string terminalSlotTabTitle(std::string_view note, std::string_view name, std::string_view ip, int slot) {
  const std::string stripped = stripTitleControl(note);
  const std::string_view clean = base::TrimSpace(stripped);
  if (clean.empty()) return terminalTitleLabel(name, ip, slot);
  return sanitizeTitleLabel(lastTwoOctets(base::TrimSpace(ip)) + (asciiDigit(clean.front()) ? "#" : "") +
                            std::string(clean));
}

std::vector<templates::hostOption> buildDeviceHostOptions(const webterm::HostSet& set) {
  std::vector<templates::hostOption> out;
  out.reserve(set.Hosts.size());
  for (const auto& [id, h] : set.Hosts) out.push_back({id, h.Name});  // the map is in byte order
  return out;
}

std::vector<templates::entryOption> buildDeviceEntryOptions(const webterm::HostSet& set, std::string_view rowHost,
                                                            std::string_view storedEntry) {
  std::vector<templates::entryOption> out;
  bool storedListed = false;
  const auto entries = set.Entries.find(rowHost);
  for (const auto& [id, h] : set.Hosts) {
    // The row's own host, the local host and hosts without an edge label are not offered as
    // entries. If one of them is the stored entry, it is added after the loop.
    if (id == rowHost || id == kLocalTerminalHost || h.EdgeLabel.empty()) continue;
    // A host with no record under the row's host is still offered, only flagged, so a row host
    // missing from set.Entries marks all of its options as not provisioned.
    const bool provisioned = entries != set.Entries.end() && entries->second.contains(id);
    out.push_back({.ID = id, .Name = h.Name.empty() ? id : h.Name, .NotProvisioned = !provisioned});
    storedListed = storedListed || id == storedEntry;
  }
  // The stored choice must stay visible even when it would not be offered today. An id still among
  // the hosts is added as Unlabeled, and one that is gone is added as Stale under its bare id.
  if (!storedEntry.empty() && !storedListed) {
    if (auto h = set.Hosts.find(storedEntry); h != set.Hosts.end()) {
      out.push_back({.ID = std::string(storedEntry), .Name = h->second.Name.empty() ? std::string(storedEntry) : h->second.Name,
                     .Unlabeled = true});
    } else {
      out.push_back({.ID = std::string(storedEntry), .Name = std::string(storedEntry), .Stale = true});
    }
  }
  return out;
}

// The names are built from the same prefix and arguments as SessionName in buildDeviceSlots. The
// two must change together, or the open counts and the slot states would disagree.
std::vector<std::string> deviceSlotSessionNames(const protocol::Device& d) {
  std::vector<std::string> out;
  out.reserve(kTerminalSlotCount);
  for (int slot = 1; slot <= kTerminalSlotCount; ++slot)
    out.push_back("web-" + termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, slot));
  return out;
}

int openSessionCount(const protocol::Device& d, const sessionMap& m) {
  // An unknown session state counts as zero, so such devices sort with those that have nothing
  // open.
  if (!m) return 0;
  int n = 0;
  for (const std::string& name : deviceSlotSessionNames(d)) n += m->contains(name) ? 1 : 0;
  return n;
}

// Returns indices instead of moving devices, so that the caller can use the same index on its
// parallel arrays. openCounts must have one entry per device. With counts {0, 2, 1} the order is
// 1, 2, 0; equal counts go by address, and full ties keep the input order.
std::vector<std::size_t> terminalRowOrder(const std::vector<protocol::Device>& devices,
                                          const std::vector<int>& openCounts) {
  std::vector<std::size_t> order(devices.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (openCounts[a] != openCounts[b]) return openCounts[a] > openCounts[b];
    return vipLess(devices[a].VirtualIP, devices[b].VirtualIP);
  });
  return order;
}

// ---- sessions, notes and entries

sessionMap localSessionMap(server& s, httpd::Request& r, std::string_view accountID) {
  // The result has two kinds of "nothing": nullopt means the state could not be read and the slots
  // show as unknown, while an empty map means the service answered and no session is open.
  if (!s.deps.WebtermSessions) return std::nullopt;
  auto list = s.deps.WebtermSessions->List(r.ctx(), accountID);
  if (!list) return std::nullopt;
  std::map<std::string, termproto::Session> m;
  for (auto& sess : *list) {
    // The name is copied out first because sess is moved from in the same call that needs the key.
    // If a name occurs twice, emplace keeps the first session.
    std::string name = sess.Name;
    m.emplace(std::move(name), std::move(sess));
  }
  return m;
}

sessionMap remoteDeviceSessions(const std::vector<termproto::HostWebtermSession>& sessions,
                                const protocol::Device& d, std::string_view viewer, bool sharedOut) {
  return filterRemoteSessionsForDevices(sessions, {d}, termproto::WtUnixUser(viewer), sharedOut);
}

std::map<std::int64_t, std::string> deviceSlotNotes(server& s, httpd::Request& r, std::string_view host,
                                                    std::string_view deviceID, std::string_view viewer) {
  std::map<std::int64_t, std::string> stored;
  // A failed read is not reported: stored stays empty and the overlay is still merged in, so the
  // slots render with whatever notes the overlay holds.
  if (auto notes = s.svc().Query.TerminalsSlotNotes(r.ctx(), subjectFrom(r), host, deviceID, viewer))
    stored = std::move(*notes);
  return s.noteOverlay->Merge(host, deviceID, viewer, stored, base::Time::Now());
}

// The relay flag is passed on even when the entry is not HTTPS, so it means something only
// together with the first value; buildDeviceSlots likewise sets ViaRelay only where ViaEdge holds.
std::pair<bool, bool> edgeReadyFor(const webterm::HostSet& set, std::string_view host, std::string_view entry) {
  const auto [url, viaRelay] = resolveDeviceEntry(set, host, entry);
  return {termproto::IsHTTPSEdgeEntry(url), viaRelay};
}

std::vector<templates::terminalSlot> buildDeviceSlots(server& s, httpd::Request& r, std::string_view host,
                                                      std::string_view viewer, std::string_view preset,
                                                      const protocol::Device& d, const sessionMap& m, bool hasHosts,
                                                      bool edgeReady, bool viewerIsSelf, bool viaRelay,
                                                      terminalsRenderCache* cache) {
  base::Values base;
  // With a cache, theme and font parameters are baked once per viewer and reused by that viewer's
  // other devices. The values are copied into base, so the cached set is not tied to this row.
  // Without a cache they are baked for this call alone.
  if (cache) {
    auto it = cache->themeFont.find(viewer);
    if (it == cache->themeFont.end()) {
      base::Values q;
      bakeThemeFont(s, r, q, viewer);
      it = cache->themeFont.emplace(std::string(viewer), std::move(q)).first;
    }
    base = it->second;
  } else {
    bakeThemeFont(s, r, base, viewer);
  }
  const auto notes = deviceSlotNotes(s, r, host, d.ID, viewer);
  const std::string seg = hasHosts ? termproto::EncodeDevicePathSeg(d.ID) : std::string();
  // Both branches are strings inside d, so the reference makes no copy and stays valid as long as
  // d does. The device's note takes precedence over its hostname.
  const std::string& name = d.Note.empty() ? d.Hostname : d.Note;

  std::vector<templates::terminalSlot> out;
  out.reserve(kTerminalSlotCount);
  for (int slot = 1; slot <= kTerminalSlotCount; ++slot) {
    templates::terminalSlot t;
    t.Slot = slot;
    const std::string arg = termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, slot);
    t.SessionName = "web-" + arg;
    // The note has to be set before the title is built below, since terminalSlotTabTitle prefers
    // it over the device name.
    if (auto n = notes.find(slot); n != notes.end()) t.Note = n->second;
    const std::string title = terminalSlotTabTitle(t.Note, name, d.VirtualIP, slot);
    auto [url, viaEdge] = bakeEnterURLFromBase(base, arg, title, preset, host, seg, edgeReady, viewerIsSelf);
    t.EnterURL = std::move(url);
    t.ViaEdge = viaEdge;
    t.ViaRelay = viaEdge && viaRelay;
    // Keeps "could not be read" apart from "no session": with a map present but no matching name,
    // both SessUnknown and HasSession stay false.
    t.SessUnknown = !m.has_value();
    if (m) {
      if (auto it = m->find(t.SessionName); it != m->end()) {
        t.HasSession = true;
        t.Attached = it->second.Attached;
        // Idle time is given only for a session nobody is attached to; an attached one leaves the
        // text empty.
        if (!t.Attached) t.IdleText = webtermIdleText(it->second.IdleSeconds);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// ---- the groups

base::Result<templates::terminalAccountGroup> buildTerminalAccountGroup(server& s, httpd::Request& r,
                                                                        std::string_view accountID,
                                                                        std::string_view viewerID,
                                                                        const html::Secret& csrf, std::string themeOK,
                                                                        std::string themeErr,
                                                                        terminalsRenderCache& cache) {
  const rbac::Subject who = subjectFrom(r);
  TRY_ASSIGN(acct, s.svc().Query.TerminalsAccountGroup(r.ctx(), who, accountID));
  // Read once for the group and copied to each device on the local host, including the unknown
  // state when the read failed.
  const sessionMap local = localSessionMap(s, r, accountID);
  const webterm::HostSet set = termgwSet(s, r);

  templates::terminalAccountGroup g;
  g.Email = acct.Email;
  g.AccountID = std::string(accountID);
  g.Expanded = accountID == viewerID;
  // The group's theme fields come from the account itself, whereas the enter URLs in
  // buildDeviceSlots use the theme of each device's viewer, which is decided separately below.
  const terminalColors colors = terminalColorsForForm(s, r, accountID);
  const terminalFont font = fontForForm(s, r, accountID);
  g.Bg = colors.Background;
  g.Fg = colors.Foreground;
  g.Cursor = colors.Cursor;
  g.Selection = colors.SelectionBackground;
  g.FontSize = font.Size;
  g.FontFamily = font.Family;
  g.ThemeOK = std::move(themeOK);
  g.ThemeErr = std::move(themeErr);
  g.CSRF = csrf;

  // Per device: its binding account, host, entry and sessions.
  struct devInfo {
    std::string host, entry, viewer;
    sessionMap sessions;
  };
  std::vector<devInfo> infos;
  infos.reserve(acct.Devices.size());
  std::optional<sharedOutTest> sharedOut;  // read once, on the first remote device
  for (const protocol::Device& d : acct.Devices) {
    devInfo info;
    // The viewer comes first because the binding lookup, the session filter and later the preset
    // depend on it.
    info.viewer = terminalViewerDecision(s, r, d).AccountID;
    std::tie(info.host, info.entry) = resolveDeviceBinding(s, r, set, d.ID, info.viewer);
    if (info.host == kLocalTerminalHost) {
      info.sessions = local;
    } else {
      // The listing is held in cache.remote, which the caller shares between groups, so devices on
      // the same host need not fetch it again.
      const remoteSessionsFetch& f = termgwSessionsCached(s, r, cache.remote, info.host);
      if (f.err) {
        // The device's sessions stay nullopt, so its slots show as unknown rather than empty. The
        // group carries one message however many devices are affected, and the build goes on.
        if (g.HostErr.empty()) g.HostErr = kGroupHostErr;
      } else {
        if (!sharedOut) sharedOut = sharedOutDeviceSet(s, r, std::string(accountID));
        info.sessions = remoteDeviceSessions(f.sessions, d, info.viewer, (*sharedOut)(d.ID));
      }
    }
    infos.push_back(std::move(info));
  }
  // Counting takes its own pass because the row order needs the counts of all devices before the
  // first row is built. infos and open are both in the order of acct.Devices.
  std::vector<int> open;
  open.reserve(acct.Devices.size());
  for (std::size_t i = 0; i < acct.Devices.size(); ++i) open.push_back(openSessionCount(acct.Devices[i], infos[i].sessions));

  g.Devices.reserve(acct.Devices.size());
  for (std::size_t i : terminalRowOrder(acct.Devices, open)) {
    const protocol::Device& d = acct.Devices[i];
    devInfo& info = infos[i];
    std::string preset;
    // A failed preset read leaves the preset empty and the row is still built.
    if (auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), who, d.ID, info.viewer)) preset = std::move(*p);
    templates::terminalDeviceRow row =
        buildSingleTerminalRowIn(s, r, set, info.host, info.entry, info.sessions, info.viewer, d, std::move(preset),
                                 csrf, &cache);
    g.Devices.push_back(std::move(row));
  }
  return g;
}

void populateGlobalBlock(server& s, httpd::Request& r, std::string_view viewer, templates::terminalsView& v) {
  webterm::Cfg cfg;
  // If the settings cannot be read, the block shows the values of a default-constructed Cfg and no
  // error is raised.
  if (auto c = s.svc().Query.TerminalsWebtermCfg(r.ctx(), subjectFrom(r))) cfg = *c;
  v.Webterm.Max = cfg.Max;
  v.Webterm.GlobalMax = cfg.GlobalMax;
  v.Webterm.IdleHours = cfg.IdleHours;
  v.Webterm.History = cfg.History;
  const auto [written, mtime] = webterm::StatWebtermEnv(s.webtermEnvPath);
  v.Webterm.EnvWritten = written;
  v.Webterm.EnvMtime = mtime;
  v.Webterm.EnvError.clear();
  v.GlobalMax = cfg.GlobalMax;
  v.GeneralEnterURL = bakeGeneralURL(s, r, viewer);
  // The listing serves only as a probe here: its content is dropped, and just the failure to get
  // one sets the message. An empty listing is no error.
  v.WebtermSessErr = localSessionMap(s, r, viewer) ? "" : std::string(kWebtermSessErr);
}

namespace {
// The all-web-terminals block of the global fragment, over the page's own
// gateway-host listings.
void populateAllHostBlock(server& s, httpd::Request& r, std::string_view viewer, terminalsRenderCache& cache,
                          bool global, templates::terminalsView& v) {
  const html::Secret csrf = v.CSRF;
  populateAllHostSessions(s, r, viewer, csrf, v, cache.remote, global);
}
}  // namespace

base::Result<templates::terminalsView> terminalsData(server& s, httpd::Request& r, std::string_view viewer,
                                                     std::string filter) {
  TRY_ASSIGN(frame, s.baseData(r, "terminals"));
  templates::terminalsView v;
  static_cast<webui::baseData&>(v) = std::move(frame);
  const bool seesAll = can(r, "terminal.use@all");
  if (filter.empty()) filter = "all";
  // Without the all-accounts permission the requested filter is overwritten with the viewer's own
  // id, so the account parameter of getTerminalsBody cannot select someone else's group. This must
  // stay after the empty-filter default and before the filter is used.
  if (!seesAll) filter = std::string(viewer);
  // The shared-in group is not an account that can be built by id, so for a viewer who sees all
  // accounts its id falls back to the full list.
  if (filter == kSharedInGroupID) filter = "all";
  v.Filter = filter;
  // Hidden only when a viewer with full sight has picked a single account. The block's data is
  // filled in either way.
  v.ShowGlobal = !seesAll || filter == "all";
  populateGlobalBlock(s, r, viewer, v);

  std::vector<coordsvc::AccountRef> accounts;
  if (seesAll) {
    TRY_ASSIGN(list, s.svc().Query.TerminalsAccounts(r.ctx(), subjectFrom(r)));
    accounts = std::move(list);
    for (const auto& a : accounts) v.AccountOptions.push_back({a.ID, a.Email});
  }

  // One cache serves the whole page, so groups and the all-host block share remote listings and
  // baked theme values. It lives only for this request.
  terminalsRenderCache cache;
  const html::Secret csrf = v.CSRF;
  if (seesAll && filter == "all") {
    for (const auto& a : accounts) {
      // An error in one group ends the whole page, unlike an unreachable host, which only marks
      // its own group.
      TRY_ASSIGN(g, buildTerminalAccountGroup(s, r, a.ID, viewer, csrf, "", "", cache));
      v.Accounts.push_back(std::move(g));
    }
    // Runs after the groups so that it can reuse the host listings they have already put in the
    // cache.
    populateAllHostBlock(s, r, viewer, cache, true, v);
  } else {
    TRY_ASSIGN(g, buildTerminalAccountGroup(s, r, filter, viewer, csrf, "", "", cache));
    // A group shown by itself is opened even if it belongs to another account; the builder alone
    // would open only the viewer's own.
    g.Expanded = true;
    v.Accounts.push_back(std::move(g));
    if (!seesAll) populateAllHostBlock(s, r, viewer, cache, false, v);
  }
  if (!seesAll) {
    // Viewers without full sight get the shared devices as an extra group after their own, and no
    // group is added when the builder gives nothing.
    if (auto shared = buildSharedTerminalGroup(s, r, viewer, csrf, cache)) v.Accounts.push_back(std::move(*shared));
  }
  return v;
}

base::Result<templates::terminalsView> terminalsGlobalData(server& s, httpd::Request& r, std::string_view viewer) {
  TRY_ASSIGN(frame, s.baseData(r, "terminals"));
  templates::terminalsView v;
  static_cast<webui::baseData&>(v) = std::move(frame);
  populateGlobalBlock(s, r, viewer, v);
  // The fragment is built without account groups, so the cache starts empty and the all-host block
  // cannot draw on listings from an earlier page load.
  terminalsRenderCache cache;
  populateAllHostBlock(s, r, viewer, cache, can(r, "terminal.use@all"), v);
  return v;
}

void renderTerminalsGlobalErr(server& s, httpd::Response& w, httpd::Request& r, std::string message) {
  auto v = terminalsGlobalData(s, r, accountIDFrom(r));
  if (!v) {
    base::Logf("webui: terminals global block: {}", v.error().Text());
    return failInternal(w, kLoadFailed);
  }
  // Set after the block is built, so the given message replaces any that filling the block left
  // there. The answer still has status 200, with the failure shown inside the fragment.
  v->AllSessErr = std::move(message);
  render(r, w, 200, s.tmplV2, "terminals_global", *v);
}

// ---- routes

namespace {

void renderTerminals(server& s, httpd::Request& r, httpd::Response& w, std::string filter, std::string_view name) {
  auto v = terminalsData(s, r, accountIDFrom(r), std::move(filter));
  if (!v) {
    base::Logf("webui: terminals page: {}", v.error().Text());
    return failInternal(w, kLoadFailed);
  }
  render(r, w, 200, s.tmplV2, name, *v);
}

}  // namespace

void getTerminals(server& s, httpd::Request& r, httpd::Response& w) {
  // The hop is tested before any page data is read, so a redirected request does not pay for
  // building the page. The body route has no such step.
  if (auto hop = terminalReturnHop(s, r)) return httpd::Redirect(r, w, *hop, 302);
  renderTerminals(s, r, w, "all", "terminals");
}

void getTerminalsBody(server& s, httpd::Request& r, httpd::Response& w) {
  // A missing account parameter arrives as an empty filter, which terminalsData turns into "all"
  // or the viewer's own id.
  renderTerminals(s, r, w, r.Query("account"), "terminals_body");
}

httpd::Handler terminalsPageHandler(server& s, std::string_view name) {
  // Stays null for an unknown name, which then yields an empty handler. The caller must test for
  // that before calling it.
  void (*f)(server&, httpd::Request&, httpd::Response&) = nullptr;
  if (name == "getTerminals") f = getTerminals;
  if (name == "getTerminalsBody") f = getTerminalsBody;
  if (name == "getTerminalRow") f = getTerminalRow;
  if (name == "postTerminalSlotNote") f = postTerminalSlotNote;
  if (name == "postTerminalDeviceHost") f = postTerminalDeviceHost;
  if (name == "postTerminalDeviceEntry") f = postTerminalDeviceEntry;
  if (name == "postTerminalsSettings") f = postTerminalsSettings;
  if (name == "postTerminalPreset") f = postTerminalPreset;
  if (name == "postMemberTerminalPreset") f = postMemberTerminalPreset;
  if (name == "postAdminTerminalsTheme") f = postAdminTerminalsTheme;
  if (name == "postMemberTerminalTheme") f = postMemberTerminalTheme;
  if (name == "postTerminalsKill") f = postTerminalsKill;
  if (name == "postTerminalsKillHost") f = postTerminalsKillHost;
  if (name == "postTerminalsReapIdle") f = postTerminalsReapIdle;
  if (!f) return {};
  // The handler holds a shared_ptr to the server, so the server lives at least as long as the
  // handler does. This requires s to be owned by a shared_ptr already; otherwise shared_from_this
  // throws.
  return [self = s.shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
}

}  // namespace webui
