/*
 * Checks the disconnect and diagnostics pages at two levels. Plain tests call the free functions
 * for paging, durations, sample decoding, CSV cells and file names on values built in place. The
 * DisconnectsPage fixture gives each test its own migrated database and sends requests through the
 * console's route table, logged in as one of three accounts. Rows are put straight into the store,
 * the answer's status, headers and text are compared, and where a request changes data the tables
 * are read back. Handler and test share one database, so the order of steps inside a test matters:
 * later counts rest on the rows stored and deleted before them.
 */
#include "internal/webui/network/disconnects.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>
#include <set>

#include "internal/base/url.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/testutil_test.h"
#include "internal/webui/frame/console_session.h"

namespace webui {
namespace {

using namespace std::chrono_literals;

// The largest offset and page number. Divided by the page size of 50 it gives 184467440737095516
// with 7 left over, so that page is the last whose offset still fits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds a request with no server behind it, for the functions that only read the URL query. The
// target must be one that Make accepts, as the result is dereferenced right after the check;
// EXPECT is used because ASSERT cannot return from a function with a value.
httpd::Request request(const std::string& target) {
  auto r = httpd::Request::Make("GET", target);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Page numbers count from 0, so the fallback for unusable input is the first page and the request
// still gets an answer.
TEST(DisconnectPaging, ParsePageAndOffset) {
  struct Case {
    std::string target;
    std::int64_t page;
  };
  // With a repeated key the first value wins, so page=3&page=7 gives 3. The last two cases sit on
  // either side of the 64-bit limit: the twenty-digit number falls back to 0, while the largest
  // value that fits is kept as it is.
  for (const auto& c : std::vector<Case>{{"/x", 0},
                                         {"/x?page=3", 3},
                                         {"/x?page=3&page=7", 3},
                                         {"/x?page=-3", 0},
                                         {"/x?page=abc", 0},
                                         {"/x?page=1.5", 0},
                                         {"/x?page=", 0},
                                         {"/x?page=99999999999999999999", 0},
                                         {"/x?page=9223372036854775807", kMax}}) {
    EXPECT_EQ(parsePage(request(c.target)), c.page) << c.target;
  }
  // Offsets never overflow: a page too far for 64 bits lists nothing.
  EXPECT_EQ(pageOffset(0), 0);
  EXPECT_EQ(pageOffset(1), 50);
  // Page 184467440737095516 starts at offset 9223372036854775800, which fits. One page more would
  // need 9223372036854775850, so the next check expects the capped value instead of a wrapped,
  // negative one.
  EXPECT_EQ(pageOffset(kMax / 50), (kMax / 50) * 50);
  EXPECT_EQ(pageOffset(kMax / 50 + 1), kMax);
  EXPECT_EQ(pageOffset(kMax), kMax);
}

// The same query text ends up in the links and form targets of the page, so a fixed key order lets
// the page tests compare whole URLs.
TEST(DisconnectPaging, QueryKeysSortedAndOnlyWhenSet) {
  struct Case {
    std::string device, since, scope;
    std::int64_t page;
    std::string want;
  };
  // Values are form-encoded: in "a b&c=d" the space becomes a plus, and the ampersand and equals
  // sign are escaped, so the value cannot split into a second key. A page of 0 or -1 is left out,
  // as the first page needs no key.
  for (const auto& c : std::vector<Case>{
           {"", "", "", 0, ""},
           {"", "", "", 1, "page=1"},
           {"dev_1", "24h", "all", 2, "device=dev_1&page=2&scope=all&since=24h"},
           {"dev_1", "", "", 0, "device=dev_1"},
           {"a b&c=d", "7d", "", 0, "device=a+b%26c%3Dd&since=7d"},
           {"", "", "all", -1, "scope=all"},
       }) {
    EXPECT_EQ(disconnectQuery(c.device, c.since, c.scope, c.page), c.want);
  }
  // The second device value is ignored, and page is not part of the filter; parsePage reads it
  // separately.
  const auto f = disconnectFilterParams(request("/x?device=d1&device=d2&since=1h&scope=all&page=4"));
  EXPECT_EQ(f.Device, "d1");
  EXPECT_EQ(f.Since, "1h");
  EXPECT_EQ(f.Scope, "all");
}

TEST(DisconnectPaging, SincePresets) {
  const base::Time now = base::Time::Unix(1'800'000'000);
  EXPECT_EQ(sinceFromPreset("1h", now), base::Time::Unix(1'800'000'000 - 3600));
  EXPECT_EQ(sinceFromPreset("24h", now), base::Time::Unix(1'800'000'000 - 86400));
  EXPECT_EQ(sinceFromPreset("7d", now), base::Time::Unix(1'800'000'000 - 7 * 86400));
  EXPECT_EQ(sinceFromPreset("15d", now), base::Time::Unix(1'800'000'000 - 15 * 86400));
  // Presets match exactly: upper case, a leading space or an unlisted span such as 30d all mean no
  // lower bound, not an error.
  for (std::string_view other : {"", "30d", "1H", " 1h", "all"}) EXPECT_TRUE(sinceFromPreset(other, now).IsZero());
}

TEST(DisconnectEpisodes, ProgressOfOpenAndClosedEpisodes) {
  const base::Time now = base::Time::Unix(1'800'000'000);
  // The two times lie 30 minutes apart while the stored duration is 61 seconds, so the result
  // shows which of them was used.
  coordsvc::DisconnectEpisode closed{.StartedAt = now.Add(-1h), .EndedAt = now.Add(-30min), .DurationSec = 61};
  // The stored duration counts, not the distance between the times.
  auto p = episodeProgress(now, closed);
  EXPECT_FALSE(p.Ongoing);
  EXPECT_EQ(p.Duration, "1分1秒");
  EXPECT_EQ(episodeSeconds(now, closed), 61);

  // No EndedAt makes the episode open. It began 90.5 seconds ago, and the stored 5 seconds must be
  // ignored in favour of the running time.
  coordsvc::DisconnectEpisode open{.StartedAt = now.Add(-90s - 500ms), .DurationSec = 5};
  p = episodeProgress(now, open);
  EXPECT_TRUE(p.Ongoing);
  EXPECT_EQ(p.Duration, "1分30秒");
  EXPECT_EQ(episodeSeconds(now, open), 90);  // the fraction is cut off

  // A start 10 seconds ahead of now, as clocks that disagree can produce, would give -10; the
  // result is held at 0.
  coordsvc::DisconnectEpisode future{.StartedAt = now.Add(10s)};
  EXPECT_EQ(episodeSeconds(now, future), 0);
}

TEST(DisconnectEpisodes, SamplesThatDecode) {
  EXPECT_EQ(sampleCount(""), 0);
  EXPECT_EQ(sampleCount("[]"), 0);
  EXPECT_EQ(sampleCount("not json"), 0);
  EXPECT_EQ(sampleCount("{\"ts\":\"2026-01-01T00:00:00Z\"}"), 0);
  // An empty object still counts as a sample, because absent fields keep their defaults.
  EXPECT_EQ(sampleCount("[{\"goroutines\":3},{}]"), 2);
  // An element of the wrong shape is left out; the others count.
  EXPECT_EQ(sampleCount("[{\"goroutines\":\"many\"},{\"lossPct\":4},7]"), 1);
  // The time is given with a +08:00 offset and must come out as the same instant in UTC, 08:00
  // turning into 00:00.
  const auto s = decodeSamples(
      "[{\"ts\":\"2026-05-01T08:00:00+08:00\",\"hostLoad1\":0.5,\"peers\":[{\"peerPublicKey\":\"pk\",\"probeRttMs\":2.5}]}]");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].TS.FormatRFC3339(), "2026-05-01T00:00:00Z");
  ASSERT_TRUE(s[0].Peers.has_value());
  EXPECT_EQ((*s[0].Peers)[0].PeerPublicKey, "pk");
}

// Each input goes through both writers, so a row shows where the formula guard makes a difference
// and where only the quoting acts.
TEST(DisconnectFiles, CSVQuotingAndTheFormulaGuard) {
  struct Case {
    std::string in;
    std::string text;   // as an agent's text
    std::string plain;  // as a server-written cell
  };
  // The guard acts before the quoting. "\tx" as text becomes 'tab-x, which no longer starts with
  // white space and needs no quotes, while the plain cell is quoted. "\rx" needs quotes either
  // way, since the carriage return is still in the cell, and the added single quote stands inside
  // them. An equals sign further in, as in "a=b", triggers nothing.
  for (const auto& c : std::vector<Case>{
           {"plain", "plain", "plain"},
           {"", "", ""},
           {"a,b", "\"a,b\"", "\"a,b\""},
           {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
           {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
           {" lead", "\" lead\"", "\" lead\""},
           {"=1+1", "'=1+1", "=1+1"},
           {"+cmd", "'+cmd", "+cmd"},
           {"-5", "'-5", "-5"},
           {"@SUM(A1)", "'@SUM(A1)", "@SUM(A1)"},
           {"\tx", "'\tx", "\"\tx\""},
           {"\rx", "\"'\rx\"", "\"\rx\""},
           {"=HYPERLINK(\"x\",1)", "\"'=HYPERLINK(\"\"x\"\",1)\"", "\"=HYPERLINK(\"\"x\"\",1)\""},
           {"a=b", "a=b", "a=b"},
       }) {
    // Both writers append to their argument, so every case starts with fresh strings.
    std::string text, plain;
    csvText(text, c.in);
    csvPlain(plain, c.in);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
}

TEST(DisconnectFiles, SafeDownloadNames) {
  EXPECT_EQ(safeDownloadName("ep_1"), "ep_1");
  // The literal is split after \x01 and \x1f because a hex escape takes in all hex digits that
  // follow; "\x01d" would be one character.
  EXPECT_EQ(safeDownloadName("a\"b\\c\x01" "d\ne\x1f" "f"), "a_b_c_d_e_f");
  // Only bytes below 0x20, the double quote and the backslash are replaced. UTF-8 text and 0x7f
  // pass unchanged.
  EXPECT_EQ(safeDownloadName("断连 x\x7f"), "断连 x\x7f");
  EXPECT_EQ(safeDownloadName(""), "");
}

TEST(DiagActions, OnlyAgentDiagnosticsFromTheConsole) {
  for (std::string_view a : {"wg_peers", "agent_log_tail", "nat_type", "disconnect_episodes", "host_net", "traceroute"})
    EXPECT_TRUE(isConsoleDiagAction(a)) << a;
  // The two server log tails and the control actions are refused, and so is "WG_PEERS": names are
  // compared with their case.
  for (std::string_view a : {"coord_log_tail", "derp_log_tail", "get_state", "", "WG_PEERS", "trigger_upgrade"})
    EXPECT_FALSE(isConsoleDiagAction(a)) << a;
  // Traceroute has an act of its own; wg_peers stands for the ordinary diagnostics, which fall
  // under diag.run.
  EXPECT_EQ(diagRowFallbackAct("traceroute"), "topology.trace");
  EXPECT_EQ(diagRowFallbackAct("wg_peers"), "diag.run");
}

// acct_a and acct_b are members who view and manage their own episodes
// and run diagnostics; acct_owner is the console owner. dev_a1, dev_a2 are
// a's, dev_b1 is b's.
class DisconnectsPage : public ::testing::Test {
 protected:
  // Order matters here: accounts come before the grants and devices that name them, and the store
  // and issuer must exist before the handler is built on them.
  void SetUp() override {
    s_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_TRUE(s_);
    store::testing::Script(*s_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
                           "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z'), "
                           "('acct_owner', 'owner@example.test', 'x', '2026-01-01T00:00:00Z')");
    // Grants end in @self, so the two members reach their own records only. acct_owner gets none:
    // its rights come from its email being the AdminEmail given to the server.
    for (const char* acct : {"acct_a", "acct_b"}) {
      for (const char* cap : {"disconnect.view@self", "disconnect.manage@self", "diag.run@self", "diag.view@self"})
        ASSERT_TRUE(s_->GrantCapability(ctx_, acct, cap));
    }
    // The addresses end in .10 and .9 on purpose: as text .10 sorts before .9, as numbers after
    // it, and the diagnostics list test relies on that difference.
    create("dev_a1", "10.168.0.10", "acct_a");
    create("dev_a2", "10.168.0.9", "acct_a");
    create("dev_b1", "10.168.0.20", "acct_b");
    // The server and session() share this issuer, so tokens made by the tests are accepted by the
    // handler.
    issuer_ = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    h_ = newConsoleServer(Deps{.Store = std::make_shared<coordsvc::StoreWebReader>(s_), .Tokens = issuer_,
                               .AdminEmail = "owner@example.test", .ServerVIP = "10.168.0.1",
                               .DisconnectRetentionDays = 3, .Writable = true})
             ->routes();
  }
  // Runs even when SetUp stopped at a failed assertion, so the store may still be null.
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  // A failed ASSERT in this helper leaves only the helper; the test is marked as failed but goes
  // on.
  void create(const std::string& id, const std::string& vip, const std::string& account) {
    ASSERT_TRUE(s_->CreateDevice(ctx_, store::testing::linuxDevice(id, vip, account)).has_value());
  }
  // A closed episode of dev_a1 towards dev_a2 that started `ago` before now.
  store::DisconnectEpisodeRow episode(const std::string& id, base::Duration ago, const std::string& account = "acct_a",
                                      const std::string& reporter = "dev_a1") {
    // Starts are measured from the real clock, because the handler is given no clock of its own.
    // Tests that check running time therefore allow a second either way.
    const base::Time start = base::Time::Now().Add(-ago);
    // The peer dev_a2 is set for acct_a alone; an episode of another account has no peer device.
    // With reporter dev_a2 the peer is that same device.
    return {.ID = id, .AccountID = account, .ReporterDeviceID = reporter,
            .PeerDeviceID = account == "acct_a" ? std::optional<std::string>("dev_a2") : std::nullopt,
            .Subject = "peer", .StartedAt = start, .EndedAt = start.Add(30s), .DurationSec = 30,
            .Recovered = true, .Trigger = "probe_loss", .SamplesJSON = "[]", .ReportedAt = start};
  }
  // This member does not hide the namespace of the same name: a name before "::" is looked up
  // among namespaces and types only.
  void store(const store::DisconnectEpisodeRow& e) { ASSERT_TRUE(s_->UpsertDisconnectEpisode(ctx_, e)); }
  // The CSRF token is derived from the session token, so both headers must come from the same one;
  // a token from another session would not match the cookie. Here testing means webui::testing,
  // which is why the fixture names its base class with a leading "::".
  testing::HeaderList session(const std::string& account) {
    const std::string tok = webui::issueConsoleSession(*issuer_, account, 0)->Token;
    return {{"Cookie", "velta_session=" + tok},
            {"X-CSRF-Token", csrfTokenOf(tok)},
            {"Content-Type", "application/x-www-form-urlencoded"}};
  }
  testing::Answer get(const std::string& account, const std::string& path) {
    return testing::serve(h_, "GET", path, session(account));
  }
  // Delete and clear take their filter from the URL, so their body stays empty; only the
  // diagnostics requests send form fields.
  testing::Answer post(const std::string& account, const std::string& path, const std::string& body = "") {
    return testing::serve(h_, "POST", path, session(account), body);
  }
  // The search resumes one byte after each match, so overlapping matches would count too; the
  // needles used here cannot overlap themselves.
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the handler
  // and the store that work on files in it.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> s_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<token::Issuer> issuer_;
  httpd::Handler h_;
};

TEST_F(DisconnectsPage, PagesOfFiftyAndPagesFarPastTheLast) {
  // One more than a page holds. Each start is a minute older than the one before, which makes the
  // order definite and leaves ep_50 alone on the second page.
  for (int i = 0; i < 51; ++i) store(episode("ep_" + std::to_string(i), std::chrono::minutes(i + 1)));
  auto first = get("acct_a", "/ui/disconnects/body");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("第 1 / 共 2 页"), std::string::npos);
  EXPECT_EQ(count(first.body, "data-ep-id="), 50);
  EXPECT_EQ(first.body.find("上一页"), std::string::npos);
  // The link counts pages from 0 and the text from 1: page=1 leads to what is shown as page 2.
  EXPECT_NE(first.body.find("hx-get=\"/ui/disconnects/body?page=1\""), std::string::npos);

  auto second = get("acct_a", "/ui/disconnects/body?page=1");
  EXPECT_EQ(count(second.body, "data-ep-id="), 1);
  EXPECT_NE(second.body.find("第 2 / 共 2 页"), std::string::npos);
  EXPECT_NE(second.body.find("上一页"), std::string::npos);
  EXPECT_EQ(second.body.find("下一页"), std::string::npos);

  // Too large to parse: page 0. The largest number: an empty page, no
  // overflow in the offset, the display or the next link.
  auto huge = get("acct_a", "/ui/disconnects/body?page=99999999999999999999");
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(count(huge.body, "data-ep-id="), 50);
  // The shown number is normally the page plus one, which would overflow here, so it stays at the
  // maximum. The previous link still goes back by one, to a number ending in 806.
  auto largest = get("acct_a", "/ui/disconnects?page=9223372036854775807");
  EXPECT_EQ(largest.status, 200);
  EXPECT_EQ(count(largest.body, "data-ep-id="), 0);
  EXPECT_NE(largest.body.find("第 9223372036854775807 / 共 2 页"), std::string::npos);
  EXPECT_NE(largest.body.find("page=9223372036854775806"), std::string::npos);  // the previous page
}

TEST_F(DisconnectsPage, ExportStreamsEveryMatchWithTheGuard) {
  // Starts run from 2 to 120 minutes ago. With the open and the lost episode added below, acct_a
  // has 121 rows, more than two pages' worth.
  for (int i = 0; i < 119; ++i) store(episode("ep_" + std::to_string(i), std::chrono::minutes(i + 2)));
  // Some closed episodes started later than this one, so its place in the first record shows that
  // open episodes come before closed ones whatever their start.
  auto open = episode("ep_open", 5min);
  open.EndedAt.reset();
  open.Recovered = false;
  open.Trigger = "=1+1";
  open.SamplesJSON = "[{\"goroutines\":1},{\"goroutines\":2}]";
  store(open);
  // Closed but not recovered, so the recovered cell must be a plain no, distinct from the ongoing
  // wording of the open episode. The comma and quotes in the subject test the quoting in a whole
  // record.
  auto lost = episode("ep_lost", 3h);
  lost.Recovered = false;
  lost.Subject = "a,\"b\"";
  store(lost);
  store(episode("ep_b", 1min, "acct_b", "dev_b1"));  // another account's

  auto a = get("acct_a", "/ui/disconnects/export?page=2");  // page is ignored
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(std::regex_match(a.headers.Get("Content-Disposition"),
                               std::regex(R"(attachment; filename="disconnects-\d{8}-\d{6}\.csv")")))
      << a.headers.Get("Content-Disposition");
  // The three leading bytes are the UTF-8 byte order mark, which lets spreadsheet programs
  // recognise the encoding of the Chinese headings.
  ASSERT_TRUE(a.body.starts_with("\xEF\xBB\xBF源,目标,主题,开始时间,时长(秒),已恢复,触发,样本数\n"));
  EXPECT_EQ(count(a.body, "\n"), 1 + 121);
  // Open first: its running seconds, the ongoing word, the guarded trigger.
  const std::string firstRecord = a.body.substr(a.body.find('\n') + 1, a.body.find('\n', a.body.find('\n') + 1) -
                                                                           a.body.find('\n') - 1);
  // Five minutes give 300 seconds, with one either way for rounding and the time the test takes.
  // The trigger "=1+1" carries the guard's single quote, and the last cell counts the two stored
  // samples.
  EXPECT_TRUE(std::regex_match(firstRecord,
                               std::regex(R"(host-dev_a1,host-dev_a2,peer,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,(299|300|301),进行中\(未恢复\),'=1\+1,2)")))
      << firstRecord;
  EXPECT_NE(a.body.find(",\"a,\"\"b\"\"\",") , std::string::npos);
  EXPECT_NE(a.body.find(",30,否,probe_loss,0\n"), std::string::npos);
  EXPECT_EQ(a.body.find("dev_b1"), std::string::npos);

  // Nothing matches: the mark and the header row alone. The owner's
  // all-accounts export holds every account's rows.
  auto none = get("acct_owner", "/ui/disconnects/export");
  EXPECT_EQ(none.body, "\xEF\xBB\xBF源,目标,主题,开始时间,时长(秒),已恢复,触发,样本数\n");
  auto all = get("acct_owner", "/ui/disconnects/export?scope=all");
  EXPECT_EQ(count(all.body, "\n"), 1 + 122);
  // Read in chunks: 513 of b's rows, each once, newest first.
  store::testing::Script(*s_,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 512) "
                         "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, "
                         "ended_at, duration_sec, recovered, \"trigger\", recovery_note, samples, reported_at) "
                         "SELECT 'bulk_' || i, 'acct_b', 'dev_b1', 'coord', "
                         "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', printf('-%d minutes', i)), "
                         "'2026-01-01T00:00:00Z', 5, 1, 't', '', '[]', '2026-01-01T00:00:00Z' FROM n");
  // The 512 inserted rows and the earlier ep_b make 513.
  auto bulk = get("acct_b", "/ui/disconnects/export");
  std::vector<std::string> starts;
  // Here at is the line break before each record, so the heading is skipped, and the loop ends at
  // the final break, which has no record after it.
  for (std::size_t at = bulk.body.find('\n'); at + 1 < bulk.body.size(); at = bulk.body.find('\n', at + 1)) {
    const auto cells = bulk.body.substr(at + 1, bulk.body.find('\n', at + 1) - at - 1);
    std::size_t from = 0;
    // Steps over three commas to reach the fourth cell. Plain splitting will do because none of
    // b's first three cells holds a comma.
    for (int k = 0; k < 3; ++k) from = cells.find(',', from) + 1;
    starts.push_back(cells.substr(from, cells.find(',', from) - from));  // the start time
  }
  ASSERT_EQ(starts.size(), 513u);
  // Fixed-width UTC times sort as text in time order. The first row is left out of the check, as
  // ep_b's start comes from the real clock and the others are fixed. Together with the 513
  // distinct values below, this rules out rows repeated or lost where two chunks meet.
  EXPECT_TRUE(std::is_sorted(starts.begin() + 1, starts.end(), std::greater<>()));
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), 513u);
  auto since = get("acct_a", "/ui/disconnects/export?since=1h");
  EXPECT_EQ(since.body.find("ep_lost"), std::string::npos);
  // Of the 119 rows the 58 that are 2 to 59 minutes old fall inside the hour, and the open one
  // makes 59; the limit leaves room for a row right on the edge.
  EXPECT_LT(count(since.body, "\n"), 1 + 62);

  // A failure before the first row is a clean error answer, not a file.
  store::testing::Script(*s_, "ALTER TABLE disconnect_episodes RENAME TO disconnect_episodes_gone");
  // The first read fails, so the handler must not have sent the file headers by then. The table is
  // gone from here on, which is why this step comes last.
  auto broken = get("acct_a", "/ui/disconnects/export");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "load failed\n");
  EXPECT_EQ(broken.headers.Get("Content-Disposition"), "");
}

TEST_F(DisconnectsPage, OwnerChecksBeforeDeleteDetailAndDownload) {
  // An id with a quote and a backslash appears in three forms: unchanged in the dump's text, with
  // underscores in the file name and percent-encoded in links.
  auto quoted = episode("ep\"q\\1", 10min);
  quoted.RecoveryNote = "handshake resumed";
  quoted.SamplesJSON =
      "[{\"ts\":\"2026-05-01T08:00:00Z\",\"coordReachable\":true,\"hostLoad1\":0.456,\"linkState\":\"down\","
      "\"peers\":[{\"peerPublicKey\":\"pkX\",\"probeOk\":false,\"probeRttMs\":12.6,\"rxDelta\":5,\"mode\":\"relay\","
      "\"endpoint\":\"198.51.100.1:41641\"}]}]";
  store(quoted);
  store(episode("ep_b", 1min, "acct_b", "dev_b1"));

  auto dump = get("acct_a", "/ui/disconnects/dev_a1/" + base::PathEscape("ep\"q\\1") + "/download");
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(dump.headers.Get("Content-Disposition"), "attachment; filename=\"disconnect-ep_q_1.txt\"");
  EXPECT_EQ(dump.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(dump.body.starts_with("\xEF\xBB\xBF断连事件 ep\"q\\1\n源: host-dev_a1\n目标: host-dev_a2\n主题: peer\n"));
  // Numbers are rounded for display, 0.456 to 0.46 and below 12.6 to 13, and fields the sample
  // lacks print as false or 0.
  EXPECT_NE(dump.body.find("\n已恢复: true\n恢复说明: handshake resumed\n样本数: 1\n\n--- 样本 1 ---\n"
                           "TS: 2026-05-01T08:00:00Z\nCoordReachable: true\nDerpConnected: false\n"
                           "Goroutines: 0\nHostLoad1: 0.46\nHostLoadOK: false\nLinkState: down\n"),
            std::string::npos)
      << dump.body;
  EXPECT_TRUE(dump.body.ends_with("  peer pkX: probeOK=false rttMs=13 handshakeAgeSec=0 rxDelta=5 txDelta=0 "
                                  "mode=relay endpoint=198.51.100.1:41641 EndpointChanged=false\n\n"));
  auto detail = get("acct_a", "/ui/disconnects/dev_a1/" + base::PathEscape("ep\"q\\1"));
  ASSERT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find("href=\"/ui/disconnects/dev_a1/ep%22q%5C1/download\""), std::string::npos);

  // b's episode: refused like a missing one, for every act; the owner may.
  for (const std::string& path : std::vector<std::string>{"/ui/disconnects/dev_b1/ep_b", "/ui/disconnects/dev_b1/ep_b/download", "/ui/disconnects/dev_a1/nope"}) {
    // Another account's episode and one that does not exist get the same status and text, so the
    // answer does not reveal which ids exist.
    auto r = get("acct_a", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found\n") << path;
  }
  // The third path joins a's own device with b's episode id: owning the device is not enough, the
  // pair has to exist.
  for (const std::string& path : std::vector<std::string>{"dev_b1/ep_b", "dev_a1/nope", "dev_a1/ep_b"}) {
    auto r = post("acct_a", "/ui/disconnects/" + path + "/delete");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found\n");
  }
  EXPECT_EQ(get("acct_owner", "/ui/disconnects/dev_b1/ep_b").status, 200);
  // The refused deletes above must have left b's row in place.
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT id FROM disconnect_episodes WHERE id = 'ep_b'").size(), 1u);
}

// An id is the agent's own: two devices of one account and a device of
// another account that ship the same id keep three episodes, each shown,
// dumped and deleted as its own, and each account's viewer reaches its own.
TEST_F(DisconnectsPage, EpisodesOfOneIdAreTheirDevicesOwn) {
  auto a2 = episode("ep-1", 2min, "acct_a", "dev_a2");
  // The trigger marks dev_a2's episode, so an answer that mixed up the rows would show in the
  // text.
  a2.Trigger = "from-a2";
  store(episode("ep-1", 1min));
  store(a2);
  store(episode("ep-1", 3min, "acct_b", "dev_b1"));

  auto body = get("acct_a", "/ui/disconnects/body");
  for (const std::string dev : {"dev_a1", "dev_a2"}) {
    EXPECT_NE(body.body.find("href=\"/ui/disconnects/" + dev + "/ep-1\""), std::string::npos) << dev;
    EXPECT_NE(body.body.find("hx-post=\"/ui/disconnects/" + dev + "/ep-1/delete\""), std::string::npos) << dev;
  }
  struct Case {
    std::string account, path;
    int status;
    std::string shows;  // in the answer, when 200
  };
  // Runs the same kind of table before and after the delete, so both states are checked by one set
  // of rules.
  const auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = get(c.account, c.path);
      EXPECT_EQ(r.status, c.status) << c.account << " " << c.path << ": " << r.body;
      if (c.status == 200) {
        EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.account << " " << c.path;
      } else {
        EXPECT_EQ(r.body, "not found\n") << c.account << " " << c.path;
      }
    }
  };
  check({{"acct_a", "/ui/disconnects/dev_a1/ep-1/download", 200, "源: host-dev_a1\n"},
         {"acct_a", "/ui/disconnects/dev_a2/ep-1/download", 200, "触发: from-a2\n"},
         {"acct_a", "/ui/disconnects/dev_a2/ep-1", 200, "from-a2"},
         {"acct_a", "/ui/disconnects/dev_b1/ep-1", 404, ""},
         {"acct_b", "/ui/disconnects/dev_b1/ep-1", 200, "host-dev_b1"},
         {"acct_b", "/ui/disconnects/dev_b1/ep-1/download", 200, "源: host-dev_b1\n"},
         {"acct_b", "/ui/disconnects/dev_a1/ep-1", 404, ""}});

  // Deleting one device's episode leaves the other device's of that id.
  EXPECT_EQ(post("acct_b", "/ui/disconnects/dev_a1/ep-1/delete").status, 404);
  auto del = post("acct_a", "/ui/disconnects/dev_a1/ep-1/delete");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body.find("/ui/disconnects/dev_a1/ep-1"), std::string::npos);
  EXPECT_NE(del.body.find("/ui/disconnects/dev_a2/ep-1/delete"), std::string::npos);
  // Three rows shared the id; dev_a2's and dev_b1's must remain, and the next check shows that the
  // missing one is dev_a1's.
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT 1 FROM disconnect_episodes WHERE id = 'ep-1'").size(), 2u);
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT 1 FROM disconnect_episodes WHERE reporter_device_id = 'dev_a1'").empty());
  check({{"acct_a", "/ui/disconnects/dev_a1/ep-1", 404, ""},
         {"acct_a", "/ui/disconnects/dev_a2/ep-1", 200, "from-a2"},
         {"acct_b", "/ui/disconnects/dev_b1/ep-1", 200, "host-dev_b1"}});
}

// The downloads carry a device's records: no cache on the way keeps them,
// nor a refusal in their place.
TEST_F(DisconnectsPage, DownloadsAreNeverCached) {
  store(episode("ep_a", 10min));
  store(episode("ep_b", 1min, "acct_b", "dev_b1"));
  struct Case {
    std::string path;
    int status;
  };
  // The last path is refused, so the header is checked on the error answer as well as on the
  // files.
  for (const auto& c : std::vector<Case>{{"/ui/disconnects/export", 200},
                                         {"/ui/disconnects/export?scope=all", 200},
                                         {"/ui/disconnects/dev_a1/ep_a/download", 200},
                                         {"/ui/disconnects/dev_b1/ep_b/download", 404}}) {
    SCOPED_TRACE(c.path);
    auto a = get("acct_a", c.path);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  }
}

TEST_F(DisconnectsPage, DeleteKeepsTheFilteredPageAndClearKeepsOthers) {
  // Reporter dev_a1 has 53 episodes: 50 on the first page, and ep_50 to ep_52 on the second, where
  // the delete takes place.
  for (int i = 0; i < 53; ++i) store(episode("ep_" + std::to_string(i), std::chrono::minutes(i + 1)));
  store(episode("ep_other", 1min, "acct_a", "dev_a2"));  // about dev_a2 only through its peer field
  store(episode("ep_b", 1min, "acct_b", "dev_b1"));
  auto page2 = get("acct_a", "/ui/disconnects/body?device=dev_a1&page=1");
  // The delete target repeats the filter and page so that the answer can show the same view again.
  // Inside the attribute the ampersand is written as an entity.
  EXPECT_NE(page2.body.find("hx-post=\"/ui/disconnects/dev_a1/ep_50/delete?device=dev_a1&amp;page=1\""), std::string::npos)
      << page2.body;

  auto del = post("acct_a", "/ui/disconnects/dev_a1/ep_50/delete?device=dev_a1&page=1");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_NE(del.body.find("第 2 / 共 2 页"), std::string::npos);
  EXPECT_NE(del.body.find("<option value=\"dev_a1\" selected>"), std::string::npos);
  // Of dev_a1's 53 episodes 52 remain, so two are left on the second page; ep_other would make it
  // three if the device filter let it in.
  EXPECT_EQ(count(del.body, "data-ep-id="), 2);
  EXPECT_EQ(del.body.find("data-ep-id=\"ep_50\""), std::string::npos);

  // A device of another account is dropped from the filter.
  auto foreign = get("acct_a", "/ui/disconnects/body?device=dev_b1");
  EXPECT_NE(foreign.body.find("<option value=\"\">全部设备</option><option value=\"dev_a1\">"), std::string::npos);
  EXPECT_NE(foreign.body.find("第 1 / 共 2 页"), std::string::npos);

  // The device in the query shapes only the list shown afterwards. The clear covers the whole
  // account: ep_other, reported by dev_a2, goes too, and the single row left in the table is b's.
  // The page is reset to the first, while the device stays in the reload link.
  auto cleared = post("acct_a", "/ui/disconnects/clear?device=dev_a1&page=1");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_NE(cleared.body.find("第 1 / 共 1 页"), std::string::npos);
  EXPECT_NE(cleared.body.find("暂无断连事件"), std::string::npos);
  EXPECT_NE(cleared.body.find("hx-get=\"/ui/disconnects/body?device=dev_a1\""), std::string::npos);
  EXPECT_EQ(store::testing::Sql(*s_, "SELECT id FROM disconnect_episodes").size(), 1u);  // b's stays
}

TEST_F(DisconnectsPage, DiagRequestsQueueListAndDownload) {
  // Both server log tails, a control action and an empty action are turned down before anything is
  // queued; the empty table below confirms it, along with the refusal for b's device.
  for (const std::string& bad : std::vector<std::string>{"coord_log_tail", "derp_log_tail", "get_state", ""}) {
    auto r = post("acct_a", "/ui/devices/dev_a1/diag", "action=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "unknown action\n") << bad;
  }
  EXPECT_EQ(post("acct_a", "/ui/devices/dev_b1/diag", "action=wg_peers").status, 404);
  EXPECT_TRUE(store::testing::Sql(*s_, "SELECT id FROM diag_requests").empty());

  auto queued = post("acct_a", "/ui/devices/dev_a1/diag", "action=wg_peers");
  ASSERT_EQ(queued.status, 303) << queued.body;
  const std::string location = queued.headers.Get("Location");
  // The redirect carries the new request's id in focus, so the page can highlight its row. The id
  // is the prefix and 64 hex digits, and the only equals sign is the one after focus, which the
  // next line relies on.
  ASSERT_TRUE(std::regex_match(location, std::regex("/ui/disconnects\\?focus=diagreq_[0-9a-f]{64}"))) << location;
  const std::string id = location.substr(location.find('=') + 1);
  ASSERT_EQ(post("acct_a", "/ui/devices/dev_a2/diag", "action=traceroute").status, 303);

  // Sorted by address as text: 10.168.0.10 before 10.168.0.9.
  auto rows = get("acct_a", "/ui/diag/rows");
  ASSERT_EQ(rows.status, 200);
  const auto at10 = rows.body.find("10.168.0.10"), at9 = rows.body.find("10.168.0.9<");
  EXPECT_LT(at10, at9);
  EXPECT_EQ(count(rows.body, ">等待中<"), 2);
  // The rows asked for without focus highlight nothing; the full page with the id below marks that
  // one row.
  EXPECT_EQ(rows.body.find("row-focus"), std::string::npos);
  auto page = get("acct_a", "/ui/disconnects?focus=" + id);
  EXPECT_NE(page.body.find("<tr id=\"diag-" + id + "\" class=\"row-focus\">"), std::string::npos);

  auto dl = get("acct_a", "/ui/diag/" + id + "/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"diag-" + id + ".txt\"");
  EXPECT_TRUE(dl.body.starts_with("\xEF\xBB\xBF诊断请求 " + id + "\n设备: dev_a1\n动作: wg_peers\n状态: pending\n创建: "));
  // A request without a result can already be downloaded and says so in place of the output.
  EXPECT_TRUE(dl.body.ends_with("\n\n(暂无结果)\n")) << dl.body;
  auto other = get("acct_b", "/ui/diag/" + id + "/download");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "not found\n");

  // Stores the result directly, in place of the agent's answer. The same download must now end
  // with the output section, closed by a line break that the stored output does not have.
  ASSERT_TRUE(s_->SaveDiagResult(ctx_, store::DiagResultRow{.RequestID = id, .DeviceID = "dev_a1",
                                                           .Output = "peer pk1", .CompletedAt = base::Time::Now()}));
  dl = get("acct_a", "/ui/diag/" + id + "/download");
  EXPECT_TRUE(dl.body.ends_with("\n\n--- 输出 ---\npeer pk1\n")) << dl.body;
}

}  // namespace
}  // namespace webui
