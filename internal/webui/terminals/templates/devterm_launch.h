// "devterm_launch": the stand-alone page between a slot's open button and
// the relay's terminal page. It names the device, slot, user and relay,
// says why the window cannot open, and hands its script what it needs to
// probe the relay, ask for a ticket and move on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/webui/html/html.h"

namespace webui::templates {

struct devtermLaunchView {
  html::Secret CSRF;
  std::string DeviceID;
  std::string DeviceLabel;
  std::int64_t Slot = 0;
  std::string Title;
  std::string UserName;
  std::string UserNote;     // "(主人设定)" on a guest row without a session user
  bool SessionUser = false;  // UserName is the slot's running session's user
  std::string Role;         // "grantee" on a guest row
  std::vector<std::string> Warn;
  std::string RelayName;
  bool RelayKnown = false;
  std::string RelayNote;
  std::string RelayID;
  std::string Entry;  // the relay's entry origin
  std::string PickUser;  // sent with the open; empty: the default user
  std::string StandbyText;
  std::string Reason;
  bool Auto = false;
  bool CanOpen = false;
  std::string PingPath = "/dt/ping";
  std::string LandingPath = "/dt/";
};

void devterm_launch(html::Builder& b, const devtermLaunchView& d);

}  // namespace webui::templates
