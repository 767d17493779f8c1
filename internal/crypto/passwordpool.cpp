// The bcrypt pool: the process's sizing, the bound on the callers that
// wait, and the password calls run on its threads.
#include "internal/crypto/passwordpool.h"

#include <algorithm>
#include <thread>

#include "internal/crypto/password.h"

namespace crypto {

const base::Error ErrPasswordPoolBusy("password work queue is full");

PasswordPool::Options PasswordPool::ProcessOptions() {
  // hardware_concurrency returns 0 when the count is unknown, hence the floor of 1. The division
  // rounds down: 16 cores give 4 threads, and 3 cores give 0, which the next line raises to 1.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return {.Threads = std::max<std::size_t>(1, cores / 4), .Queue = 32, .Blocking = 4};
}

PasswordPool::PasswordPool(Options o)
    : blockingLimit_(o.Blocking), workers_({.Threads = o.Threads, .Queue = o.Queue, .Name = "password pool"}) {}

bool PasswordPool::enterBlocking() {
  // The test and the increment share one lock, so two callers cannot both take the last place.
  // Each true needs exactly one leaveBlocking.
  std::lock_guard l(mu_);
  if (blocking_ >= blockingLimit_) return false;
  ++blocking_;
  return true;
}

void PasswordPool::leaveBlocking() {
  std::lock_guard l(mu_);
  --blocking_;
}

base::Result<std::string> PasswordPool::Hash(std::string_view password) {
  if (password.size() < kMinPasswordLength || password.size() > kBcryptMaxPassword) return HashPassword(password);
  // Two results are nested: the outer error means the pool refused the job, the inner one is
  // HashPassword's own.
  auto r = Run<base::Result<std::string>>([pw = std::string(password)] { return HashPassword(pw); });
  if (!r) return base::Fail(r.error());
  return std::move(*r);
}

base::Result<bool> PasswordPool::Verify(std::string_view hash, std::string_view secret) {
  // An error means the check never ran; false means it ran and did not match.
  return Run<bool>([h = std::string(hash), s = std::string(secret)] { return VerifyPassword(h, s); });
}

}  // namespace crypto
