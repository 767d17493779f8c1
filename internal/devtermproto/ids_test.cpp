/*
 * Fixes the exact texts that KeyID and EncodePublicKey produce and the user names that are let
 * through. Literal digests and base64 strings catch a change of algorithm, length or alphabet. The
 * name rules are tried one name at a time through ValidShellUser, then on whole lists through
 * SanitizeEligibleUsers, where order, repeats and the limit of 32 matter too.
 */
#include "internal/devtermproto/ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devtermproto {
namespace {

TEST(KeyID, SixteenHexDigitsOfTheKeyDigest) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77...; of "abc" ba7816bf8f01cfea...
  EXPECT_EQ(KeyID(std::string(32, '\0')), "66687aadf862bd77");
  // A three-byte input is accepted, as KeyID hashes what it gets and does not check the key's
  // length.
  EXPECT_EQ(KeyID("abc"), "ba7816bf8f01cfea");
  const std::string key(32, '\x7f');
  EXPECT_EQ(KeyID(key), KeyID(std::string(key)));
  EXPECT_EQ(KeyID(key).size(), 16u);
  EXPECT_NE(KeyID(key), KeyID(std::string(32, '\x7e')));
}

TEST(EncodePublicKey, StandardBase64WithPadding) {
  EXPECT_EQ(EncodePublicKey(std::string(32, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // Bytes of 0xff bring out '/', which the URL-safe alphabet would write as '_'. The 32 bytes are
  // ten groups of three plus two, so 43 characters and one '=' make the 44 checked below.
  EXPECT_EQ(EncodePublicKey(std::string(32, '\xff')), "//////////////////////////////////////////8=");
  EXPECT_EQ(EncodePublicKey(std::string(32, '\x11')).size(), 44u);
}

TEST(ValidShellUser, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // "Root" and "ROOT" pass because the comparison is case-sensitive, and "..." because just one
  // and two dots are refused. The NUL case gives its length of 6, since the bare literal would end
  // at "al", a valid name.
  for (const auto& c : std::vector<Case>{
           {"alice", true},
           {"a1000", true},
           {"1000", false},
           {"0", false},
           {"-alice", false},
           {"al-ice", true},
           {"root", false},
           {"Root", true},
           {"ROOT", true},
           {".", false},
           {"..", false},
           {"...", true},
           {".profile", true},
           {"_svc", true},
           {"john.doe", true},
           {"", false},
           {std::string(32, 'a'), true},
           {std::string(33, 'a'), false},
           {"al ice", false},
           {"al/ice", false},
           {"al@ice", false},
           {"alice\n", false},
           {std::string("al\0ice", 6), false},
           {"j\xc3\xb6rg", false},
       }) {
    EXPECT_EQ(ValidShellUser(c.name), c.ok) << '"' << c.name << '"';
  }
}

// names(3) gives user0, user1 and user2: valid and distinct, so each one counts towards the limit.
std::vector<std::string> names(int n, const std::string& prefix = "user") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(SanitizeEligibleUsers, KeepsValidDistinctNamesUpToThirtyTwo) {
  struct Case {
    std::string what;
    std::vector<std::string> in;
    std::vector<std::string> want;
    bool truncated;
  };
  auto forty = names(40);
  auto thirty_two = names(32);
  auto with_invalid = thirty_two;
  // Puts bad names in the middle and, on the next line, after the 32 good ones, where the list is
  // already full and they must not set Truncated.
  with_invalid.insert(with_invalid.begin() + 5, {"root", "-x", "123", ""});
  with_invalid.insert(with_invalid.end(), {"root", "bad name", "999"});
  auto with_dups = thirty_two;
  with_dups.insert(with_dups.begin() + 1, {"user0", "user0"});
  // Arrives when 32 names are kept, but repeats one of them, so nothing new is lost.
  with_dups.push_back("user3");
  for (const auto& c : std::vector<Case>{
           {"empty", {}, {}, false},
           {"order kept", {"bob", "alice", "root", "carol"}, {"bob", "alice", "carol"}, false},
           {"duplicates once", {"bob", "bob", "alice", "bob"}, {"bob", "alice"}, false},
           {"forty", forty, thirty_two, true},
           {"thirty-two plus invalid", with_invalid, thirty_two, false},
           {"thirty-two plus duplicates", with_dups, thirty_two, false},
       }) {
    auto got = SanitizeEligibleUsers(c.in);
    EXPECT_EQ(got.Users, c.want) << c.what;
    EXPECT_EQ(got.Truncated, c.truncated) << c.what;
  }
}

}  // namespace
}  // namespace devtermproto
