// Device registration: new devices, re-attachment, re-use and machine switch.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Register {
 public:
  explicit Register(Services& s) : s_(s) {}
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
