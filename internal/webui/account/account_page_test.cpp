// The account page through the console's route table: what each viewer
// sees (the users table's three gates, the pool editor, the keys table),
// hostile account and key fields, and the thirteen writes with their
// result texts, refusals and stored effects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/crypto/attempts.h"
#include "internal/crypto/password.h"
#include "internal/rbac/rbac.h"
#include "internal/webui/account/account.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;
using testing::contains;
using testing::form;
using testing::LogCapture;
using testing::tagsWhere;
using testing::textWhere;

// Builds the body a browser sends for ticked boxes: the key repeated once for each value, as in
// "caps=a&caps=b". Values are escaped because capability names hold "@". An empty list gives an
// empty body, the same as no box ticked.
std::string capsForm(const std::vector<std::string>& caps, std::string_view key = "caps") {
  std::string out;
  for (const auto& c : caps) {
    if (!out.empty()) out += "&";
    out += std::string(key) + "=" + base::QueryEscape(c);
  }
  return out;
}

// Counts the tags with this name whose attribute has exactly this value. Attr returns null for a
// missing attribute, so it is tested before it is dereferenced.
int countTags(const std::vector<Token>& tags, std::string_view name, std::string_view attr, std::string_view value) {
  int n = 0;
  for (const auto& t : tags) n += t.name == name && t.Attr(attr) && *t.Attr(attr) == value;
  return n;
}

// Starts the console's routes on default dependencies before each test. A test that needs others,
// such as a read-only box, changes a copy of consoleDeps() and calls start again. The helpers
// write straight to the store to set up states that the page's own forms would refuse.
class AccountPage : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
  }
  // Returns the first column of the first row; further rows are ignored, so a query with several
  // must order them. The two markers keep a missing row and a NULL from passing for an empty text.
  std::string sql1(const std::string& q) {
    auto rows = store::testing::Sql(*s_, q);
    return rows.empty() ? "<no row>" : rows[0].IsNull(0) ? "<NULL>" : rows[0].Text(0);
  }
  // Stores the text as it stands, without checking it, which lets a test plant an empty pool or
  // broken JSON. The value goes between single quotes in the statement, so it must not contain
  // one.
  void setPool(const std::string& value) {
    store::testing::Script(*s_, "INSERT OR REPLACE INTO coord_settings (key, value, updated_at) VALUES "
                                "('member_capability_pool', '" + value + "', '2026-01-01T00:00:00Z')");
  }
  // The tail is SQL text for the last six columns in order: reusable, tags, expires_at,
  // created_at, used_at and revoked_at. This makes expired and used keys possible without waiting
  // or registering a device.
  void key(const std::string& id, const std::string& account, const std::string& tail) {
    store::testing::Script(*s_, "INSERT INTO auth_keys (key_id, account_id, secret_hash, reusable, tags, expires_at, "
                                "created_at, used_at, revoked_at) VALUES ('" + id + "', '" + account + "', 'h', " + tail + ")");
  }
  // A browser's own form post (a navigation): the CSRF token in the form
  // and none of a script's headers.
  testing::Answer formPost(const std::string& who, const std::string& path, std::string body) {
    // Calls token(who) anew each time, so two posts by one account do not share a session. A test
    // that depends on staying in one session takes a token itself and uses formPostAs.
    return formPostAs(token(who), "POST", path, std::move(body));
  }
  // As formPost, in the session of the token (a GET has no body).
  testing::Answer formPostAs(const std::string& tok, const std::string& method, const std::string& path,
                             std::string body, const testing::HeaderList& extra = {}) {
    testing::HeaderList h;
    std::string csrf;
    // The session's headers are those of a script. The CSRF header is taken out and kept for the
    // body, and the others, which carry the session, go through unchanged.
    for (auto& [k, v] : session(tok)) {
      if (k == "X-CSRF-Token") {
        csrf = v;
      } else {
        h.emplace_back(k, v);
      }
    }
    // This header marks the request as a navigation, for which a refusal is answered with the
    // console page instead of plain text.
    h.emplace_back("Sec-Fetch-Mode", "navigate");
    h.insert(h.end(), extra.begin(), extra.end());
    // An empty body becomes "csrf_token=T" and "a=1" becomes "a=1&csrf_token=T". A GET drops the
    // token.
    if (method == "POST") body += (body.empty() ? "csrf_token=" : "&csrf_token=") + base::QueryEscape(csrf);
    return testing::serve(routes_, method, path, h, body);
  }
  // Uses EXPECT because a fatal ASSERT needs a function that returns void. After a wrong status
  // the test therefore goes on with whatever body came back.
  std::string page(const std::string& who) {
    auto a = call(who, "GET", "/ui/account");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }
};

// Both are in seconds, like expires_at: one far ahead of the clock, the other behind it. kPast is
// still later than the 1500000000 that the dead keys below use as created_at, so those keys expire
// after they were made.
constexpr std::int64_t kFuture = 4'000'000'000;
constexpr std::int64_t kPast = 1'600'000'000;

// The owner is the viewer with every gate open, so this test fixes the full layout. The tests
// after it check what drops out for lesser viewers.
TEST_F(AccountPage, OwnerSeesEveryRowThePoolAndTheKeys) {
  auto toks = Tokenize(page("acct_owner"));
  // A position of 0 means that the block's text starts with the heading, not merely that it
  // contains it.
  EXPECT_EQ(textWhere(toks, "id", "acct-self").find("我的账户"), 0u);
  EXPECT_TRUE(contains(textWhere(toks, "id", "acct-self"), "acct_owner"));
  // The owner's own row: "所有者", "全部权限", no controls.
  const std::string own = textWhere(toks, "id", "user-acct_owner");
  EXPECT_TRUE(contains(own, "所有者")) << own;
  EXPECT_TRUE(contains(own, "全部权限")) << own;
  EXPECT_TRUE(contains(own, "本人")) << own;
  // A member row: its status and one drawer template with every section.
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-acct_a"), "正常 · 已授权 0 项"));
  // The controls sit in a separate template element, not in the visible row. Each form is counted,
  // so a section rendered twice fails as well as a missing one.
  auto row = tagsWhere(toks, "id", "tpl-user-acct_a");
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_a/role"), 1);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_a/caps"), 1);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_a/caps/reset"), 1);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_a/reset-password"), 1);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_a/delete"), 1);
  EXPECT_EQ(countTags(row, "input", "name", "caps"), 17);  // the default pool
  EXPECT_EQ(countTags(row, "option", "value", "standard"), 1);
  // The pool editor: 50 boxes, the two banned ones disabled.
  auto pool = tagsWhere(toks, "id", "pool-form");
  EXPECT_EQ(countTags(pool, "input", "name", "pool_caps"), 50);
  int disabled = 0;
  // The attribute counts by its presence alone, since disabled needs no value.
  for (const auto& t : pool) disabled += t.name == "input" && t.Attr("disabled") != nullptr;
  EXPECT_EQ(disabled, 2);
  EXPECT_NE(byID(toks, "user-create"), nullptr);
  // The role select belongs to the owner's create form only; the delegated manager below gets the
  // same form without it.
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "user-create"), "select", "name", "role"), 1);
  // No keys: one row across the eight columns of a viewer of every key.
  auto keys = tagsWhere(toks, "id", "keys-table");
  EXPECT_EQ(countTags(keys, "td", "colspan", "8"), 1);
  EXPECT_TRUE(contains(textWhere(toks, "id", "keys-table"), "还没有 auth-key。"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "keys-table"), "所属账号"));
}

TEST_F(AccountPage, PlainMemberSeesOwnBlockAndKeysOnly) {
  auto toks = Tokenize(page("acct_a"));
  EXPECT_NE(byID(toks, "acct-self"), nullptr);
  EXPECT_EQ(byID(toks, "acct-users"), nullptr);
  EXPECT_EQ(byID(toks, "key-create"), nullptr);
  // One column fewer than the owner's table, because the account column is left out. The empty
  // table's single cell must span exactly the columns shown.
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "keys-table"), "td", "colspan", "7"), 1);
  EXPECT_FALSE(contains(textWhere(toks, "id", "keys-table"), "所属账号"));
  // A GET on the paths that the create forms post to leads back to the account page, even for a
  // viewer who is shown neither form.
  for (const char* path : {"/ui/users", "/ui/auth-keys"}) {
    auto a = call("acct_a", "GET", path);
    EXPECT_EQ(a.status, 302) << path;
    EXPECT_EQ(a.headers.Get("Location"), "/ui/account") << path;
  }
}

TEST_F(AccountPage, DelegatedAdministratorGetsPanelsOnMemberRowsOnly) {
  grant("acct_a", {"account.caps@global"});
  // Sets up one row of each kind for acct_a to look at: the viewer's own, an administrator
  // (acct_b) and a plain member (acct_c). Only the last may have controls.
  store::testing::Script(*s_, "UPDATE accounts SET role = 'admin' WHERE id = 'acct_b';"
                              "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                              "('acct_c', 'c@example.com', 'x', '2026-01-02T00:00:00Z')");
  auto toks = Tokenize(page("acct_a"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-acct_a"), "本人"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-acct_b"), "—"));
  EXPECT_EQ(byID(toks, "tpl-user-acct_b"), nullptr);
  EXPECT_EQ(byID(toks, "tpl-user-acct_owner"), nullptr);
  auto row = tagsWhere(toks, "id", "tpl-user-acct_c");
  // "account.caps@global" opens the capability form alone. Changing a role stays with the owner,
  // and deleting needs "account.manage@global", which is granted further down.
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_c/caps"), 1);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_c/role"), 0);
  EXPECT_EQ(countTags(row, "form", "action", "/ui/users/acct_c/delete"), 0);
  EXPECT_EQ(byID(toks, "user-create"), nullptr);
  EXPECT_EQ(byID(toks, "acct-pool"), nullptr);
  // A manager may reset and delete members but not administrators.
  grant("acct_a", {"account.manage@global"});
  toks = Tokenize(page("acct_a"));
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "tpl-user-acct_c"), "form", "action", "/ui/users/acct_c/delete"), 1);
  EXPECT_EQ(byID(toks, "tpl-user-acct_b"), nullptr);
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "user-create"), "select", "name", "role"), 0);
}

TEST_F(AccountPage, EmptyPoolShowsTheNoticeAndTheHeldOutOfPoolBox) {
  setPool("[]");
  // The capability is held although the pool is empty. Its box must still be shown and ticked,
  // otherwise nobody could see that the member holds it or untick it.
  grant("acct_a", {"device.rename@self"});
  auto toks = Tokenize(page("acct_owner"));
  const std::string tpl = textWhere(toks, "id", "tpl-user-acct_a");
  EXPECT_TRUE(contains(tpl, "当前池为空，普通用户不能获得任何权限。"));
  EXPECT_TRUE(contains(tpl, "池外"));
  auto row = tagsWhere(toks, "id", "tpl-user-acct_a");
  // Fatal, because the loop below would pass without checking anything if there were no box.
  ASSERT_EQ(countTags(row, "input", "name", "caps"), 1);
  for (const auto& t : row) {
    if (t.name == "input" && t.Attr("name") && *t.Attr("name") == "caps") {
      EXPECT_EQ(*t.Attr("value"), "device.rename@self");
      EXPECT_NE(t.Attr("checked"), nullptr);
    }
  }
}

TEST_F(AccountPage, UnreadablePoolHidesTheEditorAndMemberPanels) {
  // Not valid JSON, so the pool cannot be read. This differs from the empty pool above, which is
  // readable and allows nothing.
  setPool("{broken");
  store::testing::Script(*s_, "UPDATE accounts SET role = 'admin' WHERE id = 'acct_b'");
  auto toks = Tokenize(page("acct_owner"));
  // rfind with position 0 tests for a prefix. What follows the prefix is the cause of the failure,
  // which the test does not pin.
  EXPECT_EQ(textWhere(toks, "id", "pool-err").rfind("成员权限池读取失败:", 0), 0u) << textWhere(toks, "id", "pool-err");
  EXPECT_NE(byID(toks, "pool-broken"), nullptr);
  EXPECT_EQ(byID(toks, "pool-form"), nullptr);
  // The member row keeps its reset and delete controls, without a panel.
  auto member = tagsWhere(toks, "id", "tpl-user-acct_a");
  EXPECT_EQ(countTags(member, "form", "action", "/ui/users/acct_a/caps"), 0);
  EXPECT_EQ(countTags(member, "form", "action", "/ui/users/acct_a/delete"), 1);
  // The administrator row stays editable for the owner: the whole catalog.
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "tpl-user-acct_b"), "input", "name", "caps"), 50);
}

TEST_F(AccountPage, HostileAccountAndKeyFieldsStayData) {
  // Mixes characters that end an attribute, a tag or a JSON string with U+2028, which older
  // JavaScript takes for a line end. It has to survive in markup, in attributes and in
  // confirmation texts.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028@x";
  const std::string js = "javascript:alert(3)//@x";
  // The same text as evil, with its single quote doubled as SQL needs inside a literal. The stored
  // e-mail is therefore equal to evil, which the comparisons below rely on.
  store::testing::Script(*s_, "UPDATE accounts SET email = '" + std::string("\"''><script>alert(1)</script><img src=x "
                              "onerror=alert(2)>{\"a\":\"}]\u2028@x") + "' WHERE id = 'acct_b';"
                              "UPDATE accounts SET email = '" + js + "' WHERE id = 'acct_a'");
  // The key's id and its tags carry markup too. The tags column is JSON, so the quote inside the
  // second tag is escaped once more for JSON.
  key("k\"><u>x", "acct_b", "0, '[\"tag:</script><script>alert(4)</script>\",\"tag:\\\"}]\"]', " +
                                std::to_string(kFuture) + ", 1700000000, NULL, NULL");
  auto a = call("acct_owner", "GET", "/ui/account");
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  int scripts = 0, forms = 0;
  for (const auto& t : toks) {
    // Only start tags matter here. If any stored value had been taken as markup, it would show up
    // as an img, a u, an onerror attribute or a script without src.
    if (t.kind != Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_NE(t.name, "u");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    if (t.name == "script") {
      ++scripts;
      EXPECT_NE(t.Attr("src"), nullptr) << "inline script";
    }
    if (t.name == "form") {
      ++forms;
      ASSERT_NE(t.Attr("action"), nullptr);
      EXPECT_EQ(t.Attr("action")->rfind("/ui/", 0), 0u) << *t.Attr("action");
    }
    for (const char* u : {"href", "action", "src", "formaction"}) {
      if (t.Attr(u)) {
        EXPECT_EQ(t.Attr(u)->rfind("javascript:", 0), std::string::npos) << *t.Attr(u);
      }
    }
  }
  // Shows that the loop really met the page's forms; on an empty page its checks would all pass.
  EXPECT_GT(forms, 10);
  EXPECT_EQ(scripts, 4);  // htmx, the polling gate, the shell's and the page's
  // The values come back whole where they are shown.
  EXPECT_EQ(*byID(toks, "user-acct_b")->Attr("data-email"), evil);
  EXPECT_EQ(*byID(toks, "tpl-user-acct_b")->Attr("data-email"), evil);
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-acct_a"), js));
  EXPECT_TRUE(contains(textWhere(toks, "id", "keys-table"), "tag:</script><script>alert(4)</script>"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "keys-table"), "k\"><u>x"));
  // In the path the id k"><u>x is percent-encoded: the quote as %22, ">" as %3E and "<" as %3C.
  // The revoke form therefore still addresses this very key.
  EXPECT_EQ(countTags(tagsWhere(toks, "id", "keys-table"), "form", "action", "/ui/auth-keys/k%22%3E%3Cu%3Ex/revoke"),
            1);
  for (const auto& t : tagsWhere(toks, "id", "tpl-user-acct_b")) {
    if (t.Attr("data-confirm")) {
      EXPECT_TRUE(contains(*t.Attr("data-confirm"), evil)) << *t.Attr("data-confirm");
    }
  }
}

TEST_F(AccountPage, ReadOnlyBoxDisablesEverySubmitButton) {
  grant("acct_a", {"device.view@self"});
  // A live and an expired key are both needed: the live one brings the revoke button, the dead one
  // the delete and clear buttons.
  key("k_live", "acct_owner", "0, '[]', " + std::to_string(kFuture) + ", 1700000000, NULL, NULL");
  key("k_dead", "acct_owner", "0, '[]', " + std::to_string(kPast) + ", 1500000000, NULL, NULL");
  // The keys and the grant are stored first; only then is the console started again as read-only
  // on the same store.
  Deps d = consoleDeps();
  d.Writable = false;
  start(std::move(d));
  auto toks = Tokenize(page("acct_owner"));
  int submits = 0;
  // Limited to the page's content, so buttons of the surrounding console are not judged.
  for (const auto& t : tagsWhere(toks, "id", "content")) {
    if (t.name != "button" || !t.Attr("type") || *t.Attr("type") != "submit") continue;
    ++submits;
    EXPECT_NE(t.Attr("disabled"), nullptr);
    ASSERT_NE(t.Attr("title"), nullptr);
    EXPECT_EQ(*t.Attr("title"), "只读 standby:写操作已禁用");
  }
  // Password, create, the rows' eight, the pool, the key form, clear,
  // revoke and delete.
  EXPECT_GE(submits, 14);
}

// ---- Members, roles, capabilities and the pool

TEST_F(AccountPage, CreateGrantPresetAndShrinkThePool) {
  // Must exist before the first post, as it can only count the lines logged during its lifetime.
  LogCapture logs;
  // The blanks around the address must be gone from the message, the stored row and the audit
  // line, which are all compared with the trimmed form.
  auto created = call("acct_owner", "POST", "/ui/users",
                      form({{"email", " m@example.test "}, {"password", "twelve-chars"}, {"role", "member"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto toks = Tokenize(created.body);
  EXPECT_EQ(textWhere(toks, "id", "users-ok"), "已创建成员账号:m@example.test");
  const std::string id = sql1("SELECT id FROM accounts WHERE email = 'm@example.test'");
  // A new member starts with the whole default pool, 17 capabilities, and must change the password
  // first.
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-" + id), "待首次改密 · 已授权 17 项"))
      << textWhere(toks, "id", "user-" + id);
  EXPECT_EQ(logs.count("admin: owner@example.test account-create-member m@example.test ok"), 1);

  std::vector<std::string> standard;
  for (const auto& p : rbac::MemberPresets()) {
    if (p.Key == "standard") standard = p.Caps;
  }
  // Pinned because the later numbers follow from it: 13 granted, then 12 left once the pool loses
  // one of them. It also fails when no preset has the key "standard".
  ASSERT_EQ(standard.size(), 13u);
  auto caps = call("acct_owner", "POST", "/ui/users/" + id + "/caps", capsForm(standard));
  ASSERT_EQ(caps.status, 200) << caps.body;
  toks = Tokenize(caps.body);
  EXPECT_EQ(textWhere(toks, "id", "users-ok"), "已更新能力授权");
  EXPECT_TRUE(contains(textWhere(toks, "id", "user-" + id), "已授权 13 项"));

  // Every member capability except device.rename@self. The preset contains that one, so saving
  // this pool must take it away from the member.
  std::vector<std::string> pool;
  for (const auto& c : rbac::MemberCaps()) {
    if (c != "device.rename@self") pool.push_back(c);
  }
  auto shrunk = call("acct_owner", "POST", "/ui/account/caps-pool", capsForm(pool, "pool_caps"));
  ASSERT_EQ(shrunk.status, 200) << shrunk.body;
  EXPECT_EQ(textWhere(Tokenize(shrunk.body), "id", "users-ok"),
            "已保存权限池;按新池收窄,撤销了以下成员的池外能力 —— m@example.test: device.rename@self");
  // The revocation gets an audit line of its own that names the member, besides the line for the
  // pool change.
  EXPECT_EQ(logs.count("caps-pool-revoke m@example.test ok"), 1);
  EXPECT_EQ(sql1("SELECT count(*) FROM account_capabilities WHERE account_id = '" + id + "'"), "12");
  // Unchanged again: nothing revoked.
  EXPECT_EQ(textWhere(Tokenize(call("acct_owner", "POST", "/ui/account/caps-pool", capsForm(pool, "pool_caps")).body),
                      "id", "users-ok"),
            "已保存权限池");
}

TEST_F(AccountPage, CreateRefusals) {
  LogCapture logs;
  struct Case {
    std::string who, body;
    int status;
    std::string text;
  };
  grant("acct_a", {"account.manage@global"});
  // The second case must clash although the address is typed in mixed case, so the comparison
  // cannot be by exact text. Each refusal here answers a script's request, as plain text with a
  // line end.
  for (const auto& c : std::vector<Case>{
           {"acct_owner", form({{"email", "   "}, {"password", "twelve-chars"}}), 400, "email required\n"},
           {"acct_owner", form({{"email", "A@Example.com"}, {"password", "twelve-chars"}}), 409,
            "email already exists\n"},
           {"acct_owner", form({{"email", "s@example.com"}, {"password", "short"}}), 400,
            "password too short (>= 12)\n"},
       }) {
    auto a = call(c.who, "POST", "/ui/users", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // A manager who is not the owner asking for an administrator gets a
  // member; the owner gets an administrator.
  auto m = call("acct_a", "POST", "/ui/users", form({{"email", "x@example.com"}, {"password", "twelve-chars"}, {"role", "admin"}}));
  // The request asked for "admin", yet both the message and the audit line must name the role
  // really given. This fails if either is built from the form.
  EXPECT_EQ(textWhere(Tokenize(m.body), "id", "users-ok"), "已创建成员账号:x@example.com");
  EXPECT_EQ(logs.count("account-create-member x@example.com ok"), 1);
  auto o = call("acct_owner", "POST", "/ui/users", form({{"email", "y@example.com"}, {"password", "twelve-chars"}, {"role", "admin"}}));
  EXPECT_EQ(textWhere(Tokenize(o.body), "id", "users-ok"), "已创建管理员账号:y@example.com");
  EXPECT_EQ(sql1("SELECT role FROM accounts WHERE email = 'y@example.com'"), "admin");
  // A failed request audits the role it asked for.
  call("acct_owner", "POST", "/ui/users", form({{"email", "y@example.com"}, {"password", "twelve-chars"}, {"role", "admin"}}));
  // The address is taken by now, so the create fails and returns no role to log. The name then
  // comes from the request, and "err=" tells this line from the earlier success.
  EXPECT_EQ(logs.count("account-create-admin y@example.com err="), 1);
}

TEST_F(AccountPage, FormPostRefusalsComeBackAsTheConsolePage) {
  grant("acct_a", {"account.manage@global", "authkey.create@self", "authkey.revoke@self"});
  // A live key of acct_a. The delete case below needs one that is still valid, and the final count
  // expects it to be the only key.
  key("k_live", "acct_a", "0, '[]', " + std::to_string(kFuture) + ", 1, NULL, NULL");
  // 250 letters and the 12 characters of "@example.com" make 262, above the 254 that the query at
  // the end checks for.
  const std::string tooLong = std::string(250, 'a') + "@example.com";
  struct Case {
    std::string who, path, body;
    int status;
    std::string where, text;
  };
  // Each row names the element where the message must appear: "users-err" for the account forms
  // and "keys-err" for the key forms. The rows mix refusals made by the handlers with those of the
  // service. The long tag list has 17 entries, one above the limit.
  for (const auto& c : std::vector<Case>{
           {"acct_owner", "/ui/users", form({{"email", "   "}, {"password", "twelve-chars"}}), 400, "users-err",
            "email required"},
           {"acct_owner", "/ui/users", form({{"email", "A@Example.com"}, {"password", "twelve-chars"}}), 409,
            "users-err", "email already exists"},
           {"acct_owner", "/ui/users", form({{"email", "s@example.com"}, {"password", "short"}}), 400, "users-err",
            "password too short (>= 12)"},
           {"acct_owner", "/ui/users", form({{"email", "not-an-email"}, {"password", "twelve-chars"}}), 400,
            "users-err", std::string(kMemberEmailRefusal)},
           {"acct_owner", "/ui/users", form({{"email", tooLong}, {"password", "twelve-chars"}}), 400, "users-err",
            std::string(kMemberEmailRefusal)},
           {"acct_a", "/ui/users/acct_b/role", form({{"role", "admin"}}), 403, "users-err", "forbidden: owner only"},
           {"acct_owner", "/ui/users/acct_owner/caps", "", 403, "users-err", "不能修改自己的能力"},
           {"acct_a", "/ui/auth-keys", form({{"tags", "Laptop"}}), 400, "keys-err", std::string(kAuthKeyTagRefusal)},
           {"acct_a", "/ui/auth-keys", form({{"tags", "t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13 t14 t15 t16 t17"}}), 400,
            "keys-err", "最多 16 个 tag"},
           {"acct_a", "/ui/auth-keys", form({{"expiresHours", "1e3"}}), 400, "keys-err",
            std::string(kAuthKeyHoursRefusal)},
           {"acct_a", "/ui/auth-keys/k_live/delete", "", 400, "keys-err", "只能删除失效的 key"},
           {"acct_a", "/ui/auth-keys/nope/revoke", "", 404, "keys-err", "not found"},
       }) {
    auto a = formPost(c.who, c.path, c.body);
    // The path and the first 40 characters of the body tell which case failed, without printing
    // the overlong address in full.
    const std::string where = c.path + " " + c.body.substr(0, 40);
    EXPECT_EQ(a.status, c.status) << where;
    EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8") << where;
    auto toks = Tokenize(a.body);
    // The whole console: the side bar, the page's title, the message in the
    // card of the form.
    EXPECT_NE(byID(toks, "sidebar"), nullptr) << where;
    EXPECT_TRUE(contains(a.body, "<h1>账户管理</h1>")) << where;
    EXPECT_EQ(textWhere(toks, "id", c.where), c.text) << where;
  }
  // The refusals must also leave the store as it was: no new account, and k_live still the only
  // key.
  EXPECT_EQ(sql1("SELECT count(*) FROM accounts WHERE email IN ('s@example.com', 'not-an-email')"), "0");
  EXPECT_EQ(sql1("SELECT count(*) FROM accounts WHERE length(email) > 254"), "0");
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");
  // The same refusal to a script stays the plain-text answer.
  auto script = call("acct_owner", "POST", "/ui/users", form({{"email", "not-an-email"}, {"password", "twelve-chars"}}));
  EXPECT_EQ(script.status, 400);
  EXPECT_EQ(script.body, std::string(kMemberEmailRefusal) + "\n");
}

TEST_F(AccountPage, RevokeAsksFirstNamingTheKeyAndItsDevices) {
  key("k_live", "acct_owner", "0, '[]', " + std::to_string(kFuture) + ", 1, NULL, NULL");
  const auto toks = Tokenize(page("acct_owner"));
  // Points into toks, which is const and lives to the end of the test, so the pointer stays valid.
  const Token* revoke = nullptr;
  for (const Token& t : toks) {
    if (t.name == "form" && t.Attr("action") && *t.Attr("action") == "/ui/auth-keys/k_live/revoke") revoke = &t;
  }
  ASSERT_NE(revoke, nullptr);
  ASSERT_NE(revoke->Attr("data-confirm"), nullptr);
  // The form carries two questions. This one warns that the devices registered with the key are
  // revoked too; data-confirm-alone is for revoking the key by itself and says that they are not
  // affected.
  EXPECT_EQ(*revoke->Attr("data-confirm"), "吊销 key k_live?用它注册的设备也会一并被吊销。此操作不可撤销。");
  ASSERT_NE(revoke->Attr("data-confirm-alone"), nullptr);
  EXPECT_EQ(*revoke->Attr("data-confirm-alone"), "吊销 key k_live?用它注册的设备不受影响。此操作不可撤销。");
  EXPECT_NE(revoke->Attr("data-cf-danger"), nullptr);
}

TEST_F(AccountPage, NewKeySaysWhatItsValidityWasMadeOf) {
  // An empty and a zero hour count both fall back to 24 hours and say so. 999999 is above 8760 and
  // is cut to a year with its own note. 48 is taken as typed and needs none.
  for (const auto& [hours, note] : std::vector<std::pair<std::string, std::string>>{
           {"", "有效期未填或为 0,已按默认 24 小时生成。"},
           {"0", "有效期未填或为 0,已按默认 24 小时生成。"},
           {"999999", "有效期最长 365 天(8760 小时),已按 365 天生成。"},
           {"48", ""},
       }) {
    auto a = call("acct_owner", "POST", "/ui/auth-keys", form({{"expiresHours", hours}}));
    ASSERT_EQ(a.status, 200) << hours;
    auto toks = Tokenize(a.body);
    EXPECT_EQ(textWhere(toks, "id", "new-key-note"), note) << hours;
  }
}

TEST_F(AccountPage, NonOwnerWithEveryCapabilityCannotSetRolesOrForgeGrants) {
  // Granted directly in the store, past the pool and the service's checks. Holding the whole
  // catalog must still not stand in for being the owner.
  for (const auto& c : rbac::AllCapsInCatalogOrder()) ASSERT_TRUE(s_->GrantCapability(ctx_, "acct_a", c));
  auto role = call("acct_a", "POST", "/ui/users/acct_b/role", form({{"role", "admin"}}));
  EXPECT_EQ(role.status, 403);
  EXPECT_EQ(role.body, "forbidden: owner only\n");
  // One real capability together with one that does not exist. The count of 0 below shows that the
  // whole request is refused, not just its bad half.
  auto forged = call("acct_a", "POST", "/ui/users/acct_b/caps", capsForm({"device.view@self", "x@y"}));
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "forbidden: capability \"x@y\" is not grantable to this account by you\n");
  EXPECT_EQ(sql1("SELECT count(*) FROM account_capabilities WHERE account_id = 'acct_b'"), "0");
  EXPECT_EQ(sql1("SELECT role FROM accounts WHERE id = 'acct_b'"), "member");
  struct Case {
    std::string who, path, text;
  };
  for (const auto& c : std::vector<Case>{{"acct_a", "/ui/users/acct_a/caps", "不能修改自己的能力\n"},
                                         {"acct_a", "/ui/users/acct_a/caps/reset", "不能重置自己的能力\n"},
                                         {"acct_owner", "/ui/users/acct_owner/role", "不能修改自己的角色\n"}}) {
    // The same body is posted to all three paths. It makes no difference to the two capability
    // forms, because the check for one's own account comes before the body is read.
    auto a = call(c.who, "POST", c.path, form({{"role", "admin"}}));
    EXPECT_EQ(a.status, 403) << c.path;
    EXPECT_EQ(a.body, c.text) << c.path;
  }
}

TEST_F(AccountPage, OutOfPoolBoxMustBeUntickedAndRoleChangesReportRevocations) {
  // The pool is narrowed first and the grants are written directly afterwards, so acct_a holds
  // device.rename@self from outside the pool without any revocation having run.
  setPool("[\"device.view@self\"]");
  grant("acct_a", {"device.view@self", "device.rename@self"});
  // Sending the held out-of-pool capability back is refused as a whole; the member keeps both.
  // Leaving it out, as the next post does, is the way to drop it.
  auto kept = call("acct_owner", "POST", "/ui/users/acct_a/caps", capsForm({"device.view@self", "device.rename@self"}));
  EXPECT_EQ(kept.status, 400);
  EXPECT_EQ(kept.body.rfind("「", 0), 0u) << kept.body;
  EXPECT_TRUE(contains(kept.body, "」已不在成员权限池内,无法再授予。")) << kept.body;
  EXPECT_EQ(sql1("SELECT count(*) FROM account_capabilities WHERE account_id = 'acct_a'"), "2");
  auto dropped = call("acct_owner", "POST", "/ui/users/acct_a/caps", capsForm({"device.view@self"}));
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_EQ(sql1("SELECT group_concat(capability) FROM account_capabilities WHERE account_id = 'acct_a'"),
            "device.view@self");

  // Promotion changes only the role; demotion revokes what the pool lacks.
  EXPECT_EQ(textWhere(Tokenize(call("acct_owner", "POST", "/ui/users/acct_b/role", form({{"role", "admin"}})).body),
                      "id", "users-ok"),
            "已更新角色");
  // Given while acct_b is an administrator, to whom the member pool does not apply. Two of the
  // three lie outside it.
  grant("acct_b", {"device.control@all", "device.view@all", "device.view@self"});
  // The blanks around "member" are trimmed. The demotion keeps device.view@self, the pool's only
  // entry, and reports the other two in sorted order.
  EXPECT_EQ(textWhere(Tokenize(call("acct_owner", "POST", "/ui/users/acct_b/role", form({{"role", " member "}})).body),
                      "id", "users-ok"),
            "已更新角色;按成员权限池撤销了:device.control@all、device.view@all");
  // Only two roles can be assigned. The owner's passes the handler unchecked and is refused by the
  // service.
  auto bad = call("acct_owner", "POST", "/ui/users/acct_b/role", form({{"role", "owner"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "无效角色(仅 admin/member)\n");
  // Reset to the template: a member ends with exactly the pool.
  grant("acct_b", {"diag.view@self"});
  // The stray diag.view@self must vanish, so the reset replaces the account's capabilities and
  // does not merely add the missing ones.
  auto reset = call("acct_owner", "POST", "/ui/users/acct_b/caps/reset");
  EXPECT_EQ(textWhere(Tokenize(reset.body), "id", "users-ok"), "已重置为默认模板");
  EXPECT_EQ(sql1("SELECT group_concat(capability) FROM account_capabilities WHERE account_id = 'acct_b'"),
            "device.view@self");
}

TEST_F(AccountPage, ResetPasswordAndDelete) {
  // Gives acct_a one device, which is what blocks its deletion below and supplies the 1 in that
  // message.
  create(device("d1", "10.0.0.5", "acct_a"));
  auto reset = call("acct_owner", "POST", "/ui/users/acct_b/reset-password", form({{"password", "another-12ch"}}));
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(textWhere(Tokenize(reset.body), "id", "users-ok"), "已重置密码,成员下次登录需改密");
  // A password chosen by somebody else must be changed at the next login, and the row in the same
  // answer already shows this.
  EXPECT_EQ(sql1("SELECT must_change_password FROM accounts WHERE id = 'acct_b'"), "1");
  EXPECT_TRUE(contains(textWhere(Tokenize(reset.body), "id", "user-acct_b"), "待首次改密"));
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"/ui/users/acct_a/delete", 400, "该账号下还有 1 台设备,请先删除设备\n"},
           {"/ui/users/acct_owner/delete", 400, "不能删除管理员账号\n"},
           {"/ui/users/nobody/delete", 404, "not found\n"},
           {"/ui/users/acct_owner/reset-password", 400, "管理员账号请用「我的账户」改密\n"},
       }) {
    // The password field is sent to the delete paths as well, where it has no effect, since that
    // handler does not read the body.
    auto a = call("acct_owner", "POST", c.path, form({{"password", "another-12ch"}}));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.text) << c.path;
  }
  auto del = call("acct_owner", "POST", "/ui/users/acct_b/delete");
  ASSERT_EQ(del.status, 200) << del.body;
  auto toks = Tokenize(del.body);
  // The row is already deleted when this text is written; the address comes from the account that
  // the delete returned.
  EXPECT_EQ(textWhere(toks, "id", "users-ok"), "已删除账号:b@example.com");
  EXPECT_EQ(byID(toks, "user-acct_b"), nullptr);
}

// ---- Auth keys

TEST_F(AccountPage, NewKeyShownOnceWithClampedValidityAndTags) {
  // The hour count has twenty digits and does not fit in 64 bits. It must be cut to the maximum
  // like any other large number, not refused or wrapped round.
  auto a = call("acct_owner", "POST", "/ui/auth-keys",
                form({{"expiresHours", "99999999999999999999"}, {"tags", "laptop, tag:home"}, {"reusable", "true"}}),
                {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  EXPECT_TRUE(contains(textWhere(toks, "id", "new-key"), "新 key(只显示这一次,请立即复制):"));
  const std::string plain = textWhere(toks, "id", "new-key-text");
  ASSERT_FALSE(plain.empty());
  // 365 days of 86400 seconds make 31536000.
  EXPECT_EQ(sql1("SELECT expires_at - created_at FROM auth_keys"), "31536000");
  // "laptop" gets the "tag:" prefix, while "tag:home" already has it and must not get it twice.
  EXPECT_EQ(sql1("SELECT tags FROM auth_keys"), "[\"tag:laptop\",\"tag:home\"]");
  EXPECT_EQ(sql1("SELECT reusable FROM auth_keys"), "1");
  EXPECT_EQ(a.headers.Get("Content-Encoding"), "");  // a page with a secret goes uncompressed
  // Asks for an uncompressed page, so that the search for the key's text below is made on readable
  // HTML.
  auto next = call("acct_owner", "GET", "/ui/account", {}, {{"Accept-Encoding", "identity"}});
  EXPECT_FALSE(contains(next.body, plain));
  EXPECT_EQ(byID(Tokenize(next.body), "new-key"), nullptr);

  auto bad = call("acct_owner", "POST", "/ui/auth-keys", form({{"tags", "Laptop"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "tag 只能含小写字母、数字、连字符或下划线(直接填正文,如 laptop,无需 tag: 前缀)\n");
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");
  // An hour count that is not a whole number makes no key.
  for (const char* hours : {"abc", "12abc", "1e3", "-5", "+1"}) {
    // "12abc" and "1e3" start with digits and must not be read as 12 or 1. The signs in "-5" and
    // "+1" are refused too.
    auto refused = call("acct_owner", "POST", "/ui/auth-keys", form({{"expiresHours", hours}}));
    EXPECT_EQ(refused.status, 400) << hours;
    EXPECT_EQ(refused.body, "有效期(小时)必须是整数\n") << hours;
  }
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");
  // Defaults: 24 hours, single use, no tags.
  ASSERT_EQ(call("acct_owner", "POST", "/ui/auth-keys", form({{"expiresHours", ""}})).status, 200);
  // sql1 reads the first row only, so the descending order picks the key just made and not the
  // year-long one. 24 hours are 86400 seconds.
  EXPECT_EQ(sql1("SELECT (expires_at - created_at) || ' ' || reusable || ' ' || tags FROM auth_keys ORDER BY rowid DESC"),
            "86400 0 []");
}

// A browser's key form is answered with a redirect to the page that shows
// the key, once and to its own session only: reloading that page makes no
// key and shows none.
TEST_F(AccountPage, NavigationKeyPostRedirectsToThePageThatShowsItOnce) {
  // Kept for the whole test, because the key waiting to be shown belongs to this session and not
  // to the account.
  const std::string tok = token("acct_owner");
  auto posted = formPostAs(tok, "POST", "/ui/auth-keys", form({{"expiresHours", "0"}}));
  ASSERT_EQ(posted.status, 303) << posted.body;
  EXPECT_EQ(posted.headers.Get("Location"), kNewKeyPage);
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");

  // Another session of the same account finds nothing to show.
  auto other = formPostAs(token("acct_owner"), "GET", "/ui/account?newkey=1", "");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(byID(Tokenize(other.body), "new-key-text"), nullptr);

  auto shown = formPostAs(tok, "GET", "/ui/account?newkey=1", "", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.headers.Get("Content-Encoding"), "");  // a page with a secret goes uncompressed
  EXPECT_EQ(shown.headers.Get("Cache-Control"), "no-store");
  auto toks = Tokenize(shown.body);
  const std::string plain = textWhere(toks, "id", "new-key-text");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(textWhere(toks, "id", "new-key-note"), "有效期未填或为 0,已按默认 24 小时生成。");
  // Neither the redirect's body nor its address may hold the key; it appears first on the page
  // that the redirect leads to.
  EXPECT_FALSE(contains(posted.body + posted.headers.Get("Location"), plain));

  // The same address again in the same session: the key was used up by the first view, and a
  // notice takes its place.
  auto again = formPostAs(tok, "GET", "/ui/account?newkey=1", "");
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(contains(again.body, plain));
  auto gone = Tokenize(again.body);
  EXPECT_EQ(byID(gone, "new-key-text"), nullptr);
  EXPECT_TRUE(contains(textWhere(gone, "id", "new-key"), "已经显示过了")) << again.body;
  // Without newkey=1 the block is left out altogether, the notice included.
  EXPECT_EQ(byID(Tokenize(formPostAs(tok, "GET", "/ui/account", "").body), "new-key"), nullptr);
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");

  // A refusal stays on the page it answers, and makes nothing.
  auto bad = formPostAs(tok, "POST", "/ui/auth-keys", form({{"tags", "Laptop"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(textWhere(Tokenize(bad.body), "id", "keys-err"), kAuthKeyTagRefusal);
  EXPECT_EQ(sql1("SELECT count(*) FROM auth_keys"), "1");
}

TEST_F(AccountPage, KeyTargetsRevokeDeleteAndClear) {
  grant("acct_a", {"authkey.create@self", "authkey.revoke@self"});
  struct Case {
    std::string who, target;
    int status;
    std::string text;
  };
  // An empty target text marks the cases that succeed. " acct_a " is trimmed and names the caller,
  // so the right to create one's own keys is enough; acct_b would need the wider one.
  for (const auto& c : std::vector<Case>{
           {"acct_a", "acct_b", 403, "forbidden: missing capability authkey.create@all\n"},
           {"acct_owner", "acct_nobody", 400, "目标账号不存在\n"},
           {"acct_a", " acct_a ", 200, ""},
           {"acct_owner", "acct_b", 200, ""},
       }) {
    auto a = call(c.who, "POST", "/ui/auth-keys", form({{"targetAccountId", c.target}}));
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.target;
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text) << c.target;
    }
  }
  // The inner query sorts the rows so that the joined text has a fixed order. One key each also
  // shows that the refused cases made none.
  EXPECT_EQ(sql1("SELECT group_concat(account_id) FROM (SELECT account_id FROM auth_keys ORDER BY account_id)"),
            "acct_a,acct_b");
  const std::string mine = sql1("SELECT key_id FROM auth_keys WHERE account_id = 'acct_a'");
  const std::string theirs = sql1("SELECT key_id FROM auth_keys WHERE account_id = 'acct_b'");

  // Another account's key: revoke refused, delete not revealed.
  EXPECT_EQ(call("acct_a", "POST", "/ui/auth-keys/" + theirs + "/revoke").body,
            "forbidden: missing capability authkey.revoke@all\n");
  // Answered just like an id that does not exist, so the caller does not learn that the key is
  // there.
  EXPECT_EQ(call("acct_a", "POST", "/ui/auth-keys/" + theirs + "/delete").body, "not found\n");
  EXPECT_EQ(call("acct_a", "POST", "/ui/auth-keys/nope/revoke").status, 404);
  // A live key cannot be deleted; revoked (twice) it can.
  auto live = call("acct_a", "POST", "/ui/auth-keys/" + mine + "/delete");
  EXPECT_EQ(live.status, 400);
  EXPECT_EQ(live.body, "只能删除失效的 key\n");
  // The second round revokes a key that is already revoked. It must succeed with the same result,
  // not fail.
  for (int i = 0; i < 2; ++i) {
    auto rv = call("acct_a", "POST", "/ui/auth-keys/" + mine + "/revoke", form({{"cascade_present", "1"}}));
    ASSERT_EQ(rv.status, 200) << rv.body;
    EXPECT_TRUE(contains(textWhere(Tokenize(rv.body), "id", "key-" + mine), "已吊销"));
  }
  auto gone = call("acct_a", "POST", "/ui/auth-keys/" + mine + "/delete");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(byID(Tokenize(gone.body), "key-" + mine), nullptr);

  // Clearing without "authkey.view@all" removes only the own dead keys,
  // even with "authkey.revoke@all".
  grant("acct_a", {"authkey.revoke@all"});
  // Three dead keys: an expired and a used one of acct_a, and an expired one of acct_b. ka_used
  // has time left, so its single use is what makes it invalid.
  key("ka_dead", "acct_a", "0, '[]', " + std::to_string(kPast) + ", 1500000000, NULL, NULL");
  key("ka_used", "acct_a", "0, '[]', " + std::to_string(kFuture) + ", 1500000000, 1500000001, NULL");
  key("kb_dead", "acct_b", "0, '[]', " + std::to_string(kPast) + ", 1500000000, NULL, NULL");
  auto toks = Tokenize(page("acct_a"));
  EXPECT_NE(byID(toks, "key-clear"), nullptr);
  EXPECT_TRUE(contains(textWhere(toks, "id", "key-ka_used"), "已使用"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "key-ka_dead"), "已过期"));
  ASSERT_EQ(call("acct_a", "POST", "/ui/auth-keys/clear-invalid").status, 200);
  // Only the other account's key remains. The right to revoke every key does not widen what is
  // cleared.
  EXPECT_EQ(sql1("SELECT group_concat(key_id) FROM auth_keys WHERE key_id IN ('ka_dead', 'ka_used', 'kb_dead')"), "kb_dead");
}

// ---- Own password and console theme

TEST_F(AccountPage, OwnPasswordChange) {
  const std::string current = "current-pass-1";
  // The flag is set beforehand, so the test can see that refused changes leave it and that the
  // successful one clears it.
  store::testing::Script(*s_, "UPDATE accounts SET must_change_password = 1, password_hash = '" +
                                  crypto::HashPassword(current).value() + "' WHERE id = 'acct_a'");
  struct Case {
    std::string current, next, confirm;
    int status;
    std::string err;
  };
  // The rows fix the order of the checks. The first has a wrong current password as well, but the
  // mismatch is reported; the third is well formed, so only there does the current password
  // decide. "elevenchars" is one character short.
  for (const auto& c : std::vector<Case>{
           {"wrong-password", "aaaaaaaaaaaa", "bbbbbbbbbbbb", 400, "两次输入的新密码不一致"},
           {current, "elevenchars", "elevenchars", 400, "新密码至少 12 位"},
           {"wrong-password", "twelve-chars", "twelve-chars", 400, "当前密码不正确"},
       }) {
    auto a = call("acct_a", "POST", "/ui/account/password",
                  form({{"current", c.current}, {"new", c.next}, {"confirm", c.confirm}}));
    EXPECT_EQ(a.status, c.status) << c.err;
    EXPECT_EQ(textWhere(Tokenize(a.body), "id", "account-err"), c.err);
  }
  EXPECT_EQ(sql1("SELECT must_change_password FROM accounts WHERE id = 'acct_a'"), "1");
  // Four Chinese characters are twelve bytes: accepted, and the flag clears.
  auto ok = call("acct_a", "POST", "/ui/account/password", form({{"current", current}, {"new", "四个汉字"}, {"confirm", "四个汉字"}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(textWhere(Tokenize(ok.body), "id", "account-ok"), "密码已更新");
  EXPECT_EQ(sql1("SELECT must_change_password FROM accounts WHERE id = 'acct_a'"), "0");
  EXPECT_TRUE(crypto::VerifyPassword(sql1("SELECT password_hash FROM accounts WHERE id = 'acct_a'"), "四个汉字"));
  EXPECT_TRUE(contains(textWhere(Tokenize(page("acct_owner")), "id", "user-acct_a"), "正常"));
  // Over bcrypt's 72 bytes: nothing written.
  auto longer = call("acct_a", "POST", "/ui/account/password",
                     form({{"current", "四个汉字"}, {"new", std::string(73, 'x')}, {"confirm", std::string(73, 'x')}}));
  // 73 bytes pass the minimum but cannot be hashed. The answer is the plain internal error,
  // without a reason on the page.
  EXPECT_EQ(longer.status, 500);
  EXPECT_EQ(longer.body, "internal error\n");
}

// An owner's reset that lands after the current password was read and
// before the new one is written stands: the change is refused as a wrong
// current password, writes nothing and starts no session.
TEST_F(AccountPage, OwnPasswordChangeLosesToAResetMadeWhileItRan) {
  // The reset's hash is made in advance, so the stored value can later be compared with it
  // exactly.
  const std::string current = "current-pass-1", reset = crypto::HashPassword("reset-by-owner").value();
  store::testing::Script(*s_, "UPDATE accounts SET password_hash = '" + crypto::HashPassword(current).value() +
                                  "' WHERE id = 'acct_a'");
  // The limit of wrong passwords is taken after the account is read and
  // before its password is checked: the reset lands there.
  bool resetPending = true;
  Deps d = consoleDeps();
  // The limiter takes its clock as a function, which the test uses as a hook into the middle of
  // the request. The flag makes the reset run on the first reading only; later readings just
  // return the time.
  d.Attempts = std::make_shared<crypto::AttemptLimiter>([&] {
    if (resetPending) {
      resetPending = false;
      EXPECT_TRUE(s_->UpdateAccountPassword(ctx_, "acct_a", reset));
      EXPECT_TRUE(s_->SetMustChangePassword(ctx_, "acct_a", true));
    }
    return std::chrono::steady_clock::now();
  });
  start(std::move(d));
  auto a = call("acct_a", "POST", "/ui/account/password",
                form({{"current", current}, {"new", "chosen-by-member"}, {"confirm", "chosen-by-member"}}));
  // Proves that the hook ran. Without this, a limiter that never read its clock would leave the
  // reset undone and the test would check nothing of the race.
  EXPECT_FALSE(resetPending);
  // The current password sent was right when the request began. It is refused all the same,
  // because the reset has replaced it since.
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(textWhere(Tokenize(a.body), "id", "account-err"), "当前密码不正确");
  EXPECT_EQ(sql1("SELECT password_hash FROM accounts WHERE id = 'acct_a'"), reset);
  EXPECT_EQ(sql1("SELECT must_change_password FROM accounts WHERE id = 'acct_a'"), "1");
  // A successful change would hand out a new session, so no cookie with that name may be set here.
  for (const std::string& c : a.headers.Values("Set-Cookie")) EXPECT_FALSE(contains(c, "velta_session=")) << c;
}

TEST_F(AccountPage, ThemeCycleBackToTheRefererAndValidation) {
  auto theme = [&] { return sql1("SELECT theme FROM account_system_theme WHERE account_id = 'acct_a'"); };
  struct Case {
    std::string body, referer;
    int status;
    std::string location, stored;
  };
  // The cases run in order and build on each other. An empty body moves on from the stored theme,
  // here to light; the second row sets oled outright, from where the cycle goes to vscode and then
  // round to auto. A referer on another host, or none, leads to /ui/devices.
  for (const auto& c : std::vector<Case>{
           {"", "http://coord.test/ui/topology?account=acct_b&x=1", 303, "/ui/topology?account=acct_b&x=1", "light"},
           {"theme=oled", "https://evil.example/ui/topology", 303, "/ui/devices", "oled"},
           {"", "", 303, "/ui/devices", "vscode"},
           {"", "http://coord.test/ui/account", 303, "/ui/account", "auto"},
       }) {
    testing::HeaderList extra;
    if (!c.referer.empty()) extra.emplace_back("Referer", c.referer);
    auto a = call("acct_a", "POST", "/ui/v2/prefs/theme", c.body, extra);
    EXPECT_EQ(a.status, c.status) << c.body << " " << c.referer;
    EXPECT_EQ(a.headers.Get("Location"), c.location) << c.referer;
    EXPECT_EQ(theme(), c.stored) << c.body;
  }
  auto bad = call("acct_a", "POST", "/ui/v2/prefs/theme", "theme=bogus");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "无效的系统主题值 \"bogus\",支持:auto / light / dark / oled / vscode\n");
  // Still the value that the last case stored, so the refused one neither replaced it nor moved
  // the cycle on.
  EXPECT_EQ(theme(), "auto");

  // The account page's own form writes the same stored theme, but answers with the page and a
  // message instead of a redirect.
  auto saved = call("acct_a", "POST", "/ui/account/system-theme", "system_theme=dark");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(textWhere(Tokenize(saved.body), "id", "theme-ok"), "主题设置：系统主题已保存");
  auto refused = call("acct_a", "POST", "/ui/account/system-theme", "system_theme=sepia");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(textWhere(Tokenize(refused.body), "id", "theme-err"),
            "主题设置：无效的系统主题值 \"sepia\",支持:auto / light / dark / oled / vscode");
  // The refused value leaves the theme saved just before it in place.
  EXPECT_EQ(theme(), "dark");
}

}  // namespace
}  // namespace webui
