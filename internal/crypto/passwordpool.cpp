// The bcrypt worker pool: its threads, the bounded queue and the "busy"
// refusal when the queue is full.
#include "internal/crypto/passwordpool.h"

#include <algorithm>

#include "internal/crypto/password.h"

namespace crypto {

const base::Error ErrPasswordPoolBusy("password work queue is full");

PasswordPool::PasswordPool(Options o) : opts_(o) {
  const std::size_t n = std::max<std::size_t>(1, opts_.Threads);
  idle_ = n;  // counted idle before they start, so the first Post finds them
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
}

PasswordPool::~PasswordPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool PasswordPool::Post(std::function<void()> job) {
  {
    std::lock_guard l(mu_);
    // Each waiting job has an idle thread about to take it or a queue slot.
    if (stop_ || queue_.size() >= idle_ + opts_.Queue) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void PasswordPool::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    l.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the next one starts
    l.lock();
    ++idle_;
  }
}

bool PasswordPool::enterBlocking() {
  std::lock_guard l(mu_);
  if (blocking_ >= opts_.Blocking) return false;
  ++blocking_;
  return true;
}

void PasswordPool::leaveBlocking() {
  std::lock_guard l(mu_);
  --blocking_;
}

base::Result<std::string> PasswordPool::Hash(std::string_view password) {
  if (password.size() < kMinPasswordLength || password.size() > kBcryptMaxPassword) return HashPassword(password);
  auto r = Run<base::Result<std::string>>([pw = std::string(password)] { return HashPassword(pw); });
  if (!r) return base::Fail(r.error());
  return std::move(*r);
}

base::Result<bool> PasswordPool::Verify(std::string_view hash, std::string_view secret) {
  return Run<bool>([h = std::string(hash), s = std::string(secret)] { return VerifyPassword(h, s); });
}

std::shared_ptr<PasswordPool> SharedPasswordPool() {
  static const auto* pool = [] {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return new std::shared_ptr<PasswordPool>(std::make_shared<PasswordPool>(
        PasswordPool::Options{.Threads = std::max<std::size_t>(1, cores / 4), .Queue = 32, .Blocking = 4}));
  }();
  return *pool;
}

}  // namespace crypto
