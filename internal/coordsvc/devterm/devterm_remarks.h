// Device-terminal slot remarks: the short label a viewer gives one of its
// windows on a device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

// The remark as it is stored: invalid UTF-8 as U+FFFD, tab and line breaks
// as spaces, other control characters and the invisible formatting and
// direction marks removed, white space trimmed. More than 32 characters
// left is ErrDevTermSlotNoteTooLong; an empty result means no remark.
base::Result<std::string> normalizeDevTermRemark(std::string_view remark);

// The viewer's own remark on one of its five windows on the device; a
// remark that normalises to empty clears it. Audited as
// "devterm.set_remark" <device>:<slot>; nothing follows.
base::Result<void> SetSlotRemark(Services& svc, const base::Context& ctx, const rbac::Subject& who,
                                 std::string_view deviceID, std::int64_t slot, std::string_view remark);
// The stored remark of the viewer's slot; empty when none.
base::Result<std::string> slotRemark(Services& svc, const base::Context& ctx, std::string_view deviceID,
                                     std::string_view viewerAccountID, std::int64_t slot);

}  // namespace coordsvc
