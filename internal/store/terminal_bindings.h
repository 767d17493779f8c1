// Device terminal bindings: per device and viewer account, the terminal
// gateway host that serves the viewer's server terminals of the device and
// the relay entry the browser reaches them through ("" = direct). The
// table has no foreign key; device and account deletion clear it
// (terminal_hooks.h) and every listing joins devices.
//
// A standby copy may lag behind the schema: without viewer_account_id
// every viewer reads the device's one row (the owner's), without entry_id
// every binding reads direct. Each fall-back logs at most once a minute.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/store/frame.h"

namespace store {

// Limits one log line to once per interval. Each throttled line has its
// own process-wide instance.
class logThrottle {
 public:
  // True when the caller may write its line now; the first call always is.
  bool allow(base::Time now, base::Duration interval);

 private:
  std::mutex mu_;
  base::Time last_;  // zero until a line was first allowed
};

inline constexpr base::Duration kFallbackLogEvery = std::chrono::minutes(1);

// The clock of the store's throttled lines; tests replace it (an empty
// function restores the real clock).
base::Time throttleNow();
void setThrottleClockForTest(std::function<base::Time()> clock);

struct DeviceTerminalBinding {
  std::string Host;
  std::string EntryID;  // "" = direct
};

struct DeviceBoundToHost {
  std::string DeviceID;
  std::string AccountID;  // the device's owner
  std::string VirtualIP;
};

struct GranteeBoundToHost {
  std::string DeviceID;
  std::string DeviceAccountID;  // the owner
  std::string ViewerAccountID;  // the grantee who made the binding
  std::string VirtualIP;
};

class DeviceTerminalBindingOps : protected Family {
 public:
  // ErrNotFound when the pair has no row.
  base::Result<DeviceTerminalBinding> GetDeviceTerminalBinding(const base::Context& ctx, std::string_view deviceID,
                                                               std::string_view viewerAccountID);
  base::Result<std::string> GetDeviceTerminalHost(const base::Context& ctx, std::string_view deviceID,
                                                  std::string_view viewerAccountID);
  // A changed host (compared exactly) drops the entry; the same host keeps it.
  base::Result<void> SetDeviceTerminalHost(const base::Context& ctx, std::string_view deviceID,
                                           std::string_view viewerAccountID, std::string_view host);
  // Never touches the host of a row; a new row takes the column default
  // 'local'. Clearing the entry of a pair without a row writes nothing.
  base::Result<void> SetDeviceTerminalEntry(const base::Context& ctx, std::string_view deviceID,
                                            std::string_view viewerAccountID, std::string_view entryID);
  // Bindings to the host made by the devices' owners, live devices only,
  // by device id. A missing table reads as none.
  base::Result<std::vector<DeviceBoundToHost>> ListDevicesBoundToHost(const base::Context& ctx, std::string_view host);
  // Bindings to the host made by other viewers, by device then viewer.
  base::Result<std::vector<GranteeBoundToHost>> ListGranteeBindingsForHost(const base::Context& ctx,
                                                                           std::string_view host);

 protected:
  ~DeviceTerminalBindingOps() = default;
};

// Clears the entry of every binding on the host or through an entry of
// that id (the rows and their hosts stay); an empty id does nothing.
base::Result<void> clearTerminalEntryRowsForHost(const base::Context& ctx, Exec& tx, std::string_view hostID);

}  // namespace store
