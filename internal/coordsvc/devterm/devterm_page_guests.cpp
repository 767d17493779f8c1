// The device-terminal page's sharing parts: the devices shared in to the
// viewer and their rows, the guests of an owner's device and what ended
// guest windows left on it (devterm_page.h).
#include <algorithm>
#include <array>
#include <tuple>

#include "internal/coordsvc/devterm/devterm_ids.h"
#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/devterm/devterm_users.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// The leftovers a guest window can leave that the page names.
constexpr std::array<std::string_view, 6> kResidueKinds = {"crontab",      "at",           "systemd_user",
                                                           "linger",       "launch_agents", "authorized_keys"};

bool knownResidueKind(std::string_view kind) {
  return std::find(kResidueKinds.begin(), kResidueKinds.end(), kind) != kResidueKinds.end();
}

// The refusals under which a shared-in device is still listed, with the
// reason the page gives.
bool listedDenial(std::string_view deny) {
  // Matches the exact refusal strings. A refusal with any other text is not listed, so the device
  // vanishes from the viewer's page instead of showing as unavailable.
  return deny == "grant_expired" || deny == "grant_on_hold" || deny == "owner_ineligible" ||
         deny == "grantee_no_capability";
}

// The first match wins, so order decides what the viewer reads: an expired grant on an offline
// device says "expired", not "offline". The other listed refusals have no text of their own. They
// clear Openable in devTermGuestRowOf and so end as "unavailable", unless the device is offline or
// the user excluded. The row's Online and Openable must be final before this is called.
std::string guestReason(const DevTermDecision& dec, const DeviceTerminalRow& row, bool excluded, bool slotsFull) {
  if (dec.Deny == "grant_expired") return "expired";
  if (!row.Online) return "offline";
  if (excluded) return "user_unavailable";
  if (!row.Openable) return "unavailable";
  if (slotsFull) return "slots_full";
  return "";
}

}  // namespace

base::Result<std::vector<devTermGuest>> devTermGuestsOf(const base::Context& ctx, store::sqliteStore& r,
                                                        const devTermAuthorizeFunc& authorize,
                                                        const rbac::Subject& who) {
  std::vector<devTermGuest> out;
  // Without an account id there is nothing to match grants against, so the result is an empty
  // list, not an error.
  if (who.AccountID.empty()) return out;
  auto grants = r.ListDevTermShareGrantsForGrantee(ctx, who.AccountID);
  if (!grants) return base::Fail(internalErr("list share grants failed", grants.error()));
  for (auto& g : *grants) {
    auto dev = r.GetDevice(ctx, g.DeviceID);
    if (!dev) {
      // A device that is gone costs only its own grant. Any other read failure fails the whole
      // list, so the page never passes off a partial list as complete.
      if (IsNotFound(dev.error())) continue;
      return base::Fail(internalErr("read device failed", dev.error()));
    }
    if (dev->AccountID == who.AccountID || g.GranteeAccountID != who.AccountID) continue;
    auto dec = authorize(ctx, who, *dev);
    // The decision is made per device, but grants are per share. With two grants on one device, an
    // allowed decision names one share and only that grant is listed; under a listed refusal both
    // are.
    if (!devTermGuestRowListed(dec, g)) continue;
    out.push_back(devTermGuest{.dev = std::move(*dev), .grant = std::move(g), .dec = std::move(dec)});
  }
  return out;
}

bool devTermGuestRowListed(const DevTermDecision& dec, const store::DevTermShareGrant& grant) {
  // The shell user is not compared here. A grant whose user differs from the decision's is still
  // listed, but devTermGuestAllowed then keeps its row from being openable.
  if (dec.Allowed) return dec.Role == DevTermRoleGrantee && dec.ShareID == grant.ShareID;
  return listedDenial(dec.Deny);
}

bool devTermGuestAllowed(const DevTermDecision& dec, const store::DevTermShareGrant& grant) {
  return dec.Allowed && dec.Role == DevTermRoleGrantee && dec.ShareID == grant.ShareID &&
         dec.User == grant.ShellUser;
}

base::Result<DeviceTerminalRow> devTermGuestRowOf(const base::Context& ctx, store::sqliteStore& r,
                                                  std::string_view viewerAccountID, std::string_view ownerEmail,
                                                  base::Duration onlineThreshold, const devTermGuest& guest,
                                                  base::Time now, const devTermRelayContext& relays) {
  const auto& grant = guest.grant;
  TRY_ASSIGN(rb, devTermRowBaseOf(ctx, r, viewerAccountID, DevTermRoleGrantee, onlineThreshold, guest.dev,
                                  grant.ShareID, now, relays));
  DeviceTerminalRow& row = rb.Row;
  const devTermStatusContext& st = rb.Status;
  row.ShareID = grant.ShareID;
  row.OwnerEmail = std::string(ownerEmail);
  row.ShellUser = grant.ShellUser;
  row.GrantNever = grant.Never;
  // GrantUntil stays empty both for an unlimited grant and for one with no recorded end;
  // GrantNever tells the two apart.
  if (!grant.Never && grant.UntilUnix) row.GrantUntil = base::Time::Unix(*grant.UntilUnix);

  const bool inForce = devTermGuestAllowed(guest.dec, grant);
  const bool excluded = devTermGuestUserExcluded(st.Found, row.Online, grant.ShellUser, st.Status);
  // This can only narrow what devTermRowBaseOf decided: a row that was not openable there stays
  // so. It must precede guestReason, which reads the result.
  row.Openable = row.Openable && inForce && devTermGuestDeviceUnready(st.Found, row.OS, st.Status).empty() &&
                 !excluded;
  row.GuestSessionsMax = kDevTermGuestSessionsMax;
  if (st.Found && row.Online) {
    const std::int64_t n = devTermGuestSessionCount(st.Status);
    // The count is filled in only at the limit: 3 guest windows leave GuestSessions at 0, 5 give
    // 5. A 0 in a guest row therefore means "below the limit or not known", not "no windows".
    if (n >= kDevTermGuestSessionsMax) row.GuestSessions = n;
  }
  const bool full = devTermGuestSlotsFull(st.Found, row.Online, viewerAccountID, grant.ShareID, 0, st.Status);
  row.GranteeReason = guestReason(guest.dec, row, excluded, full);
  if (st.Found) {
    // With a status, these are fixed values and not what the device reported, which keeps the
    // owner's helper details out of a guest row. Without one, both keep their defaults.
    row.Supported = true;
    row.Helper = "running";
  }
  devTermFillRelayCells(row, viewerAccountID, DevTermRoleGrantee, grant.ShareID, st, relays);
  // row is a reference into rb, so a plain return would copy the whole row; the explicit move
  // avoids that.
  return std::move(row);
}

std::string devTermGranteeEmails::operator()(const std::string& accountID) {
  if (!grantees_.contains(accountID)) return "";
  if (auto it = known_.find(accountID); it != known_.end()) return it->second;
  auto acct = r_.GetAccountByID(ctx_, accountID);
  // A failed read and a missing account both become an empty text, which is remembered like a real
  // address. The same id is not read again during this object's life.
  std::string email = acct && *acct ? (*acct)->Email : std::string();
  known_.emplace(accountID, email);
  return email;
}

base::Result<devTermSharedOutResult> devTermSharedOutOf(const base::Context& ctx, store::sqliteStore& r,
                                                        bool statusFound, base::Time now,
                                                        const protocol::Device& device,
                                                        const protocol::DevTermStatus& status) {
  auto grants = r.ListDevTermShareGrantsForDevice(ctx, device.ID);
  if (!grants) return base::Fail(internalErr("list share grants failed", grants.error()));
  // Shares are read only if a grant exists or the status shows a guest window or leftover.
  // Otherwise the guests and the grantee set both stay empty.
  const bool guestTraces =
      statusFound && (!status.GuestResidue.empty() ||
                      std::any_of(status.Sessions.begin(), status.Sessions.end(),
                                  [](const protocol::DevTermSession& s) { return s.Role == DevTermRoleGrantee; }));
  std::vector<store::CrossAccountShareRow> shares;
  if (!grants->empty() || guestTraces) {
    auto listed = r.ListSharesByOwnerDevice(ctx, device.ID);
    if (!listed) return base::Fail(internalErr("list device shares failed", listed.error()));
    shares = std::move(*listed);
  }

  devTermSharedOutResult out;
  for (const auto& s : shares) {
    // Unlike the loop below, this ignores the share's status and whether it has a grant, so a
    // window or leftover from an ended share can still be given an e-mail.
    if (s.OwnerAccountID == device.AccountID && !s.GranteeAccountID.empty()) out.Grantees.insert(s.GranteeAccountID);
  }
  devTermGranteeEmails email(ctx, r, out.Grantees);

  // The guests by (grantee, share), as indexes into out.Guests.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& s : shares) {
    auto grant = std::find_if(grants->begin(), grants->end(),
                              [&](const store::DevTermShareGrant& g) { return g.ShareID == s.ID; });
    if (grant == grants->end() || s.OwnerAccountID != device.AccountID) continue;
    if (s.Status != "pending" && s.Status != "accepted") continue;
    // The end second itself counts as expired: with an end of 1000, a grant is live at 999 and
    // expired at 1000. A grant with neither Never nor an end is not marked expired.
    out.Guests.push_back(DevTermSharedOut{
        .ShareID = s.ID,
        .GranteeAccountID = s.GranteeAccountID,
        .GranteeEmail = email(s.GranteeAccountID),
        .User = grant->ShellUser,
        .Bound = true,
        .Pending = s.Status == "pending",
        .Expired = !grant->Never && grant->UntilUnix && *grant->UntilUnix <= now.Unix(),
        .Hold = !grant->Hold.empty(),
        .Dedicated = grant->Dedicated,
    });
    // A position is kept instead of a pointer, because later push_back calls may move the
    // elements.
    index.emplace(std::pair(s.GranteeAccountID, s.ID), out.Guests.size() - 1);
  }

  if (statusFound) {
    for (const auto& s : status.Sessions) {
      // Entries with malformed ids, the owner as viewer or a slot outside 1 to 5 are skipped one
      // by one; the remaining windows are still shown.
      if (s.Role != DevTermRoleGrantee || !validDevTermSessionID(s.Viewer) || !validDevTermSessionID(s.Share) ||
          s.Viewer == device.AccountID || s.Slot < 1 || s.Slot > kDevTermSlots) {
        continue;
      }
      std::string user = validDevTermUser(s.User) ? s.User : std::string();
      // The list's size before the push is the new guest's position: with 2 guests, a new pair
      // stores 2 and lands at index 2. A known pair keeps its stored position, so its windows
      // gather under one guest.
      auto [it, added] = index.try_emplace(std::pair(s.Viewer, s.Share), out.Guests.size());
      if (added) {
        // Bound stays false, since no live grant produced this entry. The user is copied, not
        // moved, because the session below still needs it.
        out.Guests.push_back(DevTermSharedOut{
            .ShareID = s.Share, .GranteeAccountID = s.Viewer, .GranteeEmail = email(s.Viewer), .User = user});
      }
      out.Guests[it->second].Sessions.push_back(DevTermSharedSession{.Slot = s.Slot,
                                                                     .User = std::move(user),
                                                                     .State = s.Attached >= 1 ? "in_use" : "detached",
                                                                     .CreatedAt = s.CreatedAt,
                                                                     .IdleSec = s.IdleSec});
    }
  }

  for (auto& g : out.Guests) {
    std::stable_sort(g.Sessions.begin(), g.Sessions.end(),
                     [](const DevTermSharedSession& a, const DevTermSharedSession& b) { return a.Slot < b.Slot; });
  }
  // Runs last because sorting makes the positions in index stale. Negating Bound puts bound guests
  // first, as false orders before true; within each group, unknown e-mails come first.
  std::stable_sort(out.Guests.begin(), out.Guests.end(), [](const DevTermSharedOut& a, const DevTermSharedOut& b) {
    return std::tuple(!a.Bound, std::string_view(a.GranteeEmail), std::string_view(a.ShareID)) <
           std::tuple(!b.Bound, std::string_view(b.GranteeEmail), std::string_view(b.ShareID));
  });
  return out;
}

std::vector<DevTermResidue> devTermResidueOf(const base::Context& ctx, store::sqliteStore& r,
                                             const std::set<std::string>& grantees,
                                             const protocol::DevTermStatus& status) {
  devTermGranteeEmails email(ctx, r, grantees);
  std::vector<DevTermResidue> out;
  for (const auto& rec : status.GuestResidue) {
    // An implausible user drops the whole record here, whereas devTermSharedOutOf keeps such a
    // window and blanks its user.
    if (!validDevTermUser(rec.User)) continue;
    std::vector<std::string> items;
    for (const auto& item : rec.Items) {
      // The first occurrence sets the order: "at", an unknown kind, "at", "linger" becomes "at",
      // "linger".
      if (knownResidueKind(item) && std::find(items.begin(), items.end(), item) == items.end()) {
        items.push_back(item);
      }
    }
    const std::int64_t remaining = std::max<std::int64_t>(rec.Remaining, 0);
    // A record with no known kinds is still kept while Remaining is positive. A negative count was
    // raised to 0 above, so it cannot keep a record alive.
    if (items.empty() && remaining == 0) continue;
    out.push_back(DevTermResidue{.User = rec.User,
                                 .ViewerEmail = email(rec.Viewer),
                                 .ShareID = validDevTermSessionID(rec.Share) ? rec.Share : std::string(),
                                 .EndedAt = rec.EndedAt,
                                 .Items = std::move(items),
                                 .Remaining = remaining});
  }
  return out;
}

}  // namespace coordsvc
