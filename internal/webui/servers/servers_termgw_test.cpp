/*
 * Checks the terminal gateway part of the servers page at three levels: the edit and list checks
 * and the matrix builder on literal data, the two page cards on rendered markup, and the routes on
 * a running console with a real store and registry. The route fixtures build on one another, the
 * first starting the console and the second adding four hosts through the save route. Steps inside
 * a route test share one store, so later expectations rest on earlier writes and cannot be
 * reordered freely. Many refusals are compared as whole texts, so a change of wording has to be
 * made on both sides.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/relayentries/relayentries.h"
#include "internal/store/testutil.h"
#include "internal/webterm/hostsecret.h"
#include "internal/webterm/registry.h"
#include "internal/webterm/store_hosts.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/servers/servers.h"
#include "internal/webui/frame/session.h"

namespace webui {
namespace {

using testing::Answer;
using testing::ConsoleFixture;
using testing::form;
using testing::LogCapture;

// The expected URLs are put together from the default suffix, so they follow a change of that
// constant. It must stay above kSuffixes, which copies it: objects at this level are initialized
// in order of their definition.
const std::string SUF(kDefaultEdgeHostSuffix);
const std::vector<std::string> kSuffixes = {SUF};

// Success becomes the empty text, so an empty want in the tables below means that the input is
// accepted.
std::string errText(const base::Result<void>& r) { return r ? std::string() : r.error().Text(); }

TEST(ReleaseOnce, UnlocksExactlyOnceOnEveryPath) {
  // Counts calls instead of locking, which makes a missing unlock and a doubled one both visible.
  // A real mutex would not report the second unlock.
  struct countingLock {
    int locks = 0, unlocks = 0;
    void lock() { ++locks; }
    void unlock() { ++unlocks; }
  };
  struct Case {
    std::string name;
    std::function<void(releaseOnce<countingLock>&)> body;
  };
  for (const auto& c : std::vector<Case>{
           {"the end of the scope", [](auto&) {}},
           {"an early release", [](auto& g) { g.release(); }},
           {"two releases", [](auto& g) { g.release(); g.release(); }},
           {"a throw after the release", [](auto& g) { g.release(); throw std::runtime_error("validator"); }},
           {"a throw before any release", [](auto&) { throw std::runtime_error("validator"); }},
       }) {
    SCOPED_TRACE(c.name);
    countingLock m;
    try {
      // The guard lives inside the try block, so on a throw it is destroyed during unwinding,
      // before the counts after the block are read.
      releaseOnce guard(m);
      EXPECT_EQ(m.locks, 1);
      c.body(guard);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(m.locks, 1);
    // One unlock is expected on each path: a release followed by the destructor must not give two,
    // and a throw without a release must not give none.
    EXPECT_EQ(m.unlocks, 1);
  }
}

TEST(FrontDoorChecks, AllowedEdgeHost) {
  // Covers the edges of the match: the suffix itself, mixed case with one closing dot, a missing
  // dot before the suffix, and two closing dots, of which only one is dropped.
  for (const auto& [host, want] : std::vector<std::pair<std::string, bool>>{{SUF, true},
                                                                            {"a." + SUF, true},
                                                                            {"A.B." + SUF + ".", true},
                                                                            {"x" + SUF, false},
                                                                            {SUF + "..", false},
                                                                            {"a.example.test", false},
                                                                            {"", false}}) {
    EXPECT_EQ(allowedEdgeHost(host, kSuffixes), want) << host;
  }
  // An empty list allows no host at all, not even the default suffix.
  EXPECT_FALSE(allowedEdgeHost(SUF, {}));
}

TEST(FrontDoorChecks, PublicEntry) {
  // A host of exactly n bytes under the suffix, in labels of 63 bytes.
  auto hostOf = [](std::size_t n) {
    std::string h;
    // What is left for the labels after the suffix and the dot before it. With a 12-byte suffix, n
    // = 253 leaves 240: three labels of 63 with a dot after each make 192, and a last one of 48. A
    // room that is a multiple of 64 would end in an empty label, so such lengths do not suit this
    // helper.
    const std::size_t room = n - SUF.size() - 1;
    while (h.size() < room) {
      if (!h.empty()) h += '.';
      h += std::string(std::min<std::size_t>(63, room - h.size()), 'a');
    }
    return h + "." + SUF;
  };
  // One byte over the label limit; the table sets it against a label of 63 that passes, just as it
  // sets a host of 253 bytes against one of 254.
  const std::string l64(64, 'b');
  struct Case {
    std::string url, want;
  };
  // A row with several marks of trouble would show only the first check that fails, so each
  // refused row breaks one rule. A closing "/", "?" or "#" has nothing after it and is refused all
  // the same.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"https://h1." + SUF, ""},
           {"https://xn--fiqs8s." + SUF, ""},
           {"https://" + hostOf(253), ""},
           {"https://" + std::string(63, 'c') + "." + SUF, ""},
           {"https://" + hostOf(254), "公网入口主机名过长(上限 253 字节,得到 254)"},
           {"https://" + l64 + "." + SUF, "公网入口主机名的单个标签不得超过 63 字节(得到 \"" + l64 + "\")"},
           {"https://h1." + SUF + "/", "公网入口必须是根 URL:不得带 path / query / fragment"},
           {"https://h1." + SUF + "/x", "公网入口必须是根 URL:不得带 path / query / fragment"},
           {"https://h1." + SUF + "?", "公网入口必须是根 URL:不得带 path / query / fragment"},
           {"https://h1." + SUF + "#", "公网入口必须是根 URL:不得带 path / query / fragment"},
           {"http://h1." + SUF, "公网入口必须是 https(得到 \"http\")"},
           {"HTTPS://h1." + SUF, ""},
           {"https://u:p@h1." + SUF, "公网入口不得带 userinfo"},
           {"https://", "公网入口缺少主机名"},
           {"https://a..b." + SUF, "公网入口主机名不得含空标签(得到 \"a..b." + SUF + "\")"},
           {"https://a_b." + SUF,
            "公网入口主机名只能由 DNS 标签字符组成(每个标签取自 [a-zA-Z0-9-],以 \".\" 分隔;得到 \"a_b." + SUF + "\")"},
           {"https://h1." + SUF + ":8443",
            "公网入口主机名不得含 \":\"(得到 \"h1." + SUF +
                ":8443\");不得带显式端口,连空端口 \"h:\" 也不行 —— 跨源唯一性与会话 cookie 都只认主机名"},
           {"https://h1." + SUF + ".",
            "公网入口主机名不得以 \".\" 结尾(得到 \"h1." + SUF +
                ".\");结尾点会绕过跨源查重,浏览器也会把它当成另一个 cookie 主机"},
           {"https://h1.other.example.test", "公网入口主机名 \"h1.other.example.test\" 不在允许集内"},
       }) {
    EXPECT_EQ(errText(validatePublicEntry(c.url, kSuffixes)), c.want) << c.url;
  }
  // Only the start is compared, because the rest of the text comes from the URL parser.
  EXPECT_TRUE(errText(validatePublicEntry("https://%zz", kSuffixes)).starts_with("公网入口不是合法 URL: "));
}

TEST(FrontDoorChecks, RelayEntryURL) {
  const std::string base = "https://b." + SUF;
  struct Case {
    std::string url, want;
  };
  // "/relay/%61" decodes to the valid "/relay/a" and is still refused, which shows that the
  // encoded spelling is what counts. The rows with a bare "?" or "#" do the same for empty queries
  // and fragments.
  for (const auto& c : std::vector<Case>{
           {base + "/relay/a", ""},
           {base + "/relay/", "转发入口的路径必须形如 /relay/<目标标签>(标签为空)"},
           {base, "转发入口的路径必须形如 /relay/<目标标签>(得到 \"\")"},
           {base + "/other/a", "转发入口的路径必须形如 /relay/<目标标签>(得到 \"/other/a\")"},
           {base + "/relay/%61", "转发入口的路径不得含编码字节(RawPath \"/relay/%61\")"},
           {base + "/relay/a%2Fb", "转发入口的路径不得含编码字节(RawPath \"/relay/a%2Fb\")"},
           {base + "/relay/a?", "转发入口不得带 query / fragment"},
           {base + "/relay/a?x=1", "转发入口不得带 query / fragment"},
           {base + "/relay/a#", "转发入口不得带 query / fragment"},
           {"http://b." + SUF + "/relay/a", "转发入口必须是 https(得到 \"http\")"},
           {"https://u@b." + SUF + "/relay/a", "转发入口不得带 userinfo"},
           {"https://b.other.example.test/relay/a", "转发入口主机名 \"b.other.example.test\" 不在允许集内"},
       }) {
    EXPECT_EQ(errText(validateRelayEntryURL(c.url, kSuffixes)), c.want) << c.url;
  }
  // A second segment is no label.
  EXPECT_TRUE(errText(validateRelayEntryURL(base + "/relay/a/b", kSuffixes)).starts_with("转发入口的目标标签不合法:"));
  // The host rules are shared with public entries; the text must begin with the subject of this
  // check, not with that of the other.
  EXPECT_TRUE(errText(validateRelayEntryURL("https://b." + SUF + ":1/relay/a", kSuffixes))
                  .starts_with("转发入口主机名不得含 \":\""));
}

// One host with a label only, one with a label and a public entry, and one with neither. The
// public entry is in capitals and padded with blanks, so a comparison that skips the key would
// miss it.
std::vector<coordsvc::TermgwHost> threeHosts() {
  return {{.HostID = "h1", .EdgeLabel = "a"},
          {.HostID = "h2", .PublicEntry = " HTTPS://H2." + SUF + " ", .EdgeLabel = "b"},
          {.HostID = "h3"}};
}

TEST(RelayEntryList, FirstFailingEntryDecides) {
  const std::string ok = "https://b." + SUF + "/relay/a";
  struct Case {
    std::string name;
    std::vector<relayentries::Entry> entries;
    std::string want;
  };
  // The second valid row pads its target id, which must be trimmed before the lookup. In the row
  // with an empty field the text repeats the input as given, so the blank entry id shows as two
  // blanks before "URL".
  for (const auto& c : std::vector<Case>{
           {"valid", {{"h1", "h2", ok}, {" h2 ", "h1", "https://a." + SUF + "/relay/b"}}, ""},
           {"an empty field", {{"h1", " ", ok}},
            "中转入口每一行的目标宿主、入口宿主与 URL 都是必填(得到 {HostID:h1 EntryID:  URL:" + ok + "})"},
           {"unknown target", {{"h9", "h2", ok}}, "中转入口的目标宿主 \"h9\" 不在 termgw 宿主注册表里"},
           {"unknown entry", {{"h1", "h9", ok}},
            "中转入口 \"h9\" 不在 termgw 宿主注册表里;入口必须自己也是一台在册的终端服务器"},
           {"a bad URL", {{"h1", "h2", "https://b." + SUF + "/relay/"}},
            "中转入口 h1→h2 的 URL 不合法:转发入口的路径必须形如 /relay/<目标标签>(标签为空)"},
           {"a root URL is no relay entry", {{"h1", "h2", ok}, {"h3", "h2", "https://h2." + SUF}},
            "中转入口 h3→h2 的 URL 不合法:转发入口的路径必须形如 /relay/<目标标签>(得到 \"\")"},
       }) {
    EXPECT_EQ(errText(validateRelayEntries(c.entries, threeHosts(), kSuffixes)), c.want) << c.name;
  }
  // A relay-entry URL equal (by key) to a public entry.
  auto hosts = threeHosts();
  // A public entry with a path would be refused by the host save. It is set by hand here because
  // the clash with a relay entry cannot be reached otherwise.
  hosts[1].PublicEntry = " " + ok + " ";
  // The given URL differs in the letter case of scheme and host and has no padding, so only the
  // key makes the two equal.
  EXPECT_EQ(errText(validateRelayEntries({{"h1", "h2", "HTTPS://B." + SUF + "/relay/a"}}, hosts, kSuffixes)),
            "中转入口 URL \"HTTPS://B." + SUF +
                "/relay/a\" 已是宿主 \"h2\" 的公网入口(public_entry);URL 必须在 public_entry 与入口清单上跨源全局唯一");
}

TEST(HostEditChecks, LabelsAndPublicEntries) {
  const auto hosts = threeHosts();
  // One entry names h1 as target and h2 as entry, so both roles can be tried against the label
  // rule while h3 stays free.
  const std::vector<relayentries::Entry> entries = {{"h1", "h2", "https://b." + SUF + "/relay/a"}};
  // Labels: free unless another host holds it; fixed while an entry names
  // the host, unless re-posted the same or not posted at all.
  EXPECT_EQ(errText(checkEdgeLabelFree("h3", "a", hosts)), "前门标签 \"a\" 已被宿主 \"h1\" 占用");
  // A host may keep its own label: its row is left out of the search.
  EXPECT_EQ(errText(checkEdgeLabelFree("h1", "a", hosts)), "");
  EXPECT_EQ(errText(checkEdgeLabelFree("h3", "", hosts)), "");
  const std::string fixed = "宿主 \"h2\" 的前门标签正被开通矩阵引用,不能改";
  struct Label {
    std::string host;
    bool present;
    std::string label, stored;
    bool refused;
  };
  // The second row clears the label and is refused like any other change. The fourth has the same
  // empty label but was not posted, so it passes. The last two change h3, which no entry names.
  for (const auto& c : std::vector<Label>{{"h2", true, "bb", "b", true},
                                          {"h2", true, "", "b", true},
                                          {"h2", true, "b", "b", false},
                                          {"h2", false, "", "b", false},
                                          {"h3", true, "c", "", false},
                                          {"h3", true, "cc", "c", false}}) {
    const std::string got = errText(checkEdgeLabelMutable(c.host, c.present, c.label, entries, c.stored));
    EXPECT_EQ(got.empty(), !c.refused) << c.host << " " << c.label << ": " << got;
    if (c.refused) {
      EXPECT_TRUE(got.starts_with("宿主 " + base::Quote(c.host) + " 的前门标签正被开通矩阵引用,不能改")) << got;
    }
  }
  // The same refusal from the other side: h1 appears in the entry as the target.
  EXPECT_TRUE(errText(checkEdgeLabelMutable("h1", true, "x", entries, "a")).starts_with("宿主 \"h1\""));

  // Public entries: unique across hosts and relay entries, by trimmed and
  // lower-cased key; an unchanged key is not tested again.
  EXPECT_EQ(errText(checkPublicEntryFree("h3", "https://h2." + SUF, hosts, entries, "")),
            "公网入口 \"https://h2." + SUF +
                "\" 已是宿主 \"h2\" 的公网入口;两台宿主不得共用一个主机名(会话 cookie 会互相顶掉)");
  // The value has a path, which this function does not look at, since shape is checked elsewhere.
  // That allows a clash with a relay entry to be tried directly.
  EXPECT_EQ(errText(checkPublicEntryFree("h3", "https://B." + SUF + "/relay/a", hosts, entries, "")),
            "公网入口 \"https://B." + SUF +
                "/relay/a\" 已被中继入口清单占用(目标宿主 \"h1\" / 入口 \"h2\");URL 必须在 public_entry 与入口清单上跨源全局唯一");
  // The stored value is padded and in capitals, yet has the same key, so the check returns before
  // it searches anything.
  EXPECT_EQ(errText(checkPublicEntryFree("h2", "https://H2." + SUF, hosts, entries, hosts[1].PublicEntry)), "");
  EXPECT_EQ(errText(checkPublicEntryFree("h3", "", hosts, entries, "")), "");
}

TEST(RelayMatrix, SquareOverLabelledHostsInOrder) {
  // h4 has no label and must be missing from the axes. h5 shares its label with h3, so both get a
  // place but no URL can be derived between them.
  const std::vector<coordsvc::TermgwHost> hosts = {{.HostID = "h1", .Name = "one", .EdgeLabel = "a"},
                                                   {.HostID = "h2", .EdgeLabel = "b"},
                                                   {.HostID = "h3", .EdgeLabel = "c"},
                                                   {.HostID = "h4"},
                                                   {.HostID = "h5", .EdgeLabel = "c"}};
  // Only the first entry has both ends on the axes. The second names a host without a label and
  // the third an id that is not in the table.
  auto [axis, rows] = buildRelayMatrix(hosts, {{"h1", "h2", "x"}, {"h4", "h1", "y"}, {"h9", "h1", "z"}}, SUF);
  std::vector<std::string> ids;
  for (const auto& a : axis) ids.push_back(a.ID + "=" + a.Label);
  EXPECT_EQ(ids, (std::vector<std::string>{"h1=a", "h2=b", "h3=c", "h5=c"}));
  EXPECT_EQ(axis[0].Name, "one");
  ASSERT_EQ(rows.size(), 4u);
  int diagonal = 0, opened = 0;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    ASSERT_EQ(rows[t].Cells.size(), 4u);
    EXPECT_EQ(rows[t].Target.ID, axis[t].ID);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto& c = rows[t].Cells[r];
      EXPECT_EQ(c.Target, axis[t].ID);
      EXPECT_EQ(c.Relay, axis[r].ID);
      EXPECT_EQ(c.Diagonal, t == r);
      diagonal += c.Diagonal;
      opened += c.Opened;
      if (c.Diagonal) {
        EXPECT_EQ(c.URL, "");
      }
    }
  }
  // Four labelled hosts make a square of 16 cells, and each host meets itself once.
  EXPECT_EQ(diagonal, 4);
  EXPECT_EQ(opened, 1);  // entries of unlabelled or unknown hosts do not show
  EXPECT_TRUE(rows[0].Cells[1].Opened);
  // Row 0 is target h1 and column 1 is relay h2, so the URL has h2's label in the host and h1's in
  // the path.
  EXPECT_EQ(rows[0].Cells[1].URL, "https://b." + SUF + "/relay/a");
  EXPECT_EQ(rows[2].Cells[3].URL, "");  // two hosts sharing a label: no URL
  // With no labelled host the matrix is empty, not an error.
  EXPECT_TRUE(buildRelayMatrix({{.HostID = "h4"}}, {}, SUF).first.empty());
}

TEST(RelayMatrixCard, TheSaveIsDisabledByReadOnlyThenEachFailedRead) {
  struct Case {
    bool readOnly;
    std::string hostsErr, entriesErr;
    std::optional<std::string> title;  // of the matrix's save; nullopt: enabled
  };
  // The second and third rows set more than one reason at once and so fix their order: read-only
  // wins over the failed host read, which wins over the failed entry read.
  for (const auto& c : std::vector<Case>{
           {false, "", "", std::nullopt},
           {true, "x", "y", "只读 standby:写操作已禁用"},
           {false, "x", "y", "宿主表读取失败,保存已禁用(防止误清空)"},
           {false, "", "y", "转发入口清单读取失败,保存已禁用(防止误清空)"},
       }) {
    templates::serversView v;
    v.IsReadOnly = c.readOnly;
    v.TermgwHostsErr = c.hostsErr;
    v.RelayEntriesErr = c.entriesErr;
    v.TermgwHosts = {{.ID = "h1", .HasSecret = true}};
    html::Builder b;
    // Both cards are written into one builder, so the button counts below span the two of them.
    templates::servers_relay_entries(b, v);
    templates::servers_termgw_hosts(b, v);
    const std::string out(std::move(b).Take().str());
    bool inMatrix = false;
    // The outer optional tells whether a button was seen inside the matrix form, the inner one
    // whether it had a title. With a single level, a missing button would look the same as an
    // enabled one.
    std::optional<std::optional<std::string>> save;
    int buttons = 0, disabled = 0;
    for (const auto& t : html::testing::Tokenize(out)) {
      if (t.kind != html::testing::Token::StartTag) continue;
      // Each opening form tag sets the flag anew, so buttons of the hosts card do not count as the
      // matrix's. End tags are not looked at.
      if (t.name == "form") inMatrix = t.Attr("id") && *t.Attr("id") == "srv-relay-form";
      if (t.name != "button") continue;
      ++buttons;
      disabled += t.Attr("disabled") != nullptr;
      if (inMatrix) save = t.Attr("title") ? std::optional<std::string>(*t.Attr("title")) : std::nullopt;
    }
    ASSERT_TRUE(save.has_value());
    EXPECT_EQ(*save, c.title) << c.readOnly << c.hostsErr << c.entriesErr;
    // On a read-only box every button of both cards is disabled.
    EXPECT_EQ(disabled, c.readOnly ? buttons : (c.title ? 1 : 0));
    if (!c.hostsErr.empty()) {
      EXPECT_NE(out.find("宿主表读取失败,矩阵暂时无法画出"), std::string::npos);
    }
  }
}

TEST(RelayMatrixCard, HostileFieldsStayData) {
  // Closes an attribute in either kind of quote and then opens tags, so a field written without
  // escaping would show up as a script or img tag.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>";
  templates::serversView v;
  v.CSRF = html::Secret(std::string(64, 'c'));
  v.TermgwHosts = {{.ID = evil, .Name = evil, .URL = evil, .UpdatedAt = evil, .PublicEntry = evil, .EdgeLabel = evil}};
  v.RelayAxis = {{.ID = evil, .Label = evil, .Name = evil}};
  v.RelayMatrix = {{.Target = v.RelayAxis[0],
                    .Cells = {{.Target = evil, .Relay = evil, .Opened = true, .URL = evil}, {.Diagonal = true}}}};
  html::Builder b;
  templates::servers_relay_entries(b, v);
  templates::servers_termgw_hosts(b, v);
  const std::string out(std::move(b).Take().str());
  // The output is tokenized rather than searched, because escaped text may well contain the words
  // "script" and "img" without being a tag.
  for (const auto& t : html::testing::Tokenize(out)) {
    if (t.kind != html::testing::Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_NE(t.name, "script");
    if (t.Attr("name") && *t.Attr("name") == "secret") {
      // The host row has no secret to show, and the input for it must be present with an empty
      // value instead of lacking the attribute.
      EXPECT_EQ(*t.Attr("value"), "");
    }
  }
}

// The registry as the coordinator wires it, so that a write is seen in
// its host set at once.
class registryView final : public coordsvc::TerminalRegistry {
 public:
  // Shares the registry with the fixture, so a test can take a snapshot of the same object that
  // the routes invalidate.
  explicit registryView(std::shared_ptr<webterm::Registry> r) : r_(std::move(r)) {}
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context& ctx) override { return r_->Snapshot(ctx); }
  void Invalidate() override { r_->Invalidate(); }

 private:
  std::shared_ptr<webterm::Registry> r_;
};

const std::string kSeal(40, 'S');
// Exactly the shortest secret that is accepted; the first refused case below uses 31 bytes.
const std::string kSecret32(32, 'q');

class TermgwHosts : public ConsoleFixture {
 protected:
  // The console must be started last, with its dependencies complete. The registry gets the same
  // seal key as the console, otherwise it could not open the secrets that the save route seals.
  void SetUp() override {
    ConsoleFixture::SetUp();
    registry_ = webterm::Registry::NewRegistry(std::make_shared<webterm::StoreHosts>(s_), {kSeal}, std::chrono::hours(1));
    Deps d = consoleDeps();
    // These two ids are taken by boxes, so the save route has to refuse them as host ids.
    d.BoxID = "box-a";
    d.NotePeerBoxIDs = {"box-b"};
    d.CoordSealSecret = kSeal;
    d.TerminalRegistry = std::make_shared<registryView>(registry_);
    start(std::move(d));
  }
  // Sends each request as the owner account. The lock test runs after every call, refused or not,
  // so all routes used through this helper are covered without a line of their own.
  Answer post(const std::string& path, const std::string& body) {
    auto a = call("acct_owner", "POST", "/ui/admin/servers/" + path, body);
    // Every answer is written with the relay-write lock let go.
    EXPECT_TRUE(srv_->relayWriteMu.try_lock()) << path << " " << body;
    srv_->relayWriteMu.unlock();
    return a;
  }
  // Both optional fields are posted each time, so leaving out an argument clears the stored label
  // or public entry. A test that needs an absent field has to call post itself.
  Answer saveHost(const std::string& id, const std::string& secret, const std::string& label = "",
                  const std::string& publicEntry = "") {
    return post("termgw-hosts/save", form({{"host_id", id}, {"name", "宿主 " + id}, {"url", "http://100.64.0.2:7681"},
                                           {"secret", secret}, {"public_entry", publicEntry}, {"edge_label", label}}));
  }
  // Returns a copy, so a test can compare it with a later state or change it and write it back. An
  // unknown id fails the test and gives an empty row.
  store::TermgwHost row(const std::string& id) {
    auto rows = s_->ListTermgwHosts(ctx_);
    for (auto& h : *rows) {
      if (h.HostID == id) return h;
    }
    ADD_FAILURE() << "no host " << id;
    return {};
  }
  // Nullopt means that the setting was never written, which the tests tell apart from an empty
  // list stored as "[]".
  std::optional<std::string> setting(const std::string& key) { return *s_->GetSetting(ctx_, key); }
  std::shared_ptr<webterm::Registry> registry_;
};

TEST_F(TermgwHosts, SaveChecksSealsAndRotates) {
  // Placed first so that it takes in the log lines of every save below, the refused ones included.
  LogCapture logs;
  struct Case {
    std::string id, secret, publicEntry, want;
  };
  // Each row breaks one rule, with the blank secret on a host that is not stored yet. Two of the
  // ids belong to boxes, one is reserved, and one has a capital letter.
  for (const auto& c : std::vector<Case>{
           {"h1", std::string(31, 'q'), "", "host \"h1\": secret must be at least 32 bytes"},
           {"h1", "", "", "host \"h1\": secret must be at least 32 bytes"},
           {"box-a", kSecret32, "",
            "宿主 id \"box-a\" 与本 coord 的 --box-id 相同;box-identity 与 termgw-host 两个键空间必须不相交"},
           {"box-b", kSecret32, "", "宿主 id \"box-b\" 已是 --note-peer-box-ids 里的一个 box id;两个键空间必须不相交"},
           {"coord", kSecret32, "", "host id \"coord\" is reserved for the coord box's own host"},
           {"H1", kSecret32, "", "host id \"H1\" is invalid: must match ^[a-z0-9][a-z0-9-]{0,31}$ (start with a "
                                 "lowercase letter or digit, then lowercase letters/digits/hyphens, 1-32 characters total)"},
           {"h1", kSecret32, "https://h1." + SUF + "/", "公网入口必须是根 URL:不得带 path / query / fragment"},
       }) {
    SCOPED_TRACE(c.id + " " + c.want);
    auto a = saveHost(c.id, c.secret, "", c.publicEntry);
    EXPECT_EQ(a.status, 400);
    // The answer is the text of the check followed by a line break, which the error writer adds.
    EXPECT_EQ(a.body, c.want + "\n");
  }
  // The refused saves must have left no row behind, so the first accepted save really creates h1.
  EXPECT_TRUE(s_->ListTermgwHosts(ctx_)->empty());
  auto bad = post("termgw-hosts/save", form({{"host_id", "h1"}, {"url", "http://x/api"}, {"secret", kSecret32}}));
  EXPECT_EQ(bad.body, "host \"h1\": url must be a root URL (no path), got path \"/api\"\n");

  auto a = saveHost("h1", kSecret32, "a", "https://h1." + SUF);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("已设置"), std::string::npos);
  EXPECT_NE(a.body.find("边缘已启用"), std::string::npos);
  const store::TermgwHost first = row("h1");
  EXPECT_EQ(first.SecretEnc.size(), 61u);
  EXPECT_EQ(*webterm::OpenHostSecret({kSeal}, first.SecretEnc), kSecret32);
  EXPECT_EQ(first.SecretEncPrev, "");
  EXPECT_EQ(first.EdgeLabel, "a");
  // The registry holds the new host at once.
  auto set = registry_->Snapshot(ctx_);
  ASSERT_TRUE(set->Hosts.contains("h1"));
  // The registry has opened the sealed value with the shared key, so it must hold the plain secret
  // again.
  EXPECT_EQ(set->Hosts.at("h1").Secret, kSecret32);

  // An empty secret keeps both sealed values byte for byte.
  a = saveHost("h1", "", "a", "https://h1." + SUF);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(row("h1").SecretEnc, first.SecretEnc);
  EXPECT_EQ(row("h1").SecretEncPrev, first.SecretEncPrev);
  // A new one moves the old to the previous slot.
  const std::string next(40, 'n');
  a = saveHost("h1", next, "a", "https://h1." + SUF);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(row("h1").SecretEncPrev, first.SecretEnc);
  EXPECT_EQ(*webterm::OpenHostSecret({kSeal}, row("h1").SecretEnc), next);
  // The next save is blank again, now with a filled previous slot. The earlier blank save could
  // not show this, as its previous slot was still empty.
  const std::string rotated = row("h1").SecretEnc;
  a = saveHost("h1", "", "a", "https://h1." + SUF);
  EXPECT_EQ(row("h1").SecretEnc, rotated);
  EXPECT_EQ(row("h1").SecretEncPrev, first.SecretEnc);

  // The secret never leaves: not in the page, not in the log.
  auto page = call("acct_owner", "GET", "/ui/admin/servers");
  ASSERT_EQ(page.status, 200);
  // Both the current and the replaced secret are looked for, in the page, in the last save's
  // answer and in the log.
  for (const std::string& secret : {kSecret32, next}) {
    EXPECT_EQ(page.body.find(secret), std::string::npos);
    EXPECT_EQ(a.body.find(secret), std::string::npos);
    EXPECT_EQ(logs.count(secret), 0);
  }
  EXPECT_NE(page.body.find("name=\"secret\" value=\"\""), std::string::npos);

  // A row stored without a sealed secret cannot be saved without one.
  ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, {.HostID = "bare", .URL = "http://100.64.0.9"}, base::Time::Now()));
  EXPECT_EQ(saveHost("bare", "").body, "host \"bare\": secret must be at least 32 bytes\n");
}

TEST_F(TermgwHosts, PublicEntryAndLabelFieldsByPresence) {
  // h1 holds a label and a public entry, h2 a label only, which leaves h2 free to be tried against
  // both values of h1.
  ASSERT_EQ(saveHost("h1", kSecret32, "a", "https://h1." + SUF).status, 200);
  ASSERT_EQ(saveHost("h2", kSecret32, "b").status, 200);
  // Absent fields keep the stored values.
  auto a = post("termgw-hosts/save", form({{"host_id", "h1"}, {"name", "x"}, {"url", "http://100.64.0.2"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(row("h1").PublicEntry, "https://h1." + SUF);
  EXPECT_EQ(row("h1").EdgeLabel, "a");
  EXPECT_EQ(row("h1").Name, "x");
  // Only the letter case changed: stored without the uniqueness checks.
  ASSERT_EQ(saveHost("h1", "", "a", " https://H1." + SUF + " ").status, 200);
  // The value is trimmed but keeps its capital H: the key is used for comparing, not for storing.
  EXPECT_EQ(row("h1").PublicEntry, "https://H1." + SUF);
  // Shared with another host, by key.
  a = saveHost("h2", "", "b", "https://h1." + SUF);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "公网入口 \"https://h1." + SUF +
                        "\" 已是宿主 \"h1\" 的公网入口;两台宿主不得共用一个主机名(会话 cookie 会互相顶掉)\n");
  // Labels: shape, another host's label.
  for (const std::string& label : {std::string(33, 'x'), std::string("a.b"), std::string("Ab"), std::string("-a"),
                                   std::string("a-")}) {
    // The five labels are too long, hold a dot, hold a capital, or start or end with a hyphen.
    EXPECT_EQ(saveHost("h2", "", label).status, 400) << label;
  }
  EXPECT_EQ(saveHost("h2", "", "a").body, "前门标签 \"a\" 已被宿主 \"h1\" 占用\n");
  // Present and empty clears.
  ASSERT_EQ(saveHost("h1", "", "", "").status, 200);
  EXPECT_EQ(row("h1").PublicEntry, "");
  EXPECT_EQ(row("h1").EdgeLabel, "");
  // The refused saves of h2 must have left its label alone, and clearing h1 must not touch another
  // row.
  EXPECT_EQ(row("h2").EdgeLabel, "b");
}

class RelayMatrixRoutes : public TermgwHosts {
 protected:
  void SetUp() override {
    TermgwHosts::SetUp();
    for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
             {"h1", "a"}, {"h2", "b"}, {"h3", "c"}, {"h4", ""}}) {
      // The hosts go in through the route itself, so the tests start from rows that passed the
      // checks. With h4 unlabelled, the matrix covers three hosts.
      ASSERT_EQ(saveHost(id, kSecret32, label).status, 200) << id;
    }
  }
  std::vector<relayentries::Entry> stored() { return *relayentries::Decode(setting("relay_entries")); }
};

TEST_F(RelayMatrixRoutes, SaveCellsInFormOrder) {
  auto body = call("acct_owner", "GET", "/ui/admin/servers/body");
  ASSERT_EQ(body.status, 200);
  auto count = [&](std::string_view part) {
    int n = 0;
    for (std::size_t at = body.body.find(part); at != std::string::npos; at = body.body.find(part, at + 1)) ++n;
    return n;
  };
  // Three labelled hosts give 9 cells, and the 3 on the diagonal have no checkbox, which leaves 6.
  EXPECT_EQ(count("name=\"re_cell\""), 6);
  EXPECT_EQ(count("title=\"目标与中继是同一台盒,对角线无意义\""), 3);
  EXPECT_EQ(count("value=\"h4|"), 0);

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // %7C is the bar in encoded form. In the fourth row a good cell stands before a bad one, and
  // still nothing may be stored, because the write comes after the whole list has been read.
  for (const auto& c : std::vector<Case>{
           {"re_cell=h1%7Ch4", 400, "转发入口 h1→h4:两端都必须是【在册且已设前门标签】的终端服务器\n"},
           {"re_cell=h9%7Ch1", 400, "转发入口 h9→h1:两端都必须是【在册且已设前门标签】的终端服务器\n"},
           {"re_cell=h1h2", 400, "bad form\n"},
           {"re_cell=h1%7Ch2&re_cell=h1h2", 400, "bad form\n"},
           {"re_cell=h1%7Ch1", 400, ""},
       }) {
    SCOPED_TRACE(c.body);
    auto a = post("relay-entries", c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text);
    }
    EXPECT_TRUE(stored().empty());
  }
  // The repeated cell is stored once, and the rest keep the order of the form: h3→h1 comes after
  // h1→h2.
  auto a = post("relay-entries", "re_cell=h1%7Ch2&re_cell=h3%7Ch1&re_cell=h1%7Ch2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stored(), (std::vector<relayentries::Entry>{{"h1", "h2", "https://b." + SUF + "/relay/a"},
                                                        {"h3", "h1", "https://a." + SUF + "/relay/c"}}));
  EXPECT_NE(a.body.find("value=\"h1|h2\" checked"), std::string::npos);
  // The registry carries them at once.
  EXPECT_EQ(registry_->Snapshot(ctx_)->Entries.at("h1").at("h2"), "https://b." + SUF + "/relay/a");

  // A host named by an entry keeps its label until the cell is cleared.
  EXPECT_TRUE(saveHost("h2", "", "bb").body.starts_with("宿主 \"h2\" 的前门标签正被开通矩阵引用,不能改"));
  // Posting the same label again is no change, so the save goes through although an entry names
  // h2.
  EXPECT_EQ(saveHost("h2", "", "b").status, 200);
  EXPECT_EQ(saveHost("h4", "", "d").status, 200);  // a first label is always allowed

  // No ticked cell clears the list.
  a = post("relay-entries", "");
  ASSERT_EQ(a.status, 200) << a.body;
  // The list is written as empty rather than removed, so the setting exists afterwards.
  EXPECT_EQ(setting("relay_entries"), "[]");
  EXPECT_EQ(a.body.find(" checked"), std::string::npos);
}

TEST_F(RelayMatrixRoutes, AFailedWriteIsTheServersAndKeepsTheEntries) {
  ASSERT_EQ(post("relay-entries", "re_cell=h1%7Ch2").status, 200);
  const auto before = stored();
  // The triggers stop both updates and inserts, so the write fails whichever the store uses. Reads
  // still work, which makes the failure come from the write and not from the loading before it.
  store::testing::Script(*s_,
                         "CREATE TRIGGER no_updates BEFORE UPDATE ON coord_settings BEGIN "
                         "SELECT RAISE(ABORT, 'disk on fire'); END;"
                         "CREATE TRIGGER no_inserts BEFORE INSERT ON coord_settings BEGIN "
                         "SELECT RAISE(ABORT, 'disk on fire'); END;");
  LogCapture logs;
  auto a = post("relay-entries", "re_cell=h2%7Ch1");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "保存失败\n");
  // The cause goes to the log once, while the answer holds the general text only.
  EXPECT_EQ(logs.count("disk on fire"), 1);
  EXPECT_EQ(stored(), before);
  // A refusal of the list itself stays 400: here a pair's URL that a host
  // holds as its public entry.
  store::testing::Script(*s_, "DROP TRIGGER no_updates; DROP TRIGGER no_inserts;");
  // Written straight to the store, because the save route would refuse a public entry with a path.
  // The value is what the pair h2→h1 derives: relay label "a" in the host, target label "b" in the
  // path.
  ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, [&] {
    auto h = row("h3");
    h.PublicEntry = "https://a." + SUF + "/relay/b";
    return h;
  }(), base::Time::Now()));
  a = post("relay-entries", "re_cell=h2%7Ch1");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("中转入口 URL \"https://a." + SUF + "/relay/b\" 已是宿主 \"h3\" 的公网入口")) << a.body;
  EXPECT_EQ(stored(), before);
}

TEST_F(RelayMatrixRoutes, AHostTableChangedBetweenTheTwoReadsIsRefused) {
  ASSERT_EQ(post("relay-entries", "re_cell=h1%7Ch2").status, 200);
  const auto before = stored();
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    int status;
  };
  // Goes to the store directly and so takes neither the relay-write lock nor the checks, like a
  // change that does not come through this console.
  auto relabel = [&](const std::string& id, const std::string& label) {
    auto h = row(id);
    h.EdgeLabel = label;
    ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, h, base::Time::Now()));
  };
  // The cases share one store and depend on their order: the third deletes the host that the
  // second added, and the new label of h3 stays in place for the last.
  for (const auto& c : std::vector<Case>{
           {"a relabel", [&] { relabel("h3", "cc"); }, 409},
           {"a host added", [&] { ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, {.HostID = "h5", .URL = "http://x"}, base::Time::Now())); }, 409},
           {"a host deleted", [&] { ASSERT_TRUE(s_->DeleteTermgwHost(ctx_, "h5")); }, 409},
           {"only a name", [&] {
              auto h = row("h1");
              h.Name = "renamed";
              ASSERT_TRUE(s_->UpsertTermgwHost(ctx_, h, base::Time::Now()));
            }, 200},
       }) {
    SCOPED_TRACE(c.name);
    // The route would use the plain store reader, so saveRelayMatrix is called directly. That
    // means building the request by hand, with the session that the console would otherwise have
    // attached.
    auto r = httpd::Request::Make("POST", "/ui/admin/servers/relay-entries",
                                  [] {
                                    httpd::Headers h;
                                    h.Add("Content-Type", "application/x-www-form-urlencoded");
                                    return h;
                                  }(),
                                  "re_cell=h3%7Ch1");
    sessionInfo si;
    si.AccountID = "acct_owner";
    si.CSRF = html::Secret(std::string(64, 'c'));
    si.Subject = rbac::Subject{.AccountID = "acct_owner", .IsOwner = true};
    r->SetValue("webui.session", std::make_shared<const sessionInfo>(std::move(si)));
    int reads = 0;
    const termgwHostReader base = storeHostReader(*srv_);
    httpd::Response w;
    saveRelayMatrix(*srv_, *r, w, [&](const base::Context& ctx) {
      // The change runs just before the second read, after the URLs were derived from the first.
      // At that point a stale label would otherwise be written.
      if (++reads == 2) c.meanwhile();
      return base(ctx);
    });
    // Guards the test itself: with fewer reads the change would not have happened, and with more
    // it would sit in the wrong place.
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(srv_->relayWriteMu.try_lock());
    srv_->relayWriteMu.unlock();
    if (c.status == 409) {
      EXPECT_EQ(w.Status(), 409);
      EXPECT_EQ(w.Body(),
                "宿主表在保存期间发生了变化(标签或成员),请重试 —— 转发入口 URL 是按当刻标签推导的,不接受基于旧读的落库\n");
      EXPECT_EQ(stored(), before);
    } else {
      // A new name leaves ids and labels as they were, so the save must not be refused. The stored
      // list then shows that the posted cell replaced the earlier one.
      EXPECT_NE(w.Status(), 409);
      ASSERT_EQ(stored().size(), 1u);
      EXPECT_EQ(stored()[0].HostID, "h3");
    }
  }
}

TEST_F(RelayMatrixRoutes, DeleteCascadesAndKeepsBindingsHost) {
  // h2 is the entry of the first pair and the target of the second, so the cascade has to find it
  // in both roles. The third pair does not name it.
  ASSERT_EQ(post("relay-entries", "re_cell=h1%7Ch2&re_cell=h2%7Ch3&re_cell=h3%7Ch1").status, 200);
  store::testing::Script(*s_,
                         "INSERT INTO device_terminal_host (device_id, viewer_account_id, host, entry_id) VALUES "
                         "('d1', 'acct_a', 'h1', 'h2'), ('d2', 'acct_a', 'h2', 'h3'), ('d3', 'acct_a', 'h3', 'h1')");
  // Refused before anything is deleted, so the steps below still start from the full set of hosts.
  EXPECT_EQ(post("termgw-hosts/delete", "host_id=coord").body, "coord 行是每台 coord 共用的一行,不可删除\n");
  auto a = post("termgw-hosts/delete", "host_id=h2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stored(), (std::vector<relayentries::Entry>{{"h3", "h1", "https://a." + SUF + "/relay/c"}}));
  std::vector<std::string> bindings;
  for (const auto& r : store::testing::Sql(*s_, "SELECT device_id, host, entry_id FROM device_terminal_host ORDER BY device_id")) {
    bindings.push_back(r.Text(0) + ":" + r.Text(1) + "/" + r.Text(2));
  }
  // d1 went through h2 and loses only its entry. d2 has h2 as its host, which stays written, while
  // its entry is cleared. d3 does not name h2 and is unchanged.
  EXPECT_EQ(bindings, (std::vector<std::string>{"d1:h1/", "d2:h2/", "d3:h3/h1"}));
  EXPECT_FALSE(registry_->Snapshot(ctx_)->Hosts.contains("h2"));
  // An unknown id goes on like a known one.
  EXPECT_EQ(post("termgw-hosts/delete", "host_id=nobody").status, 200);
}

TEST_F(RelayMatrixRoutes, TheSwitchTakesOnlyAnExplicitValue) {
  // The first body has no field at all, and "10" begins like a valid value; both must be refused,
  // as the text has to match exactly.
  for (const char* bad : {"", "enabled=", "enabled=true", "enabled=on", "enabled=10"}) {
    auto a = post("relay-switch", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "enabled 必须显式为 \"1\"(开)或 \"0\"(关)\n");
    // Still never written after each refusal, not even as "0".
    EXPECT_EQ(setting("relay_entry_enabled"), std::nullopt);
  }
  // A stored entry is needed so that the last check can show that switching off leaves the list
  // alone.
  ASSERT_EQ(post("relay-entries", "re_cell=h1%7Ch2").status, 200);
  auto a = post("relay-switch", "enabled=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(setting("relay_entry_enabled"), "1");
  EXPECT_TRUE(registry_->Snapshot(ctx_)->RelayEnabled);
  EXPECT_NE(a.body.find("关闭总开关(一键退回直连)"), std::string::npos);
  a = post("relay-switch", "enabled=0");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(setting("relay_entry_enabled"), "0");
  EXPECT_FALSE(registry_->Snapshot(ctx_)->RelayEnabled);
  EXPECT_EQ(stored().size(), 1u);  // the entries stay
}

TEST_F(RelayMatrixRoutes, AFailedReadDisablesTheSave) {
  // Put into the store directly, as no route would write a list that cannot be decoded.
  ASSERT_TRUE(s_->SetSetting(ctx_, "relay_entries", "not json", base::Time::Now()));
  auto a = call("acct_owner", "GET", "/ui/admin/servers/body");
  // The page answers normally and reports the failed read inside the card. With the save disabled,
  // a matrix drawn without its ticks cannot be sent back and empty the list.
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("转发入口清单读取失败,保存已禁用(防止误清空)"), std::string::npos);
  EXPECT_EQ(a.body.find(" checked"), std::string::npos);
  EXPECT_NE(a.body.find("name=\"re_cell\""), std::string::npos);  // still drawn
  // The save's own read refuses too.
  EXPECT_EQ(post("termgw-hosts/save", form({{"host_id", "h1"}, {"url", "http://100.64.0.2"}})).body, "load failed\n");
}

}  // namespace
}  // namespace webui
