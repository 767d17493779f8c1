/*
 * These tests pin down the exact signed bytes of a machine-key proof and the order and wording of
 * the refusals. A small signing helper with a fixed seed plays the agent's side, and Verify is
 * then called with matching or altered arguments. The current time is passed in as a constant, so
 * the results do not depend on the clock.
 */
#include "internal/machinekey/machinekey.h"

#include <gtest/gtest.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/encoding.h"

namespace machinekey {
namespace {

using namespace std::chrono_literals;
using crypto::Base64;

// Ed25519 signing is deterministic, so a fixed 32-byte seed gives the same key and signatures on
// every run.
const std::string kSeed(32, '\x2a');
// The half second is kept when the skew is computed but dropped from the payload, which holds
// whole seconds.
const base::Time kNow = base::Time::Unix(1'750'000'000, 500'000'000);

struct Agent {
  std::string pub_raw = *crypto::Ed25519PublicFromSeed(kSeed);
  std::string pub = crypto::Base64Encode(pub_raw, Base64::Std);
  // The payload uses pub, the base64 text, because that is what Verify is given as the machine
  // key.
  std::string prove(std::string_view purpose, std::string_view extra, base::Time at) const {
    return crypto::Base64Encode(*crypto::Ed25519Sign(kSeed, ProofPayload(pub, purpose, extra, at)), Base64::Std);
  }
};

TEST(MachineKey, PayloadIsLengthPrefixed) {
  // "KEY=" has 4 bytes and "purge:acc" has 9. The empty extra still adds "0:", and the 999 ms are
  // cut off, leaving the 10 digits of the seconds.
  EXPECT_EQ(ProofPayload("KEY=", "purge:acc", "", base::Time::Unix(1700000000, 999'000'000)),
            "4:KEY=9:purge:acc0:10:1700000000");
  EXPECT_NE(ProofPayload("k", "ab", "c", kNow), ProofPayload("k", "a", "bc", kNow));
  EXPECT_EQ(EnrollScope("AbC"), "authkey:AbC");
  EXPECT_EQ(PurgeScope("acc"), "purge:acc");
  EXPECT_EQ(RenewScope("acc"), "renew:acc");
}

TEST(MachineKey, SkewWindowIsInclusive) {
  Agent a;
  struct Case {
    // The sign is opposite to the one in the message, which reports now minus issued-at: an offset
    // of -1h - 1s reads "1h0m1s". The case one nanosecond past the limit shows that the skew is
    // not rounded to seconds.
    base::Duration issued_offset;  // issued-at relative to now
    std::string want;              // "" accepted
  };
  for (const auto& c : std::vector<Case>{
           {0s, ""},
           {-1h, ""},
           {1h, ""},
           {-1h - 1s, "machinekey: clock skew: issuedAt off by 1h0m1s"},
           {1h + 1s, "machinekey: clock skew: issuedAt off by -1h0m1s"},
           {-1h - 1ns, "machinekey: clock skew: issuedAt off by 1h0m0.000000001s"},
       }) {
    const base::Time at = kNow.Add(c.issued_offset);
    auto r = Verify(a.pub, a.prove("acc-1", "devpub", at), "acc-1", "devpub", at, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << base::FormatDuration(c.issued_offset) << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(base::Is(r.error(), ErrClockSkew));
  }
}

TEST(MachineKey, RefusesMalformedAndMisboundProofs) {
  Agent a;
  const std::string good = a.prove(PurgeScope("acc-1"), "", kNow);
  // This signature is valid for the right key, but over a payload holding the raw key bytes
  // instead of their base64 text, so Verify must refuse it.
  const std::string over_raw_key =
      crypto::Base64Encode(*crypto::Ed25519Sign(kSeed, ProofPayload(a.pub_raw, PurgeScope("acc-1"), "", kNow)), Base64::Std);
  struct Case {
    std::string name;
    std::string key, proof, purpose;
    base::Time at;
    std::string want;
    const base::Error* is;
  };
  // The stale case also has a bad key, and the expected clock-skew error shows that time is
  // checked first. The short signature keeps 84 of 88 base64 characters, which decode to 63 bytes
  // instead of 64. The last case is only one second off, well inside the skew window, and fails
  // because the signed time differs.
  for (const auto& c : std::vector<Case>{
           {"good", a.pub, good, PurgeScope("acc-1"), kNow, "", nullptr},
           {"31-byte key", crypto::Base64Encode(a.pub_raw.substr(1), Base64::Std), good, PurgeScope("acc-1"), kNow,
            "machinekey: bad proof: malformed machine key", &ErrBadProof},
           {"33-byte key", crypto::Base64Encode(a.pub_raw + "x", Base64::Std), good, PurgeScope("acc-1"), kNow,
            "machinekey: bad proof: malformed machine key", &ErrBadProof},
           {"key not base64", "not base64!", good, PurgeScope("acc-1"), kNow,
            "machinekey: bad proof: malformed machine key", &ErrBadProof},
           {"url-safe key", crypto::Base64Encode(a.pub_raw, Base64::RawURL), good, PurgeScope("acc-1"), kNow,
            "machinekey: bad proof: malformed machine key", &ErrBadProof},
           {"stale proof, bad key", "bad", good, PurgeScope("acc-1"), kNow.Add(-2h),
            "machinekey: clock skew: issuedAt off by 2h0m0s", &ErrClockSkew},
           {"short signature", a.pub, good.substr(0, 84), PurgeScope("acc-1"), kNow,
            "machinekey: bad proof: malformed signature", &ErrBadProof},
           {"signature over raw key bytes", a.pub, over_raw_key, PurgeScope("acc-1"), kNow, "machinekey: bad proof",
            &ErrBadProof},
           {"other scope", a.pub, good, RenewScope("acc-1"), kNow, "machinekey: bad proof", &ErrBadProof},
           {"other account", a.pub, good, PurgeScope("acc-2"), kNow, "machinekey: bad proof", &ErrBadProof},
           {"other second", a.pub, good, PurgeScope("acc-1"), kNow.Add(1s), "machinekey: bad proof", &ErrBadProof},
       }) {
    auto r = Verify(c.key, c.proof, c.purpose, "", c.at, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.is)) << c.name;
  }
  // A bad signature is the sentinel itself, unwrapped.
  auto r = Verify(a.pub, good, RenewScope("acc-1"), "", kNow, kNow);
  ASSERT_FALSE(r);
  // SameAs is used here because base::Is would also accept an error that merely wraps ErrBadProof.
  EXPECT_TRUE(r.error().SameAs(ErrBadProof));
}

}  // namespace
}  // namespace machinekey
