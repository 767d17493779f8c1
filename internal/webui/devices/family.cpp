// The devices family's routes and templates, as the console's assembly
// takes them.
#include "internal/webui/devices/family.h"

#include "internal/webui/devices/control.h"
#include "internal/webui/devices/device_actions.h"
#include "internal/webui/devices/devices_page.h"
#include "internal/webui/devices/templates/devices.h"

namespace webui {

// Builds the two lists the console's assembly takes from the devices pages: a route table and a
// set of named templates. Each route ties a method and path to its own capability or owner guard
// and to a handler bound to the server s. The templates in templates/devices.cpp write many of
// these paths into their buttons and forms, and choose by their own capability checks which
// buttons to draw. A changed path or guard therefore has to be changed on both sides.
std::vector<routeSpec> devicesRoutes(server& s) {
  // bulkGuarded wraps just the delete and kick routes, the two actions the bulk bar offers. The
  // POST delete asks for the @self capability, while the DELETE on the admin path is a separate
  // action that asks for @all.
  return {
      {"GET /ui/devices", cap("device.view@self"), pageOf(s, getDevices)},
      {"GET /ui/devices/table", cap("device.view@self"), pageOf(s, getDevicesTable)},
      {"GET /ui/v2/devices/{deviceId}/panel", cap("device.view@self"), pageOf(s, getV2DevicePanel)},
      {"GET /ui/v2/devices/{deviceId}/row", cap("device.view@self"), pageOf(s, getV2DeviceRow)},
      {"POST /ui/devices/{deviceId}/delete", cap("device.delete@self"), bulkGuarded(s, pageOf(s, postDeleteDevice))},
      {"POST /ui/devices/{deviceId}/revoke", cap("device.delete@self"), pageOf(s, postRevokeDevice)},
      {"POST /ui/devices/{deviceId}/exit-node", cap("device.exit_node@self"), pageOf(s, postExitNode)},
      {"POST /ui/devices/{deviceId}/key-expiry", cap("device.longlived@self"), pageOf(s, postKeyExpiry)},
      {"POST /ui/devices/{deviceId}/note", cap("device.rename@self"), pageOf(s, postDeviceNote)},
      {"POST /ui/devices/{deviceId}/public-endpoint", cap("device.endpoint@all"), pageOf(s, postDevicePublicEndpoint)},
      {"POST /ui/devices/{deviceId}/management-server", owner(), pageOf(s, postDeviceManagementServer)},
      {"POST /ui/devices/{deviceId}/control", cap("device.control@all"), pageOf(s, postControl)},
      {"POST /ui/devices/{deviceId}/state", cap("device.control@all"), pageOf(s, getState)},
      {"POST /ui/devices/control-bulk", cap("device.control@all"), pageOf(s, postBulkControl)},
      {"POST /ui/admin/devices/{deviceId}/suspend", cap("device.force@all"), pageOf(s, postUISuspend)},
      {"POST /ui/admin/devices/{deviceId}/unsuspend", cap("device.force@all"), pageOf(s, postUIUnsuspend)},
      {"POST /ui/admin/devices/{deviceId}/kick", cap("device.force@all"), bulkGuarded(s, pageOf(s, postUIKick))},
      {"DELETE /ui/admin/devices/{deviceId}", cap("device.delete@all"), pageOf(s, deleteUIDevice)},
      {"POST /ui/admin/devices/{deviceId}/note", cap("device.rename@all"), pageOf(s, postChangeNote)},
  };
}

// The functions don't share one data type: the list pieces take devicesV2Data, the row, card and
// menu a v2Ctx, the panel devicePanelData and the note a single deviceView.
void devicesTemplates(html::Registry& r) {
  r.Add("devices", &templates::devices);
  r.Add("devices_fragment", &templates::devices_fragment);
  r.Add("devices_count", &templates::devices_count);
  r.Add("devices_chips", &templates::devices_chips);
  r.Add("devices_table", &templates::devices_table);
  r.Add("devices_row", &templates::devices_row);
  r.Add("devices_card", &templates::devices_card);
  r.Add("devices_menu", &templates::devices_menu);
  r.Add("device_panel", &templates::device_panel);
  r.Add("shared_no_routes_note", &templates::shared_no_routes_note);
}

}  // namespace webui
