// Remote control commands and diagnostics requests queued for agents.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Control {
 public:
  explicit Control(Services& s) : s_(s) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
