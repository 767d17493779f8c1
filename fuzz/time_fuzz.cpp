// Duration and RFC 3339 time parsing. A parsed value formats to a text
// that parses to the same value.
#include "fuzz/fuzz.h"
#include "internal/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);

  if (auto d = base::ParseDuration(in)) {
    const auto s = base::FormatDuration(*d);
    auto back = base::ParseDuration(s);
    FUZZ_CHECK(back && *back == *d, in, s);
  }

  if (auto t = base::Time::ParseRFC3339(in)) {
    const auto s = t->FormatRFC3339Nano();
    auto back = base::Time::ParseRFC3339(s);
    FUZZ_CHECK(back && *back == *t, in, s);
    const auto fixed = t->FormatFixedNano();
    auto back_fixed = base::Time::ParseRFC3339(fixed);
    FUZZ_CHECK(back_fixed && *back_fixed == *t, in, fixed);
    std::string appended;
    t->AppendRFC3339Nano(appended);
    FUZZ_CHECK(appended == s, in, s, appended);
    FUZZ_CHECK(t->FormatRFC3339() == base::Time::Unix(t->Unix()).FormatRFC3339Nano(), in);
  }
  return 0;
}
