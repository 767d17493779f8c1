// The servers page's terminal gateway hosts and relay entries: the checks
// every host edit and relay-entry list passes, the host save and delete,
// the relay-entry matrix with its save, and the fleet switch.
//
// The host writes and the matrix save take the console's relay-write lock
// from before their first read until after their write and the registry's
// rebuild, so the cross-checks between host labels, public entries and
// relay-entry URLs see data that cannot change underneath. The lock is let
// go exactly once, before the answer is written; the body fragment is
// built outside it. A host secret is never rendered, logged or put into an
// error: the log lines name the host only.
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/terminal.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/webterm/hostsecret.h"
#include "internal/webterm/registry.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/hostshape.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/servers/servers.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/terminal_enter.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load failed";
constexpr std::string_view kWriteFailed = "保存失败";
// Sent with status 409 when the two host reads of a matrix save disagree; nothing has been written
// by then, so the user can simply send the form again.
constexpr std::string_view kHostsChanged =
    "宿主表在保存期间发生了变化(标签或成员),请重试 —— 转发入口 URL 是按当刻标签推导的,不接受基于旧读的落库";

// The save handlers pass these texts on as the body of a 400, so whatever is put in here is read
// by the user.
base::Result<void> refuse(std::string text) { return base::Fail(base::Error(std::move(text))); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whether the text holds a query (an empty one too) or a fragment.
bool hasQueryOrFragment(std::string_view raw, const base::Url& u) {
  return !u.RawQuery.empty() || u.ForceQuery || raw.find('#') != std::string_view::npos;
}

// The parts every front-door URL shares: parsable, https, no user
// information, a host. subject prefixes every text.
base::Result<base::Url> parseFrontDoor(std::string_view raw, std::string_view subject) {
  auto u = base::ParseUrl(raw);
  if (!u) return base::Fail(base::Error(fmt::format("{}不是合法 URL: {}", subject, u.error().Text())));
  if (u->Scheme != "https") return base::Fail(base::Error(fmt::format("{}必须是 https(得到 {})", subject, base::Quote(u->Scheme))));
  if (u->User) return base::Fail(base::Error(fmt::format("{}不得带 userinfo", subject)));
  if (u->Host.empty()) return base::Fail(base::Error(fmt::format("{}缺少主机名", subject)));
  return std::move(*u);
}

// The host part's shape and its place under the allowed suffixes.
base::Result<void> frontDoorHost(const base::Url& u, std::string_view subject,
                                 const std::vector<std::string>& suffixes) {
  // The shape check comes first because the suffix check alone would let a trailing dot through;
  // ports and closing dots are refused here.
  if (auto shape = checkFrontDoorHostShape(u.Host); !shape) return refuse(std::string(subject) + shape.error().Text());
  if (!allowedEdgeHost(u.Host, suffixes)) {
    return refuse(fmt::format("{}主机名 {} 不在允许集内", subject, base::Quote(u.Host)));
  }
  return {};
}

// On nullopt the 400 is already written, so the caller must return without touching the response.
// Only fields of the body are handed out, not those of the query.
std::optional<base::Values> bodyForm(httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failBadRequest(w, "bad form");
    return std::nullopt;
  }
  return (*form)->Values.Body;
}

// Has to follow each successful write to hosts, relay entries or the switch, so that the next
// snapshot is built from the new data. A console without a registry skips it.
void invalidateRegistry(server& s) {
  if (s.deps.TerminalRegistry) s.deps.TerminalRegistry->Invalidate();
}

// New relay-entry URLs are built under the first configured suffix; the host checks accept the
// whole configured list.
std::string edgeSuffix(const server& s) {
  return s.deps.EdgeHostSuffixes.empty() ? std::string(kDefaultEdgeHostSuffix) : s.deps.EdgeHostSuffixes.front();
}

// The settings store of the relay entries as the caller writes them,
// noting whether a write was reached and how it ended: the setter's own
// refusals come before any write.
class writeWatch final : public relayentries::SettingsStore {
 public:
  explicit writeWatch(relayentries::SettingsStore& inner) : inner_(inner) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return inner_.GetSetting(ctx, key);
  }
  base::Result<void> SetSetting(const base::Context& ctx, std::string_view key, std::string_view value,
                                base::Time at) override {
    // The result goes back unchanged; only the fact of a failure is kept. saveRelayMatrix reads
    // the flag afterwards to choose between a 400 for a refused list and a 500 for a failed write.
    auto res = inner_.SetSetting(ctx, key, value, at);
    if (!res) writeFailed = true;
    return res;
  }
  bool writeFailed = false;

 private:
  // Held by reference, so the wrapped store must outlive this object; saveRelayMatrix declares it
  // first for that reason of lifetime.
  relayentries::SettingsStore& inner_;
};

// Drops every entry naming the host as target or as entry and stores the
// rest in order; nothing is written when nothing names it.
base::Result<void> cascadeDeleteRelayEntries(server& s, httpd::Request& r, std::string_view hostID) {
  boundSettingsStore<relayentries::SettingsStore> settings(s.svc().Settings.Bound(subjectFrom(r)));
  // A failed read returns here, before the write, so an unreadable list is not replaced by a
  // shorter one.
  TRY_ASSIGN(entries, relayentries::Get(r.ctx(), settings));
  std::vector<relayentries::Entry> kept;
  for (auto& e : entries) {
    // With h1→h2, h2→h3 and h3→h1 stored, deleting h2 keeps only h3→h1: the first names it as
    // entry, the second as target.
    if (e.HostID != hostID && e.EntryID != hostID) kept.push_back(std::move(e));
  }
  // Moving entries out does not shrink the source vector, so its size is still the number read.
  // Equal sizes mean that nothing was dropped.
  if (kept.size() == entries.size()) return {};
  return relayentries::Set(r.ctx(), settings, kept, base::Time::Now());
}

// Whether the host set changed in membership or labels between two reads.
bool hostsChanged(const std::vector<store::TermgwHost>& first, const std::vector<store::TermgwHost>& second) {
  // Equal sizes plus every second-read id found in the first read make the two sets equal, given
  // that ids are unique. One host swapped for another passes the size test and is caught by the
  // lookup below.
  if (first.size() != second.size()) return true;
  std::map<std::string_view, std::string_view> labels;
  // The views point into the rows of the first read, which outlive the map. Names and URLs are
  // left out on purpose of the comparison: relay-entry URLs are derived from labels alone.
  for (const auto& h : first) labels.emplace(h.HostID, h.EdgeLabel);
  for (const auto& h : second) {
    auto it = labels.find(h.HostID);
    if (it == labels.end() || it->second != h.EdgeLabel) return true;
  }
  return false;
}

}  // namespace

// ---- checks

bool allowedEdgeHost(std::string_view host, const std::vector<std::string>& suffixes) {
  // Exactly one closing dot is dropped, so "a.example." is compared as "a.example" while a host
  // ending in two dots still ends in one and fails to match.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string h(host);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be. Only the host is lowered, so the configured suffixes must
  // already be in lower case.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& suf : suffixes) {
    if (suf.empty()) continue;
    // The byte before the suffix must be a dot: for suffix "example.test", "a.example.test" passes
    // and "xexample.test" does not. The size test comes first and keeps the index from running
    // below zero.
    if (h == suf || (h.size() > suf.size() && h.ends_with(suf) && h[h.size() - suf.size() - 1] == '.')) return true;
  }
  return false;
}

base::Result<void> validatePublicEntry(std::string_view url, const std::vector<std::string>& suffixes) {
  constexpr std::string_view subject = "公网入口";
  // An empty text means that the host has no public entry, which is allowed.
  if (url.empty()) return {};
  TRY_ASSIGN(u, parseFrontDoor(url, subject));
  // Even a lone "/" counts as a path, so the stored form is scheme and host with nothing after
  // them.
  if (!u.Path.empty() || hasQueryOrFragment(url, u)) return refuse("公网入口必须是根 URL:不得带 path / query / fragment");
  return frontDoorHost(u, subject, suffixes);
}

base::Result<void> validateRelayEntryURL(std::string_view url, const std::vector<std::string>& suffixes) {
  constexpr std::string_view subject = "转发入口";
  TRY_ASSIGN(u, parseFrontDoor(url, subject));
  if (hasQueryOrFragment(url, u)) return refuse("转发入口不得带 query / fragment");
  // RawPath is kept only where the text differs from the standard
  // encoding of the decoded path: an encoded slash or letter.
  if (!u.RawPath.empty()) return refuse(fmt::format("转发入口的路径不得含编码字节(RawPath {})", base::Quote(u.RawPath)));
  constexpr std::string_view prefix = "/relay/";
  // Path holds the decoded text. Comparing it is sound only because encoded spellings were refused
  // above: "/relay/%61" would otherwise be read as "/relay/a".
  if (!std::string_view(u.Path).starts_with(prefix)) {
    return refuse(fmt::format("转发入口的路径必须形如 /relay/<目标标签>(得到 {})", base::Quote(u.Path)));
  }
  const std::string_view label = std::string_view(u.Path).substr(prefix.size());
  // Needs its own test, because validateEdgeLabel accepts an empty label: on a host it means that
  // none is set.
  if (label.empty()) return refuse("转发入口的路径必须形如 /relay/<目标标签>(标签为空)");
  // The label is everything after the prefix, so a second segment as in "/relay/a/b" arrives here
  // as "a/b" and is refused as a label.
  if (auto ok = validateEdgeLabel(label); !ok) return refuse("转发入口的目标标签不合法:" + ok.error().Text());
  return frontDoorHost(u, subject, suffixes);
}

// Rows are checked in order and the first failing one decides the text. Ids and URL are compared
// trimmed, but the rows themselves are not changed, so the caller still holds them as given.
base::Result<void> validateRelayEntries(const std::vector<relayentries::Entry>& entries,
                                        const std::vector<coordsvc::TermgwHost>& hosts,
                                        const std::vector<std::string>& suffixes) {
  // The set and the map's values are views into hosts, which must stay unchanged while they are in
  // use.
  std::set<std::string_view> ids;
  std::map<std::string, std::string_view> publicEntries;  // URL key -> host id
  for (const auto& h : hosts) {
    ids.insert(h.HostID);
    if (const std::string pe = trimmed(h.PublicEntry); !pe.empty()) publicEntries.emplace(relayentries::URLKey(pe), h.HostID);
  }
  for (const auto& given : entries) {
    const std::string target = trimmed(given.HostID), entry = trimmed(given.EntryID), url = trimmed(given.URL);
    if (target.empty() || entry.empty() || url.empty()) {
      return refuse(fmt::format("中转入口每一行的目标宿主、入口宿主与 URL 都是必填(得到 {{HostID:{} EntryID:{} URL:{}}})",
                                given.HostID, given.EntryID, given.URL));
    }
    if (!ids.contains(target)) return refuse(fmt::format("中转入口的目标宿主 {} 不在 termgw 宿主注册表里", base::Quote(target)));
    if (!ids.contains(entry)) {
      return refuse(fmt::format("中转入口 {} 不在 termgw 宿主注册表里;入口必须自己也是一台在册的终端服务器", base::Quote(entry)));
    }
    if (auto ok = validateRelayEntryURL(url, suffixes); !ok) {
      return refuse(fmt::format("中转入口 {}→{} 的 URL 不合法:{}", target, entry, ok.error().Text()));
    }
    // Both sides go through URLKey, so letter case and outer blanks do not hide a clash. A relay
    // entry has a path and validatePublicEntry refuses one, so a match needs a public entry that
    // was stored without that check.
    if (auto it = publicEntries.find(relayentries::URLKey(url)); it != publicEntries.end()) {
      return refuse(fmt::format(
          "中转入口 URL {} 已是宿主 {} 的公网入口(public_entry);URL 必须在 public_entry 与入口清单上跨源全局唯一",
          base::Quote(url), base::Quote(it->second)));
    }
  }
  return {};
}

base::Result<void> checkPublicEntryFree(std::string_view hostID, std::string_view publicEntry,
                                        const std::vector<coordsvc::TermgwHost>& hosts,
                                        const std::vector<relayentries::Entry>& entries,
                                        std::string_view storedPublicEntry) {
  if (publicEntry.empty()) return {};
  const std::string key = relayentries::URLKey(publicEntry);
  // An unchanged key is let through before the searches, so a host whose entry already clashes
  // with another can still have its name or secret saved.
  if (key == relayentries::URLKey(storedPublicEntry)) return {};  // unchanged, or only in letter case
  for (const auto& e : entries) {
    if (relayentries::URLKey(e.URL) == key) {
      return refuse(fmt::format(
          "公网入口 {} 已被中继入口清单占用(目标宿主 {} / 入口 {});URL 必须在 public_entry 与入口清单上跨源全局唯一",
          base::Quote(publicEntry), base::Quote(e.HostID), base::Quote(e.EntryID)));
    }
  }
  for (const auto& h : hosts) {
    // The host's own row is skipped, otherwise every new value would be held against the one it
    // replaces. Hosts without a public entry cannot clash.
    if (h.HostID == hostID || h.PublicEntry.empty()) continue;
    if (relayentries::URLKey(h.PublicEntry) == key) {
      return refuse(fmt::format("公网入口 {} 已是宿主 {} 的公网入口;两台宿主不得共用一个主机名(会话 cookie 会互相顶掉)",
                                base::Quote(publicEntry), base::Quote(h.HostID)));
    }
  }
  return {};
}

base::Result<void> checkEdgeLabelFree(std::string_view hostID, std::string_view label,
                                      const std::vector<coordsvc::TermgwHost>& hosts) {
  if (label.empty()) return {};
  for (const auto& h : hosts) {
    // An exact comparison is enough, because validateEdgeLabel has already refused capital letters
    // when this runs as part of a host edit.
    if (h.HostID != hostID && h.EdgeLabel == label) {
      return refuse(fmt::format("前门标签 {} 已被宿主 {} 占用", base::Quote(label), base::Quote(h.HostID)));
    }
  }
  return {};
}

base::Result<void> checkEdgeLabelMutable(std::string_view hostID, bool labelPresent, std::string_view label,
                                         const std::vector<relayentries::Entry>& entries,
                                         std::string_view storedLabel) {
  // Three cases pass whatever the entries say: the field was not posted, the host had no label
  // yet, or the label is the same. Clearing "b" to an empty label is a change and goes on to the
  // search.
  if (!labelPresent || storedLabel.empty() || label == storedLabel) return {};
  for (const auto& e : entries) {
    if (e.HostID == hostID || e.EntryID == hostID) {
      return refuse(fmt::format(
          "宿主 {} 的前门标签正被开通矩阵引用,不能改:改标签会让已落库的转发入口 URL 与控制台显示的名字分家。"
          "请先到服务器页把涉及这台的格取消勾选,再改标签",
          base::Quote(hostID)));
    }
  }
  return {};
}

// Works on the context alone and reads nothing itself, so the caller must fill it under the
// relay-write lock. The first failing check gives the text of the answer.
base::Result<void> validateTermgwHostEdit(std::string_view hostID, std::string_view name, std::string_view url,
                                          std::string_view secret, const termgwHostEditContext& c) {
  if (!c.BoxID.empty() && hostID == c.BoxID) {
    return refuse(fmt::format("宿主 id {} 与本 coord 的 --box-id 相同;box-identity 与 termgw-host 两个键空间必须不相交",
                              base::Quote(hostID)));
  }
  if (c.NotePeerBoxIDs.contains(hostID)) {
    return refuse(fmt::format("宿主 id {} 已是 --note-peer-box-ids 里的一个 box id;两个键空间必须不相交", base::Quote(hostID)));
  }
  const webterm::Host h{.Name = std::string(name), .URL = std::string(url), .Secret = std::string(secret)};
  // The secret is checked when one was typed or when none is stored. So a blank field is accepted
  // for a host that has a sealed secret, and refused for a new host or for a row stored without
  // one.
  TRY(!secret.empty() || !c.StoredHasSecret ? webterm::ValidateHost(hostID, h)
                                            : webterm::ValidateHostExceptSecret(hostID, h));
  TRY(validatePublicEntry(c.PublicEntry, c.EdgeHostSuffixes));
  // Shape goes before uniqueness in both pairs of checks, so the searches compare only values that
  // are well formed.
  TRY(checkPublicEntryFree(hostID, c.PublicEntry, c.Hosts, c.Entries, c.StoredPublicEntry));
  TRY(validateEdgeLabel(c.EdgeLabel));
  TRY(checkEdgeLabelFree(hostID, c.EdgeLabel, c.Hosts));
  return checkEdgeLabelMutable(hostID, c.EdgeLabelPresent, c.EdgeLabel, c.Entries, c.StoredEdgeLabel);
}

// The sealed secret is reduced to a yes or no here, so the checks and the matrix work on views
// that hold no secret bytes.
std::vector<coordsvc::TermgwHost> termgwHostViews(const std::vector<store::TermgwHost>& rows) {
  std::vector<coordsvc::TermgwHost> out;
  out.reserve(rows.size());
  for (const auto& h : rows) {
    out.push_back({.HostID = h.HostID, .Name = h.Name, .URL = h.URL, .HasSecret = !h.SecretEnc.empty(),
                   .PublicEntry = h.PublicEntry, .EdgeLabel = h.EdgeLabel, .UpdatedAt = h.UpdatedAt});
  }
  return out;
}

// ---- the matrix

std::pair<std::vector<templates::relayAxisHost>, std::vector<templates::relayMatrixRow>> buildRelayMatrix(
    const std::vector<coordsvc::TermgwHost>& hosts, const std::vector<relayentries::Entry>& entries,
    std::string_view suffix) {
  std::vector<templates::relayAxisHost> axis;
  for (const auto& h : hosts) {
    // Hosts without a label stay off both axes, since a relay-entry URL needs the label of either
    // side.
    if (!h.EdgeLabel.empty()) axis.push_back({.ID = h.HostID, .Label = h.EdgeLabel, .Name = h.Name});
  }
  std::set<std::string> opened;
  // The key has the same "target|entry" form as a posted cell. Host ids hold no bar, so two
  // different pairs cannot give the same key. An entry naming a host off the axes is simply not
  // looked up.
  for (const auto& e : entries) opened.insert(e.HostID + "|" + e.EntryID);
  std::vector<templates::relayMatrixRow> rows;
  rows.reserve(axis.size());
  for (const auto& t : axis) {
    templates::relayMatrixRow row{.Target = t};
    row.Cells.reserve(axis.size());
    // Each row is a target and each column a relay, so four labelled hosts give 16 cells, 4 of
    // them on the diagonal.
    for (const auto& rl : axis) {
      templates::relayMatrixCell c{.Target = t.ID, .Relay = rl.ID};
      if (t.ID == rl.ID) {
        c.Diagonal = true;
      } else {
        c.Opened = opened.contains(t.ID + "|" + rl.ID);
        // A pair whose URL cannot be derived, such as two hosts that share a label, keeps its cell
        // with an empty URL.
        if (auto url = deriveRelayEntryURL(t.Label, rl.Label, suffix)) c.URL = std::move(*url);
      }
      row.Cells.push_back(std::move(c));
    }
    rows.push_back(std::move(row));
  }
  return {std::move(axis), std::move(rows)};
}

// ---- the routes

termgwHostReader storeHostReader(server& s) {
  // The server is captured by reference, so the reader must not outlive it. Each call reads the
  // table anew, which the two reads of saveRelayMatrix depend on.
  return [&s](const base::Context& ctx) -> base::Result<std::vector<store::TermgwHost>> {
    auto full = coordsvc::StoreFrom(*s.deps.Store);
    if (!full) return base::Fail(base::Error("the console's reader has no store behind it"));
    return full->ListTermgwHosts(ctx);
  };
}

void postServersTermgwHostSave(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  // Taken after the form is read, so a bad form is answered without the lock. Every return below
  // must release it before writing the answer.
  releaseOnce lock(s.relayWriteMu);
  const rbac::Subject who = subjectFrom(r);
  const std::string hostID = form->Get("host_id");
  const std::string secret = form->Get("secret");
  // Presence is kept apart from the value: an absent field keeps what is stored, a field posted
  // empty clears it.
  const bool entryPresent = form->Has("public_entry");
  const bool labelPresent = form->Has("edge_label");
  const std::string publicEntry = trimmed(form->Get("public_entry"));
  const std::string label = trimmed(form->Get("edge_label"));

  auto rows = storeHostReader(s)(r.ctx());
  if (!rows) {
    base::Logf("webui: ListTermgwHosts failed while saving termgw host {}: {}", base::Quote(hostID), rows.error().Text());
    lock.release();
    return failInternal(w, kLoadFailed);
  }
  // Points into rows, which must not change from here on. Null means a new host.
  const store::TermgwHost* stored = nullptr;
  for (const auto& row : *rows) {
    if (row.HostID == hostID) stored = &row;
  }
  boundSettingsStore<relayentries::SettingsStore> settings(s.svc().Settings.Bound(who));
  // The list is needed even when only the name changes, as the checks search it. A stored list
  // that cannot be decoded therefore stops every host save with a 500.
  auto entries = relayentries::Get(r.ctx(), settings);
  if (!entries) {
    base::Logf("webui: relayentries.Get failed while saving termgw host {}: {}", base::Quote(hostID),
               entries.error().Text());
    lock.release();
    return failInternal(w, kLoadFailed);
  }

  const std::string name = form->Get("name");
  const std::string url = form->Get("url");
  // An absent public entry is checked as an empty one and passes. For the label that would look
  // like clearing it, so its presence is passed along.
  termgwHostEditContext c{.PublicEntry = publicEntry, .EdgeLabel = label, .EdgeLabelPresent = labelPresent,
                          .BoxID = s.deps.BoxID, .NotePeerBoxIDs = s.deps.NotePeerBoxIDs,
                          .StoredHasSecret = stored && !stored->SecretEnc.empty(), .Hosts = termgwHostViews(*rows),
                          .Entries = *entries, .StoredPublicEntry = stored ? stored->PublicEntry : std::string(),
                          .StoredEdgeLabel = stored ? stored->EdgeLabel : std::string(),
                          .EdgeHostSuffixes = s.deps.EdgeHostSuffixes};
  if (auto ok = validateTermgwHostEdit(hostID, name, url, secret, c); !ok) {
    lock.release();
    return failBadRequest(w, ok.error().Text());
  }

  coordsvc::TermgwHostInput in{.HostID = hostID, .Name = name, .URL = url,
                               .PublicEntry = entryPresent ? publicEntry : c.StoredPublicEntry,
                               .EdgeLabel = labelPresent ? label : c.StoredEdgeLabel};
  if (!secret.empty()) {
    auto sealed = webterm::SealHostSecret(s.deps.CoordSealSecret, secret);
    if (!sealed) {
      base::Logf("webui: SealHostSecret failed for termgw host {} (CoordSealSecret misconfigured?): {}",
                 base::Quote(hostID), sealed.error().Text());
      lock.release();
      return failInternal(w, "save failed");
    }
    in.SecretEnc = std::move(*sealed);
    // With S1 stored, posting S2 gives S2 as current and S1 as previous; an older previous value
    // is dropped.
    in.SecretEncPrev = stored ? stored->SecretEnc : std::string();
  } else if (stored) {
    // A blank secret carries both sealed values over untouched, so saving another field does not
    // rotate anything. A new host cannot get past the checks without a secret.
    in.SecretEnc = stored->SecretEnc;
    in.SecretEncPrev = stored->SecretEncPrev;
  }
  if (auto up = s.svc().Terminal.UpsertHost(r.ctx(), who, in); !up) {
    base::Logf("webui: UpsertHost failed for termgw host {}: {}", base::Quote(hostID), up.error().Text());
    lock.release();
    return terminalWriteError(w, up.error(), "save failed");
  }
  // Runs while the lock is still held, so no other relay write can come between this write and the
  // registry learning of it.
  invalidateRegistry(s);
  lock.release();
  renderServersBody(s, r, w);
}

void postServersTermgwHostDelete(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  releaseOnce lock(s.relayWriteMu);
  const std::string hostID = form->Get("host_id");
  if (hostID == "coord") {
    lock.release();
    return failBadRequest(w, "coord 行是每台 coord 共用的一行,不可删除");
  }
  if (auto del = s.svc().Terminal.DeleteHost(r.ctx(), subjectFrom(r), hostID); !del) {
    base::Logf("webui: DeleteHost failed for termgw host {}: {}", base::Quote(hostID), del.error().Text());
    lock.release();
    return terminalWriteError(w, del.error(), "delete failed");
  }
  // The host row is already gone at this point. If the list cannot be updated the user gets a 500,
  // yet the deletion stands, which is why the registry is told on that path too.
  if (auto cascaded = cascadeDeleteRelayEntries(s, r, hostID); !cascaded) {
    base::Logf(
        "webui: termgw host {} deleted but its relay entries could not be cascaded (they are now dangling; "
        "resolveDeviceEntry falls back to direct and logs): {}",
        base::Quote(hostID), cascaded.error().Text());
    invalidateRegistry(s);  // the host itself is gone
    lock.release();
    return failInternal(w, "delete failed");
  }
  invalidateRegistry(s);
  lock.release();
  renderServersBody(s, r, w);
}

// The posted cells replace the whole stored list, so a form with no ticked cell empties it. The
// cells carry ids only; the URLs are derived here from the current labels.
void saveRelayMatrix(server& s, httpd::Request& r, httpd::Response& w, const termgwHostReader& readHosts) {
  auto form = bodyForm(r, w);
  if (!form) return;
  releaseOnce lock(s.relayWriteMu);
  auto first = readHosts(r.ctx());
  if (!first) {
    base::Logf("webui: ListTermgwHosts failed while saving relay entries: {}", first.error().Text());
    lock.release();
    return failInternal(w, kLoadFailed);
  }
  const std::vector<coordsvc::TermgwHost> hosts = termgwHostViews(*first);
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& h : hosts) {
    // Only labelled hosts go in, so one failed lookup below covers both an unknown id and a host
    // without a label.
    if (!h.EdgeLabel.empty()) labels.emplace(h.HostID, h.EdgeLabel);
  }
  const std::string suffix = edgeSuffix(s);
  std::vector<relayentries::Entry> entries;
  for (const std::string& cell : form->All("re_cell")) {
    const std::size_t bar = cell.find('|');
    if (bar == std::string::npos) {
      lock.release();
      return failBadRequest(w, "bad form");
    }
    // Split at the first bar: "h1|h2" is target h1 through relay h2. A further bar would land in
    // the relay id and fail the lookup.
    const std::string target = cell.substr(0, bar), relay = cell.substr(bar + 1);
    auto t = labels.find(target), rl = labels.find(relay);
    if (t == labels.end() || rl == labels.end()) {
      lock.release();
      return failBadRequest(w, fmt::format("转发入口 {}→{}:两端都必须是【在册且已设前门标签】的终端服务器", target, relay));
    }
    auto url = deriveRelayEntryURL(t->second, rl->second, suffix);
    if (!url) {
      lock.release();
      return failBadRequest(w, url.error().Text());
    }
    entries.push_back({.HostID = target, .EntryID = relay, .URL = std::move(*url)});
  }
  if (auto ok = validateRelayEntries(entries, hosts, s.deps.EdgeHostSuffixes); !ok) {
    lock.release();
    return failBadRequest(w, ok.error().Text());
  }
  // The lock holds back this console's own writes only. The second read catches a change made some
  // other way while the URLs were being derived from the first.
  auto second = readHosts(r.ctx());
  if (!second) {
    base::Logf("webui: ListTermgwHosts failed while saving relay entries: {}", second.error().Text());
    lock.release();
    return failInternal(w, kLoadFailed);
  }
  if (hostsChanged(*first, *second)) {
    lock.release();
    return failWith(w, kHostsChanged, 409);
  }
  boundSettingsStore<relayentries::SettingsStore> settings(s.svc().Settings.Bound(subjectFrom(r)));
  writeWatch watched(settings);
  if (auto set = relayentries::Set(r.ctx(), watched, entries, base::Time::Now()); !set) {
    lock.release();
    // The list's own refusals tell the user what to fix; a failed write is
    // the server's.
    if (!watched.writeFailed) return failBadRequest(w, set.error().Text());
    base::Logf("webui: save relay_entries: {}", set.error().Text());
    return failInternal(w, kWriteFailed);
  }
  invalidateRegistry(s);
  lock.release();
  renderServersBody(s, r, w);
}

void postServersRelayEntries(server& s, httpd::Request& r, httpd::Response& w) {
  saveRelayMatrix(s, r, w, storeHostReader(s));
}

// Writes a single setting and compares it with nothing read earlier, so it takes no relay-write
// lock.
void postServersRelaySwitch(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  const std::string enabled = form->Get("enabled");
  // A missing field reads as empty and is refused, so a damaged form cannot be taken for "off".
  if (enabled != "1" && enabled != "0") return failBadRequest(w, "enabled 必须显式为 \"1\"(开)或 \"0\"(关)");
  auto set = s.svc().Settings.SetSetting(r.ctx(), subjectFrom(r), relayentries::EnabledKey, enabled, base::Time::Now());
  if (!set) {
    base::Logf("webui: save relay_entry_enabled: {}", set.error().Text());
    return failInternal(w, kWriteFailed);
  }
  invalidateRegistry(s);
  renderServersBody(s, r, w);
}

}  // namespace webui
