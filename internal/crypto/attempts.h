// Limits on attempts per key within a window, and on them the one limit
// of wrong passwords that every password check of the process shares.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// At most max attempts per key within window. Allow records an attempt
// that it lets through; Take does so for several keys at once, all of them
// or none, and an attempt taken can be given back (Refund), for limits
// that count only some outcomes. A key whose attempts have all left the
// window is dropped, so the table holds only the keys tried within the
// last window (the keys of IPv6 clients would otherwise grow it until the
// process dies).
class AttemptLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  struct Attempt {
    TimePoint at;
    std::vector<std::string> keys;
  };

  explicit AttemptLimiter(Clock now = [] { return std::chrono::steady_clock::now(); }, int max = 5,
                          std::chrono::steady_clock::duration window = std::chrono::seconds(60));
  bool Allow(const std::string& key);
  // Records one attempt on every key when each has room; nullopt (nothing
  // recorded) when any is at its limit.
  std::optional<Attempt> Take(std::vector<std::string> keys);
  // Removes an attempt that Take recorded (one already out of the window
  // is gone anyway).
  void Refund(const Attempt& a);
  // Keys held now (for tests and benchmarks).
  std::size_t Keys() const;

 private:
  void pruneLocked(TimePoint cutoff);
  Clock now_;
  int max_;
  std::chrono::steady_clock::duration window_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<TimePoint>, std::less<>> hits_;
  std::deque<std::pair<TimePoint, std::string>> order_;  // every recorded attempt, oldest first
};

// One password check's place in the limit of wrong passwords. It is taken
// before bcrypt runs, so that checks in flight count as well; it counts as
// a wrong guess once Failed is called, and otherwise its place is given
// back when it goes (a right password, or a check that never ran).
class PasswordCheck {
 public:
  PasswordCheck(std::shared_ptr<AttemptLimiter> limits, AttemptLimiter::Attempt a);
  ~PasswordCheck();
  PasswordCheck(const PasswordCheck&) = delete;
  PasswordCheck& operator=(const PasswordCheck&) = delete;
  void Failed() { failed_ = true; }

 private:
  std::shared_ptr<AttemptLimiter> limits_;
  AttemptLimiter::Attempt attempt_;
  bool failed_ = false;
};

// A place for a check of the password of accountID (empty when no account
// goes by the name given) from clientAddr: the limiter's attempts per
// window (5 a minute by default) count wrong passwords per address and
// per account, over every path that checks one.
// Right passwords do not count, so many logins behind one address are not
// slowed. nullptr: refused, one of the two is at its limit.
std::shared_ptr<PasswordCheck> TakePasswordCheck(const std::shared_ptr<AttemptLimiter>& limits,
                                                 std::string_view clientAddr, std::string_view accountID);

}  // namespace crypto
