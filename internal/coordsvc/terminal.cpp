#include "internal/coordsvc/terminal.h"

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/coordsvc/services.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// The devices a share covers: its device (revoked included), or every
// device of the owner account, live ones first. A failed read logs and
// sweeps fewer devices rather than failing the operation.
std::vector<protocol::Device> shareAffectedDevices(const base::Context& ctx, store::sqliteStore& st,
                                                   const store::CrossAccountShareRow& share) {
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
  auto revoked = st.ListRevokedDevices(ctx);
  if (!revoked) {
    base::Logf("coordsvc: share sweep: cannot list revoked devices for account-scope share {} (已吊销设备上的会话可能漏清): {}",
               share.ID, revoked.error().Text());
    return out;
  }
  for (auto& r : *revoked) {
    if (r.Device.AccountID == share.OwnerAccountID) out.push_back(std::move(r.Device));
  }
  return out;
}

}  // namespace

// The session sweeps belong to the server-terminal backend, which is not
// built yet: until it is, the device sweep ends no session, and the share
// sweep ends only the local sessions (the terminal gateway hosts are asked
// once their registry and client exist).
std::vector<base::Error> Services::sweep(const base::Context&, const std::vector<std::string>&, std::string_view,
                                         std::string_view, std::string_view) {
  return {};
}

std::vector<base::Error> Services::sweepShare(const base::Context& ctx, const store::CrossAccountShareRow& share) {
  if (share.GranteeAccountID.empty()) return {};
  std::vector<base::Error> errs;
  for (const auto& dev : shareAffectedDevices(ctx, store(), share)) {
    auto caps = store().ListEffectiveShareCapsForDevice(ctx, dev.ID, dev.AccountID, share.GranteeAccountID);
    if (!caps) {
      base::Logf("coordsvc: share sweep device {} grantee {}: re-check failed, killing anyway: {}", dev.ID,
                 share.GranteeAccountID, caps.error().Text());
    } else if (sharecaps::NewSet(*caps).Has(sharecaps::CapTerminal)) {
      continue;
    }
    if (dev.VirtualIP.empty()) {
      base::Logf("coordsvc: share sweep: device {} has no VIP, its sessions cannot be addressed by name", dev.ID);
      continue;
    }
    if (!deps_.Terminals) continue;
    auto killed = deps_.Terminals->KillDeviceSessionsForAccount(ctx, share.GranteeAccountID, dev.VirtualIP, dev.ID);
    if (!killed) {
      errs.push_back(base::Error::WithCause(
          fmt::format("sweep share sessions of {} for grantee {}: {}", dev.ID, share.GranteeAccountID,
                      killed.error().Text()),
          killed.error()));
    }
  }
  return errs;
}

}  // namespace coordsvc
