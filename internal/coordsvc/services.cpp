// Services construction: the dependencies a caller left unset get their
// defaults, then every sub-service is built over them.
#include "internal/coordsvc/services.h"

#include "internal/coordsvc/devterm/core_hooks.h"
#include "internal/coordsvc/fleet/termgw_client.h"
#include "internal/coordsvc/hosts/relayhost_stops.h"
#include "internal/crypto/passwordpool.h"
#include "internal/store/store.h"

namespace coordsvc {

namespace {

// Each default is applied only where the caller left the field empty, so given pieces are kept.
// Reader falls back to Store; when both are missing it stays null.
Deps complete(Deps d) {
  if (!d.Now) d.Now = [] { return base::Time::Now(); };
  // Without a writability test the instance counts as writable.
  if (!d.Writable) d.Writable = [] { return true; };
  if (!d.Reader && d.Store) d.Reader = d.Store;
  if (!d.Passwords) d.Passwords = std::make_shared<crypto::PasswordPool>(crypto::PasswordPool::ProcessOptions());
  if (!d.TermgwClient) d.TermgwClient = std::make_shared<TermgwClient>();
  return d;
}

}  // namespace

// In the order the locator has always built them, then the
// implementations that the folders above register with the interfaces
// declared below them.
struct Services::parts {
  // Every part receives the Services object while that object is still under construction.
  explicit parts(Services& s)
      : devices(s),
        register_(s),
        control(s),
        shares(s),
        authKeys(s),
        upgrades(s),
        accounts(s),
        gateway(s),
        terminal(s),
        query(s),
        settings(s),
        devTerm(s),
        lifecycleHooks(s),
        registerHooks(s),
        accountLookups(s),
        relayHostStops(s) {}
  coordsvc::Devices devices;
  coordsvc::Register register_;
  coordsvc::Control control;
  coordsvc::Shares shares;
  coordsvc::AuthKeys authKeys;
  coordsvc::Upgrades upgrades;
  coordsvc::Accounts accounts;
  coordsvc::Gateway gateway;
  coordsvc::Terminal terminal;
  coordsvc::Query query;
  coordsvc::Settings settings;
  coordsvc::DevTerm devTerm;
  // The hook implementations are declared after the sub-services, so they are built after them and
  // destroyed before them.
  DevTermLifecycleHooks lifecycleHooks;
  DevTermRegisterHooks registerHooks;
  DevTermAccountLookups accountLookups;
  ManagedRelayHostStops relayHostStops;
};

// complete() runs on the dependencies before they are stored. The sub-service members are
// initialised through parts_, so parts_ must be declared before them in the class: C++ follows
// declaration order, not the order of this list.
Services::Services(coordsvc::Deps deps)
    : deps_(complete(std::move(deps))),
      parts_(std::make_unique<parts>(*this)),
      Devices(parts_->devices),
      Register(parts_->register_),
      Control(parts_->control),
      Shares(parts_->shares),
      AuthKeys(parts_->authKeys),
      Upgrades(parts_->upgrades),
      Accounts(parts_->accounts),
      Gateway(parts_->gateway),
      Terminal(parts_->terminal),
      Query(parts_->query),
      Settings(parts_->settings),
      DevTerm(parts_->devTerm),
      hooks_(&DevTerm),
      devTerm_(&DevTerm),
      sweeps_(&Terminal) {
  // Wiring waits for the constructor body, when all members exist. One accountLookups object
  // serves both Accounts and AuthKeys.
  Devices.registerLifecycleHooks(parts_->lifecycleHooks);
  Register.registerHooks(parts_->registerHooks);
  Accounts.registerDevTermLookups(parts_->accountLookups);
  AuthKeys.registerDevTermLookups(parts_->accountLookups);
  Shares.registerDevTermShareHooks(DevTerm);
  DevTerm.setRelayHostStops(parts_->relayHostStops);
}

// Defaulted here rather than in a header because destroying the unique_ptr needs the complete type
// of parts.
Services::~Services() = default;

std::shared_ptr<Services> New(Deps deps) { return std::make_shared<Services>(std::move(deps)); }

}  // namespace coordsvc
