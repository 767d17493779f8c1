// The audit line written to the process log for each administrative
// action.
#include "internal/coordsvc/core/audit.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace coordsvc {

namespace {

// Also a legal character in its own right, encoded in three bytes. Only the width of 1 marks a
// decoding failure, so callers must test both values.
constexpr char32_t kRuneError = 0xFFFD;

// One rune of s starting at i and its width in bytes; an invalid sequence
// is (U+FFFD, 1), as Go's utf8.DecodeRuneInString.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(), since the first byte is read without a check.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms. For example, C3 A9 gives
  // (0x03 << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && cont(i + 1)) return {static_cast<char32_t>((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Has to come before the range test below, which reads the second byte without a bounds check.
    if (n < 3) return {kRuneError, 1};
    // The second byte has a narrower range after two lead bytes: E0 needs at least A0, or the
    // value would fit in two bytes, and ED allows at most 9F, which keeps out the surrogates
    // U+D800 to U+DFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (b(i + 1) < lo || b(i + 1) > hi || !cont(i + 2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return {kRuneError, 1};
    // Same idea for four bytes: F0 needs at least 90 to exclude values below U+10000, and F4
    // allows at most 8F to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (b(i + 1) < lo || b(i + 1) > hi || !cont(i + 2) || !cont(i + 3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 |
                                  (b(i + 3) & 0x3F)),
            4};
  }
  // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot start a sequence.
  return {kRuneError, 1};
}

// Unicode general category Cf (format characters).
bool isFormat(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // Both ends of a range are inclusive; a single character has lo equal to hi.
  static constexpr Range kCf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& g : kCf) {
    if (r >= g.lo && r <= g.hi) return true;
  }
  return false;
}

// Go's strconv.QuoteToASCII: as base::Quote, but every character from
// U+0080 on is escaped.
std::string quoteASCII(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (w == 1 && r == kRuneError) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += w;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    // The bound comes first so that printable letters such as é are escaped too.
    if (r < 0x80 && base::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    // The continue statements act on the enclosing for loop, so a short escape skips the numeric
    // forms below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out.push_back('"');
  return out;
}

bool tokenNeedsQuote(std::string_view s) {
  // An empty field is quoted so that it still takes up a place between the spaces of the line.
  if (s.empty() || !base::ValidUTF8(s)) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    // U+2800 is tested by itself because it counts as printable yet looks like a blank.
    if (r == '"' || base::IsSpace(r) || !base::IsPrint(r) || r == 0x2800) return true;
  }
  return false;
}

bool tailNeedsQuote(std::string_view s) {
  // A leading quote forces quoting, so a reader can tell plain text from quoted text by its first
  // character. Spaces are allowed, as this is the last field.
  if (!base::ValidUTF8(s) || (!s.empty() && s.front() == '"')) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || isFormat(r) || r == 0x2028 || r == 0x2029) return true;
  }
  return false;
}

}  // namespace

std::string auditClip(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[cut] is the first byte to be dropped, and it exists because s is longer than limit. Moving
  // back while it is a continuation byte keeps a character from being split. The note is added on
  // top, so the result can exceed limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\u2026(+{} bytes)", s.substr(0, cut), s.size() - cut);
}

std::string auditToken(std::string_view s) {
  // Clipping comes before quoting, so an escape is never cut in half. The note contains a space,
  // which means a clipped token always ends up quoted.
  std::string c = auditClip(s, AuditTokenLimit);
  return tokenNeedsQuote(c) ? quoteASCII(c) : c;
}

std::string auditTail(std::string_view s) {
  std::string c = auditClip(s, AuditTailLimit);
  return tailNeedsQuote(c) ? base::Quote(c) : c;
}

std::string auditLine(std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<base::Error>& outcome) {
  std::string line = "admin: " + auditToken(actor) + " " + auditToken(action) + " " + auditToken(target);
  if (!outcome) return line + " ok";
  return line + " err=" + auditTail(outcome->Text());
}

void AuditAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<base::Error>& outcome) {
  base::Log(auditLine(actor, action, target, outcome));
}

void AuditAdminAction(std::string_view actor, std::string_view action, std::string_view target,
                      const base::Result<void>& outcome) {
  std::optional<base::Error> err;
  if (!outcome) err = outcome.error();
  // The optional selects the other overload, so this does not call itself and both forms share one
  // path to the log.
  AuditAdminAction(actor, action, target, err);
}

}  // namespace coordsvc
