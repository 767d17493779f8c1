// The read models of the console: one view per page, card or fragment.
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
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/accounts.h"
#include "internal/coordsvc/core/lifecycle.h"
#include "internal/coordsvc/core/pause.h"
#include "internal/coordsvc/query/query_gateway.h"
#include "internal/coordsvc/query/query_shares.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/coordsvc/fleet/upgrade_outcome.h"
#include "internal/protocol/accounts.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/dialoverrides.h"
#include "internal/store/episodes.h"
#include "internal/store/gateway_services.h"
#include "internal/store/linkstatus.h"
#include "internal/store/pairs.h"
#include "internal/store/shares.h"
#include "internal/store/theme.h"
#include "internal/webterm/env.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

class Services;
struct DeviceTerminalsView;  // devterm_page.h
struct RelayAdoptConfirmView;     // termhost_confirm.h
struct TermgwAdoptConfirmView;    // termhost_confirm.h
struct TermHostApplyConfirmView;  // termhost_confirm.h

// ---------------------------------------------------------------------------
// Frame

// A view value with its age (0 for a value computed for this call) and
// generation (always 0: nothing sets it).
template <typename V>
struct Snapshot {
  V Value{};
  base::Duration Age{0};
  std::uint64_t Gen = 0;
};

// The Snapshot of a value computed for this call.
template <typename V>
Snapshot<V> freshSnapshot(V v) {
  return Snapshot<V>{std::move(v), base::Duration{0}, 0};
}

// One cached view value. With a positive TTL, concurrent callers wait for
// one computation (the lock is held while it runs); with a TTL of zero or
// less every call computes afresh without the lock.
template <typename V>
class queryCache {
 public:
  Snapshot<V> get(base::Time now, base::Duration ttl, const std::function<V()>& compute) {
    if (ttl <= base::Duration::zero()) return freshSnapshot(compute());
    std::lock_guard l(mu_);
    if (fresh_ && now.Sub(at_) < ttl) {
      auto age = now.Sub(at_);
      return Snapshot<V>{val_, age < base::Duration::zero() ? base::Duration::zero() : age, 0};
    }
    val_ = compute();
    at_ = now;
    fresh_ = true;
    return freshSnapshot(val_);
  }
  void invalidate() {
    std::lock_guard l(mu_);
    val_ = V{};
    fresh_ = false;
  }

 private:
  std::mutex mu_;
  V val_{};
  base::Time at_;
  bool fresh_ = false;
};

// A console page's request for a fleet-wide view: every account's devices,
// narrowed to the first qualifying account of AccountIDs.
struct Scope {
  bool Fleet = false;
  std::vector<std::string> AccountIDs;
};

// An account-picker entry.
struct AccountRef {
  std::string ID;
  std::string Email;
  friend bool operator==(const AccountRef&, const AccountRef&) = default;
};

// What the fleet scope yields. Accounts, AccountEmail and SelectedAccount
// are filled in fleet mode only; AccountEmail is absent outside it.
struct FleetView {
  std::vector<protocol::Device> Devices;
  std::vector<AccountRef> Accounts;  // by e-mail
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
};

// The network counters of the servers page.
struct NetworkStatsView {
  std::int64_t Accounts = 0;
  std::int64_t Devices = 0;  // not revoked
  std::int64_t Online = 0;
  std::int64_t VIPUsed = 0;
  std::int64_t Reclaimable = 0;
  friend bool operator==(const NetworkStatsView&, const NetworkStatsView&) = default;
};

// Sorts picker entries by e-mail (ascending bytes; equal e-mails in no
// fixed order).
void sortByEmail(std::vector<AccountRef>& refs);
// The accounts as picker entries, by e-mail.
std::vector<AccountRef> accountRefsOf(const std::vector<protocol::Account>& accounts);

// The first id that is not empty and is a key of emails; "" when none.
std::string firstKnown(const std::vector<std::string>& ids, const std::map<std::string, std::string>& emails);

// Every link-status row; none when the store fails.
std::vector<store::LinkStatusRow> listAllLinkStatusRows(const base::Context& ctx, store::sqliteStore& r);

// ---------------------------------------------------------------------------
// Devices, device proof, help

struct DeviceRow {
  protocol::Device Device;
  bool Suspended = false;  // fleet mode only
  bool Shared = false;     // shared in from another account
  std::string SharedFromEmail;
  bool SharedNoRoutes = false;
  bool SharedNoExitNode = false;
  std::vector<std::string> SharedOutTo;  // fleet mode: grantee e-mails, sorted
  bool IsManagementServer = false;
  // The device's reported link to the coordinator's own device.
  bool HasServerLink = false;
  std::uint64_t LinkRxRateBps = 0;
  std::uint64_t LinkTxRateBps = 0;
  std::int64_t LinkDirectRTTms = 0;
  std::string LinkMode;
  // Public-endpoint cross-check: "ok", "mismatch", "stale" or "".
  std::string CrossCheck;
  std::string CrossCheckIP;
};

struct DevicesView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  base::Time Now;  // UTC
  std::vector<DeviceRow> Devices;
  std::vector<protocol::Device> ViewerDevices;
};

struct DeviceProofView {
  bool Require = false;
  std::optional<base::Error> RequireErr;
  std::int64_t LegacyRows = 0;
  std::optional<base::Error> LegacyRowsErr;
};

struct HelpView {
  std::vector<HelpMessage> Messages;  // newest first
};

// ---------------------------------------------------------------------------
// Account management

struct AccountMgmtSelfView {
  base::Time CreatedAt;
  std::int64_t DeviceCount = 0;
};

struct AccountMgmtUserRow {
  std::int64_t DeviceCount = 0;
  std::map<std::string, bool> GrantedCaps;
  std::string Role;  // "owner", "admin" or "member"
  bool IsOwnerRow = false;
};

struct AuthKeysView {
  std::vector<protocol::AuthKey> Keys;  // newest first
  std::vector<AccountRef> Accounts;     // ViewAll only, by e-mail
  std::map<std::string, std::string> AccountEmail;
  bool ViewAll = false;
};

// ---------------------------------------------------------------------------
// Topology, pair policies, dial overrides

// One link as a device reported it (the store row without the relay
// congestion facts).
struct LinkStatusRow {
  std::string ReporterDeviceID;
  std::string PeerDeviceID;
  std::string Mode;
  std::optional<base::Time> LastHandshake;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
  std::string Endpoint;
  base::Time ReportedAt;
  std::int64_t DirectRTTms = 0;
  std::uint64_t RxRateBps = 0;
  std::uint64_t TxRateBps = 0;
  std::string RelayRegion;
  std::int64_t RelayRTTms = 0;
  std::int64_t LossPct = 0;
  std::int64_t RelayLossPct = 0;
  std::int64_t DirectJitterMs = 0;
  std::int64_t RelayJitterMs = 0;
  std::string LinkState;
  bool Settled = false;
  std::uint64_t RaddrMatchTotal = 0;
  std::uint64_t RaddrMismatchTotal = 0;
};
LinkStatusRow LinkStatusRowOf(const store::LinkStatusRow& r);

using PairLinkPolicy = store::PairLinkPolicy;
using DerpDialOverride = store::DerpDialOverride;

struct TopologyView {
  bool Fleet = false;
  std::string Account;
  std::vector<AccountRef> Accounts;  // fleet only, by e-mail
  std::vector<protocol::Device> Devices;
  std::vector<LinkStatusRow> Links;
  std::map<std::string, bool> SharedDevIDs;
  std::map<std::string, std::string> SharedFromEmail;
  // Every policy of the system; only those between shown devices concern
  // the page.
  std::vector<PairLinkPolicy> PairPolicies;
};

struct PairPolicyRow {
  PairLinkPolicy Policy;
  std::string HostnameA;
  std::string NoteA;
  std::string HostnameB;
  std::string NoteB;
};

struct DialOverrideRow {
  DerpDialOverride Override;
  bool DeviceResolved = false;
  std::string Hostname;
  std::string Note;
  std::map<std::string, std::string> DialActual;
};

// ---------------------------------------------------------------------------
// Disconnects

struct DisconnectFilter {
  bool AllAccounts = false;
  std::string DeviceID;  // reporter or peer; empty for all devices
  base::Time Since;      // zero: no bound
  std::int64_t Limit = 0;   // 0 or less: no limit
  std::int64_t Offset = 0;  // only with a limit
};

// One episode as stored, without its report time.
struct DisconnectEpisode {
  std::string ID;
  std::string AccountID;
  std::string ReporterDeviceID;
  std::optional<std::string> PeerDeviceID;
  std::string Subject;
  base::Time StartedAt;
  std::optional<base::Time> EndedAt;  // absent while open
  std::int64_t DurationSec = 0;
  bool Recovered = false;
  std::string Trigger;
  std::string RecoveryNote;
  std::string SamplesJSON;
};
DisconnectEpisode toDisconnectEpisode(const store::DisconnectEpisodeRow& r);

struct DisconnectRow {
  DisconnectEpisode Episode;
  std::string ReporterHostname;
  std::string ReporterNote;
  bool ReporterResolved = false;
  std::string PeerHostname;
  std::string PeerNote;
  bool PeerResolved = false;
};

struct DisconnectDeviceRef {
  std::string ID;
  std::string Hostname;
  std::string Note;
};

struct DisconnectsView {
  std::vector<DisconnectRow> Rows;
  std::vector<DisconnectDeviceRef> Devices;
  std::string SelectedDevice;
  std::int64_t Total = 0;
  std::map<std::string, std::string> AccountEmail;  // all-accounts mode
  bool ShowAll = false;
};

// Host names and notes of a device list, by id.
class disconnectDeviceIndex {
 public:
  explicit disconnectDeviceIndex(const std::vector<protocol::Device>& devices);
  // The id when known, else "" (the filter is dropped, not refused).
  std::string effectiveDeviceID(std::string_view id) const;
  DisconnectRow row(const store::DisconnectEpisodeRow& ep) const;

 private:
  std::map<std::string, std::string, std::less<>> host_;
  std::map<std::string, std::string, std::less<>> note_;
};

// ---------------------------------------------------------------------------
// Operations page and its upgrade column (query_operations.cpp)

// The device's newest answer to "get_state".
struct ControlReadback {
  std::string Output;
  base::Time CompletedAt;
};

struct OperationsCommand {
  std::string Lifecycle;
  std::string Reason;
};

struct OperationsUpgrade {
  std::string RequestID;
  base::Time CreatedAt;
  bool InWindow = false;
  UpgradeOutcome Outcome;
  UpgradeOutcomeDetail Detail;
};

struct OperationsDeviceRow {
  protocol::Device Device;
  ControlReadback Readback;
  bool HasReadback = false;
  OperationsCommand Command;
  bool HasCommand = false;
  std::int64_t AheadCount = 0;  // place in the account's upgrade queue
  OperationsUpgrade Upgrade;
  bool HasUpgrade = false;
  // The upgrade column shows the command's own request (or there is no
  // command): the page shows it in place of the command status.
  bool UpgradeIsCommand = false;
};

struct OperationsView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  base::Time Now;  // UTC; every time test of the view uses it
  std::vector<OperationsDeviceRow> Devices;
  PauseState Pause;
  std::string UpgradeState;  // "idle", "paused" or "running"
  std::int64_t UpgradeQueued = 0;
  std::int64_t UpgradeInFlight = 0;
  UpgradeBatchSummary UpgradeBatch;
  bool HasUpgradeBatch = false;
};

struct OperationsRowView {
  base::Time Now;
  OperationsDeviceRow Row;
};

// Queue positions over pending upgrade rows oldest first: per account, a
// "queued" row's device gets the number of queued or running rows before
// it, a "running" row's device 0; other lifecycles do not count.
std::map<std::string, std::int64_t> UpgradeAheadCounts(const std::vector<CommandStatusRow>& rows);
// Open ("queued", "running", "dispatched") or updated less than 24 h ago.
bool UpgradeRowInShowWindow(const CommandStatusRow& row, base::Time now);

// ---------------------------------------------------------------------------
// Exit-node page (query_exitnodes.cpp)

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

// ---------------------------------------------------------------------------
// Routes page (query_routes.cpp)

struct RouteApproval {
  std::string CIDR;
  bool Declared = false;  // the device advertises it
  bool Approved = false;
};

// What a device advertises. The states of what its agent reports (here
// forward NAT, beside route acceptance and split DNS) are "known",
// "unknown" (no usable readback, or the flag absent or null) or
// "needsUpgrade" (the agent is too old to report it).
struct RouteAdvertiseRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string AccountID;
  std::vector<std::string> CIDRs;  // as stored
  std::vector<RouteApproval> Routes;
  std::int64_t PendingCount = 0;   // declared, not approved
  bool AdvertiseOn = false;
  bool Online = false;
  bool ForwardOn = false;  // forward NAT, when ForwardState is "known"
  std::string ForwardState;
  std::vector<std::string> ForwardActive;
  std::vector<std::string> ForwardSkipped;
  bool NeedsUpgrade = false;
};

// What a device accepts.
struct RouteAcceptRow {
  std::string ID;
  std::string Hostname;
  std::string Note;
  std::string VIP;
  std::string AccountID;
  bool Online = false;
  bool AcceptOn = false;  // when State is "known"
  std::vector<std::string> Installed;
  std::vector<std::string> AcceptPeers;
  std::vector<std::string> ExcludedRoutes;
  std::string State;
  bool SplitDNSOn = false;  // when SplitDNSState is "known"
  std::string SplitDNSState;
  std::vector<std::string> SplitDNSActive;
  std::vector<std::string> SplitDNSUnreachable;
  std::vector<protocol::SplitDNSRule> SplitRules;  // as configured
  bool SplitNeedsUpgrade = false;
};

// "pending_approval", "duplicate_advertise", "advertise_without_acceptor"
// (one per route) or "accept_without_advertiser" (one per account, no CIDR).
struct RouteConflict {
  std::string Type;
  std::string CIDR;
  std::vector<std::string> DeviceIDs;  // ascending
  friend bool operator==(const RouteConflict&, const RouteConflict&) = default;
};

struct RoutesView {
  std::vector<AccountRef> Accounts;
  std::optional<std::map<std::string, std::string>> AccountEmail;
  std::string SelectedAccount;
  bool Fleet = false;
  std::vector<RouteAdvertiseRow> Advertise;  // one per device, listing order
  std::vector<RouteAcceptRow> Accept;        // one per device, listing order
  // Per account in the order of its first device.
  std::vector<RouteConflict> Conflicts;
};

// ---------------------------------------------------------------------------

struct DevTermServerView;     // devterm_server.h
struct RelayHostConfirmView;  // devterm_server.h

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
                                                   std::string_view episodeID);
  // The episode when it belongs to accountID; no check of the caller.
  base::Result<DisconnectRow> DisconnectEpisode(const base::Context& ctx, const rbac::Subject& who,
                                                std::string_view episodeID, std::string_view accountID);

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
