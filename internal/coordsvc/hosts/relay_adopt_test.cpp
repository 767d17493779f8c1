// In-place adoption through the real service layer (the fixture's world):
// plans from the host exchange, the owner's adoption, release and apply
// writes, their audit lines and the sweeps.
#include "internal/coordsvc/hosts/relay_adopt_fixture_test.h"

namespace coordsvc {
namespace {

// Before any owner write the plan already carries an adopt section for a manual host. Desired
// "none" means the relay is only recognised, so the section names it and gives what its
// registration expects, with no mode, generation or token hash.
TEST_F(RelayAdoptTest, AManualRelayIsRecognisedInEveryPlan) {
  auto plan = exchange(manual());
  EXPECT_TRUE(plan.TtydSupported);
  EXPECT_TRUE(plan.AdoptSupported);
  EXPECT_EQ(plan.CoordURLs, (std::vector<std::string>{"https://coord.example.com:8443"}));
  EXPECT_EQ(plan.FrontDoorMode, "");
  ASSERT_TRUE(plan.Adopt.has_value());
  // Comparing the encoded JSON also pins which fields are left out. The home region and the static
  // endpoint come from the m1 row the fixture inserts, not from the host's report, which has
  // neither.
  EXPECT_EQ(json(*plan.Adopt),
            R"({"desired":"none","relayId":"m1","expect":{"homeRegionID":"hk","staticEndpoint":"203.0.113.5:443"}})");

  // Not told anything: a host that is not manual, a relay another unit
  // serves, a token never used.
  auto running = manual();
  // Only the phase changes and the adoption facts stay in the report, so the missing section is
  // due to the phase alone.
  running.Phase = "running";
  EXPECT_FALSE(exchange(running).Adopt.has_value());
  // Relay id, token hash and overlay address still match m1 here. The one difference is the entry
  // origin, and that is enough for the relay not to be recognised.
  EXPECT_FALSE(exchange(manual("m1", kTok, "https://elsewhere.example.com")).Adopt.has_value());
  // The report sent next is the same one that was recognised at the top of the test. Clearing
  // used_at in the stored token row is what makes it fail now.
  sql("UPDATE devterm_relay_join_tokens SET used_at = NULL WHERE relay_id = 'm1'");
  EXPECT_FALSE(exchange(manual()).Adopt.has_value());
}

// Adoption takes three steps: the host reports, the owner confirms the sheet, and the next
// exchange carries the adopt plan. The rest of the test checks that the binding is exclusive, by
// relay, by sheet and by device.
TEST_F(RelayAdoptTest, AdoptionBindsTheRelayAndThePlanAdoptsInPlace) {
  // The report has to come first. adopt() builds its sheet from the stored row, and a device that
  // never reported has none.
  exchange(manual());
  {
    testing::LogCapture log;
    ASSERT_EQ(text(adopt()), "ok");
    // The audit target reads device, relay, adoption generation. A refused write names the device
    // alone, as the stale attempt further down shows.
    EXPECT_EQ(log.audits(),
              (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_adopt dev1:m1:1 ok"}));
  }
  const auto r = row();
  EXPECT_EQ(r.RelayID, "m1");
  EXPECT_EQ(r.AdoptState, "adopted");
  EXPECT_EQ(r.AdoptGen, 1);
  EXPECT_EQ(r.FrontDoorMode, "external");
  EXPECT_EQ(r.Desired, "on");
  EXPECT_EQ(r.Generation, 1);
  // m1 is not the default relay in the fixture. The test of md below shows the other value.
  EXPECT_FALSE(r.MakeDefault);
  EXPECT_EQ(r.ConfirmedBy, "owner@example.com");

  auto plan = exchange(manual());
  EXPECT_EQ(plan.Desired, "on");
  EXPECT_EQ(plan.FrontDoorMode, "external");
  EXPECT_FALSE(plan.FrontDoorAllowed);
  // m1 is already enrolled and its token is used, so adopting in place hands the host no new join
  // token.
  EXPECT_EQ(plan.JoinToken, "");
  ASSERT_TRUE(plan.Adopt.has_value());
  // Once adopted, the expectation grows from the two registration fields to the relay's full
  // identity: id, overlay address, token hash and entry origin. The generation lets the host's
  // later progress be matched to this adoption.
  EXPECT_EQ(json(*plan.Adopt),
            R"({"desired":"adopt","mode":"in-place","relayId":"m1","adoptGen":1,"preplace":true,"expect":{)"
            R"("homeRegionID":"hk","staticEndpoint":"203.0.113.5:443","relayId":"m1","virtualIP":"100.64.0.50",)"
            R"("tokenHash":")" + kTok + R"(","entryOrigin":"https://m1.example.com"}})");

  // A host that now names another relay is told nothing about it.
  EXPECT_FALSE(exchange(manual("m2", kTok, kM1Entry, "100.64.0.52")).Adopt.has_value());

  // The sheet the first adoption was made from is out of date now.
  testing::LogCapture log;
  EXPECT_EQ(text(svc_->DevTerm.AdoptRelayHost(bg_, owner(), "dev1", {.Desired = "off"})), kStale);
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_adopt dev1 err=" +
                                                    std::string(kStale)}));
  // adopt() reads the row again, so this sheet is up to date. The refusal therefore comes from the
  // adopted state and not from the version check before it.
  EXPECT_EQ(text(adopt()), "bad_state: 这台宿主的手工中转已接管;偏差时用「重新接管」,要退出用「释放托管」");

  // Another host reporting the same relay finds it claimed.
  exchange(manual(), "dev2");
  // dev2 sends the same facts that dev1 was adopted on, and its own row is untouched. What stops
  // it is dev1's claim on m1, so the check looks beyond the device's own row.
  EXPECT_EQ(text(adopt("dev2")),
            "bad_state: 这台宿主现在不能接管:手工中转 m1 · 未识别:这个中转已被另一台宿主绑定");
  EXPECT_EQ(row("dev2").RelayID, "");
}

// Adopting the relay marked is_default carries that mark into the host row as MakeDefault and adds
// ":default" to the audit target, while m1 gets neither.
TEST_F(RelayAdoptTest, TheDefaultRelayKeepsItsMark) {
  exchange(manual("md", kTokMD, kMDEntry, "100.64.0.51"), "dev2");
  testing::LogCapture log;
  ASSERT_EQ(text(adopt("dev2")), "ok");
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_adopt dev2:md:1:default ok"}));
  EXPECT_TRUE(row("dev2").MakeDefault);
  // Without a home region of its own the relay's expectation has none.
  auto plan = exchange(manual("md", kTokMD, kMDEntry, "100.64.0.51"), "dev2");
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(plan.Adopt.has_value());
  EXPECT_EQ(plan.Adopt->Expect.HomeRegionID, "");
  EXPECT_EQ(plan.Adopt->Expect.StaticEndpoint, "");
}

// Runs each refusal against its own database and checks three things: the exact error text, a
// single audit line ending in that text, and an unchanged row for dev1.
TEST_F(RelayAdoptTest, RefusalsLeaveTheRowAloneAndAreAudited) {
  // setup runs after a normal manual report from dev1 and bends the state for the case. call then
  // makes the owner's write. want serves both as the returned text and as the tail of the audit
  // line.
  struct tc {
    const char* name;
    std::function<void()> setup;
    std::function<base::Result<void>()> call;
    std::string want;
  };
  const rbac::Subject member{.AccountID = "acct_b"};
  // The lambdas capture by reference and call sheet() when they run, so the sheet reflects the row
  // after setup and a refusal is not a version conflict by accident. The dev3 case writes its
  // sheet by hand, since that device has no row to read.
  const std::vector<tc> cases = {
      {"not the owner", [] {}, [&] { return svc_->DevTerm.AdoptRelayHost(bg_, member, "dev1", sheet()); },
       "forbidden: 只有控制台 owner 能接管或释放手工中转"},
      {"not the owner, re-adopt", [] {}, [&] { return svc_->DevTerm.ReadoptRelayHost(bg_, member, "dev1", sheet()); },
       "forbidden: 只有控制台 owner 能接管或释放手工中转"},
      {"not the owner, release", [] {}, [&] { return svc_->DevTerm.ReleaseRelayHost(bg_, member, "dev1", 0); },
       "forbidden: 只有控制台 owner 能接管或释放手工中转"},
      {"never reported", [] {}, [&] { return svc_->DevTerm.AdoptRelayHost(bg_, owner(), "dev3", {.Desired = "off"}); },
       "not_found: 这台设备还没有上报过宿主信息"},
      {"re-adopt, never adopted", [] {}, [&] { return svc_->DevTerm.ReadoptRelayHost(bg_, owner(), "dev1", sheet()); },
       "bad_state: 这台宿主的手工中转没有接管,无从重新接管或释放"},
      {"release, never adopted", [] {}, [&] { return svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 0); },
       "bad_state: 这台宿主的手工中转没有接管,无从重新接管或释放"},
      {"release, another generation", [] {}, [&] { return svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 1); },
       kStale},
      {"no adoption facts",
       [&] {
         // This second report replaces the good one the loop has just sent. Adoption goes by what
         // the host said last, not by the best it ever said.
         auto r = manual();
         r.Facts.Adopt.reset();
         exchange(r);
       },
       [&] { return adopt(); }, "bad_state: 宿主对账器最近没报合格的手工中转接管事实,不能接管"},
      {"no longer manual",
       [&] {
         // The adoption facts are still complete here. As in the plan, a phase other than "manual"
         // makes them not count, and the error is the same as for missing facts.
         auto r = manual();
         r.Phase = "running";
         exchange(r);
       },
       [&] { return adopt(); }, "bad_state: 宿主对账器最近没报合格的手工中转接管事实,不能接管"},
      {"an agent that cannot adopt",
       [&] {
         // The facts identify the relay correctly, but without "adopt" among the capabilities the
         // agent could not carry the plan out, so the write is refused with its own message.
         auto r = manual();
         r.Facts.Adopt->Caps = {"facts"};
         exchange(r);
       },
       [&] { return adopt(); }, "bad_state: 宿主 agent 尚不支持接管(升级到带接管的 agent 后再试)"},
      {"a host silent for 16 minutes", [&] { now_ = now_.Add(minutes(16)); }, [&] { return adopt(); },
       "bad_state: 宿主对账器最近没有上报(超过 15 分钟),不能接管"},
      {"a relay not identified",
       [&] { sql("UPDATE devterm_relays SET virtual_ip = '100.64.0.99' WHERE relay_id = 'm1'"); },
       [&] { return adopt(); }, "bad_state: 这台宿主现在不能接管:手工中转 m1 · 未识别:本机身份的 VIP 与登记不一致"},
      {"a suspended device",
       [&] {
         // A suspended device is refused even though its report is recent and its relay is
         // recognised.
         sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
             "VALUES ('dev1', 1, '2026-01-01T00:00:00Z', 'owner@example.com')");
       },
       [&] { return adopt(); }, "bad_state: 这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs a new file name, since copy_file without an overwrite option fails on an
    // existing target. The first case uses case-1.db, and fresh() closes the previous store.
    fresh("case-" + std::to_string(++n) + ".db");
    // The silent-host case moves the clock 16 minutes on. Putting it back gives each baseline
    // report the same time.
    now_ = base::Time::Unix(1'800'000'000);
    exchange(manual());
    c.setup();
    // Read after setup, because setup may store a report of its own and that must not count as a
    // change made by the refused call.
    const auto before = row();
    testing::LogCapture log;
    const std::string got = text(c.call());
    EXPECT_EQ(got, c.want) << c.name;
    const auto lines = log.audits();
    // ASSERT, because lines[0] is read next. One line is exact: a refusal is neither silent nor
    // logged twice.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].ends_with(" err=" + c.want)) << c.name << ": " << lines[0];
    const auto after = row();
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt) << c.name;
    EXPECT_EQ(after.AdoptGen, before.AdoptGen) << c.name;
  }

  // A standby box refuses before anything else and writes no audit line.
  writable_ = false;
  // The store still holds the last case, in which dev1 is suspended, so adopt() has another reason
  // to fail. Getting standby_read_only shows that the write check comes first, and the row can
  // still be read to build the sheet.
  testing::LogCapture log;
  EXPECT_EQ(CodeOf(adopt().error()), "standby_read_only");
  EXPECT_EQ(CodeOf(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 0).error()), "standby_read_only");
  EXPECT_TRUE(log.audits().empty());
}

// Release has two halves. The owner's call only moves the row to "releasing" and keeps the
// binding. The host's report of phase "manual" with progress "released" then unbinds it, under the
// host's name in the audit.
TEST_F(RelayAdoptTest, ReleaseIsFinishedByTheHostsReport) {
  exchange(manual());
  ASSERT_EQ(text(adopt()), "ok");
  // The adoption raised the generation to 1, so a release confirmed at 0 comes from an older page
  // and is refused as stale.
  EXPECT_EQ(text(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 0)), kStale);
  {
    testing::LogCapture log;
    ASSERT_EQ(text(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 1)), "ok");
    EXPECT_EQ(log.audits(),
              (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_release dev1:m1:1 ok"}));
  }
  EXPECT_EQ(row().AdoptState, "releasing");
  // The relay stays bound and switched on while the release is pending. The plans below still need
  // the relay id to tell the host what to release.
  EXPECT_EQ(row().RelayID, "m1");
  EXPECT_EQ(row().Desired, "on");
  // The generation is the right one, so this refusal comes from the state: a release under way
  // cannot be asked for again, and it cannot be turned back into an adoption either.
  EXPECT_EQ(text(svc_->DevTerm.ReleaseRelayHost(bg_, owner(), "dev1", 1)),
            "bad_state: 这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑");
  EXPECT_EQ(text(svc_->DevTerm.ReadoptRelayHost(bg_, owner(), "dev1", sheet())),
            "bad_state: 这台宿主正在释放托管:等宿主去掉托管头、报回手工中转后自动解绑");

  // Every plan says "release", whatever the host reports; a report that
  // names no manual relay does not finish it.
  const std::string release = R"({"desired":"release","relayId":"m1","adoptGen":1,"expect":{}})";
  EXPECT_EQ(json(exchange(progressed({.AdoptGen = 1, .Phase = "managed"})).Adopt.value()), release);
  // A report without adoption facts does not cancel or complete the release. The section is built
  // from the stored row, so the host still gets it.
  auto bare = manual();
  bare.Facts.Adopt.reset();
  EXPECT_EQ(json(exchange(bare).Adopt.value()), release);
  auto gone = progressed({.AdoptGen = 1, .Phase = "released"});
  // Progress says "released" at the right generation, but the phase is not "manual". Both are
  // needed, so the row stays "releasing" and the front door stays external.
  gone.Phase = "running";
  {
    testing::LogCapture log;
    auto plan = exchange(gone);
    EXPECT_EQ(json(plan.Adopt.value()), release);
    EXPECT_EQ(plan.FrontDoorMode, "external");
    EXPECT_EQ(row().AdoptState, "releasing");
  }

  testing::LogCapture log;
  // Now both conditions hold. The report is handled before the plan is built, which is why the
  // plan returned by this same call is checked against the released row below.
  auto plan = exchange(progressed({.AdoptGen = 1, .Phase = "released"}));
  const auto r = row();
  EXPECT_EQ(r.AdoptState, "released");
  EXPECT_EQ(r.RelayID, "");
  EXPECT_EQ(r.Desired, "off");
  EXPECT_EQ(r.FrontDoorMode, "");
  // The generation survives the release, so the next adoption goes on counting from it instead of
  // using 1 again.
  EXPECT_EQ(r.AdoptGen, 1);
  const auto lines = log.audits();
  // Searched for rather than compared as a whole, so other audit lines from the exchange do not
  // matter. The actor is the host, since its report finished the release.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "admin: host:dev1 devterm.relay_host_released dev1:m1:1 ok"),
            lines.end());
  // The same exchange's plan already sees the released row.
  EXPECT_EQ(plan.Desired, "off");
  EXPECT_EQ(plan.FrontDoorMode, "");
  ASSERT_TRUE(plan.Adopt.has_value());
  // The relay is recognised again as before the first adoption, because the unbound row and a
  // manual report are all that takes.
  EXPECT_EQ(plan.Adopt->Desired, "none");

  // Released, the row can be adopted again at the next generation.
  ASSERT_EQ(text(adopt()), "ok");
  EXPECT_EQ(row().AdoptGen, 2);
}

// Re-adoption needs the host's last progress to be "drift". It keeps the binding and raises the
// adoption generation, so the next plan asks the host to adopt again.
TEST_F(RelayAdoptTest, ReadoptionOnlyInDrift) {
  exchange(manual());
  ASSERT_EQ(text(adopt()), "ok");
  // This report changes the stored progress but not the sheet's numbers, so the refusal comes from
  // the phase.
  exchange(progressed({.AdoptGen = 1, .Phase = "apply_pending"}));
  EXPECT_EQ(text(svc_->DevTerm.ReadoptRelayHost(bg_, owner(), "dev1", sheet())),
            "bad_state: 只有「偏差」时才能重新接管");
  exchange(progressed({.AdoptGen = 1, .Phase = "drift"}));
  testing::LogCapture log;
  ASSERT_EQ(text(svc_->DevTerm.ReadoptRelayHost(bg_, owner(), "dev1", sheet())), "ok");
  EXPECT_EQ(log.audits(),
            (std::vector<std::string>{"admin: owner@example.com devterm.relay_host_readopt dev1:m1:2 ok"}));
  EXPECT_EQ(row().AdoptGen, 2);
  EXPECT_EQ(row().AdoptState, "adopted");
  // The report has no progress in it, and the plan still says 2. The number comes from the stored
  // row, not from what the host echoes.
  EXPECT_EQ(exchange(manual()).Adopt.value().AdoptGen, 2);
}

// A click by the owner opens a limited grant for one apply generation. The plan gives out
// generation, target and restart permission together, or none of them.
TEST_F(RelayAdoptTest, TheApplyGrantFollowsTheClick) {
  exchange(manual());
  ASSERT_EQ(text(adopt()), "ok");
  const base::Time click = now_;
  // Encoded with the same type and encoder the plan is later compared with, so the check below is
  // an exact text match. The digest of 'e' characters is the one the fixture's build source gives
  // for v0.8.1.
  const std::string target = json(protocol::TermHostApplyTarget{.BinarySHA256 = std::string(64, 'e'),
                                                                .Rendered = {{"relay_unit", kSHA}},
                                                                .BinaryVersion = "v0.8.1",
                                                                .Restart = true});
  // Writes the click straight into the row, which sets its time and target exactly without passing
  // the checks of the owner's call.
  sql(fmt::format("UPDATE devterm_relay_hosts SET apply_gen = 1, apply_clicked_at = '{}', apply_target_json = '{}' "
                  "WHERE device_id = 'dev1'",
                  store::termgwFixed(click), target));
  const auto pending = progressed({.AdoptGen = 1, .Phase = "apply_pending"});
  // at is the clock during the exchange. gen is the apply generation the plan should carry, with 0
  // standing for no grant.
  struct tc {
    const char* name;
    base::Time at;
    protocol::TermRelayHostReport report;
    std::int64_t gen;
  };
  // The window includes its end: a grant is still given at exactly 900 s and is gone one
  // nanosecond later. The last two cases stay at the click time, so it is the latched phase, or an
  // applied generation equal to the clicked one, that withholds it.
  const std::vector<tc> cases = {
      {"at the click", click, pending, 1},
      {"900 s later", click.Add(seconds(900)), pending, 1},
      {"900 s and 1 ns later", click.Add(seconds(900) + nanoseconds(1)), pending, 0},
      {"latched", click, progressed({.AdoptGen = 1, .Phase = "latched"}), 0},
      {"already applied", click, progressed({.AdoptGen = 1, .AppliedGen = 1, .Phase = "managed"}), 0},
  };
  for (const auto& c : cases) {
    now_ = c.at;
    auto plan = exchange(c.report);
    ASSERT_TRUE(plan.Adopt.has_value()) << c.name;
    EXPECT_EQ(plan.Adopt->ApplyGen, c.gen) << c.name;
    // Restart permission never appears without a generation, and the target's presence follows the
    // same condition.
    EXPECT_EQ(plan.Adopt->RestartAllowed, c.gen > 0) << c.name;
    EXPECT_EQ(plan.Adopt->ApplyTarget.has_value(), c.gen > 0) << c.name;
    if (c.gen > 0) {
      EXPECT_EQ(json(*plan.Adopt->ApplyTarget), target) << c.name;
    }
  }

  // A rolled-back apply is tried again only at a newer click.
  now_ = click.Add(minutes(30));
  // The new click raises the generation to 2 and moves the click time to the present, while the
  // target stays as stored. With the clock 30 minutes past the first click, only the new time can
  // open the window.
  sql(fmt::format("UPDATE devterm_relay_hosts SET apply_gen = 2, apply_clicked_at = '{}' WHERE device_id = 'dev1'",
                  store::termgwFixed(now_)));
  // The host has applied generation 1 and rolled it back. Since 1 is below the clicked 2, the
  // grant opens again. With no newer click the numbers would be equal and nothing would be
  // granted.
  auto plan = exchange(progressed({.AdoptGen = 1, .AppliedGen = 1, .Phase = "rolled_back"}));
  EXPECT_EQ(plan.Adopt.value().ApplyGen, 2);
  EXPECT_TRUE(plan.Adopt->RestartAllowed);
}

// Calls the adoption sweep for one row directly. The binding is kept as long as the relay is
// active and dropped once it is disabled.
TEST_F(RelayAdoptTest, TheSweepWaitsForTheRelayToStop) {
  exchange(manual());
  ASSERT_EQ(text(adopt()), "ok");
  std::vector<std::string> audits;
  // Stands in for the service's audit writer and renders a missing error as "ok", so the lines can
  // be compared without a log capture.
  const AuditFunc audit = [&](std::string_view actor, std::string_view action, std::string_view target,
                              const std::optional<base::Error>& outcome) {
    audits.push_back(fmt::format("{} {} {} {}", actor, action, target, outcome ? outcome->Text() : "ok"));
  };
  ASSERT_TRUE(svc_->DevTerm.sweepRelayHostAdopt(bg_, audit, row()).has_value());
  EXPECT_TRUE(audits.empty());
  EXPECT_EQ(row().AdoptState, "adopted");

  sql("UPDATE devterm_relays SET state = 'disabled' WHERE relay_id = 'm1'");
  // Kept as a snapshot, because the same value is passed in twice: once while it is true and once
  // after the row has changed.
  const auto seen = row();
  ASSERT_TRUE(svc_->DevTerm.sweepRelayHostAdopt(bg_, audit, seen).has_value());
  EXPECT_EQ(audits, (std::vector<std::string>{"system devterm.relay_host_release dev1:m1:device_gone ok"}));
  const auto r = row();
  // The sweep clears the state to empty, unlike a release finished by the host, which leaves
  // "released".
  EXPECT_EQ(r.AdoptState, "");
  EXPECT_EQ(r.RelayID, "");
  EXPECT_EQ(r.Desired, "off");
  // The same row seen again has moved on: nothing more is written.
  ASSERT_TRUE(svc_->DevTerm.sweepRelayHostAdopt(bg_, audit, seen).has_value());
  // The outdated snapshot still says adopted, yet no second line appears, so the sweep does not
  // act on the passed copy alone.
  EXPECT_EQ(audits.size(), 1u);
}

// Store errors are turned into what the owner sees. A version conflict and a duplicate both ask
// for a page refresh but say which one happened, a missing row becomes not_found, and anything
// else is an internal error that keeps the cause's text.
TEST(RelayAdoptStoreErr, Mapping) {
  EXPECT_EQ(relayAdoptStoreErr(store::ErrVersionConflict).Text(), kStale);
  EXPECT_EQ(relayAdoptStoreErr(store::ErrDuplicate).Text(),
            "bad_state: 页面已过期:这个中转刚被另一台宿主绑定,请刷新再试: store: duplicate");
  EXPECT_EQ(relayAdoptStoreErr(store::ErrNotFound).Text(), "not_found: 这台设备还没有上报过宿主信息: store: not found");
  EXPECT_EQ(relayAdoptStoreErr(base::Error("disk I/O error")).Text(),
            "internal: set relay host adopt failed: disk I/O error");
}

// Follows the terminal-gateway section of the plan through unbound, bound, a pinned older build, a
// changed host key and released. The adoption rows are edited by SQL, so only the plan is under
// test.
TEST_F(RelayAdoptTest, TheTtydSection) {
  const auto foreign = ttydHost(std::string(64, 'a'));
  // Without a bound key there is no section at all. The report also has to come before the UPDATE
  // below, which changes an existing row and would not create one.
  EXPECT_FALSE(exchange(foreign).Ttyd.has_value());
  sql("UPDATE termgw_host_adopt SET host_id = 'gw', desired = 'adopt', adopt_gen = 1 WHERE device_id = 'dev1'");

  // An unrecognised build is replaced by the latest.
  auto plan = exchange(foreign);
  ASSERT_TRUE(plan.Ttyd.has_value());
  EXPECT_EQ(json(*plan.Ttyd),
            R"({"desired":"adopt","adoptGen":1,"binaryAction":"replace","termgw":{"version":"v0.8.1",)"
            R"("file":"termgw-linux-amd64","sha256":")" + std::string(64, 'e') +
                R"(","size":4096},"minVersion":"v0.8.0","legacyCleanup":true,"backupRetainDays":7})");

  // A host on v0.8.1 keeps it while v0.8.0 is the latest, and is taken
  // down to v0.8.0 once that is pinned.
  const auto v081 = ttydHost(std::string(kTermgwBuildV081Amd64));
  // From here the latest build is older than the one the host runs. Being behind the host is not
  // by itself a reason to replace its binary.
  builds_->latest = "v0.8.0";
  plan = exchange(v081);
  ASSERT_TRUE(plan.Ttyd.has_value());
  EXPECT_EQ(plan.Ttyd->BinaryAction, "keep");
  EXPECT_FALSE(plan.Ttyd->Termgw.has_value());
  // The owner's pin is what turns "keep" into "replace", and the file then carries AllowDowngrade
  // because v0.8.0 is below the host's v0.8.1.
  ASSERT_EQ(text(svc_->DevTerm.SetRelayTermgwVersion(bg_, owner(), "v0.8.0")), "ok");
  plan = exchange(v081);
  ASSERT_TRUE(plan.Ttyd.has_value());
  EXPECT_EQ(plan.Ttyd->BinaryAction, "replace");
  ASSERT_TRUE(plan.Ttyd->Termgw.has_value());
  EXPECT_TRUE(plan.Ttyd->Termgw->AllowDowngrade);

  // A host key other than the bound one gets no section.
  sql("UPDATE termgw_host_adopt SET host_id = 'gw-old' WHERE device_id = 'dev1'");
  // The row is bound to gw-old but the host reports gw. A mismatch withholds the whole section, so
  // the host gets no instructions meant for another key.
  EXPECT_FALSE(exchange(v081).Ttyd.has_value());

  // Released at generation 4: only the release reaches the host.
  sql("UPDATE termgw_host_adopt SET host_id = NULL, desired = 'none', adopt_gen = 4 WHERE device_id = 'dev1'");
  // Compare the first exchange of this test, where a row that was never adopted gave no section.
  // With a generation above 0 the host is still told "none", and no build or cleanup fields come
  // with it.
  plan = exchange(v081);
  ASSERT_TRUE(plan.Ttyd.has_value());
  EXPECT_EQ(json(*plan.Ttyd), R"({"desired":"none","adoptGen":4})");
}

// Compares the previous progress with the current one and writes a line only for a finished result
// that is new and belongs to the newest click.
TEST(TermHostApplyResult, OneLinePerNewResult) {
  struct tc {
    const char* name;
    std::int64_t applyGen;
    protocol::TermHostProgress prev, cur;
    std::vector<std::string> want;
  };
  // The phases that count are managed, rolled_back and latched. A change of phase at the same
  // generation is a new result, as from rolled_back to latched at 3, while an exact repeat is not.
  // In the never-clicked case both generations are 0 and so equal, which is why a click generation
  // of 0 has to be ruled out separately.
  const std::vector<tc> cases = {
      {"managed at the generation", 3, {.AppliedGen = 1, .Phase = "applying"}, {.AppliedGen = 3, .Phase = "managed"},
       {"admin: host:dev1 devterm.relay_host_apply_result dev1:m1:3:managed ok"}},
      {"rolled back with its checks", 3, {}, {.AppliedGen = 3, .Phase = "rolled_back", .Reason = "apply_failed:port"},
       {"admin: host:dev1 devterm.relay_host_apply_result dev1:m1:3:rolled_back:apply_failed:port ok"}},
      {"latched", 3, {.AppliedGen = 3, .Phase = "rolled_back"}, {.AppliedGen = 3, .Phase = "latched"},
       {"admin: host:dev1 devterm.relay_host_apply_result dev1:m1:3:latched "
        "err=rollback failed: host latched, manual intervention required"}},
      {"the same result again", 3, {.AppliedGen = 3, .Phase = "rolled_back"}, {.AppliedGen = 3, .Phase = "rolled_back"},
       {}},
      {"an older generation than the newest click", 3, {}, {.AppliedGen = 2, .Phase = "managed"}, {}},
      {"never clicked", 0, {}, {.Phase = "managed"}, {}},
      {"still applying", 3, {}, {.AppliedGen = 3, .Phase = "applying"}, {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    termHostApplyResultAudit("dev1", "devterm.relay_host_apply_result", "m1", c.applyGen, c.prev, c.cur);
    EXPECT_EQ(log.audits(), c.want) << c.name;
  }
}

// Takes one click along the whole relay path: confirm, stored target, grant in the plan, the
// host's result, and the applied mark on the row.
TEST_F(RelayAdoptTest, ApplyOnTheRelayPathAndItsRecordedResult) {
  // Builds reports for the default relay with a chosen progress. progressed() will not do here,
  // since it reports m1.
  const auto md = [](protocol::TermHostProgress p) {
    auto r = manual("md", kTokMD, kMDEntry, "100.64.0.51");
    r.Facts.Adopt->Progress = std::move(p);
    return r;
  };
  exchange(md({}), "dev2");
  ASSERT_EQ(text(adopt("dev2")), "ok");
  exchange(md({.AdoptGen = 1, .Phase = "apply_pending"}), "dev2");
  // Starting from 2 makes the next click generation 3, so a confirmation showing 1 is clearly
  // outdated and the numbers differ from the adoption generation.
  sql("UPDATE devterm_relay_hosts SET apply_gen = 2 WHERE device_id = 'dev2'");
  auto apply = [&](bool again, std::int64_t applyGen) {
    // The row and adoption generations are kept correct, so the apply generation alone decides
    // whether the page is out of date.
    const RelayApplyConfirm c{.Generation = 1, .AdoptGen = 1, .ApplyGen = applyGen};
    return again ? svc_->DevTerm.ReapplyRelayHost(bg_, owner(), "dev2", c)
                 : svc_->DevTerm.ApplyRelayHost(bg_, owner(), "dev2", c);
  };
  {
    testing::LogCapture log;
    EXPECT_EQ(text(apply(false, 1)), "bad_state: 页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试: "
                                     "store: version conflict");
    // The click is accepted at the shown 2 and stored as 3. Its audit line names the new
    // generation.
    ASSERT_EQ(text(apply(false, 2)), "ok");
    const auto lines = log.audits();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("admin: owner@example.com devterm.relay_host_apply dev2 err=")) << lines[0];
    EXPECT_EQ(lines[1], "admin: owner@example.com devterm.relay_host_apply dev2:md:3:default ok");
  }
  const auto clicked = row("dev2");
  EXPECT_EQ(clicked.ApplyGen, 3);
  EXPECT_EQ(clicked.ApplyClickedAt, now_);
  // The target fixes what the owner agreed to at the click: the digest and version of the latest
  // build and the rendered hashes from the host's last report.
  EXPECT_EQ(clicked.ApplyTargetJSON, json(protocol::TermHostApplyTarget{.BinarySHA256 = std::string(64, 'e'),
                                                                        .Rendered = {{"relay_env", kSHA},
                                                                                     {"relay_unit", kSHA}},
                                                                        .BinaryVersion = "v0.8.1",
                                                                        .Restart = true}));
  EXPECT_EQ(exchange(md({.AdoptGen = 1, .Phase = "apply_pending"}), "dev2").Adopt.value().ApplyGen, 3);

  // The host applied generation 3: the result and the applied mark, once.
  {
    testing::LogCapture log;
    auto plan = exchange(md({.AdoptGen = 1, .AppliedGen = 3, .Phase = "managed"}), "dev2");
    // Two separate facts are recorded in order: the outcome of the apply, then the generation
    // being marked as applied in the row.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{
                                "admin: host:dev2 devterm.relay_host_apply_result dev2:md:3:managed ok",
                                "admin: host:dev2 devterm.relay_host_applied dev2:md:3 ok"}));
    EXPECT_EQ(row("dev2").AppliedGen, 3);
    // The applied generation has caught up with the clicked one, so the grant closes in the very
    // plan that answers this report.
    EXPECT_FALSE(plan.Adopt.value().RestartAllowed);
  }
  {
    testing::LogCapture log;
    now_ = now_.Add(minutes(6));
    exchange(md({.AdoptGen = 1, .AppliedGen = 3, .Phase = "managed"}), "dev2");
    // The front() in the message is evaluated only if the check fails, which means there is at
    // least one line to show.
    EXPECT_TRUE(log.audits().empty()) << log.audits().front();
  }
  // The confirmation is up to date, so the refusal comes from the phase: applying again is for a
  // rolled-back host, and this one is managed.
  EXPECT_EQ(text(apply(true, 3)), "bad_state: 只有「应用失败 · 已换回」时才能重新应用");

  // A failed rollback is reported with its error text.
  testing::LogCapture log;
  // The generation is the same as before but the phase is new, so a result line is written. There
  // is no second applied line.
  exchange(md({.AdoptGen = 1, .AppliedGen = 3, .Phase = "latched"}), "dev2");
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: host:dev2 devterm.relay_host_apply_result dev2:md:3:latched "
                                                    "err=rollback failed: host latched, manual intervention required"}));
}

// The same click for a terminal gateway, followed by its refusals. This path has its own table,
// confirmation type and audit action, but the target it stores has the same form.
TEST_F(RelayAdoptTest, ApplyOnTheTerminalGatewayPath) {
  auto pending = ttydHost(std::string(64, 'a'));
  pending.Ttyd->Files = {{.Name = "termgw_unit", .Class = "restart_needed"}};
  // The file marked restart_needed must come with its rendered hash, because the target is bound
  // to it. One of the cases below leaves it out for another file.
  pending.Ttyd->Rendered = {{"termgw_unit", kSHA}};
  pending.Ttyd->Progress = {.AdoptGen = 1, .Phase = "apply_pending"};
  exchange(pending);
  sql("UPDATE termgw_host_adopt SET host_id = 'gw', desired = 'adopt', adopt_gen = 1 WHERE device_id = 'dev1'");
  const TermgwApplyConfirm shown{.AdoptGen = 1, .ApplyGen = 0};
  {
    testing::LogCapture log;
    ASSERT_EQ(text(svc_->DevTerm.ApplyTermgwHost(bg_, owner(), "dev1", shown)), "ok");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com termgw.host_apply dev1:gw:1 ok"}));
  }
  auto adoptRow = st_->GetTermgwHostAdopt(bg_, "dev1");
  ASSERT_TRUE(adoptRow.has_value());
  EXPECT_EQ(adoptRow->ApplyGen, 1);
  const std::string target =
      json(protocol::TermHostApplyTarget{.BinarySHA256 = std::string(64, 'e'),
                                         .Rendered = {{"termgw_unit", kSHA}},
                                         .BinaryVersion = "v0.8.1",
                                         .Restart = true});
  EXPECT_EQ(adoptRow->ApplyTargetJSON, target);
  // The host learns of the click only through its next exchange, which must carry the same target
  // that was stored.
  auto plan = exchange(pending);
  ASSERT_TRUE(plan.Ttyd.has_value());
  EXPECT_EQ(plan.Ttyd->ApplyGen, 1);
  EXPECT_TRUE(plan.Ttyd->RestartAllowed);
  EXPECT_EQ(json(plan.Ttyd->ApplyTarget.value()), target);

  // Refusals once the click expired, each audited on the device id alone.
  now_ = now_.Add(minutes(16));
  // edit changes a copy of the pending report before it is sent, and shown is the confirmation the
  // owner submits.
  struct tc {
    const char* name;
    std::function<void(protocol::TermRelayHostReport&)> edit;
    TermgwApplyConfirm shown;
    std::string want;
  };
  // The first case repeats the confirmation from before the click, showing 0 while the row is at
  // 1. The others show 1, so they get past the version check and fail on what the host reported.
  const std::vector<tc> cases = {
      {"a page from before the click", [](auto&) {}, shown,
       "bad_state: 页面已过期:这台宿主的托管 / 应用状态刚变过,请刷新再试: store: version conflict"},
      {"another host key", [](auto& r) { r.Ttyd->HostID = "gw2"; }, {.AdoptGen = 1, .ApplyGen = 1},
       "bad_state: 宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管"},
      {"a piece to restart without its rendering",
       [](auto& r) { r.Ttyd->Files.push_back({.Name = "ttyd_tmpfiles", .Class = "restart_needed"}); },
       {.AdoptGen = 1, .ApplyGen = 1},
       "bad_state: 宿主没报要换的件的托管渲染 sha,无从绑定目标(等宿主下一次上报再试)"},
      {"an agent that cannot apply", [](auto& r) { r.Ttyd->Caps = {"facts", "adopt"}; },
       {.AdoptGen = 1, .ApplyGen = 1}, "bad_state: 宿主 agent 尚不支持「应用」(升级到带应用的 agent 后再试)"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one edit from leaking into the next.
    auto r = pending;
    c.edit(r);
    exchange(r);
    testing::LogCapture log;
    EXPECT_EQ(text(svc_->DevTerm.ApplyTermgwHost(bg_, owner(), "dev1", c.shown)), c.want) << c.name;
    EXPECT_EQ(log.audits(),
              (std::vector<std::string>{"admin: owner@example.com termgw.host_apply dev1 err=" + c.want}))
        << c.name;
  }
  // Still the generation of the one accepted click, so none of the refusals counted as another.
  EXPECT_EQ(st_->GetTermgwHostAdopt(bg_, "dev1")->ApplyGen, 1);
}

// The relay sweep for a managed host: when its device is no longer eligible, the relay is disabled
// and the host switched off. A second pass finds nothing left to do.
TEST_F(RelayAdoptTest, TheSweepStopsTheRelayOfADeviceThatIsGone) {
  // dev1 is a managed host of m1, switched on and confirmed.
  exchange(manual());
  // Sets up a managed host with no adoption state, so the sweep writes two lines here. The adopted
  // host in a later test gets a third one for the release.
  sql(fmt::format("UPDATE devterm_relay_hosts SET relay_id = 'm1', desired = 'on', generation = 1, confirmed_at = '{}' "
                  "WHERE device_id = 'dev1'",
                  store::termgwFixed(now_)));
  // Devices without a managed relay, and ids that do not exist, add nothing to the list and are
  // not errors.
  EXPECT_EQ(svc_->DevTerm.hostRelaysOf(bg_, {"dev3", "dev1", "nobody"}).RelayIDs, (std::vector<std::string>{"m1"}));
  auto byDevice = svc_->DevTerm.hostRelaysByDevice(bg_, nullptr);
  ASSERT_TRUE(byDevice.has_value());
  EXPECT_EQ(*byDevice, (std::map<std::string, std::string>{{"dev1", "m1"}}));
  {
    // A live device is left alone.
    testing::LogCapture log;
    ASSERT_TRUE(svc_->DevTerm.sweepHostRelays(bg_).has_value());
    EXPECT_TRUE(log.audits().empty());
  }
  sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
      "VALUES ('dev1', 1, '2026-01-01T00:00:00Z', 'owner@example.com')");
  {
    testing::LogCapture log;
    ASSERT_TRUE(svc_->DevTerm.sweepHostRelays(bg_).has_value());
    // The relay is disabled before the host row is switched off, and both are done in the name of
    // the system.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: system devterm.relay_disable m1 ok",
                                                      "admin: system devterm.relay_host_set dev1:off ok"}));
  }
  EXPECT_EQ(row().Desired, "off");
  // The sweep switches the host off without raising the generation.
  EXPECT_EQ(row().Generation, 1);
  EXPECT_EQ(st_->GetDevTermRelay(bg_, "m1")->State, "disabled");
  testing::LogCapture log;
  ASSERT_TRUE(svc_->DevTerm.sweepHostRelays(bg_).has_value());
  EXPECT_TRUE(log.audits().empty());
}

// A sweep that keeps failing would otherwise repeat the same audit line on each run. The failure
// is written once, again after an hour, and at once if a success came in between.
TEST_F(RelayAdoptTest, ARepeatedSweepFailureIsAuditedOnceAnHour) {
  exchange(manual());
  // The trigger aborts updates of the relay's state and nothing else, so disabling m1 fails while
  // the writes to the host row go through.
  sql("UPDATE devterm_relay_hosts SET relay_id = 'm1', desired = 'on', generation = 1 WHERE device_id = 'dev1';"
      "INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
      "VALUES ('dev1', 1, '2026-01-01T00:00:00Z', 'owner@example.com');"
      "CREATE TRIGGER keep_m1 BEFORE UPDATE OF state ON devterm_relays BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  // Runs one sweep that must fail and keeps only the disable lines, since the first run can also
  // log the host being switched off.
  auto disableLines = [&] {
    testing::LogCapture log;
    auto swept = svc_->DevTerm.sweepHostRelays(bg_);
    EXPECT_FALSE(swept.has_value());
    std::vector<std::string> out;
    for (const auto& l : log.audits()) {
      if (l.find("devterm.relay_disable") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  auto first = disableLines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("admin: system devterm.relay_disable m1 err=")) << first[0];
  EXPECT_NE(first[0].find("disk says no"), std::string::npos) << first[0];
  // The host row is switched off even though the relay could not be disabled, so one failure does
  // not hold up the other step.
  EXPECT_EQ(row().Desired, "off");
  now_ = now_.Add(minutes(59));
  EXPECT_TRUE(disableLines().empty());
  // 59 + 1 minutes make exactly one hour since the first line, and the limit counts as reached at
  // that point.
  now_ = now_.Add(minutes(1));
  EXPECT_EQ(disableLines(), first);

  // A success forgets the failure: the next one is audited at once.
  sql("DROP TRIGGER keep_m1");
  {
    testing::LogCapture log;
    ASSERT_TRUE(svc_->DevTerm.sweepHostRelays(bg_).has_value());
    // Only the disable line appears, because the host row was already off from the first failing
    // run.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: system devterm.relay_disable m1 ok"}));
  }
  // The state is set back before the trigger is created. In the other order the trigger would
  // abort this very update.
  sql("UPDATE devterm_relays SET state = 'active' WHERE relay_id = 'm1';"
      "CREATE TRIGGER keep_m1 BEFORE UPDATE OF state ON devterm_relays BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  // One minute is well inside the hour that would silence a repeat, so the line can only appear
  // because the success cleared the memory of the failure.
  now_ = now_.Add(minutes(1));
  EXPECT_EQ(disableLines(), first);
}

// For an adopted host one sweep does all three steps, and their order matters: the adoption is
// released only after the relay has been disabled, as the single-row sweep above requires.
TEST_F(RelayAdoptTest, TheSweepDropsTheAdoptionOfADeviceThatIsGone) {
  exchange(manual());
  ASSERT_EQ(text(adopt()), "ok");
  sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
      "VALUES ('dev1', 1, '2026-01-01T00:00:00Z', 'owner@example.com')");
  testing::LogCapture log;
  ASSERT_TRUE(svc_->DevTerm.sweepHostRelays(bg_).has_value());
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: system devterm.relay_disable m1 ok",
                                                    "admin: system devterm.relay_host_set dev1:off ok",
                                                    "admin: system devterm.relay_host_release dev1:m1:device_gone ok"}));
  const auto r = row();
  EXPECT_EQ(r.AdoptState, "");
  EXPECT_EQ(r.RelayID, "");
  EXPECT_EQ(r.Desired, "off");
}

// The owner's adopt, re-adopt and release writes for a terminal gateway, in sequence on one row.
// Unlike a relay, its release takes effect at once, without waiting for the host's report.
TEST_F(RelayAdoptTest, TerminalGatewayAdoptionWrites) {
  auto host = ttydHost(std::string(64, 'a'));
  // Pending legacy pieces make adoption irreversible for the host, so the write needs explicit
  // consent. The last refusal below is the same sheet without it.
  host.Ttyd->Legacy = {.State = "pending"};
  exchange(host);
  auto adoptRow = [&] {
    auto r = st_->GetTermgwHostAdopt(bg_, "dev1");
    EXPECT_TRUE(r.has_value());
    return r ? *r : store::TermgwHostAdopt{};
  };
  const std::string stale = "bad_state: 页面已过期:这台终端宿主的托管状态刚变过,请刷新再试: store: version conflict";
  const std::string consent =
      "bad_state: 接管会删除 #1679 遗留四件与 nft 表(不可逆):请在确认片段里勾选「我知道」后再提交";
  struct tc {
    const char* name;
    std::function<base::Result<void>()> call;
    std::string want;
  };
  const rbac::Subject member{.AccountID = "acct_b"};
  // These share one database, as each is expected to write nothing. The generation check after the
  // loop confirms it for dev1.
  const std::vector<tc> refusals = {
      {"not the owner", [&] { return svc_->DevTerm.AdoptTermgwHost(bg_, member, "dev1", {.Desired = "none"}); },
       "forbidden: 只有控制台 owner 能接管或释放终端宿主"},
      {"a sheet from another generation",
       [&] { return svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.AdoptGen = 2, .Desired = "none"}); }, stale},
      {"no facts reported", [&] { return svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev2", {.Desired = "none"}); },
       "not_found: 这台设备还没有上报过 ttyd 路事实"},
      {"re-adopt, not adopted",
       [&] { return svc_->DevTerm.ReadoptTermgwHost(bg_, owner(), "dev1", {.Desired = "none"}); },
       "bad_state: 这台宿主没有接管,无从重新接管或释放"},
      {"release, never adopted", [&] { return svc_->DevTerm.ReleaseTermgwHost(bg_, owner(), "dev1", 0); },
       "bad_state: 这台宿主没有接管,无从重新接管或释放"},
      {"legacy pieces without consent",
       [&] { return svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.Desired = "none"}); }, consent},
  };
  for (const auto& c : refusals) {
    testing::LogCapture log;
    EXPECT_EQ(text(c.call()), c.want) << c.name;
    const auto lines = log.audits();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // One case is made on dev2, so either device may stand before the error.
    EXPECT_TRUE(lines[0].ends_with(" dev1 err=" + c.want) || lines[0].ends_with(" dev2 err=" + c.want))
        << c.name << ": " << lines[0];
  }
  EXPECT_EQ(adoptRow().AdoptGen, 0);

  {
    testing::LogCapture log;
    // Differs from the last refused call only in the consent flag. The audit target records that
    // consent with its ":legacy_cleanup" suffix.
    ASSERT_EQ(text(svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.Desired = "none", .IrreversibleOK = true})),
              "ok");
    EXPECT_EQ(log.audits(),
              (std::vector<std::string>{"admin: owner@example.com termgw.host_adopt dev1:gw:1:legacy_cleanup ok"}));
  }
  auto r = adoptRow();
  EXPECT_EQ(r.Desired, "adopt");
  EXPECT_EQ(r.HostID, "gw");
  EXPECT_EQ(r.AdoptGen, 1);
  EXPECT_EQ(r.ConfirmedBy, "owner@example.com");
  // The sheet matches the row, so the refusal is for being adopted already and not for being out
  // of date.
  EXPECT_EQ(text(svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.AdoptGen = 1, .Desired = "adopt"})),
            "bad_state: 这台宿主已接管;偏差时用「重新接管」,要退出用「释放托管」");
  // The key bound here is another device's for a write that fails on it.
  EXPECT_EQ(svc_->DevTerm.termgwAdoptStoreErr(bg_, "dev2", "gw", base::Error("UNIQUE constraint failed")).Text(),
            "bad_state: 另一台设备已认领这个 termgw 宿主");

  // Re-adoption: only in drift, never for another host key.
  host.Ttyd->Legacy = {.State = "done"};
  host.Ttyd->Progress = {.AdoptGen = 1, .Phase = "managed"};
  exchange(host);
  const TermgwAdoptConfirm shown{.AdoptGen = 1, .Desired = "adopt"};
  EXPECT_EQ(text(svc_->DevTerm.ReadoptTermgwHost(bg_, owner(), "dev1", shown)),
            "bad_state: 只有「偏差」时才能重新接管");
  host.Ttyd->Progress.Phase = "drift";
  exchange(host);
  ASSERT_EQ(text(svc_->DevTerm.ReadoptTermgwHost(bg_, owner(), "dev1", shown)), "ok");
  EXPECT_EQ(adoptRow().AdoptGen, 2);
  auto moved = host;
  // The copy keeps the "drift" phase, so the phase check passes and the changed host key is the
  // only ground for refusal.
  moved.Ttyd->HostID = "gw2";
  exchange(moved);
  EXPECT_EQ(text(svc_->DevTerm.ReadoptTermgwHost(bg_, owner(), "dev1", {.AdoptGen = 2, .Desired = "adopt"})),
            "bad_state: 宿主报的 termgw 宿主键与接管时绑定的不同:先「释放托管」再接管");

  // Release at the shown generation; again it is out of date.
  {
    testing::LogCapture log;
    ASSERT_EQ(text(svc_->DevTerm.ReleaseTermgwHost(bg_, owner(), "dev1", 2)), "ok");
    EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com termgw.host_release dev1:gw:2 ok"}));
  }
  r = adoptRow();
  EXPECT_EQ(r.Desired, "none");
  EXPECT_EQ(r.HostID, "");
  EXPECT_EQ(r.AdoptGen, 2);
  // The generation is still 2 after the release, so the number alone would match. The row is no
  // longer adopted, and the sheet counts as out of date.
  EXPECT_EQ(text(svc_->DevTerm.ReleaseTermgwHost(bg_, owner(), "dev1", 2)), stale);

  writable_ = false;
  testing::LogCapture log;
  // On a standby the write check answers before the sheet is looked at, and nothing is audited.
  EXPECT_EQ(CodeOf(svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.AdoptGen = 2, .Desired = "none"}).error()),
            "standby_read_only");
  EXPECT_EQ(CodeOf(svc_->DevTerm.ReleaseTermgwHost(bg_, owner(), "dev1", 2).error()), "standby_read_only");
  EXPECT_TRUE(log.audits().empty());
}

// The host repeats its cleanup result in each report, so the cleanup's own time serves as its
// identity: the same time is logged once and a new time is a new cleanup.
TEST_F(RelayAdoptTest, TheLegacyCleanUpIsAuditedOncePerTime) {
  auto host = ttydHost(std::string(64, 'a'));
  host.Ttyd->Legacy = {.State = "done", .At = now_.Add(-minutes(3))};
  testing::LogCapture log;
  // Reports at 6, 12 and 18 minutes carry an unchanged cleanup time, and only the first may write
  // a line.
  for (int i = 0; i < 3; ++i) {
    now_ = now_.Add(minutes(6));
    exchange(host);
  }
  host.Ttyd->Legacy.At = now_;
  exchange(host);
  const auto lines = log.audits();
  std::vector<std::string> cleanups;
  for (const auto& l : lines) {
    if (l.find("termgw.host_legacy_cleanup") != std::string::npos) cleanups.push_back(l);
  }
  // The targets carry the reported times: first three minutes before the test's start, Unix
  // 1799999820, then the clock of the last report, 1800001080. The time of logging is not what
  // appears.
  EXPECT_EQ(cleanups, (std::vector<std::string>{
                          "admin: host:dev1 termgw.host_legacy_cleanup dev1:gw:" +
                              base::Time::Unix(1'800'000'000).Add(-minutes(3)).FormatRFC3339() + " ok",
                          "admin: host:dev1 termgw.host_legacy_cleanup dev1:gw:" + now_.FormatRFC3339() + " ok"}));
}

// The terminal-gateway sweep goes by whether the device is still eligible, not by whether it is
// reachable.
TEST_F(RelayAdoptTest, TheSweepReleasesTheTerminalGatewayOfADeviceThatIsGone) {
  exchange(ttydHost(std::string(64, 'a')));
  // This report has no pending legacy pieces, so no consent is needed.
  ASSERT_EQ(text(svc_->DevTerm.AdoptTermgwHost(bg_, owner(), "dev1", {.Desired = "none"})), "ok");
  {
    // Offline is still live.
    testing::LogCapture log;
    // Three hours is far beyond the 15 minutes of silence that block a relay adoption, yet an
    // existing gateway adoption is kept.
    now_ = now_.Add(std::chrono::hours(3));
    ASSERT_TRUE(svc_->DevTerm.sweepTermgwHostAdopts(bg_).has_value());
    EXPECT_TRUE(log.audits().empty());
  }
  sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) "
      "VALUES ('dev1', 1, '2026-01-01T00:00:00Z', 'owner@example.com')");
  testing::LogCapture log;
  ASSERT_TRUE(svc_->DevTerm.sweepTermgwHostAdopts(bg_).has_value());
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: system termgw.host_release dev1:gw:device_gone ok"}));
  auto r = st_->GetTermgwHostAdopt(bg_, "dev1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Desired, "none");
  EXPECT_EQ(r->HostID, "");
  ASSERT_TRUE(svc_->DevTerm.sweepTermgwHostAdopts(bg_).has_value());
  // The same capture covers both sweeps, so a count of 1 means the second one added nothing to the
  // released row.
  EXPECT_EQ(log.audits().size(), 1u);
}

}  // namespace
}  // namespace coordsvc
