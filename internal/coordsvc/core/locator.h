// The service locator: one object, built once at start-up by New, through
// which the agent API and the console reach every write operation and read
// model. It owns a completed copy of its dependencies and one instance of
// each sub-service; each sub-service keeps a back reference to it. This
// header declares the locator alone (its sub-services by name only), so a
// sub-service's sources include it and the headers of the sub-services they
// call, nothing more; ../services.h gives the callers outside the layer the
// locator with every sub-service.
//
// A sub-service's operation follows one order: the writable check
// (requireWritable), its own rights checks where it makes them, the target
// lookup, the store write and its audit line, then the follow-up effects of
// its row (EffectsOf) through bump, dirty, sweep and devTermEffects.
// Failures of follow-up work become one SideEffectError (sideEffects).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/coordsvc/core/deps.h"
#include "internal/coordsvc/core/effects.h"
#include "internal/coordsvc/core/errors.h"

namespace store {
struct CrossAccountShareRow;
}

namespace coordsvc {

class Devices;
class Register;
class Control;
class Shares;
class AuthKeys;
class Upgrades;
class Accounts;
class Gateway;
class Terminal;
class Query;
class Settings;
class DevTerm;

class Services {
 public:
  // Use New.
  explicit Services(coordsvc::Deps deps);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // A copy of the completed dependencies.
  coordsvc::Deps Deps() const { return deps_; }
  // The online window (Deps' OnlineThreshold, read afresh), zero without it.
  base::Duration OnlineThreshold() const;

  // For the sub-services.
  const coordsvc::Deps& deps() const { return deps_; }
  store::sqliteStore& store() const { return *deps_.Store; }
  base::Time now() const { return deps_.Now(); }
  bool writable() const { return deps_.Writable(); }
  // ErrStandbyReadOnly on a box that may not write.
  base::Result<void> requireWritable() const;

  // Follow-up mechanisms (see effects.h).
  //
  // Wakes, when the row says so: the owner (a non-empty id), the management
  // hubs, then each grantee once in order (never the empty id or the
  // owner). Nothing without a topology notifier; never fails.
  void bump(std::string_view owner, const std::vector<std::string>& grantees, const Effects& e) const;
  // Marks the app gateway dirty when the row says so and a dirtier exists.
  void dirty(const Effects& e) const;
  // Ends the device's web-terminal sessions of the owner and of each
  // distinct grantee; returns the failures.
  std::vector<base::Error> sweep(const base::Context& ctx, const std::vector<std::string>& grantees,
                                 std::string_view owner, std::string_view deviceVIP, std::string_view deviceID);
  // The same sweep for the devices one share covers, for the grantee.
  std::vector<base::Error> sweepShare(const base::Context& ctx, const store::CrossAccountShareRow& share);
  // When the account may no longer use web terminals, the same sweep for
  // its own devices and those shared in to it.
  std::vector<base::Error> sweepAccount(const base::Context& ctx, std::string_view accountID);
  // The device-terminal follow-up, flag by flag (hosted relays, plans,
  // fleet, relays); every failure is collected, none stops the rest.
  std::vector<base::Error> devTermEffects(const base::Context& ctx, const Effects& e, const DevTermTargets& t);
  // After a write: a coded refusal other than "internal" runs nothing; an
  // "internal" or foreign failure recomputes only the plans (the write may
  // have committed part of its work), logs their failures and returns the
  // write's error; a success runs the whole row and reports failures as a
  // SideEffectError named op.
  base::Result<void> devTermEffectsAfterWrite(const base::Context& ctx, std::string_view op,
                                              const base::Result<void>& write, const Effects& e,
                                              const DevTermTargets& t);
  // Runs the whole row and only logs its failures.
  void logDevTermEffects(const base::Context& ctx, std::string_view op, const Effects& e, const DevTermTargets& t);

  // Wakes the relays through DevTerm itself (never a test's hooks).
  void bumpDevTermRelays(const std::vector<std::string>& relayIDs) const;

  // Replaces the device-terminal hooks (tests); nullptr restores DevTerm.
  void setDevTermHooksForTest(DevTermHooks* hooks) { hooks_ = hooks ? hooks : devTerm_; }

 private:
  coordsvc::Deps deps_;
  // The sub-services themselves, built by the constructor (services.cpp,
  // the one file that sees every folder), which also hands each the
  // implementations of the interfaces it declares for the folders above
  // it; the members below name them.
  struct parts;
  std::unique_ptr<parts> parts_;

 public:
  coordsvc::Devices& Devices;
  coordsvc::Register& Register;
  coordsvc::Control& Control;
  coordsvc::Shares& Shares;
  coordsvc::AuthKeys& AuthKeys;
  coordsvc::Upgrades& Upgrades;
  coordsvc::Accounts& Accounts;
  coordsvc::Gateway& Gateway;
  coordsvc::Terminal& Terminal;
  coordsvc::Query& Query;
  coordsvc::Settings& Settings;
  coordsvc::DevTerm& DevTerm;

 private:
  DevTermHooks* hooks_;
  // DevTerm and the web-terminal sweeps (fleet/terminal.h), which live
  // above the core: the constructor (services.cpp) registers them.
  DevTermHooks* devTerm_;
  SessionSweeps* sweeps_;
};

// Builds the locator from deps, filling in: the system clock for Now,
// "always writable" for Writable, and Store as the Reader. Never fails,
// starts nothing, performs no I/O.
std::shared_ptr<Services> New(Deps deps);

// 32 random bytes as 64 lower-case hex digits after the prefix ("dev_",
// "ctlreq_", "diagreq_").
base::Result<std::string> newRequestID(std::string_view prefix);

// The JSON keys that a full control-state readback always carries, in
// record order; an output holding any of them is no bare receipt.
const std::vector<std::string>& controlStateRequiredKeys();

}  // namespace coordsvc
