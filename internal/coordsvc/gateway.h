// App gateway service rows.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Gateway {
 public:
  explicit Gateway(Services& s) : s_(s) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
