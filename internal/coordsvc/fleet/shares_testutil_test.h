// A helper shared by the share service's and the shares views' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/base/time.h"
#include "internal/store/store.h"

namespace coordsvc::testing {

// A "members" gateway service "sub-<id>" on port 8080 of the device.
inline void addGatewayService(store::sqliteStore& st, const std::string& id, const std::string& account,
                              const std::string& device, bool enabled, base::Time at) {
  // Subdomain is derived from the id, so id "a" gives "sub-a" and services with different ids
  // never share a subdomain. CreatedAt and UpdatedAt both take the given time, so the row looks as
  // if it was never edited.
  auto r = st.CreateGatewayService(base::Context::Background(), store::GatewayService{.ID = id,
                                                                                    .AccountID = account,
                                                                                    .Subdomain = "sub-" + id,
                                                                                    .DeviceID = device,
                                                                                    .Port = 8080,
                                                                                    .Scheme = "http",
                                                                                    .AuthMode = "members",
                                                                                    .Enabled = enabled,
                                                                                    .CreatedAt = at,
                                                                                    .UpdatedAt = at});
  // ASSERT_TRUE expands to a plain return, which is why the helper returns void. A failure here
  // ends this helper but not its caller: the test goes on without the row unless it checks
  // HasFatalFailure itself.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

}  // namespace coordsvc::testing
