// The launch page a device-terminal slot's open button leads to: its path,
// the relay note and the shell user from the slot's row, and the page
// itself with its opener and referrer headers.
#include "internal/webui/terminals/devterm_launch.h"

#include <algorithm>
#include <utility>

#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/terminals/terminals_forms.h"

namespace webui {

namespace {

// Ends the three reasons that a change of relay would cure. The tests keep their own literal copy,
// so both have to change together.
constexpr std::string_view kSwitchRelayHint = "请回设备终端列表在这一槽的「中转」格里换一台";

// A detached window still counts: its user stays fixed, and a guest may return to it when the
// guest windows are full.
bool hasSession(const coordsvc::DevTermSlot& s) { return s.State == "in_use" || s.State == "detached"; }

// The note after the relay's name when the slot's window runs through
// another relay than the one this window opens through.
std::string relayNoteOf(const coordsvc::DeviceTerminalsView& v, const coordsvc::DevTermSlot& slot,
                        std::string_view launchRelayID) {
  // launchRelayID is empty when no relay was found, so a slot with a window still gets its note
  // then.
  if (slot.RelayID.empty() || slot.RelayID == launchRelayID) return "";
  auto [orig, listed] = v.Relay(slot.RelayID);
  // The name is read only past this test, so an unlisted relay gets a note without one.
  if (!listed || slot.RelayTrouble == "inactive") return "(原中转已停用)";
  if (slot.RelayTrouble == "offline") return "(原 " + orig.Name + " 不可达)";
  return "(原中转 " + orig.Name + ")";
}

// A pick of the row's default user, which heads the eligible list, is no
// pick at all.
std::string devtermDefaultPicked(std::string_view requested, const coordsvc::DeviceTerminalRow& row) {
  // With default alice and the list alice, bob, a request for alice becomes "" and one for bob
  // stays bob. A default that does not head the list is kept as a pick.
  if (!row.ShellUser.empty() && !row.EligibleUsers.empty() && row.EligibleUsers.front() == row.ShellUser &&
      requested == row.EligibleUsers.front()) {
    return "";
  }
  return std::string(requested);
}

std::string devtermLaunchDefaultName(const coordsvc::DeviceTerminalRow& row) {
  return row.ShellUser.empty() ? "默认用户" : row.ShellUser;
}

void applyUser(templates::devtermLaunchView& d, std::string_view requested, const coordsvc::DeviceTerminalRow& row,
               const coordsvc::DevTermSlot& slot) {
  // A running session fixes the user: asking for bob on carol's window shows carol and leaves
  // PickUser empty.
  if (hasSession(slot)) {
    d.SessionUser = true;
    d.UserName = slot.User.empty() ? "会话用户" : slot.User;
    return;
  }
  d.PickUser = devtermDefaultPicked(requested, row);
  d.UserName = d.PickUser.empty() ? devtermLaunchDefaultName(row) : d.PickUser;
}

}  // namespace

void setDevTermLaunchHeaders(httpd::Response& w) {
  w.Header().Set("Cross-Origin-Opener-Policy", "same-origin");
  w.Header().Set("Referrer-Policy", "no-referrer");
}

devtermLaunchPath parseDevTermLaunchPath(std::string_view dev, std::string_view slot) {
  devtermLaunchPath p;
  // At least one character has to follow the prefix, and only the first "d-" is cut: "d-d-" gives
  // the id "d-".
  if (!dev.starts_with("d-") || dev.size() <= 2) return p;
  auto n = devtermCanonicalInt(slot);
  if (!n || *n < 1 || *n > coordsvc::kDevTermSlots) return p;
  // The fields are filled only after both parts pass, so a refused path keeps an empty id and slot
  // 0.
  p.DeviceID = std::string(dev.substr(2));
  p.Slot = *n;
  p.Valid = true;
  return p;
}

templates::devtermLaunchView devtermLaunchViewOf(const coordsvc::DeviceTerminalsView& v,
                                                 const coordsvc::DeviceTerminalRow& row, std::int64_t slot,
                                                 std::string_view requestedRelay, std::string_view requestedUser,
                                                 bool sameOrigin, const html::Secret& csrf) {
  templates::devtermLaunchView d;
  d.CSRF = csrf;
  d.DeviceID = row.DeviceID;
  d.DeviceLabel = row.Label;
  d.Slot = slot;
  // The clamp keeps the index within 0 to 4: slot 5 reads index 4, and a slot of 9 would too.
  const coordsvc::DevTermSlot& s = row.Slots[static_cast<std::size_t>(std::clamp<std::int64_t>(slot, 1, 5) - 1)];

  auto [relay, found] = v.LaunchRelay(row, slot, requestedRelay);
  // A miss can still carry the id that was looked up: "nope" does, a slot without a launch relay
  // does not. This separates an unknown relay from a missing default.
  const bool lookedUp = !relay.RelayID.empty();
  if (found) {
    d.RelayID = relay.RelayID;
    d.RelayName = relay.Name;
    d.Entry = relay.EntryOrigin;
    d.RelayKnown = true;
  } else {
    d.RelayName = lookedUp ? "未知中转" : "默认中转";
  }
  d.RelayNote = relayNoteOf(v, s, d.RelayID);
  // Without the emptiness test, a slot with no window and no relay found would match "" with "".
  if (!s.RelayID.empty() && s.RelayID == d.RelayID) {
    d.StandbyText = "备用服务器上不能经原中转 " + d.RelayName +
                    " 进入,请回设备终端列表,在这一槽的「中转」格里选默认中转再进入";
  } else {
    d.StandbyText = "备用服务器上不能临时换中转,请回设备终端列表用默认中转打开";
  }

  const bool guest = row.Role == "grantee";
  const bool guestFull = guest && row.GranteeReason == "slots_full" && !hasSession(s);
  // An offline relay does not block opening by hand; it only adds a reason and stops the automatic
  // start.
  d.CanOpen = row.Openable && found && !guestFull;
  if (guest && (!row.Openable || guestFull)) {
    d.Reason = devtermGranteeReasonText(row);
  } else if (row.Openable) {
    // This comes first because an empty list also makes the lookup miss, which would otherwise
    // suggest switching to another relay.
    if (v.Relays.empty()) {
      d.Reason = "还没有可用的中转";
    } else if (!found && !lookedUp) {
      d.Reason = "默认中转不可用," + std::string(kSwitchRelayHint);
    } else if (!found) {
      d.Reason = "所选中转不可用(不在可用的中转里)," + std::string(kSwitchRelayHint);
    } else if (!relay.Online) {
      d.Reason = "中转 " + relay.Name + " 当前离线," + std::string(kSwitchRelayHint) + "(不会自动切换)";
    }
  } else {
    d.Reason = devtermNotOpenableText(row);
  }
  d.Auto = d.CanOpen && sameOrigin && relay.Online;

  if (guest) d.Role = "grantee";
  // A guest's requested user is dropped here, so the row's own user shows. The note, warnings and
  // title below read what this call sets.
  applyUser(d, guest ? std::string_view() : requestedUser, row, s);
  if (guest && !d.SessionUser) d.UserNote = "(主人设定)";
  if (!guest) {
    if (std::string to = devtermBoundTo(d.UserName, row); !to.empty()) {
      d.Warn.push_back(d.UserName + " 已共享给 " + to + ":对方与你在设备上是同一个系统账号,能看到并操纵你以它开的窗口");
    }
    // One match is enough, so several dedicated shares of the same user give one warning.
    const bool dedicated = std::any_of(row.Shared.begin(), row.Shared.end(), [&](const coordsvc::DevTermSharedOut& o) {
      return o.Bound && o.Dedicated && !d.UserName.empty() && o.User == d.UserName;
    });
    if (dedicated) {
      d.Warn.push_back(d.UserName + " 标为对方的专用账号:撤销 / 到期 / 改用户时会结束这个账号的全部进程,包括你的窗口");
    }
  }
  d.Title = row.Label + " · 以 " + d.UserName + " 打开 · " + d.RelayName;
  return d;
}

void getDevTermLaunch(server& s, httpd::Request& r, httpd::Response& w) {
  // Set before the first return, so the refusals and the error answer carry the headers too.
  setDevTermLaunchHeaders(w);
  if (!s.devtermVisible(r)) return failNotFound(w, "404 page not found");
  const devtermLaunchPath p = parseDevTermLaunchPath(r.PathValue("dev"), r.PathValue("slot"));
  if (!p.Valid) return failNotFound(w, "404 page not found");
  auto v = devtermView(s, r);
  if (!v) return failInternalErr(w, "devterm launch", v.error());
  // An unknown device answers exactly like a malformed path or a hidden page.
  const coordsvc::DeviceTerminalRow* row = devtermFindRow(*v, p.DeviceID);
  if (!row) return failNotFound(w, "404 page not found");
  // A missing or different value does not refuse the page; it only turns the automatic start off.
  const bool sameOrigin = r.Header().Get("Sec-Fetch-Site") == "same-origin";
  render(r, w, 200, s.tmplV2, "devterm_launch",
         devtermLaunchViewOf(*v, *row, p.Slot, r.Query("relay"), r.Query("user"), sameOrigin, sessionCSRF(r)));
}

}  // namespace webui
