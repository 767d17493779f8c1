/*
 * Runs the pool's reading, writing and ban rules against an in-memory settings store. The Get
 * tests plant raw text under SettingKey and check the decoded list or the refusal, while the Set
 * tests pass lists in and inspect the text left in the store. Error texts are mostly compared in
 * full, so rewording a message in the pool code breaks these tables. The expected orders and the
 * default's size also depend on the rbac catalog.
 */
#include "internal/capspool/capspool.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/base/testsettings.h"
#include "internal/rbac/rbac.h"

namespace capspool {
namespace {

using MemSettings = base::testing::MemSettings<SettingsStore>;

using base::testing::bg;

TEST(Pool, GetDefaultsAndAcceptsValidValues) {
  MemSettings s;
  // Nothing is stored under the key yet, so this takes the default path.
  auto d = Get(bg, s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, rbac::MemberCaps());

  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  // Surrounding whitespace is trimmed before parsing, and the last row shows that Get neither
  // sorts nor removes duplicates: three entries in, the same three out.
  for (const auto& c : std::vector<Case>{
           {"[]", {}},
           {"  []\n", {}},
           {R"(["device.view@all","device.view@self","device.view@all"])",
            {"device.view@all", "device.view@self", "device.view@all"}},
       }) {
    s.values[std::string(SettingKey)] = c.stored;
    auto r = Get(bg, s);
    ASSERT_TRUE(r.has_value()) << c.stored << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.stored;
  }
}

TEST(Pool, GetRefusesCorruptValues) {
  struct Case {
    std::string stored;
    std::string want;  // exact text, or empty to only check the prefix
  };
  // The row with account.caps@global before nope reports the banned entry, since entries are
  // checked in stored order. The last two rows, a number among the strings and an unclosed array,
  // fail in the JSON decoder, so only the prefix is fixed.
  for (const auto& c : std::vector<Case>{
           {"  \t", "capspool: stored pool is corrupt: 值为空串"},
           {R"({"a":1})", "capspool: stored pool is corrupt: 顶层不是 JSON 数组（空池的合法写法是 []）"},
           {"null", "capspool: stored pool is corrupt: 顶层不是 JSON 数组（空池的合法写法是 []）"},
           {R"(["device.vip@all"])", "capspool: stored pool is corrupt: 未知能力 \"device.vip@all\""},
           {R"(["device.view@self","account.manage@global"])",
            "capspool: stored pool is corrupt: \"account.manage@global\" 不允许进池"},
           {R"(["account.caps@global","nope"])",
            "capspool: stored pool is corrupt: \"account.caps@global\" 不允许进池"},
           {R"(["device.view@self",1])", ""},
           {R"(["device.view@self")", ""},
       }) {
    MemSettings s;
    s.values[std::string(SettingKey)] = c.stored;
    auto r = Get(bg, s);
    ASSERT_FALSE(r.has_value()) << c.stored;
    // Checks the cause apart from the text, as callers may branch on it.
    EXPECT_TRUE(base::Is(r.error(), ErrPoolCorrupt)) << c.stored;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_TRUE(r.error().Text().starts_with("capspool: stored pool is corrupt: ")) << r.error().Text();
    }
  }
}

// A failed read says nothing about the stored value, so the store's error must come through
// unchanged and not count as corruption.
TEST(Pool, GetPassesReadErrorsOn) {
  MemSettings s;
  s.fail_read = true;
  auto r = Get(bg, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read failed");
  EXPECT_FALSE(base::Is(r.error(), ErrPoolCorrupt));
}

TEST(Pool, SetWritesCatalogOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string stored;
  };
  // In the first row six entries become three: the padded diag.run@self entries are trimmed and
  // merged, the second device.view@self is a duplicate and the empty string is dropped.
  for (const auto& c : std::vector<Case>{
           {{" diag.run@self", "device.view@all", "device.view@self", "diag.run@self\t", "", "device.view@self"},
            R"(["device.view@self","diag.run@self","device.view@all"])"},
           {{}, "[]"},
           {{" ", ""}, "[]"},
           {{"device.dial_override@self", "vip.reclaim@global", "terminal.general@self"},
            R"(["terminal.general@self","vip.reclaim@global","device.dial_override@self"])"},
       }) {
    MemSettings s;
    ASSERT_TRUE(Set(bg, s, c.in, base::Time::Unix(1)).has_value());
    EXPECT_EQ(s.values[std::string(SettingKey)], c.stored);
    // Whatever Set writes, the empty pool included, must pass Get's own checks.
    auto back = Get(bg, s);
    ASSERT_TRUE(back.has_value());
  }
}

TEST(Pool, SetRefusesTheWholeWrite) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // A valid entry ahead of the bad one does not get saved, padding does not hide a banned name,
  // and a capability without its @ scope is unknown.
  for (const auto& c : std::vector<Case>{
           {{"device.view@self", "account.caps@global"}, "capspool: \"account.caps@global\" 永不进池(见 spec §7)"},
           {{" account.manage@global "}, "capspool: \"account.manage@global\" 永不进池(见 spec §7)"},
           {{"device.view@self", "device.vip@all"}, "capspool: \"device.vip@all\" 不是可授予的能力"},
           {{"device.view"}, "capspool: \"device.view\" 不是可授予的能力"},
       }) {
    MemSettings s;
    // An earlier pool is in place so that a partial or clearing write would show.
    s.values[std::string(SettingKey)] = "[\"diag.view@self\"]";
    auto r = Set(bg, s, c.in, base::Time::Unix(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(s.writes, 0);
    EXPECT_EQ(s.values[std::string(SettingKey)], "[\"diag.view@self\"]");
  }
}

TEST(Pool, BannedAndReasons) {
  EXPECT_TRUE(Banned("account.caps@global"));
  EXPECT_TRUE(Banned("account.manage@global"));
  EXPECT_FALSE(Banned("device.view@self"));
  EXPECT_EQ(BanReason("account.caps@global"),
            "放进池会形成互授环路:两个普通用户可以互相授权,把「池 ∩ 逐个勾」塌成「池」");
  EXPECT_EQ(BanReason("account.manage@global"),
            "放进池等于让普通用户能建号 / 删号 / 重置任一成员密码,新账号自动套池全集");
  EXPECT_EQ(BanReason("device.view@self"), "");
  // Emptying one returned list must not affect the next call. The 17 has to change along with the
  // member capabilities in rbac.
  auto d = Default();
  d.clear();
  EXPECT_EQ(Default().size(), 17u);
}

}  // namespace
}  // namespace capspool
