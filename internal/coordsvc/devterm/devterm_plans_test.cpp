/*
 * Checks the plan's text forms and the guest expiry without a store or a DevTerm. Plans are
 * written to their column texts and hash, compared with JSON spelled out by hand, and read back
 * through DecodeDevTermPlanRow. Malformed columns are then decoded to pin which error comes out
 * first, and the expiry is checked at fixed times and over a run of them.
 */
#include "internal/coordsvc/devterm/devterm_plans.h"

#include <gtest/gtest.h>

#include "internal/crypto/sha256.h"

namespace coordsvc {
namespace {

TEST(DevTermPlanText, ColumnsAndHash) {
  devTermPlan off{.Oacct = "acct_a"};
  EXPECT_EQ(devTermPlanViewersJSON(off.Viewers), "[]");
  EXPECT_EQ(devTermPlanRelaysJSON(off.RelayIDs), "[]");
  // The expected text is written out by hand, so a change in key order, spacing or the form of
  // empty lists fails here, before it could change the hashes of stored plans.
  EXPECT_EQ(off.hash(), crypto::SHA256Hex(R"({"enabled":false,"oacct":"acct_a","viewers":[],"relay_ids":[]})"));

  // The three viewers cover an owner with an empty share, a guest with every optional field set
  // and a guest with none.
  devTermPlan on{.Enabled = true,
                 .Oacct = "acct_a",
                 .Viewers = {{.Viewer = "acct_a", .Role = "owner"},
                             {.Viewer = "acct_b",
                              .Role = "grantee",
                              .Share = "sh_1",
                              .User = "bob",
                              .Exp = 1000000800,
                              .Since = 999999000,
                              .Dedicated = true},
                             {.Viewer = "acct_c", .Role = "grantee", .Share = "sh_2"}},
                 .RelayIDs = {"r1", "r2"}};
  // The entries of acct_a and acct_c show that user, exp, since and dedicated vanish when empty, 0
  // or false, while share is written even when empty.
  const std::string viewers =
      R"([{"vacct":"acct_a","role":"owner","share":""},)"
      R"({"vacct":"acct_b","role":"grantee","share":"sh_1","user":"bob","exp":1000000800,"since":999999000,"dedicated":true},)"
      R"({"vacct":"acct_c","role":"grantee","share":"sh_2"}])";
  EXPECT_EQ(devTermPlanViewersJSON(on.Viewers), viewers);
  EXPECT_EQ(devTermPlanRelaysJSON(on.RelayIDs), R"(["r1","r2"])");
  EXPECT_EQ(on.hash(), crypto::SHA256Hex(R"({"enabled":true,"oacct":"acct_a","viewers":)" + viewers +
                                         R"(,"relay_ids":["r1","r2"]})"));
  EXPECT_EQ(on.hash().size(), 64u);

  // The columns read back into the same plan.
  auto back = DecodeDevTermPlanRow(store::DevTermPeerPlan{
      .Enabled = true, .Viewers = viewers, .RelayIDs = devTermPlanRelaysJSON(on.RelayIDs)});
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_TRUE(back->Enabled);
  // Equality of whole viewers proves that the omitted keys come back as the defaults they were
  // left out for.
  EXPECT_EQ(back->Viewers, on.Viewers);
  EXPECT_EQ(back->RelayIDs, on.RelayIDs);
}

// Each case is a pair of column texts. An empty err means the row decodes and the counts are
// compared; otherwise err is the beginning of the expected error.
TEST(DevTermPlanText, Decoders) {
  struct Case {
    std::string viewers, relays;
    std::string err;  // "" decodes
    std::size_t nViewers = 0, nRelays = 0;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", "[]", "", 0, 0},
           // No viewers: the relays are not returned, whatever they hold.
           {"[]", R"(["r1"])", "", 0, 0},
           {R"([{"vacct":"a","role":"owner","share":""}])", R"(["r1","r2"])", "", 1, 2},
           {"null", "[]", "devterm plan viewers: not a JSON array"},
           {"{}", "[]", "devterm plan viewers: "},
           {"not json", "[]", "devterm plan viewers: "},
           {R"([{"vacct":1}])", "[]", "devterm plan viewers: "},
           {R"([{"vacct":"a"}])", "null", "devterm plan relay_ids: not a JSON array"},
           {R"([{"vacct":"a"}])", R"(["r1",null])", "devterm plan relay_ids: null member in a JSON array"},
           {R"([{"vacct":"a"}])", R"({"r1":1})", "devterm plan relay_ids: "},
           {R"([{"vacct":"a"}])", R"([1])", "devterm plan relay_ids: "},
           // The viewers are decoded first.
           {"null", "null", "devterm plan viewers: "},
       }) {
    SCOPED_TRACE(c.viewers + " / " + c.relays);
    auto got = DecodeDevTermPlanRow(store::DevTermPeerPlan{.Viewers = c.viewers, .RelayIDs = c.relays});
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Viewers.size(), c.nViewers);
      EXPECT_EQ(got->RelayIDs.size(), c.nRelays);
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the beginning is compared, because some cases name just the column prefix and leave
      // the JSON reader's own wording open.
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << got.error().Text();
    }
  }
  // The relay decoder alone reads a list without viewers too.
  auto relays = DecodeDevTermPlanRelays(R"(["r9"])");
  // Through the row decoder this list would be dropped for want of viewers, so the column decoder
  // is called directly.
  ASSERT_TRUE(relays.has_value());
  EXPECT_EQ(*relays, (std::vector<std::string>{"r9"}));
}

TEST(DevTermPlanText, GuestExpiry) {
  // 1000000000 rounds down to 999999900, and 900 more gives 1000000800, which is 800 s ahead.
  EXPECT_EQ(devTermGuestExp(1000000000, true, 0), 1000000800);
  // 1700000000 rounds down to 1699999650, so the expiry is 550 s ahead.
  EXPECT_EQ(devTermGuestExp(1700000000, true, 0), 1700000550);
  // A grant ending in 100 s caps the expiry, below the usual 450 s minimum.
  EXPECT_EQ(devTermGuestExp(1000000000, false, 1000000100), 1000000100);
  // A grant ending after the rolling expiry has no effect.
  EXPECT_EQ(devTermGuestExp(1000000000, false, 1000009999), 1000000800);
  // Always more than 450 s and at most 900 s ahead.
  for (std::int64_t now = 1000000000; now < 1000000000 + 900; now += 37) {
    // The run crosses the step boundaries at 1000000350 and 1000000800, so times just before and
    // after a jump are covered.
    const auto exp = devTermGuestExp(now, true, 0);
    EXPECT_GT(exp - now, 450) << now;
    EXPECT_LE(exp - now, 900) << now;
  }
}

}  // namespace
}  // namespace coordsvc
