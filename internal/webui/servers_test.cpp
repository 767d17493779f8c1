/*
 * Covers byte formatting, the listing of local backups and the device-proof switch. The backup
 * test builds a real directory tree with fixed modification times and compares the groups returned
 * for it. The switch test sends requests through the console and checks the answer, the stored
 * setting and the log together, with refused posts placed before accepted ones.
 */
#include "internal/webui/servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/store/testutil.h"
#include "internal/webui/console_fixture_test.h"

namespace webui {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleFixture;
using testing::LogCapture;

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // Units step by 1024 with one decimal. 1048575 bytes is 1023.999KB, which would round to
  // 1024.0KB, so it must move up to 1.0MB. The largest 64-bit value, just under 2^63, divided by
  // 2^60 rounds to 8.0EB.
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

// The temporary stream closes at the end of its statement, before the time is set; a later flush
// would replace the chosen time. The parent directory must already exist.
void writeFile(const fs::path& p, std::size_t bytes, fs::file_time_type at) {
  std::ofstream(p) << std::string(bytes, 'x');
  fs::last_write_time(p, at);
}

TEST(Backups, ThreeGroupsNewestFirst) {
  store::testing::TempDir tmp;
  const fs::path bin = tmp.File("bin"), rel = tmp.File("srv/release"), outside = tmp.File("outside");
  fs::create_directories(bin);
  fs::create_directories(rel);
  fs::create_directories(outside);
  // One base time for all files, so their ages relative to each other are exact.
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
  writeFile(a / "linux" / "agent", 1000, now);
  writeFile(outside / "huge", 100000, now);
  fs::create_symlink(outside, a / "linked-dir");
  fs::create_directories(b);
  std::ofstream(b / "manifest.json") << "[1,2]";
  writeFile(b / "agent", 10, now);
  // Directory times are set after the contents are written, because adding an entry updates the
  // directory's own time. Here b is newer than a, the reverse of name order, which shows that time
  // decides the sequence.
  fs::last_write_time(a, now - std::chrono::hours(24));
  fs::last_write_time(b, now);
  writeFile(tmp.File("srv/release.bak-file"), 5, now);  // not a directory

  // The trailing slash checks that siblings of the release directory are still found; the last
  // call of this test passes the path without it.
  auto groups = collectLocalBackups(bin.string(), rel.string() + "/");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Label, "coord 二进制(本机)");
  // Stops the test here if the count is wrong, since the lines below index into Entries.
  ASSERT_EQ(groups[0].Count, 2);
  EXPECT_EQ(groups[0].Entries[0].Name, "coord.bak-1");
  EXPECT_EQ(groups[0].Entries[0].Size, "1.5KB");
  EXPECT_EQ(groups[0].Entries[1].Name, "coord.bak-old");
  // 512 + 1536 = 2048 bytes, so neither the coord.bak-dir directory nor the executable adds to the
  // total.
  EXPECT_EQ(groups[0].TotalSize, "2.0KB");
  // The dates depend on when the test runs, so the length of the text is compared instead of its
  // content.
  EXPECT_EQ(groups[0].Range.size(), std::string("2006-01-02 → 2006-01-02").size());
  EXPECT_EQ(groups[0].Entries[0].When.size(), std::string("2006-01-02 15:04").size());

  // A group with no matches is still returned, with zero count and an empty range.
  EXPECT_EQ(groups[1].Label, "derp 二进制(本机)");
  EXPECT_EQ(groups[1].Count, 0);
  EXPECT_EQ(groups[1].TotalSize, "0B");
  EXPECT_EQ(groups[1].Range, "");

  EXPECT_EQ(groups[2].Label, "agent 升级通道");
  ASSERT_EQ(groups[2].Count, 2);
  EXPECT_EQ(groups[2].Entries[0].Name, "release.bak-b");
  EXPECT_EQ(groups[2].Entries[0].Version, "");  // manifest is no object
  EXPECT_EQ(groups[2].Entries[1].Name, "release.bak-a");
  EXPECT_EQ(groups[2].Entries[1].Version, "v1.80.0");
  // The expected sum is the 1000-byte agent, the manifest and the link itself, whose size is the
  // length of its target path. The 100000 bytes behind the link must not appear.
  const std::int64_t aBytes = 1000 + static_cast<std::int64_t>(fs::file_size(a / "manifest.json")) +
                              static_cast<std::int64_t>(outside.string().size());
  EXPECT_EQ(groups[2].Entries[1].Bytes, aBytes);

  // An empty path contributes no groups: the binary directory accounts for two of the three and
  // the release directory for one.
  EXPECT_TRUE(collectLocalBackups("", "").empty());
  EXPECT_EQ(collectLocalBackups("", rel.string()).size(), 1u);
}

class ServersConsole : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
  }
  std::optional<std::string> setting(const std::string& key) { return *s_->GetSetting(ctx_, key); }
};

TEST_F(ServersConsole, DeviceProofCardAndSwitch) {
  auto card = call("acct_owner", "GET", "/ui/admin/servers/device-proof");
  ASSERT_EQ(card.status, 200) << card.body;
  // Nothing is stored yet, which reads as off, and the form offers to switch on.
  EXPECT_NE(card.body.find("data-require-device-proof=\"off\""), std::string::npos) << card.body;
  EXPECT_NE(card.body.find("name=\"enabled\" value=\"1\""), std::string::npos);

  struct Case {
    std::string body;
    int status;
    std::optional<std::string> stored;
    std::string audit;
  };
  const std::string refusal = "enabled 必须显式为 \"1\" 或 \"0\"(这是安全开关:缺字段不等于关)";
  // The cases run in order against one store, so the refusals see no stored value and the final
  // case changes true to false.
  for (const auto& c : std::vector<Case>{{"", 400, std::nullopt, ""},
                                         {"enabled=", 400, std::nullopt, ""},
                                         {"enabled=true", 400, std::nullopt, ""},
                                         {"enabled=11", 400, std::nullopt, ""},
                                         {"enabled=1", 200, "true", "set require_device_proof=true ok"},
                                         {"enabled=0", 200, "false", "set require_device_proof=false ok"}}) {
    SCOPED_TRACE(c.body);
    // Created anew in each pass so that the counts cover a single request.
    LogCapture logs;
    auto before = setting("require_device_proof");
    auto got = call("acct_owner", "POST", "/ui/admin/servers/device-proof", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.body, refusal + "\n");
      // A refusal must leave both the setting and the log untouched.
      EXPECT_EQ(setting("require_device_proof"), before);
      EXPECT_EQ(logs.count("require_device_proof"), 0);
      continue;
    }
    EXPECT_EQ(setting("require_device_proof"), c.stored);
    EXPECT_EQ(logs.count(c.audit), 1);
    EXPECT_EQ(got.headers.Get("HX-Trigger"), "");
    // The refused cases have already left through continue, so c.stored holds a value here.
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
  // A bad stored value does not fail the page: it answers 200 with the state "unknown" and logs
  // the read error once.
  ASSERT_EQ(broken.status, 200);
  EXPECT_NE(broken.body.find("data-require-device-proof=\"unknown\""), std::string::npos);
  EXPECT_NE(broken.body.find("当前值读取失败,切换已禁用"), std::string::npos);
  EXPECT_EQ(logs.count("webui: read require_device_proof: "), 1);
}

}  // namespace
}  // namespace webui
