/*
 * Issues terminal-gateway tokens and coordinator peer notes through real Issuer objects and
 * verifies them at chosen moments. All issuers of a test read one shared clock, which the test
 * moves by hand to reach an exact expiry. Issued payloads are decoded and compared with the
 * expected claims, while claim sets that an Issuer would not write are signed directly with a
 * known secret, so that they pass the signature check and fail at the claim under test. Refusals
 * are checked by exact text or by error value, because callers depend on both.
 */
#include "internal/token/termgw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/crypto/encoding.h"

namespace token {
namespace {

using namespace std::chrono_literals;

// Four different 32-byte secrets, so a token signed under one fails wherever that one is not
// listed.
const std::string kHostSecret(32, 'h'), kPrevSecret(32, 'p'), kTermgwServer(32, 's'), kOther(32, 'o');
// The 0.4 second fraction shows where time is cut to whole seconds: iat must read 1'700'000'000,
// while a session's Expiry keeps the fraction.
const base::Time kTermgwStart = base::Time::Unix(1'700'000'000, 400'000'000);

struct termgwClock {
  // Held through a shared pointer, so copies of this struct and the functions made by fn all see
  // the same time.
  std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(kTermgwStart.UnixNano());
  base::Time now() const { return base::Time::Unix(0, nanos->load()); }
  void set(base::Time t) { nanos->store(t.UnixNano()); }
  Issuer::Clock fn() const {
    // Capturing the pointer instead of this keeps the function valid after the struct is gone, and
    // lets a later set move the time of issuers already built.
    auto n = nanos;
    return [n] { return base::Time::Unix(0, n->load()); };
  }
};

// The 0s does not shorten these tokens: their lifetimes are constants in termgw.h.
std::unique_ptr<Issuer> hostIssuer(const termgwClock& clock, std::vector<std::string> secrets = {kHostSecret}) {
  return Issuer::NewIssuerWithSecrets(std::move(secrets), 0s, clock.fn());
}

// Reads the middle segment without checking the signature. With dots at a and b, it starts at a +
// 1 and is b - a - 1 characters long.
nlohmann::json termgwPayloadOf(const std::string& tok) {
  const auto a = tok.find('.'), b = tok.rfind('.');
  return nlohmann::json::parse(*crypto::Base64Decode(tok.substr(a + 1, b - a - 1), crypto::Base64::RawURL));
}

// Bypasses the checks of the Issue methods, so any claim can be missing, empty or of the wrong
// type under a good signature.
std::string hs256(const std::string& secret, const nlohmann::json& claims) {
  return *Sign(Key::HMAC(Alg::HS256, secret), "", claims.dump());
}

TEST(Termgw, OpenTicketBindsOneHost) {
  termgwClock clock;
  auto iss = hostIssuer(clock);
  auto tok = iss->IssueTermgwOpen("acct-1", "host-a", {"-s", "main"});
  ASSERT_TRUE(tok) << tok.error().Text();
  auto p = termgwPayloadOf(*tok);
  EXPECT_EQ(p["aud"], "termgw-open");
  EXPECT_EQ(p["thost"], "host-a");
  EXPECT_EQ(p["sub"], "acct-1");
  EXPECT_EQ(p["iat"], 1'700'000'000);
  // 60 seconds after iat, counted from the whole second rather than from the clock's 0.4.
  EXPECT_EQ(p["exp"], 1'700'000'060);
  EXPECT_EQ(p["args"], nlohmann::json::array({"-s", "main"}));

  auto got = iss->VerifyTermgwOpen(*tok, "host-a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Account, "acct-1");
  EXPECT_EQ(got->Args, (std::vector<std::string>{"-s", "main"}));
  EXPECT_EQ(got->JTI, p["jti"].get<std::string>());
  // 16 random bytes in lower-case hex.
  EXPECT_EQ(got->JTI.size(), 32u);
  EXPECT_EQ(got->JTI.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Same secret, same moment and right audience, so the host name alone makes the difference.
  auto other = iss->VerifyTermgwOpen(*tok, "host-b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "termgw: host mismatch");

  // Expired from exp on.
  clock.set(base::Time::Unix(1'700'000'060).Add(-1ns));
  EXPECT_TRUE(iss->VerifyTermgwOpen(*tok, "host-a"));
  // The ticket ends at its exp claim, 1'700'000'060, and not 60 full seconds after it was issued
  // at 0.4 past the second. One nanosecond earlier it still verified.
  clock.set(base::Time::Unix(1'700'000'060));
  auto expired = iss->VerifyTermgwOpen(*tok, "host-a");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().SameAs(ErrTokenExpired));
}

TEST(Termgw, SessionAndInternalTokens) {
  termgwClock clock;
  auto iss = hostIssuer(clock);
  auto sess = iss->IssueTermgwSession("acct-1", "host-a", {});
  ASSERT_TRUE(sess);
  // Eight hours from the clock reading with its fraction, whereas the exp claim below is
  // 1700000000 + 28800 = 1700028800.
  EXPECT_EQ(sess->Expiry, kTermgwStart.Add(8h));
  auto p = termgwPayloadOf(sess->Token);
  // Comparing the whole object also proves that a session token has no jti and that an empty
  // argument list is left out.
  EXPECT_EQ(p, nlohmann::json::parse(
                   R"({"aud":"termgw-session","exp":1700028800,"iat":1700000000,"sub":"acct-1","thost":"host-a"})"));
  auto got = iss->VerifyTermgwSession(sess->Token, "host-a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (TermgwClaims{"acct-1", {}, ""}));

  auto bearer = iss->IssueTermgwInternal("host-a");
  ASSERT_TRUE(bearer);
  // No sub here: the bearer speaks for a host, not for an account.
  EXPECT_EQ(termgwPayloadOf(*bearer),
            nlohmann::json::parse(R"({"aud":"termgw-internal","exp":1700000060,"iat":1700000000,"thost":"host-a"})"));
  EXPECT_TRUE(iss->VerifyTermgwInternal(*bearer, "host-a"));
  EXPECT_EQ(iss->VerifyTermgwInternal(*bearer, "host-b").error().Text(), "termgw: host mismatch");

  // Each kind is refused where another is expected.
  EXPECT_EQ(iss->VerifyTermgwOpen(*bearer, "host-a").error().Text(), "termgw: aud mismatch");
  // Host and secret are right in these pairings, so the audience alone keeps the kinds apart.
  EXPECT_EQ(iss->VerifyTermgwInternal(sess->Token, "host-a").error().Text(), "termgw: aud mismatch");
  EXPECT_EQ(iss->VerifyTermgwSession(*iss->IssueTermgwOpen("a", "host-a", {}), "host-a").error().Text(),
            "termgw: aud mismatch");
}

TEST(Termgw, EmptyHostIDs) {
  termgwClock clock;
  auto iss = hostIssuer(clock);
  EXPECT_TRUE(iss->IssueTermgwOpen("a", "", {}).error().SameAs(ErrTermgwEmptyHostID));
  EXPECT_TRUE(iss->IssueTermgwSession("a", "", {}).error().SameAs(ErrTermgwEmptyHostID));
  EXPECT_TRUE(iss->IssueTermgwInternal("").error().SameAs(ErrTermgwEmptyHostID));

  // A well-formed token naming the empty host is still refused.
  const auto forged = [&](std::string_view aud) {
    // Everything but the host name is in order and exp is far ahead. A plain comparison of the
    // empty thost with the empty host_id would succeed, so it takes the separate check for an
    // empty host to refuse it.
    return hs256(kHostSecret, {{"aud", aud}, {"thost", ""}, {"sub", "a"}, {"jti", "j"}, {"exp", 1'800'000'000}});
  };
  EXPECT_EQ(iss->VerifyTermgwOpen(forged("termgw-open"), "").error().Text(), "termgw: host mismatch");
  EXPECT_EQ(iss->VerifyTermgwSession(forged("termgw-session"), "").error().Text(), "termgw: host mismatch");
  EXPECT_EQ(iss->VerifyTermgwInternal(forged("termgw-internal"), "").error().Text(), "termgw: host mismatch");
  // Reports the host and not a malformed token, which shows that the empty host is refused before
  // the token is looked at.
  EXPECT_EQ(iss->VerifyTermgwInternal("garbage", "").error().Text(), "termgw: host mismatch");
}

TEST(Termgw, PreviousHostSecretStillVerifies) {
  termgwClock clock;
  auto old_iss = hostIssuer(clock, {kPrevSecret});
  // Lists the old secret after the new one, as during a change of secrets: tickets signed before
  // the change must stay usable until they expire.
  auto rotated = hostIssuer(clock, {kHostSecret, kPrevSecret});
  auto other = hostIssuer(clock, {kOther});
  auto tok = old_iss->IssueTermgwOpen("acct-1", "host-a", {});
  ASSERT_TRUE(tok);
  EXPECT_TRUE(rotated->VerifyTermgwOpen(*tok, "host-a"));
  EXPECT_FALSE(other->VerifyTermgwOpen(*tok, "host-a"));
}

TEST(Termgw, ClaimShapes) {
  termgwClock clock;
  auto iss = hostIssuer(clock);
  // Valid for an open ticket and, once aud is replaced, for a session token too, so each row's
  // edit is the single reason for its outcome.
  const nlohmann::json base_open = {{"aud", "termgw-open"}, {"thost", "h"},       {"sub", "acct"},
                                    {"jti", "jid"},         {"iat", 1'700'000'000}, {"exp", 1'700'000'060}};
  struct Case {
    std::string what;
    std::string aud;
    std::function<void(nlohmann::json&)> edit;
    std::string err;  // empty: accepted
    TermgwClaims want = {};
  };
  // The jti rows show the difference between the kinds: without an id an open ticket is refused
  // with the host mismatch text, while a session token passes with an empty JTI. Null args are
  // malformed rather than absent, and an empty string is a legal argument that keeps its place.
  for (const auto& c : std::vector<Case>{
           {"open as issued", "termgw-open", [](auto&) {}, "", {"acct", {}, "jid"}},
           {"open without jti", "termgw-open", [](auto& j) { j.erase("jti"); }, "termgw: host mismatch"},
           {"open with numeric jti", "termgw-open", [](auto& j) { j["jti"] = 5; }, "termgw: host mismatch"},
           {"session without jti", "termgw-session", [](auto& j) { j.erase("jti"); }, "", {"acct", {}, ""}},
           {"args as string", "termgw-open", [](auto& j) { j["args"] = "-s"; }, "termgw: malformed args claim"},
           {"args null", "termgw-open", [](auto& j) { j["args"] = nullptr; }, "termgw: malformed args claim"},
           {"args holding a number", "termgw-session", [](auto& j) { j["args"] = {"a", 1}; },
            "termgw: malformed args element"},
           {"args empty list", "termgw-open", [](auto& j) { j["args"] = nlohmann::json::array(); }, "",
            {"acct", {}, "jid"}},
           {"args kept in order", "termgw-session", [](auto& j) { j["args"] = {"b", "a", ""}; }, "",
            {"acct", {"b", "a", ""}, "jid"}},
           {"no sub", "termgw-open", [](auto& j) { j.erase("sub"); }, "termgw: missing sub"},
           {"empty sub", "termgw-session", [](auto& j) { j["sub"] = ""; }, "termgw: missing sub"},
           {"thost not a string", "termgw-open", [](auto& j) { j["thost"] = 1; }, "termgw: host mismatch"},
           {"no aud", "termgw-open", [](auto& j) { j.erase("aud"); }, "termgw: aud mismatch"},
       }) {
    nlohmann::json j = base_open;
    j["aud"] = c.aud;
    // Runs after aud is set; the other way round, the row that erases aud would get it back.
    c.edit(j);
    const std::string tok = hs256(kHostSecret, j);
    // The verifier follows the row's aud, not the edited token, so a row that removes aud still
    // goes to the open check.
    auto got = c.aud == "termgw-open" ? iss->VerifyTermgwOpen(tok, "h") : iss->VerifyTermgwSession(tok, "h");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), c.err) << c.what;
    }
  }
  // An empty argument list is not written at all.
  EXPECT_FALSE(termgwPayloadOf(*iss->IssueTermgwOpen("a", "h", {})).contains("args"));
  EXPECT_FALSE(termgwPayloadOf(iss->IssueTermgwSession("a", "h", {})->Token).contains("args"));
}

TEST(CoordPeerNote, RoundTripAndRefusals) {
  termgwClock clock;
  auto server = Issuer::NewIssuerWithSecrets({kTermgwServer}, 24h, clock.fn());
  // Knows the sender's secret as its second one, so the note must verify although it was not
  // signed with the first.
  auto receiver = Issuer::NewIssuerWithSecrets({kOther, kTermgwServer}, 24h, clock.fn());
  EXPECT_TRUE(server->IssueCoordPeerNote("").error().SameAs(ErrCoordpeerEmptyBoxID));
  auto note = server->IssueCoordPeerNote("box-2");
  ASSERT_TRUE(note);
  EXPECT_EQ(termgwPayloadOf(*note),
            nlohmann::json::parse(R"({"aud":"coord-peer-note","box":"box-2","exp":1700000060,"iat":1700000000})"));
  auto box = receiver->VerifyCoordPeerNote(*note);
  ASSERT_TRUE(box) << box.error().Text();
  EXPECT_EQ(*box, "box-2");

  const nlohmann::json good = {{"aud", "coord-peer-note"}, {"box", "b"}, {"exp", 1'700'000'060}};
  struct Case {
    std::string what;
    std::string token;
  };
  // Each row edits its own copy of good, so changes do not carry over to the next.
  auto with = [&](std::function<void(nlohmann::json&)> e) {
    auto j = good;
    e(j);
    return hs256(kTermgwServer, j);
  };
  // The audience must match as a whole: "coord-peer-notes" is refused although it begins with the
  // right name. The access token comes from the very server whose notes are accepted, so a known
  // secret alone is not enough.
  for (const auto& c : std::vector<Case>{
           {"aud off by one", with([](auto& j) { j["aud"] = "coord-peer-notes"; })},
           {"aud as list", with([](auto& j) { j["aud"] = {"coord-peer-note"}; })},
           {"access token", server->Issue("acct")->Token},
           {"empty box", with([](auto& j) { j["box"] = ""; })},
           {"box not a string", with([](auto& j) { j["box"] = 7; })},
           {"no box", with([](auto& j) { j.erase("box"); })},
           {"unknown secret", *Issuer::NewIssuerWithSecrets({kHostSecret}, 0s, clock.fn())->IssueCoordPeerNote("b")},
           {"garbage", "a.b.c"},
       }) {
    auto got = receiver->VerifyCoordPeerNote(c.token);
    ASSERT_FALSE(got) << c.what;
    // Bad signature, wrong audience and bad box all give this one value, with no hint of which it
    // was.
    EXPECT_TRUE(got.error().SameAs(ErrCoordpeerInvalidToken)) << c.what << ": " << got.error().Text();
  }

  // The clock now stands at 1'700'000'060.4, just past the note's exp of 1'700'000'060.
  clock.set(kTermgwStart.Add(60s));
  auto expired = receiver->VerifyCoordPeerNote(*note);
  ASSERT_FALSE(expired);
  // Expiry is the one failure kept apart from ErrCoordpeerInvalidToken.
  EXPECT_TRUE(expired.error().SameAs(ErrTokenExpired));
}

}  // namespace
}  // namespace token
