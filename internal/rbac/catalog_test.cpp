/*
 * Pins the static capability catalog by value: list sizes, chosen positions, membership answers,
 * presets, display labels and the set type. The accessors are also held against each other, so a
 * string added to a list shows up as a changed size, a shifted index or a missing grant. The tests
 * share no state and need no order, since every list they take is their own copy. Two vocabularies
 * stay apart throughout: the strings the grant table knows, and the narrower set that may be
 * granted.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/rbac/rbac.h"

namespace rbac {
namespace {

// The "all" row ties the lists together: 17 + 27 + 6 = 50, and with no repeats among the 50, a
// string can sit in only one of the three lists.
TEST(Catalog, ListsHaveTheirSizesAndNoRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::size_t size;
  };
  for (const auto& c : std::vector<Case>{{"member", MemberCaps(), 17},
                                         {"admin", AdminCaps(), 27},
                                         {"delegatable", DelegatableOwnerCaps(), 6},
                                         {"all", AllCapsInCatalogOrder(), 50},
                                         {"admin template", AdminTemplateCaps(), 46},
                                         {"cli", CLIEquivalentCaps(), 10}}) {
    EXPECT_EQ(c.list.size(), c.size) << c.name;
    EXPECT_EQ(std::set<std::string>(c.list.begin(), c.list.end()).size(), c.list.size()) << c.name;
    for (const auto& cap : c.list) {
      EXPECT_TRUE(IsKnownGrantable(cap)) << c.name << " " << cap;
      // A catalog string without a table entry could be handed out and would still permit nothing.
      EXPECT_FALSE(Grants(cap).empty()) << cap;
    }
  }
  // The positions follow from the sizes: member strings take 0 to 16, admin strings 17 to 43 and
  // delegatable owner strings 44 to 49, so 17 and 44 each open a list.
  auto all = AllCapsInCatalogOrder();
  EXPECT_EQ(all.front(), "device.view@self");
  EXPECT_EQ(all[17], "device.control@all");
  EXPECT_EQ(all[44], "account.manage@global");
  EXPECT_EQ(all.back(), "device.dial_override@self");
  auto tmpl = AdminTemplateCaps();
  EXPECT_EQ(tmpl[44], "pairpolicy.manage@self");
  EXPECT_EQ(tmpl[45], "device.dial_override@self");
  EXPECT_FALSE(AllCapSet().Has("device.vip@all"));
  EXPECT_EQ(AllCapSet().size(), 50u);
}

// The last three rows mark the edges: device.vip@all has a table entry but is in no list, a name
// without its scope is unknown, and matching is case-sensitive.
TEST(Catalog, MembershipTests) {
  struct Case {
    std::string cap;
    bool member, admin, owner, known, inTable;
  };
  for (const auto& c : std::vector<Case>{
           {"device.view@self", true, false, false, true, true},
           {"device.view@all", false, true, false, true, true},
           {"gateway.manage@self", false, true, false, true, true},
           {"vip.reclaim@global", false, false, true, true, true},
           {"device.vip@all", false, false, false, false, true},
           {"device.view", false, false, false, false, false},
           {"Device.View@self", false, false, false, false, false},
       }) {
    EXPECT_EQ(IsMemberCap(c.cap), c.member) << c.cap;
    EXPECT_EQ(IsAdminCap(c.cap), c.admin) << c.cap;
    EXPECT_EQ(IsDelegatableOwnerCap(c.cap), c.owner) << c.cap;
    EXPECT_EQ(IsKnownGrantable(c.cap), c.known) << c.cap;
    EXPECT_EQ(!Grants(c.cap).empty(), c.inTable) << c.cap;
  }
}

TEST(Catalog, ReturnedListsAreCopies) {
  auto m = MemberCaps();
  m.clear();
  EXPECT_EQ(MemberCaps().size(), 17u);
  auto p = MemberPresets();
  p[0].Caps.push_back("x");
  p[0].Label = "changed";
  // Read from a second call: with shared storage the push into p[0] would make this 6.
  EXPECT_EQ(MemberPresets()[0].Caps.size(), 5u);
  EXPECT_EQ(MemberPresets()[0].Label, "只读");
  auto g = Grants("vip.reclaim@global");
  g.clear();
  EXPECT_EQ(Grants("vip.reclaim@global").size(), 2u);
}

TEST(Catalog, Presets) {
  auto p = MemberPresets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Key, "readonly");
  EXPECT_EQ(p[1].Key, "standard");
  EXPECT_EQ(p[1].Label, "标准");
  EXPECT_EQ(p[2].Key, "advanced");
  EXPECT_EQ(p[2].Label, "高级");
  EXPECT_EQ(p[1].Caps.size(), 13u);
  EXPECT_EQ(p[2].Caps.size(), 17u);
  // Index 5 is the first string that standard adds to the five of readonly.
  EXPECT_EQ(p[1].Caps[5], "device.rename@self");
  EXPECT_EQ(p[2].Caps.back(), "terminal.general@self");
  // Each preset extends the one before it, and the widest one is the
  // member list as a set.
  for (std::size_t i = 1; i < p.size(); ++i) {
    // Only the narrower preset's length is compared, 5 strings and then 13, so order matters here
    // as well as content.
    EXPECT_TRUE(std::equal(p[i - 1].Caps.begin(), p[i - 1].Caps.end(), p[i].Caps.begin()));
  }
  auto m = MemberCaps();
  EXPECT_EQ(std::set<std::string>(p[2].Caps.begin(), p[2].Caps.end()), std::set<std::string>(m.begin(), m.end()));
}

// Known follows the grant table and not the catalog, so device.vip@all is known although it cannot
// be granted. An unknown string comes back as its own label, with group "self" and no grants.
TEST(Catalog, Labels) {
  struct Case {
    std::string cap;
    std::string label;
    std::string group;
    bool known;
    std::vector<std::string> grantLabels;
  };
  for (const auto& c : std::vector<Case>{
           {"device.view@self", "查看设备（自己的）", "self", true, {"查看设备（自己的）"}},
           {"device.view@all", "查看设备（任意账号）", "others", true, {"查看设备（任意账号）"}},
           {"account.caps@global", "配置成员权限池（全局）", "global", true, {"配置成员权限池（全局）"}},
           {"terminal.general@self", "通用终端（不绑定设备）", "self", true, {"通用终端（不绑定设备）（自己的）"}},
           {"vip.reclaim@global", "VIP 回收 + 改任意设备 IP", "others", true,
            {"VIP 回收（全局）", "改设备 IP（任意账号）"}},
           {"device.vip@all", "改设备 IP（任意账号）", "others", true, {"改设备 IP（任意账号）"}},
           {"no.such@self", "no.such@self", "self", false, {}},
       }) {
    auto r = CapMetaFor(c.cap);
    EXPECT_EQ(r.Known, c.known) << c.cap;
    EXPECT_EQ(r.Meta.Cap, c.cap);
    EXPECT_EQ(r.Meta.Label, c.label) << c.cap;
    EXPECT_EQ(r.Meta.Group, c.group) << c.cap;
    EXPECT_EQ(r.Meta.Note, "");
    EXPECT_EQ(r.Meta.GrantLabels, c.grantLabels) << c.cap;
    EXPECT_EQ(r.Meta.Grants.size(), c.grantLabels.size());
  }
  auto vip = CapMetaFor("vip.reclaim@global").Meta.Grants;
  ASSERT_EQ(vip.size(), 2u);
  // The order of the grants counts, because GrantLabels lists its texts in the same order.
  EXPECT_EQ(vip[0], (Grant{"vip.reclaim", ScopeGlobal}));
  EXPECT_EQ(vip[1], (Grant{"device.vip", ScopeAll}));

  // Neither the act nor scope 7 exists, so the act stands for its label and the scope word falls
  // back to "unknown".
  EXPECT_EQ(GrantLabel(Grant{"made.up", 7}), "made.up（unknown）");
}

TEST(Catalog, AllCapMetaFollowsCatalogOrder) {
  auto metas = AllCapMeta();
  auto all = AllCapsInCatalogOrder();
  ASSERT_EQ(metas.size(), 50u);
  for (std::size_t i = 0; i < metas.size(); ++i) {
    EXPECT_EQ(metas[i].Cap, all[i]);
    EXPECT_TRUE(metas[i].Note.empty());
    EXPECT_TRUE(CapMetaFor(all[i]).Known) << all[i];
  }
  EXPECT_EQ(metas[2].Group, "self");   // device.delete@self
  // An admin string, at 17 + 2, yet its group is "self": the group does not follow the list a
  // string is in.
  EXPECT_EQ(metas[19].Group, "self");  // gateway.manage@self
}

TEST(CapSet, FromListAndMap) {
  // A key mapped to false is left out altogether, so two of the three keys remain.
  auto s = NewCapSetFromMap({{"a", true}, {"b", false}, {"c", true}});
  EXPECT_TRUE(s.Has("a"));
  EXPECT_FALSE(s.Has("b"));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(NewCapSetFromMap({}).empty());
  auto l = NewCapSet({"x", "x", "y"});
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(CapSet{}.Has("x"));
}

}  // namespace
}  // namespace rbac
