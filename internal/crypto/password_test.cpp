/*
 * Runs password hashing and auth-key handling end to end, with real bcrypt calls. The password
 * tests hash a text with HashPassword and feed the result to VerifyPassword, so each check of a
 * match depends on the hash having succeeded first. The auth-key tests generate a key, split it
 * with ParseAuthKey and check its secret against the stored hash, then feed in literal keys to fix
 * the accepted format. No state is shared between the tests.
 */
#include "internal/crypto/password.h"

#include <gtest/gtest.h>

#include "internal/crypto/authkey.h"

namespace crypto {
namespace {

// Each bcrypt call costs ~210 ms: the cases below are kept to a handful.

TEST(Password, LengthRulesCountBytes) {
  struct Case {
    std::string pw;
    bool ok;
    std::string err_prefix;
  };
  // The lengths sit on both sides of the limits: 11 and 12 bytes, and 73 against a maximum of 72.
  // The NUL case passes its length of 13, because the bare literal would end after "abcdef" and
  // fail as too short instead.
  for (const auto& c : std::vector<Case>{
           {"abcdefghijk", false, "password too short: minimum 12 characters"},
           {"", false, "password too short"},
           {std::string(73, 'x'), false, "bcrypt hash: bcrypt: password length exceeds 72 bytes"},
           {std::string("abcdef\0ghijkl", 13), false, "bcrypt hash: bcrypt: password contains a NUL byte"},
           {"abcdefghijkl", true, ""},
           {"\xe5\xaf\x86\xe7\xa0\x81\xe5\xaf\x86\xe7\xa0\x81", true, ""},  // four 3-byte characters
       }) {
    auto h = HashPassword(c.pw);
    if (!c.ok) {
      ASSERT_FALSE(h) << c.pw;
      EXPECT_TRUE(h.error().Text().starts_with(c.err_prefix)) << h.error().Text();
      // Only the empty and the 11-byte password may carry ErrPasswordTooShort; the 73-byte and NUL
      // cases must fail with a different error.
      EXPECT_EQ(base::Is(h.error(), ErrPasswordTooShort), c.pw.size() < 12) << c.pw;
      continue;
    }
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_TRUE(h->starts_with("$2a$12$")) << *h;
    // The prefix takes 7 characters, the salt 22 and the digest 31, which makes 60.
    EXPECT_EQ(h->size(), 60u);
    EXPECT_TRUE(VerifyPassword(*h, c.pw));
  }
}

TEST(Password, VerifyRefusesWhatIsNotAMatch) {
  auto h = HashPassword("correct horse battery");
  ASSERT_TRUE(h);
  EXPECT_FALSE(VerifyPassword(*h, "correct horse batterY"));
  // bcrypt ignores bytes past 72; a longer password never matches.
  const std::string long72(72, 'p');
  EXPECT_FALSE(VerifyPassword(*h, long72 + "extra"));
  // A malformed stored hash has to count as a mismatch. The 59-byte one is a real hash without its
  // last character, so a correct beginning is not enough.
  for (const std::string& bad : {std::string(""), std::string("*0"), h->substr(0, 59), std::string("abJnggxhB/yWI"),
                                 std::string("$1$saltsalt$qjXMvbEw8oaL.CzflDugX/")}) {
    EXPECT_FALSE(VerifyPassword(bad, "correct horse battery")) << bad;
  }
}

TEST(AuthKey, GeneratedKeyRoundTrips) {
  auto k = GenerateAuthKey();
  ASSERT_TRUE(k) << k.error().Text();
  // 7 for "vpnkey-", 12 for the id, 1 for the dash and 43 for the secret.
  EXPECT_EQ(k->FullKey.size(), 63u);
  EXPECT_TRUE(k->FullKey.starts_with("vpnkey-"));
  auto p = ParseAuthKey(k->FullKey);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->KeyID, k->KeyID);
  EXPECT_EQ(k->FullKey, "vpnkey-" + p->KeyID + "-" + p->Secret);
  EXPECT_TRUE(VerifyAuthKeySecret(k->Hash, p->Secret));
  std::string other = p->Secret;
  // Picks 'B' when the first character is already 'A', so the altered secret always differs while
  // keeping its length and alphabet.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifyAuthKeySecret(k->Hash, other));
  EXPECT_FALSE(VerifyAuthKeySecret(k->Hash, k->FullKey));
}

TEST(AuthKey, ParseRules) {
  const std::string id = "AbCdEf012345";
  const std::string secret(43, 'z');
  struct Case {
    std::string key;
    std::string want_id;  // empty: ErrAuthKeyBadFormat
    std::string want_secret;
  };
  // A secret may itself contain or begin with '-', so the id has to end by its width of 12 and not
  // at the last dash. The refused rows include a 13-character id, secrets of 42 and 44 characters,
  // and the '+' and '/' of standard base64.
  for (const auto& c : std::vector<Case>{
           {"vpnkey-" + id + "-" + secret, id, secret},
           {"vpnkey-" + id + "-ab-cd_" + std::string(37, 'x'), id, "ab-cd_" + std::string(37, 'x')},
           {"vpnkey-" + id + "--" + std::string(42, 'y'), id, "-" + std::string(42, 'y')},
           {"vpnkey-", "", ""},
           {"vpnkey-" + id + secret, "", ""},
           {"vpnkey-" + id + "Z-" + secret, "", ""},
           {"vpnkey-" + id + "-" + secret.substr(1), "", ""},
           {"vpnkey-" + id + "-" + secret + "z", "", ""},
           {"vpnkey-" + id + "-+" + secret.substr(1), "", ""},
           {"vpnkey-" + id + "-/" + secret.substr(1), "", ""},
           {"VPNKEY-" + id + "-" + secret, "", ""},
           {" vpnkey-" + id + "-" + secret, "", ""},
           {"vpnkey-" + id + "-" + secret + "\n", "", ""},
           {"vpnkey-AbCdEf01234!-" + secret, "", ""},
       }) {
    auto p = ParseAuthKey(c.key);
    if (c.want_id.empty()) {
      ASSERT_FALSE(p) << c.key;
      EXPECT_TRUE(p.error().SameAs(ErrAuthKeyBadFormat));
      continue;
    }
    ASSERT_TRUE(p) << c.key;
    EXPECT_EQ(p->KeyID, c.want_id);
    EXPECT_EQ(p->Secret, c.want_secret);
  }
}

}  // namespace
}  // namespace crypto
