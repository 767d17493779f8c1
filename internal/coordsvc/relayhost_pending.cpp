// The host exchange's steps that belong to the terminal-gateway adoption
// writes and to the verified apply, which are not built yet. Until they
// are, each does the least that is still true: no apply is recorded and no
// apply-result or legacy clean-up line is written.
#include "internal/coordsvc/devterm.h"

namespace coordsvc {

void termHostApplyResultAudit(std::string_view, std::string_view, std::string_view, std::int64_t,
                              const protocol::TermHostProgress&, const protocol::TermHostProgress&) {}

base::Result<void> DevTerm::ttydLegacyAudit(const base::Context&, std::string_view,
                                            const std::optional<protocol::TermgwTtydFacts>&) {
  return {};
}

base::Result<store::DevTermRelayHost> DevTerm::relayApplyRecord(const base::Context&,
                                                                const store::DevTermRelayHost& row,
                                                                const protocol::TermRelayHostReport&) {
  return row;
}

}  // namespace coordsvc
