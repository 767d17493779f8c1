// The names relays show a viewer: a managed relay's host note within the
// viewer's note scope, else the relay's own name (devterm_page.h).
#include "internal/base/text.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

// Picks the name a viewer sees for a relay: the note on the device that hosts it, if that viewer
// may see it, otherwise the relay's own name. The viewer's scope is worked out first, from
// ownership or from the guests whose grants pass, and is then handed to one note lookup that the
// single name and the bulk map share. The three reader methods pass straight through to the store,
// so the lookup itself depends only on the reader interface.
base::Result<store::DevTermRelayHost> storeDevTermRelayNameReader::GetDevTermRelayHostByRelay(
    const base::Context& ctx, std::string_view relayID) {
  return st_.GetDevTermRelayHostByRelay(ctx, relayID);
}

base::Result<protocol::Device> storeDevTermRelayNameReader::GetDevice(const base::Context& ctx, std::string_view id) {
  return st_.GetDevice(ctx, id);
}

base::Result<std::vector<store::DevTermRelayHost>> storeDevTermRelayNameReader::ListDevTermRelayHosts(
    const base::Context& ctx) {
  return st_.ListDevTermRelayHosts(ctx);
}

devTermNoteScope devTermViewerNoteScope(const rbac::Subject& who, const std::vector<devTermGuest>& guests) {
  devTermNoteScope scope;
  if (who.IsOwner) {
    scope.All = true;
    return scope;
  }
  scope.Accounts.insert(who.AccountID);
  for (const auto& g : guests) {
    if (devTermGuestAllowed(g.dec, g.grant)) scope.Accounts.insert(g.dev.AccountID);
  }
  return scope;
}

devTermNoteScope viewerNoteScope(Services& svc, const base::Context& ctx, const rbac::Subject& who) {
  if (who.IsOwner) return devTermNoteScope{.All = true};
  auto guests = devTermGuestsOf(
      ctx, svc.store(),
      [&](const base::Context& c, const rbac::Subject& s, const protocol::Device& d) {
        return svc.DevTerm.Authorize(c, s, d);
      },
      who);
  // A failed guest lookup narrows the view instead of failing the call: the viewer keeps the notes
  // of their own account and loses those of other accounts.
  if (!guests) {
    devTermNoteScope own;
    own.Accounts.insert(who.AccountID);
    return own;
  }
  return devTermViewerNoteScope(who, *guests);
}

base::Result<std::string> devTermRelayHostNote(const base::Context& ctx, devTermRelayNameReader& r,
                                               const devTermNoteScope& scope, const store::DevTermRelayHost& host) {
  if (host.RelayID.empty()) return std::string();
  auto dev = r.GetDevice(ctx, host.DeviceID);
  if (!dev) {
    // A host row whose device is gone counts as having no note. Other read errors go up, and the
    // two callers differ on them: the map fails, the single name falls back to the relay's own.
    if (IsNotFound(dev.error())) return std::string();
    return base::Fail(dev.error());
  }
  if (dev->DetachedAt || !scope.visible(dev->AccountID)) return std::string();
  return std::string(base::TrimSpace(dev->Note));
}

base::Result<std::map<std::string, std::string>> devTermRelayNotes(
    const base::Context& ctx, devTermRelayNameReader& r, const devTermNoteScope& scope,
    const std::vector<store::DevTermRelayHost>& hosts, const DevTermRelaySet* only) {
  std::map<std::string, std::string> out;
  for (const auto& h : hosts) {
    if (h.RelayID.empty() || (only && !only->contains(h.RelayID))) continue;
    TRY_ASSIGN(note, devTermRelayHostNote(ctx, r, scope, h));
    // A relay without a visible note stays out of the map, so a missing key means that the relay's
    // own name applies.
    if (!note.empty()) out[h.RelayID] = std::move(note);
  }
  return out;
}

std::string devTermRelayDisplayNameOf(const base::Context& ctx, devTermRelayNameReader& r,
                                      const devTermNoteScope& scope, const store::DevTermRelay& relay) {
  auto host = r.GetDevTermRelayHostByRelay(ctx, relay.RelayID);
  if (!host) return relay.Name;
  auto note = devTermRelayHostNote(ctx, r, scope, *host);
  if (!note || note->empty()) return relay.Name;
  return std::move(*note);
}

}  // namespace coordsvc
