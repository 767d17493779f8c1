// The agent's device-terminal status as the coordinator keeps it: the
// shared reader of a device's last report, and which of its windows are
// guest windows (for the end-of-window audit). The ingestion itself is
// DevTerm::IngestStatus (devterm.h).
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/devterm_plans.h"

namespace store {
class sqliteStore;
}

namespace coordsvc {

// The guest windows a device has as last seen, at most this many; also the
// most end-of-window audit lines one report writes.
inline constexpr std::size_t kDevTermGuestSessionsKept = 20;

// The one read devTermStatusOf needs.
class devTermStatusGetter {
 public:
  virtual ~devTermStatusGetter() = default;
  virtual base::Result<store::DevTermStatusRow> GetDevTermStatus(const base::Context& ctx,
                                                                 std::string_view deviceID) = 0;
};

class storeDevTermStatusGetter final : public devTermStatusGetter {
 public:
  explicit storeDevTermStatusGetter(store::sqliteStore& st) : st_(st) {}
  base::Result<store::DevTermStatusRow> GetDevTermStatus(const base::Context& ctx,
                                                         std::string_view deviceID) override;

 private:
  store::sqliteStore& st_;
};

struct DevTermStatusRead {
  protocol::DevTermStatus Status;  // zero when not found
  bool Found = false;
};
// A device without a row, or whose stored body does not decode, has no
// status (no error); other store errors come back unchanged.
base::Result<DevTermStatusRead> devTermStatusOf(const base::Context& ctx, devTermStatusGetter& r,
                                                std::string_view deviceID);

// A report's guest windows count only with a running helper and a local
// hardening result.
bool devTermGuestSessionsKnown(const protocol::DevTermStatus& status);
// The report's "grantee" sessions, the first 20 in order.
std::vector<protocol::DevTermSession> devTermGuestSessionsOf(const protocol::DevTermStatus& status);
// One "devterm.session_end_shared" audit line (actor "system") for each
// guest window before that is not among the windows now (same viewer,
// share, session id and slot), at most 20.
void auditGuestSessionEnds(std::string_view deviceID, const std::vector<protocol::DevTermSession>& before,
                           const std::vector<protocol::DevTermSession>& now);

}  // namespace coordsvc
