// The exit-node page through the console's route table: the page and its
// fragments (rows, derived columns, badges, a hostile note), the exit
// choice with its parameters and refusal order, the candidate toggle with
// its state readback, and both kinds of exempt list with their imports and
// exports.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;
using testing::contains;
using testing::textWhere;

constexpr std::string_view kHostile = "\"><img src=x onerror=window.__pwned=1>";
const std::string kRanges = R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","fc00::/7"])";

// acct_a: consumer c (v1.73.0), exit candidates e and e2, old (v1.72.0),
// win (Windows), infra on the coordinator's own address (a candidate),
// all online; acct_b: its candidate b1. The caller is the owner unless a
// test says otherwise; the coordinator list names no IP literal.
class ExitPage : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    struct Dev {
      std::string id, vip, version, os, account;
      bool candidate;
    };
    for (const auto& d : std::vector<Dev>{{"c", "10.0.0.3", "v1.73.0", "linux", "acct_a", false},
                                          {"e", "10.0.0.5", "v1.73.0", "linux", "acct_a", true},
                                          {"e2", "10.0.0.6", "v1.73.0", "linux", "acct_a", true},
                                          {"old", "10.0.0.7", "v1.72.0", "linux", "acct_a", false},
                                          {"win", "10.0.0.8", "v1.80.0", "windows", "acct_a", false},
                                          {"infra", "10.0.0.9", "v1.80.0", "linux", "acct_a", true},
                                          {"b1", "10.0.1.1", "v1.80.0", "linux", "acct_b", true}}) {
      auto dev = device(d.id, d.vip, d.account);
      dev.Version = d.version;
      dev.OS = d.os;
      dev.IsExitNodeCandidate = d.candidate;
      create(dev);
    }
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() + "'");
    Deps d = consoleDeps();
    d.ServerVIP = "10.0.0.9";
    d.DefaultCoordServers = coordServers();
    start(std::move(d));
  }
  virtual std::vector<std::string> coordServers() { return {"https://coord.example.test:8443"}; }

  // The device's newest state readback (or answer to another action).
  void readback(const std::string& device, const std::string& output, base::Time at = base::Time::Now(),
                const std::string& action = "get_state") {
    const std::string id = "rb_" + device + std::to_string(++seq_);
    ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = id, .AccountID = account(device),
                                                                   .DeviceID = device, .Action = action,
                                                                   .Status = "pending", .CreatedAt = at.Add(-1s),
                                                                   .ExpiresAt = at.Add(1min)}));
    ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = id, .DeviceID = device, .Output = output,
                                                              .CompletedAt = at}));
  }
  std::string account(const std::string& device) { return column(device, "account_id"); }
  // The parameters of the device's queued commands of the action, oldest first.
  std::vector<std::string> queued(const std::string& device, const std::string& action) {
    std::vector<std::string> out;
    for (const auto& row : store::testing::Sql(*s_, "SELECT COALESCE(params, '') FROM diag_requests WHERE device_id = '" +
                                                        device + "' AND action = '" + action +
                                                        "' AND status = 'pending' ORDER BY created_at, rowid")) {
      out.push_back(row.Text(0));
    }
    return out;
  }
  void clearQueue() { store::testing::Script(*s_, "DELETE FROM diag_requests; DELETE FROM command_status"); }
  testing::Answer post(const std::string& path, const std::string& body, const std::string& who = "acct_owner") {
    return call(who, "POST", path, body);
  }
  testing::Answer get(const std::string& path, const std::string& who = "acct_owner") {
    return call(who, "GET", path);
  }
  // A multipart body of text fields and one file (none when fileName is empty).
  static std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& fileName, const std::string& file) {
    std::string b;
    for (const auto& [k, v] : fields) {
      b += "--XB\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    if (!fileName.empty()) {
      b += "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + file + "\r\n";
    }
    return b + "--XB--\r\n";
  }
  testing::Answer upload(const std::string& path, const std::string& body, const std::string& who = "acct_owner") {
    testing::HeaderList h;
    for (auto& kv : session(token(who))) {
      if (kv.first != "Content-Type") h.push_back(kv);
    }
    h.emplace_back("Content-Type", "multipart/form-data; boundary=XB");
    return testing::serve(routes_, "POST", path, h, body);
  }

  int seq_ = 0;
};

TEST_F(ExitPage, UseSendsTheSeedByAgentVersion) {
  struct Case {
    std::string body, device, params;
  };
  for (const auto& c : std::vector<Case>{
           {"id=c&exitNode=e&lanAccess=on", "c", R"({"exitNode":"e","seedExempt":)" + kRanges + R"(,"lanAccess":true})"},
           {"id=c&exitNode=e", "c", R"({"exitNode":"e","seedExempt":)" + kRanges + R"(,"lanAccess":false})"},
           {"id=old&exitNode=e&lanAccess=on", "old", R"({"exitNode":"e"})"},
           {"id=c&exitNode=", "c", R"({"exitNode":""})"},
           {"id=win&exitNode=", "win", R"({"exitNode":""})"},
       }) {
    clearQueue();
    auto a = post("/ui/admin/exit-nodes/use", c.body);
    ASSERT_EQ(a.status, 204) << c.body << ": " << a.body;
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "exitChanged") << c.body;
    EXPECT_EQ(queued(c.device, "set_exit_node"), std::vector<std::string>{c.params}) << c.body;
  }

  // With LAN access on, a saved table is sent as saved.
  clearQueue();
  ASSERT_TRUE(s_->SetAccountExemptDefaults(ctx_, "acct_a", {"10.9.0.0/16"}, 0));
  ASSERT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=e&lanAccess=true").status, 204);
  EXPECT_EQ(queued("c", "set_exit_node"),
            std::vector<std::string>{R"({"exitNode":"e","seedExempt":["10.9.0.0/16"],"lanAccess":true})"});

  // An offline consumer: still 204, the notice on the trigger, nothing queued.
  clearQueue();
  store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = 'c'");
  auto off = post("/ui/admin/exit-nodes/use", "id=c&exitNode=e");
  ASSERT_EQ(off.status, 204);
  EXPECT_TRUE(contains(off.headers.Get("HX-Trigger"), "\"exitChanged\"")) << off.headers.Get("HX-Trigger");
  EXPECT_TRUE(contains(off.headers.Get("HX-Trigger"), "v2Notice")) << off.headers.Get("HX-Trigger");
  EXPECT_TRUE(queued("c", "set_exit_node").empty());
}

TEST_F(ExitPage, UseRefusesInOrder) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"exitNode=e", 400, "missing id"},
           {"id=nosuch&exitNode=e", 404, "device not found"},
           // Windows before every other refusal, even pointing at itself.
           {"id=win&exitNode=win", 400, "Windows 暂不支持作为出口消费方"},
           {"id=infra&exitNode=infra", 400, "出口消费方不能是 coord/relay 主机"},
           {"id=c&exitNode=c", 400, "设备不能把自己当出口"},
           {"id=e&exitNode=e2", 400, "该设备是出口候选,不能同时消费出口(请先取消其出口候选)"},
           {"id=c&exitNode=nosuch", 400, "exit device not found"},
           {"id=c&exitNode=b1", 400, "exit device not found"},  // another account, nothing shared
           {"id=c&exitNode=old", 400, "device is not an exit candidate"},
           {"id=c&exitNode=infra", 400, "coord/relay 主机不得作为出口目标"},
       }) {
    auto a = post("/ui/admin/exit-nodes/use", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text + "\n") << c.body;
  }
  EXPECT_TRUE(queued("c", "set_exit_node").empty());

  // acct_b's candidate once acct_b shares exit use with acct_a: pending
  // allows nothing, accepted allows it, suspended refuses it again.
  auto share = [&](const std::string& status, const std::string& caps) {
    store::testing::Script(*s_, "DELETE FROM cross_account_shares; INSERT INTO cross_account_shares (id, "
                                "owner_account_id, grantee_account_id, owner_device_id, status, created_at, "
                                "updated_at, caps) VALUES ('sh1', 'acct_b', 'acct_a', 'b1', '" + status +
                                "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" + caps + "')");
  };
  share("pending", R"(["share.exit_node"])");
  EXPECT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=b1").body, "exit device not found\n");
  share("accepted", R"(["share.terminal"])");
  EXPECT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=b1").body, "exit device not found\n");
  share("accepted", R"(["share.exit_node"])");
  EXPECT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=b1").status, 204);
  ASSERT_TRUE(s_->SetDeviceSuspended(ctx_, "b1", true, "owner@example.test"));
  EXPECT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=b1").body, "exit device not found\n");
  // A suspended exit of the consumer's own account can still be chosen.
  ASSERT_TRUE(s_->SetDeviceSuspended(ctx_, "e", true, "owner@example.test"));
  EXPECT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=e").status, 204);
}

TEST_F(ExitPage, CandidateToggleAsksForOneStateReadback) {
  readback("c", R"({"exitNode":"e"})");
  auto refused = post("/ui/admin/exit-nodes/candidate", "id=c&enabled=true");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "该设备正在消费出口,不能同时设为出口候选(请先停止其出口)\n");
  EXPECT_EQ(column("c", "is_exit_node_candidate"), "0");
  EXPECT_EQ(post("/ui/admin/exit-nodes/candidate", "enabled=true").body, "missing id\n");

  clearQueue();
  for (int i = 0; i < 2; ++i) {
    auto a = post("/ui/admin/exit-nodes/candidate", "id=old&enabled=true");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("HX-Trigger"), "candidateChanged");
    const auto toks = Tokenize(a.body);
    ASSERT_NE(byID(toks, "exit-supply"), nullptr);
    // Converging: the section polls itself while the readback is pending.
    EXPECT_NE(byID(toks, "exit-supply")->Attr("hx-get"), nullptr);
  }
  auto pending = store::testing::Sql(*s_, "SELECT id FROM diag_requests WHERE device_id = 'old' AND action = "
                                          "'get_state' AND status = 'pending'");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].Text(0).starts_with("ctlreq_")) << pending[0].Text(0);
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT 1 FROM command_status WHERE device_id = 'old'").empty());
  EXPECT_EQ(column("old", "is_exit_node_candidate"), "1");

  // Taking the mark away asks nothing of the agent when it is too old.
  clearQueue();
  store::testing::Script(*s_, "UPDATE devices SET version = 'v1.43.0' WHERE id = 'e2'");
  auto off = post("/ui/admin/exit-nodes/candidate", "id=e2&enabled=false");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(column("e2", "is_exit_node_candidate"), "0");
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT 1 FROM diag_requests WHERE device_id = 'e2'").empty());
  EXPECT_EQ(byID(Tokenize(off.body), "exit-supply")->Attr("hx-get"), nullptr);
}

TEST_F(ExitPage, DefaultTableSavesUnderItsVersion) {
  auto save = [&](const std::string& text, const std::string& version) {
    return post("/ui/admin/exit-nodes/default-exempt", "ips_text=" + base::QueryEscape(text) + "&version=" + version);
  };
  auto a = save("10.1.2.3/8\n# mine\n", "0");
  ASSERT_EQ(a.status, 200) << a.body;
  auto toks = Tokenize(a.body);
  EXPECT_EQ(textWhere(toks, "id", "exit-default-ta"), "10.0.0.0/8\n");
  EXPECT_TRUE(contains(a.body, "name=\"version\" value=\"1\""));
  EXPECT_EQ(s_->GetAccountExemptDefaults(ctx_, "acct_owner")->Entries, std::vector<std::string>{"10.0.0.0/8"});

  struct Case {
    std::string text, version;
    int status;
    std::string body;
  };
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  for (const auto& c : std::vector<Case>{
           {"10.2.0.0/16", "0", 409, "默认表已被改动,请刷新后重试\n"},
           {"10.2.0.0/16", "", 409, "默认表已被改动,请刷新后重试\n"},  // no version counts as 0
           {"0.0.0.0/0", "1", 400, "默认路由形条目会绕过整个出口,已拒绝:\"0.0.0.0/0\"\n"},
           {many, "1", 400, "条目过多(上限 2000)\n"},
       }) {
    auto r = save(c.text, c.version);
    EXPECT_EQ(r.status, c.status) << c.version;
    EXPECT_EQ(r.body, c.body) << c.version;
  }
  // An empty table saves as empty under the next version.
  ASSERT_EQ(save("", "1").status, 200);
  auto stored = s_->GetAccountExemptDefaults(ctx_, "acct_owner");
  EXPECT_TRUE(stored->Entries.empty());
  EXPECT_EQ(stored->Version, 2);

  // The import appends the file to the textarea's lines.
  auto imp = upload("/ui/admin/exit-nodes/default-exempt/import",
                    multipart({{"ips_text", "10.9.0.0/16"}, {"version", "2"}}, "list.txt",
                              "192.168.1.0/24\r\n# skip\r\n10.9.0.0/16\r\n"));
  ASSERT_EQ(imp.status, 200) << imp.body;
  EXPECT_EQ(textWhere(Tokenize(imp.body), "id", "exit-default-ta"), "10.9.0.0/16\n192.168.1.0/24\n");
  EXPECT_EQ(upload("/ui/admin/exit-nodes/default-exempt/import", multipart({{"version", "3"}}, "", "")).body,
            "缺少文件\n");

  auto exp = get("/ui/admin/exit-nodes/default-exempt/export");
  ASSERT_EQ(exp.status, 200);
  EXPECT_EQ(exp.headers.Get("Content-Disposition"), "attachment; filename=\"default-exempt.txt\"");
  EXPECT_EQ(exp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exp.body, "10.9.0.0/16\n192.168.1.0/24\n");
}

TEST_F(ExitPage, UploadsOverTheCapAreRefusedBeforeAuthorization) {
  const std::string big = multipart({{"id", "nosuch"}}, "big.txt", std::string(262144, '#'));
  for (const char* path : {"/ui/admin/exit-nodes/exempt/import", "/ui/admin/exit-nodes/default-exempt/import"}) {
    auto a = upload(path, big);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.body, "上传过大或格式错误\n") << path;
  }
  // Not multipart at all.
  EXPECT_EQ(post("/ui/admin/exit-nodes/exempt/import", "id=c").body, "上传过大或格式错误\n");
  // Under the cap, the unknown device is the next answer.
  EXPECT_EQ(upload("/ui/admin/exit-nodes/exempt/import", multipart({{"id", "nosuch"}}, "a.txt", "10.0.0.1")).body,
            "device not found\n");
}

TEST_F(ExitPage, DeviceListsReplaceImportAndExport) {
  auto a = post("/ui/admin/exit-nodes/exempt", "id=c&ips_text=");
  ASSERT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "exemptChanged");
  EXPECT_EQ(queued("c", "set_exempt_ips"), std::vector<std::string>{R"({"ips":[]})"});
  EXPECT_EQ(post("/ui/admin/exit-nodes/exempt", "id=c&ips_text=nope").body, "非法 IP:\"nope\"\n");

  clearQueue();
  auto imp = upload("/ui/admin/exit-nodes/exempt/import",
                    multipart({{"id", "c"}, {"ips_text", "10.1.2.3/8"}}, "x.txt", "10.0.0.0/8\r\nfd00::1\r\n"));
  ASSERT_EQ(imp.status, 204) << imp.body;
  EXPECT_EQ(queued("c", "set_exempt_ips"), std::vector<std::string>{R"({"ips":["10.0.0.0/8","fd00::1"]})"});

  // Offline: only with offlineEdit=on.
  clearQueue();
  store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '2026-01-01T00:00:00Z' WHERE id = 'c'");
  ASSERT_EQ(post("/ui/admin/exit-nodes/exempt", "id=c&ips_text=10.0.0.1").status, 204);
  EXPECT_TRUE(queued("c", "set_exempt_ips").empty());
  ASSERT_EQ(post("/ui/admin/exit-nodes/exempt", "id=c&ips_text=10.0.0.1&offlineEdit=on").status, 204);
  EXPECT_EQ(queued("c", "set_exempt_ips"), std::vector<std::string>{R"({"ips":["10.0.0.1"]})"});

  // Re-apply: its own action and trigger.
  auto re = post("/ui/admin/exit-nodes/reapply", "id=e");
  ASSERT_EQ(re.status, 204);
  EXPECT_EQ(re.headers.Get("HX-Trigger"), "exemptChanged");
  EXPECT_EQ(queued("e", "reapply_exit_node").size(), 1u);

  // Exports: a device that never reported is an empty file with both headers.
  auto none = get("/ui/admin/exit-nodes/exempt/export?id=e");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.headers.Get("Content-Disposition"), "attachment; filename=\"device-exempt.txt\"");
  EXPECT_EQ(none.body, "");
  readback("c", R"({"exitNode":"e","exemptIPs":["10.0.0.0/8","fd00::1"]})");
  EXPECT_EQ(get("/ui/admin/exit-nodes/exempt/export?id=c").body, "10.0.0.0/8\nfd00::1\n");
  EXPECT_EQ(get("/ui/admin/exit-nodes/exempt/export?id=nosuch").status, 404);
}

TEST_F(ExitPage, PageRowsDerivedColumnsAndHostileNames) {
  store::testing::Script(*s_, "UPDATE devices SET note = '" + std::string(kHostile) + "' WHERE id = 'e2'");
  readback("c", R"({"exitNode":"gone","exitLanAccess":false,"exemptIPs":["10.1.2.3","fd00::1"],)"
                R"("installedBypassV4":["10.0.0.0/8"]})");
  readback("e", R"({"exitNode":"","exitNAT":true,"exitNATEgress":"eth0","exitNATIPv6":true})");
  // The page reads its own clock later than this one: the recent success
  // keeps half a minute of margin to the 300 s window, the aged one is past
  // it whatever the delay.
  const base::Time now = base::Time::Now();
  ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = "r1", .AccountID = "acct_a",
                                                                    .DeviceID = "c", .Action = "set_exit_node",
                                                                    .Lifecycle = "succeeded", .Reason = "done",
                                                                    .CreatedAt = now.Add(-10min),
                                                                    .UpdatedAt = now.Add(-270s)}));
  ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = "r2", .AccountID = "acct_a",
                                                                    .DeviceID = "old", .Action = "set_exempt_ips",
                                                                    .Lifecycle = "succeeded", .Reason = "done",
                                                                    .CreatedAt = now.Add(-10min),
                                                                    .UpdatedAt = now.Add(-301s)}));

  auto a = get("/ui/admin/exit-nodes");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  // The hostile note made no tag or attribute.
  for (const auto& t : toks) {
    EXPECT_FALSE(t.kind == Token::StartTag && t.name == "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
  }
  EXPECT_TRUE(contains(textWhere(toks, "id", "exit-supply"), kHostile));
  // Sections in order, the wrappers around consume and exempt.
  for (const char* id : {"exit-supply", "exit-consume-wrap", "exit-consume", "exit-default", "exit-exempt-wrap",
                         "exit-exempt", "exit-default-ta"}) {
    EXPECT_NE(byID(toks, id), nullptr) << id;
  }
  EXPECT_LT(a.body.find("id=\"exit-supply\""), a.body.find("id=\"exit-consume\""));
  EXPECT_LT(a.body.find("id=\"exit-consume\""), a.body.find("id=\"exit-default\""));
  EXPECT_LT(a.body.find("id=\"exit-default\""), a.body.find("id=\"exit-exempt\""));
  EXPECT_TRUE(contains(a.body, "本页展示出口的"));
  // More than one account: the filter and the owners' e-mails.
  EXPECT_TRUE(contains(a.body, "全部账号"));
  EXPECT_TRUE(contains(a.body, "a@example.com"));

  // c uses an exit that is gone: named by its id, selected as a lost option.
  const std::string consume = textWhere(toks, "id", "exit-consume");
  EXPECT_TRUE(contains(consume, "gone(已删除)"));
  EXPECT_TRUE(contains(a.body, "<option selected value=\"gone\">gone(已删除)(已失效)</option>"));
  // Its IPv6 entry counts as drift only with an IPv6 bypass installed: here none.
  EXPECT_TRUE(contains(consume, "豁免:2 条已生效"));
  // The badge of a command finished 270 s ago is shown; 301 s ago gone.
  EXPECT_NE(byID(toks, "exit-sel-c"), nullptr);
  EXPECT_TRUE(contains(consume, "·done"));
  EXPECT_FALSE(contains(textWhere(toks, "id", "exit-exempt"), "·done"));
  // c's LAN box: unchecked as its agent reported; only own-account rows have one.
  const Token* lan = byID(toks, "lan-c");
  EXPECT_EQ(lan, nullptr);  // acct_a is not the owner's own account
  EXPECT_TRUE(contains(consume, "跨账户:仅局域网豁免"));
  // Health: Windows and the coordinator's host cannot be assigned.
  EXPECT_TRUE(contains(consume, "Windows 暂不支持作为出口消费方 · 不可指派"));
  EXPECT_TRUE(contains(consume, "coord/relay 主机:不可作消费方(会切断车队控制面) · 不可指派"));
  // e's NAT column; the never-reporting old device shows "—" and 状态未知.
  EXPECT_TRUE(contains(textWhere(toks, "id", "exit-supply"), "✓ NAT (eth0,+v6)"));
  EXPECT_TRUE(contains(textWhere(toks, "id", "exit-exempt"), "状态未知"));
  // Default table of the owner's account never saved: the four ranges.
  EXPECT_EQ(textWhere(toks, "id", "exit-default-ta"), "10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16\nfc00::/7\n");

  // The fragments: each its section alone; an account outside the scope is ignored.
  for (const char* frag : {"supply", "consume", "exempt"}) {
    auto f = get(std::string("/ui/admin/exit-nodes/") + frag + "?account=acct_a");
    ASSERT_EQ(f.status, 200) << frag;
    EXPECT_FALSE(contains(f.body, "<html")) << frag;
    EXPECT_NE(byID(Tokenize(f.body), std::string("exit-") + frag), nullptr) << frag;
    EXPECT_FALSE(contains(f.body, "host-b1")) << frag;
  }
  EXPECT_TRUE(contains(get("/ui/admin/exit-nodes/supply?account=acct_zz").body, "host-b1"));
}

TEST_F(ExitPage, EachFragmentIsItsSectionOfThePage) {
  // Every kind of row content: a hostile note on a candidate, readbacks
  // naming an exit (one of them a candidate's: a dual role), a deleted
  // exit, NAT data, drift, an exit shared into acct_a and into the
  // owner's own account, badges of both command kinds, a readback still
  // pending (the supply converges), two accounts.
  store::testing::Script(*s_, "UPDATE devices SET note = '" + std::string(kHostile) + "' WHERE id = 'e2'");
  store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                              "owner_device_id, status, created_at, updated_at, caps) VALUES "
                              "('s1', 'acct_b', 'acct_a', 'b1', 'accepted', 't', 't', '[\"share.exit_node\"]'), "
                              "('s2', 'acct_b', 'acct_owner', 'b1', 'accepted', 't', 't', '[\"share.exit_node\"]')");
  readback("c", R"({"exitNode":"gone","exitLanAccess":false,"exemptIPs":["10.1.2.3","fd00::1"],)"
                R"("installedBypassV4":["10.0.0.0/8"]})");
  readback("e", R"({"exitNode":"","exitNAT":true,"exitNATEgress":"eth0","exitNATIPv6":true})");
  readback("e2", R"({"exitNode":"e","exemptIPs":["10.9.0.0/16"],"installedBypassV4":[],)"
                 R"("exemptIPsLastStatus":"error","exemptIPsLastError":"boom"})");
  readback("old", R"({"exitNode":"b1","exitLanAccess":true,"exemptIPs":[]})");
  const base::Time now = base::Time::Now();
  // e2's exit choice answered after its state: its consume column reads
  // that answer, the other two its state.
  readback("e2", R"({"exitNode":"gone2","exitLanAccess":true,"exemptIPs":["10.8.0.0/16"]})", now.Add(1s),
           "set_exit_node");
  ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "rb_wait", .AccountID = "acct_a",
                                                                 .DeviceID = "e", .Action = "get_state",
                                                                 .Status = "pending", .CreatedAt = now.Add(-1s),
                                                                 .ExpiresAt = now.Add(1min)}));
  ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = "r1", .AccountID = "acct_a",
                                                                    .DeviceID = "c", .Action = "set_exit_node",
                                                                    .Lifecycle = "succeeded", .Reason = "done",
                                                                    .CreatedAt = now.Add(-10min),
                                                                    .UpdatedAt = now.Add(-1min)}));
  ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = "r2", .AccountID = "acct_a",
                                                                    .DeviceID = "e2", .Action = "set_exempt_ips",
                                                                    .Lifecycle = "failed", .Reason = "nope",
                                                                    .CreatedAt = now.Add(-10min),
                                                                    .UpdatedAt = now.Add(-1min)}));
  auto section = [](const std::string& page, const std::string& id) {
    const auto from = page.find("<section class=\"card exit-section\" id=\"" + id + "\"");
    if (from == std::string::npos) return std::string();
    const auto to = page.find("</section>", from);
    return page.substr(from, to + std::string_view("</section>").size() - from);
  };
  for (const std::string query : {"", "?account=acct_a"}) {
    auto page = get("/ui/admin/exit-nodes" + query);
    ASSERT_EQ(page.status, 200) << page.body;
    for (const char* frag : {"supply", "consume", "exempt"}) {
      const std::string want = section(page.body, std::string("exit-") + frag);
      ASSERT_FALSE(want.empty()) << frag;
      auto f = get(std::string("/ui/admin/exit-nodes/") + frag + query);
      ASSERT_EQ(f.status, 200) << frag;
      EXPECT_EQ(f.body, want) << frag << query;
    }
    // The rows drew on every kind of content above.
    EXPECT_TRUE(contains(page.body, "data-converging"));
    EXPECT_TRUE(contains(page.body, "共享自 b@example.com"));
    EXPECT_TRUE(contains(page.body, "以下设备既是出口候选又在消费出口"));
    EXPECT_TRUE(contains(page.body, "lc-failed"));
    EXPECT_TRUE(contains(page.body, "·done"));
    EXPECT_TRUE(contains(page.body, "gone2(已删除)"));
  }
  // The candidate toggle answers the supply section as its poll does.
  auto toggled = post("/ui/admin/exit-nodes/candidate", "id=e2&enabled=false");
  ASSERT_EQ(toggled.status, 200) << toggled.body;
  EXPECT_EQ(toggled.body, get("/ui/admin/exit-nodes/supply").body);
}

// The rows of each section in order: supply rows that can carry traffic
// by address, then the sinks (offline, Windows); consume rows that can be
// assigned by address, then those that cannot; exempt rows by address.
TEST_F(ExitPage, SectionsOrderTheirRows) {
  store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '2001-01-01T00:00:00Z' WHERE id = 'old'");
  const auto toks = Tokenize(get("/ui/admin/exit-nodes").body);
  auto rows = [&](std::string_view section) {
    std::vector<std::string> ids;
    int depth = -1;
    for (const auto& t : toks) {
      if (depth < 0) {
        if (t.kind == Token::StartTag && t.Attr("id") && *t.Attr("id") == section) depth = 0;
        continue;
      }
      if (t.kind == Token::StartTag && t.name == "section") ++depth;
      if (t.kind == Token::EndTag && t.name == "section" && depth-- == 0) break;
      if (t.kind == Token::StartTag && t.name == "tr" && t.Attr("data-device-id")) ids.push_back(*t.Attr("data-device-id"));
    }
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(rows("exit-supply"), (Ids{"c", "e", "e2", "infra", "b1", "old", "win"}));
  EXPECT_EQ(rows("exit-consume"), (Ids{"c", "e", "e2", "b1", "old", "win", "infra"}));
  EXPECT_EQ(rows("exit-exempt"), (Ids{"c", "e", "e2", "old", "win", "infra", "b1"}));
}

// Each assign cell offers its account's candidates and the exits shared
// into it, every one once, with only the exit the device uses chosen.
TEST_F(ExitPage, AssignCellsChooseEachDevicesOwnExit) {
  store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                              "owner_device_id, status, created_at, updated_at, caps) VALUES "
                              "('s1', 'acct_b', 'acct_a', 'b1', 'accepted', 't', 't', '[\"share.exit_node\"]')");
  readback("c", R"({"exitNode":"b1","exitLanAccess":true,"exemptIPs":[]})");
  readback("e", R"({"exitNode":"e2","exitLanAccess":true,"exemptIPs":[]})");
  readback("old", R"({"exitNode":"","exemptIPs":[]})");
  const auto toks = Tokenize(get("/ui/admin/exit-nodes").body);
  struct Choice {
    std::multiset<std::string> offered;
    std::vector<std::string> chosen;
  };
  auto choiceOf = [&](const std::string& device) {
    Choice c;
    bool in = false;
    for (const auto& t : toks) {
      if (t.kind == Token::StartTag && t.name == "select") in = t.Attr("id") && *t.Attr("id") == "exit-sel-" + device;
      if (t.kind == Token::EndTag && t.name == "select") in = false;
      if (!in || t.kind != Token::StartTag || t.name != "option") continue;
      c.offered.insert(*t.Attr("value"));
      if (t.Attr("selected")) c.chosen.push_back(*t.Attr("value"));
    }
    return c;
  };
  const std::multiset<std::string> offered{"", "e", "e2", "infra", "b1"};
  struct Case {
    std::string device;
    std::vector<std::string> chosen;
  };
  for (const auto& c : std::vector<Case>{{"c", {"b1"}}, {"e", {"e2"}}, {"e2", {}}, {"old", {}}}) {
    const Choice got = choiceOf(c.device);
    EXPECT_EQ(got.offered, offered) << c.device;
    EXPECT_EQ(got.chosen, c.chosen) << c.device;
  }
}

// The coordinator list names an IP literal: a never-saved table shows and
// seeds it after the four ranges; a saved one does not.
class ExitPageCoordIP : public ExitPage {
 protected:
  std::vector<std::string> coordServers() override { return {"https://10.0.0.9:8443", "https://coord.example.test"}; }
};

TEST_F(ExitPageCoordIP, NeverSavedTablesCarryTheCoordinator) {
  const std::string want = "10.0.0.0/8\n172.16.0.0/12\n192.168.0.0/16\nfc00::/7\n10.0.0.9/32\n";
  EXPECT_EQ(get("/ui/admin/exit-nodes/default-exempt/export").body, want);
  EXPECT_EQ(textWhere(Tokenize(get("/ui/admin/exit-nodes").body), "id", "exit-default-ta"), want);
  ASSERT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=e&lanAccess=on").status, 204);
  EXPECT_EQ(queued("c", "set_exit_node"),
            std::vector<std::string>{
                R"({"exitNode":"e","seedExempt":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","fc00::/7","10.0.0.9/32"],"lanAccess":true})"});
  // LAN access off: the four ranges only.
  clearQueue();
  ASSERT_EQ(post("/ui/admin/exit-nodes/use", "id=c&exitNode=e").status, 204);
  EXPECT_EQ(queued("c", "set_exit_node"),
            std::vector<std::string>{R"({"exitNode":"e","seedExempt":)" + kRanges + R"(,"lanAccess":false})"});
  ASSERT_EQ(post("/ui/admin/exit-nodes/default-exempt", "ips_text=10.5.0.0%2F16&version=0").status, 200);
  EXPECT_EQ(get("/ui/admin/exit-nodes/default-exempt/export").body, "10.5.0.0/16\n");
}

}  // namespace
}  // namespace webui
