// The help page and the message board, through the console's route table.
#include "internal/webui/account/help.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "internal/base/url.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Shape;
using html::testing::Token;
using html::testing::Tokenize;

// Checks the text rules, the capability views and the error fragment by direct calls, then drives
// the pages with requests through the console's routes. The Board fixture builds a console over a
// fresh test store, keeps one session token per account and offers helpers that post as a browser
// would or write rows straight to the store. Pages are read back as tokens, so tests compare
// elements, attributes and decoded text instead of raw markup. Most write tests then look at the
// store itself to see what was kept.
TEST(StripControlMultiline, LineBreaksAndControls) {
  struct Case {
    std::string in, want;
  };
  // The explicit length 10 keeps the embedded NUL, which would otherwise end the literal. Of the
  // escape sequence in that case just the ESC byte goes; "[31m" is printable and stays. The
  // no-break space and the Chinese text consist of bytes from 0x80 up and pass unchanged.
  for (const auto& c : std::vector<Case>{
           {"a\r\nb", "a\nb"},
           {"a\rb", "a\nb"},
           {"a\r\r\nb", "a\n\nb"},
           {"a\n\tb", "a\n\tb"},
           {std::string("a\0b\x1b[31mc\x7f", 10), "ab[31mc"},
           {"中文\u00a0é", "中文\u00a0é"},
           {"", ""},
       }) {
    EXPECT_EQ(stripControlMultiline(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(ShareCapViews, CatalogOrderThenUnknownNames) {
  auto plain = shareCapViews(sharecaps::Set{});
  std::vector<std::string> caps;
  for (const auto& v : plain) {
    caps.push_back(v.Cap);
    EXPECT_TRUE(v.Known) << v.Cap;
    EXPECT_FALSE(v.Granted) << v.Cap;
    EXPECT_FALSE(v.Note.empty()) << v.Cap;
  }
  // With nothing granted the list is the form's plain catalog entries in catalog order. The
  // indexes used below rest on this order.
  EXPECT_EQ(caps, (std::vector<std::string>{"share.exit_node", "share.subnet_routes", "share.terminal",
                                            "share.gateway_publish"}));
  EXPECT_EQ(plain[0].Label, "出口节点");
  EXPECT_TRUE(plain[1].ConfirmOnGrant);
  EXPECT_EQ(plain[1].ConfirmText,
            "授予「子网路由」后，对方开了 accept-routes 的设备会把这台设备【已批准】的网段直接装进路由表；"
            "这条共享若已被接受，改动立即生效。确认授予？");
  EXPECT_FALSE(plain[0].ConfirmOnGrant);
  EXPECT_EQ(plain[0].ConfirmText, "");

  // Six entries are the four plain ones plus the two unknown names. share.devterm is granted too
  // but gets no entry, as it is not part of the form's domain.
  auto granted = shareCapViews(sharecaps::NewSet({"share.zzz", "share.devterm", "share.terminal", "share.aaa"}));
  ASSERT_EQ(granted.size(), 6u);
  EXPECT_TRUE(granted[2].Granted);  // share.terminal
  EXPECT_FALSE(granted[0].Granted);
  // Names missing from the catalog follow it in alphabetical order, whatever order they were
  // granted in, and serve as their own label.
  for (std::size_t i : {4u, 5u}) {
    EXPECT_TRUE(granted[i].Granted);
    EXPECT_FALSE(granted[i].Known);
    EXPECT_EQ(granted[i].Label, granted[i].Cap);
    EXPECT_EQ(granted[i].Note, "");
  }
  EXPECT_EQ(granted[4].Cap, "share.aaa");
  EXPECT_EQ(granted[5].Cap, "share.zzz");
}

TEST(HelpMsgErr, EscapedParagraph) {
  httpd::Response w;
  helpMsgErr(w, "<b a='1'>&\"</b>");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  // Both kinds of quote are escaped in numeric form, &#39; and &#34;, so the expected text depends
  // on html::EscapeTo's exact spelling.
  EXPECT_EQ(w.Body(), "<p class=\"err\">&lt;b a=&#39;1&#39;&gt;&amp;&#34;&lt;/b&gt;</p>");
}

// acct_a (a@example.com) and acct_b (b@example.com) from the fixture.
class Board : public store::testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The issuer is made once per test and shared by the consoles built on it, so a token stays
    // good when console() is called again.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    console(true);
  }
  // Builds a new server and route table over the same store and issuer. A test can store rows,
  // switch to a read-only console and go on with the same sessions.
  void console(bool writable) {
    srv_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                                 .AdminEmail = "owner@example.test", .Writable = writable});
    routes_ = srv_->routes();
  }
  // The cookie and the CSRF header come from the same token and have to match, which is why both
  // are made here. GET requests carry the full set as well.
  testing::HeaderList session(const std::string& account) {
    const std::string& tok = tokenOf(account);
    return {{"Cookie", "velta_session=" + tok},
            {"X-CSRF-Token", csrfTokenOf(tok)},
            {"Sec-Fetch-Site", "same-origin"},
            {"Content-Type", "application/x-www-form-urlencoded"}};
  }
  testing::Answer get(const std::string& account, const std::string& path) {
    return testing::serve(routes_, "GET", path, session(account));
  }
  testing::Answer post(const std::string& account, const std::string& path, const std::string& body = "") {
    return testing::serve(routes_, "POST", path, session(account), body);
  }
  testing::Answer postBody(const std::string& account, const std::string& text) {
    // Escaping lets NUL, CR LF, "&" and "+" reach the handler as typed instead of being taken as
    // form syntax.
    return post(account, "/ui/board/messages", "body=" + base::QueryEscape(text));
  }
  // Writes past the handler, so a test can choose id and time and store text that a post would
  // have cleaned. A failed ASSERT leaves this helper but not the calling test.
  void store(const std::string& id, const std::string& account, const std::string& email, const std::string& body,
             base::Time at) {
    ASSERT_TRUE(s_->CreateHelpMessage(ctx_, {id, account, email, body, at}));
  }
  // The limit of 1000 lies well above the 200 the page shows, so rows the page leaves out are
  // still counted. The fixture's store() method does not hide the namespace here, because a name
  // before "::" is looked up among namespaces and types.
  std::vector<store::HelpMessageRow> stored() { return *s_->ListHelpMessages(ctx_, 1000); }
  static std::vector<std::string> bodies(const std::vector<Token>& toks) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
      const std::string* c = toks[i].Attr("class");
      // Takes the text token right after the opening tag, so a message with an empty body would
      // add nothing to the list.
      if (toks[i].kind == Token::StartTag && c && *c == "msg-body" && toks[i + 1].kind == Token::Text)
        out.push_back(toks[i + 1].text);
    }
    return out;
  }
  static int count(const std::vector<Token>& toks, std::string_view name, std::string_view cls) {
    int n = 0;
    for (const auto& t : toks) {
      const std::string* c = t.Attr("class");
      // The whole class attribute has to match, in the same order; "btn danger msg-del" is not
      // found by asking for "msg-del".
      n += t.kind == Token::StartTag && t.name == name && c && *c == cls;
    }
    return n;
  }

  std::shared_ptr<token::Issuer> issuer_;
  // The route handlers are built with a reference to this server, so it has to stay alive as long
  // as routes_ is called.
  std::shared_ptr<server> srv_;
  httpd::Handler routes_;
  // One session per account for the test.
  const std::string& tokenOf(const std::string& account) {
    // A second call for the same account returns the stored token. Tests rely on this when they
    // compute the CSRF token expected in a page fetched earlier.
    auto [it, fresh] = tokens_.try_emplace(account);
    if (fresh) it->second = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    return it->second;
  }
  std::map<std::string, std::string> tokens_;
};

TEST_F(Board, APostKeepsItsLinesAndShowsMarkupAsText) {
  // The outer spaces and the tab are trimmed and CR LF becomes LF, while the markup is stored as
  // it was typed.
  auto a = postBody("acct_a", "  第一行\r\n第二行<script>x</script>\t ");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "messagesChanged");
  EXPECT_EQ(a.body, "");
  auto msgs = stored();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].ID.starts_with("hmsg_"));
  // The prefix "hmsg_" has 5 characters and randomToken adds 64.
  EXPECT_EQ(msgs[0].ID.size(), 5u + 64u);
  EXPECT_EQ(msgs[0].AuthorAccountID, "acct_a");
  EXPECT_EQ(msgs[0].AuthorEmail, "a@example.com");

  auto list = get("acct_b", "/ui/board/messages");
  EXPECT_EQ(list.status, 200);
  auto toks = Tokenize(list.body);
  // The tokenizer decodes entities, so the text equals what was typed, and the loop below shows
  // that no real script element came of it.
  EXPECT_EQ(bodies(toks), std::vector<std::string>{"第一行\n第二行<script>x</script>"});
  for (const auto& t : toks) EXPECT_NE(t.name, "script");
  // Someone else's message: copy, but no delete button.
  EXPECT_EQ(count(toks, "button", "btn msg-copy"), 1);
  EXPECT_EQ(count(toks, "button", "btn danger msg-del"), 0);
}

TEST_F(Board, RefusedBodiesAnswerTheErrorFragmentAndStoreNothing) {
  std::string max, over;
  // Each character takes 3 bytes, so the longest accepted body is 30000 bytes; a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 10000; ++i) max += "字";
  over = max + "字";
  struct Case {
    std::string body;
    std::string want;  // empty: accepted
  };
  // The lengths 7 and 6 keep the control bytes inside the literals. Both texts hold nothing but
  // white space and dropped characters, so they count as empty.
  for (const auto& c : std::vector<Case>{
           {std::string(" \t\x01\x1b \r\n", 7), "<p class=\"err\">留言不能为空</p>"},
           {std::string("   \0  ", 6), "<p class=\"err\">留言不能为空</p>"},
           {"", "<p class=\"err\">留言不能为空</p>"},
           {over, "<p class=\"err\">留言最多 10000 字</p>"},
           {max, ""},
           {" " + max + "\n", ""},  // white space around does not count
       }) {
    // Accepted cases leave their rows behind, so each case compares with the count just before it
    // and not with zero.
    const auto before = stored().size();
    auto a = postBody("acct_a", c.body);
    if (c.want.empty()) {
      EXPECT_EQ(a.status, 204);
      EXPECT_EQ(stored().size(), before + 1);
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
    // Without the event an open board does not fetch its list again after a refusal.
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "");
    EXPECT_EQ(stored().size(), before);
  }
  // A NUL or ESC inside a message disappears.
  EXPECT_EQ(postBody("acct_a", std::string("a\0b\x1b", 4)).status, 204);
  // The store lists the newest first, so index 0 is this post and not one of the two long ones
  // accepted above.
  EXPECT_EQ(stored()[0].Body, "ab");
}

// A post the store cannot write is a failure, not a refusal: a failing
// status with the text the console shows, and a log line that says why.
TEST_F(Board, APostTheStoreRefusesFailsAndIsLogged) {
  // The trigger makes SQLite fail the insert with a known text, which can then be looked for in
  // the log.
  store::testing::Script(*s_, "CREATE TRIGGER refuse_posts BEFORE INSERT ON help_messages "
                              "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  testing::LogCapture logs;
  auto a = postBody("acct_a", "hello");
  EXPECT_EQ(a.status, 500);
  // The user gets the general text; the cause, "disk full", appears just in the log line checked
  // below.
  EXPECT_EQ(a.body, "发送失败,请重试\n");
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "");
  EXPECT_TRUE(stored().empty());
  // The prefix is the label "board post" that postHelpMessage hands to writeFailed, so changing it
  // there breaks this match.
  const auto lines = logs.with("webui: board post: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];
}

TEST_F(Board, DeleteByAuthorOrHolderOnly) {
  const base::Time t0 = base::Time::Now();
  store("hmsg_a", "acct_a", "a@example.com", "from a", t0);
  store("hmsg_b", "acct_b", "b@example.com", "from b", t0);
  store("hmsg_b2", "acct_b", "b@example.com", "from b again", t0);

  // The viewer's own message offers delete; another's does not.
  auto toks = Tokenize(get("acct_a", "/ui/board/messages").body);
  // Three messages are listed, but just hmsg_a belongs to the viewer.
  EXPECT_EQ(count(toks, "button", "btn danger msg-del"), 1);

  auto other = post("acct_a", "/ui/board/messages/hmsg_b/delete");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "forbidden\n");
  auto own = post("acct_a", "/ui/board/messages/hmsg_a/delete");
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(own.headers.Get("HX-Trigger"), "messagesChanged");
  // Deleting the same message again finds no row and answers 404, not a second success.
  auto gone = post("acct_a", "/ui/board/messages/hmsg_a/delete");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "not found\n");

  // The grant works for the session already in use; no new token is issued.
  ASSERT_TRUE(s_->GrantCapability(ctx_, "acct_a", "help.delete@all"));
  toks = Tokenize(get("acct_a", "/ui/board/messages").body);
  // hmsg_a is gone by now, so the two buttons belong to acct_b's messages, which the capability
  // opens to this viewer.
  EXPECT_EQ(count(toks, "button", "btn danger msg-del"), 2);
  EXPECT_EQ(post("acct_a", "/ui/board/messages/hmsg_b/delete").status, 204);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].ID, "hmsg_b2");
}

TEST_F(Board, ListsTheNewest200WithTheirMinute) {
  const base::Time t0 = *base::Time::ParseRFC3339("2026-03-04T05:06:07Z");
  // One message more than the page shows, a minute apart. The ids run from 1000 to 1200, all four
  // digits, so they sort in the same order as the times.
  for (int i = 0; i < 201; ++i) {
    store("hmsg_" + std::to_string(1000 + i), "acct_a", "a@example.com", "m" + std::to_string(i),
          t0.Add(std::chrono::minutes(i)));
  }
  auto page = get("acct_b", "/ui/board");
  EXPECT_EQ(page.status, 200);
  auto toks = Tokenize(page.body);
  auto got = bodies(toks);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), "m200");
  // m0 is the oldest of the 201 and drops off, which leaves m1 at the end.
  EXPECT_EQ(got.back(), "m1");
  std::vector<std::string> times;
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i].name == "time" && toks[i].kind == Token::StartTag) times.push_back(toks[i + 1].text);
  }
  // m1 was posted at 05:07:07 and m200 at 05:06:07 plus 200 minutes, 08:26:07; the page cuts the
  // seconds.
  EXPECT_EQ(times.back(), "2026-03-04 05:07");
  EXPECT_EQ(times.front(), "2026-03-04 08:26");
}

TEST_F(Board, EmptyBoardAndItsPage) {
  auto page = get("acct_a", "/ui/board");
  ASSERT_EQ(page.status, 200);
  auto toks = Tokenize(page.body);
  EXPECT_NE(page.body.find("还没有留言。"), std::string::npos);
  EXPECT_NE(page.body.find("换行会原样保留,最多 10000 字。"), std::string::npos);
  // Both point into toks, so toks must stay alive and unchanged while they are used.
  const Token* area = nullptr;
  const Token* wrap = nullptr;
  for (const auto& t : toks) {
    if (t.name == "textarea" && t.kind == Token::StartTag) area = &t;
    if (t.Attr("id") && *t.Attr("id") == "board-wrap") wrap = &t;
  }
  ASSERT_NE(area, nullptr);
  // The browser's limit and the server's check share the figure 10000, here written out so that a
  // changed constant shows up.
  EXPECT_EQ(*area->Attr("maxlength"), "10000");
  EXPECT_EQ(*area->Attr("rows"), "6");
  EXPECT_EQ(*area->Attr("placeholder"), "写点什么…(最多 10000 字)");
  EXPECT_EQ(area->Attr("disabled"), nullptr);
  ASSERT_NE(wrap, nullptr);
  EXPECT_EQ(*wrap->Attr("hx-get"), "/ui/board/messages");
  // The event name must equal the one the post and delete handlers send in HX-Trigger; htmx raises
  // it and it bubbles to body, where this element listens.
  EXPECT_EQ(*wrap->Attr("hx-trigger"), "messagesChanged from:body");
  EXPECT_EQ(page.body.find("只读 standby:发布"), std::string::npos);
}

TEST_F(Board, AStandbyShowsTheFormDisabledAndRefusesWrites) {
  store("hmsg_a", "acct_a", "a@example.com", "from a", base::Time::Now());
  // The message had to be stored first so that the read-only page has a delete button to disable.
  console(false);
  auto page = get("acct_a", "/ui/board");
  ASSERT_EQ(page.status, 200);
  auto toks = Tokenize(page.body);
  EXPECT_NE(page.body.find("<p class=\"board-ro\">只读 standby:发布 / 删除留言已禁用,请改连主用 coord。</p>"),
            std::string::npos);
  int disabled = 0;
  for (const auto& t : toks) {
    // Attr gives null when the attribute is missing, so a disabled without a value still counts.
    if (t.kind == Token::StartTag && (t.name == "textarea" || t.name == "button") && t.Attr("disabled")) ++disabled;
  }
  EXPECT_EQ(disabled, 4);  // text area, post button, delete button, theme button
  // The session and CSRF header are valid here, so the 503 comes from the console being read-only
  // and not from a failed login check.
  EXPECT_EQ(postBody("acct_a", "hi").status, 503);
  EXPECT_EQ(post("acct_a", "/ui/board/messages/hmsg_a/delete").status, 503);
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Board, HostileAuthorBodyAndThemeStayText) {
  // Mixes what could end an attribute, a text area, a script or a JSON string, plus U+2028 and a
  // ready-made entity, which must come back as "&amp;" and not as "&".
  const std::string evil = "\"'><script>alert(1)</script></textarea>\u2028{\"x\":\"</p>\"}&amp;javascript:x";
  ASSERT_TRUE(s_->SetAccountSystemTheme(ctx_, "acct_a", "dark", base::Time::Now()));
  store("hmsg_x", "acct_b", "b@example.com", "plain", base::Time::Now());
  // The harmless page is fetched first as the pattern for the later comparison of structure.
  const std::string plain = get("acct_a", "/ui/board").body;

  std::string quoted;  // as an SQL string literal
  // Doubles each single quote, the SQL way to write one inside a string literal.
  for (char c : evil) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  store::testing::Script(*s_, "UPDATE accounts SET email = '" + quoted + "@example.com' WHERE id = 'acct_b'");
  ASSERT_TRUE(s_->SetAccountSystemTheme(ctx_, "acct_a", evil, base::Time::Now()));
  store("hmsg_y", "acct_b", evil + "@example.com", evil, base::Time::Now());
  // Removing the plain message leaves one on the board, as in the first page; a second one would
  // change the shape by itself.
  ASSERT_TRUE(s_->DeleteHelpMessage(ctx_, "hmsg_x"));
  const std::string hostile = get("acct_a", "/ui/board").body;
  auto toks = Tokenize(hostile);
  // Equal shapes mean the values added no element and ended none early.
  EXPECT_EQ(Shape(toks), Shape(Tokenize(plain)));
  EXPECT_EQ(bodies(toks), std::vector<std::string>{evil});
  EXPECT_EQ(*toks[1].Attr("data-theme"), evil);
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind != Token::StartTag) continue;
    if (t.name == "body") {
      // The header value has to survive as valid JSON inside an attribute and carry the token that
      // belongs to this session.
      EXPECT_EQ(nlohmann::json::parse(*t.Attr("hx-headers"))["X-CSRF-Token"], csrfTokenOf(tokenOf("acct_a")));
    }
    const std::string* cls = t.Attr("class");
    if (cls && *cls == "msg-author") {
      EXPECT_EQ(toks[i + 1].text, evil + "@example.com");
    }
  }
  EXPECT_NE(hostile.find(html::Escape(evil + "@example.com")), std::string::npos);
}

TEST_F(Board, HelpPageSectionsAndShareCatalog) {
  auto page = get("acct_a", "/ui/help");
  ASSERT_EQ(page.status, 200);
  auto toks = Tokenize(page.body);
  std::vector<std::string> ids, links;
  int forms = 0, inline_scripts = 0;
  for (const auto& t : toks) {
    if (t.kind != Token::StartTag) continue;
    // Leaves out the ids of layout elements, which are not jump targets of the help text.
    if (t.Attr("id") && t.name != "div" && t.name != "dialog" && t.name != "aside" && t.name != "main")
      ids.push_back(*t.Attr("id"));
    // Dropping the "#" makes the link targets comparable with the ids.
    if (t.name == "a" && t.Attr("href") && t.Attr("href")->starts_with("#h-")) links.push_back(t.Attr("href")->substr(1));
    // The shell's theme and logout forms are in the account menu.
    if (t.name == "form" && !t.Attr("action")->starts_with("/ui/v2/prefs") && *t.Attr("action") != "/ui/logout") ++forms;
    if (t.name == "script" && !t.Attr("src")) ++inline_scripts;
  }
  const std::vector<std::string> sections = {"h-common", "h-servers", "h-devices", "h-shares", "h-ops",
                                             "h-exit",   "h-routes",  "h-topo",    "h-links",  "h-policy",
                                             "h-reclaim", "h-disc",   "h-diag",    "h-account"};
  // The links must match in number and order, while the ids need just to contain each section, as
  // the page has others too.
  EXPECT_EQ(links, sections);
  for (const auto& s : sections) EXPECT_NE(std::find(ids.begin(), ids.end(), s), ids.end()) << s;
  for (const auto* s : {"h-shares-devterm", "h-shares-accept"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), s), ids.end()) << s;
  EXPECT_EQ(forms, 0);
  EXPECT_EQ(inline_scripts, 0);
  for (const auto& v : shareCapViews(sharecaps::Set{})) {
    // Builds the expected rows from the same function the handler uses, so the check follows the
    // catalog when labels or notes change.
    EXPECT_NE(page.body.find("<li><b>" + html::Escape(v.Label) + "</b>:" + html::Escape(v.Note) + "</li>"),
              std::string::npos)
        << v.Cap;
  }
  auto [devterm, known] = sharecaps::MetaFor("share.devterm");
  ASSERT_TRUE(known);
  EXPECT_NE(page.body.find("<h3 id=\"h-shares-devterm\">" + html::Escape(devterm.Label) + "</h3>"), std::string::npos);
  // The 7 days are the default that getHelp passes to the template as ShareDevTermDefaultTTL.
  EXPECT_NE(page.body.find("默认有效期为 7 天"), std::string::npos);
  EXPECT_NE(page.body.find("每次续期延长 7 天"), std::string::npos);
  EXPECT_NE(page.body.find("[管理员]"), std::string::npos);
}

}  // namespace
}  // namespace webui
