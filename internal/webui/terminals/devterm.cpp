// The device-terminal page: the texts of a row (upgrade, category, reason
// a slot cannot open, last reset, slot states), a row's view and notices
// from the read model, and the page and body handlers.
#include "internal/webui/terminals/devterm.h"

#include <array>
#include <ctime>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_launch.h"
#include "internal/webui/terminals/devterm_renew.h"
#include "internal/webui/terminals/devterm_writes.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/render.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/terminals/shares_devterm.h"
#include "internal/webui/terminals/templates/terminals.h"
#include "internal/webui/terminals/terminals_forms.h"

namespace webui {

namespace {

// The size is written out, so adding an entry without raising 19 does not compile. Keys are
// matched exactly by devtermCategoryText, which handles "relay_route_conflict" outside this table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kCategoryTexts = {{
    {"exited", "会话已结束"},
    {"ticket_invalid", "票据无效"},
    {"ticket_expired_or_used", "票据过期或已用"},
    {"forbidden", "无权打开 / 权限已撤销"},
    {"relay_device_unreachable", "中转到设备的网络不通"},
    {"device_not_synced", "设备尚未与控制服务器同步"},
    {"helper_not_running", "设备终端组件未运行"},
    {"no_user_mac", "这台 Mac 当前没有登录用户"},
    {"no_user_linux", "请为这台设备指定用户"},
    {"slots_full", "会话数已达上限"},
    {"taken_over", "已在别的标签页打开"},
    {"rate_limited", "连接过于频繁"},
    {"unsupported", "设备 agent 版本或平台不支持"},
    {"ended_by_console", "会话已在控制台结束"},
    {"revoked", "访问已被撤销"},
    {"device_clock_skew", "设备时钟偏差过大,请校准设备时间"},
    {"user_unavailable", "所选用户不可用"},
    {"no_user_windows", "这台 Windows 当前没有登录用户"},
    {"internal", "内部错误"},
}};

// A marker compared for exact equality with a row's MinVersion. It turns the upgrade text into
// "not released yet" instead of asking for a version nobody can install.
constexpr std::string_view kNeverReleased = "v999.0.0";

// Shared by devtermNotOpenableText and devtermNoticesOf, so a row's reason and its warning line
// read the same.
std::string upgradeText(const coordsvc::DeviceTerminalRow& row) {
  if (row.MinVersion == kNeverReleased) return "设备 agent 暂不支持设备终端(支持它的 agent 版本尚未发布)";
  return "需升级 agent 到 " + row.MinVersion;
}

// "ending" still counts as a session: the slot stays visible and is counted, although it can no
// longer be ended. "empty" and "unknown" do not count.
bool hasSession(std::string_view state) { return state == "in_use" || state == "detached" || state == "ending"; }

}  // namespace

// A category without a text is returned as it came, so a new one shows up on the page as its raw
// key instead of a blank.
std::string devtermCategoryText(std::string_view category) {
  for (const auto& [c, text] : kCategoryTexts) {
    if (c == category) return std::string(text);
  }
  if (category == "relay_route_conflict") return "中转地址的路由被别的对端覆盖(路由冲突)";
  return std::string(category);
}

// Any other reason, an empty one included, falls through to the general platform text.
std::string devtermUnsupportedText(std::string_view reason) {
  if (reason == "helper_disabled") return "设备终端组件已被本机管理员停用";
  if (reason == "windows_too_old") return "Windows 版本过旧(需 Windows 10 1809 或更新)";
  return "此设备平台暂不支持";
}

// The order of the tests sets which reason wins. An offline device that also needs an upgrade is
// reported as offline, and UnsupportedReason is read only once the row is known to be online, not
// waiting for an upgrade and unsupported.
std::string devtermNotOpenableText(const coordsvc::DeviceTerminalRow& row) {
  if (row.Openable) return "";
  if (!row.Online) return "设备离线,暂时打不开";
  if (row.NeedsUpgrade) return upgradeText(row);
  if (row.Supported) return "这台设备现在打不开";
  return devtermUnsupportedText(row.UnsupportedReason);
}

// localtime_r fills a caller-owned tm, so concurrent requests do not share a buffer. The text
// takes 11 characters plus the terminator and fits the 16 bytes; with a format that outgrew them
// strftime would return 0 and the text would be empty.
std::string devtermTimeText(const base::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "";
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

// Needs both a reason and a helper start time, since that start is the moment shown as the reset.
// An unlisted reason still gets the general reset text.
std::string devtermResetText(const coordsvc::DeviceTerminalRow& row) {
  if (row.ResetReason.empty() || !row.HelperStartedAt) return "";
  std::string text = row.ResetReason == "crash"            ? "设备终端组件异常重启,会话已重置"
                     : row.ResetReason == "reboot"         ? "设备已重启,会话已重置"
                     : row.ResetReason == "version_change" ? "设备终端组件已更新,会话已重置"
                                                           : "会话已重置";
  return text + "(" + devtermTimeText(*row.HelperStartedAt) + ")";
}

// idleSec is used only for "detached". States not listed, "empty" among them, read as not opened.
std::string devtermSlotText(std::string_view state, std::int64_t idleSec) {
  if (state == "ending") return "结束中";
  if (state == "in_use") return "已连接";
  if (state == "unknown") return "会话状态未知:设备还没上报过设备终端状态";
  if (state == "detached") return "空闲 " + humanizeDuration(std::chrono::seconds(idleSec));
  return "未开启";
}

// The result can be shorter than the input, so a position in it is not a slot number; use the Slot
// field for that. The chosen slots are copied, which leaves the input list untouched.
std::vector<templates::devtermSlotView> devtermVisibleSlots(const std::vector<templates::devtermSlotView>& slots,
                                                           bool unknown) {
  if (unknown) return slots;
  std::vector<templates::devtermSlotView> out;
  for (const templates::devtermSlotView* s : templates::visibleSlotsOf(
           slots, [](const templates::devtermSlotView& v) { return hasSession(v.State); },
           [](const templates::devtermSlotView& v) { return !v.Remark.empty(); },
           [](const templates::devtermSlotView& v) { return v.Slot; })) {
    out.push_back(*s);
  }
  return out;
}

// Three independent checks add at most one line each: agent support, helper, default relay. A
// needed upgrade hides the unsupported text.
std::vector<std::string> devtermNoticesOf(const coordsvc::DeviceTerminalRow& row,
                                          const coordsvc::DevTermRelayOption* defaultRelay, bool relayEditHost,
                                          bool anyRelay) {
  std::vector<std::string> out;
  if (row.NeedsUpgrade) {
    out.push_back(upgradeText(row));
  } else if (!row.Supported) {
    out.push_back(devtermUnsupportedText(row.UnsupportedReason));
  }
  if (row.Helper == "not_running" || row.Helper == "not_installed") {
    out.emplace_back("设备终端组件未运行");
  } else if (row.Helper == "incompatible") {
    out.emplace_back("设备终端组件与 agent 版本不兼容");
  }
  // A null defaultRelay means none is set or the set one is not among the view's relays. With no
  // relays at all no line is added here; the page carries NoRelay for that. relayEditHost picks
  // the wording: change the relay now, or free a slot first.
  if (!defaultRelay) {
    if (anyRelay && relayEditHost) {
      out.emplace_back("默认中转不可用,请点中转列的 ✎ 换一台");
    } else if (anyRelay) {
      out.emplace_back("默认中转不可用,空出一个槽位后可在中转列的 ✎ 换一台");
    }
  } else if (!defaultRelay->Online) {
    out.push_back("默认中转 " + defaultRelay->Name + " 离线(不会自动切换)");
  }
  return out;
}

// The steps depend on each other: the reason texts come before the slots that show them, the
// visible slots before the user and relay cells built from them, and the relay cells before the
// notices, which ask whether one of them hosts the editor.
templates::devtermRowView devtermRowViewOf(const coordsvc::DeviceTerminalsView& v,
                                           const coordsvc::DeviceTerminalRow& row, const html::Secret& csrf,
                                           base::Time now) {
  templates::devtermRowView rv;
  rv.CSRF = csrf;
  rv.DeviceID = row.DeviceID;
  rv.Label = row.Label;
  rv.VIP = row.VirtualIP;
  rv.Online = row.Online;
  rv.Openable = row.Openable;
  rv.ShellUser = row.ShellUser;
  rv.ShellEditable = row.ShellUserEditable;
  rv.OwnerUser = row.OwnerUser;
  rv.NoUserText = devtermNoUserText(row.NoUserReason);
  if (row.Hostname != row.Label) rv.Hostname = row.Hostname;
  rv.Grantee = row.Role == "grantee";

  rv.NotOpenableText = devtermNotOpenableText(row);
  bool slotsFull = false;
  std::string granteeReason;
  if (rv.Grantee) {
    rv.SharedFrom = devtermSharedFromText(now, row);
    if (!row.GranteeReason.empty()) {
      granteeReason = devtermGranteeReasonText(row);
      rv.NotOpenableText = granteeReason;
      // A full device does not close the whole row to a guest, so the row's reason is cleared. It
      // is kept in granteeReason for WhyText and for the empty slots below.
      if (row.GranteeReason == "slots_full") {
        rv.NotOpenableText.clear();
        slotsFull = true;
      }
    }
  }
  rv.WhyText = slotsFull ? granteeReason : rv.NotOpenableText;
  rv.DefRelayOptions = devtermDefRelayOptionsOf(v.Relays, row.RelayID);
  if (row.LastError) {
    rv.LastError = devtermCategoryText(row.LastError->Category) + "(" + devtermTimeText(row.LastError->At) + ")";
  }
  rv.ResetText = devtermResetText(row);

  // An empty Helper means the device has not reported yet. Every slot then becomes "unknown"
  // whatever its own state says, and no count is shown.
  const bool unknown = row.Helper.empty();
  std::vector<templates::devtermSlotView> all;
  all.reserve(row.Slots.size());
  for (std::size_t i = 0; i < row.Slots.size(); ++i) {
    const coordsvc::DevTermSlot& slot = row.Slots[i];
    // Slot numbers start at 1 and come from the position in row.Slots: index 0 becomes slot 1 and
    // its launch URL ends in "/1". Reordering row.Slots would change which slot a link opens.
    const std::int64_t n = static_cast<std::int64_t>(i) + 1;
    templates::devtermSlotView sv;
    sv.Slot = n;
    if (unknown) {
      sv.State = "unknown";
    } else if (slot.State == "in_use" || slot.State == "detached") {
      // Ending matters only for a slot that has a session; with any other state the slot is shown
      // as empty.
      sv.State = slot.Ending ? "ending" : slot.State;
    } else {
      sv.State = "empty";
    }
    sv.OpenURL = "/ui/admin/devterm/launch/d-" + base::PathEscape(row.DeviceID) + "/" + std::to_string(n);
    sv.StateText = devtermSlotText(sv.State, slot.IdleSec);
    sv.CanEnd = sv.State == "in_use" || sv.State == "detached";
    sv.OpenText = sv.State == "empty" ? "打开" : "进入";
    sv.Remark = slot.Remark;
    sv.User = slot.User;
    sv.Openable = row.Openable;
    sv.OpenTitle = rv.NotOpenableText;
    // Only free slots are blocked when the device is full; a slot with a session keeps the row's
    // own Openable.
    if (slotsFull && sv.State == "empty") {
      sv.Openable = false;
      sv.OpenTitle = granteeReason;
    }
    // Both values cover all slots, before the hidden ones are dropped. With in_use, ending and
    // empty, openCount is 2, while AnyActive is set by the first slot alone.
    if (sv.CanEnd) rv.AnyActive = true;
    if (hasSession(sv.State)) ++rv.openCount;
    all.push_back(std::move(sv));
  }
  rv.Slots = devtermVisibleSlots(all, unknown);
  rv.UserRows = devtermUserRowsOf(rv.Slots, rv.NoUserText, unknown, row);
  rv.RelayRows = devtermRelayRowsOf(v, row, rv.Slots, unknown);

  if (!rv.Grantee) {
    const coordsvc::DevTermRelayOption* def = nullptr;
    for (const auto& relay : v.Relays) {
      // The empty check keeps an unset default from matching a relay whose id is empty. If nothing
      // matches, def stays null and the notice reports the default as unavailable.
      if (!row.DefaultRelayID.empty() && relay.RelayID == row.DefaultRelayID) {
        def = &relay;
        break;
      }
    }
    bool editHost = false;
    for (const auto& cell : rv.RelayRows) editHost = editHost || cell.EditHost;
    rv.Notices = devtermNoticesOf(row, def, editHost, !v.Relays.empty());
  }
  std::tie(rv.Shared, rv.SharedStale) = devtermSharedViewsOf(row);
  rv.SharedUsers = devtermSharedUsers(row);
  rv.Residue = devtermResidueTexts(row.Residue);

  // The three cells of one slot always have the same height.
  for (std::size_t i = 0; i < rv.Slots.size(); ++i) {
    // Cells are paired by index, and the bounds checks allow either cell list to be shorter than
    // Slots. If only the user cell is tall, the slot and its relay cell become tall too.
    bool tall = false;
    if (i < rv.UserRows.size()) tall = tall || rv.UserRows[i].Tall;
    if (i < rv.RelayRows.size()) tall = tall || rv.RelayRows[i].Tall;
    rv.Slots[i].Tall = tall;
    if (i < rv.UserRows.size()) rv.UserRows[i].Tall = tall;
    if (i < rv.RelayRows.size()) rv.RelayRows[i].Tall = tall;
  }
  if (!unknown) rv.TermCountText = rv.openCount > 0 ? std::to_string(rv.openCount) + " 个终端" : "无终端";
  return rv;
}

// The pointer refers into v.Rows, so v must outlive it and its rows must not be changed meanwhile.
const coordsvc::DeviceTerminalRow* devtermFindRow(const coordsvc::DeviceTerminalsView& v, std::string_view deviceID) {
  for (const auto& row : v.Rows) {
    if (row.DeviceID == deviceID) return &row;
  }
  return nullptr;
}

base::Result<coordsvc::DeviceTerminalsView> devtermView(server& s, httpd::Request& r) {
  TRY_ASSIGN(snap, s.svc().Query.DeviceTerminals(r.ctx(), subjectFrom(r), coordsvc::Scope{}));
  return std::move(snap.Value);
}

// The frame is moved in first because each row copies d.CSRF. One reading of the clock serves all
// rows, so their remaining times are measured from the same moment.
base::Result<templates::devtermPageData> devtermPageData(server& s, httpd::Request& r, baseData frame) {
  TRY_ASSIGN(v, devtermView(s, r));
  templates::devtermPageData d;
  static_cast<baseData&>(d) = std::move(frame);
  d.Pilot = v.Mode == "pilot";
  d.NoCapNotice = v.NoCapNotice;
  d.NoRelay = v.Relays.empty();
  const base::Time now = s.svc().now();
  for (const auto& row : v.Rows) {
    templates::devtermRowView rv = devtermRowViewOf(v, row, d.CSRF, now);
    (rv.Grantee ? d.GuestRows : d.Rows).push_back(std::move(rv));
  }
  return d;
}

// The frame comes first because it holds NavDevTerm; a hidden page is answered with 404 before the
// read model is queried. The frame is moved away only after that check.
void renderDevTermPage(server& s, httpd::Request& r, httpd::Response& w, std::string_view name) {
  auto frame = s.baseData(r, "devterm");
  if (!frame) return failInternalErr(w, "devterm baseData", frame.error());
  if (!frame->NavDevTerm) return failNotFound(w, "404 page not found");
  auto d = devtermPageData(s, r, std::move(*frame));
  if (!d) return failInternalErr(w, "devterm page", d.error());
  render(r, w, 200, s.tmplV2, name, *d);
}

void getDevTerm(server& s, httpd::Request& r, httpd::Response& w) { renderDevTermPage(s, r, w, "devterm"); }
void getDevTermBody(server& s, httpd::Request& r, httpd::Response& w) { renderDevTermPage(s, r, w, "devterm_body"); }

// An unknown name gives an empty handler, which must be tested before it is called.
httpd::Handler devtermPageHandler(server& s, std::string_view name) {
  void (*f)(server&, httpd::Request&, httpd::Response&) = nullptr;
  if (name == "getDevTerm") f = getDevTerm;
  if (name == "getDevTermBody") f = getDevTermBody;
  if (name == "postShareDevTerm") f = postShareDevTerm;
  if (name == "postDevTermRelay") f = postDevTermRelay;
  if (name == "postDevTermUser") f = postDevTermUser;
  if (name == "postDevTermEnd") f = postDevTermEnd;
  if (name == "postDevTermEndShared") f = postDevTermEndShared;
  if (name == "postDevTermRemark") f = postDevTermRemark;
  if (name == "getDevTermLaunch") f = getDevTermLaunch;
  if (name == "postDevTermOpen") f = postDevTermOpen;
  if (name == "optionsDevTermRenew") f = optionsDevTermRenew;
  if (name == "postDevTermRenew") f = postDevTermRenew;
  if (!f) return {};
  // The handler holds a shared_ptr to the server and so keeps it alive while installed. The server
  // must already be owned by a shared_ptr, or shared_from_this throws.
  return [self = s.shared_from_this(), f](httpd::Request& r, httpd::Response& w) { f(*self, r, w); };
}

}  // namespace webui
