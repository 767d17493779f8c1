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
// that it lets through; Take (TakeLimits) does so for several keys at once, all of them
// or none, each under a limit of its own when given one. An attempt taken
// can be given back (Refund), for limits that count only some outcomes, or
// marked as failed (Fail), for a limit that holds only where a key has
// failed. A key whose attempts have all left the window is dropped, so the
// table holds only the keys tried within the last window (the keys of IPv6
// clients would otherwise grow it until the process dies).
class AttemptLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  struct Attempt {
    TimePoint at;
    std::vector<std::string> keys;
  };
  // One key of a TakeLimits: its limit (0: the limiter's own), and when
  // unlessClean names a key, the limit holds only while that key holds a
  // failed attempt within the window (the attempt is recorded either way).
  struct Limit {
    std::string key;
    int max = 0;
    std::string unlessClean;
  };

  explicit AttemptLimiter(Clock now = [] { return std::chrono::steady_clock::now(); }, int max = 5,
                          std::chrono::steady_clock::duration window = std::chrono::seconds(60));
  bool Allow(const std::string& key);
  // Records one attempt on every key when each has room; nullopt (nothing
  // recorded) when any is at its limit.
  std::optional<Attempt> Take(std::vector<std::string> keys);
  std::optional<Attempt> TakeLimits(const std::vector<Limit>& limits);
  // Removes an attempt that Take recorded (one already out of the window
  // is gone anyway).
  void Refund(const Attempt& a);
  // Marks an attempt that Take recorded as failed.
  void Fail(const Attempt& a);
  // The limiter's own limit per key.
  int Max() const { return max_; }
  // Keys held now (for tests and benchmarks).
  std::size_t Keys() const;

 private:
  struct Hit {
    TimePoint at;
    bool failed = false;
  };
  void pruneLocked(TimePoint cutoff);
  // The key's attempts within the window (older ones dropped), or null.
  std::deque<Hit>* hitsLocked(const std::string& key, TimePoint cutoff);
  // A hit recorded at that instant and not failed (the newest such), or
  // times.end(). Attempts of one instant are alike until one fails.
  static std::deque<Hit>::iterator openLocked(std::deque<Hit>& times, TimePoint at);
  Clock now_;
  int max_;
  std::chrono::steady_clock::duration window_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Hit>, std::less<>> hits_;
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

// The account-wide limit of wrong passwords, as a multiple of the
// limiter's own.
inline constexpr int kAccountWideFactor = 10;

// A place for a check of the password of accountID (empty when no account
// goes by the name given) from clientAddr, over every path that checks
// one. Only wrong passwords count, so many sign-ins behind one address are
// not slowed. Within the limiter's window, refused when:
// - the address has had the limiter's own count (5 a minute by default)
//   of wrong passwords, for any account;
// - the account has had as many from this address;
// - the account has had kAccountWideFactor times as many from anywhere,
//   and this address is one of those that failed for it: a stranger's
//   guesses never keep the account's owner out from an address of its own.
// nullptr: refused.
std::shared_ptr<PasswordCheck> TakePasswordCheck(const std::shared_ptr<AttemptLimiter>& limits,
                                                 std::string_view clientAddr, std::string_view accountID);

}  // namespace crypto
