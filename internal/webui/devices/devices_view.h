// The devices list as the console's device templates render it: one
// deviceView per device from the read model's rows, the devices page's
// data, and the small text helpers other pages share (ages, byte counts,
// rates, time in the current state), the version comparison behind
// "可升级" and the upgrade columns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/devices.h"
#include "internal/store/command_status.h"
#include "internal/webui/frame/frame.h"

namespace webui {

struct deviceView {
  std::string ID;
  std::string AccountID;
  std::string Hostname;
  std::string OS;
  std::string VirtualIP;
  std::string VirtualIPv6;  // empty when the device has none
  std::string Endpoint;     // empty when none was reported
  std::vector<std::string> LocalEndpoints;
  std::vector<std::string> Tags;
  bool IsExitNode = false;  // false on a shared-in row whose share withholds exit-node use
  bool KeyExpiryDisabled = false;
  bool Online = false;
  std::string CumulativeText;
  std::string CreatedText;  // "2006-01-02"
  std::string Version;
  bool Suspended = false;
  bool IsSelf = false;  // never on shared-in rows
  bool HasServerLink = false;
  std::string LinkRxRateText;
  std::string LinkTxRateText;
  std::string LinkRTTText;  // "12ms"; empty unless above 0
  std::string AppliedVIP;
  bool VIPPending = false;
  std::string Note;
  bool Shared = false;
  std::string SharedFromEmail;
  bool SharedNoRoutes = false;
  std::vector<std::string> SharedOutTo;  // fleet viewers only
  std::string HomeRegion;
  bool FailoverCapable = false;
  std::vector<protocol::LocalEndpointInfo> LocalEndpointsInfo;
  bool IsManagementServer = false;
  std::string PublicEndpoint;
  std::string CrossCheck;  // "", "ok", "stale" or "mismatch"
  std::string CrossCheckIP;
  bool IsOwnDevice = false;  // never on shared-in rows
  bool CanExitNode = false;
  bool CanKeyExpiry = false;
  bool CanDelete = false;
  bool Upgradable = false;
  std::string UpgradeLifecycle;
  std::string UpgradeTarget;
  int UpgradeAhead = 0;
  std::string UpgradeBadgeClass;  // "danger", "accent", "ok" or "warn"
  std::string UpgradeBadgeLabel;
  std::string UpgradeBadgeTitle;
  bool UpgradeTriggerable = false;
  std::string LinkMode;  // "direct" or "relay"; empty without a server link
};

struct accountOpt {
  std::string ID;
  std::string Email;
};

struct devicesData : baseData {
  std::vector<deviceView> Devices;  // in display order
  std::string Err;
  std::map<std::string, std::string> AccountEmail;
  std::vector<accountOpt> AccountOpts;
  std::string SelectedAccount;
  std::string RefreshURL;
  std::string NoteURLBase;
  bool ViewerIsOwner = false;
  std::string LatestVersion;
};

// The devices page's counts.
struct devCounts {
  int All = 0;
  int Online = 0;
  int Offline = 0;
  int Exit = 0;
  int Suspended = 0;
};

// The devices page's data: the list after search and filter, with the
// counts before (Counts) and after (Shown) them.
struct devicesV2Data : devicesData {
  std::string Query;   // the raw search text as requested
  std::string Filter;  // "all", "online", "offline", "exit" or "suspended"
  devCounts Counts;
  devCounts Shown;
  bool IsFiltered = false;
};

// Whether text lower-cased contains needle (already lower-case).
bool containsFold(std::string_view text, std::string_view needle);
// Whether the device matches the lower-cased search key; an empty key
// matches every device.
bool matchesDeviceQuery(std::string_view key, const deviceView& v);
// The devices, in order, that pass the filter key and the search key.
std::vector<deviceView> filterDevices(std::vector<deviceView> devices, std::string_view key, std::string_view filter);

// What the viewer may do to the devices of one account.
struct deviceActionFlagSet {
  bool ExitNode = false;   // switch the exit-candidate flag
  bool KeyExpiry = false;  // switch long-lived login
  bool Delete = false;     // delete (revoke)
};
// The viewer's flags for the devices of the account.
deviceActionFlagSet deviceActionFlags(const httpd::Request& r, std::string_view accountID);

// True only when version is strictly older than latest; a version that
// does not parse as three numeric parts is never older.
bool versionOlderThan(std::string_view version, std::string_view latest);

// "刚刚" below a minute (negative included), then "N分钟前", "N小时前", "N天前".
std::string humanizeAge(base::Duration d);
// "1023B", "1.0K", "1.5K", "1.0M", … (powers of 1024, one decimal).
std::string humanizeBytes(std::uint64_t n);
// "999B/s", "1.0K/s", "1.5K/s", … (powers of 1000, one decimal).
std::string humanizeRate(std::uint64_t bytesPerSecond);
// The time in the current state: since coming online when online, since
// last seen when offline; empty when that time is absent.
std::string cumulativeDurationText(bool online, const std::optional<base::Time>& onlineSince,
                                   const std::optional<base::Time>& lastSeen, base::Time now);

// The devices' relevant upgrade rows (the latest per device, kept while
// queued, dispatched or running or updated at most an hour ago) and how
// many upgrades of the same account are ahead of each in the serial queue.
// A failed account read leaves its devices out; a failed queue read leaves
// the ahead map empty.
std::pair<std::map<std::string, store::CommandStatusRow>, std::map<std::string, int>> loadUpgradeRowsForViews(
    const base::Context& ctx, coordsvc::WebReader& store, const std::vector<deviceView>& views, base::Time now);

struct upgradeBadge {
  std::string Class, Label, Title;
};
upgradeBadge upgradeBadgeFor(int ahead, const store::CommandStatusRow& row);

// Whether the row may offer the one-click upgrade.
bool computeUpgradeTriggerable(const deviceView& v, std::string_view latest, bool canControl);

class server;
// One device as the templates show it from its record alone.
deviceView toDeviceView(server& s, const protocol::Device& d, base::Time now);

// The upgrade columns of one view, filled in place.
void populateUpgradeFields(const base::Context& ctx, server& s, deviceView& v, base::Time now);

// The viewer's own machines at hand.
std::vector<protocol::Device> selfDevices(server& s, httpd::Request& r);
// The devices list's data for a requested account ("" for none), in
// display order, with the per-account action flags and the upgrade columns.
base::Result<devicesData> devicesListData(server& s, httpd::Request& r, std::string_view active,
                                          std::string_view account);
// The devices page's data for the account, search text and filter key.
base::Result<devicesV2Data> devicesDataV2(server& s, httpd::Request& r, std::string_view account,
                                          std::string_view query, std::string_view filter);

}  // namespace webui
