// The writes behind a device row of the terminals page: a slot's note
// (forwarded to the primary from a standby that may take note edits), the
// terminal host the device's terminals run on, and the relay entry through
// which the browser reaches that host. Each answers with the row built
// again from one host set.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/core/webreader.h"
#include "internal/store/store.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/slot_notes.h"
#include "internal/webui/terminals/terminals.h"
#include "internal/webui/terminals/terminals_forms.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/terminals/terminal_access.h"

namespace webui {

namespace {

constexpr std::string_view kForbiddenText = "forbidden";
constexpr std::string_view kSaveFailed = "保存失败";

// A slot number as the form carries it, within 1..5.
std::optional<int> parseSlot(std::string_view text) {
  auto n = formInt(text, 1, kTerminalSlotCount);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

// A box takes note edits if it can write, or if it has both its own ID and a forward URL; one
// without the other is not enough to forward.
bool boxTakesNoteEdits(const server& s) {
  return s.deps.Writable || (!s.deps.BoxID.empty() && !s.deps.NoteForwardURL.empty());
}

// A failed read gives an empty preset without an error, so a row can still be answered after its
// write has succeeded.
std::string devicePreset(server& s, httpd::Request& r, std::string_view deviceID, std::string_view account) {
  auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), subjectFrom(r), deviceID, account);
  return p ? std::move(*p) : std::string();
}

// The device read of the binding writes: 400 "device not found" or 500
// "store error" answered on failure.
std::optional<protocol::Device> bindingDevice(server& s, httpd::Request& r, httpd::Response& w,
                                              std::string_view deviceID) {
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (dev) return std::move(*dev);
  if (base::Is(dev.error(), store::ErrNotFound)) {
    // The binding writes answer a missing device with 400, while other store errors are logged in
    // full and reach the client only as a fixed text.
    failBadRequest(w, kDeviceNotFound);
  } else {
    base::Logf("webui: terminal binding GetDevice: {}", dev.error().Text());
    failInternal(w, "store error");
  }
  return std::nullopt;
}

// Call this after the write. It resolves the binding again, so the row shows the new host and
// entry, but over the host set the caller has already validated against.
void renderRow(server& s, httpd::Request& r, httpd::Response& w, const webterm::HostSet& set,
               const protocol::Device& d, std::string_view account) {
  std::string preset = devicePreset(s, r, d.ID, account);
  const auto [host, entry] = resolveDeviceBinding(s, r, set, d.ID, account);
  const auto row = buildSingleTerminalRowOver(s, r, set, host, entry, account, d, std::move(preset), sessionCSRF(r));
  render(r, w, 200, s.tmplV2, "terminals_device_row", row);
}

// Why a holder of only "terminal.use@self" may not move a device whose
// owner picked a relay entry: the move would clear the entry, and only
// "server.settings@global" can pick it again.
std::string entryGuardRefusal(std::string_view entryID) {
  // Names the entry at stake and the capability that is missing, and tells the user who can clear
  // the entry first, since a bare "forbidden" would leave no way forward.
  std::string t = "forbidden: missing capability server.settings@global —— 这台设备当前被指定经中转入口 \"";
  t += entryID;
  t += "\" 进入。换绑宿主会连带清掉这个选择";
  t += "(入口属于旧宿主,换过去就是孤儿),而重新指定入口只有持 ";
  t += "server.settings@global";
  t += " 的人做得到 —— 你手上的 ";
  t += "terminal.use@self";
  t += " 恢复不了它。";
  t += "请先让控制台 owner(或任一持 ";
  t += "server.settings@global";
  t += " 的管理员)把这一行的「转发入口」改回「直连(不经中继)」,再由你换绑;或者直接请他们代为换绑。";
  return t;
}

}  // namespace

// ---- slot notes

void postTerminalSlotNote(server& s, httpd::Request& r, httpd::Response& w) {
  // On a null form the answer has already been sent, so the handler must return without writing
  // anything else.
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string deviceID = form->Value("device_id");
  if (deviceID.empty()) return failBadRequest(w, "device_id required");
  if (!s.canManageTerminalDeviceRow(r, deviceID)) return failForbidden(w, kForbiddenText);
  const std::optional<int> slot = parseSlot(form->Value("slot"));
  if (!slot) return failBadRequest(w, "bad slot");
  // The note is cleaned before it is measured, and the limit counts characters, not bytes: 128
  // Chinese characters pass although they take 384 bytes in UTF-8.
  const std::string note = cleanSlotNote(form->Value("note"));
  if (runeCount(note) > kSlotNoteMaxChars) return s.noteEditErr(w, "备注最多 128 字");
  // Refused before the store is read, so a box that can neither write nor forward does no further
  // work.
  if (!boxTakesNoteEdits(s)) return failUnavailable(w, kReadOnlyText);

  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return s.noteEditErr(w, "设备不存在");
    base::Logf("webui: slot note GetDevice: {}", dev.error().Text());
    return failInternal(w, "store error");
  }
  // The decision also yields the account under which the note is stored. That is why AccountID,
  // not the device's owner, is passed to each call below.
  const terminalViewer viewer = terminalViewerDecision(s, r, *dev);
  if (viewer.Kind == terminalViewerKind::none) return failForbidden(w, kForbiddenText);

  // The note goes under the host the device is bound to now, where the
  // page reads it.
  const webterm::HostSet set = termgwSet(s, r);
  const auto [host, entry] = resolveDeviceBinding(s, r, set, dev->ID, viewer.AccountID);
  // The local write is tried first, whatever the box's role. Only the standby's read-only error
  // leads to forwarding; other errors end in a 500, so a real store failure is not hidden by a
  // second attempt elsewhere.
  if (auto wr = s.svc().Terminal.SetSlotNote(r.ctx(), subjectFrom(r), host, dev->ID, viewer.AccountID, *slot, note);
      !wr) {
    if (!coordsvc::Is(wr.error(), coordsvc::ErrStandbyReadOnly)) {
      base::Logf("webui: slot note write device={} slot={}: {}", dev->ID, *slot, wr.error().Text());
      return failInternal(w, kSaveFailed);
    }
    if (auto fw = forwardSlotNote(s, r.ctx(), host, dev->ID, viewer.AccountID, *slot, note); !fw) {
      base::Logf("webui: slot note forward device={} slot={}: {}", dev->ID, *slot, fw.error().Text());
      return failWith(w, forwardFailMessage(fw.error()), 502);
    }
    // Reached only after a successful forward. The local write was refused, so the accepted note
    // goes into the overlay before the row is built below.
    s.noteOverlay->Put(host, dev->ID, viewer.AccountID, *slot, note, base::Time::Now());
  }

  templates::terminalDeviceRow row = buildSingleTerminalRowOver(
      s, r, set, host, entry, viewer.AccountID, *dev, devicePreset(s, r, dev->ID, viewer.AccountID), sessionCSRF(r));
  row.OOB = true;
  // The fragment starts with the submitted note and then takes the text of the matching slot in
  // the rebuilt row, so that both places on the page show the same note.
  templates::allHostNoteView frag{.Host = host, .DeviceID = row.DeviceID, .Slot = *slot, .Note = note,
                                  .DeviceName = row.Name};
  for (const templates::terminalSlot& t : row.Slots) {
    if (t.Slot == *slot) frag.Note = t.Note;
  }
  // Both fragments are rendered into a buffer before any header is set. If the second fails, the
  // client gets a plain 500 and not half an answer.
  html::Builder b;
  b("<table><tbody>");
  if (!renderInto(s.tmplV2, b, "terminals_device_row", row)) return failInternal(w, "template error");
  b("</tbody></table>");
  if (!renderInto(s.tmplV2, b, "terminals_allhost_note_oob", frag)) return failInternal(w, "template error");
  w.Header().Set("HX-Reswap", "none");
  // Makes htmx raise a slotNoteChanged event in the browser, to which other parts of the page can
  // listen.
  w.Header().Set("HX-Trigger", "slotNoteChanged");
  writeRendered(r, w, 200, std::move(b).Take());
}

// ---- host and entry bindings

void postTerminalDeviceHost(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string deviceID = form->Value("device_id");
  if (deviceID.empty()) return failBadRequest(w, "device_id required");
  if (!authorizeTerminalDevice(s, r, accountIDFrom(r), deviceID)) return failForbidden(w, kForbiddenText);
  // The same set checks the posted host and later builds the row, so the two can't disagree about
  // which hosts exist.
  const webterm::HostSet set = termgwSet(s, r);
  const std::string host = form->Value("host");
  // The local host is accepted even when the set doesn't list it.
  if (host != kLocalTerminalHost && !set.Hosts.contains(host)) return failBadRequest(w, "unknown host");
  const auto dev = bindingDevice(s, r, w, deviceID);
  if (!dev) return;
  const terminalViewer viewer = terminalViewerDecision(s, r, *dev);
  if (viewer.Kind == terminalViewerKind::none) return failForbidden(w, kForbiddenText);

  // Holders of server.settings@global skip this check, because they can pick the entry again after
  // the move.
  if (!can(r, "server.settings@global")) {
    auto full = coordsvc::StoreFrom(*s.deps.Store);
    auto b = full ? full->GetDeviceTerminalBinding(r.ctx(), dev->ID, viewer.AccountID)
                  : base::Result<store::DeviceTerminalBinding>(
                        base::Fail(std::string("the console's store holds no terminal bindings")));
    // A missing binding means that there is no entry to lose, so the move goes on. With any other
    // failure, including a store that holds no bindings, the entry's state is unknown and the move
    // is refused.
    if (!b && !base::Is(b.error(), store::ErrNotFound)) {
      base::Logf("webui: device-host rebind for device {} refused: cannot read the current binding to tell whether "
                 "an owner-set entry_id would be destroyed: {}",
                 base::Quote(dev->ID), b.error().Text());
      return failInternal(w, "store error");
    }
    // Posting the current host again is allowed. With h1 and entry a stored, h1 passes and h2 is
    // refused.
    if (b && !b->EntryID.empty() && b->Host != host) return failForbidden(w, entryGuardRefusal(b->EntryID));
  }

  if (auto wr = s.svc().Terminal.SetDeviceHost(r.ctx(), subjectFrom(r), dev->ID, viewer.AccountID, host); !wr) {
    base::Logf("webui: device-host write device={}: {}", dev->ID, wr.error().Text());
    return terminalWriteError(w, wr.error(), kSaveFailed);
  }
  renderRow(s, r, w, set, *dev, viewer.AccountID);
}

// Sets or clears the relay entry. Here the binding is the owner's, also when an admin makes the
// change, so the account comes from the device and not from the session.
void postTerminalDeviceEntry(server& s, httpd::Request& r, httpd::Response& w) {
  const webhttp::Form* form = parsedForm(r, w);
  if (!form) return;
  const std::string deviceID = form->Value("device_id");
  if (deviceID.empty()) return failBadRequest(w, "device_id required");
  if (!ownsDeviceOrTerminalsAdmin(s, r, accountIDFrom(r), deviceID)) return failForbidden(w, kForbiddenText);
  const auto dev = bindingDevice(s, r, w, deviceID);
  if (!dev) return;
  const std::string& owner = dev->AccountID;

  const webterm::HostSet set = termgwSet(s, r);
  const std::string entry = form->Value("entry_id");
  // An empty value clears the entry and needs no lookup, so it still works when the host has no
  // entries left.
  if (!entry.empty()) {
    // An entry fronts the host the device is bound to; the coordinator's
    // own host is reached directly only.
    const std::string host = resolveDeviceBinding(s, r, set, dev->ID, owner).first;
    // The entry must be listed under the host that is bound now: for a device on h1, entry a
    // passes only if h1's own list contains a. Being a known host is not enough.
    auto entries = set.Entries.find(host);
    if (host == kLocalTerminalHost || entries == set.Entries.end() || !entries->second.contains(entry))
      return failBadRequest(w, "unknown entry");
  }
  if (auto wr = s.svc().Terminal.SetDeviceEntry(r.ctx(), subjectFrom(r), dev->ID, owner, entry); !wr) {
    base::Logf("webui: device-entry write device={}: {}", dev->ID, wr.error().Text());
    return terminalWriteError(w, wr.error(), kSaveFailed);
  }
  renderRow(s, r, w, set, *dev, owner);
}

}  // namespace webui
