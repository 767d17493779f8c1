// The single-device writes and the force operations through the console's
// route table: the refusal of the viewer's own machine at hand (a loopback
// proxy naming its overlay address), the answers of each write and what the
// store holds after it, the audit lines, and the small text helpers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/webui/devices/device_actions.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/frame/format.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using testing::form;
using testing::LogCapture;

// The owner's own devices: oA (noted 客厅, the machine at hand from
// 10.0.2.1), oB and the revoked oR; acct_a's d1 and acct_b's b1.
class DeviceActions : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    create(device("oA", "10.0.2.1", "acct_owner"));
    create(device("oB", "10.0.2.2", "acct_owner"));
    create(device("oR", "10.0.2.3", "acct_owner"));
    create(device("d1", "10.0.0.1"));
    create(device("b1", "10.0.1.1", "acct_b"));
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + now + "';"
                                "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'oR';"
                                "UPDATE devices SET note = '客厅' WHERE id = 'oA'");
    Deps d = consoleDeps();
    d.ServerVIP = "10.0.2.2";
    start(std::move(d));
  }
  testing::Answer owner(std::string method, std::string path, std::string body = {}) {
    return callFrom("10.0.2.1", "acct_owner", std::move(method), std::move(path), std::move(body));
  }
  bool suspended(const std::string& id) {
    auto rows = store::testing::Sql(*s_, "SELECT suspended FROM device_status WHERE device_id = '" + id + "'");
    return !rows.empty() && rows[0].Int(0) == 1;
  }
};

TEST_F(DeviceActions, MachineAtHandIsRefusedAndAudited) {
  struct Case {
    std::string method, path, action, verb;
  };
  LogCapture log;
  for (const auto& c : std::vector<Case>{{"POST", "/ui/admin/devices/oA/kick", "kick", "踢下线"},
                                         {"POST", "/ui/admin/devices/oA/suspend", "suspend", "拉黑"},
                                         {"DELETE", "/ui/admin/devices/oA", "delete", "彻底删除"},
                                         {"POST", "/ui/devices/oA/delete", "revoke", "删除"},
                                         {"POST", "/ui/devices/oA/revoke", "revoke", "删除"}}) {
    auto a = owner(c.method, c.path);
    EXPECT_EQ(a.status, 409) << c.path;
    EXPECT_EQ(a.body, "客厅 是你正在用的设备(本机),不能" + c.verb + "\n") << c.path;
  }
  EXPECT_EQ(log.count("admin: owner@example.test kick oA err=self-device"), 1);
  EXPECT_EQ(log.count("admin: owner@example.test suspend oA err=self-device"), 1);
  EXPECT_EQ(log.count("admin: owner@example.test delete oA err=self-device"), 1);
  EXPECT_EQ(log.count("admin: owner@example.test revoke oA err=self-device"), 2);
  EXPECT_EQ(column("oA", "revoked_at"), "<NULL>");
  EXPECT_FALSE(suspended("oA"));

  // Lifting a suspension of the machine at hand is allowed; without a
  // usable client address nothing is the machine at hand.
  auto lifted = owner("POST", "/ui/admin/devices/oA/unsuspend");
  EXPECT_EQ(lifted.status, 204);
  EXPECT_EQ(lifted.headers.Get("HX-Trigger"), "devicesChanged");
  EXPECT_EQ(call("acct_owner", "POST", "/ui/admin/devices/oA/suspend").status, 204);
  EXPECT_TRUE(suspended("oA"));
}

TEST_F(DeviceActions, ForceOperations) {
  LogCapture log;
  auto suspend = owner("POST", "/ui/admin/devices/oB/suspend");
  EXPECT_EQ(suspend.status, 204);
  EXPECT_EQ(suspend.headers.Get("HX-Trigger"), "devicesChanged");
  EXPECT_TRUE(suspended("oB"));
  EXPECT_EQ(owner("POST", "/ui/admin/devices/oB/unsuspend").status, 204);
  EXPECT_FALSE(suspended("oB"));

  EXPECT_EQ(owner("POST", "/ui/admin/devices/d1/kick").status, 204);
  EXPECT_NE(column("d1", "revoked_at"), "<NULL>");
  EXPECT_EQ(log.count("admin: owner@example.test kick d1 ok"), 1);

  // A device that does not exist answers like a success, its audit line
  // carries the error.
  auto ghost = owner("POST", "/ui/admin/devices/ghost/kick");
  EXPECT_EQ(ghost.status, 204);
  EXPECT_EQ(log.count("admin: owner@example.test kick ghost err="), 1);
  EXPECT_EQ(owner("POST", "/ui/admin/devices/ghost/suspend").status, 204);

  // Hard delete: a revoked device goes for good, a missing one is 404.
  EXPECT_EQ(owner("DELETE", "/ui/admin/devices/oR").status, 204);
  EXPECT_EQ(column("oR", "id"), "<no row>");
  auto missing = owner("DELETE", "/ui/admin/devices/ghost");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "device not found\n");

  // A member without the fleet capability is stopped by the route's gate.
  EXPECT_EQ(call("acct_a", "POST", "/ui/admin/devices/d1/suspend").status, 403);
}

TEST_F(DeviceActions, RevokeChecksTheDevicesAccount) {
  grant("acct_a", {"device.delete@self"});
  auto other = call("acct_a", "POST", "/ui/devices/b1/revoke");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "device not found\n");
  EXPECT_EQ(column("b1", "revoked_at"), "<NULL>");
  LogCapture log;
  auto own = call("acct_a", "POST", "/ui/devices/d1/revoke");
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(own.headers.Get("HX-Trigger"), "devicesChanged");
  EXPECT_NE(column("d1", "revoked_at"), "<NULL>");
  EXPECT_EQ(log.count("admin: a@example.com revoke d1 ok"), 1);
}

TEST_F(DeviceActions, Note) {
  struct Case {
    std::string sent, stored;
  };
  std::string cjk128;
  for (int i = 0; i < 128; ++i) cjk128 += "字";
  for (const auto& c : std::vector<Case>{{cjk128, cjk128},
                                         {"a\tb\nc", "a b c"},
                                         {"  x\x01y\x7f\r\n", "xy"},
                                         {" \t \t", ""},
                                         {"é 🙂", "é 🙂"}}) {
    auto a = owner("POST", "/ui/devices/d1/note", form({{"note", c.sent}}));
    EXPECT_EQ(a.status, 204) << a.body;
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "noteChanged");
    EXPECT_EQ(column("d1", "note"), c.stored) << base::Quote(c.sent);
  }
  auto tooLong = owner("POST", "/ui/admin/devices/d1/note", form({{"note", cjk128 + "字"}}));
  EXPECT_EQ(tooLong.status, 200);
  EXPECT_EQ(tooLong.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(tooLong.body, "<p class=\"err\">备注最多 128 字</p>");
  EXPECT_EQ(column("d1", "note"), "é 🙂");
  // A revoked device: the store's not-found error, shown in the dialog.
  // (The per-target check reads live devices only, so it answers first.)
  EXPECT_EQ(owner("POST", "/ui/devices/oR/note", form({{"note", "x"}})).status, 404);
}

// A note the store cannot write is a failure, not a refusal: a failing
// status with the dialog's text (the console's script shows it in the
// dialog), and a log line that says why.
TEST_F(DeviceActions, NoteTheStoreRefusesFailsAndIsLogged) {
  store::testing::Script(*s_, "CREATE TRIGGER refuse_notes BEFORE UPDATE OF note ON devices "
                              "BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  LogCapture logs;
  auto a = owner("POST", "/ui/devices/d1/note", form({{"note", "x"}}));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "更新失败,请重试\n");
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "");
  EXPECT_EQ(column("d1", "note"), "");
  const auto lines = logs.with("webui: device note d1: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("disk full"), std::string::npos) << lines[0];
}

TEST_F(DeviceActions, PublicEndpoint) {
  struct Case {
    std::string sent;
    int status;
    std::string stored;
  };
  for (const auto& c : std::vector<Case>{{"8.8.8.8", 204, "8.8.8.8:51820"},
                                         {"[2001:4860:4860::8888]:443", 204, "[2001:4860:4860::8888]:443"},
                                         {"", 204, ""},
                                         {"1.1.1.1:70000", 400, ""}}) {
    auto a = owner("POST", "/ui/devices/d1/public-endpoint", form({{"endpoint", c.sent}}));
    EXPECT_EQ(a.status, c.status) << c.sent << " " << a.body;
    if (c.status == 204) {
      EXPECT_EQ(a.headers.Get("HX-Trigger"), "devicesChanged");
    }
    EXPECT_EQ(column("d1", "public_endpoint"), c.stored) << c.sent;
  }
  auto doc = owner("POST", "/ui/devices/d1/public-endpoint", form({{"endpoint", "203.0.113.5"}}));
  EXPECT_EQ(doc.status, 400);
  EXPECT_TRUE(doc.body.starts_with("invalid public endpoint:")) << doc.body;
}

TEST_F(DeviceActions, ExitCandidateGuard) {
  // The coordinator's own host (ServerVIP) may not become a candidate.
  auto coord = owner("POST", "/ui/devices/oB/exit-node", "enabled=true");
  EXPECT_EQ(coord.status, 400);
  EXPECT_EQ(coord.body, "coord/relay 主机不得设为出口候选\n");
  // A device whose last readback uses an exit may not either.
  const base::Time at = base::Time::Now().Add(-1min);
  ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "rq1", .AccountID = "acct_a",
                                                                 .DeviceID = "d1", .Action = "get_state",
                                                                 .Params = "{}", .Status = "pending",
                                                                 .CreatedBy = "ui", .CreatedAt = at.Add(-1s),
                                                                 .ExpiresAt = at.Add(10min)}));
  const std::string state = R"({"version":"v1.80.0","exitNode":"dev_x"})";
  ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = "rq1", .DeviceID = "d1", .Output = state,
                                                            .Bytes = static_cast<std::int64_t>(state.size()),
                                                            .CompletedAt = at}));
  auto consuming = owner("POST", "/ui/devices/d1/exit-node", "enabled=true");
  EXPECT_EQ(consuming.status, 400);
  EXPECT_EQ(consuming.body, "该设备正在消费出口,不能同时设为出口候选(请先停止其出口)\n");
  EXPECT_EQ(column("d1", "is_exit_node_candidate"), "0");
  // Switching off always passes; another device switches on.
  for (const char* id : {"oB", "d1"}) EXPECT_EQ(owner("POST", std::string("/ui/devices/") + id + "/exit-node", "enabled=off").status, 204);
  EXPECT_EQ(owner("POST", "/ui/devices/b1/exit-node", "enabled=true").status, 204);
  EXPECT_EQ(column("b1", "is_exit_node_candidate"), "1");

  EXPECT_EQ(owner("POST", "/ui/devices/b1/key-expiry", "disabled=true").status, 204);
  EXPECT_EQ(column("b1", "key_expiry_disabled"), "1");
  EXPECT_EQ(owner("POST", "/ui/devices/b1/key-expiry", "disabled=TRUE").status, 204);
  EXPECT_EQ(column("b1", "key_expiry_disabled"), "0");
}

TEST_F(DeviceActions, ManagementServerOnlyInTheOwnersAccount) {
  auto other = owner("POST", "/ui/devices/d1/management-server", "enabled=true");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "device not in owner account\n");
  LogCapture log;
  auto own = owner("POST", "/ui/devices/oB/management-server", "enabled=true");
  EXPECT_EQ(own.status, 204);
  EXPECT_EQ(own.headers.Get("HX-Trigger"), "devicesChanged");
  EXPECT_EQ(log.count("webui: owner acct_owner set management-server device=\"oB\" on=true"), 1);
  EXPECT_EQ(call("acct_a", "POST", "/ui/devices/d1/management-server", "enabled=true").body, "forbidden: owner only\n");
}

TEST_F(DeviceActions, PairReference) {
  auto d1 = s_->GetDevice(ctx_, "d1");
  auto b1 = s_->GetDevice(ctx_, "b1");
  ASSERT_TRUE(d1 && b1);
  store::testing::Script(*s_,
                         "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                         "status, created_at, updated_at) VALUES ('sh', 'acct_b', 'acct_a', NULL, 'accepted', 't', 't')");
  // The owner needs no mesh check: the flag stays false.
  auto [forOwner, err] = pairRefFor(*srv_, ctx_, rbac::Subject{.AccountID = "acct_owner", .IsOwner = true}, &*d1, &*b1);
  EXPECT_FALSE(err);
  EXPECT_FALSE(forOwner.SharedMesh);
  EXPECT_EQ(forOwner.A.AccountID, "acct_a");
  EXPECT_EQ(forOwner.B.ID, "b1");
  // A member managing pair policies of its own account gets the store's answer.
  rbac::Subject member{.AccountID = "acct_a", .Caps = rbac::NewCapSet({"pairpolicy.manage@self"})};
  auto [forMember, err2] = pairRefFor(*srv_, ctx_, member, &*d1, &*b1);
  EXPECT_FALSE(err2);
  EXPECT_TRUE(forMember.SharedMesh);
  auto [oneEnd, err3] = pairRefFor(*srv_, ctx_, member, &*d1, nullptr);
  EXPECT_EQ(oneEnd.B.ID, "");
  EXPECT_FALSE(oneEnd.SharedMesh);
}

TEST(DeviceActionText, SplitRoutesAndStripControl) {
  EXPECT_EQ(splitRoutes("a, b\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitRoutes(" ,\t\r\n,"), std::vector<std::string>{});
  EXPECT_EQ(splitRoutes("10.0.0.0/8,,192.168.1.0/24 "), (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_EQ(stripControl("a\tb\rc\nd"), "a b c d");
  EXPECT_EQ(stripControl(std::string("x\0y\x1f\x7fz", 6)), "xyz");
  EXPECT_EQ(stripControl("\u0080é"), "\u0080é");  // U+0080 on stays
  EXPECT_EQ(stripControl("a\xff"), "a\uFFFD");
  EXPECT_EQ(runeCount("字é a"), 4u);
}

}  // namespace
}  // namespace webui
