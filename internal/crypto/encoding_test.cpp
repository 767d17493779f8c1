/*
 * Checks the encodings against fixed texts in both directions, then the texts that decoding must
 * refuse. The remaining tests cover hex, the constant-time comparison, random bytes and Ed25519,
 * the last against a published vector that fixes public key and signature byte for byte.
 */
#include "internal/crypto/encoding.h"

#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/random.h"

namespace crypto {
namespace {

TEST(Base64, EncodesEveryVariant) {
  struct Case {
    std::string in;
    Base64 v;
    std::string want;
  };
  // These bits split into 62, 63, 63, 62, the only two values on which the alphabets differ, so a
  // mixed-up table shows at once.
  const std::string bin("\xfb\xff\xfe", 3);
  for (const auto& c : std::vector<Case>{
           {"", Base64::Std, ""},
           {"f", Base64::Std, "Zg=="},
           {"fo", Base64::Std, "Zm8="},
           {"foo", Base64::Std, "Zm9v"},
           {"f", Base64::RawStd, "Zg"},
           {"fo", Base64::URL, "Zm8="},
           {bin, Base64::Std, "+//+"},
           {bin, Base64::RawURL, "-__-"},
           {"\xfb\xff", Base64::RawURL, "-_8"},
       }) {
    EXPECT_EQ(Base64Encode(c.in, c.v), c.want) << c.want;
    auto back = Base64Decode(c.want, c.v);
    // Must be an ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string in;
    Base64 v;
  };
  for (const auto& c : std::vector<Case>{
           {"Zg", Base64::Std},        // missing padding
           {"Zg=", Base64::Std},       // short padding
           {"Zg==", Base64::RawURL},   // padding where none belongs
           {"Zm8=", Base64::RawStd},
           {"Zh==", Base64::Std},      // non-zero trailing bits
           {"Zh", Base64::RawURL},
           {"Zm9", Base64::RawURL},    // 9 = 0b111101: trailing bits set
           {"+//+", Base64::RawURL},   // wrong alphabet
           {"-__-", Base64::Std},
           {"Zm9v\n", Base64::Std},    // whitespace
           {"Z", Base64::RawURL},      // impossible length
           {"Zg===", Base64::Std},
           {"Z=g=", Base64::Std},
       }) {
    // The cases fail at different steps: Zg= on its length, Z=g= on the inner padding character,
    // and Zh== because h is 33 and leaves the bits 0001 over.
    EXPECT_FALSE(Base64Decode(c.in, c.v)) << c.in;
  }
}

TEST(Encoding, HexAndConstantTimeEqual) {
  // The explicit length is needed because the text begins with a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Random, FreshBytesOfTheAskedSize) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent draws of 16 bytes are equal with negligible chance, so a match means the
  // source repeats itself.
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success with an empty string, not an error.
  auto z = RandomBytes(0);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->empty());
}

TEST(Ed25519, RFC8032VectorAndTamper) {
  // RFC 8032, section 7.1, TEST 2.
  auto unhex = [](std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const std::string seed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string pub = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string msg = unhex("72");
  const std::string want = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  auto p = Ed25519PublicFromSeed(seed);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, pub);
  auto sig = Ed25519Sign(seed, msg);
  ASSERT_TRUE(sig);
  // Ed25519 signatures are deterministic, so the exact bytes can be compared.
  EXPECT_EQ(*sig, want);
  EXPECT_TRUE(Ed25519Verify(pub, msg, *sig));
  std::string bad = *sig;
  // Flips a single bit and keeps the size, so the refusal comes from the signature check itself
  // and not from the length check, which the two substr cases below exercise.
  bad[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
  EXPECT_FALSE(Ed25519Verify(pub, "other", *sig));
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), msg, *sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig->substr(1)));
}

}  // namespace
}  // namespace crypto
