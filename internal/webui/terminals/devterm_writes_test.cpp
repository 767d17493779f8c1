// The device-terminal row writes over the real service and read model:
// slot parsing, the service's refusals as the failure mapping words them,
// and the fresh row each success answers with.
#include <gtest/gtest.h>

#include <set>

#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/terminals/devterm_fixture_test.h"
#include "internal/webui/terminals/devterm_writes.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/frame/routes.h"

namespace webui {
namespace {

using html::testing::Tokenize;
using testing::byID;
using testing::contains;

// Posts forms to the device-terminal routes as one of two accounts and compares status, body and
// audit lines. The fixture supplies the server, its store and the devices; shareToB adds a share
// from acct_a to acct_b for the tests that need a guest. Successful answers go through expectRow,
// which checks the shape of the returned fragment, and the tests then look for the detail that the
// write changed. Log captures start right before the requests whose audit lines are counted, so
// earlier requests do not add to the list. The last test leaves the forms aside and drives
// renderDevTermRow through a route of its own.
const std::string kDenied = "无权操作这台设备的设备终端(或权限已撤销)\n";
const std::string kBadSlot = "槽位必须是 1–5(结束全部用 0)\n";

class DevTermWrites : public testing::DevTermConsoleFixture {
 protected:
  // The form is sent as written, so callers must URL-encode it themselves: a "+" in it arrives as
  // a space.
  testing::Answer post(const std::string& route, const std::string& form, const std::string& account = "acct_a") {
    return call(account, "POST", "/ui/admin/devterm/" + route, form);
  }
  // acct_b's accepted share of D with a device-terminal grant as bob.
  void shareToB() {
    // Both rows are needed: the accepted share carries the capability, and the grant binds it to
    // the shell user bob without an end date. The ids s1, D and acct_b must agree between the two,
    // since the tests below address the grant by them.
    store::testing::Script(*s_,
                           "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                           "owner_device_id, status, created_at, updated_at, caps) VALUES ('s1', 'acct_a', 'acct_b', "
                           "'D', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.devterm\"]');"
                           "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, "
                           "never, since_unix, updated_at) VALUES ('s1', 'D', 'acct_b', 'bob', 1, 1700000000, "
                           "'2026-01-01T00:00:00Z')");
  }
};

// The answer is the row of D alone, with its forms' CSRF token (the
// session's: 64 hex digits).
void expectRow(const testing::Answer& a) {
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "dt-row-D"), nullptr) << a.body;
  // The page swaps the row into an existing document, so the answer must not be a whole page.
  EXPECT_FALSE(contains(a.body, "<html"));
  // A set, because the row holds several forms: repeated tokens collapse into one entry, and a
  // size of 1 shows that the forms agree on a token that is present.
  std::set<std::string> tokens;
  for (const auto& t : toks) {
    const std::string* name = t.Attr("name");
    const std::string* value = t.Attr("value");
    if (name && *name == "csrf_token" && value) tokens.insert(*value);
  }
  ASSERT_EQ(tokens.size(), 1u) << a.body;
  EXPECT_EQ(tokens.begin()->size(), 64u);
  EXPECT_EQ(tokens.begin()->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DevTermWrites, SlotMustBeCanonical) {
  struct Case {
    std::string route, slot, text;
  };
  const std::string endText = "slot 必须是 0(全部)或 1–5\n";
  const std::string remarkText = "slot 必须是 1–5\n";
  base::testing::LogCapture log;
  // The cases cover notation, not range. "+1" and "%201" both decode to a space followed by 1,
  // "01" has a leading zero, "-0" a sign, and the twenty-digit number does not fit in 64 bits.
  for (const auto& c : std::vector<Case>{{"end", "+1", endText},
                                         {"end", "01", endText},
                                         {"end", "%201", endText},
                                         {"end", "", endText},
                                         {"end", "1.0", endText},
                                         {"end", "99999999999999999999", endText},
                                         {"end-shared", "x", endText},
                                         {"remark", "x", remarkText},
                                         {"remark", "-0", remarkText}}) {
    // One form carries the fields of the three routes, so that the slot is the one thing wrong
    // with the request.
    auto a = post(c.route, "d=D&remark=r&viewer=acct_b&share=s&slot=" + c.slot);
    EXPECT_EQ(a.status, 400) << c.route << " " << c.slot;
    EXPECT_EQ(a.body, c.text) << c.route << " " << c.slot;
  }
  // Refused before the service: nothing was audited.
  EXPECT_EQ(log.audits(), std::vector<std::string>{});
}

TEST_F(DevTermWrites, ServiceRefusalsAreWordedByTheMapping) {
  struct Case {
    std::string name, route, form;
    int status;
    std::string body;
  };
  // Slot 6 is well-formed and so gets past the handler's own parsing; the wording in kBadSlot,
  // different from the handler's slot text, shows that the service refused it. The remark of 33
  // characters is one over the limit of 32.
  for (const auto& c : std::vector<Case>{
           {"end slot out of range", "end", "d=D&slot=6", 400, kBadSlot},
           {"remark slot 0", "remark", "d=D&slot=0&remark=x", 400, kBadSlot},
           {"remark too long", "remark", "d=D&slot=1&remark=" + std::string(33, 'x'), 400, "备注最多 32 个字\n"},
           {"inactive relay", "relay", "d=D&relay=r3", 409, "所选中转不可用,请换一台\n"},
           {"unknown relay", "relay", "d=D&relay=nope", 409, "所选中转不可用,请换一台\n"},
           {"root as shell user", "user", "d=D&user=root", 400,
            "用户名不合法:须是 POSIX 用户名,不能是 root、不能以 - 开头、不能是纯数字\n"},
           {"device not in the list", "remark", "d=X&slot=1&remark=x", 403, kDenied},
           {"another account's device", "end", "d=D&slot=0", 403, kDenied},
           {"end-shared naming oneself", "end-shared", "d=D&slot=0&viewer=acct_a&share=s1", 403, kDenied},
       }) {
    // The account is chosen by the case's name, so renaming that case without changing this line
    // would run it as acct_a.
    const std::string account = c.name == "another account's device" ? "acct_b" : "acct_a";
    auto a = post(c.route, c.form, account);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

TEST_F(DevTermWrites, RemarkIsShownAndCleared) {
  base::testing::LogCapture log;
  // The percent-encoded bytes are the UTF-8 form of the two characters expected in data-remark
  // below.
  auto a = post("remark", "d=D&slot=2&remark=%E6%9E%84%E5%BB%BA");
  expectRow(a);
  EXPECT_TRUE(contains(a.body, "data-remark=\"构建\""));
  // Only spaces: the remark is removed.
  a = post("remark", "d=D&slot=2&remark=+++");
  expectRow(a);
  EXPECT_FALSE(contains(a.body, "构建"));
  // Setting and clearing leave the same audit line, which names the device and slot but not the
  // text of the remark.
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: a@example.com devterm.set_remark D:2 ok",
                                                    "admin: a@example.com devterm.set_remark D:2 ok"}));
}

TEST_F(DevTermWrites, RelayChoiceAndDefault) {
  base::testing::LogCapture log;
  auto a = post("relay", "d=D&relay=r2");
  expectRow(a);
  EXPECT_TRUE(contains(a.body, "<option value=\"r2\" selected>"));
  a = post("relay", "d=D&relay=");
  expectRow(a);
  // What must be gone is the selected mark on r2; the option itself may stay in the list.
  EXPECT_FALSE(contains(a.body, "<option value=\"r2\" selected>"));
  const auto audits = log.audits();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_TRUE(contains(audits[0], "devterm.set_relay D:r2")) << audits[0];
  // The empty choice is audited as "default" instead of an empty target.
  EXPECT_TRUE(contains(audits[1], "devterm.set_relay D:default")) << audits[1];
}

TEST_F(DevTermWrites, OwnerUserSetAndCleared) {
  // The label is matched together with the value attribute that follows it, so a value in some
  // other input of the row cannot satisfy the check.
  const std::string field = "aria-label=\"设备默认用户(无图形会话时用)\"";
  auto a = post("user", "d=D&user=bob");
  expectRow(a);
  EXPECT_TRUE(contains(a.body, field + " value=\"bob\"")) << a.body;
  a = post("user", "d=D&user=");
  expectRow(a);
  EXPECT_TRUE(contains(a.body, field + " value=\"\"")) << a.body;
}

TEST_F(DevTermWrites, EndAllQueuesAndAnswersTheRow) {
  base::testing::LogCapture log;
  auto a = post("end", "d=D&slot=0");
  expectRow(a);
  const auto audits = log.audits();
  ASSERT_EQ(audits.size(), 1u) << log.text();
  // Slot 0 is audited as end_all.
  EXPECT_TRUE(contains(audits[0], "devterm.end_all D:console")) << audits[0];
}

TEST_F(DevTermWrites, ConfirmingASharedUserTakesExactlyOne) {
  shareToB();
  const std::string ask =
      "这个用户已绑给共享对象:改成它,你与对方将是同一个系统用户(对方能操纵你以它开的窗口、用你的 ssh "
      "密钥与钥匙串),需要确认\n";
  // The empty string stands for a box left unticked; the other two are values that look like
  // consent but are not "1".
  for (const std::string confirm : {"", "true", "yes"}) {
    auto a = post("user", "d=D&user=bob&confirm_shared=" + confirm);
    EXPECT_EQ(a.status, 400) << confirm;
    EXPECT_EQ(a.body, ask) << confirm;
  }
  // Capturing starts after the refused attempts, so the list holds the accepted write alone. Its
  // audit line says "shared" in place of the user's name.
  base::testing::LogCapture log;
  expectRow(post("user", "d=D&user=bob&confirm_shared=1"));
  EXPECT_EQ(log.audits(), std::vector<std::string>{"admin: a@example.com devterm.set_user D:shared ok"});
}

TEST_F(DevTermWrites, GuestEndsOwnWindowsAndOwnerEndsTheGuests) {
  shareToB();
  base::testing::LogCapture log;
  // The guest's row of the shared device comes back.
  expectRow(post("end", "d=D&slot=0", "acct_b"));
  // In the audit target slot 0 becomes "*" and slot 2 stays "2"; the viewer and the share id
  // precede it, and "owner" marks the side that ended the sessions.
  expectRow(post("end-shared", "d=D&slot=0&viewer=acct_b&share=s1"));
  expectRow(post("end-shared", "d=D&slot=2&viewer=acct_b&share=s1"));
  const auto audits = log.audits();
  ASSERT_EQ(audits.size(), 3u) << log.text();
  EXPECT_EQ(audits[0], "admin: b@example.com devterm.end_all D:console ok");
  EXPECT_EQ(audits[1], "admin: a@example.com devterm.end_shared D:acct_b:s1:*:owner ok");
  EXPECT_EQ(audits[2], "admin: a@example.com devterm.end_shared D:acct_b:s1:2:owner ok");
  // Another share id than the one naming D and the guest is refused.
  EXPECT_EQ(post("end-shared", "d=D&slot=0&viewer=acct_b&share=s2").body, kDenied);
}

// What every write answers with once it went through: the device's row
// read afresh. A device that left the view by then, and a view that cannot
// be read.
TEST_F(DevTermWrites, RowAfterTheWrite) {
  std::string device;
  // The handler captures device by reference, so one wrapped route serves several ids: answer sets
  // the variable before it sends the request. Going through wrapRoute gives renderDevTermRow a
  // signed-in session, from which it takes the person and the CSRF token.
  httpd::Handler row = srv_->wrapRoute("POST /row", reqKind::reqCapability, "terminal.use@self",
                                       [&](httpd::Request& r, httpd::Response& w) {
                                         renderDevTermRow(*srv_, r, w, device);
                                       });
  auto answer = [&](const std::string& id) {
    device = id;
    return testing::serve(row, "POST", "/row", session(token("acct_a")));
  };
  expectRow(answer("D"));
  auto gone = answer("X");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "这台设备已不在你的设备终端列表里(可能已删除或权限已撤销),请刷新页面\n");

  // A text that is no time makes reading the view fail, even though the requested device is still
  // in it. This step comes last because the store stays broken afterwards.
  store::testing::Script(*s_, "UPDATE devterm_relays SET last_seen_at = 'soon' WHERE relay_id = 'r2'");
  base::testing::LogCapture log;
  auto broken = answer("D");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "load failed\n");
  EXPECT_TRUE(contains(log.text(), "webui: devterm row: ")) << log.text();
}

}  // namespace
}  // namespace webui
