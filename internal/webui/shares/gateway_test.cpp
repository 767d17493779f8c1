// The gateway services page through its routes: the create checks in
// order, who may switch, edit, delete and re-member a service, the apply
// panel, and one account group's device options and rows.
#include "internal/webui/shares/gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "internal/base/url.h"
#include "internal/gateway/routes.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/page_testutil_test.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// acct_a and acct_b are members with "gateway.manage@self", acct_owner the
// owner. dev_a is a's; dev_b, dev_b2 are b's, dev_b2 shared to a with the
// publish capability; dev_det was a's and has moved away; dev_o is the owner's.
class GatewayPage : public store::testing::DeviceFixture {
 protected:
  void SetUp() override {
    // The base setup has to come first: the lines below write through s_ and ctx_ and use acct_a
    // and acct_b as accounts that already exist, as only acct_owner is inserted here.
    DeviceFixture::SetUp();
    // This email equals the AdminEmail handed to the server below, and that match makes the
    // account the owner. It is given no capability, so what it may do in these tests does not come
    // from a grant.
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z')");
    for (const char* acct : {"acct_a", "acct_b"}) ASSERT_TRUE(s_->GrantCapability(ctx_, acct, "gateway.manage@self"));
    create(device("dev_a", "10.168.0.10", "acct_a"));
    create(device("dev_det", "10.168.0.11", "acct_a"));
    create(device("dev_b", "10.168.0.20", "acct_b"));
    create(device("dev_b2", "10.168.0.21", "acct_b"));
    create(device("dev_o", "10.168.0.30", "acct_owner"));
    // The device is created attached and then marked detached in place, so its row still exists
    // under acct_a. That is why the create route can answer that the device has switched accounts,
    // and not that it does not exist.
    store::testing::Script(*s_, "UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'dev_det'");
    const base::Time at = base::Time::Unix(1'780'000'000);
    // The share covers dev_b2 alone. acct_a may therefore publish on dev_b2, while the same
    // attempt on dev_b, a device of the same owner, is refused with 403.
    ASSERT_TRUE(s_->CreateShare(ctx_, {.ID = "sh_1", .OwnerAccountID = "acct_b", .GranteeAccountID = "acct_a",
                                       .OwnerDeviceID = "dev_b2", .Status = "accepted", .CreatedAt = at,
                                       .UpdatedAt = at, .Caps = {"share.gateway_publish"}}));
    // The same issuer signs the session tokens in post() and is given to the server as Tokens;
    // with two different secrets no session made by the tests would verify.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    h_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                               .AdminEmail = "owner@example.test", .ServerVIP = "10.168.0.1", .Writable = true,
                               .RootDomain = "gw.example.test", .GwStatusPath = status_})
             ->routes();
  }
  // Sends a form as the given account with a new console session per call. The CSRF header is
  // derived from the same token that goes into the cookie, so the two must not come from separate
  // sessions. A body without a csrf_token field is accepted too, as the creates with form({})
  // show.
  testing::Answer post(const std::string& account, const std::string& path, const std::string& body) {
    // The session is issued at generation 0, which fits accounts whose password was never
    // rewritten. After a password write the account moves to the next generation and such a
    // session would no longer count as live.
    const std::string tok = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    return testing::serve(h_, "POST", path,
                          {{"Cookie", "velta_session=" + tok},
                           {"X-CSRF-Token", csrfTokenOf(tok)},
                           {"Content-Type", "application/x-www-form-urlencoded"}},
                          body);
  }
  // A create form: the defaults with the given fields replaced.
  static std::string form(std::map<std::string, std::string> over) {
    // Unchanged, these values are a create that acct_a may make. Fields can be replaced or added
    // but not dropped, so a case for a missing value passes an empty string, as in {"port", ""}.
    std::map<std::string, std::string> f{{"subdomain", "web"}, {"device_id", "dev_a"}, {"port", "8080"},
                                         {"scheme", "http"},   {"auth_mode", "members"}};
    for (auto& [k, v] : over) f[k] = v;
    return testing::form(f);
  }
  // Returns an empty string when no row has the subdomain, which the tests use as proof that a
  // service was deleted or renamed.
  std::string serviceID(const std::string& subdomain) {
    auto rows = store::testing::Sql(*s_, "SELECT id FROM gateway_services WHERE subdomain = '" + subdomain + "'");
    return rows.empty() ? "" : rows[0].Text(0);
  }
  // A missing row and a disabled one both give false, so a false result shows the disabled state
  // only where the service is known to exist.
  bool enabled(const std::string& subdomain) {
    auto rows = store::testing::Sql(*s_, "SELECT enabled FROM gateway_services WHERE subdomain = '" + subdomain + "'");
    return !rows.empty() && rows[0].Text(0) == "1";
  }

  std::shared_ptr<token::Issuer> issuer_;
  httpd::Handler h_;
  const std::string csrf_ = std::string(64, 'c');
  // The path is fixed when the fixture is built and handed to the server once, but nothing is
  // written there in SetUp. The server reads the file again for each answer, so a test can rewrite
  // it between two requests.
  const std::string status_ = dir_.File("apply-status.json");
};

// The cases share one store and run in sequence. The refused ones mostly carry the default
// subdomain "web", so if one of them stored a row, the accepted " web " later on would fail with
// 409. The final case relies on that accepted row to meet a taken name.
TEST_F(GatewayPage, CreateChecksInOrder) {
  // The expected text is built from the validator's own error, so these cases pin the prefix, the
  // line end and which check answered; the wording itself is spelled out only for "home".
  const auto labelText = [](std::string_view l) { return "子域名不合法: " + gateway::ValidateLabel(l).error().Text() + "\n"; };
  // Uses the server's address and dev_a's, as the route would for the default form. Ports 0, 65536
  // and -1 parse as numbers and are refused here by the target check, while "80a" and "" already
  // fail at the number parse with another message.
  const auto targetText = [](std::int64_t port) {
    return "目标不合法: " + gateway::ValidateTarget("10.168.0.1", "10.168.0.10", port, "http").error().Text() + "\n";
  };
  struct Case {
    std::string who;
    std::map<std::string, std::string> over;
    int status;
    std::string body;  // empty: the body fragment
  };
  // Rows with two faults fix the order of the checks. "www" with port "80a" answers for the label,
  // "80a" with scheme "ftp" for the port, and "ftp" with no device for the scheme. A non-owner's
  // passthrough is refused for its standing even when confirmed, and the owner's confirmation must
  // be "yes": "on" counts as none. The accepted " web " is stored trimmed, which the 409 for "web"
  // at the end shows.
  for (const auto& c : std::vector<Case>{
           {"acct_a", {{"subdomain", "home"}}, 400, "子域名不合法: label \"home\" is reserved\n"},
           {"acct_a", {{"subdomain", "www"}, {"port", "80a"}}, 400, labelText("www")},
           {"acct_a", {{"subdomain", "xn--a"}}, 400, labelText("xn--a")},
           {"acct_a", {{"subdomain", "Upper"}}, 400, labelText("Upper")},
           {"acct_a", {{"port", "80a"}, {"scheme", "ftp"}}, 400, "端口必须是 1-65535 的数字\n"},
           {"acct_a", {{"port", ""}}, 400, "端口必须是 1-65535 的数字\n"},
           {"acct_a", {{"port", "0"}}, 400, targetText(0)},
           {"acct_a", {{"port", "65536"}}, 400, targetText(65536)},
           {"acct_a", {{"port", "-1"}}, 400, targetText(-1)},
           {"acct_a", {{"scheme", "ftp"}, {"device_id", ""}}, 400, "scheme 必须是 http 或 https_insecure\n"},
           {"acct_a", {{"device_id", ""}}, 400, "device_id required\n"},
           {"acct_a", {{"device_id", "dev_nope"}}, 400, "设备不存在\n"},
           {"acct_a", {{"device_id", "dev_det"}}, 400, "该设备已切换到其它账号,不能作为对外服务的目标\n"},
           {"acct_a", {{"device_id", "dev_b"}}, 403, "所选设备不属于目标账号,且未获得对方的「对外服务发布」授权\n"},
           {"acct_a", {{"device_id", "dev_b2"}, {"auth_mode", "passthrough"}}, 403,
            "共享设备上只能登记 members(需登录)模式的服务\n"},
           {"acct_a", {{"auth_mode", "open"}}, 400, "auth_mode 必须是 members 或 passthrough\n"},
           {"acct_a", {{"auth_mode", "passthrough"}, {"confirm_passthrough", "yes"}}, 403,
            "只有 owner 可登记或修改 passthrough(无鉴权)服务\n"},
           {"acct_a", {{"account_id", "acct_b"}, {"device_id", "dev_b"}}, 403, "无权跨账号登记对外服务\n"},
           {"acct_owner", {{"subdomain", "open"}, {"device_id", "dev_o"}, {"auth_mode", "passthrough"}}, 400,
            "无鉴权(passthrough)服务需要二次确认\n"},
           {"acct_owner", {{"subdomain", "open"}, {"device_id", "dev_o"}, {"auth_mode", "passthrough"},
                           {"confirm_passthrough", "on"}}, 400, "无鉴权(passthrough)服务需要二次确认\n"},
           // Accepted: a's own device, the shared one, the owner's confirmed passthrough, the owner for b.
           {"acct_a", {{"subdomain", " web "}}, 200, ""},
           {"acct_a", {{"subdomain", "pub"}, {"device_id", "dev_b2"}}, 200, ""},
           {"acct_owner", {{"subdomain", "open"}, {"device_id", "dev_o"}, {"auth_mode", "passthrough"},
                           {"confirm_passthrough", "yes"}}, 200, ""},
           {"acct_owner", {{"subdomain", "shop"}, {"device_id", "dev_b"}, {"account_id", "acct_b"}}, 200, ""},
           {"acct_a", {{"device_id", "dev_a"}}, 409, "该子域名已被占用\n"},
       }) {
    auto a = post(c.who, "/ui/admin/gateway/create", form(c.over));
    const std::string where = c.who + " " + form(c.over);
    EXPECT_EQ(a.status, c.status) << where << "\n" << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << where;
    }
  }
  // Every new service starts disabled, under the account it was made for.
  for (const char* sub : {"web", "pub", "open", "shop"}) EXPECT_FALSE(enabled(sub)) << sub;
  auto rows = store::testing::Sql(*s_, "SELECT account_id FROM gateway_services WHERE subdomain = 'shop'");
  // This stops the test on a wrong count, since the next line reads rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(0), "acct_b");
}

TEST_F(GatewayPage, StandingsToggleEditDeleteAndMembers) {
  ASSERT_EQ(post("acct_a", "/ui/admin/gateway/create", form({})).status, 200);
  ASSERT_EQ(post("acct_a", "/ui/admin/gateway/create", form({{"subdomain", "pub"}, {"device_id", "dev_b2"}})).status, 200);
  // The routes are keyed by service id, so both paths are taken now and stay valid: web still
  // reaches the service after its subdomain has become "web2".
  const std::string web = "/ui/admin/gateway/" + serviceID("web"), pub = "/ui/admin/gateway/" + serviceID("pub");
  const std::string csrf = "csrf_token=" + csrf_;

  // A stranger (b for a's service on a's device) reaches nothing.
  for (const char* act : {"/toggle", "/edit", "/delete"}) {
    // The body is a complete, valid form, so the 404 from the edit route comes from the caller's
    // standing and not from a field check.
    auto a = post("acct_b", web + act, form({}));
    EXPECT_EQ(a.status, 404) << act;
    EXPECT_EQ(a.body, "service not found\n") << act;
  }
  EXPECT_EQ(post("acct_b", web + "/members", csrf).body, "无权操作其它账号的对外服务\n");
  EXPECT_EQ(post("acct_a", "/ui/admin/gateway/gws_nope/toggle", csrf).status, 404);

  // The manager of the account flips it on; the answer is the body with the row enabled.
  auto on = post("acct_a", web + "/toggle", csrf);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(enabled("web"));
  EXPECT_NE(on.body.find("● 已启用"), std::string::npos);
  // The link's host is the subdomain put before the configured root domain: "web" and
  // "gw.example.test" give web.gw.example.test.
  EXPECT_NE(on.body.find("<a target=\"_blank\" rel=\"noopener noreferrer\" href=\"https://web.gw.example.test\">"),
            std::string::npos)
      << on.body;
  EXPECT_NE(on.body.find("hx-disabled-elt=\"find button\""), std::string::npos);
  EXPECT_EQ(on.body.find("gw-grp-acct_b"), std::string::npos) << "a member sees only its own group";

  // b owns the machine behind pub: it may switch it off and delete it,
  // never switch it on or edit it.
  auto off = post("acct_b", pub + "/toggle", csrf);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "service not found\n");
  // The toggle request does not say which state is wanted; the stored flag decides what it means.
  // acct_a has to enable pub first, so that acct_b's next toggle is a switch-off.
  ASSERT_EQ(post("acct_a", pub + "/toggle", csrf).status, 200);
  EXPECT_TRUE(enabled("pub"));
  EXPECT_EQ(post("acct_b", pub + "/edit", form({{"subdomain", "pub2"}, {"device_id", "dev_b2"}})).status, 404);
  auto byDevice = post("acct_b", pub + "/toggle", csrf);
  EXPECT_EQ(byDevice.status, 200) << byDevice.body;
  EXPECT_FALSE(enabled("pub"));
  // The same request that succeeded just before is now refused: pub is off, so it would mean
  // switching on. Deleting stays open to acct_b in that state.
  EXPECT_EQ(post("acct_b", pub + "/toggle", csrf).status, 404);
  EXPECT_EQ(post("acct_b", pub + "/delete", csrf).status, 200);
  EXPECT_EQ(serviceID("pub"), "");

  // Edit by the manager: the new values, the state kept.
  auto ed = post("acct_a", web + "/edit", form({{"subdomain", "web2"}, {"port", "9090"}}));
  ASSERT_EQ(ed.status, 200) << ed.body;
  // The old name finds nothing, so the edit renamed the row and did not add a second one.
  EXPECT_EQ(serviceID("web"), "");
  EXPECT_TRUE(enabled("web2"));
  EXPECT_EQ(post("acct_a", web + "/edit", form({{"subdomain", "home"}})).status, 400);

  // Members: the ticked set in full; nothing ticked clears it.
  ASSERT_EQ(post("acct_a", web + "/members", csrf + "&member_account_id=acct_b&member_account_id=acct_a").status, 200);
  // acct_b is the account to ask about because the service belongs to acct_a: its access can come
  // only from the member list.
  auto in = s_->IsAccountAuthorizedForService(ctx_, "acct_b", "web2");
  EXPECT_TRUE(in && *in);
  ASSERT_EQ(post("acct_a", web + "/members", csrf).status, 200);
  in = s_->IsAccountAuthorizedForService(ctx_, "acct_b", "web2");
  // The first test requires the lookup itself to succeed, so a store error is not taken for a
  // "no".
  EXPECT_TRUE(in && !*in);
}

TEST_F(GatewayPage, FullPageInsideTheShell) {
  const auto get = [&](const std::string& account) {
    return testing::serve(h_, "GET", "/ui/admin/gateway",
                          {{"Cookie", "velta_session=" + webui::issueConsoleSession(*issuer_, account, 0)->Token +
                                          "; velta_csrf=" + csrf_}});
  };
  auto page = get("acct_a");
  ASSERT_EQ(page.status, 200) << page.body;
  // Several fragments span two neighbouring elements on purpose: they pin the nesting and order of
  // shell and body, such as the overlay host following directly on the closed body.
  for (const char* part : {"<!DOCTYPE html>", "/ui/static/v2/pages/gateway.css", "aria-current=\"page\" data-nav=\"gateway\"",
                           "<h1>对外服务</h1><p class=\"sub\">App Gateway</p>", "<code>*.gw.example.test</code>",
                           "<div id=\"gateway-body\"><section class=\"card gw-apply\">",
                           "id=\"gw-grp-acct_a\" data-account=\"acct_a\" open",
                           "</div><div class=\"overlay-host\"", "/ui/static/v2/app.js"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.body.find("gw-grp-acct_b"), std::string::npos);
  EXPECT_EQ(page.body.find("hx-trigger"), std::string::npos) << "the page never polls";
  EXPECT_EQ(page.body.find("gw-member-choices"), std::string::npos) << "no row, no members editor";

  // A row's members editor carries only the ticked ids; the choices are the
  // page's one list of every account (the page script leaves out the own one).
  ASSERT_EQ(post("acct_a", "/ui/admin/gateway/create", form({})).status, 200);
  ASSERT_EQ(post("acct_a", "/ui/admin/gateway/" + serviceID("web") + "/members",
                 "csrf_token=" + csrf_ + "&member_account_id=acct_b&member_account_id=acct_owner")
                .status,
            200);
  page = get("acct_a");
  // The ticked ids are joined by a space in one attribute of the row, which the page script can
  // match against the shared choices.
  EXPECT_NE(page.body.find("data-members=\"acct_b acct_owner\"><input type=\"hidden\" name=\"csrf_token\""),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("2 个成员 · 可选"), std::string::npos);
  const auto choices = page.body.find("<template id=\"gw-member-choices\">");
  ASSERT_NE(choices, std::string::npos);
  // Cuts from the opening tag up to the closing one. The length of this piece also marks where the
  // search after the list begins, so the template's own inputs are not counted as repeated ones.
  const std::string list = page.body.substr(choices, page.body.find("</template>", choices) - choices);
  for (const char* acct : {"acct_a", "acct_b", "acct_owner"}) {
    EXPECT_NE(list.find(std::string("value=\"") + acct + "\""), std::string::npos) << acct;
  }
  EXPECT_EQ(list.find("checked"), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"member_account_id\"", choices + list.size()), std::string::npos)
      << "no row repeats the accounts";
  // Without the capability the page is not reached.
  store::testing::Script(*s_, "DELETE FROM account_capabilities WHERE account_id = 'acct_b'");
  // A fresh session does not help: the token is issued from account and generation alone, and the
  // capability is looked up in the store on the request.
  EXPECT_NE(get("acct_b").status, 200);
}

TEST_F(GatewayPage, ApplyPanelAndRejectedScope) {
  const char* tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards tz
  // serves only to tell whether the variable was set. UTC is forced because the panel prints local
  // time and the test expects 08:30:00 for 08:30:00Z.
  const std::string oldTZ = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ASSERT_EQ(post("acct_a", "/ui/admin/gateway/create", form({})).status, 200);
  const std::string web = "/ui/admin/gateway/" + serviceID("web") + "/toggle", csrf = "csrf_token=" + csrf_;

  // Toggling is used here just to get the rendered body back. Each such post flips the service, so
  // "web" is on, off, on and off again over the four requests; nothing below depends on that
  // state.
  auto none = post("acct_a", web, csrf);
  EXPECT_NE(none.body.find("尚无应用记录(数据面未运行,或从未触发过一次应用)。"), std::string::npos) << none.body;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next request reads it.
  std::ofstream(status_) << R"({"Seq":3,"TS":"2026-05-19T08:30:00Z","Result":"ok","Rejected":[)"
                            R"({"Subdomain":"x","Reason":"r <b>"},{"Subdomain":"web","Reason":"gone"}]})";
  // Of the two rejections, acct_a is shown and counted only the one for its own "web"; "x" is no
  // service of its group. The owner gets both, with the reason "r <b>" escaped in the page.
  auto member = post("acct_a", web, csrf);
  EXPECT_NE(member.body.find("<span class=\"badge badge-ok\">成功</span> · 2026-05-19 08:30:00"), std::string::npos)
      << member.body;
  EXPECT_NE(member.body.find("1 条服务被生成器拒绝"), std::string::npos) << member.body;
  EXPECT_EQ(member.body.find("<code>x</code>"), std::string::npos);
  EXPECT_NE(member.body.find("<code>web</code> gone"), std::string::npos);
  auto owner = post("acct_owner", web, csrf);
  EXPECT_NE(owner.body.find("<code>x</code> r &lt;b&gt;"), std::string::npos) << owner.body;
  EXPECT_NE(owner.body.find("2 条服务被生成器拒绝"), std::string::npos);
  EXPECT_NE(owner.body.find("gw-grp-acct_b"), std::string::npos) << "the owner sees every account";

  // Opening the stream again truncates the old record. A null Rejected is valid and reads as no
  // rejections.
  std::ofstream(status_) << R"({"Seq":4,"TS":"2026-05-19T08:31:00Z","Result":"reload_failed","Rejected":null})";
  auto failed = post("acct_a", web, csrf);
  EXPECT_NE(failed.body.find("<span class=\"pill pill-danger\">失败(reload_failed)</span> · 2026-05-19 08:31:00"),
            std::string::npos);
  // Text that is no JSON, a time that does not parse and a number given as a string each make the
  // whole record unreadable; no partly filled status is returned. A missing file ends the same
  // way.
  for (const char* broken : {"{not json", R"({"Seq":5,"TS":"yesterday","Result":"ok"})", R"({"Seq":"5"})"}) {
    std::ofstream(status_) << broken;
    EXPECT_FALSE(readGatewayApplyStatus(status_)) << broken;
  }
  EXPECT_FALSE(readGatewayApplyStatus(dir_.File("missing.json")));
  // An unset TZ and an empty one both leave oldTZ empty, so the pointer decides between restoring
  // and unsetting.
  if (tz) {
    ::setenv("TZ", oldTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(GatewayGroup, DeviceOptionsRowsAndLiveFlag) {
  coordsvc::GatewayGroupView g{.AccountID = "acct_a", .Email = "a@example.com"};
  // The addresses are chosen so that numeric and text order differ: by number .9, .20, .50, .100,
  // as text .100, .20, .50, .9.
  g.Devices = {{.ID = "d1", .Hostname = "h1", .VIP = "10.168.0.100"},
               {.ID = "d2", .Hostname = "h2", .Note = "NAS", .VIP = "10.168.0.9"},
               {.ID = "d3", .Hostname = "h3", .VIP = "10.168.0.50", .SharedFromAccountID = "acct_0123456789",
                .SharedFromResolved = false},
               {.ID = "d4", .Hostname = "h4", .VIP = "10.168.0.20", .SharedFromAccountID = "acct_b",
                .SharedFromEmail = "b@example.com", .SharedFromResolved = true}};
  g.Services = {{.ID = "s1", .Subdomain = "gone", .DeviceID = "dx", .Port = 80, .Scheme = "http", .AuthMode = "members",
                 .Enabled = true},
                {.ID = "s2", .Subdomain = "nas", .DeviceID = "d2", .DeviceHostname = "h2", .DeviceNote = "NAS",
                 .DeviceVIP = "10.168.0.9", .DeviceResolved = true, .Port = 5000, .Scheme = "https_insecure",
                 .AuthMode = "passthrough", .Enabled = true}};
  const html::Secret csrf("t");
  // Only s1 is listed as live, so s2 stands for an enabled service that is left out of the
  // published set.
  const std::map<std::string, bool> live{{"s1", true}};
  auto grp = toGatewayAccountGroup(csrf, "gw.example.test", live, true, g);
  ASSERT_EQ(grp.Devices->size(), 4u);
  std::vector<std::string> order, labels;
  for (const auto& d : *grp.Devices) {
    order.push_back(d.ID + "=" + d.Name);
    labels.push_back(d.SharedFromEmail);
  }
  // The order is that of the numeric addresses, d2, d4, d3, d1, and a note takes the place of the
  // hostname where there is one, as in "NAS" for h2.
  EXPECT_EQ(order, (std::vector<std::string>{"d2=NAS", "d4=h4", "d3=h3", "d1=h1"}));
  // An own device has no label and a resolved sharer shows its email. An unresolved one shows the
  // first eight characters of its id: "acct_0123456789" becomes "acct_012".
  EXPECT_EQ(labels, (std::vector<std::string>{"", "b@example.com", "账号 acct_012", ""}));
  ASSERT_EQ(grp.Services.size(), 2u);
  EXPECT_EQ(grp.Services[0].DeviceName, "(设备已删除)");
  EXPECT_EQ(grp.Services[0].DeviceVIP, "");
  // The flag comes from the live map alone; that the device is gone does not clear it.
  EXPECT_TRUE(grp.Services[0].Live);
  EXPECT_EQ(grp.Services[1].Host, "nas.gw.example.test");
  EXPECT_TRUE(grp.Services[1].IsPassthrough);
  EXPECT_FALSE(grp.Services[1].Live);
  // With the live set unknown every row reads as live.
  EXPECT_TRUE(toGatewayAccountGroup(csrf, "gw.example.test", {}, false, g).Services[1].Live);

  // The rows as rendered: no link for a deleted device even when enabled,
  // the red target line; the not-published badge for a row that is not live;
  // the shared option's label.
  grp.CanCreate = true;
  html::Builder b;
  templates::gatewayAccountGroupCard(b, grp);
  // Take consumes the builder, so each further rendering below starts with a new one.
  const std::string out(std::move(b).Take().str());
  EXPECT_EQ(out.find("href=\"https://gone.gw.example.test\""), std::string::npos);
  EXPECT_NE(out.find("<span class=\"text-danger\">(设备已删除,不会生成路由)</span>:80 http"), std::string::npos) << out;
  EXPECT_NE(out.find("NAS 10.168.0.9:5000 https_insecure"), std::string::npos);
  EXPECT_NE(out.find("⚠ 不会被下发（公网 404）"), std::string::npos);
  EXPECT_NE(out.find(">h3 (10.168.0.50) — 共享自 账号 acct_012</option>"), std::string::npos) << out;
  // The live set unreadable: the alert, and no enabled row is marked unpublished.
  templates::gatewayView v{.LiveUnknown = true};
  // The unknown state is given twice and must agree: LiveUnknown on the view brings the alert,
  // while the false passed here makes the rows read as live and so keeps the badge away.
  v.Groups.push_back(toGatewayAccountGroup(csrf, "gw.example.test", {}, false, g));
  html::Builder body;
  templates::gatewayBody(body, v);
  const std::string unknown(std::move(body).Take().str());
  // Testing the start of the text also pins the alert's place ahead of the apply panel.
  EXPECT_TRUE(unknown.starts_with("<p class=\"alert alert-warn\" role=\"alert\">⚠ 本次未能读取下发状态")) << unknown;
  EXPECT_EQ(unknown.find("不会被下发"), std::string::npos);
  EXPECT_NE(unknown.find("尚无应用记录"), std::string::npos);

  // A non-owner may switch an enabled passthrough service off, never on.
  EXPECT_EQ(out.find("(仅 owner 可启用 passthrough)"), std::string::npos);
  // Only this flag changes from the card rendered above, so the hint and the missing toggle
  // address in the new row are due to the service being off.
  grp.Services[1].Enabled = false;
  html::Builder row;
  templates::gatewayServiceRowLine(row, grp.Services[1]);
  const std::string off(std::move(row).Take().str());
  EXPECT_NE(off.find("<span class=\"hint\">(仅 owner 可启用 passthrough)</span>"), std::string::npos) << off;
  EXPECT_EQ(off.find("/toggle"), std::string::npos);
}

}  // namespace
}  // namespace webui
