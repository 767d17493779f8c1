// Device-terminal ticket signing keys: the first key at start-up, the
// signer and verification keys, the wire list agents and relays receive,
// making a key pair and sealing its private half for the key table, and
// the rotation steps.
//
// A sealed private key is 61 bytes: the version 0x01, a fresh 12-byte
// nonce, then the AES-256-GCM sealing of the 32-byte Ed25519 seed (32 bytes
// of ciphertext and the 16-byte tag) with the kid text as associated data.
// The key-encryption key is HKDF-SHA256 of a server secret, without salt,
// with kDevTermKeyLabel as info. New keys are sealed under the first
// secret; opening tries them all in order.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/crypto/aesgcm.h"
#include "internal/protocol/devices.h"
#include "internal/rbac/rbac.h"
#include "internal/store/devterm_ticket_keys.h"

namespace token {
class DevtermSigner;
class DevtermKeySet;
}  // namespace token

namespace coordsvc {

class Services;

// The key-derivation label. Every stored ticket key was sealed under it:
// changing it makes them all unopenable.
inline constexpr std::string_view kDevTermKeyLabel = "velta devterm ticket key v1";
static_assert(kDevTermKeyLabel.size() == 27);

inline constexpr char kDevTermSealVersion = 0x01;
inline constexpr std::size_t kDevTermSealedSize = 61;
inline constexpr std::size_t kDevTermMinSecret = 16;

// "devterm: no COORD_SECRET configured (Deps.DevTermSecrets is empty)"
extern const base::Error ErrDevTermNoSecret;
// "devterm: signing key does not decrypt under any COORD_SECRET in the
// pool (wrong secret, or the stored value is corrupt)"
extern const base::Error ErrDevTermKeyUndecryptable;

// The keys in "active" or "verify" as sent to agents and relays, by kid;
// never absent (an empty list without such keys).
std::vector<protocol::DevTermKey> DevTermWireKeys(const std::vector<store::DevTermTicketKey>& keys);

// A new key pair in the given state, its private half sealed under
// secret; the times are the table's to set.
base::Result<store::DevTermTicketKey> newDevTermKey(std::string_view secret, std::string_view state);

// The 61-byte sealed form of a 64-byte private key (seed, then public key).
base::Result<std::string> sealDevTermPrivateKey(std::string_view secret, std::string_view kid,
                                                std::string_view privateKey);
// The 64-byte private key of a sealed value, which must open under one of
// the secrets and belong to kid; ErrDevTermKeyUndecryptable otherwise.
base::Result<std::string> openDevTermPrivateKey(const std::vector<std::string>& secrets, std::string_view kid,
                                                std::string_view sealed);

// The key-encryption key of a secret of at least 16 bytes.
base::Result<std::string> devTermKEK(std::string_view secret);
base::Result<crypto::AES256GCM> devTermGCM(std::string_view key);

// The device-terminal service's key work, over the service layer. The key
// lock (one per process) is held by the start-up job for its whole run and
// by each rotation step around its store work; readers take no lock.
std::mutex& devTermKeyLock();

// On a primary the first start makes and stores the one active key; later
// starts only check that it still opens under the configured secrets. A
// concurrent first key is success. A standby does nothing.
base::Result<void> RunOnceEnsureTicketKey(Services& s, const base::Context& ctx);
// The signer of the active key, read and unsealed afresh each call;
// failures are "devterm_no_signing_key".
base::Result<token::DevtermSigner> activeSigner(Services& s, const base::Context& ctx);
// The public keys in "active" and "verify", for renew credentials.
base::Result<token::DevtermKeySet> verifyKeySet(Services& s, const base::Context& ctx);
// The same keys in their wire form, by kid.
base::Result<std::vector<protocol::DevTermKey>> wireKeys(Services& s, const base::Context& ctx);

// A step of the ticket key rotation: "add_verify", "promote", "retire" or
// "emergency".
using RotateStep = std::string;

// Key rotation (devterm_rotate.cpp): the owner or a holder of
// "server.settings@global" runs one step, audited as "devterm.key_rotate"
// ("devterm.key_revoke" for "emergency"); the fleet is woken after it.
base::Result<void> RotateTicketKey(Services& s, const base::Context& ctx, const rbac::Subject& who,
                                   const RotateStep& step);

}  // namespace coordsvc
