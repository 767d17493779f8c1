/*
 * Compares both functions with published digests, so a wrong algorithm, a cut result or a changed
 * hex case shows up as a text mismatch.
 */
#include "internal/crypto/sha256.h"

#include "internal/crypto/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto {
namespace {

TEST(SHA256Hex, KnownDigests) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
       }) {
    EXPECT_EQ(SHA256Hex(c.in), c.want) << c.in;
  }
  // Every byte counts, an embedded NUL included.
  EXPECT_NE(SHA256Hex(std::string("ab\0", 3)), SHA256Hex("ab"));
}

// RFC 4231 test cases 1 and 2.
TEST(HMACSHA256, KnownDigests) {
  // HMACSHA256 returns raw bytes, so its 32 bytes are turned into 64 hex digits for the
  // comparison. The key here is twenty bytes of 0x0b, while the next case uses a short text key.
  EXPECT_EQ(HexEncode(HMACSHA256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace crypto
