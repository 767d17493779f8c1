// Version texts: the strict "vMAJOR.MINOR.PATCH" comparison and the
// lenient segment reader.
#include "internal/semver/semver.h"

#include "internal/base/text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace semver {

const base::Error ErrMalformedVersion("semver: malformed version");

namespace {

// The text starts with the sentinel's own words and the sentinel is also attached as the cause, so
// callers can test for it without matching text.
base::Error malformed(std::string_view version, std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {} {}", ErrMalformedVersion.Text(), base::Quote(version), detail),
                                ErrMalformedVersion);
}

// The checks run in a fixed order, prefix, segment count, then each segment from the left, and the
// first failure decides the message.
base::Result<std::array<std::uint32_t, 3>> parseStrict(std::string_view v) {
  if (v.empty() || v.front() != 'v') return base::Fail(malformed(v, "(want \"vMAJOR.MINOR.PATCH\")"));
  std::vector<std::string_view> parts;
  std::string_view rest = v.substr(1);
  // Empty parts are kept: "1..3" gives "1", "" and "3", and an empty rest gives one empty part, so
  // "v" is reported as 1 segment.
  for (;;) {
    size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return base::Fail(malformed(v, fmt::format("(want 3 segments, got {})", parts.size())));
  std::array<std::uint32_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    bool digits = !p.empty();
    for (char c : p) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
      return base::Fail(malformed(v, fmt::format("(segment {} {} is not a decimal integer)", i + 1, base::Quote(p))));
    }
    // With this rule each version has just one spelling; a lone "0" passes thanks to the length
    // test.
    if (p.size() > 1 && p.front() == '0') {
      return base::Fail(malformed(v, fmt::format("(segment {} {} has a leading zero)", i + 1, base::Quote(p))));
    }
    // Only digits are left at this point, so failure means the number exceeds 4294967295.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (ec != std::errc() || end != p.data() + p.size()) {
      // Worded as the number parser of the agents' own toolchain words it.
      return base::Fail(malformed(
          v, fmt::format("(segment {} {}: strconv.ParseUint: parsing {}: value out of range)", i + 1, base::Quote(p), base::Quote(p))));
    }
  }
  return out;
}

}  // namespace

base::Result<int> Compare(std::string_view a, std::string_view b) {
  TRY_ASSIGN(pa, parseStrict(a));
  TRY_ASSIGN(pb, parseStrict(b));
  // The first differing segment decides: for v1.10.0 and v1.9.9 the majors tie, then 10 > 9 gives
  // 1 and the patch is not looked at.
  for (size_t i = 0; i < 3; ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

// Never refuses: a part without leading digits becomes {0, false}, and even empty text gives one
// such segment. Only one "v" is dropped, so "vv1" has no digits to read.
std::vector<LaxSegment> ParseLax(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<LaxSegment> out;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    LaxSegment seg;
    // Stops at the first other character, so "3-rc1" reads as 3. HasDigits tells a real "0" from a
    // part such as "x".
    for (char c : part) {
      if (c < '0' || c > '9') break;
      seg.Value = seg.Value * 10 + static_cast<std::uint64_t>(c - '0');
      seg.HasDigits = true;
    }
    out.push_back(seg);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace semver
