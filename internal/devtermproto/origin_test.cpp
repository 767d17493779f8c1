/*
 * Holds NormalizeOrigin to exact output, both for the canonical text it returns and for the
 * wording of its errors. Accepted and refused origins are listed in two tables, and a last test
 * compares two spellings of one site directly. Since whole error texts are compared, the refusals
 * also fix the order of the checks and which of them are left to the URL parser.
 */
#include "internal/devtermproto/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace devtermproto {
namespace {

TEST(NormalizeOrigin, CanonicalForms) {
  struct Case {
    std::string in, want;
  };
  // The rows cover case, surrounding spaces, the default port of each scheme, leading zeros in the
  // port and IPv6 brackets. Port 80 is dropped for http just as 443 is for https, while 8443
  // stays.
  for (const auto& c : std::vector<Case>{
           {"HTTPS://Example.COM:443/", "https://example.com"},
           {"  https://example.com  ", "https://example.com"},
           {"https://example.com:8443", "https://example.com:8443"},
           {"https://example.com:0443", "https://example.com"},
           {"https://example.com:08443/", "https://example.com:8443"},
           {"http://localhost:8080", "http://localhost:8080"},
           {"http://LocalHost:80", "http://localhost"},
           {"http://127.0.0.1", "http://127.0.0.1"},
           {"http://[::1]:9000", "http://[::1]:9000"},
           {"https://[::1]:443", "https://[::1]"},
           {"https://[FD00::1]:444", "https://[fd00::1]:444"},
       }) {
    auto got = NormalizeOrigin(c.in);
    // The message is evaluated only if the assertion fails, so error() is read only when there is
    // no value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(NormalizeOrigin, Refusals) {
  struct Case {
    std::string in, err;
  };
  // An origin can break several rules, and the first check to fail names the error. The empty text
  // has neither scheme nor host, but reports the host because that is tested first.
  // "https:example.com" has no host either, yet is caught earlier as not hierarchical. Ports 0 and
  // 65536 lie just outside the range, and the twenty-digit one overflows int. "44x" and the
  // unclosed bracket fail while parsing, so their texts carry the parser's message after the
  // quoted origin.
  for (const auto& c : std::vector<Case>{
           {"https://example.com/ui", "devtermproto: origin \"https://example.com/ui\" carries a path"},
           {"https://example.com?", "devtermproto: origin \"https://example.com?\" carries a query"},
           {"https://example.com/?a=1", "devtermproto: origin \"https://example.com/?a=1\" carries a query"},
           {"https://example.com#top", "devtermproto: origin \"https://example.com#top\" carries a fragment"},
           {"https://user@example.com", "devtermproto: origin must not carry userinfo"},
           {"https://example.com:", "devtermproto: origin \"https://example.com:\" has an empty port"},
           {"https://example.com:65536", "devtermproto: origin \"https://example.com:65536\" has an invalid port"},
           {"https://example.com:0", "devtermproto: origin \"https://example.com:0\" has an invalid port"},
           {"https://example.com:99999999999999999999",
            "devtermproto: origin \"https://example.com:99999999999999999999\" has an invalid port"},
           {"ftp://example.com", "devtermproto: origin scheme \"ftp\" is not https"},
           {"wss://example.com", "devtermproto: origin scheme \"wss\" is not https"},
           {"https:example.com", "devtermproto: origin \"https:example.com\" is not hierarchical"},
           {"http://example.com", "devtermproto: http origin \"http://example.com\" is only allowed for loopback"},
           {"http://127.0.0.2", "devtermproto: http origin \"http://127.0.0.2\" is only allowed for loopback"},
           {"https://", "devtermproto: origin \"https://\" has no host"},
           {"", "devtermproto: origin \"\" has no host"},
           {"https://exa mple.com",
            "devtermproto: origin \"https://exa mple.com\": parse \"https://exa mple.com\": invalid character \" \" in "
            "host name"},
           {"https://example.com:44x",
            "devtermproto: origin \"https://example.com:44x\": parse \"https://example.com:44x\": invalid port "
            "\":44x\" after host"},
           {"https://[::1", "devtermproto: origin \"https://[::1\": parse \"https://[::1\": missing ']' in host"},
           {"://example.com",
            "devtermproto: origin \"://example.com\": parse \"://example.com\": missing protocol scheme"},
       }) {
    auto got = NormalizeOrigin(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    // Compares the full text, so a change of wording or quoting fails here even if the origin is
    // still refused.
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

TEST(NormalizeOrigin, TwoSpellingsOfOneSiteAgree) {
  auto a = NormalizeOrigin("https://Relay.Example.org:443");
  auto b = NormalizeOrigin("https://relay.example.org/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace devtermproto
