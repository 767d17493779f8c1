// One device row of the terminals page built on its own (every row write
// answers with it, and the page script refreshes a row after a terminal
// was entered), the out-of-band answer of a row with the global block, and
// the group of devices other accounts shared to the viewer.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/store/frame.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/terminals/terminals.h"
#include "internal/webui/terminals/terminals_forms.h"
#include "internal/webui/terminals/terminal_access.h"

namespace webui {

namespace {

// Shown at most once for the shared group, however many of its devices sit on hosts that could not
// be read.
constexpr std::string_view kSharedHostErr =
    "宿主不可达:无法读取共享设备在远端终端宿主上的会话状态,下方槽位状态显示为未知";

}  // namespace

// The common last step of the row builders. It takes the host set, binding and sessions as given
// and fetches no sessions itself, so the caller decides where they come from and whether a failed
// fetch matters.
templates::terminalDeviceRow buildSingleTerminalRowIn(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                      std::string_view host, std::string_view entry,
                                                      const sessionMap& m, std::string_view viewer,
                                                      const protocol::Device& d, std::string preset,
                                                      const html::Secret& csrf, terminalsRenderCache* cache) {
  const auto [edgeReady, viaRelay] = edgeReadyFor(set, host, entry);
  // Compares the viewer with the signed-in account, while sharedIn below compares the device's
  // owner with the viewer. An administrator looking at an owner's row has both false; a member
  // looking at a device shared to them has both true.
  const bool viewerIsSelf = !viewer.empty() && viewer == accountIDFrom(r);
  const bool sharedIn = d.AccountID != viewer;
  const bool hasHosts = !set.Hosts.empty();

  templates::terminalDeviceRow row;
  row.CanConfig = can(r, "terminal.config@self");
  row.DeviceID = d.ID;
  row.Name = d.Note.empty() ? d.Hostname : d.Note;
  row.VIP = d.VirtualIP;
  // The slots must be built before the next line, which moves the preset away.
  row.Slots = buildDeviceSlots(s, r, host, viewer, preset, d, m, hasHosts, edgeReady, viewerIsSelf, viaRelay, cache);
  row.Preset = std::move(preset);
  row.CSRF = csrf;
  row.Hosts = buildDeviceHostOptions(set);
  row.CurrentHost = std::string(host);
  row.Entries = buildDeviceEntryOptions(set, host, entry);
  row.CurrentEntry = std::string(entry);
  row.RelayEnabled = set.RelayEnabled;
  // Choosing an entry needs the global settings permission, and it is withheld for a device that
  // another account shared in.
  row.CanPickEntry = can(r, "server.settings@global") && !sharedIn;
  // A note can be edited where the store is writable, or where both a box id and a forward URL are
  // set so that the write can go elsewhere. One of the two without the other is not enough.
  row.CanNote = s.deps.Writable || (!s.deps.BoxID.empty() && !s.deps.NoteForwardURL.empty());
  row.RowWriteRO = !s.deps.Writable;
  row.SharedIn = sharedIn;
  row.SharedFromEmail = sharedOwnerEmail(s, r, sharedIn, d.AccountID);
  return row;
}

// For callers that already hold the session map. The host set is still fetched here.
templates::terminalDeviceRow buildSingleTerminalRowWithSessions(server& s, httpd::Request& r, std::string_view host,
                                                                std::string_view entry, std::string_view viewer,
                                                                const protocol::Device& d, std::string preset,
                                                                const html::Secret& csrf, const sessionMap& m) {
  const webterm::HostSet set = termgwSet(s, r);
  return buildSingleTerminalRowIn(s, r, set, host, entry, m, viewer, d, std::move(preset), csrf);
}

templates::terminalDeviceRow buildSingleTerminalRow(server& s, httpd::Request& r, std::string_view host,
                                                    std::string_view entry, std::string_view viewer,
                                                    const protocol::Device& d, std::string preset,
                                                    const html::Secret& csrf) {
  return buildSingleTerminalRowOver(s, r, termgwSet(s, r), host, entry, viewer, d, std::move(preset), csrf);
}

templates::terminalDeviceRow buildSingleTerminalRowOver(server& s, httpd::Request& r, const webterm::HostSet& set,
                                                        std::string_view host, std::string_view entry,
                                                        std::string_view viewer, const protocol::Device& d,
                                                        std::string preset, const html::Secret& csrf) {
  // The map stays empty when the remote host's sessions cannot be read, so the row is still drawn,
  // just without sessions. No error reaches the caller.
  sessionMap m;
  if (host == kLocalTerminalHost) {
    m = localSessionMap(s, r, viewer);
  } else if (auto list = termgwSessions(s, r, host)) {
    // Sessions without an owner are attributed only to a device that was
    // never shared out (always shared for a viewer who is not its owner).
    const bool sharedOut = viewer == d.AccountID ? deviceEverSharedOut(s, r, d) : true;
    m = remoteDeviceSessions(*list, d, viewer, sharedOut);
  }
  return buildSingleTerminalRowIn(s, r, set, host, entry, m, viewer, d, std::move(preset), csrf);
}

// A lookup that fails or finds no account gives an empty string, so a missing email never stops
// the row from being built.
std::string sharedOwnerEmail(server& s, httpd::Request& r, bool sharedIn, std::string_view ownerAccountID) {
  if (!sharedIn || ownerAccountID.empty()) return "";
  auto acct = s.deps.Store->GetAccountByID(r.ctx(), ownerAccountID);
  if (!acct || !*acct) return "";
  return (*acct)->Email;
}

// The row and the global block are taken by value, so setting their OOB flags does not alter the
// caller's copies.
bool writeRowGlobalOOB(server& s, httpd::Response& w, httpd::Request& r, templates::terminalDeviceRow row,
                       templates::terminalsView global) {
  row.OOB = true;
  global.OOB = true;
  html::Builder b;
  // An HTML parser drops a bare table row outside a table, so the row is wrapped to survive
  // parsing.
  b("<table><tbody>");
  // Both fragments go into the builder before the response is touched. On false nothing has been
  // sent, and the caller can still write an error answer.
  if (!renderInto(s.tmplV2, b, "terminals_device_row", row)) return false;
  b("</tbody></table>");
  if (!renderInto(s.tmplV2, b, "terminals_global", global)) return false;
  // Tells htmx to leave the request's own target alone, so only the two out-of-band fragments are
  // swapped in.
  w.Header().Set("HX-Reswap", "none");
  writeRendered(r, w, 200, std::move(b).Take());
  return true;
}

std::optional<templates::terminalAccountGroup> buildSharedTerminalGroup(server& s, httpd::Request& r,
                                                                        std::string_view viewer,
                                                                        const html::Secret& csrf,
                                                                        terminalsRenderCache& cache) {
  std::vector<protocol::Device> devices = sharedInTerminalDevices(s, r, viewer);
  // With no shared devices there is no group at all, and the host set and sessions are not
  // fetched.
  if (devices.empty()) return std::nullopt;
  const webterm::HostSet set = termgwSet(s, r);
  // The local sessions are read once for the viewer and reused for the counts and for every
  // locally hosted row.
  const sessionMap local = localSessionMap(s, r, viewer);

  // The count at index i belongs to devices[i], and terminalRowOrder returns indexes into that
  // pairing. Neither list may be reordered or filtered on its own. The counts use local sessions
  // only.
  std::vector<int> open;
  open.reserve(devices.size());
  for (const protocol::Device& d : devices) open.push_back(openSessionCount(d, local));

  templates::terminalAccountGroup g;
  g.AccountID = std::string(kSharedInGroupID);
  g.Expanded = true;
  g.Shared = true;
  g.CSRF = csrf;
  const rbac::Subject who = subjectFrom(r);
  for (std::size_t i : terminalRowOrder(devices, open)) {
    const protocol::Device& d = devices[i];
    const auto [host, entry] = resolveDeviceBinding(s, r, set, d.ID, viewer);
    std::string preset;
    // A failed read leaves the preset empty and the device is still listed.
    if (auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), who, d.ID, viewer)) preset = std::move(*p);
    sessionMap m;
    if (host == kLocalTerminalHost) {
      m = local;
    } else {
      // Remote sessions are looked up by host through the cache, so devices on the same host can
      // share one fetch.
      const remoteSessionsFetch& f = termgwSessionsCached(s, r, cache.remote, host);
      // A host that cannot be read does not drop its devices. The first failure sets the group's
      // message, and the row is added below with an empty session map.
      if (f.err) {
        if (g.HostErr.empty()) g.HostErr = kSharedHostErr;
      } else {
        m = remoteDeviceSessions(f.sessions, d, viewer, true);  // never attribute an unowned session
      }
    }
    g.Devices.push_back(buildSingleTerminalRowIn(s, r, set, host, entry, m, viewer, d, std::move(preset), csrf, &cache));
  }
  return g;
}

void getTerminalRow(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string deviceID = r.Query("device_id");
  if (deviceID.empty()) return failBadRequest(w, "device_id required");
  const std::string signedIn = accountIDFrom(r);
  // This refusal, a missing device and a viewer of kind none all give the same 404 text, so the
  // answer does not reveal whether a device exists that the caller may not see.
  if (!authorizeTerminalDevice(s, r, signedIn, deviceID)) return failNotFound(w, kDeviceNotFound);
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return failNotFound(w, kDeviceNotFound);
    base::Logf("webui: terminal row GetDevice: {}", dev.error().Text());
    return failInternal(w, "store error");
  }
  // The decision needs the loaded device, so it comes after the lookup. It also picks the account
  // whose preset and binding the row shows.
  const terminalViewer v = terminalViewerDecision(s, r, *dev);
  if (v.Kind == terminalViewerKind::none) return failNotFound(w, kDeviceNotFound);
  std::string preset;
  // A preset that cannot be read is shown as empty and does not fail the refresh.
  if (auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), subjectFrom(r), dev->ID, v.AccountID))
    preset = std::move(*p);
  const webterm::HostSet set = termgwSet(s, r);
  const auto [host, entry] = resolveDeviceBinding(s, r, set, dev->ID, v.AccountID);
  const auto row = buildSingleTerminalRow(s, r, host, entry, v.AccountID, *dev, std::move(preset), sessionCSRF(r));
  render(r, w, 200, s.tmplV2, "terminals_device_row", row);
}

}  // namespace webui
