// "servers_devterm": the device-terminal card of the servers page, loaded
// on its own and swapped whole by every one of its writes. It carries its
// own CSRF token and read-only flag; it is rendered without the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/coordsvc/query/termhost_confirm.h"
#include "internal/webui/html/html.h"

namespace webui::templates {

struct devtermRelayAdminView {
  std::string RelayID;
  std::string Name;
  std::string EntryOrigin;
  std::string State;
  std::string StateText;
  bool IsDefault = false;
  std::string VirtualIP;
  bool Online = false;
  std::string CertExpires;
  std::string LastSeen;
  bool CanDisable = false;
  std::string ManagedBy;  // the managing relay host's device id
};

struct devtermKeyView {
  std::string Kid;
  std::string State;
  std::string StateText;
  std::string CreatedAt;
  std::string ActivatedAt;
  std::string RetiredAt;
};

// The in-place adoption of a manual relay on its host row.
struct devtermRelayAdoptView {
  std::string Category;
  std::string Text;
  std::string Class;
  std::string RelayID;
  std::string RelayName;
  bool IsDefault = false;
  std::int64_t AdoptGen = 0;
  bool Locked = false;  // only the adoption actions are offered
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
};

// One terminal host of the ttyd table.
struct devtermTtydAdoptView {
  std::string HostID;
  std::string DeviceID;
  std::string Label;
  std::string Category;
  std::string Text;
  std::string Class;
  std::string BinaryText;
  std::int64_t AdoptGen = 0;
  bool CanAdopt = false;
  bool CanReadopt = false;
  bool CanRelease = false;
  bool CanApply = false;
  bool CanReapply = false;
  html::Secret CSRF;
  bool IsReadOnly = false;
};

// The sheets shown before an adoption or an apply: the service's words and
// the generations the sheet's own post carries back.
struct devtermRelayAdoptConfirmView {
  html::Secret CSRF;
  bool IsReadOnly = false;
  coordsvc::RelayAdoptConfirmView V;
};
struct devtermTtydAdoptConfirmView {
  html::Secret CSRF;
  bool IsReadOnly = false;
  coordsvc::TermgwAdoptConfirmView V;
};
struct devtermHostApplyConfirmView {
  html::Secret CSRF;
  bool IsReadOnly = false;
  coordsvc::TermHostApplyConfirmView V;
};

// One managed relay host of the owner's block.
struct devtermRelayHostView {
  std::string DeviceID;
  std::string Label;
  std::int64_t Generation = 0;
  std::string Desired;
  bool On = false;
  std::string RelayID;
  bool Managed = false;
  std::string EntryOrigin;
  bool EntryVerified = false;
  std::string Category;
  std::string CategoryText;
  std::string Tone;  // "danger", "warn" or ""
  std::string ReasonText;
  bool Anomaly = false;
  std::string SeenAt;
  std::string TermgwVersion;
  bool CanEnable = false;
  bool Manual = false;
  std::string Ineligible;
  bool CanRetry = false;
  bool CanConfirm = false;
  std::string CoordPath;
  std::optional<devtermRelayAdoptView> Adopt;
  std::string DriftText;
  bool Folded = false;
  html::Secret CSRF;
  bool IsReadOnly = false;
};

struct devtermRelayHostTaken {
  std::string Entry;
  std::string RelayID;
};

// The dialog that confirms switching a relay host on.
struct devtermRelayHostConfirmView {
  html::Secret CSRF;
  bool IsReadOnly = false;
  std::string DeviceID;
  std::string Label;
  std::int64_t Generation = 0;
  std::string Desired;
  bool Bound = false;
  std::vector<std::string> Entries;
  std::vector<devtermRelayHostTaken> Taken;  // by origin
  bool NeedsFrontDoor = false;
  bool CanBeDefault = false;
  bool DefaultTaken = false;
  std::string DefaultRelayID;
};

struct devtermServerCard {
  html::Secret CSRF;
  bool IsReadOnly = false;
  std::string Mode;
  std::string PilotAccounts;  // one id per line
  std::string PilotDevices;
  std::int64_t IdleReclaimSec = 0;
  std::string IdleReclaimText;
  bool ShowOwnerSwitch = false;
  bool OwnerGranted = false;
  std::vector<devtermRelayAdminView> Relays;
  std::vector<devtermKeyView> Keys;
  html::Secret JoinToken;  // only in the answer that issued it
  std::string JoinTokenRelay;
  std::string Flash;
  bool ShowRelayHosts = false;
  std::vector<devtermRelayHostView> RelayHosts;
  std::vector<devtermRelayHostView> RelayHostsFolded;
  std::int64_t FoldedN = 0;
  std::vector<devtermTtydAdoptView> TtydHosts;
  std::optional<devtermRelayHostConfirmView> Confirm;
  std::optional<devtermRelayAdoptConfirmView> AdoptConfirm;
  std::optional<devtermTtydAdoptConfirmView> TtydConfirm;
  std::optional<devtermHostApplyConfirmView> ApplyConfirm;  // for a relay host or a terminal host
  std::string ManagedTermgw;
  bool ManagedTermgwPinned = false;
  bool ManagedTermgwPinMissing = false;
  std::string ManagedTermgwLatest;
};

void servers_devterm(html::Builder& b, const devtermServerCard& c);

}  // namespace webui::templates
