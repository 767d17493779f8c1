// The read models of the exit-node page (Query's ExitNodes and its smaller
// reads; query_exitnodes.cpp, query_exitlife.cpp): one row per device with
// its supply, consume and exempt readbacks, the exit nodes shared in, the
// badges of the exit commands and the rows the convergence probe takes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/protocol/devices.h"

namespace coordsvc {

struct ExitNodesDeviceRow {
  protocol::Device Device;
  bool Online = false;
  bool Sink = false;    // offline or Windows: cannot carry others' traffic
  std::string Health;   // "infra", "windows", "offline" or ""
  bool SeedSupported = false;
  bool V6Ready = false;  // has, or can be given, an overlay IPv6 address
  std::int64_t ConsumerCount = 0;  // link rows of the fleet naming it as peer
  std::string Geo;                 // region of its current public address
  std::string LinkMode;            // of one link row it reported
  bool LinkStale = false;
  ControlReadback Supply;  // its newest state readback
  bool HasSupply = false;
  bool SupplyFresh = false;
  ControlReadback Consume;  // what tells which exit it uses
  bool HasConsume = false;
  ControlReadback Exempt;  // what tells its exempt list
  bool HasExempt = false;
  bool ExemptStale = false;
};

// An exit node another account shares into an account.
struct ExitSharedRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  bool Online = false;
  std::string Version;
  bool V6Ready = false;
  std::string SharedFromEmail;  // "" when unreadable
};

struct ExitDeviceRef {
  std::string Hostname;
  std::string Note;
};

struct ExitNodesView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  std::vector<ExitNodesDeviceRow> Devices;
  // Every device of the scope, also those of accounts not selected.
  std::map<std::string, ExitDeviceRef> DeviceNames;
  std::vector<ExitSharedRow> SharedExits;  // shared with the viewer's account
  // Per account owning a listed device.
  std::map<std::string, std::vector<ExitSharedRow>> SharedByAccount;
  std::vector<std::string> DefaultExempt;  // the viewer account's
  std::int64_t DefaultVersion = 0;
};

// The badge of one command.
struct CommandStatus {
  std::string Lifecycle;
  std::string Reason;
  base::Time UpdatedAt;
};

// The exit commands' badges by device; both maps are absent only when the
// store cannot be reached.
struct ExitLifecycleView {
  // The newest "set_exempt_ips" or "reapply_exit_node" command.
  std::optional<std::map<std::string, CommandStatus>> Exempt;
  // The newest "set_exit_node" command.
  std::optional<std::map<std::string, CommandStatus>> Consume;
};

// An exit supply row as the page sees it.
struct ExitConvergeProbe {
  std::string DeviceID;
  bool Online = false;
  std::string Version;
};

}  // namespace coordsvc
