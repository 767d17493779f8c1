// Auth-key text, machine-key proofs and the strict base64 they are made
// of. The first input byte picks the reader. A parsed auth key is its
// text exactly; a proof that verifies carries a signature an independent
// Ed25519 check accepts; a base64 text that decodes is the one text that
// encodes those bytes.
#include <array>
#include <string>

#include "fuzz/ed25519_check.h"
#include "fuzz/fuzz.h"
#include "internal/crypto/authkey.h"
#include "internal/crypto/encoding.h"
#include "internal/machinekey/machinekey.h"

namespace {

constexpr base::Time kIssuedAt = base::Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

void authKey(std::string_view in) {
  auto k = crypto::ParseAuthKey(in);
  if (!k) return;
  const std::string rebuilt = std::string(crypto::AuthKeyPrefix) + k->KeyID + "-" + k->Secret;
  FUZZ_CHECK(rebuilt == in, in, rebuilt);
  FUZZ_CHECK(k->KeyID.size() == crypto::kAuthKeyIDLength, in);
}

// Fields separated by NUL bytes: machine key, proof, purpose, extra.
void machineKeyProof(std::string_view in) {
  std::array<std::string_view, 4> f{};
  std::string_view rest = in;
  for (std::size_t i = 0; i < f.size(); ++i) std::tie(f[i], rest) = fuzz::split2(rest);
  auto ok = machinekey::Verify(f[0], f[1], f[2], f[3], kIssuedAt, kIssuedAt);
  if (!ok) return;
  auto pub = crypto::Base64Decode(f[0], crypto::Base64::Std);
  auto sig = crypto::Base64Decode(f[1], crypto::Base64::Std);
  FUZZ_CHECK(pub && sig, in);
  FUZZ_CHECK(fuzz::Ed25519Verified(*pub, machinekey::ProofPayload(f[0], f[2], f[3], kIssuedAt), *sig), in);
  // The proof binds its purpose and extra: another purpose fails.
  FUZZ_CHECK(!machinekey::Verify(f[0], f[1], std::string(f[2]) + "x", f[3], kIssuedAt, kIssuedAt), in);
}

void base64(std::string_view in) {
  for (auto v : {crypto::Base64::Std, crypto::Base64::RawStd, crypto::Base64::URL, crypto::Base64::RawURL}) {
    auto d = crypto::Base64Decode(in, v);
    if (d) FUZZ_CHECK(crypto::Base64Encode(*d, v) == in, in);
    auto back = crypto::Base64Decode(crypto::Base64Encode(in, v), v);
    FUZZ_CHECK(back && *back == in, in);
  }
}

constexpr std::array kReaders = {&authKey, &machineKeyProof, &base64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % kReaders.size()](fuzz::text(data + 1, size - 1));
  return 0;
}
