// The download range of a release file: requestRange over the Range and
// If-Range values of a request. The input is "size-bytes etag NUL range
// NUL if-range" (a missing NUL leaves the header absent). A second reader,
// written from RFC 9110's single byte range, must decide the same; and a
// part always lies inside the file, is never empty and ends where the
// range asked (or at the file's end).
#include <charconv>
#include <optional>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/release/release.h"

namespace {

std::string_view ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1 to 18 digits (larger numbers are not understood).
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  return v;
}

// bytes=first-last | bytes=first- | bytes=-suffix, one range only, the
// unit's name in any case; anything else is the whole file.
release::byteRange reference(std::optional<std::string_view> range, std::optional<std::string_view> ifRange,
                             std::int64_t size, std::string_view etag) {
  using R = release::byteRange;
  const R whole{};
  if (!range || size <= 0 || (ifRange && *ifRange != etag)) return whole;
  const auto eq = range->find('=');
  if (eq == std::string_view::npos) return whole;
  std::string unit(ows(range->substr(0, eq)));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit != "bytes") return whole;
  const std::string_view set = ows(range->substr(eq + 1));
  if (set.find(',') != std::string_view::npos) return whole;
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto a = ows(set.substr(0, dash));
  const auto b = ows(set.substr(dash + 1));
  if (a.empty()) {
    const auto n = number(b);
    if (!n) return whole;
    if (*n == 0) return {R::Unsatisfiable};
    const std::int64_t len = *n < size ? *n : size;
    return {R::Part, size - len, len};
  }
  const auto first = number(a);
  if (!first) return whole;
  std::int64_t last = size - 1;
  if (!b.empty()) {
    const auto l = number(b);
    if (!l || *l < *first) return whole;
    if (*l < last) last = *l;
  }
  if (*first >= size) return {R::Unsatisfiable};
  return {R::Part, *first, last - *first + 1};
}

std::string show(const release::byteRange& r) {
  return std::to_string(static_cast<int>(r.kind)) + " " + std::to_string(r.start) + " " + std::to_string(r.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Sizes around the edges: small ones, and up to 2^62.
  const std::int64_t fileSize = data[0] & 0x80 ? static_cast<std::int64_t>(data[1]) << (data[0] % 55)
                                               : static_cast<std::int64_t>(data[1]) - 8;
  const auto in = fuzz::text(data + 2, size - 2);
  auto [etag, rest] = fuzz::split2(in);
  std::optional<std::string_view> range, ifRange;
  if (etag.size() < in.size()) {
    auto [r, after] = fuzz::split2(rest);
    range = r;
    if (r.size() < rest.size()) ifRange = after;
  }
  const auto got = release::requestRange(range, ifRange, fileSize, etag);
  const auto want = reference(range, ifRange, fileSize, etag);
  FUZZ_CHECK(got.kind == want.kind && got.start == want.start && got.length == want.length, in, show(got), show(want));
  if (got.kind == release::byteRange::Part) {
    FUZZ_CHECK(got.start >= 0 && got.length >= 1 && got.start < fileSize && got.length <= fileSize - got.start, in,
               show(got));
  }
  return 0;
}
