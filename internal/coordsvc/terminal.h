// Web-terminal hosts, bindings, presets, notes, themes, fonts and the access-list push.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Terminal {
 public:
  explicit Terminal(Services& s) : s_(s) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
