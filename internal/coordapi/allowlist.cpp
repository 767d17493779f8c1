// The terminal allow-list: which overlay addresses an account's terminal
// connections may reach. A local terminal component asks per account on
// the admin listener; the owner role reaches everything, any other account
// its own usable devices and those other accounts share with it for
// terminal use.
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/coordapi/admin_listener.h"
#include "internal/coordapi/respond.h"
#include "internal/coordapi/server.h"
#include "internal/coordsvc/fleet/shares.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/store/store.h"

namespace coordapi {

namespace {

// Holds only a reference, so the ReachableVIPs must live until the answer has been written.
struct allowlistAnswer {
  const ReachableVIPs& v;
};
void writeJSON(base::json::Writer& j, const allowlistAnswer& a) {
  auto list = [&](const std::vector<std::string>& ips) {
    // An empty list is written as null, not as []. An owner's answer is therefore owner true with
    // both lists null.
    if (ips.empty()) {
      j.Null();
      return;
    }
    j.Array([&] {
      for (const auto& ip : ips) j.String(ip);
    });
  };
  j.Object([&] {
    j.Key("owner").Bool(a.v.Owner);
    j.Key("v4");
    list(a.v.V4);
    j.Key("v6");
    list(a.v.V6);
  });
}

// A failed status lookup is passed on as an error, so a device is never taken for unsuspended
// because its status could not be read.
base::Result<bool> isSuspended(const base::Context& ctx, store::sqliteStore& st, std::string_view deviceID) {
  TRY_ASSIGN(status, st.GetDeviceStatus(ctx, deviceID));
  return status.Suspended;
}

}  // namespace

// Walks the grantee's active shares but judges each device against all of the grants together. A
// device covered by two shares reaches add twice, so the caller has to drop duplicates.
base::Result<void> addGranteeShared(const base::Context& ctx, store::sqliteStore& st, std::string_view granteeID,
                                    const std::function<void(const protocol::Device&)>& add) {
  TRY_ASSIGN(rows, st.ListActiveSharesForGrantee(ctx, granteeID));
  const auto grants = coordsvc::ShareGrants(rows);
  // Remembers the verdict per device id. The grants and the grantee stay the same during the call,
  // so a verdict cannot change between shares.
  std::map<std::string, bool, std::less<>> terminalByDevice;
  auto consider = [&](const protocol::Device& d) {
    auto it = terminalByDevice.find(d.ID);
    if (it == terminalByDevice.end()) {
      bool terminal =
          sharecaps::EffectiveShareCaps(grants, d.ID, d.AccountID, granteeID).Has(sharecaps::CapTerminal);
      it = terminalByDevice.emplace(d.ID, terminal).first;
    }
    if (it->second) add(d);
  };
  for (const auto& share : rows) {
    // A share that names a device covers just that one; without a device it covers the devices of
    // the owner's account.
    if (!share.OwnerDeviceID.empty()) {
      auto dev = st.GetDevice(ctx, share.OwnerDeviceID);
      if (!dev) {
        // A shared device that no longer exists is skipped, while any other store error ends the
        // whole computation.
        if (base::Is(dev.error(), store::ErrNotFound)) continue;
        return base::Fail(dev.error());
      }
      TRY_ASSIGN(suspended, isSuspended(ctx, st, dev->ID));
      if (suspended) continue;
      consider(*dev);
      continue;
    }
    TRY_ASSIGN(devs, st.ListDevicesByAccountID(ctx, share.OwnerAccountID));
    for (const auto& d : devs) {
      TRY_ASSIGN(suspended, isSuspended(ctx, st, d.ID));
      if (suspended) continue;
      consider(d);
    }
  }
  return {};
}

base::Result<ReachableVIPs> ReachableVIPsForAccount(const base::Context& ctx, store::sqliteStore& st,
                                                    std::string_view accountID, std::string_view skip4,
                                                    std::string_view skip6) {
  // Read first because an owner needs no lists; an unknown account already fails here.
  TRY_ASSIGN(role, st.GetAccountRole(ctx, accountID));
  ReachableVIPs out;
  if (role == "owner") {
    out.Owner = true;
    return out;
  }
  std::set<std::string, std::less<>> handled;
  auto add = [&](const protocol::Device& d) {
    // Own and shared devices both pass through here, so this one test drops detached devices and
    // repeats for both.
    if (d.DetachedAt || handled.contains(d.ID)) return;
    handled.insert(d.ID);
    // Each address is judged by itself: a device whose IPv4 address is left out can still add its
    // IPv6 address.
    if (!d.VirtualIP.empty() && d.VirtualIP != skip4) out.V4.push_back(d.VirtualIP);
    if (d.VirtualIPv6 && !d.VirtualIPv6->empty() && *d.VirtualIPv6 != skip6) out.V6.push_back(*d.VirtualIPv6);
  };
  TRY_ASSIGN(own, st.ListDevicesByAccountID(ctx, accountID));
  for (const auto& d : own) {
    TRY_ASSIGN(suspended, isSuspended(ctx, st, d.ID));
    if (suspended) continue;
    add(d);
  }
  TRY(addGranteeShared(ctx, st, accountID, add));
  return out;
}

void Server::handleTerminalAllowlist(httpd::Request& r, httpd::Response& w) {
  const std::string account = r.Query("account");
  // A missing account parameter and any failure of the computation get the same text as an unknown
  // route, so the caller learns nothing about the cause.
  if (account.empty()) return httpd::Error(w, "404 page not found", 404);
  auto reach = ReachableVIPsForAccount(r.ctx(), *Store, account, ServerVIP, "");
  if (!reach) return httpd::Error(w, "404 page not found", 404);
  writeJSON(w, 200, allowlistAnswer{*reach});
}

}  // namespace coordapi
