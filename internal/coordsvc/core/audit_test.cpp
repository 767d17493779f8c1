/*
 * Checks the audit line from its pieces up to the log: clipping, the quoting of tokens and of the
 * error tail, the assembled line, and the line as the process logger receives it. The string
 * functions are pure, so their tables compare input with exact output and the order of rows does
 * not matter. The account-name test needs a real store instead, and there the order does matter,
 * because its last step closes the store.
 */
#include "internal/coordsvc/core/audit.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

TEST(AuditToken, QuotingAndClipping) {
  std::string letters600(600, 'a');
  // Byte 512 is the second half of é, so the cut moves back to 511 and two bytes are reported as
  // removed.
  std::string cut513 = std::string(511, 'b') + "é";  // 511 + 2 bytes
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  // In the invalid UTF-8 row the literal is split after \xff, because the compiler would otherwise
  // read the following b as another hex digit.
  for (const auto& c : std::vector<Case>{
           {"plain", "dev_0123abcd", "dev_0123abcd"},
           {"empty", "", R"("")"},
           {"space", "my laptop", R"("my laptop")"},
           {"double quote", R"(a"b)", R"("a\"b")"},
           {"tab", "a\tb", R"("a\tb")"},
           {"line break", "a\nb", R"("a\nb")"},
           {"non-ASCII letter alone stays", "café", "café"},
           {"non-ASCII letter with a space is escaped", "café bar", R"("caf\u00e9 bar")"},
           {"backslash alone stays", R"(a\b)", R"(a\b)"},
           {"backslash inside quoting", "a\\ b", R"("a\\ b")"},
           {"braille blank", "a\u2800b", R"("a\u2800b")"},
           {"right-to-left override", "ab\u202Ecd", R"("ab\u202ecd")"},
           {"no-break space", "a\u00A0b", R"("a\u00a0b")"},
           {"invalid UTF-8", "a\xff" "b", R"("a\xffb")"},
           {"bell and delete", "a\x07\x7f", R"("a\a\x7f")"},
           {"astral symbol with a space", "\U0001F600 x", R"("\U0001f600 x")"},
           {"600 letters clip to 512", letters600, "\"" + std::string(512, 'a') + R"x(\u2026(+88 bytes)")x"},
           {"a cut inside a two-byte character", cut513, "\"" + std::string(511, 'b') + R"x(\u2026(+2 bytes)")x"},
           {"512 bytes stay whole", std::string(512, 'c'), std::string(512, 'c')},
       }) {
    EXPECT_EQ(auditToken(c.in), c.out) << c.name;
  }
}

// The tail follows looser rules than a token: spaces, inner quotes and readable non-ASCII text
// pass unquoted, and when quoting is needed the Chinese text still stays legible.
TEST(AuditTail, QuotingAndClipping) {
  std::string words;
  while (words.size() < 2000) words += "word ";
  // Fixes the length the expected note relies on: 2000 - 1024 = 976 bytes removed.
  words.resize(2000);
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {"spaces alone stay", "store: no such device", "store: no such device"},
           {"2000 bytes with spaces clip unquoted", words, words.substr(0, 1024) + "\u2026(+976 bytes)"},
           {"line break", "first\nsecond", R"("first\nsecond")"},
           {"leading double quote", R"("quoted" failure)", R"("\"quoted\" failure")"},
           {"inner double quote stays", R"(bad "x")", R"(bad "x")"},
           {"right-to-left override", "x\u202Ey", R"("x\u202ey")"},
           {"zero-width space", "x\u200By", R"("x\u200by")"},
           {"line separator", "x\u2028y", R"("x\u2028y")"},
           {"C1 control", "x\u0085y", R"("x\u0085y")"},
           {"non-ASCII text stays", "设备不存在 (gone)", "设备不存在 (gone)"},
           {"quoted non-ASCII stays readable", "设备\n不存在", R"("设备\n不存在")"},
           {"invalid UTF-8", "x\xc3", R"("x\xc3")"},
       }) {
    EXPECT_EQ(auditTail(c.in), c.out) << c.name;
  }
}

// The limits are tiny so that the cut can be followed by hand. For "a" plus a four-byte symbol and
// limit 3, the cut moves from 3 back to 1, and the whole symbol is counted as removed.
TEST(AuditClip, CutsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The last row has no character start before the limit, so the cut runs down to 0 and only the
  // note remains; the cut > 0 test is what ends the loop there.
  for (const auto& c : std::vector<Case>{
           {"fits", "abc", 3, "abc"},
           {"inside a three-byte character", "ab\u4e2d", 3, "ab\u2026(+3 bytes)"},
           {"inside a four-byte character", "a\U0001F600", 3, "a\u2026(+4 bytes)"},
           {"on a boundary", "ab\u4e2d", 2, "ab\u2026(+3 bytes)"},
           {"only continuation bytes before the limit", "\x80\x80\x80\x80", 2, "\u2026(+4 bytes)"},
       }) {
    EXPECT_EQ(auditClip(c.in, c.limit), c.out) << c.name;
  }
}

// The fields are joined by single spaces, so the empty target has to appear as "" to keep its
// place. An error text containing a line break is quoted, which keeps the entry on one line.
TEST(AuditLine, FieldsAndOutcome) {
  struct Case {
    std::string name;
    std::string actor, action, target;
    std::optional<base::Error> err;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"success", "ops@example.com", "revoke", "dev_1", std::nullopt, "admin: ops@example.com revoke dev_1 ok"},
           {"empty target", "system", "devterm.end_all", "", std::nullopt, R"(admin: system devterm.end_all "" ok)"},
           {"failure", "acct:acct_9", "device.delete", "dev_2", base::Error("store: not found"),
            "admin: acct:acct_9 device.delete dev_2 err=store: not found"},
           {"failure with a line break", "system", "devterm.end_all", "dev_3:delete", base::Error("a\nb"),
            R"(admin: system devterm.end_all dev_3:delete err="a\nb")"},
       }) {
    EXPECT_EQ(auditLine(c.actor, c.action, c.target, c.err), c.line) << c.name;
  }
}

TEST(AuditAdminAction, WritesOneLogLine) {
  testing::LogCapture log;
  // Both calls go through the Result overload, once with success and once with a failure, so they
  // also cover its conversion to an optional error.
  AuditAdminAction("system", "revoke", "dev 1", base::Result<void>{});
  AuditAdminAction("system", "revoke", "dev_1", base::Result<void>(base::Fail(base::Error("boom"))));
  auto lines = log.lines();
  // Two calls must give two lines; ASSERT stops here, before the indexing below could run past the
  // end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(admin: system revoke "dev 1" ok)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("admin: system revoke dev_1 err=boom"), std::string::npos) << lines[1];
}

// Only the name lookup needs a store, so the fixture is limited to this suite.
class AuditAccountNameTest : public testing::StoreFixture {};

TEST_F(AuditAccountNameTest, EmailOrAccountID) {
  auto ctx = base::Context::Background();
  auto withEmail = st_->CreateAccount(ctx, "Ops@Example.com", "hash", false);
  ASSERT_TRUE(withEmail.has_value()) << withEmail.error().Text();
  auto noEmail = st_->CreateAccount(ctx, "blank@example.com", "hash", false);
  ASSERT_TRUE(noEmail.has_value());
  // Blanks the address with direct SQL after the account has been created with a valid one.
  store::testing::Sql(*st_, "UPDATE accounts SET email = '' WHERE id = '" + *noEmail + "'");

  // The store holds the address in lower case, so the name differs from what was passed to
  // CreateAccount.
  EXPECT_EQ(AuditAccountName(ctx, *st_, *withEmail), "ops@example.com");
  EXPECT_EQ(AuditAccountName(ctx, *st_, *noEmail), "acct:" + *noEmail);
  EXPECT_EQ(AuditAccountName(ctx, *st_, "acct_missing"), "acct:acct_missing");
  // Closing comes last because it makes lookups on st_ fail. The same id that gave an e-mail above
  // must now fall back to its "acct:" form.
  ASSERT_TRUE(st_->Close().has_value());
  EXPECT_EQ(AuditAccountName(ctx, *st_, *withEmail), "acct:" + *withEmail);  // a failed lookup
}

}  // namespace
}  // namespace coordsvc
