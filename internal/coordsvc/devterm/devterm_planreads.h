// What a recompute of every plan reads once for all its devices. The pass
// holds every plan stripe for its whole run, so what it read stays what a
// read of each device's own would find: a write that commits after the
// read is followed by its own recompute, which waits for the stripes.
//
// The pass runs on its caller's thread; while it does, the plan
// computation it calls on that thread (devterm_plans.cpp, the access
// decision in devterm_access.cpp) takes the account reads, the switch,
// the share grants and the relays from here instead of the store. Any
// other thread, and the same thread outside the pass, reads afresh.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/coordsvc/devterm/devterm_switch.h"
#include "internal/rbac/rbac.h"
#include "internal/store/store.h"

namespace coordsvc {

class DevTerm;

struct devTermFullPass {
  const DevTerm* Owner = nullptr;
  // The switch, read under the stripes at the pass's first device.
  std::optional<DevTermSwitch> Switch;
  // The live devices and the stored plan rows, by device id.
  std::unordered_map<std::string_view, const protocol::Device*> Devices;
  std::unordered_map<std::string_view, const store::DevTermPeerPlan*> Rows;
  // Every share grant by device (grantee, then share, as a device's own
  // listing orders them), when the one read of them all succeeded; else
  // each device's are read on their own.
  std::optional<std::map<std::string, std::vector<store::DevTermShareGrant>, std::less<>>> Grants;
  // Read once and kept; a failed read is not kept (the next device reads
  // again).
  std::map<std::string, rbac::Subject, std::less<>> Subjects;
  std::map<std::string, bool, std::less<>> UseCaps;
  std::optional<std::vector<store::DevTermRelay>> Relays;
};

// The full pass of dt running on this thread, or null.
devTermFullPass* devTermFullPassOf(const DevTerm* dt);

// Makes pass the one of this thread for the scope's life.
class devTermFullPassScope {
 public:
  explicit devTermFullPassScope(devTermFullPass& pass);
  ~devTermFullPassScope();
  devTermFullPassScope(const devTermFullPassScope&) = delete;
  devTermFullPassScope& operator=(const devTermFullPassScope&) = delete;

 private:
  devTermFullPass* prev_;
};

}  // namespace coordsvc
