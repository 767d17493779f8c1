// Server-terminal viewer decisions and terminal argument resolution.
#include "internal/webui/terminals/terminal_access.h"

#include <algorithm>
#include <memory>
#include <set>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/store/frame.h"
#include "internal/termproto/termproto.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/respond.h"

namespace webui {

namespace {

// Slots are numbered from 1 up to this value. slotOfArg reads the slot from one digit, so a value
// above 9 would need a change there too.
constexpr int kTerminalSlots = 5;

bool isNotFound(const base::Error& e) { return base::Is(e, store::ErrNotFound); }

// The slot of the device whose argument is arg (already normalised), or 0.
// A later slot's argument is (a cut of) the first one followed by "x" and
// the slot's digit, so at most one more is derived, and only for a device
// whose first argument begins with arg's stem.
int slotOfArg(std::string_view virtualIP, std::string_view deviceID, std::string_view arg) {
  const std::string first = termproto::DeriveTerminalSlotArg(virtualIP, deviceID, 1);
  if (arg == first) return 1;
  if (arg.size() < 3 || arg[arg.size() - 2] != 'x') return 0;
  const int slot = arg.back() - '0';
  // The stem can be a shortened form of the first argument, so a prefix is enough here and
  // equality is not required. This check only saves a derivation; the comparison below decides.
  // With a first argument of "y1", "y1x3" splits into the stem "y1" and slot 3.
  if (slot < 2 || slot > kTerminalSlots || !std::string_view(first).starts_with(arg.substr(0, arg.size() - 2)))
    return 0;
  return termproto::DeriveTerminalSlotArg(virtualIP, deviceID, slot) == arg ? slot : 0;
}

int slotOfArg(const protocol::Device& d, std::string_view arg) { return slotOfArg(d.VirtualIP, d.ID, arg); }

// Every live device's id, account and address in the store's order of the
// whole fleet; from the full listing when the reader has no store behind it.
base::Result<std::vector<store::DeviceAddress>> allDeviceAddresses(coordsvc::WebReader& reader,
                                                                   const base::Context& ctx) {
  if (auto full = coordsvc::StoreFrom(reader)) return full->ListAllDeviceAddresses(ctx);
  TRY_ASSIGN(all, reader.ListAllDevices(ctx));
  std::vector<store::DeviceAddress> out;
  out.reserve(all.size());
  for (auto& d : all) out.push_back({std::move(d.ID), std::move(d.AccountID), std::move(d.VirtualIP)});
  return out;
}

}  // namespace

std::string_view terminalActName(terminalAct a) {
  return a == terminalAct::use ? "terminal.use" : "terminal.config";
}

// The order of the tests matters: an administrator looking at their own device gets own, not
// admin. An own or shared-in device binds to the viewer's account, an admin one to the owner's.
// With none the owner's account is still filled in, so callers must test Kind before using
// AccountID.
terminalViewer terminalViewerDecision(server& s, httpd::Request& r, const protocol::Device& d) {
  const std::string viewer = accountIDFrom(r);
  // A request without an account must not match a device by two empty strings being equal.
  if (!viewer.empty() && viewer == d.AccountID) return {viewer, terminalViewerKind::own};
  if (can(r, "terminal.use@all")) return {d.AccountID, terminalViewerKind::admin};
  if (s.sharedInTerminalDevice(r, viewer, d)) return {viewer, terminalViewerKind::sharedIn};
  return {d.AccountID, terminalViewerKind::none};
}

terminalViewer terminalViewerDecisionByID(server& s, httpd::Request& r, std::string_view deviceID) {
  if (deviceID.empty()) return {};
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    // A missing device is an ordinary answer and stays out of the log; only real read failures are
    // logged. Both give none with an empty account.
    if (!isNotFound(dev.error()))
      base::Logf("webui: terminalViewerDecisionByID GetDevice failed: {}", dev.error().Text());
    return {};
  }
  return terminalViewerDecision(s, r, *dev);
}

// Walks the viewer's active shares, expands whole-account ones into the owner's devices, and keeps
// those the terminal capability covers. A failed share read gives an empty list, and a failed
// device read drops only what that share would have added.
std::vector<protocol::Device> sharedInTerminalDevices(server& s, httpd::Request& r, std::string_view viewer) {
  std::vector<protocol::Device> out;
  if (viewer.empty()) return out;
  auto shares = s.deps.Store->ListActiveSharesForGrantee(r.ctx(), viewer);
  if (!shares || shares->empty()) return out;
  std::set<std::string, std::less<>> seen;
  auto consider = [&](protocol::Device d) {
    if (seen.contains(d.ID)) return;
    // The capability is judged over all the shares, not just the one being walked, so a device
    // reached through a share without terminals is still kept when another share grants them.
    if (!coordsvc::SharedTerminalCapGranted(*shares, d.ID, d.AccountID, viewer)) return;
    seen.insert(d.ID);
    out.push_back(std::move(d));
  };
  for (const auto& sh : *shares) {
    if (!sh.OwnerDeviceID.empty()) {
      auto dev = s.deps.Store->GetDevice(r.ctx(), sh.OwnerDeviceID);
      if (dev) consider(std::move(*dev));
      continue;
    }
    auto devs = s.deps.Store->ListDevicesByAccountID(r.ctx(), sh.OwnerAccountID);
    if (!devs) continue;
    for (auto& d : *devs) consider(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const protocol::Device& a, const protocol::Device& b) {
    // Equal addresses fall back to the id, which keeps the order fixed whatever order the shares
    // came in.
    if (a.VirtualIP == b.VirtualIP) return a.ID < b.ID;
    return vipLess(a.VirtualIP, b.VirtualIP);
  });
  return out;
}

bool deviceEverSharedOut(server& s, httpd::Request& r, const protocol::Device& d) {
  auto rows = s.deps.Store->ListSharesByOwner(r.ctx(), d.AccountID);
  if (!rows) {
    base::Logf("webui: deviceEverSharedOut ListSharesByOwner failed for {}, assuming shared: {}", base::Quote(d.ID),
               rows.error().Text());
    return true;
  }
  // The status of a share is not looked at, so a declined or revoked one counts as well. A row
  // without a grantee is skipped, and an empty device id stands for every device of the owner.
  return std::any_of(rows->begin(), rows->end(), [&](const store::CrossAccountShareRow& sh) {
    return !sh.GranteeAccountID.empty() && (sh.OwnerDeviceID.empty() || sh.OwnerDeviceID == d.ID);
  });
}

sharedOutTest sharedOutDeviceSet(server& s, httpd::Request& r, std::string ownerAccountID) {
  struct state {
    bool loaded = false;
    bool all = false;
    std::set<std::string, std::less<>> devices;
  };
  // The state sits behind a shared pointer so that copies of the returned function share one
  // loaded list. The server and the request are captured by reference, so the function must not
  // outlive them.
  auto st = std::make_shared<state>();
  return [&s, &r, owner = std::move(ownerAccountID), st](std::string_view deviceID) {
    if (!st->loaded) {
      // Set before the read, so a failed read is not repeated: the set then keeps answering
      // "shared" for every device.
      st->loaded = true;
      auto rows = s.deps.Store->ListSharesByOwner(r.ctx(), owner);
      if (!rows) {
        base::Logf("webui: sharedOutDeviceSet ListSharesByOwner failed for {}, assuming every device shared: {}",
                   base::Quote(owner), rows.error().Text());
        st->all = true;
      } else {
        for (const auto& sh : *rows) {
          if (sh.GranteeAccountID.empty()) continue;
          if (sh.OwnerDeviceID.empty()) st->all = true;
          else st->devices.insert(sh.OwnerDeviceID);
        }
      }
    }
    return st->all || st->devices.contains(deviceID);
  };
}

std::optional<std::string> authorizeTerminalRow(server& s, httpd::Response& w, httpd::Request& r, terminalAct act,
                                                std::string_view deviceID) {
  auto refuse = [&]() -> std::optional<std::string> {
    failNotFound(w, kDeviceNotFound);
    return std::nullopt;
  };
  if (deviceID.empty()) return refuse();
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (!isNotFound(dev.error()))
      base::Logf("webui: authorizeTerminalRow GetDevice failed: {}", dev.error().Text());
    return refuse();
  }
  auto v = terminalViewerDecision(s, r, *dev);
  // The act is checked against the binding account. A grantee therefore needs it only for their
  // own account, while an administrator needs it for the owner's: "terminal.use@all" opens the use
  // act on another account's device but not config.
  if (v.Kind != terminalViewerKind::none && authorize(r, terminalActName(act), v.AccountID)) return v.AccountID;
  return refuse();
}

std::optional<terminalArgTarget> authorizeTerminalArg(server& s, httpd::Request& r, std::string_view viewer,
                                                      std::string_view arg) {
  const std::string want = termproto::NormalizeTerminalArg(arg);
  if (want.empty()) return std::nullopt;
  // Own devices come first, so a colliding argument of somebody else's device cannot take their
  // place. If this read fails the search goes on with the steps below.
  if (auto own = s.deps.Store->ListDevicesByAccountID(r.ctx(), viewer)) {
    for (const auto& d : *own) {
      if (slotOfArg(d, want) != 0) return terminalArgTarget{std::string(viewer), d.ID};
    }
  }
  // The general terminal has its own capability; "terminal.use@all" does not stand in for it. The
  // empty device id in the result marks it.
  if (want == "general") {
    if (can(r, "terminal.general@self")) return terminalArgTarget{std::string(viewer), ""};
    return std::nullopt;
  }
  // An administrator's search ends in this branch, so shared-in devices are not tried separately.
  // The session runs under the device owner's account, and the first match in the store's order
  // wins.
  if (can(r, "terminal.use@all")) {
    auto all = allDeviceAddresses(*s.deps.Store, r.ctx());
    if (!all) return std::nullopt;
    for (const auto& d : *all) {
      if (slotOfArg(d.VirtualIP, d.ID, want) != 0) return terminalArgTarget{d.AccountID, d.ID};
    }
    return std::nullopt;
  }
  for (const auto& d : sharedInTerminalDevices(s, r, viewer)) {
    if (slotOfArg(d, want) != 0) return terminalArgTarget{std::string(viewer), d.ID};
  }
  return std::nullopt;
}

bool deviceIsOwnedBy(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID) {
  auto own = s.deps.Store->ListDevicesByAccountID(r.ctx(), viewer);
  if (!own) return false;
  return std::any_of(own->begin(), own->end(), [&](const protocol::Device& d) { return d.ID == deviceID; });
}

// The capability half does not look at the device id, so an administrator passes even when the
// ownership read fails or no device has that id.
bool ownsDeviceOrTerminalsAdmin(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID) {
  return deviceIsOwnedBy(s, r, viewer, deviceID) || can(r, "terminal.use@all");
}

// The share lookup comes last and runs only when neither ownership nor the administrator
// capability has settled the answer.
bool authorizeTerminalDevice(server& s, httpd::Request& r, std::string_view viewer, std::string_view deviceID) {
  return ownsDeviceOrTerminalsAdmin(s, r, viewer, deviceID) || s.sharedInTerminalDeviceByID(r, viewer, deviceID);
}

}  // namespace webui
