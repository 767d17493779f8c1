// Hex and the Base64 variants of RFC 4648 (with their decoding tables), the
// constant-time comparison and OpenSSL's error text.
#include "internal/crypto/encoding.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <cstdint>

namespace crypto {
namespace {

// Encoding turns each 3 bytes into four 6-bit indexes into an alphabet; decoding runs characters
// through the inverse table and regroups the bits into bytes. Both choose alphabet and padding
// from the variant by the same two helpers, so they stay in step. The position of a character is
// its value, so the order of these strings must not change.
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(Base64 v) { return v == Base64::URL || v == Base64::RawURL; }
bool isPadded(Base64 v) { return v == Base64::Std || v == Base64::URL; }

// Maps each byte to its position in the alphabet, or to -1 when it is not there. The padding
// character is also -1, so a stray one fails decoding like any foreign character.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& x : r) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}

constexpr auto kStdReverse = reverse(kStdAlphabet);
constexpr auto kURLReverse = reverse(kURLAlphabet);

}  // namespace

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64 variant) {
  const std::string_view alpha = isURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, exact with padding and slightly too
  // many without.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // For example foo is 0x666f6f, which splits into 25, 38, 61, 47 and gives Zm9v.
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One byte fills two characters, the low 4 bits of the second being zero: f gives 25 and 32, so
  // Zg.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (isPadded(variant)) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (isPadded(variant)) out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text, Base64 variant) {
  static const base::Error kIllegal("illegal base64 data");
  const auto& rev = isURL(variant) ? kURLReverse : kStdReverse;
  std::size_t data_len = text.size();
  if (isPadded(variant)) {
    if (text.size() % 4 != 0) return base::Fail(kIllegal);
    std::size_t pad = 0;
    // At most two padding characters are removed; a third stays in the data and fails the table
    // lookup.
    while (pad < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pad;
    }
  }
  // A lone last character carries 6 bits, too few for a byte. Only unpadded variants can get here
  // with one.
  if (data_len % 4 == 1) return base::Fail(kIllegal);
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return base::Fail(kIllegal);
    // Old bits are never cleared, they just shift out of the top; only the lowest bits (at most 12
    // at a time) still matter. Zg leaves 12 bits, gives out 0x66 and keeps 4 zero bits for the
    // check after the loop.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero: a text with other trailing bits is not the
  // canonical encoding of any byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return base::Fail(kIllegal);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Error OpenSSLError(std::string_view context) {
  // Takes the oldest error before the queue is cleared; zero means there was none, and the context
  // then stands alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(context);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text.append(": ").append(buf);
  }
  return base::Error(std::move(text));
}

}  // namespace crypto
