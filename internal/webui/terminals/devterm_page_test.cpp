// The device-terminal page: the row views and their texts over hand-made
// read-model rows, a hostile row rendered, and the two routes over the
// real read model (mode, visibility, a reported status, an old agent).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/html/testing.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using coordsvc::DeviceTerminalRow;
using coordsvc::DeviceTerminalsView;
using html::testing::Token;
using html::testing::Tokenize;
using testing::byID;
using testing::contains;
using testing::textWhere;

// The fixed "now" of the row tests. Remaining-time texts come from offsets to it, so they don't
// depend on when the test runs: 50 hours later reads as 2 days left, one minute earlier as
// expired.
const base::Time kNow = base::Time::Unix(1'790'000'000);

// A local time as the page prints it ("01-02 15:04").
base::Time localTime(int month, int day, int hour, int minute) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2027 is stored as 127 and March as 2.
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether summer time applies on that date. A fixed 0
  // could shift the printed hour by one in zones that have it.
  tm.tm_isdst = -1;
  return base::Time::Unix(std::mktime(&tm));
}

// An online own Linux device with a status, openable, five empty slots
// opening through relay r1.
DeviceTerminalRow pageOwnRow(std::string id = "D") {
  DeviceTerminalRow r;
  r.DeviceID = std::move(id);
  r.Label = "web01";
  r.Hostname = "web01.lan";
  r.VirtualIP = "10.168.0.2";
  r.Online = true;
  r.OS = "linux";
  r.Supported = true;
  r.MinVersion = "v2.42.0";
  r.Role = "owner";
  r.ShellUser = "alice";
  r.ShellUserEditable = true;
  r.Helper = "running";
  r.Openable = true;
  r.DefaultRelayID = "r1";
  // Slot numbers start at 1 while the array starts at 0, so Slots[3] in the tests is terminal #4.
  // State stays at its default, which the page shows as free.
  for (int i = 0; i < 5; ++i) {
    r.Slots[i].Slot = i + 1;
    r.Slots[i].OpenRelayID = "r1";
    r.Slots[i].RelayCell = "fixed";
  }
  return r;
}

// Wraps the rows in a view with two relays: r1 is online and the server default, r2 is offline and
// not the default. Tests change them by index, so their order matters.
DeviceTerminalsView pageViewWith(std::vector<DeviceTerminalRow> rows) {
  DeviceTerminalsView v;
  v.Mode = "on";
  v.Relays = {{.RelayID = "r1", .Name = "东京", .EntryOrigin = "https://r1.example", .IsDefault = true, .Online = true},
              {.RelayID = "r2", .Name = "香港", .EntryOrigin = "https://r2.example", .Online = false}};
  v.Rows = std::move(rows);
  return v;
}

// Runs one row through the real view builder at the fixed time. The read-model view is local and
// gone on return, so the result must not point into it. Tests that change the relays themselves
// call devtermRowViewOf directly instead.
templates::devtermRowView rowView(const DeviceTerminalRow& row) {
  DeviceTerminalsView v = pageViewWith({row});
  return devtermRowViewOf(v, v.Rows[0], html::Secret("tok"), kNow);
}

// Keeps the order of the row view, so comparing the result checks both which slots are visible and
// in what order they stand.
std::vector<std::int64_t> slotNumbers(const templates::devtermRowView& rv) {
  std::vector<std::int64_t> out;
  for (const auto& s : rv.Slots) out.push_back(s.Slot);
  return out;
}

// The cleared Helper marks a device without a report. All five slots are then listed, while a
// reported device shows just one free slot without a remark.
TEST(DevTermRow, NeverReportedShowsFiveUnknownSlots) {
  DeviceTerminalRow row = pageOwnRow();
  row.Helper.clear();
  row.Supported = false;
  row.Openable = false;
  row.Slots[0].State = "in_use";  // whatever the slots say, the state is unknown
  const auto rv = rowView(row);
  ASSERT_EQ(slotNumbers(rv), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  for (const auto& s : rv.Slots) {
    EXPECT_EQ(s.State, "unknown");
    EXPECT_EQ(s.StateText, "会话状态未知:设备还没上报过设备终端状态");
    EXPECT_FALSE(s.CanEnd);
    EXPECT_EQ(s.OpenText, "进入");
  }
  EXPECT_FALSE(rv.AnyActive);
  // The count stays blank instead of reading "无终端", because the number of sessions isn't known.
  EXPECT_EQ(rv.TermCountText, "");
  // A recent agent without a report: the read model leaves it unsupported.
  EXPECT_EQ(rv.NotOpenableText, "此设备平台暂不支持");
  EXPECT_EQ(rv.WhyText, "此设备平台暂不支持");
  EXPECT_EQ(rv.Notices, std::vector<std::string>{"此设备平台暂不支持"});
  // The edit controls sit on the first cell while the state is unknown.
  EXPECT_TRUE(rv.RelayRows[0].EditHost);
  EXPECT_TRUE(rv.UserRows[0].EditHost);
}

// Each case edits an own row that is already closed and expects one reason text, repeated as the
// title of every slot's open control. Notices are a separate list: being offline, or closed
// without a known cause, gives a reason but no notice.
TEST(DevTermRow, NotOpenableTexts) {
  struct Case {
    std::string name;
    // Lambdas without captures convert to a plain function pointer, so the cases can't depend on
    // local variables.
    void (*edit)(DeviceTerminalRow&);
    std::string text;
    std::vector<std::string> notices;
  };
  for (const auto& c : std::vector<Case>{
           {"offline", [](DeviceTerminalRow& r) { r.Online = false; }, "设备离线,暂时打不开", {}},
           {"old agent",
            [](DeviceTerminalRow& r) { r.NeedsUpgrade = true; },
            "需升级 agent 到 v2.42.0",
            {"需升级 agent 到 v2.42.0"}},
           {"no supporting agent yet",
            [](DeviceTerminalRow& r) {
              r.NeedsUpgrade = true;
              // NeedsUpgrade is set here too. The different minimum version alone turns "upgrade
              // to this version" into "no supporting agent released yet".
              r.MinVersion = "v999.0.0";
            },
            "设备 agent 暂不支持设备终端(支持它的 agent 版本尚未发布)",
            {"设备 agent 暂不支持设备终端(支持它的 agent 版本尚未发布)"}},
           {"supported, yet closed", [](DeviceTerminalRow&) {}, "这台设备现在打不开", {}},
           {"helper disabled",
            [](DeviceTerminalRow& r) {
              r.Supported = false;
              r.UnsupportedReason = "helper_disabled";
              // The helper's own state adds a second notice after the unsupported reason, but the
              // reason text stays that of UnsupportedReason.
              r.Helper = "not_running";
            },
            "设备终端组件已被本机管理员停用",
            {"设备终端组件已被本机管理员停用", "设备终端组件未运行"}},
           {"old Windows",
            [](DeviceTerminalRow& r) {
              r.Supported = false;
              r.UnsupportedReason = "windows_too_old";
              r.Helper = "incompatible";
            },
            "Windows 版本过旧(需 Windows 10 1809 或更新)",
            {"Windows 版本过旧(需 Windows 10 1809 或更新)", "设备终端组件与 agent 版本不兼容"}},
       }) {
    SCOPED_TRACE(c.name);
    DeviceTerminalRow row = pageOwnRow();
    row.Openable = false;
    // The edit runs after Openable is cleared, so a case could still override it.
    c.edit(row);
    const auto rv = rowView(row);
    EXPECT_EQ(rv.NotOpenableText, c.text);
    EXPECT_EQ(rv.WhyText, c.text);
    EXPECT_EQ(rv.Notices, c.notices);
    for (const auto& s : rv.Slots) {
      EXPECT_FALSE(s.Openable);
      EXPECT_EQ(s.OpenTitle, c.text);
    }
  }
}

TEST(DevTermRow, SlotStatesAndVisibleOrder) {
  DeviceTerminalRow row = pageOwnRow();
  row.Slots[0].State = "in_use";
  // Ending takes precedence over State: the slot shows as "ending" and can't be ended a second
  // time.
  row.Slots[0].Ending = true;
  row.Slots[1].State = "detached";
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds; the text expected below drops the seconds.
  row.Slots[1].IdleSec = 3725;
  // A state the page doesn't know is treated as free. Slot 3 therefore becomes the one free slot
  // on show, and 4 and 5 stay hidden.
  row.Slots[2].State = "weird";
  auto rv = rowView(row);
  ASSERT_EQ(slotNumbers(rv), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(rv.Slots[0].State, "ending");
  EXPECT_EQ(rv.Slots[0].StateText, "结束中");
  EXPECT_FALSE(rv.Slots[0].CanEnd);
  EXPECT_EQ(rv.Slots[1].StateText, "空闲 1小时2分");
  EXPECT_TRUE(rv.Slots[1].CanEnd);
  EXPECT_EQ(rv.Slots[2].State, "empty");
  EXPECT_EQ(rv.Slots[2].OpenText, "打开");
  EXPECT_EQ(rv.Slots[2].StateText, "未开启");
  EXPECT_EQ(rv.Slots[2].OpenURL, "/ui/admin/devterm/launch/d-D/3");
  EXPECT_EQ(rv.TermCountText, "2 个终端");  // the ending slot still counts
  EXPECT_TRUE(rv.AnyActive);

  // Remarks on 4 and 2, a session on 3, slot 1 free: 2, 4, 3, 1.
  row = pageOwnRow();
  row.Slots[3].Remark = "构建";
  row.Slots[1].Remark = "日志";
  row.Slots[2].State = "in_use";
  rv = rowView(row);
  // Remarked slots come first in number order, then live ones, then the lowest free slot. Slot 5
  // is free as well but not shown.
  EXPECT_EQ(slotNumbers(rv), (std::vector<std::int64_t>{2, 4, 3, 1}));
  EXPECT_EQ(rv.TermCountText, "1 个终端");
  ASSERT_EQ(rv.UserRows.size(), 4u);
  ASSERT_EQ(rv.RelayRows.size(), 4u);
  // The user and relay cells are parallel to the slots: index 3 must mean slot 1 in each of the
  // three lists, or a table line would mix the cells of different slots.
  EXPECT_EQ(rv.UserRows[3].Slot, 1);
  EXPECT_EQ(rv.RelayRows[3].Slot, 1);
  // Nothing live: "无终端"; a device id that needs escaping stays one segment.
  rv = rowView(pageOwnRow("d/é"));
  EXPECT_EQ(rv.TermCountText, "无终端");
  // The slash becomes %2F and the two UTF-8 bytes of é become %C3%A9. An unescaped slash would
  // split the device id into two path segments.
  EXPECT_EQ(rv.Slots[0].OpenURL, "/ui/admin/devterm/launch/d-d%2F%C3%A9/1");
}

TEST(DevTermRow, LastErrorResetAndHostname) {
  DeviceTerminalRow row = pageOwnRow();
  row.LastError = coordsvc::DevTermLastError{"relay_route_conflict", localTime(3, 3, 9, 5)};
  row.ResetReason = "reboot";
  row.HelperStartedAt = localTime(3, 4, 10, 0);
  // A hostname equal to the label is blanked, so the row doesn't show the same name twice.
  row.Hostname = row.Label;
  auto rv = rowView(row);
  EXPECT_EQ(rv.LastError, "中转地址的路由被别的对端覆盖(路由冲突)(03-03 09:05)");
  EXPECT_EQ(rv.ResetText, "设备已重启,会话已重置(03-04 10:00)");
  EXPECT_EQ(rv.Hostname, "");
  // Unknown codes fall back in two ways: an error category is printed as it is, while a reset
  // reason gives the general "sessions were reset" text. Both keep their time.
  row.LastError->Category = "foo";
  row.ResetReason = "cosmic_ray";
  rv = rowView(row);
  EXPECT_EQ(rv.LastError, "foo(03-03 09:05)");
  EXPECT_EQ(rv.ResetText, "会话已重置(03-04 10:00)");
  EXPECT_EQ(devtermCategoryText("taken_over"), "已在别的标签页打开");
}

TEST(DevTermRow, GuestRows) {
  DeviceTerminalRow row = pageOwnRow();
  row.Role = "grantee";
  row.ShellUserEditable = false;
  row.OwnerEmail = "o@example.test";
  row.GrantUntil = kNow.Add(std::chrono::hours(50));
  row.GranteeReason = "slots_full";
  row.GuestSessionsMax = 5;
  row.Slots[0].State = "in_use";
  row.Slots[4].Remark = "x";
  row.DefaultRelayID.clear();  // no notice is built for guests anyway
  auto rv = rowView(row);
  EXPECT_TRUE(rv.Grantee);
  EXPECT_EQ(rv.SharedFrom, "共享自 o@example.test · 剩 2 天");
  // For a guest the own-device reason stays empty, even though the row can't open a new window;
  // the explanation goes to WhyText.
  EXPECT_EQ(rv.NotOpenableText, "");
  EXPECT_EQ(rv.WhyText, "设备上的共享窗口已满(5/5)");
  EXPECT_TRUE(rv.Notices.empty());
  // Slot 5 leads because of its remark, slot 1 is live and slot 2 is the first free one. The
  // indexes below follow this order, not the slot numbers.
  ASSERT_EQ(slotNumbers(rv), (std::vector<std::int64_t>{5, 1, 2}));
  EXPECT_TRUE(rv.Slots[1].Openable);  // the busy slot can be entered
  EXPECT_EQ(rv.Slots[1].OpenText, "进入");
  EXPECT_FALSE(rv.Slots[2].Openable);  // the free one cannot be opened
  EXPECT_EQ(rv.Slots[2].OpenTitle, "设备上的共享窗口已满(5/5)");
  // A count above the maximum is printed as it stands, 6/5, and not cut down to 5/5.
  row.GuestSessions = 6;
  EXPECT_EQ(devtermGranteeReasonText(row), "设备上的共享窗口已满(6/5)");

  struct Case {
    std::string reason;
    std::string text;
  };
  // The "user_unavailable" text names this user, so it must be set before the loop.
  row.ShellUser = "g1";
  for (const auto& c : std::vector<Case>{{"expired", "已到期(" + devtermTimeText(*row.GrantUntil) + ")"},
                                         {"offline", "设备离线"},
                                         {"user_unavailable", "主人设定的用户 g1 在设备上暂不可用,请联系主人"},
                                         {"unavailable", "暂不可用,请联系主人"}}) {
    row.GranteeReason = c.reason;
    EXPECT_EQ(devtermGranteeReasonText(row), c.text) << c.reason;
  }
  // Without an end time the expired text leaves out the bracketed date.
  row.GrantUntil.reset();
  row.GranteeReason = "expired";
  EXPECT_EQ(devtermGranteeReasonText(row), "已到期");

  // Where the grant comes from.
  row.OwnerEmail.clear();
  // GrantUntil was reset above, so the unlimited text rests on GrantNever alone. An empty owner
  // e-mail is replaced by a placeholder.
  row.GrantNever = true;
  EXPECT_EQ(devtermSharedFromText(kNow, row), "共享自 (账户未知) · 不限期");
  row.GrantNever = false;
  // One minute past the end is enough to switch from the remaining time to the expired text with
  // its date.
  row.GrantUntil = kNow.Add(-std::chrono::minutes(1));
  EXPECT_EQ(devtermSharedFromText(kNow, row), "共享自 (账户未知) · 已到期 " + devtermTimeText(*row.GrantUntil));
}

// From 48 hours on the text counts days, and from 1 hour on whole hours rounded down, so 47:59
// gives 47 hours. Anything shorter, even a negative rest, reads "less than 1 hour"; this function
// doesn't report expiry itself.
TEST(DevTermRemain, Texts) {
  using namespace std::chrono;
  for (const auto& [left, text] : std::vector<std::pair<base::Duration, std::string>>{
           {hours(48), "剩 2 天"},
           {hours(47) + minutes(59), "剩 47 小时"},
           {hours(1), "剩 1 小时"},
           {minutes(59), "剩不到 1 小时"},
           {-minutes(5), "剩不到 1 小时"},
       }) {
    EXPECT_EQ(shareDTRemainText(kNow.Add(left), kNow), text);
  }
}

// ---- user cells

std::vector<std::string> labels(const std::vector<templates::devtermUserOption>& opts) {
  std::vector<std::string> out;
  // Packs an option into one string: a leading "*" for selected, then value=label, then "!" for
  // disabled. "*=alice(默认)" is thus a selected option with an empty value.
  for (const auto& o : opts) out.push_back((o.Selected ? "*" : "") + o.Value + "=" + o.Label + (o.Disabled ? "!" : ""));
  return out;
}

TEST(DevTermUsers, PickerOptions) {
  DeviceTerminalRow row = pageOwnRow();
  row.UserPickable = true;
  row.EligibleUsers = {"alice", "bob"};
  // The default user's option carries an empty value, not the name; an open request with an empty
  // user means the default user.
  EXPECT_EQ(labels(devtermUserOptionsOf(row)), (std::vector<std::string>{"*=alice(默认)", "bob=bob"}));
  row.EligibleUsers = {"alice"};
  // When the default user is the sole eligible one there is nothing to choose, so the list is
  // empty and the cell shows the name as plain text.
  EXPECT_TRUE(devtermUserOptionsOf(row).empty());
  auto rv = rowView(row);
  EXPECT_FALSE(rv.UserRows[0].IsPicker);
  EXPECT_EQ(rv.UserRows[0].User, "alice");

  row.ShellUser.clear();
  // Without a default user a single candidate is enough for a picker, because a placeholder stands
  // first and the choice must be made.
  row.EligibleUsers = {"bob"};
  EXPECT_EQ(labels(devtermUserOptionsOf(row)), (std::vector<std::string>{"*=选择用户…", "bob=bob"}));
  row.EligibleTruncated = true;
  // The truncation note is a disabled last entry. It depends on the flag and not on the list's
  // length, which is 1 here.
  EXPECT_EQ(labels(devtermUserOptionsOf(row)).back(), "=名单已截断,只列前 32 个!");

  // bob bound to two grants; a grantee without an e-mail.
  row.EligibleTruncated = false;
  row.Shared = {{.GranteeEmail = "a", .User = "bob", .Bound = true},
                {.GranteeEmail = "b", .User = "bob", .Bound = true},
                {.GranteeEmail = "c", .User = "bob", .Bound = false}};
  // Grantee c is missing from the label because its share is no longer bound to bob.
  EXPECT_EQ(labels(devtermUserOptionsOf(row)).back(), "bob=bob(已共享给 a、b)");
  row.Shared[1].GranteeEmail.clear();
  EXPECT_EQ(devtermBoundTo("bob", row), "a、(账户未知)");
  EXPECT_EQ(devtermBoundTo("", row), "");
  // Not openable or not pickable: no picker.
  row.UserPickable = false;
  EXPECT_TRUE(devtermUserOptionsOf(row).empty());
}

// A Linux device without a designated user needs one before a free slot can open. The form for it
// is shown in one cell only, that of the first empty slot in display order.
TEST(DevTermUsers, MissingLinuxUserOpensTheFormOnce) {
  DeviceTerminalRow row = pageOwnRow();
  row.ShellUser.clear();
  row.NoUserReason = "linux_need_designation";
  row.UserPickable = true;
  row.EligibleUsers = {"bob", "carol"};
  row.Slots[0].State = "in_use";
  row.Slots[0].User = "alice";
  // Visible: 1 (live), 2 (the first free one).
  const auto rv = rowView(row);
  ASSERT_EQ(slotNumbers(rv), (std::vector<std::int64_t>{1, 2}));
  const auto& u = rv.UserRows;
  EXPECT_EQ(u[0].User, "alice");
  // The live slot already has its own user, alice, so the missing default doesn't concern it.
  EXPECT_EQ(u[0].Warn, "");
  EXPECT_EQ(u[1].Slot, 2);
  EXPECT_EQ(u[1].Warn, "请为这台设备指定用户");
  EXPECT_FALSE(u[1].IsPicker);  // the form instead of a picker
  EXPECT_TRUE(u[1].EditHost);
  EXPECT_TRUE(u[1].FormOpen);
  // The three cells of slot 2 are two lines high, the others not.
  EXPECT_TRUE(u[1].Tall);
  EXPECT_TRUE(rv.Slots[1].Tall);
  EXPECT_TRUE(rv.RelayRows[1].Tall);
  EXPECT_FALSE(rv.Slots[0].Tall);
  EXPECT_FALSE(rv.RelayRows[0].Tall);
  // With a remarked slot 4 ahead of it, the remarked slot is the first
  // empty one: the warning shows there, once.
  row.Slots[3].Remark = "r";
  const auto rv4 = rowView(row);
  // Slot 4 now leads and takes over the open form. Slot 2, now at index 2, loses the warning it
  // had before.
  ASSERT_EQ(slotNumbers(rv4), (std::vector<std::int64_t>{4, 1, 2}));
  EXPECT_TRUE(rv4.UserRows[0].FormOpen);
  EXPECT_EQ(rv4.UserRows[2].Warn, "");

  // Rendered: the open form has no cancel button.
  html::Builder b;
  templates::devterm_row(b, rv);
  // Take is called on the moved builder, which must not be used afterwards.
  const std::string markup(std::move(b).Take().str());
  EXPECT_TRUE(contains(markup, "请为这台设备指定用户"));
  EXPECT_FALSE(contains(markup, "dt-user-form\" hidden"));
  // The search starts at the user form, so a cancel button in the markup before it doesn't count.
  EXPECT_EQ(markup.find("dt-form-cancel", markup.find("dt-user-form")), std::string::npos);
}

// After "designated_invalid:" the suffix picks the bracketed cause, with "原因未知" for an unknown
// one. Any other unknown reason gets the general text, and an empty reason gives no text at all.
TEST(DevTermUsers, NoUserTexts) {
  for (const auto& [reason, text] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"mac_no_console_user", "当前没有登录用户"},
           {"windows_no_console_user", "当前没有登录用户"},
           {"linux_need_designation", "请为这台设备指定用户"},
           {"designated_invalid:system_uid", "指定的用户不可用(不能是系统账号)"},
           {"designated_invalid:nologin_shell", "指定的用户不可用(该用户不能登录)"},
           {"designated_invalid:whatever", "指定的用户不可用(原因未知)"},
           {"something_else", "没有可用的系统用户"},
       }) {
    EXPECT_EQ(devtermNoUserText(reason), text) << reason;
  }
}

// ---- relay cells

std::vector<std::string> relayLabels(const std::vector<templates::devtermRelayOption>& opts) {
  std::vector<std::string> out;
  // Same notation as labels() above: "*" for selected, value=label, "!" for disabled.
  for (const auto& o : opts) out.push_back((o.Selected ? "*" : "") + o.Value + "=" + o.Label + (o.Disabled ? "!" : ""));
  return out;
}

TEST(DevTermRelays, DefaultRelayOptions) {
  const DeviceTerminalsView v = pageViewWith({});
  // An empty preference selects the "follow the server" option, whose label names the current
  // default relay.
  EXPECT_EQ(relayLabels(devtermDefRelayOptionsOf(v.Relays, "")),
            (std::vector<std::string>{"*=跟服务器默认(东京)", "r1=东京(服务器默认)", "r2=香港(离线)"}));
  // A stored relay that is no longer in the list is put in front, selected but disabled. The
  // picker thus shows the real setting without offering it again.
  EXPECT_EQ(relayLabels(devtermDefRelayOptionsOf(v.Relays, "r9")),
            (std::vector<std::string>{"*r9=已停用的中转(不可用)!", "=跟服务器默认(东京)", "r1=东京(服务器默认)",
                                      "r2=香港(离线)"}));
  auto relays = v.Relays;
  // With no server default the follow option is disabled. The offline r2 stays selectable, since
  // being offline doesn't rule out a relay as the preference.
  relays[0].IsDefault = false;
  EXPECT_EQ(relayLabels(devtermDefRelayOptionsOf(relays, "r2")),
            (std::vector<std::string>{"=跟服务器默认(不可用)!", "r1=东京", "*r2=香港(离线)"}));
  // Now r2 is the default, so the follow option names it together with its offline state.
  relays[1].IsDefault = true;
  EXPECT_EQ(relayLabels(devtermDefRelayOptionsOf(relays, "r1"))[0], "=跟服务器默认(香港 · 离线)");
}

TEST(DevTermRelays, SlotPickerOptions) {
  const DeviceTerminalsView v = pageViewWith({});
  coordsvc::DevTermSlot slot;
  // The entry marked First becomes the selected option with an empty value. An unselectable relay
  // is listed but disabled, and "gone" is dropped despite being selectable, because the view has
  // no relay of that id to name it.
  slot.RelayOptions = {{.RelayID = "r1", .First = true, .Online = true, .Selectable = true},
                       {.RelayID = "r2", .Online = false},
                       {.RelayID = "gone", .Online = true, .Selectable = true}};
  EXPECT_EQ(relayLabels(devtermSlotRelayOptionsOf(v, slot)),
            (std::vector<std::string>{"*=东京(默认)", "r2=香港(离线)!"}));
  // The note on the first option changes from "default" to "original relay". Going offline is
  // added to the label but doesn't disable the option.
  slot.OpenRelayIsOriginal = true;
  slot.RelayOptions[0].Online = false;
  EXPECT_EQ(relayLabels(devtermSlotRelayOptionsOf(v, slot))[0], "*=东京(原中转 · 离线)");
  // Without a First entry a disabled placeholder takes the selected place; the same happens for a
  // slot with no relay options at all.
  slot.RelayOptions[0].First = false;
  EXPECT_EQ(relayLabels(devtermSlotRelayOptionsOf(v, slot))[0], "*=选择中转…!");
  EXPECT_EQ(relayLabels(devtermSlotRelayOptionsOf(v, coordsvc::DevTermSlot{})),
            std::vector<std::string>{"*=选择中转…!"});
}

TEST(DevTermRelays, Cells) {
  DeviceTerminalRow row = pageOwnRow();
  // A running session whose relay was deleted; the next open goes by r1.
  row.Slots[0].State = "in_use";
  // This id isn't among the view's relays, so the cell falls back to a general name for a
  // deactivated relay. "Via" still names r1, taken from the slot's OpenRelayID.
  row.Slots[0].RelayID = "r-old";
  row.Slots[0].RelayTrouble = "inactive";
  // A picker on the free slot.
  row.Slots[1].RelayCell = "picker";
  row.Slots[1].RelayOptions = {{.RelayID = "r1", .First = true, .Online = true, .Selectable = true}};
  auto rv = rowView(row);
  ASSERT_EQ(rv.RelayRows.size(), 2u);
  EXPECT_EQ(rv.RelayRows[0].Name, "已停用的中转");
  EXPECT_TRUE(rv.RelayRows[0].Gone);
  EXPECT_EQ(rv.RelayRows[0].Via, "将经 东京");
  EXPECT_EQ(rv.RelayRows[0].Shape, "in_use");
  EXPECT_TRUE(rv.RelayRows[1].IsPicker);
  EXPECT_EQ(rv.RelayRows[1].PickAria, "经哪台中转打开 终端 #2");
  EXPECT_TRUE(rv.RelayRows[1].EditHost);
  EXPECT_EQ(rv.Notices, std::vector<std::string>{});

  // No usable default relay: the picker warns; the notice names the pen.
  row.DefaultRelayID.clear();
  rv = rowView(row);
  EXPECT_EQ(rv.RelayRows[1].Warn, "默认中转不可用");
  EXPECT_TRUE(rv.RelayRows[1].Tall);
  EXPECT_EQ(rv.Notices, std::vector<std::string>{"默认中转不可用,请点中转列的 ✎ 换一台"});
  // No free slot: the pen is nowhere.
  for (auto& s : row.Slots) s.State = "detached";
  rv = rowView(row);
  EXPECT_EQ(rv.Notices, std::vector<std::string>{"默认中转不可用,空出一个槽位后可在中转列的 ✎ 换一台"});
  // An offline default relay.
  row = pageOwnRow();
  // An offline default is still a valid choice: the notice names it and doesn't ask for another
  // one.
  row.DefaultRelayID = "r2";
  EXPECT_EQ(rowView(row).Notices, std::vector<std::string>{"默认中转 香港 离线(不会自动切换)"});
}

// ---- shared-out texts and residues

TEST(DevTermShared, OwnRowLines) {
  // Four shares cover the states: expired and on hold with windows, pending, ended with a window
  // left over, and active without windows.
  DeviceTerminalRow row = pageOwnRow();
  row.Online = false;
  row.LastSeenAt = localTime(5, 6, 7, 8);
  coordsvc::DevTermSharedSession s1{.Slot = 1, .User = "g1", .State = "in_use", .CreatedAt = localTime(5, 6, 6, 0)};
  // 303 seconds reads as 5 minutes 3 seconds. This session has no user and no start time, so the
  // title leaves both out.
  coordsvc::DevTermSharedSession s2{.Slot = 3, .State = "detached", .IdleSec = 303};
  row.Shared = {
      {.ShareID = "share_1", .GranteeAccountID = "acct_g", .GranteeEmail = "g@example.test", .User = "g1",
       .Bound = true, .Expired = true, .Hold = true, .Dedicated = true, .Sessions = {s1, s2}},
      {.ShareID = "share_2", .GranteeEmail = "h@example.test", .User = "h1", .Bound = true, .Pending = true,
       .Dedicated = true},
      {.ShareID = "share_3", .GranteeEmail = "", .User = "old", .Bound = false, .Sessions = {s2}},
      {.ShareID = "share_4", .GranteeEmail = "i@example.test", .User = "g1", .Bound = true},
  };
  auto [views, stale] = devtermSharedViewsOf(row);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].Text, "共享中 · g@example.test 以 g1 · 2 个窗口 · 已到期 · 挂起中 · 专用账号");
  // The title has one line per session, in the order of the list.
  EXPECT_EQ(views[0].Title, "#1 g1 · 使用中 · 开始于 05-06 06:00\n#3 · 空闲 5分3秒");
  EXPECT_TRUE(views[0].CanEnd);
  EXPECT_EQ(views[0].Viewer, "acct_g");
  // A pending invitation shows no window count and has nothing to end.
  EXPECT_EQ(views[1].Text, "已邀请 · h@example.test 以 h1 · 待对方接受 · 专用账号");
  EXPECT_FALSE(views[1].CanEnd);
  // An unbound share is listed because the device still holds a window of it; the text says the
  // share itself has ended.
  EXPECT_EQ(views[2].Text, "(账户未知) 的窗口(共享已结束,设备还没收口)· 1 个窗口");
  EXPECT_EQ(views[3].Text, "共享中 · i@example.test 以 g1 · 无窗口");
  EXPECT_EQ(stale, "设备离线,数据截至 05-06 07:08");
  // g1 is bound by two shares but named once. The pending h1 counts, while "old" doesn't, as its
  // share is no longer bound.
  EXPECT_EQ(devtermSharedUsers(row), "g1、h1");
  // The "data as of" remark belongs to offline devices; it goes away although LastSeenAt is still
  // set.
  row.Online = true;
  EXPECT_EQ(devtermSharedViewsOf(row).second, "");
}

TEST(DevTermShared, ResidueTexts) {
  const std::vector<coordsvc::DevTermResidue> res = {
      {.User = "g1", .Items = {"linger", "crontab"}, .Remaining = 2},
      {.User = "g2", .ViewerEmail = "x@example.test", .Items = {"at", "authorized_keys", "odd"}},
  };
  // Known items get a readable text and unknown ones such as "odd" are printed as they are. A
  // count of remaining processes is added as one more item, and the viewer's e-mail appears only
  // if it is set.
  EXPECT_EQ(devtermResidueTexts(res),
            (std::vector<std::string>{
                "曾共享的账号 g1 仍留有:linger 已开启、crontab、专用账号收口后仍有 2 个进程——请上设备处理,或删除这个账号",
                "曾共享的账号 g2(给 x@example.test) 仍留有:at 任务、authorized_keys(共享期间改过)、odd——"
                "请上设备处理,或删除这个账号"}));
}

// ---- rendering

TEST(DevTermRender, HostileRowStaysData) {
  // Tries to break out of several contexts at once: both kinds of quotes for attributes, tags for
  // element text, and closing brackets with U+2028, a JavaScript line terminator, for embedded
  // JSON.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028";
  const std::string js = "javascript:alert(3)";
  DeviceTerminalRow row = pageOwnRow(js + evil);
  row.Label = evil;
  row.Hostname = js;
  row.ShellUser = evil;
  row.UserPickable = true;
  // The second user keeps the picker in place; with the default user alone there would be no
  // options to render.
  row.EligibleUsers = {evil, "bob"};
  row.Slots[0].Remark = evil;
  row.Slots[1].State = "in_use";
  row.Slots[1].User = evil;
  row.Shared = {{.ShareID = evil, .GranteeAccountID = evil, .GranteeEmail = evil, .User = evil, .Bound = true,
                 .Sessions = {{.Slot = 2, .User = evil, .State = "in_use"}}}};
  row.Residue = {{.User = evil, .ViewerEmail = evil, .Items = {evil}}};
  DeviceTerminalsView v = pageViewWith({row});
  // The open slots go by this relay, so its name and entry address can reach the row.
  v.Relays[0].Name = evil;
  v.Relays[0].EntryOrigin = js;
  // Called directly because rowView would build fresh relays and lose the hostile ones.
  const auto rv = devtermRowViewOf(v, v.Rows[0], html::Secret("tok"), kNow);
  html::Builder b;
  templates::devterm_row(b, rv);
  const std::string markup(std::move(b).Take().str());
  const auto toks = Tokenize(markup);
  int links = 0;
  for (const Token& t : toks) {
    if (t.kind != Token::StartTag) continue;
    EXPECT_NE(t.name, "script");
    EXPECT_NE(t.name, "img");
    EXPECT_EQ(t.Attr("onerror"), nullptr);
    for (const char* u : {"href", "hx-post", "action", "src"}) {
      if (!t.Attr(u)) continue;
      // rfind with position 0 tests for the prefix. Each address must start with the page's own
      // path, which also rules out the javascript: scheme from the device id, hostname and relay.
      EXPECT_EQ(t.Attr(u)->rfind("/ui/admin/devterm/", 0), 0u) << *t.Attr(u);
      links += std::string_view(u) == "href";
    }
  }
  EXPECT_EQ(links, 3);  // the open links of slots 1 (remarked), 2 (in use) and 3 (free)
  // The values come back whole where they are shown.
  const Token* tr = byID(toks, "dt-row-" + js + evil);
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(*tr->Attr("data-id"), js + evil);
  EXPECT_TRUE(contains(textWhere(toks, "class", "dt-name"), evil));
  // Shows that the loop met at least one filled remark; without it the checks inside could be
  // skipped unnoticed.
  bool remark = false;
  for (const Token& t : toks) {
    if (t.kind == Token::StartTag && t.Attr("data-remark") && !t.Attr("data-remark")->empty()) {
      EXPECT_EQ(*t.Attr("data-remark"), evil);
      EXPECT_EQ(*t.Attr("data-label"), evil + " · 终端 #1");
      remark = true;
    }
  }
  EXPECT_TRUE(remark);
}

// ---- the routes over the real read model

// One row's markup: from its start tag to the end of its table row.
std::string rowMarkup(const std::string& page, const std::string& id) {
  // The id goes into the search text unescaped, so this works for plain ids like the ones below.
  // An absent row gives an empty string, which would pass a "does not contain" check, so such
  // checks need a positive one beside them.
  const auto at = page.find("<tr id=\"dt-row-" + id + "\"");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}
int count(const std::string& s, std::string_view part) {
  int n = 0;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Runs the console with its real store and services. The server must be started before any grant
// or call. Only acct_a gets the capabilities, which leaves acct_b for the refusal test, and each
// test sets the switch itself.
class DevTermPage : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
    grant("acct_a", {"terminal.use@self", "device.view@self"});
  }
  // ASSERT macros return from the enclosing function, so the helpers must be void, and a failure
  // here ends the helper but not the test that called it.
  void mode(const std::string& m) { ASSERT_TRUE(s_->SetSetting(ctx_, "devterm_mode", m, base::Time::Now())); }
  void onlineDevice(const std::string& id, const std::string& vip, const std::string& version) {
    create(device(id, vip));
    // The row must exist first, since an UPDATE matching no row changes nothing. Id and version
    // are pasted into the SQL, so they must not contain quotes.
    store::testing::Script(*s_, "UPDATE devices SET version = '" + version + "' WHERE id = '" + id + "'");
    // A fresh last-seen time is what the helper relies on to make the device count as online.
    ASSERT_TRUE(s_->UpdateDeviceLastSeen(ctx_, id, base::Time::Now()));
  }
  void report(const std::string& id) {
    protocol::DevTermStatus st;
    st.V = 1;
    st.Supported = true;
    st.Helper = "running";
    st.HelperProto = 3;
    st.EffectiveOwnerUser = "alice";
    // Hands the status to the service instead of writing rows, so the page later reads what the
    // service stored.
    auto r = srv_->svc().DevTerm.IngestStatus(ctx_, id, st);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
};

TEST_F(DevTermPage, HiddenWhileTheSwitchIsOff) {
  mode("off");
  auto a = call("acct_a", "GET", "/ui/admin/devterm");
  EXPECT_EQ(a.status, 404);
  // The body is the plain not-found text, so the answer gives no hint that the page exists but is
  // switched off.
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(call("acct_a", "GET", "/ui/admin/devterm/body").status, 404);
  // Nor in the navigation (the devices page's own cells are the assembled
  // console's test).
  auto terminals = call("acct_a", "GET", "/ui/admin/terminals");
  // The status must be 200 first; in an error page the missing navigation item would prove
  // nothing.
  ASSERT_EQ(terminals.status, 200);
  EXPECT_FALSE(contains(terminals.body, "设备终端</span>"));
  // Without the capability the frame refuses first.
  mode("on");
  EXPECT_EQ(call("acct_b", "GET", "/ui/admin/devterm").status, 403);
}

TEST_F(DevTermPage, RowsFromTheReadModel) {
  mode("on");
  onlineDevice("D", "10.168.0.2", "v2.42.0");
  // N runs the same version as D but never reports, and O is one minor version older. The three
  // rows thus differ in just the point each one checks.
  onlineDevice("N", "10.168.0.3", "v2.42.0");
  onlineDevice("O", "10.168.0.4", "v2.41.0");
  report("D");
  auto a = call("acct_a", "GET", "/ui/admin/devterm");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto toks = Tokenize(a.body);
  EXPECT_TRUE(contains(a.body, "<h1>设备终端</h1>"));
  EXPECT_TRUE(contains(a.body, "设备终端</span>"));  // the navigation item
  EXPECT_TRUE(contains(a.body, "还没有可用的中转"));

  const Token* d = byID(toks, "dt-row-D");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->Attr("data-openable"), "1");
  const std::string dRow = rowMarkup(a.body, "D");
  EXPECT_TRUE(contains(dRow, "无终端"));
  // A reported device without sessions shows one free slot, so there is exactly one link, to slot
  // 1.
  EXPECT_EQ(count(dRow, "<a "), 1);
  EXPECT_TRUE(contains(dRow, "href=\"/ui/admin/devterm/launch/d-D/1\" data-slot=\"1\">打开</a>"));

  // Never reported: five unknown slots, no end, no count.
  const std::string n = rowMarkup(a.body, "N");
  EXPECT_EQ(count(n, "title=\"会话状态未知:设备还没上报过设备终端状态\">?</span>"), 5);
  EXPECT_FALSE(contains(n, "结束全部"));
  EXPECT_FALSE(contains(n, "个终端"));
  // "无终端" would claim that there are no sessions, which isn't known for a device without a report.
  EXPECT_FALSE(contains(n, "无终端"));

  EXPECT_TRUE(contains(rowMarkup(a.body, "O"), "需升级 agent 到 v2.42.0"));

  // The body fragment alone.
  auto body = call("acct_a", "GET", "/ui/admin/devterm/body");
  ASSERT_EQ(body.status, 200);
  // The fragment replaces the table area only, so it must carry the rows without the page heading.
  EXPECT_FALSE(contains(body.body, "<h1>"));
  EXPECT_TRUE(contains(body.body, "id=\"dt-row-D\""));
}

}  // namespace
}  // namespace webui
