// Remembers auth-key secrets that bcrypt has already verified, so that a
// fleet enrolling on one reusable key pays for bcrypt once per key and
// process rather than once per device.
//
// An entry holds the key's stored hash and an HMAC-SHA-256 of the secret
// under a key drawn at random when the cache is made (never stored, never
// shown): nothing in memory lets anyone recover the secret or test a guess
// without that key. Entries are made only by a successful bcrypt
// comparison, so a wrong secret can neither add nor replace nor evict one.
// A wrong secret goes to bcrypt even when its key is remembered, so a
// refusal takes as long whether or not the key was redeemed before.
// Concurrent presentations of one secret share one bcrypt run (a fleet
// starting at once would otherwise run one each); different secrets never
// wait for each other. The cache decides only whether the secret is right:
// revocation, expiry and use are the caller's to check on the row it read.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"

namespace coordsvc {

class authKeySecrets {
 public:
  // The slow comparison of a secret with its stored hash (bcrypt); an error
  // when it could not be made (its pool is busy).
  using Verifier = std::function<base::Result<bool>(std::string_view hash, std::string_view secret)>;

  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit authKeySecrets(Verifier verify, std::size_t capacity = kDefaultCapacity);
  ~authKeySecrets();
  authKeySecrets(const authKeySecrets&) = delete;
  authKeySecrets& operator=(const authKeySecrets&) = delete;

  // Whether secret is the secret of the key whose stored hash is hash. A
  // remembered entry with the same hash and digest accepts from memory;
  // otherwise the verifier decides and a match is remembered, the least
  // recently used entry making room when the cache is full. The verifier's
  // error is returned as it comes and nothing is remembered.
  base::Result<bool> Verify(std::string_view keyID, std::string_view hash, std::string_view secret);

 private:
  struct entry {
    std::string hash;
    std::string digest;
    std::list<std::string>::iterator age;
  };
  struct flight {
    std::string hash;
    std::shared_future<base::Result<bool>> result;
  };
  std::string digestOf(std::string_view keyID, std::string_view secret) const;
  void remember(std::string_view keyID, std::string_view hash, const std::string& digest);

  Verifier verify_;
  std::size_t capacity_;
  std::string mac_key_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  std::list<std::string> ages_;  // key ids, most recently used first
  // bcrypt runs under way, by key id and digest.
  std::unordered_map<std::string, flight> flights_;
};

}  // namespace coordsvc
