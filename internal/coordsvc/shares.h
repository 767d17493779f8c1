// Cross-account shares of devices and accounts.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Shares {
 public:
  explicit Shares(Services& s) : s_(s) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
