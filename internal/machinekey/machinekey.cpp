// Machine-key proofs: the signed payload of an operation and target, and
// verifying a proof's signature and clock skew.
#include "internal/machinekey/machinekey.h"

#include <fmt/format.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"

namespace machinekey {

const base::Error ErrClockSkew("machinekey: clock skew");
// Verify returns this bare when the signature does not match, and as the cause of a longer message
// when the key or proof is malformed. base::Is matches both forms.
const base::Error ErrBadProof("machinekey: bad proof");

namespace {

// The byte length fixes where each field ends, so text cannot move between neighbours: "ab" and
// "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out.push_back(':');
  out.append(field);
}

base::Error wrap(const base::Error& sentinel, std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {}", sentinel.Text(), detail), sentinel);
}

}  // namespace

std::string ProofPayload(std::string_view machine_key, std::string_view purpose, std::string_view extra,
                         base::Time issued_at) {
  std::string out;
  appendField(out, machine_key);
  appendField(out, purpose);
  appendField(out, extra);
  appendField(out, std::to_string(issued_at.Unix()));
  return out;
}

base::Result<void> Verify(std::string_view machine_key, std::string_view proof, std::string_view purpose,
                          std::string_view extra, base::Time issued_at, base::Time now) {
  const base::Duration skew = now.Sub(issued_at);
  // A positive skew means the proof was issued in the past. Exactly one hour either way still
  // passes.
  if (skew > kMaxSkew || skew < -kMaxSkew) {
    return base::Fail(wrap(ErrClockSkew, "issuedAt off by " + base::FormatDuration(skew)));
  }
  auto key = crypto::Base64Decode(machine_key, crypto::Base64::Std);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return base::Fail(wrap(ErrBadProof, "malformed machine key"));
  auto sig = crypto::Base64Decode(proof, crypto::Base64::Std);
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return base::Fail(wrap(ErrBadProof, "malformed signature"));
  // The payload takes the key as the encoded text received, not the decoded bytes, so the signer
  // must have used the same text.
  if (!crypto::Ed25519Verify(*key, ProofPayload(machine_key, purpose, extra, issued_at), *sig)) {
    return base::Fail(ErrBadProof);
  }
  return {};
}

std::string EnrollScope(std::string_view auth_key_id) { return fmt::format("authkey:{}", auth_key_id); }
// The prefix keeps a purge proof from passing as a renewal for the same account.
std::string PurgeScope(std::string_view account_id) { return fmt::format("purge:{}", account_id); }
std::string RenewScope(std::string_view account_id) { return fmt::format("renew:{}", account_id); }

}  // namespace machinekey
