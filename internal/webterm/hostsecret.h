// Sealing of the terminal gateway hosts' shared secrets for the host table:
// AES-256-GCM under a key derived from one server secret.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace webterm {

// Every refusal of a stored blob is, or wraps, this one value.
extern const base::Error ErrDecryptHostSecret;

// Sealed blob: 0x01, a fresh 12-byte nonce, then the GCM sealing of the host
// secret (ciphertext and 16-byte tag), 29 + n bytes in all.
base::Result<std::string> SealHostSecret(std::string_view serverSecret, std::string_view hostSecret);

// The host secret of a blob, trying the server secrets in the given order.
base::Result<std::string> OpenHostSecret(const std::vector<std::string>& serverSecrets, std::string_view blob);

}  // namespace webterm
