// The devices page's fragments: the page, the fragment a table refresh
// answers with (count and chips out of band, then the table), the table
// with its card stream, one row, one card, the device menu the row and
// the drawer share, and the drawer's panel.
#pragma once

#include "internal/webui/devices/devices_view.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

// The drawer's data: the page data with its list emptied, and the device.
struct devicePanelData : devicesV2Data {
  deviceView Device;
};

// What the row, card and menu fragments read: the page data and one device.
struct v2Ctx {
  const devicesV2Data* Root = nullptr;
  const deviceView* Dev = nullptr;
};

void devices(html::Builder& b, const devicesV2Data& d);
void devices_fragment(html::Builder& b, const devicesV2Data& d);
void devices_count(html::Builder& b, const devicesV2Data& d);
void devices_chips(html::Builder& b, const devicesV2Data& d);
void devices_table(html::Builder& b, const devicesV2Data& d);
void devices_row(html::Builder& b, const v2Ctx& c);
void devices_card(html::Builder& b, const v2Ctx& c);
void devices_menu(html::Builder& b, const v2Ctx& c);
void device_panel(html::Builder& b, const devicePanelData& d);
void shared_no_routes_note(html::Builder& b, const deviceView& v);

}  // namespace webui::templates
