// Helpers shared by the views' source files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/coordsvc/query/query_readback.h"
#include "internal/protocol/devices.h"
#include "internal/store/store.h"

namespace coordsvc::queryinternal {

using idSet = std::unordered_set<std::string>;

// The suspended device ids; none when the list fails.
inline idSet suspendedSet(const base::Context& ctx, store::sqliteStore& r) {
  auto ids = r.ListSuspendedDevices(ctx);
  if (!ids) return {};
  return idSet(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

// Account e-mails read at most once per call. A failed or empty read is
// remembered as empty when rememberFailures is set, else tried again.
class emailCache {
 public:
  emailCache(store::sqliteStore& r, bool rememberFailures) : r_(r), remember_(rememberFailures) {}
  void seed(const std::map<std::string, std::string>& known) {
    for (const auto& [id, email] : known) m_.emplace(id, email);
  }
  std::string get(const base::Context& ctx, const std::string& id) {
    if (auto it = m_.find(id); it != m_.end()) return it->second;
    auto acct = r_.GetAccountByID(ctx, id);
    std::string email = acct && *acct ? (*acct)->Email : std::string();
    if (!email.empty() || remember_) m_.emplace(id, email);
    return email;
  }

 private:
  store::sqliteStore& r_;
  bool remember_;
  std::unordered_map<std::string, std::string> m_;
};

// The devices a share covers: the named owner device or every device of
// the owner account; nullopt when they cannot be read.
inline std::optional<std::vector<protocol::Device>> shareDevices(const base::Context& ctx, store::sqliteStore& r,
                                                          const store::CrossAccountShareRow& s) {
  if (!s.OwnerDeviceID.empty()) {
    auto d = r.GetDevice(ctx, s.OwnerDeviceID);
    if (!d) return std::nullopt;
    return std::vector<protocol::Device>{std::move(*d)};
  }
  auto devs = r.ListDevicesByAccountID(ctx, s.OwnerAccountID);
  if (!devs) return std::nullopt;
  return std::move(*devs);
}

// Seen at most the threshold ago.
inline bool onlineAt(const protocol::Device& d, base::Time now, base::Duration threshold) {
  return d.LastSeenAt && now.Sub(*d.LastSeenAt) <= threshold;
}

// The devices' account ids without repeats, in order of first appearance.
std::vector<std::string> distinctAccountIDs(const std::vector<protocol::Device>& devices);

// The device's newest "get_state" result in the account and whether there
// is one; a failed read counts as none.
std::pair<ControlReadback, bool> controlReadback(const base::Context& ctx, store::sqliteStore& r,
                                                 std::string_view accountID, std::string_view deviceID);

// Per-account reads merged into one map by device id: each account read in
// order, a failed read skipped, a later entry replacing an earlier one.
using readbackMap = std::map<std::string, store::ControlStateRow>;
using commandMap = std::map<std::string, store::CommandStatusRow>;
readbackMap mergeControlReadbackForActions(const base::Context& ctx, store::sqliteStore& r,
                                           const std::vector<std::string>& accountIDs,
                                           const std::vector<std::string>& actions);
// Over the account-wide read-back set (state and the route actions).
readbackMap mergeControlReadback(const base::Context& ctx, store::sqliteStore& r,
                                 const std::vector<std::string>& accountIDs);
commandMap mergeCommandStatusForActions(const base::Context& ctx, store::sqliteStore& r,
                                        const std::vector<std::string>& accountIDs,
                                        const std::vector<std::string>& actions);
commandMap mergeCommandStatusForAction(const base::Context& ctx, store::sqliteStore& r,
                                       const std::vector<std::string>& accountIDs, std::string_view action);

}  // namespace coordsvc::queryinternal
