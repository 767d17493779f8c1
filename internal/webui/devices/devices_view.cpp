// The devices list: one deviceView per device from the read model's rows,
// ordered and flagged for the viewer, with its upgrade columns, search and
// filter, and the small text helpers other pages share.
#include "internal/webui/devices/devices_view.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/core/selfdevice.h"
#include "internal/coordsvc/query/query_devices.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"

namespace webui {

namespace {

constexpr std::string_view kMinTriggerVersion = "v1.44.0";

// n divided by the largest power of base that leaves an integer part below
// base, with one decimal and the unit letter ("KMGTPE").
std::string scaled(std::uint64_t n, std::uint64_t base, std::string_view suffix) {
  // Small values carry neither a decimal nor a unit letter: 999 at base 1000 with "/s" reads
  // "999B/s".
  if (n < base) return fmt::format("{}B{}", n, suffix);
  constexpr std::string_view units = "KMGTPE";
  std::uint64_t div = base;
  std::size_t exp = 0;
  // 5000000 at base 1000 starts at div 1000, still leaves 5000, and moves once to "5.0M". The
  // bound on exp stops at E; even 1024^6 is 2^60, so div does not overflow.
  while (n / div >= base && exp + 1 < units.size()) {
    div *= base;
    ++exp;
  }
  return fmt::format("{:.1f}{}{}", static_cast<double>(n) / static_cast<double>(div), units[exp], suffix);
}

}  // namespace

bool versionOlderThan(std::string_view version, std::string_view latest) {
  // Equal versions satisfy the comparison in both directions, so the second test is what keeps an
  // up-to-date device from counting as older.
  return coordsvc::VersionAtLeast(latest, version) && !coordsvc::VersionAtLeast(version, latest);
}

// Units are cut, not rounded: 119 minutes reads as 1 hour and 47 hours as 1 day. A negative age,
// from a timestamp ahead of now, falls into the first case.
std::string humanizeAge(base::Duration d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "刚刚";
  if (d < hours(1)) return fmt::format("{}分钟前", duration_cast<minutes>(d).count());
  if (d < hours(24)) return fmt::format("{}小时前", duration_cast<hours>(d).count());
  return fmt::format("{}天前", duration_cast<hours>(d).count() / 24);
}

// Sizes step by 1024 and rates by 1000, so 1000000 reads "976.6K" as a size but "1.0M/s" as a
// rate.
std::string humanizeBytes(std::uint64_t n) { return scaled(n, 1024, ""); }
std::string humanizeRate(std::uint64_t bytesPerSecond) { return scaled(bytesPerSecond, 1000, "/s"); }

std::string cumulativeDurationText(bool online, const std::optional<base::Time>& onlineSince,
                                   const std::optional<base::Time>& lastSeen, base::Time now) {
  // An online device is timed from when it came online, an offline one from when it was last seen.
  // A missing timestamp gives empty text rather than a made-up duration.
  const auto& since = online ? onlineSince : lastSeen;
  if (!since) return "";
  return humanizeDuration(now.Sub(*since));
}

// Returns the upgrade rows worth showing and the queue positions, both keyed by device ID. A
// failed read only leaves out its part, so the list still renders, without those badges or
// positions.
std::pair<std::map<std::string, store::CommandStatusRow>, std::map<std::string, int>> loadUpgradeRowsForViews(
    const base::Context& ctx, coordsvc::WebReader& store, const std::vector<deviceView>& views, base::Time now) {
  std::map<std::string, store::CommandStatusRow> rows;
  // One read per distinct account, however many devices it has. The set holds views into the
  // AccountID strings of views, which must stay unchanged during this call.
  std::set<std::string_view> accounts;
  for (const auto& v : views) accounts.insert(v.AccountID);
  const std::vector<std::string> actions{std::string(store::kActionTriggerUpgrade)};
  for (auto account : accounts) {
    auto latest = store.LatestCommandStatusByAccountForActions(ctx, account, actions);
    if (!latest) continue;
    for (auto& [device, row] : *latest) {
      const bool live = row.Lifecycle == coordsvc::LifecycleQueued || row.Lifecycle == coordsvc::LifecycleRunning ||
                        row.Lifecycle == coordsvc::LifecycleDispatched;
      // A queued, running or dispatched upgrade shows however old it is; one in another state
      // shows until an hour after its last update.
      if (live || now.Sub(row.UpdatedAt) <= std::chrono::hours(1)) rows.emplace(device, std::move(row));
    }
  }
  std::map<std::string, int> ahead;
  if (auto pending = store.ListPendingOrchestration(ctx)) {
    // Positions are counted per account in the order the store lists the rows. With d2 running,
    // then d3 and d4 queued in one account, they get 0, 1 and 2; a queued device of another
    // account still gets 0.
    std::map<std::string, int> counter;
    for (const auto& row : *pending) {
      if (row.Lifecycle == coordsvc::LifecycleQueued) {
        ahead[row.DeviceID] = counter[row.AccountID]++;
      } else if (row.Lifecycle == coordsvc::LifecycleRunning) {
        ahead[row.DeviceID] = 0;
        // A running upgrade shows nothing ahead of itself but still takes a place, so the next
        // queued device of the account counts it.
        counter[row.AccountID]++;
      }
    }
  }
  return {std::move(rows), std::move(ahead)};
}

// ahead matters only for a queued row. Queued, and a lifecycle not named below, take the "warn"
// class.
upgradeBadge upgradeBadgeFor(int ahead, const store::CommandStatusRow& row) {
  upgradeBadge b;
  const std::string_view lc = row.Lifecycle;
  b.Label = lc == coordsvc::LifecycleQueued ? coordsvc::QueuedBadge(ahead) : coordsvc::LifecycleBadge(lc);
  if (lc == coordsvc::LifecycleFailed) {
    b.Class = "danger";
  } else if (lc == coordsvc::LifecycleRunning || lc == coordsvc::LifecycleDispatched) {
    b.Class = "accent";
  } else if (lc == coordsvc::LifecycleSucceeded) {
    b.Class = "ok";
  } else {
    b.Class = "warn";
  }
  b.Title = "升级到 " + row.Target;
  if (!row.Reason.empty()) b.Title += " · " + row.Reason;
  return b;
}

// Reads Upgradable, Online, IsSelf and Shared from the view, so the caller must fill them first;
// devicesListData calls it last for that reason.
bool computeUpgradeTriggerable(const deviceView& v, std::string_view latest, bool canControl) {
  if (latest.empty() || !v.Upgradable || !v.Online || v.IsSelf || v.Shared) return false;
  if (!coordsvc::VersionAtLeast(v.Version, kMinTriggerVersion)) return false;
  return canControl;
}

namespace {

// A device without a row keeps its upgrade fields untouched. One with a row but no place in the
// pending list, such as a finished upgrade, gets 0 ahead.
void applyUpgradeRow(deviceView& v, const std::map<std::string, store::CommandStatusRow>& rows,
                     const std::map<std::string, int>& ahead) {
  auto it = rows.find(v.ID);
  if (it == rows.end()) return;
  auto a = ahead.find(v.ID);
  v.UpgradeLifecycle = it->second.Lifecycle;
  v.UpgradeTarget = it->second.Target;
  v.UpgradeAhead = a == ahead.end() ? 0 : a->second;
  auto badge = upgradeBadgeFor(v.UpgradeAhead, it->second);
  v.UpgradeBadgeClass = std::move(badge.Class);
  v.UpgradeBadgeLabel = std::move(badge.Label);
  v.UpgradeBadgeTitle = std::move(badge.Title);
}

}  // namespace

// Fills the badge fields of a single device through the same loader as the list. Upgradable and
// UpgradeTriggerable are not set here.
void populateUpgradeFields(const base::Context& ctx, server& s, deviceView& v, base::Time now) {
  auto [rows, ahead] = loadUpgradeRowsForViews(ctx, *s.deps.Store, {v}, now);
  applyUpgradeRow(v, rows, ahead);
}

// Copies what the device record alone can tell. Sharing, suspension, link, permission and upgrade
// fields depend on the viewer or on other reads, and devicesListData adds them.
deviceView toDeviceView(server& s, const protocol::Device& d, base::Time now) {
  deviceView v;
  v.ID = d.ID;
  v.AccountID = d.AccountID;
  v.Hostname = d.Hostname;
  v.OS = d.OS;
  v.VirtualIP = d.VirtualIP;
  if (d.VirtualIPv6) v.VirtualIPv6 = *d.VirtualIPv6;
  if (d.Endpoint) v.Endpoint = *d.Endpoint;
  v.LocalEndpoints = d.LocalEndpoints;
  v.Tags = d.Tags;
  v.IsExitNode = d.IsExitNodeCandidate;
  v.KeyExpiryDisabled = d.KeyExpiryDisabled;
  // A device never seen is offline; one seen exactly the threshold ago is still online. This must
  // precede CumulativeText, which picks its start time by Online.
  v.Online = d.LastSeenAt && now.Sub(*d.LastSeenAt) <= s.onlineThreshold();
  v.CumulativeText = cumulativeDurationText(v.Online, d.OnlineSinceAt, d.LastSeenAt, now);
  v.CreatedText = dateText(d.CreatedAt);
  v.Version = d.Version;
  v.AppliedVIP = d.AppliedVIP;
  // An empty AppliedVIP does not count as pending; only a set address that differs from the
  // assigned one does.
  v.VIPPending = !d.AppliedVIP.empty() && d.AppliedVIP != d.VirtualIP;
  v.Note = d.Note;
  v.HomeRegion = s.deps.RegionName ? s.deps.RegionName(d.HomeRegionID) : d.HomeRegionID;
  v.FailoverCapable = d.FailoverCapable;
  v.LocalEndpointsInfo = d.LocalEndpointsInfo;
  v.PublicEndpoint = d.PublicEndpoint;
  return v;
}

// Each flag needs both checks to pass: the "@self" permission and the authorization for the owning
// account. The result depends only on the request and the account, which lets devicesListData
// reuse it.
deviceActionFlagSet deviceActionFlags(const httpd::Request& r, std::string_view accountID) {
  return {
      .ExitNode = can(r, "device.exit_node@self") && authorize(r, "device.exit_node", accountID),
      .KeyExpiry = can(r, "device.longlived@self") && authorize(r, "device.longlived", accountID),
      .Delete = can(r, "device.delete@self") && authorize(r, "device.delete", accountID),
  };
}

std::vector<protocol::Device> selfDevices(server& s, httpd::Request& r) {
  const sessionInfo* si = sessionOf(r);
  auto& svc = s.svc();
  return coordsvc::SelfDevices(r.ctx(), svc.store(), subjectFrom(r), si ? si->ClientIP : "", svc.now(),
                               s.onlineThreshold());
}

// Only the frame and the device query can fail the whole list. The order of the later steps
// matters: sharing and self flags, then Upgradable, then the upgrade button that reads them.
base::Result<devicesData> devicesListData(server& s, httpd::Request& r, std::string_view active,
                                          std::string_view account) {
  auto frame = s.baseData(r, active);
  if (!frame) return std::unexpected(frame.error());
  const rbac::Subject who = subjectFrom(r);
  // Asks for the widest scope; view.Fleet in the answer tells whether the viewer has it.
  coordsvc::Scope scope{.Fleet = true};
  if (!account.empty()) scope.AccountIDs.emplace_back(account);
  auto snap = s.svc().Query.Devices(r.ctx(), who, scope);
  if (!snap) return std::unexpected(snap.error());
  const coordsvc::DevicesView& view = snap->Value;

  devicesData d;
  static_cast<baseData&>(d) = std::move(*frame);
  if (view.AccountEmail) d.AccountEmail = *view.AccountEmail;
  for (const auto& a : view.Accounts) d.AccountOpts.push_back({a.ID, a.Email});
  d.SelectedAccount = view.Fleet ? view.SelectedAccount : std::string(account);

  const sessionInfo* si = sessionOf(r);
  std::set<std::string> self;
  // Uses the snapshot's own time, as the rows below do, so both judge online state at the same
  // moment.
  for (const auto& dev :
       coordsvc::MatchSelfDevices(view.ViewerDevices, si ? si->ClientIP : "", view.Now, s.onlineThreshold())) {
    self.insert(dev.ID);
  }

  const std::string viewer = accountIDFrom(r);
  std::map<std::string, deviceActionFlagSet> flags;  // per owning account
  d.Devices.reserve(view.Devices.size());
  for (const auto& row : view.Devices) {
    deviceView v = toDeviceView(s, row.Device, view.Now);
    v.Suspended = row.Suspended;
    v.IsManagementServer = row.IsManagementServer;
    v.CrossCheck = row.CrossCheck;
    v.CrossCheckIP = row.CrossCheckIP;
    v.SharedOutTo = row.SharedOutTo;
    if (row.HasServerLink) {
      v.HasServerLink = true;
      v.LinkRxRateText = humanizeRate(row.LinkRxRateBps);
      v.LinkTxRateText = humanizeRate(row.LinkTxRateBps);
      v.LinkMode = row.LinkMode;
      if (row.LinkDirectRTTms > 0) v.LinkRTTText = fmt::format("{}ms", row.LinkDirectRTTms);
    }
    if (row.Shared) {
      v.Shared = true;
      v.SharedFromEmail = row.SharedFromEmail;
      v.SharedNoRoutes = row.SharedNoRoutes;
      // Clearing the flag also keeps the device out of the exit filter and the exit count, since
      // both read IsExitNode.
      if (row.SharedNoExitNode) v.IsExitNode = false;
    } else {
      // Set only for devices not shared in, so a shared one is never marked as the viewer's own.
      v.IsSelf = self.contains(v.ID);
      v.IsOwnDevice = v.AccountID == viewer;
    }
    // Permissions are worked out once per owning account: 200 devices of 3 accounts take 3
    // evaluations.
    auto f = flags.find(v.AccountID);
    if (f == flags.end()) f = flags.emplace(v.AccountID, deviceActionFlags(r, v.AccountID)).first;
    v.CanExitNode = f->second.ExitNode;
    v.CanKeyExpiry = f->second.KeyExpiry;
    v.CanDelete = f->second.Delete;
    d.Devices.push_back(std::move(v));
  }

  // An account without a known email sorts as empty text. The views point into d.AccountEmail,
  // which must not change during the sort.
  auto emailOf = [&](const std::string& id) -> std::string_view {
    auto it = d.AccountEmail.find(id);
    return it == d.AccountEmail.end() ? std::string_view() : std::string_view(it->second);
  };
  std::stable_sort(d.Devices.begin(), d.Devices.end(), [&](const deviceView& a, const deviceView& b) {
    // The viewer's non-shared devices come before the shared-in ones; full ties keep the query's
    // order.
    if (a.Shared != b.Shared) return !a.Shared;
    return lessByAccountVIP(emailOf(a.AccountID), emailOf(b.AccountID), a.VirtualIP, b.VirtualIP, a.Hostname,
                            b.Hostname);
  });

  d.RefreshURL = "/ui/devices/table";
  // Carries the selected account along, so a table refresh stays on the same account.
  if (!d.SelectedAccount.empty()) d.RefreshURL += "?account=" + base::QueryEscape(d.SelectedAccount);
  d.NoteURLBase = d.Can("device.rename@all") ? "/ui/admin/devices/" : "/ui/devices/";

  if (s.deps.LatestVersion) d.LatestVersion = s.deps.LatestVersion();
  // Without a known latest version nothing is marked upgradable, and computeUpgradeTriggerable
  // refuses the button as well.
  if (!d.LatestVersion.empty()) {
    for (auto& v : d.Devices) v.Upgradable = versionOlderThan(v.Version, d.LatestVersion);
  }
  auto [rows, ahead] = loadUpgradeRowsForViews(r.ctx(), *s.deps.Store, d.Devices, view.Now);
  const bool canControl = d.Can("device.control@all");
  for (auto& v : d.Devices) {
    applyUpgradeRow(v, rows, ahead);
    v.UpgradeTriggerable = computeUpgradeTriggerable(v, d.LatestVersion, canControl);
  }
  d.ViewerIsOwner = who.IsOwner;
  return d;
}

// Lowercases only text, so needle must already be lowercase: "LAP" would never match "laptop-a",
// "lap" does.
bool containsFold(std::string_view text, std::string_view needle) {
  return base::ToLowerUnicode(text).find(needle) != std::string::npos;
}

bool matchesDeviceQuery(std::string_view key, const deviceView& v) {
  if (key.empty()) return true;
  for (std::string_view f : {std::string_view(v.Hostname), std::string_view(v.Note), std::string_view(v.VirtualIP),
                             std::string_view(v.VirtualIPv6), std::string_view(v.Endpoint), std::string_view(v.OS),
                             std::string_view(v.HomeRegion)}) {
    if (containsFold(f, key)) return true;
  }
  for (const auto& t : v.Tags) {
    if (containsFold(t, key)) return true;
  }
  for (const auto& e : v.LocalEndpoints) {
    if (containsFold(e, key)) return true;
  }
  for (const auto& e : v.LocalEndpointsInfo) {
    if (containsFold(e.Addr, key)) return true;
  }
  return false;
}

namespace {

// An unknown filter lets every device through, which is how "all" works.
bool passesFilter(const deviceView& v, std::string_view filter) {
  if (filter == "exit") return v.IsExitNode;
  if (filter == "online") return v.Online;
  if (filter == "offline") return !v.Online;
  if (filter == "suspended") return v.Suspended;
  return true;
}

// Online and Offline add up to All, while Exit and Suspended overlap them: an online suspended
// device counts under both.
devCounts countDevices(const std::vector<deviceView>& devices) {
  devCounts c;
  for (const auto& v : devices) {
    ++c.All;
    ++(v.Online ? c.Online : c.Offline);
    if (v.IsExitNode) ++c.Exit;
    if (v.Suspended) ++c.Suspended;
  }
  return c;
}

}  // namespace

// A device must pass both the filter and the search. The order is kept, and key must be lowercase
// already.
std::vector<deviceView> filterDevices(std::vector<deviceView> devices, std::string_view key, std::string_view filter) {
  std::erase_if(devices, [&](const deviceView& v) { return !passesFilter(v, filter) || !matchesDeviceQuery(key, v); });
  return devices;
}

base::Result<devicesV2Data> devicesDataV2(server& s, httpd::Request& r, std::string_view account,
                                          std::string_view query, std::string_view filter) {
  auto list = devicesListData(s, r, "devices", account);
  if (!list) return std::unexpected(list.error());
  devicesV2Data d;
  static_cast<devicesData&>(d) = std::move(*list);
  std::string key = base::ToLowerUnicode(base::TrimSpace(query));
  // The cap counts bytes and may cut a character in two; the shortened key still matches, since
  // the search compares bytes.
  if (key.size() > 128) key.resize(128);
  // The match is exact, so "Online" becomes "all" and the page highlights that chip.
  d.Filter = filter == "exit" || filter == "online" || filter == "offline" || filter == "suspended"
                 ? std::string(filter)
                 : "all";
  // Must run before the list is moved into the filter: the chips count every listed device, Shown
  // only the remaining ones. Searching "lap" among four devices gives 4 here and 1 in Shown.
  d.Counts = countDevices(d.Devices);
  d.Devices = filterDevices(std::move(d.Devices), key, d.Filter);
  d.Shown = countDevices(d.Devices);
  // Tests the trimmed key, so a search of spaces alone does not count as filtered, while Query
  // keeps the text as it was sent.
  d.IsFiltered = !key.empty() || d.Filter != "all";
  d.Query = std::string(query);
  return d;
}

}  // namespace webui
