#include "internal/coordsvc/terminal.h"

#include "internal/coordsvc/services.h"

namespace coordsvc {

// The session sweeps belong to the server-terminal backend, which is not
// built yet: until it is, they end no session and report nothing.
std::vector<base::Error> Services::sweep(const base::Context&, const std::vector<std::string>&, std::string_view,
                                         std::string_view, std::string_view) {
  return {};
}

std::vector<base::Error> Services::sweepShare(const base::Context&, const store::CrossAccountShareRow&) { return {}; }

}  // namespace coordsvc
