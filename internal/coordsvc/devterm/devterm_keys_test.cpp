// Ticket signing keys: the sealed form and its opening, the first key at
// start-up, the signer, the verification set and the wire list; and the
// four rotation steps with their rights, audit targets and fleet wake.
#include "internal/coordsvc/devterm/devterm_keys.h"

#include <gtest/gtest.h>

#include "internal/coordsvc/devterm/devterm_keys_world_test.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/random.h"
#include "internal/devtermproto/ids.h"

namespace coordsvc {
namespace {

using testing::devTermKeysWorld;
using testing::LogCapture;

// The opening refusal (built on first use: the error is another library's
// global).
std::string undecryptable() { return ErrDevTermKeyUndecryptable.Text(); }

// A 64-byte private key and its kid.
std::pair<std::string, std::string> keyPair() {
  // The first 32 bytes are the seed and the last 32 the public key. The kid is computed from the
  // public half alone, so it can be recomputed from either part of the pair.
  auto seed = crypto::RandomBytes(32).value();
  auto pub = crypto::Ed25519PublicFromSeed(seed).value();
  return {seed + pub, devtermproto::KeyID(pub)};
}

TEST(DevTermKeySealing, SealedFormAndOpening) {
  const auto [priv, kid] = keyPair();
  // The secrets sit around the 16-byte minimum: b is exactly long enough, while shortSecret is one
  // byte short and must be refused for sealing.
  const std::string a(32, 'a'), b(16, 'b'), shortSecret(15, 'c');
  auto sealed = sealDevTermPrivateKey(a, kid, priv);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  EXPECT_EQ(sealed->size(), 61u);
  EXPECT_EQ((*sealed)[0], '\x01');
  auto again = sealDevTermPrivateKey(a, kid, priv).value();
  // Bytes 1 to 12 hold the nonce. It has to differ between two sealings of the same key under the
  // same secret, because AES-GCM loses its guarantees when a nonce repeats under one key.
  EXPECT_NE(sealed->substr(1, 12), again.substr(1, 12));

  // Any position in the pool; a short secret is skipped.
  for (const auto& pool : std::vector<std::vector<std::string>>{{a}, {b, a}, {shortSecret, b, a}}) {
    // The pool {shortSecret, b, a} covers both ways past a secret: one too short to derive a key
    // from and one whose tag check fails. Neither may end the search before a is tried.
    auto opened = openDevTermPrivateKey(pool, kid, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, priv);
  }
  // Another kid, another secret, another version or a cut value.
  std::string v2 = *sealed;
  v2[0] = '\x02';
  struct Case {
    std::vector<std::string> pool;
    std::string kid;
    std::string value;
  };
  // Each case changes one thing. A foreign kid fails because the kid is associated data. The
  // 28-byte cut leaves version, nonce and 15 bytes (1 + 12 + 15), one too few for the 16-byte tag.
  // A pool with only a short secret is not an empty pool, so it gives the undecryptable error too.
  for (const auto& c : std::vector<Case>{{{a}, std::string(16, '0'), *sealed},
                                         {{b}, kid, *sealed},
                                         {{a}, kid, v2},
                                         {{a}, kid, ""},
                                         {{a}, kid, sealed->substr(0, 28)},
                                         {{shortSecret}, kid, *sealed}}) {
    auto r = openDevTermPrivateKey(c.pool, c.kid, c.value);
    ASSERT_FALSE(r.has_value()) << c.value.size();
    EXPECT_EQ(r.error().Text(), undecryptable());
  }
  // An empty pool has its own error, so that missing configuration is not mistaken for a wrong
  // secret or a damaged value.
  EXPECT_EQ(openDevTermPrivateKey({}, kid, *sealed).error().Text(),
            "devterm: no COORD_SECRET configured (Deps.DevTermSecrets is empty)");
  // A value sealed for a kid that is not its key's does not open either.
  const auto [other, otherKid] = keyPair();
  // Sealing does not check that kid and key belong together, so this succeeds. The tag then
  // matches under otherKid as well, and only comparing the kid with the opened key's public half
  // can refuse it.
  auto mislabelled = sealDevTermPrivateKey(a, otherKid, priv).value();
  EXPECT_EQ(openDevTermPrivateKey({a}, otherKid, mislabelled).error().Text(), undecryptable());

  EXPECT_EQ(newDevTermKey(shortSecret, "active").error().Text(), "devterm: COORD_SECRET is 15 bytes, need at least 16");
  // A bare 32-byte seed is refused: the sealer wants seed and public key together, although only
  // the seed goes into the sealed value.
  EXPECT_EQ(sealDevTermPrivateKey(a, kid, priv.substr(0, 32)).error().Text(), "devterm: private key is 32 bytes");
  auto key = newDevTermKey(b, "verify");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(key->State, "verify");
  EXPECT_EQ(key->Kid, devtermproto::KeyID(key->PublicKey));
  EXPECT_EQ(key->PrivateEnc.size(), 61u);
  // Only the seed is sealed, so the public half at offset 32 has to be rebuilt on opening. It must
  // equal the public key stored beside it.
  EXPECT_EQ(openDevTermPrivateKey({b}, key->Kid, key->PrivateEnc).value().substr(32), key->PublicKey);
}

TEST(DevTermKeys, FirstKeyAtStartUp) {
  devTermKeysWorld w;
  // A standby creates nothing.
  w.writable = false;
  // On a standby the job reports success rather than an error, so start-up goes on with an empty
  // table.
  ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg).has_value());
  EXPECT_TRUE(w.keys().empty());
  w.writable = true;

  std::string kid;
  {
    LogCapture log;
    ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg).has_value());
    auto keys = w.keys();
    ASSERT_EQ(keys.size(), 1u);
    kid = keys[0].Kid;
    EXPECT_EQ(keys[0].State, "active");
    EXPECT_EQ(keys[0].ActivatedAt, w.now);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("devterm: generated the first ticket signing key kid=" + kid), std::string::npos);
    // Sealed under the first secret.
    auto active = w.st->GetActiveDevTermTicketKey(w.bg).value();
    // The pool here holds the first secret alone, so a key sealed under the second one would fail
    // to open.
    EXPECT_TRUE(openDevTermPrivateKey({testing::kDevTermSecrets[0]}, kid, active.PrivateEnc).has_value());
  }
  {
    LogCapture log;
    ASSERT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg).has_value());
    EXPECT_EQ(w.keys().size(), 1u);
    // The repeated run is silent: the log line belongs to the making of a key, not to the check of
    // an existing one.
    EXPECT_TRUE(log.lines().empty());
  }
  // The secrets reversed still open it; without the first one it is
  // unusable, which is reported and changes nothing.
  w.build({testing::kDevTermSecrets[1], testing::kDevTermSecrets[0]});
  // build replaces only the service layer. The table and its key stay, as they would over a
  // restart with changed configuration.
  EXPECT_TRUE(RunOnceEnsureTicketKey(*w.svc, w.bg).has_value());
  w.build({testing::kDevTermSecrets[1]});
  auto bad = RunOnceEnsureTicketKey(*w.svc, w.bg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "devterm: active signing key is unusable: devterm_no_signing_key: "
                                "签名密钥无法用当前 COORD_SECRET 池解封: " + undecryptable());
  // An unusable active key must not be replaced by a new one at start-up. The same kid and a count
  // of one show that the failed check wrote nothing, so restoring the secret makes the key usable
  // again.
  EXPECT_EQ(w.activeKid(), kid);
  EXPECT_EQ(w.keys().size(), 1u);

  devTermKeysWorld none(std::vector<std::string>{});
  EXPECT_EQ(RunOnceEnsureTicketKey(*none.svc, none.bg).error().Text(),
            "devterm: no COORD_SECRET configured (Deps.DevTermSecrets is empty)");
  // The missing secret is reported before anything is stored, so no key row is left behind.
  EXPECT_TRUE(none.keys().empty());
}

TEST(DevTermKeys, SignerVerificationSetAndWireList) {
  devTermKeysWorld w;
  // An empty table.
  auto signer = activeSigner(*w.svc, w.bg);
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().Text(), "devterm_no_signing_key: 设备终端签名密钥不可用");
  // For the two list readers an empty table is a valid answer with no keys; only the signer treats
  // it as a failure.
  EXPECT_EQ(verifyKeySet(*w.svc, w.bg).value().Len(), 0u);
  EXPECT_TRUE(wireKeys(*w.svc, w.bg).value().empty());

  // Two published keys and a retired one.
  auto active = newDevTermKey(testing::kDevTermSecrets[0], "active").value();
  auto verify = newDevTermKey(testing::kDevTermSecrets[0], "verify").value();
  auto retired = newDevTermKey(testing::kDevTermSecrets[0], "verify").value();
  for (const auto* k : {&active, &verify, &retired}) ASSERT_TRUE(w.st->InsertDevTermTicketKey(w.bg, *k, w.now));
  // The third key is inserted as "verify" and then retired through the store, so its row still
  // exists and the readers have to filter it out by state.
  ASSERT_TRUE(w.st->RetireDevTermTicketKey(w.bg, retired.Kid, w.now));

  auto wire = wireKeys(*w.svc, w.bg);
  ASSERT_TRUE(wire.has_value());
  ASSERT_EQ(wire->size(), 2u);
  EXPECT_LT((*wire)[0].Kid, (*wire)[1].Kid);
  for (const auto& k : *wire) {
    // Padded base64 turns 32 bytes into 11 groups of 4 characters, which gives 44.
    EXPECT_EQ(k.Pub.size(), 44u);
    const auto& want = k.Kid == active.Kid ? active : verify;
    EXPECT_EQ(k.Pub, devtermproto::EncodePublicKey(want.PublicKey));
    EXPECT_EQ(k.State, k.Kid == active.Kid ? "active" : "verify");
  }
  EXPECT_EQ(verifyKeySet(*w.svc, w.bg).value().Len(), 2u);

  signer = activeSigner(*w.svc, w.bg);
  ASSERT_TRUE(signer.has_value()) << signer.error().Text();
  EXPECT_EQ(signer->KeyID(), active.Kid);
  // A stored value that no longer opens.
  w.sql("UPDATE devterm_ticket_keys SET private_enc = x'02' WHERE kid = '" + active.Kid + "'");
  // The same service sees the overwritten row at once because the signer reads the key on each
  // call. The one-byte value is neither the right length nor the right version.
  signer = activeSigner(*w.svc, w.bg);
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(CodeOf(signer.error()), "devterm_no_signing_key");
  EXPECT_EQ(testing::msgOf(signer.error()), "签名密钥无法用当前 COORD_SECRET 池解封");
  // The message is the service's own, but the cause stays in the chain, so callers can still tell
  // this error from a missing key.
  EXPECT_TRUE(base::Is(signer.error(), ErrDevTermKeyUndecryptable));
  // A read failure keeps its cause; the list readers answer "internal".
  w.sql("ALTER TABLE devterm_ticket_keys RENAME COLUMN private_enc TO sealed");
  // With the column renamed the query itself fails. The code stays "devterm_no_signing_key", but
  // the general message now carries the store's error after it, unlike the empty table above,
  // which has no cause to add.
  signer = activeSigner(*w.svc, w.bg);
  ASSERT_FALSE(signer.has_value());
  EXPECT_TRUE(signer.error().Text().starts_with("devterm_no_signing_key: 设备终端签名密钥不可用: ")) << signer.error().Text();
  // Renaming public_key breaks the key listing that both list readers depend on.
  w.sql("ALTER TABLE devterm_ticket_keys RENAME COLUMN public_key TO pub");
  for (const auto& err : {wireKeys(*w.svc, w.bg).error(), verifyKeySet(*w.svc, w.bg).error()}) {
    EXPECT_EQ(CodeOf(err), "internal");
    EXPECT_TRUE(err.Text().starts_with("internal: devterm: list signing keys: ")) << err.Text();
  }
}

// The audit lines and the calls of the fleet wake.
struct rotation {
  devTermKeysWorld w;
  // Declared after w, so the capture starts once the world is built and ends before it is torn
  // down.
  LogCapture log;
  base::Result<void> step(const std::string& s, const rbac::Subject& who) {
    return RotateTicketKey(*w.svc, w.bg, who, s);
  }
  // The usual caller is owner o, whose capability set is empty: these steps pass on ownership
  // alone.
  base::Result<void> step(const std::string& s) { return step(s, devTermKeysWorld::subject("o", true)); }
  std::vector<std::string> stateOf() {
    std::vector<std::string> out;
    for (const auto& k : w.keys()) out.push_back(k.Kid + " " + k.State);
    return out;
  }
};

TEST(DevTermRotate, PlannedRotation) {
  rotation r;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*r.w.svc, r.w.bg));
  const std::string a = r.w.activeKid();

  ASSERT_TRUE(r.step("add_verify")) << "add_verify";
  auto keys = r.w.keys();
  ASSERT_EQ(keys.size(), 2u);
  // The other key is found by comparing kids, as kids are random and the listing order says
  // nothing about which key is newer.
  const std::string b = keys[0].Kid == a ? keys[1].Kid : keys[0].Kid;
  auto wire = wireKeys(*r.w.svc, r.w.bg).value();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_LT(wire[0].Kid, wire[1].Kid);
  EXPECT_EQ(r.w.hooks.calls, (std::vector<std::string>{"fleet"}));

  // Promote takes the newest verify key; the former key verifies on.
  r.w.now = r.w.now.Add(std::chrono::minutes(1));
  ASSERT_TRUE(r.step("promote"));
  EXPECT_EQ(r.w.activeKid(), b);
  // The retire guard is measured from this instant, the activation of b, so the later clock values
  // are all offsets from it.
  const base::Time promoted = r.w.now;

  r.w.now = promoted.Add(std::chrono::hours(12));
  auto early = r.step("retire");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "bad_request: 切换 active 之后至少等续票凭据有效期 + 宽限(12h0m15s)再退役旧钥");
  // The guard is 12h0m15s, or 43200 + 15 = 43215 seconds. At 43214 it still refuses, and at 43215
  // below it lets the step through.
  r.w.now = promoted.Add(std::chrono::seconds(43214));
  EXPECT_FALSE(r.step("retire").has_value());
  // A key added and never promoted is retired with the former one.
  ASSERT_TRUE(r.step("add_verify"));
  std::vector<std::string> verifying;
  for (const auto& k : r.w.keys()) {
    if (k.State == "verify") verifying.push_back(k.Kid);
  }
  ASSERT_EQ(verifying.size(), 2u);
  r.w.now = promoted.Add(std::chrono::seconds(43215));
  ASSERT_TRUE(r.step("retire"));
  // One retire step takes both verify keys out of the published list, leaving only the active one.
  EXPECT_EQ(wireKeys(*r.w.svc, r.w.bg).value().size(), 1u);
  EXPECT_EQ(r.w.activeKid(), b);
  auto none = r.step("retire");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "bad_request: 没有可退役的 verify 钥");

  const std::string actor = "admin: o@x devterm.key_rotate ";
  // A successful step is audited with the kids it touched, joined by commas for retire, and a
  // refused one with "-" in their place. The key made at start-up leaves no audit line.
  EXPECT_EQ(r.log.audits(),
            (std::vector<std::string>{
                actor + b + ":add_verify ok", actor + b + ":promote ok",
                actor + "-:retire err=bad_request: 切换 active 之后至少等续票凭据有效期 + 宽限(12h0m15s)再退役旧钥",
                actor + "-:retire err=bad_request: 切换 active 之后至少等续票凭据有效期 + 宽限(12h0m15s)再退役旧钥",
                r.log.audits()[4], actor + verifying[0] + "," + verifying[1] + ":retire ok",
                actor + "-:retire err=bad_request: 没有可退役的 verify 钥"}));
  // One wake per committed step, none after a refusal.
  EXPECT_EQ(r.w.hooks.calls, (std::vector<std::string>(4, "fleet")));
}

TEST(DevTermRotate, PromoteChoiceAndItsRefusal) {
  rotation r;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*r.w.svc, r.w.bg));
  const std::string a = r.w.activeKid();
  auto nothing = r.step("promote");
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text(), "bad_request: 没有 verify 态的钥可以切换为 active");
  // A promote without a candidate must leave the active key in place, or no ticket could be
  // signed.
  EXPECT_EQ(r.w.activeKid(), a);

  // Created at the same instant: the greater kid wins.
  ASSERT_TRUE(r.step("add_verify"));
  // The world's clock stands still between the two steps, so both keys get the same creation time
  // and only the kid can decide.
  ASSERT_TRUE(r.step("add_verify"));
  std::string greatest;
  for (const auto& k : r.w.keys()) {
    // Only verify keys compete. The active key may have a greater kid and must not be counted
    // here.
    if (k.State == "verify" && k.Kid > greatest) greatest = k.Kid;
  }
  ASSERT_TRUE(r.step("promote"));
  EXPECT_EQ(r.w.activeKid(), greatest);
  // A later key beats a greater kid.
  r.w.now = r.w.now.Add(std::chrono::seconds(1));
  ASSERT_TRUE(r.step("add_verify"));
  std::string newest;
  for (const auto& k : r.w.keys()) {
    // The clock moved just before this key was added, so its creation time alone identifies it,
    // whatever its kid.
    if (k.CreatedAt == r.w.now) newest = k.Kid;
  }
  ASSERT_TRUE(r.step("promote"));
  EXPECT_EQ(r.w.activeKid(), newest);
}

TEST(DevTermRotate, EmergencyReplacement) {
  rotation r;
  // No active key yet.
  ASSERT_TRUE(r.step("emergency"));
  const std::string c = r.w.activeKid();
  ASSERT_FALSE(c.empty());
  ASSERT_TRUE(r.step("add_verify"));
  // Thirteen hours is past the 12h0m15s guard counted from c. The retire refused further down
  // therefore shows that replacing c restarted the count.
  r.w.now = r.w.now.Add(std::chrono::hours(13));
  ASSERT_TRUE(r.step("emergency"));
  const std::string d = r.w.activeKid();
  // Verify keys stay published; the guard counts from the replacement.
  EXPECT_EQ(wireKeys(*r.w.svc, r.w.bg).value().size(), 2u);
  EXPECT_FALSE(r.step("retire").has_value());
  auto lines = r.log.audits();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "admin: o@x devterm.key_revoke -:" + c + " ok");
  // The target is the replaced kid and then the new one. In the first line "-" stands for the
  // absent former key.
  EXPECT_EQ(lines[2], "admin: o@x devterm.key_revoke " + c + ":" + d + " ok");
  EXPECT_TRUE(lines[3].starts_with("admin: o@x devterm.key_rotate -:retire err=bad_request: ")) << lines[3];
  auto signer = activeSigner(*r.w.svc, r.w.bg);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->KeyID(), d);
}

TEST(DevTermRotate, RightsStandbyUnknownStepsAndFailures) {
  rotation r;
  ASSERT_TRUE(RunOnceEnsureTicketKey(*r.w.svc, r.w.bg));
  auto member = devTermKeysWorld::subject("m");
  auto refused = r.step("promote", member);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "forbidden: 需要 server.settings@global");
  // The capability is enough without ownership. The key added here is also the candidate for the
  // promote at the end of the test.
  member.Caps = rbac::NewCapSet({"server.settings@global"});
  EXPECT_TRUE(r.step("add_verify", member));

  // Step names are matched with their case, so "Emergency" does not run the emergency step, and
  // its audit line below carries the ordinary rotate action.
  auto unknown = r.step("Emergency");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "bad_request: 未知的轮换步骤 Emergency");

  // No secret: nothing could be made.
  r.w.build({});
  EXPECT_EQ(r.step("emergency").error().Text(),
            "internal: no COORD_SECRET configured: Deps.DevTermSecrets is empty");
  EXPECT_EQ(r.step("add_verify").error().Text(),
            "internal: no COORD_SECRET configured: Deps.DevTermSecrets is empty");
  r.w.build(testing::kDevTermSecrets);

  auto lines = r.log.audits();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "admin: m@x devterm.key_rotate -:promote err=forbidden: 需要 server.settings@global");
  EXPECT_TRUE(lines[1].starts_with("admin: m@x devterm.key_rotate ") && lines[1].ends_with(":add_verify ok"))
      << lines[1];
  EXPECT_EQ(lines[2], "admin: o@x devterm.key_rotate -:Emergency err=bad_request: 未知的轮换步骤 Emergency");
  // A failed emergency step has no kid for either side of its target, hence "-:-", while the other
  // steps keep their name after the colon.
  EXPECT_TRUE(lines[3].starts_with("admin: o@x devterm.key_revoke -:- err=internal: ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("admin: o@x devterm.key_rotate -:add_verify err=internal: ")) << lines[4];

  // A standby refuses every step without an audit line.
  r.w.writable = false;
  for (const char* s : {"add_verify", "promote", "retire", "emergency", "bogus"}) {
    // Even "bogus" gets the standby answer, so the writable check comes before the step name is
    // looked at.
    EXPECT_EQ(r.step(s).error().Text(), "standby_read_only: standby is read-only") << s;
  }
  EXPECT_EQ(r.log.audits().size(), 5u);
  r.w.writable = true;

  // A failed wake after a committed step.
  r.w.hooks.failures.insert("fleet");
  auto woken = r.step("promote");
  ASSERT_FALSE(woken.has_value());
  // An error of this kind means the step was committed and only the wake failed. A caller must not
  // repeat the step as if nothing had happened.
  EXPECT_TRUE(IsSideEffect(woken.error())) << woken.error().Text();
  EXPECT_TRUE(woken.error().Text().starts_with("devterm.key_rotate: side effects after commit: ")) << woken.error().Text();
  EXPECT_EQ(r.w.keys().size(), 2u);
  // The last 11 characters are ":promote ok" (8 + 3). The audit line records the committed step as
  // a success although the call returned an error.
  EXPECT_EQ(r.log.audits().back().substr(r.log.audits().back().size() - 11), ":promote ok");
}

}  // namespace
}  // namespace coordsvc
