// The shares page: the row views and the desired capability set, the
// writes through their routes, and the page's template.
#include "internal/webui/shares/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/url.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/assets/assets.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/account/help.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/html/testing.h"

namespace webui {
namespace {

using namespace std::chrono_literals;
using testing::form;

// Each status is put into one row that goes through both the owner and the grantee conversion, so
// a change to either side's flags shows here. A status the labels do not know, such as "frozen",
// must come out unchanged as its own label and offer no action on either side.
TEST(ShareViews, LabelsAndFlagsByStatus) {
  struct Case {
    // Four expectations serve seven flags: revoke also stands for CanEditCaps, accept for
    // CanDecline, and dismiss for CanDismiss of both views.
    std::string status, label;
    bool revoke, accept, leave, dismiss;
  };
  // A pending share can be withdrawn by its owner and answered by its grantee, while leaving needs
  // an accepted one. So "pending" expects revoke and accept but no leave, and "accepted" expects
  // revoke and leave but no accept.
  for (const auto& c : std::vector<Case>{{"pending", "待接受", true, true, false, false},
                                         {"accepted", "已接受", true, false, true, false},
                                         {"declined", "已拒绝", false, false, false, false},
                                         {"revoked", "已撤销", false, false, false, true},
                                         {"left", "已退出", false, false, false, false},
                                         {"frozen", "frozen", false, false, false, false}}) {
    // Dismissable is a field of the row, set here by the test for "revoked" alone; the views are
    // expected to hand it on as CanDismiss.
    coordsvc::ShareRow row{.ID = "share_1", .Status = c.status, .Dismissable = c.status == "revoked"};
    const auto out = toShareOwnerView(row);
    const auto in = toShareGranteeView(row);
    EXPECT_EQ(out.StatusLabel, c.label) << c.status;
    EXPECT_EQ(in.StatusLabel, c.label) << c.status;
    EXPECT_EQ(out.CanRevoke, c.revoke) << c.status;
    // The owner may edit capabilities exactly while the share can still be revoked, that is while
    // it is pending or accepted.
    EXPECT_EQ(out.CanEditCaps, c.revoke) << c.status;
    EXPECT_EQ(out.CanDismiss, c.dismiss) << c.status;
    EXPECT_EQ(in.CanAccept, c.accept) << c.status;
    EXPECT_EQ(in.CanDecline, c.accept) << c.status;
    EXPECT_EQ(in.CanLeave, c.leave) << c.status;
    EXPECT_EQ(in.CanDismiss, c.dismiss) << c.status;
  }
}

TEST(ShareViews, DeviceLabel) {
  struct Case {
    coordsvc::ShareRow row;
    std::string label, sub, vip;
  };
  // The last row has a host name and a virtual IP but leaves DeviceResolved false. The label must
  // then fall back to "dev_gone" and both other texts stay empty, so stale device data in the row
  // is not shown.
  for (const auto& c : std::vector<Case>{
           {{.OwnerDeviceID = ""}, "整个账户", "", ""},
           {{.OwnerDeviceID = "dev_1", .DeviceHostname = "nas", .DeviceNote = "客厅", .DeviceVIP = "10.168.0.5",
             .DeviceResolved = true},
            "客厅", "nas", "10.168.0.5"},
           {{.OwnerDeviceID = "dev_1", .DeviceHostname = "nas", .DeviceVIP = "10.168.0.5", .DeviceResolved = true},
            "nas", "", "10.168.0.5"},
           {{.OwnerDeviceID = "dev_gone", .DeviceHostname = "x", .DeviceVIP = "10.168.0.6"}, "dev_gone", "", ""},
       }) {
    const auto t = shareDeviceLabel(c.row);
    EXPECT_EQ(t.Label, c.label);
    EXPECT_EQ(t.Sub, c.sub);
    EXPECT_EQ(t.VIP, c.vip);
  }
}

// A POST request carrying body as its form.
base::Result<httpd::Request> formRequest(const std::string& body) {
  httpd::Headers h;
  h.Add("Host", "coord.test");
  h.Add("Content-Type", "application/x-www-form-urlencoded");
  return httpd::Request::Make("POST", "/ui/shares", std::move(h), body);
}

// The posted values are the whole wanted set and not a change to it: a held capability that is
// missing from the form is dropped. An unknown name may be kept while it is held, but it can never
// be newly granted.
TEST(ShareCaps, DesiredSetKeepsOrDropsUnknownHeldNeverAdds) {
  // share.legacy stands for a held name this version does not know, and the first case keeps it.
  // share.devterm is held as well, yet posting it is still refused, because this form never
  // handles it.
  const sharecaps::Set held = sharecaps::NewSet({"share.exit_node", "share.legacy", "share.devterm"});
  struct Case {
    std::string body;
    // This follows the order of Set::Sorted, which is not alphabetical: share.subnet_routes is
    // expected before share.legacy.
    std::vector<std::string> want;  // sorted
    std::string err;                // empty: accepted
  };
  // The fixed end of the refusal. A full message is "「", the offending name as posted, and this
  // text.
  const std::string tail = "」不是本版本认识的能力项，这条共享当前也没有持有它，因此无法授予。"
                           "页面已重新载入为当前状态，请按现在的勾选重新保存。";
  // In a form body "+" decodes to a space. "caps=+&caps=" therefore posts one space and one empty
  // value, both blank and skipped, which gives an accepted empty set. "+share.exit_node" is not
  // blank and is not trimmed either, so the name with its leading space matches nothing and is
  // refused. In the last row 126 letters plus a three-byte character make 129 bytes; cutting at
  // 128 would split the character, so only the letters remain.
  for (const auto& c : std::vector<Case>{
           {"caps=share.legacy&caps=share.subnet_routes", {"share.subnet_routes", "share.legacy"}, ""},
           {"caps=share.exit_node", {"share.exit_node"}, ""},
           {"caps=+&caps=", {}, ""},
           {"caps=share.foo", {}, "「share.foo" + tail},
           {"caps=share.devterm", {}, "「share.devterm" + tail},
           {"caps=+share.exit_node", {}, "「 share.exit_node" + tail},
           // Cut at 128 bytes, before the three-byte character that would cross it.
           {"caps=" + std::string(126, 'x') + "%E5%AD%97", {}, "「" + std::string(126, 'x') + tail},
       }) {
    auto r = formRequest(c.body);
    auto [set, msg] = parseDesiredShareCaps(*r, held);
    EXPECT_EQ(msg, c.err) << c.body;
    // The set is compared only for accepted input; after a refusal the message is what counts
    // here.
    if (c.err.empty()) {
      EXPECT_EQ(set.Sorted(), c.want) << c.body;
    }
  }
  // A new share: nothing is held, so an unknown name is never accepted.
  auto r = formRequest("caps=share.legacy");
  // The same name passed in the first case above because it was held there; with an empty held set
  // it must give a message.
  EXPECT_FALSE(parseDesiredShareCaps(*r, sharecaps::Set{}).second.empty());
}

// Accounts a (a@example.com) and b (b@example.com), a's devices dev_a and
// dev_a2, b's dev_b; the real routes.
class SharesPage : public store::testing::DeviceFixture {
 protected:
  // The base SetUp has to run first, since the devices and the server built below rest on the
  // fixture's store. Devices created without an account argument belong to acct_a.
  void SetUp() override {
    DeviceFixture::SetUp();
    create(device("dev_a", "10.168.0.10"));
    create(device("dev_a2", "10.168.0.11"));
    create(device("dev_b", "10.168.0.20", "acct_b"));
    // The server and tokenOf use this same issuer, which is why the routes accept sessions the
    // test mints without logging in.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    // The server reads the store the tests write to through s_, so a row inserted directly is
    // visible to the next request. AdminEmail is the address of neither a nor b.
    h_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                               .AdminEmail = "owner@example.test", .ServerVIP = "10.168.0.1", .Writable = true})
             ->routes();
  }
  // One session per account for the test.
  const std::string& tokenOf(const std::string& account) {
    // try_emplace adds an empty string for a new account and reports it as fresh, so a session is
    // issued once and reused afterwards. The returned reference stays valid when other accounts
    // are added, because a std::map does not move its elements.
    auto [it, fresh] = tokens_.try_emplace(account);
    if (fresh) it->second = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    return it->second;
  }
  std::string cookie(const std::string& account) { return "velta_session=" + tokenOf(account); }
  // The cookie and the CSRF header must come from the same session token, since the CSRF token is
  // derived from it; tokenOf's cache guarantees that. Writes that carry everything in their path
  // leave body empty.
  testing::Answer post(const std::string& account, const std::string& path, const std::string& body = "") {
    return testing::serve(h_, "POST", path,
                          {{"Cookie", cookie(account)},
                           {"X-CSRF-Token", csrfTokenOf(tokenOf(account))},
                           {"Content-Type", "application/x-www-form-urlencoded"}},
                          body);
  }
  // A read sends the session cookie alone, without a CSRF header.
  testing::Answer page(const std::string& account) {
    return testing::serve(h_, "GET", "/ui/shares", {{"Cookie", cookie(account)}});
  }
  // A successful invitation answers with a redirect to the page and not with the new id, so the id
  // is read from the table. A whole-account share has a NULL device, which "=" would not match,
  // hence the IS NULL branch. The first row is taken without an ordering, so device and status
  // should single out one share. The result is empty when nothing matches.
  std::string shareID(const std::string& device, const std::string& status) {
    auto rows = store::testing::Sql(*s_, "SELECT id FROM cross_account_shares WHERE owner_device_id " +
                                             (device.empty() ? std::string("IS NULL") : "= '" + device + "'") +
                                             " AND status = '" + status + "'");
    return rows.empty() ? "" : rows[0].Text(0);
  }
  // The page's error banner, empty when there is none.
  static std::string banner(const std::string& body) {
    // The opening tag is matched literally, with its attribute order and the warning sign. If the
    // template changes any of it, banner returns an empty string and the comparisons against
    // expected texts fail.
    const std::string open = "<p class=\"alert alert-danger\" role=\"alert\" id=\"share-error\">⚠ ";
    auto at = body.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return body.substr(at, body.find("</p>", at) - at);
  }

  std::shared_ptr<token::Issuer> issuer_;
  httpd::Handler h_;
  std::map<std::string, std::string> tokens_;
};

// The cases run in sequence against one store, and their order matters: the ninth creates a share,
// the tenth repeats it and is refused as a duplicate, and the last shows that the whole-account
// scope is a separate slot for the same person.
TEST_F(SharesPage, CreateRefusesInOrder) {
  struct Case {
    std::map<std::string, std::string> fields;
    // 303 marks a created share, 400 a refusal shown on the page.
    int status;
    std::string banner;  // empty with 303
  };
  const std::string forged = "「share.foo」不是本版本认识的能力项，这条共享当前也没有持有它，因此无法授予。"
                             "页面已重新载入为当前状态，请按现在的勾选重新保存。";
  // The early rows lack several things at once, and the banner shows which check comes first. An
  // unknown capability is reported before the missing e-mail, and the missing e-mail before the
  // missing account confirmation. The scope "whole" is not the account scope, so a device is
  // demanded, and the confirmation counts only as "1", not as "yes". The duplicate row posts no
  // capabilities although the stored share has one: only person and device scope decide.
  for (const auto& c : std::vector<Case>{
           {{{"caps", "share.foo"}}, 400, forged},
           {{{"scope", "account"}}, 400, "请填写被共享方邮箱"},
           {{{"granteeEmail", "b@example.com"}, {"scope", "single"}, {"accountScopeConfirm", "1"}}, 400,
            "请选择要共享的设备，或切换到整账户共享"},
           {{{"granteeEmail", "b@example.com"}, {"scope", "whole"}}, 400, "请选择要共享的设备，或切换到整账户共享"},
           {{{"granteeEmail", "b@example.com"}, {"scope", "account"}, {"accountScopeConfirm", "yes"}}, 400,
            "整账户共享需勾选「我了解全部设备将互相可达」进行二次确认"},
           {{{"granteeEmail", "nobody@example.com"}, {"deviceId", "dev_a"}}, 400, "该邮箱无对应账户"},
           {{{"granteeEmail", "a@example.com"}, {"deviceId", "dev_a"}}, 400, "不能与自己共享"},
           {{{"granteeEmail", "b@example.com"}, {"deviceId", "dev_b"}}, 400, "设备不存在或不属于当前账户"},
           {{{"granteeEmail", "b@example.com"}, {"deviceId", "dev_a"}, {"caps", "share.exit_node"}}, 303, ""},
           {{{"granteeEmail", "b@example.com"}, {"deviceId", "dev_a"}}, 400, "已存在相同共享（对方+设备范围完全相同）"},
           {{{"granteeEmail", "b@example.com"}, {"scope", "account"}, {"accountScopeConfirm", "1"}}, 303, ""},
       }) {
    auto a = post("acct_a", "/ui/shares", form(c.fields));
    const std::string where = form(c.fields);
    // This stops the test at the first wrong status, because later rows build on what earlier ones
    // stored.
    ASSERT_EQ(a.status, c.status) << where << "\n" << a.body.substr(0, 300);
    if (c.status == 303) {
      EXPECT_EQ(a.headers.Get("Location"), "/ui/shares") << where;
    } else {
      EXPECT_EQ(banner(a.body), c.banner) << where;
      EXPECT_NE(a.body.find("<h1>共享管理</h1>"), std::string::npos) << "the whole page again";
    }
  }
  // Exactly one row proves that neither the refusals nor the duplicate stored a share for dev_a.
  // The whole-account share does not appear because its device column is NULL. The capabilities
  // are kept as a JSON array and still hold what the first invitation asked for.
  auto rows = store::testing::Sql(*s_, "SELECT caps FROM cross_account_shares WHERE owner_device_id = 'dev_a'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(0), "[\"share.exit_node\"]");
}

// One share is taken from pending through accepted and revoked to hidden, with the requests that
// do not fit tried at each stage. Every step relies on the state the one before left, which is why
// the moves themselves use ASSERT.
TEST_F(SharesPage, LifecycleAndStandings) {
  // No scope is posted, and a deviceId alone is enough for a single-device share.
  const auto invite = [&](const std::string& device) {
    return post("acct_a", "/ui/shares", form({{"granteeEmail", "b@example.com"}, {"deviceId", device}}));
  };
  ASSERT_EQ(invite("dev_a").status, 303);
  const std::string id = shareID("dev_a", "pending");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(page("acct_b").body.find("待接受"), std::string::npos);

  // b may not edit a's share; a's caps form is a's alone.
  auto caps = post("acct_b", "/ui/shares/" + id + "/caps", "caps=share.exit_node");
  // Acting on a share in the wrong role answers a plain-text 404 and not the shares page with a
  // banner.
  EXPECT_EQ(caps.status, 404);
  EXPECT_EQ(caps.body, "not found\n");
  // The owner can change the capabilities before the other side has answered.
  EXPECT_EQ(post("acct_a", "/ui/shares/" + id + "/caps", "caps=share.subnet_routes").status, 303);
  // Leaving a pending share and accepting one's own invitation are refused.
  EXPECT_EQ(post("acct_b", "/ui/shares/" + id + "/leave").status, 404);
  EXPECT_EQ(post("acct_a", "/ui/shares/" + id + "/accept").status, 404);
  ASSERT_EQ(post("acct_b", "/ui/shares/" + id + "/accept").status, 303);
  // Accepting and declining work only from the pending state, so once the share is accepted both
  // answer 404, even for the right account.
  auto twice = post("acct_b", "/ui/shares/" + id + "/accept");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, "not found\n");
  EXPECT_EQ(post("acct_b", "/ui/shares/" + id + "/decline").status, 404);
  for (const char* who : {"acct_a", "acct_b"}) {
    const std::string body = page(who).body;
    EXPECT_NE(body.find("已接受"), std::string::npos) << who;
  }

  // Revoked after acceptance: offered for deletion, hidden, then invitable again.
  ASSERT_EQ(post("acct_a", "/ui/shares/" + id + "/revoke").status, 303);
  std::string owner = page("acct_a").body;
  EXPECT_NE(owner.find("已撤销"), std::string::npos);
  // The deletion's confirmation is the one that says the same invitation
  // may follow (the page script's "dismiss-sent").
  EXPECT_NE(owner.find("data-confirm=\"dismiss-sent\""), std::string::npos);
  // The row is still on the page, but its revoke form must be gone; the form is recognised by its
  // action path.
  EXPECT_EQ(owner.find("/ui/shares/" + id + "/revoke"), std::string::npos);
  // A revoked share keeps its scope occupied while the owner still lists it, so the same
  // invitation is refused with advice to delete the old record first.
  auto blocked = invite("dev_a");
  EXPECT_EQ(banner(blocked.body), "已存在相同共享（对方+设备范围完全相同）：那条共享已撤销。"
                                  "先在「我发出的共享」里删除那条已撤销的记录，再重新邀请。");
  ASSERT_EQ(post("acct_a", "/ui/shares/" + id + "/dismiss").status, 303);
  // A sent share's row has the id "share-out-" plus the share id, a received one "share-in-" plus
  // the share id. The owner's dismissal removes only the former.
  EXPECT_EQ(page("acct_a").body.find("share-out-" + id), std::string::npos);
  EXPECT_NE(page("acct_b").body.find("share-in-" + id), std::string::npos) << "each side hides for itself";
  // The owner's dismissal alone frees the scope; the grantee still lists the old row at this
  // point.
  EXPECT_EQ(invite("dev_a").status, 303);

  // A pending invitation withdrawn blocks the same scope for good.
  ASSERT_EQ(invite("dev_a2").status, 303);
  // Only dev_a2's invitation is pending for that device, so the lookup finds the new share.
  const std::string second = shareID("dev_a2", "pending");
  ASSERT_EQ(post("acct_a", "/ui/shares/" + second + "/revoke").status, 303);
  // The dismissal itself succeeds; unlike for dev_a above, it does not free the scope, because
  // this share was revoked before it was ever accepted.
  ASSERT_EQ(post("acct_a", "/ui/shares/" + second + "/dismiss").status, 303);
  EXPECT_EQ(banner(invite("dev_a2").body),
            "已存在相同共享（对方+设备范围完全相同）：你在对方接受之前撤销过同一范围的邀请，同一个人、同一范围不能再邀请"
            "（删除那条记录也不行）。出路是换一个共享范围（单设备 ↔ 整账户），前提是另一个槽还空着。");
}

TEST_F(SharesPage, AcceptTakesOnlyTheWholeGrantRevision) {
  // The share is written straight to the store, because the capability form refuses share.devterm
  // and could not produce it.
  ASSERT_TRUE(s_->CreateShare(ctx_, {.ID = "share_0000000000000002", .OwnerAccountID = "acct_a",
                                     .GranteeAccountID = "acct_b", .OwnerDeviceID = "dev_a", .Status = "pending",
                                     .CreatedAt = base::Time::Unix(1'780'000'000),
                                     .UpdatedAt = base::Time::Unix(1'780'000'000),
                                     .Caps = {"share.devterm"}}));
  // The stored grant is at revision 12, the number the accept form has to send back.
  store::testing::Script(*s_, "INSERT INTO devterm_share_grants (share_id, device_id, grantee_account_id, shell_user, "
                              "never, since_unix, rev, updated_at) VALUES ('share_0000000000000002', 'dev_a', "
                              "'acct_b', 'root', 1, 1780000000, 12, '2026-06-01T00:00:00Z')");
  const std::string accept = "/ui/shares/share_0000000000000002/accept";
  // A revision with anything after its digits is no revision: the grant
  // shown is not the one stored.
  for (const char* rev : {"12abc", "12 ", "+12", "12.0"}) {
    // A lenient number parser would read 12 out of each of these texts, for instance out of
    // "12abc", and take it for the stored revision. The answer must be 409, and the share must
    // stay pending.
    auto a = post("acct_b", accept, form({{"devterm_rev", rev}}));
    EXPECT_EQ(a.status, 409) << rev << ": " << a.body.substr(0, 200);
  }
  // This succeeds only if none of the refused attempts above changed the share, since accepting
  // needs it pending.
  EXPECT_EQ(post("acct_b", accept, form({{"devterm_rev", "12"}})).status, 303);
}

TEST_F(SharesPage, PublishedServicesOnMyDevices) {
  // b publishes on a's device through a share with the publish capability.
  ASSERT_TRUE(s_->CreateShare(ctx_, {.ID = "share_0000000000000001", .OwnerAccountID = "acct_a",
                                     .GranteeAccountID = "acct_b", .OwnerDeviceID = "dev_a", .Status = "accepted",
                                     .CreatedAt = base::Time::Unix(1'780'000'000),
                                     .UpdatedAt = base::Time::Unix(1'780'000'000),
                                     .Caps = {"share.gateway_publish"}}));
  // Both services sit on a's device and differ in their account: gws_b must be listed for a, while
  // gws_a is the counterexample that must not be.
  ASSERT_TRUE(s_->CreateGatewayService(ctx_, {.ID = "gws_b", .AccountID = "acct_b", .Subdomain = "bsite",
                                              .DeviceID = "dev_a", .Port = 8080, .Scheme = "http",
                                              .AuthMode = "members", .Enabled = false}));
  ASSERT_TRUE(s_->CreateGatewayService(ctx_, {.ID = "gws_a", .AccountID = "acct_a", .Subdomain = "asite",
                                              .DeviceID = "dev_a", .Port = 8081, .Scheme = "http",
                                              .AuthMode = "members", .Enabled = false}));
  const std::string body = page("acct_a").body;
  EXPECT_NE(body.find("别人发布在我设备上的对外服务"), std::string::npos);
  // The cells are matched as one run, which also fixes their order: subdomain, device, address,
  // publisher and state. The address joins dev_a's virtual IP from SetUp with the service's port
  // 8080, and Enabled = false gives "未启用".
  EXPECT_NE(body.find("<td class=\"mono\">bsite</td><td>host-dev_a</td><td class=\"mono\">10.168.0.10:8080</td>"
                      "<td>b@example.com</td><td>未启用</td>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("asite"), std::string::npos) << "one's own service is not listed";
  // Owning the device is not enough: this route takes down other accounts' services only, so a's
  // own service counts as not found.
  auto own = post("acct_a", "/ui/shares/published/gws_a/remove");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.body, "service not found\n");
  EXPECT_EQ(post("acct_b", "/ui/shares/published/gws_b/remove").status, 404) << "only the device's owner";
  // The refused attempt by b comes first, while the service still exists, so its 404 is about
  // standing and not about a missing row.
  EXPECT_EQ(post("acct_a", "/ui/shares/published/gws_b/remove").status, 303);
  // Removal deletes the service's row; it does not merely disable it.
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT id FROM gateway_services WHERE id = 'gws_b'").empty());
}

// Other accounts' e-mails, device names and notes, share and service ids
// and subdomains full of markup, URL and JSON breakers: both sides' pages
// keep them as data.
TEST_F(SharesPage, HostileFieldsOfOtherAccountsStayData) {
  using html::testing::Token;
  // The text closes attributes in either quote style, then a tag, and then tries to add elements.
  // Its script has no src and its img has an onerror, which is what the token loop below looks for
  // if any of it turns into markup.
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>{\"a\":\"}]\u2028@x";
  const std::string js = "javascript:alert(3)//@x";
  // A single quote inside an SQL string literal is written twice, and evil contains one.
  const auto sqlText = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // a's address becomes the javascript: text and b's the markup. The prefixes "h" and "n" let the
  // checks tell a device's host name from its note. Sessions are issued by account id, so changing
  // the addresses does not affect them.
  store::testing::Script(*s_, "UPDATE accounts SET email = " + sqlText(evil) + " WHERE id = 'acct_b';"
                              "UPDATE accounts SET email = " + sqlText(js) + " WHERE id = 'acct_a';"
                              "UPDATE devices SET hostname = " + sqlText("h" + evil) + ", note = " +
                              sqlText("n" + evil) + " WHERE id IN ('dev_a', 'dev_b')");
  // One id breaks out of double-quoted attributes, the other out of single-quoted ones. Both would
  // open a u element, whose absence is checked below.
  const std::string outID = "share_\"><u>o", inID = "share_'><u>i";
  // ASSERT_TRUE inside the lambda returns from the lambda only, so the test body goes on after a
  // failed insert.
  const auto share = [&](const std::string& id, const std::string& owner, const std::string& grantee,
                         const std::string& device, const std::string& status, std::vector<std::string> caps) {
    ASSERT_TRUE(s_->CreateShare(ctx_, {.ID = id, .OwnerAccountID = owner, .GranteeAccountID = grantee,
                                       .OwnerDeviceID = device, .Status = status,
                                       .CreatedAt = base::Time::Unix(1'780'000'000),
                                       .UpdatedAt = base::Time::Unix(1'780'000'000), .Caps = std::move(caps)}));
  };
  // With one share in each direction, both accounts' pages render a sent and a received row. The
  // pending one is what gives a's page an accept form.
  share(outID, "acct_a", "acct_b", "dev_a", "accepted", {"share.gateway_publish"});
  share(inID, "acct_b", "acct_a", "dev_b", "pending", {"share.exit_node"});
  ASSERT_TRUE(s_->CreateGatewayService(ctx_, {.ID = "gws_\"><u>s", .AccountID = "acct_b", .Subdomain = "s" + evil,
                                              .DeviceID = "dev_a", .Port = 8080, .Scheme = "http",
                                              .AuthMode = "members", .Enabled = true}));
  for (const std::string account : {"acct_a", "acct_b"}) {
    auto a = page(account);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    const auto toks = html::testing::Tokenize(a.body);
    int scripts = 0;
    for (const auto& t : toks) {
      // Values that were escaped properly reach the tokenizer as text or attribute values, so only
      // start tags can reveal one that became markup.
      if (t.kind != Token::StartTag) continue;
      EXPECT_NE(t.name, "img") << account;
      EXPECT_NE(t.name, "u") << account;
      EXPECT_EQ(t.Attr("onerror"), nullptr) << account;
      if (t.name == "script") {
        ++scripts;
        EXPECT_NE(t.Attr("src"), nullptr) << account << ": inline script";
      }
      if (t.name == "form" && t.Attr("method") && *t.Attr("method") == "post") {
        ASSERT_NE(t.Attr("action"), nullptr);
        // rfind with position 0 tests only the beginning of the string, so the action must start
        // with "/ui/".
        EXPECT_EQ(t.Attr("action")->rfind("/ui/", 0), 0u) << *t.Attr("action");
      }
      for (const char* u : {"href", "action", "src", "formaction"}) {
        if (t.Attr(u)) {
          EXPECT_EQ(t.Attr(u)->find("javascript:"), std::string::npos) << *t.Attr(u);
        }
      }
      for (const char* j : {"hx-vals", "hx-headers"}) {
        if (t.Attr(j)) {
          // With exceptions turned off, parse returns a discarded value for malformed JSON, so a
          // broken attribute fails the check without throwing.
          EXPECT_FALSE(nlohmann::json::parse(*t.Attr(j), nullptr, false).is_discarded()) << *t.Attr(j);
        }
      }
    }
    // The page has scripts of its own; finding none would mean the checks above ran over an
    // incomplete token list.
    EXPECT_GT(scripts, 0) << account;
  }
  // The values come back whole where they are shown, the ids escaped in URLs.
  const auto owner = html::testing::Tokenize(page("acct_a").body);
  // The lookup uses the raw id: the tokenizer undoes the HTML escaping, so a match means the id
  // survived as a single attribute value.
  const std::string out = testing::textWhere(owner, "id", "share-out-" + outID);
  EXPECT_TRUE(testing::contains(out, evil)) << out;
  EXPECT_TRUE(testing::contains(out, "n" + evil)) << out;
  EXPECT_TRUE(testing::contains(testing::textWhere(owner, "id", "share-in-" + inID), evil));
  EXPECT_NE(testing::byID(owner, "share-in-" + inID), nullptr);
  const std::string published = testing::textWhere(owner, "id", "shares-published");
  EXPECT_TRUE(testing::contains(published, "s" + evil)) << published;
  int shown = 0;  // the subdomain, the device's note and the publisher's e-mail
  for (auto at = published.find(evil); at != std::string::npos; at = published.find(evil, at + 1)) ++shown;
  // "s" + evil, "n" + evil and the bare address each contain the text once. The host name "h" +
  // evil would add a fourth match if this section showed it.
  EXPECT_EQ(shown, 3) << published;
  std::vector<std::string> actions;
  for (const auto& t : owner) {
    if (t.kind == Token::StartTag && t.name == "form" && t.Attr("action")) actions.push_back(*t.Attr("action"));
  }
  // In the path the breaking characters are percent-encoded: a double quote as %22, a single quote
  // as %27, and the angle brackets as %3C and %3E. So share_"><u>o turns into share_%22%3E%3Cu%3Eo
  // and stays one path segment.
  for (const std::string want : {"/ui/shares/share_%22%3E%3Cu%3Eo/revoke", "/ui/shares/share_%27%3E%3Cu%3Ei/accept",
                                 "/ui/shares/published/gws_%22%3E%3Cu%3Es/remove"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), want), actions.end()) << want;
  }
  const auto grantee = html::testing::Tokenize(page("acct_b").body);
  EXPECT_TRUE(testing::contains(testing::textWhere(grantee, "id", "share-in-" + outID), js));
  // The device has a note as its label, so the host name is expected as the smaller text beneath
  // it.
  EXPECT_TRUE(testing::contains(testing::textWhere(grantee, "id", "share-out-" + inID), "h" + evil));
}

// What every row would repeat is sent once: a capability's tooltip and
// grant confirmation sit in the invite form and the rows only name the
// capability; a form names its confirmation, whose text is the page
// script's (a static file: the page carries none of those texts).
// A row whose texts differ from the form's keeps its own.
TEST(SharesTemplate, RowsSendNoRepeatedTexts) {
  // The template is rendered from hand-made data, without server or store, so the exact number of
  // rows is known for the counts below.
  templates::sharesData d;
  d.Active = "shares";
  d.CreateCaps = shareCapViews(sharecaps::Set{});
  const auto caps = shareCapViews(sharecaps::NewSet({"share.exit_node"}));
  // The first sent row cannot edit its capabilities and the other two can, so both ways of showing
  // them are covered.
  for (int i = 0; i < 3; ++i) {
    d.Outgoing.push_back({.ID = "out_" + std::to_string(i), .GranteeEmail = "b@example.com", .DeviceLabel = "nas",
                          .StatusLabel = "已接受", .CanRevoke = true, .Reinvitable = true, .Caps = caps,
                          .CanEditCaps = i > 0});
    d.Incoming.push_back({.ID = "in_" + std::to_string(i), .OwnerEmail = "c@example.com", .DeviceLabel = "box",
                          .StatusLabel = "已接受", .CanLeave = true, .Caps = caps});
  }
  // Only the first capability's note differs from the invite form's, so this row must bring its
  // own text for that one and refer to the form for the rest.
  auto odd = caps;
  odd[0].Note = "另一种说明";
  d.Incoming.push_back({.ID = "in_odd", .OwnerEmail = "c@example.com", .StatusLabel = "已接受", .Caps = odd});

  html::Builder b;
  templates::shares(b, d);
  const std::string page(std::move(b).Take().str());
  const auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1)) ++n;
    return n;
  };
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(d.CreateCaps.empty());
  for (const auto& c : d.CreateCaps) {
    EXPECT_EQ(count(c.Note), 1) << c.Cap;
    // Capabilities without a confirmation are skipped, since an empty search text would match at
    // every position of the page.
    if (!c.ConfirmText.empty()) {
      EXPECT_EQ(count(c.ConfirmText), 1) << c.Cap;
    }
  }
  // Every row names each capability (boxes or badges) but for the odd
  // row's changed one, which carries its own note.
  const int perRow = static_cast<int>(caps.size());
  // Three sent rows, three received ones and the odd one make seven. With four capabilities, for
  // example, that is 7 * 4 - 1 = 27 references.
  EXPECT_EQ(count("data-cap=\""), 7 * perRow - 1);
  EXPECT_NE(page.find("title=\"另一种说明\""), std::string::npos);
  EXPECT_EQ(count("data-confirm=\"revoke\""), 3);
  // The odd row does not set CanLeave, so only the three regular received rows offer leaving.
  EXPECT_EQ(count("data-confirm=\"leave\""), 3);
  // Each text must be absent from the page and present in the script; checking the page alone
  // would also pass if the wording had been lost from both.
  const assets::Asset* script = assets::Find("v2/shares.js");
  ASSERT_NE(script, nullptr);
  for (std::string_view text : {"确认撤销此共享?", "退出后这条共享立即结束", "删除后可以重新邀请同一个人、同一范围。"}) {
    EXPECT_EQ(count(std::string(text)), 0) << text;
    EXPECT_NE(script->Data.find(text), std::string_view::npos) << text;
  }
}

// The device-terminal controls from fixture records: no real grant can
// exist before the device-terminal share builders are installed.
TEST(SharesTemplate, DeviceTerminalControlsFromFixtures) {
  templates::sharesData d;
  d.Active = "shares";
  d.DevTermLabel = "设备终端（以指定系统用户登录）";
  d.DevTermLease = "15 分钟";
  d.Devices = {{.ID = "dev_1", .Name = "nas", .VIP = "10.168.0.5"}, {.ID = "dev_2", .Name = "pi"}};
  // The first block is ready: its field names are built as prefix, field and suffix, so
  // "devterm_", "user" and ".dev_1" give "devterm_user.dev_1". The second has only an UnreadyText
  // and must render as a disabled box with that reason.
  d.CreateDevTerm = {
      {.DeviceID = "dev_1", .DeviceLabel = "nas",
       .Fields = {.Pre = "devterm_", .Suf = ".dev_1",
                  .Users = {{.Value = "root", .Label = "root"}, {.Value = "mia", .Label = "mia(设备默认用户)", .Default = true,
                                                                 .DedicatedBlock = "设备默认用户不能作专用账号"}},
                  .TTLs = {{.Value = "7d", .Label = "7 天", .Selected = true}, {.Value = "never", .Label = "不限"}},
                  .Required = true}},
      {.DeviceID = "dev_2", .DeviceLabel = "pi", .UnreadyText = "设备离线,无法列出系统用户"}};
  templates::shareOwnerView out{.ID = "share_1", .GranteeEmail = "b@example.com", .DeviceLabel = "nas",
                                .StatusLabel = "已接受", .CanRevoke = true, .Reinvitable = true, .CanEditCaps = true};
  // DevTerm is optional and has to be set before the user and lifetime lists are filled through
  // it.
  out.DevTerm = templates::shareDTOutView{.Granted = true, .Summary = "root · 7 天", .StateOK = true,
                                          .StateText = "可用", .CurrentUser = "root", .Accepted = true};
  out.DevTerm->Users = {{.Value = "root", .Label = "root", .Selected = true}, {.Value = "mia", .Label = "mia", .Default = true}};
  out.DevTerm->TTLs = {{.Value = "1d", .Label = "1 天"}, {.Value = "7d", .Label = "7 天", .Selected = true}};
  d.Outgoing = {out};
  templates::shareGranteeView in{.ID = "share_2", .OwnerEmail = "c@example.com", .DeviceLabel = "box",
                                 .StatusLabel = "待接受", .CanAccept = true, .CanDecline = true};
  // The revision shown to the grantee travels back as the hidden devterm_rev field, the value the
  // accept route compares with the stored grant.
  in.DevTerm = templates::shareDTInView{.Rev = 7, .Pending = true, .Face = "接受后可以 root 登录 box"};
  d.Incoming = {in};

  html::Builder b;
  templates::shares(b, d);
  const std::string page(std::move(b).Take().str());
  // These are literal pieces of the output, so attribute order and spacing count; a harmless
  // reordering in the template also needs a change here.
  for (const char* part : {
           // The unready block: its reason and a disabled box.
           "<input type=\"checkbox\" value=\"1\" data-dt-grant name=\"devterm.dev_2\" disabled> 设备终端（以指定系统用户登录） · pi",
           "<p class=\"hint sh-dt-unready\">设备离线,无法列出系统用户</p>",
           // The ready block's fields, named with the prefix and suffix.
           "name=\"devterm.dev_1\"", "name=\"devterm_user.dev_1\" data-dt-required=\"1\"",
           "name=\"devterm_ttl.dev_1\"", "name=\"devterm_dedicated.dev_1\"",
           "<input type=\"hidden\" data-dt-owner-confirm value=\"\" name=\"devterm_confirm_owner_user.dev_1\">",
           "<option value=\"mia\" data-default-user=\"1\" data-dedicated-block=\"设备默认用户不能作专用账号\">",
           // The sent share's edit, end and clear forms.
           "data-dt-form=\"edit\" data-dt-peer=\"b@example.com\" data-dt-label=\"nas\" data-dt-current-user=\"root\" "
           "data-dt-accepted=\"1\">",
           "<input type=\"hidden\" name=\"action\" value=\"end\"><input type=\"hidden\" name=\"slot\" value=\"0\">",
           "<input type=\"hidden\" name=\"action\" value=\"clear\">", "保存设备终端", "结束对方全部窗口",
           // The received share: what accepting grants, the revision posted.
           "接受后可以 root 登录 box", "<input type=\"hidden\" name=\"devterm_rev\" value=\"7\">",
           "接受后，对方这台设备与你的全部设备在网络层互相可达（授予的能力不改变这一点）。",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("<noscript"), std::string::npos);
}

}  // namespace
}  // namespace webui
