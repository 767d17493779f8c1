#include "internal/coordsvc/services.h"

#include "internal/crypto/passwordpool.h"
#include "internal/crypto/random.h"
#include "internal/protocol/reports.h"
#include "internal/store/store.h"
#include "internal/coordsvc/termgw_client.h"

namespace coordsvc {

namespace {

Deps complete(Deps d) {
  if (!d.Now) d.Now = [] { return base::Time::Now(); };
  if (!d.Writable) d.Writable = [] { return true; };
  if (!d.Reader && d.Store) d.Reader = d.Store;
  if (!d.Passwords) d.Passwords = crypto::SharedPasswordPool();
  if (!d.TermgwClient) d.TermgwClient = std::make_shared<TermgwClient>();
  return d;
}

}  // namespace

Services::Services(coordsvc::Deps deps)
    : deps_(complete(std::move(deps))),
      Devices(*this),
      Register(*this),
      Control(*this),
      Shares(*this),
      AuthKeys(*this),
      Upgrades(*this),
      Accounts(*this),
      Gateway(*this),
      Terminal(*this),
      Query(*this),
      Settings(*this),
      DevTerm(*this),
      hooks_(&DevTerm) {}

std::shared_ptr<Services> New(Deps deps) { return std::make_shared<Services>(std::move(deps)); }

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
