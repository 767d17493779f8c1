// Ending web-terminal sessions from the terminals page: a device row's
// slot, any row of the all-web-terminals block (on this box by socket, on
// a gateway host by name and owner user, always in that owner's scope),
// and the viewer's detached sessions on this box. A kill of a device slot
// also clears the slot's note.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/services.h"
#include "internal/store/store.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/webterm/tmux.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/frame/session.h"
#include "internal/webui/terminals/slot_notes.h"
#include "internal/webui/terminals/terminals.h"
#include "internal/webui/terminals/terminals_forms.h"
#include "internal/webui/terminals/terminals_allhost.h"
#include "internal/webui/webhttp/webhttp.h"
#include "internal/webui/terminals/terminal_access.h"

namespace webui {

namespace {

constexpr std::string_view kForbiddenText = "forbidden";
constexpr std::string_view kKillFailed = "关闭失败";
constexpr std::string_view kNoSuchSession = "会话不存在或已关闭";
// Kept apart from kKillFailed: this text is for a host that could not be asked at all, the other
// for a kill that was tried or refused.
constexpr std::string_view kKillNotSent = "宿主暂不可达,关闭未执行";

// The host was reached and refused (any status but 200).
bool statusRefusal(const base::Error& err) { return base::As<termgwclient::StatusError>(err) != nullptr; }

// A viewer with this right skips the ownership checks of the kill routes. The remote route's tests
// for an ambiguous session name still apply.
bool seesEverySession(const httpd::Request& r) { return can(r, "terminal.use@all"); }

// Only a "wt_" user other than the given one counts as another tenant. For wt_accta, the owner
// wt_acctg gives true, while "" and wt_accta give false, so a session with no reported owner still
// counts as possibly ours.
bool ownedByOtherWebtermUser(const std::string& owner, const std::string& user) {
  return owner.starts_with("wt_") && owner != user;
}

void renderGlobal(server& s, httpd::Request& r, httpd::Response& w) {
  // The block is read afresh here, so a handler has to finish its kill before calling this, or the
  // ended session would still be shown.
  auto v = terminalsGlobalData(s, r, accountIDFrom(r));
  if (!v) {
    base::Logf("webui: terminals global block: {}", v.error().Text());
    return failInternal(w, "load failed");
  }
  render(r, w, 200, s.tmplV2, "terminals_global", *v);
}

// The row and the global block out of band; false when either fails.
bool answerRowAndGlobal(server& s, httpd::Request& r, httpd::Response& w, templates::terminalDeviceRow row) {
  // Nothing is written yet when this read fails, which lets the caller answer with the row alone.
  // The row is taken by value for the same reason: the caller keeps its own copy.
  auto v = terminalsGlobalData(s, r, accountIDFrom(r));
  if (!v) return false;
  return writeRowGlobalOOB(s, w, r, std::move(row), std::move(*v));
}

std::string presetOf(server& s, httpd::Request& r, std::string_view deviceID, std::string_view account) {
  auto p = s.svc().Query.TerminalsDevicePreset(r.ctx(), subjectFrom(r), deviceID, account);
  // A failed read counts as no preset, so the row can still be drawn.
  return p ? std::move(*p) : std::string();
}

// The account whose terminal user is user, read once per request.
class ownerLookup {
 public:
  // Keeps references to the server and the request, so it must not outlive the handler that made
  // it.
  ownerLookup(server& s, httpd::Request& r) : s_(s), r_(r) {}
  std::optional<protocol::Account> byUser(const std::string& user) {
    // A session without a reported owner matches no account, and the store isn't read for it.
    if (user.empty()) return std::nullopt;
    if (!loaded_) {
      // Set before the read, so a failed read is not repeated. Later lookups then find nobody, and
      // the ownership checks that depend on them refuse.
      loaded_ = true;
      if (auto list = s_.deps.Store->ListAccounts(r_.ctx())) accounts_ = std::move(*list);
      else failed_ = true;
    }
    for (const auto& a : accounts_) {
      // The lookup runs forwards, deriving the user name of one account after another and
      // comparing it; nothing tries to turn a user name back into an account id.
      if (termproto::WtUnixUser(a.ID) == user) return a;
    }
    return std::nullopt;
  }
  bool failed() const { return failed_; }

 private:
  server& s_;
  httpd::Request& r_;
  bool loaded_ = false, failed_ = false;
  std::vector<protocol::Account> accounts_;
};

}  // namespace

void deleteKilledSlotNote(server& s, httpd::Request& r, std::string_view host, std::string_view deviceID,
                          std::string_view accountID, int slot) {
  // An empty text is what removes the note.
  auto res = s.svc().Terminal.SetSlotNote(r.ctx(), subjectFrom(r), host, deviceID, accountID, slot, "");
  if (res) return;
  // Any failure but a read-only standby's is logged and dropped. The session has already ended, so
  // the note merely stays behind.
  if (!coordsvc::Is(res.error(), coordsvc::ErrStandbyReadOnly)) {
    base::Logf("webui: kill slot-note delete failed host={} device={} slot={}: {}", base::Quote(host),
               base::Quote(deviceID), slot, res.error().Text());
    return;
  }
  // On a read-only standby the deletion goes on only where the box is set writable, or where it
  // has both a box id and an address to forward to. With one of those two missing, the note is
  // left as it is.
  if (!(s.deps.Writable || (!s.deps.BoxID.empty() && !s.deps.NoteForwardURL.empty()))) return;
  // Forwarded only when the overlay took the tombstone; otherwise the call ends without sending
  // anything.
  if (s.noteOverlay->MarkTombstoneIfNoLive(host, deviceID, accountID, slot, base::Time::Now()))
    forwardSlotNoteDeleteAsync(s, host, deviceID, accountID, slot);
}

// Ends one slot's session in the scope of account and returns the sessions that remain. For a
// remote host, reached says that it answered the kill, and killed that it accepted it. On the
// early returns sessions stays unset, which callers must tell apart from an empty list: unset
// means the state isn't known.
killResult killDeviceSession(server& s, httpd::Request& r, std::string_view host, std::string_view account,
                             std::string_view name, const protocol::Device& d) {
  // Below 1 the name is no slot of this device. No kill is sent then, but the list is still read
  // so that the row can be drawn.
  const int slot = termproto::DeviceHistoricalSlotForSessionName(d, name);
  killResult out;
  if (host == kLocalTerminalHost) {
    if (!s.deps.WebtermSessions) return out;
    auto list = s.deps.WebtermSessions->List(r.ctx(), account);
    if (!list) return out;
    std::map<std::string, termproto::Session> m;
    for (auto& sess : *list) {
      // The name is copied out first, since the next line moves the whole session into the map.
      std::string n = sess.Name;
      m.emplace(std::move(n), std::move(sess));
    }
    // On this box a kill is sent only for a name that the account's own list contains.
    if (slot >= 1 && m.contains(std::string(name))) {
      if (auto k = s.deps.WebtermSessions->Kill(r.ctx(), account, name); !k) {
        base::Logf("webui: local kill failed device={} name={}: {}", d.ID, base::Quote(name), k.error().Text());
      } else {
        // The local list isn't read a second time: a successful kill is trusted and the session is
        // taken out of the map by hand.
        m.erase(std::string(name));
        deleteKilledSlotNote(s, r, kLocalTerminalHost, d.ID, account, slot);
        out.killed = true;
      }
    }
    out.sessions = std::move(m);
    return out;
  }

  // Always in the binding account's scope: a name says nothing of whose it
  // is, since a grantee's and the owner's slot share it, and a reused
  // address gives a new device the names of another tenant's leftovers.
  const std::string owner = termproto::WtUnixUser(account);
  if (slot >= 1) {
    if (auto k = termgwKillOwned(s, r, host, name, owner); !k) {
      base::Logf("webui: remote kill failed host={} device={} name={} ownerScoped=true: {}", base::Quote(host), d.ID,
                 base::Quote(name), k.error().Text());
      // Without a status from the host nothing shows that the kill arrived, so reached stays
      // false. A refusal goes on, because the host is up and its list can still be read for the
      // row.
      if (!statusRefusal(k.error())) return out;
      out.reached = true;
    } else {
      out.reached = out.killed = true;
    }
  }
  // An accepted kill is not taken as proof on a remote host, so the list is read again to see
  // whether the session is gone.
  auto listed = termgwSessions(s, r, host);
  if (!listed) {
    // The kill was accepted but can't be verified: killed stays true, sessions stays unset, and
    // the slot's note is kept.
    if (out.killed)
      base::Logf("webui: remote kill verify read failed host={} device={}: {}", base::Quote(host), d.ID,
                 listed.error().Text());
    return out;
  }
  if (out.killed) {
    const bool still = std::any_of(listed->begin(), listed->end(), [&](const termproto::HostWebtermSession& x) {
      // The same name under another tenant's user is not a survivor of this kill. One with no
      // owner reported might be, so it counts.
      return x.Name == name && !ownedByOtherWebtermUser(x.OwnerUser, owner);
    });
    // killed stays true even here; the caller notices by finding the name in sessions. The note is
    // kept because the slot is still in use.
    if (still) {
      base::Logf("webui: remote kill did not take effect host={} device={} name={} (session still listed)",
                 base::Quote(host), d.ID, base::Quote(name));
    } else {
      deleteKilledSlotNote(s, r, host, d.ID, account, slot);
    }
  }
  // Reduced to this device and this owner, so that the row doesn't pick up other tenants' sessions
  // from the shared host.
  out.sessions = filterRemoteSessionsForDevices(*listed, {d}, owner, false);
  return out;
}

// ---- a device row's slot, and the viewer's own session

void postTerminalsKill(server& s, httpd::Request& r, httpd::Response& w) {
  auto parsed = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!parsed) return failBadRequest(w, "bad form");
  const webhttp::Form& form = (*parsed)->Values;
  const std::string deviceID = form.PostValue("device_id");
  const std::string name = form.Value("name");
  const std::string viewer = accountIDFrom(r);

  // Without a device id the form means a session of the viewer's own on this box, given by name.
  if (deviceID.empty()) {
    const bool valid = s.deps.WebtermSessions && termproto::ValidWebtermSessionName(name);
    bool listed = false;
    // Viewers without the wider right get 403 for a bad name and for one that isn't theirs. For
    // the others a miss, or even a failed list, just brings back the current block.
    if (!seesEverySession(r)) {
      if (!valid) return failForbidden(w, kForbiddenText);
      auto list = s.deps.WebtermSessions->List(r.ctx(), viewer);
      if (!list) return failInternal(w, "store error");
      listed = std::any_of(list->begin(), list->end(), [&](const auto& x) { return x.Name == name; });
      if (!listed) return failForbidden(w, kForbiddenText);
    } else if (valid) {
      if (auto list = s.deps.WebtermSessions->List(r.ctx(), viewer))
        listed = std::any_of(list->begin(), list->end(), [&](const auto& x) { return x.Name == name; });
    }
    if (listed) {
      // Runs in the viewer's account on both paths, so terminal.use@all does not reach another
      // account's session through this branch.
      if (auto k = s.deps.WebtermSessions->Kill(r.ctx(), viewer, name); !k) {
        base::Logf("webui: local kill failed device= name={}: {}", base::Quote(name), k.error().Text());
        return renderTerminalsGlobalErr(s, w, r, std::string(kKillFailed));
      }
    }
    return renderGlobal(s, r, w);
  }

  // Checked before the device is read: a viewer without the right gets 403 and doesn't learn
  // whether the device exists.
  if (!s.canManageTerminalDeviceRow(r, deviceID)) return failForbidden(w, kForbiddenText);
  auto dev = s.deps.Store->GetDevice(r.ctx(), deviceID);
  if (!dev) {
    if (base::Is(dev.error(), store::ErrNotFound)) return failBadRequest(w, kDeviceNotFound);
    base::Logf("webui: terminal kill GetDevice: {}", dev.error().Text());
    return failInternal(w, "store error");
  }
  // The decision also settles the account whose binding, session scope and preset are used from
  // here on.
  const terminalViewer v = terminalViewerDecision(s, r, *dev);
  if (v.Kind == terminalViewerKind::none) return failForbidden(w, kForbiddenText);
  const webterm::HostSet set = termgwSet(s, r);
  // The host comes from the stored binding, not from the form, so the kill goes where this
  // account's slots of the device are.
  const auto [host, entry] = resolveDeviceBinding(s, r, set, dev->ID, v.AccountID);
  killResult k = killDeviceSession(s, r, host, v.AccountID, name, *dev);
  // Uses the list that killDeviceSession ended with, so the row shows the state after the kill.
  auto row = buildSingleTerminalRowWithSessions(s, r, host, entry, v.AccountID, *dev,
                                                presetOf(s, r, dev->ID, v.AccountID), sessionCSRF(r), k.sessions);
  // Only a successful local kill refreshes the block along with the row. If that answer can't be
  // made, or after a remote or failed kill, the row is sent alone.
  if (k.killed && host == kLocalTerminalHost && answerRowAndGlobal(s, r, w, row)) return;
  render(r, w, 200, s.tmplV2, "terminals_device_row", row);
}

// ---- any row of the all-web-terminals block

namespace {

// Finds the session in a fresh scan of this box, checks the viewer's right to it, kills it by
// socket and then reads the block again for the answer. The device's row and the slot's note are
// dealt with only when the session proves to be a slot.
void killHostLocal(server& s, httpd::Request& r, httpd::Response& w, const std::string& socket,
                   const std::string& name) {
  if (!s.deps.WebtermSessions) return failUnavailable(w, "unavailable");
  std::optional<termproto::HostWebtermSession> found;
  if (auto all = s.deps.WebtermSessions->ListAllHostSessions(r.ctx())) {
    for (auto& x : *all) {
      if (x.SocketPath == socket && x.Name == name) {
        found = std::move(x);
        break;
      }
    }
  }
  // A scan that fails ends here too, since nothing was found to kill.
  if (!found) return renderTerminalsGlobalErr(s, w, r, std::string(kNoSuchSession));

  const webterm::HostSet set = termgwSet(s, r);
  ownerLookup owners(s, r);
  // Builds the map for this one session. A failed build and a session that is no slot both come
  // back empty. It runs once for the right and again after the kill for the row.
  auto entryFor = [&]() -> std::optional<hostSessionEnter> {
    auto m = buildHostEnterURLs(s, r, set, {*found}, {});
    if (!m) return std::nullopt;
    auto it = m->find({std::string(kLocalTerminalHost), name});
    if (it == m->end()) return std::nullopt;
    return it->second;
  };
  const std::optional<hostSessionEnter> e = entryFor();
  if (!seesEverySession(r)) {
    bool permitted = false;
    if (e && !e->DeviceID.empty()) {
      // A right to the device covers sessions of the device's own account and those without an
      // owner. On a device of acct_a, a wt_acctg session doesn't pass here and needs a right over
      // acct_g below.
      permitted = (found->OwnerUser.empty() || found->OwnerUser == termproto::WtUnixUser(e->AccountID)) &&
                  s.canManageTerminalDevice(r, e->DeviceID);
    } else if (e && !e->AccountID.empty()) {
      permitted = s.canManageTerminalTarget(r, e->AccountID);
    }
    if (!permitted) {
      // The second way in, through the session owner's account. An owner that matches no account
      // gives nothing to check, so the kill is refused.
      auto owner = owners.byUser(found->OwnerUser);
      permitted = owner && s.canManageTerminalTarget(r, owner->ID);
    }
    if (!permitted) return failForbidden(w, kForbiddenText);
  }

  // Socket, uid, gid and name are taken from the scanned session; the form only helped to select
  // it.
  if (auto k = s.deps.WebtermSessions->KillBySocket(r.ctx(), found->SocketPath, found->OwnerUID, found->OwnerGID,
                                                    found->Name);
      !k)
    return renderTerminalsGlobalErr(s, w, r, std::string(kKillFailed));

  // Read after the kill so that the ended session is gone from it, and before the row, since both
  // answers below need it.
  auto global = terminalsGlobalData(s, r, accountIDFrom(r));
  if (!global) {
    base::Logf("webui: terminals global block: {}", global.error().Text());
    return failInternal(w, "load failed");
  }
  // A device slot's session on this box: its row follows, its note goes.
  if (auto again = entryFor(); again && !again->DeviceID.empty()) {
    // The slot belongs to the session owner's account, which may be a grantee's, so without a
    // known owner there is no row to update.
    if (auto owner = owners.byUser(found->OwnerUser)) {
      if (auto dev = s.deps.Store->GetDevice(r.ctx(), again->DeviceID)) {
        const terminalViewer v = terminalViewerDecision(s, r, *dev);
        const auto [host, entry] = resolveDeviceBinding(s, r, set, dev->ID, owner->ID);
        // The row on the page is that of the viewer's deciding account. It is redrawn only if that
        // is the session's owner and the device is bound to this box; otherwise the note stays and
        // the block alone is sent.
        if (v.Kind != terminalViewerKind::none && v.AccountID == owner->ID && host == kLocalTerminalHost) {
          if (auto fresh = s.deps.Store->GetDevice(r.ctx(), dev->ID)) {
            // The slot number decides only about the note; the row is redrawn either way.
            if (int slot = termproto::DeviceHistoricalSlotForSessionName(*fresh, name); slot >= 1)
              deleteKilledSlotNote(s, r, kLocalTerminalHost, fresh->ID, owner->ID, slot);
            auto row = buildSingleTerminalRow(s, r, kLocalTerminalHost, "", owner->ID, *fresh,
                                              presetOf(s, r, fresh->ID, owner->ID), sessionCSRF(r));
            if (writeRowGlobalOOB(s, w, r, std::move(row), *global)) return;
          }
        }
      }
    }
  }
  render(r, w, 200, s.tmplV2, "terminals_global", *global);
}

}  // namespace

// Works from one listing of the host: it confirms the session by name and owner, looks up its
// device slot, checks the right and then kills. A slot goes through killDeviceSession, which also
// clears its note; a session without one is killed below and checked against a second listing.
void postTerminalsKillHostRemote(server& s, httpd::Request& r, httpd::Response& w, const std::string& host,
                                 const std::string& name, const std::string& owner) {
  const webterm::HostSet set = termgwSet(s, r);
  if (!set.Hosts.contains(host)) return failBadRequest(w, "unknown host");
  if (!termproto::ValidWebtermSessionName(name)) return failBadRequest(w, "bad name");
  // Later decisions about ownership and shared names rest on this list, so nothing is killed when
  // it can't be read.
  auto listing = termgwSessions(s, r, host);
  if (!listing) return renderTerminalsGlobalErr(s, w, r, "宿主暂不可达,未执行关闭");
  // The row's own session: that name under that owner ("" on a host that
  // reports no owners).
  auto isTheSession = [&](const termproto::HostWebtermSession& x) { return x.Name == name && x.OwnerUser == owner; };
  if (std::none_of(listing->begin(), listing->end(), isTheSession))
    return renderTerminalsGlobalErr(s, w, r, std::string(kNoSuchSession));

  std::optional<hostSessionEnter> e;
  // If the map can't be built, the session is treated as no slot: the right then has to come from
  // its owner's account, and no note is touched.
  if (auto m = buildHostEnterURLs(s, r, set, {}, {{host, *listing}}); !m) {
    base::Logf("webui: kill-host remote enter-map build failed host={} name={}: {}", base::Quote(host),
               base::Quote(name), m.error().Text());
  } else if (auto it = m->find({host, name}); it != m->end()) {
    e = it->second;
  }

  ownerLookup owners(s, r);
  const std::optional<protocol::Account> ownerAccount = owners.byUser(owner);
  if (!seesEverySession(r)) {
    bool permitted = false;
    // A device's right covers the sessions of the device's own account; a
    // grantee's session on it is that grantee's to end.
    if (e && !e->DeviceID.empty()) {
      permitted = (owner.empty() || owner == termproto::WtUnixUser(e->AccountID)) &&
                  s.canManageTerminalDevice(r, e->DeviceID);
    } else if (e && !e->AccountID.empty()) {
      permitted = s.canManageTerminalTarget(r, e->AccountID);
    }
    // Also tried after a device check that failed, which is how a grantee gets to end a session of
    // their own. With no reported owner there is no account to try.
    if (!permitted) permitted = ownerAccount && s.canManageTerminalTarget(r, ownerAccount->ID);
    if (!permitted) return failForbidden(w, kForbiddenText);
  }

  std::optional<protocol::Device> dev;
  // If the device can't be read, dev stays empty and the kill takes the path without a slot
  // further down.
  if (e && !e->DeviceID.empty()) {
    if (auto d = s.deps.Store->GetDevice(r.ctx(), e->DeviceID)) dev = std::move(*d);
  }
  // The slot's account: the session owner's; on a host that reports no
  // owners, the device's.
  std::optional<std::string> account;
  if (dev) {
    // A reported owner that matches no account leaves account unset, so that session is not killed
    // as a slot but by its user name below.
    if (owner.empty()) account = dev->AccountID;
    else if (ownerAccount) account = ownerAccount->ID;
  }
  if (dev && account) {
    // Once a device has been shared, the owner's and a grantee's slot may have the same name. The
    // listing must then show the name under this account's user. A host that reports no owners
    // can't show that, so the kill is refused, even for a viewer who may see every session.
    if (deviceEverSharedOut(s, r, *dev)) {
      const std::string user = termproto::WtUnixUser(*account);
      if (std::none_of(listing->begin(), listing->end(),
                       [&](const auto& x) { return x.Name == name && x.OwnerUser == user; })) {
        base::Logf("webui: kill-host remote refused host={} device={} name={}: 证明不了这条同名会话属于 {}",
                   base::Quote(host), dev->ID, base::Quote(name), *account);
        return renderTerminalsGlobalErr(s, w, r, std::string(kKillFailed));
      }
    }
    killResult k = killDeviceSession(s, r, host, *account, name, *dev);
    // reached is false when no answer came from the host, so the viewer is told that the kill was
    // not carried out, not that it failed.
    if (!k.reached) return renderTerminalsGlobalErr(s, w, r, std::string(kKillNotSent));
    // An accepted kill still counts as failed if the name is in the new list. If that list
    // couldn't be read, sessions is unset and the accepted kill stands.
    if (!k.killed || (k.sessions && k.sessions->contains(name)))
      return renderTerminalsGlobalErr(s, w, r, std::string(kKillFailed));
    auto global = terminalsGlobalData(s, r, accountIDFrom(r));
    if (!global) {
      base::Logf("webui: terminals global block: {}", global.error().Text());
      return failInternal(w, "load failed");
    }
    // The device's row on this page is the viewer's binding account's: a
    // kill in another account's slot leaves it as it is.
    const auto [bound, entry] = resolveDeviceBinding(s, r, set, dev->ID, *account);
    // Also needs the device to be bound to this very host; a slot left on an earlier host must not
    // overwrite the row of the current one.
    if (bound == host && terminalViewerDecision(s, r, *dev).AccountID == *account) {
      auto row = buildSingleTerminalRowWithSessions(s, r, host, entry, *account, *dev,
                                                    presetOf(s, r, dev->ID, *account), sessionCSRF(r), k.sessions);
      if (writeRowGlobalOOB(s, w, r, std::move(row), *global)) return;
    }
    return render(r, w, 200, s.tmplV2, "terminals_global", *global);
  }

  // No device slot behind the session: ended in its owner's scope; a
  // session the host lists without an owner only by name, and only while
  // no tenant's session shares that name.
  base::Result<void> k;
  // A named owner limits the kill to that user, so the same name under another tenant is not
  // affected.
  if (!owner.empty()) {
    k = termgwKillOwned(s, r, host, name, owner);
  } else if (std::any_of(listing->begin(), listing->end(),
                         [&](const auto& x) { return x.Name == name && !x.OwnerUser.empty(); })) {
    base::Logf("webui: kill-host unmapped refused host={} name={}: 同名会话属于多个租户,反解不出唯一属主",
               base::Quote(host), base::Quote(name));
    return renderTerminalsGlobalErr(s, w, r, "关闭失败:该宿主上有多个租户的同名会话");
  } else {
    // A kill by name alone, reached only when no session of that name in the listing has an owner.
    k = termgwKill(s, r, host, name);
  }
  // No answer from the host means the kill can't be counted as sent. A refusal goes on to the
  // second listing, because the session may have ended by itself.
  if (!k && !statusRefusal(k.error())) return renderTerminalsGlobalErr(s, w, r, std::string(kKillNotSent));
  // A refused kill counts as done only when the host no longer lists it.
  auto after = termgwSessions(s, r, host);
  const bool still = after && std::any_of(after->begin(), after->end(), isTheSession);
  // An accepted kill with an unreadable list passes; a refused one with an unreadable list fails.
  // In both cases a session that is still listed is a failure.
  if (still || (!k && !after)) return renderTerminalsGlobalErr(s, w, r, std::string(kKillFailed));
  renderGlobal(s, r, w);
}

void postTerminalsKillHost(server& s, httpd::Request& r, httpd::Response& w) {
  auto parsed = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!parsed) return failBadRequest(w, "bad form");
  const webhttp::Form& form = (*parsed)->Values;
  const std::string host = form.Value("host");
  // Empty and "coord" both mean this box. Here a row is identified by socket and name, on a
  // gateway host by name and owner user.
  if (host.empty() || host == kLocalTerminalHost) return killHostLocal(s, r, w, form.Value("socket"), form.Value("name"));
  postTerminalsKillHostRemote(s, r, w, host, form.Value("name"), form.Value("owner"));
}

// ---- the viewer's detached sessions on this box

void postTerminalsReapIdle(server& s, httpd::Request& r, httpd::Response& w) {
  const std::string viewer = accountIDFrom(r);
  // Without a session manager, or when the list can't be read, nothing is ended and the block is
  // still rendered.
  if (s.deps.WebtermSessions) {
    if (auto list = s.deps.WebtermSessions->List(r.ctx(), viewer)) {
      for (const auto& x : *list) {
        // A session with someone connected is left alone, whatever its idle time.
        if (x.Attached) continue;
        // A failed kill is logged and the loop goes on, so one stuck session doesn't keep the rest
        // alive; it simply shows up again in the block.
        if (auto k = s.deps.WebtermSessions->Kill(r.ctx(), viewer, x.Name); !k)
          base::Logf("webui: local kill failed device= name={}: {}", x.Name, k.error().Text());
      }
    }
  }
  renderGlobal(s, r, w);
}

}  // namespace webui
