// The terminal sub-service: web-terminal hosts, bindings, presets, notes,
// themes, fonts and the access-list push.
#include "internal/coordsvc/fleet/terminal.h"

#include <functional>
#include <set>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/fleet/terminal_acl.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"
#include "internal/termproto/termproto.h"

namespace coordsvc {

namespace {

// The cause goes in twice: its text after a colon, for logs, and the error itself as the cause, so
// that a caller can still search for the underlying typed error.
base::Error wrapf(std::string text, const base::Error& cause) {
  return base::Error::WithCause(std::move(text) + ": " + cause.Text(), cause);
}

using remoteCall = std::function<base::Result<std::string>(const base::Context&, const termgwclient::Client&,
                                                           const termgwclient::Target&)>;

// One host's kill, logged when it fails; success is silent. The caller's
// context does not reach it: the client's limit bounds it.
void remoteKill(const std::string& hostID, const std::shared_ptr<const token::Issuer>& issuer, std::string_view api,
                const remoteCall& call, const webterm::Host& host, const std::shared_ptr<TermgwClient>& client) {
  // Without an issuer no bearer can be made for the host, so it is skipped with a log line. The
  // jobs of the other hosts are not affected.
  if (!issuer) {
    base::Logf("coordsvc: remote /api/{} host={}: no issuer", api, base::Quote(hostID));
    return;
  }
  termgwclient::Target t{.HostID = hostID, .BaseURL = host.URL, .Bearer = termgwclient::IssuerBearer(issuer)};
  auto res = call(base::Context::Background(), *client, t);
  if (res) return;
  // Two failures get their own wording because they mean different things: a StatusError is an
  // answer with an unexpected status, an AckError is a 200 whose body failed the ack check.
  // Anything else, such as a failed connection, falls to the last branch.
  if (auto* se = base::As<termgwclient::StatusError>(res.error())) {
    base::Logf("coordsvc: remote /api/{} host={} returned status {} (sessions on that host were NOT swept; upgrade "
               "termgw if this is kill-device-owned)",
               api, base::Quote(hostID), se->Code);
  } else if (auto* ae = base::As<termgwclient::AckError>(res.error())) {
    base::Logf("coordsvc: remote /api/{} host={} answered 200 without the owner-scoped ack (pre-T4c termgw "
               "reverse-proxied it to ttyd; sessions on that host were NOT swept): {}",
               api, base::Quote(hostID), base::Quote(ae->Body));
  } else {
    base::Logf("coordsvc: remote /api/{} host={} failed: {}", api, base::Quote(hostID), res.error().Text());
  }
}

// One background kill per registered host, whatever its entries, queued
// for that host; returns at once.
void fanOut(Services& s, RemoteKillQueues& kills, const base::Context& ctx, std::string_view api, remoteCall call) {
  // The context serves only this snapshot read. The jobs below work on copies taken from the
  // snapshot, so a later registry change does not alter kills already queued.
  const auto set = hostSet(s, ctx);
  auto client = s.deps().TermgwClient;
  if (!client) return;
  // The callable, with the request body it captured, is held once behind a shared pointer and used
  // by every host's job, so it is not copied per host.
  auto shared = std::make_shared<remoteCall>(std::move(call));
  for (const auto& [id, host] : set->Hosts) {
    std::shared_ptr<const token::Issuer> issuer;
    // A host with no issuer is still queued with a null one; remoteKill then logs the skip, so the
    // gap shows up in the log.
    if (auto it = set->Issuers.find(id); it != set->Issuers.end()) issuer = it->second;
    // Everything is captured by value because the job runs after this function has returned. In
    // particular api arrives as a view and is copied into a string, since the caller's buffer may
    // be gone by then.
    kills.Post(id, api, [id = id, issuer, api = std::string(api), shared, host = host, client] {
      remoteKill(id, issuer, api, *shared, host, client);
    });
  }
}

void fanOutKillDevice(Services& s, RemoteKillQueues& kills, const base::Context& ctx, std::string_view vip,
                      std::string_view deviceID) {
  termgwclient::KillDeviceRequest body{.VIP = std::string(vip), .DeviceID = std::string(deviceID)};
  fanOut(s, kills, ctx, "kill-device",
         [body](const base::Context& c, const termgwclient::Client& client, const termgwclient::Target& t) {
           // No ack check is passed here, unlike in the owner-scoped call below.
           return client.post(c, t, termgwclient::kPathKillDevice, body, nullptr);
         });
}

// Narrower than fanOutKillDevice: the body also names the terminal user, so the sessions of other
// users on the same device are not asked to end.
void fanOutKillDeviceOwned(Services& s, RemoteKillQueues& kills, const base::Context& ctx, std::string_view vip,
                           std::string_view deviceID, std::string_view ownerUser) {
  termgwclient::KillDeviceOwnedRequest body{
      .VIP = std::string(vip), .DeviceID = std::string(deviceID), .OwnerUser = std::string(ownerUser)};
  fanOut(s, kills, ctx, "kill-device-owned",
         [body](const base::Context& c, const termgwclient::Client& client, const termgwclient::Target& t) {
           // With ownerAck a 200 that lacks the owner-scoped acknowledgement comes back as an
           // AckError, which remoteKill logs as "NOT swept". Without it such an answer would pass
           // for success.
           return client.post(c, t, termgwclient::kPathKillDeviceOwned, body, termgwclient::ownerAck);
         });
}

// The devices a share covers: its device (revoked included), or every
// device of the owner account, live ones first. A failed read logs and
// sweeps fewer devices rather than failing the operation.
std::vector<protocol::Device> shareAffectedDevices(const base::Context& ctx, store::sqliteStore& st,
                                                   const store::CrossAccountShareRow& share) {
  // A share with a device id covers that one device; an empty id means the whole owner account.
  if (!share.OwnerDeviceID.empty()) {
    auto d = st.GetDeviceIncludingRevoked(ctx, share.OwnerDeviceID);
    if (!d) {
      base::Logf("coordsvc: share sweep: cannot resolve device {} of share {}, its sessions are NOT swept: {}",
                 share.OwnerDeviceID, share.ID, d.error().Text());
      return {};
    }
    return {std::move(*d)};
  }
  auto live = st.ListDevicesByAccountID(ctx, share.OwnerAccountID);
  if (!live) {
    base::Logf("coordsvc: share sweep: cannot expand account-scope share {} to devices, its sessions are NOT swept: {}",
               share.ID, live.error().Text());
    return {};
  }
  std::vector<protocol::Device> out = std::move(*live);
  // This list spans all accounts, hence the filter on the owner account below. Revoked devices are
  // included because sessions on them may still be open.
  auto revoked = st.ListRevokedDevices(ctx);
  if (!revoked) {
    base::Logf("coordsvc: share sweep: cannot list revoked devices for account-scope share {} (已吊销设备上的会话可能漏清): {}",
               share.ID, revoked.error().Text());
    // The live devices are already known, so they are still swept when the revoked ones cannot be
    // listed.
    return out;
  }
  for (auto& r : *revoked) {
    if (r.Device.AccountID == share.OwnerAccountID) out.push_back(std::move(r.Device));
  }
  return out;
}

// The devices whose sessions the account may hold: its own, then those
// its accepted shares reach, each once. A failed read logs and sweeps
// fewer devices rather than failing the operation.
std::vector<protocol::Device> accountTerminalDevices(const base::Context& ctx, store::sqliteStore& st,
                                                     std::string_view accountID) {
  std::vector<protocol::Device> out;
  // A failure here leaves the list empty but does not return, so devices reached through shares
  // are still collected.
  if (auto own = st.ListDevicesByAccountID(ctx, accountID)) {
    out = std::move(*own);
  } else {
    base::Logf("coordsvc: account sweep: cannot list the devices of {}, their sessions are NOT swept: {}",
               base::Quote(accountID), own.error().Text());
  }
  auto shares = st.ListActiveSharesForGrantee(ctx, accountID);
  if (!shares) {
    base::Logf("coordsvc: account sweep: cannot list the shares of {}, shared-in sessions are NOT swept: {}",
               base::Quote(accountID), shares.error().Text());
    return out;
  }
  // Seeded with the account's own devices so that a share cannot add them again. Two shares that
  // both reach d1, one for the device and one for the whole account, yield d1 once.
  std::set<std::string> seen;
  for (const auto& d : out) seen.insert(d.ID);
  for (const auto& share : *shares) {
    for (auto& d : shareAffectedDevices(ctx, st, share)) {
      if (seen.insert(d.ID).second) out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace

// The local kills run here under the caller's context; the hosts are asked
// in the background.
std::vector<base::Error> Terminal::sweep(const base::Context& ctx, const std::vector<std::string>& grantees,
                                         std::string_view owner, std::string_view deviceVIP,
                                         std::string_view deviceID) {
  // A session is addressed by both the virtual IP and the device id; with either one empty there
  // is nothing to address, locally or on the hosts.
  if (deviceVIP.empty() || deviceID.empty()) return {};
  std::vector<base::Error> errs;
  if (s_.deps().Terminals) {
    if (auto r = s_.deps().Terminals->KillDeviceSessions(ctx, owner, deviceVIP, deviceID); !r) {
      errs.push_back(wrapf(fmt::format("sweep terminal sessions of {} for owner {}", deviceID, owner), r.error()));
    }
    // Holds views into the grantees' strings, which outlive the loop. With owner "o" and grantees
    // "a", "o", "", "a", the owner's kill above is followed by a single one for "a".
    std::set<std::string_view> done;
    for (const auto& g : grantees) {
      if (g.empty() || g == owner || !done.insert(g).second) continue;
      // A failed kill is collected and the loop goes on, so one account's failure does not spare
      // the sessions of the next.
      if (auto r = s_.deps().Terminals->KillDeviceSessions(ctx, g, deviceVIP, deviceID); !r) {
        errs.push_back(wrapf(fmt::format("sweep terminal sessions of {} for grantee {}", deviceID, g), r.error()));
      }
    }
  }
  // This runs even without a local terminal service or after local failures. The request carries
  // no account, so it is queued once per host and not once per grantee. Its failures are logged in
  // the background and never appear in errs.
  fanOutKillDevice(s_, kills_, ctx, deviceVIP, deviceID);
  return errs;
}

// The decision is taken from the store as it stands now, so the change to the share must be stored
// before this is called. Otherwise the re-check still finds the old grant and spares the sessions.
std::vector<base::Error> Terminal::sweepShare(const base::Context& ctx, const store::CrossAccountShareRow& share) {
  if (share.GranteeAccountID.empty()) return {};
  // The sessions to end run as the grantee's terminal user, although the devices belong to the
  // share's owner.
  const std::string ownerUser = termproto::WtUnixUser(share.GranteeAccountID);
  std::vector<base::Error> errs;
  for (const auto& dev : shareAffectedDevices(ctx, s_.store(), share)) {
    // Another share may still give the grantee terminal access to this device, so capabilities are
    // asked per device. If a whole-account share ends but a share of d1 with the terminal
    // capability remains, d1 is skipped and the owner's other devices are swept.
    auto caps = s_.store().ListEffectiveShareCapsForDevice(ctx, dev.ID, dev.AccountID, share.GranteeAccountID);
    if (!caps) {
      // An unreadable answer counts as access lost: ending a session that was still allowed is
      // preferred to leaving one that is not.
      base::Logf("coordsvc: share sweep device {} grantee {}: re-check failed, killing anyway: {}", dev.ID,
                 share.GranteeAccountID, caps.error().Text());
    } else if (sharecaps::NewSet(*caps).Has(sharecaps::CapTerminal)) {
      continue;
    }
    if (dev.VirtualIP.empty()) {
      base::Logf("coordsvc: share sweep: device {} has no VIP, its sessions cannot be addressed by name", dev.ID);
      continue;
    }
    if (s_.deps().Terminals) {
      auto killed =
          s_.deps().Terminals->KillDeviceSessionsForAccount(ctx, share.GranteeAccountID, dev.VirtualIP, dev.ID);
      if (!killed) {
        errs.push_back(wrapf(fmt::format("sweep share sessions of {} for grantee {}", dev.ID, share.GranteeAccountID),
                             killed.error()));
      }
    }
    // Queued whether or not the local kill succeeded, since the hosts hold sessions of their own.
    fanOutKillDeviceOwned(s_, kills_, ctx, dev.VirtualIP, dev.ID, ownerUser);
  }
  return errs;
}

// The account's own sessions only (its terminal user): an administrator's
// sessions on another account's device run as that account and end with
// the console's tunnels.
std::vector<base::Error> Terminal::sweepAccount(const base::Context& ctx, std::string_view accountID) {
  if (accountID.empty()) return {};
  // Rights are read afresh, so a revocation must be stored before the sweep runs. An account that
  // still may use terminals, for example through the other scope of the capability, keeps its
  // sessions. A failed read does not return and goes on to the kills.
  auto may = mayUseTerminals(s_, ctx, accountID);
  if (!may) {
    base::Logf("coordsvc: account sweep {}: terminal rights re-check failed, killing anyway: {}",
               base::Quote(accountID), may.error().Text());
  } else if (*may) {
    return {};
  }
  const std::string ownerUser = termproto::WtUnixUser(accountID);
  std::vector<base::Error> errs;
  // Shared-in devices are part of the list because the lost right is the account's own: it ends
  // sessions on other owners' devices as well.
  for (const auto& dev : accountTerminalDevices(ctx, s_.store(), accountID)) {
    if (dev.VirtualIP.empty()) continue;  // no slot name to address
    if (s_.deps().Terminals) {
      if (auto killed = s_.deps().Terminals->KillDeviceSessionsForAccount(ctx, accountID, dev.VirtualIP, dev.ID);
          !killed) {
        errs.push_back(
            wrapf(fmt::format("sweep terminal sessions of {} for account {}", dev.ID, accountID), killed.error()));
      }
    }
    fanOutKillDeviceOwned(s_, kills_, ctx, dev.VirtualIP, dev.ID, ownerUser);
  }
  return errs;
}

}  // namespace coordsvc
