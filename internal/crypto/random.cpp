// Random bytes and hex from the OpenSSL DRBG.
#include "internal/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/crypto/encoding.h"

namespace crypto {

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its count as an int, so a larger n would not survive the cast below.
  if (n > static_cast<std::size_t>(INT_MAX)) return base::Fail(base::Error("random: request too large"));
  // Any result other than 1 is a failure, and the buffer is then dropped, not returned as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail(OpenSSLError("random: RAND_bytes failed"));
  }
  return out;
}

base::Result<std::string> RandomHex(std::size_t n) {
  TRY_ASSIGN(raw, RandomBytes(n));
  return HexEncode(raw);
}

}  // namespace crypto
