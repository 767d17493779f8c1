// The servers page: its view (every part degrades on its own, only the
// frame fails the page), the page and its body fragment, and the three
// setting forms. Every successful write answers the body fragment, so the
// forms come back with the stored values.
#include "internal/webui/servers/servers.h"

#include <unistd.h>

#include <tuple>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsrv/coordsrv.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/protocol/version.h"
#include "internal/relayentries/relayentries.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/servers/serverstat.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/webhttp/webhttp.h"

namespace webui {

namespace {

using namespace std::chrono_literals;

// Builds the servers page and stores what its forms post. A GET collects counters, cached
// settings, relay entries, gateway hosts and the last probe snapshot into one view, where a failed
// source is logged and leaves its part at a default or with an error text. A POST checks the whole
// form first, writes through the settings service as the calling subject, and answers with a
// freshly built body fragment. The two setting forms share applyAndAnswer, which must refresh the
// settings cache before rendering, since the view reads these values from that cache.
constexpr std::string_view kLoadFailed = "load failed";
constexpr std::string_view kSaveFailed = "保存失败";
// Upper bound for both concurrency fields; zero is accepted as well, as the form parser is given
// the range 0 to 64.
constexpr std::int64_t kMaxConcurrency = 64;
// Both wait limits are inclusive: exactly 1s and exactly 10min pass.
constexpr base::Duration kMinDownloadWait = 1s;
constexpr base::Duration kMaxDownloadWait = 10min;
constexpr std::string_view kRelayEntriesErr =
    "转发入口清单读取失败,下面这张矩阵可能与实际开通状态不符(尤其是「勾没勾」),保存已被禁用以防误清空;请刷新重试";
constexpr std::string_view kTermgwHostsErr =
    "宿主表读取失败,开通矩阵无法画出(不代表没有宿主设了前门标签),保存已被禁用以防误清空;请刷新重试";

// Passes one byte less than the buffer holds, so the zeroed last byte still ends the string if the
// name is cut short. A failed call or an empty name gives "coord", so the machine card is never
// without a host name.
std::string machineHostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "coord";
  return buf;
}

// One pending change of a setting: a write, or a deletion when value is
// absent.
struct settingChange {
  std::string key;
  // An absent value removes the stored row, which is how a reset is expressed; an empty string
  // would be a write.
  std::optional<std::string> value;
};

// Applies the changes in order; the first failure reloads the cache and
// answers 500. Success reloads the cache and answers the body.
void applyAndAnswer(server& s, httpd::Request& r, httpd::Response& w, const std::vector<settingChange>& changes) {
  const rbac::Subject who = subjectFrom(r);
  for (const settingChange& c : changes) {
    // Each change is its own service call, so the changes before a failing one have already been
    // made when the loop stops.
    auto res = c.value ? s.svc().Settings.SetSetting(r.ctx(), who, c.key, *c.value, base::Time::Now())
                       : s.svc().Settings.DeleteSetting(r.ctx(), who, c.key);
    if (!res) {
      base::Logf("webui: save setting {}: {}", c.key, res.error().Text());
      // Refreshed on failure too, because earlier changes in the list may already be stored and
      // the cache would otherwise still hold their old values.
      s.settings->refreshSettings(r.ctx());
      return failInternal(w, kSaveFailed);
    }
  }
  // Has to come before the render: serversData fills the forms from the cache, and without this
  // the answer would show the values from before the save.
  s.settings->refreshSettings(r.ctx());
  renderServersBody(s, r, w);
}

// The form's body values; nullopt after answering 400 "bad form".
std::optional<base::Values> bodyForm(httpd::Request& r, httpd::Response& w) {
  // The optional result also signals that the response is finished: on nullopt the 400 is already
  // written and the caller must simply return.
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) {
    failBadRequest(w, "bad form");
    return std::nullopt;
  }
  return (*form)->Values.Body;
}

}  // namespace

std::int64_t cidrHostCapacity(std::string_view cidr) {
  auto p = base::ParsePrefix(cidr);
  if (!p) return 0;
  const base::Addr a = p->Addr();
  if (!a.Is4() && !a.Is4In6()) return 0;
  const int hostBits = a.BitLen() - p->Bits();
  if (hostBits < 2 || hostBits > 30) return 0;
  // The shift is done in 64 bits, so the result does not depend on the width of int.
  return (std::int64_t{1} << hostBits) - 2;
}

// Shows at most two units and drops the rest without rounding. 3599 seconds gives "59m", 3660
// gives "1h1m", and 90000 seconds is 25 hours, so "1d1h"; from one day on the minutes are left
// out.
std::string uptimeStr(base::Time start, base::Time now) {
  if (start.IsZero()) return "未知";
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(start)).count();
  if (secs < 60) return fmt::format("{}s", secs);
  const std::int64_t hours = secs / 3600;
  if (hours >= 24) return fmt::format("{}d{}h", hours / 24, hours % 24);
  if (hours >= 1) return fmt::format("{}h{}m", hours, (secs % 3600) / 60);
  return fmt::format("{}m", secs / 60);
}

// The null test must come first, as the snapshot pointer is null until one exists; a snapshot with
// a zero time is treated the same way.
std::string generatedAtStr(const serverSnapshot* snap, base::Time now) {
  if (!snap || snap->GeneratedAt.IsZero()) return "采集中…";
  return fmt::format("{}s 前", std::chrono::duration_cast<std::chrono::seconds>(now.Sub(snap->GeneratedAt)).count());
}

bool isLoopbackURL(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return false;
  const std::string host = u->Hostname();
  if (host.empty()) return false;
  if (host == "localhost") return true;
  auto addr = base::ParseAddr(host);
  return addr && addr->IsLoopback();
}

// Runs the sources one after another, and after the frame no failure returns early. Each read
// passes the caller's subject, so the result belongs to this request and should not be shared
// between users.
base::Result<templates::serversView> serversData(server& s, httpd::Request& r) {
  TRY_ASSIGN(frame, s.baseData(r, "servers"));
  templates::serversView v;
  // Moves the frame into the base part of the view only, leaving the page's own fields at their
  // defaults for the steps below.
  static_cast<webui::baseData&>(v) = std::move(frame);
  const base::Context& ctx = r.ctx();
  const rbac::Subject who = subjectFrom(r);
  const Deps& d = s.deps;

  // Counters.
  v.Network.VIPCapacity = cidrHostCapacity(d.OverlayCIDR);
  // On failure the four usage counters and the online count keep their defaults, while the
  // capacity above is still shown because it comes from the configuration alone.
  if (auto stats = s.svc().Query.NetworkStats(ctx, who)) {
    v.Network.Accounts = stats->Value.Accounts;
    v.Network.Devices = stats->Value.Devices;
    v.Network.Online = stats->Value.Online;
    v.Network.VIPUsed = stats->Value.VIPUsed;
    v.Network.Reclaimable = stats->Value.Reclaimable;
  } else {
    base::Logf("webui: Query.NetworkStats: {}", stats.error().Text());
  }

  // The settings forms: the cache's values (the start-up ones while it
  // holds none); the defaults are always the start-up values.
  const settingsCache& cache = *s.settings;
  // Durations are written by FormatDuration, the same function that produces the stored text in
  // the form handlers, so a shown value can be posted back unchanged.
  v.Settings = {.OnlineThreshold = base::FormatDuration(cache.onlineThreshold()),
                .VIPRetention = base::FormatDuration(cache.vipRetention()),
                .OpenRegistration = cache.openRegistration(),
                .ReleaseFleetConcurrency = std::to_string(cache.releaseFleetConcurrency()),
                .ReleaseManualConcurrency = std::to_string(cache.releaseManualConcurrency()),
                .ReleaseDownloadWait = base::FormatDuration(cache.releaseDownloadWait()),
                .DefaultFleetConcurrency = std::to_string(d.ReleaseFleetConcurrency),
                .DefaultManualConcurrency = std::to_string(d.ReleaseManualConcurrency),
                .DefaultDownloadWait = base::FormatDuration(d.ReleaseDownloadWait)};

  // Coordinator list and relay entries, through the caller's settings.
  boundSettingsStore<coordsrv::SettingsStore> coordSettings(s.svc().Settings.Bound(who));
  // A failure here is only logged and leaves the list empty; unlike the relay entries, it sets no
  // error text on the view.
  if (auto list = coordsrv::Get(ctx, coordSettings, d.DefaultCoordServers)) {
    v.CoordServers = std::move(*list);
  } else {
    base::Logf("coordsrv.Get: {}", list.error().Text());
  }
  boundSettingsStore<relayentries::SettingsStore> entrySettings(s.svc().Settings.Bound(who));
  std::vector<relayentries::Entry> entries;
  // The entries are kept in a local as well as copied into the view, because the matrix further
  // down needs them in their original type.
  if (auto got = relayentries::Get(ctx, entrySettings)) {
    entries = std::move(*got);
    for (const auto& e : entries) v.RelayEntries.push_back({e.HostID, e.EntryID, e.URL});
  } else {
    base::Logf("relayentries.Get: {}", got.error().Text());
    v.RelayEntriesErr = kRelayEntriesErr;
  }
  // Read apart from the entry list, so either can fail without hiding the other; on failure the
  // switch keeps the view's default.
  if (auto on = relayentries::Enabled(ctx, entrySettings)) {
    v.RelayEnabled = *on;
  } else {
    base::Logf("relayentries.Enabled: {}", on.error().Text());
  }

  // Terminal gateway hosts and the traffic relays' usage.
  std::map<std::string, std::int64_t> relayUsage;
  auto hosts = s.svc().Query.Servers(ctx, who);
  // Folds two failures into one: the query itself failing, and the query succeeding with an error
  // for the host table inside its value. Either one sets the error text and skips the matrix.
  std::optional<base::Error> hostsErr;
  if (!hosts) {
    hostsErr = hosts.error();
  } else {
    hostsErr = hosts->Value.TermgwHostsErr;
  }
  if (hostsErr) {
    base::Logf("ListTermgwHosts: {}", hostsErr->Text());
    v.TermgwHostsErr = kTermgwHostsErr;
  } else {
    for (const auto& h : hosts->Value.TermgwHosts) {
      v.TermgwHosts.push_back({.ID = h.HostID, .Name = h.Name, .URL = h.URL, .HasSecret = h.HasSecret,
                               .UpdatedAt = localTimeText(h.UpdatedAt, "%Y-%m-%d %H:%M:%S"),
                               .PublicEntry = h.PublicEntry, .EdgeLabel = h.EdgeLabel});
    }
    // After a failed read of the entries every cell shows unchecked (the
    // save is disabled then).
    std::tie(v.RelayAxis, v.RelayMatrix) =
        buildRelayMatrix(hosts->Value.TermgwHosts, entries,
                         d.EdgeHostSuffixes.empty() ? kDefaultEdgeHostSuffix : std::string_view(d.EdgeHostSuffixes.front()));
  }
  // Depends on the query alone and not on hostsErr, so the relays' device counts still appear when
  // just the host table could not be read.
  if (hosts) relayUsage = hosts->Value.RelayUsage;

  // The coordinator's own machine card.
  templates::machineCard coord{.Host = machineHostname()};
  // LatestVersion is optional and is tested before the call; a missing function and an empty
  // answer both end in the "no release configured" text.
  std::string release = d.LatestVersion ? d.LatestVersion() : std::string();
  coord.Roles.push_back({.Kind = "coord", .Version = std::string(protocol::CoordVersion), .Listeners = d.Listeners,
                         .OverlayCIDR = d.OverlayCIDR, .IPv6Prefix = d.IPv6Prefix,
                         .Release = release.empty() ? std::string("未配置发布") : std::move(release),
                         .MTLS = d.MTLSEnabled, .Uptime = uptimeStr(d.CoordStartedAt, base::Time::Now())});

  // The traffic relays of the last probe cycle: on this machine when their
  // metrics address is a loopback one, else each on its own card (never
  // merged by host name).
  std::vector<templates::machineCard> relayCards;
  // Without a prober the page still shows the coordinator card, and the status text tells "not
  // enabled" apart from "still collecting".
  if (!d.ServerStat) {
    v.GeneratedAt = "未启用";
  } else {
    // The local keeps hold of the snapshot while the loop below refers to its elements.
    auto snap = d.ServerStat->Snapshot();
    v.GeneratedAt = generatedAtStr(snap.get(), base::Time::Now());
    if (snap) {
      for (const relayProbe& p : snap->Relays) {
        // A region missing from the usage map means no device count is known for it, and the card
        // shows 0.
        auto used = relayUsage.find(p.RegionID);
        templates::roleCard role{.Kind = "relay", .Host = p.Host, .RegionID = p.RegionID,
                                 .RegionName = p.RegionName, .Port = p.Port, .Reachable = p.Reachable,
                                 .RTTms = p.RTTms, .RelayVersion = p.Version,
                                 .DevicesUsing = used == relayUsage.end() ? 0 : used->second,
                                 .Conns = p.Metrics.ClientsActive, .BytesFwd = p.Metrics.BytesForwarded,
                                 .PktsFwd = p.Metrics.PacketsForwarded, .StunServed = p.Metrics.StunServed,
                                 .ProbeErr = p.ProbeErr, .ScrapeErr = p.ScrapeErr};
        // The target is looked up by region ID, and a missing or empty one counts as not local.
        // Relays are not matched to this machine by host name.
        auto target = d.ServerStat->MetricsTarget(p.RegionID);
        if (target && !target->empty() && isLoopbackURL(*target)) {
          coord.Roles.push_back(std::move(role));
        } else {
          relayCards.push_back({.Host = p.Host, .Roles = {std::move(role)}});
        }
      }
    }
  }
  // Moved only after the loop, which may still add relay roles to this card; pushing it first also
  // keeps the coordinator at the head of the list.
  v.Machines.push_back(std::move(coord));
  for (auto& c : relayCards) v.Machines.push_back(std::move(c));
  return v;
}

// Also called by the write handlers after a successful save, so a failure here answers 500
// although the setting has been stored.
void renderServersBody(server& s, httpd::Request& r, httpd::Response& w) {
  auto v = serversData(s, r);
  if (!v) {
    base::Logf("webui: servers body: {}", v.error().Text());
    return failInternal(w, kLoadFailed);
  }
  render(r, w, 200, s.tmplV2, "servers_body", *v);
}

void getServers(server& s, httpd::Request& r, httpd::Response& w) {
  auto v = serversData(s, r);
  if (!v) {
    base::Logf("webui: servers page: {}", v.error().Text());
    return failInternal(w, kLoadFailed);
  }
  // The backups are added only for the full page. The body fragment skips this directory scan, so
  // Backups stays empty in the view given to servers_body.
  v->Backups = localBackups(s);
  render(r, w, 200, s.tmplV2, "servers", *v);
}

void getServersBody(server& s, httpd::Request& r, httpd::Response& w) { renderServersBody(s, r, w); }

// Both durations are checked before anything is written, so one bad field leaves the other unsaved
// too.
void postServersSettings(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  std::vector<settingChange> changes;
  for (std::string_view key : {"online_threshold", "vip_retention"}) {
    // The raw string is held in its own variable because the trimmed text is a view into it.
    const std::string raw = form->Get(key);
    const std::string_view text = base::TrimSpace(raw);
    // A blank field means "leave as it is", not "reset" or "zero".
    if (text.empty()) continue;
    auto d = base::ParseDuration(text);
    if (!d || *d <= base::Duration::zero()) return failBadRequest(w, "无效时长: " + std::string(key));
    // Stores the parsed value formatted anew rather than the typed text, so different spellings of
    // one duration are saved alike.
    changes.push_back({std::string(key), base::FormatDuration(*d)});
  }
  // Added on every save, unlike the durations: an unticked checkbox is not sent by a browser, so a
  // missing field has to mean "false". A client posting only a duration therefore also turns open
  // registration off.
  changes.push_back({"open_registration", form->Get("open_registration").empty() ? "false" : "true"});
  applyAndAnswer(s, r, w, changes);
}

void postServersDownloadLimits(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  std::vector<settingChange> changes;
  // Any non-empty value of the field named "reset_" plus the key asks for a reset.
  auto reset = [&](std::string_view key) { return !form->Get("reset_" + std::string(key)).empty(); };
  for (std::string_view key : {"release_fleet_concurrency", "release_manual_concurrency"}) {
    // A reset wins over a number posted in the same form, which is then not even checked. Deleting
    // the stored row is what makes the start-up default apply again.
    if (reset(key)) {
      changes.push_back({std::string(key), std::nullopt});
      continue;
    }
    const std::string raw = form->Get(key);
    const std::string_view text = base::TrimSpace(raw);
    if (text.empty()) continue;
    // For example "0" and "64" are stored, while "65" is refused with a message naming the field.
    auto n = formInt(text, 0, kMaxConcurrency);
    if (!n) {
      return failBadRequest(w, fmt::format("无效并发数(0-{}): {}", kMaxConcurrency, key));
    }
    changes.push_back({std::string(key), std::to_string(*n)});
  }
  constexpr std::string_view waitKey = "release_download_wait";
  // Follows the same order as the numbers above: reset first, then a blank field left unchanged,
  // then a checked value.
  if (reset(waitKey)) {
    changes.push_back({std::string(waitKey), std::nullopt});
  } else if (const std::string raw = form->Get(waitKey); !base::TrimSpace(raw).empty()) {
    const std::string_view text = base::TrimSpace(raw);
    auto d = base::ParseDuration(text);
    if (!d || *d < kMinDownloadWait || *d > kMaxDownloadWait) {
      return failBadRequest(w, fmt::format("无效等待预算({}-{}): {}", base::FormatDuration(kMinDownloadWait),
                                           base::FormatDuration(kMaxDownloadWait), waitKey));
    }
    changes.push_back({std::string(waitKey), base::FormatDuration(*d)});
  }
  applyAndAnswer(s, r, w, changes);
}

// Goes through coordsrv::Set instead of applyAndAnswer, since the list has its own rules for what
// is valid. All posted coord_servers fields are passed on together as the new list.
void postServersCoordServers(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = bodyForm(r, w);
  if (!form) return;
  boundSettingsStore<coordsrv::SettingsStore> settings(s.svc().Settings.Bound(subjectFrom(r)));
  auto res = coordsrv::Set(r.ctx(), settings, form->All("coord_servers"), base::Time::Now());
  if (!res) {
    // The list's own refusals tell the user what to fix; a failed write is
    // the server's.
    if (base::Is(res.error(), coordsrv::ErrInvalidURL) || base::Is(res.error(), coordsrv::ErrNoServers)) {
      return failBadRequest(w, res.error().Text());
    }
    base::Logf("webui: save coord_servers: {}", res.error().Text());
    return failInternal(w, kSaveFailed);
  }
  // No cache refresh is made here, because serversData reads this list through coordsrv::Get and
  // not from the settings cache.
  renderServersBody(s, r, w);
}

}  // namespace webui
