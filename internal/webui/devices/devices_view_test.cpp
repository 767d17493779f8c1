// The devices list: the text helpers, the version and upgrade badges, the
// list's order and flags for a signed-in viewer, and search with filter.
#include "internal/webui/devices/devices_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_fixture_test.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// Each row runs one number through both formatters, so the two unit steps can be compared: 1000 is
// still "1000B" by powers of 1024 but already "1.0K/s" by powers of 1000.
TEST(DeviceText, BytesRatesAndAges) {
  struct Bytes {
    std::uint64_t n;
    const char* bytes;
    const char* rate;
  };
  // The unit is picked before rounding to one decimal: 999'999 is still below a million, so
  // 999.999 rounds up to "1000.0K/s" instead of moving on to "1.0M/s". The last two rows cover the
  // top unit, E, where the largest 64-bit value divided by 2^60 rounds to 16.0.
  for (const auto& c : std::vector<Bytes>{{0, "0B", "0B/s"},
                                          {999, "999B", "999B/s"},
                                          {1000, "1000B", "1.0K/s"},
                                          {1023, "1023B", "1.0K/s"},
                                          {1024, "1.0K", "1.0K/s"},
                                          {1500, "1.5K", "1.5K/s"},
                                          {1536, "1.5K", "1.5K/s"},
                                          {999'999, "976.6K", "1000.0K/s"},
                                          {1'000'000, "976.6K", "1.0M/s"},
                                          {1'048'576, "1.0M", "1.0M/s"},
                                          {1ULL << 60, "1.0E", "1.2E/s"},
                                          {~0ULL, "16.0E", "18.4E/s"}}) {
    EXPECT_EQ(humanizeBytes(c.n), c.bytes) << c.n;
    EXPECT_EQ(humanizeRate(c.n), c.rate) << c.n;
  }
  struct Age {
    base::Duration d;
    const char* text;
  };
  // Ages are cut down to whole units, not rounded: 47h is one full day and a remainder, so it
  // stays "1天前" until 48h. The negative row stands for a time slightly ahead of the clock.
  for (const auto& c : std::vector<Age>{{-5s, "刚刚"},
                                        {59s, "刚刚"},
                                        {60s, "1分钟前"},
                                        {59min + 59s, "59分钟前"},
                                        {1h, "1小时前"},
                                        {23h + 59min, "23小时前"},
                                        {24h, "1天前"},
                                        {47h, "1天前"},
                                        {48h, "2天前"}}) {
    EXPECT_EQ(humanizeAge(c.d), c.text) << c.d.count();
  }
}

TEST(DeviceText, VersionsAndTheUpgradeButton) {
  struct Case {
    const char* version;
    const char* latest;
    bool older;
  };
  // The parts compare as numbers: as text "v1.9.9" would sort after "v1.10.0". When either side
  // does not parse, such as "dev", "latest" or the two-part "v1.44", the answer is false, so an
  // unknown version never looks outdated.
  for (const auto& c : std::vector<Case>{{"v1.44.0", "v1.45.0", true},
                                         {"v1.45.0", "v1.45.0", false},
                                         {"v1.46.0", "v1.45.0", false},
                                         {"v1.9.9", "v1.10.0", true},
                                         {"", "v1.45.0", false},
                                         {"dev", "v1.45.0", false},
                                         {"v1.44.0", "latest", false},
                                         {"v1.44", "v1.45.0", false}}) {
    EXPECT_EQ(versionOlderThan(c.version, c.latest), c.older) << c.version << " vs " << c.latest;
  }

  // This view meets every condition of the button. The checks below each take away one of them, so
  // a failing line points at a single rule.
  deviceView v;
  v.Version = "v1.44.0";
  v.Upgradable = true;
  v.Online = true;
  EXPECT_TRUE(computeUpgradeTriggerable(v, "v1.45.0", true));
  EXPECT_FALSE(computeUpgradeTriggerable(v, "v1.45.0", false));  // no device.control@all
  // With an empty latest version there is nothing to compare against, so the button stays off even
  // for a viewer who may control the device.
  EXPECT_FALSE(computeUpgradeTriggerable(v, "", true));
  // Each change goes onto a fresh copy, so the refusals do not add up. v1.43.9 is older than
  // v1.45.0 too, yet it is refused where v1.44.0 is accepted: being outdated is not enough, the
  // device must also run a version that is new enough.
  for (auto change : std::vector<std::function<void(deviceView&)>>{
           [](deviceView& x) { x.Upgradable = false; }, [](deviceView& x) { x.Online = false; },
           [](deviceView& x) { x.IsSelf = true; }, [](deviceView& x) { x.Shared = true; },
           [](deviceView& x) { x.Version = "v1.43.9"; }}) {
    deviceView w = v;
    change(w);
    EXPECT_FALSE(computeUpgradeTriggerable(w, "v1.45.0", true));
  }
}

TEST(DeviceText, UpgradeBadges) {
  struct Case {
    const char* lifecycle;
    int ahead;
    const char* reason;
    upgradeBadge want;
  };
  // The count of devices ahead appears in the queued label only when it is above zero, and a
  // reason is joined to the title with " · " only when there is one. An unrecognised lifecycle
  // such as "odd" is shown as it is, in the "warn" class.
  for (const auto& c : std::vector<Case>{
           {"queued", 0, "", {"warn", "排队中", "升级到 v1.45.0"}},
           {"queued", 2, "", {"warn", "排队中(前面还有 2 台)", "升级到 v1.45.0"}},
           {"running", 0, "", {"accent", "执行中", "升级到 v1.45.0"}},
           {"dispatched", 0, "", {"accent", "已下发", "升级到 v1.45.0"}},
           {"succeeded", 0, "", {"ok", "✅成功", "升级到 v1.45.0"}},
           {"failed", 0, "exit 1", {"danger", "❌失败", "升级到 v1.45.0 · exit 1"}},
           {"timeout", 0, "", {"warn", "⏱超时", "升级到 v1.45.0"}},
           {"odd", 0, "", {"warn", "odd", "升级到 v1.45.0"}},
       }) {
    store::CommandStatusRow row;
    row.Lifecycle = c.lifecycle;
    row.Target = "v1.45.0";
    row.Reason = c.reason;
    auto b = upgradeBadgeFor(c.ahead, row);
    EXPECT_EQ(b.Class, c.want.Class) << c.lifecycle;
    EXPECT_EQ(b.Label, c.want.Label) << c.lifecycle;
    EXPECT_EQ(b.Title, c.want.Title) << c.lifecycle;
  }
}

// acct_a (a@example.com), acct_b (b@example.com) and the owner.
class DevicesList : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    Deps deps = consoleDeps();
    // The latest version is pinned before start() takes the dependencies by move. The upgrade
    // tests rely on it being newer than the v1.44.0 their devices report.
    deps.LatestVersion = [] { return std::string("v1.45.0"); };
    start(std::move(deps));
  }
  // The devices data of a signed-in GET of the account, through the session check.
  std::optional<devicesData> list(const std::string& account, const std::string& requested = "") {
    // Stays empty when the handler does not run or the read fails, so callers must assert on the
    // result before using it.
    std::optional<devicesData> got;
    auto h = srv_->auth([&](httpd::Request& r, httpd::Response&) {
      // The account that signs in and the account asked for are separate inputs; the tests use
      // this to ask for someone else's devices.
      auto d = devicesListData(*srv_, r, "devices", requested);
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(d.has_value()) << d.error().Text();
      if (d) got = std::move(*d);
    });
    std::string cookie =
        "velta_session=" + webui::issueConsoleSession(*issuer_, account, 0)->Token + "; velta_csrf=" + std::string(64, 'c');
    auto a = testing::serve(h, "GET", "/ui/devices", {{"Cookie", cookie}});
    EXPECT_EQ(a.status, 200);
    return got;
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // membership. It also takes a devicesV2Data, which derives from devicesData.
  static std::vector<std::string> ids(const devicesData& d) {
    std::vector<std::string> out;
    for (const auto& v : d.Devices) out.push_back(v.ID);
    return out;
  }
  // The request ID is built from the device ID, so each device gets its own row. The function
  // returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this helper,
  // not the calling test.
  void upgrade(const std::string& device, const std::string& account, const char* lifecycle, base::Time updated,
               base::Time created) {
    store::CommandStatusRow row;
    row.RequestID = "req-" + device;
    row.AccountID = account;
    row.DeviceID = device;
    row.Action = std::string(store::kActionTriggerUpgrade);
    row.Lifecycle = lifecycle;
    row.Target = "v1.45.0";
    row.CreatedAt = created;
    row.UpdatedAt = updated;
    ASSERT_TRUE(s_->UpsertCommandStatus(ctx_, row));
  }
};

TEST_F(DevicesList, OnlineEdgeCumulativeTimeAndPendingAddress) {
  // toDeviceView takes the current time as an argument, so a fixed one lets the online threshold
  // be tested to the nanosecond.
  const base::Time now = base::Time::Unix(1'790'000'000);
  auto d = device("d1", "10.0.0.1");
  d.LastSeenAt = now.Add(-120s);
  // 3661 seconds are 1 hour, 1 minute and 1 second; the text drops the second.
  d.OnlineSinceAt = now.Add(-3661s);
  d.AppliedVIP = "10.0.0.1";
  // This moment is late in the UTC day: rendered in a zone four hours ahead it would already read
  // 2026-05-29.
  d.CreatedAt = base::Time::Unix(1'780'000'000);  // 2026-05-28T20:26:40Z
  auto v = toDeviceView(*srv_, d, now);
  EXPECT_TRUE(v.Online);  // exactly the threshold ago
  EXPECT_EQ(v.CumulativeText, "1小时1分");
  EXPECT_FALSE(v.VIPPending);
  EXPECT_EQ(v.CreatedText, "2026-05-28");

  // One nanosecond past 120 seconds turns the device offline. OnlineSinceAt is still set, but the
  // text now counts from LastSeenAt, giving 2 minutes rather than 1 hour 1 minute.
  d.LastSeenAt = now.Add(-120s - 1ns);
  d.AppliedVIP = "10.0.0.7";
  v = toDeviceView(*srv_, d, now);
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.CumulativeText, "2分");  // since last seen
  EXPECT_TRUE(v.VIPPending);

  d.LastSeenAt.reset();
  d.AppliedVIP.clear();
  v = toDeviceView(*srv_, d, now);
  EXPECT_FALSE(v.Online);
  EXPECT_EQ(v.CumulativeText, "");
  EXPECT_FALSE(v.VIPPending);
}

TEST_F(DevicesList, OwnBeforeSharedThenEmailAddressAndName) {
  create(device("a10", "10.0.0.10", "acct_a"));
  create(device("a9", "10.0.0.9", "acct_a"));
  auto exit = device("a2", "10.0.0.2", "acct_a");
  exit.IsExitNodeCandidate = true;
  create(exit);
  create(device("b1", "10.0.0.1", "acct_b"));
  create(device("b3", "10.0.0.3", "acct_b"));

  auto fleet = list("acct_owner");
  ASSERT_TRUE(fleet);
  EXPECT_EQ(ids(*fleet), (std::vector<std::string>{"a2", "a9", "a10", "b1", "b3"}));
  EXPECT_TRUE(fleet->ViewerIsOwner);
  EXPECT_EQ(fleet->NoteURLBase, "/ui/admin/devices/");
  EXPECT_EQ(fleet->RefreshURL, "/ui/devices/table");
  EXPECT_EQ(fleet->LatestVersion, "v1.45.0");
  for (const auto& v : fleet->Devices) {
    EXPECT_TRUE(v.CanDelete && v.CanExitNode && v.CanKeyExpiry) << v.ID;
    EXPECT_FALSE(v.Shared) << v.ID;
  }

  // A member of acct_b with acct_a's exit device shared in (no capabilities).
  grant("acct_b", {"device.view@self", "device.delete@self"});
  // Only a2 is shared, so a9 and a10 must not reach the member. The row names no capability
  // columns, which leaves them at their defaults.
  store::testing::Script(*s_,
                         "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, "
                         "owner_device_id, status, created_at, updated_at) VALUES ('sh1', 'acct_a', 'acct_b', "
                         "'a2', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto member = list("acct_b", "acct_a");
  ASSERT_TRUE(member);
  // Asking for acct_a neither hides the member's own devices nor adds more of acct_a's. Own rows
  // come first: by email a2 would lead the list, and by address it would sit between b1 and b3.
  EXPECT_EQ(ids(*member), (std::vector<std::string>{"b1", "b3", "a2"}));
  EXPECT_EQ(member->SelectedAccount, "acct_a");  // not a fleet viewer: the text as asked
  EXPECT_EQ(member->RefreshURL, "/ui/devices/table?account=acct_a");
  EXPECT_EQ(member->NoteURLBase, "/ui/devices/");
  EXPECT_FALSE(member->ViewerIsOwner);
  const auto& shared = member->Devices[2];
  EXPECT_TRUE(shared.Shared);
  EXPECT_EQ(shared.SharedFromEmail, "a@example.com");
  EXPECT_TRUE(shared.SharedNoRoutes);
  // The stored device is an exit candidate, so false here comes from the share and not from the
  // record.
  EXPECT_FALSE(shared.IsExitNode);  // the share withholds exit-node use
  EXPECT_FALSE(shared.IsOwnDevice);
  EXPECT_FALSE(shared.IsSelf);
  EXPECT_FALSE(shared.CanDelete);  // another account's device at scope self
  EXPECT_TRUE(member->Devices[0].IsOwnDevice);
  EXPECT_TRUE(member->Devices[0].CanDelete);
  // The grant names only view and delete, so ownership alone does not give the exit-node switch.
  EXPECT_FALSE(member->Devices[0].CanExitNode);
}

TEST_F(DevicesList, UpgradeColumns) {
  // devicesListData takes no time argument, so the rows must be dated from the real clock. The
  // ages of 59 and 61 minutes leave a minute on either side of the one-hour limit for the test's
  // own running time.
  const base::Time now = base::Time::Now();
  struct Dev {
    const char* id;
    const char* vip;
    const char* account;
  };
  for (const auto& x : std::vector<Dev>{{"r", "10.0.1.1", "acct_a"},
                                        {"q1", "10.0.1.2", "acct_a"},
                                        {"q2", "10.0.1.3", "acct_a"},
                                        {"old", "10.0.1.4", "acct_b"},
                                        {"fresh", "10.0.1.5", "acct_a"},
                                        {"stale", "10.0.1.6", "acct_a"}}) {
    auto d = device(x.id, x.vip, x.account);
    d.Version = "v1.44.0";
    create(d);
  }
  // Marks all the devices as just seen, because the upgrade button requires them to be online.
  store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + now.FormatRFC3339Nano() + "'");
  const base::Time t0 = now.Add(-48h);
  // The running upgrade counts as ahead of those waiting: q1 has r before it, and q2 has r and q1,
  // giving 1 and 2. The finished upgrades of the same account, fresh and stale, add nothing.
  upgrade("r", "acct_a", "running", now.Add(-10min), t0);
  upgrade("q1", "acct_a", "queued", now.Add(-9min), t0.Add(1s));
  upgrade("q2", "acct_a", "queued", now.Add(-8min), t0.Add(2s));
  upgrade("old", "acct_b", "queued", now.Add(-47h), t0.Add(-1h));  // any age while queued; its own queue
  // Created 48 hours ago but updated 59 minutes ago, and still shown: the hour is measured from
  // the update, not from the creation.
  upgrade("fresh", "acct_a", "succeeded", now.Add(-59min), t0);
  upgrade("stale", "acct_a", "succeeded", now.Add(-61min), t0);

  auto d = list("acct_owner");
  ASSERT_TRUE(d);
  // The pointers refer to elements of d->Devices, so that vector must not change while the map is
  // in use.
  std::map<std::string, const deviceView*> by;
  for (const auto& v : d->Devices) by[v.ID] = &v;
  EXPECT_EQ(by["r"]->UpgradeBadgeLabel, "执行中");
  EXPECT_EQ(by["r"]->UpgradeAhead, 0);
  EXPECT_EQ(by["old"]->UpgradeBadgeLabel, "排队中");  // first in its account's line
  EXPECT_EQ(by["q1"]->UpgradeBadgeLabel, "排队中(前面还有 1 台)");
  EXPECT_EQ(by["q1"]->UpgradeAhead, 1);
  EXPECT_EQ(by["q2"]->UpgradeBadgeLabel, "排队中(前面还有 2 台)");
  EXPECT_EQ(by["q2"]->UpgradeBadgeTitle, "升级到 v1.45.0");
  EXPECT_EQ(by["fresh"]->UpgradeBadgeClass, "ok");
  // The row is past the hour and already finished, so the view keeps its empty upgrade columns as
  // if there had been no upgrade.
  EXPECT_EQ(by["stale"]->UpgradeLifecycle, "");
  EXPECT_EQ(by["stale"]->UpgradeBadgeLabel, "");
  // This includes the devices whose upgrade is running or queued: such a row does not clear either
  // flag.
  for (const auto& v : d->Devices) {
    EXPECT_TRUE(v.Upgradable) << v.ID;
    EXPECT_TRUE(v.UpgradeTriggerable) << v.ID;  // the owner holds device.control@all  // the owner holds device.control@all
  }
}

TEST(DeviceSearch, FieldsAndFilters) {
  deviceView a;
  a.ID = "a";
  a.Hostname = "Laptop-A";
  a.Note = "客厅 TV";
  a.VirtualIP = "10.0.0.1";
  a.Online = true;
  a.IsExitNode = true;
  a.Tags = {"Office"};
  deviceView b;
  b.ID = "b";
  b.Hostname = "nas";
  b.Endpoint = "198.51.100.7:41641";
  b.LocalEndpointsInfo = {{.Addr = "192.168.1.20:41641"}};
  b.HomeRegion = "Tokyo";
  b.Suspended = true;
  struct Case {
    const char* key;
    const char* filter;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"", "all", {"a", "b"}},
                                         {"lap", "all", {"a"}},
                                         {"客厅 tv", "all", {"a"}},
                                         {"office", "all", {"a"}},
                                         {"198.51", "all", {"b"}},
                                         {"192.168.1.20", "all", {"b"}},
                                         {"tokyo", "all", {"b"}},
                                         {"10.0.0.1", "offline", {}},
                                         {"", "online", {"a"}},
                                         {"", "offline", {"b"}},
                                         {"", "exit", {"a"}},
                                         {"", "suspended", {"b"}},
                                         {"LAP", "all", {}}}) {  // the key comes lower-cased
    std::vector<std::string> got;
    for (const auto& v : filterDevices({a, b}, c.key, c.filter)) got.push_back(v.ID);
    EXPECT_EQ(got, c.want) << c.key << " / " << c.filter;
  }
  // Lower-casing must cover letters beyond ASCII; a byte-wise ASCII fold would leave "É" as it is
  // and miss the match.
  EXPECT_TRUE(containsFold("ÉCOLE", "école"));
}

TEST_F(DevicesList, SearchKeyFilterAndCounts) {
  auto on = device("d1", "10.0.0.1");
  on.Hostname = "laptop-a";
  on.IsExitNodeCandidate = true;
  create(on);
  create(device("d2", "10.0.0.2"));
  // Only d1 gets a recent last-seen time, which gives one online and one offline device for the
  // counts.
  store::testing::Script(*s_, "UPDATE devices SET last_seen_at = '" + base::Time::Now().FormatRFC3339Nano() +
                                  "' WHERE id = 'd1'");
  // The note's 130 letters are longer than the 128-byte limit on the key but shorter than the
  // 200-letter query, so d2 is found only if the query is cut.
  store::testing::Script(*s_, "UPDATE devices SET note = '" + std::string(130, 'n') + "' WHERE id = 'd2'");
  struct Case {
    std::string query, filter;
    const char* wantFilter;
    std::vector<std::string> ids;
    bool filtered;
  };
  // 200 bytes: only its first 128 (trimmed, lower-cased) are matched.
  const std::string longQuery = "  " + std::string(200, 'N');
  // Filter keys are case-sensitive: "Online" is not recognised and falls back to "all", which
  // leaves the list unfiltered. The search text is forgiving instead, so " LAP " finds laptop-a.
  // Either a search or a filter other than "all" sets IsFiltered.
  for (const auto& c : std::vector<Case>{{"", "", "all", {"d1", "d2"}, false},
                                         {"", "Online", "all", {"d1", "d2"}, false},
                                         {"", "online", "online", {"d1"}, true},
                                         {"", "offline", "offline", {"d2"}, true},
                                         {"", "exit", "exit", {"d1"}, true},
                                         {" LAP ", "all", "all", {"d1"}, true},
                                         {longQuery, "all", "all", {"d2"}, true}}) {
    std::optional<devicesV2Data> got;
    auto h = srv_->auth([&](httpd::Request& r, httpd::Response&) {
      auto d = devicesDataV2(*srv_, r, "", c.query, c.filter);
      // A failure here returns only from the handler and leaves got empty; the check on got after
      // the request then stops the test.
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      got = std::move(*d);
    });
    // Unlike list(), this request carries no velta_csrf cookie, and the GET is still expected to
    // answer 200.
    auto a = testing::serve(h, "GET", "/ui/devices",
                            {{"Cookie", "velta_session=" + webui::issueConsoleSession(*issuer_, "acct_owner", 0)->Token}});
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Filter, c.wantFilter) << c.filter;
    EXPECT_EQ(ids(*got), c.ids) << c.query << " / " << c.filter;
    EXPECT_EQ(got->IsFiltered, c.filtered) << c.query << " / " << c.filter;
    // Trimming, lower-casing and cutting apply only to the key used for matching; the page gets
    // the text back as typed, spaces included.
    EXPECT_EQ(got->Query, c.query);
    // Counts cover every listed device whatever the search and filter.
    EXPECT_EQ(got->Counts.All, 2);
    EXPECT_EQ(got->Counts.Online, 1);
    EXPECT_EQ(got->Counts.Offline, 1);
    EXPECT_EQ(got->Counts.Exit, 1);
    EXPECT_EQ(got->Counts.Suspended, 0);
    // Shown is counted after both the search and the filter, so it must agree with the rows
    // returned, while Counts above stays the same for every case.
    EXPECT_EQ(got->Shown.All, static_cast<int>(c.ids.size()));
  }
}

}  // namespace
}  // namespace webui
