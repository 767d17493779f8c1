// The read model of the console's device-terminal page (Query's
// DeviceTerminals, devterm_page.cpp): for the signed-in viewer the global
// switch, the relays he may open windows through and one row per device on
// which he may open shells, his own devices first, then the devices shared
// to him (devterm_page_guests.cpp), each row with its five window slots.
// Also the names relays show (devterm_relay_names.cpp): a managed relay is
// named after its host device's note, but only for viewers who may see
// that device's notes.
//
// Everything here reads; nothing writes or takes a lock. Lists are sorted
// with stable sorts and byte-order text comparison.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_access.h"
#include "internal/coordsvc/devterm/devterm_routes.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termrelay.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devterm_grants.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/devterm_slots.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

class Services;

// ---------------------------------------------------------------------------
// Shared rules

// A relay is online while its last poll is at most this old (the boundary
// included), whatever the devices' online threshold.
inline constexpr base::Duration kRelayOnlineWindow = std::chrono::seconds(90);
bool relayOnline(const store::DevTermRelay& relay, base::Time now);

// The agent version device terminals need: "v999.0.0" on "windows" (never
// reached), "v2.42.0" elsewhere.
std::string devTermMinVersionFor(std::string_view os);

// Window slots per viewer and device.
inline constexpr std::int64_t kDevTermSlots = 5;
// Whether a slot number names one of them (1 to kDevTermSlots).
inline bool devTermSlotValid(std::int64_t slot) { return slot >= 1 && slot <= kDevTermSlots; }
// Guest windows a device holds at most, all guests together.
inline constexpr std::int64_t kDevTermGuestSessionsMax = 5;

// ---------------------------------------------------------------------------
// Records of the page

// One relay the viewer may pick.
struct DevTermRelayOption {
  std::string RelayID;
  std::string Name;  // display name
  std::string EntryOrigin;
  bool IsDefault = false;
  bool Online = false;  // relayOnline
  friend bool operator==(const DevTermRelayOption&, const DevTermRelayOption&) = default;
};

// One window slot of a row.
struct DevTermSlot {
  std::int64_t Slot = 0;        // 1 to 5
  std::string State = "empty";  // "empty", "in_use" (a client attached) or "detached"
  std::int64_t IdleSec = 0;
  std::string User;
  bool Ending = false;  // an end request for it is pending
  std::string Remark;   // the viewer's
  std::string RelayID;
  std::string RelayFrom;  // DevTermRelayLive, DevTermRelayLast or ""
  std::string OpenRelayID;
  bool OpenRelayIsOriginal = false;
  std::string RelayCell;     // "fixed", "picker" or "switch"
  std::string RelayTrouble;  // "", "offline" or "inactive"
  std::vector<DevTermSlotRelayOption> RelayOptions;
};

struct DevTermLastError {
  std::string Category;
  base::Time At;
};

// One live guest window on an owner's device.
struct DevTermSharedSession {
  std::int64_t Slot = 0;
  std::string User;   // "" when not a plausible user name
  std::string State;  // "in_use" or "detached"
  base::Time CreatedAt;
  std::int64_t IdleSec = 0;
};

// One guest of an owner's device: a live grant (Bound), or only windows
// left from a share that no longer binds it.
struct DevTermSharedOut {
  std::string ShareID;
  std::string GranteeAccountID;
  std::string GranteeEmail;  // "" when unknown
  std::string User;
  bool Bound = false;
  bool Pending = false;  // the share is still "pending"
  bool Expired = false;
  bool Hold = false;
  bool Dedicated = false;
  std::vector<DevTermSharedSession> Sessions;  // by slot
};

// What an ended guest window left on the device.
struct DevTermResidue {
  std::string User;
  std::string ViewerEmail;  // "" when unknown
  std::string ShareID;      // "" when the reported one has no share-id form
  std::optional<base::Time> EndedAt;
  std::vector<std::string> Items;  // known kinds only, each once
  std::int64_t Remaining = 0;
};

// One device of the page. Own rows carry the owner's diagnostics, users,
// guests and leftovers; guest rows the grant's facts.
struct DeviceTerminalRow {
  std::string DeviceID;
  std::string Label;  // devTermDeviceName
  std::string Hostname;
  std::string VirtualIP;
  bool Online = false;
  std::string OS;
  bool Supported = false;
  std::string UnsupportedReason;
  bool NeedsUpgrade = false;
  std::string MinVersion;
  std::string RelayID;  // the viewer's choice
  std::string ShellUser;
  std::string Role;  // "owner" or "grantee"
  bool ShellUserEditable = false;
  std::string OwnerUser;
  std::string NoUserReason;
  std::string Helper;
  std::optional<base::Time> HelperStartedAt;
  std::string ResetReason;
  std::array<DevTermSlot, kDevTermSlots> Slots;
  std::optional<DevTermLastError> LastError;
  bool Openable = false;
  bool UserPickable = false;
  std::vector<std::string> EligibleUsers;
  bool EligibleTruncated = false;
  std::string DefaultRelayID;  // "" unless that relay is active
  std::optional<base::Time> LastSeenAt;
  // Guest rows.
  std::string ShareID;
  std::string OwnerEmail;
  bool GrantNever = false;
  std::optional<base::Time> GrantUntil;
  std::string GranteeReason;
  std::int64_t GuestSessions = 0;
  std::int64_t GuestSessionsMax = 0;
  // Own rows.
  std::vector<DevTermSharedOut> Shared;
  std::vector<DevTermResidue> Residue;
};

// The page's value.
struct DeviceTerminalsView {
  std::string Mode;  // "off", "pilot" or "on"
  std::vector<DevTermRelayOption> Relays;  // active; defaults first, then by name
  std::vector<DeviceTerminalRow> Rows;     // own rows, then guest rows
  bool NoCapNotice = false;  // the viewer's account lacks "terminal.use@self"

  // The relay of that id; an empty option and false when it is not listed.
  std::pair<DevTermRelayOption, bool> Relay(std::string_view relayID) const;
  // The relay a window of the row's slot (1..5) opens through: the
  // requested one, else the slot's open relay. Not listed, or a slot out of
  // range: an option holding only that id (the requested one for a bad
  // slot) and false.
  std::pair<DevTermRelayOption, bool> LaunchRelay(const DeviceTerminalRow& row, std::int64_t slot,
                                                  std::string_view requestedRelayID) const;
};

// ---------------------------------------------------------------------------
// Rows (devterm_page.cpp)

// What every row of one page call shares: the relay registry in store
// order, the ids of the active relays and the page's finished options.
struct devTermRelayContext {
  std::vector<store::DevTermRelay> Relays;
  DevTermRelaySet Active;
  std::vector<DevTermRelayOption> Options;
  std::vector<DevTermPageRelay> PageRelays;  // the options as the relay cells read them
};

// One row's device status and, only with a status, its recorded slot
// relays.
struct devTermStatusContext {
  protocol::DevTermStatus Status;
  bool Found = false;
  std::vector<store::DevTermSlotRelay> SlotRelays;
};

struct devTermRowBase {
  DeviceTerminalRow Row;
  devTermStatusContext Status;
};

// The part of a row common to own rows (role "owner", empty share) and
// guest rows (role "grantee", the grant's share): identity, slots with the
// viewer's remarks, windows and pending ends, the relay choice and
// Openable. A failed read of remarks, status, slot relays or end requests
// is "internal"; a failed relay-choice read leaves RelayID empty.
base::Result<devTermRowBase> devTermRowBaseOf(const base::Context& ctx, store::sqliteStore& r,
                                              std::string_view viewerAccountID, std::string_view role,
                                              base::Duration onlineThreshold, const protocol::Device& device,
                                              std::string_view shareID, base::Time now,
                                              const devTermRelayContext& relays);
// The relay a new window uses: the choice, else the first default relay in
// store order; "" unless that relay exists and is active.
std::string devTermDefaultRelayOf(std::string_view chosenRelayID, const std::vector<store::DevTermRelay>& relays);
// The owner's diagnostics: minimum version and upgrade need, and with a
// status its support, helper state and last error.
void devTermOwnerDiagOf(DeviceTerminalRow& row, const protocol::Device& device, const devTermStatusContext& st);
// The relay fields of the five slots.
void devTermFillRelayCells(DeviceTerminalRow& row, std::string_view viewerAccountID, std::string_view role,
                           std::string_view shareID, const devTermStatusContext& st,
                           const devTermRelayContext& relays);
// An own row (the decision allowed the viewer); the owner's decision adds
// diagnostics, users, guests and leftovers.
base::Result<DeviceTerminalRow> devTermRowOf(const base::Context& ctx, store::sqliteStore& r,
                                             const rbac::Subject& who, base::Duration onlineThreshold,
                                             const protocol::Device& device, const DevTermDecision& dec,
                                             base::Time now, const devTermRelayContext& relays);

// The address as an IPv4 key (an IPv4-mapped IPv6 address unmapped);
// false for anything else.
std::pair<std::uint32_t, bool> devTermVIPKey(std::string_view addr);
// Openable rows with a window, then other openable rows, then the rest;
// then IPv4 addresses (ascending) before others, label, device id.
bool devTermRowLess(const DeviceTerminalRow& a, const DeviceTerminalRow& b);
void sortDevTermRows(std::vector<DeviceTerminalRow>& rows);

// ---------------------------------------------------------------------------
// Guest and shared-out rows (devterm_page_guests.cpp)

// The access decision of a viewer on a device (DevTerm::Authorize).
using devTermAuthorizeFunc =
    std::function<DevTermDecision(const base::Context&, const rbac::Subject&, const protocol::Device&)>;

// One device shared in to the viewer.
struct devTermGuest {
  protocol::Device dev;
  store::DevTermShareGrant grant;
  DevTermDecision dec;
};

// The viewer's shared-in devices in the order of his grants (device, then
// share): a grant on one of his own devices, or on a device gone, is left
// out, and so is one whose decision neither allows it nor refuses it for a
// reason the page explains.
base::Result<std::vector<devTermGuest>> devTermGuestsOf(const base::Context& ctx, store::sqliteStore& r,
                                                        const devTermAuthorizeFunc& authorize,
                                                        const rbac::Subject& who);
bool devTermGuestRowListed(const DevTermDecision& dec, const store::DevTermShareGrant& grant);
// The decision is in force for this grant: allowed as its grantee, for its
// share and its shell user.
bool devTermGuestAllowed(const DevTermDecision& dec, const store::DevTermShareGrant& grant);
// A guest row: never the owner's helper state, reasons or last error.
base::Result<DeviceTerminalRow> devTermGuestRowOf(const base::Context& ctx, store::sqliteStore& r,
                                                  std::string_view viewerAccountID, std::string_view ownerEmail,
                                                  base::Duration onlineThreshold, const devTermGuest& guest,
                                                  base::Time now, const devTermRelayContext& relays);

// Account e-mails of the grantee set, each account read at most once; ids
// outside the set, missing accounts and failed reads give "".
class devTermGranteeEmails {
 public:
  devTermGranteeEmails(const base::Context& ctx, store::sqliteStore& r, const std::set<std::string>& grantees)
      : ctx_(ctx), r_(r), grantees_(grantees) {}
  std::string operator()(const std::string& accountID);

 private:
  const base::Context& ctx_;
  store::sqliteStore& r_;
  const std::set<std::string>& grantees_;
  std::map<std::string, std::string> known_;
};

struct devTermSharedOutResult {
  std::vector<DevTermSharedOut> Guests;
  std::set<std::string> Grantees;  // of the device's shares
};
// The guests of an owner's device: bound guests first, then by e-mail,
// then share id.
base::Result<devTermSharedOutResult> devTermSharedOutOf(const base::Context& ctx, store::sqliteStore& r,
                                                        bool statusFound, base::Time now,
                                                        const protocol::Device& device,
                                                        const protocol::DevTermStatus& status);
// The leftovers of ended guest windows, in the report's order.
std::vector<DevTermResidue> devTermResidueOf(const base::Context& ctx, store::sqliteStore& r,
                                             const std::set<std::string>& grantees,
                                             const protocol::DevTermStatus& status);

// ---------------------------------------------------------------------------
// Relay display names (devterm_relay_names.cpp)

// Whose device notes a viewer may see: all, or the listed accounts.
struct devTermNoteScope {
  bool All = false;
  std::set<std::string, std::less<>> Accounts;
  bool visible(std::string_view accountID) const {
    return All || (!accountID.empty() && Accounts.contains(accountID));
  }
};

// The reads the names need. GetDevice does not find a revoked device.
class devTermRelayNameReader {
 public:
  virtual ~devTermRelayNameReader() = default;
  virtual base::Result<store::DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                           std::string_view relayID) = 0;
  virtual base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::vector<store::DevTermRelayHost>> ListDevTermRelayHosts(const base::Context& ctx) = 0;
};

class storeDevTermRelayNameReader final : public devTermRelayNameReader {
 public:
  explicit storeDevTermRelayNameReader(store::sqliteStore& st) : st_(st) {}
  base::Result<store::DevTermRelayHost> GetDevTermRelayHostByRelay(const base::Context& ctx,
                                                                   std::string_view relayID) override;
  base::Result<protocol::Device> GetDevice(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<store::DevTermRelayHost>> ListDevTermRelayHosts(const base::Context& ctx) override;

 private:
  store::sqliteStore& st_;
};

// The console owner sees every note; anyone else those of his own account
// and of the accounts whose devices are granted to him and in force.
devTermNoteScope devTermViewerNoteScope(const rbac::Subject& who, const std::vector<devTermGuest>& guests);
// The same from the store and the access decision; when the guests cannot
// be read, the viewer's own account alone. Never fails.
devTermNoteScope viewerNoteScope(Services& svc, const base::Context& ctx, const rbac::Subject& who);
// The host device's note, trimmed, when the host row names a relay, the
// device is live and attached and its notes are in scope; "" otherwise. A
// device read failure other than not found is returned.
base::Result<std::string> devTermRelayHostNote(const base::Context& ctx, devTermRelayNameReader& r,
                                               const devTermNoteScope& scope, const store::DevTermRelayHost& host);
// The non-empty notes by relay id, only of relays in `only` when given;
// the first device read failure fails the call.
base::Result<std::map<std::string, std::string>> devTermRelayNotes(
    const base::Context& ctx, devTermRelayNameReader& r, const devTermNoteScope& scope,
    const std::vector<store::DevTermRelayHost>& hosts, const DevTermRelaySet* only);
// The host device's note when there is one to show, else the relay's own
// name. Never fails.
std::string devTermRelayDisplayNameOf(const base::Context& ctx, devTermRelayNameReader& r,
                                      const devTermNoteScope& scope, const store::DevTermRelay& relay);

}  // namespace coordsvc
