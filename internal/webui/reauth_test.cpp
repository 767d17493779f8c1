// The re-authentication window: its table under a fake clock, and through
// the console's route table the password check, the limiter with its one
// audit line, the bulk guard and the seconds the page frame shows.
#include "internal/webui/frame/reauth.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/crypto/password.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

TEST(ReauthState, WindowRenewalAndQuietPeriod) {
  // The state reads the clock through this variable by reference, so assigning to now moves its
  // time with no waiting.
  base::Time now = base::Time::Unix(1'790'000'000);
  reauthState st([&] { return now; });
  // live() and grant() take the session token itself, while left() is asked by the key that
  // sessionKeyOf derives from it.
  const std::string key = sessionKeyOf("tok");
  EXPECT_FALSE(st.live("tok"));
  EXPECT_FALSE(st.live(""));
  st.grant("tok");
  EXPECT_EQ(st.left(key), 600s);
  now = now.Add(300s);
  st.grant("tok");  // renewed to a full window, not extended by use
  EXPECT_EQ(st.left(key), 600s);
  // The clock is now 899.5 s past the first grant and 599.5 s past the second, so the window is
  // open only because the second grant replaced the first.
  now = now.Add(599s + 500ms);
  EXPECT_TRUE(st.live("tok"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(st.left(key)).count(), 0);  // truncated: 0.5 s
  now = now.Add(500ms);
  EXPECT_FALSE(st.live("tok"));  // 600 s after the grant
  EXPECT_TRUE(st.until.empty());  // forgotten on the lookup
  EXPECT_FALSE(st.live(""));

  EXPECT_TRUE(st.firstLimited("a", 60s));
  // The refused call at 59 s does not restart the quiet period: "a" counts again at 60 s, measured
  // from its first report. "b" has a period of its own.
  now = now.Add(59s);
  EXPECT_FALSE(st.firstLimited("a", 60s));
  EXPECT_TRUE(st.firstLimited("b", 60s));
  now = now.Add(1s);
  EXPECT_TRUE(st.firstLimited("a", 60s));  // a quiet period of 60 s passed
}

class Reauth : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    auto hash = crypto::HashPassword("right-password");
    ASSERT_TRUE(hash.has_value());
    // There is no WHERE clause, so each account in the store gets this password.
    store::testing::Script(*s_, "UPDATE accounts SET password_hash = '" + *hash + "'");
    grant("acct_a", {"device.view@self", "device.delete@self"});
    create(device("d1", "10.0.0.1"));
    create(device("d2", "10.0.0.2"));
    start(consoleDeps());
  }
  testing::HeaderList session(const std::string& token, bool bulk = false) {
    testing::HeaderList h = ConsoleFixture::session(token);
    if (bulk) h.emplace_back("X-Bulk-Op", "1");
    return h;
  }
  testing::Answer reauth(const std::string& token, const std::string& password) {
    // The password travels as a form field, so it is escaped to survive characters such as & or +.
    return testing::serve(routes_, "POST", "/ui/reauth", session(token), "password=" + base::QueryEscape(password));
  }
  testing::Answer bulkDelete(const std::string& token, bool bulk = true, const std::string& id = "d1") {
    return testing::serve(routes_, "POST", "/ui/devices/" + id + "/delete", session(token, bulk));
  }
  std::string token() { return ConsoleFixture::token("acct_a"); }
};

// Walks one session from refusal through a wrong and a right password to a guarded delete. Device
// d2 is spent on the unmarked request so that d1 is still there for the marked one.
TEST_F(Reauth, PasswordGuardAndFrame) {
  const std::string tok = token();
  auto refused = bulkDelete(tok);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "批量操作需要先确认密码\n");
  EXPECT_EQ(refused.headers.Get("X-Reauth-Required"), "1");
  // Without the bulk mark the guard lets the request on to the delete.
  EXPECT_EQ(bulkDelete(tok, false, "d2").status, 204);
  EXPECT_NE(column("d2", "revoked_at"), "<NULL>");

  auto wrong = reauth(tok, "wrong-password");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "密码不对,请重新输入\n");
  EXPECT_EQ(bulkDelete(tok).status, 403);

  auto right = reauth(tok, "right-password");
  EXPECT_EQ(right.status, 204);
  EXPECT_EQ(right.headers.Get("X-Reauth-Expires-In"), "600");
  EXPECT_EQ(right.body, "");
  // Two marked deletes have been refused by now; the unset column shows that neither reached the
  // handler.
  EXPECT_EQ(column("d1", "revoked_at"), "<NULL>");
  auto passed = bulkDelete(tok);
  EXPECT_EQ(passed.status, 204);  // through the guard
  EXPECT_EQ(passed.headers.Get("HX-Trigger"), "devicesChanged");
  EXPECT_NE(column("d1", "revoked_at"), "<NULL>");
  // Another session of the same account has no window.
  EXPECT_EQ(bulkDelete(token()).status, 403);

  auto page = testing::serve(routes_, "GET", "/ui/devices", session(tok));
  ASSERT_EQ(page.status, 200);
  // Whole seconds are shown, so 599.9 s left reads as 599; both values are accepted because time
  // may pass between grant and page.
  const bool shown = page.body.find("data-reauth-expires-in=\"599\"") != std::string::npos ||
                     page.body.find("data-reauth-expires-in=\"600\"") != std::string::npos;
  EXPECT_TRUE(shown);
  auto other = testing::serve(routes_, "GET", "/ui/devices", session(token()));
  EXPECT_NE(other.body.find("data-reauth-expires-in=\"0\""), std::string::npos);
}

TEST_F(Reauth, LimiterAnswersAndAuditsOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  const std::string tok = token();
  // Five wrong passwords use up the allowance. The sixth attempt has the right one and still gets
  // 429, so the limiter decides before the password can open a window.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reauth(tok, "wrong-password").status, 403) << i;
  auto sixth = reauth(tok, "right-password");
  auto seventh = reauth(tok, "right-password");
  // The sink refers to local variables, so it is removed before they go away and before lines is
  // read without the lock.
  base::SetLogSink(nullptr);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "尝试过于频繁,请稍后再试\n");
  EXPECT_EQ(seventh.status, 429);
  EXPECT_EQ(bulkDelete(tok).status, 403);  // no window was opened
  int wrongLines = 0, limitedLines = 0;
  for (const auto& l : lines) {
    if (l.find("admin: a@example.com reauth * err=wrong password") != std::string::npos) ++wrongLines;
    if (l.find("admin: a@example.com reauth * err=rate limited") != std::string::npos) ++limitedLines;
  }
  EXPECT_EQ(wrongLines, 5);
  // The sixth and seventh attempts were both limited but share one audit line.
  EXPECT_EQ(limitedLines, 1);
}

}  // namespace
}  // namespace webui
