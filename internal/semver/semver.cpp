#include "internal/semver/semver.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace semver {

const base::Error ErrMalformedVersion("semver: malformed version");

namespace {

// Go's %q for the short texts met here: printable ASCII and valid UTF-8
// kept, quotes and backslashes escaped, control bytes and invalid UTF-8 as
// escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

base::Error malformed(std::string_view version, std::string_view detail) {
  return base::Error::WithCause(fmt::format("{}: {} {}", ErrMalformedVersion.Text(), quote(version), detail),
                                ErrMalformedVersion);
}

base::Result<std::array<std::uint32_t, 3>> parseStrict(std::string_view v) {
  if (v.empty() || v.front() != 'v') return base::Fail(malformed(v, "(want \"vMAJOR.MINOR.PATCH\")"));
  std::vector<std::string_view> parts;
  std::string_view rest = v.substr(1);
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
      return base::Fail(malformed(v, fmt::format("(segment {} {} is not a decimal integer)", i + 1, quote(p))));
    }
    if (p.size() > 1 && p.front() == '0') {
      return base::Fail(malformed(v, fmt::format("(segment {} {} has a leading zero)", i + 1, quote(p))));
    }
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    if (ec != std::errc() || end != p.data() + p.size()) {
      // Worded as the number parser of the agents' own toolchain words it.
      return base::Fail(malformed(
          v, fmt::format("(segment {} {}: strconv.ParseUint: parsing {}: value out of range)", i + 1, quote(p), quote(p))));
    }
  }
  return out;
}

}  // namespace

base::Result<int> Compare(std::string_view a, std::string_view b) {
  TRY_ASSIGN(pa, parseStrict(a));
  TRY_ASSIGN(pb, parseStrict(b));
  for (size_t i = 0; i < 3; ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

std::vector<LaxSegment> ParseLax(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<LaxSegment> out;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    LaxSegment seg;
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
