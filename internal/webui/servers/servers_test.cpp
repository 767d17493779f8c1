/*
 * Exercises the server administration pages at three levels: pure formatting and parsing helpers,
 * backup collection over a temporary directory tree, and HTTP requests against a started console.
 * The console tests post a form, then check the answer, the stored setting and, in places, the
 * log, so a refusal has to show in the status and leave the store as it was. Steps inside one test
 * share a store and build on each other, so their order matters. The last test renders the page
 * template directly from a hand-built view and inspects the resulting tokens.
 */
#include "internal/webui/servers/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/store/testutil.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/servers/serverstat.h"
#include "internal/webui/frame/console_fixture_test.h"

namespace webui {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleFixture;
using testing::Answer;
using testing::LogCapture;

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // The rows sit on unit boundaries. 1536 / 1024 gives "1.5KB", while 1048575 is one byte short of
  // a mebibyte and would round to "1024.0KB", so the unit has to move up after rounding. The int64
  // maximum is just under 2^63 and rounds to 8 times 2^60.
  for (const auto& c : std::vector<Case>{{0, "0B"},
                                         {512, "512B"},
                                         {1023, "1023B"},
                                         {1024, "1.0KB"},
                                         {1536, "1.5KB"},
                                         {1048575, "1.0MB"},
                                         {1048576, "1.0MB"},
                                         {1073741824, "1.0GB"},
                                         {std::numeric_limits<std::int64_t>::max(), "8.0EB"}}) {
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  }
}

// Creates a file of the given size with a chosen modification time, which the collector sorts by.
void writeFile(const fs::path& p, std::size_t bytes, fs::file_time_type at) {
  // The unnamed stream closes at the end of this statement. The time must be set after that, since
  // a later flush would stamp the file with the current time again.
  std::ofstream(p) << std::string(bytes, 'x');
  fs::last_write_time(p, at);
}

// Builds one tree that holds entries that count beside near misses that must be skipped, then
// checks the groups in their fixed order.
TEST(Backups, ThreeGroupsNewestFirst) {
  store::testing::TempDir tmp;
  const fs::path bin = tmp.File("bin"), rel = tmp.File("srv/release"), outside = tmp.File("outside");
  fs::create_directories(bin);
  fs::create_directories(rel);
  fs::create_directories(outside);
  const auto now = fs::file_time_type::clock::now();
  writeFile(bin / "coord.bak-old", 512, now - std::chrono::hours(48));
  writeFile(bin / "coord.bak-1", 1536, now - std::chrono::hours(1));
  fs::create_directories(bin / "coord.bak-dir");  // not a file
  writeFile(bin / "coord", 9, now);               // the executable itself
  // Release backups: siblings of the release directory; a link inside one
  // counts as itself, never as what it points at.
  const fs::path a = tmp.File("srv/release.bak-a"), b = tmp.File("srv/release.bak-b");
  fs::create_directories(a / "linux");
  std::ofstream(a / "manifest.json") << R"({"version":"v1.80.0"})";
  // This file lies one level down, so the expected size of the backup is right only if the walk is
  // recursive.
  writeFile(a / "linux" / "agent", 1000, now);
  writeFile(outside / "huge", 100000, now);
  fs::create_symlink(outside, a / "linked-dir");
  fs::create_directories(b);
  std::ofstream(b / "manifest.json") << "[1,2]";
  writeFile(b / "agent", 10, now);
  // Directory times are set last because creating entries inside a directory updates its own time.
  // The contents of release.bak-a are stamped now, yet it must sort as a day old, so the
  // directory's time decides and not its files'.
  fs::last_write_time(a, now - std::chrono::hours(24));
  fs::last_write_time(b, now);
  writeFile(tmp.File("srv/release.bak-file"), 5, now);  // not a directory

  // The trailing slash leaves the path with an empty last component, and the siblings of "release"
  // must still be found. The final check of this test passes the same path without the slash.
  auto groups = collectLocalBackups(bin.string(), rel.string() + "/");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Label, "coord 二进制(本机)");
  // A fatal assertion, because the lines below index two entries and would read past the end of a
  // shorter list.
  ASSERT_EQ(groups[0].Count, 2);
  EXPECT_EQ(groups[0].Entries[0].Name, "coord.bak-1");
  EXPECT_EQ(groups[0].Entries[0].Size, "1.5KB");
  EXPECT_EQ(groups[0].Entries[1].Name, "coord.bak-old");
  // 512 + 1536 = 2048 bytes. The 9 bytes of the executable itself are not part of the sum.
  EXPECT_EQ(groups[0].TotalSize, "2.0KB");
  // Compares lengths, not text, so the check holds on whatever day and in whatever time zone it
  // runs.
  EXPECT_EQ(groups[0].Range.size(), std::string("2006-01-02 → 2006-01-02").size());
  EXPECT_EQ(groups[0].Entries[0].When.size(), std::string("2006-01-02 15:04").size());

  // The same binary directory yields a second group. With nothing to list it is still returned,
  // with a zero total and an empty range.
  EXPECT_EQ(groups[1].Label, "derp 二进制(本机)");
  EXPECT_EQ(groups[1].Count, 0);
  EXPECT_EQ(groups[1].TotalSize, "0B");
  EXPECT_EQ(groups[1].Range, "");

  EXPECT_EQ(groups[2].Label, "agent 升级通道");
  ASSERT_EQ(groups[2].Count, 2);
  // Newest first puts b before a, which sorting by name would not do.
  EXPECT_EQ(groups[2].Entries[0].Name, "release.bak-b");
  EXPECT_EQ(groups[2].Entries[0].Version, "");  // manifest is no object
  EXPECT_EQ(groups[2].Entries[1].Name, "release.bak-a");
  EXPECT_EQ(groups[2].Entries[1].Version, "v1.80.0");
  // The 1000 byte agent, the manifest, and the link. A symbolic link's own size is the length of
  // its target path, so that length is added and the 100000 bytes behind the link are not.
  const std::int64_t aBytes = 1000 + static_cast<std::int64_t>(fs::file_size(a / "manifest.json")) +
                              static_cast<std::int64_t>(outside.string().size());
  EXPECT_EQ(groups[2].Entries[1].Bytes, aBytes);

  // An empty path drops its groups altogether: no paths give no groups, and the release path alone
  // gives one.
  EXPECT_TRUE(collectLocalBackups("", "").empty());
  EXPECT_EQ(collectLocalBackups("", rel.string()).size(), 1u);
}

// Fixture with a running console. The base set-up has to come first, then the console is started
// with the default dependencies.
class ServersConsole : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
  }
  // The dereference unwraps the result of the read itself. The optional that remains tells a
  // setting that is not stored (nullopt) from one stored as an empty string.
  std::optional<std::string> setting(const std::string& key) { return *s_->GetSetting(ctx_, key); }
};

// The switch accepts exactly "1" or "0" from the form body, and a refusal changes no setting and
// writes no audit line.
TEST_F(ServersConsole, DeviceProofCardAndSwitch) {
  auto card = call("acct_owner", "GET", "/ui/admin/servers/device-proof");
  ASSERT_EQ(card.status, 200) << card.body;
  EXPECT_NE(card.body.find("data-require-device-proof=\"off\""), std::string::npos) << card.body;
  EXPECT_NE(card.body.find("name=\"enabled\" value=\"1\""), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::optional<std::string> stored;
    std::string audit;
  };
  const std::string refusal = "enabled 必须显式为 \"1\" 或 \"0\"(这是安全开关:缺字段不等于关)";
  // Rows run in order against one store, so "enabled=0" turns off what the row before it turned
  // on. The stored and audit columns matter for the 200 rows; refused rows are compared with the
  // value read just before the request.
  for (const auto& c : std::vector<Case>{{"", 400, std::nullopt, ""},
                                         {"enabled=", 400, std::nullopt, ""},
                                         {"enabled=true", 400, std::nullopt, ""},
                                         {"enabled=11", 400, std::nullopt, ""},
                                         {"enabled=1", 200, "true", "set require_device_proof=true ok"},
                                         {"enabled=0", 200, "false", "set require_device_proof=false ok"}}) {
    SCOPED_TRACE(c.body);
    // Declared inside the loop so that each row counts its own log lines.
    LogCapture logs;
    auto before = setting("require_device_proof");
    auto got = call("acct_owner", "POST", "/ui/admin/servers/device-proof", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.body, refusal + "\n");
      EXPECT_EQ(setting("require_device_proof"), before);
      EXPECT_EQ(logs.count("require_device_proof"), 0);
      continue;
    }
    EXPECT_EQ(setting("require_device_proof"), c.stored);
    EXPECT_EQ(logs.count(c.audit), 1);
    EXPECT_EQ(got.headers.Get("HX-Trigger"), "");
    EXPECT_NE(got.body.find(*c.stored == "true" ? "data-require-device-proof=\"on\""
                                                : "data-require-device-proof=\"off\""),
              std::string::npos);
  }
  // The switch's value in the query string is not the form's.
  auto query = call("acct_owner", "POST", "/ui/admin/servers/device-proof?enabled=1", "");
  EXPECT_EQ(query.status, 400);

  // An unreadable value disables the switch.
  ASSERT_TRUE(s_->SetSetting(ctx_, "require_device_proof", "maybe", base::Time::Now()));
  LogCapture logs;
  auto broken = call("acct_owner", "GET", "/ui/admin/servers/device-proof");
  ASSERT_EQ(broken.status, 200);
  EXPECT_NE(broken.body.find("data-require-device-proof=\"unknown\""), std::string::npos);
  EXPECT_NE(broken.body.find("当前值读取失败,切换已禁用"), std::string::npos);
  EXPECT_EQ(logs.count("webui: read require_device_proof: "), 1);
}


TEST(ServersPage, CapacityUptimeAndLoopback) {
  struct Cap {
    std::string cidr;
    std::int64_t want;
  };
  // Capacity is 2^(host bits) - 2: a /16 leaves 16 bits, so 65536 - 2 = 65534, and a /30 gives 4 -
  // 2 = 2. Prefixes /31 and /32 give 0, and so does the huge /1. An IPv4-mapped range counts as
  // IPv4, so /112 of 128 bits again leaves 16.
  for (const auto& c : std::vector<Cap>{{"10.168.0.0/16", 65534},
                                        {"10.0.0.0/30", 2},
                                        {"10.0.0.0/31", 0},
                                        {"10.0.0.1/32", 0},
                                        {"10.0.0.0/1", 0},
                                        {"fd00::/64", 0},
                                        {"::ffff:10.0.0.0/112", 65534},
                                        {"not a range", 0},
                                        {"", 0}}) {
    EXPECT_EQ(cidrHostCapacity(c.cidr), c.want) << c.cidr;
  }
  const base::Time t0 = base::Time::Unix(1'700'000'000);
  struct Up {
    std::int64_t secs;
    std::string want;
  };
  // At most the two largest units are shown and the rest is cut, not rounded: 3700 s is 1h 1m 40s
  // and prints "1h1m", and 49 h 59 s prints "2d1h".
  for (const auto& c : std::vector<Up>{{0, "0s"}, {59, "59s"}, {60, "1m"}, {45 * 60, "45m"}, {3700, "1h1m"},
                                       {25 * 3600, "1d1h"}, {49 * 3600 + 59, "2d1h"}}) {
    EXPECT_EQ(uptimeStr(t0, t0.Add(std::chrono::seconds(c.secs))), c.want) << c.secs;
  }
  // A zero start time means the start is not known; it must not be turned into an uptime of
  // decades.
  EXPECT_EQ(uptimeStr(base::Time{}, t0), "未知");

  // A missing snapshot and one with a zero time both read as still collecting. Ages stay in
  // seconds however large they grow, so two hours is "7200s", unlike the uptime format.
  serverSnapshot snap{.GeneratedAt = t0};
  EXPECT_EQ(generatedAtStr(nullptr, t0), "采集中…");
  EXPECT_EQ(generatedAtStr(&snap, t0.Add(std::chrono::seconds(7))), "7s 前");
  EXPECT_EQ(generatedAtStr(&snap, t0.Add(std::chrono::hours(2))), "7200s 前");
  snap.GeneratedAt = {};
  EXPECT_EQ(generatedAtStr(&snap, t0), "采集中…");

  for (const auto& [url, want] : std::vector<std::pair<std::string, bool>>{
           {"http://127.0.0.1:9100/metrics", true},
           {"http://localhost:9100/metrics", true},
           {"http://[::1]:9100/metrics", true},
           {"http://127.9.9.9/", true},
           {"http://LOCALHOST/", false},
           {"http://relay.example.test:9100/metrics", false},
           {"http://10.0.0.1/", false},
           {"/metrics", false},
           {"http://%zz/", false}}) {
    EXPECT_EQ(isLoopbackURL(url), want) << url;
  }
}

// Adds form posting and a view of the stored keys to the started console.
class ServersForms : public ServersConsole {
 protected:
  Answer post(const std::string& path, const std::string& body) {
    return call("acct_owner", "POST", "/ui/admin/servers/" + path, body);
  }
  // Reads the table directly, so a test can compare the whole set of keys and notice a write to a
  // setting it did not name.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& row : store::testing::Sql(*s_, "SELECT key FROM coord_settings ORDER BY key")) out.push_back(row.Text(0));
    return out;
  }
};

// Blank durations are left alone, while the checkbox is written on every accepted save, because
// browsers omit an unticked box and its absence means "false".
TEST_F(ServersForms, SettingsValidateFirstThenWrite) {
  auto before = keys();
  // The key may or may not exist beforehand. It is added and the list sorted again to match the
  // ORDER BY in keys().
  if (std::find(before.begin(), before.end(), "open_registration") == before.end()) {
    before.push_back("open_registration");
    std::sort(before.begin(), before.end());
  }
  auto r = post("settings", "online_threshold=&vip_retention=");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys(), before);  // only open_registration written
  EXPECT_EQ(setting("open_registration"), "false");
  EXPECT_NE(r.body.find("id=\"servers-live\""), std::string::npos);

  // The other two fields are valid here, yet neither may be stored: every field is checked before
  // the first write. "0s" and "-1m" are well-formed durations, refused because they are not
  // positive.
  for (const char* bad : {"0s", "-1m", "abc"}) {
    SCOPED_TRACE(bad);
    auto refused = post("settings", std::string("vip_retention=1h&open_registration=1&online_threshold=") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "无效时长: online_threshold\n");
    EXPECT_EQ(setting("vip_retention"), std::nullopt);
    EXPECT_EQ(setting("open_registration"), "false");
  }
  // In a form body "+" decodes to a space, so the first value arrives as " 5m" and is trimmed.
  // Values are stored in normalized form: "5m" as "5m0s" and "90s" as "1m30s".
  r = post("settings", "online_threshold=+5m&vip_retention=%2090s%20&open_registration=on");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(setting("online_threshold"), "5m0s");
  EXPECT_EQ(setting("vip_retention"), "1m30s");
  EXPECT_EQ(setting("open_registration"), "true");
  // The cache is reloaded: the form and the live region show the values.
  EXPECT_NE(r.body.find("name=\"online_threshold\" value=\"5m0s\""), std::string::npos);
  EXPECT_NE(r.body.find("data-srv-online-threshold=\"5m0s\""), std::string::npos);
  EXPECT_NE(r.body.find("data-srv-open-registration=\"1\""), std::string::npos);
}

TEST_F(ServersForms, DownloadLimits) {
  const auto before = keys();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Counts must be plain digits from 0 to 64; "%2B1" decodes to "+1" and is refused too. The waits
  // lie just outside 1s to 10m. The last row pairs a valid count with a bad wait, and comparing
  // the keys shows that the count was not saved.
  for (const auto& c : std::vector<Case>{
           {"release_fleet_concurrency=65", 400, "无效并发数(0-64): release_fleet_concurrency\n"},
           {"release_manual_concurrency=-1", 400, "无效并发数(0-64): release_manual_concurrency\n"},
           {"release_manual_concurrency=1.5", 400, "无效并发数(0-64): release_manual_concurrency\n"},
           {"release_fleet_concurrency=%2B1", 400, "无效并发数(0-64): release_fleet_concurrency\n"},
           {"release_fleet_concurrency=1e1", 400, "无效并发数(0-64): release_fleet_concurrency\n"},
           {"release_manual_concurrency=2x", 400, "无效并发数(0-64): release_manual_concurrency\n"},
           {"release_download_wait=10m1s", 400, "无效等待预算(1s-10m0s): release_download_wait\n"},
           {"release_download_wait=999ms", 400, "无效等待预算(1s-10m0s): release_download_wait\n"},
           {"release_fleet_concurrency=3&release_download_wait=0", 400,
            "无效等待预算(1s-10m0s): release_download_wait\n"}}) {
    SCOPED_TRACE(c.body);
    auto r = post("download-limits", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(keys(), before);
  }
  // Both ends of the count range and the upper end of the wait are accepted.
  auto r = post("download-limits", "release_fleet_concurrency=0&release_manual_concurrency=64&release_download_wait=10m");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(setting("release_fleet_concurrency"), "0");
  EXPECT_EQ(setting("release_manual_concurrency"), "64");
  EXPECT_EQ(setting("release_download_wait"), "10m0s");
  // A reset removes the stored row instead of writing a default. The manual limit is not in this
  // form, so its 64 must survive.
  r = post("download-limits",
           "release_fleet_concurrency=999&reset_release_fleet_concurrency=1&release_download_wait=1s");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(setting("release_fleet_concurrency"), std::nullopt);  // reset wins over the invalid value
  EXPECT_EQ(setting("release_manual_concurrency"), "64");
  EXPECT_EQ(setting("release_download_wait"), "1s");
}

TEST_F(ServersForms, CoordinatorList) {
  // The three values decode to a URL with spaces around it, the same URL again and a blank.
  // Trimming, removing duplicates and dropping blanks leave one entry.
  auto r = post("coord-servers",
                "coord_servers=%20https%3A%2F%2Fa.example.test%20&coord_servers=https%3A%2F%2Fa.example.test&coord_servers=");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(setting("coord_servers"), R"(["https://a.example.test"])");
  EXPECT_NE(r.body.find("data-srv-coord-sig=\"https://a.example.test|\""), std::string::npos);

  // Blanks are dropped before the list is checked, so this form holds no servers at all and is
  // refused.
  r = post("coord-servers", "coord_servers=&coord_servers=%20");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "coordsrv: 至少保留 1 个 coord 服务器\n");
  r = post("coord-servers", "coord_servers=ftp%3A%2F%2Fa.example.test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "coordsrv: invalid coord URL \"ftp://a.example.test\" (want http(s)://host[:port])\n");
  // Neither refusal touched the list saved by the first request.
  EXPECT_EQ(setting("coord_servers"), R"(["https://a.example.test"])");

  // A write the store refuses is the server's failure, not the user's.
  store::testing::Script(*s_,
                         "CREATE TRIGGER no_updates BEFORE UPDATE ON coord_settings BEGIN "
                         "SELECT RAISE(ABORT, 'disk on fire'); END;"
                         "CREATE TRIGGER no_inserts BEFORE INSERT ON coord_settings BEGIN "
                         "SELECT RAISE(ABORT, 'disk on fire'); END;");
  LogCapture logs;
  r = post("coord-servers", "coord_servers=https%3A%2F%2Fb.example.test");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "保存失败\n");
  // The store's own message goes to the log, while the user gets the general text.
  EXPECT_EQ(logs.count("disk on fire"), 1);
  // A failed write of a setting form reloads the cache and answers 500 too.
  r = post("settings", "online_threshold=5m");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "保存失败\n");
}

TEST_F(ServersForms, PageAndBody) {
  auto page = call("acct_owner", "GET", "/ui/admin/servers");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("id=\"srv-backups\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"srv-device-proof\""), std::string::npos);
  EXPECT_NE(page.body.find("id=\"srv-devterm\""), std::string::npos);
  EXPECT_NE(page.body.find("⟳ 未启用"), std::string::npos);  // no collector
  auto body = call("acct_owner", "GET", "/ui/admin/servers/body");
  ASSERT_EQ(body.status, 200);
  // The body fragment leaves out the backups card but keeps the settings form.
  EXPECT_EQ(body.body.find("srv-backups"), std::string::npos);
  EXPECT_NE(body.body.find("id=\"srv-settings-form\""), std::string::npos);
  // A member without the capability is refused.
  EXPECT_NE(call("acct_a", "GET", "/ui/admin/servers").status, 200);
}

// Puts one hostile string into the text fields of the view and checks that none of it becomes
// markup, a script or a link target.
TEST(ServersTemplates, HostileFieldsStayData) {
  // Closes either kind of quote and an open tag, then tries a script, an event handler and JSON
  // delimiters. U+2028 is a line separator that older JavaScript treats as a line end inside
  // string literals.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028";
  templates::serversView v;
  v.Active = "servers";
  v.CSRF = html::Secret(std::string(64, 'c'));
  v.GeneratedAt = evil;
  v.Settings = {.OnlineThreshold = evil, .VIPRetention = evil, .ReleaseFleetConcurrency = evil,
                .ReleaseManualConcurrency = evil, .ReleaseDownloadWait = evil, .DefaultFleetConcurrency = evil,
                .DefaultManualConcurrency = evil, .DefaultDownloadWait = evil};
  v.CoordServers = {"javascript:alert(3)" + evil, evil};
  templates::roleCard coord{.Kind = "coord", .Version = evil, .Listeners = {evil}, .OverlayCIDR = evil,
                            .IPv6Prefix = evil, .Release = evil, .Uptime = evil};
  templates::roleCard relay{.Kind = "relay", .Host = evil, .RegionID = evil, .RegionName = evil, .Port = 1,
                            .RelayVersion = evil, .ProbeErr = evil, .ScrapeErr = evil};
  // A copy without the scrape error, so the page renders a relay in both states. This copy carries
  // the byte counter checked at the end.
  templates::roleCard metered = relay;
  metered.ScrapeErr.clear();
  metered.BytesFwd = 1e30;
  v.Machines = {{.Host = evil, .Roles = {coord, relay, metered}}};
  v.Backups = {{.Label = evil, .Count = 1, .TotalSize = evil, .Range = evil,
                .Entries = {{.Name = evil, .When = evil, .Size = evil, .Version = evil}}, .Err = evil}};
  auto out = consoleTemplates()->Render("servers", v);
  ASSERT_TRUE(out) << out.error().Text();
  int scripts = 0;
  // Works on parsed tags because the hostile text may rightly appear on the page in escaped form,
  // where a plain search for "onerror" would still match.
  for (const auto& t : html::testing::Tokenize(out->str())) {
    if (t.kind != html::testing::Token::StartTag) continue;
    EXPECT_NE(t.name, "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    if (t.name == "script") {
      ++scripts;
      // Each script must be loaded through src, so an injected inline script would fail here.
      EXPECT_NE(t.Attr("src"), nullptr) << "inline script";
    }
    for (const char* a : {"hx-post", "hx-get", "href", "src"}) {
      if (const std::string* u = t.Attr(a)) {
        // rfind with position 0 is a prefix test. The "javascript:" coordinator address would fail
        // it if it ended up in one of these attributes.
        EXPECT_EQ(u->rfind("/ui/", 0), 0u) << a << "=" << *u;
      }
    }
  }
  // Guards against an empty pass: without it, a page on which no script tag was found would
  // satisfy the src check.
  EXPECT_GT(scripts, 0);
  // The relay's byte counter is a whole number for the script.
  EXPECT_NE(out->str().find("data-bytes=\"1000000000000000019884624838656\""), std::string::npos);
}

}  // namespace
}  // namespace webui
