// Access lists of the terminal gateway hosts: per host, the (device,
// account, virtual IP) rows of the devices bound to it and the accounts that
// may reach them there, stamped with a version, and the loop that pushes
// them to each host's "/api/acl" whenever they change (and every so often
// regardless).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/shares.h"
#include "internal/termgwclient/termgwclient.h"
#include "internal/webterm/registry.h"

namespace coordsvc {

class Services;

using termgwclient::ACLDevice;
using termgwclient::ACLSnapshot;

// One row before it becomes an ACLDevice.
struct HostBinding {
  std::string DeviceID;
  std::string AccountID;
  std::string VirtualIP;
};

// The snapshot of the rows in their order, versioned by the issue time.
ACLSnapshot BuildACLSnapshot(std::string_view hostID, const std::vector<HostBinding>& rows, base::Time issuedAt);

// Lower-case hex SHA-256 of the host id and, per row, a zero byte before
// each of its three fields; the version and the issue time do not enter.
std::string ContentKey(const ACLSnapshot& s);

// Whether the accepted shares give the viewer "share.terminal" on the
// device of that owner.
bool SharedTerminalCapGranted(const std::vector<store::CrossAccountShareRow>& shares, std::string_view deviceID,
                              std::string_view ownerID, std::string_view viewerID);

// Whether the account may use web terminals now, as the console decides
// it: the console owner, or "terminal.use" held at scope self or all. An
// account that no longer exists may not.
base::Result<bool> mayUseTerminals(Services& s, const base::Context& ctx, std::string_view accountID);

// What the push loop knows each host to have confirmed: the content key of
// its last accepted snapshot. In memory only, one per loop.
class aclPushState {
 public:
  // Whether key differs from the last delivered one (none counts as
  // different).
  bool changed(std::string_view hostID, std::string_view key);
  void markDelivered(std::string_view hostID, std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

// The steps of the push, over the service layer's store, clock, registry
// and client.
std::shared_ptr<const webterm::HostSet> hostSet(Services& s, const base::Context& ctx);
base::Result<std::vector<HostBinding>> granteeACLRows(Services& s, const base::Context& ctx, std::string_view hostID);
base::Result<ACLSnapshot> buildACLFor(Services& s, const base::Context& ctx, std::string_view hostID);
base::Result<void> pushACLTo(Services& s, const base::Context& ctx, std::string_view hostID,
                             const std::shared_ptr<const token::Issuer>& issuer, const webterm::Host& host,
                             const ACLSnapshot& snap);
// One pass over every eligible host; a changed-only pass (forced false)
// pushes only lists whose content key moved since the host's last
// confirmation.
void aclPushRound(Services& s, const base::Context& ctx, aclPushState& state, bool forced);

// The terminal sub-service's two push operations. (They take the service
// layer rather than sitting on Terminal so that terminal.h, which nearly
// every file includes through services.h, stays as it is.)
//
// Builds the host's access list and pushes it now, whether or not the loop
// serves the host: "standby_read_only" on a standby, "not_found" for a host
// the registry does not hold.
base::Result<void> PushACL(Services& s, const base::Context& ctx, std::string_view hostID);
// Pushes every eligible host's access list at once, then whenever it
// changed (every changedEvery) and regardless (every forcedEvery), until ctx
// ends. Returns at once, after one log line, on a read-only box.
void RunACLPushLoop(Services& s, const base::Context& ctx, base::Duration changedEvery, base::Duration forcedEvery);

}  // namespace coordsvc
