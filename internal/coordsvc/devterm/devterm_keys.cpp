// Ticket signing keys: the first key at start-up, the signer and the
// verification set read afresh for every use, the wire list, and the
// sealing of private keys.
#include "internal/coordsvc/devterm/devterm_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/base/log.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/devtermproto/ids.h"
#include "internal/store/store.h"
#include "internal/token/devterm.h"

namespace coordsvc {

// Creates, seals, opens and publishes the Ed25519 keys that sign device-terminal tickets. A
// private key is stored as its seed, encrypted under a key derived from a configured secret and
// bound to its key id. RunOnceEnsureTicketKey makes the first key or checks the existing one;
// afterwards activeSigner opens the active key, while verifyKeySet and wireKeys list public
// halves. Nothing is cached between calls, so a change in the store takes effect at the next use.
const base::Error ErrDevTermNoSecret("devterm: no COORD_SECRET configured (Deps.DevTermSecrets is empty)");
const base::Error ErrDevTermKeyUndecryptable(
    "devterm: signing key does not decrypt under any COORD_SECRET in the pool (wrong secret, or the stored value is "
    "corrupt)");

namespace {

constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateVerify = "verify";
constexpr std::size_t kNonce = crypto::AES256GCM::kNonceSize;
constexpr std::size_t kSeed = crypto::kEd25519SeedSize;

// Keys in state "verify" are still published, so tickets they signed can be checked, while signing
// uses the active key. Keys in other states drop out of both the wire list and the verification
// set.
bool published(std::string_view state) { return state == kStateActive || state == kStateVerify; }

}  // namespace

std::vector<protocol::DevTermKey> DevTermWireKeys(const std::vector<store::DevTermTicketKey>& keys) {
  std::vector<protocol::DevTermKey> out;
  for (const auto& k : keys) {
    if (!published(k.State)) continue;
    out.push_back(protocol::DevTermKey{
        .Kid = k.Kid, .Pub = devtermproto::EncodePublicKey(k.PublicKey), .State = k.State});
  }
  // Sorting by key id makes the list independent of the order in which the store returns rows.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Kid < b.Kid; });
  return out;
}

// The label ties the derived key to this purpose, so the same secret used with another label gives
// an unrelated key. Changing the label or the secret makes values sealed before unreadable.
base::Result<std::string> devTermKEK(std::string_view secret) {
  if (secret.size() < kDevTermMinSecret) {
    return base::Fail(
        fmt::format("devterm: COORD_SECRET is {} bytes, need at least {}", secret.size(), kDevTermMinSecret));
  }
  auto key = crypto::HKDFSHA256(secret, "", kDevTermKeyLabel, crypto::AES256GCM::kKeySize);
  if (!key) return base::Fail(base::Wrap(key.error(), "devterm: hkdf"));
  return key;
}

base::Result<crypto::AES256GCM> devTermGCM(std::string_view key) {
  auto gcm = crypto::AES256GCM::New(key);
  if (!gcm) return base::Fail(base::Wrap(gcm.error(), "devterm: aes"));
  return gcm;
}

base::Result<std::string> sealDevTermPrivateKey(std::string_view secret, std::string_view kid,
                                                std::string_view privateKey) {
  if (privateKey.size() != token::kDevtermPrivateKeySize) {
    return base::Fail(fmt::format("devterm: private key is {} bytes", privateKey.size()));
  }
  TRY_ASSIGN(kek, devTermKEK(secret));
  TRY_ASSIGN(gcm, devTermGCM(kek));
  auto nonce = crypto::RandomBytes(kNonce);
  if (!nonce) return base::Fail(base::Wrap(nonce.error(), "devterm: nonce"));
  // Only the seed is sealed, as the public half can be computed from it. The key id goes in as
  // associated data, so a sealed value copied to a row with another id does not open.
  TRY_ASSIGN(sealed, gcm.Seal(*nonce, privateKey.substr(0, kSeed), kid));
  std::string out;
  out.reserve(kDevTermSealedSize);
  // The layout is version byte, nonce, then ciphertext with tag. With the usual sizes that is 1 +
  // 12 + 32 + 16 = 61 bytes. openDevTermPrivateKey cuts at the same offsets, so both must change
  // together.
  out.push_back(kDevTermSealVersion);
  out.append(*nonce).append(sealed);
  return out;
}

// Tries the secrets in order, which lets a pool hold a new secret beside older ones. A secret that
// is too short or does not fit is skipped, and the caller learns only that none worked.
base::Result<std::string> openDevTermPrivateKey(const std::vector<std::string>& secrets, std::string_view kid,
                                                std::string_view sealed) {
  if (secrets.empty()) return base::Fail(ErrDevTermNoSecret);
  if (sealed.empty() || sealed[0] != kDevTermSealVersion) return base::Fail(ErrDevTermKeyUndecryptable);
  for (const auto& secret : secrets) {
    auto kek = devTermKEK(secret);
    if (!kek) continue;
    auto gcm = devTermGCM(*kek);
    if (!gcm) continue;
    // This must come before the substr calls, since substr throws when its start lies past the end
    // of the value.
    if (sealed.size() < 1 + kNonce + crypto::AES256GCM::kTagSize) return base::Fail(ErrDevTermKeyUndecryptable);
    auto seed = gcm->Open(sealed.substr(1, kNonce), sealed.substr(1 + kNonce), kid);
    if (!seed) continue;
    // The first secret that opens the value decides.
    if (seed->size() != kSeed) return base::Fail(ErrDevTermKeyUndecryptable);
    // The public key is derived afresh and must hash back to the key id, so a seed filed under the
    // wrong id is refused. The result is seed followed by public key, the form the signer takes.
    auto pub = crypto::Ed25519PublicFromSeed(*seed);
    if (!pub || devtermproto::KeyID(*pub) != kid) return base::Fail(ErrDevTermKeyUndecryptable);
    return *seed + *pub;
  }
  return base::Fail(ErrDevTermKeyUndecryptable);
}

base::Result<store::DevTermTicketKey> newDevTermKey(std::string_view secret, std::string_view state) {
  auto seed = crypto::RandomBytes(kSeed);
  if (!seed) return base::Fail(base::Wrap(seed.error(), "devterm: generate key"));
  auto pub = crypto::Ed25519PublicFromSeed(*seed);
  if (!pub) return base::Fail(base::Wrap(pub.error(), "devterm: generate key"));
  std::string kid = devtermproto::KeyID(*pub);
  TRY_ASSIGN(sealed, sealDevTermPrivateKey(secret, kid, *seed + *pub));
  return store::DevTermTicketKey{.Kid = std::move(kid),
                                 .PublicKey = std::move(*pub),
                                 .PrivateEnc = std::move(sealed),
                                 .State = std::string(state),
                                 .CreatedAt = {},
                                 .ActivatedAt = std::nullopt,
                                 .RetiredAt = std::nullopt};
}

// The mutex is created on first use and covers this process only. A second process is caught by
// the duplicate check on insert.
std::mutex& devTermKeyLock() {
  static std::mutex mu;
  return mu;
}

base::Result<void> RunOnceEnsureTicketKey(Services& svc, const base::Context& ctx) {
  // A store that cannot be written is no error: the existing key is not checked and none is made.
  if (!svc.writable()) return {};
  std::lock_guard lock(devTermKeyLock());
  auto active = svc.store().GetActiveDevTermTicketKey(ctx);
  if (active) {
    // An existing key is only checked, never replaced here.
    if (auto signer = activeSigner(svc, ctx); !signer) {
      return base::Fail(base::Wrap(signer.error(), "devterm: active signing key is unusable"));
    }
    return {};
  }
  // Only a clear not found may lead to a new key. Any other read error stops here, because an
  // active key might exist.
  if (!base::Is(active.error(), store::ErrNotFound)) {
    return base::Fail(base::Wrap(active.error(), "devterm: probe active signing key"));
  }
  const auto& secrets = svc.deps().DevTermSecrets;
  if (secrets.empty()) return base::Fail(ErrDevTermNoSecret);
  // New keys are sealed under the first secret, while opening tries them all. A new secret can
  // thus go in front, but an old one must stay in the pool as long as a stored key needs it.
  TRY_ASSIGN(key, newDevTermKey(secrets.front(), kStateActive));
  if (auto ins = svc.store().InsertDevTermTicketKey(ctx, key, svc.now()); !ins) {
    // Another writer made the first key: that key is the one.
    if (base::Is(ins.error(), store::ErrDuplicate)) return {};
    return base::Fail(base::Wrap(ins.error(), "devterm: insert first signing key"));
  }
  base::Logf("devterm: generated the first ticket signing key kid={}", key.Kid);
  return {};
}

// The failures here carry one error code, whether the key is absent, unreadable or does not open;
// the wrapped cause tells them apart.
base::Result<token::DevtermSigner> activeSigner(Services& svc, const base::Context& ctx) {
  constexpr std::string_view kUnavailable = "设备终端签名密钥不可用";
  auto key = svc.store().GetActiveDevTermTicketKey(ctx);
  if (!key) {
    if (base::Is(key.error(), store::ErrNotFound)) return base::Fail(ErrDevTermNoSigningKey);
    return base::Fail(Wrap("devterm_no_signing_key", kUnavailable, key.error()));
  }
  auto priv = openDevTermPrivateKey(svc.deps().DevTermSecrets, key->Kid, key->PrivateEnc);
  if (!priv) {
    return base::Fail(Wrap("devterm_no_signing_key", "签名密钥无法用当前 COORD_SECRET 池解封", priv.error()));
  }
  auto signer = token::NewDevtermSigner(*priv);
  if (!signer) return base::Fail(Wrap("devterm_no_signing_key", kUnavailable, signer.error()));
  return std::move(*signer);
}

base::Result<token::DevtermKeySet> verifyKeySet(Services& svc, const base::Context& ctx) {
  auto keys = svc.store().ListDevTermTicketKeys(ctx);
  if (!keys) return base::Fail(internalErr("devterm: list signing keys", keys.error()));
  // The map is keyed by key id, and emplace keeps the first entry should an id appear twice.
  std::map<std::string, std::string> pubs;
  for (const auto& k : *keys) {
    if (published(k.State)) pubs.emplace(k.Kid, k.PublicKey);
  }
  return token::NewDevtermKeySet(pubs);
}

base::Result<std::vector<protocol::DevTermKey>> wireKeys(Services& svc, const base::Context& ctx) {
  auto keys = svc.store().ListDevTermTicketKeys(ctx);
  if (!keys) return base::Fail(internalErr("devterm: list signing keys", keys.error()));
  return DevTermWireKeys(*keys);
}

}  // namespace coordsvc
