// The read models of the console.
// A thin sub-service of Services: it reaches the store, the clock, the
// writability test and the other dependencies through its back reference.
#pragma once

namespace coordsvc {

class Services;

class Query {
 public:
  explicit Query(Services& s) : s_(s) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

 private:
  [[maybe_unused]] Services& s_;
};

}  // namespace coordsvc
