// The operations page's reads: the page and its table from the read
// model's operations view, and one device's state refresh (a deduplicated
// "get_state" request) and re-rendered row. Both per-device routes answer a
// device the viewer may not see exactly like a missing one.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/coordsvc/services.h"
#include "internal/store/diag.h"
#include "internal/rbac/rbac.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/operations/operations.h"
#include "internal/webui/devices/control.h"
#include "internal/webui/devices/devices_view.h"

namespace webui {

namespace {

// The oldest release a pinned upgrade may go back to.
constexpr std::string_view kDowngradeFloor = "v1.93.0";
constexpr std::string_view kNotFound = "not found";

// The rows' places in the order lessByAccountVIP gives (account email,
// address, name; a stable sort), with each row's address read once.
std::vector<std::size_t> sortedByAccountVIP(const std::vector<coordsvc::OperationsDeviceRow>& rows,
                                            const std::map<std::string, std::string>& email) {
  struct key {
    std::string_view email, name;
    std::optional<std::uint32_t> vip;
    std::size_t at;
  };
  std::vector<key> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const protocol::Device& dev = rows[i].Device;
    auto it = email.find(dev.AccountID);
    keys.push_back({it == email.end() ? std::string_view() : std::string_view(it->second), dev.Hostname,
                    vipKey(dev.VirtualIP), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const key& a, const key& b) {
    if (a.email != b.email) return a.email < b.email;
    if (a.vip && (!b.vip || *a.vip < *b.vip)) return true;
    if (b.vip && (!a.vip || *b.vip < *a.vip)) return false;
    return a.name < b.name;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const key& k : keys) order.push_back(k.at);
  return order;
}

}  // namespace

bool canFleetView(const httpd::Request& r) { return rbac::CanSeeFleet(subjectFrom(r)); }

bool canViewOperationsDevice(const httpd::Request& r, std::string_view accountID) {
  if (canFleetView(r)) return true;
  const std::string self = accountIDFrom(r);
  return !self.empty() && self == accountID;
}

namespace {

// opsRow into a fresh view that already sits in its place (a view is a
// few KB: the table builds each one where it stays).
void fillOpsRow(server& s, httpd::Request& r, const coordsvc::OperationsDeviceRow& row, base::Time now,
                std::map<std::string, bool>& longlivedByAccount, opsDeviceView& v) {
  static_cast<deviceView&>(v) = toDeviceView(s, row.Device, now);
  applyControlState(v, row.Readback.Output, row.Readback.CompletedAt, row.HasReadback, now, s.onlineThreshold());
  computeOperable(v);
  auto it = longlivedByAccount.find(v.AccountID);
  if (it == longlivedByAccount.end()) {
    it = longlivedByAccount.emplace(v.AccountID, deviceActionFlags(r, v.AccountID).KeyExpiry).first;
  }
  v.CanLonglived = it->second;
  applyCommandState(v, now, row);
}

// One row from the read model's row.
opsDeviceView opsRow(server& s, httpd::Request& r, const coordsvc::OperationsDeviceRow& row, base::Time now,
                     std::map<std::string, bool>& longlivedByAccount) {
  opsDeviceView v;
  fillOpsRow(s, r, row, now, longlivedByAccount, v);
  return v;
}

// The page's data for a requested account ("" for none).
base::Result<webui::operationsData> operationsData(server& s, httpd::Request& r, std::string_view account) {
  auto frame = s.baseData(r, "operations");
  if (!frame) return std::unexpected(frame.error());
  coordsvc::Scope scope{.Fleet = true};
  if (!account.empty()) scope.AccountIDs.emplace_back(account);
  auto snap = s.svc().Query.Operations(r.ctx(), subjectFrom(r), scope);
  if (!snap) return std::unexpected(snap.error());
  const coordsvc::OperationsView& view = snap->Value;

  webui::operationsData d;
  static_cast<webui::baseData&>(d) = std::move(*frame);
  if (view.AccountEmail) d.AccountEmail = *view.AccountEmail;
  for (const auto& a : view.Accounts) d.AccountOpts.push_back({a.ID, a.Email});

  // The rows by account, address and name, each built once in its place.
  std::map<std::string, bool> longlived;
  d.Devices.reserve(view.Devices.size());
  for (const std::size_t i : sortedByAccountVIP(view.Devices, d.AccountEmail)) {
    fillOpsRow(s, r, view.Devices[i], view.Now, longlived, d.Devices.emplace_back());
  }

  if (s.deps.LatestVersion) d.LatestVersionRaw = s.deps.LatestVersion();
  d.LatestVersion = d.LatestVersionRaw.empty() ? "未配置发布" : "最新可用: " + d.LatestVersionRaw;
  if (s.deps.ListReleaseVersions) {
    for (auto& rv : s.deps.ListReleaseVersions()) {
      if (rv.Complete && coordsvc::VersionAtLeast(rv.Version, kDowngradeFloor)) d.ReleaseVersions.push_back(std::move(rv));
    }
  }

  std::size_t retired = 0;
  for (const auto& v : d.Devices) {
    ++d.Counts.All;
    ++(v.Online ? d.Counts.Online : d.Counts.Offline);
    if (v.RetiredSwitches) ++retired;
  }
  d.UpgradeBatch = upgradeBatchView(view);
  if (retired > 0) d.RetiredSwitchMode = retired == d.Devices.size() ? "all" : "mixed";

  d.SelectedAccount = view.SelectedAccount;
  d.Pause = view.Pause;
  d.UpgradeState = view.UpgradeState;
  d.UpgradeQueued = view.UpgradeQueued;
  d.UpgradeInFlight = view.UpgradeInFlight;
  return d;
}

// The page or its table.
void renderOperations(server& s, httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto d = operationsData(s, r, r.Query("account"));
  if (!d) return failInternalErr(w, "operations", d.error());
  render(r, w, 200, s.tmplV2, name, *d);
}

}  // namespace

void getOperations(server& s, httpd::Request& r, httpd::Response& w) { renderOperations(s, r, w, "operations"); }

void getOperationsTable(server& s, httpd::Request& r, httpd::Response& w) {
  renderOperations(s, r, w, "operations_table");
}

void postOperationsStateRefresh(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  const bool record = form && (*form)->Values.Value("record") == "1";
  auto dev = s.svc().Query.OperationsDevice(r.ctx(), subjectFrom(r), r.PathValue("deviceId"));
  // Unreported by design: the browser sees no new readback within its tries.
  if (dev && canViewOperationsDevice(r, dev->AccountID)) enqueueStateReadback(s, r, *dev, record);
  w.WriteHeader(204);
}

void getOperationsState(server& s, httpd::Request& r, httpd::Response& w) {
  auto dev = s.svc().Query.OperationsDevice(r.ctx(), subjectFrom(r), r.PathValue("deviceId"));
  if (!dev || !canViewOperationsDevice(r, dev->AccountID)) return failNotFound(w, kNotFound);
  auto row = s.svc().Query.OperationsRow(r.ctx(), subjectFrom(r), *dev);
  if (!row) return failInternalErr(w, "operations row", row.error());
  std::map<std::string, bool> longlived;
  render(r, w, 200, s.tmplV2, "ops_row", opsRow(s, r, row->Row, row->Now, longlived));
}

}  // namespace webui
