/*
 * Checks the key derivation and the AES-256-GCM cipher against published vectors, then checks that
 * the cipher refuses altered, truncated or wrongly sized input. Outputs are compared as hex text,
 * and unhex turns hex inputs into raw byte strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/crypto/aesgcm.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/hkdf.h"

namespace crypto {
namespace {

// Reads two digits at a time; the bound on i + 1 drops a lone last digit, so "abc" gives the
// single byte 0xab.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 5869 test cases 1 (with salt and info) and 3 (neither).
TEST(HKDFSHA256, RFCVectors) {
  std::string ikm(22, '\x0b');
  auto okm = HKDFSHA256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().Text();
  EXPECT_EQ(HexEncode(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  okm = HKDFSHA256(ikm, "", "", 42);
  ASSERT_TRUE(okm) << okm.error().Text();
  EXPECT_EQ(HexEncode(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The GCM specification's test cases 13 and 14 (zero key and nonce), then a
// round trip with associated data and the refusals of a changed byte.
TEST(AES256GCM, VectorsRoundTripAndTampering) {
  auto gcm = AES256GCM::New(std::string(32, '\0'));
  ASSERT_TRUE(gcm);
  std::string nonce(12, '\0');
  EXPECT_EQ(HexEncode(*gcm->Seal(nonce, "", "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(*gcm->Seal(nonce, std::string(16, '\0'), "")),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  auto sealed = gcm->Seal(nonce, "attack at dawn", "kid-1");
  ASSERT_TRUE(sealed);
  auto opened = gcm->Open(nonce, *sealed, "kid-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "attack at dawn");
  EXPECT_FALSE(gcm->Open(nonce, *sealed, "kid-2"));
  // Flips the lowest bit of each byte in turn: 14 of ciphertext, then 16 of tag, so 30 altered
  // messages must each fail.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(gcm->Open(nonce, bad, "kid-1")) << "byte " << i;
  }
  // 15 bytes cannot hold a tag, so Open refuses this by length before any decryption.
  EXPECT_FALSE(gcm->Open(nonce, sealed->substr(0, 15), "kid-1"));
  EXPECT_FALSE(gcm->Seal("short", "x", ""));
  EXPECT_EQ(AES256GCM::New(std::string(16, 'k')).error().Text(), "crypto/aes: invalid key size 16");
}

}  // namespace
}  // namespace crypto
