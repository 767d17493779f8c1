// The device-terminal part of the shares page: the grant's texts, the
// views of the invite form and of sent and received shares, the form input
// and refusals, and POST "/ui/shares/{id}/devterm".
#include "internal/webui/terminals/shares_devterm.h"

#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/coordsvc/devterm/devterm_share.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/sharecaps/sharecaps.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/terminals/devterm.h"
#include "internal/webui/terminals/devterm_common.h"
#include "internal/webui/frame/format.h"
#include "internal/webui/frame/respond.h"
#include "internal/webui/shares/shares.h"
#include "internal/webui/terminals/terminals_forms.h"

namespace webui {

namespace {

// Builds what the shares page shows about a device-terminal grant and carries out the owner's
// changes to it. The text functions turn status codes into sentences, with the empty string
// meaning that nothing stands in the way; the view functions rely on that and test the texts for
// emptiness to enable or disable controls. Field names are formed from a prefix and a suffix in
// shareDTGrantFields, and shareDTFormInput must be given the same pair to read them back. The
// shares page reaches the builders through shareDevTermProvider, while postShareDevTerm handles
// the form for an existing share. kNoDevice stands in when a device is not in the index.
const coordsvc::ShareDevTermDevice kNoDevice{};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string emailText(std::string_view email) { return email.empty() ? "(账户未知)" : std::string(email); }

// An adapter without state: the methods forward to the free functions below, so the shares page
// depends on the provider interface alone.
class builders final : public shareDevTermProvider {
 public:
  std::vector<templates::shareDTCreateBlock> createBlocks(const coordsvc::SharesView& v) override {
    return shareDTCreateBlocks(v);
  }
  std::optional<templates::shareDTOutView> outOf(const shareDTDeviceIndex& devices,
                                                 const coordsvc::ShareRow& row) override {
    return shareDTOutOf(devices, row);
  }
  std::optional<templates::shareDTInView> inOf(base::Time now, const coordsvc::ShareRow& row) override {
    return shareDTInOf(now, row);
  }
  std::optional<coordsvc::DevTermShareGrantInput> createInput(const base::Values& form,
                                                              std::string_view deviceID) override {
    return shareDTCreateInput(form, deviceID);
  }
  std::optional<std::pair<int, std::string>> clientFailure(const base::Error& err) override {
    return shareDTClientFailure(err);
  }
};

}  // namespace

// ---- texts

std::string shareDTTTLText(std::string_view tier) {
  if (tier == "1h") return "1 小时";
  if (tier == "1d") return "1 天";
  if (tier == "7d") return "7 天";
  if (tier == "30d") return "30 天";
  if (tier == "never") return "不限";
  return std::string(tier);
}

// The prefix says when the period starts, which makes no sense for an unlimited grant, so that
// case returns early. "7d" with fromNow false gives "自接受起 7 天".
std::string shareDTTTLLabel(std::string_view tier, bool fromNow) {
  if (tier == "never") return "不限";
  return std::string(fromNow ? "从现在起" : "自接受起") + " " + shareDTTTLText(tier);
}

// Grants store seconds, not the tier they came from. A length that equals a tier's exactly gets
// that tier's text, so the summary and the select use the same words; other lengths are worded by
// humanizeDuration.
std::string shareDTDurationText(std::int64_t seconds) {
  for (std::string_view tier : coordsvc::DevTermShareTTLs) {
    auto spec = coordsvc::devTermShareTTLSpec(tier);
    if (spec && !spec->Never && spec->DurationSec == seconds) return shareDTTTLText(tier);
  }
  return humanizeDuration(std::chrono::seconds(seconds));
}

// The empty code means ready and maps to the empty text, which callers treat as no obstacle. An
// unknown code still gets a general text, so it cannot pass for ready.
std::string shareDTUnreadyText(std::string_view code) {
  if (code.empty()) return "";
  if (code == "platform") return "这台设备的平台不支持共享设备终端";
  if (code == "hardening") return "设备本机检查未通过,暂不能共享设备终端";
  if (code == "no_report") return "设备还没有上报设备终端状态";
  if (code == "needs_upgrade") return "设备需升级 agent 才能共享设备终端";
  if (code == "not_on_account") return "设备当前不在你的账号下";
  return "这台设备暂不满足共享设备终端的条件";
}

std::string shareDTDeviceUnready(const coordsvc::ShareDevTermDevice* device) {
  if (!device) return "暂时读不到设备的状态";
  return shareDTUnreadyText(device->Unready);
}

// Stricter than shareDTDeviceUnready, as a new grant also needs a user to pick. A null device
// already has a text by then, so the second test does not dereference it.
std::string shareDTGrantUnready(const coordsvc::ShareDevTermDevice* device) {
  std::string text = shareDTDeviceUnready(device);
  if (text.empty() && device->Candidates.empty()) text = "设备没有上报可选的普通用户";
  return text;
}

// The user name matters for user_unavailable alone. Codes about the device's readiness are passed
// on to shareDTUnreadyText to keep one wording, and an unknown code reads as a status that cannot
// be read.
std::string shareDTReasonText(std::string_view code, std::string_view user) {
  if (code.empty()) return "";
  if (code == "expired") return "已到期";
  if (code == "offline") return "设备离线";
  if (code == "on_hold") return "设备切换过账号,绑定已挂起,点「恢复」后对方才能再打开";
  if (code == "platform" || code == "hardening" || code == "no_report" || code == "needs_upgrade" ||
      code == "not_on_account") {
    return shareDTUnreadyText(code);
  }
  if (code == "grantee_side") return "原因在对方那边";
  if (code == "owner_disabled") return "设备终端开关对这台设备未生效";
  if (code == "owner_suspended") return "设备已被管理员挂起";
  if (code == "user_unavailable") return "设备上 " + std::string(user) + " 已不可用";
  if (code == "owner_no_capability") return "你的终端权限未开";
  return "暂时读不到设备的状态";
}

std::string shareDTWidenText(const coordsvc::ShareDevTermView& g) {
  std::string text = shareDTReasonText(g.WidenBlocked, g.User);
  // Picking another user can lift this one block, so the hint is added for it and not for the
  // others.
  if (g.WidenBlocked == "user_unavailable") text += ",可先改选用户";
  return text;
}

std::string shareDTDedicatedBlockText(std::string_view code) {
  if (code.empty()) return "";
  if (code == "default_user") return "这是设备当前的默认用户,不能标为专用账号";
  if (code == "other_session") return "它在设备上有别的登录会话,不能标为专用账号";
  if (code == "owner_session") return "你自己的设备终端窗口正以它运行,不能标为专用账号";
  return "这个用户不能标为专用账号";
}

std::string shareDTNote() {
  auto [meta, found] = sharecaps::MetaFor(sharecaps::CapDevTerm);
  return found ? meta.Note : "";
}

std::string shareDTTimeText(const base::Time& t) { return devtermTimeText(t); }

// ---- views

std::vector<templates::shareDTUserOption> shareDTUserOptions(std::string_view shareID, std::string_view boundUser,
                                                             const coordsvc::ShareDevTermDevice& device) {
  std::vector<templates::shareDTUserOption> out;
  for (const coordsvc::ShareDevTermCandidate& c : device.Candidates) {
    std::vector<std::string> others, dedicated;
    for (const coordsvc::ShareDevTermBinding& b : c.BoundTo) {
      // A share's own binding is no conflict with itself. With an empty shareID, as for a new
      // grant, no binding is skipped.
      if (!shareID.empty() && b.ShareID == shareID) continue;
      others.push_back(emailText(b.GranteeEmail));
      if (b.Dedicated) dedicated.push_back(emailText(b.GranteeEmail));
    }
    templates::shareDTUserOption o;
    o.BoundTo = join(others, "、");
    o.DedicatedBlock = shareDTDedicatedBlockText(c.DedicatedBlock);
    // A reason from the service takes precedence; this one fills in when there is none but another
    // share already uses the user.
    if (o.DedicatedBlock.empty() && !o.BoundTo.empty()) o.DedicatedBlock = "它已绑给这台设备上的另一条共享,不能标为专用账号";
    o.Value = c.User;
    o.Label = c.User;
    o.Selected = c.User == boundUser;
    o.Default = c.Default;
    // A user dedicated to another share cannot be picked, except where it is the one already bound
    // here: disabling the selected option would drop it from the submitted form. If bob is
    // dedicated to another guest, his option is disabled for a new grant but stays open on a share
    // already bound to bob.
    if (dedicated.empty() || o.Selected) {
      if (o.Default) o.Label += "(设备默认用户,你自己打开终端时用的)";
      if (!o.BoundTo.empty()) o.Label += "(已共享给 " + o.BoundTo + ")";
    } else {
      o.Disabled = true;
      o.Label += "(已标为 " + join(dedicated, "、") + " 的专用账号)";
    }
    out.push_back(std::move(o));
  }
  return out;
}

templates::shareDTFields shareDTGrantFields(std::string pre, std::string suf, bool fromNow,
                                            const coordsvc::ShareDevTermDevice& device) {
  templates::shareDTFields f;
  f.Pre = std::move(pre);
  f.Suf = std::move(suf);
  f.Users = shareDTUserOptions("", "", device);
  f.Truncated = device.Truncated;
  f.Note = shareDTNote();
  // Without a report time the text stays empty.
  if (device.ListedAt) f.ListedText = "名单上报于 " + shareDTTimeText(*device.ListedAt);
  for (std::string_view tier : coordsvc::DevTermShareTTLs) {
    // The seven-day tier is preselected; the label depends on fromNow, the value does not.
    f.TTLs.push_back({.Value = std::string(tier), .Label = shareDTTTLLabel(tier, fromNow), .Selected = tier == "7d"});
  }
  return f;
}

std::vector<templates::shareDTCreateBlock> shareDTCreateBlocks(const coordsvc::SharesView& v) {
  std::vector<templates::shareDTCreateBlock> out;
  for (std::size_t j = 0; j < v.DevTermDevices.size(); ++j) {
    const coordsvc::ShareDevTermDevice& d = v.DevTermDevices[j];
    templates::shareDTCreateBlock b;
    b.DeviceID = d.DeviceID;
    b.UnreadyText = shareDTGrantUnready(&d);
    // The device id in the suffix keeps the fields of several devices apart within one form: for
    // device D the user field is "devterm_user.D". shareDTCreateInput uses the same prefix and
    // suffix to read it.
    b.Fields = shareDTGrantFields("devterm_", "." + d.DeviceID, false, d);
    // The two lists are expected to run in parallel, but the id is compared as well, so a shorter
    // or differently ordered list leads to the plain device id as label and not to another
    // device's name.
    if (j < v.Devices.size() && v.Devices[j].ID == d.DeviceID) {
      b.DeviceLabel = devname(v.Devices[j].Hostname, v.Devices[j].Note);
    } else {
      b.DeviceLabel = d.DeviceID;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<templates::shareDTOutView> shareDTOutOf(const shareDTDeviceIndex& devices,
                                                      const coordsvc::ShareRow& row) {
  // A share that is neither pending nor accepted has no device-terminal part.
  if (row.Status != "pending" && row.Status != "accepted") return std::nullopt;
  templates::shareDTOutView v;
  // A share without a device covers the account, so there is no device to grant a terminal on; the
  // flag is set and the other fields keep their defaults.
  if (row.OwnerDeviceID.empty()) {
    v.AccountScope = true;
    return v;
  }
  const coordsvc::ShareDevTermDevice* dev = nullptr;
  if (auto it = devices.find(row.OwnerDeviceID); it != devices.end()) dev = it->second;
  v.Accepted = row.Status == "accepted";
  v.Pending = !v.Accepted;
  if (!row.DevTerm) {
    v.UnreadyText = dev ? shareDTGrantUnready(dev) : shareDTDeviceUnready(nullptr);
    // On an accepted share the period of a new grant starts now, on a pending one at acceptance,
    // hence v.Accepted as fromNow.
    v.Grant = shareDTGrantFields("", "", v.Accepted, dev ? *dev : kNoDevice);
    v.Grant->Required = true;
    return v;
  }
  const coordsvc::ShareDevTermView& g = *row.DevTerm;
  // The looser check is enough here: the grant already has its user, so an empty candidate list
  // does not make the device unready.
  v.UnreadyText = shareDTDeviceUnready(dev);
  v.WidenText = shareDTWidenText(g);
  v.RestoreText = shareDTReasonText(g.RestoreBlocked, g.User);
  v.Granted = true;
  v.CurrentUser = g.User;
  v.Dedicated = g.Dedicated;
  v.Sessions = g.Sessions;
  v.SameDefault = g.SameAsDefaultUser;
  v.Hold = g.Hold;
  v.Expired = g.Expired;

  std::vector<std::string> parts = {"设备终端", "以 " + g.User + " 登录"};
  // The order decides the wording: unlimited first, then the length for a pending share, whose end
  // is not fixed yet, then the end date. An expired grant gets no end date here, as ExpiredText
  // below carries it. A pending, unlimited, dedicated grant for bob reads "设备终端 · 以 bob 登录 · 不限期 ·
  // 专用账号 · 待对方接受".
  if (g.Never) {
    parts.emplace_back("不限期");
  } else if (v.Pending) {
    parts.push_back("自接受起 " + shareDTDurationText(g.DurationSec));
  } else if (g.Until && !g.Expired) {
    parts.push_back("到期 " + shareDTTimeText(*g.Until));
  }
  if (g.Dedicated) parts.emplace_back("专用账号");
  if (g.Sessions > 0) parts.push_back("使用中 " + std::to_string(g.Sessions) + " 个窗口");
  if (v.Pending) parts.emplace_back("待对方接受");
  v.Summary = join(parts, " · ");

  if (g.Expired && g.Until) v.ExpiredText = "已到期 " + shareDTTimeText(*g.Until);
  v.RenewTTL = "7d";
  v.RenewText = "续期 " + shareDTTTLText("7d");
  // States other than these two leave the text empty.
  if (g.State == "active") {
    v.StateOK = true;
    v.StateText = "生效中";
  } else if (g.State == "blocked") {
    v.StateText = "对方当前无法打开:" + shareDTReasonText(g.Reason, g.User);
  }

  v.Users = shareDTUserOptions(row.ID, g.User, dev ? *dev : kNoDevice);
  const bool anySelected = std::any_of(v.Users.begin(), v.Users.end(), [](const auto& o) { return o.Selected; });
  // The bound user may be absent from the reported list. It is then put in front as the selected
  // option, because otherwise the browser would select some other user and saving the form would
  // change the binding unasked. The label tells a list that cannot be known from one that lacks
  // the user.
  if (!anySelected) {
    const bool unknownList = !dev || dev->Unready == "no_report" || dev->Unready == "not_on_account";
    v.Users.insert(v.Users.begin(),
                   {.Value = g.User,
                    .Label = g.User + (unknownList ? "(当前绑定)" : "(设备最近一次上报的名单里没有)"),
                    .Selected = true});
  }
  // The empty value stands for an unchanged period and is preselected, so changing just the user
  // does not also restart or extend the grant.
  v.TTLs.push_back({.Value = "", .Label = "有效期不改", .Selected = true});
  for (const coordsvc::ShareDevTermTTLOption& o : g.TTLOptions) {
    templates::shareDTTTLOption t{.Value = o.TTL, .Label = shareDTTTLLabel(o.TTL, v.Accepted)};
    // A block on widening concerns the options that would extend the grant; shorter ones stay
    // available.
    if (o.Widens && !v.WidenText.empty()) {
      t.Disabled = true;
      t.Title = "不能延长:" + v.WidenText;
    }
    v.TTLs.push_back(std::move(t));
  }
  // A grant that is already dedicated skips this, so the reasons against marking it do not lock
  // the control. Otherwise the selected user's own reason applies, and a general block on widening
  // replaces it.
  if (!g.Dedicated) {
    for (const auto& o : v.Users) {
      if (o.Selected) {
        v.DedicatedWhy = o.DedicatedBlock;
        break;
      }
    }
    if (!v.WidenText.empty()) v.DedicatedWhy = v.WidenText;
    v.DedicatedDisabled = !v.DedicatedWhy.empty();
  }
  return v;
}

// The recipient's view. A pending share gets a full sentence in Face, which describes what
// accepting would allow, and returns there; an accepted one gets the short Summary instead. Face
// and Summary are therefore not set together.
std::optional<templates::shareDTInView> shareDTInOf(base::Time now, const coordsvc::ShareRow& row) {
  if (!row.DevTerm) return std::nullopt;
  const coordsvc::ShareDevTermView& g = *row.DevTerm;
  templates::shareDTInView v;
  v.Rev = g.Rev;
  v.Expired = g.Expired;
  v.Pending = row.Status == "pending";
  if (g.NoCapability) v.NoCapText = "你的账号没有终端权限,接受后也打不开,请联系管理员";
  if (v.Pending) {
    v.Face = "设备终端:你将能以 " + g.User + " 登录「" + shareDeviceLabel(row).Label + "」的 shell," +
             (g.Never ? std::string("不限期") : "自接受起 " + shareDTDurationText(g.DurationSec)) +
             ";主人能看到你何时打开,并可随时结束你的窗口。";
    return v;
  }
  std::vector<std::string> parts = {"设备终端", "以 " + g.User + " 登录"};
  if (g.Never) {
    parts.emplace_back("不限期");
  } else if (g.Expired && g.Until) {
    parts.push_back("已到期 " + shareDTTimeText(*g.Until));
  } else if (g.Until) {
    parts.push_back(shareDTRemainText(*g.Until, now));
  }
  v.Summary = join(parts, " · ");
  return v;
}

// ---- form input and refusals

coordsvc::DevTermShareGrantInput shareDTFormInput(const base::Values& body, std::string_view pre,
                                                  std::string_view suf) {
  // With prefix "devterm_" and suffix ".D" the name "ttl" becomes "devterm_ttl.D"; with both empty
  // it stays "ttl".
  auto name = [&](std::string_view n) { return std::string(pre) + std::string(n) + std::string(suf); };
  coordsvc::DevTermShareGrantInput in;
  in.User = body.Get(name("user"));
  in.TTL = body.Get(name("ttl"));
  const std::string dedicated = name("dedicated");
  // Browsers leave an unticked checkbox out of the form. The companion field dedicated_field tells
  // a box that was shown and left unticked, which sets false, from a form without the box, which
  // leaves Dedicated untouched. If the name occurs more than once, the last value counts.
  if (body.Has(dedicated) || body.Get(name("dedicated_field")) == "1") {
    const auto& values = body.All(dedicated);
    in.Dedicated = !values.empty() && values.back() == "1";
  }
  const auto& confirm = body.All(name("confirm_owner_user"));
  // Here one "1" among the values is enough, in whatever position it comes.
  in.ConfirmOwnerUser = std::find(confirm.begin(), confirm.end(), "1") != confirm.end();
  return in;
}

std::optional<coordsvc::DevTermShareGrantInput> shareDTCreateInput(const base::Values& body,
                                                                   std::string_view deviceID) {
  // The opt-in field for device D is "devterm.D", and it must be "1". Without it the other
  // devterm_ fields are ignored and the share is created without a grant.
  if (deviceID.empty() || body.Get("devterm." + std::string(deviceID)) != "1") return std::nullopt;
  return shareDTFormInput(body, "devterm_", "." + std::string(deviceID));
}

// Returns a status and message for refusals the person can act on. Errors of another type, or with
// a code not in the table, give nothing, which leaves the caller to answer them in its own way.
std::optional<std::pair<int, std::string>> shareDTClientFailure(const base::Error& err) {
  const coordsvc::Error* e = coordsvc::AsError(err);
  if (!e) return std::nullopt;
  static const std::map<std::string, int, std::less<>> statuses = {
      {"bad_target", 400},    {"bad_expires", 400},   {"devterm_bad_slot", 400},
      {"devterm_bad_user", 400}, {"missing_field", 400}, {"bad_state", 409},
      {"not_candidate", 409}, {"devterm_user_not_eligible", 409}, {"devterm_user_pick_unsupported", 409}};
  auto it = statuses.find(e->Code);
  if (it == statuses.end()) return std::nullopt;
  std::string msg = e->Msg;
  if (e->Code == "missing_field") msg += "。请重新提交并确认这一项";
  return std::make_pair(it->second, std::move(msg));
}

std::shared_ptr<shareDevTermProvider> newShareDevTermProvider() { return std::make_shared<builders>(); }

void postShareDevTerm(server& s, httpd::Request& r, httpd::Response& w) {
  auto form = webhttp::RequestForm(r, kWriteBodyLimit);
  if (!form) return renderSharesErrorStatus(s, w, r, 400, "表单解析失败，请重试。");
  // Only fields from the request body count; the share id comes from the path. The reference
  // points into the parsed form, so form has to stay alive while body is used.
  const base::Values& body = (*form)->Values.Body;
  const std::string shareID = r.PathValue("id");
  // The grant operations act for the share's owner, which the service
  // checks: the subject is the signed-in account alone.
  const rbac::Subject who{.AccountID = accountIDFrom(r)};
  coordsvc::DevTerm& dt = s.svc().DevTerm;
  const std::string action = body.Get("action");
  base::Result<void> res;
  // The slot is read for "end" alone, so a missing or odd slot does not disturb the other actions.
  // An unknown action is refused before the service is called.
  if (action == "end") {
    auto slot = devtermCanonicalInt(body.Get("slot"));
    if (!slot) return renderSharesErrorStatus(s, w, r, 400, "slot 必须是 0(全部)或 1–5");
    res = dt.EndSharedByShare(r.ctx(), who, shareID, *slot);
  } else if (action == "set") {
    // The form for an existing share covers one grant, so its field names carry neither prefix nor
    // suffix.
    res = dt.SetShareGrant(r.ctx(), who, shareID, shareDTFormInput(body, "", ""));
  } else if (action == "clear") {
    res = dt.ClearShareGrant(r.ctx(), who, shareID);
  } else if (action == "restore") {
    res = dt.RestoreShareGrant(r.ctx(), who, shareID);
  } else {
    return renderSharesErrorStatus(s, w, r, 400, "不认识的设备终端操作");
  }
  std::optional<base::Error> err;
  if (!res) err = res.error();
  // If just the follow-up effects failed, the change is already stored; the failure is logged and
  // the redirect below goes out as for a success.
  err = logSideEffects("share devterm", std::move(err));
  if (!err) {
    w.Header().Set("Location", "/ui/shares");
    // Status 303 makes the browser fetch the shares page with GET, so reloading it does not send
    // the form again.
    return w.WriteHeader(303);
  }
  const coordsvc::ErrCode code = coordsvc::CodeOf(*err);
  // Both codes get the same 404, so the answer does not reveal whether a share with that id
  // exists. They are handled before the client failures, which show the service's message.
  if (code == "share_not_found" || code == "devterm_denied") return failNotFound(w, "not found");
  if (coordsvc::Is(*err, coordsvc::ErrStandbyReadOnly)) return failUnavailable(w, kReadOnlyText);
  if (auto failure = shareDTClientFailure(*err)) return renderSharesErrorStatus(s, w, r, failure->first, failure->second);
  // What is left has no wording for the person, so the full error goes to the log with the share
  // id quoted, as that id comes from the request path.
  base::Logf("webui: share devterm {}: {}", base::Quote(shareID), err->Text());
  failInternal(w, svcMsg(*err, "share devterm failed"));
}

}  // namespace webui
