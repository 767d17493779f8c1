/*
 * Exercises the service-error API from four sides: how an error's text is built, when two errors
 * match, what the chain queries find, and how follow-up failures are joined after a commit. Most
 * tests run a table of named cases, so a failure prints the case name beside the values. The last
 * test walks the whole fixed catalogue by position, so adding, removing or reordering a fixed
 * error shows up here. Each test builds its own errors and shares only the read-only fixed values
 * and store sentinels.
 */
#include "internal/coordsvc/core/errors.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/store/frame.h"

namespace coordsvc {
namespace {

// An empty message must leave no stray separator behind: code "internal" with no message and the
// cause "disk on fire" reads "internal: disk on fire", with a single colon.
TEST(ServiceError, TextByPresenceOfMessageAndCause) {
  base::Error cause("disk on fire");
  struct Case {
    std::string name;
    base::Error err;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"code alone", NewError("bad_request", ""), "bad_request"},
           {"code and message", NewError("not_found", "no such thing"), "not_found: no such thing"},
           {"message and cause", Wrap("internal", "store create failed", cause),
            "internal: store create failed: disk on fire"},
           {"cause without message", Wrap("internal", "", cause), "internal: disk on fire"},
           {"internalErr", internalErr("grantee lookup failed", cause), "internal: grantee lookup failed: disk on fire"},
           {"fixed value 1", ErrAuthKeyNotFound, "not_found: no such auth key"},
           {"fixed value 28 ends with the conflict sentinel", ErrRelayHostStale(),
            "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: " + store::ErrVersionConflict.Text()},
           {"fixed value 43 carries the remark limit", ErrDevTermSlotNoteTooLong, "bad_request: 备注最多 32 个字"},
           {"fixed value 53", ErrStandbyReadOnly, "standby_read_only: standby is read-only"},
       }) {
    EXPECT_EQ(c.err.Text(), c.text) << c.name;
    // Stops the test before the dereference below; the detail on its own must give the same text
    // as the error that carries it.
    ASSERT_NE(AsError(c.err), nullptr) << c.name;
    EXPECT_EQ(AsError(c.err)->Text(), c.text) << c.name;
  }
}

TEST(ServiceError, WrapOfAbsentCauseIsNoError) {
  // The optional type is spelled out to pick the overload that can return nothing; a bare
  // base::Error argument selects the one that always returns an error.
  EXPECT_FALSE(Wrap("internal", "store create failed", std::optional<base::Error>{}).has_value());
  auto w = Wrap("internal", "x", std::optional<base::Error>(base::Error("boom")));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Text(), "internal: x: boom");
}

// Covers both kinds of target. A service-error target matches by code at any depth, through plain
// wrapping or a join, while a plain target matches only when that very error is on the chain.
TEST(ServiceError, MatchingComparesCodesOnly) {
  base::Error plain("store: something");
  base::Error fresh = NewError("bad_state", "a message of its own");
  auto joined = base::Join({base::Error("first"), NewError("forbidden", "no")});
  struct Case {
    std::string name;
    base::Error err;
    base::Error target;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"same code, other message (28)", fresh, ErrRelayHostStale(), true},
           {"same code, other message (74)", fresh, ErrApplyStale(), true},
           {"fixed values of one code match each other", ErrRelayHostStale(), ErrApplyStale(), true},
           {"other code", fresh, ErrStandbyReadOnly, false},
           {"a service error wrapped by a plain one", base::Wrap(fresh, "context"), ErrDeviceNotDeleted, true},
           {"a joined member", joined, ErrNeedServerSettings, true},
           {"plain error against a service error", plain, ErrStandbyReadOnly, false},
           {"service error against a plain target", fresh, plain, false},
           {"identity of a plain target", base::Wrap(plain, "ctx"), plain, true},
           {"the cause is reachable", Wrap("internal", "x", plain), plain, true},
       }) {
    EXPECT_EQ(coordsvc::Is(c.err, c.target), c.match) << c.name;
  }
}

TEST(ServiceError, CodeOfAndChainPredicates) {
  // The vector type is named because a braced list of base::Error would fit both sideEffects
  // overloads. The plain failure comes first on purpose: CodeOf has to go past it to reach
  // "forbidden" in the second member.
  auto side = sideEffects("revoke", std::vector<base::Error>{base::Error("sweep failed"), NewError("forbidden", "no")});
  ASSERT_TRUE(side.has_value());
  struct Case {
    std::string name;
    base::Error err;
    std::string code;
    bool notFound, conflict, sideEffect;
  };
  for (const auto& c : std::vector<Case>{
           {"plain store error", base::Error("sqlite: locked"), "", false, false, false},
           {"store not-found", base::Wrap(store::ErrNotFound, "get device"), "", true, false, false},
           {"fixed value with conflict cause", ErrTermgwAdoptStale(), "bad_state", false, true, false},
           {"internal with not-found cause", internalErr("lookup failed", store::ErrNotFound), "internal", true,
            false, false},
           {"side effects holding a service error", *side, "forbidden", false, false, true},
       }) {
    EXPECT_EQ(CodeOf(c.err), c.code) << c.name;
    EXPECT_EQ(IsNotFound(c.err), c.notFound) << c.name;
    EXPECT_EQ(IsVersionConflict(c.err), c.conflict) << c.name;
    EXPECT_EQ(IsSideEffect(c.err), c.sideEffect) << c.name;
  }
}

TEST(SideEffects, JoinsPresentErrorsInOrder) {
  std::optional<base::Error> none;
  // Absent entries are dropped, so a caller can list the outcome of every follow-up step without
  // checking each one first.
  EXPECT_FALSE(sideEffects("revoke", {none, none, none}).has_value());
  EXPECT_FALSE(sideEffects("revoke", std::vector<base::Error>{}).has_value());

  base::Error a("sweep terminal sessions of d1 for owner a: gone");
  auto one = sideEffects("account-delete", {none, a, none});
  ASSERT_TRUE(one.has_value());
  // A single present error gets no newline; the separator appears only between two members, as the
  // next case shows.
  EXPECT_EQ(one->Text(), "account-delete: side effects after commit: " + a.Text());

  base::Error b("devterm recompute all: list devices: closed");
  auto two = sideEffects("devterm.status", {a, none, b});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Text(), "devterm.status: side effects after commit: " + a.Text() + "\n" + b.Text());
  // Joining must keep the members themselves on the chain and not just their text, so that callers
  // can still look for a particular failure.
  EXPECT_TRUE(base::Is(*two, a));
  EXPECT_TRUE(base::Is(*two, b));
  auto* d = base::As<SideEffectError>(*two);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Op, "devterm.status");
  EXPECT_EQ(d->Err.Text(), a.Text() + "\n" + b.Text());
}

// Catalogue numbers start at 1 and vector indexes at 0, hence the i + 1 in messages and in the
// collected set; all[23] below is value 24.
TEST(Catalogue, FixedValuesAreCodedAndConflictsCarryTheSentinel) {
  const auto& all = FixedErrors();
  ASSERT_EQ(all.size(), 80u);
  std::regex snake("^[a-z][a-z0-9_]*$");
  std::set<std::size_t> conflictNumbers;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Error* d = AsError(all[i]);
    ASSERT_NE(d, nullptr) << "value " << i + 1;
    EXPECT_TRUE(std::regex_match(d->Code, snake)) << "value " << i + 1 << ": " << d->Code;
    EXPECT_FALSE(d->Msg.empty()) << "value " << i + 1;
    if (IsVersionConflict(all[i])) conflictNumbers.insert(i + 1);
  }
  // These are the values served by functions instead of globals. Giving another fixed error the
  // conflict cause, or taking it from one of these, means updating this set.
  EXPECT_EQ(conflictNumbers, (std::set<std::size_t>{28, 40, 45, 63, 74}));
  // Spot checks against the catalogue by number.
  EXPECT_EQ(all[23].Text(), "devterm_user_pick_unsupported: 主人的设备暂不可用,请联系主人");
  EXPECT_EQ(all[79].Text(), "forbidden: 需要 upgrade.pause@global");
  // Identity is narrower than matching: values 55 and 61 share a code, so Is accepts the pair
  // while SameAs tells them apart.
  EXPECT_TRUE(all[54].SameAs(ErrGatewayServiceNotFound));
  EXPECT_FALSE(all[54].SameAs(all[60]));
  EXPECT_TRUE(coordsvc::Is(all[54], all[60]));  // both "not_found"
}

}  // namespace
}  // namespace coordsvc
