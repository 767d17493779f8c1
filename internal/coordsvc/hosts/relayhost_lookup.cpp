// Lookups behind managed relay host writes: the live, eligible device,
// its bound relay and the operator's entry origins.
#include "internal/coordsvc/devterm/relayhost_lookup.h"

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/store/store.h"

namespace coordsvc {

// Plain forwarding that puts the store behind the reader interface, so the eligibility functions
// below can work with any source of devices, accounts and status.
base::Result<std::shared_ptr<protocol::Account>> storeRelayHostDeviceReader::GetAccountByID(const base::Context& ctx,
                                                                                            std::string_view id) {
  return st_.GetAccountByID(ctx, id);
}

base::Result<protocol::Device> storeRelayHostDeviceReader::GetDevice(const base::Context& ctx, std::string_view id) {
  return st_.GetDevice(ctx, id);
}

base::Result<store::DeviceStatus> storeRelayHostDeviceReader::GetDeviceStatus(const base::Context& ctx,
                                                                             std::string_view deviceID) {
  return st_.GetDeviceStatus(ctx, deviceID);
}

// Answers whether the device exists, is attached and is not suspended. A missing device is a
// normal answer with Ok unset; an error means that a lookup failed, so callers must check both.
base::Result<RelayHostDevice> relayHostLiveDeviceIn(const base::Context& ctx, relayHostDeviceReader& r,
                                                    std::string_view deviceID) {
  auto dev = r.GetDevice(ctx, deviceID);
  if (!dev) {
    if (IsNotFound(dev.error())) return RelayHostDevice{};
    return base::Fail(dev.error());
  }
  RelayHostDevice out{.Device = std::move(*dev)};
  // Returned with the device filled in but Ok unset, and without reading a status that could not
  // change the answer.
  if (out.Device.DetachedAt) return out;
  TRY_ASSIGN(status, r.GetDeviceStatus(ctx, deviceID));
  out.Ok = !status.Suspended;
  return out;
}

// Adds the owner test to the live check: the device's account must have an email that isOwnerEmail
// accepts. A missing account counts as not eligible, while other read errors are passed on.
base::Result<RelayHostDevice> relayHostEligibleIn(const base::Context& ctx, relayHostDeviceReader& r,
                                                  const std::function<bool(std::string_view)>& isOwnerEmail,
                                                  std::string_view deviceID) {
  TRY_ASSIGN(live, relayHostLiveDeviceIn(ctx, r, deviceID));
  // Without an owner check configured, no device is eligible. The device is still returned, so
  // callers must go by Ok and not by whether Device is filled.
  if (!live.Ok || !isOwnerEmail) return RelayHostDevice{.Device = std::move(live.Device)};
  auto acct = r.GetAccountByID(ctx, live.Device.AccountID);
  if (!acct) {
    if (IsNotFound(acct.error())) return RelayHostDevice{.Device = std::move(live.Device)};
    return base::Fail(acct.error());
  }
  // The account pointer is tested before its email is read, so a null account also ends as not
  // eligible.
  live.Ok = *acct && isOwnerEmail((*acct)->Email);
  return live;
}

// Three outcomes: an error, an empty optional, or the relay. A row without a relay id and a row
// whose relay was deleted both give the empty one, which the exchange reports as "relay_missing"
// for a host that is on.
base::Result<std::optional<store::DevTermRelay>> boundRelayIn(const base::Context& ctx, store::sqliteStore& st,
                                                              const store::DevTermRelayHost& row) {
  if (row.RelayID.empty()) return std::optional<store::DevTermRelay>();
  auto relay = st.GetDevTermRelay(ctx, row.RelayID);
  if (!relay) {
    if (IsNotFound(relay.error())) return std::optional<store::DevTermRelay>();
    return base::Fail(relay.error());
  }
  return std::optional<store::DevTermRelay>(std::move(*relay));
}

base::Result<OriginSet> operatorEntriesIn(const base::Context& ctx, store::sqliteStore& st,
                                          std::string_view consoleOrigin) {
  TRY_ASSIGN(hosts, st.ListTermgwHosts(ctx));
  return relayHostOperatorEntries(hosts, consoleOrigin);
}

// Here a missing row is an error meant for the owner, as there is nothing to act on until the host
// has reported. A missing relay is not, and callers must handle an empty Relay.
base::Result<RelayHostForWrite> relayHostForWriteIn(const base::Context& ctx, store::sqliteStore& st,
                                                    std::string_view deviceID) {
  auto row = st.GetDevTermRelayHost(ctx, deviceID);
  if (!row) {
    if (IsNotFound(row.error())) return base::Fail(NewError("not_found", "这台设备还没有上报过宿主信息"));
    return base::Fail(internalErr("read relay host failed", row.error()));
  }
  auto relay = boundRelayIn(ctx, st, *row);
  if (!relay) return base::Fail(internalErr("read relay failed", relay.error()));
  // The row is moved out only now, because the relay lookup above still needed its RelayID.
  return RelayHostForWrite{.Row = std::move(*row), .Relay = std::move(*relay)};
}

base::Result<RelayHostDevice> DevTerm::relayHostEligible(const base::Context& ctx, std::string_view deviceID) {
  // The reader lives on the stack for this one call and refers to the service's store.
  storeRelayHostDeviceReader r(s_.store());
  return relayHostEligibleIn(ctx, r, s_.deps().IsOwnerEmail, deviceID);
}

base::Result<std::optional<store::DevTermRelay>> DevTerm::boundRelay(const base::Context& ctx,
                                                                     const store::DevTermRelayHost& row) {
  return boundRelayIn(ctx, s_.store(), row);
}

// Read from the store on each call, so a changed gateway entry takes effect with the next plan.
base::Result<OriginSet> DevTerm::operatorEntries(const base::Context& ctx) {
  return operatorEntriesIn(ctx, s_.store(), s_.deps().DevTermConsoleOrigin);
}

base::Result<RelayHostForWrite> DevTerm::relayHostForWrite(const base::Context& ctx, std::string_view deviceID) {
  return relayHostForWriteIn(ctx, s_.store(), deviceID);
}

}  // namespace coordsvc
