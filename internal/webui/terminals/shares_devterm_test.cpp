// The device-terminal part of the shares page: its views over hand-made
// read-model records, the grant's form fields, and the grant route over
// the real service.
#include "internal/webui/terminals/shares_devterm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/page_testutil_test.h"

namespace webui {
namespace {

using coordsvc::ShareDevTermDevice;
using coordsvc::ShareDevTermView;
using coordsvc::ShareRow;
using testing::contains;

// Fixed "now" for the views, so remaining-time texts such as "剩 2 天" don't depend on when the
// tests run.
const base::Time kSharesNow = base::Time::Unix(1'790'000'000);

// Four candidates, one per labelling case: alice is the device default and carries a block code,
// bob is free, carol is bound as a dedicated user, and dave is bound to a share whose grantee
// email is empty. Tests read the options by position, so a new candidate belongs at the end.
ShareDevTermDevice readyDevice() {
  ShareDevTermDevice d;
  d.DeviceID = "dev_a";
  d.Online = true;
  d.Candidates = {{.User = "alice", .Default = true, .DedicatedBlock = "default_user"},
                  {.User = "bob"},
                  {.User = "carol", .BoundTo = {{.ShareID = "share_x", .GranteeEmail = "x@example.test", .Dedicated = true}}},
                  {.User = "dave", .BoundTo = {{.ShareID = "share_y", .GranteeEmail = ""}}}};
  return d;
}

// A share of dev_a with no grant: DevTerm stays unset until a test fills it. OwnerDeviceID has to
// equal the key the tests use in shareDTDeviceIndex, or the views treat the device as missing.
ShareRow sentShare(std::string status = "pending") {
  ShareRow r;
  r.ID = "share_1";
  r.PeerEmail = "b@example.com";
  r.OwnerDeviceID = "dev_a";
  r.DeviceHostname = "web01";
  r.DeviceResolved = true;
  r.Status = std::move(status);
  return r;
}

// Packs an option into one string so a whole list compares at once: a leading "*" means selected,
// a trailing "!" means disabled. "*carol" is therefore selected and still selectable.
std::vector<std::string> userLabels(const std::vector<templates::shareDTUserOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back((o.Selected ? "*" : "") + o.Label + (o.Disabled ? "!" : ""));
  return out;
}

TEST(ShareDTViews, RowsWithoutADeviceTerminalPart) {
  shareDTDeviceIndex none;
  // Shares that have ended get no view at all, which differs from a view that is present but has
  // no grant form.
  for (const char* status : {"revoked", "declined", "left"}) {
    EXPECT_FALSE(shareDTOutOf(none, sentShare(status))) << status;
  }
  ShareRow whole = sentShare("accepted");
  // An empty device ID makes the share cover the whole account. The view then exists and says so,
  // but carries no grant because there is no single device to bind a user on.
  whole.OwnerDeviceID.clear();
  auto v = shareDTOutOf(none, whole);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->AccountScope);
  EXPECT_FALSE(v->Grant);
  // The grantee's side has nothing to show until the row carries a grant.
  EXPECT_FALSE(shareDTInOf(kSharesNow, sentShare()));
}

TEST(ShareDTViews, CandidateUsers) {
  const ShareDevTermDevice d = readyDevice();
  // Empty share ID and bound user: no binding counts as this share's own and nothing is
  // preselected.
  auto opts = shareDTUserOptions("", "", d);
  // Only a dedicated binding to another share disables a user. Carol gets the "!", while dave,
  // bound without the dedicated mark, stays selectable and merely can't be made dedicated himself.
  EXPECT_EQ(userLabels(opts), (std::vector<std::string>{"alice(设备默认用户,你自己打开终端时用的)", "bob",
                                                        "carol(已标为 x@example.test 的专用账号)!",
                                                        "dave(已共享给 (账户未知))"}));
  EXPECT_EQ(opts[0].DedicatedBlock, "这是设备当前的默认用户,不能标为专用账号");
  EXPECT_EQ(opts[1].DedicatedBlock, "");
  EXPECT_EQ(opts[3].DedicatedBlock, "它已绑给这台设备上的另一条共享,不能标为专用账号");
  EXPECT_TRUE(opts[0].Default);
  // carol bound to this very share: selectable, not labelled as another's.
  opts = shareDTUserOptions("share_x", "carol", d);
  EXPECT_EQ(userLabels(opts)[2], "*carol");
  EXPECT_EQ(opts[2].BoundTo, "");
}

TEST(ShareDTViews, GrantFormOfAShareWithoutGrant) {
  shareDTDeviceIndex devices;
  ShareDevTermDevice d = readyDevice();
  d.ListedAt = base::Time::Unix(1'789'990'000);
  // The index holds a pointer to d, not a copy. Changing d.Candidates below therefore changes what
  // the next shareDTOutOf call sees without another emplace, and d has to outlive the index's use.
  devices.emplace("dev_a", &d);
  auto v = shareDTOutOf(devices, sentShare("accepted"));
  ASSERT_TRUE(v && v->Grant);
  EXPECT_TRUE(v->Accepted);
  EXPECT_EQ(v->UnreadyText, "");
  EXPECT_TRUE(v->Grant->Required);
  EXPECT_EQ(v->Grant->Pre, "");
  // ListedAt is optional and is set above for this text; readyDevice leaves it empty.
  EXPECT_EQ(v->Grant->ListedText, "名单上报于 " + shareDTTimeText(*d.ListedAt));
  std::vector<std::string> ttls;
  for (const auto& t : v->Grant->TTLs) ttls.push_back((t.Selected ? "*" : "") + t.Value + "=" + t.Label);
  // Without a grant the 7-day tier is preselected. The prefix follows the share's status, here
  // "从现在起" because it is accepted, and "never" takes no prefix since it has no starting point.
  EXPECT_EQ(ttls, (std::vector<std::string>{"1h=从现在起 1 小时", "1d=从现在起 1 天", "*7d=从现在起 7 天",
                                            "30d=从现在起 30 天", "never=不限"}));
  // Pending counts from acceptance; a device without candidates says so.
  d.Candidates.clear();
  v = shareDTOutOf(devices, sentShare("pending"));
  EXPECT_EQ(v->Grant->TTLs[0].Label, "自接受起 1 小时");
  EXPECT_EQ(v->UnreadyText, "设备没有上报可选的普通用户");
  // A device the read model does not list.
  v = shareDTOutOf(shareDTDeviceIndex{}, sentShare());
  EXPECT_EQ(v->UnreadyText, "暂时读不到设备的状态");
  EXPECT_TRUE(v->Grant->Users.empty());
}

TEST(ShareDTViews, GrantedShare) {
  ShareRow row = sentShare("pending");
  row.DevTerm = ShareDevTermView{.User = "bob", .DurationSec = 86400, .State = "pending",
                                 .TTLOptions = {{"1h", false}, {"7d", true}, {"never", true}}};
  shareDTDeviceIndex devices;
  const ShareDevTermDevice d = readyDevice();
  devices.emplace("dev_a", &d);
  auto v = shareDTOutOf(devices, row);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Granted);
  // 86400 seconds is exactly the one-day tier, so the tier's text is used. A pending grant has no
  // end time yet, hence a length counted from acceptance.
  EXPECT_EQ(v->Summary, "设备终端 · 以 bob 登录 · 自接受起 1 天 · 待对方接受");
  // The renewal offered is 7 days although the grant itself runs for one.
  EXPECT_EQ(v->RenewText, "续期 7 天");
  EXPECT_EQ(v->RenewTTL, "7d");
  EXPECT_EQ(userLabels(v->Users)[1], "*bob");
  std::vector<std::string> ttls;
  for (const auto& t : v->TTLs) ttls.push_back((t.Selected ? "*" : "") + t.Value + "=" + t.Label + (t.Disabled ? "!" + t.Title : ""));
  // A grant's form starts with an empty value meaning "leave the validity alone", and that entry
  // is the selected one. It shifts the tiers by one place, so TTLOptions[0] appears as TTLs[1].
  EXPECT_EQ(ttls, (std::vector<std::string>{"*=有效期不改", "1h=自接受起 1 小时", "7d=自接受起 7 天", "never=不限"}));

  // Durations off the tiers; the never-ending grant.
  row.DevTerm->DurationSec = 5400;
  EXPECT_EQ(shareDTOutOf(devices, row)->Summary, "设备终端 · 以 bob 登录 · 自接受起 1小时30分 · 待对方接受");
  // Never overrides DurationSec, which still holds 5400 here.
  row.DevTerm->Never = true;
  EXPECT_EQ(shareDTOutOf(devices, row)->Summary, "设备终端 · 以 bob 登录 · 不限期 · 待对方接受");

  // Accepted, blocked, not widening: the widening tiers and the dedicated box are off.
  row = sentShare("accepted");
  // With Until set, the summary gives the end time and not the 7-day length. WidenBlocked is
  // separate from Reason: one explains why the grant can't be extended, the other why the grantee
  // can't open a terminal.
  row.DevTerm = ShareDevTermView{.User = "bob", .DurationSec = 604800, .Until = kSharesNow.Add(std::chrono::hours(3)),
                                 .State = "blocked", .Reason = "offline", .Sessions = 2,
                                 .TTLOptions = {{"1h", false}, {"30d", true}}, .WidenBlocked = "user_unavailable"};
  v = shareDTOutOf(devices, row);
  EXPECT_EQ(v->Summary, "设备终端 · 以 bob 登录 · 到期 " + shareDTTimeText(*row.DevTerm->Until) + " · 使用中 2 个窗口");
  EXPECT_EQ(v->StateText, "对方当前无法打开:设备离线");
  EXPECT_FALSE(v->StateOK);
  EXPECT_EQ(v->WidenText, "设备上 bob 已不可用,可先改选用户");
  EXPECT_FALSE(v->TTLs[1].Disabled);
  // Disabled because 30d is flagged as widening and WidenBlocked is set. The 1h tier above lacks
  // the flag, so shortening stays possible.
  EXPECT_TRUE(v->TTLs[2].Disabled);
  EXPECT_EQ(v->TTLs[2].Title, "不能延长:设备上 bob 已不可用,可先改选用户");
  EXPECT_EQ(v->TTLs[2].Label, "从现在起 30 天");
  EXPECT_TRUE(v->DedicatedDisabled);
  EXPECT_EQ(v->DedicatedWhy, v->WidenText);
  // A dedicated grant can always be unticked.
  row.DevTerm->Dedicated = true;
  v = shareDTOutOf(devices, row);
  EXPECT_FALSE(v->DedicatedDisabled);
  EXPECT_TRUE(contains(v->Summary, " · 专用账号"));

  // The bound user missing from the list; the device missing altogether.
  row.DevTerm->User = "eve";
  v = shareDTOutOf(devices, row);
  EXPECT_EQ(userLabels(v->Users)[0], "*eve(设备最近一次上报的名单里没有)");
  v = shareDTOutOf(shareDTDeviceIndex{}, row);
  EXPECT_EQ(userLabels(v->Users), std::vector<std::string>{"*eve(当前绑定)"});
  EXPECT_EQ(v->UnreadyText, "暂时读不到设备的状态");
  // Expired.
  row.DevTerm->User = "bob";
  // Until is still three hours after kSharesNow. shareDTOutOf takes no current time, so expiry
  // comes from this flag and not from comparing times.
  row.DevTerm->Expired = true;
  row.DevTerm->State = "active";
  v = shareDTOutOf(devices, row);
  EXPECT_EQ(v->ExpiredText, "已到期 " + shareDTTimeText(*row.DevTerm->Until));
  // Once expired, the end time moves from the summary to ExpiredText.
  EXPECT_FALSE(contains(v->Summary, "到期"));
  EXPECT_TRUE(v->StateOK);
  EXPECT_EQ(v->StateText, "生效中");
}

TEST(ShareDTViews, ReceivedShare) {
  ShareRow row = sentShare("pending");
  // No Until while pending, so the text offered before acceptance is built from DurationSec.
  row.DevTerm = ShareDevTermView{.User = "bob", .DurationSec = 86400, .Rev = 7, .NoCapability = true};
  auto v = shareDTInOf(kSharesNow, row);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Rev, 7);
  EXPECT_EQ(v->Face, "设备终端:你将能以 bob 登录「web01」的 shell,自接受起 1 天;主人能看到你何时打开,并可随时结束你的窗口。");
  EXPECT_EQ(v->NoCapText, "你的账号没有终端权限,接受后也打不开,请联系管理员");
  row.Status = "accepted";
  // Remaining time is rounded down and changes unit: exactly 48 hours reads as 2 days, one minute
  // less as 47 hours, and under an hour gives no number.
  for (const auto& [left, text] : std::vector<std::pair<base::Duration, std::string>>{
           {std::chrono::hours(48), "设备终端 · 以 bob 登录 · 剩 2 天"},
           {std::chrono::hours(47) + std::chrono::minutes(59), "设备终端 · 以 bob 登录 · 剩 47 小时"},
           {std::chrono::minutes(59), "设备终端 · 以 bob 登录 · 剩不到 1 小时"}}) {
    row.DevTerm->Until = kSharesNow.Add(left);
    EXPECT_EQ(shareDTInOf(kSharesNow, row)->Summary, text);
  }
  // Until is still 59 minutes ahead from the last loop step, so the flag decides here as well.
  row.DevTerm->Expired = true;
  EXPECT_EQ(shareDTInOf(kSharesNow, row)->Summary, "设备终端 · 以 bob 登录 · 已到期 " + shareDTTimeText(*row.DevTerm->Until));
}

TEST(ShareDTTexts, DurationsAndReasons) {
  EXPECT_EQ(shareDTDurationText(86400), "1 天");
  EXPECT_EQ(shareDTDurationText(2592000), "30 天");
  EXPECT_EQ(shareDTDurationText(5400), "1小时30分");
  EXPECT_EQ(shareDTDurationText(59 * 60), "59分");
  EXPECT_EQ(shareDTTTLLabel("never", true), "不限");
  EXPECT_EQ(shareDTReasonText("on_hold", "x"), "设备切换过账号,绑定已挂起,点「恢复」后对方才能再打开");
  EXPECT_EQ(shareDTReasonText("needs_upgrade", "x"), "设备需升级 agent 才能共享设备终端");
  // Unknown codes fall back to a general sentence, so a code the page has no text for never shows
  // up raw.
  EXPECT_EQ(shareDTReasonText("???", "x"), "暂时读不到设备的状态");
  EXPECT_EQ(shareDTUnreadyText("???"), "这台设备暂不满足共享设备终端的条件");
  EXPECT_EQ(shareDTDedicatedBlockText("???"), "这个用户不能标为专用账号");
}

TEST(ShareDTForm, Fields) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string user, ttl;
    // Three outcomes: true, false, and empty when the form said nothing about the box, so that a
    // validity-only post is not read as unticking it.
    std::optional<bool> dedicated;
    bool confirm;
  };
  // Browsers send nothing for an unticked box. The dedicated_field marker tells "unticked" from
  // "not on this form": marker without box gives false, neither gives empty, and the marker counts
  // only when it is exactly "1".
  for (const auto& c : std::vector<Case>{
           {"only a validity", {{"ttl", "7d"}}, "", "7d", std::nullopt, false},
           {"edit form, box unticked", {{"user", "bob"}, {"dedicated_field", "1"}}, "bob", "", false, false},
           {"edit form, box ticked", {{"dedicated_field", "1"}, {"dedicated", "1"}}, "", "", true, false},
           {"box without the marker", {{"dedicated", "1"}}, "", "", true, false},
           {"last box value wins", {{"dedicated", "1"}, {"dedicated", "0"}}, "", "", false, false},
           {"marker not exactly 1", {{"dedicated_field", "yes"}}, "", "", std::nullopt, false},
           {"confirmation from the no-script box", {{"confirm_owner_user", ""}, {"confirm_owner_user", "1"}}, "", "",
            std::nullopt, true},
       }) {
    SCOPED_TRACE(c.name);
    base::Values body;
    // Add keeps repeated keys, which the cases with two values for one name rely on.
    for (const auto& [k, v] : c.fields) body.Add(k, v);
    auto in = shareDTFormInput(body, "", "");
    EXPECT_EQ(in.User, c.user);
    EXPECT_EQ(in.TTL, c.ttl);
    EXPECT_EQ(in.Dedicated, c.dedicated);
    EXPECT_EQ(in.ConfirmOwnerUser, c.confirm);
  }
  // The invite form: only the chosen device's ticked block.
  base::Values body;
  body.Add("devterm.dev_a", "1");
  body.Add("devterm_user.dev_a", "bob");
  body.Add("devterm_ttl.dev_a", "1d");
  // dev_b has a user field but no ticked box, so its block must be ignored even when dev_b is the
  // chosen device.
  body.Add("devterm_user.dev_b", "eve");
  auto in = shareDTCreateInput(body, "dev_a");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->User, "bob");
  EXPECT_EQ(in->TTL, "1d");
  EXPECT_FALSE(shareDTCreateInput(body, "dev_b"));
  EXPECT_FALSE(shareDTCreateInput(body, ""));
  // Set replaces the earlier "1"; only "1" counts as ticked, not a browser's default "on".
  body.Set("devterm.dev_a", "on");
  EXPECT_FALSE(shareDTCreateInput(body, "dev_a"));
}

TEST(ShareDTForm, ClientFailures) {
  struct Case {
    std::string code;
    std::optional<std::pair<int, std::string>> want;
  };
  // Bad input maps to 400 and a conflict with the current state to 409. An empty result means the
  // banner doesn't explain the error, and the caller has to answer it some other way.
  for (const auto& c : std::vector<Case>{
           {"bad_target", std::make_pair(400, std::string("m"))},
           {"devterm_bad_slot", std::make_pair(400, std::string("m"))},
           {"missing_field", std::make_pair(400, std::string("m。请重新提交并确认这一项"))},
           {"bad_state", std::make_pair(409, std::string("m"))},
           {"devterm_user_pick_unsupported", std::make_pair(409, std::string("m"))},
           {"internal", std::nullopt},
           {"share_not_found", std::nullopt},
       }) {
    EXPECT_EQ(shareDTClientFailure(coordsvc::NewError(c.code, "m")), c.want) << c.code;
  }
  EXPECT_FALSE(shareDTClientFailure(base::Error("plain")));
}

// ---- the route

class ShareDevTermRoute : public testing::ConsoleFixture {
 protected:
  // Builds a device that can take a grant: seen just now, the devterm_mode setting on, and a
  // reported status listing alice and bob as eligible. The route tests depend on that list, where
  // bob is accepted and mallory refused.
  void SetUp() override {
    ConsoleFixture::SetUp();
    start(consoleDeps());
    protocol::Device d = device("dev_a", "10.168.0.10");
    d.Version = "v2.42.0";
    d.LastSeenAt = base::Time::Now();
    create(d);
    create(device("dev_b", "10.168.0.20", "acct_b"));
    ASSERT_TRUE(s_->SetSetting(ctx_, "devterm_mode", "on", base::Time::Now()));
    protocol::DevTermStatus st;
    st.V = 1;
    st.Supported = true;
    st.Helper = "running";
    st.HelperProto = 3;
    st.LocalHardening = "ok";
    st.EffectiveOwnerUser = "alice";
    st.EligibleUsers = {"alice", "bob"};
    auto r = srv_->svc().DevTerm.IngestStatus(ctx_, "dev_a", st);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // a invites b to dev_a; b invites a to dev_b.
    ASSERT_EQ(call("acct_a", "POST", "/ui/shares", testing::form({{"granteeEmail", "b@example.com"}, {"deviceId", "dev_a"}})).status, 303);
    ASSERT_EQ(call("acct_b", "POST", "/ui/shares", testing::form({{"granteeEmail", "a@example.com"}, {"deviceId", "dev_b"}})).status, 303);
    // Each device has exactly one share at this point, so the first row is the right one.
    mine_ = store::testing::Sql(*s_, "SELECT id FROM cross_account_shares WHERE owner_device_id = 'dev_a'")[0].Text(0);
    theirs_ = store::testing::Sql(*s_, "SELECT id FROM cross_account_shares WHERE owner_device_id = 'dev_b'")[0].Text(0);
  }
  // Posts as acct_a, which owns mine_ but is only the invited side of theirs_.
  testing::Answer post(const std::string& share, const std::string& body) {
    return call("acct_a", "POST", "/ui/shares/" + share + "/devterm", body);
  }
  std::string mine_, theirs_;
};

TEST_F(ShareDevTermRoute, RefusalsBeforeTheService) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The slot must be plain digits without sign or leading zero: "%2B1" decodes to "+1" and is
  // refused, as is "00". A missing slot is refused too and not taken as 0, which would mean all
  // windows.
  for (const auto& c : std::vector<Case>{
           {"action=end&slot=00", 400, "slot 必须是 0(全部)或 1–5"},
           {"action=end&slot=%2B1", 400, "slot 必须是 0(全部)或 1–5"},
           {"action=end&slot=x", 400, "slot 必须是 0(全部)或 1–5"},
           {"action=end", 400, "slot 必须是 0(全部)或 1–5"},
           {"action=x", 400, "不认识的设备终端操作"},
           {"", 400, "不认识的设备终端操作"},
       }) {
    auto a = post(mine_, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(testing::contains(a.body, c.text)) << c.body;
    EXPECT_TRUE(testing::contains(a.body, "<h1>共享管理</h1>")) << "the page with its banner";
  }
  // The service's own slot check: a banner too.
  auto a = post(mine_, "action=end&slot=7");
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(testing::contains(a.body, "slot 必须是 0(全部)或 1–5"));
}

TEST_F(ShareDevTermRoute, GrantOnAPendingShare) {
  // Another owner's share, or none: not found.
  EXPECT_EQ(post(theirs_, "action=set&user=bob&ttl=1d").body, "not found\n");
  // An unknown share answers 404 whatever the action, just as another owner's share reads "not
  // found".
  EXPECT_EQ(post("share_nope", "action=clear").status, 404);
  auto a = post(mine_, "action=set&user=bob&ttl=1d");
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.headers.Get("Location"), "/ui/shares");
  // Reads the table directly, since the redirect alone doesn't show that the chosen user was
  // stored.
  auto rows = store::testing::Sql(*s_, "SELECT shell_user FROM devterm_share_grants WHERE share_id = '" + mine_ + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(0), "bob");
  // The grant's refusals reach the banner: a user the device does not list.
  a = post(mine_, "action=set&user=mallory");
  EXPECT_EQ(a.status, 409) << a.body;
  a = post(mine_, "action=clear");
  EXPECT_EQ(a.status, 303) << a.body;
}

}  // namespace
}  // namespace webui
