// Sealing and opening terminal gateway host secrets with AES-256-GCM
// under a key derived from a server secret.
#include "internal/webterm/hostsecret.h"

#include <fmt/format.h>

#include "internal/crypto/aesgcm.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"

namespace webterm {

const base::Error ErrDecryptHostSecret(
    "webterm: decrypt host secret failed (wrong COORD_SECRET(s), or the stored value is corrupt)");

namespace {

// The key-derivation label. Every stored host secret was sealed under it:
// changing it makes them all unopenable.
constexpr std::string_view kHostSecretLabel = "velta termgw host secret v1";
// An edit that changes the label's length fails to compile; one that keeps the length is not
// noticed here.
static_assert(kHostSecretLabel.size() == 27);

constexpr char kBlobVersion = 0x01;
// The lower limit for server secrets and for host secrets alike.
constexpr std::size_t kMinSecret = 32;
constexpr std::size_t kNonce = crypto::AES256GCM::kNonceSize;
// 12 + 16 + 32 = 60 bytes, counted without the version byte in front.
constexpr std::size_t kMinSealed = kNonce + crypto::AES256GCM::kTagSize + kMinSecret;

base::Result<std::string> hostSecretKey(std::string_view serverSecret) {
  if (serverSecret.size() < kMinSecret) {
    return base::Fail(
        fmt::format("webterm: COORD_SECRET must be at least {} bytes to derive the host-secret key", kMinSecret));
  }
  // The derivation has no random input: a server secret gives the same key each time, so the key
  // need not be stored and changing the secret changes it.
  auto key = crypto::HKDFSHA256(serverSecret, "", kHostSecretLabel, crypto::AES256GCM::kKeySize);
  if (!key) return base::Fail(base::Wrap(key.error(), "webterm: derive host-secret key"));
  return key;
}

// With OpenSSL the block cipher and its mode are made in one step; a wrong
// key is the block cipher's refusal.
base::Result<crypto::AES256GCM> newHostSecretGCM(std::string_view key) {
  auto gcm = crypto::AES256GCM::New(key);
  if (!gcm) return base::Fail(base::Wrap(gcm.error(), "webterm: aes cipher"));
  return gcm;
}

base::Result<crypto::AES256GCM> hostSecretCipher(std::string_view serverSecret) {
  TRY_ASSIGN(key, hostSecretKey(serverSecret));
  return newHostSecretGCM(key);
}

}  // namespace

base::Result<std::string> SealHostSecret(std::string_view serverSecret, std::string_view hostSecret) {
  if (hostSecret.size() < kMinSecret) {
    return base::Fail(fmt::format("webterm: host secret must be at least {} bytes", kMinSecret));
  }
  TRY_ASSIGN(gcm, hostSecretCipher(serverSecret));
  // Blobs sealed under one server secret share one key, and GCM loses its protection when a nonce
  // is repeated under a key. The nonce must therefore be drawn anew for each blob.
  auto nonce = crypto::RandomBytes(kNonce);
  if (!nonce) return base::Fail(base::Wrap(nonce.error(), "webterm: generate nonce"));
  TRY_ASSIGN(sealed, gcm.Seal(*nonce, hostSecret, ""));
  std::string blob;
  // For a 32-byte host secret this is 1 + 12 + (32 + 16) = 61 bytes.
  blob.reserve(1 + kNonce + sealed.size());
  blob.push_back(kBlobVersion);
  blob.append(*nonce).append(sealed);
  return blob;
}

base::Result<std::string> OpenHostSecret(const std::vector<std::string>& serverSecrets, std::string_view blob) {
  // An empty pool is the caller's mistake and says nothing about the blob, so this error does not
  // wrap ErrDecryptHostSecret.
  if (serverSecrets.empty()) {
    return base::Fail(
        std::string("webterm: OpenHostSecret requires at least one COORD_SECRET candidate (got an empty pool)"));
  }
  if (blob.empty()) return base::Fail(ErrDecryptHostSecret);
  // Judged before any key is derived, so another layout is reported as such and not as a wrong
  // secret.
  if (blob[0] != kBlobVersion) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} (blob version {}, this build only understands version {})", ErrDecryptHostSecret.Text(),
                    static_cast<unsigned char>(blob[0]), static_cast<int>(kBlobVersion)),
        ErrDecryptHostSecret));
  }
  auto body = blob.substr(1);
  for (const auto& secret : serverSecrets) {
    auto gcm = hostSecretCipher(secret);
    // A candidate too short to derive a key is skipped, so one bad entry does not block the
    // others. If none is usable, the final return gives the general error.
    if (!gcm) continue;
    // Must come before the substr calls below, which throw when the body is shorter than the
    // nonce. It stands after the key derivation, so a pool without a usable secret gets the
    // general error even for a short blob.
    if (body.size() < kMinSealed) {
      return base::Fail(base::Error::WithCause(fmt::format("{} (stored value is {} bytes, need at least {})",
                                                           ErrDecryptHostSecret.Text(), body.size(), kMinSealed),
                                               ErrDecryptHostSecret));
    }
    auto plain = gcm->Open(body.substr(0, kNonce), body.substr(kNonce), "");
    // GCM cannot tell a wrong key from an altered blob, so the next candidate is tried in both
    // cases.
    if (!plain) continue;
    if (plain->size() < kMinSecret) return base::Fail(ErrDecryptHostSecret);
    return plain;
  }
  return base::Fail(ErrDecryptHostSecret);
}

}  // namespace webterm
