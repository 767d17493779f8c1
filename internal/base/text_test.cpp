/*
 * Checks the text helpers and the UTF-8 decoder against fixed inputs and expected results. Apart
 * from the few direct checks, a test walks its own local table, and no state is shared, so the
 * order of the tests does not matter. Many inputs are spelled as hex escapes because they are
 * invalid or invisible as text. Most failure messages pass the input through Quote to make such
 * bytes readable, so a broken Quote also distorts the messages of other tests.
 */
#include "internal/base/text.h"
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Text, Quote) {
  struct Case {
    // A std::string can hold the embedded NUL of one row, given with its length of 4; the expected
    // text has that byte escaped, so a plain C string is enough there.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"'single'", R"("'single'")"},
      {"非法 IP", "\"非法 IP\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", R"("\u00a0")"},            // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},        // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},        // byte order mark
      {"\xE2\x80\xA8", R"("\u2028")"},        // line separator
      {"\xC2\x85", R"("\u0085")"},            // next line (a control)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji kept
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},       // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},       // noncharacter
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Text, FormatList) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  // Empty items still get their separating spaces. Items are not quoted either, so the next list
  // of two prints just as a list of a, b and c would.
  EXPECT_EQ(FormatList({"", "x", ""}), "[ x ]");
  EXPECT_EQ(FormatList({"a b", "c"}), "[a b c]");
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming has to respect rune boundaries at both ends. C2 A0 is a no-break space and goes, but
  // a lone A0 is invalid and stays, which also shields the space after it. Likewise the trailing
  // C2 is kept although it could begin a white-space rune.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r abc \t\n\v\f\r ", "abc"},
      {"  a b  ", "a b"},
      {" \t ", ""},
      {"\xC2\x85x\xC2\xA0", "x"},                        // U+0085, U+00A0
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},          // ideographic space
      {"\xE2\x80\x82x\xE2\x80\xA9", "x"},                // U+2002, U+2029
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},    // U+1680, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xEF\xBB\xBF x", "\xEF\xBB\xBF x"},              // nor is a byte order mark
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {" \xff ", "\xff"},
      {" x\xC2", "x\xC2"},                               // truncated rune at the end
      {"\xA0 x", "\xA0 x"},                              // a lone continuation byte is not U+00A0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(Text, ParseBool) {
  struct Case {
    const char* in;
    bool ok;
    // Only looked at when ok is true; the rejected rows put false here as a filler.
    bool want;
  };
  const Case cases[] = {
      {"1", true, true},      {"t", true, true},      {"T", true, true},      {"true", true, true},
      {"TRUE", true, true},   {"True", true, true},   {"0", true, false},     {"f", true, false},
      {"F", true, false},     {"false", true, false}, {"FALSE", true, false}, {"False", true, false},
      {"", false, false},     {"yes", false, false},  {"tRUE", false, false}, {" true", false, false},
      {"true ", false, false}, {"2", false, false},   {"no", false, false},   {"on", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseBool(c.in);
    // An assertion, not an expectation: the test must stop before *r is read from a result that
    // holds an error.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  EXPECT_EQ(ParseBool("x").error().Text(), R"(strconv.ParseBool: parsing "x": invalid syntax)");
  EXPECT_EQ(ParseBool("").error().Text(), R"(strconv.ParseBool: parsing "": invalid syntax)");
  // The input holds a real line feed, while the raw string expects a backslash and an n: the
  // message quotes its input with escapes.
  EXPECT_EQ(ParseBool("a\nb").error().Text(), R"(strconv.ParseBool: parsing "a\nb": invalid syntax)");
}

TEST(Text, ValidUTF8) {
  struct Case {
    std::string in;
    bool want;
  };
  // The literal in the third row is split because a hex escape takes every hex digit that follows,
  // so the e would otherwise join \x9F. The limits are tested from both sides: F4 8F BF BF is
  // U+10FFFF and valid, F4 90 80 80 would be 0x110000 and is not. In the last row the parenthesis
  // is no continuation byte, so C3 is left incomplete.
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"Stra\xC3\x9F" "e", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xff", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xE4\xB8", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"ok\xC3(", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
  }
}

TEST(Text, DecodeRune) {
  struct Case {
    std::string in;
    char32_t want;
    std::size_t width;
  };
  // E4 B8 AD carries the bits 4, 38 and 2D in hex, which join to 0x4E2D. A failed decode reports
  // width 1 however many bytes looked plausible, so a caller can step over one byte and try again.
  // The FF BB BF row differs from the byte order mark only in its first byte, which catches a
  // decoder that masks the lead byte without checking it.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\x9F", 0xDF, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xEF\xBB\xBF", 0xFEFF, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\x80", RuneError, 1},
      {"\xC1\xBF", RuneError, 1},          // overlong
      {"\xE4\xB8", RuneError, 1},          // cut short
      {"\xED\xA0\x80", RuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", RuneError, 1},  // past U+10FFFF
      // No character starts with 0xF5 to 0xFF, whatever follows.
      {"\xF5\x80\x80", RuneError, 1},
      {"\xF8\x80\x80", RuneError, 1},
      {"\xFE\x80\x80", RuneError, 1},
      {"\xFF\xBB\xBF", RuneError, 1},
  };
  for (const auto& c : cases) {
    // No row expects 0, so a decoder that leaves width unset fails.
    std::size_t width = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, width), c.want) << Quote(c.in);
    EXPECT_EQ(width, c.width) << Quote(c.in);
  }
}

TEST(Text, IsPrint) {
  struct Case {
    char32_t r;
    bool want;
  };
  // The ASCII space is printable, but the no-break space 0xA0 and the ideographic space 0x3000 are
  // not. The combining accent 0x301 counts as a mark and is; the soft hyphen 0xAD, private-use
  // 0xE000 and unassigned 0x378 are not.
  const Case cases[] = {
      {U' ', true},     {U'a', true},     {U'~', true},     {0x7F, false},    {0x1F, false},
      {0xA0, false},    {0xAD, false},    {0xE9, true},     {0x301, true},    {0x4E2D, true},
      {0x200B, false},  {0x2028, false},  {0x3000, false},  {0xE000, false},  {0xFFFD, true},
      {0x1F600, true},  {0x378, false},   {0x10FFFF, false}, {0x31350, true},  // CJK extension H
  };
  for (const auto& c : cases) {
    // The cast is needed for printing, as streams do not accept a char32_t.
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(Text, ToLowerRune) {
  struct Case {
    char32_t in;
    char32_t want;
  };
  // No single offset fits: 0xC0 moves by 0x20, 0x400 by 0x50 and 0x100 by 1, and 0x1C90 maps
  // downwards to 0x10D0. The multiplication sign 0xD7 lies among capital letters yet must stay,
  // and the title-case 0x1C5 shares its lower case with 0x1C4.
  const Case cases[] = {
      {U'A', U'a'},        {U'z', U'z'},        {U'@', U'@'},        {U'[', U'['},
      {0xC0, 0xE0},        {0xD7, 0xD7},        {0xDE, 0xFE},        {0xDF, 0xDF},
      {0x100, 0x101},      {0x101, 0x101},      {0x130, 0x69},       {0x178, 0xFF},
      {0x1C4, 0x1C6},      {0x1C5, 0x1C6},      {0x391, 0x3B1},      {0x3A3, 0x3C3},
      {0x3C2, 0x3C2},      {0x410, 0x430},      {0x400, 0x450},      {0x531, 0x561},
      {0x10A0, 0x2D00},    {0x1C90, 0x10D0},    {0x1E9E, 0xDF},      {0x2126, 0x3C9},
      {0x212A, U'k'},      {0x212B, 0xE5},      {0x2160, 0x2170},    {0x24B6, 0x24D0},
      {0xFF21, 0xFF41},    {0xFF41, 0xFF41},    {0x10400, 0x10428},  {0x1E900, 0x1E922},
      {0xFFFD, 0xFFFD},    {0x4E2D, 0x4E2D},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<unsigned>(ToLower(c.in)), static_cast<unsigned>(c.want))
        << std::hex << static_cast<unsigned>(c.in);
  }
}

TEST(Text, ToLowerUnicode) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World!", "hello, world!"},
      {"already lower", "already lower"},
      {"ÀÉÎ", "àéî"},
      {"ΣΑΣ", "σασ"},  // no final-sigma rule
      {"Straße", "straße"},
      {"STRASSE", "strasse"},
      {"ẞ", "ß"},
      {"İstanbul", "istanbul"},
      {"ПРИВЕТ", "привет"},
      {"ՀԱՅ", "հայ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"中文ABC", "中文abc"},
      {"Ǆ ǅ", "ǆ ǆ"},
      {"A\xffZ", "a\xEF\xBF\xBDz"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerUnicode(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace base
