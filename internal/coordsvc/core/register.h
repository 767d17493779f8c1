// Device registration: new devices, re-attachment, re-use and machine switch.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/coordsvc/core/authkey_secrets.h"
#include "internal/coordsvc/core/register_types.h"
#include "internal/crypto/passwordpool.h"
#include "internal/rbac/rbac.h"

namespace coordsvc {

class Services;

class Register {
 public:
  explicit Register(Services& s) : s_(s) {}
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  // Enrolment with the caller's account (only who.AccountID is used).
  base::Result<RegisterResult> WithAccount(const base::Context& ctx, const rbac::Subject& who,
                                           const RegisterRequest& req, const AccountOptions& opts);
  // Enrolment with an auth key, its text exactly as the agent sent it.
  base::Result<RegisterResult> WithKey(const base::Context& ctx, const RegisterRequest& req,
                                       std::string_view authKey);

  // The device-terminal hooks, registered by the locator.
  void registerHooks(RegisterHooks& hooks) { registered_ = hooks_ = &hooks; }
  // Replaces them (tests); nullptr restores the registered ones.
  void setHooksForTest(RegisterHooks* hooks) { hooks_ = hooks ? hooks : registered_; }

 private:
  // With detachPending set, a new row's implicit detach is not run but
  // reported there, for the caller to run once the registration stands.
  base::Result<RegisterResult> enroll(const base::Context& ctx, const registerFlavor& f,
                                      bool* detachPending = nullptr);
  // What the quota check saw of a public key that no row holds yet.
  struct quotaRoom {
    bool NewKey = false;
    std::int64_t Live = 0, Quota = 0;
  };
  base::Result<bool> quotaAllows(const base::Context& ctx, std::string_view accountID, std::string_view publicKey,
                                 quotaRoom* room);
  // Reclaims the account's oldest revoked devices (each still holds its
  // address) until its live and held devices leave room for one more
  // within the quota.
  base::Result<void> releaseHeldAddresses(const base::Context& ctx, std::string_view accountID,
                                          std::int64_t live, std::int64_t quota);
  // Whether one more new device may be enrolled now for the account (of
  // that device quota) and, on the key road, the key; enrolTaken counts a
  // created one. Registrations racing each other may all pass the check:
  // the quota's own check in the insert bounds them.
  bool enrolAllowed(std::string_view accountID, std::string_view keyID, std::int64_t quota);
  void enrolTaken(std::string_view accountID, std::string_view keyID);
  std::unexpected<base::Error> quotaRefusal(const registerFlavor& f);
  base::Result<RegisterResult> reattach(const base::Context& ctx, protocol::Device dev, const registerFlavor& f);
  base::Result<RegisterResult> reuse(const base::Context& ctx, protocol::Device dev, const registerFlavor& f);
  void detachOthersForMachine(const base::Context& ctx, std::string_view machineKey, std::string_view keepID,
                              std::string_view accountID, bool probe);
  // The follow-up effects of a registration (op 27 or 28) for the device.
  void finish(const base::Context& ctx, int op, const protocol::Device& dev);
  void authKeyLabel(std::string_view label);
  // bcrypt on the service layer's password pool (Deps::Passwords).
  base::Result<bool> verifyOnPool(std::string_view hash, std::string_view secret);

  Services& s_;
  // The enrolment budgets of accounts and auth keys (enrolAllowed).
  struct enrolBucket {
    double tokens = 0;
    base::Time last;
    base::Duration refill{};
  };
  std::mutex enrol_mu_;
  std::map<std::string, enrolBucket, std::less<>> enrol_buckets_;
  // Auth-key secrets bcrypt has verified, for the key road.
  authKeySecrets secrets_{
      [this](std::string_view hash, std::string_view secret) { return verifyOnPool(hash, secret); }};
  RegisterHooks* registered_ = nullptr;
  RegisterHooks* hooks_ = nullptr;
};

}  // namespace coordsvc
