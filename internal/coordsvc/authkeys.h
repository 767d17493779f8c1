// Auth keys: creation, listing, revocation with their devices, deletion.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class AuthKeys {
 public:
  explicit AuthKeys(Services& s) : s_(s) {}
  AuthKeys(const AuthKeys&) = delete;
  AuthKeys& operator=(const AuthKeys&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
