// A managed relay stops with its host device: before the service core
// deletes a device or an account it stops the relays hosted there, a
// device that stops being live has its relay stopped by the follow-up
// effects, and the tick's sweep catches every host whose device is no
// longer live (its relay disabled, its row turned off, an in-place
// adoption dropped). A sweep failure that repeats is audited at most once
// an hour. The 60 s device-terminal tick that runs these sweeps with the
// lease expiry and the share grant reconciliation is here too, so the
// device-terminal family need not reach the managed hosts.
#include <chrono>
#include <fmt/format.h>

#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_windows.h"
#include "internal/coordsvc/hosts/relayhost_stops.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

constexpr base::Duration kSweepFailQuiet = std::chrono::hours(1);

base::Error wrapf(const base::Error& cause, std::string_view what, std::string_view id) {
  return base::Wrap(cause, fmt::format("{} {}", what, id));
}

bool adoptedInPlace(const store::DevTermRelayHost& row) {
  return row.AdoptState == "adopted" || row.AdoptState == "releasing";
}

}  // namespace

std::vector<base::Error> ManagedRelayHostStops::stopHostRelayAudited(const base::Context& ctx,
                                                                     std::string_view relayID,
                                                                     const AuditFunc& audit) {
  std::vector<base::Error> errs;
  if (auto d = s_.DevTerm.disableRelayAudited(ctx, "system", relayID, audit); !d && !IsNotFound(d.error())) {
    errs.push_back(d.error());
  }
  auto row = s_.store().GetDevTermRelayHostByRelay(ctx, relayID);
  if (!row) {
    if (!IsNotFound(row.error())) errs.push_back(wrapf(row.error(), "read host of relay", relayID));
    return errs;
  }
  if (row->Desired == "off") return errs;
  const std::string target = row->DeviceID + ":off";
  auto off = s_.DevTerm.relayHostOff(ctx, "system", std::nullopt, *row);
  audit("system", "devterm.relay_host_set", target, off ? std::nullopt : std::optional<base::Error>(off.error()));
  if (!off) errs.push_back(off.error());
  return errs;
}

AuditFunc DevTerm::sweepAudit() {
  const base::Time at = s_.now();
  return [this, at](std::string_view actor, std::string_view action, std::string_view target,
                    const std::optional<base::Error>& outcome) {
    const std::string key = std::string(action) + " " + std::string(target);
    if (!outcome) {
      sweepFails_.erase(key);
    } else {
      auto it = sweepFails_.find(key);
      if (it != sweepFails_.end() && it->second.Msg == outcome->Text() && at.Sub(it->second.At) < kSweepFailQuiet) {
        return;
      }
      sweepFails_[key] = relaySweepFail{.Msg = outcome->Text(), .At = at};
    }
    AuditAdminAction(actor, action, target, outcome);
  };
}

base::Result<void> DevTerm::TickExpireLeases(const base::Context& ctx) {
  if (!s_.writable()) return {};
  return runDevTermTickJobs(ctx, {
                                     [this](const base::Context& c) { return expireLeases(c); },
                                     [this](const base::Context& c) { return reconcileShareGrants(c); },
                                     [this](const base::Context& c) { return sweepHostRelays(c); },
                                     [this](const base::Context& c) { return sweepTermgwHostAdopts(c); },
                                 });
}

base::Result<void> DevTerm::sweepHostRelays(const base::Context& ctx) {
  std::lock_guard lock(sweepMu_);
  const AuditFunc audit = sweepAudit();
  auto rows = s_.store().ListDevTermRelayHosts(ctx);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "sweep relay hosts"));
  std::vector<base::Error> errs;
  storeRelayHostDeviceReader devices(s_.store());
  for (const auto& row : *rows) {
    if (row.RelayID.empty()) continue;
    auto relay = boundRelay(ctx, row);
    if (!relay) {
      errs.push_back(wrapf(relay.error(), "sweep relay host", row.DeviceID));
      continue;
    }
    const bool stopped = (!*relay || (*relay)->State == "disabled") && row.Desired != "on";
    if (stopped && !adoptedInPlace(row)) continue;
    auto live = relayHostLiveDeviceIn(ctx, devices, row.DeviceID);
    if (!live) {
      errs.push_back(wrapf(live.error(), "sweep relay host", row.DeviceID));
      continue;
    }
    if (live->Ok) continue;
    if (!stopped) {
      for (auto& e : stopHostRelayAudited(ctx, row.RelayID, audit)) errs.push_back(std::move(e));
    }
    if (adoptedInPlace(row)) {
      if (auto d = sweepRelayHostAdopt(ctx, audit, row); !d) errs.push_back(d.error());
    }
  }
  if (errs.empty()) return {};
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace coordsvc
