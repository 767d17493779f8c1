// Web-terminal hosts, bindings, presets, notes, themes, fonts and the access-list push.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
//
// The writes check no rights and validate nothing, by design: their only
// callers are the console's gated handlers (which check capabilities,
// authorise the target and validate the values first) and the
// authenticated peer slot-note endpoint. Expose them nowhere else. A write
// is refused on a read-only box ("standby_read_only"), writes one store
// statement (or transaction), wraps a store failure as "internal" with
// "terminal <words> failed", writes no audit line and runs no follow-up.
//
// It also runs the core's session sweeps (SessionSweeps, behind
// Services::sweep, sweepShare and sweepAccount): the local kills under the
// caller's context, the hosts' kills queued in the background on queues it
// owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/coordsvc/fleet/remote_kills.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

// One terminal gateway host as the console submits it; the secrets are
// already sealed.
struct TermgwHostInput {
  std::string HostID;
  std::string Name;
  std::string URL;
  std::string PublicEntry;
  std::string EdgeLabel;
  std::string SecretEnc;
  std::string SecretEncPrev;
};

class Terminal final : public SessionSweeps {
 public:
  explicit Terminal(Services& s) : s_(s) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The store clears the binding's entry when the host changes.
  base::Result<void> SetDeviceHost(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                   std::string_view viewerAccountID, std::string_view hostID);
  base::Result<void> SetDeviceEntry(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                    std::string_view viewerAccountID, std::string_view entryID);
  base::Result<void> SetDevicePreset(const base::Context& ctx, const rbac::Subject& who, std::string_view deviceID,
                                     std::string_view viewerAccountID, std::string_view preset, bool enabled);
  // An empty note deletes it.
  base::Result<void> SetSlotNote(const base::Context& ctx, const rbac::Subject& who, std::string_view hostID,
                                 std::string_view deviceID, std::string_view viewerAccountID, std::int64_t slot,
                                 std::string_view note);
  base::Result<void> UpsertHost(const base::Context& ctx, const rbac::Subject& who, const TermgwHostInput& in);
  // Whether a host row existed.
  base::Result<bool> DeleteHost(const base::Context& ctx, const rbac::Subject& who, std::string_view hostID);
  base::Result<void> SetTheme(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                              std::string_view colors);
  base::Result<void> DeleteTheme(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID);
  base::Result<void> SetFont(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID,
                             std::int64_t size, std::string_view family);
  base::Result<void> DeleteFont(const base::Context& ctx, const rbac::Subject& who, std::string_view accountID);

  // SessionSweeps (see effects.h).
  std::vector<base::Error> sweep(const base::Context& ctx, const std::vector<std::string>& grantees,
                                 std::string_view owner, std::string_view deviceVIP,
                                 std::string_view deviceID) override;
  std::vector<base::Error> sweepShare(const base::Context& ctx, const store::CrossAccountShareRow& share) override;
  std::vector<base::Error> sweepAccount(const base::Context& ctx, std::string_view accountID) override;

 private:
  base::Result<void> writable() const;
  Services& s_;
  // The sweeps' remote kills, queued per host; at the end each host's
  // worker finishes the call in hand and the rest is dropped.
  RemoteKillQueues kills_;
};

}  // namespace coordsvc
