/*
 * Runs gateway tokens through issuing, verification and consumption under a clock that moves only
 * when a test moves it. Tokens come either from the Issuer or from direct signing with the same
 * secret, which lets a test present claims the Issuer would not write. The fixture is built anew
 * for each test, so consumed ids do not carry over between tests. Its issuer and consumer read the
 * same clock; the memory window test gives its consumers a separate one.
 */
#include "internal/token/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/crypto/encoding.h"

namespace token {
namespace {

using namespace std::chrono_literals;

// Shared by the fixture's issuer and hs256, so that hand-signed tokens pass the signature check
// and fail, if at all, on their claims.
const std::string kServer(32, 's');
// The 300 ms fraction shows where times are cut to whole seconds: "iat" becomes 1700000000, while
// an expiry returned by the issuer keeps the .3 s.
const base::Time kStart = base::Time::Unix(1'700'000'000, 300'000'000);

struct Clock {
  // The counter is shared, so moving the clock also moves time for an issuer or consumer already
  // built from it. It is atomic because the concurrency test reads it from several threads.
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(kStart.UnixNano());
  void set(base::Time t) { nanos->store(t.UnixNano()); }
  void advance(base::Duration d) { nanos->fetch_add(d.count()); }
  Issuer::Clock fn() const {
    // Capturing the pointer by value keeps the counter alive for as long as the returned function
    // exists.
    auto n = nanos;
    return [n] { return base::Time::Unix(0, n->load()); };
  }
};

nlohmann::json gatewayPayloadOf(const std::string& tok) {
  // The payload lies between the first and the last dot: for "h.p.s" a is 1 and b is 3, so
  // substr(2, 1) gives "p". The signature is not checked here.
  const auto a = tok.find('.'), b = tok.rfind('.');
  return nlohmann::json::parse(*crypto::Base64Decode(tok.substr(a + 1, b - a - 1), crypto::Base64::RawURL));
}

// Signs the claims just as given, so a test can drop one, change its type or let it contradict
// another.
std::string hs256(const nlohmann::json& claims) { return *Sign(Key::HMAC(Alg::HS256, kServer), "", claims.dump()); }

struct GatewayTest : ::testing::Test {
  // Must stay declared before the issuer and the consumer, since members are initialized in order
  // and both take their time from it.
  Clock clock;
  std::unique_ptr<Issuer> iss = Issuer::NewIssuerWithSecrets({kServer}, 24h, clock.fn());
  std::unique_ptr<OneTimeConsumer> consumer = NewOneTimeConsumer(clock.fn());
  // A complete claim set that Consume accepts as it stands, 60 s from "iat" to "exp" and with no
  // session. Tests copy it and alter one thing at a time.
  const nlohmann::json one_time = {{"aud", "gw-callback"}, {"jti", "jid"},          {"sub", "acct"},
                                   {"dst", "app.example"}, {"nonce", "n0"},         {"iat", 1'700'000'000},
                                   {"exp", 1'700'000'060}};
};

// The console session a sign-on came from rides along: from the one-time
// token through its consumption into the cookie, as the claim "ses"; a
// token without one reads as an empty session.
TEST_F(GatewayTest, SessionRidesFromOneTimeTokenToCookie) {
  auto t = iss->IssueGatewayOneTime("acct-1", "app.example", "n0", "console:2:abc");
  ASSERT_TRUE(t);
  EXPECT_EQ(gatewayPayloadOf(*t)["ses"], "console:2:abc");
  auto claims = consumer->Consume(*iss, *t);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->Session, "console:2:abc");
  auto c = iss->IssueGatewayCookie(claims->AccountID, "app.example", 12h, claims->Session);
  ASSERT_TRUE(c);
  // Comparing the whole payload also proves that no "sxp" is written when the session has no
  // expiry. The 12 h add 43200 s to 1700000000.
  EXPECT_EQ(gatewayPayloadOf(c->Token),
            nlohmann::json::parse(R"({"aud":"app.example","exp":1700043200,"ses":"console:2:abc","sub":"acct-1"})"));
  auto got = iss->VerifyGatewayCookieClaims(c->Token, "app.example");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->AccountID, "acct-1");
  EXPECT_EQ(got->Session, "console:2:abc");
  EXPECT_EQ(*iss->VerifyGatewayCookie(c->Token, "app.example"), "acct-1");
  auto bare = iss->VerifyGatewayCookieClaims(iss->IssueGatewayCookie("acct-1", "app.example", 12h)->Token, "app.example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Session, "");
}

// No gateway credential outlives the console session it was made from: the
// session's expiry rides along as "sxp"; a cookie expires with it when it
// comes before the cookie's own lifetime; a cookie or a one-time token
// presented after it fails, whatever its own exp says.
TEST_F(GatewayTest, NothingOutlivesItsConsoleSession) {
  const base::Time sessionEnd = base::Time::Unix(1'700'000'000 + 3600);
  auto t = iss->IssueGatewayOneTime("acct-1", "app.example", "n0", "console:2:abc", sessionEnd);
  ASSERT_TRUE(t);
  EXPECT_EQ(gatewayPayloadOf(*t)["sxp"], 1'700'003'600);
  auto claims = consumer->Consume(*iss, *t);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->SessionExpiry, sessionEnd);

  struct Case {
    std::string name;
    base::Time session;
    base::Time expiry;  // the cookie's
  };
  // Both cookies ask for 12 h. The first session ends after about 1 h and cuts the cookie short;
  // the second lasts 13 h, so the cookie's own lifetime decides.
  for (const auto& c : std::vector<Case>{{"session ends first", sessionEnd, sessionEnd},
                                         {"cookie ends first", kStart.Add(13h), kStart.Add(12h)}}) {
    auto cookie = iss->IssueGatewayCookie("acct-1", "app.example", 12h, "console:2:abc", c.session);
    ASSERT_TRUE(cookie) << c.name;
    EXPECT_EQ(cookie->Expiry, c.expiry) << c.name;
    EXPECT_EQ(gatewayPayloadOf(cookie->Token)["exp"], c.expiry.Unix()) << c.name;
    auto got = iss->VerifyGatewayCookieClaims(cookie->Token, "app.example");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // The 13 h session ends on a .3 s fraction that "sxp" cannot carry, so the expected value is
    // cut to whole seconds first.
    EXPECT_EQ(got->SessionExpiry, base::Time::Unix(c.session.Unix())) << c.name;
  }

  // Tokens that claim to live past their session's expiry.
  const std::string cookie = hs256({{"sub", "acct-1"}, {"aud", "app.example"}, {"exp", 1'700'043'200},
                                    {"ses", "console:2:abc"}, {"sxp", 1'700'003'600}});
  // With "sxp" 30 s before "exp", there is a span in which the token is unexpired but its session
  // is over, and only the session check can refuse it.
  nlohmann::json late = one_time;
  late["ses"] = "console:2:abc";
  late["sxp"] = 1'700'000'030;
  late["jti"] = "late";
  // Still before either session's end, which shows that the hand-signed cookie is otherwise valid
  // and that its later refusal comes from the time alone.
  clock.set(base::Time::Unix(1'700'000'029, 999'000'000));
  ASSERT_TRUE(iss->VerifyGatewayCookieClaims(cookie, "app.example"));
  clock.set(base::Time::Unix(1'700'000'030));
  EXPECT_EQ(consumer->Consume(*iss, hs256(late)).error().Text(), "gw onetime: session expired");
  // Exactly at the cookie's "sxp", with 39600 s left until its "exp".
  clock.set(sessionEnd);
  EXPECT_EQ(iss->VerifyGatewayCookieClaims(cookie, "app.example").error().Text(), "gw cookie: session expired");
  EXPECT_FALSE(iss->VerifyGatewayCookie(cookie, "app.example"));
}

TEST_F(GatewayTest, CookieBindsOneServiceHost) {
  auto c = iss->IssueGatewayCookie("acct-1", "grafana.example", 12h);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Expiry, kStart.Add(12h));
  EXPECT_EQ(gatewayPayloadOf(c->Token), nlohmann::json::parse(R"({"aud":"grafana.example","exp":1700043200,"sub":"acct-1"})"));
  auto got = iss->VerifyGatewayCookie(c->Token, "grafana.example");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "acct-1");

  struct Case {
    std::string what, token, audience, err;
  };
  // The audience is checked before the subject, so the one-time token fails on its audience
  // although it carries a subject. The two subject rows need the right audience to get as far as
  // their own error.
  for (const auto& k : std::vector<Case>{
           {"other host", c->Token, "wiki.example", "gw cookie aud mismatch"},
           {"empty audience", c->Token, "", "gw cookie aud mismatch"},
           {"one-time token", *iss->IssueGatewayOneTime("acct-1", "grafana.example", "n"), "grafana.example",
            "gw cookie aud mismatch"},
           {"access token", iss->Issue("acct-1")->Token, "grafana.example", "gw cookie aud mismatch"},
           {"aud as list", hs256({{"aud", {"grafana.example"}}, {"sub", "a"}, {"exp", 1'700'043'200}}),
            "grafana.example", "gw cookie aud mismatch"},
           {"no sub", hs256({{"aud", "grafana.example"}, {"exp", 1'700'043'200}}), "grafana.example",
            "gw cookie: missing sub"},
           {"empty sub", hs256({{"aud", "grafana.example"}, {"sub", ""}, {"exp", 1'700'043'200}}), "grafana.example",
            "gw cookie: missing sub"},
       }) {
    auto r = iss->VerifyGatewayCookie(k.token, k.audience);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().Text(), k.err) << k.what;
  }

  // Exactly at the whole-second "exp", which is 300 ms before the Expiry returned at issue: the
  // claim in the token decides, and the instant itself counts as expired.
  clock.set(base::Time::Unix(1'700'043'200));
  auto expired = iss->VerifyGatewayCookie(c->Token, "grafana.example");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().SameAs(ErrTokenExpired));
}

TEST_F(GatewayTest, OneTimeTokenIsConsumedOnce) {
  auto tok = iss->IssueGatewayOneTime("acct-1", "app.example", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(tok);
  auto fresh = iss->IssueGatewayOneTime("acct-1", "app.example", "n");  // never consumed
  ASSERT_TRUE(fresh);
  auto p = gatewayPayloadOf(*tok);
  EXPECT_EQ(p["aud"], "gw-callback");
  EXPECT_EQ(p["iat"], 1'700'000'000);
  EXPECT_EQ(p["exp"], 1'700'000'060);
  EXPECT_EQ(p["jti"].get<std::string>().size(), 32u);

  auto first = consumer->Consume(*iss, *tok);
  ASSERT_TRUE(first) << first.error().Text();
  // The two session fields are left at their defaults, so the equality also checks that they come
  // back empty and zero.
  EXPECT_EQ(*first, (GatewayOneTimeClaims{"acct-1", "app.example", "0123456789abcdef0123456789abcdef"}));
  // Now at 1700000059.3, just short of "exp", so the refusal has to come from the remembered id
  // and not from expiry.
  clock.advance(59s);
  auto replay = consumer->Consume(*iss, *tok);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Text(), "gw onetime: already consumed");

  // 61 s after issue: expired, consumed or not.
  clock.set(kStart.Add(61s));
  // The used token's id is still within its 90 s memory, yet the error is expiry, because Consume
  // verifies the claims before it looks up the id.
  for (const auto& t : {*tok, *fresh}) {
    auto r = consumer->Consume(*iss, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrTokenExpired)) << r.error().Text();
  }
}

TEST_F(GatewayTest, RefusalsRecordNothing) {
  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string err;
  };
  // Apart from the row that alters "jti", the cases all carry the id "jid", so one wrongly
  // recorded refusal would make the final consumption fail.
  for (const auto& c : std::vector<Case>{
           {"no nonce", [](auto& j) { j.erase("nonce"); }, "gw onetime: missing claim"},
           {"empty nonce", [](auto& j) { j["nonce"] = ""; }, "gw onetime: missing claim"},
           {"numeric nonce", [](auto& j) { j["nonce"] = 5; }, "gw onetime: missing claim"},
           {"no dst", [](auto& j) { j.erase("dst"); }, "gw onetime: missing claim"},
           {"empty sub", [](auto& j) { j["sub"] = ""; }, "gw onetime: missing claim"},
           {"jti as list", [](auto& j) { j["jti"] = {"jid"}; }, "gw onetime: missing claim"},
           {"cookie audience", [](auto& j) { j["aud"] = "app.example"; }, "gw onetime: wrong aud"},
           {"no aud", [](auto& j) { j.erase("aud"); }, "gw onetime: wrong aud"},
       }) {
    auto j = one_time;
    c.edit(j);
    auto r = consumer->Consume(*iss, hs256(j));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.err) << c.what;
  }
  // A cookie also lacks "jti", "dst" and "nonce", but the audience is checked first and so names
  // the error.
  auto cookie = iss->IssueGatewayCookie("acct", "app.example", 12h);
  EXPECT_EQ(consumer->Consume(*iss, cookie->Token).error().Text(), "gw onetime: wrong aud");
  // None of the refusals above recorded the id "jid".
  EXPECT_TRUE(consumer->Consume(*iss, hs256(one_time)));
}

TEST_F(GatewayTest, ConsumedIDsAreForgottenAfterTheMemoryWindow) {
  // The consumer's clock runs separately here so that the token itself stays
  // unexpired while the remembered id ages.
  Clock consumer_clock;
  OneTimeConsumer c(consumer_clock.fn());
  const std::string tok = hs256(one_time);
  ASSERT_TRUE(c.Consume(*iss, tok));

  consumer_clock.advance(90s);  // exactly at forget-after: still remembered
  EXPECT_EQ(c.Consume(*iss, tok).error().Text(), "gw onetime: already consumed");
  consumer_clock.advance(1ns);  // past it: swept by this consumption
  // Accepting the token again records its id anew for another 90 s, which is why the next call is
  // refused.
  EXPECT_TRUE(c.Consume(*iss, tok));
  EXPECT_EQ(c.Consume(*iss, tok).error().Text(), "gw onetime: already consumed");

  // A new consumer (a restarted process) remembers nothing.
  OneTimeConsumer restarted(consumer_clock.fn());
  // The ids belong to one consumer object, so this succeeds although c still remembers the token.
  EXPECT_TRUE(restarted.Consume(*iss, tok));
}

TEST_F(GatewayTest, ConcurrentConsumptionsOfOneTokenSucceedOnce) {
  const std::string tok = *iss->IssueGatewayOneTime("acct", "app.example", "n");
  std::atomic<int> ok{0}, replayed{0};
  std::vector<std::thread> threads;
  // The threads share one consumer and one token, so they compete for the same id under its lock.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = consumer->Consume(*iss, tok);
      if (r) {
        ++ok;
      } else if (r.error().Text() == "gw onetime: already consumed") {
        // A failure with some other error is counted in neither total, so it would show up as
        // fewer than 7 replays.
        ++replayed;
      }
    });
  }
  // Joining first makes both counts final before they are compared; 1 success and 7 replays
  // account for the 8 threads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(replayed.load(), 7);
}

}  // namespace
}  // namespace token
