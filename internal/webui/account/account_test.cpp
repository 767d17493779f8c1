// The account page's pure rules: a row's checkboxes by viewer and role,
// the pool editor's boxes, the key status priority, the new key's validity
// and tags with what the page says of the validity, a member's e-mail,
// and the console theme values.
#include "internal/webui/account/account.h"

#include <gtest/gtest.h>

#include "internal/rbac/rbac.h"

namespace webui {
namespace {

using coordsvc::CapKeySet;
using coordsvc::PoolView;

// Caps stays unset here, so whatever this subject gets in the tests below comes from IsOwner,
// while delegate() is not an owner and holds one capability.
rbac::Subject owner() { return {.AccountID = "acct_owner", .IsOwner = true}; }
rbac::Subject delegate() { return {.AccountID = "acct_d", .Caps = rbac::NewCapSet({"account.caps@global"})}; }

// Keeps the order of the rows, so comparing the result with a vector checks the order as well as
// the set.
std::vector<std::string> capsOf(const std::vector<capToggle>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.Cap);
  return out;
}

// The result points into the vector passed in, so that vector must outlive it. It is nullptr when
// no row carries the capability.
const capToggle* find(const std::vector<capToggle>& ts, std::string_view cap) {
  for (const auto& t : ts) {
    if (t.Cap == cap) return &t;
  }
  return nullptr;
}

TEST(CapToggles, WhoSeesWhichRows) {
  const PoolView pool{.Pool = {"device.view@self", "device.rename@self"}};
  // Err is what tells an unreadable pool from an empty one: the default PoolView{} used further
  // down has no entries either, yet its member row is visible.
  const PoolView broken{.Err = base::Error("decode member_capability_pool: bad")};
  const CapKeySet held = {"device.view@self"};
  struct Case {
    std::string name;
    rbac::Subject who;
    std::string role;
    PoolView pool;
    bool visible;
    std::size_t toggles;
  };
  // A member row is built from the pool, so a failed pool read hides it even from the owner, while
  // the owner's admin row does not need the pool and stays. The 2 is the pool's size, since the
  // held capability is already in it. The 50 is the size of the whole catalog, so a capability
  // added there changes it here and in the PoolToggles test.
  for (const auto& c : std::vector<Case>{
           {"delegate, member row", delegate(), "member", pool, true, 2},
           {"delegate, admin row", delegate(), "admin", pool, false, 0},
           {"delegate, owner row", delegate(), "owner", pool, false, 0},
           {"no caps right", {.AccountID = "x", .Caps = rbac::NewCapSet({"account.manage@global"})}, "member", pool,
            false, 0},
           {"owner, member row, pool unreadable", owner(), "member", broken, false, 0},
           {"owner, admin row, pool unreadable", owner(), "admin", broken, true, 50},
           {"owner, admin row", owner(), "admin", pool, true, 50},
       }) {
    auto [toggles, visible] = buildCapToggles(c.who, c.role, held, c.pool);
    EXPECT_EQ(visible, c.visible) << c.name;
    EXPECT_EQ(toggles.size(), c.toggles) << c.name;
  }
}

TEST(CapToggles, MemberRowListsPoolAndHeldInCatalogOrder) {
  // The pool holds two; the member also holds one the pool dropped and one
  // key outside the catalog (never shown).
  const PoolView pool{.Pool = {"topology.view@self", "device.view@self"}};
  const CapKeySet held = {"device.view@self", "device.rename@self", "bogus@self"};
  auto [toggles, visible] = buildCapToggles(owner(), "member", held, pool);
  ASSERT_TRUE(visible);
  // The pool above names topology.view@self first and it still comes out last, so the order is not
  // taken from the pool.
  EXPECT_EQ(capsOf(toggles), (std::vector<std::string>{"device.view@self", "device.rename@self", "topology.view@self"}));
  const capToggle* stale = find(toggles, "device.rename@self");
  // ASSERT and not EXPECT, because the lines after it dereference the pointer and must not run on
  // nullptr.
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(stale->Checked);
  EXPECT_TRUE(stale->OutOfPool);
  EXPECT_FALSE(find(toggles, "device.view@self")->OutOfPool);
  EXPECT_FALSE(find(toggles, "topology.view@self")->Checked);
  EXPECT_EQ(stale->Group, "self");
  EXPECT_FALSE(stale->Label.empty());
  EXPECT_FALSE(stale->GrantsSummary.empty());
}

TEST(CapToggles, EmptyPoolLeavesOnlyTheHeldOutOfPoolCapability) {
  // With no pool entries the one row comes from what the member holds. It stays listed and ticked,
  // marked as out of the pool.
  auto [toggles, visible] = buildCapToggles(delegate(), "member", {"device.rename@self"}, PoolView{});
  ASSERT_TRUE(visible);
  ASSERT_EQ(toggles.size(), 1u);
  EXPECT_EQ(toggles[0].Cap, "device.rename@self");
  EXPECT_TRUE(toggles[0].Checked && toggles[0].OutOfPool);
  // Nothing held and nothing in the pool: visible, but empty.
  auto [none, shown] = buildCapToggles(delegate(), "member", {}, PoolView{});
  EXPECT_TRUE(shown);
  EXPECT_TRUE(none.empty());
}

TEST(CapToggles, AdminRowForTheOwnerIsTheWholeCatalog) {
  // The pool is empty on purpose: no row may be flagged OutOfPool even so, because the pool does
  // not bear on an admin row. The ticks follow the held set alone.
  auto [toggles, visible] = buildCapToggles(owner(), "admin", {"device.control@all"}, PoolView{.Pool = {}});
  ASSERT_TRUE(visible);
  EXPECT_EQ(capsOf(toggles), rbac::AllCapsInCatalogOrder());
  for (const auto& t : toggles) {
    EXPECT_FALSE(t.OutOfPool) << t.Cap;
    EXPECT_EQ(t.Checked, t.Cap == "device.control@all") << t.Cap;
  }
}

TEST(PoolToggles, BannedWarnedAndInPool) {
  auto toggles = buildPoolToggles(PoolView{.Pool = {"device.view@self", "device.control@all"}});
  ASSERT_EQ(toggles.size(), 50u);
  for (const auto& t : toggles) {
    const bool banned = t.Cap == "account.caps@global" || t.Cap == "account.manage@global";
    EXPECT_EQ(t.Banned, banned) << t.Cap;
    // A reason must be present exactly when the box is banned, so neither a ban without a text nor
    // a stray text passes.
    EXPECT_EQ(!t.BanReason.empty(), banned) << t.Cap;
    EXPECT_EQ(t.WarnR1, t.Group == "others" || t.Group == "global") << t.Cap;
    EXPECT_EQ(t.InPool, t.Cap == "device.view@self" || t.Cap == "device.control@all") << t.Cap;
  }
  for (const auto& t : toggles) {
    // The text says that with this capability in the pool two ordinary users could grant each
    // other rights, leaving the pool as the sole limit in place of the pool and the individual
    // ticks together. The delegate() cases above show the ground for it: this capability alone
    // opens member rows.
    if (t.Cap == "account.caps@global") {
      EXPECT_EQ(t.BanReason, "放进池会形成互授环路:两个普通用户可以互相授权,把「池 ∩ 逐个勾」塌成「池」");
    }
  }
  // An unreadable pool: no box ticked.
  for (const auto& t : buildPoolToggles(PoolView{.Err = base::Error("bad")})) EXPECT_FALSE(t.InPool) << t.Cap;
}

TEST(AuthKeyStatus, RevokedThenExpiredThenUse) {
  // A fixed instant and not the clock, so the case where ExpiresAt equals now is exact.
  const base::Time now = base::Time::Unix(1'800'000'000);
  const base::Time past = now.Add(-std::chrono::hours(1));
  const base::Time future = now.Add(std::chrono::hours(1));
  struct Case {
    std::string name;
    protocol::AuthKey key;
    std::string status;
  };
  // Where several states hold at once, revoked wins over expired and expired over used. Use
  // finishes a single-use key but leaves a reusable one valid. Expiry is strict: a key whose
  // ExpiresAt equals now still counts as valid.
  for (const auto& c : std::vector<Case>{
           {"fresh single-use", {.ExpiresAt = future}, "有效"},
           {"used single-use", {.ExpiresAt = future, .UsedAt = past}, "已使用"},
           {"used reusable", {.Reusable = true, .ExpiresAt = future, .UsedAt = past}, "有效"},
           {"expired reusable", {.Reusable = true, .ExpiresAt = past}, "已过期"},
           {"expired and used", {.ExpiresAt = past, .UsedAt = past}, "已过期"},
           {"revoked and expired", {.ExpiresAt = past, .RevokedAt = past}, "已吊销"},
           {"revoked, live otherwise", {.Reusable = true, .ExpiresAt = future, .RevokedAt = past}, "已吊销"},
           {"expiring this instant", {.ExpiresAt = now}, "有效"},
       }) {
    EXPECT_EQ(authKeyStatus(now, c.key), c.status) << c.name;
  }
}

TEST(AuthKeyValidity, WholeHoursClampedAndSaturatingOthersRefused) {
  struct Case {
    std::string in;
    std::int64_t seconds;  // 0: refused
  };
  // Zero can mark a refusal because no accepted input gives zero seconds: "0" gives the default of
  // 24 hours, 86400. "08" is read as decimal, 8 * 3600 = 28800. The cap is 8760 * 3600 = 31536000.
  // Twenty nines do not fit in 64 bits and 400 nines not even in a double, yet both must clamp to
  // the cap and not fail as unparsable. The long negative number must be refused and not clamped.
  for (const auto& c : std::vector<Case>{
           {"", 86400},
           {"0", 86400},
           {"1", 3600},
           {"08", 28800},
           {"8760", 31'536'000},
           {"8761", 31'536'000},
           {"9000", 31'536'000},
           {"99999999999999999999", 31'536'000},
           {std::string(400, '9'), 31'536'000},
           {"abc", 0},
           {"12abc", 0},
           {"1e3", 0},
           {"-5", 0},
           {"+2", 0},
           {"1.5", 0},
           {" 2", 0},
           {"2 ", 0},
           {"-99999999999999999999", 0},
       }) {
    auto got = authKeyValidity(c.in);
    // Quotes make the cases with a leading or trailing space readable in a failure, and the cut at
    // 30 characters keeps the 400-digit one short.
    const std::string where = "\"" + c.in.substr(0, 30) + "\"";
    if (c.seconds == 0) {
      EXPECT_FALSE(got.has_value()) << where;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << where;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*got).count(), c.seconds) << where;
  }
}

TEST(AuthKeyValidityNote, SaysWhatWasMadeWhenTheHoursWereNotTaken) {
  const std::string deflt = "有效期未填或为 0,已按默认 24 小时生成。";
  const std::string capped = "有效期最长 365 天(8760 小时),已按 365 天生成。";
  // An empty note means the hours were taken as typed. 8760 is exactly the cap, so it gets none,
  // while 8761 does. "000" shows that zero is judged by value and not by its text. These
  // boundaries have to match those of authKeyValidity, or the page would describe a different
  // validity from the one made.
  for (const auto& [in, note] : std::vector<std::pair<std::string, std::string>>{
           {"", deflt},
           {"0", deflt},
           {"000", deflt},
           {"1", ""},
           {"24", ""},
           {"8760", ""},
           {"8761", capped},
           {"999999", capped},
           {"99999999999999999999", capped},
       }) {
    EXPECT_EQ(authKeyValidityNote(in), note) << in;
  }
}

TEST(MemberEmail, AnAddressOneCanSignInWith) {
  // 64 + 1 + 184 + 5 = 254, the longest length accepted. The case with one more "x" has 255 bytes
  // and is otherwise well formed, so its length alone refuses it.
  const std::string longest = std::string(64, 'a') + "@" + std::string(184, 'b') + ".test";  // 254 bytes
  // The rule is one "@" with text on both sides and no empty label in the domain, whether at its
  // start, middle or end. A domain without a dot passes, as does non-ASCII text, but spaces and
  // control characters, DEL (0x7f) included, do not.
  for (const auto& [in, ok] : std::vector<std::pair<std::string, bool>>{
           {"m@example.test", true},
           {"first.last+tag@sub.example.com", true},
           {"owner@localhost", true},
           {"用户@例子.中国", true},
           {longest, true},
           {longest + "x", false},
           {"not-an-email", false},
           {"@example.com", false},
           {"m@", false},
           {"m@@example.com", false},
           {"a@b@example.com", false},
           {"m@.example.com", false},
           {"m@example..com", false},
           {"m@example.com.", false},
           {"m @example.com", false},
           {"m@exa\tmple.com", false},
           {std::string("m@exa\x7fmple.com"), false},
           {std::string("m@ex\nample.com"), false},
           {"", false},
       }) {
    EXPECT_EQ(memberEmailOK(in), ok) << in;
  }
}

TEST(AuthKeyTags, PrefixedSplitAndRefused) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    std::optional<V> out;
  };
  // Commas and whitespace both separate, and "tag:" is added where it is missing. Input with no
  // tags gives an empty list, which is distinct from nullopt, the refusal. One bad tag refuses the
  // whole input, as "ok tag:Bad" shows. Duplicates are kept, and a second "tag:" is not stripped
  // but makes the tag invalid.
  for (const auto& c : std::vector<Case>{
           {"", V{}},
           {" ,\t\n", V{}},
           {"laptop, tag:home", V{"tag:laptop", "tag:home"}},
           {"a-b_c 9", V{"tag:a-b_c", "tag:9"}},
           {"x x", V{"tag:x", "tag:x"}},
           {"Laptop", std::nullopt},
           {"a.b", std::nullopt},
           {"tag:", std::nullopt},
           {"ok tag:Bad", std::nullopt},
           {"tag:tag:x", std::nullopt},
           {"家", std::nullopt},
       }) {
    EXPECT_EQ(authKeyTags(c.in), c.out) << c.in;
  }
}

TEST(SystemTheme, ValuesAndCycle) {
  for (const char* t : {"auto", "light", "dark", "oled", "vscode"}) EXPECT_EQ(validateSystemTheme(t).value(), t);
  auto bad = validateSystemTheme("bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "无效的系统主题值 \"bogus\",支持:auto / light / dark / oled / vscode");
  // The rejected value is echoed with its quote and line break escaped, so the message stays on
  // one line and shows where the value ends.
  EXPECT_EQ(validateSystemTheme("\"\n").error().Text(),
            "无效的系统主题值 \"\\\"\\n\",支持:auto / light / dark / oled / vscode");
  // The empty value is refused here although nextSystemTheme accepts it. postV2Theme therefore
  // tests for an empty field first and takes it as a request to cycle.
  EXPECT_FALSE(validateSystemTheme(""));
  EXPECT_FALSE(validateSystemTheme("Dark"));
  struct Case {
    std::string from, to;
  };
  // The last theme wraps round to "auto", and an unknown or empty value moves on as "auto" would,
  // to "light". postV2Theme passes the result through validateSystemTheme, so a theme added to the
  // cycle must be accepted there too.
  for (const auto& c : std::vector<Case>{{"auto", "light"}, {"light", "dark"}, {"dark", "oled"}, {"oled", "vscode"},
                                         {"vscode", "auto"}, {"sepia", "light"}, {"", "light"}}) {
    EXPECT_EQ(nextSystemTheme(c.from), c.to) << c.from;
  }
}

}  // namespace
}  // namespace webui
