// Machine-key proofs: an agent's Ed25519 signature that binds its machine
// key to one operation and target at one time.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace machinekey {

extern const base::Error ErrClockSkew;  // "machinekey: clock skew"
extern const base::Error ErrBadProof;   // "machinekey: bad proof"

// How far issued-at may lie from now, either way, inclusive.
inline constexpr base::Duration kMaxSkew = std::chrono::hours(1);

// The signed bytes: machine key text (as sent), purpose, extra and the
// issued-at Unix seconds, each as "<byte length>:<bytes>", concatenated.
std::string ProofPayload(std::string_view machine_key, std::string_view purpose, std::string_view extra,
                         base::Time issued_at);

// Checks, in order: the clock skew, the machine key (standard base64 of 32
// bytes), the proof (standard base64 of 64 bytes), and the Ed25519
// signature over ProofPayload.
base::Result<void> Verify(std::string_view machine_key, std::string_view proof, std::string_view purpose,
                          std::string_view extra, base::Time issued_at, base::Time now);

// Purposes of the operations that bind no account login.
std::string EnrollScope(std::string_view auth_key_id);  // "authkey:<id>"
std::string PurgeScope(std::string_view account_id);    // "purge:<account>"
std::string RenewScope(std::string_view account_id);    // "renew:<account>"

}  // namespace machinekey
