// The device-terminal row writes over the real service and read model:
// slot parsing, the service's refusals as the failure mapping words them,
// and the fresh row each success answers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testlog.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/devterm_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/page_testutil_test.h"

namespace webui {
namespace {

using html::testing::Tokenize;
using testing::byID;
using testing::contains;

// Three different refusals share this wording in the cases below: a device not in the list,
// another account's device, and a caller naming itself as viewer. The trailing newline counts,
// because whole bodies are compared.
const std::string kDenied = "无权操作这台设备的设备终端(或权限已撤销)\n";
// Differs from the "slot 必须是" texts of the parsing test, so a body shows which layer refused the
// slot.
const std::string kBadSlot = "槽位必须是 1–5(结束全部用 0)\n";

class DevTermWrites : public testing::DevTermConsoleFixture {
 protected:
  // The form is sent as given, so callers percent-encode their own values.
  testing::Answer post(const std::string& route, const std::string& form, const std::string& account = "acct_a") {
    return call(account, "POST", "/ui/admin/devterm/" + route, form);
  }
};

// The answer is the row of D alone, with its forms' CSRF token.
void expectRow(const testing::Answer& a) {
  // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  ASSERT_NE(byID(toks, "dt-row-D"), nullptr) << a.body;
  // Shows that a fragment was answered and not a whole page.
  EXPECT_FALSE(contains(a.body, "<html"));
  EXPECT_TRUE(contains(a.body, std::string(64, 'c')));
}

TEST_F(DevTermWrites, SlotMustBeCanonical) {
  struct Case {
    std::string route, slot, text;
  };
  // Two wordings, because 0 means all slots when ending but names no slot for a remark.
  const std::string endText = "slot 必须是 0(全部)或 1–5\n";
  const std::string remarkText = "slot 必须是 1–5\n";
  base::testing::LogCapture log;
  // In a form body + decodes to a space, so "+1" and "%201" both arrive as a space followed by 1.
  // The twenty nines exceed the range of a 64-bit integer.
  for (const auto& c : std::vector<Case>{{"end", "+1", endText},
                                         {"end", "01", endText},
                                         {"end", "%201", endText},
                                         {"end", "", endText},
                                         {"end", "1.0", endText},
                                         {"end", "99999999999999999999", endText},
                                         {"end-shared", "x", endText},
                                         {"remark", "x", remarkText},
                                         {"remark", "-0", remarkText}}) {
    // One form carries the fields of all three routes, so the slot is what varies between cases;
    // it comes last so that the empty case sends "slot=".
    auto a = post(c.route, "d=D&remark=r&viewer=acct_b&share=s&slot=" + c.slot);
    EXPECT_EQ(a.status, 400) << c.route << " " << c.slot;
    EXPECT_EQ(a.body, c.text) << c.route << " " << c.slot;
  }
  // Refused before the service: nothing was audited.
  EXPECT_EQ(log.audits(), std::vector<std::string>{});
}

// The slots here are plainly written numbers, so they pass parsing and are refused later: 6 is
// answered with kBadSlot, where "01" in the test above gets the parser's text.
TEST_F(DevTermWrites, ServiceRefusalsAreWordedByTheMapping) {
  struct Case {
    std::string name, route, form;
    int status;
    std::string body;
  };
  // Limits are probed one step outside: slot 6 against 1–5, and 33 characters against 32. An
  // inactive and an unknown relay give the same 409.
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
    // The account is picked by the case's name, so both strings must change together. Sent as
    // acct_a, the same form is accepted, as EndAllQueuesAndAnswersTheRow shows.
    const std::string account = c.name == "another account's device" ? "acct_b" : "acct_a";
    auto a = post(c.route, c.form, account);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

TEST_F(DevTermWrites, RemarkIsShownAndCleared) {
  base::testing::LogCapture log;
  // The escapes are the UTF-8 bytes of 构建, three for each character.
  auto a = post("remark", "d=D&slot=2&remark=%E6%9E%84%E5%BB%BA");
  expectRow(a);
  EXPECT_TRUE(contains(a.body, "data-remark=\"构建\""));
  // Only spaces: the remark is removed.
  a = post("remark", "d=D&slot=2&remark=+++");
  expectRow(a);
  EXPECT_FALSE(contains(a.body, "构建"));
  // Setting and clearing leave the same audit line, which holds the device and slot but not the
  // remark's text. Comparing the whole list also catches an extra entry.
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
  EXPECT_FALSE(contains(a.body, "<option value=\"r2\" selected>"));
  const auto audits = log.audits();
  // Must stop the test on a wrong count, since the lines below index the list.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_TRUE(contains(audits[0], "devterm.set_relay D:r2")) << audits[0];
  // An empty relay is audited as "default", not as an empty name.
  EXPECT_TRUE(contains(audits[1], "devterm.set_relay D:default")) << audits[1];
}

TEST_F(DevTermWrites, OwnerUserSetAndCleared) {
  // Joined with the value attribute below, so a match proves the value sits in this input and not
  // elsewhere in the row.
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
  // Slot 0 is audited as its own action, end_all, with "console" where a remark's audit has the
  // slot number.
  EXPECT_TRUE(contains(audits[0], "devterm.end_all D:console")) << audits[0];
}

}  // namespace
}  // namespace webui
