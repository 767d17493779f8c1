// Running an operation's follow-up effects: the effect table, topology
// bumps, share sweeps and the device-terminal effects after a write.
#include "internal/coordsvc/core/effects.h"

#include <array>
#include <set>
#include <string_view>

#include "internal/base/log.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/topology/notifier.h"

namespace coordsvc {

namespace {

// One row per operation: the letters of the set flags in the order
// Owner, Hub, Grantees, GatewayDirty, Sweep, DevTermPlan, DevTermFleet,
// DevTermRelays, DevTermHostRelay; '-' for an unset flag.
constexpr std::array<std::string_view, OpLast + 1> kRows = {
    "OHGDSP--X",  //  0 revoke a device
    "OHGDSP--X",  //  1 kick a device
    "OHGDSP--X",  //  2 hard delete
    "OHGDSP--X",  //  3 detach
    "OHG--P--X",  //  4 suspend and unsuspend
    "OHGDS--R-",  //  5 change a virtual IP
    "OHGDS---X",  //  6 reclaim a virtual IP
    "OH-D-P---",  //  7 restore a removed device
    "---------",  //  8 (reserved)
    "OH-------",  //  9 exit-node candidate
    "OH-------",  // 10 key expiry
    "---------",  // 11 (reserved)
    "OH-------",  // 12 management-server flag
    "O-GD-P---",  // 13 create a share
    "O-GD-P---",  // 14 accept a share
    "O-GD-P---",  // 15 decline a share
    "O-GDSP---",  // 16 revoke a share
    "O-GDSP---",  // 17 leave a share
    "---------",  // 18 (reserved)
    "O-GDS----",  // 19 share capabilities
    "---D-----",  // 20 remove a published gateway service
    "---------",  // 21 (reserved)
    "OH-D-P--X",  // 22 revoke an auth key
    "---------",  // 23 (reserved)
    "---------",  // 24 (reserved)
    "O--------",  // 25 queue a control command
    "O--------",  // 26 queue a diagnostics request
    "OH---P---",  // 27 register a new device
    "OH-D-P-R-",  // 28 re-attach or re-use a device
    "O--------",  // 29 advertised routes
    "O--------",  // 30 approved routes
    "O--------",  // 31 route advertisement switch
    "O--------",  // 32 split DNS rules
    "O--------",  // 33 public endpoint
    "O--------",  // 34 set a relay dial override
    "O--------",  // 35 delete a relay dial override
    "O-G------",  // 36 set a pair policy
    "O-G------",  // 37 delete a pair policy
    "---------",  // 38 create an account
    "-----P--X",  // 39 delete an account
    "---------",  // 40 reset a password
    "-----P---",  // 41 set a role
    "-----P---",  // 42 set capabilities
    "-----P---",  // 43 reset capabilities
    "-----P---",  // 44 set the member capability pool
    "---D-----",  // 45 create a gateway service
    "---D-----",  // 46 toggle a gateway service
    "---D-----",  // 47 edit a gateway service
    "---D-----",  // 48 delete a gateway service
    "---D-----",  // 49 gateway service members
    "---------",  // 50 terminal host of a device
    "---------",  // 51 terminal entry of a device
    "---------",  // 52 terminal preset
    "---------",  // 53 slot note
    "---------",  // 54 save a terminal gateway host
    "---------",  // 55 delete a terminal gateway host
    "---------",  // 56 terminal theme
    "---------",  // 57 delete a terminal theme
    "---------",  // 58 terminal font
    "---------",  // 59 delete a terminal font
    "-----PF--",  // 60 device-terminal mode
    "------F--",  // 61 device-terminal idle reclaim
    "------F--",  // 62 ticket-key rotation, ordinary steps
    "------F--",  // 63 ticket-key rotation, emergency
    "-----P---",  // 64 owner's own device terminals
    "---------",  // 65 create a relay, confirm a managed relay host
    "-----P---",  // 66 disable a relay
    "-----P---",  // 67 delete a relay
    "-----P---",  // 68 new join token, reset of a managed relay
    "-----P---",  // 69 replace the default relay
    "-----P---",  // 70 relay enrolment
    "---------",  // 71 relay certificate renewal
    "-----P---",  // 72 relay choice of a device
    "-----P---",  // 73 relay lease at open
    "-----P---",  // 74 relay lease expiry
    "-----P---",  // 75 terminal-status ingestion
    "O--------",  // 76 owner user of a device terminal
    "---------",  // 77 (reserved)
    "---------",  // 78 (reserved)
    "-----P---",  // 79 set, clear or restore a device-terminal share grant
    "-----P---",  // 80 share-grant expiry reconciliation
};

constexpr Effects decode(std::string_view r) {
  return Effects{r[0] != '-', r[1] != '-', r[2] != '-', r[3] != '-', r[4] != '-',
                 r[5] != '-', r[6] != '-', r[7] != '-', r[8] != '-'};
}

void appendErr(std::vector<base::Error>& errs, const base::Result<void>& r) {
  if (!r) errs.push_back(r.error());
}

}  // namespace

Effects EffectsOf(Op op) {
  if (op < 0 || op > OpLast) return Effects{};
  return decode(kRows[static_cast<std::size_t>(op)]);
}

void Services::bump(std::string_view owner, const std::vector<std::string>& grantees, const Effects& e) const {
  const auto& topo = deps_.Topology;
  if (!topo) return;
  if (e.Owner && !owner.empty()) topo->Bump(owner);
  if (e.Hub) topo->Bump(topology::MgmtHubWakeKey);
  if (e.Grantees) {
    std::set<std::string_view> woken;
    for (const auto& g : grantees) {
      if (g.empty() || g == owner) continue;
      if (!woken.insert(g).second) continue;
      topo->Bump(g);
    }
  }
}

void Services::bumpDevTermRelays(const std::vector<std::string>& relayIDs) const { devTerm_->bumpRelays(relayIDs); }

std::vector<base::Error> Services::sweep(const base::Context& ctx, const std::vector<std::string>& grantees,
                                         std::string_view owner, std::string_view deviceVIP,
                                         std::string_view deviceID) {
  return sweeps_->sweep(ctx, grantees, owner, deviceVIP, deviceID);
}

std::vector<base::Error> Services::sweepShare(const base::Context& ctx, const store::CrossAccountShareRow& share) {
  return sweeps_->sweepShare(ctx, share);
}

std::vector<base::Error> Services::sweepAccount(const base::Context& ctx, std::string_view accountID) {
  return sweeps_->sweepAccount(ctx, accountID);
}

void Services::dirty(const Effects& e) const {
  if (e.GatewayDirty && deps_.Gateway) deps_.Gateway->MarkDirty();
}

std::vector<base::Error> Services::devTermEffects(const base::Context& ctx, const Effects& e,
                                                  const DevTermTargets& t) {
  std::vector<base::Error> errs;
  DevTermHooks& h = *hooks_;
  if (e.DevTermHostRelay) {
    AuditFunc audit = [](std::string_view actor, std::string_view action, std::string_view target,
                         const std::optional<base::Error>& outcome) {
      AuditAdminAction(actor, action, target, outcome);
    };
    for (const auto& relay : t.HostedRelayIDs) {
      auto failed = h.stopHostRelayAudited(ctx, relay, audit);
      errs.insert(errs.end(), failed.begin(), failed.end());
    }
  }
  if (e.DevTermPlan) {
    if (t.AllPlans) {
      appendErr(errs, h.recomputeAll(ctx));
    } else {
      if (!t.AccountIDs.empty()) appendErr(errs, h.recomputeForAccounts(ctx, t.AccountIDs));
      if (!t.DeviceIDs.empty()) appendErr(errs, h.recomputePlanFor(ctx, t.EndReason, t.DeviceIDs));
    }
  }
  if (e.DevTermFleet) appendErr(errs, h.bumpFleet(ctx));
  if (e.DevTermRelays) {
    for (const auto& dev : t.DeviceIDs) h.bumpRelays(h.planRelays(ctx, dev));
  }
  return errs;
}

base::Result<void> Services::devTermEffectsAfterWrite(const base::Context& ctx, std::string_view op,
                                                      const base::Result<void>& write, const Effects& e,
                                                      const DevTermTargets& t) {
  if (!write) {
    const Error* se = AsError(write.error());
    // A refusal decided before anything was written.
    if (se && se->Code != "internal") return write;
    Effects plansOnly;
    plansOnly.DevTermPlan = e.DevTermPlan;
    auto errs = devTermEffects(ctx, plansOnly, t);
    if (!errs.empty()) {
      base::Logf("coordsvc: {}: devterm recompute after a failed write: {}", op, base::Join(errs).Text());
    }
    return write;
  }
  if (auto se = sideEffects(op, devTermEffects(ctx, e, t))) return base::Fail(*se);
  return {};
}

void Services::logDevTermEffects(const base::Context& ctx, std::string_view op, const Effects& e,
                                 const DevTermTargets& t) {
  auto errs = devTermEffects(ctx, e, t);
  if (!errs.empty()) base::Logf("coordsvc: {}: devterm effects: {}", op, base::Join(errs).Text());
}

}  // namespace coordsvc
