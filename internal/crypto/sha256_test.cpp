#include "internal/crypto/sha256.h"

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

}  // namespace
}  // namespace crypto
