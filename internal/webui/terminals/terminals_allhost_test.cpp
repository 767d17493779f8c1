/*
 * Checks the all-web-terminals block at three levels: the grouping and flat-row functions over
 * hand-written sessions and enter maps, the enter-map builder over a seeded store, and rendered
 * pages and templates searched as text. In the grouping tests placements() flattens the nested
 * groups into short strings, so a case states its landing place in one line. The page tests set up
 * the local session manager and the gateway hosts' answers before they request the page, because
 * the block is built during the request. The template tests skip the server and render a view
 * filled by hand.
 */
#include "internal/webui/terminals/terminals_allhost.h"

#include <gtest/gtest.h>

#include "internal/termgwclient/fakehost_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/terminals/terminals_fixture_test.h"

namespace webui {
namespace {

using testing::TerminalsPage;
using Sess = termproto::HostWebtermSession;

// The defaults describe a session of an account on the coordinator's box; a legacy or remote one
// needs origin and host passed. An empty Host must be looked up under the key "coord", which is
// how these sessions meet the map entries below. The socket path is the same throughout, so these
// sessions differ by name, owner, origin and host, not by socket.
Sess sess(std::string name, std::string owner, std::string origin = "account", std::string host = "") {
  Sess s;
  s.Name = std::move(name);
  s.OwnerUser = std::move(owner);
  s.Origin = std::move(origin);
  s.Host = std::move(host);
  s.SocketPath = "/run/velta-webterm/x/default";
  s.IdleSeconds = 120;
  return s;
}

// Where each session of the groups landed, one line per session.
std::vector<std::string> placements(const std::vector<templates::allHostGroup>& groups) {
  // General and loose rows give the owner label and the name; account slots give the device, the
  // label and a mark per flag that is set, as in "acct a@x|web01|#3|url|pen". An unset flag adds
  // nothing, so an exact match also proves that the flag is off.
  std::vector<std::string> out;
  for (const auto& g : groups) {
    if (g.General || g.Loose) {
      for (const auto& r : g.Rows)
        out.push_back(std::string(g.General ? "general" : "loose") + "|" + r.OwnerLabel + "|" + r.Name);
      continue;
    }
    for (const auto& d : g.Devices) {
      for (const auto& s : d.Slots) {
        out.push_back("acct " + g.Email + "|" + d.Name + "|" + s.Label + (s.EnterURL.empty() ? "" : "|url") +
                      (s.Note.empty() ? "" : "|note") + (s.CanNote ? "|pen" : "") + (s.Stale ? "|stale" : ""));
      }
    }
  }
  return out;
}

TEST(AllHostGrouping, WhereASessionLands) {
  const std::vector<protocol::Account> accounts = {{.ID = "acct_a", .Email = "a@x"}, {.ID = "acct_g", .Email = "g@x"}};
  // CanNote follows current here: a slot on the device's present host gets the pen, one left
  // behind on another host does not.
  auto enter = [](bool current, std::string note, int slot) {
    return hostSessionEnter{.Current = current, .AccountID = "acct_a", .URL = "/ui/admin/terminal/?arg=x",
                            .Note = std::move(note), .CanNote = current, .DeviceID = "d1", .DeviceName = "web01",
                            .DeviceVIP = "10.168.0.1", .Slot = slot};
  };
  hostSessionEnter leftover = enter(false, "旧", 4);  // as the map keeps a remote pair of a device moved away
  // The lambda fills a URL for its entries. Clearing it gives this one the shape of a slot that
  // can't be entered, hence "|note|stale" without "|url" in its case below.
  leftover.URL.clear();
  const hostEnterMap map = {{{"coord", "web-d1x2"}, enter(true, "构建机", 2)},
                            {{"coord", "web-d1x3"}, enter(true, "", 3)},
                            {{"h1", "web-d1x4"}, leftover}};
  // Shares device d1, owned by acct_a, in to acct_g. It is what lets a wt_acctg session appear
  // under the device on acct_g's own card.
  const sharedInDeviceMap shared = {{"acct_g", {"d1"}}};
  struct Case {
    std::string name;
    Sess s;
    const sharedInDeviceMap* in;
    std::string want;
  };
  // An empty map stands for the time after the share has ended.
  const sharedInDeviceMap none;
  // The name web-d1x2 lands in several places, so a name alone does not settle it. Under wt_accta
  // it is the device's own slot; under wt_acctg it goes to the grantee's card, or to the general
  // group once the share is gone; with an unknown user or a legacy origin it goes to the loose
  // bucket. The grantee's slot reads plain "#2": the owner's note, link and pen must not be
  // carried over to it.
  for (const auto& c : std::vector<Case>{
           {"own slot with a note", sess("web-d1x2", "wt_accta"), &shared, "acct a@x|web01|构建机|url|note|pen"},
           {"own slot without a note", sess("web-d1x3", "wt_accta"), &shared, "acct a@x|web01|#3|url|pen"},
           {"a grantee's session on a shared-in device", sess("web-d1x2", "wt_acctg"), &shared, "acct g@x|web01|#2"},
           {"the same after the share ended", sess("web-d1x2", "wt_acctg"), &none, "general|g@x|web-d1x2"},
           {"the general session", sess("web-general", "wt_accta"), &shared, "general|a@x|web-general"},
           {"a legacy socket", sess("web-d1x2", "", "legacy"), &shared, "loose|遗留(旧共享)|web-d1x2"},
           {"an unknown user", sess("web-d1x2", "wt_zzz"), &shared, "loose|未归属|web-d1x2"},
           {"remote without owner, no slot", sess("web-q", "", "account", "h1"), &shared, "loose|未归属|web-q"},
           {"remote without owner, a slot of a device moved away", sess("web-d1x4", "", "account", "h1"), &shared,
            "acct a@x|web01|旧|note|stale"},
       }) {
    // A single session goes in per call, so a count or a list length other than 1 means it was
    // dropped or placed twice.
    auto [groups, count] = groupHostSessions({c.s}, accounts, html::Secret("t"), &map, "acct_a", *c.in);
    EXPECT_EQ(count, 1) << c.name;
    EXPECT_EQ(placements(groups), std::vector<std::string>{c.want}) << c.name;
    // The general group is always there, the loose bucket only with rows.
    EXPECT_EQ(std::count_if(groups.begin(), groups.end(), [](const auto& g) { return g.General; }), 1) << c.name;
    const bool loose = c.want.starts_with("loose");
    // The general group and then the loose bucket close the list, so back() tells whether the
    // bucket exists: with no loose rows it is the general group.
    EXPECT_EQ(groups.back().Loose, loose) << c.name;
  }
  // Groups and devices in order of first appearance; the viewer's open.
  auto [groups, count] = groupHostSessions(
      {sess("web-d1x2", "wt_acctg"), sess("web-d1x3", "wt_accta"), sess("web-d1x2", "wt_accta")}, accounts,
      html::Secret("t"), &map, "acct_a", shared);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(groups.size(), 3u);
  // g@x leads because its session is first in the input, although accounts lists a@x first.
  EXPECT_EQ(groups[0].Email, "g@x");
  EXPECT_FALSE(groups[0].Expanded);
  EXPECT_EQ(groups[1].Email, "a@x");
  EXPECT_TRUE(groups[1].Expanded);
  // Slots 3 and 2 are both on d1, so the account counts two terminals but one device, and the
  // device card holds both.
  EXPECT_EQ(groups[1].TermCount, 2);
  EXPECT_EQ(groups[1].DevCount, 1);
  ASSERT_EQ(groups[1].Devices.size(), 1u);
  EXPECT_EQ(groups[1].Devices[0].TermCount, 2);
  EXPECT_EQ(groups[1].Devices[0].VIP, "10.168.0.1");
  EXPECT_TRUE(groups[2].General);
  // The three sessions are all slots, so the general group is present but has no rows.
  EXPECT_TRUE(groups[2].Rows.empty());
  // Without an enter map nothing is a slot.
  auto [plain, n] = groupHostSessions({sess("web-d1x2", "wt_accta")}, accounts, html::Secret("t"), nullptr, "acct_a",
                                      shared);
  // The share is still passed, yet the session is no longer a slot: only the enter map ties a
  // session name to a device.
  EXPECT_EQ(placements(plain), std::vector<std::string>{"general|a@x|web-d1x2"});
}

TEST(AllHostGrouping, FlatRows) {
  const std::vector<protocol::Account> accounts = {{.ID = "acct_a", .Email = "a@x"}};
  // The first entry is a slot on the device's current host, the second one left on h1. The second
  // has no URL and Current is false, which is what must turn into Stale on its row.
  const hostEnterMap map = {
      {{"coord", "web-d1x2"}, {.Current = true, .AccountID = "acct_a", .URL = "/u", .Note = "n", .DeviceID = "d1",
                               .Slot = 2}},
      {{"h1", "web-d1x3"}, {.Current = false, .AccountID = "acct_a", .Note = "m", .DeviceID = "d1", .Slot = 3}},
  };
  Sess created = sess("web-d1x2", "wt_accta");
  created.CreatedUnix = 1767225600;  // 2026-01-01 00:00 UTC
  // Four paths in one call: a slot under its own account, the same name under a user no account
  // matches, a remote session with no reported owner, and a legacy socket. The rows must come back
  // in this order, one per session, so they are checked by index.
  auto rows = resolveHostSessionRows({created, sess("web-d1x2", "wt_other"), sess("web-d1x3", "", "account", "h1"),
                                      sess("web-d1x2", "", "legacy")},
                                     accounts, html::Secret("t"), &map);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].OwnerLabel, "a@x");
  EXPECT_EQ(rows[0].EnterURL, "/u");
  EXPECT_EQ(rows[0].Host, "coord");
  // Compared with the function's own result because the text depends on the zone of the machine
  // running the test. The length check adds a fixed point: "2026-01-01 00:00" has 16 characters.
  EXPECT_EQ(rows[0].CreatedText, sessionCreatedText(1767225600));
  EXPECT_EQ(rows[0].CreatedText.size(), 16u);
  EXPECT_EQ(rows[1].OwnerLabel, "未归属");  // e names another account: nothing copied
  EXPECT_EQ(rows[1].EnterURL, "");
  EXPECT_EQ(rows[1].CreatedText, "");
  // h1 reported no owner for this session, so the label has to come from the entry's AccountID:
  // acct_a gives a@x.
  EXPECT_EQ(rows[2].OwnerLabel, "a@x");
  EXPECT_EQ(rows[2].Note, "m");
  EXPECT_TRUE(rows[2].Stale);
  // The map has an entry for this name on the coordinator, but the legacy origin wins and no owner
  // is taken from it.
  EXPECT_EQ(rows[3].OwnerLabel, "遗留(旧共享)");
}

TEST(AllHostGrouping, CreatedTextIsLocalTime) {
  // A later setenv may invalidate the pointer getenv returned, so the value is copied first;
  // afterwards tz serves only to tell "unset" from "set". TZ is state of the whole process and has
  // to be put back, or later tests would run in the wrong zone.
  const char* tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 1767225600 is midnight UTC on 2026-01-01, and Shanghai is eight hours ahead, hence 08:00.
  // These are EXPECT checks, so a failure still reaches the restore below, where an ASSERT would
  // return before it.
  EXPECT_EQ(sessionCreatedText(1767225600), "2026-01-01 08:00");
  EXPECT_EQ(sessionCreatedText(0), "");
  EXPECT_EQ(sessionCreatedText(-5), "");
  if (tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// ---- the enter map and the block over the store

class AllHostBlock : public TerminalsPage {
 protected:
  // D's slot names: slot 1 carries no number.
  std::string slotName(int n) { return "web-vip010168000002" + (n == 1 ? std::string() : "x" + std::to_string(n)); }
  // For calling buildHostEnterURLs directly; unlike the pages' call(), it names no account.
  httpd::Request bare() { return *httpd::Request::Make("GET", "/"); }
};

TEST_F(AllHostBlock, EnterMapOnTheCoordinatorAndOnARemoteHost) {
  // Nothing has to answer at these URLs, since the test hands the session lists to the builder
  // itself.
  registerHost("h1", "http://127.0.0.1:1");
  registerHost("h2", "http://127.0.0.1:1");
  // The same device, account and slot get a different note on each host, so a note taken from the
  // wrong host shows up by its text.
  note("D", "acct_owner", 2, "on-coord", "coord");
  note("D", "acct_owner", 2, "on-h1", "h1");
  note("D", "acct_owner", 2, "on-h2", "h2");
  const std::vector<Sess> local = {sess(slotName(2), "wt_acctowner"), sess("web-general", "wt_acctowner"),
                                   sess(slotName(3), "", "legacy")};
  // The remote sessions carry no owner and must still be matched to D by name alone.
  const hostSessionLists remote = {{"h1", {sess(slotName(2), "")}}, {"h2", {sess(slotName(2), "")}}};
  struct Want {
    std::string host;
    bool current, url;
    std::string note;
    bool pen;
  };
  struct Case {
    std::string bound;
    std::vector<Want> want;
  };
  // Pairs that aren't current differ by host. With D bound to h1, the coordinator's pair keeps its
  // URL but shows no note, while the h2 pair keeps its note "on-h2" but has no URL. Only the bound
  // host's pair has URL, note and pen together.
  for (const auto& c : std::vector<Case>{
           {"h1", {{"coord", false, true, "", false}, {"h1", true, true, "on-h1", true}, {"h2", false, false, "on-h2", false}}},
           {"coord", {{"coord", true, true, "on-coord", true}, {"h1", false, false, "on-h1", false}, {"h2", false, false, "on-h2", false}}},
       }) {
    // Moves D to the case's host; session lists and notes stay as they are, so differences between
    // the cases come from the binding.
    bind("D", "acct_owner", c.bound);
    httpd::Request r = bare();
    auto m = buildHostEnterURLs(*srv_, r, *registry_->set, local, remote);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_EQ(m->size(), 3u) << c.bound;  // not the general session, not the legacy one
    for (const Want& w : c.want) {
      auto it = m->find({w.host, slotName(2)});
      ASSERT_NE(it, m->end()) << w.host;
      const hostSessionEnter& e = it->second;
      EXPECT_EQ(e.Current, w.current) << c.bound << " " << w.host;
      EXPECT_EQ(!e.URL.empty(), w.url) << c.bound << " " << w.host;
      EXPECT_EQ(e.Note, w.note) << c.bound << " " << w.host;
      EXPECT_EQ(e.CanNote, w.pen) << c.bound << " " << w.host;
      EXPECT_EQ(e.DeviceID, "D");
      EXPECT_EQ(e.DeviceName, "web01");
      EXPECT_EQ(e.AccountID, "acct_owner");
      EXPECT_EQ(e.Slot, 2);
    }
    if (c.bound == "h1") {
      // "%40" is an encoded "@", so the link itself names the remote host the slot runs on.
      EXPECT_NE(m->at({"h1", slotName(2)}).URL.find("%40h1"), std::string::npos);
    }
  }
  // A device named by its long id (no overlay address): its slot names
  // are cut to make room for the slot number.
  auto longID = device("abcdefghijklmnopqrstuvwxyz0123456789", "");
  longID.Hostname = "long";
  create(longID);
  std::vector<Sess> named;
  // The names come from DeriveTerminalSlotArg, which makes this a round trip: slot n to a name and
  // back to Slot n. If cutting the long id made two names equal, they would share one map key and
  // the size check would find fewer than five.
  for (int n = 1; n <= 5; ++n)
    named.push_back(sess("web-" + termproto::DeriveTerminalSlotArg("", longID.ID, n), "wt_accta"));
  {
    httpd::Request r = bare();
    auto m = buildHostEnterURLs(*srv_, r, *registry_->set, named, {});
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    ASSERT_EQ(m->size(), 5u);
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(m->at({"coord", named[n - 1].Name}).Slot, n);
  }
  // Nothing that could be a slot: no map, no device read.
  httpd::Request r = bare();
  auto none = buildHostEnterURLs(*srv_, r, *registry_->set, {sess("web-general", "wt_acctowner")}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(AllHostBlock, TheOwnersBlockWithAHostDownAndOneWithoutOwners) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  // A session with an empty OwnerUser is what makes the page warn that h1 doesn't report owners.
  h1.Script("/api/sessions", {.Body = R"([{"Name":"web-stray","Attached":false,"IdleSeconds":30,"OwnerUser":""}])"});
  registerHost("h1", h1.URL());
  // No host answers here, so h2 must add a warning and no sessions, and the page must still come
  // back with 200.
  registerHost("h2", "http://127.0.0.1:1");
  sessions_->all = {sess("web-general", "wt_acctowner"), sess(slotName(1), "wt_acctowner")};
  sessions_->all[1].Attached = true;
  auto page = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string& b = page.body;
  EXPECT_NE(b.find("id=\"tm-allhost-sess\" open"), std::string::npos);
  EXPECT_NE(b.find(" 全部 web 终端</span>"), std::string::npos);
  // Two sessions on this box and the stray on h1 make 3; h2 adds nothing to the count.
  EXPECT_NE(b.find("共 3 · 全局上限"), std::string::npos) << b;
  const auto warnStray = b.find("h1 宿主未升级(会话不报属主):该盒上的会话状态可能不完整,共享撤销时其上的会话不会被清理");
  const auto warnDown = b.find("h2 宿主暂不可达,其会话未列出");
  ASSERT_NE(warnStray, std::string::npos) << b;
  ASSERT_NE(warnDown, std::string::npos);
  EXPECT_LT(warnStray, warnDown);
  EXPECT_EQ(h1.CallsTo("/api/sessions").size(), 1u);  // once for the whole page
  // The general session under its own card, the slot under the owner's
  // device with its pen and enter link, the stray in the loose bucket.
  const auto general = b.find(" 通用终端会话</span>");
  ASSERT_NE(general, std::string::npos);
  // The search starts at the card's heading, so an earlier mention of web-general can't satisfy
  // it.
  EXPECT_NE(b.find("<code>web-general</code> <span class=\"allhost-owner\">owner@example.test</span>", general),
            std::string::npos);
  // The general session has its own card and is not counted here, which leaves one terminal on one
  // device.
  EXPECT_NE(b.find("账号: owner@example.test</span> <span class=\"muted\">1 个终端 · 1 台设备"), std::string::npos);
  // The id is made of host, device and slot. Slot 1 has no note, so the label falls back to "#1",
  // with the pen button right behind it.
  EXPECT_NE(b.find("id=\"allhost-note-coord-D-1\">#1<button"), std::string::npos) << b;
  EXPECT_NE(b.find("遗留 / 未归属会话"), std::string::npos);
  EXPECT_NE(b.find("<code>web-stray</code> <span class=\"badge allhost-host\">h1</span> <span "
                   "class=\"allhost-owner\">未归属</span>"),
            std::string::npos);
  // Every session has its kill form to the host route.
  std::size_t kills = 0;
  // Each search starts one past the last hit, so the loop counts every form once and ends at npos.
  for (auto at = b.find("hx-post=\"/ui/admin/terminals/kill-host\""); at != std::string::npos;
       at = b.find("hx-post=\"/ui/admin/terminals/kill-host\"", at + 1))
    ++kills;
  EXPECT_EQ(kills, 3u);
  EXPECT_NE(b.find("hx-confirm=\"关闭会话「web-general」(owner@example.test)?\" data-cf-title=\"关闭通用终端会话\""),
            std::string::npos);
  EXPECT_NE(b.find("hx-confirm=\"关闭会话「" + slotName(1) + "」?正在连接的用户会被断开。\" data-cf-title=\"关闭主机会话\""),
            std::string::npos);
}

TEST_F(AllHostBlock, AMemberSeesASharedInSlotOnlyOnceItReportsTheMember) {
  termgwclient::testing::FakeHost h1("h1", secret_);
  registerHost("h1", h1.URL());
  shareTerminal("acct_owner", "acct_a", "D");
  // This binding is the member's own for the owner's device, so the page has a reason to look for
  // D's slots on h1.
  bind("D", "acct_a", "h1");
  sessions_->all = {sess("web-general", "wt_acctowner")};  // another account's: not the member's
  // The name is the same in each round and only the reported owner changes. An empty owner hides
  // the session even though D is shared in, because the owner's and the grantee's slot have the
  // same name and nothing proves whose this one is.
  for (const auto& [owner, listed] : std::vector<std::pair<std::string, bool>>{{"", false}, {"wt_accta", true},
                                                                               {"wt_acctowner", false}}) {
    // Scripting the path again replaces the host's answer for this round.
    h1.Script("/api/sessions", {.Body = R"([{"Name":")" + slotName(2) + R"(","Attached":false,"IdleSeconds":30,)"
                                        R"("OwnerUser":")" + owner + R"("}])"});
    auto page = call("acct_a", "GET", "/ui/admin/terminals");
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string& b = page.body;
    EXPECT_EQ(b.find("data-name=\"" + slotName(2) + "\"") != std::string::npos, listed) << owner;
    EXPECT_EQ(b.find("web-general"), std::string::npos) << owner;
    if (listed) {
      // The card belongs to the member's account although the device is the owner's.
      EXPECT_NE(b.find("账号: a@example.com</span> <span class=\"muted\">1 个终端 · 1 台设备"), std::string::npos) << b;
      EXPECT_NE(b.find("<span class=\"allhost-label\">#2</span>"), std::string::npos) << b;
    }
    // The total must match what this viewer may see: a hidden session gives 0, so the number
    // doesn't reveal that it exists.
    EXPECT_NE(b.find(std::string("共 ") + (listed ? "1" : "0") + " · 全局上限"), std::string::npos) << owner;
  }
}

TEST_F(AllHostBlock, ALocalScanFailureIsTold) {
  // Fails the whole-box scan alone; the per-account List still answers, so the warning can be
  // traced to the scan.
  sessions_->allFails = true;
  auto page = call("acct_owner", "GET", "/ui/admin/terminals");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("本机终端服务读取失败,本机会话可能未列出"), std::string::npos);
}

TEST(AllHostTemplates, AReadFailureNeverReadsAsZero) {
  templates::terminalsView v;
  v.GlobalMax = 64;
  v.AllSessErr = "账号列表读取失败,暂不显示会话(避免归属误判);请稍后刷新重试";
  auto out = consoleTemplates()->Render("terminals_global", v);
  ASSERT_TRUE(out);
  // With an error set, the summary shows the limit but no total, since a 0 here would claim that
  // there are no sessions.
  EXPECT_NE(out->str().find("<span class=\"muted allhost-summary\">全局上限 64</span>"), std::string::npos)
      << out->str();
  EXPECT_EQ(out->str().find("无 web 终端会话"), std::string::npos);
  // The count was 0 all along. Clearing the error is what allows the page to say "0" and show the
  // empty text.
  v.AllSessErr.clear();
  auto empty = consoleTemplates()->Render("terminals_global", v);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->str().find("共 0 · 全局上限 64"), std::string::npos);
  EXPECT_NE(empty->str().find("<p class=\"empty\">无 web 终端会话</p>"), std::string::npos);
}

TEST(AllHostTemplates, HostileFieldsStayData) {
  // Starts with both kinds of quote and a closing bracket to break out of an attribute, then
  // brings tags of its own, so it tests text and attribute positions alike.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>";
  templates::terminalsView v;
  v.Caps = std::map<std::string, bool, std::less<>>{{"terminal.general@self", true}};
  v.GeneralEnterURL = "/ui/admin/terminal/?arg=general";
  v.AllSessWarn = {evil};
  v.AllSessCount = 3;
  templates::hostTerminalRow row{.Name = evil, .OwnerLabel = evil, .Origin = "legacy", .SocketPath = evil,
                                 .Host = evil};
  templates::allHostSlot slot{.Label = evil, .EnterURL = "/ui/admin/terminal/?arg=%22", .Name = evil, .Socket = evil,
                              .DeviceID = evil, .Slot = 1, .Note = evil, .DeviceName = evil, .CanNote = true,
                              .Host = evil};
  // Sends the string through the account, general and loose branches of the template in one
  // render.
  v.AllGroups = {{.Email = evil, .Devices = {{.Name = evil, .VIP = evil, .Slots = {slot}}}},
                 {.General = true, .Rows = {row}},
                 {.Loose = true, .Rows = {row}}};
  auto out = consoleTemplates()->Render("terminals_global", v);
  ASSERT_TRUE(out) << out.error().Text();
  // Parsed tags are checked instead of raw text, because correctly escaped output still contains
  // words such as "onerror" as plain characters.
  for (const auto& t : html::testing::Tokenize(out->str())) {
    if (t.kind != html::testing::Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_NE(t.name, "script");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    for (const char* a : {"hx-post", "href"}) {
      if (const std::string* u = t.Attr(a)) {
        if (t.name == "use" && *u == "#term-pen") continue;  // the note pen's drawing on the page
        // rfind with position 0 is a prefix test: links and posts have to stay below /ui/ whatever
        // the fields hold.
        EXPECT_EQ(u->rfind("/ui/", 0), 0u) << *u;
      }
    }
  }
}

}  // namespace
}  // namespace webui
