/*
 * Exercises the capability catalog, the set type ordered by it, the JSON text form of such a set,
 * and the share rules that decide what a grantee gets on a device. Names outside the catalog are
 * expected to survive storing and sorting, so many cases mix known and unknown ones. Encode and
 * Parse are tested as a pair: what one writes the other must read back. The last tests build
 * ShareGrant lists by hand and follow them from the coverage of a single grant to the union of the
 * capabilities of all accepted grants.
 */
#include "internal/sharecaps/sharecaps.h"

#include <gtest/gtest.h>

namespace sharecaps {
namespace {

using Strings = std::vector<std::string>;

TEST(Catalog, OrderLabelsAndFlags) {
  const auto all = All();
  ASSERT_EQ(all.size(), 5u);
  // Compared index by index, so moving a catalog entry fails here. The set tests below rely on the
  // same order.
  const Strings caps = {"share.exit_node", "share.subnet_routes", "share.terminal", "share.gateway_publish",
                        "share.devterm"};
  const Strings labels = {"出口节点", "子网路由", "Web 终端可达", "对外服务发布", "设备终端（以指定系统用户登录）"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Cap, caps[i]);
    EXPECT_EQ(all[i].Label, labels[i]);
    EXPECT_FALSE(all[i].Note.empty());
    // The flag is checked on the entry and through the lookup by name, so the two cannot drift
    // apart.
    EXPECT_EQ(all[i].Parameterized, caps[i] == "share.devterm");
    EXPECT_EQ(IsParameterized(caps[i]), caps[i] == "share.devterm");
  }
  EXPECT_TRUE(all[0].Note.starts_with("对方可以把这台设备当作出口节点"));
  EXPECT_TRUE(all[3].Note.ends_with("里撤下。"));

  auto [m, known] = MetaFor("share.terminal");
  EXPECT_TRUE(known);
  EXPECT_EQ(m.Label, "Web 终端可达");
  // An unknown name gives an empty entry and false, so callers must look at the flag before using
  // the entry.
  auto [none, unknown] = MetaFor("share.future");
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(none.Cap.empty());
  EXPECT_FALSE(IsParameterized("share.future"));
  // Unknown names pass through: only entries known to be parameterized are dropped, and the rest
  // keep their input order.
  EXPECT_EQ(StripParameterized({"x.unknown", "share.devterm", "share.exit_node"}),
            (Strings{"x.unknown", "share.exit_node"}));
}

TEST(Set, SortedAndEncoded) {
  struct Case {
    Strings in;
    Strings sorted;
    std::string encoded;
  };
  // Catalog members come first in catalog order, then unknown names alphabetically. In the third
  // row five inputs with share.terminal twice become four members, and alpha and zeta go last
  // although zeta came first. The last row pins the escaping of <, & and > in the JSON text.
  for (const auto& c : std::vector<Case>{
           {{}, {}, "[]"},
           {{"share.terminal", "share.exit_node"}, {"share.exit_node", "share.terminal"},
            R"(["share.exit_node","share.terminal"])"},
           {{"zeta", "share.terminal", "alpha", "share.exit_node", "share.terminal"},
            {"share.exit_node", "share.terminal", "alpha", "zeta"},
            R"(["share.exit_node","share.terminal","alpha","zeta"])"},
           {{"share.devterm", "share.gateway_publish", "share.subnet_routes"},
            {"share.subnet_routes", "share.gateway_publish", "share.devterm"},
            R"(["share.subnet_routes","share.gateway_publish","share.devterm"])"},
           {{"<&>"}, {"<&>"}, R"(["\u003c\u0026\u003e"])"},
       }) {
    const Set s = NewSet(c.in);
    EXPECT_EQ(s.Sorted(), c.sorted);
    EXPECT_EQ(Encode(s), c.encoded);
    auto back = Parse(Encode(s));
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(Set{}.Has("share.exit_node"));
  EXPECT_TRUE(Set{}.Sorted().empty());
}

// Invalid UTF-8 must not wipe the list: it is written as U+FFFD and the
// other members stay.
TEST(Set, EncodeKeepsMembersWithInvalidUTF8) {
  // The name with the stray byte is outside the catalog, so it sorts behind share.terminal.
  const Set s = NewSet({"share.exit_node", std::string("bad\xff"), "share.terminal"});
  EXPECT_EQ(Encode(s), R"(["share.exit_node","share.terminal","bad\ufffd"])");
  // The set read back holds the replaced name, not the original bytes, so only the two intact
  // members are compared.
  auto back = Parse(Encode(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Has("share.exit_node"));
  EXPECT_TRUE(back->Has("share.terminal"));
}

TEST(Parse, Cases) {
  struct Case {
    std::string text;
    Strings want;  // when ok
    std::string err;  // suffix of the error text; empty: ok
  };
  // Members are not trimmed: " share.exit_node" keeps its space and stays a different, unknown
  // name. A member of nothing but white space is refused, and U+00A0 and U+3000 count as white
  // space too.
  for (const auto& c : std::vector<Case>{
           {" \n[] \t", {}, ""},
           {R"(["share.terminal","share.exit_node","share.terminal"])", {"share.exit_node", "share.terminal"}, ""},
           {R"([" share.exit_node"])", {" share.exit_node"}, ""},
           {"", {}, ": empty"},
           {" \t\n", {}, ": empty"},
           {"null", {}, ": top level is not a JSON array"},
           {R"({"a":1})", {}, ": top level is not a JSON array"},
           {R"("share.exit_node")", {}, ": top level is not a JSON array"},
           {R"(["share.exit_node",1])", {}, "*"},
           {R"(["share.exit_node"] x)", {}, "*"},
           {R"(["share.exit_node")", {}, "*"},
           {R"(["  "])", {}, ": blank member"},
           {R"([""])", {}, ": blank member"},
           {"[\"\\u00a0\\u3000\"]", {}, ": blank member"},
       }) {
    auto s = Parse(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().Text();
      EXPECT_EQ(s->Sorted(), c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_TRUE(base::Is(s.error(), ErrMalformedCaps)) << c.text;
    EXPECT_TRUE(s.error().Text().starts_with("sharecaps: malformed capability list: ")) << s.error().Text();
    // "*" marks the rows whose detail after the common prefix is not pinned.
    if (c.err != "*") {
      EXPECT_EQ(s.error().Text(), "sharecaps: malformed capability list" + c.err);
    }
    // The fail-closed variant turns each of these errors into an empty set, so a malformed list
    // grants nothing.
    EXPECT_TRUE(ParseFailClosed(c.text).empty()) << c.text;
  }
}

TEST(Domains, FormRevocableGrantable) {
  const Set granted = NewSet({"share.devterm", "x.leftover"});
  // The form offers the unparameterized catalog entries plus whatever unknown name is already
  // granted. share.devterm stays out even though it is granted here.
  EXPECT_EQ(FormDomain(granted).Sorted(), (Strings{"share.exit_node", "share.subnet_routes", "share.terminal",
                                                   "share.gateway_publish", "x.leftover"}));
  // Revoking reaches further than the form: the parameterized and the unknown capability can both
  // be taken back.
  EXPECT_EQ(Revocable(granted), granted);
  EXPECT_EQ(Grantable().size(), 5u);
  EXPECT_TRUE(Grantable().Has("share.devterm"));
  EXPECT_EQ(Union(NewSet({"a"}), NewSet({"b", "a"})).Sorted(), (Strings{"a", "b"}));
}

TEST(Covers, Cases) {
  const ShareGrant whole{.OwnerAccountID = "own", .GranteeAccountID = "gr", .Accepted = true, .Caps = {}};
  const ShareGrant dev{.OwnerAccountID = "own", .GranteeAccountID = "gr", .OwnerDeviceID = "d1", .Accepted = true};
  ShareGrant pending = whole;
  pending.Accepted = false;
  struct Case {
    const ShareGrant* g;
    std::string device, owner, grantee;
    bool want;
  };
  // A grant without an OwnerDeviceID covers every device of the owner, even an empty device id;
  // one with "d1" covers only "d1". Both account ids must match, and a grant not accepted covers
  // nothing.
  for (const auto& c : std::vector<Case>{
           {&whole, "d1", "own", "gr", true},
           {&whole, "d9", "own", "gr", true},
           {&whole, "", "own", "gr", true},
           {&dev, "d1", "own", "gr", true},
           {&dev, "d2", "own", "gr", false},
           {&dev, "", "own", "gr", false},
           {&whole, "d1", "other", "gr", false},
           {&whole, "d1", "own", "other", false},
           {&pending, "d1", "own", "gr", false},
       }) {
    EXPECT_EQ(Covers(*c.g, c.device, c.owner, c.grantee), c.want) << c.device << " " << c.owner << " " << c.grantee;
  }
  // The pending grant comes first and must be skipped, not end the search. For "d2" it is the only
  // one that would fit, hence false.
  EXPECT_TRUE(HasAcceptedShare({pending, dev}, "d1", "own", "gr"));
  EXPECT_FALSE(HasAcceptedShare({pending, dev}, "d2", "own", "gr"));
}

TEST(EffectiveShareCaps, AddUpAcrossDeviceAndAccountShares) {
  const std::vector<ShareGrant> grants = {
      {.OwnerAccountID = "own", .GranteeAccountID = "gr", .Accepted = true, .Caps = {"share.exit_node"}},
      {.OwnerAccountID = "own", .GranteeAccountID = "gr", .OwnerDeviceID = "d1", .Accepted = true,
       .Caps = {"share.terminal"}},
      {.OwnerAccountID = "own", .GranteeAccountID = "gr", .OwnerDeviceID = "d2", .Accepted = false,
       .Caps = {"share.gateway_publish"}},
      {.OwnerAccountID = "own", .GranteeAccountID = "someone", .Accepted = true, .Caps = {"share.subnet_routes"}},
  };
  struct Case {
    std::string device;
    Strings want;
  };
  // d1 adds its own share to the account-wide one. d2 gets only the account-wide capability
  // because its own share is not accepted, and the grant to "someone" never shows up.
  for (const auto& c : std::vector<Case>{
           {"d1", {"share.exit_node", "share.terminal"}},
           {"d2", {"share.exit_node"}},
           {"d3", {"share.exit_node"}},
       }) {
    EXPECT_EQ(EffectiveShareCaps(grants, c.device, "own", "gr").Sorted(), c.want) << c.device;
  }
  EXPECT_TRUE(EffectiveShareCaps(grants, "d1", "own", "nobody").empty());
}

}  // namespace
}  // namespace sharecaps
