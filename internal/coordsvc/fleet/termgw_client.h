// The service layer's terminal gateway client (Deps::TermgwClient): the host
// API client of internal/termgwclient under the name deps.h declares.
#pragma once

#include <utility>

#include "internal/termgwclient/termgwclient.h"

namespace coordsvc {

class TermgwClient : public termgwclient::Client {
 public:
  // A client with the default limits.
  TermgwClient() = default;
  explicit TermgwClient(termgwclient::Client c) : termgwclient::Client(std::move(c)) {}
};

}  // namespace coordsvc
