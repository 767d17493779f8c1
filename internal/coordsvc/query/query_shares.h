// The records of the shares page's views (Query::Shares and
// Query::SharesPublished, query_shares.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/coordsvc/fleet/devterm_shares.h"
#include "internal/protocol/devices.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/shares.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// One share as the shares page shows it.
struct ShareRow {
  std::string ID;
  std::string PeerEmail;      // the other account's; empty when unreadable
  std::string OwnerDeviceID;  // empty for a whole-account share
  std::string DeviceHostname;
  std::string DeviceNote;
  std::string DeviceVIP;
  bool DeviceResolved = false;  // the shared device was found (not revoked)
  std::string Status;
  sharecaps::Set Caps;
  bool Dismissable = false;
  bool Reinvitable = false;  // outgoing rows only
  std::optional<ShareDevTermView> DevTerm;
};

struct SharesView {
  std::vector<ShareRow> Outgoing;  // not hidden by the caller, newest first
  std::vector<ShareRow> Incoming;  // not hidden by the caller, newest first
  std::vector<protocol::Device> Devices;  // the caller's live devices, oldest first
  std::vector<ShareDevTermDevice> DevTermDevices;  // one per entry of Devices
};

// A gateway service that another account publishes on one of the caller's
// devices.
struct SharesPublishedRow {
  std::string ServiceID;
  std::string Subdomain;
  std::string DeviceID;
  std::string DeviceHostname;
  std::string DeviceNote;
  bool DeviceResolved = false;  // revoked devices included
  std::string VIP;
  std::int64_t Port = 0;
  std::string PublisherAccountID;
  std::string PublisherEmail;
  bool PublisherResolved = false;
  bool Enabled = false;
  bool Live = false;  // the gateway routes it now
};

// The row without Reinvitable and DevTerm; the peer account and the shared
// device are read for this row alone.
ShareRow shareRow(const base::Context& ctx, store::sqliteStore& r, std::string_view peerAccountID,
                  const store::CrossAccountShareRow& share);
// A revoked share may be hidden.
bool shareDismissable(std::string_view status);
// Whether the owner can invite the same grantee for the same scope again
// once this row is out of the way: an accepted share, or one revoked after
// it was accepted.
bool shareReinvitable(std::string_view status, bool withdrawn);

}  // namespace coordsvc
