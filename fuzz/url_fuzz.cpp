// URL, request-URI and query parsing. A parsed URL prints to a text that
// parses to a URL printing the same text; escaping and unescaping are
// inverse; an encoded query parses back to the same values.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "internal/base/url.h"

namespace {

// parse is the parser that read u; it reads u's text again.
void checkUrl(std::string_view in, base::Result<base::Url> (*parse)(std::string_view)) {
  auto u = parse(in);
  if (!u) return;
  // As in Go, raw bytes past ASCII are taken in an IPv6 zone but printed
  // escaped, and a zone refuses those escapes: such a URL prints a text
  // that does not parse. The server prints no URL a peer sent it.
  const auto zone = u->Host.find('%');
  if (zone != std::string::npos &&
      std::any_of(u->Host.begin() + zone, u->Host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return;
  }
  const auto s = u->String();
  auto back = parse(s);
  FUZZ_CHECK(back, in, s, back.error().Text());
  FUZZ_CHECK(back->String() == s, in, s, back->String());
  (void)u->Hostname();
  (void)u->Port();
  (void)u->RequestURI();
  (void)u->Query();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);

  checkUrl(in, &base::ParseUrl);
  checkUrl(in, &base::ParseRequestUri);

  if (auto q = base::ParseQuery(in)) {
    const auto enc = q->Encode();
    auto back = base::ParseQuery(enc);
    FUZZ_CHECK(back && *back == *q, in, enc);
  }
  (void)base::ParseQueryValues(in);

  auto qu = base::QueryUnescape(base::QueryEscape(in));
  FUZZ_CHECK(qu && *qu == in, in);
  auto pu = base::PathUnescape(base::PathEscape(in));
  FUZZ_CHECK(pu && *pu == in, in);
  if (auto un = base::QueryUnescape(in)) {
    auto again = base::QueryUnescape(base::QueryEscape(*un));
    FUZZ_CHECK(again && *again == *un, in);
  }
  return 0;
}
