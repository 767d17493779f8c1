/*
 * Seals host secrets, opens them again and compares both the result and the exact error texts.
 * Most checks start from the sealed helper, whose blob is then opened under a matching, a foreign
 * or a mixed pool of server secrets, or is damaged first. Blob sizes are pinned as numbers, so a
 * change of layout shows up here. For refusals the tests also look at the error's identity, which
 * separates a bad blob from an empty pool.
 */
#include "internal/webterm/hostsecret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webterm {
namespace {

// A and C sit exactly on the 32-byte minimum; B is longer, to show that the length is not fixed.
const std::string kServerA(32, 'a');
const std::string kServerB(40, 'b');
const std::string kServerC(32, 'c');
const std::string kHost = "0123456789abcdef0123456789abcdef";  // 32 bytes

// A failed seal is recorded and an empty blob returned, so the calling test runs on.
std::string sealed(const std::string& server, const std::string& host = kHost) {
  auto blob = SealHostSecret(server, host);
  EXPECT_TRUE(blob) << blob.error().Text();
  return blob.value_or("");
}

TEST(HostSecret, SealsToFreshBlobsThatOpen) {
  auto one = sealed(kServerA);
  auto two = sealed(kServerA);
  // 1 version byte, 12 of nonce, 32 of secret and 16 of tag.
  ASSERT_EQ(one.size(), 61u);
  EXPECT_EQ(one[0], '\x01');
  // Same secret and same key, so the difference comes from the fresh nonce.
  EXPECT_NE(one, two);
  for (const auto& blob : {one, two}) {
    auto got = OpenHostSecret({kServerA}, blob);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, kHost);
  }
  std::string longer(100, 'x');
  EXPECT_EQ(sealed(kServerA, longer).size(), 129u);
  EXPECT_EQ(*OpenHostSecret({kServerA}, sealed(kServerA, longer)), longer);
}

TEST(HostSecret, OpensUnderAnyConfiguredSecretInOrder) {
  auto blob = sealed(kServerB);
  // The blob was sealed under the second secret: the first must fail to open it without ending the
  // search.
  auto got = OpenHostSecret({kServerA, kServerB, kServerC}, blob);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kHost);
  // A secret too short to derive a key is passed over.
  got = OpenHostSecret({"short", kServerB}, blob);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kHost);
}

TEST(HostSecret, SealingRefusals) {
  EXPECT_EQ(SealHostSecret(kServerA, std::string(31, 'h')).error().Text(),
            "webterm: host secret must be at least 32 bytes");
  // The host secret's length is judged first.
  EXPECT_EQ(SealHostSecret("short", std::string(31, 'h')).error().Text(),
            "webterm: host secret must be at least 32 bytes");
  EXPECT_EQ(SealHostSecret(std::string(31, 's'), kHost).error().Text(),
            "webterm: COORD_SECRET must be at least 32 bytes to derive the host-secret key");
}

TEST(HostSecret, OpeningRefusals) {
  const std::string decrypt =
      "webterm: decrypt host secret failed (wrong COORD_SECRET(s), or the stored value is corrupt)";
  auto blob = sealed(kServerA);
  std::string v2 = blob;
  v2[0] = '\x02';
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string blob;
    std::string want;
  };
  // The version byte is not counted in the length: 60 bytes leave a body of 59, one too few. The
  // 61 bytes of noise are long enough and fail in the decryption.
  const std::vector<Case> cases = {
      {"wrong secret", {kServerC}, blob, decrypt},
      {"no usable secret", {"short"}, blob, decrypt},
      {"empty blob", {kServerA}, "", decrypt},
      {"version 2", {kServerA}, v2, decrypt + " (blob version 2, this build only understands version 1)"},
      {"60 bytes", {kServerA}, blob.substr(0, 60), decrypt + " (stored value is 59 bytes, need at least 60)"},
      {"61 bytes of noise", {kServerA}, "\x01" + std::string(60, 'n'), decrypt},
  };
  for (const auto& c : cases) {
    auto got = OpenHostSecret(c.secrets, c.blob);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrDecryptHostSecret)) << c.name;
  }
  // Starts at 1 because byte 0 is the version, which has its own message. One flipped bit anywhere
  // in the nonce, ciphertext or tag must be refused.
  for (std::size_t i = 1; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] ^= 0x20;
    auto got = OpenHostSecret({kServerA}, bad);
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_TRUE(got.error().SameAs(ErrDecryptHostSecret)) << "byte " << i;
  }
  auto empty = OpenHostSecret({}, blob);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "webterm: OpenHostSecret requires at least one COORD_SECRET candidate (got an empty pool)");
  EXPECT_FALSE(base::Is(empty.error(), ErrDecryptHostSecret));
}

}  // namespace
}  // namespace webterm
