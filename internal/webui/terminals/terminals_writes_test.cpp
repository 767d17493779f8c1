/*
 * Drives the terminals page's write routes through the page fixture's call helper, then checks the
 * answer and the state it leaves in the store, which a refusal must not change. The slot-note
 * tests cover trimming, clearing, the host and account a note is filed under, and which check
 * wins. Two standby fixtures build on the same class and change only the dependencies, so a
 * read-only box is tried with and without a primary to forward to. The binding tests walk tables
 * of requests against one store, so a row starts from what the rows before it left, and reordering
 * them changes the expected results.
 */
#include <gtest/gtest.h>

#include "internal/termgwclient/fakehost_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/terminals/terminals_fixture_test.h"
#include "internal/webui/terminals/slot_notes.h"

namespace webui {
namespace {

using testing::TerminalsPage;

// Joins the pairs in the order given. Only values are escaped, so keys must need no escaping,
// while a value such as "+1" reaches the route as those two characters. A separator goes in once
// there is output, so a=1 and b=2 give a=1&b=2.
std::string writesForm(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) out += (out.empty() ? "" : "&") + k + "=" + base::QueryEscape(v);
  return out;
}

// The character takes three bytes in UTF-8, so han(128) is 384 bytes long. The tests that accept
// 128 and refuse 129 therefore show that the limit counts characters, not bytes.
std::string han(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "构";
  return s;
}

class TerminalSlotNotes : public TerminalsPage {
 protected:
  // Reads the store directly instead of going through the page, keyed by slot number. A failed
  // read is recorded as a test failure before the empty map is returned, so a check for "no notes"
  // can't pass on an error unnoticed.
  std::map<std::int64_t, std::string> stored(const std::string& host, const std::string& device,
                                             const std::string& viewer) {
    auto n = s_->GetDeviceTerminalSlotNotes(ctx_, host, device, viewer);
    EXPECT_TRUE(n.has_value());
    return n ? *n : std::map<std::int64_t, std::string>{};
  }
};

// The note is sent with a blank before it and a tab after it; the answer and the store must both
// hold it without them.
TEST_F(TerminalSlotNotes, ASavedNoteAnswersTheRowAndTheBlockNoteOutOfBand) {
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/slot-note",
                writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", " 构建机\t"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // The elements in the body carry their own hx-swap-oob, so the ordinary swap into the request's
  // target has to be off, or the markup would also land there.
  EXPECT_EQ(a.headers.Get("HX-Reswap"), "none");
  EXPECT_EQ(a.headers.Get("HX-Trigger"), "slotNoteChanged");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The row comes inside a table because an HTML parser drops a bare tr that has no table around
  // it, and the out-of-band swap would then find nothing.
  EXPECT_TRUE(a.body.starts_with("<table><tbody><tr id=\"term-row-D\" data-id=\"D\" hx-swap-oob=\"outerHTML\">"))
      << a.body;
  // The block's note must follow the closed table directly. Its id is built from host, device and
  // slot: coord, D and 2.
  const auto tail = a.body.find("</tbody></table><span class=\"allhost-note\" id=\"allhost-note-coord-D-2\" "
                                "hx-swap-oob=\"outerHTML\">构建机<button");
  EXPECT_NE(tail, std::string::npos) << a.body;
  EXPECT_NE(a.body.find("data-label=\"web01 · 终端 #2\""), std::string::npos);
  EXPECT_NE(a.body.find("<span class=\"term-slot-label\" title=\"构建机\">构建机</span>"), std::string::npos);
  // Comparing the whole map also shows that no other slot was written.
  EXPECT_EQ(stored("coord", "D", "acct_owner"), (std::map<std::int64_t, std::string>{{2, "构建机"}}));

  // 128 characters are a note; blanks and control characters only clear it.
  auto full = call("acct_owner", "POST", "/ui/admin/terminals/slot-note",
                   writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", han(128)}}));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(stored("coord", "D", "acct_owner").at(2), han(128));
  // Once blanks and control characters are removed nothing is left, so the slot's entry disappears
  // instead of staying as an empty string. The block's label then falls back to "#2".
  auto blank = call("acct_owner", "POST", "/ui/admin/terminals/slot-note",
                    writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", " \t\x01\x7f "}}));
  EXPECT_EQ(blank.status, 200) << blank.body;
  EXPECT_TRUE(stored("coord", "D", "acct_owner").empty());
  EXPECT_NE(blank.body.find("id=\"allhost-note-coord-D-2\" hx-swap-oob=\"outerHTML\">#2<button"), std::string::npos);
}

// A note's place in the store is made of host, device and account. With D bound to h1 for the
// owner, the note must appear under h1 and leave nothing under coord.
TEST_F(TerminalSlotNotes, TheNoteGoesUnderTheHostTheDeviceIsBoundToNow) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  h1.Script("/api/sessions", {.Body = "[]"});
  registerHost("h1", h1.URL());
  bind("D", "acct_owner", "h1");
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/slot-note", writesForm({{"device_id", "D"}, {"slot", "3"},
                                                                              {"note", "gw"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stored("h1", "D", "acct_owner"), (std::map<std::int64_t, std::string>{{3, "gw"}}));
  EXPECT_TRUE(stored("coord", "D", "acct_owner").empty());
  EXPECT_NE(a.body.find("id=\"allhost-note-h1-D-3\""), std::string::npos);
  // A grantee's note lives under the grantee's own account.
  grant("acct_a", {"terminal.use@self"});
  shareTerminal("acct_owner", "acct_a", "D");
  ASSERT_EQ(call("acct_a", "POST", "/ui/admin/terminals/slot-note",
                 writesForm({{"device_id", "D"}, {"slot", "1"}, {"note", "mine"}}))
                .status,
            200);
  // The h1 binding was made for acct_owner only. acct_a has none for D, so its note is filed under
  // coord although the owner's went to h1.
  EXPECT_EQ(stored("coord", "D", "acct_a"), (std::map<std::int64_t, std::string>{{1, "mine"}}));
}

// Several cases break two rules at once, and the expected text shows which check comes first. A
// foreign device with slot 9 gives "forbidden", so rights are checked before the slot; slot 6 with
// 200 characters gives "bad slot", so the slot is checked before the length.
TEST_F(TerminalSlotNotes, RefusalsInOrder) {
  struct Case {
    std::string who, body;
    int status;
    std::string text;
  };
  // The slot must be plain digits from end to end: "2x", "+1", " 1" and the empty string are
  // refused just like 0 and 6, which are out of range. A note that is too long and an unknown
  // device answer 200 with an error paragraph, since htmx by default swaps in only successful
  // answers.
  for (const auto& c : std::vector<Case>{
           {"acct_owner", writesForm({{"slot", "2"}, {"note", "x"}}), 400, "device_id required\n"},
           {"acct_a", writesForm({{"device_id", "b1"}, {"slot", "9"}, {"note", "x"}}), 403, "forbidden\n"},
           {"acct_a", writesForm({{"device_id", "nope"}, {"slot", "1"}, {"note", "x"}}), 403, "forbidden\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", "6"}, {"note", han(200)}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", "0"}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", "2x"}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", "+1"}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", " 1"}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", ""}}), 400, "bad slot\n"},
           {"acct_owner", writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", han(129)}}), 200,
            "<p class=\"err\">备注最多 128 字</p>"},
           {"acct_owner", writesForm({{"device_id", "nope"}, {"slot", "2"}, {"note", "x"}}), 200,
            "<p class=\"err\">设备不存在</p>"},
       }) {
    auto a = call(c.who, "POST", "/ui/admin/terminals/slot-note", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // The loop checks answers only; this shows that none of the refused requests left a note for the
  // owner on D.
  EXPECT_TRUE(stored("coord", "D", "acct_owner").empty());
  // The route's CSRF gate comes first.
  testing::HeaderList h = session(token("acct_owner"));
  // With the header gone, the wrong csrf_token in the form is the only token the request carries.
  // The rest of the form is valid, so the 403 can come only from the gate.
  std::erase_if(h, [](const auto& kv) { return kv.first == "X-CSRF-Token"; });
  auto bad = testing::serve(routes_, "POST", "/ui/admin/terminals/slot-note", h,
                            writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", "x"}, {"csrf_token", "wrong"}}));
  EXPECT_EQ(bad.status, 403);
  EXPECT_TRUE(stored("coord", "D", "acct_owner").empty());
}

// A standby: read-only, with a box id and, unless noForward, the primary's
// URL.
class StandbySlotNotes : public TerminalSlotNotes {
 protected:
  // Virtual, and it reads noForward and primary_, so it has to run after construction: a call from
  // a base constructor would not reach this override.
  void configure(Deps& d) override {
    d.Writable = false;
    d.BoxID = "sb1";
    if (!noForward) d.NoteForwardURL = primary_.URL();
  }
  // Must be set before configure runs; changing it later has no effect on the dependencies already
  // filled in.
  bool noForward = false;
  // A member and not a local of the test, so the server lives as long as the fixture and the URL
  // handed out in configure stays valid.
  termgwclient::testing::FakeHost primary_{"primary", std::string(40, 'p')};
};

// The user gets 502 because the failure lies upstream, and the note must show up neither in the
// row nor in the local overlay.
TEST_F(StandbySlotNotes, AFailedForwardChangesNothing) {
  // The stand-in primary takes no peer bearer of this box: 401.
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/slot-note",
                writesForm({{"device_id", "D"}, {"slot", "2"}, {"note", "构建机"}}));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "主控拒绝转发(配置不一致,请检查 --note-peer-box-ids/密钥)\n");
  // Exactly one call: the forward was really tried, and a refusal is not retried.
  ASSERT_EQ(primary_.CallsTo("/internal/slot-note").size(), 1u);
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  EXPECT_EQ(row.body.find("构建机"), std::string::npos);
  EXPECT_EQ(srv_->noteOverlay->Size(), 0u);
}

class StandbyWithoutPrimary : public StandbySlotNotes {
 protected:
  // The flag goes first because the base version reads it; in the other order the forward URL
  // would already be set.
  void configure(Deps& d) override {
    noForward = true;
    StandbySlotNotes::configure(d);
  }
};

// With nowhere to forward to, the note is refused with 503 here, unlike the 502 of a forward that
// failed. The row must also leave out the edit control, so the page offers no action that can't
// succeed.
TEST_F(StandbyWithoutPrimary, RefusesEveryNoteAndShowsNoPen) {
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/slot-note", writesForm({{"device_id", "D"}, {"slot", "2"},
                                                                              {"note", "x"}}));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "此 coord 为只读 standby,写操作已禁用\n");
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=D");
  ASSERT_EQ(row.status, 200);
  EXPECT_EQ(row.body.find("slot-note-edit"), std::string::npos);
  // The binding writes are refused by the service.
  auto host = call("acct_owner", "POST", "/ui/admin/terminals/device-host", writesForm({{"device_id", "D"},
                                                                                  {"host", "coord"}}));
  EXPECT_EQ(host.status, 503);
  EXPECT_EQ(host.body, "此 coord 为只读 standby,写操作已禁用\n");
}

// ---- host and entry bindings

// acct_a (terminal.use@self) owns a1; hosts h1, h2, h3 are registered and
// h2 fronts h3.
class Bindings : public TerminalsPage {
 protected:
  // The base SetUp has to run first, as the helpers work on what it prepares. No server is started
  // for these hosts; the tests need them only as registered names.
  void SetUp() override {
    TerminalsPage::SetUp();
    for (const char* h : {"h1", "h2", "h3"}) registerHost(h, "http://127.0.0.1:1");
    addEntry("h3", "h2");
  }
  // Packs a binding into one string so a table can state it: "h3/h2" is host h3 through entry h2,
  // "h1/" is host h1 directly, and "none" means no binding was found.
  std::string binding(const std::string& device, const std::string& viewer) {
    auto b = s_->GetDeviceTerminalBinding(ctx_, device, viewer);
    if (!b) return "none";
    return b->Host + "/" + b->EntryID;
  }
};

// The tests compare this for equality, so the wording, punctuation and final newline must match
// the route's answer byte for byte. Only the entry's name varies.
std::string refusalNaming(const std::string& entry) {
  return "forbidden: missing capability server.settings@global —— 这台设备当前被指定经中转入口 \"" + entry +
         "\" 进入。换绑宿主会连带清掉这个选择(入口属于旧宿主,换过去就是孤儿),而重新指定入口只有持 "
         "server.settings@global 的人做得到 —— 你手上的 terminal.use@self 恢复不了它。请先让控制台 owner(或任一持 "
         "server.settings@global 的管理员)把这一行的「转发入口」改回「直连(不经中继)」,再由你换绑;或者直接请他们代为换绑。\n";
}

// An account with only terminal.use@self may not move a device off its host while an entry is set,
// because the move clears the entry and it could not set it again.
TEST_F(Bindings, TheHostRoute) {
  bindEntry("a1", "acct_a", "h3", "h2");
  struct Case {
    std::string who, body;
    int status;
    std::string text;  // "" for a row
    std::string after;  // a1's binding for acct_a
  };
  // The first nine rows leave h3/h2 in place. Among them, acct_a naming the current host h3
  // succeeds, since nothing is lost. Then the owner moves a1 to h1, which clears the entry, and
  // only after that can acct_a move it to coord; with the last two rows swapped, acct_a would be
  // refused.
  for (const auto& c : std::vector<Case>{
           {"acct_a", writesForm({{"host", "h1"}}), 400, "device_id required\n", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "b1"}, {"host", "h1"}}), 403, "forbidden\n", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "nope"}, {"host", "h1"}}), 403, "forbidden\n", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", "h9"}}), 400, "unknown host\n", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", ""}}), 400, "unknown host\n", "h3/h2"},
           {"acct_owner", writesForm({{"device_id", "nope"}, {"host", "h1"}}), 400, "device not found\n", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", "h1"}}), 403, refusalNaming("h2"), "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", "coord"}}), 403, refusalNaming("h2"), "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", "h3"}}), 200, "", "h3/h2"},
           {"acct_owner", writesForm({{"device_id", "a1"}, {"host", "h1"}}), 200, "", "h1/"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"host", "coord"}}), 200, "", "coord/"},
       }) {
    auto a = call(c.who, "POST", "/ui/admin/terminals/device-host", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body;
    if (c.text.empty()) {
      EXPECT_TRUE(a.body.starts_with("<tr id=\"term-row-a1\" data-id=\"a1\">")) << a.body;
      EXPECT_TRUE(a.headers.Get("HX-Trigger").empty());
    } else {
      EXPECT_EQ(a.body, c.text) << c.who << " " << c.body;
    }
    // Checked after refusals as well as successes, so a request that is refused but still writes
    // is caught.
    EXPECT_EQ(binding("a1", "acct_a"), c.after) << c.who << " " << c.body;
  }
  // A device without a binding row moves; the answer shows the new host.
  grant("acct_b", {"terminal.use@self"});
  auto b = call("acct_b", "POST", "/ui/admin/terminals/device-host", writesForm({{"device_id", "b1"}, {"host", "h1"}}));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(binding("b1", "acct_b"), "h1/");
  EXPECT_NE(b.body.find("<option value=\"h1\" selected>Host h1</option>"), std::string::npos) << b.body;
}

// acct_a holds server.settings@global here, yet it is refused for D, which is only shared with it,
// and for b1: the capability doesn't widen the set of devices it may change.
TEST_F(Bindings, TheEntryRoute) {
  grant("acct_a", {"terminal.use@self", "server.settings@global"});
  bind("a1", "acct_a", "h3");
  shareTerminal("acct_owner", "acct_a", "D");
  struct Case {
    std::string who, body;
    int status;
    std::string text;
    std::string after;  // a1's binding
  };
  // h1 is a registered host but no entry of h3, so it is unknown here. An empty entry means direct
  // and keeps the host, turning "h3/h2" into "h3/". The last row leaves h3/h2 behind, which the
  // row check at the end of the test relies on.
  for (const auto& c : std::vector<Case>{
           {"acct_a", writesForm({{"entry_id", "h2"}}), 400, "device_id required\n", "h3/"},
           {"acct_a", writesForm({{"device_id", "D"}, {"entry_id", "h2"}}), 403, "forbidden\n", "h3/"},
           {"acct_a", writesForm({{"device_id", "b1"}, {"entry_id", ""}}), 403, "forbidden\n", "h3/"},
           {"acct_owner", writesForm({{"device_id", "nope"}, {"entry_id", ""}}), 400, "device not found\n", "h3/"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"entry_id", "h1"}}), 400, "unknown entry\n", "h3/"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"entry_id", "h2"}}), 200, "", "h3/h2"},
           {"acct_a", writesForm({{"device_id", "a1"}, {"entry_id", ""}}), 200, "", "h3/"},
           // The owner acting on another account's device writes that account's binding.
           {"acct_owner", writesForm({{"device_id", "a1"}, {"entry_id", "h2"}}), 200, "", "h3/h2"},
       }) {
    auto a = call(c.who, "POST", "/ui/admin/terminals/device-entry", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body;
    if (c.text.empty()) {
      EXPECT_TRUE(a.body.starts_with("<tr id=\"term-row-a1\" data-id=\"a1\">")) << a.body;
    } else {
      EXPECT_EQ(a.body, c.text) << c.who << " " << c.body;
    }
    EXPECT_EQ(binding("a1", "acct_a"), c.after) << c.who << " " << c.body;
  }
  // D is bound to the coordinator: only the direct entry, whatever the set
  // holds; an empty entry on a pair without a row writes none.
  addEntry("coord", "h2");
  // h2 has just been added as an entry for coord, so this refusal comes from D being on the
  // coordinator and not from a missing entry.
  auto d = call("acct_owner", "POST", "/ui/admin/terminals/device-entry", writesForm({{"device_id", "D"},
                                                                                {"entry_id", "h2"}}));
  EXPECT_EQ(d.status, 400);
  EXPECT_EQ(d.body, "unknown entry\n");
  auto direct = call("acct_owner", "POST", "/ui/admin/terminals/device-entry", writesForm({{"device_id", "D"},
                                                                                     {"entry_id", ""}}));
  EXPECT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(binding("D", "acct_owner"), "none");
  // The relay switch is off, and the entry stays shown.
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=a1");
  EXPECT_NE(row.body.find("总开关未开启,当前一律直连"), std::string::npos);
  // Disabled and selected together: the stored choice stays visible but can't be picked anew while
  // the switch is off.
  EXPECT_NE(row.body.find("<option value=\"h2\" disabled selected>"), std::string::npos) << row.body;
}

}  // namespace
}  // namespace webui
