// The formatting and ordering helpers of format.h, with the UTF-8 walking
// they share.
#include "internal/webui/frame/format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/netip.h"
#include "internal/base/utf8.h"

namespace webui {

namespace {

// Both ends belong to the range. The lookup in isLetterOrDigit relies on a table sorted by lo
// without overlaps.
struct CodeRange {
  char32_t lo, hi;
};
// Only every stride-th code point from lo has the mapping, which is how alternating pairs fit in
// one range: with lo 0x101, stride 2 and delta -1, 0x101 and 0x103 map while 0x102 does not. The
// stride must not be zero, as toUpper divides by it.
struct CaseRange {
  char32_t lo, hi;
  std::int32_t delta;
  std::int32_t stride;
};

#include "internal/webui/frame/unicode_tables.inc"

}  // namespace

// s must not be empty, since its first byte is read at once. Each call consumes at least one byte,
// so callers can loop until s is empty.
std::optional<char32_t> nextRune(std::string_view& s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  auto fail = [&]() -> std::optional<char32_t> {
    s.remove_prefix(1);
    return std::nullopt;
  };
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  }
  std::size_t n;
  char32_t c, min;
  // The lead byte gives the length, the first bits of the value and the smallest value that needs
  // this length. For E5 BC A0, c starts at 5, becomes 0x17C and ends as 0x5F20.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead, or a byte from 0xF8 up.
    return fail();
  }
  if (s.size() < n) return fail();
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Only the lead byte is dropped, so a valid character after a broken sequence survives: E5
    // followed by "a" gives one failure and then "a".
    if ((b & 0xC0) != 0x80) return fail();
    c = (c << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 would decode to 0, below 0x80. Surrogates and values past
  // the last code point are no characters either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail();
  s.remove_prefix(n);
  return c;
}

std::string stripControl(std::string_view s) {
  std::string out;
  // A starting size only: each invalid byte becomes U+FFFD, which takes three bytes, so the result
  // can outgrow the input.
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = nextRune(s).value_or(0xFFFD);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c >= 0x20 && c != 0x7F) {
      base::AppendUTF8(out, c);
    }
  }
  return out;
}

bool decimalDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> formInt(std::string_view text, std::int64_t min, std::int64_t max) {
  // The sign is taken off for the digit check alone. from_chars then reads the text with its sign,
  // so the lowest 64-bit value parses although its magnitude would overflow.
  const std::string_view digits = min < 0 && text.starts_with('-') ? text.substr(1) : text;
  if (!decimalDigits(digits)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // ec catches overflow: 9223372036854775808 is all digits but does not fit.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::int64_t> canonicalFormInt(std::string_view text, std::int64_t min, std::int64_t max) {
  auto v = formInt(text, min, max);
  // "012" prints back as "12" and "-0" as "0", so both are refused.
  if (!v || std::to_string(*v) != text) return std::nullopt;
  return v;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    (void)nextRune(s);
    ++n;
  }
  return n;
}

std::vector<std::string> splitRoutes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = text.find_first_of(" \t\n\r,", i);
    const std::size_t end = j == std::string_view::npos ? text.size() : j;
    // Neighbouring separators give an empty piece, which is dropped: "a, b" yields "a" and "b".
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string humanizeDuration(base::Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();  // truncates towards zero
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{}秒", secs);
  if (secs < 3600) {
    auto m = secs / 60, s = secs % 60;
    return s != 0 ? fmt::format("{}分{}秒", m, s) : fmt::format("{}分", m);
  }
  // 7259 seconds give 2 hours and 59 / 60 = 0 minutes, so the minutes are left out.
  auto h = secs / 3600, m = (secs % 3600) / 60;
  return m != 0 ? fmt::format("{}小时{}分", h, m) : fmt::format("{}小时", h);
}

std::string devname(std::string_view hostname, std::string_view note) {
  return std::string(note.empty() ? hostname : note);
}

std::string devsub(std::string_view hostname, std::string_view note) {
  return note.empty() ? std::string() : std::string(hostname);
}

std::string splitRulesJSON(const std::vector<protocol::SplitDNSRule>& rules) {
  if (rules.empty()) return "[]";
  auto enc = base::json::Encode(rules);
  if (!enc) return "[]";
  return *enc;
}

std::string dateText(const base::Time& t) { return t.FormatRFC3339().substr(0, 10); }

std::string minuteText(const base::Time& t) {
  const std::string s = t.FormatRFC3339();  // 2006-01-02T15:04:05Z
  // Without this, substr would throw on a text shorter than 11 characters.
  if (s.size() < 16) return s;
  return s.substr(0, 10) + " " + s.substr(11, 5);
}

std::string roleLabel(std::string_view role) {
  if (role == "admin") return "管理员";
  if (role == "owner") return "所有者";
  return "成员";
}

std::string oskind(std::string_view os) {
  if (os.starts_with("mac") || os.starts_with("darwin")) return "mac";
  if (os.starts_with("iOS") || os.starts_with("ios")) return "ios";
  if (os.starts_with("Windows") || os.starts_with("windows")) return "win";
  return "linux";
}

bool isLetterOrDigit(char32_t c) {
  // The search finds the first range that starts after c, so the one before it is the only range
  // that can hold c.
  auto it = std::upper_bound(std::begin(kLetterOrDigit), std::end(kLetterOrDigit), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  // c lies below the first range, and stepping back would leave the array.
  if (it == std::begin(kLetterOrDigit)) return false;
  --it;
  return c <= it->hi;
}

char32_t toUpper(char32_t c) {
  auto it = std::upper_bound(std::begin(kUpperCase), std::end(kUpperCase), c,
                             [](char32_t v, const CaseRange& r) { return v < r.lo; });
  if (it == std::begin(kUpperCase)) return c;
  --it;
  // The step back ensures c >= lo, so the unsigned subtraction can't wrap.
  if (c > it->hi || (c - it->lo) % static_cast<char32_t>(it->stride) != 0) return c;
  // Widened to signed, because delta can be negative: "a" 0x61 goes to "A" 0x41.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta);
}

std::string initial(std::string_view s) {
  while (!s.empty()) {
    auto c = nextRune(s);
    if (c && isLetterOrDigit(*c)) {
      std::string out;
      base::AppendUTF8(out, toUpper(*c));
      return out;
    }
  }
  return "?";
}

std::optional<std::uint32_t> vipKey(std::string_view addr) {
  auto a = base::ParseAddr(addr);
  if (!a) return std::nullopt;
  auto v = a->Unmap();
  if (!v.Is4()) return std::nullopt;
  auto b = v.As4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool vipLess(std::string_view a, std::string_view b) {
  auto ka = vipKey(a);
  // a is tested first so that two invalid texts compare as equal; answering true for both orders
  // would break the sort.
  if (!ka) return false;
  auto kb = vipKey(b);
  if (!kb) return true;
  return *ka < *kb;
}

bool lessByAccountVIP(std::string_view groupA, std::string_view groupB, std::string_view addrA,
                      std::string_view addrB, std::string_view nameA, std::string_view nameB) {
  if (groupA != groupB) return groupA < groupB;
  // Asking both ways separates "after" from "equal". Equal addresses, or two that are not IPv4,
  // fall through to the name.
  if (vipLess(addrA, addrB)) return true;
  if (vipLess(addrB, addrA)) return false;
  return nameA < nameB;
}

std::function<std::string(std::string_view)> MakeRegionNameResolver(const std::vector<protocol::DerpRegion>& regions) {
  // The map is shared by all copies of the returned function and outlives regions. std::less<>
  // allows lookup by string_view without building a string.
  auto names = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const auto& r : regions) (*names)[r.RegionID] = r.RegionName;
  return [names](std::string_view id) -> std::string {
    if (id.empty()) return "";
    auto it = names->find(id);
    if (it != names->end() && !it->second.empty()) return it->second;
    return std::string(id);
  };
}

}  // namespace webui
