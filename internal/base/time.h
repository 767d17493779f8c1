// Points in time and durations with Go's semantics and text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// A signed count of nanoseconds, like Go's time.Duration.
using Duration = std::chrono::nanoseconds;

// Go's Duration.String: "1h0m1s", "2m0s", "720h0m0s", "0s", "1.5s", "1ms", "2µs".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs μs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// An instant with nanosecond precision, always UTC. The default value is
// Go's zero time, 0001-01-01T00:00:00Z (IsZero), not the Unix epoch.
class Time {
 public:
  constexpr Time() = default;

  static Time Now();
  static constexpr Time Unix(std::int64_t sec, std::int64_t nsec = 0) {
    sec += nsec / 1'000'000'000;
    nsec %= 1'000'000'000;
    if (nsec < 0) {
      nsec += 1'000'000'000;
      --sec;
    }
    return Time(sec + kUnixToInternal, static_cast<std::int32_t>(nsec));
  }
  static Time UnixMilli(std::int64_t ms) { return Unix(ms / 1000 - (ms % 1000 < 0 ? 1 : 0), ((ms % 1000 + 1000) % 1000) * 1'000'000); }
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  std::int64_t Unix() const { return sec_ - kUnixToInternal; }
  std::int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1'000'000; }
  std::int64_t UnixNano() const { return Unix() * 1'000'000'000 + nsec_; }
  std::int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  // t - u, saturating like Go's Sub.
  Duration Sub(Time u) const;
  // Rounds down to a multiple of d since the zero time (Go's Truncate); d <= 0 returns t.
  Time Truncate(Duration d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

  // RFC 3339 in UTC: whole seconds ("2006-01-02T15:04:05Z").
  std::string FormatRFC3339() const;
  // Appends the FormatRFC3339 text to out.
  void AppendRFC3339(std::string& out) const;
  // RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
  // (Go's RFC3339Nano): "2006-01-02T15:04:05.5Z".
  std::string FormatRFC3339Nano() const;
  // Appends the FormatRFC3339Nano text to out.
  void AppendRFC3339Nano(std::string& out) const;
  // The longest FormatRFC3339Nano text of a year with four digits.
  static constexpr std::size_t kMaxRFC3339NanoLen = 30;
  // Fixed width, exactly nine fraction digits: "2006-01-02T15:04:05.000000000Z".
  std::string FormatFixedNano() const;

  // Parses RFC 3339 with an optional fraction (1–9 digits) and a "Z" or
  // "±hh:mm" offset; the result is UTC.
  static Result<Time> ParseRFC3339(std::string_view s);

 private:
  // Seconds since 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToInternal = 62135596800;
  constexpr Time(std::int64_t sec, std::int32_t nsec) : sec_(sec), nsec_(nsec) {}
  std::int64_t sec_ = 0;
  std::int32_t nsec_ = 0;
};

}  // namespace base
