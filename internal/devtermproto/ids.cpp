// Device-terminal vocabulary: ticket-key ids and public-key text, and the
// rules for valid shell user names.
#include "internal/devtermproto/ids.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/error.h"
#include "internal/crypto/encoding.h"

namespace devtermproto {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes from 0x80 up,
// as in UTF-8 letters, are refused.
bool shellUserByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string KeyID(std::string_view public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The id is cut from the first 8 digest bytes, so a shorter digest would be read past its end.
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    base::Fatal("devtermproto: SHA-256 unavailable");
  }
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string EncodePublicKey(std::string_view public_key) {
  return crypto::Base64Encode(public_key, crypto::Base64::Std);
}

bool ValidShellUser(std::string_view name) {
  if (name.empty() || name.size() > kMaxShellUserLength) return false;
  if (name.front() == '-') return false;
  if (name == "root" || name == "." || name == "..") return false;
  // Cleared by the first byte that is not a digit: "a1000" passes, while "1000" leaves it set and
  // is refused.
  bool all_digits = true;
  for (unsigned char c : name) {
    if (!shellUserByte(c)) return false;
    if (c < '0' || c > '9') all_digits = false;
  }
  return !all_digits;
}

EligibleUsers SanitizeEligibleUsers(const std::vector<std::string>& names) {
  EligibleUsers out;
  for (const auto& name : names) {
    if (!ValidShellUser(name)) continue;
    if (std::find(out.Users.begin(), out.Users.end(), name) != out.Users.end()) continue;
    // Tested after validity and duplicates, so only a 33rd good name sets Truncated. Testing the
    // limit first would also report a list whose extra entries are "root" or repeats.
    if (out.Users.size() == kMaxEligibleUsers) {
      out.Truncated = true;
      return out;
    }
    out.Users.push_back(name);
  }
  return out;
}

}  // namespace devtermproto
