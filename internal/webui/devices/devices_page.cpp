// The devices page's four reads: the page, the table refresh, and one
// device's drawer panel and table row. The panel and the row build the
// whole list the viewer may see and pick the device from it, so a device
// the viewer may not see answers exactly like a missing one.
#include "internal/webui/devices/devices_page.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/webui/frame/console.h"
#include "internal/webui/frame/readfail.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/devices/templates/devices.h"

namespace webui {

namespace {

constexpr std::string_view kLoadFailed = "load devices failed";
constexpr std::string_view kNotFound = "404 page not found";

// The page's data from the request's "account", "q" and "filter".
base::Result<devicesV2Data> devicesV2From(server& s, httpd::Request& r) {
  return devicesDataV2(s, r, r.Query("account"), r.Query("q"), r.Query("filter"));
}

void renderDevicesPage(server& s, httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto d = devicesV2From(s, r);
  if (!d) {
    logReadFailure("devices", d.error());
    return failInternal(w, kLoadFailed);
  }
  render(r, w, 200, s.tmplV2, name, *d);
}

// The listed device of the path's "deviceId" with the list it came from
// (emptied); 404 written for a device not listed or a fragment the set
// lacks, 500 for a failed read.
std::optional<std::pair<devicesV2Data, deviceView>> visibleDevice(server& s, httpd::Request& r, httpd::Response& w,
                                                                  std::string_view fragment) {
  if (!s.tmplV2 || !s.tmplV2->Has(fragment)) {
    failNotFound(w, kNotFound);
    return std::nullopt;
  }
  auto d = devicesDataV2(s, r, "", "", "all");
  if (!d) {
    logReadFailure(fmt::format("device {}", fragment), d.error());
    failInternal(w, kLoadFailed);
    return std::nullopt;
  }
  const std::string id = r.PathValue("deviceId");
  auto it = std::find_if(d->Devices.begin(), d->Devices.end(), [&](const deviceView& v) { return v.ID == id; });
  if (it == d->Devices.end()) {
    failNotFound(w, kNotFound);
    return std::nullopt;
  }
  deviceView v = std::move(*it);
  d->Devices.clear();
  return std::pair{std::move(*d), std::move(v)};
}

}  // namespace

void getDevices(server& s, httpd::Request& r, httpd::Response& w) { renderDevicesPage(s, r, w, "devices"); }

void getDevicesTable(server& s, httpd::Request& r, httpd::Response& w) {
  renderDevicesPage(s, r, w, "devices_fragment");
}

void getV2DevicePanel(server& s, httpd::Request& r, httpd::Response& w) {
  auto found = visibleDevice(s, r, w, "device_panel");
  if (!found) return;
  templates::devicePanelData p;
  static_cast<devicesV2Data&>(p) = std::move(found->first);
  p.Device = std::move(found->second);
  render(r, w, 200, s.tmplV2, "device_panel", p);
}

void getV2DeviceRow(server& s, httpd::Request& r, httpd::Response& w) {
  auto found = visibleDevice(s, r, w, "devices_row");
  if (!found) return;
  render(r, w, 200, s.tmplV2, "devices_row", templates::v2Ctx{&found->first, &found->second});
}

}  // namespace webui
