/*
 * Tests the secrets file loader through real files, and the line parser on its own. The fixture
 * supplies a temporary directory and one file name that is rewritten for each case. Loader cases
 * check both the order of the returned secrets and the exact error texts, so the parser table can
 * stay with short strings that the loader would refuse for length.
 */
#include "internal/coordsecrets/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace coordsecrets {
namespace {

namespace fs = std::filesystem;

// Exactly at the minimum length, so each case that uses it also shows that 32 bytes are enough.
const std::string kA(32, 'a');
// If the final "#" were wrongly taken for a comment, 31 bytes would remain and loading would fail.
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb#";  // 32 bytes, ends in "#"
const std::string kC = std::string(40, 'c');

class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/coordsecrets_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Truncating matters because the same file is reused: a shorter content must not keep the tail
  // of a longer one.
  std::string write(const std::string& content) {
    std::string p = dir_ + "/secrets";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(SecretsFile, Accepted) {
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  };
  // The carriage return of a CRLF file disappears with the trimming, and kC before kA in the first
  // case proves that the list is not sorted.
  for (const auto& c : std::vector<Case>{
           {"comment, blank and two secrets keep file order", "# rotation list\n\n" + kC + "\n" + kA + "\n", {kC, kA}},
           {"CRLF line ends and no final newline", kA + "\r\n" + kC, {kA, kC}},
           {"remark after a space is dropped", kA + " # current\n" + kC + "\t# previous\n", {kA, kC}},
           {"a # directly after a character stays", kB + "\n", {kB}},
           {"indented comment line", "   # old one\n" + kA + "\n", {kA}},
           {"surrounding white space", "  " + kA + "  \n", {kA}},
       }) {
    auto got = LoadFile(write(c.content));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SecretsFile, Refused) {
  std::string path = dir_ + "/secrets";
  std::string short31(31, 's');
  struct Case {
    std::string name, content, want;
  };
  for (const auto& c : std::vector<Case>{
           {"31-byte secret on line 4", "# keys\n" + kA + "\n\n" + short31 + "\n" + kC + "\n",
            "coordsecrets: " + path + " line 4: secret must be at least 32 bytes (got 31)"},
           {"short after its remark is cut", kA.substr(0, 20) + " # " + std::string(20, 'x') + "\n",
            "coordsecrets: " + path + " line 1: secret must be at least 32 bytes (got 20)"},
           {"only comments", "# one\n  # two\n\n", "coordsecrets: no secrets found"},
           {"empty file", "", "coordsecrets: no secrets found"},
       }) {
    auto got = LoadFile(write(c.content));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // The error may give the length of a short secret but not its text.
    EXPECT_EQ(got.error().Text().find(short31), std::string::npos) << "secret leaked: " << c.name;
  }
  // The file name appears twice, once from the loader's prefix and once from the wrapped read
  // error.
  auto missing = LoadFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "coordsecrets: read " + dir_ + "/absent: open " + dir_ + "/absent: no such file or directory");
}

// In each cut case the white space before the "#" goes as well, so "abc  # note  " gives "abc"
// with no trailing blanks.
TEST(StripCommentAndTrim, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"   \t", ""},
                                         {"# comment", ""},
                                         {"  #indented", ""},
                                         {"abc", "abc"},
                                         {" abc ", "abc"},
                                         {"abc #note", "abc"},
                                         {"abc\t#note", "abc"},
                                         {"abc  # note  ", "abc"},
                                         {"a#b", "a#b"},
                                         {"a#b #c", "a#b"},
                                         {"abc#", "abc#"}}) {
    EXPECT_EQ(stripCommentAndTrim(c.in), c.want) << "[" << c.in << "]";
  }
}

}  // namespace
}  // namespace coordsecrets
