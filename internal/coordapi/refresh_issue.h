// A refresh token issued for a device at login or enrolment.
#pragma once

#include <string>

#include "internal/base/time.h"

namespace coordapi {

struct IssuedRefresh {
  std::string Token;    // the text, handed to the client once
  base::Time ExpiresAt;  // the zero time for a long-lived device
};

}  // namespace coordapi
