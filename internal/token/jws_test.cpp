/*
 * Runs tokens through signing, decoding, signature checks and claim checks, with a fixed secret,
 * seed and clock so that the verdicts do not depend on when the tests run. Tokens come from Sign,
 * or are put together from base64url parts where Sign would not write them, and go to Verify with
 * a key lookup. The outcome is judged by the claims returned or by the error and its text.
 * ParseClaims is tested apart, against nlohmann's parser on the same text.
 */
#include "internal/token/jws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/crypto/sha256.h"

namespace token {
namespace {

using crypto::Base64;
using crypto::Base64Encode;

const std::string kSecret = "0123456789abcdef0123456789abcdef";
// Parentheses matter: they give 32 copies of byte 7, the length of a seed, where braces would give
// a two-character string.
const std::string kSeed(32, '\x07');
const base::Time kJwsNow = base::Time::Unix(1'700'000'000);

std::string b64(std::string_view s) { return Base64Encode(s, Base64::RawURL); }

Key hsKey(Alg alg = Alg::HS256) { return Key::HMAC(alg, kSecret); }
Key edKey() { return *Key::Ed25519Private(kSeed); }
Key edPub() { return *Key::Ed25519Public(*crypto::Ed25519PublicFromSeed(kSeed)); }

// The lambda holds its own copy of the key and ignores the header, which leaves the algorithm
// match to VerifySignature.
KeyFunc fixed(const Key& k) {
  return [k](const Header&) -> base::Result<Key> { return k; };
}

TEST(JWS, SignsAndVerifiesEveryAlgorithm) {
  struct Case {
    Key sign;
    Key verify;
    std::string kid;
    std::string header;
  };
  for (const auto& c : std::vector<Case>{
           {hsKey(Alg::HS256), hsKey(Alg::HS256), "", R"({"alg":"HS256","typ":"JWT"})"},
           {hsKey(Alg::HS384), hsKey(Alg::HS384), "", R"({"alg":"HS384","typ":"JWT"})"},
           {hsKey(Alg::HS512), hsKey(Alg::HS512), "", R"({"alg":"HS512","typ":"JWT"})"},
           {edKey(), edPub(), "k<1>", R"({"alg":"EdDSA","kid":"k\u003c1\u003e","typ":"JWT"})"},
       }) {
    auto tok = Sign(c.sign, c.kid, R"({"sub":"a"})");
    ASSERT_TRUE(tok);
    EXPECT_TRUE(tok->starts_with(b64(c.header) + ".")) << *tok;
    std::optional<Header> seen;
    auto claims = Verify(
        *tok,
        [&](const Header& h) -> base::Result<Key> {
          seen = h;
          return c.verify;
        },
        {.Now = kJwsNow});
    ASSERT_TRUE(claims) << claims.error().Text();
    EXPECT_EQ((*claims)["sub"], "a");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Alg, AlgName(c.sign.alg()));
    EXPECT_EQ(seen->Kid.value_or(""), c.kid);
  }
}

// Our own HS256 header is read without being parsed; any other writing of
// a header, however close to it, is parsed and judged as before.
TEST(JWS, TheUsualHeaderAndItsRewritingsDecodeAlike) {
  struct Case {
    std::string header;
    std::string kid;   // the kid the verifier sees
    std::string want;  // substring of the error; empty: verifies
  };
  // The first row is what Sign writes without a kid and takes Decode's shortcut; the others are
  // parsed. In the last row the trailing space makes 28 bytes of 27, so its encoding is 38
  // characters and starts with the very 36 of the first row: a prefix match would confuse the two.
  for (const auto& c : std::vector<Case>{
           {R"({"alg":"HS256","typ":"JWT"})", "", ""},
           {R"({"typ":"JWT","alg":"HS256"})", "", ""},
           {R"({ "alg": "HS256", "typ": "JWT" })", "", ""},
           {R"({"alg":"HS256"})", "", ""},
           {R"({"alg":"HS256","kid":"k2","typ":"JWT"})", "k2", ""},
           {R"({"alg":"HS256","typ":"JWT","crit":["x"]})", "", "crit header"},
           {R"({"alg":"HS512","typ":"JWT"})", "", "header alg HS512 does not match the key's HS256"},
           {R"({"alg":"HS256","typ":"JWT"} )", "", ""},
       }) {
    const std::string signing = b64(c.header) + "." + b64(R"({"sub":"a"})");
    // Built by hand, since Sign writes one layout of the header. The MAC comes from
    // crypto::HMACSHA256 rather than token::hmac, so the two also check each other. In the HS512
    // and crit rows it is not compared, as the refusal comes earlier.
    const std::string tok = signing + "." + b64(crypto::HMACSHA256(kSecret, signing));
    std::optional<Header> seen;
    auto claims = Verify(
        tok,
        [&](const Header& h) -> base::Result<Key> {
          seen = h;
          return hsKey();
        },
        {.Now = kJwsNow});
    if (c.want.empty()) {
      ASSERT_TRUE(claims) << c.header << ": " << claims.error().Text();
      EXPECT_EQ((*claims)["sub"], "a");
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->Alg, "HS256");
      EXPECT_EQ(seen->Kid, c.kid.empty() ? std::nullopt : std::optional<std::string>(c.kid)) << c.header;
    } else {
      ASSERT_FALSE(claims) << c.header;
      EXPECT_NE(claims.error().Text().find(c.want), std::string::npos) << c.header << ": " << claims.error().Text();
    }
  }
}

// Same value, same JSON types all the way down (a number read as unsigned
// stays unsigned).
bool sameJSON(const nlohmann::json& a, const nlohmann::json& b) {
  // Two discarded values count as agreement: both sides found the text not to be JSON. This is
  // settled before ==, which need not hold between discarded values.
  if (a.is_discarded() || b.is_discarded()) return a.is_discarded() == b.is_discarded();
  // nlohmann's == treats 1 and 1.0 as equal, so the types are compared first. With equal sizes,
  // finding each key of a in b below is enough.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !sameJSON(it.value(), b.at(it.key()))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameJSON(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The compact claims are read without the parser; whatever the text, the
// value is the parser's.
TEST(JWS, ClaimsReadAsTheParserReadsThem) {
  auto parsed = [](std::string_view t) { return nlohmann::json::parse(t, nullptr, /*allow_exceptions=*/false); };
  // Several texts sit on the edges of compactClaims: 18 nines are taken, 1000000000000000000 has
  // 19 digits and goes to the parser, and 18446744073709551616 is 2^64, which the parser can hold
  // only as a double. With the repeated sub, the parser's last value must come through.
  for (const std::string text : {
           R"({})", R"({"dev":"d-1","exp":1700000000,"gen":3,"src":"console","sub":"acct_9"})",
           R"({"a":true,"b":false,"c":0,"d":""})", R"({"exp":999999999999999999})",
           R"({"exp":1000000000000000000})", R"({"exp":18446744073709551616})", R"({"exp":01})",
           R"({"exp":-1})", R"({"exp":1.5})", R"({"exp":1e3})", R"({"sub":"a","exp":1})", R"({"sub":"a","sub":"b"})",
           R"({"sub":"a\u003cb"})", R"({"sub":"a\"b"})", "{\"sub\":\"\xc3\xa9\"}", "{\"sub\":\"\xff\"}",
           "{\"sub\":\"a\tb\"}", R"({ "sub":"a"})", R"({"sub":"a"} )", R"({"sub":"a",})", R"({"sub":})",
           R"({"sub":"a")", R"({"sub":"a"}})", R"({"aud":["x","y"],"sub":"a"})", R"({"Sub":"a"})", R"({"":"a"})",
           R"({"a":tru})", R"({"a":truex})", R"({"a":null})", R"({"a":{"b":1}})", R"([1])", R"("x")", "", "{",
       }) {
    EXPECT_TRUE(sameJSON(ParseClaims(text), parsed(text))) << text;
  }
  // Random near-compact texts: keys and values from small alphabets that
  // hold both what the compact reader takes and what it must leave alone.
  std::mt19937 rng(20261229);
  // mt19937 output is fixed by the standard, whereas that of the library's distributions is not;
  // with % and a constant seed a failing text comes back on each run. n must not be 0.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> keys{"aud", "dev", "exp", "gen", "iat", "nbf", "src", "sub", "x_1", "Exp", "a b"};
  const std::vector<std::string> values{
      "\"\"", "\"acct\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"\xc3\xa9\"", "0", "7", "1700000000", "007", "-3", "2.5",
      "1e9", "123456789012345678", "1234567890123456789", "true", "false", "null", "[]", "[\"a\"]", "{}", "tru"};
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::string> ks;
    for (std::size_t k = pick(5); k > 0; --k) ks.push_back(keys[pick(keys.size())]);
    // Unsorted keys mostly send the text to the parser, so about half of the lists are sorted to
    // exercise the compact reader. Sorting leaves repeated keys side by side, which its strict
    // order must still refuse.
    if (pick(2) == 0) std::sort(ks.begin(), ks.end());
    std::string text = "{";
    for (std::size_t k = 0; k < ks.size(); ++k) {
      // About one separator in 30 gets a space and, below, one text in 40 a trailing comma; higher
      // rates would leave fewer compact texts.
      if (k > 0) text += pick(30) == 0 ? " ," : ",";
      text += "\"" + ks[k] + "\":" + values[pick(values.size())];
    }
    text += pick(40) == 0 ? ",}" : "}";
    EXPECT_TRUE(sameJSON(ParseClaims(text), parsed(text))) << text;
  }
}

TEST(JWS, RefusesMalformedAndForgedTokens) {
  auto good = *Sign(hsKey(), "", R"({"sub":"a"})");
  const auto dot1 = good.find('.'), dot2 = good.rfind('.');
  const std::string head = good.substr(0, dot1), body = good.substr(dot1 + 1, dot2 - dot1 - 1),
                    sig = good.substr(dot2 + 1);
  // An HS256 token whose HMAC secret is the Ed25519 public key: the classic
  // confusion of a verifier that expects EdDSA.
  const std::string pub = *crypto::Ed25519PublicFromSeed(kSeed);
  auto confused = *Sign(Key::HMAC(Alg::HS256, pub), "", R"({"sub":"a"})");
  auto ed_token = *Sign(edKey(), "kid1", R"({"sub":"a"})");
  std::string tampered_body = b64(R"({"sub":"b"})");
  struct Case {
    std::string name;
    std::string token;
    Key key;
    std::string want;  // substring of the error
  };
  // "tampered signature" changes the first character: 32 bytes take 43 characters, the last of
  // which carries 2 unused bits, so altering that one could fail in decoding instead. Choosing A
  // or B guarantees a change. The none row ends in an empty signature, which decodes, and so gets
  // as far as the algorithm comparison.
  for (const auto& c : std::vector<Case>{
           {"two segments", head + "." + body, hsKey(), "invalid number of segments"},
           {"four segments", good + ".x", hsKey(), "invalid number of segments"},
           {"empty", "", hsKey(), "invalid number of segments"},
           {"padded signature", good + "=", hsKey(), "could not base64 decode signature"},
           {"std alphabet header", head + "+." + body + "." + sig, hsKey(), "could not base64 decode header"},
           {"header not json", b64("{alg") + "." + body + "." + sig, hsKey(), "could not JSON decode header"},
           {"header not object", b64("[1]") + "." + body + "." + sig, hsKey(), "could not JSON decode header"},
           {"alg not string", b64(R"({"alg":5})") + "." + body + "." + sig, hsKey(), "alg missing"},
           {"none", b64(R"({"alg":"none","typ":"JWT"})") + "." + body + ".", hsKey(), "header alg none does not match"},
           {"crit", b64(R"({"alg":"HS256","crit":["b64"],"b64":false})") + "." + body + "." + sig, hsKey(),
            "crit header"},
           {"tampered payload", head + "." + tampered_body + "." + sig, hsKey(), "signature is invalid"},
           {"tampered signature", head + "." + body + "." + (sig[0] == 'A' ? "B" : "A") + sig.substr(1), hsKey(),
            "signature is invalid"},
           {"hs256 under other alg key", good, hsKey(Alg::HS512), "header alg HS256 does not match the key's HS512"},
           {"hmac with public key as secret", confused, edPub(), "header alg HS256 does not match the key's EdDSA"},
           {"eddsa under hmac key", ed_token, hsKey(), "header alg EdDSA does not match the key's HS256"},
       }) {
    auto r = Verify(c.token, fixed(c.key), {.Now = kJwsNow});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
  }
}

TEST(JWS, SignatureIsCheckedBeforeThePayloadIsRead) {
  auto good = *Sign(hsKey(), "", R"({"sub":"a"})");
  const auto dot1 = good.find('.'), dot2 = good.rfind('.');
  // A payload segment that is not even base64: the signature fails first.
  std::string bad = good.substr(0, dot1) + ".!!!" + good.substr(dot2);
  // Reading the payload first would give "could not base64 decode claims" instead of the text
  // expected below.
  auto r = Verify(bad, fixed(hsKey()), {.Now = kJwsNow});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token signature is invalid: signature is invalid");
  // A correctly signed payload that is not an object is refused afterwards.
  auto arr = *Sign(hsKey(), "", "[1,2]");
  // Sign does not look at the payload, so it signs an array; the signature holds and CheckClaims
  // refuses the type.
  r = Verify(arr, fixed(hsKey()), {.Now = kJwsNow});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token is malformed: claims are not a JSON object");
  // CheckClaims refuses a token whose signature was never verified.
  auto d = Decode(good);
  ASSERT_TRUE(d);
  // good itself is genuine; verified_ is false just because VerifySignature has not run on d.
  EXPECT_FALSE(CheckClaims(*d, {.Now = kJwsNow}));
}

TEST(JWS, KeyLookupFailureKeepsItsCause) {
  const base::Error unknown("lookup: unknown key");
  auto tok = *Sign(edKey(), "retired", R"({"sub":"a"})");
  // The lookup fails before any signature work. Is must find the original error under the
  // wrapping, so that a caller can tell an unknown key from other failures.
  auto r = Verify(tok, [&](const Header&) -> base::Result<Key> { return base::Fail(unknown); }, {.Now = kJwsNow});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), unknown));
  EXPECT_EQ(r.error().Text(), "token is unverifiable: lookup: unknown key");
}

TEST(JWS, TimeClaims) {
  const std::int64_t t = kJwsNow.Unix();
  struct Case {
    std::string name;
    std::string payload;
    VerifyOptions opts;
    std::string want;  // "" ok, "expired" ErrTokenExpired, else substring
  };
  const auto at = [&](std::int64_t d) { return base::Time::Unix(t + d); };
  // exp t-14 plus 15 of leeway is t+1, still ahead of the clock; t-15 gives t, which is expired
  // since the limit itself is excluded. For iat the limit is included: t+15 passes and t+20 fails.
  // The fractional row sets the clock at t+0.4 against t+0.5, and would count as expired if the
  // fraction were dropped. 1e300 relies on the clamp in timeFromSeconds.
  for (const auto& c : std::vector<Case>{
           {"exp one second ahead", fmt::format(R"({{"exp":{}}})", t + 1), {.Now = at(0)}, ""},
           {"expired from exp on", fmt::format(R"({{"exp":{}}})", t), {.Now = at(0)}, "expired"},
           {"just before exp", fmt::format(R"({{"exp":{}}})", t), {.Now = base::Time::Unix(t - 1, 999'999'999)}, ""},
           {"fractional exp", fmt::format(R"({{"exp":{}.5}})", t), {.Now = base::Time::Unix(t, 400'000'000)}, ""},
           {"within leeway", fmt::format(R"({{"exp":{}}})", t - 14),
            {.Now = at(0), .Leeway = std::chrono::seconds(15)}, ""},
           {"leeway over", fmt::format(R"({{"exp":{}}})", t - 15),
            {.Now = at(0), .Leeway = std::chrono::seconds(15)}, "expired"},
           {"exp required", R"({"sub":"a"})", {.Now = at(0), .RequireExp = true}, "missing required claim: exp"},
           {"exp not required", R"({"sub":"a"})", {.Now = at(0)}, ""},
           {"exp a string", fmt::format(R"({{"exp":"{}"}})", t + 100), {.Now = at(0)}, "exp is invalid"},
           {"nbf now", fmt::format(R"({{"nbf":{}}})", t), {.Now = at(0)}, ""},
           {"nbf ahead", fmt::format(R"({{"nbf":{}}})", t + 1), {.Now = at(0)}, "not valid yet"},
           {"iat ahead unchecked", fmt::format(R"({{"iat":{}}})", t + 100), {.Now = at(0)}, ""},
           {"iat ahead checked", fmt::format(R"({{"iat":{}}})", t + 20),
            {.Now = at(0), .Leeway = std::chrono::seconds(15), .CheckIat = true}, "used before issued"},
           {"iat within leeway", fmt::format(R"({{"iat":{}}})", t + 15),
            {.Now = at(0), .Leeway = std::chrono::seconds(15), .CheckIat = true}, ""},
           {"iat null", R"({"iat":null})", {.Now = at(0), .CheckIat = true}, "iat is invalid"},
           {"huge exp", R"({"exp":1e300})", {.Now = at(0)}, ""},
       }) {
    auto tok = *Sign(hsKey(), "", c.payload);
    auto r = Verify(tok, fixed(hsKey()), c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else if (c.want == "expired") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().SameAs(ErrTokenExpired)) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
    }
  }
}

TEST(JWS, ClaimsAreWrittenSortedWithGoEscaping) {
  Claims c{{"sub", std::string("a<b>&c")}, {"exp", std::int64_t{42}}, {"args", std::vector<std::string>{"x", "y"}},
           {"pick", true}, {"aud", std::string("\u2028")}};
  auto s = EncodeClaims(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"args":["x","y"],"aud":"\u2028","exp":42,"pick":true,"sub":"a\u003cb\u003e\u0026c"})");
}

}  // namespace
}  // namespace token
