/*
 * Checks the table of follow-up flags and the Services mechanisms that act on a row of it. Tests
 * build a service through New with just the dependency they need, or with none, so a missing
 * notifier or gateway marker is itself a tested case. Recording fakes note what reaches them, and
 * the tests compare whole lists of keys or calls, so a wrong order or an extra call fails as
 * surely as a missing one. The device-terminal tests also make chosen hooks fail, to see whether
 * the failure is returned, logged or both kept apart from the write's own error.
 */
#include "internal/coordsvc/core/effects.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/coordsvc/testutil_test.h"
#include "internal/topology/notifier.h"

namespace coordsvc {
namespace {

using testing::LogCapture;
using testing::RecordingBumper;
using testing::RecordingDirtier;
using testing::RecordingHooks;

// Turns a row into nine characters, one position per flag in declaration order, with a dash for an
// unset flag. Share capabilities, for example, give "O-GDS----": owner, grantees, gateway and
// sweep. X stands for the hosted relay stop. A flag added to Effects stays invisible to the table
// test until it gets a position here.
std::string flags(const Effects& e) {
  std::string s;
  s += e.Owner ? 'O' : '-';
  s += e.Hub ? 'H' : '-';
  s += e.Grantees ? 'G' : '-';
  s += e.GatewayDirty ? 'D' : '-';
  s += e.Sweep ? 'S' : '-';
  s += e.DevTermPlan ? 'P' : '-';
  s += e.DevTermFleet ? 'F' : '-';
  s += e.DevTermRelays ? 'R' : '-';
  s += e.DevTermHostRelay ? 'X' : '-';
  return s;
}

// A number left out of the map is expected to have no flags at all, so a new operation with
// follow-ups fails here until its row is added.
TEST(EffectsOf, EveryRowOfTheTable) {
  // Rows that are not all unset; every other number in 0..80 is all unset.
  const std::map<Op, std::string> set = {
      {OpRevoke, "OHGDSP--X"},
      {OpKick, "OHGDSP--X"},
      {OpDelete, "OHGDSP--X"},
      {OpDetach, "OHGDSP--X"},
      {OpSuspend, "OHG--P--X"},
      {OpChangeVIP, "OHGDS--R-"},
      {OpReclaimVIP, "OHGDS---X"},
      {OpRestore, "OH-D-P---"},
      {OpSetExitCandidate, "OH-------"},
      {OpSetKeyExpiryDisabled, "OH-------"},
      {OpSetManagementServer, "OH-------"},
      {OpShareCreate, "O-GD-P---"},
      {OpShareAccept, "O-GD-P---"},
      {OpShareDecline, "O-GD-P---"},
      {OpShareRevoke, "O-GDSP---"},
      {OpShareLeave, "O-GDSP---"},
      {OpShareSetCaps, "O-GDS----"},
      {OpGatewayRemovePublished, "---D-----"},
      {OpAuthKeyRevoke, "OH-D-P--X"},
      {OpControlEnqueue, "O--------"},
      {OpControlEnqueueDiag, "O--------"},
      {OpRegisterNew, "OH---P---"},
      {OpRegisterReattach, "OH-D-P-R-"},
      {OpSetAdvertisedRoutes, "O--------"},
      {OpSetApprovedRoutes, "O--------"},
      {OpSetAdvertiseEnabled, "O--------"},
      {OpSetSplitDNSRules, "O--------"},
      {OpSetPublicEndpoint, "O--------"},
      {OpSetDialOverride, "O--------"},
      {OpDeleteDialOverride, "O--------"},
      {OpSetPairPolicy, "O-G------"},
      {OpDeletePairPolicy, "O-G------"},
      {OpAccountDelete, "-----P--X"},
      {OpSetRole, "-----P---"},
      {OpSetCapabilities, "-----P---"},
      {OpResetCapabilities, "-----P---"},
      {OpSetCapsPool, "-----P---"},
      {OpGatewayCreate, "---D-----"},
      {OpGatewayToggle, "---D-----"},
      {OpGatewayEdit, "---D-----"},
      {OpGatewayDelete, "---D-----"},
      {OpGatewaySetMembers, "---D-----"},
      {OpDevTermMode, "-----PF--"},
      {OpDevTermIdleReclaim, "------F--"},
      {OpDevTermKeyRotate, "------F--"},
      {OpDevTermKeyRotateEmergency, "------F--"},
      {OpSetOwnerTerminalSelf, "-----P---"},
      {OpRelayDisable, "-----P---"},
      {OpRelayDelete, "-----P---"},
      {OpRelayJoinToken, "-----P---"},
      {OpRelayReplaceDefault, "-----P---"},
      {OpRelayEnroll, "-----P---"},
      {OpDevTermRelayChoice, "-----P---"},
      {OpDevTermLeaseOpen, "-----P---"},
      {OpDevTermLeaseExpiry, "-----P---"},
      {OpDevTermStatus, "-----P---"},
      {OpDevTermOwnerUser, "O--------"},
      {OpDevTermShareGrant, "-----P---"},
      {OpDevTermShareGrantExpiry, "-----P---"},
  };
  // The range runs past both ends of the table (0 to 80), so negative and too large numbers must
  // give an empty row. It also crosses the gaps in the numbering, such as 8, 11 and 18.
  for (Op op = -3; op <= 90; ++op) {
    auto it = set.find(op);
    std::string want = it == set.end() ? "---------" : it->second;
    EXPECT_EQ(flags(EffectsOf(op)), want) << "op " << op;
  }
  // Compares the structs themselves, so a set flag that the string form does not show would still
  // fail.
  EXPECT_EQ(EffectsOf(OpRelayCreate), Effects{});
  EXPECT_EQ(EffectsOf(1000), Effects{});
}

// The grantee list holds an empty id, the owner again and "b" twice. Five entries therefore shrink
// to two wake-ups, "b" and "c", after the owner and the hub.
TEST(Bump, OwnerHubThenGranteesOnceInOrder) {
  auto topo = std::make_shared<RecordingBumper>();
  auto svc = New(Deps{.Topology = topo});
  // Filled by position: a flag added to Effects later would keep its default of false here.
  Effects all{true, true, true, true, true, true, true, true, true};
  svc->bump("a", {"b", "", "a", "b", "c"}, all);
  EXPECT_EQ(topo->keys, (std::vector<std::string>{"a", topology::MgmtHubWakeKey, "b", "c"}));
}

// A wake-up needs both its flag and a usable id. With an empty owner the hub is still woken, and
// grantees passed in are ignored when the row does not name them.
TEST(Bump, FlagsAndMissingPieces) {
  struct Case {
    std::string name;
    std::string owner;
    std::vector<std::string> grantees;
    Effects e;
    std::vector<std::string> woken;
  };
  for (const auto& c : std::vector<Case>{
           {"owner flag with an empty owner id", "", {"b"}, EffectsOf(OpSetExitCandidate), {topology::MgmtHubWakeKey}},
           {"owner only", "a", {"b"}, EffectsOf(OpSetAdvertisedRoutes), {"a"}},
           {"grantees without hub", "a", {"b", "c"}, EffectsOf(OpSetPairPolicy), {"a", "b", "c"}},
           {"nothing set", "a", {"b"}, EffectsOf(OpAccountCreate), {}},
       }) {
    auto topo = std::make_shared<RecordingBumper>();
    auto svc = New(Deps{.Topology = topo});
    svc->bump(c.owner, c.grantees, c.e);
    EXPECT_EQ(topo->keys, c.woken) << c.name;
  }
  // Without a notifier nothing happens and nothing fails.
  auto bare = New(Deps{});
  // There is no expectation to check: the call passes by returning although the row asks for
  // owner, hub and grantees.
  bare->bump("a", {"b"}, EffectsOf(OpRevoke));
}

// The first row wakes owner and hub but lacks the gateway flag, so the mark count has to stay at
// zero until the second row is used.
TEST(Dirty, MarksOnlyWhenTheRowSaysSo) {
  auto gw = std::make_shared<RecordingDirtier>();
  auto svc = New(Deps{.Gateway = gw});
  svc->dirty(EffectsOf(OpSetExitCandidate));
  EXPECT_EQ(gw->marks, 0);
  svc->dirty(EffectsOf(OpGatewayCreate));
  EXPECT_EQ(gw->marks, 1);
  New(Deps{})->dirty(EffectsOf(OpGatewayCreate));  // no dirtier: nothing
}

// The fixed order is hosted relay stops, account plans, device plans, the fleet wake-up, then the
// relays of each device in turn. A failing step adds its error to the result and the later steps
// still run.
TEST(DevTermEffects, StepsInOrderCollectingEveryFailure) {
  struct Case {
    std::string name;
    Effects e;
    DevTermTargets t;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::size_t failures;
  };
  // Only the four device-terminal flags are on, since this path does not handle the first five.
  Effects every{false, false, false, false, false, true, true, true, true};
  DevTermTargets targets{false, {"d1", "d2"}, {"a1"}, {"r1", "r2"}, "revoked"};
  // Keeps the id lists filled, so the case shows that they are ignored: one "all" call replaces
  // the account and device calls.
  DevTermTargets allPlans = targets;
  allPlans.AllPlans = true;
  for (const auto& c : std::vector<Case>{
           {"every flag",
            every,
            targets,
            {},
            {"stop r1", "stop r2", "accounts a1", "plan revoked:d1,d2", "fleet", "planRelays d1", "bumpRelays relay-of-d1",
             "planRelays d2", "bumpRelays relay-of-d2"},
            0},
           {"all plans once, never per account", EffectsOf(OpSetRole), allPlans, {}, {"all"}, 0},
           {"failures do not stop the rest",
            every,
            targets,
            {"stop", "accounts", "plan", "fleet"},
            {"stop r1", "stop r2", "accounts a1", "plan revoked:d1,d2", "fleet", "planRelays d1", "bumpRelays relay-of-d1",
             "planRelays d2", "bumpRelays relay-of-d2"},
            5},
           {"empty lists recompute nothing", EffectsOf(OpSetRole), DevTermTargets{}, {}, {}, 0},
       }) {
    RecordingHooks hooks;
    // A name here fails that kind of call each time. "stop" fails for r1 and for r2, which with
    // accounts, plan and fleet makes the five expected errors.
    hooks.failures = c.failing;
    auto svc = New(Deps{});
    // The service gets a plain pointer to a local object. Declaring hooks before svc means the
    // service is destroyed first.
    svc->setDevTermHooksForTest(&hooks);
    auto errs = svc->devTermEffects(base::Context::Background(), c.e, c.t);
    EXPECT_EQ(hooks.calls, c.calls) << c.name;
    EXPECT_EQ(errs.size(), c.failures) << c.name;
  }
}

// The write's outcome decides how much of the row runs: nothing after a coded refusal, plans only
// after a plain store error or an "internal" one, and everything after success.
TEST(DevTermEffectsAfterWrite, ByKindOfWriteOutcome) {
  const DevTermTargets t{false, {"d1"}, {"a1"}, {"r1"}, "role"};
  // This row suits the test because its two flags part ways: plans are recomputed even after a
  // store error, while hosted relays are stopped only after a successful write.
  const Effects row = EffectsOf(OpAccountDelete);  // plans and hosted relays
  struct Case {
    std::string name;
    base::Result<void> write;
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::string resultText;  // empty: success
    bool logged;
  };
  base::Error storeErr("sqlite: disk I/O error");
  for (const auto& c : std::vector<Case>{
           {"coded refusal runs nothing", base::Fail(NewError("not_found", "no such account")), {}, {},
            "not_found: no such account", false},
           {"plain store error recomputes plans only and logs their failures", base::Fail(storeErr),
            {"accounts"}, {"accounts a1", "plan role:d1"}, storeErr.Text(), true},
           {"internal error recomputes plans only", base::Fail(internalErr("delete failed", storeErr)), {},
            {"accounts a1", "plan role:d1"}, "internal: delete failed: " + storeErr.Text(), false},
           {"success runs the whole row", base::Result<void>{}, {}, {"stop r1", "accounts a1", "plan role:d1"}, "",
            false},
           {"success with a failed recompute", base::Result<void>{}, {"plan"},
            {"stop r1", "accounts a1", "plan role:d1"}, "account-delete: side effects after commit: plan failed",
            false},
       }) {
    // A fresh capture for each case keeps the line count below free of earlier cases.
    LogCapture log;
    RecordingHooks hooks;
    hooks.failures = c.failing;
    auto svc = New(Deps{});
    svc->setDevTermHooksForTest(&hooks);
    auto r = svc->devTermEffectsAfterWrite(base::Context::Background(), "account-delete", c.write, row, t);
    EXPECT_EQ(hooks.calls, c.calls) << c.name;
    if (c.resultText.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.resultText) << c.name;
      // Equal text is not enough: the caller must get the same error back, so that it can still be
      // matched against sentinels.
      if (!c.write) {
        EXPECT_TRUE(r.error().SameAs(c.write.error())) << c.name << ": the write's error unchanged";
      }
    }
    auto lines = log.lines();
    // After a failed write the returned error is already taken by the write, so a recompute
    // failure can only go to the log. After a successful write it is returned instead and nothing
    // is logged.
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("coordsvc: account-delete: devterm recompute after a failed write: accounts failed"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

// For callers that cannot pass on a follow-up failure. The row's only device-terminal flag is the
// plan one and the account list is empty, so a single call fails and a single line appears.
TEST(LogDevTermEffects, LogsFailuresAndReturnsNothing) {
  LogCapture log;
  RecordingHooks hooks;
  hooks.failures = {"plan"};
  auto svc = New(Deps{});
  svc->setDevTermHooksForTest(&hooks);
  svc->logDevTermEffects(base::Context::Background(), "register", EffectsOf(OpRegisterNew),
                         DevTermTargets{false, {"d1"}, {}, {}, "register"});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("coordsvc: register: devterm effects: plan failed"), std::string::npos) << lines[0];
}

// Uses the real DevTerm rather than the fake hooks: each relay id becomes its own wake key on the
// notifier, in the order given.
TEST(DevTermShell, BumpsRelayKeys) {
  auto topo = std::make_shared<RecordingBumper>();
  auto svc = New(Deps{.Topology = topo});
  svc->DevTerm.bumpRelays({"r1", "r2"});
  EXPECT_EQ(topo->keys, (std::vector<std::string>{topology::DevtermRelayKey("r1"), topology::DevtermRelayKey("r2")}));
}

}  // namespace
}  // namespace coordsvc
