/*
 * Checks the minting and verifying of device-terminal tickets with two fixed Ed25519 keys and a
 * fixed clock. The signer tests start from valid claims, change a field or two, and look at the
 * decoded payload or at the refusal. The key-set tests verify renew tickets, either minted by the
 * signer or signed by hand through TicketKey::raw, which skips the issuer's checks so that
 * malformed claims can carry a genuine signature. Expected errors are compared with the shared
 * error constants, so the tests fix which kind of refusal a caller sees.
 */
#include "internal/token/devterm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"
#include "internal/devtermproto/ids.h"

namespace token {
namespace {

using namespace std::chrono_literals;

// The 0.7 seconds are there to show that iat is cut to whole seconds: the expected value is
// 1700000000.
const base::Time kNow = base::Time::Unix(1'700'000'000, 700'000'000);

// A key pair built from one repeated seed byte, so keys, ids and signatures come out the same on
// each run. The private form is the seed followed by the public key, as NewDevtermSigner expects.
struct TicketKey {
  std::string seed, pub, priv, kid;
  explicit TicketKey(char fill) : seed(32, fill) {
    pub = *crypto::Ed25519PublicFromSeed(seed);
    priv = seed + pub;
    kid = devtermproto::KeyID(pub);
  }
  DevtermSigner signer() const { return *NewDevtermSigner(priv); }
  // A ticket with exactly this payload and header kid, signed by this key.
  std::string raw(const std::string& payload, std::optional<std::string> kid = std::nullopt) const {
    // An omitted kid means this key's own id, while an explicit empty string makes a ticket that
    // the key set treats as having no kid.
    return *Sign(*Key::Ed25519Private(seed), kid.value_or(this->kid), payload);
  }
};

const TicketKey kKey1('\x01'), kKey2('\x02');

// Decodes the text between the first and last dot as unpadded base64url. The signature is not
// checked, and a malformed token would throw or dereference a failed result, so this is only for
// tokens the tests made themselves.
nlohmann::json payloadOf(const std::string& tok) {
  const auto a = tok.find('.'), b = tok.rfind('.');
  return nlohmann::json::parse(*crypto::Base64Decode(tok.substr(a + 1, b - a - 1), crypto::Base64::RawURL));
}
nlohmann::json headerOf(const std::string& tok) {
  return nlohmann::json::parse(*crypto::Base64Decode(tok.substr(0, tok.find('.')), crypto::Base64::RawURL));
}

// The least that IssueDevtermOpen accepts: the display texts, share and user stay empty, and tests
// change single fields from here.
OpenClaims goodOpen() {
  OpenClaims c;
  c.JTI = "j-open";
  c.VAcct = "acct-v";
  c.Role = "owner";
  c.Dev = "dev-1";
  c.Relay = "relay-1";
  c.Slot = 1;
  c.DT = "device.ticket.text";
  return c;
}

// The two roles need different shapes: an owner views with the owner's account and has no share,
// while a grantee has another account, a share and a fixed user.
DeviceClaims goodDevice(bool grantee = false) {
  DeviceClaims c;
  c.JTI = "j-dev";
  c.Dev = "dev-1";
  c.OAcct = "acct-o";
  c.VAcct = grantee ? "acct-v" : "acct-o";
  c.Role = grantee ? "grantee" : "owner";
  c.Share = grantee ? "share-1" : "";
  c.Relay = "relay-1";
  c.Slot = 2;
  c.OJTI = "j-open";
  c.User = grantee ? "alice" : "";
  return c;
}

// Slot 3 is also the slot that RenewClaimReading expects by default; change both together.
RenewClaims goodRenew(bool grantee = false) {
  RenewClaims c;
  c.JTI = "j-renew";
  c.VAcct = "acct-v";
  c.Role = grantee ? "grantee" : "owner";
  c.Share = grantee ? "share-1" : "";
  c.Dev = "dev-1";
  c.Slot = 3;
  c.Relay = "relay-1";
  c.User = grantee ? "alice" : "";
  return c;
}

TEST(DevtermSigner, KeySizeAndKeyID) {
  auto seed_only = NewDevtermSigner(kKey1.seed);
  ASSERT_FALSE(seed_only);
  EXPECT_EQ(seed_only.error().Text(), "devterm: private key is 32 bytes, want 64");
  // The right length of 64 bytes, but the halves come from different keys, so only the comparison
  // with the derived public key can refuse it.
  auto mismatched = NewDevtermSigner(kKey1.seed + kKey2.pub);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().Text(), "devterm: private key's public half does not match its seed");

  auto s = NewDevtermSigner(kKey1.priv);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->KeyID(), kKey1.kid);
  EXPECT_EQ(s->KeyID().size(), 16u);
}

TEST(DevtermSigner, NewDevtermJTIIsThirtyTwoHexDigits) {
  auto a = NewDevtermJTI(), b = NewDevtermJTI();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Lower case matters here; a capital hex digit would fail.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(DevtermSigner, OpenTicketClaimsAndHeader) {
  const auto s = kKey1.signer();
  auto tok = s.IssueDevtermOpen(kNow, goodOpen());
  ASSERT_TRUE(tok) << tok.error().Text();
  // The whole header is compared, so an added or missing header field fails the test.
  EXPECT_EQ(headerOf(*tok), nlohmann::json::parse(fmt::format(R"({{"alg":"EdDSA","kid":"{}","typ":"JWT"}})", kKey1.kid)));
  // Empty display texts and share are still written; no user claim.
  const std::string want = fmt::format(
      R"({{"aud":"devterm-open","dev":"dev-1","dn":"","dt":"device.ticket.text","exp":{},"iat":{},)"
      R"("jti":"j-open","relay":"relay-1","remark":"","rn":"","role":"owner","share":"","slot":1,"v":1,)"
      R"("vacct":"acct-v","vip":""}})",
      1'700'000'060, 1'700'000'000);
  const auto a = tok->find('.'), b = tok->rfind('.');
  // Compares the decoded bytes and not parsed JSON, which also fixes the sorted key order and the
  // compact form.
  EXPECT_EQ(*crypto::Base64Decode(tok->substr(a + 1, b - a - 1), crypto::Base64::RawURL), want);

  auto with_user = goodOpen();
  with_user.User = "alice";
  // These three values are deliberately wrong: the issuer must ignore them and write version 1 and
  // its own times.
  with_user.V = 9;
  with_user.IAT = 5;
  with_user.EXP = 6;
  auto tok2 = s.IssueDevtermOpen(kNow, with_user);
  ASSERT_TRUE(tok2);
  auto p = payloadOf(*tok2);
  EXPECT_EQ(p["user"], "alice");
  EXPECT_EQ(p["v"], 1);
  EXPECT_EQ(p["iat"], 1'700'000'000);
  EXPECT_EQ(p["exp"], 1'700'000'060);
}

TEST(DevtermSigner, DeviceAndRenewClaims) {
  const auto s = kKey1.signer();
  auto dev = goodDevice();
  dev.User = "bob";
  dev.Pick = true;
  auto tok = s.IssueDevtermDevice(kNow, dev);
  ASSERT_TRUE(tok) << tok.error().Text();
  // Parsed before comparing, so the line breaks and the key order of the literal do not matter,
  // but an extra or missing claim does. An owner who picks a user has both "user" and "pick" in
  // the payload.
  EXPECT_EQ(payloadOf(*tok),
            nlohmann::json::parse(R"({"aud":"devterm-device","dev":"dev-1","exp":1700000060,"iat":1700000000,
              "jti":"j-dev","oacct":"acct-o","ojti":"j-open","pick":true,"relay":"relay-1","role":"owner",
              "share":"","slot":2,"user":"bob","v":1,"vacct":"acct-o"})"));

  auto rtok = s.IssueDevtermRenew(kNow, goodRenew());
  ASSERT_TRUE(rtok);
  // With no user and no pick, neither key appears at all. exp is 1700000000 + 43200.
  EXPECT_EQ(payloadOf(*rtok),
            nlohmann::json::parse(R"({"aud":"devterm-renew","dev":"dev-1","exp":1700043200,"iat":1700000000,
              "jti":"j-renew","relay":"relay-1","role":"owner","share":"","slot":3,"v":1,"vacct":"acct-v"})"));
}

TEST(DevtermSigner, RefusesMalformedBindings) {
  const auto s = kKey1.signer();
  using OpenEdit = std::function<void(OpenClaims&)>;
  using DevEdit = std::function<void(DeviceClaims&)>;
  using RenewEdit = std::function<void(RenewClaims&)>;
  // One edit per ticket kind, because the three claim structs are unrelated types. A generic
  // lambda taking auto& fits whichever of them its slot requires.
  struct Case {
    std::string what;
    OpenEdit open;
    DevEdit dev;
    RenewEdit renew;
  };
  // Faults that the three issuers must refuse alike. The device edit for an empty vacct clears
  // OAcct too: the accounts then still match as an owner's must, and only the non-empty check is
  // left to refuse the ticket.
  const std::vector<Case> common = {
      {"slot 0", [](auto& c) { c.Slot = 0; }, [](auto& c) { c.Slot = 0; }, [](auto& c) { c.Slot = 0; }},
      {"slot 6", [](auto& c) { c.Slot = 6; }, [](auto& c) { c.Slot = 6; }, [](auto& c) { c.Slot = 6; }},
      {"role admin", [](auto& c) { c.Role = "admin"; }, [](auto& c) { c.Role = "admin"; },
       [](auto& c) { c.Role = "admin"; }},
      {"role Owner", [](auto& c) { c.Role = "Owner"; }, [](auto& c) { c.Role = "Owner"; },
       [](auto& c) { c.Role = "Owner"; }},
      {"user root", [](auto& c) { c.User = "root"; }, [](auto& c) { c.User = "root"; },
       [](auto& c) { c.User = "root"; }},
      {"user all digits", [](auto& c) { c.User = "1000"; }, [](auto& c) { c.User = "1000"; },
       [](auto& c) { c.User = "1000"; }},
      {"empty jti", [](auto& c) { c.JTI.clear(); }, [](auto& c) { c.JTI.clear(); }, [](auto& c) { c.JTI.clear(); }},
      {"empty vacct", [](auto& c) { c.VAcct.clear(); }, [](auto& c) { c.VAcct.clear(); c.OAcct.clear(); },
       [](auto& c) { c.VAcct.clear(); }},
      {"empty dev", [](auto& c) { c.Dev.clear(); }, [](auto& c) { c.Dev.clear(); }, [](auto& c) { c.Dev.clear(); }},
      {"empty relay", [](auto& c) { c.Relay.clear(); }, [](auto& c) { c.Relay.clear(); },
       [](auto& c) { c.Relay.clear(); }},
  };
  // Starts from fresh valid claims for each case, so one fault cannot hide behind another.
  for (const auto& c : common) {
    auto o = goodOpen();
    c.open(o);
    auto d = goodDevice();
    c.dev(d);
    auto r = goodRenew();
    c.renew(r);
    auto ot = s.IssueDevtermOpen(kNow, o);
    auto dt = s.IssueDevtermDevice(kNow, d);
    auto rt = s.IssueDevtermRenew(kNow, r);
    // Must stop the test here, since the lines below read error(), which is only meaningful on a
    // failed result.
    ASSERT_FALSE(ot) << "open: " << c.what;
    ASSERT_FALSE(dt) << "device: " << c.what;
    ASSERT_FALSE(rt) << "renew: " << c.what;
    EXPECT_TRUE(ot.error().SameAs(ErrDevtermRefusingToMint)) << c.what;
    EXPECT_TRUE(dt.error().SameAs(ErrDevtermRefusingToMint)) << c.what;
    EXPECT_TRUE(rt.error().SameAs(ErrDevtermRefusingToMint)) << c.what;
  }

  // DT exists only in the open claims, so it is checked outside the shared table.
  auto no_dt = goodOpen();
  no_dt.DT.clear();
  EXPECT_TRUE(s.IssueDevtermOpen(kNow, no_dt).error().SameAs(ErrDevtermRefusingToMint));

  struct DevCase {
    std::string what;
    DeviceClaims c;
    bool ok;
  };
  // Takes the valid claims of the given role, applies one edit and returns the copy.
  auto dv = [](bool grantee, DevEdit e) {
    auto c = goodDevice(grantee);
    e(c);
    return c;
  };
  // Covers the rules that tie fields together, which the shared table cannot express for the three
  // kinds at once. "empty oacct" clears both accounts for the same reason as before. "owner picks
  // a user" is the accepted counterpart of "pick without user".
  for (const auto& c : std::vector<DevCase>{
           {"owner", goodDevice(), true},
           {"grantee", goodDevice(true), true},
           {"owner viewer differs", dv(false, [](auto& c) { c.VAcct = "someone"; }), false},
           {"owner with share", dv(false, [](auto& c) { c.Share = "share-1"; }), false},
           {"grantee is the owner", dv(true, [](auto& c) { c.VAcct = c.OAcct; }), false},
           {"grantee without user", dv(true, [](auto& c) { c.User.clear(); }), false},
           {"grantee without share", dv(true, [](auto& c) { c.Share.clear(); }), false},
           {"grantee picks", dv(true, [](auto& c) { c.Pick = true; }), false},
           {"pick without user", dv(false, [](auto& c) { c.Pick = true; }), false},
           {"owner picks a user", dv(false, [](auto& c) { c.Pick = true; c.User = "bob"; }), true},
           {"empty oacct", dv(false, [](auto& c) { c.OAcct.clear(); c.VAcct.clear(); }), false},
           {"empty ojti", dv(false, [](auto& c) { c.OJTI.clear(); }), false},
       }) {
    auto got = s.IssueDevtermDevice(kNow, c.c);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ErrDevtermRefusingToMint)) << c.what;
    }
  }

  struct RenewCase {
    std::string what;
    RenewClaims c;
    bool ok;
  };
  auto rv = [](bool grantee, RenewEdit e) {
    auto c = goodRenew(grantee);
    e(c);
    return c;
  };
  // There is no "viewer differs" case as for device tickets: renew claims hold no owner account to
  // compare with.
  for (const auto& c : std::vector<RenewCase>{
           {"owner", goodRenew(), true},
           {"grantee", goodRenew(true), true},
           {"owner with share", rv(false, [](auto& c) { c.Share = "share-1"; }), false},
           {"owner picks a user", rv(false, [](auto& c) { c.Pick = true; c.User = "bob"; }), true},
           {"pick without user", rv(false, [](auto& c) { c.Pick = true; }), false},
           {"grantee without user", rv(true, [](auto& c) { c.User.clear(); }), false},
           {"grantee picks", rv(true, [](auto& c) { c.Pick = true; }), false},
           {"grantee without share", rv(true, [](auto& c) { c.Share.clear(); }), false},
       }) {
    auto got = s.IssueDevtermRenew(kNow, c.c);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) {
      EXPECT_TRUE(got.error().SameAs(ErrDevtermRefusingToMint)) << c.what;
    }
  }
}

TEST(DevtermKeySet, RenewRoundTripAndLeeway) {
  const auto s = kKey1.signer();
  // Two keys, so verification has to choose the right one by kid.
  const auto set = NewDevtermKeySet({{kKey1.kid, kKey1.pub}, {kKey2.kid, kKey2.pub}});
  EXPECT_EQ(set.Len(), 2u);
  EXPECT_EQ(DevtermKeySet().Len(), 0u);

  auto owner_pick = goodRenew();
  owner_pick.Pick = true;
  owner_pick.User = "bob";
  // One ticket for each accepted shape: a plain owner, a grantee, and an owner with a picked user.
  for (const auto& in : std::vector<RenewClaims>{goodRenew(), goodRenew(true), owner_pick}) {
    auto tok = s.IssueDevtermRenew(kNow, in);
    ASSERT_TRUE(tok);
    auto got = set.VerifyDevtermRenew(*tok, kNow);
    ASSERT_TRUE(got) << got.error().Text();
    RenewClaims want = in;
    // The issuer sets these three itself, so they differ from the input; the other fields must
    // come back unchanged.
    want.V = 1;
    want.IAT = 1'700'000'000;
    want.EXP = 1'700'043'200;
    EXPECT_EQ(*got, want);
  }

  auto tok = *s.IssueDevtermRenew(kNow, goodRenew());
  const base::Time exp = base::Time::Unix(1'700'043'200);
  struct Case {
    std::string what;
    base::Time at;
    const base::Error* err;  // nullptr: accepted
  };
  // The leeway of 15 seconds works at both ends. After exp the ticket holds until one nanosecond
  // before exp + 15 s and has expired at exactly that point. Before iat, 15 seconds early is
  // accepted, and 20 seconds early is refused as invalid, not as expired.
  for (const auto& c : std::vector<Case>{
           {"just issued", kNow, nullptr},
           {"at exp", exp, nullptr},
           {"10 s after exp", exp.Add(10s), nullptr},
           {"just before exp + 15 s", exp.Add(15s - 1ns), nullptr},
           {"exp + 15 s", exp.Add(15s), &ErrTokenExpired},
           {"16 s after exp", exp.Add(16s), &ErrTokenExpired},
           {"15 s before iat", base::Time::Unix(1'700'000'000 - 15), nullptr},
           {"20 s before iat", base::Time::Unix(1'700'000'000 - 20), &ErrDevtermInvalidTicket},
       }) {
    auto got = set.VerifyDevtermRenew(tok, c.at);
    if (c.err == nullptr) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().SameAs(*c.err)) << c.what << ": " << got.error().Text();
    }
  }
}

TEST(DevtermKeySet, KeyRefusals) {
  const auto tok = *kKey2.signer().IssueDevtermRenew(kNow, goodRenew());
  const auto only1 = NewDevtermKeySet({{kKey1.kid, kKey1.pub}});
  const auto empty = NewDevtermKeySet({});
  // A key id the set holds, but bound to another key.
  const auto wrong_key = NewDevtermKeySet({{kKey2.kid, kKey1.pub}});
  // Complete and current claims, so the cases using them can fail only because of the kid or the
  // algorithm.
  const std::string renew_payload =
      R"({"aud":"devterm-renew","dev":"d","exp":1700043200,"iat":1700000000,"jti":"j","relay":"r",)"
      R"("role":"owner","share":"","slot":3,"v":1,"vacct":"a"})";
  // An HMAC ticket that names a kid the set does hold. It must be refused for its algorithm,
  // before the Ed25519 public key is ever used with it.
  const std::string hs_ticket =
      *Sign(Key::HMAC(Alg::HS256, std::string(32, 'k')), kKey1.kid, renew_payload);
  struct Case {
    std::string what;
    const DevtermKeySet* set;
    std::string ticket;
    const base::Error& err;
  };
  // The empty set separates two refusals: a ticket with a kid gives the unknown-key error, one
  // without a kid is simply invalid. That holds only while the kid is tested before the lookup.
  // The two-segment case drops the signature together with its dot.
  for (const auto& c : std::vector<Case>{
           {"retired key", &only1, tok, ErrDevtermUnknownSigningKey},
           {"empty set", &empty, tok, ErrDevtermUnknownSigningKey},
           {"signature under another key", &wrong_key, tok, ErrDevtermInvalidTicket},
           {"no kid", &only1, kKey1.raw(renew_payload, ""), ErrDevtermInvalidTicket},
           {"no kid, empty set", &empty, kKey1.raw(renew_payload, ""), ErrDevtermInvalidTicket},
           {"HS256 header", &only1, hs_ticket, ErrDevtermInvalidTicket},
           {"garbage", &only1, "not-a-ticket", ErrDevtermInvalidTicket},
           {"two segments", &only1, tok.substr(0, tok.rfind('.')), ErrDevtermInvalidTicket},
       }) {
    auto got = c.set->VerifyDevtermRenew(c.ticket, kNow);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().SameAs(c.err)) << c.what << ": " << got.error().Text();
  }
}

TEST(DevtermKeySet, RenewClaimReading) {
  const auto set = NewDevtermKeySet({{kKey1.kid, kKey1.pub}});
  const auto s = kKey1.signer();
  // A payload the signer made itself, so the unedited first case proves that decoding and signing
  // again changes nothing that matters.
  const nlohmann::json base_claims = payloadOf(*s.IssueDevtermRenew(kNow, goodRenew()));
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string what;
    Edit edit;
    bool ok;
    // The slot expected on success; the default is goodRenew's slot.
    std::int64_t slot = 3;
  };
  // Numbers are judged by value, not spelling: 3.0 and 1.0 pass, 2.5 and "3" do not. The
  // fractional iat lies before kNow, so the time check has no quarrel with it and the whole-number
  // rule must refuse it. 9007199254740994 is 2^53 + 2, the next double above the limit. Leaving
  // out "user" is allowed, an empty one is not, and a "share" that is null fails although its key
  // is present.
  for (const auto& c : std::vector<Case>{
           {"as issued", [](auto&) {}, true},
           {"slot 3.0", [](auto& j) { j["slot"] = 3.0; }, true},
           {"slot 5", [](auto& j) { j["slot"] = 5; }, true, 5},
           {"slot 2.5", [](auto& j) { j["slot"] = 2.5; }, false},
           {"slot 0", [](auto& j) { j["slot"] = 0; }, false},
           {"slot 6", [](auto& j) { j["slot"] = 6; }, false},
           {"slot as text", [](auto& j) { j["slot"] = "3"; }, false},
           {"v 1.0", [](auto& j) { j["v"] = 1.0; }, true},
           {"v 2", [](auto& j) { j["v"] = 2; }, false},
           {"v as text", [](auto& j) { j["v"] = "1"; }, false},
           {"iat fractional", [](auto& j) { j["iat"] = 1'699'999'999.5; }, false},
           {"exp beyond 2^53", [](auto& j) { j["exp"] = 9007199254740994.0; }, false},
           {"device ticket audience", [](auto& j) { j["aud"] = "devterm-device"; }, false},
           {"aud not a string", [](auto& j) { j["aud"] = nlohmann::json::array({"devterm-renew"}); }, false},
           {"no share key", [](auto& j) { j.erase("share"); }, false},
           {"share null", [](auto& j) { j["share"] = nullptr; }, false},
           {"no relay key", [](auto& j) { j.erase("relay"); }, false},
           {"no v key", [](auto& j) { j.erase("v"); }, false},
           {"empty jti", [](auto& j) { j["jti"] = ""; }, false},
           {"empty vacct", [](auto& j) { j["vacct"] = ""; }, false},
           {"role other", [](auto& j) { j["role"] = "viewer"; }, false},
           {"owner with share", [](auto& j) { j["share"] = "s"; }, false},
           {"user empty string", [](auto& j) { j["user"] = ""; }, false},
           {"user root", [](auto& j) { j["user"] = "root"; }, false},
           {"user number", [](auto& j) { j["user"] = 7; }, false},
           {"user valid", [](auto& j) { j["user"] = "bob"; }, true},
           {"pick false", [](auto& j) { j["pick"] = false; }, true},
           {"pick without user", [](auto& j) { j["pick"] = true; }, false},
           {"pick as text", [](auto& j) { j["user"] = "bob"; j["pick"] = "true"; }, false},
           {"pick with user", [](auto& j) { j["user"] = "bob"; j["pick"] = true; }, true},
           {"grantee", [](auto& j) { j["role"] = "grantee"; j["share"] = "s"; j["user"] = "bob"; }, true},
           {"grantee without user", [](auto& j) { j["role"] = "grantee"; j["share"] = "s"; }, false},
           {"grantee picks",
            [](auto& j) { j["role"] = "grantee"; j["share"] = "s"; j["user"] = "bob"; j["pick"] = true; }, false},
           {"unknown keys ignored", [](auto& j) { j["extra"] = {{"x", 1}}; }, true},
       }) {
    nlohmann::json j = base_claims;
    c.edit(j);
    // Signs the edited payload again, so the signature holds and a refusal must come from the
    // claims.
    auto got = set.VerifyDevtermRenew(kKey1.raw(j.dump()), kNow);
    EXPECT_EQ(got.has_value(), c.ok) << c.what << (got ? "" : ": " + got.error().Text());
    if (got) {
      EXPECT_EQ(got->Slot, c.slot) << c.what;
      EXPECT_EQ(got->V, 1) << c.what;
    } else {
      // Faults in the claims share one error, so a caller cannot tell from it which claim was
      // wrong.
      EXPECT_TRUE(got.error().SameAs(ErrDevtermInvalidTicket)) << c.what;
    }
  }
}

TEST(DevtermKeySet, RequiresExp) {
  const auto set = NewDevtermKeySet({{kKey1.kid, kKey1.pub}});
  auto j = payloadOf(*kKey1.signer().IssueDevtermRenew(kNow, goodRenew()));
  // Signed again after the removal, so the missing expiry is the only fault. Without this refusal
  // such a ticket would stay valid for as long as its key is in the set.
  j.erase("exp");
  auto got = set.VerifyDevtermRenew(kKey1.raw(j.dump()), kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrDevtermInvalidTicket));
}

}  // namespace
}  // namespace token
