// Helpers of this package's tests: resolved service rows and scoped
// environment settings (the root domain, the time zone).
#pragma once

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "internal/gateway/routes.h"
#include "internal/store/gateway_services.h"

namespace gateway::testing {

// An enabled service of account acct-1 on device dev-<subdomain>.
inline store::ResolvedGatewayService resolved(const std::string& subdomain, const std::string& vip, std::int64_t port,
                                              const std::string& scheme, const std::string& authMode) {
  store::ResolvedGatewayService r;
  r.Service.ID = "gws_" + subdomain;
  r.Service.AccountID = "acct-1";
  r.Service.Subdomain = subdomain;
  r.Service.DeviceID = "dev-" + subdomain;
  r.Service.Port = port;
  r.Service.Scheme = scheme;
  r.Service.AuthMode = authMode;
  r.Service.Enabled = true;
  r.VIP = vip;
  return r;
}

// Sets an environment variable for the life of the object.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RootDomainScope : public EnvScope {
 public:
  explicit RootDomainScope(const std::string& domain) : EnvScope("COORD_GW_ROOT_DOMAIN", domain) {}
};

// The local time zone for the life of the object.
class TZScope {
 public:
  explicit TZScope(const std::string& tz) : env_(std::make_unique<EnvScope>("TZ", tz)) { ::tzset(); }
  ~TZScope() {
    env_.reset();
    ::tzset();
  }

 private:
  std::unique_ptr<EnvScope> env_;
};

}  // namespace gateway::testing
