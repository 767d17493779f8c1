// The device-terminal switch: its readers, the pilot-list rules, the
// rights, standby refusal, audit lines and follow-ups of the two writes.
#include <gtest/gtest.h>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/coordsvc/core/settings.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/devterm/devterm_switch.h"

namespace coordsvc {
namespace {

using testing::LogCapture;

// Exercises the stored device-terminal switch from both sides of one store. Some tests put raw
// setting text in place and call the readers; others call the DevTerm writes and look at the raw
// text left behind. The writes are also judged by the audit lines a LogCapture collects and by the
// follow-ups recorded in hooks_.calls, and setting writable_ to false makes the service a standby.
// Audit lines and follow-ups pile up within a test, so the order of its calls matters.
class DevTermSwitchTest : public testing::AccountsFixture {
 protected:
  // The outer result fails on a read error and the inner one is empty when the key has no value.
  // "<unset>" keeps a missing key apart from a stored empty string.
  std::string setting(std::string_view key) {
    auto v = st_->GetSetting(bg_, key);
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "<unset>";
  }
  // Bypasses the checks of SetMode and SetIdleReclaim, so the readers can be shown values those
  // writes refuse, such as the mode "On". A failed ASSERT leaves only this helper; the calling
  // test goes on.
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(st_->SetSetting(bg_, key, value, now_).has_value());
  }
  // Never an owner, so whatever this subject may do comes from the single capability, given or
  // withheld by withCap.
  rbac::Subject memberSubject(bool withCap) const {
    rbac::Subject s{.AccountID = member_, .IsOwner = false, .Caps = {}};
    if (withCap) s.Caps = rbac::NewCapSet({"server.settings@global"});
    return s;
  }
  StoreSettings settings() { return StoreSettings(st_); }
};

TEST_F(DevTermSwitchTest, ReadersOfTheStoredSettings) {
  // One reader object serves the whole test and has to see each later store() call, so a reader
  // that kept old values would fail here.
  auto r = settings();
  auto sw = GetDevTermMode(bg_, r);
  ASSERT_TRUE(sw.has_value()) << sw.error().Text();
  EXPECT_EQ(sw->Mode, "off");
  EXPECT_EQ(sw->Pilot, DevTermPilot{});
  // A failed read turns into -1, which no valid reclaim time can equal.
  EXPECT_EQ(GetDevTermIdleReclaimSec(bg_, r).value_or(-1), 86400);

  // The mode is compared exactly, so a capital letter is an error and not a lenient "on".
  store(DevTermModeKey, "On");
  auto bad = GetDevTermMode(bg_, r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "decode devterm_mode: \"On\" is not off/pilot/on");
  store(DevTermModeKey, "pilot");
  // A null list reads as empty and the unknown member "other" is ignored. The accounts stay in the
  // order z, a because the reader does not sort.
  store(DevTermPilotKey, R"({"accounts":["z","a"],"devices":null,"other":1})");
  sw = GetDevTermMode(bg_, r);
  ASSERT_TRUE(sw.has_value()) << sw.error().Text();
  EXPECT_EQ(sw->Mode, "pilot");
  EXPECT_EQ(sw->Pilot.Accounts, (std::vector<std::string>{"z", "a"}));  // as stored
  EXPECT_TRUE(sw->Pilot.Devices.empty());
  // One entry of the wrong type fails the whole read; the entry is not skipped. The mode must
  // still be valid here, or the error would name devterm_mode.
  store(DevTermPilotKey, R"({"accounts":[1]})");
  auto pilot = GetDevTermMode(bg_, r);
  ASSERT_FALSE(pilot.has_value());
  EXPECT_TRUE(pilot.error().Text().starts_with("decode devterm_pilot: ")) << pilot.error().Text();

  struct Case {
    std::string value;
    std::int64_t want;  // -1: refused
  };
  // Both bounds are allowed and a leading plus sign is accepted, but a leading blank is not. A
  // stored empty string is an error, unlike a missing key, which gives the default.
  for (const auto& c : std::vector<Case>{{"600", 600}, {"2592000", 2592000}, {"+3600", 3600}, {"599", -1},
                                         {"2592001", -1}, {"1h", -1}, {"", -1}, {" 600", -1}}) {
    store(DevTermIdleReclaimKey, c.value);
    auto v = GetDevTermIdleReclaimSec(bg_, r);
    if (c.want < 0) {
      ASSERT_FALSE(v.has_value()) << c.value;
      EXPECT_EQ(v.error().Text(), "decode devterm_idle_reclaim_sec: \"" + c.value +
                                      "\" is not an integer in [600, 2592000]");
    } else {
      EXPECT_EQ(v.value_or(-1), c.want) << c.value;
    }
  }
}

TEST_F(DevTermSwitchTest, SetModeStoresNormalisedListsAuditsAndFollowsUp) {
  LogCapture log;
  // " a " trims to "a", "b " becomes a second "b" and is dropped, the empty entry goes, and
  // sorting puts "a" first. The empty device list must be stored as [] and not as null.
  auto r = svc_->DevTerm.SetMode(bg_, ownerSubject(), "on", {.Accounts = {"b", " a ", "b ", ""}, .Devices = {}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(setting(DevTermPilotKey), R"({"accounts":["a","b"],"devices":[]})");
  EXPECT_EQ(setting(DevTermModeKey), "on");
  EXPECT_EQ(log.audits(), (std::vector<std::string>{"admin: owner@example.com devterm.mode on ok"}));
  // The comparison includes the order: a mode change runs "all" and then "fleet", whereas an
  // idle-reclaim write runs "fleet" alone.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"all", "fleet"}));
}

TEST_F(DevTermSwitchTest, PilotListLimits) {
  const std::string s128(128, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    bool ok;
  };
  std::vector<std::string> five00, five01;
  // The padded numbers make 500 different names, among them "acct_0001", which is repeated below.
  for (int i = 0; i < 500; ++i) five00.push_back(fmt::format("acct_{:04d}", i));
  five01 = five00;
  five01.push_back("acct_extra");
  auto dupes = five00;
  // This makes 503 raw entries. One repeat and two blanks drop out, leaving 500, so the limit has
  // to be counted after normalising.
  dupes.insert(dupes.end(), {"acct_0001", " ", "\t"});
  // Length is measured in bytes after trimming: the third case is 2 + 128 + 2 = 132 bytes as
  // given, since U+00A0 takes two bytes, and still passes.
  for (const auto& c : std::vector<Case>{{"128 bytes", {s128}, true},
                                         {"129 bytes", {s128 + "x"}, false},
                                         {"128 bytes after trimming", {"  " + s128 + "\u00a0"}, true},
                                         {"500 entries", five00, true},
                                         {"501 entries", five01, false},
                                         {"repeats and blanks do not count", dupes, true},
                                         {"inner space", {"acct a"}, false},
                                         {"inner no-break space", {"acct\u00a0a"}, false},
                                         {"control character", {"acct\x01"}, false},
                                         {"letters of any script", {"账户-1"}, true},
                                         // Lead bytes 0xF5 to 0xFF start no character: each byte
                                         // reads as U+FFFD (printable), never as the private-use
                                         // or byte-order-mark character its bits would spell as a
                                         // three-byte sequence.
                                         {"invalid lead bytes", {"a\xFF\xBB\xBF", "b\xFE\x80\x80"}, true}}) {
    // The entries go into the device list, although the case field is called accounts, so these
    // limits are shown to hold for Devices.
    auto r = svc_->DevTerm.SetMode(bg_, ownerSubject(), "pilot", {.Accounts = {}, .Devices = c.accounts});
    if (c.ok) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read on a
      // success.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), "devterm_bad_mode: 开关值或试点名单不合法") << c.name;
    }
  }
  // Empty pilot lists are accepted, so only the mode can cause this refusal.
  auto mode = svc_->DevTerm.SetMode(bg_, ownerSubject(), "On", {});
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(CodeOf(mode.error()), "devterm_bad_mode");
}

TEST_F(DevTermSwitchTest, RightsAndStandby) {
  {
    // The block ends this capture before the standby part starts its own.
    LogCapture log;
    auto r = svc_->DevTerm.SetMode(bg_, memberSubject(false), "on", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "forbidden: 需要 server.settings@global");
    // A refusal for missing rights is audited with its error; the standby refusal further down
    // leaves no audit line.
    EXPECT_EQ(log.audits(), (std::vector<std::string>{
                               "admin: member@example.com devterm.mode on err=forbidden: 需要 server.settings@global"}));
    EXPECT_TRUE(hooks_.calls.empty());
    EXPECT_EQ(setting(DevTermModeKey), "<unset>");
  }
  // The capability is enough without being the owner. This also stores the "pilot" that the
  // standby part must find unchanged.
  ASSERT_TRUE(svc_->DevTerm.SetMode(bg_, memberSubject(true), "pilot", {}).has_value());
  EXPECT_EQ(setting(DevTermModeKey), "pilot");
  // Drops the follow-ups of the successful write, so the later emptiness check covers the standby
  // calls alone.
  hooks_.calls.clear();

  writable_ = false;
  LogCapture log;
  // Both calls are made, in this order, before the loop body first runs.
  for (auto r : {svc_->DevTerm.SetMode(bg_, ownerSubject(), "off", {}),
                 svc_->DevTerm.SetIdleReclaim(bg_, ownerSubject(), 3600)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "standby_read_only: standby is read-only");
  }
  EXPECT_TRUE(log.audits().empty());
  EXPECT_TRUE(hooks_.calls.empty());
  EXPECT_EQ(setting(DevTermModeKey), "pilot");
}

TEST_F(DevTermSwitchTest, IdleReclaimRangeAndFleetWake) {
  LogCapture log;
  auto low = svc_->DevTerm.SetIdleReclaim(bg_, ownerSubject(), 599);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(CodeOf(low.error()), "bad_request");
  EXPECT_EQ(AsError(low.error())->Msg, "空闲回收必须在 600 到 2592000 秒之间");
  // The range check comes before the store, so a refused value leaves no trace in the setting.
  EXPECT_EQ(setting(DevTermIdleReclaimKey), "<unset>");
  EXPECT_TRUE(hooks_.calls.empty());
  // This refusal adds the second audit line, which is why the successful write is expected at
  // lines[2].
  EXPECT_FALSE(svc_->DevTerm.SetIdleReclaim(bg_, memberSubject(false), 3600).has_value());

  ASSERT_TRUE(svc_->DevTerm.SetIdleReclaim(bg_, ownerSubject(), 3600).has_value());
  EXPECT_EQ(setting(DevTermIdleReclaimKey), "3600");
  // A single "fleet" also proves that neither refused call ran a follow-up.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"fleet"}));
  auto lines = log.audits();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "admin: owner@example.com devterm.idle_reclaim 599 err=bad_request: 空闲回收必须在 600 到 2592000 秒之间");
  EXPECT_EQ(lines[2], "admin: owner@example.com devterm.idle_reclaim 3600 ok");

  // A failed wake is reported after the committed write.
  hooks_.failures.insert("fleet");
  auto r = svc_->DevTerm.SetIdleReclaim(bg_, ownerSubject(), 7200);
  ASSERT_FALSE(r.has_value());
  // An error here does not mean that nothing was saved: the setting already holds 7200.
  // IsSideEffect lets a caller tell this case from a refused write.
  EXPECT_TRUE(IsSideEffect(r.error())) << r.error().Text();
  EXPECT_EQ(setting(DevTermIdleReclaimKey), "7200");
}

}  // namespace
}  // namespace coordsvc
