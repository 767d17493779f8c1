/*
 * Checks the time and duration code against tables of fixed texts and, for the date writer,
 * against the calendar of std::chrono. civilText works out its expected text without the code
 * under test, so an error there can't hide itself. The parsing table for times compares results by
 * printing them again, so a fault in printing can also fail it. The date writer keeps state
 * between calls on a thread, which is why one test writes many neighbouring times in a row.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <limits>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Pins the default Time to the start of year 1 in each text form, and checks that the Unix epoch,
// 62135596800 seconds later, is not taken for zero.
TEST(Time, ZeroTimeFormats) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(t.FormatFixedNano(), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// Each row gives one instant in three forms: whole seconds, trimmed fraction and nine fixed
// digits. The row with -1 and 999999999 is the last nanosecond before 1970, where rounding toward
// zero would pick the wrong day.
TEST(Time, Formats) {
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    const char* rfc;
    const char* nano;
    const char* fixed;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000000Z"},
      {1136214245, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000000Z"},
      {1136214245, 500000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.500000000Z"},
      {1136214245, 123456789, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z",
       "2006-01-02T15:04:05.123456789Z"},
      {1136214245, 1000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000001Z", "2006-01-02T15:04:05.000001000Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000000Z"},
      {-1, 999999999, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000000Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.FormatRFC3339(), c.rfc) << c.sec;
    EXPECT_EQ(t.FormatRFC3339Nano(), c.nano) << c.sec;
    EXPECT_EQ(t.FormatFixedNano(), c.fixed) << c.sec;
  }
}

// The date and time as the calendar of the standard library prints them,
// with the fraction trimmed: the reference for the text writer.
std::string civilText(std::int64_t unixSec, std::int64_t nsec) {
  using namespace std::chrono;
  // floor rounds down for negative counts too, where duration_cast would not, so the time of day
  // left for hms is not negative.
  const auto day = floor<days>(sys_seconds(seconds(unixSec)));
  const year_month_day ymd(day);
  const hh_mm_ss hms(sys_seconds(seconds(unixSec)) - day);
  const int y = static_cast<int>(ymd.year());
  // The sign is written apart because it would count toward the width of four: year -1 has to be
  // "-0001", not "-001".
  std::string out = y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// The instants lie near edges of the calendar: the start of year 1, leap days, the ends of
// centuries, and the step from four to five year digits, where the text gets one byte longer.
TEST(Time, AppendRFC3339NanoAgreesWithCalendar) {
  constexpr std::int64_t kYear1 = -62135596800;  // 0001-01-01T00:00:00Z
  const std::pair<std::int64_t, std::int64_t> instants[] = {
      {kYear1, 0},                     // the zero time
      {kYear1 - 1, 1},                 // last instant of year 0
      {kYear1 - 366LL * 86400, 10},    // year -1
      {-59011459200, 120000000},       // 0100-01-01
      {-30610224000, 999999999},       // 1000-01-01
      {-30610224001, 100},             // 0999-12-31T23:59:59
      {-1, 1000},
      {0, 0},
      {68169600, 50},                  // 1972-02-29
      {951868799, 123456789},          // 2000-02-29T23:59:59
      {1700000000, 1},
      {4107542399, 900000000},         // 2100-02-28T23:59:59
      {253402300799, 999000000},       // 9999-12-31T23:59:59
      {253402300800, 0},               // 10000-01-01
      {600000000000, 7},               // a five-digit year
  };
  for (const auto& [sec, nsec] : instants) {
    const Time t = Time::Unix(sec, nsec);
    // The "x" shows that the text is appended and that what out held before stays.
    std::string out = "x";
    t.AppendRFC3339Nano(out);
    EXPECT_EQ(out, "x" + civilText(sec, nsec)) << sec;
    EXPECT_EQ(t.FormatRFC3339Nano(), civilText(sec, nsec)) << sec;
  }
}

// Times written one after another on one thread, as an answer's peers'
// last-seen times are: most share a day, some cross into the one before or
// after it, a year or a sign. Each must carry its own date.
TEST(Time, AppendRFC3339NanoOfNeighbouringTimesKeepsEachItsOwnDate) {
  // Each entry is the first second of a day. The writer's kept date carries over from one entry's
  // times to the next, as the whole test runs on one thread.
  const std::int64_t days[] = {-62135596800 - 86400,  // year 0
                               -62135596800,          // the zero time's day
                               -86400, 0, 951782400,  // 2000-02-29
                               1767139200,            // 2025-12-31
                               253402214400};         // 9999-12-31
  // The seed is fixed and the C++ standard defines this generator's output, so a failure comes
  // back with the same times in the next run.
  std::mt19937_64 rng(20261229);
  for (const std::int64_t day : days) {
    std::vector<std::int64_t> secs;
    for (int i = 0; i < 200; ++i) {
      // Mostly within the day, now and then the last second before it or
      // the first after it.
      const std::int64_t within = static_cast<std::int64_t>(rng() % 86400);
      // Of eight outcomes one steps to the last second of the day before, one to the first of the
      // day after and six stay within the day, so the kept date is both reused and replaced.
      switch (rng() % 8) {
        case 0: secs.push_back(day - 1); break;
        case 1: secs.push_back(day + 86400); break;
        default: secs.push_back(day + within);
      }
    }
    for (const std::int64_t sec : secs) {
      const Time t = Time::Unix(sec, static_cast<std::int64_t>(rng() % 3) * 250000000);
      std::string out;
      t.AppendRFC3339Nano(out);
      EXPECT_EQ(out, civilText(sec, static_cast<std::int64_t>(t.Nanosecond()))) << sec;
    }
  }
}

TEST(Time, UnixConversions) {
  const Time t = Time::Unix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  // -1 / 1000 is 0 with remainder -1, so the second is lowered to -1 and the milliseconds become
  // (-1 + 1000) % 1000 = 999.
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixMilli(1500).UnixMilli(), 1500);
  EXPECT_EQ(Time::Unix(1, 5).UnixNano(), 1000000005);
  // Compiles where the system clock counts nanoseconds, as a coarser clock can't take the 7ns
  // without a cast.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245) + 7ns);
  EXPECT_EQ(Time::FromSys(tp).FormatRFC3339Nano(), "2006-01-02T15:04:05.000000007Z");
  // The clock moves on, so a lower bound, a second in 2020, is what can be checked.
  EXPECT_GT(Time::Now().Unix(), 1600000000);
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    const char* want;  // FormatRFC3339Nano of the result
  };
  // A tenth fraction digit is dropped, and offsets are taken off to reach UTC: 15:04:05.25-07:30
  // is 7 h 30 min behind UTC and becomes 22:34:05.25. With -01:00 the result falls on the next
  // day.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.123456789Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z"},
      {"2006-01-02T15:04:05.25-07:30", "2006-01-02T22:34:05.25Z"},
      {"2006-01-02T23:30:00-01:00", "2006-01-03T00:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.in;
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ParseRFC3339Rejects) {
  // "2006-02-29" and "2006-04-31" pass the early test for days above 31 and fail at the month's
  // length. The text ending in "05.Z" fails because a '.' with no digit after it is left unread.
  const char* bad[] = {
      "",
      "garbage",
      "2006-01-02",
      "2006-01-02 15:04:05Z",
      "2006-01-02t15:04:05Z",
      "2006-01-02T15:04:05",
      "2006-01-02T15:04:05z",
      "2006-01-02T15:04:05.Z",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05Zjunk",
      "2006-13-02T15:04:05Z",
      "2006-02-29T15:04:05Z",
      "2006-01-32T15:04:05Z",
      "2006-01-02T24:04:05Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",
      "2006-1-02T15:04:05Z",
      "2006-00-02T15:04:05Z",
      "2006-01-00T15:04:05Z",
      "2006-04-31T15:04:05Z",
      "-2006-01-02T15:04:05Z",
  };
  for (const char* in : bad) {
    EXPECT_FALSE(Time::ParseRFC3339(in).has_value()) << in;
  }
  EXPECT_EQ(Time::ParseRFC3339("x").error().Text(),
            R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")");
  EXPECT_EQ(Time::ParseRFC3339("2006-01-32T15:04:05Z").error().Text(),
            R"(parsing time "2006-01-32T15:04:05Z": day out of range)");
  // The month is judged as soon as it is read, so the junk after the day goes unreported.
  EXPECT_EQ(Time::ParseRFC3339("2006-13-02Tjunk").error().Text(),
            R"(parsing time "2006-13-02Tjunk": month out of range)");
  EXPECT_EQ(Time::ParseRFC3339("2006-01-02T15:04:05").error().Text(),
            R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")");
  EXPECT_EQ(Time::ParseRFC3339("2006-01-02T15:04:05Zjunk").error().Text(),
            R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")");
}

TEST(Time, RoundTripAllForms) {
  const Time t = Time::Unix(1700000000, 120000000);
  for (const std::string& s : {t.FormatRFC3339Nano(), t.FormatFixedNano()}) {
    auto back = Time::ParseRFC3339(s);
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, t) << s;
  }
  // The form without a fraction loses the 120 ms, which is just what Truncate to one second takes
  // off.
  EXPECT_EQ(*Time::ParseRFC3339(t.FormatRFC3339()), t.Truncate(1s));
}

TEST(Time, AddSubTruncate) {
  const Time t = Time::Unix(100, 900000000);
  EXPECT_EQ(t.Add(200ms), Time::Unix(101, 100000000));
  EXPECT_EQ(t.Add(-1s - 950ms), Time::Unix(98, 950000000));
  EXPECT_EQ(t.Sub(Time::Unix(100)), 900ms);
  EXPECT_EQ(Time::Unix(100).Sub(t), -900ms);
  EXPECT_TRUE(Time::Unix(100).Before(t));
  EXPECT_TRUE(t.After(Time::Unix(100)));

  // Saturation: the zero time and a far-future time are further apart than
  // a Duration can hold.
  const Time far = Time::Unix(253402300799);
  // The distance is 315537897599 s, while a Duration ends near 9223372036 s.
  EXPECT_EQ(far.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(far), Duration::min());

  EXPECT_EQ(t.Truncate(1s), Time::Unix(100));
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_EQ(t.Truncate(-1s), t);
  EXPECT_EQ(Time::Unix(3599, 5).Truncate(1h).FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(-1, 5).Truncate(1s), Time::Unix(-1));
  // Relative to the zero time: 7-second steps from year 1 do not land on
  // the Unix epoch (62135596800 mod 7 == 4).
  EXPECT_EQ(Time::Unix(0).Truncate(7s), Time::Unix(-4));
}

TEST(Duration, Format) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // The smallest value ends in 808, one more than the largest, and can't be negated as a signed
  // number. 3601 s shows that a zero between other units is kept, while "4s" gets no leading "0m".
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2000, "2\xC2\xB5s"},
      {1000000, "1ms"},
      {2200000, "2.2ms"},
      {1500000000, "1.5s"},
      {3601000000000, "1h0m1s"},
      {120000000000, "2m0s"},
      {2592000000000000, "720h0m0s"},
      {4000000000, "4s"},
      {-2000000000, "-2s"},
      {-1, "-1ns"},
      {3723000000001, "1h2m3.000000001s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  }
}

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  // Units may come in any order and are summed: "10.5s4m" is 10.5 s + 240 s. The row with 0.1 h
  // and a long run of zeros has more digits than fit; those past the limit are read but change
  // nothing, so it stays 360 s.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5000000000},
      {"30s", 30000000000},
      {"1478s", 1478000000000},
      {"-5s", -5000000000},
      {"+5s", 5000000000},
      {"5.0s", 5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},
      {"12\xCE\xBCs", 12000},
      {"13ms", 13000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"3h30m", 12600000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"39h9m14.425s", 140954425000000},
      {"0.3333333333333333333h", 1200000000000},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"9223372036s854ms775us807ns", std::numeric_limits<std::int64_t>::max()},
      {"0.100000000000000000000h", 360000000000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "3000000h" is refused before multiplying, as 2^63 ns is a little over 2562047 h. In
  // "9223372036854775.808us" the fraction adds 808 ns and the sum is exactly 2^63, one too many
  // without a '-'. The last row shows that a unit is quoted byte by byte.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want) << c.in;
  }
}

TEST(Duration, RoundTrip) {
  // The smallest value has the magnitude 2^63 both ways: it is printed after an unsigned negation,
  // and read back as a sum that is turned negative at the end.
  const std::int64_t values[] = {0, 1, 999, 1500, 1000000, 1500000000, 3601000000000, 2592000000000000,
                                 -123400000000, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t v : values) {
    const std::string text = FormatDuration(Duration(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), v) << text;
  }
}

}  // namespace
}  // namespace base
