// Accounts, roles, capabilities, the member capability pool and the help
// board. A thin sub-service of Services, reaching its dependencies through
// the back reference.
#pragma once

#include <mutex>

namespace coordsvc {

class Services;

class Accounts {
 public:
  explicit Accounts(Services& s) : s_(s) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

 private:
  [[maybe_unused]] Services& s_;
  // Serialises account creation and the role, capability, member-pool and
  // owner-terminal edits.
  std::mutex mu_;
};

}  // namespace coordsvc
