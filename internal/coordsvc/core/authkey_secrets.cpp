// The cache of auth-key secrets bcrypt already verified, so a fleet
// enrolling on one key pays for bcrypt once.
#include "internal/coordsvc/core/authkey_secrets.h"

#include <openssl/crypto.h>

#include "internal/base/error.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"

namespace coordsvc {

authKeySecrets::authKeySecrets(Verifier verify, std::size_t capacity)
    : verify_(std::move(verify)), capacity_(capacity > 0 ? capacity : 1) {
  auto k = crypto::RandomBytes(32);
  if (!k) base::Fatal("auth-key secret cache: " + k.error().Text());
  mac_key_ = std::move(*k);
}

authKeySecrets::~authKeySecrets() {
  OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
  for (auto& [id, e] : entries_) OPENSSL_cleanse(e.digest.data(), e.digest.size());
}

std::string authKeySecrets::digestOf(std::string_view keyID, std::string_view secret) const {
  std::string msg;
  msg.reserve(keyID.size() + 1 + secret.size());
  msg.append(keyID).push_back('\0');
  msg.append(secret);
  std::string d = crypto::HMACSHA256(mac_key_, msg);
  OPENSSL_cleanse(msg.data(), msg.size());
  return d;
}

base::Result<bool> authKeySecrets::Verify(std::string_view keyID, std::string_view hash, std::string_view secret) {
  const std::string digest = digestOf(keyID, secret);
  std::string flightKey;
  flightKey.append(keyID).push_back('\0');
  flightKey.append(digest);
  std::promise<base::Result<bool>> mine;
  bool leader = false;
  std::unique_lock l(mu_);
  if (auto it = entries_.find(std::string(keyID)); it != entries_.end() && it->second.hash == hash) {
    ages_.splice(ages_.begin(), ages_, it->second.age);
    if (crypto::ConstantTimeEqual(digest, it->second.digest)) return true;
    // A wrong secret still costs what it costs against a key never
    // redeemed, so the answer's timing does not tell a prober that the
    // key was redeemed since the process started.
  }
  if (auto [f, fresh] = flights_.try_emplace(flightKey); fresh) {
    f->second.hash = std::string(hash);
    f->second.result = mine.get_future().share();
    leader = true;
  } else if (f->second.hash == hash) {
    // The same secret is being verified right now: share its answer.
    auto result = f->second.result;
    l.unlock();
    return result.get();
  }
  // Not remembered (or the key's hash changed): bcrypt decides, outside
  // the lock so that other keys are not held up.
  l.unlock();
  const base::Result<bool> ok = verify_(hash, secret);
  l.lock();
  if (ok && *ok) remember(keyID, hash, digest);
  if (leader) {
    flights_.erase(flightKey);
    mine.set_value(ok);
  }
  return ok;
}

void authKeySecrets::remember(std::string_view keyID, std::string_view hash, const std::string& digest) {
  auto [it, fresh] = entries_.try_emplace(std::string(keyID));
  if (fresh) {
    if (entries_.size() > capacity_) {
      entries_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(it->first);
    it->second.age = ages_.begin();
  } else {
    ages_.splice(ages_.begin(), ages_, it->second.age);
  }
  it->second.hash = std::string(hash);
  it->second.digest = digest;
}

}  // namespace coordsvc
