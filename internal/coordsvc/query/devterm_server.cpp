// The device-terminal card of the servers page (devterm_server.h): the
// switch, the idle-reclaim time, the relay registry with each relay's
// online state and host device, the ticket signing keys and, for the
// console owner, the relay-host section (relayhost_table.cpp).
#include "internal/coordsvc/query/devterm_server.h"

#include "internal/coordsvc/devterm/devterm_page.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_frame.h"
#include "internal/coordsvc/query/relayhost_table.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/store/store.h"

namespace coordsvc {

// Builds the card part by part on one reader: settings, relays with their hosts and names,
// relay-host section, keys. The first part that cannot be read fails the whole call, so a caller
// gets no half-filled card. The access check comes before the reader is fetched, so a refused
// viewer gets the refusal even when the stored data is unreadable.
base::Result<Snapshot<DevTermServerView>> Query::DevTermServer(const base::Context& ctx, const rbac::Subject& who) {
  if (!who.IsOwner && !rbac::HasCap(who, "server.settings@global")) return base::Fail(ErrNeedServerSettings);
  TRY_ASSIGN(r, reader());
  // One instant serves the registry rows and the relay-host rows below, so both judge a relay's
  // age by the same clock reading.
  const base::Time at = now();

  DevTermServerView v;
  StoreSettings settings(s_.deps().Reader);
  auto sw = GetDevTermMode(ctx, settings);
  if (!sw) return base::Fail(internalErr("设备终端开关读取失败", sw.error()));
  v.Mode = std::move(sw->Mode);
  v.Pilot = std::move(sw->Pilot);
  auto idle = GetDevTermIdleReclaimSec(ctx, settings);
  if (!idle) return base::Fail(internalErr("空闲回收读取失败", idle.error()));
  v.IdleReclaimSec = *idle;

  // Other viewers keep OwnerGranted false even when their own account holds the capability.
  if (who.IsOwner) {
    auto caps = r->ListCapabilities(ctx, who.AccountID);
    if (!caps) return base::Fail(internalErr("capability load failed", caps.error()));
    v.OwnerGranted = caps->contains(std::string(DevTermUseCap));
  }

  auto relays = r->ListDevTermRelays(ctx);
  if (!relays) return base::Fail(internalErr("list relays failed", relays.error()));
  auto hosts = r->ListDevTermRelayHosts(ctx);
  if (!hosts) return base::Fail(internalErr("list relay hosts failed", hosts.error()));
  // Hosts bound to no relay are skipped. If two hosts named the same relay, emplace would keep the
  // first one listed.
  std::map<std::string, std::string, std::less<>> hostOf;
  for (const auto& h : *hosts) {
    if (!h.RelayID.empty()) hostOf.emplace(h.RelayID, h.DeviceID);
  }

  // The scope limits names, not bindings: a non-owner gets the notes of hosts in his own account
  // only, and other relays fall back to their stored name. HostDeviceID below is filled in for
  // either viewer.
  devTermNoteScope scope{.All = who.IsOwner};
  if (!who.IsOwner) scope.Accounts.insert(who.AccountID);
  storeDevTermRelayNameReader names(*r);
  auto notes = devTermRelayNotes(ctx, names, scope, *hosts, nullptr);
  if (!notes) return base::Fail(internalErr("read relay host device failed", notes.error()));

  v.Relays.reserve(relays->size());
  for (const auto& relay : *relays) {
    const auto note = notes->find(relay.RelayID);
    const auto host = hostOf.find(relay.RelayID);
    v.Relays.push_back(DevTermRelayAdminRow{
        .RelayID = relay.RelayID,
        .Name = note != notes->end() ? note->second : relay.Name,
        .EntryOrigin = relay.EntryOrigin,
        .State = relay.State,
        .IsDefault = relay.IsDefault,
        .VirtualIP = relay.VirtualIP,
        .Online = relayOnline(relay, at),
        .CertExpiresAt = relay.CertExpiresAt,
        .LastSeenAt = relay.LastSeenAt,
        .HostDeviceID = host != hostOf.end() ? host->second : std::string(),
    });
  }

  if (who.IsOwner) {
    DevTermRelayHostsView section;
    // These rows reuse the relays already read, so the section and the registry above agree.
    TRY_ASSIGN(rows, relayHostTable::rows(*this, ctx, *r, *relays, at));
    section.Rows = std::move(rows);
    // The summary must read section.Rows, because rows has been moved from by now.
    auto summary = relayHostsSummary(section.Rows);
    section.Folded = summary.Folded;
    section.TtydHosts = std::move(summary.TtydHosts);
    TRY_ASSIGN(pin, relayHostTable::termgwView(*this, ctx, *r, *hosts));
    section.Termgw = std::move(pin);
    v.RelayHosts = std::move(section);
  }

  auto keys = r->ListDevTermTicketKeys(ctx);
  if (!keys) return base::Fail(internalErr("list signing keys failed", keys.error()));
  v.Keys.reserve(keys->size());
  for (const auto& k : *keys) {
    // Only the id, the state and the times are copied; the row type has no field for key material.
    v.Keys.push_back(DevTermKeyRow{.Kid = k.Kid,
                                   .State = k.State,
                                   .CreatedAt = k.CreatedAt,
                                   .ActivatedAt = k.ActivatedAt,
                                   .RetiredAt = k.RetiredAt});
  }
  return freshSnapshot(std::move(v));
}

}  // namespace coordsvc
