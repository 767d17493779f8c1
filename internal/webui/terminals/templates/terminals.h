// The records of the terminals page: the page view, the account groups,
// the device rows with their five slots, and the global block's settings
// card and all-web-terminals block. The row's derived operations (the
// visible slots, the count text, the host chip) live beside the records
// because the row template uses them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webui/frame/frame.h"
#include "internal/webui/html/html.h"
#include "internal/webui/frame/templates/templates.h"

namespace webui::templates {

// The web-terminal limits card.
struct webtermForm {
  std::int64_t Max = 0;
  std::int64_t GlobalMax = 0;
  std::int64_t IdleHours = 0;
  std::int64_t History = 0;
  bool EnvWritten = false;
  std::string EnvMtime;  // "2026-10-21 14:03:09", local time
  std::string EnvError;  // set only by the settings write
};

struct terminalSlot {
  int Slot = 0;  // 1..5
  std::string SessionName;
  bool HasSession = false;
  bool Attached = false;
  std::string IdleText;
  std::string EnterURL;  // built by the server
  std::string Note;
  bool SessUnknown = false;
  bool ViaEdge = false;
  bool ViaRelay = false;
};

struct hostOption {
  std::string ID;
  std::string Name;  // may be empty
};

// A relay-entry choice; any flag makes it unselectable.
struct entryOption {
  std::string ID;
  std::string Name;
  bool Stale = false;
  bool NotProvisioned = false;
  bool Unlabeled = false;
};

struct terminalDeviceRow {
  bool CanConfig = false;
  std::string DeviceID;
  std::string Name;  // the device note, else its host name
  std::string VIP;
  std::string Preset;
  html::Secret CSRF;
  std::vector<terminalSlot> Slots;  // always five, slots 1 to 5
  std::vector<hostOption> Hosts;
  std::string CurrentHost;
  std::vector<entryOption> Entries;
  std::string CurrentEntry;  // "" for direct
  bool RelayEnabled = false;
  bool CanPickEntry = false;
  bool OOB = false;
  bool CanNote = false;
  bool RowWriteRO = false;
  bool SharedIn = false;
  std::string SharedFromEmail;

  // The slots the row lists, in their order (see visibleSlotsOf).
  std::vector<const terminalSlot*> VisibleSlots() const;
  // "" while a slot's state is unknown, else "N 个终端" or "无终端".
  std::string TermCountText() const;
  bool IsRemoteHost() const;
  std::string CurrentHostName() const;
};

struct terminalAccountGroup {
  std::string Email;
  std::string AccountID;
  bool Expanded = false;
  std::string Bg, Fg, Cursor, Selection;  // "#RRGGBB"
  int FontSize = 0;
  std::string FontFamily;
  std::string ThemeOK;
  std::string ThemeErr;
  html::Secret CSRF;
  std::vector<terminalDeviceRow> Devices;
  std::string HostErr;
  bool Shared = false;  // the shared-in group ("shared-in")
};

// The all-web-terminals block's records; the block fills them.
struct allHostSlot {
  std::string Label;
  bool Attached = false;
  std::string IdleText;
  std::string EnterURL;
  std::string Name;
  std::string Socket;
  std::string OwnerUser;  // the session's owner as its host lists it
  html::Secret CSRF;
  std::string DeviceID;
  int Slot = 0;
  std::string Note;
  std::string DeviceName;
  bool CanNote = false;
  std::string Host;
  bool Stale = false;
  bool ViaEdge = false;
  bool ViaRelay = false;
};
struct allHostDevice {
  std::string Name;
  std::string VIP;
  std::int64_t TermCount = 0;
  std::vector<allHostSlot> Slots;
};
struct hostTerminalRow {
  std::string Name;
  std::string OwnerLabel;
  std::string Origin;
  bool Attached = false;
  std::string IdleText;
  std::string CreatedText;
  std::string SocketPath;
  std::string OwnerUser;  // the session's owner as its host lists it
  html::Secret CSRF;
  std::string EnterURL;
  std::string Note;
  std::string DeviceID;
  int Slot = 0;
  std::string DeviceName;
  bool CanNote = false;
  std::string Host;
  bool Stale = false;
  bool ViaEdge = false;
  bool ViaRelay = false;
};
struct allHostGroup {
  std::string Email;
  bool General = false;
  bool Loose = false;
  std::int64_t TermCount = 0;
  std::int64_t DevCount = 0;
  std::vector<allHostDevice> Devices;
  std::vector<hostTerminalRow> Rows;
  bool Expanded = false;
};

// "terminals", "terminals_body" and "terminals_global".
struct terminalsView : baseData {
  webtermForm Webterm;
  std::string WebtermSessErr;
  std::vector<terminalAccountGroup> Accounts;
  std::string GeneralEnterURL;
  std::string Filter;  // "all" or one account id
  bool ShowGlobal = false;
  std::vector<accountOpt> AccountOptions;
  std::int64_t GlobalMax = 0;
  std::vector<allHostGroup> AllGroups;
  std::int64_t AllSessCount = 0;
  std::string AllSessErr;
  std::vector<std::string> AllSessWarn;
  bool OOB = false;
};

// The note of one slot in the all-web-terminals block, for the note
// save's out-of-band answer.
struct allHostNoteView {
  std::string Host;
  std::string DeviceID;
  int Slot = 0;
  std::string Note;
  std::string DeviceName;
};

// Keeps every item that is live or noted and the first one that is
// neither, then orders them stably: noted first, then live, then the free
// one, each by slot number. So at most one free slot shows (the lowest),
// and with nothing live or noted only the first item.
template <typename T, typename Live, typename Noted, typename SlotOf>
std::vector<const T*> visibleSlotsOf(const std::vector<T>& items, Live live, Noted noted, SlotOf slotOf) {
  std::vector<const T*> kept;
  bool freeKept = false;
  for (const T& it : items) {
    if (live(it) || noted(it)) {
      kept.push_back(&it);
    } else if (!freeKept) {
      freeKept = true;
      kept.push_back(&it);
    }
  }
  auto rank = [&](const T* it) { return noted(*it) ? 0 : live(*it) ? 1 : 2; };
  std::stable_sort(kept.begin(), kept.end(), [&](const T* a, const T* b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return slotOf(*a) < slotOf(*b);
  });
  return kept;
}

// visibleSlotsOf over terminal slots: live = a session, noted = a note.
std::vector<const terminalSlot*> filterVisibleSlots(const std::vector<terminalSlot>& slots);

void terminals(html::Builder& b, const terminalsView& v);
void terminals_body(html::Builder& b, const terminalsView& v);
void terminals_global(html::Builder& b, const terminalsView& v);
void terminals_account_group(html::Builder& b, const terminalAccountGroup& g);
void terminals_device_row(html::Builder& b, const terminalDeviceRow& r);
void terminals_device_slots(html::Builder& b, const terminalDeviceRow& r);
void terminals_allhost_head(html::Builder& b, const terminalsView& v);
void terminals_allhost_groups(html::Builder& b, const terminalsView& v);
void terminals_allhost_note(html::Builder& b, const allHostNoteView& n);
void terminals_allhost_note_oob(html::Builder& b, const allHostNoteView& n);
void terminals_allhost_note_body(html::Builder& b, const allHostNoteView& n);

}  // namespace webui::templates
