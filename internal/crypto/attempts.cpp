#include "internal/crypto/attempts.h"

#include <algorithm>

namespace crypto {

AttemptLimiter::AttemptLimiter(Clock now, int max, std::chrono::steady_clock::duration window)
    : now_(std::move(now)), max_(max), window_(window) {}

void AttemptLimiter::pruneLocked(TimePoint cutoff) {
  // Attempts leave in the order they came: drop them, and a key with none left.
  while (!order_.empty() && order_.front().first <= cutoff) {
    auto it = hits_.find(order_.front().second);
    if (it != hits_.end()) {
      while (!it->second.empty() && it->second.front() <= cutoff) it->second.pop_front();
      if (it->second.empty()) hits_.erase(it);
    }
    order_.pop_front();
  }
}

bool AttemptLimiter::Allow(const std::string& key) { return Take({key}).has_value(); }

std::optional<AttemptLimiter::Attempt> AttemptLimiter::Take(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  const TimePoint cutoff = now - window_;
  pruneLocked(cutoff);
  for (const auto& key : keys) {
    auto it = hits_.find(key);
    if (it == hits_.end()) continue;
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    if (static_cast<int>(times.size()) >= max_) return std::nullopt;
  }
  for (const auto& key : keys) {
    hits_[key].push_back(now);
    order_.emplace_back(now, key);
  }
  return Attempt{.at = now, .keys = std::move(keys)};
}

void AttemptLimiter::Refund(const Attempt& a) {
  std::lock_guard lock(mu_);
  for (const auto& key : a.keys) {
    auto it = hits_.find(key);
    if (it == hits_.end()) continue;
    auto& times = it->second;
    // Its entry in order_ stays: pruning passes over a time no key holds.
    if (auto t = std::find(times.rbegin(), times.rend(), a.at); t != times.rend()) times.erase(std::next(t).base());
    if (times.empty()) hits_.erase(it);
  }
}

std::size_t AttemptLimiter::Keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

PasswordCheck::PasswordCheck(std::shared_ptr<AttemptLimiter> limits, AttemptLimiter::Attempt a)
    : limits_(std::move(limits)), attempt_(std::move(a)) {}

PasswordCheck::~PasswordCheck() {
  if (!failed_) limits_->Refund(attempt_);
}

std::shared_ptr<PasswordCheck> TakePasswordCheck(const std::shared_ptr<AttemptLimiter>& limits,
                                                 std::string_view clientAddr, std::string_view accountID) {
  std::vector<std::string> keys{"password-from:" + std::string(clientAddr)};
  if (!accountID.empty()) keys.push_back("password-of:" + std::string(accountID));
  auto a = limits->Take(std::move(keys));
  if (!a) return nullptr;
  return std::make_shared<PasswordCheck>(limits, std::move(*a));
}

}  // namespace crypto
