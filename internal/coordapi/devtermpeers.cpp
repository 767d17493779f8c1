// Device-terminal fields of a peer list: the caller's own devTerm block
// and the entries of the relays its plan names.
#include "internal/coordapi/devtermpeers.h"

#include <fmt/format.h>

#include <unordered_set>

#include "internal/base/log.h"
#include "internal/coordsvc/devterm/devterm_keys.h"
#include "internal/coordsvc/devterm/devterm_plans.h"
#include "internal/store/store.h"

namespace coordapi {

// Builds the device-terminal part of a peer list from a device's stored plan: its own settings
// block, the ticket keys, and extra peer entries for the relays the plan names. A
// DevTermPeerSource does the reading and turns store rows into this component's types, while the
// functions after it decide what to leave out when a read fails. Both devTermSelfConfig and
// appendTermRelayPeers start from devTermPlanRow, so a device without a usable plan gets neither
// block nor relays. Failures are logged and the affected fields omitted or left at defaults, so
// the peer list itself still goes out.
const base::Error ErrDevTermPlanUnreadable("coordapi: device-terminal plan row unreadable");

namespace {

// The store as the switch readers' setting source.
class storeSettings final : public coordsvc::SettingReader {
 public:
  // Only borrows the store. The readers below build one on the stack for a single call, so it does
  // not outlive the reference.
  explicit storeSettings(store::sqliteStore& st) : st_(st) {}
  base::Result<std::optional<std::string>> GetSetting(const base::Context& ctx, std::string_view key) override {
    return st_.GetSetting(ctx, key);
  }

 private:
  store::sqliteStore& st_;
};

class storeDevTermPeers final : public DevTermPeerSource {
 public:
  // Holds a share of the store, which keeps it open for as long as the source is in use.
  explicit storeDevTermPeers(std::shared_ptr<store::sqliteStore> st) : st_(std::move(st)) {}

  base::Result<DevTermPlan> PlanRow(const base::Context& ctx, std::string_view deviceID) override {
    // A store error is passed on as it is, which lets devTermPlanRow recognise a missing row by
    // ErrNotFound.
    TRY_ASSIGN(row, st_->GetDevTermPeerPlan(ctx, deviceID));
    auto decoded = coordsvc::DecodeDevTermPlanRow(row);
    if (!decoded) {
      // The decoder's message goes into the text and the fixed error becomes the cause, so callers
      // can match it with base::Is whatever the decoder said.
      return base::Fail(base::Error::WithCause(ErrDevTermPlanUnreadable.Text() + ": " + decoded.error().Text(),
                                               ErrDevTermPlanUnreadable));
    }
    DevTermPlan out{.Enabled = decoded->Enabled, .RelayIDs = std::move(decoded->RelayIDs)};
    out.Viewers.reserve(decoded->Viewers.size());
    for (auto& v : decoded->Viewers) {
      out.Viewers.push_back(DevTermPlanViewer{.AccountID = std::move(v.Viewer),
                                              .Role = std::move(v.Role),
                                              .Share = std::move(v.Share),
                                              .User = std::move(v.User),
                                              .Exp = v.Exp,
                                              .Since = v.Since,
                                              .Dedicated = v.Dedicated});
    }
    return out;
  }

  base::Result<DevTermDeviceSettings> DeviceSettings(const base::Context& ctx, std::string_view deviceID) override {
    TRY_ASSIGN(row, st_->GetDevTermDeviceSettings(ctx, deviceID));
    return DevTermDeviceSettings{.OwnerUser = std::move(row.OwnerUser), .GuestUser = std::move(row.GuestUser)};
  }

  base::Result<DevTermRelayInfo> Relay(const base::Context& ctx, std::string_view relayID) override {
    TRY_ASSIGN(r, st_->GetDevTermRelay(ctx, relayID));
    return DevTermRelayInfo{.ID = std::move(r.RelayID),
                            .State = std::move(r.State),
                            .WGPublicKey = std::move(r.WGPublicKey),
                            .VirtualIP = std::move(r.VirtualIP),
                            .StaticEndpoint = std::move(r.StaticEndpoint),
                            .HomeRegionID = std::move(r.HomeRegionID)};
  }

  base::Result<std::vector<protocol::DevTermKey>> WireKeys(const base::Context& ctx) override {
    TRY_ASSIGN(keys, st_->ListDevTermTicketKeys(ctx));
    return coordsvc::DevTermWireKeys(keys);
  }

 private:
  std::shared_ptr<store::sqliteStore> st_;
};

}  // namespace

std::shared_ptr<DevTermPeerSource> StoreDevTermPeerSource(std::shared_ptr<store::sqliteStore> st) {
  return std::make_shared<storeDevTermPeers>(std::move(st));
}

base::Result<std::string> getDevTermMode(const base::Context& ctx, store::sqliteStore& st) {
  storeSettings r(st);
  TRY_ASSIGN(sw, coordsvc::GetDevTermMode(ctx, r));
  return sw.Mode;
}

base::Result<std::int64_t> getDevTermIdleReclaimSec(const base::Context& ctx, store::sqliteStore& st) {
  storeSettings r(st);
  return coordsvc::GetDevTermIdleReclaimSec(ctx, r);
}

// Any mode other than "off" counts as on. A mode that cannot be read counts as off, so a failing
// setting removes the device-terminal fields and not the whole list.
bool devTermPeersOn(const base::Context& ctx, store::sqliteStore& st) {
  auto mode = getDevTermMode(ctx, st);
  if (!mode) {
    base::Logf("coordapi: ListPeers devterm mode unreadable (omitting device-terminal fields): {}",
               mode.error().Text());
    return false;
  }
  return *mode != "off";
}

// None stands for no source, a failed read and an empty key list alike, so the caller has a single
// case for leaving the keys out; a returned list is never empty.
std::optional<std::vector<protocol::DevTermKey>> devTermKeysFor(const base::Context& ctx, DevTermPeerSource* src) {
  if (src == nullptr) return std::nullopt;
  auto keys = src->WireKeys(ctx);
  if (!keys) {
    base::Logf("coordapi: ListPeers devterm keys read failed (omitting): {}", keys.error().Text());
    return std::nullopt;
  }
  if (keys->empty()) return std::nullopt;
  return std::move(*keys);
}

// Gives the plan or none, and never an error. The purpose only words the log line, telling which
// part of the peer list goes without its data.
std::optional<DevTermPlan> devTermPlanRow(const base::Context& ctx, DevTermPeerSource* src,
                                          std::string_view deviceID, std::string_view purpose) {
  if (src == nullptr) return std::nullopt;
  auto plan = src->PlanRow(ctx, deviceID);
  if (!plan) {
    // Having no plan row is the ordinary state of a device without device terminals, so it is not
    // logged.
    if (base::Is(plan.error(), store::ErrNotFound)) return std::nullopt;
    if (base::Is(plan.error(), ErrDevTermPlanUnreadable)) {
      base::Logf("coordapi: ListPeers devterm plan row for {} is unreadable ({})", deviceID, purpose);
      return std::nullopt;
    }
    base::Logf("coordapi: ListPeers devterm plan read failed for {} ({}): {}", deviceID, purpose,
               plan.error().Text());
    return std::nullopt;
  }
  // A plan without viewers carries no relays.
  if (plan->Viewers.empty()) plan->RelayIDs.clear();
  return std::move(*plan);
}

// None means that there is no usable plan. Once there is one, a block is returned in any case:
// failed reads of the user settings or the idle time are logged and leave those fields at their
// defaults.
std::optional<protocol::DevTermConfig> devTermSelfConfig(const base::Context& ctx, store::sqliteStore& st,
                                                         DevTermPeerSource* src, std::string_view deviceID) {
  auto plan = devTermPlanRow(ctx, src, deviceID, "omitting devTerm");
  if (!plan) return std::nullopt;

  protocol::DevTermConfig cfg;
  cfg.Enabled = plan->Enabled;
  // Set up front, so the value holds when the setting cannot be read further down.
  cfg.IdleReclaimSec = kDevTermIdleReclaimDefault;
  for (const auto& v : plan->Viewers) {
    cfg.Viewers.push_back(v.AccountID);
    // Each viewer is listed in Viewers, and a grantee appears in Guests as well, with the terms of
    // the share. With viewers A (another role) and B (grantee), Viewers is A, B and Guests is B
    // alone.
    if (v.Role == "grantee") {
      cfg.Guests.push_back(protocol::DevTermGuest{
          .Viewer = v.AccountID, .Share = v.Share, .User = v.User, .Exp = v.Exp, .Since = v.Since,
          .Dedicated = v.Dedicated});
    }
  }
  // The session cap is sent only when there are guests to apply it to.
  if (!cfg.Guests.empty()) cfg.GranteeMaxSessions = kDevTermGuestSessionCap;

  // The source cannot be null here, because devTermPlanRow gives no plan without one.
  auto settings = src->DeviceSettings(ctx, deviceID);
  if (settings) {
    cfg.OwnerUser = settings->OwnerUser;
    cfg.GuestUser = settings->GuestUser;
  } else if (!base::Is(settings.error(), store::ErrNotFound)) {
    base::Logf("coordapi: ListPeers devterm settings read failed for {}: {}", deviceID, settings.error().Text());
  }

  auto idle = getDevTermIdleReclaimSec(ctx, st);
  if (idle) {
    cfg.IdleReclaimSec = *idle;
  } else {
    base::Logf("coordapi: ListPeers devterm idle reclaim unreadable (using 86400): {}", idle.error().Text());
  }
  return cfg;
}

// Takes the list by value and gives it back with the relays added at the end; existing entries
// keep their order and content. Without a device id or a plan it comes back unchanged.
std::vector<protocol::Device> appendTermRelayPeers(const base::Context& ctx, DevTermPeerSource* src,
                                                   std::string_view deviceID, std::vector<protocol::Device> list) {
  if (deviceID.empty()) return list;
  auto plan = devTermPlanRow(ctx, src, deviceID, "no relay peers");
  if (!plan) return list;

  std::unordered_set<std::string> listed;
  // Collects the ids already present, so that a relay is not added beside an entry with the same
  // id.
  for (const auto& d : list) listed.insert(d.ID);
  for (const auto& relayID : plan->RelayIDs) {
    auto relay = src->Relay(ctx, relayID);
    if (!relay) {
      if (!base::Is(relay.error(), store::ErrNotFound)) {
        base::Logf("coordapi: ListPeers devterm relay {} read failed (omitting): {}", relayID,
                   relay.error().Text());
      }
      // A relay that is missing or unreadable is skipped on its own; the remaining relays of the
      // plan are still added.
      continue;
    }
    // A peer entry is of use only with a key and an address to reach it by, so a relay lacking
    // either is left out, as is one that is not active.
    if (relay->State != "active" || relay->WGPublicKey.empty() || relay->VirtualIP.empty()) continue;
    protocol::Device e;
    // The prefix keeps relay ids apart from plain device ids. Relay "r1" becomes the entry
    // "relay_r1" with host name "devterm-relay-r1", and TermRelay keeps the bare "r1".
    e.ID = "relay_" + relayID;
    e.Hostname = "devterm-relay-" + relayID;
    e.PublicKey = relay->WGPublicKey;
    e.VirtualIP = relay->VirtualIP;
    // An absent endpoint is left unset instead of being sent as an empty text, and the flag after
    // it says which case applies.
    if (!relay->StaticEndpoint.empty()) e.Endpoint = relay->StaticEndpoint;
    e.StaticEndpoint = !relay->StaticEndpoint.empty();
    e.HomeRegionID = relay->HomeRegionID;
    e.TermRelay = relayID;
    // The insert fails for an id already listed, so a relay named twice in the plan is added once.
    // The id is copied into the set before the entry is moved away.
    if (listed.insert(e.ID).second) list.push_back(std::move(e));
  }
  return list;
}

}  // namespace coordapi
