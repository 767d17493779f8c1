/*
 * Posts to the web UI's terminal kill and idle-reap endpoints and checks the answer, the kills
 * that reached a backend, and the slot notes left in the store. Local kills end in the session
 * fake (`sessions_`), which logs attempts. Remote ones go to a FakeHost, whose session listing
 * after the kill helps decide whether it counts as done. A note is expected to go when its slot's
 * session ended and to stay when the kill failed. The fakes and the store keep their state through
 * a test, so tests with several cases reset it or count from a saved position.
 */
#include <gtest/gtest.h>

#include "internal/base/url.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/terminals/terminals_fixture_test.h"

namespace webui {
namespace {

using testing::form;
using testing::TerminalsPage;

// The suffix x3 carries the slot number. A first slot has no suffix, as in b1's slot 1 name
// web-vip010168000009 further down.
constexpr std::string_view kSlot3 = "web-vip010168000002x3";  // D's slot 3

// Adds two helpers to the terminals page fixture: one reads back the notes that a kill should
// delete or keep, the other builds entries for the box-wide session listing.
class TerminalKills : public TerminalsPage {
 protected:
  std::map<std::int64_t, std::string> notes(const std::string& host, const std::string& device,
                                            const std::string& viewer) {
    auto n = s_->GetDeviceTerminalSlotNotes(ctx_, host, device, viewer);
    // A failed read becomes the pair -1, "error" instead of an empty map. Otherwise a store error
    // would satisfy the checks that expect a note to be gone.
    return n ? *n : std::map<std::int64_t, std::string>{{-1, "error"}};
  }
  termproto::HostWebtermSession hostSession(std::string name, std::string owner, std::string socket,
                                            std::uint32_t uid) {
    termproto::HostWebtermSession x;
    x.Name = std::move(name);
    x.OwnerUser = std::move(owner);
    x.SocketPath = std::move(socket);
    // One number serves as both uid and gid, which is why the socket kill checked later reads
    // "1001 1001".
    x.OwnerUID = x.OwnerGID = uid;
    x.Origin = "account";
    return x;
  }
};

TEST_F(TerminalKills, ADeviceSlotOnThisBox) {
  // Slot 3 has a session and a note. Slot 4 has a note alone and acts as the control: killing slot
  // 3 must leave it untouched.
  sessions_->byAccount["acct_owner"] = {{.Name = std::string(kSlot3)}};
  note("D", "acct_owner", 3, "build");
  note("D", "acct_owner", 4, "keep");
  // A name that is none of D's slots: nothing killed, the row back.
  auto other = call("acct_owner", "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"},
                                                                            {"name", "web-vip010168000007"}}));
  ASSERT_EQ(other.status, 200);
  EXPECT_TRUE(other.body.starts_with("<tr id=\"term-row-D\" data-id=\"D\">")) << other.body.substr(0, 100);
  EXPECT_TRUE(sessions_->kills.empty());

  auto a = call("acct_owner", "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"}, {"name", std::string(kSlot3)}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // With a reswap of "none" htmx leaves the request's own target alone and applies just the
  // elements marked hx-swap-oob, so one answer updates both the row and the global block. The row
  // is wrapped in a table because an HTML parser drops a bare tr outside one.
  EXPECT_EQ(a.headers.Get("HX-Reswap"), "none");
  EXPECT_TRUE(a.headers.Get("HX-Trigger").empty());
  EXPECT_TRUE(a.body.starts_with("<table><tbody><tr id=\"term-row-D\" data-id=\"D\" hx-swap-oob=\"outerHTML\">"));
  EXPECT_NE(a.body.find("<div id=\"terminals-global\" hx-swap-oob=\"outerHTML\">"), std::string::npos);
  EXPECT_EQ(sessions_->kills, std::vector<std::string>{"acct_owner/" + std::string(kSlot3)});
  // Comparing the whole map proves two things at once: slot 3's note is gone and slot 4's is still
  // there.
  EXPECT_EQ(notes("coord", "D", "acct_owner"), (std::map<std::int64_t, std::string>{{4, "keep"}}));

  // A failed kill keeps the note and answers the row alone.
  sessions_->byAccount["acct_owner"] = {{.Name = std::string(kSlot3)}};
  // The successful kill above deleted this note, so it has to be written again before the failing
  // kill can show that it survives.
  note("D", "acct_owner", 3, "build");
  sessions_->killFails = true;
  auto failed = call("acct_owner", "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"}, {"name", std::string(kSlot3)}}));
  EXPECT_EQ(failed.status, 200);
  // The bare tr, without table wrapper or out-of-band mark, is the ordinary swap of the row. It
  // tells this path apart from the successful one, since both answer 200.
  EXPECT_TRUE(failed.body.starts_with("<tr id=\"term-row-D\" data-id=\"D\">"));
  EXPECT_EQ(notes("coord", "D", "acct_owner").count(3), 1u);

  // The name sent for b1 is that of its slot 1, and a name that fits no slot got 200 above, so the
  // 403 is about the account's access to the device. The second row has an account with access but
  // an unknown device id, which gives 400.
  for (const auto& [who, body, status, text] : std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"acct_a", form({{"device_id", "b1"}, {"name", "web-vip010168000009"}}), 403, "forbidden\n"},
           {"acct_owner", form({{"device_id", "nope"}, {"name", "web-x"}}), 400, "device not found\n"},
       }) {
    auto r = call(who, "POST", "/ui/admin/terminals/kill", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, text) << body;
  }
}

TEST_F(TerminalKills, AnOwnSessionWithoutDeviceAndIdleReaping) {
  sessions_->byAccount["acct_a"] = {{.Name = "web-mine"}};
  // Without a device_id a member may end what is listed under its own account. An unlisted name
  // and a malformed one, here with a space, get the same 403.
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{{"web-other", 403}, {"bad name", 403}}) {
    auto r = call("acct_a", "POST", "/ui/admin/terminals/kill", form({{"name", name}}));
    EXPECT_EQ(r.status, status) << name;
  }
  EXPECT_TRUE(sessions_->kills.empty());
  // A failed kill is told in the block, not answered as done.
  sessions_->killFails = true;
  auto failed = call("acct_a", "POST", "/ui/admin/terminals/kill", form({{"name", "web-mine"}}));
  // The failure still answers 200 because the message travels inside the swapped block, and htmx
  // does not swap error statuses by default.
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("关闭失败"), std::string::npos) << failed.body;
  sessions_->killFails = false;
  auto ok = call("acct_a", "POST", "/ui/admin/terminals/kill", form({{"name", "web-mine"}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with("<div id=\"terminals-global\">"));
  // The last entry is checked, not the whole list, because the fake also logs attempts made while
  // killFails is set, such as the one just before.
  EXPECT_EQ(sessions_->kills.back(), "acct_a/web-mine");
  // The owner's unlisted name: nothing killed, the block.
  const auto before = sessions_->kills.size();
  EXPECT_EQ(call("acct_owner", "POST", "/ui/admin/terminals/kill", form({{"name", "web-none"}})).status, 200);
  EXPECT_EQ(sessions_->kills.size(), before);

  // Reaping ends the detached ones only, going on past a failure.
  sessions_->kills.clear();
  // web-a is attached and must be left out, while web-b and web-c are detached. With killFails
  // set, web-b's kill fails first, so web-c shows whether the loop goes on.
  sessions_->byAccount["acct_owner"] = {{.Name = "web-a", .Attached = true}, {.Name = "web-b"}, {.Name = "web-c"}};
  sessions_->killFails = true;
  auto reap = call("acct_owner", "POST", "/ui/admin/terminals/reap-idle", "");
  EXPECT_EQ(reap.status, 200);
  EXPECT_EQ(sessions_->kills, (std::vector<std::string>{"acct_owner/web-b", "acct_owner/web-c"}));
}

TEST_F(TerminalKills, TheLocalKillHostLadder) {
  // This grant covers acct_b's own terminals, which the fourth case relies on when acct_b ends its
  // general session.
  grant("acct_b", {"terminal.use@self"});
  // b1's slot 1 of acct_b, and acct_b's general session.
  sessions_->all = {hostSession("web-vip010168000009", "wt_acctb", "/run/velta-webterm/wt_acctb/default", 1001),
                    hostSession("web-general", "wt_acctb", "/run/velta-webterm/wt_acctb/default", 1001)};
  note("b1", "acct_b", 1, "x");
  struct Case {
    std::string who, socket, name;
    int status;
    std::string has;
    std::size_t kills;
  };
  // The cases share one fake and run in order, so the kills column is a running total: 0, 0, 0, 1,
  // 2. The third case has an existing name on another socket, so both must match. web-general
  // belongs to no slot and answers with the block, while the slot name answers with b1's row.
  for (const auto& c : std::vector<Case>{
           {"acct_a", "/run/velta-webterm/wt_acctb/default", "web-vip010168000009", 403, "forbidden", 0},
           {"acct_a", "/run/velta-webterm/wt_acctb/default", "web-general", 403, "forbidden", 0},
           {"acct_owner", "/run/velta-webterm/wt_acctb/other", "web-general", 200, "会话不存在或已关闭", 0},
           {"acct_b", "/run/velta-webterm/wt_acctb/default", "web-general", 200, "terminals-global", 1},
           {"acct_owner", "/run/velta-webterm/wt_acctb/default", "web-vip010168000009", 200, "term-row-b1", 2},
       }) {
    auto r = call(c.who, "POST", "/ui/admin/terminals/kill-host",
                  form({{"host", "coord"}, {"socket", c.socket}, {"name", c.name}}));
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.name;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.who << " " << c.name << " " << r.body.substr(0, 200);
    EXPECT_EQ(sessions_->socketKills.size(), c.kills) << c.who << " " << c.name;
  }
  // An entry reads socket, uid, gid, name. The ids come from the listed session, as the form does
  // not send them.
  EXPECT_EQ(sessions_->socketKills.back(), "/run/velta-webterm/wt_acctb/default 1001 1001 web-vip010168000009");
  // The last kill was requested by acct_owner, yet the note removed is acct_b's: deletion follows
  // the session's owner and not the account that clicked.
  EXPECT_TRUE(notes("coord", "b1", "acct_b").empty());
}

TEST_F(TerminalKills, RemoteKillsAndTheirScope) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  // Binding D to h1 for this account sends the row's kill to that host instead of the local
  // sessions. The note is stored under h1 as well, since notes are kept per host.
  bind("D", "acct_owner", "h1");
  note("D", "acct_owner", 2, "n2", "h1");
  const std::string slot2 = "web-vip010168000002x2";
  // After the kill the host lists the name only for another tenant.
  h1.Script("/api/sessions", {.Body = R"([{"Name":")" + slot2 + R"(","OwnerUser":"wt_someone"}])"});
  h1.Script("/api/kill-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
  auto kill = [&](const std::string& who) {
    return call(who, "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"}, {"name", slot2}}));
  };
  ASSERT_EQ(kill("acct_owner").status, 200);
  ASSERT_EQ(h1.CallsTo("/api/kill-owned").size(), 1u);  // never shared, still in the owner's scope
  // The owner sent is derived from the account: acct_owner becomes wt_acctowner, with the
  // underscore dropped and wt_ put in front.
  EXPECT_EQ(h1.CallsTo("/api/kill-owned")[0].Body, R"({"session":")" + slot2 + R"(","ownerUser":"wt_acctowner"})");
  EXPECT_TRUE(h1.CallsTo("/api/kill").empty());
  // A session of the same name under wt_someone does not count as the killed one surviving, so the
  // kill is taken as done and the note goes.
  EXPECT_TRUE(notes("h1", "D", "acct_owner").empty());

  // The host refuses: listed again, the note stays, the row shows the listing.
  note("D", "acct_owner", 2, "n2", "h1");
  h1.Script("/api/kill-owned", {.Status = 500, .Body = "boom"});
  // The listing marks the session as attached so that its title in the row can be recognised.
  // Finding that title proves the row was drawn from the host's listing and not from an assumed
  // result.
  h1.Script("/api/sessions", {.Body = R"([{"Name":")" + slot2 + R"(","OwnerUser":"wt_acctowner","Attached":true}])"});
  auto refused = kill("acct_owner");
  ASSERT_EQ(refused.status, 200);
  EXPECT_TRUE(refused.body.starts_with("<tr id=\"term-row-D\""));
  EXPECT_NE(refused.body.find("title=\"已连接\""), std::string::npos);
  EXPECT_EQ(notes("h1", "D", "acct_owner").count(2), 1u);
}

TEST_F(TerminalKills, TheOwnerScopeOfARemoteSlotKill) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  // An empty listing lets each kill count as done, so the cases differ just in which path and
  // owner were sent.
  h1.Script("/api/sessions", {.Body = "[]"});
  h1.Script("/api/kill-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
  grant("acct_a", {"terminal.use@self"});
  create(device("E", "10.168.0.3", "acct_owner"));
  const std::string slot2 = "web-vip010168000002x2";
  struct Case {
    std::string name, shares, who, want;  // want: the path and the owner sent
  };
  // The share varies by status, by device and by covering the whole account, but the expected
  // scope follows the account that clicks: the owner sends wt_acctowner, the grantee wt_accta.
  for (const auto& c : std::vector<Case>{
           {"own device never shared", "", "acct_owner", "/api/kill-owned wt_acctowner"},
           {"a revoked share of the device", "('s1', 'acct_owner', 'acct_b', 'D', 'revoked')", "acct_owner",
            "/api/kill-owned wt_acctowner"},
           {"a share of the whole account", "('s1', 'acct_owner', 'acct_b', NULL, 'pending')", "acct_owner",
            "/api/kill-owned wt_acctowner"},
           {"another device's share", "('s1', 'acct_owner', 'acct_b', 'E', 'accepted')", "acct_owner",
            "/api/kill-owned wt_acctowner"},
           {"a grantee", "('s1', 'acct_owner', 'acct_a', 'D', 'accepted')", "acct_a", "/api/kill-owned wt_accta"},
       }) {
    // The cases reuse the share id s1, and a row left from the case before would mix two
    // situations, so the table is emptied first.
    store::testing::Script(*s_, "DELETE FROM cross_account_shares");
    if (!c.shares.empty()) {
      // The case supplies one parenthesised tuple. The select names its values column1 to column5
      // and adds the fixed timestamps and the terminal capability.
      store::testing::Script(*s_, "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                                  "owner_device_id, status, created_at, updated_at, caps) SELECT column1, column2, "
                                  "column3, column4, column5, 't', 't', '[\"share.terminal\"]' FROM (VALUES " +
                                      c.shares + ")");
    }
    bind("D", c.who, "h1");
    // The host's call log grows across cases, so the scan below starts at this position.
    const auto before = h1.Calls().size();
    auto r = call(c.who, "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"}, {"name", slot2}}));
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    std::string got;
    for (std::size_t i = before; i < h1.Calls().size(); ++i) {
      const auto call = h1.Calls()[i];
      // The prefix matches both /api/kill and /api/kill-owned, so a kill sent without owner scope
      // would show up as a mismatch instead of being overlooked.
      if (!call.Path.starts_with("/api/kill")) continue;
      got = call.Path;
      // Takes the owner out of the JSON body by its wt_ prefix. The +1 skips the opening quote and
      // the text runs to the next quote, so "ownerUser":"wt_accta" gives "/api/kill-owned
      // wt_accta".
      if (auto at = call.Body.find("\"wt_"); at != std::string::npos)
        got += " " + call.Body.substr(at + 1, call.Body.find('"', at + 1) - at - 1);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Runs the same pages as a standby: the store is not writable and note changes are forwarded to a
// fake primary. That fake is a member because configure needs its URL before the test body runs.
class StandbyKills : public TerminalKills {
 protected:
  void configure(Deps& d) override {
    d.Writable = false;
    d.BoxID = "sb1";
    d.NoteForwardURL = primary_.URL();
  }
  termgwclient::testing::FakeHost primary_{"primary", std::string(40, 'p')};
};

TEST_F(StandbyKills, AKilledSlotsNoteIsMarkedDeletedAndTheDeletionForwarded) {
  sessions_->byAccount["acct_owner"] = {{.Name = std::string(kSlot3)}};
  note("D", "acct_owner", 3, "build");
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/kill", form({{"device_id", "D"}, {"name", std::string(kSlot3)}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(sessions_->kills, std::vector<std::string>{"acct_owner/" + std::string(kSlot3)});
  // Waits for the forwarded call instead of assuming it has arrived by the time the kill is
  // answered.
  ASSERT_TRUE(primary_.WaitForCalls("/internal/slot-note", 1));
  const auto sent = primary_.CallsTo("/internal/slot-note")[0].Body;
  // A deletion travels as an ordinary note change with an empty text, and "coord" stands for the
  // local box as host.
  EXPECT_EQ(sent, R"({"host":"coord","device_id":"D","slot":3,"note":"","viewer_account_id":"acct_owner"})");
  // The copy still holds the note; the overlay hides it.
  EXPECT_EQ(notes("coord", "D", "acct_owner").count(3), 1u);
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  EXPECT_EQ(row.body.find(">build<"), std::string::npos);
  // Reaping is refused on a standby before any session check.
  EXPECT_EQ(call("acct_owner", "POST", "/ui/admin/terminals/reap-idle", "").status, 503);
}

TEST_F(TerminalKills, ARemoteNameOfTwoTenantsIsNotKilledBlindly) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  // web-shared has three entries, two with different owners and one with none, so the name alone
  // cannot pick a session. web-solo has a single owner.
  h1.Script("/api/sessions", {.Body = R"([{"Name":"web-shared","OwnerUser":"wt_x"},{"Name":"web-shared","OwnerUser":"wt_y"},)"
                                      R"({"Name":"web-shared","OwnerUser":""},)"
                                      R"({"Name":"web-solo","OwnerUser":"wt_x"}])"});
  h1.Script("/api/kill-owned", {.Body = R"({"ok":true,"scope":"owner"})"});
  struct Case {
    std::string body;
    int status;
    std::string has;
  };
  // The first two cases fail on the input itself with 400. The others pass that stage and answer
  // 200 with the reason in the block: name not listed, name listed under another owner, and
  // several owners with none given.
  for (const auto& c : std::vector<Case>{
           {form({{"host", "h9"}, {"name", "web-shared"}}), 400, "unknown host"},
           {form({{"host", "h1"}, {"name", "Web Shared"}}), 400, "bad name"},
           {form({{"host", "h1"}, {"name", "web-gone"}}), 200, "会话不存在或已关闭"},
           {form({{"host", "h1"}, {"name", "web-solo"}, {"owner", "wt_y"}}), 200, "会话不存在或已关闭"},
           {form({{"host", "h1"}, {"name", "web-shared"}}), 200, "关闭失败:该宿主上有多个租户的同名会话"},
       }) {
    auto r = call("acct_owner", "POST", "/ui/admin/terminals/kill-host", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.body << " " << r.body.substr(0, 200);
  }
  EXPECT_TRUE(h1.CallsTo("/api/kill").empty());
  EXPECT_TRUE(h1.CallsTo("/api/kill-owned").empty());
  // A unique owner: killed in that owner's scope; still listed, so "关闭失败".
  auto solo = call("acct_owner", "POST", "/ui/admin/terminals/kill-host",
                   form({{"host", "h1"}, {"name", "web-solo"}, {"owner", "wt_x"}}));
  EXPECT_EQ(solo.status, 200);
  ASSERT_EQ(h1.CallsTo("/api/kill-owned").size(), 1u);
  EXPECT_NE(h1.CallsTo("/api/kill-owned")[0].Body.find("\"wt_x\""), std::string::npos);
  EXPECT_NE(solo.body.find("关闭失败"), std::string::npos);
  // A member who owns nothing there may not.
  EXPECT_EQ(call("acct_a", "POST", "/ui/admin/terminals/kill-host",
                 form({{"host", "h1"}, {"name", "web-solo"}, {"owner", "wt_x"}}))
                .status,
            403);
}

// The hidden fields of the first all-web-terminals kill form after at.
std::string killFormAfter(const std::string& page, std::size_t at) {
  std::string out;
  // Starts at the given offset, so the caller picks the row by passing the position of its account
  // heading. No form after it gives an empty string.
  at = page.find("<form class=\"term-kill-form allhost-kill\"", at);
  if (at == std::string::npos) return out;
  const auto end = page.find("</form>", at);
  // The search stops at this form's end tag. When no further input exists, find returns npos, the
  // largest value, which also ends the loop.
  for (auto in = page.find("<input type=\"hidden\" name=\"", at); in < end;
       in = page.find("<input type=\"hidden\" name=\"", in + 1)) {
    // 27 is the length of the searched input prefix up to and including the quote before the name,
    // and 7 is the length of value=" so both offsets land on the first character of the text.
    const auto n = in + 27, v = page.find("value=\"", n) + 7;
    const std::string key = page.substr(n, page.find('"', n) - n);
    if (key == "csrf_token") continue;
    out += (out.empty() ? "" : "&") + key + "=" + base::QueryEscape(page.substr(v, page.find('"', v) - v));
  }
  return out;
}

// D is shared with acct_a and both hold its slot 2 on h1 under the same
// name: each 关闭 of the block ends exactly the session of its row, and
// the note of that account's slot.
TEST_F(TerminalKills, ASharedDevicesSameNamedSessionsAreEndedOneByOne) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  shareTerminal("acct_owner", "acct_a", "D");
  bind("D", "acct_owner", "h1");
  bind("D", "acct_a", "h1");
  grant("acct_b", {"terminal.use@self", "terminal.use@all"});
  const std::string slot2 = "web-vip010168000002x2";
  struct Case {
    std::string name, who, group;  // group: the e-mail whose block row is clicked
    int status;
    std::string left;  // the owner left holding the slot
  };
  for (const auto& c : std::vector<Case>{
           {"the owner ends the grantee's", "acct_owner", "a@example.com", 200, "wt_acctowner"},
           {"a viewer of every terminal ends the grantee's", "acct_b", "a@example.com", 200, "wt_acctowner"},
           {"the owner ends its own", "acct_owner", "owner@example.test", 200, "wt_accta"},
           {"the grantee ends its own", "acct_a", "a@example.com", 200, "wt_acctowner"},
       }) {
    // Held sessions, unlike a scripted listing, really disappear when killed, so what remains
    // shows which of the two was ended. Both are put back for each case.
    h1.Hold({{slot2, "wt_acctowner"}, {slot2, "wt_accta"}});
    store::testing::Script(*s_, "DELETE FROM device_terminal_slot_note");
    note("D", "acct_owner", 2, "mine", "h1");
    note("D", "acct_a", 2, "theirs", "h1");
    auto page = call(c.who, "GET", "/ui/admin/terminals");
    ASSERT_EQ(page.status, 200) << c.name;
    // The inner search moves to the all-sessions block first, because the same account heading
    // could also occur earlier in the page. If the block is missing, the outer search starts at
    // npos and finds nothing, so the assertion below catches it.
    const auto group = page.body.find("账号: " + c.group, page.body.find("id=\"tm-allhost-sess\""));
    ASSERT_NE(group, std::string::npos) << c.name;
    // Posting the fields the page itself rendered tests the form and the handler together: a row
    // that left out its owner would make the name ambiguous.
    const std::string fields = killFormAfter(page.body, group);
    auto r = call(c.who, "POST", "/ui/admin/terminals/kill-host", fields);
    EXPECT_EQ(r.status, c.status) << c.name << " " << fields << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("allhost-err"), std::string::npos) << c.name << " " << r.body;
    const auto held = h1.HeldSessions();
    ASSERT_EQ(held.size(), 1u) << c.name;
    EXPECT_EQ(held[0].OwnerUser, c.left) << c.name;
    // The account whose session ended is the one not left: wt_acctowner remaining means acct_a's
    // note must be gone and acct_owner's kept.
    const std::string killed = c.left == "wt_acctowner" ? "acct_a" : "acct_owner";
    EXPECT_TRUE(notes("h1", "D", killed).empty()) << c.name;
    EXPECT_EQ(notes("h1", "D", c.left == "wt_acctowner" ? "acct_owner" : "acct_a").count(2), 1u) << c.name;
  }

  // Not the grantee's to end: the owner's session.
  h1.Hold({{slot2, "wt_acctowner"}, {slot2, "wt_accta"}});
  // The cases above already sent kills, so the refusal is shown by this count not moving.
  const auto sent = h1.CallsTo("/api/kill-owned").size();
  EXPECT_EQ(call("acct_a", "POST", "/ui/admin/terminals/kill-host",
                 form({{"host", "h1"}, {"name", slot2}, {"owner", "wt_acctowner"}}))
                .status,
            403);
  EXPECT_EQ(h1.CallsTo("/api/kill-owned").size(), sent);
  EXPECT_TRUE(h1.CallsTo("/api/kill").empty());
}

// A kill the host never confirmed, or refused while the session stays, is
// told as a failure and leaves the note.
TEST_F(TerminalKills, ARemoteKillThatEndedNothingIsAFailure) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  bind("D", "acct_owner", "h1");
  const std::string slot2 = "web-vip010168000002x2";
  // This listing stays fixed through all cases, so the session is still there after each kill,
  // even the one the host confirms.
  h1.Script("/api/sessions", {.Body = R"([{"Name":")" + slot2 + R"(","OwnerUser":"wt_acctowner"}])"});
  struct Case {
    std::string name;
    termgwclient::testing::FakeHost::Reply kill;
    std::string err;
  };
  // The first reply has status 200 but lacks the JSON scope confirmation, so it is told as an
  // unreachable host and a kill not carried out. The other two are told as a failed kill, the last
  // because the listing outweighs the host's ok.
  for (const auto& c : std::vector<Case>{
           {"an answer without the owner scope", {.Body = "<html>ttyd</html>", .ContentType = "text/html"},
            "宿主暂不可达,关闭未执行"},
           {"a refusal", {.Status = 500, .Body = "boom"}, "关闭失败"},
           {"confirmed, yet still listed", {.Body = R"({"ok":true,"scope":"owner"})"}, "关闭失败"},
       }) {
    h1.Script("/api/kill-owned", c.kill);
    store::testing::Script(*s_, "DELETE FROM device_terminal_slot_note");
    note("D", "acct_owner", 2, "n2", "h1");
    auto r = call("acct_owner", "POST", "/ui/admin/terminals/kill-host",
                  form({{"host", "h1"}, {"name", slot2}, {"owner", "wt_acctowner"}}));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.body.starts_with("<div id=\"terminals-global\">")) << c.name << " " << r.body.substr(0, 100);
    EXPECT_NE(r.body.find(c.err), std::string::npos) << c.name << " " << r.body;
    EXPECT_EQ(notes("h1", "D", "acct_owner").count(2), 1u) << c.name;
  }
}

}  // namespace
}  // namespace webui
