/*
 * Exercises the issuer through tokens it mints itself and through tokens signed by hand with
 * chosen algorithms, secrets and payloads. Time comes from a settable fake clock, so expiry can be
 * tested to the nanosecond without waiting. Most tests build an issuer over one or two fixed
 * secrets and compare exact payloads or error texts, which makes claim order and wording part of
 * what is checked. The last test swaps the pool while several threads verify.
 */
#include "internal/token/issuer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/crypto/encoding.h"

namespace token {
namespace {

using namespace std::chrono_literals;

// Each secret is 32 bytes, above the 16-byte minimum, so a refusal in a test that uses them comes
// from something other than length.
const std::string kA(32, 'a'), kB(32, 'b'), kC(32, 'c');

// A settable clock shared by an issuer and its test.
struct FakeClock {
  // The start time has a quarter-second fraction, which lets the tests tell the exact Expiry from
  // the whole-second exp claim. The value is shared, so copies of the clock move together, and
  // atomic, because the threaded test reads it from several threads.
  std::shared_ptr<std::atomic<std::int64_t>> nanos =
      std::make_shared<std::atomic<std::int64_t>>(base::Time::Unix(1'700'000'000, 250'000'000).UnixNano());
  base::Time now() const { return base::Time::Unix(0, nanos->load()); }
  void set(base::Time t) { nanos->store(t.UnixNano()); }
  Issuer::Clock fn() const {
    // The function captures its own reference to the counter, so it stays usable after the
    // FakeClock is gone and still sees later calls to set.
    auto n = nanos;
    return [n] { return base::Time::Unix(0, n->load()); };
  }
};

std::unique_ptr<Issuer> issuer(std::vector<std::string> secrets, const FakeClock& clock, base::Duration ttl = 24h) {
  return Issuer::NewIssuerWithSecrets(std::move(secrets), ttl, clock.fn());
}

// Signs any payload directly, which gives tokens the issuer would not mint, such as ones with a
// bad claim or under another secret. With no kid the header matches the issuer's, so for HS256 the
// results can be compared as whole strings.
std::string hs(Alg alg, const std::string& secret, const std::string& payload) {
  return *Sign(Key::HMAC(alg, secret), "", payload);
}

// Takes the text between the first and last dot, so tok must be a well-formed token with three
// segments.
std::string issuerPayloadOf(const std::string& tok) {
  const auto a = tok.find('.'), b = tok.rfind('.');
  return *crypto::Base64Decode(tok.substr(a + 1, b - a - 1), crypto::Base64::RawURL);
}

TEST(Issuer, AccessTokenClaimsAndRoundTrip) {
  FakeClock clock;
  auto iss = issuer({kA}, clock);
  const base::Time want_exp = clock.now().Add(24h);
  struct Case {
    std::string src;
    std::string payload;
  };
  // The expected payloads pin the bytes: no spaces, names in ascending order, and no "src" at all
  // when the tag is empty.
  for (const auto& c : std::vector<Case>{
           {"login", fmt::format(R"({{"exp":{},"src":"login","sub":"acc-1"}})", want_exp.Unix())},
           {"", fmt::format(R"({{"exp":{},"sub":"acc-1"}})", want_exp.Unix())},
       }) {
    auto t = iss->IssueWithSrc("acc-1", c.src);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Expiry, want_exp);  // exact, fraction kept
    EXPECT_EQ(issuerPayloadOf(t->Token), c.payload);
    EXPECT_TRUE(t->Token.starts_with(crypto::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", crypto::Base64::RawURL)));
    auto v = iss->VerifyWithSrc(t->Token);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->AccountID, "acc-1");
    EXPECT_EQ(v->Src, c.src);
    // The round trip loses the fraction: expiry 1700086400.25 comes back as 1700086400.
    EXPECT_EQ(v->Expiry, base::Time::Unix(want_exp.Unix()));  // whole seconds
    auto plain = iss->Verify(t->Token);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->AccountID, "acc-1");
    EXPECT_EQ(plain->Src, "");
  }
}

// A token minted for a device names it, one granted by a sign-in carries
// the account's session generation; a binding that cannot be read refuses
// the token instead of leaving it unbound.
TEST(Issuer, AccessTokenBindings) {
  FakeClock clock;
  auto iss = issuer({kA}, clock);
  const std::int64_t exp = clock.now().Add(24h).Unix();
  struct Case {
    std::string name;
    AccessBinding binding;
    std::string payload;
  };
  // Generation 0 is here to show that a set zero is written and read back, rather than taken for
  // an absent value.
  for (const auto& c : std::vector<Case>{
           {"device", {.DeviceID = "dev-1"}, fmt::format(R"({{"dev":"dev-1","exp":{},"src":"s","sub":"acc-1"}})", exp)},
           {"sign-in", {.Generation = 0}, fmt::format(R"({{"exp":{},"gen":0,"src":"s","sub":"acc-1"}})", exp)},
           {"both", {.DeviceID = "dev-2", .Generation = 7},
            fmt::format(R"({{"dev":"dev-2","exp":{},"gen":7,"src":"s","sub":"acc-1"}})", exp)},
       }) {
    auto t = iss->IssueWithSrc("acc-1", "s", c.binding);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(issuerPayloadOf(t->Token), c.payload) << c.name;
    auto v = iss->VerifyWithSrc(t->Token);
    ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
    EXPECT_EQ(v->DeviceID, c.binding.DeviceID) << c.name;
    EXPECT_EQ(v->Generation, c.binding.Generation) << c.name;
  }
  auto unbound = iss->VerifyWithSrc(iss->IssueWithSrc("acc-1", "login")->Token);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(unbound->DeviceID, "");
  EXPECT_FALSE(unbound->Generation);

  struct Bad {
    std::string claims;
    std::string want;
  };
  // Each fragment is placed in a payload that is otherwise valid and correctly signed, so the
  // refusal can only come from the binding checks. A null dev counts as present and is refused.
  for (const auto& c : std::vector<Bad>{
           {R"("dev":"")", "token: bad dev"},
           {R"("dev":7)", "token: bad dev"},
           {R"("dev":null)", "token: bad dev"},
           {R"("gen":-1)", "token: bad gen"},
           {R"("gen":1.5)", "token: bad gen"},
           {R"("gen":"1")", "token: bad gen"},
           {R"("gen":1e300)", "token: bad gen"},
       }) {
    auto r = iss->VerifyWithSrc(hs(Alg::HS256, kA, fmt::format(R"({{{},"exp":{},"sub":"x"}})", c.claims, exp)));
    ASSERT_FALSE(r) << c.claims;
    EXPECT_EQ(r.error().Text(), c.want) << c.claims;
  }
  // A whole number written with a decimal point is accepted, because gen is judged by its value
  // and not by its JSON spelling.
  auto whole = iss->VerifyWithSrc(hs(Alg::HS256, kA, fmt::format(R"({{"exp":{},"gen":3.0,"sub":"x"}})", exp)));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Generation, 3);
}

// The token matches only the second secret, so the loop first records a signature error for kA.
// The expiry found under kB must still be the result, not that earlier error.
TEST(Issuer, ExpiryIsExactAndWinsAcrossThePool) {
  FakeClock clock;
  auto iss = issuer({kA, kB}, clock);
  const std::int64_t t = clock.now().Unix();
  // Signed with the second secret, with exp = t + 10.
  const std::string tok = hs(Alg::HS256, kB, fmt::format(R"({{"exp":{},"sub":"x"}})", t + 10));
  // One nanosecond before exp the token is still good; at exp itself it has expired, since the
  // check asks for now to be strictly earlier.
  clock.set(base::Time::Unix(t + 9, 999'999'999));
  EXPECT_TRUE(iss->Verify(tok));
  clock.set(base::Time::Unix(t + 10));
  auto r = iss->Verify(tok);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrTokenExpired)) << r.error().Text();
  // verifyClaims must report the same expiry error as Verify, as both run the same loop.
  auto rc = iss->verifyClaims(tok);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().SameAs(ErrTokenExpired));
}

TEST(Issuer, SecretRotation) {
  FakeClock clock;
  auto iss = issuer({kA, kB}, clock);
  const std::int64_t exp = clock.now().Unix() + 60;
  // Signed by hand, because the issuer signs only with entry 0, which is kA here.
  const std::string by_b = hs(Alg::HS256, kB, fmt::format(R"({{"exp":{},"sub":"x"}})", exp));
  const std::string by_a = iss->Issue("x")->Token;
  EXPECT_TRUE(iss->Verify(by_b));
  // The swap removes kB and moves kA from entry 0 to entry 1, which covers a new signer, a kept
  // secret and a dropped one in one step.
  ASSERT_TRUE(iss->SetSecrets({kC, kA}));
  // The new entry 0 signs; a secret still in the pool keeps verifying; a
  // removed one fails as a parse failure with the signature's text.
  auto fresh = iss->Issue("x");
  ASSERT_TRUE(fresh);
  // HMAC gives the same output for the same key and input, so signing the same payload again under
  // kC and getting an equal token proves which secret was used.
  EXPECT_EQ(fresh->Token, hs(Alg::HS256, kC, issuerPayloadOf(fresh->Token)));
  EXPECT_TRUE(iss->Verify(by_a));
  auto r = iss->Verify(by_b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token parse: token signature is invalid: signature is invalid");
}

TEST(Issuer, SecretRules) {
  FakeClock clock;
  auto iss = issuer({kA}, clock);
  struct Case {
    std::vector<std::string> secrets;
    std::string want;
  };
  // The index in the message counts from zero, and the first short secret ends the check: with
  // lengths 3 and 1 only secret[0] is reported.
  for (const auto& c : std::vector<Case>{
           {{}, "token: at least one secret required"},
           {{kB, std::string(15, 'x')}, "token: secret[1] must be at least 16 bytes (got 15)"},
           {{std::string(3, 'x'), std::string(1, 'y')}, "token: secret[0] must be at least 16 bytes (got 3)"},
       }) {
    // All cases run against the same issuer, so the check after the loop covers the pool surviving
    // several refused swaps.
    auto r = iss->SetSecrets(c.secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The old pool is kept: tokens are still signed with kA.
  auto t = iss->Issue("x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Token, hs(Alg::HS256, kA, issuerPayloadOf(t->Token)));
  EXPECT_TRUE(iss->SetSecrets({std::string(16, 'z')}));  // 16 bytes pass
}

TEST(IssuerDeathTest, ConstructorStopsOnAShortSecret) {
  // The statement runs in a child process, since a bad pool ends the process. The expected text is
  // a regular expression matched against stderr, hence the escaped brackets.
  EXPECT_EXIT(Issuer::NewIssuerWithSecrets({std::string(15, 'x')}, 24h), testing::ExitedWithCode(1),
              "token: secret\\[0\\] must be at least 16 bytes \\(got 15\\)");
  EXPECT_EXIT(Issuer::NewIssuerWithSecrets({}, 24h), testing::ExitedWithCode(1),
              "token: at least one secret required");
}

TEST(Issuer, BearerClaimRules) {
  FakeClock clock;
  auto iss = issuer({kA, kB}, clock);
  const std::int64_t exp = clock.now().Unix() + 60;
  struct Case {
    std::string name;
    std::string token;
    std::string want;  // "" accepted; else exact text or prefix ending in "*"
  };
  // The pool is {kA, kB}, so the choice of signing secret decides whether another attempt follows
  // a claim error. The peer note has no sub and still gets the audience text, which fixes the
  // order: aud is checked before sub. The fractional exp is accepted and cut to whole seconds.
  for (const auto& c : std::vector<Case>{
           {"hs512 under a pool secret", hs(Alg::HS512, kB, fmt::format(R"({{"exp":{},"sub":"x"}})", exp)), ""},
           {"hs384", hs(Alg::HS384, kA, fmt::format(R"({{"exp":{},"sub":"x"}})", exp)), ""},
           {"float exp", hs(Alg::HS256, kA, fmt::format(R"({{"exp":{}.9,"sub":"x"}})", exp)), ""},
           {"gateway cookie", hs(Alg::HS256, kA, fmt::format(R"({{"aud":"svc.example","exp":{},"sub":"x"}})", exp)),
            "token: audience-scoped ticket not valid as bearer"},
           {"peer note", hs(Alg::HS256, kB, fmt::format(R"({{"aud":"coord-peer-note","box":"b1","exp":{},"iat":{}}})", exp, exp - 60)),
            "token: audience-scoped ticket not valid as bearer"},
           {"aud null", hs(Alg::HS256, kA, fmt::format(R"({{"aud":null,"exp":{},"sub":"x"}})", exp)),
            "token: audience-scoped ticket not valid as bearer"},
           {"no sub", hs(Alg::HS256, kA, fmt::format(R"({{"exp":{}}})", exp)), "token: missing sub"},
           {"empty sub", hs(Alg::HS256, kA, fmt::format(R"({{"exp":{},"sub":""}})", exp)), "token: missing sub"},
           {"numeric sub", hs(Alg::HS256, kA, fmt::format(R"({{"exp":{},"sub":7}})", exp)), "token: missing sub"},
           {"no exp", hs(Alg::HS256, kA, R"({"sub":"x"})"), "token: missing exp"},
           // Valid under kA but with a bad claim: the loop goes on, and the
           // failure reported is the last secret's.
           {"exp a string", hs(Alg::HS256, kA, R"({"exp":"99999999999","sub":"x"})"),
            "token parse: token signature is invalid: signature is invalid"},
           {"exp a string, last secret", hs(Alg::HS256, kB, R"({"exp":"99999999999","sub":"x"})"),
            "token parse: token has invalid claims: exp is invalid"},
           {"none", crypto::Base64Encode(R"({"alg":"none","typ":"JWT"})", crypto::Base64::RawURL) + "." +
                        crypto::Base64Encode(fmt::format(R"({{"exp":{},"sub":"x"}})", exp), crypto::Base64::RawURL) + ".",
            "token parse: token is unverifiable: unexpected signing method: none"},
           {"eddsa", *Sign(*Key::Ed25519Private(std::string(32, '\1')), "", fmt::format(R"({{"exp":{},"sub":"x"}})", exp)),
            "token parse: token is unverifiable: unexpected signing method: EdDSA"},
           {"unknown secret", hs(Alg::HS256, kC, fmt::format(R"({{"exp":{},"sub":"x"}})", exp)),
            "token parse: token signature is invalid: signature is invalid"},
           {"garbage", "not-a-token", "token parse: token is malformed: token contains an invalid number of segments"},
       }) {
    auto r = iss->VerifyWithSrc(c.token);
    // An empty want means acceptance. The error text in the message is evaluated only if the
    // expectation fails, so r.error() is not touched on success.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST(Issuer, VerifyClaimsWordsNonHmacAlgorithms) {
  FakeClock clock;
  auto iss = issuer({kA}, clock);
  // The payload has no exp and the key is not in the pool, but neither matters: the algorithm is
  // refused before the signature or claims are looked at. The wording differs from the one
  // VerifyWithSrc gives.
  auto tok = *Sign(*Key::Ed25519Private(std::string(32, '\1')), "", R"({"aud":"coord-peer-note"})");
  auto r = iss->verifyClaims(tok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "token is unverifiable: unexpected alg: EdDSA");
  // Neither sub nor exp is present and aud is, yet verifyClaims succeeds; judging those claims is
  // left to the caller.
  auto ok = iss->verifyClaims(hs(Alg::HS256, kA, R"({"aud":"coord-peer-note","box":"b"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["box"], "b");
}

TEST(Issuer, SwapsSecretsWhileVerifying) {
  FakeClock clock;
  auto iss = issuer({kA, kB}, clock);
  // Signed under kA, which stays in both pool orders used below, so each verification must succeed
  // whichever pool a reader picks up.
  const std::string tok = iss->Issue("x")->Token;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!iss->Verify(tok)) ++failures;
      }
    });
  }
  // Odd rounds install {kA, kB} and even ones {kB, kA}, so kA keeps changing its index. A reader
  // that mixed two pools within one verification could miss it.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(iss->SetSecrets(i % 2 ? std::vector{kA, kB} : std::vector{kB, kA}));
  // The readers loop until this flag is set, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);  // kA stays in every pool
}

}  // namespace
}  // namespace token
