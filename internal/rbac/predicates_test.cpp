/*
 * Checks the access predicates through tables of subjects and targets, each row giving the
 * expected answer. Subjects come from two helpers, one for the owner and one for an account with
 * listed capability strings, so a row shows all that the decision depends on. Related predicates
 * run on the same row, which makes their differences visible: a right on one account against a
 * right everywhere, or needing the mesh answer against being allowed to govern the pair.
 */
#include <gtest/gtest.h>

#include "internal/rbac/rbac.h"

namespace rbac {
namespace {

// Holds no capability strings, so whatever the owner passes is passed through IsOwner alone.
Subject owner() { return Subject{.AccountID = "acct_owner", .IsOwner = true, .Caps = {}}; }
Subject with(std::string account, std::vector<std::string> caps) {
  return Subject{.AccountID = std::move(account), .IsOwner = false, .Caps = NewCapSet(caps)};
}

// CanAct weighs the target account, while CanActAnywhere ignores it and accepts only the all and
// global scopes. A @self grant therefore gives true and false on the caller's own account. With
// both account ids empty the two would compare equal, so CanAct rejects an empty target first. The
// owner passes even for an act that does not exist.
TEST(Predicates, ScopesOfCanActAndFriends) {
  struct Case {
    const char* name;
    Subject who;
    std::string act;
    std::string target;
    bool canAct, anywhere;
  };
  const std::vector<Case> cases = {
      {"owner without caps", owner(), "device.view", "acct_other", true, true},
      {"owner, unknown act", owner(), "no.such", "", true, true},
      {"@self on own account", with("acct_a", {"device.view@self"}), "device.view", "acct_a", true, false},
      {"@self on another account", with("acct_a", {"device.view@self"}), "device.view", "acct_b", false, false},
      {"@self with empty target", with("acct_a", {"device.view@self"}), "device.view", "", false, false},
      {"@self, empty subject and target", with("", {"device.view@self"}), "device.view", "", false, false},
      {"@all on another account", with("acct_a", {"device.view@all"}), "device.view", "acct_b", true, true},
      {"@all with empty target", with("acct_a", {"device.view@all"}), "device.view", "", true, true},
      {"@global reaches every account", with("acct_a", {"server.settings@global"}), "server.settings", "acct_b",
       true, true},
      {"other act", with("acct_a", {"device.view@all"}), "device.rename", "acct_a", false, false},
      {"second grant of vip.reclaim", with("acct_a", {"vip.reclaim@global"}), "device.vip", "acct_b", true, true},
      {"old name grants nothing", with("acct_a", {"device.view"}), "device.view", "acct_a", false, false},
      {"made-up scope grants nothing", with("acct_a", {"device.view@world"}), "device.view", "acct_a", false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanAct(c.who, c.act, c.target), c.canAct) << c.name;
    EXPECT_EQ(CanActAnywhere(c.who, c.act), c.anywhere) << c.name;
    // CanManageDevice hands the device's AccountID to CanAct, so the same expected value holds for
    // both.
    EXPECT_EQ(CanManageDevice(c.who, c.act, DeviceRef{.AccountID = c.target}), c.canAct) << c.name;
  }
}

// HasCap compares strings and skips the grant table, which cuts both ways. A holder of
// vip.reclaim@global may act on device.vip but does not hold device.vip@all, and a held
// "device.view" matches here although it grants nothing.
TEST(Predicates, HasCapIsExactMembership) {
  struct Case {
    const char* name;
    Subject who;
    std::string cap;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"owner", owner(), "upgrade.pause@global", true},
           {"held", with("a", {"upgrade.pause@global"}), "upgrade.pause@global", true},
           {"not held", with("a", {"server.settings@global"}), "upgrade.pause@global", false},
           {"implied grant is not a string", with("a", {"vip.reclaim@global"}), "device.vip@all", false},
           {"unknown string matches exactly", with("a", {"device.view"}), "device.view", true},
       }) {
    EXPECT_EQ(HasCap(c.who, c.cap), c.want) << c.name;
  }
}

TEST(Predicates, FleetView) {
  EXPECT_TRUE(CanSeeFleet(owner()));
  EXPECT_TRUE(CanSeeFleet(with("a", {"device.view@all"})));
  // Seeing one's own devices is not enough, because the fleet view needs device.view at scope all
  // or global.
  EXPECT_FALSE(CanSeeFleet(with("a", {"device.view@self"})));
  EXPECT_FALSE(CanSeeFleet(with("a", {})));
}

// PairMeshRequired is true only when the caller has a @self right on one side and the accounts
// differ; only then does SharedMesh decide. For acct_me and acct_other, required is true and
// govern equals the mesh flag. A false answer is no permission: with both devices on acct_other
// neither side is the caller's, so governing is refused even with SharedMesh set.
TEST(Predicates, PairPolicies) {
  auto pair = [](std::string a, std::string b, bool mesh) {
    return PairRef{.A = DeviceRef{.ID = "d1", .AccountID = std::move(a)},
                   .B = DeviceRef{.ID = "d2", .AccountID = std::move(b)},
                   .SharedMesh = mesh};
  };
  const Subject self = with("acct_me", {"pairpolicy.manage@self"});
  struct Case {
    const char* name;
    Subject who;
    PairRef p;
    bool required, govern;
  };
  for (const auto& c : std::vector<Case>{
           {"owner", owner(), pair("x", "y", false), false, true},
           {"@all", with("acct_me", {"pairpolicy.manage@all"}), pair("x", "y", false), false, true},
           {"both mine", self, pair("acct_me", "acct_me", false), false, true},
           {"mine and other, not peers", self, pair("acct_me", "acct_other", false), true, false},
           {"other and mine, peers", self, pair("acct_other", "acct_me", true), true, true},
           {"both of one other account", self, pair("acct_other", "acct_other", true), false, false},
           {"no capability", with("acct_me", {}), pair("acct_me", "acct_me", false), false, false},
           {"old name", with("acct_me", {"owner.pair_policy"}), pair("acct_me", "acct_me", false), false, false},
       }) {
    EXPECT_EQ(PairMeshRequired(c.who, c.p), c.required) << c.name;
    EXPECT_EQ(CanGovernPair(c.who, c.p), c.govern) << c.name;
  }
}

// The order of the checks shows in the rows. Switching off is allowed before anything else is
// looked at, so it works on a coordinator host too. The host check comes before the readback, so a
// coordinator host that also uses an exit gets code 4 and not 3. A readback that does not decode,
// or that has an empty exitNode, does not block the switch.
TEST(Predicates, ExitCandidate) {
  struct Case {
    const char* name;
    bool want;
    DeviceRef d;
    bool allowed;
    int code;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"switching off on the coordinator host", false, DeviceRef{.IsCoordHost = true}, true, 0, ""},
           {"coordinator host", true, DeviceRef{.IsCoordHost = true, .ControlStateJSON = R"({"exitNode":"x"})"},
            false, 4, "coord/relay 主机不得设为出口候选"},
           {"consuming an exit", true, DeviceRef{.ControlStateJSON = R"({"exitNode":"100.64.0.9","other":1})"},
            false, 3, "该设备正在消费出口,不能同时设为出口候选(请先停止其出口)"},
           {"no readback", true, DeviceRef{}, true, 0, ""},
           {"invalid JSON", true, DeviceRef{.ControlStateJSON = "{not json"}, true, 0, ""},
           {"not an object", true, DeviceRef{.ControlStateJSON = R"(["exitNode"])"}, true, 0, ""},
           {"wrong kind", true, DeviceRef{.ControlStateJSON = R"({"exitNode":5})"}, true, 0, ""},
           {"no exit in use", true, DeviceRef{.ControlStateJSON = R"({"exitNode":""})"}, true, 0, ""},
       }) {
    // An empty subject will do, since the decision rests on want and the device alone.
    auto r = ExitCandidateAllowed(Subject{}, c.want, c.d);
    EXPECT_EQ(r.Allowed, c.allowed) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace rbac
