#include "internal/webui/devices/family.h"

#include "internal/webui/devices/templates/devices.h"

namespace webui {

std::vector<routeSpec> devicesRoutes(server& s) {
  return {
      {"GET /ui/devices", cap("device.view@self"), s.bind(&server::getDevices)},
      {"GET /ui/devices/table", cap("device.view@self"), s.bind(&server::getDevicesTable)},
      {"GET /ui/v2/devices/{deviceId}/panel", cap("device.view@self"), s.bind(&server::getV2DevicePanel)},
      {"GET /ui/v2/devices/{deviceId}/row", cap("device.view@self"), s.bind(&server::getV2DeviceRow)},
      {"POST /ui/devices/{deviceId}/delete", cap("device.delete@self"), bulkGuarded(s, s.bind(&server::postDeleteDevice))},
      {"POST /ui/devices/{deviceId}/revoke", cap("device.delete@self"), s.bind(&server::postRevokeDevice)},
      {"POST /ui/devices/{deviceId}/exit-node", cap("device.exit_node@self"), s.bind(&server::postExitNode)},
      {"POST /ui/devices/{deviceId}/key-expiry", cap("device.longlived@self"), s.bind(&server::postKeyExpiry)},
      {"POST /ui/devices/{deviceId}/note", cap("device.rename@self"), s.bind(&server::postDeviceNote)},
      {"POST /ui/devices/{deviceId}/public-endpoint", cap("device.endpoint@all"), s.bind(&server::postDevicePublicEndpoint)},
      {"POST /ui/devices/{deviceId}/management-server", owner(), s.bind(&server::postDeviceManagementServer)},
      {"POST /ui/devices/{deviceId}/control", cap("device.control@all"), s.bind(&server::postControl)},
      {"POST /ui/devices/{deviceId}/state", cap("device.control@all"), s.bind(&server::getState)},
      {"POST /ui/devices/control-bulk", cap("device.control@all"), s.bind(&server::postBulkControl)},
      {"POST /ui/admin/devices/{deviceId}/suspend", cap("device.force@all"), s.bind(&server::postUISuspend)},
      {"POST /ui/admin/devices/{deviceId}/unsuspend", cap("device.force@all"), s.bind(&server::postUIUnsuspend)},
      {"POST /ui/admin/devices/{deviceId}/kick", cap("device.force@all"), bulkGuarded(s, s.bind(&server::postUIKick))},
      {"DELETE /ui/admin/devices/{deviceId}", cap("device.delete@all"), s.bind(&server::deleteUIDevice)},
      {"POST /ui/admin/devices/{deviceId}/note", cap("device.rename@all"), s.bind(&server::postChangeNote)},
  };
}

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
