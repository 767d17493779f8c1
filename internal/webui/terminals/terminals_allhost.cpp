// The all-web-terminals block: collecting the sessions of every terminal
// host the console reaches, the enter map that ties a (host, session) pair
// to a device's slot, and the grouping into account, general and loose
// groups.
#include "internal/webui/terminals/terminals_allhost.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/coordsvc/services.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/terminal_access.h"
#include "internal/webui/terminals/terminals.h"

namespace webui {

namespace {

// Only sessions of this origin can land in an account's group; any other origin is sorted into the
// loose group. Sessions from gateway hosts are stamped with it when they are collected.
constexpr std::string_view kOriginAccount = "account";
// "web-" and the longest slot argument that leaves room for "x" and a
// slot digit.
constexpr std::size_t kStemCut = 4 + 30;
// Rows of this origin get a fixed owner label whatever their Unix user is, and never an enter
// link.
constexpr std::string_view kOriginLegacy = "legacy";

constexpr std::string_view kLocalScanWarn = "本机终端服务读取失败,本机会话可能未列出";
constexpr std::string_view kOwnDevicesWarn = "本账号设备清单读取失败,远端会话可能未列出";
// Starts with a space because the host id is put in front of it; the same holds for the next text.
constexpr std::string_view kHostDownWarn = " 宿主暂不可达,其会话未列出";
constexpr std::string_view kHostNoOwnerWarn =
    " 宿主未升级(会话不报属主):该盒上的会话状态可能不完整,共享撤销时其上的会话不会被清理";
// Shown in place of the groups: without the accounts no session can be given an owner, so nothing
// is listed.
constexpr std::string_view kAccountsErr = "账号列表读取失败,暂不显示会话(避免归属误判);请稍后刷新重试";
// Shown together with the groups, which are still listed but carry no enter links.
constexpr std::string_view kDevicesErr =
    "设备列表读取失败,「进入」链接暂不可用(不影响查看与关闭);请稍后刷新重试";
constexpr std::string_view kLegacyOwner = "遗留(旧共享)";
constexpr std::string_view kNoOwner = "未归属";

// A box that cannot write still offers note edits when it has both its own box id and a URL to
// forward them to; one of the two is not enough.
bool canEditNotes(const server& s) {
  return s.deps.Writable || (!s.deps.BoxID.empty() && !s.deps.NoteForwardURL.empty());
}

// A null map means that no enter data is to be used, and gives the same answer as a key that is
// not found. The result points into the map, so it is valid only while the map keeps that entry.
const hostSessionEnter* enterOf(const hostEnterMap* enter, const hostSessionKey& key) {
  if (!enter) return nullptr;
  auto it = enter->find(key);
  return it == enter->end() ? nullptr : &it->second;
}

// The accounts by terminal Unix user and by id.
struct accountIndex {
  // The pointers refer to elements of the vector given to the constructor; it must outlive the
  // index and must not be resized meanwhile.
  std::unordered_map<std::string, const protocol::Account*> byUser, byID;
  explicit accountIndex(const std::vector<protocol::Account>& accounts) {
    byUser.reserve(accounts.size());
    byID.reserve(accounts.size());
    for (const protocol::Account& a : accounts) {
      // emplace keeps an existing key, so if two accounts map to the same Unix user, the one
      // listed first wins.
      byUser.emplace(termproto::WtUnixUser(a.ID), &a);
      byID.emplace(a.ID, &a);
    }
  }
  const protocol::Account* user(const std::string& u) const {
    auto it = byUser.find(u);
    return it == byUser.end() ? nullptr : it->second;
  }
  const protocol::Account* id(const std::string& i) const {
    auto it = byID.find(i);
    return it == byID.end() ? nullptr : it->second;
  }
};

// Host and Stale are left to the caller, which sets them even for rows whose enter data may not be
// copied.
void copyEnter(templates::hostTerminalRow& row, const hostSessionEnter& e) {
  row.EnterURL = e.URL;
  row.Note = e.Note;
  row.DeviceID = e.DeviceID;
  row.Slot = e.Slot;
  row.DeviceName = e.DeviceName;
  row.CanNote = e.CanNote;
  row.ViaEdge = e.ViaEdge;
  row.ViaRelay = e.ViaRelay;
}

}  // namespace

// Sessions listed locally may have an empty host; every map key and comparison needs the one
// spelling produced here.
std::string hostKeyOf(std::string_view host) {
  return host.empty() ? std::string(kLocalTerminalHost) : std::string(host);
}

// Uses the server's own time zone. Zero, negative or unconvertible times give an empty text rather
// than a date in 1970.
std::string sessionCreatedText(std::int64_t unixSeconds) {
  if (unixSeconds <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// ---- the enter map

base::Result<hostEnterMap> buildHostEnterURLs(server& s, httpd::Request& r, const webterm::HostSet& set,
                                              const std::vector<termproto::HostWebtermSession>& local,
                                              const hostSessionLists& remote) {
  // Session name -> the hosts where it is wanted, each once.
  std::unordered_map<std::string, std::vector<std::string>> wanted;
  auto want = [&](const std::string& host, const std::string& name) {
    auto& hosts = wanted[name];
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  };
  for (const auto& sess : local) {
    // The general session belongs to no device slot, so it is left out of the search, as are local
    // sessions of another origin.
    if (sess.Origin == kOriginAccount && sess.Name != kGeneralSessionName) want(hostKeyOf(sess.Host), sess.Name);
  }
  for (const auto& [host, list] : remote) {
    // The origin is not tested here: these lists are as fetched, and only the copies collected for
    // display are stamped with an origin.
    for (const auto& sess : list) want(host, sess.Name);
  }
  // Returns before the device list is read, so a page without candidate sessions costs no store
  // query.
  if (wanted.empty()) return hostEnterMap{};
  // A cheap first test per device: slot n > 1 of a device is its slot-1
  // name (cut to leave room when long) followed by "x" and n, so a device
  // none of whose names is wanted is passed over after one derivation.
  std::unordered_set<std::string> stems;
  stems.reserve(wanted.size() * 2);
  for (const auto& [name, hosts] : wanted) {
    stems.insert(name);
    const std::size_t n = name.size();
    // Example: "web-abcdx3" adds "web-abcd" as well. A slot-1 name that merely happens to end like
    // this adds a needless stem, which at worst costs one full derivation, since the exact names
    // are compared later.
    if (n > 6 && name[n - 2] == 'x' && name[n - 1] >= '2' && name[n - 1] <= '5') stems.insert(name.substr(0, n - 2));
  }
  auto mayBeWanted = [&](const protocol::Device& d) {
    const std::string first = "web-" + termproto::DeriveTerminalSlotArg(d.VirtualIP, d.ID, 1);
    if (stems.contains(first)) return true;
    // A slot-1 name of 36 characters is cut to 34 before "x3" is appended, so the stem of slot 3
    // is that 34-character prefix and not the whole name.
    return first.size() > kStemCut && stems.contains(first.substr(0, kStemCut));
  };

  // An error here goes back to the caller, which then shows the sessions without enter data.
  TRY_ASSIGN(devices, s.deps.Store->ListAllDevices(r.ctx()));
  const rbac::Subject who = subjectFrom(r);
  const std::string signedIn = accountIDFrom(r);
  const bool notes = canEditNotes(s);
  terminalsRenderCache cache;  // each account's theme and font once
  hostEnterMap out;
  std::vector<std::string> names;
  for (const protocol::Device& d : devices) {
    if (!mayBeWanted(d)) continue;
    names = deviceSlotSessionNames(d);
    // The union over all five slots: with slot 1 open on host A and slot 2 on host B, the device
    // is worked through once for each host.
    std::vector<std::string> hosts;
    for (const std::string& name : names) {
      auto it = wanted.find(name);
      if (it == wanted.end()) continue;
      for (const std::string& h : it->second) {
        if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
      }
    }
    if (hosts.empty()) continue;
    std::sort(hosts.begin(), hosts.end());

    std::string preset;
    // A failed read just leaves the preset empty; the links are still built.
    if (auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), who, d.ID, d.AccountID)) preset = std::move(*p);
    const std::string& display = d.Note.empty() ? d.Hostname : d.Note;
    // The binding is the one of the device's own account, not of whoever views the page, so
    // Current means current for the owner.
    const auto [boundHost, boundEntry] = resolveDeviceBinding(s, r, set, d.ID, d.AccountID);
    for (const std::string& h : hosts) {
      const bool current = h == boundHost;
      const bool remoteHost = h != kLocalTerminalHost;
      // The stored relay entry belongs to the bound host only; for another host an empty entry is
      // passed.
      const auto [edgeReady, viaRelay] = edgeReadyFor(set, h, current ? std::string_view(boundEntry) : "");
      // No session map is given: only the links, notes and names of the slots are used here, while
      // attached state and idle time come from the listings.
      const auto slots = buildDeviceSlots(s, r, h, d.AccountID, preset, d, std::nullopt, remoteHost, edgeReady,
                                          !signedIn.empty() && d.AccountID == signedIn, viaRelay, &cache);
      for (const templates::terminalSlot& slot : slots) {
        auto it = wanted.find(slot.SessionName);
        // All slots come back for each host, but only those with a session on this very host are
        // kept. With slot 1 on A and slot 2 on B, slot 2 is dropped in the round for A.
        if (it == wanted.end() || std::find(it->second.begin(), it->second.end(), h) == it->second.end()) continue;
        hostSessionEnter e{.Host = h, .Current = current, .AccountID = d.AccountID, .URL = slot.EnterURL,
                           .Note = slot.Note, .CanNote = current && notes, .DeviceID = d.ID, .DeviceName = display,
                           .DeviceVIP = d.VirtualIP, .Slot = slot.Slot, .ViaEdge = slot.ViaEdge,
                           .ViaRelay = slot.ViaRelay};
        if (!current) {
          if (remoteHost) {
            // A remote leftover of a device that moved away: its note
            // stays readable, but it can no longer be entered from here.
            e.URL.clear();
            e.ViaEdge = e.ViaRelay = false;
          } else {
            // A local leftover is the reverse case: it keeps its link and loses its note. CanNote
            // is already false for both kinds.
            e.Note.clear();
          }
        }
        out.insert_or_assign(hostSessionKey{h, slot.SessionName}, std::move(e));  // a later device wins
      }
    }
  }
  return out;
}

// ---- grouping

std::vector<templates::hostTerminalRow> resolveHostSessionRows(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Account>& accounts,
    const html::Secret& csrf, const hostEnterMap* enter) {
  const accountIndex idx(accounts);
  std::vector<templates::hostTerminalRow> out;
  out.reserve(sessions.size());
  for (const auto& sess : sessions) {
    const std::string host = hostKeyOf(sess.Host);
    // The host is part of the key because the same session name can exist on several hosts at
    // once.
    const hostSessionEnter* e = enterOf(enter, {host, sess.Name});
    templates::hostTerminalRow row;
    row.Name = sess.Name;
    row.Origin = sess.Origin;
    row.Attached = sess.Attached;
    row.IdleText = webtermIdleText(sess.IdleSeconds);
    row.CreatedText = sessionCreatedText(sess.CreatedUnix);
    row.SocketPath = sess.SocketPath;
    row.OwnerUser = sess.OwnerUser;
    row.CSRF = csrf;
    row.Host = host;
    row.Stale = host != kLocalTerminalHost && e && !e->Current;
    if (sess.Origin == kOriginLegacy) {
      row.OwnerLabel = kLegacyOwner;
    } else if (host == kLocalTerminalHost) {
      const protocol::Account* a = idx.user(sess.OwnerUser);
      row.OwnerLabel = a ? a->Email : std::string(kNoOwner);
      // Name and Unix user must lead to the same account; otherwise the row would offer a link
      // into a device of a different account.
      if (a && e && e->AccountID == a->ID) copyEnter(row, *e);
    } else if (const protocol::Account* a = e ? idx.id(e->AccountID) : nullptr) {
      row.OwnerLabel = a->Email;
      copyEnter(row, *e);
    } else {
      row.OwnerLabel = kNoOwner;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Puts each session in exactly one place: loose without a usable owner or origin, under its
// account and device when the owner may use the matched device, else general. The count returned
// covers all three.
std::pair<std::vector<templates::allHostGroup>, std::int64_t> groupHostSessions(
    const std::vector<termproto::HostWebtermSession>& sessions, const std::vector<protocol::Account>& accounts,
    const html::Secret& csrf, const hostEnterMap* enter, std::string_view viewer, const sharedInDeviceMap& sharedIn) {
  const accountIndex idx(accounts);
  struct groupBuild {
    std::string accountID;
    std::string email;
    std::vector<templates::allHostDevice> devs;  // in order of first appearance
    // Holds positions, not pointers, because the vector may move its elements as it grows;
    // groupByAccount does the same for groups.
    std::unordered_map<std::string, std::size_t> devByID;
    std::int64_t terms = 0;
  };
  std::vector<groupBuild> groups;
  std::unordered_map<std::string, std::size_t> groupByAccount;
  std::vector<termproto::HostWebtermSession> general, loose;

  for (const auto& sess : sessions) {
    const std::string host = hostKeyOf(sess.Host);
    const hostSessionEnter* e = enterOf(enter, {host, sess.Name});
    const protocol::Account* owner = nullptr;
    // A reported Unix user decides wherever there is one. A local session is always judged by it,
    // so a local one without a known user has no owner.
    if (host == kLocalTerminalHost || !sess.OwnerUser.empty()) {
      owner = idx.user(sess.OwnerUser);
    } else if (e) {
      owner = idx.id(e->AccountID);  // a remote session without owner: the device's account
    }
    const bool own = e && owner && e->AccountID == owner->ID;
    bool usable = own;
    // Example: B has a session on a device that A shares with B. The name matches A's device, so
    // it is not B's own, but the shared-in set of B contains the device and the session is listed
    // under B.
    if (!usable && e && owner) {
      auto in = sharedIn.find(owner->ID);
      usable = in != sharedIn.end() && in->second.contains(e->DeviceID);
    }
    // Tested before usable, so a session of a foreign origin goes to the loose group even when its
    // name matches a device slot.
    if (sess.Origin != kOriginAccount || !owner) {
      loose.push_back(sess);
      continue;
    }
    // From here on usable implies that both e and owner are set, which the lines below rely on
    // when they dereference them.
    if (!usable) {
      general.push_back(sess);
      continue;
    }
    // The size before the push is the index that the new group will get; the reference is taken
    // only after the push, which may move the elements.
    auto [git, fresh] = groupByAccount.try_emplace(owner->ID, groups.size());
    if (fresh) groups.push_back({.accountID = owner->ID, .email = owner->Email});
    groupBuild& g = groups[git->second];
    auto [dit, newDev] = g.devByID.try_emplace(e->DeviceID, g.devs.size());
    if (newDev) g.devs.push_back({.Name = e->DeviceName, .VIP = e->DeviceVIP});
    templates::allHostDevice& dev = g.devs[dit->second];

    templates::allHostSlot slot;
    // The owner's own note if there is one, else the slot number, such as "#3".
    slot.Label = own && !e->Note.empty() ? e->Note : "#" + std::to_string(e->Slot);
    slot.Attached = sess.Attached;
    slot.IdleText = webtermIdleText(sess.IdleSeconds);
    // Link and note were built for the device's account, so a session on a shared-in device shows
    // neither.
    if (own) slot.EnterURL = e->URL;
    slot.Name = sess.Name;
    slot.Socket = sess.SocketPath;
    slot.OwnerUser = sess.OwnerUser;
    slot.CSRF = csrf;
    slot.DeviceID = e->DeviceID;
    slot.Slot = e->Slot;
    slot.DeviceName = e->DeviceName;
    if (own) slot.Note = e->Note;
    slot.CanNote = own && e->CanNote;
    slot.Host = host;
    // Only a remote session can be stale; a local one on a device bound elsewhere is not marked.
    slot.Stale = host != kLocalTerminalHost && !e->Current;
    slot.ViaEdge = e->ViaEdge;
    slot.ViaRelay = e->ViaRelay;
    dev.Slots.push_back(std::move(slot));
    ++dev.TermCount;
    ++g.terms;
  }

  std::vector<templates::allHostGroup> out;
  out.reserve(groups.size() + 2);
  for (groupBuild& g : groups) {
    templates::allHostGroup ag;
    ag.Email = std::move(g.email);
    ag.TermCount = g.terms;
    // Must be read before the devices are moved out on the next line.
    ag.DevCount = static_cast<std::int64_t>(g.devs.size());
    ag.Devices = std::move(g.devs);
    ag.Expanded = g.accountID == viewer;
    out.push_back(std::move(ag));
  }
  // The general group is always appended, even when empty; the loose group only when it has rows.
  templates::allHostGroup gen;
  gen.General = true;
  gen.Rows = resolveHostSessionRows(general, accounts, csrf, nullptr);
  gen.TermCount = static_cast<std::int64_t>(gen.Rows.size());
  out.push_back(std::move(gen));
  if (!loose.empty()) {
    templates::allHostGroup lg;
    lg.Loose = true;
    lg.Rows = resolveHostSessionRows(loose, accounts, csrf, nullptr);
    lg.TermCount = static_cast<std::int64_t>(lg.Rows.size());
    out.push_back(std::move(lg));
  }
  return {std::move(out), static_cast<std::int64_t>(sessions.size())};
}

// ---- collecting

void populateAllHostSessions(server& s, httpd::Request& r, std::string_view viewer, const html::Secret& csrf,
                             templates::terminalsView& v, remoteSessionsCache& cache, bool global) {
  const std::string viewerUser = termproto::WtUnixUser(viewer);
  const rbac::Subject who = subjectFrom(r);
  std::vector<termproto::HostWebtermSession> collected;
  // Kept unfiltered beside collected: the enter map is built from all local sessions, also in
  // member mode.
  std::vector<termproto::HostWebtermSession> localAll;

  if (s.deps.WebtermSessions) {
    if (auto list = s.deps.WebtermSessions->ListAllHostSessions(r.ctx())) {
      localAll = std::move(*list);
      for (const auto& sess : localAll) {
        if (global || sess.OwnerUser == viewerUser) collected.push_back(sess);
      }
    } else {
      // Not fatal: the sessions of the gateway hosts are still collected.
      v.AllSessWarn.emplace_back(kLocalScanWarn);
    }
  }

  const webterm::HostSet set = termgwSet(s, r);
  std::vector<std::string> remoteHosts;
  for (const auto& [id, h] : set.Hosts) {
    if (id != kLocalTerminalHost) remoteHosts.push_back(id);  // the map is in byte order
  }

  // Member mode: the devices whose slots may hold the viewer's sessions,
  // with each device's host for the viewer.
  struct candidate {
    // Points into own or sharedInDevs; both are filled before the first candidate is added and
    // must not change afterwards.
    const protocol::Device* dev;
    std::string host;
  };
  std::vector<protocol::Device> own, sharedInDevs;
  std::vector<candidate> candidates;
  bool ownFailed = false;
  if (!global && !remoteHosts.empty()) {
    if (auto list = s.deps.Store->ListDevicesByAccountID(r.ctx(), viewer)) {
      own = std::move(*list);
    } else {
      ownFailed = true;
      v.AllSessWarn.emplace_back(kOwnDevicesWarn);
    }
    sharedInDevs = sharedInTerminalDevices(s, r, viewer);
    for (const auto* list : {&own, &sharedInDevs}) {
      for (const protocol::Device& d : *list) {
        // Resolved for the viewer, since a shared device may be bound to a different host for each
        // account.
        candidates.push_back({&d, resolveDeviceBinding(s, r, set, d.ID, viewer).first});
      }
    }
  }
  std::optional<sharedOutTest> sharedOut;  // read at the first decision that needs it
  auto isSharedOut = [&](std::string_view deviceID) {
    if (!sharedOut) sharedOut = sharedOutDeviceSet(s, r, std::string(viewer));
    return (*sharedOut)(deviceID);
  };

  hostSessionLists remoteLists;
  for (const std::string& host : remoteHosts) {
    const remoteSessionsFetch& f = termgwSessionsCached(s, r, cache, host);
    // An unreachable host costs only its own sessions; the loop goes on with the others.
    if (f.err) {
      v.AllSessWarn.push_back(host + std::string(kHostDownWarn));
      continue;
    }
    if (std::any_of(f.sessions.begin(), f.sessions.end(), [](const auto& x) { return x.OwnerUser.empty(); }))
      v.AllSessWarn.push_back(host + std::string(kHostNoOwnerWarn));
    // Stored before any member filtering, so the enter map sees the host's full listing.
    remoteLists[host] = f.sessions;
    auto collect = [&](const termproto::HostWebtermSession& sess) {
      termproto::HostWebtermSession c = sess;
      c.Host = host;
      // Without this stamp the grouping would treat the session as loose.
      c.Origin = kOriginAccount;
      collected.push_back(std::move(c));
    };
    if (global) {
      for (const auto& sess : f.sessions) collect(sess);
      continue;
    }
    // Slot name -> strict: a session without owner there is not taken as
    // the viewer's.
    std::unordered_map<std::string, bool> strictByName;
    auto addSlots = [&](std::string_view vip, std::string_view id, bool strict) {
      for (int n = 1; n <= kTerminalSlotCount; ++n)
        strictByName["web-" + termproto::DeriveTerminalSlotArg(vip, id, n)] = strict;
    };
    for (const candidate& c : candidates) {
      // A device counts only on the host it is bound to for the viewer, so in member mode
      // leftovers on its former host are not collected.
      if (c.host != host) continue;
      // On someone else's device, or on an own device shared out, an ownerless session could
      // belong to another account, so it is not credited to the viewer.
      const bool strict = c.dev->AccountID != viewer ? true : isSharedOut(c.dev->ID);
      addSlots(c.dev->VirtualIP, c.dev->ID, strict);
    }
    // Fallback when the store could not list the viewer's devices: those bound to this host are
    // asked for instead, which still finds their sessions.
    if (ownFailed) {
      if (auto bound = s.svc().Query.TerminalsBoundOwnDevices(r.ctx(), who, host, viewer)) {
        for (const auto& d : *bound) addSlots(d.VirtualIP, d.ID, isSharedOut(d.ID));
      }
    }
    for (const auto& sess : f.sessions) {
      auto it = strictByName.find(sess.Name);
      if (it == strictByName.end()) continue;
      // Without an owner the slot's strictness decides; with one, only the viewer's Unix user
      // matches, strict or not.
      if (sess.OwnerUser.empty() ? !it->second : sess.OwnerUser == viewerUser) collect(sess);
    }
  }

  std::vector<protocol::Account> accounts;
  if (global) {
    auto list = s.deps.Store->ListAccounts(r.ctx());
    if (!list) {
      v.AllSessErr = kAccountsErr;
      return;
    }
    accounts = std::move(*list);
  } else {
    auto acct = s.deps.Store->GetAccountByID(r.ctx(), viewer);
    // Covers both a failed read and an account that does not exist.
    if (!acct || !*acct) {
      v.AllSessErr = kAccountsErr;
      return;
    }
    accounts.push_back(**acct);
  }

  hostEnterMap enter;
  bool haveEnter = true;
  if (auto m = buildHostEnterURLs(s, r, set, localAll, remoteLists)) {
    enter = std::move(*m);
  } else {
    base::Logf("webui: all web terminals: device list: {}", m.error().Text());
    // With a null map no session matches a device, so those with a known owner end up in the
    // general group and the rest in the loose one.
    haveEnter = false;
    v.AllSessErr = kDevicesErr;
  }

  sharedInDeviceMap sharedIn;
  {
    const accountIndex idx(accounts);
    for (const auto& sess : collected) {
      if (sess.OwnerUser.empty()) continue;
      const protocol::Account* a = idx.user(sess.OwnerUser);
      if (!a || sharedIn.contains(a->ID)) continue;
      // Creates the entry even if nothing is shared in, so that each owner is looked up once
      // however many sessions it has.
      auto& ids = sharedIn[a->ID];
      for (const protocol::Device& d : sharedInTerminalDevices(s, r, a->ID)) ids.insert(d.ID);
    }
  }

  auto [groups, count] = groupHostSessions(collected, accounts, csrf, haveEnter ? &enter : nullptr, viewer, sharedIn);
  v.AllGroups = std::move(groups);
  v.AllSessCount = count;
}

}  // namespace webui
