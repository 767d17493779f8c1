// Shared pieces of the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

// A property of the code under test that the input broke: print and abort,
// so libFuzzer saves the input and the replay test fails.
#define FUZZ_CHECK(cond, ...)                                              \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ::fuzz::report(__VA_ARGS__);                                         \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void report() {}
template <typename... A>
void report(const A&... parts) {
  ((std::fprintf(stderr, "  %.*s\n", static_cast<int>(std::string_view(parts).size()), std::string_view(parts).data())),
   ...);
}

// Splits the input at its first NUL byte (the rest empty when there is none):
// harnesses that need two texts take them this way.
inline std::pair<std::string_view, std::string_view> split2(std::string_view in) {
  auto at = in.find('\0');
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

// The code point at the front of s, taken off it; a byte that starts no
// valid UTF-8 sequence (overlong forms and surrogates included) is taken
// alone and reads as U+FFFD.
inline char32_t takeRune(std::string_view& s) {
  const auto b = static_cast<unsigned char>(s[0]);
  const std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
  bool ok = n > 0 && s.size() >= n;
  for (std::size_t i = 1; ok && i < n; ++i) {
    const auto k = static_cast<unsigned char>(s[i]);
    ok = (k & 0xC0) == 0x80;
    c = c << 6 | (k & 0x3F);
  }
  const char32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    s.remove_prefix(1);
    return 0xFFFD;
  }
  s.remove_prefix(n);
  return c;
}

// Reads an input as a sequence of choices and texts: byte() takes one
// byte (0 once the input is used up), text() the bytes up to the next NUL
// (the rest when there is none), rest() whatever is left.
class Input {
 public:
  explicit Input(std::string_view in) : rest_(in) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view text() {
    auto [first, after] = split2(rest_);
    rest_ = after;
    return first;
  }
  std::string_view rest() { return std::exchange(rest_, {}); }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
