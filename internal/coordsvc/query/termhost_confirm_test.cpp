// The confirm sheets over the managed hosts' test world: each refusal is
// checked against the sheet and against its click on the same rows, and
// the sheets' texts against what the host reported.
#include "internal/coordsvc/query/termhost_confirm.h"

#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/hosts/relay_adopt_fixture_test.h"
#include "internal/coordsvc/fleet/release_source_test.h"

namespace coordsvc {
namespace {

using std::chrono::hours;

// Drives the four sheets against rows made by simulated host reports, real clicks and direct SQL.
// The refusal tests hand tables of cases to parity, which rebuilds the database per case and
// compares the sheet's error text with the click's; the others compare a sheet's wording with the
// facts just reported. The usual order is exchange a report, adopt by a click or by SQL, report
// progress, then ask for the sheet. Several tests end by sending the sheet's generations back
// through the click, which shows that the two fit together. The database, the clock now_ and the
// service svc_ are shared state of the fixture.
class TermHostConfirmTest : public RelayAdoptTest {
 protected:
  // Looks the service up on each call, so it follows svc_ when setMarker or a test puts a new
  // service in its place.
  Query& q() { return svc_->Query; }
  // IsOwner is left at its default, which is what the owner checks refuse; the account id plays no
  // part in those cases.
  static rbac::Subject member() { return {.AccountID = "acct_b"}; }
  template <typename V>
  static std::string text(const base::Result<V>& r) {
    // Flattens any view type to "ok" or its error text so that one string comparison covers both
    // outcomes. This template hides the base class's function of the same name, which is why
    // results of clicks are written as RelayAdoptTest::text.
    return r ? "ok" : r.error().Text();
  }
  void suspend(const std::string& dev) {
    sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES ('" + dev +
        "', 1, '2026-01-01T00:00:00Z', 'owner@example.com')");
  }
  void setMarker(std::string marker) {
    // Changes a copy of the dependencies and builds a new service from it. Rows written earlier
    // stay readable, so a test can switch the marker without setting up its host again.
    Deps d = svc_->Deps();
    d.OwnTermHostMarker = std::move(marker);
    svc_ = New(std::move(d));
  }
  // A backup stamp ("YYYYMMDD-HHMMSS", UTC) of that time.
  static std::string stamp(base::Time t) {
    // The inverse of the sheet's own parsing: "2026-01-08T09:30:00Z" is cut at offsets 0, 5, 8,
    // 11, 14 and 17 and becomes "20260108-093000". Anything finer than a second is lost.
    const std::string s = t.FormatRFC3339();
    return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
           s.substr(17, 2);
  }
  // A terminal-gateway host adopted at generation 1 on key "gw" with the
  // termgw unit waiting for an apply.
  protocol::TermRelayHostReport applyPendingTtyd() {
    // A digest of 64 "a" belongs to no known build, so a sheet made from this report also
    // announces that the program is replaced.
    auto r = ttydHost(std::string(64, 'a'));
    r.Ttyd->Files = {{.Name = "termgw_unit", .Class = "restart_needed"}};
    r.Ttyd->Rendered = {{"termgw_unit", kSHA}};
    r.Ttyd->Progress = {.AdoptGen = 1, .Phase = "apply_pending"};
    return r;
  }
  void adoptTtydRow() {
    // Sets the adopted state directly instead of clicking. An UPDATE changes nothing where no row
    // exists, so a report must have been exchanged first. The key "gw" has to equal the reported
    // HostID, or the checks refuse the host.
    sql("UPDATE termgw_host_adopt SET host_id = 'gw', desired = 'adopt', adopt_gen = 1 WHERE device_id = 'dev1'");
  }
  // md hosted by dev2, adopted, with its pieces waiting for an apply.
  protocol::TermRelayHostReport mdReport(protocol::TermHostProgress p) {
    // The address and token belong to relay "md", which the tests see as the default relay.
    // Progress is handed in, so {} stands for a host that has done nothing yet.
    auto r = manual("md", kTokMD, kMDEntry, "100.64.0.51");
    r.Facts.Adopt->Progress = std::move(p);
    return r;
  }
  void adoptMD() {
    // The three steps depend on their order: the report creates what the click adopts, and only
    // after the click does a report of generation 1 match the row.
    exchange(mdReport({}), "dev2");
    // A failed ASSERT in a helper returns from the helper alone; the test that called it carries
    // on.
    ASSERT_EQ(RelayAdoptTest::text(adopt("dev2")), "ok");
    exchange(mdReport({.AdoptGen = 1, .Phase = "apply_pending"}), "dev2");
  }

  struct parityCase {
    const char* name;
    bool again;  // re-adopt / re-apply
    std::function<void()> setup;
    std::string want;
    bool asMember = false;  // asked by a member instead of the owner
    // The sheet's answer where the sheet checks in an order of its own and
    // so refuses with another of the same errors; "" when it is want.
    std::string sheetWant = "";
  };
  // Each case on fresh rows (world, then its setup): the sheet's answer, then the
  // click's on the page's current generations, the same refusal unless the
  // case says otherwise.
  void parity(const std::vector<parityCase>& cases, const std::function<void()>& world,
              const std::function<std::string(const rbac::Subject&, bool)>& sheet,
              const std::function<std::string(const rbac::Subject&, bool)>& click) {
    int n = 0;
    for (const auto& c : cases) {
      // A numbered database per case, because setups delete rows, adopt hosts or suspend devices,
      // and none of that may leak into the next case.
      fresh("parity-" + std::to_string(++n) + ".db");
      // Some cases move the clock forward by 16 minutes, so it is set back before the world
      // reports; otherwise later cases would start from a shifted time.
      now_ = base::Time::Unix(1'800'000'000);
      world();
      c.setup();
      const rbac::Subject who = c.asMember ? member() : owner();
      // The sheet is asked first because it only reads. The click could change rows if it went
      // through, and the sheet would then be answering about another state.
      EXPECT_EQ(sheet(who, c.again), c.sheetWant.empty() ? c.want : c.sheetWant) << c.name << " (sheet)";
      EXPECT_EQ(click(who, c.again), c.want) << c.name << " (click)";
    }
  }
};

// Covers the refusals of adopting and re-adopting a manual relay. The base world is a single
// manual report from dev1, which could be adopted as it stands; each setup then breaks one
// condition, and the last two break two at once to show which is tested first.
TEST_F(TermHostConfirmTest, RelayAdoptionSheetRefusesWhereTheClickDoes) {
  const std::vector<parityCase> cases = {
      {"not the owner", false, [] {}, "forbidden: 只有控制台 owner 能接管或释放手工中转", true},
      {"never reported", false, [&] { sql("DELETE FROM devterm_relay_hosts WHERE device_id = 'dev1'"); },
       "not_found: 这台设备还没有上报过宿主信息"},
      {"re-adopt, not adopted", true, [] {}, "bad_state: 这台宿主的手工中转没有接管,无从重新接管或释放"},
      {"adopt, already adopted", false, [&] { ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok"); },
       "bad_state: 这台宿主的手工中转已接管;偏差时用「重新接管」,要退出用「释放托管」"},
      {"releasing", true,
       [&] {
         // Releasing needs an adopted row, so the setup adopts first and then releases generation
         // 1. The host has not answered yet, which leaves the row in the releasing state.
         ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok");
         ASSERT_EQ(RelayAdoptTest::text(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 1)), "ok");
       },
       "bad_state: 这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑"},
      {"ineligible", false, [&] { suspend("dev1"); },
       "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
      {"no adoption facts", false,
       [&] {
         // Sends a second report without the adoption facts. It replaces what the base world
         // reported, so the check finds none to work with.
         auto r = manual();
         r.Facts.Adopt.reset();
         exchange(r);
       },
       "bad_state: 宿主对账器最近没报合格的手工中转接管事实,不能接管"},
      {"no adopt capability", false,
       [&] {
         // "apply" is present but "adopt" is missing: a host that can apply is still refused an
         // adoption.
         auto r = manual();
         r.Facts.Adopt->Caps = {"facts", "apply"};
         exchange(r);
       },
       "bad_state: 宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)"},
      {"a relay another host bound", false,
       [&] {
         // dev2 reports relay m1 and binds it, then dev1 reports the same relay again, so dev1's
         // state is worked out with the binding already in place.
         exchange(manual(), "dev2");
         ASSERT_EQ(RelayAdoptTest::text(adopt("dev2")), "ok");
         exchange(manual());
       },
       "bad_state: 这台宿主现在不能接管:手工中转 m1 · 未识别:这个中转已被另一台宿主绑定"},
      {"no CanAdopt: relay not identified", false,
       [&] { sql("UPDATE devterm_relays SET virtual_ip = '100.64.0.99' WHERE relay_id = 'm1'"); },
       "bad_state: 这台宿主现在不能接管:手工中转 m1 · 未识别:本机身份的 VIP 与登记不一致"},
      {"no CanReadopt: not in drift", true,
       [&] {
         // The row is adopted and the host is up to date with generation 1, yet its phase is
         // "apply_pending". Re-adoption is offered in drift alone.
         ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok");
         exchange(progressed({.AdoptGen = 1, .Phase = "apply_pending"}));
       },
       "bad_state: 只有「偏差」时才能重新接管"},
      // The sheet tests eligibility and the host's facts before the row's
      // adoption state; the click tests the row first.
      {"re-adopt, not adopted, ineligible", true, [&] { suspend("dev1"); },
       "bad_state: 这台宿主的手工中转没有接管,无从重新接管或释放", false,
       "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
      {"adopt, already adopted, no adopt capability", false,
       [&] {
         // Breaks two rules together: the row is adopted and the host lacks "adopt". The click
         // names the first and the sheet the second.
         ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok");
         auto r = progressed({.AdoptGen = 1, .Phase = "managed"});
         r.Facts.Adopt->Caps = {"facts", "apply"};
         exchange(r);
       },
       "bad_state: 这台宿主的手工中转已接管;偏差时用「重新接管」,要退出用「释放托管」", false,
       "bad_state: 宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)"},
  };
  parity(
      cases, [&] { exchange(manual()); },
      [&](const rbac::Subject& who, bool again) { return text(q().DevTermRelayHostAdoptConfirm(bg_, who, "dev1", again)); },
      [&](const rbac::Subject& who, bool again) {
        // The click is given the row's present generations, so a refusal comes from the rule under
        // test and not from an outdated confirmation. With the row deleted there is nothing to
        // copy, and "off" is sent as the wish.
        auto r = st_->GetDevTermRelayHost(bg_, "dev1");
        const RelayAdoptConfirm c = r ? RelayAdoptConfirm{.Generation = r->Generation,
                                                          .Desired = r->Desired,
                                                          .AdoptGen = r->AdoptGen}
                                      : RelayAdoptConfirm{.Desired = "off"};
        return RelayAdoptTest::text(again ? svc_->DevTerm.ReadoptRelayHost(bg_, who, "dev1", c)
                                          : svc_->DevTerm.AdoptRelayHost(bg_, who, "dev1", c));
      });
}

// Checks the full wording of a first adoption, carries it out, and then checks the sheet for
// re-adopting the same host in drift.
TEST_F(TermHostConfirmTest, RelayAdoptionSheet) {
  exchange(manual());
  auto v = q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto r = row();
  EXPECT_EQ(v->DeviceID, "dev1");
  // No note is set yet, so the label falls back to the host name.
  EXPECT_EQ(v->Label, "host1");
  EXPECT_EQ(v->Generation, r.Generation);
  EXPECT_EQ(v->Desired, r.Desired);
  EXPECT_EQ(v->AdoptGen, r.AdoptGen);
  EXPECT_FALSE(v->Readopt);
  EXPECT_EQ(v->RelayID, "m1");
  // Without a note the relay goes by its registered name; the second half of the test sets a note
  // and sees it take over.
  EXPECT_EQ(v->RelayName, "m1");
  EXPECT_FALSE(v->IsDefault);
  EXPECT_EQ(v->EntryOrigin, kM1Entry);
  EXPECT_EQ(v->VirtualIP, "100.64.0.50");
  // The third text holds "cccccccc…", the reported token hash cut to 8 characters, so the full
  // hash stays off the sheet.
  EXPECT_EQ(v->Keep, (std::vector<std::string>{
                         "中转 id m1(原位接管保留 identity 里的 id,不派生新 id)",
                         "中转证书与 mesh 身份(identity.json:VIP 100.64.0.50、注册时用掉的加入令牌哈希 cccccccc…;不重新注册)",
                         "入口 https://m1.example.com 与中转行一字不动(不打回待注册、不签令牌、默认标记照旧)",
                         "单元 /etc/systemd/system/velta-termgw-relay.service 与环境文件 /etc/velta/termgw-relay.env "
                         "字节不变(换托管渲染归 M3「应用」,那时才重启一次)"}));
  EXPECT_EQ(v->Do, (std::vector<std::string>{
                       "宿主行绑定中转 m1(此后这一行的通用开关、确认与「重试」不可用;要停先「释放托管」)",
                       "预置托管件 v0.8.1 到 /usr/local/lib/velta/termgw-relay(在跑的中转与崩溃拉起仍用 "
                       "/opt/velta/bin/termgw,不受影响;不落「待重启」)",
                       "CA 拷贝到 /usr/local/lib/velta/coord-ca.crt",
                       "写托管渲染 /etc/tmpfiles.d/velta-termgw-relay.conf(幂等,不重启)",
                       "写托管渲染 /etc/sysusers.d/velta-termrelay.conf(幂等,不重启)",
                       "中转单元只差头与注释:写托管渲染 + daemon-reload(不重启)"}));
  EXPECT_EQ(v->DoNot.size(), 3u);
  EXPECT_EQ(v->Binding, "绑定之后,吊销 / 删除 / 脱离 / 挂起这台设备(含重装它的 agent)会按现有吊销联动停用中转 m1");
  EXPECT_TRUE(v->Release.starts_with("「释放托管」分两步、全程不停中转")) << v->Release;

  // The click on the sheet's generations goes through.
  ASSERT_EQ(RelayAdoptTest::text(svc_->DevTerm.AdoptRelayHost(
                bg_, owner(), "dev1", {.Generation = v->Generation, .Desired = v->Desired, .AdoptGen = v->AdoptGen})),
            "ok");

  // Re-adopting in drift: one line to do; the bound relay goes by its
  // host's trimmed note.
  sql("UPDATE devices SET note = '  前门中转  ' WHERE id = 'dev1'");
  // Drift has to be reported for generation 1, the one that the click above created, for the
  // re-adoption to be allowed.
  exchange(progressed({.AdoptGen = 1, .Phase = "drift"}));
  auto again = q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", true);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(again->Readopt);
  EXPECT_EQ(again->AdoptGen, 1);
  EXPECT_EQ(again->RelayName, "前门中转");
  // The label keeps the note's outer spaces while the relay name above is trimmed: the two come
  // from different functions.
  EXPECT_EQ(again->Label, "  前门中转  ");
  EXPECT_EQ(again->Do, (std::vector<std::string>{"接管代号 +1:宿主按当下的件重新分类(equivalent 写托管渲染;"
                                                 "restart_needed 记「待应用」;blocked 仍偏差、零写)"}));
  // Re-adopting changes the list of things to do, but what is kept and what is ruled out must read
  // the same as before.
  EXPECT_EQ(again->Keep, v->Keep);
  EXPECT_EQ(again->DoNot, v->DoNot);
}

// Gives the pieces other classes than the first sheet had, so that the other branches of the
// program line and of the piece lines are taken.
TEST_F(TermHostConfirmTest, RelayAdoptionSheetFollowsThePieces) {
  auto r = manual();
  r.Facts.Adopt->ExecProgram = "termgw_relay";
  // A unit in "restart_needed" waits for the apply, so it must leave no line in the list below.
  r.Facts.Adopt->Unit.Class = "restart_needed";
  // This class has no wording of its own for a relay piece and falls through to the raw class with
  // "零写".
  r.Facts.Adopt->Tmpfiles = {.Name = "relay_tmpfiles", .Class = "restart_needed"};
  r.Facts.Adopt->Sysusers = {.Name = "relay_sysusers", .Class = "managed"};
  exchange(r);
  auto v = q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // Five lines instead of six: the unit line is gone, and the program line says that the managed
  // path is already in use.
  EXPECT_EQ(v->Do, (std::vector<std::string>{
                       "宿主行绑定中转 m1(此后这一行的通用开关、确认与「重试」不可用;要停先「释放托管」)",
                       "单元已指向托管件路径 /usr/local/lib/velta/termgw-relay:程序文件不换(换件归 M3「应用」)",
                       "CA 拷贝到 /usr/local/lib/velta/coord-ca.crt",
                       "/etc/tmpfiles.d/velta-termgw-relay.conf:restart_needed(零写)",
                       "/etc/sysusers.d/velta-termrelay.conf 已是托管渲染,无事"}));

  // The default relay warns that every terminal through it breaks.
  exchange(manual("md", kTokMD, kMDEntry, "100.64.0.51"), "dev2");
  // dev2 carries "md", the default relay, which adds the second half of the binding sentence.
  // dev1's m1 stays as reported and does not matter here.
  auto md = q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev2", false);
  ASSERT_TRUE(md.has_value()) << md.error().Text();
  EXPECT_TRUE(md->IsDefault);
  EXPECT_EQ(md->Binding,
            "绑定之后,吊销 / 删除 / 脱离 / 挂起这台设备(含重装它的 agent)会按现有吊销联动停用中转 md —— md "
            "是默认中转:经默认中转的全部设备终端会断");
}

// Sixteen minutes of silence exceed the 15-minute limit. Sheet and click both refuse, each in
// words of its own, so this pair cannot go through the parity table.
TEST_F(TermHostConfirmTest, ASilentHostIsToldOnTheSheetAndRefusedOnTheClick) {
  exchange(manual());
  now_ = now_.Add(std::chrono::minutes(16));
  // The sheet refuses through the host's displayed state, so its text holds a variable middle
  // part; just the start and the end are compared.
  const std::string sheet = text(q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", false));
  EXPECT_TRUE(sheet.starts_with("bad_state: 这台宿主现在不能接管:")) << sheet;
  EXPECT_TRUE(sheet.ends_with("(宿主最近没上报,上报恢复后出按钮)")) << sheet;
  EXPECT_EQ(RelayAdoptTest::text(adopt()), "bad_state: 宿主对账器最近没有上报(超过 15 分钟),不能接管");

  // Starts over with a new database and the original clock, because the second half needs a host
  // that was adopted while it was still reporting.
  fresh("adopted.db");
  now_ = base::Time::Unix(1'800'000'000);
  exchange(manual());
  ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok");
  now_ = now_.Add(std::chrono::minutes(16));
  // For an adopted host the silence shows up as not being in drift, since a re-adoption depends on
  // that state.
  EXPECT_EQ(text(q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", true)),
            "bad_state: 只有「偏差」时才能重新接管");
}

// The same comparison for the terminal-gateway path, on a world of one fresh report from dev1 that
// is not adopted. Four cases name a separate sheet answer, because the two sides test their
// conditions in a different order.
TEST_F(TermHostConfirmTest, TtydAdoptionSheetRefusesWhereTheClickDoes) {
  const std::vector<parityCase> cases = {
      {"not the owner", false, [] {}, "forbidden: 只有控制台 owner 能接管或释放终端宿主", true},
      {"never reported", false, [&] { sql("DELETE FROM termgw_host_adopt WHERE device_id = 'dev1'"); },
       "not_found: 这台设备还没有上报过 ttyd 路事实"},
      // The sheet does not test the wish: the host key and the state tell.
      {"re-adopt, not adopted", true, [] {}, "bad_state: 这台宿主没有接管,无从重新接管或释放", false,
       "bad_state: 宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管"},
      {"adopt, already adopted", false, [&] { adoptTtydRow(); },
       "bad_state: 这台宿主已接管;偏差时用「重新接管」,要退出用「释放托管」", false,
       "bad_state: 这台宿主现在不能接管:托管 · 正常"},
      // Nor the capability on a re-adoption: without it there is no drift
      // to re-adopt.
      {"re-adopt, no adopt capability", true,
       [&] {
         // Adopts the row and reports drift, so a re-adoption would be due but for the missing
         // capability. Without it the state is not shown as drift, and that is what the sheet
         // answers.
         adoptTtydRow();
         auto r = ttydHost(std::string(64, 'a'));
         r.Ttyd->Caps = {"facts"};
         r.Ttyd->Progress = {.AdoptGen = 1, .Phase = "drift"};
         exchange(r);
       },
       "bad_state: 宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)", false,
       "bad_state: 只有「偏差」时才能重新接管"},
      {"ineligible", false, [&] { suspend("dev1"); },
       "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
      {"no fresh facts", false,
       [&] {
         // The report comes after the clock has moved, so the host itself is not silent. It is the
         // facts of this path that are missing from the new report and too old in the earlier one.
         now_ = now_.Add(std::chrono::minutes(16));
         auto r = ttydHost(std::string(64, 'a'));
         r.Ttyd.reset();
         exchange(r);
       },
       "bad_state: 宿主对账器最近没报合格的 ttyd 路事实,不能接管"},
      {"no adopt capability", false,
       [&] {
         auto r = ttydHost(std::string(64, 'a'));
         r.Ttyd->Caps = {"facts"};
         exchange(r);
       },
       "bad_state: 宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)"},
      {"another host key", true,
       [&] {
         // The row is bound to "gw" and the host now reports "gw2" in drift. The phase would allow
         // a re-adoption, so the differing key is what refuses it on both sides.
         adoptTtydRow();
         auto r = ttydHost(std::string(64, 'a'));
         r.Ttyd->HostID = "gw2";
         r.Ttyd->Progress.Phase = "drift";
         exchange(r);
       },
       "bad_state: 宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管"},
      {"no CanReadopt: not in drift", true, [&] { adoptTtydRow(); }, "bad_state: 只有「偏差」时才能重新接管"},
  };
  parity(
      cases, [&] { exchange(ttydHost(std::string(64, 'a'))); },
      [&](const rbac::Subject& who, bool again) { return text(q().TermgwHostAdoptConfirm(bg_, who, "dev1", again)); },
      [&](const rbac::Subject& who, bool again) {
        // A deleted row is sent as generation 0 and wish "none", which lets the click reach its
        // own "not_found" instead of failing in the test.
        auto at = st_->GetTermgwHostAdopt(bg_, "dev1");
        const TermgwAdoptConfirm c{.AdoptGen = at ? at->AdoptGen : 0, .Desired = at ? at->Desired : "none"};
        return RelayAdoptTest::text(again ? svc_->DevTerm.ReadoptTermgwHost(bg_, who, "dev1", c)
                                          : svc_->DevTerm.AdoptTermgwHost(bg_, who, "dev1", c));
      });
}

// A sheet words a failed read of the pinned managed build as a read of
// the version setting; the click as resolving the build.
TEST_F(TermHostConfirmTest, AFailedVersionReadOnTheAdoptionSheets) {
  exchange(manual());
  // Renaming the table makes the read of the setting fail while the rest of the database still
  // works, so the failure appears exactly at the managed build.
  sql("ALTER TABLE coord_settings RENAME TO moved_settings");
  const std::string relay = text(q().DevTermRelayHostAdoptConfirm(bg_, owner(), "dev1", false));
  // Just the start is compared, as the database's own message follows it.
  EXPECT_TRUE(relay.starts_with("internal: read managed termgw version failed")) << relay;
  const std::string click = RelayAdoptTest::text(adopt());
  EXPECT_TRUE(click.starts_with("internal: resolve managed termgw failed")) << click;

  // A new database brings the renamed table back, so the second report is taken in under normal
  // conditions before the table is moved again.
  fresh("ttyd.db");
  exchange(ttydHost(std::string(64, 'a')));
  sql("ALTER TABLE coord_settings RENAME TO moved_settings");
  const std::string ttyd = text(q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false));
  EXPECT_TRUE(ttyd.starts_with("internal: read managed termgw version failed")) << ttyd;
}

// With some of the legacy pieces gone and others left, the host counts as drifting and cannot be
// adopted. Sheet and click give the very same text here.
TEST_F(TermHostConfirmTest, PartialLegacyPiecesAreADrift) {
  auto r = ttydHost(std::string(64, 'a'));
  r.Ttyd->Legacy = {.State = "partial"};
  exchange(r);
  const std::string sheet = text(q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false));
  EXPECT_TRUE(sheet.starts_with("bad_state: 这台宿主现在不能接管:偏差:")) << sheet;
  // The consent to irreversible steps is given on purpose, so the refusal cannot be due to its
  // absence.
  EXPECT_EQ(RelayAdoptTest::text(svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1",
                                                               {.Desired = "none", .IrreversibleOK = true})),
            sheet);
}

// Reports three file classes, the legacy pieces and three backups at once, so that each section of
// the adoption sheet has content to check.
TEST_F(TermHostConfirmTest, TtydAdoptionSheet) {
  auto r = ttydHost(std::string(64, 'a'));
  // Equivalent, restart_needed and absent lead to three different actions below. The differing key
  // must reach the sheet with its own file.
  r.Ttyd->Files = {{.Name = "termgw_unit", .Class = "equivalent", .DiffKeys = {"ExecStart"}},
                   {.Name = "webterm_unit", .Class = "restart_needed"},
                   {.Name = "ttyd_tmpfiles", .Class = "absent"}};
  r.Ttyd->Legacy = {.State = "pending"};
  // Ages of 8 and 6 days lie on either side of the 7-day limit, and the third stamp has a month
  // 13. One backup of the three is left.
  r.Ttyd->Backups = {{.Piece = "termgw_unit", .TS = stamp(now_.Add(-hours(24 * 8))), .Size = 512},
                     {.Piece = "webterm_unit", .TS = stamp(now_.Add(-hours(24 * 6))), .Size = 256},
                     {.Piece = "staging", .TS = "20261301-000000", .Size = 1}};
  exchange(r);
  // With a note set, the label must show it in place of the host name.
  sql("UPDATE devices SET note = '实验室终端' WHERE id = 'dev1'");
  auto v = q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Label, "实验室终端");
  EXPECT_EQ(v->HostID, "gw");
  EXPECT_EQ(v->AdoptGen, 0);
  EXPECT_EQ(v->Desired, "none");
  ASSERT_EQ(v->Files.size(), 3u);
  EXPECT_EQ(v->Files[0].Name, "/etc/systemd/system/velta-termgw.service");
  EXPECT_EQ(v->Files[0].Action, "换托管渲染 + daemon-reload(不重启)");
  EXPECT_EQ(v->Files[0].Keys, (std::vector<std::string>{"ExecStart"}));
  EXPECT_EQ(v->Files[1].Name, "/etc/systemd/system/velta-webterm.service");
  EXPECT_EQ(v->Files[1].Action, "记「待应用」,本次零写(M3「应用」时重启一次)");
  EXPECT_EQ(v->Files[2].Name, "/etc/tmpfiles.d/velta-webterm-ttyd.conf");
  EXPECT_EQ(v->Files[2].Action, "写托管渲染 + systemd-tmpfiles --create(不重启)");
  // The reported digest of 64 "a" has no known version, so the program is foreign and, as the next
  // two checks show, due to be replaced by the managed build.
  EXPECT_EQ(v->BinaryText, "外来构建 · 版本未知");
  EXPECT_EQ(v->BinaryAction, "replace");
  EXPECT_EQ(v->BinaryPending, "二进制 外来构建 → v0.8.1(替换)");
  EXPECT_EQ(v->LegacyState, "pending");
  ASSERT_EQ(v->Legacy.size(), 4u);
  EXPECT_EQ(v->Legacy[0].Path, "/usr/local/sbin/velta-webterm-tenant7681");
  EXPECT_EQ(v->Legacy[1].Path, "/etc/systemd/system/velta-webterm-tenant7681.service");
  EXPECT_EQ(v->Legacy[2].Path, "/etc/systemd/system/velta-webterm-tenant7681.path");
  EXPECT_EQ(v->Legacy[3].Path, "/etc/systemd/system/velta-webterm-tenant7681.timer");
  for (const auto& l : v->Legacy) {
    // Tests the form and not the value, 64 lowercase hex characters, so the digests can be
    // replaced without a change here.
    EXPECT_EQ(l.SHA256.size(), 64u) << l.Path;
    EXPECT_EQ(l.SHA256.find_first_not_of("0123456789abcdef"), std::string::npos) << l.Path;
  }
  EXPECT_EQ(v->LegacyTable, "inet velta-webterm-tenant7681");
  EXPECT_EQ(v->Backups, (std::vector<std::string>{"termgw_unit · " + stamp(now_.Add(-hours(24 * 8))) + " · 512 字节"}));
  // The order matters: the legacy pieces come first and then the backups, with the count of the
  // one backup that is listed.
  EXPECT_EQ(v->Irreversible,
            (std::vector<std::string>{"删除 #1679 遗留四件与 nft 表 inet velta-webterm-tenant7681(宿主按上面的 sha "
                                      "白名单逐件核过才删;不可逆:释放托管不会装回)",
                                      "满 7 天的回退件 1 件,在「托管 · 正常」后删除(不可逆)"}));
  EXPECT_TRUE(v->ZeroRestart.starts_with("全程不重启 termgw / ttyd")) << v->ZeroRestart;

  // The sheet's generation and wish, with the consent, make the click.
  ASSERT_EQ(RelayAdoptTest::text(svc_->DevTerm.AdoptTermgwHost(
                bg_, owner(), "dev1", {.AdoptGen = v->AdoptGen, .Desired = v->Desired, .IrreversibleOK = true})),
            "ok");
}

// Looks at the edge of the backup limit and at the three ways the program can be described: known,
// without a digest, and without a build to compare it with.
TEST_F(TermHostConfirmTest, TtydAdoptionSheetBackupsAndBuilds) {
  // A backup exactly 7 days old is listed; without legacy pieces the
  // backups are the only irreversible step.
  auto r = ttydHost(std::string(kTermgwBuildV081Amd64));
  // An age of exactly 7 days is not below the limit, so the first backup is listed. The second one
  // fails on its month and is dropped silently.
  r.Ttyd->Backups = {{.Piece = "ttyd_tmpfiles", .TS = stamp(now_.Add(-hours(24 * 7))), .Size = 64},
                     {.Piece = "staging", .TS = "20261301-000000", .Size = 1}};
  exchange(r);
  auto v = q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Backups, (std::vector<std::string>{"ttyd_tmpfiles · " + stamp(now_.Add(-hours(24 * 7))) + " · 64 字节"}));
  EXPECT_EQ(v->Irreversible, (std::vector<std::string>{"满 7 天的回退件 1 件,在「托管 · 正常」后删除(不可逆)"}));
  EXPECT_TRUE(v->Legacy.empty());
  EXPECT_EQ(v->LegacyTable, "");
  EXPECT_EQ(v->BinaryText, "termgw v0.8.1");
  // The reported digest belongs to v0.8.1, which is also the managed version, so the program stays
  // and nothing is pending.
  EXPECT_EQ(v->BinaryAction, "keep");
  EXPECT_EQ(v->BinaryPending, "");

  // No digest reported: nothing to name, yet a build we do not know.
  r = ttydHost("");
  exchange(r);
  v = q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // An empty digest leaves the program unnamed, but it still counts as different from the managed
  // build and is to be replaced.
  EXPECT_EQ(v->BinaryText, "");
  EXPECT_EQ(v->BinaryAction, "replace");
  EXPECT_EQ(v->BinaryPending, "二进制 外来构建 → v0.8.1(替换)");

  // Without a relay-host row there is no architecture, so no build.
  sql("DELETE FROM devterm_relay_hosts WHERE device_id = 'dev1'");
  // The adoption row is still there, so the sheet is shown; what it has lost is the build, and the
  // program is kept.
  v = q().TermgwHostAdoptConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->BinaryAction, "keep");
  EXPECT_EQ(v->BinaryPending, "");
}

// The refusals of an apply on a terminal-gateway host. Here sheet and click agree in every case,
// so no case sets a separate sheet answer.
TEST_F(TermHostConfirmTest, TtydApplySheetRefusesWhereTheClickDoes) {
  const std::vector<parityCase> cases = {
      {"not the owner", false, [] {}, "forbidden: 只有控制台 owner 能「应用」托管件(会重启一次)", true},
      {"never reported", false, [&] { sql("DELETE FROM termgw_host_adopt WHERE device_id = 'dev1'"); },
       "not_found: 这台设备还没有上报过 ttyd 路事实"},
      {"not adopted", false, [&] { sql("UPDATE termgw_host_adopt SET desired = 'none' WHERE device_id = 'dev1'"); },
       "bad_state: 这台宿主没有接管,无从重新接管或释放"},
      {"ineligible", false, [&] { suspend("dev1"); },
       "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
      {"no fresh facts", false,
       [&] {
         // Moves the clock before the report, so the host counts as alive while its last facts for
         // this path are 16 minutes old.
         now_ = now_.Add(std::chrono::minutes(16));
         auto r = applyPendingTtyd();
         r.Ttyd.reset();
         exchange(r);
       },
       "bad_state: 宿主对账器最近没报合格的 ttyd 路事实,不能接管"},
      {"no apply capability", false,
       [&] {
         // "adopt" without "apply": a host that could be adopted is still not able to carry out an
         // apply.
         auto r = applyPendingTtyd();
         r.Ttyd->Caps = {"facts", "adopt"};
         exchange(r);
       },
       "bad_state: 宿主 agent 尚不支持「应用」(升级到带应用的 agent 后再试)"},
      {"another host key", false,
       [&] {
         // The phase still says that an apply is pending, so the refusal is due to the key "gw2"
         // against the bound "gw".
         auto r = applyPendingTtyd();
         r.Ttyd->HostID = "gw2";
         exchange(r);
       },
       "bad_state: 宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管"},
      {"no CanApply: nothing waits", false,
       [&] {
         // The program is the managed build already and this report names no waiting piece, so the
         // host is in its normal managed state with nothing to apply.
         auto r = ttydHost(std::string(kTermgwBuildV081Amd64));
         exchange(r);
       },
       "bad_state: 这台宿主现在不能「应用」:托管 · 正常"},
      {"no CanReapply: nothing rolled back", true, [] {}, "bad_state: 只有「应用失败 · 已换回」时才能重新应用"},
  };
  parity(
      cases,
      [&] {
        // The report must come first: it creates the row that adoptTtydRow then updates.
        exchange(applyPendingTtyd());
        adoptTtydRow();
      },
      [&](const rbac::Subject& who, bool again) { return text(q().TermgwHostApplyConfirm(bg_, who, "dev1", again)); },
      [&](const rbac::Subject& who, bool again) {
        // Both generations are taken from the row, so the click is not refused as outdated. A
        // missing row is sent as 0 and 0.
        auto at = st_->GetTermgwHostAdopt(bg_, "dev1");
        const TermgwApplyConfirm c{.AdoptGen = at ? at->AdoptGen : 0, .ApplyGen = at ? at->ApplyGen : 0};
        return RelayAdoptTest::text(again ? svc_->DevTerm.ReapplyTermgwHost(bg_, who, "dev1", c)
                                          : svc_->DevTerm.ApplyTermgwHost(bg_, who, "dev1", c));
      });
}

// Checks one sheet with the termgw unit and a foreign program, then a second one in which just the
// ttyd pieces change, and at last sends that sheet's generations through the click.
TEST_F(TermHostConfirmTest, TtydApplySheet) {
  exchange(applyPendingTtyd());
  adoptTtydRow();
  auto v = q().TermgwHostApplyConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Label, "host1");
  EXPECT_FALSE(v->Relay);
  EXPECT_EQ(v->Subject, "远端终端宿主 gw");
  // The relay-host generation has no meaning on this path and has to keep its default.
  EXPECT_EQ(v->Generation, 0);
  EXPECT_EQ(v->AdoptGen, 1);
  EXPECT_EQ(v->ApplyGen, 0);
  // Two lines: the waiting unit, and the foreign program with the managed build's digest cut to 12
  // characters. The restart below names termgw alone, as no ttyd piece is listed.
  EXPECT_EQ(v->Pieces, (std::vector<std::string>{
                           "/etc/systemd/system/velta-termgw.service(restart_needed)→ 托管渲染",
                           "程序文件 /opt/velta/bin/termgw:外来构建 → 托管件 v0.8.1(sha256 eeeeeeeeeeee…)"}));
  EXPECT_EQ(v->Restart,
            "恰一次重启:重启 termgw(velta-termgw.service);本机网页终端断开约数秒,tmux 会话不丢。每个应用代号至多重启一次");
  EXPECT_TRUE(v->Verify.starts_with("核验(≤ 45 秒):")) << v->Verify;
  EXPECT_TRUE(v->Rollback.starts_with("核验不过 ⇒ 自动换回(还原备份")) << v->Rollback;
  EXPECT_EQ(v->Window,
            "点击后 15 分钟内有效:宿主对账器(约 2 分钟一轮)在这段时间里执行;过期宿主零动作,需要再点「应用」");
  EXPECT_TRUE(v->Warn.empty());

  // A managed piece is not listed; the ttyd unit restarts after
  // termgw; an equivalent piece names its differing keys.
  auto r = applyPendingTtyd();
  // The known digest of v0.8.1 takes the program line off the sheet, which leaves the file pieces
  // to be compared alone.
  r.Ttyd->BinarySHA256 = std::string(kTermgwBuildV081Amd64);
  // One piece that must be skipped and two that must be listed. The two differing keys show the
  // join as "d、L".
  r.Ttyd->Files = {{.Name = "termgw_unit", .Class = "managed"},
                   {.Name = "webterm_unit", .Class = "restart_needed"},
                   {.Name = "ttyd_tmpfiles", .Class = "equivalent", .DiffKeys = {"d", "L"}}};
  r.Ttyd->Rendered = {{"webterm_unit", kSHA}, {"ttyd_tmpfiles", kSHA}};
  exchange(r);
  v = q().TermgwHostApplyConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Pieces, (std::vector<std::string>{
                           "/etc/systemd/system/velta-webterm.service(restart_needed)→ 托管渲染",
                           "/etc/tmpfiles.d/velta-webterm-ttyd.conf(equivalent)→ 托管渲染;键名差异:d、L"}));
  // termgw is restarted even though its unit is unchanged, and ttyd follows it because pieces
  // other than the termgw unit are listed.
  EXPECT_EQ(v->Restart,
            "恰一次重启:重启 termgw(velta-termgw.service),随后重启 ttyd(velta-webterm.service);本机网页终端断开约数"
            "秒,tmux 会话不丢。每个应用代号至多重启一次");

  // The click on the sheet's generations goes through.
  EXPECT_EQ(RelayAdoptTest::text(svc_->DevTerm.ApplyTermgwHost(bg_, owner(), "dev1",
                                                               {.AdoptGen = v->AdoptGen, .ApplyGen = v->ApplyGen})),
            "ok");
}

// The warning depends on a configured marker, so one adopted host is asked again under four
// markers.
TEST_F(TermHostConfirmTest, TheOwnHostWarning) {
  exchange(applyPendingTtyd());
  adoptTtydRow();
  // Written in capitals so that the lowercase marker can match only if the host name is folded.
  sql("UPDATE devices SET hostname = 'LAB-TERM-1' WHERE id = 'dev1'");
  // The text quotes the marker and not the host name, hence "lab-term" although the device is
  // called "LAB-TERM-1".
  const std::string own = "这是你自己的终端宿主(lab-term):重启期间你自己的网页终端也会断开约数秒";
  struct tc {
    const char* name;
    std::string marker;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"unset", "", {}},
      {"in the host name, any case", "lab-term", {own}},
      {"in the host id", "gw", {"这是你自己的终端宿主(gw):重启期间你自己的网页终端也会断开约数秒"}},
      {"another host", "office", {}},
  };
  for (const auto& c : cases) {
    // Replaces the service but keeps the rows, so the same pending apply is there for each marker.
    setMarker(c.marker);
    auto v = q().TermgwHostApplyConfirm(bg_, owner(), "dev1", false);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
    // Compares the complete list: the unset marker and the one of another host must leave it
    // empty.
    EXPECT_EQ(v->Warn, c.want) << c.name;
  }
}

// The refusals of an apply on a relay host. The base world is dev2 with relay md adopted and
// waiting for an apply, and sheet and click agree in every case.
TEST_F(TermHostConfirmTest, RelayApplySheetRefusesWhereTheClickDoes) {
  const std::vector<parityCase> cases = {
      {"not the owner", false, [] {}, "forbidden: 只有控制台 owner 能「应用」托管件(会重启一次)", true},
      {"not adopted", false,
       [&] { sql("UPDATE devterm_relay_hosts SET adopt_state = 'released' WHERE device_id = 'dev2'"); },
       "bad_state: 这台宿主的手工中转没有接管,无从重新接管或释放"},
      {"releasing", false,
       [&] { ASSERT_EQ(RelayAdoptTest::text(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev2", 1)), "ok"); },
       "bad_state: 这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑"},
      {"ineligible", false, [&] { suspend("dev2"); },
       "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
      {"no adoption facts", false,
       [&] {
         // The adopted row stays as it was; it is the new report that lacks the adoption facts.
         auto r = mdReport({});
         r.Facts.Adopt.reset();
         exchange(r, "dev2");
       },
       "bad_state: 宿主对账器最近没报合格的手工中转接管事实,不能接管"},
      {"no apply capability", false,
       [&] {
         // The phase is still "apply_pending" for generation 1, so the missing "apply" capability
         // is the one thing that stands in the way.
         auto r = mdReport({.AdoptGen = 1, .Phase = "apply_pending"});
         r.Facts.Adopt->Caps = {"facts", "adopt"};
         exchange(r, "dev2");
       },
       "bad_state: 宿主 agent 尚不支持「应用」(升级到带应用的 agent 后再试)"},
      {"silent for 16 minutes", false, [&] { now_ = now_.Add(std::chrono::minutes(16)); },
       "bad_state: 宿主对账器最近没有上报(超过 15 分钟),不能接管"},
      {"no CanApply: adoption not yet done", false, [&] { exchange(mdReport({}), "dev2"); },
       "bad_state: 这台宿主现在不能「应用」:接管中:等宿主对账器执行第 1 代接管(预置托管件 / CA / 托管 tmpfiles / "
       "sysusers;不重启)"},
      {"no CanReapply: nothing rolled back", true, [] {}, "bad_state: 只有「应用失败 · 已换回」时才能重新应用"},
  };
  parity(
      cases, [&] { adoptMD(); },
      [&](const rbac::Subject& who, bool again) {
        return text(q().DevTermRelayHostApplyConfirm(bg_, who, "dev2", again));
      },
      [&](const rbac::Subject& who, bool again) {
        // No case here deletes dev2's row, so it is read without a fallback. Its three generations
        // keep the click from being refused as outdated.
        const auto r = row("dev2");
        const RelayApplyConfirm c{.Generation = r.Generation, .AdoptGen = r.AdoptGen, .ApplyGen = r.ApplyGen};
        return RelayAdoptTest::text(again ? svc_->DevTerm.ReapplyRelayHost(bg_, who, "dev2", c)
                                          : svc_->DevTerm.ApplyRelayHost(bg_, who, "dev2", c));
      });
}

// The complete sheet for the default relay, whose unit still starts the manual program, followed
// by the click on the generations that the sheet gave.
TEST_F(TermHostConfirmTest, RelayApplySheet) {
  adoptMD();
  auto v = q().DevTermRelayHostApplyConfirm(bg_, owner(), "dev2", false);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  const auto r = row("dev2");
  EXPECT_TRUE(v->Relay);
  EXPECT_EQ(v->Label, "host2");
  // The suffix appears because md is the default relay; the test with m1 further down shows the
  // subject without it.
  EXPECT_EQ(v->Subject, "中转 md(默认中转)");
  EXPECT_EQ(v->Generation, r.Generation);
  EXPECT_EQ(v->AdoptGen, r.AdoptGen);
  EXPECT_EQ(v->ApplyGen, r.ApplyGen);
  // Three lines in a fixed order. The program line names both paths, since the managed build
  // already lies at the new one and the old file is left in place.
  EXPECT_EQ(v->Pieces, (std::vector<std::string>{
                           "中转单元 /etc/systemd/system/velta-termgw-relay.service(equivalent)→ 托管渲染(ExecStart "
                           "指向 /usr/local/lib/velta/termgw-relay)",
                           "程序文件 /opt/velta/bin/termgw → 托管件 v0.8.1(sha256 eeeeeeeeeeee…,已预置在 "
                           "/usr/local/lib/velta/termgw-relay;旧程序文件留着)",
                           "环境文件 /etc/velta/termgw-relay.env → 托管渲染(不带令牌行;原件先备份,备份只记大小与时刻)"}));
  EXPECT_EQ(v->Restart,
            "恰一次重启:重启中转(velta-termgw-relay.service);md 是默认中转 —— 经默认中转的全部设备终端会话断开约数秒"
            "。身份不变:relay_id / VIP / 证书(identity.json)原样,不重新注册、不要令牌;不换代");
  EXPECT_TRUE(v->Verify.starts_with("核验(≤ 45 秒):新 MainPID")) << v->Verify;
  EXPECT_TRUE(v->Rollback.starts_with("核验不过 ⇒ 自动换回(还原单元与环境文件备份")) << v->Rollback;
  // A first apply, no marker hit and no report of a local coordinator: nothing gives cause for a
  // warning.
  EXPECT_TRUE(v->Warn.empty());
  EXPECT_EQ(RelayAdoptTest::text(svc_->DevTerm.ApplyRelayHost(
                bg_, owner(), "dev2", {.Generation = v->Generation, .AdoptGen = v->AdoptGen, .ApplyGen = v->ApplyGen})),
            "ok");
}

// Goes through the outcomes of the program line, which depends on the program the unit starts and
// on the digest the host reports for it.
TEST_F(TermHostConfirmTest, RelayApplySheetProgramLine) {
  struct tc {
    const char* name;
    std::string exec;
    std::string programSHA;
    std::string want;
  };
  const std::string managed = "程序文件 /usr/local/lib/velta/termgw-relay = 托管件 v0.8.1(sha256 eeeeeeeeeeee…,不换)";
  // The managed build's digest in these tests is 64 "e". The same digest and a missing one both
  // read as "不换", 64 "f" reads as a swap, and another program reads as a move to the managed path.
  const std::vector<tc> cases = {
      {"the managed program", "termgw_relay", std::string(64, 'e'), managed},
      {"no program digest", "termgw_relay", "", managed},
      {"another managed build", "termgw_relay", std::string(64, 'f'),
       "程序文件 /usr/local/lib/velta/termgw-relay(sha256 ffffffffffff…)→ 托管件 v0.8.1(sha256 eeeeeeeeeeee…)"},
      {"another program", "other", "",
       "程序文件 /opt/velta/bin/termgw → 托管件 v0.8.1(sha256 eeeeeeeeeeee…,已预置在 "
       "/usr/local/lib/velta/termgw-relay;旧程序文件留着)"},
  };
  // Adopting once is enough: the sheet changes nothing, and each case sends a full report that
  // replaces the one before.
  adoptMD();
  for (const auto& c : cases) {
    auto r = mdReport({.AdoptGen = 1, .Phase = "apply_pending"});
    r.Facts.Adopt->ExecProgram = c.exec;
    r.Facts.Adopt->ProgramSHA256 = c.programSHA;
    exchange(r, "dev2");
    auto v = q().DevTermRelayHostApplyConfirm(bg_, owner(), "dev2", false);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Text();
    // Has to be an ASSERT, because the next line reads the second element and would run past the
    // end of a shorter list.
    ASSERT_EQ(v->Pieces.size(), 3u) << c.name;
    EXPECT_EQ(v->Pieces[1], c.want) << c.name;
  }
}

// A relay that is not the default, on the coordinator's machine, whose last apply was rolled back:
// the two warnings of the relay sheet appear together.
TEST_F(TermHostConfirmTest, ARelayReappliedOnTheCoordinatorsOwnMachine) {
  exchange(manual());
  ASSERT_EQ(RelayAdoptTest::text(adopt()), "ok");
  // Records an earlier apply by SQL so that the row's generation 1 agrees with the AppliedGen 1
  // reported next. The rolled-back phase then belongs to the current apply and allows a new one.
  sql("UPDATE devterm_relay_hosts SET apply_gen = 1 WHERE device_id = 'dev1'");
  auto r = progressed({.AdoptGen = 1, .AppliedGen = 1, .Phase = "rolled_back"});
  // The host itself reports that it reaches the coordinator locally, and the first warning depends
  // on this value.
  r.Facts.CoordVia = "local";
  exchange(r);
  auto v = q().DevTermRelayHostApplyConfirm(bg_, owner(), "dev1", true);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Subject, "中转 m1");
  EXPECT_EQ(v->Restart,
            "恰一次重启:重启中转(velta-termgw-relay.service);经中转 m1 的设备终端会话断开约数秒。身份不变:relay_id / "
            "VIP / 证书(identity.json)原样,不重新注册、不要令牌;不换代");
  // The order is fixed by the code: the note on the local machine first, then the one on
  // re-applying.
  EXPECT_EQ(v->Warn, (std::vector<std::string>{
                         "这台是 coord 本机:coord 本体、agent、Caddy、库都不动,只重启中转",
                         "重新应用 = 解闩:上一代应用没过、已换回;本次按当下宿主自报的托管渲染与版本设定重新绑定目标"}));
  EXPECT_EQ(RelayAdoptTest::text(svc_->DevTerm.ReapplyRelayHost(
                bg_, owner(), "dev1", {.Generation = v->Generation, .AdoptGen = v->AdoptGen, .ApplyGen = v->ApplyGen})),
            "ok");
}

// Swaps the source of managed builds for a release directory with two versions, and checks that
// both apply sheets name the newest one with its digest.
TEST_F(TermHostConfirmTest, TheManagedBuildComesFromTheReleaseDirectory) {
  store::testing::TempDir releaseDir;
  auto rel = testing::termRelayRelease(releaseDir.File(""), {"v0.8.0", "v0.9.0"});
  // Makes sure that the directory offers v0.9.0 as its latest before the sheets are compared with
  // it.
  ASSERT_EQ(rel->LatestTermRelayVersion(), "v0.9.0");
  Deps d = svc_->Deps();
  d.RelayArtifacts = std::make_shared<testing::releaseSource>(rel);
  // Done before any report, so the exchanges, the adoption and the sheets below all work with the
  // new source.
  svc_ = New(std::move(d));
  // Worked out from the content of the test release instead of written down, and for amd64, the
  // architecture whose build both sheets are expected to name.
  const std::string sha = shortSHA(crypto::SHA256Hex(testing::buildContent("v0.9.0", "amd64")));

  exchange(applyPendingTtyd());
  adoptTtydRow();
  auto ttyd = q().TermgwHostApplyConfirm(bg_, owner(), "dev1", false);
  ASSERT_TRUE(ttyd.has_value()) << ttyd.error().Text();
  // The program line is added after the file pieces, so it is the last one on this sheet.
  EXPECT_EQ(ttyd->Pieces.back(), "程序文件 /opt/velta/bin/termgw:外来构建 → 托管件 v0.9.0(sha256 " + sha + ")");

  // Uses dev2 in the same database; the terminal-gateway host on dev1 does not get in its way.
  adoptMD();
  auto relay = q().DevTermRelayHostApplyConfirm(bg_, owner(), "dev2", false);
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  // On the relay sheet the program line is the second of three, between the unit and the
  // environment file.
  EXPECT_EQ(relay->Pieces[1], "程序文件 /opt/velta/bin/termgw → 托管件 v0.9.0(sha256 " + sha +
                                  ",已预置在 /usr/local/lib/velta/termgw-relay;旧程序文件留着)");
}

}  // namespace
}  // namespace coordsvc
