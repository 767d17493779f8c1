// "servers_devterm": the device-terminal card of the servers page, loaded
// on its own and swapped whole by every one of its writes. It carries its
// own CSRF token and read-only flag; it is rendered without the frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  std::string ManagedTermgw;
  bool ManagedTermgwPinned = false;
  bool ManagedTermgwPinMissing = false;
  std::string ManagedTermgwLatest;
};

void servers_devterm(html::Builder& b, const devtermServerCard& c);

}  // namespace webui::templates
