// The console's read operations: Query, one view per page, card or
// fragment. The records a view returns are declared by its page's header
// (query_frame.h, query_devices.h, query_accounts.h, query_topology.h,
// query_disconnects.h, query_gateway.h, query_shares.h,
// query_operations.h, query_exitnodes.h, query_routes.h,
// query_terminals.h, devterm_server.h, termhost_confirm.h and
// devterm/devterm_page.h); this header only names them, so a page includes
// Query and the records it reads.
//
// A thin sub-service of Services: it reaches the reader, the clock and the
// other dependencies through its back reference. Every view takes the
// request context and the caller's Subject first, reads the store only
// through Deps.Reader (each read a statement of its own, so a view can see
// rows written between two of its reads), builds its value afresh and
// returns it with Age 0 and Gen 0. A read the view cannot do without fails
// it with an "internal" error naming the step; reads that only enrich a
// view are skipped on failure. Views read whole lists once and join them in
// memory: none issues a statement per listed row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_frame.h"

namespace protocol {
struct Account;
struct Device;
}  // namespace protocol
namespace rbac {
struct Subject;
}
namespace sharecaps {
struct ShareGrant;
}
namespace store {
class sqliteStore;
struct CommandStatusRow;
struct CrossAccountShareRow;
struct DisconnectEpisodeKey;
struct DisconnectEpisodeRow;
struct ExemptDefaults;
struct GatewayService;
}  // namespace store
namespace webterm {
struct Cfg;
}

namespace coordsvc {

class Services;
struct CommandStatusRow;           // core/lifecycle.h
struct AccountMgmtSelfView;        // query_accounts.h
struct AccountMgmtUserRow;         // query_accounts.h
struct AuthKeysView;               // query_accounts.h
struct DeviceProofView;            // query_devices.h
struct DeviceRow;                  // query_devices.h
struct DevicesView;                // query_devices.h
struct HelpView;                   // query_devices.h
struct DisconnectFilter;           // query_disconnects.h
struct DisconnectRow;              // query_disconnects.h
struct DisconnectsView;            // query_disconnects.h
struct ExitConvergeProbe;          // query_exitnodes.h
struct ExitLifecycleView;          // query_exitnodes.h
struct ExitNodesView;              // query_exitnodes.h
struct GatewayGroupView;           // query_gateway.h
struct GatewayRosterView;          // query_gateway.h
struct GatewayServiceRowView;      // query_gateway.h
struct OperationsDeviceRow;        // query_operations.h
struct OperationsRowView;          // query_operations.h
struct OperationsView;             // query_operations.h
struct ControlReadback;            // query_readback.h
struct RoutesView;                 // query_routes.h
struct SharesPublishedRow;         // query_shares.h
struct SharesView;                 // query_shares.h
struct ServersView;                // query_terminals.h
struct TerminalsAccountGroupView;  // query_terminals.h
struct TerminalsBoundDevice;       // query_terminals.h
struct DialOverrideRow;            // query_topology.h
struct PairPolicyRow;              // query_topology.h
struct TopologyView;               // query_topology.h
struct DevTermServerView;          // devterm_server.h
struct RelayHostConfirmView;       // devterm_server.h
struct RelayAdoptConfirmView;      // termhost_confirm.h
struct TermgwAdoptConfirmView;     // termhost_confirm.h
struct TermHostApplyConfirmView;   // termhost_confirm.h
struct DeviceTerminalsView;        // devterm/devterm_page.h

class Query {
 public:
  explicit Query(Services& s) : s_(s) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Frame (query_frame.cpp).
  base::Result<FleetView> Fleet(const base::Context& ctx, const rbac::Subject& who, const Scope& scope);
  base::Result<Snapshot<NetworkStatsView>> NetworkStats(const base::Context& ctx, const rbac::Subject& who);
  void InvalidateSnapshots();

  // Devices page (query_devices.cpp).
  base::Result<Snapshot<DevicesView>> Devices(const base::Context& ctx, const rbac::Subject& who,
                                              const Scope& scope);
  base::Result<Snapshot<DeviceProofView>> DeviceProof(const base::Context& ctx, const rbac::Subject& who);
  base::Result<Snapshot<HelpView>> Help(const base::Context& ctx, const rbac::Subject& who);

  // Account page (query_accounts.cpp).
  base::Result<Snapshot<AccountMgmtSelfView>> AccountMgmtSelf(const base::Context& ctx, const rbac::Subject& who,
                                                              std::string_view accountID);
  base::Result<std::vector<protocol::Account>> AccountMgmtAccounts(const base::Context& ctx,
                                                                   const rbac::Subject& who);
  base::Result<AccountMgmtUserRow> AccountMgmtUser(const base::Context& ctx, const rbac::Subject& who,
                                                   const protocol::Account& account);
  base::Result<Snapshot<AuthKeysView>> AccountMgmtAuthKeys(const base::Context& ctx, const rbac::Subject& who,
                                                           std::string_view accountID);

  // Topology page (query_topology.cpp). Topology reads only the scope's
  // Fleet flag; the account comes from requestedAccount.
  base::Result<Snapshot<TopologyView>> Topology(const base::Context& ctx, const rbac::Subject& who,
                                                const Scope& scope, std::string_view requestedAccount);
  base::Result<std::vector<PairPolicyRow>> PairPolicies(const base::Context& ctx, const rbac::Subject& who);
  base::Result<std::vector<DialOverrideRow>> DialOverrides(const base::Context& ctx, const rbac::Subject& who);
  base::Result<std::vector<protocol::Device>> DialOverrideDeviceOpts(const base::Context& ctx,
                                                                     const rbac::Subject& who,
                                                                     std::string_view accountID);

  // Disconnects page (query_disconnects.cpp). accountID is the caller's
  // own account; an empty one gives an empty view outside all-accounts
  // mode.
  base::Result<Snapshot<DisconnectsView>> Disconnects(const base::Context& ctx, const rbac::Subject& who,
                                                      std::string_view accountID, const DisconnectFilter& f);
  // Every match of the view's rules (the filter's limit and offset are not
  // used), handed to each in list order a chunk of at most
  // kDisconnectExportChunk rows at a time; no reader is held while each
  // runs, and an error from it ends the walk with that error. Episodes that
  // arrive, close or go meanwhile do not shift the walk: every episode
  // present from start to end is handed over exactly once.
  static constexpr std::int64_t kDisconnectExportChunk = 256;
  using DisconnectRowsFn = std::function<base::Result<void>(std::span<const DisconnectRow>)>;
  base::Result<void> DisconnectsExport(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                                       const DisconnectFilter& f, const DisconnectRowsFn& each);
  // The owning account of an episode; no check of the caller.
  base::Result<std::string> DisconnectEpisodeOwner(const base::Context& ctx, const rbac::Subject& who,
                                                   store::DisconnectEpisodeKey episode);
  // The episode when it belongs to accountID; no check of the caller.
  base::Result<DisconnectRow> DisconnectEpisode(const base::Context& ctx, const rbac::Subject& who,
                                                store::DisconnectEpisodeKey episode, std::string_view accountID);

  // Gateway page (query_gateway.cpp); no check of the caller's rights.
  base::Result<GatewayRosterView> GatewayRoster(const base::Context& ctx, const rbac::Subject& who);
  // The ids of the services the gateway can route, enabled or not.
  base::Result<std::map<std::string, bool>> GatewayLiveIDs(const base::Context& ctx, const rbac::Subject& who);
  base::Result<GatewayGroupView> GatewayGroup(const base::Context& ctx, const rbac::Subject& who,
                                              const protocol::Account& account, const GatewayRosterView& roster);

  // Shares page (query_shares.cpp): the caller's own account only, no
  // rights check.
  base::Result<Snapshot<SharesView>> Shares(const base::Context& ctx, const rbac::Subject& who);
  base::Result<std::vector<SharesPublishedRow>> SharesPublished(const base::Context& ctx, const rbac::Subject& who);

  // Operations page (query_operations.cpp). The views confirm light
  // commands from readbacks as they render (writes that may fail unseen);
  // OperationsDevice and OperationsRow do not check the caller's rights.
  base::Result<Snapshot<OperationsView>> Operations(const base::Context& ctx, const rbac::Subject& who,
                                                    const Scope& scope);
  base::Result<protocol::Device> OperationsDevice(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view deviceID);
  base::Result<OperationsRowView> OperationsRow(const base::Context& ctx, const rbac::Subject& who,
                                                const protocol::Device& device);

  // Exit-node page (query_exitnodes.cpp). The scope's account ids select
  // one account of the fleet; viewerAccountID is the signed-in account,
  // whose shared exits and default exempt list the page shows.
  base::Result<Snapshot<ExitNodesView>> ExitNodes(const base::Context& ctx, const rbac::Subject& who,
                                                  const Scope& scope, std::string_view viewerAccountID);
  // The smaller reads of the exit-node page (query_exitlife.cpp); none
  // checks the caller's rights. ExitLifecycle first confirms the open exit
  // commands of the mapped devices from their readbacks (writes that may
  // fail unseen), then returns the badges as stored.
  ExitLifecycleView ExitLifecycle(const base::Context& ctx, const rbac::Subject& who,
                                  const std::vector<std::string>& accountIDs,
                                  const std::map<std::string, std::string>& deviceAccount, base::Time now);
  std::map<std::string, CommandStatusRow> CommandStatusRowsForAction(const base::Context& ctx,
                                                                     const rbac::Subject& who,
                                                                     const std::vector<std::string>& accountIDs,
                                                                     std::string_view action);
  // Whether an online supply new enough to answer still has a state
  // request pending.
  bool ExitSupplyConverging(const base::Context& ctx, const rbac::Subject& who,
                            const std::vector<ExitConvergeProbe>& probes);
  base::Result<store::ExemptDefaults> AccountExemptDefaults(const base::Context& ctx, const rbac::Subject& who,
                                                            std::string_view accountID);
  // The device's newest state result (found also with an empty output).
  std::pair<ControlReadback, bool> ExemptExportReadback(const base::Context& ctx, const rbac::Subject& who,
                                                        std::string_view accountID, std::string_view deviceID);
  std::pair<ControlReadback, bool> ControlStateForDevice(const base::Context& ctx, const rbac::Subject& who,
                                                         std::string_view accountID, std::string_view deviceID);
  base::Result<protocol::Device> ExitDevice(const base::Context& ctx, const rbac::Subject& who,
                                            std::string_view deviceID);
  base::Result<std::vector<sharecaps::ShareGrant>> ShareGrantsForGrantee(const base::Context& ctx,
                                                                         const rbac::Subject& who,
                                                                         std::string_view granteeAccountID);
  bool DeviceSuspended(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID);

  // Routes page (query_routes.cpp): no rights check beyond the fleet scope.
  base::Result<Snapshot<RoutesView>> Routes(const base::Context& ctx, const rbac::Subject& who, const Scope& scope);

  // Terminals and servers pages (query_terminals.cpp). None of them
  // consults who: the console's gates decide who sees these pages.
  // Accounts by e-mail.
  base::Result<std::vector<AccountRef>> TerminalsAccounts(const base::Context& ctx, const rbac::Subject& who);
  base::Result<TerminalsAccountGroupView> TerminalsAccountGroup(const base::Context& ctx, const rbac::Subject& who,
                                                                std::string_view accountID);
  base::Result<std::vector<protocol::Device>> TerminalsOwnDevices(const base::Context& ctx, const rbac::Subject& who,
                                                                  std::string_view accountID);
  // The daemon limits, defaults where a setting is unusable.
  base::Result<webterm::Cfg> TerminalsWebtermCfg(const base::Context& ctx, const rbac::Subject& who);
  // The preset text, on or off; "" without a row or on a failed read.
  base::Result<std::string> TerminalsDevicePreset(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view deviceID, std::string_view viewerAccountID);
  // No notes on a failed read.
  base::Result<std::map<std::int64_t, std::string>> TerminalsSlotNotes(const base::Context& ctx,
                                                                       const rbac::Subject& who,
                                                                       std::string_view hostID,
                                                                       std::string_view deviceID,
                                                                       std::string_view viewerAccountID);
  // The account's own devices bound to the host, in the store's order.
  base::Result<std::vector<TerminalsBoundDevice>> TerminalsBoundOwnDevices(const base::Context& ctx,
                                                                           const rbac::Subject& who,
                                                                           std::string_view hostID,
                                                                           std::string_view accountID);
  // Computed afresh on every call; a failing host list is reported inside
  // the view.
  base::Result<Snapshot<ServersView>> Servers(const base::Context& ctx, const rbac::Subject& who);
  // The servers page's device-terminal card (devterm_server.cpp): for the
  // console owner and holders of "server.settings@global" (checked before
  // any read); the relay-host section for the console owner only.
  base::Result<Snapshot<DevTermServerView>> DevTermServer(const base::Context& ctx, const rbac::Subject& who);
  // The console owner's dialog that confirms enabling a relay on a host
  // (relayhost_table.cpp).
  base::Result<RelayHostConfirmView> DevTermRelayHostConfirm(const base::Context& ctx, const rbac::Subject& who,
                                                             std::string_view deviceID);

  // Device-terminal page (devterm_page.cpp, view in devterm_page.h): the
  // viewer's own devices and the devices shared to him, whatever the
  // scope; no rights check of its own.
  base::Result<Snapshot<DeviceTerminalsView>> DeviceTerminals(const base::Context& ctx, const rbac::Subject& who,
                                                              const Scope& scope);

  // Confirm sheets of the owner's clicks on a managed host
  // (termhost_confirm.cpp): what an adoption, re-adoption, apply or
  // re-apply will do, with the generations the click must post back. Each
  // refuses exactly where its click would (the page's generations aside)
  // and is computed afresh; the console owner's only.
  base::Result<RelayAdoptConfirmView> DevTermRelayHostAdoptConfirm(const base::Context& ctx,
                                                                  const rbac::Subject& who,
                                                                  std::string_view deviceID, bool readopt);
  base::Result<TermgwAdoptConfirmView> TermgwHostAdoptConfirm(const base::Context& ctx, const rbac::Subject& who,
                                                              std::string_view deviceID, bool readopt);
  base::Result<TermHostApplyConfirmView> TermgwHostApplyConfirm(const base::Context& ctx, const rbac::Subject& who,
                                                                std::string_view deviceID, bool reapply);
  base::Result<TermHostApplyConfirmView> DevTermRelayHostApplyConfirm(const base::Context& ctx,
                                                                      const rbac::Subject& who,
                                                                      std::string_view deviceID, bool reapply);

 private:
  struct querySnapshots {
    queryCache<NetworkStatsView> networkStats;
  };
  // The set of device ids the caller may govern, or all of them.
  struct governable {
    bool all = false;
    std::set<std::string, std::less<>> ids;
    bool has(std::string_view id) const { return all || ids.count(id) > 0; }
  };

  // Deps.Reader, or the "internal" "coordsvc: Deps.Reader is not wired"
  // error.
  base::Result<store::sqliteStore*> reader() const;
  base::Time now() const;
  // Deps.OnlineThreshold, zero without it.
  base::Duration onlineThreshold() const;
  bool isOwnerEmail(std::string_view email) const;
  bool online(const protocol::Device& d, base::Time now) const;

  void fillServerLink(const base::Context& ctx, store::sqliteStore& r, bool fleet, std::string_view accountID,
                      const std::vector<protocol::Device>& devices, std::vector<DeviceRow>& rows) const;
  void appendSharedIn(const base::Context& ctx, store::sqliteStore& r, const rbac::Subject& who,
                      const FleetView& fleet, std::vector<DeviceRow>& rows) const;
  static void fillSharedOutTo(const base::Context& ctx, store::sqliteStore& r,
                              const std::map<std::string, std::string>& emails, std::vector<DeviceRow>& rows);
  static void fillCrossCheck(const base::Context& ctx, store::sqliteStore& r, base::Time now,
                             std::vector<DeviceRow>& rows);
  static base::Result<std::int64_t> countLegacyRows(const base::Context& ctx, store::sqliteStore& r);

  base::Result<governable> governableDeviceIDs(const base::Context& ctx, store::sqliteStore& r,
                                               const rbac::Subject& who) const;

  base::Result<std::vector<protocol::Device>> disconnectDevices(const base::Context& ctx, store::sqliteStore& r,
                                                                bool all, std::string_view accountID) const;
  base::Result<std::vector<store::DisconnectEpisodeRow>> listDisconnectEpisodes(
      const base::Context& ctx, store::sqliteStore& r, bool all, std::string_view accountID, std::int64_t limit,
      std::string_view deviceID, base::Time since, std::int64_t offset) const;
  bool showAll(const rbac::Subject& who, const DisconnectFilter& f) const;

  static base::Result<GatewayServiceRowView> gatewayServiceRow(const base::Context& ctx, store::sqliteStore& r,
                                                               const std::vector<protocol::Account>& accounts,
                                                               const std::map<std::string, protocol::Device>& devices,
                                                               const store::GatewayService& svc);
  static base::Result<std::vector<protocol::Device>> gatewaySharedDevicesGrantingPublish(
      const base::Context& ctx, store::sqliteStore& r, const std::vector<store::CrossAccountShareRow>& shares,
      std::string_view granteeID);

  struct opsUpgradeReads;
  // The relay-host table's reads (relayhost_table.cpp).
  struct relayHostTable;
  opsUpgradeReads newOpsUpgradeReads(const std::vector<store::CommandStatusRow>& rows) const;
  void operationsUpgrade(const base::Context& ctx, store::sqliteStore& r, opsUpgradeReads& reads, bool hasCommand,
                         std::int64_t ahead, const protocol::Device& d, const store::CommandStatusRow& command,
                         base::Time now, OperationsDeviceRow& row) const;

  Services& s_;
  querySnapshots snaps_;
};

}  // namespace coordsvc
