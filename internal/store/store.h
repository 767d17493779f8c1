// The store: every read and write of the coordinator's SQLite database.
//
// sqliteStore is composed of one class per table family (accounts.h,
// devices.h, …), each deriving from Family and reaching the database
// through the shared Core. A family's operations take the request context
// first and run their table functions through core().withConn or
// core().withTx (the one writer connection) or, for plain reads,
// core().withRead (a pool of query-only readers beside the writer; see
// frame.h: on purpose no longer a single open connection). Last-seen
// stamps are written behind (stamps.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/store/frame.h"
#include "internal/store/maintenance.h"
// Table families, one include each:
#include "internal/store/devices.h"
#include "internal/store/shares.h"
#include "internal/store/gateway_services.h"
#include "internal/store/authkeys.h"
#include "internal/store/refresh_tokens.h"
#include "internal/store/dialoverrides.h"
#include "internal/store/episodes.h"
#include "internal/store/linkstatus.h"
#include "internal/store/pairs.h"
#include "internal/store/accounts.h"
#include "internal/store/roles.h"
#include "internal/store/settings.h"
#include "internal/store/diag.h"
#include "internal/store/command_status.h"
#include "internal/store/upgrades.h"
#include "internal/store/device_lifecycle.h"
#include "internal/store/endpoint_history.h"
#include "internal/store/help_messages.h"
#include "internal/store/theme.h"
#include "internal/store/devterm_leases.h"
#include "internal/store/devterm_grants.h"
#include "internal/store/devterm_slots.h"
#include "internal/store/devterm_plans.h"
#include "internal/store/devterm_relays.h"
#include "internal/store/devterm_ticket_keys.h"
#include "internal/store/terminal_bindings.h"
#include "internal/store/termgw_hosts.h"
#include "internal/store/termgw_host_adopt.h"
#include "internal/store/devterm_relay_hosts.h"
#include "internal/store/terminal_prefs.h"
#include "internal/store/terminal_presets.h"

namespace store {

class sqliteStore final : public MaintenanceOps
                          // Table families, one line each:
                          , public DeviceOps
                          , public ShareOps
                          , public GatewayServiceOps
                          , public AuthKeyOps
                          , public RefreshTokenOps
                          , public DialOverrideOps
                          , public DisconnectEpisodeOps
                          , public LinkStatusOps
                          , public PairPolicyOps
                          , public AccountsOps
                          , public RolesOps
                          , public SettingsOps
                          , public DiagOps
                          , public CommandStatusOps
                          , public UpgradeOps
                          , public DeviceLifecycleOps
                          , public EndpointHistoryOps
                          , public HelpMessageOps
                          , public ThemeOps
                          , public DevTermLeaseOps
                          , public DevTermShareGrantOps
                          , public DevTermSlotOps
                          , public DevTermPlanOps
                          , public DevTermRelayOps
                          , public DevTermTicketKeyOps
                          , public DeviceTerminalBindingOps
                          , public TermgwHostOps
                          , public TermgwHostAdoptOps
                          , public DevTermRelayHostOps
                          , public TerminalPreferenceOps
                          , public TerminalPresetOps
{
 public:
  sqliteStore(std::shared_ptr<Handle> h, std::string dsn, bool readOnly);
  ~sqliteStore();

  // The first call closes the database and returns that close's result;
  // later calls do nothing.
  base::Result<void> Close();
  // Live (unrevoked) device rows.
  base::Result<std::int64_t> CountDevices(const base::Context& ctx);
  // Enrollment keys in one status: "active", "expired", "used" or "revoked".
  base::Result<std::int64_t> CountAuthKeys(const base::Context& ctx, std::string_view status);

  // Standby only: opens the replaced file afresh and swaps it in; the old
  // handle stays usable for the grace period, then closes.
  base::Result<void> Reopen(const base::Context& ctx);
  // Turns the connection query-only for the rest of its life.
  base::Result<void> SetReadOnly();
  base::Result<std::string> JournalModeForTest(const base::Context& ctx);
  // Whether writes are being refused now, and who is told when that
  // changes (Core::WritesFailing, Core::SetWriteHealthObserver).
  bool WritesFailing() const { return core_.WritesFailing(); }
  void SetWriteHealthObserver(std::function<void(bool failing)> f) { core_.SetWriteHealthObserver(std::move(f)); }

  bool ReadOnly() const { return core_.readOnly(); }
  // The frame itself, for tests of transactions and the reopen grace.
  Core& coreForTest() { return core_; }

 protected:
  Core& core() override { return core_; }

 private:
  friend base::Result<std::shared_ptr<sqliteStore>> Open(std::string_view dsn, bool readOnly);
  Core core_;
};

// Opens the database. Read-write (the primary): adds the connection
// parameters, checks them, switches to WAL, migrates, ensures the
// maintenance markers, canonicalizes the route columns, ensures the kept
// device counts and installs the writer's listing triggers (listings.h),
// then opens the readers. Read-only (a
// standby): `dsn` is a file path opened as an immutable copy, which must
// already carry schema history.
base::Result<std::shared_ptr<sqliteStore>> Open(std::string_view dsn, bool readOnly);

}  // namespace store
