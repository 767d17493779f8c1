// The owner's managed relay hosts on the device-terminal card: the texts of
// a host row, the enable confirmation, and the switch, confirm and retry
// writes. The service derives every state; the console only names it and
// posts back the generation it rendered.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/devterm/relayhost_actions.h"
#include "internal/coordsvc/services.h"
#include "internal/protocol/termrelay.h"
#include "internal/store/frame.h"
#include "internal/webui/frame/authz.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/servers/servers_devterm.h"
#include "internal/webui/frame/session.h"

namespace webui {

namespace {

// The text for a bare store conflict, sent with 409. The service's own stale refusal carries the
// same sentence with 400, and the tests spell both out, so a change of wording has to be made in
// all of those places.
constexpr std::string_view kStalePage = "页面已过期:这台宿主刚被改过,请刷新再试";
constexpr std::string_view kOnRefusal = "on 必须显式为 \"1\"(启用)或 \"0\"(停用)";
constexpr std::string_view kGenerationRefusal = "generation 必须是整数(页面渲染时的代号);请刷新再试";
constexpr std::string_view kDesiredRefusal = "desired 必须是 on / off(页面渲染时的期望);请刷新再试";

// Both views point at string literals in the constexpr tables below, so a text returned by lookup
// stays valid for the life of the program.
struct textRow {
  std::string_view key, text;
};

// Scans in table order and returns the first match. An empty view is the only sign of a miss, and
// callers test it to pick their fallback, so a row must not carry an empty text.
std::string_view lookup(std::span<const textRow> table, std::string_view key) {
  for (const textRow& r : table) {
    if (r.key == key) return r.text;
  }
  return {};
}

// Keys are compared byte for byte. "failed", "review", "degraded" and "manual" are also tested by
// name in devtermRelayHostViewOf, so renaming one here alone would leave the row's tone or manual
// mark behind.
constexpr textRow kCategories[] = {
    {"off", "未启用"},
    {"waiting_confirm", "等确认"},
    {"preparing", "准备中(装件 / 接入前门)"},
    {"enrolling", "注册中"},
    {"review", "待复核(签过令牌仍没确认在跑,不自动转在线)"},
    {"online", "已注册 · 在线"},
    {"offline", "已注册 · 离线"},
    {"degraded", "降级"},
    {"failed", "失败"},
    {"stopping", "停用中"},
    {"stopped", "已停用"},
    {"manual", "手动部署"},
};

// Searched before kReported, so a key present in both tables would show the text from here.
// "entry_taken" has no row because its sentence has to name the relay that holds the entry.
constexpr textRow kReasons[] = {
    {"enrolling", "宿主正在注册"},
    {"not_owner", "设备不属控制台 owner 账号"},
    {"suspended", "设备已挂起(解除挂起后才能启用)"},
    {"ports_busy", "中转要用的端口被占"},
    {"desired_off", "未拨开"},
    {"no_response", "宿主未响应(15 分钟没有上报)"},
    {"token_budget", "这一轮的 3 张令牌已用完,点「重试」换一轮"},
    {"phase_unknown", "宿主上报了无法识别的阶段(对账器比 coord 新?)"},
    {"relay_missing", "绑定的托管中转不见了(重试会重新走确认)"},
    {"state_changed", "状态刚变,等下一轮"},
    {"ca_unreadable", "中转用户读不到 CA"},
    {"not_confirmed", "还没确认启用"},
    {"adopt_in_place", "原位接管的中转(身份保留,不签令牌、不重新注册)"},
    {"manual_present", "本机有手动部署的中转,一键启用不接管它"},
    {"relay_disabled", "托管中转已停用"},
    {"phase_not_ready", "宿主当前阶段不能领令牌"},
    {"entry_unverified", "没有已核的入口(「服务器」页的远端终端宿主没填对外入口,或宿主没报运营方前门)"},
    {"host_not_running", "宿主没报运行中(中转在线,宿主 root 却不说自己在跑)"},
    {"relay_not_pending", "托管中转不在待注册态"},
    {"entry_not_operator", "入口不是运营方前门"},
    {"termgw_unavailable", "没有可用的托管 termgw 件"},
    {"home_region_missing", "没有 home region(确认时在「高级」里填)"},
    {"snippet_not_current", "本机 Caddy 片段不是本版"},
    {"token_not_requested", "宿主没要令牌"},
    {"caddy_group_unknown", "没识别出 Caddy 的运行组"},
    {"generation_mismatch", "宿主上报的代号与库里不符(等下一轮上报)"},
    {"front_door_not_wired", "前门还没接入"},
    {"front_door_unconfirmed", "会 reload 本机 Caddy 一次,还没确认"},
};

// Holds bare codes only. A code with a detail, such as "unit_failed:user", misses this table and
// is taken apart in devtermRelayHostReportedText, so a new code that can carry a detail needs a
// branch there as well.
constexpr textRow kReported[] = {
    {"no_caddy", "本机没有可用的 Caddy"},
    {"orphaned", "coord 说这台设备已吊销或脱离,已停掉托管中转(未删件;恢复后自动拉起)"},
    {"state_lost", "本代注册过,中转状态目录却没了"},
    {"rolled_back", "应用没过,已自动换回原样"},
    {"unit_failed", "托管中转单元写入或启停失败"},
    {"unsupported", "宿主对账器不认得这份计划(版本更新或值不合法;零写)"},
    {"apply_failed", "应用后核验没过"},
    {"sha_mismatch", "下载的托管 termgw 校验和不符(旧件未动)"},
    {"state_corrupt", "对账器状态文件损坏"},
    {"termgw_invalid", "托管 termgw 无效"},
    {"download_failed", "下载托管 termgw 失败"},
    {"rollback_failed", "应用没过,换回也没过(已停手,需人工处理)"},
    {"state_recovered", "对账器状态文件已恢复"},
    {"enroll_rejected", "写了令牌,但没等到注册成功"},
    {"restart_pending", "新版本待重启生效(上报的仍是在跑的旧版)"},
    {"snippet_unknown", "本机 Caddy 片段既不是本版也不是已知旧版"},
    {"download_partial", "下载中(托管 termgw,下一轮续传)"},
    {"front_door_drift", "前门站点块与基线不同形(不改它)"},
    {"selfcheck_failed", "中转自检没过"},
    {"coord_unreachable", "对账器到不了 coord"},
    {"downgrade_refused", "计划的 termgw 版本更旧,未许可回退"},
    {"termgw_unreadable", "托管 termgw 读不出"},
    {"apply_target_changed", "点「应用」之后件或版本变了,本次没动(请重点「应用」)"},
    {"caddy_version_unknown", "Caddy 版本不在已验证列表"},
    {"front_door_not_allowed", "前门还没接入,计划未许可改动前门"},
    {"termgw_record_mismatch", "托管 termgw 与记录不符"},
    {"front_door_adapt_failed", "前门接入后 Caddy 配置检查不过(已还原)"},
    {"snippet_upgrade_pending", "本机 Caddy 片段待升级到本版"},
    {"front_door_reload_failed", "reload 本机 Caddy 失败(已还原)"},
    {"front_door_external_unwired",
     "外部前门没接通(入口没有指向中转的路由,或经本机 Caddy 的 /dt/ping 不通);前门由 coord 发版件管理,对账器不改它"},
};

// Keys are the details that follow "selfcheck_failed:", not codes of their own.
constexpr textRow kSelfChecks[] = {
    {"dt_ping", "经前门访问 /dt/ping 能通"},
    {"socket_routes", "前门到中转 socket 的路由恰 2 条"},
    {"socket_private", "中转 socket 权限私有"},
    {"vip_not_on_iface", "中转 VIP 不在本机网卡上(只在用户态 mesh 里)"},
    {"state_dir_private", "中转状态目录权限私有"},
};

// Returns an owned copy, so the result does not depend on how long the form keeps its bytes.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The posted device (trimmed) and generation; nullopt after the refusal.
struct hostForm {
  std::string DeviceID;
  // The generation the page was rendered with. It goes to the service unchanged, which lets a
  // write from an outdated page be told apart from a current one.
  std::int64_t Generation = 0;
};
std::optional<hostForm> relayHostForm(const base::Values& form, httpd::Response& w) {
  // The raw field is parsed without trimming, unlike the device id. An empty value and "x" both
  // end in the 400 below, before the service is called.
  const auto gen = devtermFormInt(form.Get("generation"));
  if (!gen) {
    failBadRequest(w, kGenerationRefusal);
    return std::nullopt;
  }
  return hostForm{.DeviceID = trimmed(form.Get("device_id")), .Generation = *gen};
}

using hostOp = std::function<base::Result<void>(const base::Context&, const rbac::Subject&)>;

// The switch that needs a confirmation first answers the card with it; a
// side-effect error counts as success.
void relayHostWrite(server& s, httpd::Request& r, httpd::Response& w, std::string_view what, std::string_view deviceID,
                    const hostOp& op, std::string_view flash) {
  // The operation runs to its end inside this call. The handlers rely on that: their lambdas
  // capture the parsed form by reference, so op must not be stored or run later.
  auto res = op(r.ctx(), subjectFrom(r));
  // Decided by the error alone, not by which handler called, so this branch has to come before the
  // general failure path or the request for a confirmation would be shown as an error.
  if (!res && base::Is(res.error(), coordsvc::ErrRelayHostNeedsConfirm)) {
    // The dialog's data is queried after the write has answered, so the generation in the dialog
    // is the one read now rather than the one the page posted.
    auto confirm = devtermRelayHostConfirmData(s, r, deviceID);
    if (!confirm) return devtermRelayHostFail(w, what, confirm.error());
    return renderDevTermServerCard(s, r, w, {}, {}, {}, {.Confirm = std::move(*confirm)});
  }
  std::optional<base::Error> err;
  // Stays nullopt after a success. logSideEffects hands back an error only when the write must
  // still be reported as failed; otherwise the card is rendered with the flash.
  if (!res) err = res.error();
  if (auto left = logSideEffects(what, std::move(err))) return devtermRelayHostFail(w, what, *left);
  renderDevTermServerCard(s, r, w, {}, {}, std::string(flash));
}

}  // namespace

std::string devtermRelayHostCategoryText(std::string_view category) {
  // An unknown category is shown as its raw code, so "later" stays "later" and the row never loses
  // its state.
  const std::string_view t = lookup(kCategories, category);
  return std::string(t.empty() ? category : t);
}

std::string devtermRelayHostReasonText(std::string_view reason, std::string_view takenBy) {
  // Checked first so that a row without a reason gets no text, even when takenBy is filled in.
  if (reason.empty()) return {};
  if (reason == "entry_taken") return "入口已被中转 " + std::string(takenBy) + " 占用(在「高级」里删掉旧行后再试)";
  // A reason may also be a code the host reported. "no_caddy", for example, misses kReasons and
  // gets its sentence from kReported through the call below.
  if (const std::string_view t = lookup(kReasons, reason); !t.empty()) return std::string(t);
  return devtermRelayHostReportedText(reason);
}

std::string devtermRelayHostDownloadText(std::string_view code, std::string_view detail) {
  // The parser takes the whole code, prefix included, while detail serves only the fallback text.
  // "5_of_0" and "05_of_10" are not Ok and are shown as they came, which also keeps a zero total
  // away from the division below.
  const protocol::DownloadPartial d = protocol::ParseTermRelayDownloadPartial(code);
  if (!d.Ok) return "下载中(托管 termgw," + std::string(detail) + ")";
  // The percentage is an integer division and rounds down, and a MB is 1,000,000 bytes. With
  // 5000000 of 10000000 this gives 50% and 5.0 / 10.0 MB; 999 of 1000 would still read 99%.
  return fmt::format("下载中 {}%(托管 termgw,{:.1f} / {:.1f} MB,每轮续传)", d.Got * 100 / d.Total,
                     static_cast<double>(d.Got) / 1e6, static_cast<double>(d.Total) / 1e6);
}

// Tries the whole code in the table first, then splits it into head and detail. Whatever is not
// recognised comes back unchanged, so a code this console does not know stays readable.
std::string devtermRelayHostReportedText(std::string_view code) {
  if (const std::string_view t = lookup(kReported, code); !t.empty()) return std::string(t);
  const std::size_t colon = code.find(':');
  // A code with no colon, or with nothing after it, is returned whole, as with
  // "selfcheck_failed:". From here on the detail has at least one character, so no sentence below
  // ends in empty brackets.
  if (colon == std::string_view::npos || colon + 1 == code.size()) return std::string(code);
  // The split is at the first colon, so later colons stay in the detail.
  const std::string_view head = code.substr(0, colon), detail = code.substr(colon + 1);
  const std::string d(detail);
  if (head == "unit_failed") {
    // The detail "user" has a sentence of its own; others, such as "start", are put in brackets.
    return detail == "user" ? "托管中转单元写入或启停失败:建不出中转用户" : "托管中转单元写入或启停失败(" + d + ")";
  }
  if (head == "apply_failed") return "应用后核验没过(核验项:" + d + ")";
  if (head == "download_failed") return "下载托管 termgw 失败(" + d + ")";
  if (head == "download_partial") return devtermRelayHostDownloadText(code, detail);
  if (head == "selfcheck_failed") {
    // A check without a row is named by its raw detail: "dt_ping" becomes a sentence, "odd" stays
    // "odd".
    const std::string_view item = lookup(kSelfChecks, detail);
    return "中转自检没过(检查项:" + std::string(item.empty() ? detail : item) + ")";
  }
  if (head == "coord_unreachable") return "对账器到不了 coord(试了 " + d + " 个地址)";
  if (head == "front_door_reload_failed") {
    // "restarted" replaces the whole sentence instead of filling the brackets, because it tells
    // the owner to check Caddy by hand.
    return detail == "restarted" ? "reload 本机 Caddy 时 Caddy 像是被重启而非 reload,本代内不再自动处理(请人工核对 Caddy)"
                                 : "reload 本机 Caddy 失败(" + d + ")";
  }
  // An unknown head keeps its detail too: "something_new:x" is returned in full.
  return std::string(code);
}

// Turns one service row into what the template shows. CSRF and IsReadOnly are not set here;
// devtermFillRelayHosts adds them from the card, so any other caller has to do the same before
// rendering forms.
templates::devtermRelayHostView devtermRelayHostViewOf(const coordsvc::DevTermRelayHostRow& row) {
  // Ineligible uses the same reason texts but passes no relay id, so only ReasonText below can
  // name the relay that took an entry.
  templates::devtermRelayHostView v{
      .DeviceID = row.DeviceID,
      .Label = row.Label,
      .Generation = row.Generation,
      .Desired = row.Desired,
      .On = row.Desired == "on",
      .RelayID = row.RelayID,
      .Managed = row.Managed,
      .EntryOrigin = row.EntryOrigin,
      .EntryVerified = row.EntryVerified,
      .Category = row.Category,
      .CategoryText = devtermRelayHostCategoryText(row.Category),
      .Anomaly = row.Anomaly,
      .SeenAt = devtermFmtTime(row.SeenAt),
      .TermgwVersion = row.TermgwVersion,
      .CanEnable = row.CanEnable,
      .Manual = row.Category == "manual",
      .Ineligible = devtermRelayHostReasonText(row.IneligibleReason, {}),
      .CanRetry = row.CanRetry,
      .CanConfirm = row.CanConfirmFrontDoor,
      .DriftText = row.DriftText,
      .Folded = row.Folded,
  };
  // Tone keeps its default for categories not named here.
  if (row.Category == "failed") {
    v.Tone = "danger";
  } else if (row.Category == "review" || row.Category == "degraded") {
    v.Tone = "warn";
  }
  // A degraded row may come without a reason, and then gets this fixed sentence. A degraded row
  // with a reason goes through the lookup like the others.
  v.ReasonText = row.Category == "degraded" && row.Reason.empty()
                     ? std::string("注册后本机前门 / 片段有漂移(中转仍在服务)")
                     : devtermRelayHostReasonText(row.Reason, row.TakenBy);
  // Without adoption data v.Adopt is left as it was default-built, so the template can tell the
  // two cases apart.
  if (row.Adopt) {
    const coordsvc::RelayAdoptView& a = *row.Adopt;
    v.Adopt = templates::devtermRelayAdoptView{
        .Category = a.Category,
        .Text = a.Text,
        .Class = devtermAdoptClass(a.Category),
        .RelayID = a.RelayID,
        .RelayName = a.RelayName,
        .IsDefault = a.IsDefault,
        .AdoptGen = a.AdoptGen,
        .Locked = a.Locked,
        .CanAdopt = a.CanAdopt,
        .CanReadopt = a.CanReadopt,
        .CanRelease = a.CanRelease,
        .CanApply = a.CanApply,
        .CanReapply = a.CanReapply,
    };
  }
  // The separator appears only when both parts are present. With one missing, the other stands
  // alone; with both empty, the path is empty.
  if (!row.CoordViaText.empty() && !row.CAFromText.empty()) {
    v.CoordPath = row.CoordViaText + " · " + row.CAFromText;
  } else {
    v.CoordPath = row.CoordViaText.empty() ? row.CAFromText : row.CoordViaText;
  }
  return v;
}

// The card's CSRF and IsReadOnly must be set before this call, because they are copied into each
// row. Rows are appended, so a second call on the same card would list them twice.
void devtermFillRelayHosts(templates::devtermServerCard& c, const coordsvc::DevTermRelayHostsView& v) {
  for (const coordsvc::DevTermRelayHostRow& row : v.Rows) {
    templates::devtermRelayHostView h = devtermRelayHostViewOf(row);
    h.CSRF = c.CSRF;
    h.IsReadOnly = c.IsReadOnly;
    (row.Folded ? c.RelayHostsFolded : c.RelayHosts).push_back(std::move(h));
  }
  // This is the service's own count, not the size of the folded list filled above.
  c.FoldedN = v.Folded;
  c.TtydHosts.reserve(v.TtydHosts.size());
  for (const coordsvc::TtydAdoptView& t : v.TtydHosts) {
    c.TtydHosts.push_back(templates::devtermTtydAdoptView{
        .HostID = t.HostID,
        .DeviceID = t.DeviceID,
        .Label = t.Label,
        .Category = t.Category,
        .Text = t.Text,
        .Class = devtermAdoptClass(t.Category),
        .BinaryText = t.BinaryText,
        .AdoptGen = t.AdoptGen,
        .CanAdopt = t.CanAdopt,
        .CanReadopt = t.CanReadopt,
        .CanRelease = t.CanRelease,
        .CanApply = t.CanApply,
        .CanReapply = t.CanReapply,
        .CSRF = c.CSRF,
        .IsReadOnly = c.IsReadOnly,
    });
  }
}

// Builds the dialog for one host. A failed query returns its error through TRY_ASSIGN, and the
// caller decides how to answer it.
base::Result<templates::devtermRelayHostConfirmView> devtermRelayHostConfirmData(server& s, httpd::Request& r,
                                                                                 std::string_view deviceID) {
  TRY_ASSIGN(v, s.svc().Query.DevTermRelayHostConfirm(r.ctx(), subjectFrom(r), deviceID));
  templates::devtermRelayHostConfirmView c{
      .DeviceID = v.DeviceID,
      .Label = v.Label,
      .Generation = v.Generation,
      .Desired = v.Desired,
      .Bound = v.Bound,
      .Entries = v.Entries,
      .NeedsFrontDoor = v.NeedsFrontDoor,
      .CanBeDefault = v.CanBeDefault,
      .DefaultTaken = v.DefaultTaken,
      .DefaultRelayID = v.DefaultRelayID,
  };
  for (const auto& [origin, relay] : v.Taken) c.Taken.push_back({.Entry = origin, .RelayID = relay});
  // Sorted by entry so that the dialog lists taken entries in the same order on each render,
  // whatever order the service gives.
  std::sort(c.Taken.begin(), c.Taken.end(), [](const auto& a, const auto& b) { return a.Entry < b.Entry; });
  return c;
}

std::optional<std::int64_t> devtermFormInt(std::string_view text) { return formInt(text); }

// True only for a store conflict that no service error wraps. The AsError test is needed because
// Is also finds the conflict inside a wrapped error, which would turn the service's 400 into a
// 409.
bool devtermBareConflict(const base::Error& err) {
  return !coordsvc::AsError(err) && base::Is(err, store::ErrVersionConflict);
}

void devtermRelayHostFail(httpd::Response& w, std::string_view what, const base::Error& err) {
  // The service's own stale refusal (a bad_state over the conflict) keeps
  // its 400.
  if (devtermBareConflict(err)) return failWith(w, kStalePage, 409);
  const coordsvc::Error* se = coordsvc::AsError(err);
  // The service's message is shown word for word because it names the refused origin. With an
  // empty message the error falls through to devTermFail.
  if (se && se->Code == "devterm_bad_origin" && !se->Msg.empty()) return failBadRequest(w, se->Msg);
  devTermFail(w, what, err);
}

void postServersDevTermRelayHostSet(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  const std::string on = form->Get("on");
  // Compared without trimming, so a missing field, "true" and " 1" are all refused. Reading
  // anything but "1" as off would let an incomplete form stop a running relay.
  if (on != "1" && on != "0") return failBadRequest(w, kOnRefusal);
  auto f = relayHostForm(*form, w);
  if (!f) return;
  const bool turnOn = on == "1";
  relayHostWrite(
      s, r, w, "devterm relay host set", f->DeviceID,
      [&](const base::Context& ctx, const rbac::Subject& who) {
        return s.svc().DevTerm.SetRelayHost(ctx, who, f->DeviceID, turnOn, f->Generation);
      },
      turnOn ? "已启用:宿主对账器约 2 分钟内领到计划" : "已停用:托管中转当场失效,宿主下一轮只停托管件");
}

void postServersDevTermRelayHostConfirm(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  auto f = relayHostForm(*form, w);
  if (!f) return;
  // This is the state the page showed, not the state being asked for: confirming a host that is
  // still switched off posts "off". It is passed on beside the generation.
  const std::string desired = form->Get("desired");
  if (desired != "on" && desired != "off") return failBadRequest(w, kDesiredRefusal);
  // Both flags are true only for exactly "1". An unticked box sends no field and so counts as no.
  const coordsvc::RelayHostConfirm c{
      .Generation = f->Generation,
      .Desired = desired,
      .MakeDefault = form->Get("make_default") == "1",
      .FrontDoorOK = form->Get("front_door_ok") == "1",
      .EntryOrigin = trimmed(form->Get("entry_origin")),
  };
  // Blank fields are not refused here; after trimming they reach the service as empty strings.
  const coordsvc::RelayHostOpts opts{
      .StaticEndpoint = trimmed(form->Get("static_endpoint")),
      .HomeRegionID = trimmed(form->Get("home_region")),
      .RelayID = trimmed(form->Get("relay_id")),
  };
  relayHostWrite(
      s, r, w, "devterm relay host confirm", f->DeviceID,
      [&](const base::Context& ctx, const rbac::Subject& who) {
        return s.svc().DevTerm.ConfirmRelayHost(ctx, who, f->DeviceID, c, opts);
      },
      "已确认启用:宿主对账器约 2 分钟内开始装件");
}

// Retry posts no wish of its own, only the device and the generation, so those are the only fields
// checked before the service decides.
void postServersDevTermRelayHostRetry(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = devtermBodyForm(r, w);
  if (!form) return;
  auto f = relayHostForm(*form, w);
  if (!f) return;
  relayHostWrite(
      s, r, w, "devterm relay host retry", f->DeviceID,
      [&](const base::Context& ctx, const rbac::Subject& who) {
        return s.svc().DevTerm.RetryRelayHost(ctx, who, f->DeviceID, f->Generation);
      },
      "已重试:托管中转打回待注册,宿主下一轮重新领令牌");
}

}  // namespace webui
