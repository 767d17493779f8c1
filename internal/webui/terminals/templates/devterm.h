// The records of the device-terminal page: the page data, one table row
// per device with its visible slots, and the relay and shell-user cells
// aligned with the slots. The row builders (devterm.cpp, devterm_cells.cpp)
// fill them from the device-terminal read model; the templates only print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

// One visible slot of a row.
struct devtermSlotView {
  std::int64_t Slot = 0;  // 1..5
  std::string Remark;
  std::string State;  // "in_use", "detached", "ending", "empty" or "unknown"
  std::string StateText;
  std::string User;
  bool CanEnd = false;
  std::string OpenText;  // "打开" or "进入"
  std::string OpenURL;
  bool Tall = false;
  bool Openable = false;
  std::string OpenTitle;  // why the open control is disabled
};

struct devtermUserOption {
  std::string Value;
  std::string Label;
  bool Selected = false;
  bool Disabled = false;
};

// The shell-user cell of one visible slot.
struct devtermUserRowView {
  std::int64_t Slot = 0;
  std::string User;
  std::string Warn;
  bool IsPicker = false;
  std::vector<devtermUserOption> Options;
  bool EditHost = false;  // carries the default-user form
  bool FormOpen = false;  // that form is shown open
  bool Tall = false;
};

struct devtermRelayOption {
  std::string Value;  // relay id, or empty
  std::string Label;
  std::string Entry;  // entry origin
  bool Selected = false;
  bool Disabled = false;
};

// The relay cell of one visible slot.
struct devtermRelayRowView {
  std::int64_t Slot = 0;
  std::string Shape;  // the slot's page state
  std::string Name;
  std::string Entry;
  bool Gone = false;  // the named relay is no longer active
  std::string Via;
  std::string Warn;
  bool IsPicker = false;
  bool IsSwitch = false;
  std::vector<devtermRelayOption> Options;
  std::string PickAria;
  std::string PickTitle;
  bool EditHost = false;  // carries the default-relay form
  bool Tall = false;
};

// One line of what an own device shares out.
struct devtermSharedView {
  std::string Text;
  std::string Title;  // one line per session
  std::string Viewer;  // the grantee's account id
  std::string ShareID;
  bool CanEnd = false;
};

// One table row ("devterm_row"); it carries everything its forms need and
// nothing of the page frame.
struct devtermRowView {
  html::Secret CSRF;
  std::string DeviceID;
  std::string Label;
  std::string Hostname;  // empty when it equals Label
  std::string VIP;
  bool Online = false;
  bool Openable = false;
  std::string NotOpenableText;
  std::string TermCountText;
  std::vector<std::string> Notices;
  std::vector<devtermRelayOption> DefRelayOptions;
  std::string ShellUser;
  bool ShellEditable = false;
  std::string OwnerUser;
  std::string NoUserText;
  std::vector<devtermSlotView> Slots;  // the visible slots
  std::vector<devtermUserRowView> UserRows;    // one per visible slot
  std::vector<devtermRelayRowView> RelayRows;  // one per visible slot
  bool AnyActive = false;
  std::string LastError;
  std::string ResetText;
  bool Grantee = false;
  std::string SharedFrom;
  std::string WhyText;
  std::vector<devtermSharedView> Shared;
  std::string SharedStale;
  std::vector<std::string> Residue;
  std::string SharedUsers;

  // The slots with a session, for TermCountText.
  int openCount = 0;
};

// "devterm" and "devterm_body".
struct devtermPageData : baseData {
  std::string PingPath = "/dt/ping";
  int RemarkMax = 32;
  bool Pilot = false;
  bool NoCapNotice = false;
  bool NoRelay = false;
  std::vector<devtermRowView> Rows;       // own devices
  std::vector<devtermRowView> GuestRows;  // devices shared to the viewer
};

void devterm(html::Builder& b, const devtermPageData& d);
void devterm_body(html::Builder& b, const devtermPageData& d);
void devterm_row(html::Builder& b, const devtermRowView& r);

}  // namespace webui::templates
