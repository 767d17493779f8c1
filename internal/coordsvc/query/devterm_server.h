// The read models of the device-terminal card on the console's servers
// page (Query's DevTermServer and DevTermRelayHostConfirm,
// devterm_server.cpp and relayhost_table.cpp): the global switch with its
// pilot lists, the idle-reclaim time, the relay registry and the ticket
// signing keys, and for the console owner the managed relay hosts with
// their states, entries, actions, adoption views and reconciler facts, the
// managed terminal-gateway version pin, and the data of the dialog that
// confirms enabling a relay on a host.
//
// Everything here reads; nothing writes or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/relayhost_lookup.h"
#include "internal/coordsvc/devterm/relayhost_state.h"
#include "internal/protocol/devices.h"
#include "internal/protocol/termhost.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/devterm_relays.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// The in-place adoption of a relay installed by hand on a host.
struct RelayAdoptView {
  std::string Category;
  std::string Text;
  std::string Reason;
  std::vector<std::string> Keys;
  std::string RelayID;
  std::string RelayName;
  bool IsDefault = false;
  std::string EntryOrigin;
  std::string VirtualIP;
  std::string UnitClass;
  std::string ExecProgram;
  std::string AdoptState;
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  bool Locked = false;
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
};

// The adoption of a terminal-gateway (ttyd) host.
struct TtydAdoptView {
  std::string DeviceID;
  std::string Label;
  std::string HostID;
  std::string Category;
  std::string Text;
  std::string Reason;
  std::vector<std::string> Keys;
  std::string TermgwVersion;  // of the reported binary; "" when unknown
  std::string BinaryText;
  std::string Desired;  // "adopt" or ""
  std::int64_t AdoptGen = 0;
  std::int64_t ApplyGen = 0;
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
};

// One managed relay host.
struct DevTermRelayHostRow {
  std::string DeviceID;
  std::string Label;  // the device's note, else its host name
  std::int64_t Generation = 0;
  std::string Desired;
  std::string RelayID;   // only when that relay exists
  bool Managed = false;  // bound to an existing relay
  std::string EntryOrigin;
  bool EntryVerified = false;
  std::string Category;
  std::string Reason;   // the derived reason, or "entry_taken" / "entry_unverified"
  std::string TakenBy;  // with "entry_taken"
  bool CanEnable = false;
  bool CanRetry = false;
  bool CanConfirmFrontDoor = false;
  std::string IneligibleReason;  // "", "suspended" or "not_owner"
  bool Anomaly = false;
  std::optional<base::Time> SeenAt;
  std::string TermgwVersion;
  std::optional<RelayAdoptView> Adopt;
  std::optional<TtydAdoptView> Ttyd;
  std::string CoordVia;
  std::string CoordViaText;
  std::string CAFrom;
  std::string CAFromText;
  std::string DriftText;
  bool Folded = false;
};

// The managed terminal-gateway version pin.
struct RelayTermgwView {
  std::string Setting;  // trimmed; "" when unset
  std::string Latest;   // "" without a source or a version
  bool PinnedUnavailable = false;
};

struct DevTermRelayHostsView {
  std::vector<DevTermRelayHostRow> Rows;  // by Label, then DeviceID
  RelayTermgwView Termgw;
  std::int64_t Folded = 0;
  std::vector<TtydAdoptView> TtydHosts;  // by HostID, then DeviceID
};

// One relay of the registry.
struct DevTermRelayAdminRow {
  std::string RelayID;
  std::string Name;  // the viewer's display name, else the stored name
  std::string EntryOrigin;
  std::string State;
  bool IsDefault = false;
  std::string VirtualIP;
  bool Online = false;  // relayOnline
  std::optional<base::Time> CertExpiresAt;
  std::optional<base::Time> LastSeenAt;
  std::string HostDeviceID;  // the managed host bound to it, "" for none
};

// One ticket signing key, without key material.
struct DevTermKeyRow {
  std::string Kid;
  std::string State;
  base::Time CreatedAt;
  std::optional<base::Time> ActivatedAt;
  std::optional<base::Time> RetiredAt;
};

struct DevTermServerView {
  DevTermMode Mode = "off";
  DevTermPilot Pilot;
  std::int64_t IdleReclaimSec = DevTermIdleReclaimDefault;
  bool OwnerGranted = false;                 // console owner only
  std::vector<DevTermRelayAdminRow> Relays;  // by relay id
  std::vector<DevTermKeyRow> Keys;           // by key id
  std::optional<DevTermRelayHostsView> RelayHosts;  // console owner only
};

// The enable dialog of one relay host.
struct RelayHostConfirmView {
  std::string DeviceID;
  std::string Label;
  std::int64_t Generation = 0;
  std::string Desired;
  bool Bound = false;
  std::vector<std::string> Entries;
  std::map<std::string, std::string> Taken;  // origin -> relay id
  bool NeedsFrontDoor = false;
  bool CanBeDefault = false;
  bool DefaultTaken = false;
  std::string DefaultRelayID;
};

// --- the pieces of the relay-host table (relayhost_table.cpp) ---

// A host's entry: bound, the relay's entry origin; unbound, the reported
// front door (else the first candidate) with the verified candidates that
// no relay uses yet as the choices and those some relay uses as taken.
struct relayHostEntryOf {
  std::string Entry;
  bool Verified = false;
  std::vector<std::string> Entries;
  std::map<std::string, std::string> Taken;  // origin -> relay id
};
relayHostEntryOf relayHostEntry(const std::optional<store::DevTermRelay>& bound, const OriginSet& operatorEntries,
                                const std::map<std::string, std::string, std::less<>>& relayByOrigin,
                                const protocol::TermRelayHostFacts& facts);

// Why a host may not be acted on: "suspended", "not_owner" or "". A failed
// status read, or a failed account read other than not found, is an error.
base::Result<std::string> relayHostIneligibleReason(const base::Context& ctx, relayHostDeviceReader& r,
                                                    const std::function<bool(std::string_view)>& isOwnerEmail,
                                                    const protocol::Device& device);

// The texts of the reconciler's route to the coordinator and of its CA.
std::string relayHostCoordViaText(std::string_view coordVia);
std::string relayHostCAFromText(std::string_view caFrom);

// What the host runs: "termgw <version>", "外来构建 · 版本未知" for a
// binary we do not recognise, "" when none is reported.
std::string ttydBinaryText(std::string_view sha256, std::string_view version);

// The folded rows and copies of every row's ttyd view, by host id, then
// device id.
struct relayHostsSummaryOf {
  std::int64_t Folded = 0;
  std::vector<TtydAdoptView> TtydHosts;
};
relayHostsSummaryOf relayHostsSummary(const std::vector<DevTermRelayHostRow>& rows);

}  // namespace coordsvc
