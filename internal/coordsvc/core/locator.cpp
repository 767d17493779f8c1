// Small members of the locator every sub-service shares: the online
// threshold, the writable check and request ids.
#include "internal/coordsvc/core/locator.h"

#include "internal/crypto/random.h"
#include "internal/protocol/reports.h"

namespace coordsvc {

base::Duration Services::OnlineThreshold() const {
  if (!deps_.OnlineThreshold) return base::Duration::zero();
  return deps_.OnlineThreshold();
}

base::Result<void> Services::requireWritable() const {
  if (!writable()) return base::Fail(ErrStandbyReadOnly);
  return {};
}

base::Result<std::string> newRequestID(std::string_view prefix) {
  auto hex = crypto::RandomHex(32);
  if (!hex) return base::Fail(base::Wrap(hex.error(), "request id"));
  return std::string(prefix) + *hex;
}

const std::vector<std::string>& controlStateRequiredKeys() { return protocol::ControlStateAlwaysKeys(); }

}  // namespace coordsvc
