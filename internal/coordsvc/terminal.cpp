#include "internal/coordsvc/terminal.h"

#include "internal/coordsvc/services.h"

namespace coordsvc {

// The session sweep belongs to the server-terminal backend, which is not
// built yet: until it is, the sweep ends no session and reports nothing.
std::vector<base::Error> Services::sweep(const base::Context&, const std::vector<std::string>&, std::string_view,
                                         std::string_view, std::string_view) {
  return {};
}

}  // namespace coordsvc
