// Keeping the stored device-terminal plans in step: recomputing them,
// writing a plan only when its hash changed, deleting the plans of gone
// or detached devices, waking exactly the long polls that must see a
// change, and ending (devterm_ends.cpp) the sessions of viewers a new plan
// narrowed.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "internal/base/log.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/coordsvc/devterm/devterm_planreads.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"
#include "internal/topology/notifier.h"

namespace coordsvc {

namespace {

base::Result<void> joined(std::vector<base::Error> errs) {
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

base::Error failure(std::string text) { return base::Error(std::move(text)); }

// Where an old guest entry went in the new plan.
const DevTermPlanViewer* sameGuest(const devTermPlan& plan, const DevTermPlanViewer& old) {
  for (const auto& v : plan.Viewers) {
    if (v.Viewer == old.Viewer && v.Role == DevTermRoleGrantee && v.Share == old.Share) return &v;
  }
  return nullptr;
}

// The audit word of a guest the new plan no longer holds.
std::string goneGuestWord(const devTermPlan& plan, std::string_view deny, std::string_view why) {
  if (!plan.Enabled || deny == "disabled") return "mode";
  if (deny == "grant_expired") return "expire";
  if (deny == "grantee_no_capability" || deny == "no_capability" || deny == "owner_ineligible") return "capability";
  if (deny == "grant_on_hold") return "detach";
  if (!why.empty()) return std::string(why);
  return "revoke";
}

}  // namespace

std::vector<base::Error> DevTerm::endNarrowed(const base::Context& ctx, std::string_view deviceID,
                                              const std::vector<DevTermPlanViewer>& oldViewers,
                                              const std::map<std::string, DevTermDeny>& reasons,
                                              const devTermPlan& plan, std::string_view why, base::Time now) {
  std::vector<base::Error> errs;
  auto keep = [&](base::Result<void> r) {
    if (!r) errs.push_back(r.error());
  };
  for (const auto& v : oldViewers) {
    if (v.Role == DevTermRoleGrantee) {
      if (v.Viewer.empty() || v.Share.empty()) continue;
      if (const auto* kept = sameGuest(plan, v)) {
        if (kept->User != v.User || kept->Since != v.Since) {
          keep(endSharedBySystem(ctx, deviceID, v.Viewer, v.Share, "user_changed", kept->Since));
        }
        continue;
      }
      auto it = reasons.find(v.Viewer);
      const std::string word = goneGuestWord(plan, it == reasons.end() ? "" : it->second, why);
      keep(endSharedBySystem(ctx, deviceID, v.Viewer, v.Share, word, now.Unix()));
      continue;
    }
    const bool stays = std::any_of(plan.Viewers.begin(), plan.Viewers.end(), [&](const DevTermPlanViewer& n) {
      return n.Viewer == v.Viewer && n.Role != DevTermRoleGrantee;
    });
    if (stays) continue;
    keep(endBySystem(ctx, deviceID, plan.Enabled ? "revoke" : "disabled",
                     protocol::EndDeviceTerminalParams{.Viewer = v.Viewer, .Slot = 0, .Reason = "revoked"}));
  }
  return errs;
}

namespace {

// Whether any viewer of the row is one of the accounts (false when its
// viewers do not decode).
bool planViewsAny(const std::set<std::string, std::less<>>& accounts, const store::DevTermPeerPlan& row) {
  auto viewers = DecodeDevTermPlanViewers(row.Viewers);
  if (!viewers) return false;
  return std::any_of(viewers->begin(), viewers->end(),
                     [&](const DevTermPlanViewer& v) { return accounts.contains(v.Viewer); });
}

std::vector<std::string> allRelayIDs(Services& s, const base::Context& ctx) {
  std::vector<std::string> out;
  if (auto relays = s.store().ListDevTermRelays(ctx); relays) {
    for (auto& r : *relays) out.push_back(std::move(r.RelayID));
  }
  return out;
}

// Wakes each distinct non-empty account once, the management hub (also
// without accounts), then every relay list in order.
void bumpPlan(Services& s, DevTerm& dt, const std::vector<std::string>& accountIDs,
              const std::vector<std::vector<std::string>>& relayLists) {
  auto topo = s.deps().Topology;
  if (!topo) return;
  std::set<std::string_view> done;
  for (const auto& a : accountIDs) {
    if (!a.empty() && done.insert(a).second) topo->Bump(a);
  }
  topo->Bump(topology::MgmtHubWakeKey);
  for (const auto& list : relayLists) dt.bumpRelays(list);
}

}  // namespace

void DevTerm::bumpRelays(const std::vector<std::string>& relayIDs) {
  auto topo = s_.deps().Topology;
  if (!topo) return;
  for (const auto& id : relayIDs) topo->Bump(topology::DevtermRelayKey(id));
}

base::Result<void> DevTerm::bumpFleet(const base::Context& ctx) {
  auto topo = s_.deps().Topology;
  if (!topo) return {};
  auto accounts = s_.store().ListAccounts(ctx);
  if (!accounts) return base::Fail(base::Wrap(accounts.error(), "devterm fleet bump: list accounts"));
  for (const auto& a : *accounts) topo->Bump(a.ID);
  topo->Bump(topology::MgmtHubWakeKey);
  auto relays = s_.store().ListDevTermRelays(ctx);
  if (!relays) return base::Fail(base::Wrap(relays.error(), "devterm fleet bump: list relays"));
  for (const auto& r : *relays) topo->Bump(topology::DevtermRelayKey(r.RelayID));
  return {};
}

std::vector<std::string> DevTerm::planRelays(const base::Context& ctx, std::string_view deviceID) {
  auto row = s_.store().GetDevTermPeerPlan(ctx, deviceID);
  if (!row) return {};
  auto relays = DecodeDevTermPlanRelays(row->RelayIDs);
  return relays ? std::move(*relays) : std::vector<std::string>{};
}

std::mutex& DevTerm::planMu(std::string_view deviceID) {
  return planMus_[std::hash<std::string_view>{}(deviceID) % kPlanStripes];
}

base::Result<void> DevTerm::recomputePlanFor(const base::Context& ctx, std::string_view why,
                                             const std::vector<std::string>& deviceIDs) {
  if (!s_.writable() || deviceIDs.empty()) return {};
  auto& st = s_.store();
  StoreSettings settings(s_.deps().Store);

  // A full pass (recomputeAll) already holds every stripe and has read the
  // devices and their rows (devterm_planreads.h).
  devTermFullPass* pass = devTermFullPassOf(this);
  std::optional<base::Time> passNow;

  std::vector<base::Error> errs;
  // A plan to write, and what its wakes and ends need once it is written.
  struct changedPlan {
    store::DevTermPeerPlan Row;
    computedPlan Computed;
    std::string OldOacct;
    std::vector<std::string> OldRelays;
    std::optional<std::vector<DevTermPlanViewer>> OldViewers;  // of a readable old row
    base::Time Now;
  };
  auto afterWrite = [&](const changedPlan& change, const std::optional<base::Error>& failed) {
    if (failed) {
      errs.push_back(*failed);
      return;
    }
    const devTermPlan& plan = change.Computed.Plan;
    bumpPlan(s_, *this, {plan.Oacct, change.OldOacct}, {change.OldRelays, plan.RelayIDs});
    if (!change.OldViewers) return;
    for (auto& e : endNarrowed(ctx, change.Row.DeviceID, *change.OldViewers, change.Computed.Reasons, plan, why,
                               change.Now)) {
      errs.push_back(std::move(e));
    }
  };
  // A full pass writes its plans in batches, each in one transaction (a
  // commit per plan was most of a first start over 100,000 devices); the
  // batches stay small enough not to hold the writer long.
  constexpr std::size_t kPlanWriteBatch = 1000;
  std::vector<changedPlan> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<store::DevTermPeerPlan> rows;
    rows.reserve(batch.size());
    for (const auto& c : batch) rows.push_back(c.Row);
    const auto failed = st.UpsertDevTermPeerPlans(ctx, rows);
    for (std::size_t i = 0; i < batch.size(); ++i) afterWrite(batch[i], failed[i]);
    batch.clear();
  };
  std::set<std::string_view> handled;
  for (const auto& id : deviceIDs) {
    if (id.empty() || !handled.insert(id).second) continue;
    std::unique_lock<std::mutex> lock;
    if (!pass) lock = std::unique_lock(planMu(id));
    // The mode and the clock are read under the device's lock (a full pass
    // reads them once, under all of them): a recompute of the device that
    // read an older mode has written its plan before the mode change's own
    // recompute of the device reads the new one.
    std::optional<DevTermSwitch> own;
    if (!pass || !pass->Switch) {
      auto read = GetDevTermMode(ctx, settings);
      if (!read) {
        errs.push_back(base::Wrap(read.error(), "devterm recompute"));
        flush();
        return joined(std::move(errs));
      }
      own = std::move(*read);
      if (pass) {
        pass->Switch = std::move(own);
        passNow = s_.now();
      }
    }
    const DevTermSwitch* sw = pass ? &*pass->Switch : &*own;
    const base::Time now = pass ? *passNow : s_.now();

    // The stored row: none, readable, or present but unreadable. A full
    // pass has the rows listed; a listed row whose time did not read is read
    // on its own, which says so.
    base::Result<store::DevTermPeerPlan> stored = base::Fail(store::ErrNotFound);
    if (!pass) {
      stored = st.GetDevTermPeerPlan(ctx, id);
    } else if (auto it = pass->Rows.find(id); it != pass->Rows.end()) {
      stored = it->second->ComputedAt.IsZero() ? st.GetDevTermPeerPlan(ctx, id)
                                               : base::Result<store::DevTermPeerPlan>(*it->second);
    }
    const bool had = stored || !base::Is(stored.error(), store::ErrNotFound);
    store::DevTermPeerPlan old;
    std::optional<std::vector<DevTermPlanViewer>> oldViewers;
    std::vector<std::string> oldRelays;
    bool readable = false;
    if (stored) {
      old = std::move(*stored);
      if (auto v = DecodeDevTermPlanViewers(old.Viewers); v) oldViewers = std::move(*v);
      readable = DecodeDevTermPlanRow(old).has_value();
      if (readable) oldRelays = DecodeDevTermPlanRelays(old.RelayIDs).value_or(std::vector<std::string>{});
    }
    if (had && !readable) {
      base::Logf(
          "devterm recompute: existing plan row for device {} is unreadable, rewriting it (or dropping it if the "
          "device is gone)",
          id);
      oldRelays = allRelayIDs(s_, ctx);
    }

    base::Result<protocol::Device> dev = base::Fail(store::ErrNotFound);
    if (!pass) {
      dev = st.GetDevice(ctx, id);
    } else if (auto it = pass->Devices.find(id); it != pass->Devices.end()) {
      dev = *it->second;
    }
    if (!dev && !base::Is(dev.error(), store::ErrNotFound)) {
      errs.push_back(failure(fmt::format("devterm recompute {}: read device: {}", id, dev.error().Text())));
      continue;
    }
    if (!dev || dev->DetachedAt) {
      if (!had) continue;
      if (auto d = st.DeleteDevTermPeerPlan(ctx, id); !d) {
        errs.push_back(d.error());
        continue;
      }
      bumpPlan(s_, *this, {old.Oacct}, {oldRelays});
      continue;
    }

    auto computed = computePlan(ctx, sw->Mode, now, *dev, sw->Pilot);
    if (!computed) {
      errs.push_back(failure(fmt::format("devterm recompute {}: {}", id, computed.error().Text())));
      continue;
    }
    const devTermPlan& plan = computed->Plan;
    std::string hash = plan.hash();
    if (had && readable && old.PlanHash == hash) continue;
    changedPlan change{.Row = store::DevTermPeerPlan{.DeviceID = id,
                                                     .Enabled = plan.Enabled,
                                                     .Oacct = plan.Oacct,
                                                     .Viewers = devTermPlanViewersJSON(plan.Viewers),
                                                     .RelayIDs = devTermPlanRelaysJSON(plan.RelayIDs),
                                                     .ComputedAt = now,
                                                     .PlanHash = std::move(hash)},
                       .Computed = std::move(*computed),
                       .OldOacct = std::move(old.Oacct),
                       .OldRelays = std::move(oldRelays),
                       .OldViewers = std::move(oldViewers),
                       .Now = now};
    if (!pass) {
      auto w = st.UpsertDevTermPeerPlan(ctx, change.Row);
      afterWrite(change, w ? std::nullopt : std::optional<base::Error>(w.error()));
      continue;
    }
    batch.push_back(std::move(change));
    if (batch.size() >= kPlanWriteBatch) flush();
  }
  flush();
  return joined(std::move(errs));
}

base::Result<void> DevTerm::recomputeForAccounts(const base::Context& ctx,
                                                 const std::vector<std::string>& accountIDs) {
  if (accountIDs.empty()) return {};
  auto& st = s_.store();
  std::vector<base::Error> errs;
  std::vector<std::string> devices;
  for (const auto& a : accountIDs) {
    auto list = st.ListDevicesByAccountID(ctx, a);
    if (!list) {
      errs.push_back(failure(fmt::format("devterm recompute account {}: {}", a, list.error().Text())));
      continue;
    }
    for (auto& d : *list) devices.push_back(std::move(d.ID));
  }
  const std::set<std::string, std::less<>> accounts(accountIDs.begin(), accountIDs.end());
  if (auto rows = st.ListDevTermPeerPlans(ctx); !rows) {
    errs.push_back(failure(fmt::format("devterm recompute accounts: list plans: {}", rows.error().Text())));
  } else {
    for (auto& r : *rows) {
      if (accounts.contains(r.Oacct) || planViewsAny(accounts, r)) devices.push_back(std::move(r.DeviceID));
    }
  }
  for (const auto& a : accountIDs) {
    auto grants = st.ListDevTermShareGrantsForGrantee(ctx, a);
    if (!grants) {
      errs.push_back(
          failure(fmt::format("devterm recompute account {}: list share grants: {}", a, grants.error().Text())));
      continue;
    }
    for (auto& g : *grants) devices.push_back(std::move(g.DeviceID));
  }
  if (auto r = recomputePlanFor(ctx, "", devices); !r) errs.push_back(r.error());
  return joined(std::move(errs));
}

std::vector<std::string> DevTerm::devicesOnRelay(const base::Context& ctx, std::string_view relayID) {
  std::vector<std::string> out;
  if (auto rows = s_.store().ListDevTermPeerPlansForRelay(ctx, relayID); rows) {
    for (auto& r : *rows) out.push_back(std::move(r.DeviceID));
  }
  return out;
}

base::Result<void> DevTerm::RunOnceRecomputeAllPlans(const base::Context& ctx) {
  if (!s_.writable()) return {};
  auto errs = sweepShareGrants(ctx);
  if (auto r = recomputeAll(ctx); !r) errs.push_back(r.error());
  return joined(std::move(errs));
}

base::Result<void> DevTerm::recomputeAll(const base::Context& ctx) {
  // Every device is re-planned, so every stripe is held for the whole pass
  // (in their order; nothing else holds more than one), and what is read
  // once below for all the devices stays what each would read on its own
  // (devterm_planreads.h): one read of the devices, of the plans, of the
  // share grants and of each account, where each device took several.
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(kPlanStripes);
  for (auto& mu : planMus_) held.emplace_back(mu);

  auto& st = s_.store();
  auto devices = st.ListAllDevices(ctx);
  if (!devices) return base::Fail(base::Wrap(devices.error(), "devterm recompute all: list devices"));
  auto rows = st.ListDevTermPeerPlans(ctx);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "devterm recompute all: list plans"));
  std::vector<std::string> ids;
  ids.reserve(devices->size() + rows->size());
  for (const auto& d : *devices) ids.push_back(d.ID);
  for (const auto& r : *rows) ids.push_back(r.DeviceID);
  if (!s_.writable() || ids.empty()) return {};

  devTermFullPass pass{.Owner = this};
  for (const auto& d : *devices) pass.Devices.emplace(d.ID, &d);
  for (const auto& r : *rows) pass.Rows.emplace(r.DeviceID, &r);
  if (auto grants = st.ListAllDevTermShareGrants(ctx); grants) {
    auto& by = pass.Grants.emplace();
    for (auto& g : *grants) by[g.DeviceID].push_back(std::move(g));
    for (auto& [_, list] : by) {
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::tie(a.GranteeAccountID, a.ShareID) < std::tie(b.GranteeAccountID, b.ShareID);
      });
    }
  }
  devTermFullPassScope scope(pass);
  return recomputePlanFor(ctx, "", ids);
}

}  // namespace coordsvc
