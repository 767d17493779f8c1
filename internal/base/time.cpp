// Time points and durations with Go's semantics: civil dates from Unix
// seconds, RFC 3339 and duration texts, parsing and printing.
#include "internal/base/time.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace base {
namespace {

// Time values here count seconds from 0001-01-01T00:00:00 UTC plus a nanosecond part kept in
// 0..999999999, also for instants before that zero. Printing and parsing convert between this
// count and the day helpers, which count from 1970-01-01, by subtracting or adding
// kDaysToUnixEpoch. Durations are plain signed nanosecond counts, so Add and Sub must carry
// between the two scales.
constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kDaysToUnixEpoch = 719162;

struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Rounds toward negative infinity, where C++ division rounds toward zero; b must not be 0. One
// second before the zero time gives FloorDiv(-1, 86400) = -1, so it falls on the day before and
// the rest of the day stays in 0..86399.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01.
Civil CivilFromDays(std::int64_t z) {
  // Shifts the origin to 0000-03-01. With years starting in March the leap day comes last, so
  // month lengths follow one formula. Day 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306
  // and mp 10, which reads back as 1970-01-01.
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out of the day of the 400-year era before dividing by 365, which gives a
  // year of the era in 0..399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Day count since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // The inverse of CivilFromDays with the same March-based year. For 2024-03-01: era 5, yoe 24,
  // doy 0, doe 8766, and 730485 + 8766 - 719468 = 19783. The date is not checked here;
  // ParseRFC3339 does that before calling.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  // m must be 1..12, as it indexes the table directly.
  return kDays[m - 1];
}

// Writes n as exactly `width` decimal digits ending just before end.
char* PutDigits(char* end, std::uint64_t n, int width) {
  // Fills from the right, pads with zeros and drops digits beyond width: 7 with width 2 gives
  // "07". The returned pointer is the first digit written, so a caller can go on to the left of
  // it.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return end;
}

// Appends "2006-01-02T15:04:05" of seconds since the zero time: the year
// with at least four digits and a leading '-' before year 0. The date of
// the day last written on this thread is kept: the times of one answer
// (every peer's last-seen time, mostly of the same day) then cost their
// clock digits only.
void AppendDateTime(std::string& out, std::int64_t sec) {
  struct dayText {
    // No int64 second count divides down to this day number, so the first call on a thread builds
    // the text.
    std::int64_t days = std::numeric_limits<std::int64_t>::min();
    // The sign, 20 year digits and "-01-02T".
    char text[32];
    std::size_t size = 0;
  };
  // One copy per thread, so the cached text needs no lock.
  static thread_local dayText last;
  const std::int64_t days = FloorDiv(sec, kSecsPerDay);
  const std::int64_t rem = sec - days * kSecsPerDay;
  if (last.days != days) {
    const Civil c = CivilFromDays(days - kDaysToUnixEpoch);
    char* const end = last.text + sizeof last.text;
    // The fixed seven bytes "-MM-DDT" go at the end of the buffer first, because the year before
    // them varies in length.
    char* p = end - 7;
    p[0] = '-';
    PutDigits(p + 3, static_cast<std::uint64_t>(c.month), 2);
    p[3] = '-';
    PutDigits(p + 6, static_cast<std::uint64_t>(c.day), 2);
    p[6] = 'T';
    // Negated as unsigned, which is defined for every value.
    std::uint64_t y = c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    int width = 4;
    // Adds a digit for each power of ten from 10000 on: year 99 prints as "0099", year 12345 with
    // five digits.
    for (std::uint64_t t = y / 10000; t != 0; t /= 10) ++width;
    p = PutDigits(p, y, width);
    if (c.year < 0) *--p = '-';
    last.size = static_cast<std::size_t>(end - p);
    // Moves the text to the front, where the append expects it. Source and target overlap once the
    // text is longer than 16 bytes, as with a 12-digit year, so memcpy would not do.
    std::memmove(last.text, p, last.size);
    last.days = days;
  }
  char clock[8];
  PutDigits(clock + 2, static_cast<std::uint64_t>(rem / 3600), 2);
  clock[2] = ':';
  PutDigits(clock + 5, static_cast<std::uint64_t>(rem / 60 % 60), 2);
  clock[5] = ':';
  PutDigits(clock + 8, static_cast<std::uint64_t>(rem % 60), 2);
  out.append(last.text, last.size);
  out.append(clock, sizeof clock);
}

std::string FormatDateTime(std::int64_t sec) {
  std::string out;
  AppendDateTime(out, sec);
  return out;
}

// Appears only in error texts; ParseRFC3339 checks fixed positions and does not read this layout.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Go's time-package quoting for error texts: bytes outside printable ASCII
// as \xHH, and backslash-escaped quote and backslash.
std::string QuoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Read as unsigned char so that bytes from 0x80 on compare as large values and index kHex
  // correctly. The byte 0x7F is passed through unescaped.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// value is the whole input, elem the layout piece expected and rest the input from the point of
// failure: "2024/01/02" fails with elem "-" and rest "/01/02".
Error ParseError(std::string_view value, std::string_view elem, std::string_view rest) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteForTime(value),
                           QuoteForTime(kRFC3339Layout), QuoteForTime(rest), QuoteForTime(elem)));
}

Error RangeError(std::string_view value, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", QuoteForTime(value), what));
}

// Reads exactly n digits at pos; on a short text or another character it returns false and leaves
// out untouched.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / kNanosPerSec;
  std::int64_t nsec = ns % kNanosPerSec;
  // The remainder takes the sign of ns, so an instant before 1970 is borrowed back into range: -1
  // ns becomes second -1, nanosecond 999999999.
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  return Unix(sec, nsec);
}

Time Time::Add(Duration d) const {
  const std::int64_t dn = d.count();
  std::int64_t dsec = dn / kNanosPerSec;
  // The sum lies between -999999999 and 1999999998, so a single carry or borrow is enough. Adding
  // -0.5 s to a nanosecond part of 200000000 gives -300000000, then 700000000 with one second
  // less.
  std::int64_t nsec = nsec_ + dn % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    ++dsec;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSec;
  }
  std::int64_t sec = 0;
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    // Beyond any representable instant: pin to the nearest end.
    return dsec > 0 ? Time(std::numeric_limits<std::int64_t>::max(), kNanosPerSec - 1)
                    : Time(std::numeric_limits<std::int64_t>::min(), 0);
  }
  return Time(sec, static_cast<std::int32_t>(nsec));
}

Duration Time::Sub(Time u) const {
  // Needs 128 bits, since the difference in seconds times 10^9 can exceed 64. Results past about
  // 292 years either way are pinned to the ends of Duration.
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSec + (nsec_ - u.nsec_);
  if (d > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(d));
}

// Rounds down to a multiple of d counted from the zero time, not from 1970. A d of zero or less
// returns the time unchanged, which also avoids a division by zero.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const __int128 total = static_cast<__int128>(sec_) * kNanosPerSec + nsec_;
  __int128 r = total % d.count();
  // Makes the remainder positive so that times before zero also round to the earlier multiple: -1
  // s with d of 60 s gives r = 59 s and the result -60 s.
  if (r < 0) r += d.count();
  const __int128 t = total - r;
  __int128 sec = t / kNanosPerSec;
  __int128 nsec = t % kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  return Time(static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec));
}

std::string Time::FormatRFC3339() const {
  std::string out;
  out.reserve(kMaxRFC3339NanoLen);
  AppendRFC3339(out);
  return out;
}

// Drops the nanoseconds without rounding, so 59.999999999 seconds prints as 59.
void Time::AppendRFC3339(std::string& out) const {
  AppendDateTime(out, sec_);
  out += 'Z';
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  out.reserve(kMaxRFC3339NanoLen);
  AppendRFC3339Nano(out);
  return out;
}

void Time::AppendRFC3339Nano(std::string& out) const {
  AppendDateTime(out, sec_);
  // A whole second prints no fraction. The test also makes the trimming loop below stop, as at
  // least one digit is then not '0': 120000000 becomes ".120000000" and ends as ".12".
  if (nsec_ != 0) {
    char frac[10];
    frac[0] = '.';
    PutDigits(frac + 10, static_cast<std::uint64_t>(nsec_), 9);
    std::size_t n = 10;
    while (frac[n - 1] == '0') --n;
    out.append(frac, n);
  }
  out.push_back('Z');
}

// Keeps all nine digits, so that texts of years 0000 to 9999 have equal length and sort as text in
// time order.
std::string Time::FormatFixedNano() const { return fmt::format("{}.{:09d}Z", FormatDateTime(sec_), nsec_); }

// Each check relies on the ones before it: a passed Digits call proves the text long enough for
// the following substr, which would throw past the end. Keep the order, as it also decides which
// error is reported.
Result<Time> Time::ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Date and time of day, fixed positions.
  if (!Digits(s, 0, 4, year)) return Fail(ParseError(s, "2006", s));
  if (s.size() < 5 || s[4] != '-') return Fail(ParseError(s, "-", s.substr(4)));
  if (!Digits(s, 5, 2, month)) return Fail(ParseError(s, "01", s.substr(5)));
  if (month < 1 || month > 12) return Fail(RangeError(s, "month"));
  if (s.size() < 8 || s[7] != '-') return Fail(ParseError(s, "-", s.substr(7)));
  if (!Digits(s, 8, 2, day)) return Fail(ParseError(s, "02", s.substr(8)));
  // Only the upper bound is tested here; day 0 and the length of the month are checked after the
  // rest of the text has parsed, so syntax errors later in the text are reported first.
  if (day > 31) return Fail(RangeError(s, "day"));
  if (s.size() < 11 || s[10] != 'T') return Fail(ParseError(s, "T", s.substr(10)));
  if (!Digits(s, 11, 2, hour)) return Fail(ParseError(s, "15", s.substr(11)));
  if (hour > 23) return Fail(RangeError(s, "hour"));
  if (s.size() < 14 || s[13] != ':') return Fail(ParseError(s, ":", s.substr(13)));
  if (!Digits(s, 14, 2, minute)) return Fail(ParseError(s, "04", s.substr(14)));
  if (minute > 59) return Fail(RangeError(s, "minute"));
  if (s.size() < 17 || s[16] != ':') return Fail(ParseError(s, ":", s.substr(16)));
  if (!Digits(s, 17, 2, second)) return Fail(ParseError(s, "05", s.substr(17)));
  if (second > 59) return Fail(RangeError(s, "second"));
  std::size_t pos = 19;

  // Optional fraction: '.' or ',' and at least one digit; digits past the
  // ninth are dropped.
  std::int64_t nsec = 0;
  // A separator without a digit after it is left in place and then fails as a bad offset.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5 and, after eight more steps, 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }

  // Offset.
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return Fail(ParseError(s, "Z07:00", s.substr(pos)));
    }
    if (oh > 23 || om > 59) return Fail(RangeError(s, "time zone offset"));
    // Seconds east of UTC. They are subtracted below, so 12:00:00+02:00 is stored as 10:00:00 UTC
    // and the offset itself is not kept.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(ParseError(s, "Z07:00", s.substr(pos)));
  }
  if (pos != s.size()) {
    return Fail(Error(fmt::format("parsing time {}: extra text: {}", QuoteForTime(s), QuoteForTime(s.substr(pos)))));
  }

  if (day < 1 || day > DaysIn(year, month)) return Fail(RangeError(s, "day"));

  const std::int64_t days = DaysFromCivil(year, month, day) + kDaysToUnixEpoch;
  const std::int64_t sec = days * kSecsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time(sec, static_cast<std::int32_t>(nsec));
}

// ---- durations ----

namespace {

// Writes the fraction of v with prec digits into the front of buf (which is
// filled from the back), omitting trailing zeros; returns the new write
// position and v divided by 10^prec.
std::size_t FmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  // Turns true at the first nonzero digit from the right. With v = 1500 and prec 3 it writes ".5"
  // and leaves v = 1; if all the digits are zero, not even the point is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // Zero needs its own digit, since the loop below would write nothing; this yields the zeros in
  // "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation also handles the smallest Duration, whose magnitude 2^63 does not fit in
  // int64.
  if (neg) u = -u;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
      prec = 0;
    } else if (u < 1'000'000) {
      // U+00B5 MICRO SIGN.
      buf[--w] = '\xB5';
      // The text grows backwards, so the lead byte of the two-byte character is written second.
      buf[--w] = '\xC2';
      prec = 3;
    } else {
      buf[--w] = 'm';
      prec = 6;
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90 minutes that is 5400: seconds 0, then 90 minutes split
    // into 30 and 1 hour, giving "1h30m0s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal integer of s; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that x * 10 cannot wrap. 2^63 itself passes, because it is the
    // magnitude of the smallest Duration.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits of s as an integer and its scale (10^digits kept);
// digits beyond what fits are ignored.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Further digits are still consumed, so the unit after them is found, but x and scale stay
    // matched: "25" gives x = 25 and scale = 100.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us") return 1'000;
  if (u == "\xC2\xB5s") return 1'000;  // U+00B5 MICRO SIGN
  if (u == "\xCE\xBCs") return 1'000;  // U+03BC GREEK SMALL LETTER MU
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60ULL * 1'000'000'000;
  if (u == "h") return 3600ULL * 1'000'000'000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + QuoteForTime(orig))); };
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only form allowed without a unit, with or without a sign; "00" fails for a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Each round takes one number with its unit and adds it to d, so units may come in any order and
  // repeat. "1.5h" gives v = 1, f = 5 and scale = 10, thus 3600 s + 5 * 360 s = 5400 s.
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    std::size_t pl = s.size();
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      pl = s.size();
      LeadingFraction(s, f, scale);
      post = pl != s.size();
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
      // The unit runs up to the next digit or point, so a space or sign inside the text becomes
      // part of the unit and fails as unknown.
      if (s[i] == '.' || IsDigit(s[i])) break;
    }
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteForTime(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + QuoteForTime(u) + " in duration " + QuoteForTime(orig)));
    }
    // Checked by division, because the product could wrap before it was compared.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The cast cuts off what is below a nanosecond, so "0.5ns" is 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only with a minus sign, where it gives the smallest
  // Duration; the check below refuses it for positive values.
  if (neg) return Duration(static_cast<std::int64_t>(-d));
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace base
