/*
 * Posts the preference forms as different accounts and checks each answer's status and exact text,
 * then reads the store to see what was kept. Three fixtures built on the shared terminals page
 * cover limits, presets and themes, each with a helper that condenses the stored state into one
 * short string. The table cases run in order against one store, so a case's expected state can
 * depend on the cases before it. Refused cases matter as much as accepted ones, because they must
 * leave the stored state unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/url.h"
#include "internal/webui/terminals/terminals_fixture_test.h"
#include "internal/webui/terminals/terminal_theme.h"

namespace webui {
namespace {

using testing::TerminalsPage;

// Only the values are escaped, so the keys must be plain form names. An empty value is still sent:
// device_id "a1" with preset "" gives "device_id=a1&preset=".
std::string prefsForm(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) out += (out.empty() ? "" : "&") + k + "=" + base::QueryEscape(v);
  return out;
}

// The environment file sits in a directory of the test's own.
class TerminalPrefs : public TerminalsPage {
 protected:
  // Only the path is set here and the directory is not created. One test relies on it being absent
  // after refused forms, and another puts a regular file in its place.
  void configure(Deps& d) override {
    envDir_ = std::filesystem::path(dir_.File("etc-webterm"));
    d.WebtermEnvPath = (envDir_ / "webterm.env").string();
  }
  // A failed read and a missing setting both give "-", so "-" in a comparison stands for no
  // readable value.
  std::string setting(const std::string& key) {
    auto v = s_->GetSetting(ctx_, key);
    return v && *v ? **v : "-";
  }
  // The order is per-account maximum, global maximum, idle hours, history, the same as
  // limitsForm's parameters, so "4,64,48,10000" can be compared directly with the submitted
  // arguments.
  std::string limits() {
    return setting("webterm_max_sessions") + "," + setting("webterm_global_max") + "," +
           setting("webterm_idle_hours") + "," + setting("webterm_history");
  }
  std::filesystem::path envDir_;
};

std::string limitsForm(const std::string& max, const std::string& global, const std::string& idle,
                       const std::string& history) {
  return prefsForm({{"webterm_max", max}, {"webterm_global_max", global}, {"webterm_idle_hours", idle},
               {"webterm_history", history}});
}

// Several cases break more than one limit to fix the order of the checks: account maximum, idle
// hours, history, then global maximum. With 4, 7, 3 and 99, the global 7, idle 3 and history 99
// are all out of range, yet the idle text is expected. Once idle is 48, the history text comes,
// and the global one only when history is valid too.
TEST_F(TerminalPrefs, LimitsAreCheckedWholeBeforeTheFirstWrite) {
  struct Case {
    std::string body, text;
  };
  for (const auto& c : std::vector<Case>{
           {limitsForm("0", "64", "48", "10000"), "每账号会话上限 必须在 1–32 之间\n"},
           {limitsForm("x", "7", "3", "99"), "每账号会话上限 必须是整数\n"},
           {limitsForm(" 4", "64", "48", "10000"), "每账号会话上限 必须是整数\n"},
           {limitsForm("4", "7", "3", "99"), "空闲回收(小时) 必须在 4–720 之间\n"},
           {limitsForm("4", "7", "48", "99"), "回滚行数 必须在 100–20000 之间\n"},
           {limitsForm("4", "7", "48", "10000"), "全局会话上限 必须在 8–512 之间\n"},
           {limitsForm("4", "513", "48", "10000"), "全局会话上限 必须在 8–512 之间\n"},
       }) {
    auto a = call("acct_owner", "POST", "/ui/admin/terminals/settings", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.text) << c.body;
  }
  // Checked after all the refused forms, so a single early write by any of them would show up here
  // or as a created directory.
  EXPECT_EQ(limits(), "-,-,-,-");
  EXPECT_FALSE(std::filesystem::exists(envDir_));
  // A member without terminal.config@all may not set them.
  auto member = call("acct_a", "POST", "/ui/admin/terminals/settings", limitsForm("4", "64", "48", "10000"));
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body, "forbidden\n");
}

// The "+4" is accepted and comes back as a plain 4 in the page, the store and the file, because
// the handler writes the parsed number and not the submitted text. A leading space, as in " 4", is
// refused in the test above.
TEST_F(TerminalPrefs, SavedLimitsReachTheEnvironmentFile) {
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/settings", limitsForm("+4", "64", "48", "10000"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with("<div id=\"terminals-global\">")) << a.body;
  EXPECT_NE(a.body.find("name=\"webterm_max\" min=\"1\" max=\"32\" value=\"4\""), std::string::npos);
  EXPECT_NE(a.body.find("env 已写入("), std::string::npos);
  EXPECT_EQ(limits(), "4,64,48,10000");
  const auto file = envDir_ / "webterm.env";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is compared, so the order of the lines and the final newline are part of what
  // is checked.
  EXPECT_EQ(text, "WEBTERM_MAX=4\nWEBTERM_GLOBAL_MAX=64\nWEBTERM_IDLE_HOURS=48\nWEBTERM_HISTORY=10000\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(TerminalPrefs, AnEnvironmentFileThatCannotBeWrittenIsToldNotFailed) {
  // A regular file takes the directory's name, so webterm.env cannot be created beneath it. The
  // stream is a temporary and closes at the end of the statement, before the request is made.
  std::ofstream(envDir_) << "a file where the directory should be";
  auto a = call("acct_owner", "POST", "/ui/admin/terminals/settings", limitsForm("5", "80", "24", "2000"));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto at = a.body.find("<p class=\"term-env muted\">env 未写入: ");
  ASSERT_NE(at, std::string::npos) << a.body;
  // The search starts at the paragraph found above, so the closing text must follow the error and
  // not merely appear elsewhere on the page.
  EXPECT_NE(a.body.find(";设置已存 KV</p>", at), std::string::npos);
  EXPECT_EQ(limits(), "5,80,24,2000");
}

class TerminalPresets : public TerminalsPage {
 protected:
  // Keeps four outcomes apart: "error" for a failed read, "none" for no record, and "on:" or
  // "off:" followed by the text. A cleared preset therefore reads "off:" and not "none".
  std::string stored(const std::string& device, const std::string& viewer) {
    auto all = s_->ListDeviceTerminalPresets(ctx_, viewer);
    if (!all) return "error";
    auto it = all->find(device);
    if (it == all->end()) return "none";
    return (it->second.Enabled ? "on:" : "off:") + it->second.Preset;
  }
};

TEST_F(TerminalPresets, TheRowFormAndTheMemberRoute) {
  grant("acct_a", {"terminal.config@self"});
  // This is the longest accepted preset. The table sends it once with a "b" added, 257 characters
  // and refused, and once as it is.
  const std::string max(256, 'a');
  struct Case {
    std::string who, body;
    int status;
    std::string text;  // "" for the row
    std::string after;  // a1's preset for acct_a
  };
  // The first five cases are refusals and must leave "none". The later ones each replace the
  // previous preset, and the last shows that acct_owner's save lands in acct_a's preset for a1.
  for (const auto& c : std::vector<Case>{
           {"acct_a", prefsForm({{"preset", "ls"}}), 400, "device_id required\n", "none"},
           {"acct_a", prefsForm({{"device_id", "b1"}, {"preset", "ls"}}), 404, "device not found\n", "none"},
           {"acct_a", prefsForm({{"device_id", "a1"}, {"preset", max + "b"}}), 400, "预设不能超过 256 字符\n", "none"},
           {"acct_a", prefsForm({{"device_id", "a1"}, {"preset", "ls\t-l"}}), 400,
            "预设含非法字符(仅限可打印 ASCII 0x20–0x7e)\n", "none"},
           {"acct_a", prefsForm({{"device_id", "a1"}, {"preset", "ls 中"}}), 400,
            "预设含非法字符(仅限可打印 ASCII 0x20–0x7e)\n", "none"},
           {"acct_a", prefsForm({{"device_id", "a1"}, {"preset", max}}), 200, "", "on:" + max},
           {"acct_a", prefsForm({{"device_id", "a1"}, {"preset", ""}}), 200, "", "off:"},
           {"acct_owner", prefsForm({{"device_id", "a1"}, {"preset", "cd /srv && ls"}}), 200, "", "on:cd /srv && ls"},
       }) {
    auto a = call(c.who, "POST", "/ui/admin/terminals/preset", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    if (c.text.empty()) {
      EXPECT_TRUE(a.body.starts_with("<tr id=\"term-row-a1\" data-id=\"a1\">")) << a.body;
    } else {
      EXPECT_EQ(a.body, c.text);
    }
    EXPECT_EQ(stored("a1", "acct_a"), c.after) << c.body.substr(0, 40);
  }
  // Reads the row afresh to check that the stored preset is escaped exactly once, both in the
  // attribute and in the textarea.
  auto row = call("acct_owner", "GET", "/ui/admin/terminals/row?device_id=a1");
  EXPECT_NE(row.body.find("data-saved=\"cd /srv &amp;&amp; ls\">cd /srv &amp;&amp; ls</textarea>"), std::string::npos);

  auto member = call("acct_a", "POST", "/ui/account/terminal-preset/a1", prefsForm({{"preset", "htop"}}));
  EXPECT_EQ(member.status, 204);
  EXPECT_EQ(member.body, "");
  EXPECT_EQ(stored("a1", "acct_a"), "on:htop");
  auto other = call("acct_a", "POST", "/ui/account/terminal-preset/b1", prefsForm({{"preset", "htop"}}));
  EXPECT_EQ(other.status, 404);
  // The escape character 0x1b lies below 0x20, so the preset is refused and the earlier "htop"
  // must survive.
  auto bad = call("acct_a", "POST", "/ui/account/terminal-preset/a1", prefsForm({{"preset", "a\x1b"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(stored("a1", "acct_a"), "on:htop");
}

class TerminalThemes : public TerminalsPage {
 protected:
  // Gives the theme and the font separated by a space, each "-" when not stored: "- -" means
  // neither, and colours followed by "15/" and a family means both.
  std::string theme(const std::string& account) {
    auto t = s_->GetAccountTerminalTheme(ctx_, account);
    auto f = s_->GetAccountTerminalFont(ctx_, account);
    if (!t || !f) return "error";
    return (t->Found ? t->Colors : "-") + " " + (f->Found ? std::to_string(f->Size) + "/" + f->Family : "-");
  }
};

// Only the background varies, which lets a case send one bad colour among three good ones. The
// others are already escaped, with %23 for "#".
std::string colors(std::string bg = "#101010") {
  return "color_background=" + base::QueryEscape(bg) + "&color_foreground=%23eeeeee&color_cursor=%23ff0000&"
         "color_selectionBackground=%23333333";
}

TEST_F(TerminalThemes, SaveFontAndReset) {
  grant("acct_a", {"terminal.config@self"});
  // The second family is used because the first is the default, as the check after the reset
  // shows. A saved font can then be told from the default one.
  const std::string stack(kTerminalFontFamilies[1].first);
  const std::string savedColors =
      R"({"background":"#101010","foreground":"#eeeeee","cursor":"#ff0000","selectionBackground":"#333333"})";
  struct Case {
    std::string who, body;
    int status;
    std::string text;  // a message of the group, or the refusal
    std::string after;  // acct_a's theme and font
  };
  // The order matters from the first accepted case on: colours alone, then colours with a font,
  // then colours again with the font kept, and finally a reset that clears both.
  for (const auto& c : std::vector<Case>{
           {"acct_a", colors(), 400, "account_id required\n", "- -"},
           {"acct_a", "account_id=acct_b&" + colors(), 403, "forbidden\n", "- -"},
           {"acct_owner", "account_id=gone&" + colors(), 400, "account not found\n", "- -"},
           {"acct_a", "account_id=acct_a&" + colors("red"), 400, "背景 颜色必须是 #RRGGBB 十六进制\n", "- -"},
           {"acct_a", "account_id=acct_a&" + colors() + "&font_size=14", 400, "不支持的字体: \"\"\n", "- -"},
           {"acct_a", "account_id=acct_a&" + colors() + "&font_size=40&font_family=" + base::QueryEscape(stack), 400,
            "字号必须在 8–32 之间\n", "- -"},
           {"acct_a", "account_id=acct_a&" + colors(), 200, "终端配色已保存", savedColors + " -"},
           {"acct_a", "account_id=acct_a&" + colors() + "&font_size=15&font_family=" + base::QueryEscape(stack), 200,
            "终端配色与字体已保存", savedColors + " 15/" + stack},
           // Colours only again: the stored font stays.
           {"acct_owner", "account_id=acct_a&op=save&" + colors(), 200, "终端配色已保存", savedColors + " 15/" + stack},
           {"acct_a", "account_id=acct_a&op=reset", 200, "已恢复默认配色与字体", "- -"},
       }) {
    auto a = call(c.who, "POST", "/ui/admin/terminals/theme", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_TRUE(a.body.starts_with("<details class=\"card term-group\" id=\"acct-grp-acct_a\" data-account=\"acct_a\" "
                                     "open>"))
          << a.body.substr(0, 200);
      EXPECT_NE(a.body.find("<p class=\"ok\">" + c.text + "</p>"), std::string::npos) << c.body;
    } else {
      EXPECT_EQ(a.body, c.text) << c.body;
    }
    EXPECT_EQ(theme("acct_a"), c.after) << c.body;
  }
  // After the reset the editor shows the defaults.
  auto page = call("acct_a", "GET", "/ui/admin/terminals");
  EXPECT_NE(page.body.find("name=\"color_background\" value=\"#2b2b2b\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"font_size\" min=\"8\" max=\"32\" value=\"13\""), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"" + std::string(kTerminalFontFamilies[0].first) + "\" selected>"),
            std::string::npos);

  // The member's own route: one paragraph; the font fields only from the body.
  auto own = call("acct_a", "POST", "/ui/account/terminal-theme?font_size=15", colors());
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(own.body, "<p class=\"ok\">终端配色已保存</p>");
  EXPECT_EQ(theme("acct_a"), savedColors + " -");
}

}  // namespace
}  // namespace webui
