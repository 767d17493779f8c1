// The attempt limiter: hits per key kept in a sliding window, and the
// process-wide limit on wrong passwords.
#include "internal/crypto/attempts.h"

#include <algorithm>

namespace crypto {

AttemptLimiter::AttemptLimiter(Clock now, int max, std::chrono::steady_clock::duration window)
    : now_(std::move(now)), max_(max), window_(window) {}

// The caller holds mu_. A hit exactly at the cutoff has expired: with a 60-second window, one
// taken at second 0 is gone at second 60.
void AttemptLimiter::pruneLocked(TimePoint cutoff) {
  // Attempts leave in the order they came: drop them, and a key with none left.
  while (!order_.empty() && order_.front().first <= cutoff) {
    auto it = hits_.find(order_.front().second);
    // The key may be gone already, through a refund or an earlier entry that emptied it.
    if (it != hits_.end()) {
      while (!it->second.empty() && it->second.front().at <= cutoff) it->second.pop_front();
      if (it->second.empty()) hits_.erase(it);
    }
    order_.pop_front();
  }
}

// The caller holds mu_, and the pointer is good only while the key stays in hits_. Null means an
// unknown key; the deque may also be empty.
std::deque<AttemptLimiter::Hit>* AttemptLimiter::hitsLocked(const std::string& key, TimePoint cutoff) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return nullptr;
  while (!it->second.empty() && it->second.front().at <= cutoff) it->second.pop_front();
  return &it->second;
}

// Finds the newest hit taken at that time and not yet marked failed. Attempts that share a time
// are interchangeable, so each one settles one hit.
std::deque<AttemptLimiter::Hit>::iterator AttemptLimiter::openLocked(std::deque<Hit>& times, TimePoint at) {
  auto h = std::find_if(times.rbegin(), times.rend(), [&](const Hit& x) { return x.at == at && !x.failed; });
  // base() points one past the element a reverse iterator refers to, hence the step forward first.
  return h == times.rend() ? times.end() : std::next(h).base();
}

bool AttemptLimiter::Allow(const std::string& key) { return Take({key}).has_value(); }

std::optional<AttemptLimiter::Attempt> AttemptLimiter::Take(std::vector<std::string> keys) {
  std::vector<Limit> limits;
  limits.reserve(keys.size());
  for (auto& k : keys) limits.push_back({.key = std::move(k)});
  return TakeLimits(limits);
}

std::optional<AttemptLimiter::Attempt> AttemptLimiter::TakeLimits(const std::vector<Limit>& limits) {
  std::lock_guard lock(mu_);
  // Read under the lock, so that with a steady clock the times enter order_ in ascending order, as
  // pruning requires.
  const TimePoint now = now_();
  const TimePoint cutoff = now - window_;
  pruneLocked(cutoff);
  // Checks all limits before recording anything, so a refused attempt adds no hit to any key. With
  // a limit of 5, four hits let a fifth through and five do not.
  for (const auto& l : limits) {
    const auto* times = hitsLocked(l.key, cutoff);
    if (!times || static_cast<int>(times->size()) < (l.max > 0 ? l.max : max_)) continue;
    // A full key still lets the attempt pass while its unlessClean key has no failed hit in the
    // window.
    if (!l.unlessClean.empty()) {
      const auto* gate = hitsLocked(l.unlessClean, cutoff);
      if (!gate || std::none_of(gate->begin(), gate->end(), [](const Hit& h) { return h.failed; })) continue;
    }
    return std::nullopt;
  }
  Attempt a{.at = now};
  for (const auto& l : limits) {
    hits_[l.key].push_back({.at = now});
    order_.emplace_back(now, l.key);
    a.keys.push_back(l.key);
  }
  return a;
}

// Takes the attempt's hit back from each key; a hit that has already expired is passed over.
void AttemptLimiter::Refund(const Attempt& a) {
  std::lock_guard lock(mu_);
  for (const auto& key : a.keys) {
    auto it = hits_.find(key);
    if (it == hits_.end()) continue;
    auto& times = it->second;
    // Its entry in order_ stays: pruning passes over a time no key holds.
    if (auto t = openLocked(times, a.at); t != times.end()) times.erase(t);
    if (times.empty()) hits_.erase(it);
  }
}

void AttemptLimiter::Fail(const Attempt& a) {
  std::lock_guard lock(mu_);
  for (const auto& key : a.keys) {
    auto it = hits_.find(key);
    if (it == hits_.end()) continue;
    // A failed hit keeps counting until it expires, and openLocked no longer finds it, so a refund
    // cannot take it back.
    if (auto t = openLocked(it->second, a.at); t != it->second.end()) t->failed = true;
  }
}

std::size_t AttemptLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

PasswordCheck::PasswordCheck(std::shared_ptr<AttemptLimiter> limits, AttemptLimiter::Attempt a)
    : limits_(std::move(limits)), attempt_(std::move(a)) {}

// The outcome is settled when the last holder lets go: the hits stay only if failed_ was set.
// Until then the attempt counts against its limits, so parallel checks cannot exceed them.
PasswordCheck::~PasswordCheck() {
  if (failed_) {
    limits_->Fail(attempt_);
  } else {
    limits_->Refund(attempt_);
  }
}

// Returns null when a limit refuses the attempt. Without an account, only the address is limited.
std::shared_ptr<PasswordCheck> TakePasswordCheck(const std::shared_ptr<AttemptLimiter>& limits,
                                                 std::string_view clientAddr, std::string_view accountID) {
  std::vector<AttemptLimiter::Limit> keys{{.key = "password-from:" + std::string(clientAddr)}};
  if (!accountID.empty()) {
    std::string pair = "password-of:" + std::string(accountID) + "|from:" + std::string(clientAddr);
    // The account-wide limit is kAccountWideFactor times the usual one and, once full, refuses
    // only addresses with a recent failure on this account. Wrong passwords from elsewhere thus do
    // not lock out an address without one. The pair is copied here before the next push moves it
    // away.
    keys.push_back({.key = "password-of:" + std::string(accountID), .max = limits->Max() * kAccountWideFactor,
                    .unlessClean = pair});
    keys.push_back({.key = std::move(pair)});
  }
  auto a = limits->TakeLimits(keys);
  if (!a) return nullptr;
  return std::make_shared<PasswordCheck>(limits, std::move(*a));
}

}  // namespace crypto
