// The devices page's four reads: the page, the table refresh, and one
// device's drawer panel and table row. The panel and the row build the
// whole list the viewer may see and pick the device from it, so a device
// the viewer may not see answers exactly like a missing one.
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

}  // namespace

base::Result<devicesV2Data> server::devicesV2From(httpd::Request& r) {
  return devicesDataV2(r, r.Query("account"), r.Query("q"), r.Query("filter"));
}

void server::renderDevicesPage(httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto d = devicesV2From(r);
  if (!d) {
    logReadFailure("devices", d.error());
    return failInternal(w, kLoadFailed);
  }
  render(r, w, 200, tmplV2, name, *d);
}

void server::getDevices(httpd::Request& r, httpd::Response& w) { renderDevicesPage(r, w, "devices"); }

void server::getDevicesTable(httpd::Request& r, httpd::Response& w) { renderDevicesPage(r, w, "devices_fragment"); }

std::optional<std::pair<devicesV2Data, deviceView>> server::visibleDevice(httpd::Request& r, httpd::Response& w,
                                                                          std::string_view fragment) {
  if (!tmplV2 || !tmplV2->Has(fragment)) {
    failNotFound(w, kNotFound);
    return std::nullopt;
  }
  auto d = devicesDataV2(r, "", "", "all");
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

void server::getV2DevicePanel(httpd::Request& r, httpd::Response& w) {
  auto found = visibleDevice(r, w, "device_panel");
  if (!found) return;
  templates::devicePanelData p;
  static_cast<devicesV2Data&>(p) = std::move(found->first);
  p.Device = std::move(found->second);
  render(r, w, 200, tmplV2, "device_panel", p);
}

void server::getV2DeviceRow(httpd::Request& r, httpd::Response& w) {
  auto found = visibleDevice(r, w, "devices_row");
  if (!found) return;
  render(r, w, 200, tmplV2, "devices_row", templates::v2Ctx{&found->first, &found->second});
}

}  // namespace webui
