// The operations page through the console's route table: the table's
// columns and rows, the checkboxes' gates, the version line, and one
// device's state refresh and row, with a hidden device answered exactly
// like a missing one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;


// acct_a (a member holding device.control@all, no fleet grant): d1 online
// v2.0.0 with a readback, d2 offline, d3 online v1.43.9; acct_b: b1 online
// v2.0.0; acct_e (device.control@all) has none.
class OperationsPage : public store::testing::DeviceFixture {
 protected:
  // The base fixture runs first because everything below works on its store s_ and context ctx_.
  // Two accounts are then added: acct_owner, whose e-mail equals the console's AdminEmail and so
  // sees the devices of both other accounts, and acct_e, which stays without devices for the empty
  // table.
  void SetUp() override {
    DeviceFixture::SetUp();
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z'), "
                           "('acct_e', 'e@example.com', 'x', '2026-01-01T00:00:00Z')");
    // Kept in a member because session() must sign its cookies with the issuer the console checks
    // them against. A second issuer with another secret would turn the sessions into strangers.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    routes_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_),
                                    .Tokens = issuer_,
                                    .AdminEmail = "owner@example.test",
                                    .Writable = true})
                  ->routes();
    // acct_b gets no grant on purpose: StateRowHidesAnotherAccountsDevice needs an account that
    // owns a device and still lacks the capability.
    for (const char* a : {"acct_a", "acct_e"}) ASSERT_TRUE(s_->GrantCapability(ctx_, a, "device.control@all"));
    // The addresses rise from d1 to d3 within acct_a, so the row order the table test expects
    // follows from this list. d3 carries the one version that is too old for the page's actions.
    for (auto [id, vip, version, account] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {"d1", "10.0.0.1", "v2.0.0", "acct_a"},
             {"d2", "10.0.0.2", "v2.0.0", "acct_a"},
             {"d3", "10.0.0.3", "v1.43.9", "acct_a"},
             {"b1", "10.0.0.4", "v2.0.0", "acct_b"}}) {
      auto d = device(id, vip, account);
      d.Version = version;
      create(d);
    }
    // Presence comes from last_seen_at, written straight into the table. d2 is left out of the
    // UPDATE, which is what makes it offline while d1, d3 and b1 count as online.
    const std::string now = base::Time::Now().FormatRFC3339Nano();
    store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + now + "' WHERE id IN ('d1', 'd3', 'b1')");
    const base::Time t = base::Time::Now();
    // The request goes in before its result, since the result refers to it by ID. Its times lie in
    // the past, so a refresh a test asks for later is a separate request from this one.
    ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "ctlreq_old", .AccountID = "acct_a",
                                                                   .DeviceID = "d1", .Action = "get_state",
                                                                   .Status = "pending", .CreatedAt = t.Add(-2min),
                                                                   .ExpiresAt = t.Add(-1min)}));
    // The readback that makes d1 resolved. Its three values come back as cells in the table test:
    // relayOnly false as ✕, qualityReroute as the word enforce, and up true as ○.
    ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{
                                             .RequestID = "ctlreq_old",
                                             .DeviceID = "d1",
                                             .Output = R"({"relayOnly":false,"qualityReroute":"enforce","up":true})",
                                             .CompletedAt = t.Add(-2min)}));
  }
  // Mints a new token for the account on each call. The cookie has to stay the first header,
  // because post() takes it from the front of the list.
  testing::HeaderList session(const std::string& account) {
    const std::string tok = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    return {{"Cookie", "velta_session=" + tok}, {"Sec-Fetch-Site", "same-origin"}};
  }
  testing::Answer get(const std::string& account, const std::string& path) {
    return testing::serve(routes_, "GET", path, session(account));
  }
  // A POST carries the session headers plus a CSRF token derived from that same session token, so
  // a token made for one call's cookie does not fit another's. The body is sent as form fields.
  testing::Answer post(const std::string& account, const std::string& path, const std::string& body = "") {
    auto h = session(account);
    const std::string& cookie = h.front().second;  // "velta_session=<token>"
    // The token is what follows the first '=': "velta_session=abc" gives "abc". The reference into
    // h is read while the argument is built, before push_back can move the elements; after this
    // line it may dangle and must not be used.
    h.push_back({"X-CSRF-Token", csrfTokenOf(cookie.substr(cookie.find('=') + 1))});
    h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return testing::serve(routes_, "POST", path, h, body);
  }
  // Pending "get_state" requests of the device.
  std::vector<std::string> pendingStateRequests(const std::string& device) {
    std::vector<std::string> out;
    // The device name is pasted into the SQL text, so pass plain IDs without quotes. A device that
    // does not exist gives an empty list, the same as one with nothing pending.
    for (const auto& row : store::testing::Sql(*s_, "SELECT id FROM diag_requests WHERE device_id = '" + device +
                                                        "' AND action = 'get_state' AND status = 'pending'")) {
      out.push_back(row.Text(0));
    }
    return out;
  }
  // One string per status row, action and lifecycle joined by a space, as in "get_state
  // dispatched". The query has no ORDER BY, so a test that expects several rows must not rely on
  // their order.
  std::vector<std::string> statusRows(const std::string& device) {
    std::vector<std::string> out;
    for (const auto& row : store::testing::Sql(*s_, "SELECT action || ' ' || lifecycle FROM command_status WHERE "
                                                    "device_id = '" + device + "'")) {
      out.push_back(row.Text(0));
    }
    return out;
  }
  // The device checkbox of the row.
  static const Token* tick(const std::vector<Token>& toks, std::string_view id) {
    // The result points into toks, so the vector has to outlive it; do not pass a temporary. A
    // disabled checkbox is found like an enabled one, which lets the gates be read from its
    // attributes, and nullptr means the row has no checkbox at all.
    for (const auto& t : toks) {
      if (t.kind == Token::StartTag && t.name == "input" && t.Attr("name") && *t.Attr("name") == "deviceIds" &&
          *t.Attr("value") == id)
        return &t;
    }
    return nullptr;
  }

  // Shared with the console built in SetUp.
  std::shared_ptr<token::Issuer> issuer_;
  httpd::Handler routes_;
};

// Works on one page rendered for the owner, then on the table fragment and on a member's view. The
// four devices are chosen so that each closed gate has a single cause.
TEST_F(OperationsPage, TableColumnsRowsAndGates) {
  auto a = get("acct_owner", "/ui/operations");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  std::vector<std::string> heads;
  // Set between the opening and closing thead tags, so that th cells elsewhere in the page do not
  // count as columns.
  bool inHead = false;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind == Token::StartTag && toks[i].name == "thead") inHead = true;
    if (toks[i].kind == Token::EndTag && toks[i].name == "thead") inHead = false;
    if (inHead && toks[i].kind == Token::StartTag && toks[i].name == "th") {
      // The heading is the text token right after the th. A th followed by another tag or by its
      // own end counts as "", which is how the first column appears in the list below.
      heads.push_back(i + 1 < toks.size() && toks[i + 1].kind == Token::Text ? toks[i + 1].text : "");
    }
  }
  // There are 22 headings, the unnamed first one included. The empty table's colspan further down
  // is the same 22, so adding or removing a column means changing both.
  EXPECT_EQ(heads, (std::vector<std::string>{"",       "名称",       "IP",         "在线",     "版本",     "多服务器中继",
                                             "仅中继不直连", "质量重路由", "长期",       "中继自愈", "链接稳定性", "端点来源",
                                             "连接",   "relay",      "中继健康",   "控制服务器", "数据面",   "进程告警",
                                             "证书/CA", "升级合规",   "状态",       "刷新"}));
  // Rows by the account's e-mail, then address: a@… before b@….
  std::vector<std::string> rows;
  for (const auto& t : toks) {
    // Rows are recognised by data-device-id, which leaves out the heading row; the id is collected
    // to check the order as well as the set.
    if (t.kind == Token::StartTag && t.name == "tr" && t.Attr("data-device-id")) rows.push_back(*t.Attr("id"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"opsrow-d1", "opsrow-d2", "opsrow-d3", "opsrow-b1"}));
  // Four devices in all; d1, d3 and b1 were seen just now, which gives 3 online.
  EXPECT_NE(a.body.find("批量下发设置 / 动作 / 诊断 · 4 台 · 3 在线"), std::string::npos);
  EXPECT_NE(a.body.find("<option value=\"\">全部账号</option>"), std::string::npos);
  EXPECT_NE(a.body.find("未配置发布"), std::string::npos);  // no release source
  EXPECT_NE(byID(toks, "ops-form"), nullptr);

  // d2 runs v2.0.0, so being offline is the one thing that can disable its checkbox. d3 is the
  // reverse case, online but too old, and its title has to name the version instead.
  const Token* off = tick(toks, "d2");
  ASSERT_NE(off, nullptr);
  EXPECT_NE(off->Attr("disabled"), nullptr);
  EXPECT_EQ(*off->Attr("title"), "离线");
  // The form attribute ties the checkbox to the form with that id even when the input is not
  // nested in it. Renaming the form without this attribute would drop the ticked devices from the
  // submission.
  EXPECT_EQ(*off->Attr("form"), "ops-form");
  const Token* old = tick(toks, "d3");
  ASSERT_NE(old, nullptr);
  EXPECT_NE(old->Attr("disabled"), nullptr);
  EXPECT_EQ(*old->Attr("title"), "版本过低,需先手动升级");
  // Online and at the floor: the counterexample that shows the gates do not close for everything.
  const Token* ok = tick(toks, "d1");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Attr("disabled"), nullptr);

  // Resolution marks and the row classes the browser reads.
  EXPECT_EQ(*byID(toks, "opsrow-d1")->Attr("data-resolved"), "true");   // a readback
  EXPECT_EQ(*byID(toks, "opsrow-b1")->Attr("data-resolved"), "false");  // online, none yet
  EXPECT_EQ(*byID(toks, "opsrow-d2")->Attr("class"), "ops-row is-offline");
  // These three cells are d1's readback from SetUp. The mode is passed on as a word, while the two
  // booleans become marks.
  EXPECT_NE(a.body.find("class=\"grp-settings cell-quality\" data-value=\"enforce\""), std::string::npos);
  EXPECT_NE(a.body.find("class=\"grp-linkhealth cell-up\" data-value=\"○\""), std::string::npos);
  EXPECT_NE(a.body.find("class=\"grp-settings cell-relayonly\" data-value=\"✕\""), std::string::npos);
  // The refresh button only for online rows at the floor: d1 and b1.
  std::size_t buttons = 0;
  // The closing quote in the needle limits the matches to attribute values that end in
  // ops-refresh. Moving on by one character is enough not to count the same match twice.
  for (std::size_t at = a.body.find("ops-refresh\""); at != std::string::npos; at = a.body.find("ops-refresh\"", at + 1))
    ++buttons;
  // d2 is offline and d3 is below the floor, so neither has a button.
  EXPECT_EQ(buttons, 2u);

  // The table fragment: the same rows; a member with no devices sees the empty row across every column.
  auto table = get("acct_owner", "/ui/operations/table?account=acct_b");
  ASSERT_EQ(table.status, 200);
  // A fragment is meant to be put into a page that is already loaded, so it must not bring a
  // document of its own.
  EXPECT_EQ(table.body.find("<html"), std::string::npos);
  // For the owner the account parameter filters: b1 stays and d1 goes.
  EXPECT_NE(byID(Tokenize(table.body), "opsrow-b1"), nullptr);
  EXPECT_EQ(byID(Tokenize(table.body), "opsrow-d1"), nullptr);
  auto empty = get("acct_e", "/ui/operations/table");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<td class=\"ops-empty\" colspan=\"22\">本账号还没有设备。</td>"), std::string::npos);
  // A member: its own rows, no account picker.
  auto member = get("acct_a", "/ui/operations?account=acct_b");
  // The member asks for acct_b and still gets 200 with its own devices. The parameter neither
  // widens the view nor produces an error that would tell the account exists.
  ASSERT_EQ(member.status, 200);
  EXPECT_EQ(member.body.find("全部账号"), std::string::npos);
  EXPECT_EQ(byID(Tokenize(member.body), "opsrow-b1"), nullptr);
  EXPECT_NE(byID(Tokenize(member.body), "opsrow-d1"), nullptr);
}

// Checks the effects in the store as well as the answers, because the endpoint replies 204 with an
// empty body whether or not it queued anything.
TEST_F(OperationsPage, StateRefreshQueuesOneRequest) {
  // Twice in a row, "record" other than "1": one pending request, no status row.
  for (int i = 0; i < 2; ++i) {
    // The second pass finds the request of the first still pending and must not add another. The
    // value "true" shows that the record flag is not read as a general boolean.
    auto a = post("acct_owner", "/ui/operations/state/b1", "record=true");
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(a.body, "");
  }
  auto pending = pendingStateRequests("b1");
  // An ASSERT, since the next line indexes the first element.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].starts_with("ctlreq_")) << pending[0];
  EXPECT_EQ(statusRows("b1"), std::vector<std::string>{});

  // "1" exactly records one dispatched row.
  EXPECT_EQ(post("acct_owner", "/ui/operations/state/d1", "record=1").status, 204);
  // Just the new request is pending, although SetUp already put ctlreq_old on this device.
  EXPECT_EQ(pendingStateRequests("d1").size(), 1u);
  EXPECT_EQ(statusRows("d1"), std::vector<std::string>{"get_state dispatched"});

  // Below the floor, unknown, or another account's device for a member: 204 and nothing queued.
  EXPECT_EQ(post("acct_owner", "/ui/operations/state/d3", "record=1").status, 204);
  // d3 is online, so the version floor alone is what keeps its list empty.
  EXPECT_EQ(pendingStateRequests("d3"), std::vector<std::string>{});
  EXPECT_EQ(post("acct_owner", "/ui/operations/state/nope").status, 204);
  // Removes the request left by the loop above. Otherwise the check for an empty list at the end
  // could not tell an old request from one the member's POST had queued.
  store::testing::Script(*s_, "DELETE FROM diag_requests WHERE device_id = 'b1'");
  // acct_a holds the capability but does not own b1. The answer has to equal the one for the
  // unknown device, and record=1 must leave no status row either, since such a row would be a
  // visible trace on another account's device.
  auto hidden = post("acct_a", "/ui/operations/state/b1", "record=1");
  EXPECT_EQ(hidden.status, 204);
  EXPECT_EQ(hidden.body, "");
  EXPECT_EQ(pendingStateRequests("b1"), std::vector<std::string>{});
  EXPECT_EQ(statusRows("b1"), std::vector<std::string>{});
}

// Reads single rows as a member, as the owner and as an account without the grant, which separates
// the ownership check from the route's capability check.
TEST_F(OperationsPage, StateRowHidesAnotherAccountsDevice) {
  auto own = get("acct_a", "/ui/operations/state/d1");
  ASSERT_EQ(own.status, 200) << own.body;
  const auto toks = Tokenize(own.body);
  const Token* row = byID(toks, "opsrow-d1");
  ASSERT_NE(row, nullptr);
  // The readback saved in SetUp is enough for a resolved row; nothing is queued in this test.
  EXPECT_EQ(*row->Attr("data-resolved"), "true");
  EXPECT_EQ(*row->Attr("data-version"), "v2.0.0");
  EXPECT_NE(byID(toks, "opsstatus-d1"), nullptr);
  // The answer is a bare row that replaces the one in the table, not a page.
  EXPECT_EQ(own.body.find("<html"), std::string::npos);

  // b1 exists and "nope" does not. Status and body must match exactly, because any difference
  // would let a member find out which device IDs are in use.
  for (const char* target : {"/ui/operations/state/b1", "/ui/operations/state/nope"}) {
    auto a = get("acct_a", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "not found\n") << target;
  }
  // The same path works for the owner, so the 404 above comes from ownership and not from the
  // state of b1.
  EXPECT_EQ(get("acct_owner", "/ui/operations/state/b1").status, 200);
  // Without device.control@all the route's gate answers first.
  EXPECT_EQ(get("acct_b", "/ui/operations/state/b1").status, 403);
}

// Every row of the table is byte for byte the row a device's own refresh
// answers: a light command confirmed while the table renders, an upgrade
// running and one queued behind it, an upgrade line under a newer command,
// an empty readback, an offline device, an old agent and a hostile note.
TEST_F(OperationsPage, TableRowsEqualTheRowRefresh) {
  // One base time for all rows. The ages used below, from 90 s to 3600 s, each lie at least 10 s
  // short of the next whole minute, so a text that counts minutes reads the same in the table and
  // in the row fetched a moment later.
  const base::Time now = base::Time::Now();
  // Writes one command_status row that is age old. The age decides which command of a device is
  // the newest. The lambda returns void so that ASSERT_TRUE can be used in it, but a failure there
  // leaves the lambda and not the test.
  auto status = [&](const char* id, const char* device, const char* account, const char* action,
                    const char* lifecycle, base::Duration age) {
    ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, store::CommandStatusRow{.RequestID = id,
                                                                      .AccountID = account,
                                                                      .DeviceID = device,
                                                                      .Action = action,
                                                                      .Lifecycle = lifecycle,
                                                                      .Target = "v2.1.0",
                                                                      .Baseline = "v2.0.0",
                                                                      .ConfirmDeadline = now.Add(10min),
                                                                      .CreatedAt = now.Add(-age),
                                                                      .UpdatedAt = now.Add(-age)}));
  };
  // d1: a relay-only switch dispatched 150 s ago and answered since, with
  // an upgrade running; d2 queued behind it.
  status("up_run", "d1", "acct_a", "trigger_upgrade", "running", 200s);
  // Created 10 s after d1's upgrade, so it stands behind that one in the queue.
  status("up_q", "d2", "acct_a", "trigger_upgrade", "queued", 190s);
  // Newer than the upgrade (150 s against 200 s), so the switch is d1's newest command and the
  // upgrade has to appear as the additional line.
  status("ro", "d1", "acct_a", "set_relay_only", "dispatched", 150s);
  // No result is ever saved under "ro". The confirmation checked below therefore has to come from
  // the state readback that follows.
  ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "ro", .AccountID = "acct_a", .DeviceID = "d1",
                                                                 .Action = "set_relay_only", .Status = "pending",
                                                                 .CreatedAt = now.Add(-150s),
                                                                 .ExpiresAt = now.Add(10min)}));
  // Asked 100 s ago and answered 90 s ago, both after the switch at 150 s. An answer older than
  // the switch would say nothing about whether it took effect.
  ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "ctlreq_new", .AccountID = "acct_a",
                                                                 .DeviceID = "d1", .Action = "get_state",
                                                                 .Status = "pending", .CreatedAt = now.Add(-100s),
                                                                 .ExpiresAt = now.Add(10min)}));
  // relayOnly is now true, the value the switch asked for. The other readback field from SetUp,
  // qualityReroute, is missing here, so the row also has to cope with a partial answer.
  ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = "ctlreq_new", .DeviceID = "d1",
                                                            .Output = R"({"relayOnly":true,"up":true})",
                                                            .CompletedAt = now.Add(-90s)}));
  // b1: an upgrade that succeeded an hour ago under a newer command, an
  // empty readback and a hostile note.
  status("up_done", "b1", "acct_b", "trigger_upgrade", "succeeded", 3600s);
  // 170 s against 3600 s: vpn_up is the newest command and the finished upgrade moves to the line
  // below it.
  status("vu", "b1", "acct_b", "vpn_up", "succeeded", 170s);
  ASSERT_TRUE(s_->EnqueueDiagRequest(ctx_, store::DiagRequestRow{.ID = "ctlreq_b1", .AccountID = "acct_b",
                                                                 .DeviceID = "b1", .Action = "get_state",
                                                                 .Status = "pending", .CreatedAt = now.Add(-100s),
                                                                 .ExpiresAt = now.Add(10min)}));
  // A result row that exists but holds no text, which is a different case from d2 and d3, where
  // there is no result at all.
  ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = "ctlreq_b1", .DeviceID = "b1", .Output = "",
                                                            .CompletedAt = now.Add(-90s)}));
  // The note starts with a quote and a closing bracket, so it would end a quoted attribute and
  // open a tag if it were written out raw. It holds no single quote, which keeps the SQL literal
  // whole.
  store::testing::Script(*s_, "UPDATE devices SET note = '\"><img src=x onerror=alert(1)>' WHERE id = 'b1'");

  // Fetched before the single rows, because this GET also writes: while rendering it moves "ro"
  // from dispatched to succeeded. The rows fetched afterwards have to show that same outcome.
  auto table = get("acct_owner", "/ui/operations/table");
  ASSERT_EQ(table.status, 200) << table.body;
  // The table confirmed the switch from the newer readback.
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT lifecycle FROM command_status WHERE request_id = 'ro'")[0].Text(0),
            "succeeded");
  for (const char* id : {"d1", "d2", "d3", "b1"}) {
    SCOPED_TRACE(id);
    // The quote after the id keeps d1 from matching a longer id such as d10. The search needs id
    // to be the first attribute of the tr.
    const std::string open = std::string("<tr id=\"opsrow-") + id + "\"";
    const auto start = table.body.find(open);
    ASSERT_NE(start, std::string::npos);
    // Takes the first closing tag after the start, which holds as long as a row contains no nested
    // table.
    const auto end = table.body.find("</tr>", start);
    ASSERT_NE(end, std::string::npos);
    auto one = get("acct_owner", std::string("/ui/operations/state/") + id);
    ASSERT_EQ(one.status, 200);
    // The 5 is the length of "</tr>", so the closing tag is part of the comparison. With start 100
    // and end 400 the piece is 305 bytes long, from 100 to 404.
    EXPECT_EQ(table.body.substr(start, end + 5 - start), one.body);
  }
  // The rows show what was set up, not empty cells.
  EXPECT_NE(table.body.find("升级:"), std::string::npos);
}

}  // namespace
}  // namespace webui
