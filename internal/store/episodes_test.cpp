/*
 * Ships, lists and deletes disconnect episodes in a store and checks what is left. Episodes get in
 * through Put, which calls UpsertDisconnectEpisode, or through SQL when many rows are needed or a
 * stored form the upsert would not write. Results are compared as lists of ids from the listings,
 * or read from the table with One. Together the tests fix which parts of an episode a second
 * shipment may change, the one order that pages and key walks agree on, and which rows the scoped,
 * bulk, prune and trim deletes leave.
 */
#include "internal/store/episodes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

class EpisodesTest : public testing::DeviceRowsTest {
 protected:
  // An open episode without a peer, reported at its start; tests set further fields on the copy
  // they get.
  DisconnectEpisodeRow Episode(const std::string& id, const std::string& account, const std::string& reporter,
                               const std::string& started) {
    DisconnectEpisodeRow e;
    e.ID = id;
    e.AccountID = account;
    e.ReporterDeviceID = reporter;
    e.Subject = "coord";
    e.StartedAt = At(started);
    e.ReportedAt = At(started);
    return e;
  }
  void Put(const DisconnectEpisodeRow& e) {
    auto r = st().UpsertDisconnectEpisode(bg, e);
    ASSERT_TRUE(r.has_value()) << e.ID << ": " << r.error().Text();
  }
  // Drops everything but the ids, so an order can be compared in one assertion. Equal ids of two
  // reporters look alike here.
  static std::vector<std::string> Ids(const std::vector<DisconnectEpisodeRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
  // n closed episodes of one account, <prefix>000 the oldest, a minute apart.
  void Many(int n, const std::string& account = "acct", const std::string& prefix = "ep-") {
    // One INSERT for all rows, past the upsert. The reporter is dev-r in whatever account, so a
    // second call needs another prefix: reporter and id together must be unique.
    std::string sql =
        "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, ended_at, "
        "reported_at) VALUES ";
    for (int i = 0; i < n; ++i) {
      // i = 75 gives 09:15. The hour stays below 24 up to n = 960.
      std::string at = fmt::format("2026-05-19T{:02}:{:02}:00Z", 8 + i / 60, i % 60);
      // Start, end and report time are the same, so each row is closed with no length.
      sql += fmt::format("{}('{}{:03}', '{}', 'dev-r', 'coord', '{}', '{}', '{}')", i ? ", " : "", prefix, i, account,
                         at, at, at);
    }
    Script(st(), sql);
  }
};

// Ships one id twice. The second shipment changes every field but the key and the account, so that
// the fields the upsert ignores can be told from those it takes.
TEST_F(EpisodesTest, ShippedAgainUpdatesTheSameRow) {
  auto first = Episode("ep-1", "acct", "dev-r", "2026-05-19T10:00:00Z");
  first.PeerDeviceID = "dev-p";
  first.Subject = "peer:dev-p";
  first.Trigger = "handshake-stale";
  first.SamplesJSON = R"([{"ts":"2026-05-19T10:00:05Z"}])";
  Put(first);
  auto open = st().GetDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct");
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  EXPECT_FALSE(open->EndedAt.has_value());
  // The raw column is checked too: an open episode is stored as NULL, not as empty text.
  EXPECT_EQ(One("SELECT COALESCE(ended_at, 'null') FROM disconnect_episodes"), "null");

  auto again = Episode("ep-1", "acct", "dev-r", "2026-05-19T09:00:00Z");
  again.Subject = "changed";
  again.Trigger = "changed";
  again.PeerDeviceID.reset();
  again.EndedAt = At("2026-05-19T10:02:30.9Z");
  again.DurationSec = 150;
  again.Recovered = true;
  again.RecoveryNote = "relay fallback";
  again.SamplesJSON = R"([{"ts":"2026-05-19T10:00:05Z"},{"ts":"2026-05-19T10:01:05Z"}])";
  again.ReportedAt = At("2026-05-19T10:03:00Z");
  Put(again);

  EXPECT_EQ(One("SELECT COUNT(*) FROM disconnect_episodes"), "1");
  auto got = st().GetDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct");
  ASSERT_TRUE(got.has_value());
  // The shipment's outcome is taken ...
  ASSERT_TRUE(got->EndedAt.has_value());
  EXPECT_EQ(*got->EndedAt, At("2026-05-19T10:02:30Z"));
  EXPECT_EQ(got->DurationSec, 150);
  EXPECT_TRUE(got->Recovered);
  EXPECT_EQ(got->RecoveryNote, "relay fallback");
  EXPECT_EQ(got->SamplesJSON, again.SamplesJSON);
  EXPECT_EQ(got->ReportedAt, At("2026-05-19T10:03:00Z"));
  // ... its identity stays as first shipped.
  EXPECT_EQ(got->Subject, "peer:dev-p");
  EXPECT_EQ(got->Trigger, "handshake-stale");
  EXPECT_EQ(got->StartedAt, At("2026-05-19T10:00:00Z"));
  EXPECT_EQ(got->PeerDeviceID, std::optional<std::string>("dev-p"));
  // The stored text has whole seconds in UTC, the form the text comparison of starts depends on.
  EXPECT_EQ(One("SELECT started_at || ' ' || ended_at FROM disconnect_episodes"),
            "2026-05-19T10:00:00Z 2026-05-19T10:02:30Z");
}

TEST_F(EpisodesTest, AnotherAccountOrReporterCannotOverwrite) {
  Put(Episode("ep-1", "acct", "dev-r", "2026-05-19T10:00:00Z"));
  // Folds the account, the reporter and the columns an upsert updates into one string, so a single
  // comparison after each case covers them.
  const std::string mine = "SELECT json_array(account_id, reporter_device_id, COALESCE(ended_at, ''), duration_sec, "
                           "recovered, recovery_note, samples, reported_at) FROM disconnect_episodes "
                           "WHERE id = 'ep-1' AND reporter_device_id = 'dev-r'";
  const std::string before = One(mine);
  struct Case {
    std::string account, reporter;
    std::string stored;  // the shipment's own row: its account, or "" for none
  };
  // An id names an episode of its reporter: another reporter's shipment is
  // a row of its own; the same reporter under another account is refused
  // silently.
  for (const auto& c : std::vector<Case>{{"other", "dev-x", "other"}, {"other", "dev-r", ""}, {"acct", "dev-y", "acct"}}) {
    auto e = Episode("ep-1", c.account, c.reporter, "2026-05-19T10:00:00Z");
    e.EndedAt = At("2026-05-19T10:05:00Z");
    e.DurationSec = 300;
    e.Recovered = true;
    e.RecoveryNote = "forged";
    e.SamplesJSON = "[1]";
    e.ReportedAt = At("2026-05-19T11:00:00Z");
    Put(e);  // no error
    EXPECT_EQ(One(mine), before) << c.account << "/" << c.reporter;
    // For dev-r under the other account there is no row of its own to look up: the shipment
    // succeeded and wrote nothing.
    if (c.reporter != "dev-r") {
      EXPECT_EQ(One("SELECT account_id || ' ' || recovery_note FROM disconnect_episodes WHERE id = 'ep-1' AND "
                    "reporter_device_id = '" + c.reporter + "'"),
                c.stored + " forged");
    }
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM disconnect_episodes"), "3");
}

TEST_F(EpisodesTest, TrimKeepsTheDevicesNewestWithinBothBounds) {
  Many(10);  // ep-000 .. ep-009 of dev-r, a minute apart
  // Older than the episodes of dev-r, yet it must stay, since the trim counts one reporter's
  // episodes only.
  Script(st(), "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, reported_at) "
               "VALUES ('other', 'acct', 'dev-o', 'coord', '2026-05-19T07:00:00Z', '2026-05-19T07:00:00Z')");
  // hex turns 49 zero bytes into 98 digits; with the brackets that makes 100 bytes of samples.
  Script(st(), "UPDATE disconnect_episodes SET samples = '[' || replace(hex(zeroblob(49)), '0', 'x') || ']' WHERE id <> 'other'");
  // 1 << 20 bytes is far above the 10 * 111 stored, so only the count of 6 takes effect.
  ASSERT_TRUE(st().TrimDeviceDisconnectEpisodes(bg, "dev-r", 6, 1 << 20).has_value());
  EXPECT_EQ(One("SELECT group_concat(id, ',') FROM (SELECT id FROM disconnect_episodes ORDER BY id)"),
            "ep-004,ep-005,ep-006,ep-007,ep-008,ep-009,other");
  // By bytes: each keeps 100 bytes of samples, 5 of subject and 6 of id.
  ASSERT_TRUE(st().TrimDeviceDisconnectEpisodes(bg, "dev-r", 100, 3 * 111).has_value());
  // The running sums are 111, 222, 333 and 444, so the fourth newest, ep-006, is the first to go.
  // A sum equal to the bound stays.
  EXPECT_EQ(One("SELECT group_concat(id, ',') FROM (SELECT id FROM disconnect_episodes ORDER BY id)"),
            "ep-007,ep-008,ep-009,other");
}

TEST_F(EpisodesTest, OrderAndPaging) {
  Many(45);
  Many(3, "other", "theirs-");
  // Both open episodes start before the closed ones, so they lead the list by their state alone.
  Put(Episode("open-old", "acct", "dev-r", "2026-05-01T00:00:00Z"));
  Put(Episode("open-new", "acct", "dev-r", "2026-05-02T00:00:00Z"));
  // Open episodes first, then newest start first.
  std::vector<std::string> order = {"open-new", "open-old"};
  for (int i = 44; i >= 0; --i) order.push_back(fmt::format("ep-{:03}", i));
  // The end is cut to the list, so slice(40, 20) of 47 gives 7. from itself must not lie past the
  // end.
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::string>(order.begin() + from, order.begin() + std::min(order.size(), from + n));
  };

  struct Case {
    std::int64_t limit, offset;
    std::vector<std::string> want;
  };
  // The list has 47 rows, so an offset of 60 gives an empty page rather than an error.
  for (const auto& c : std::vector<Case>{
           {20, 0, slice(0, 20)},
           {20, 20, slice(20, 20)},  // rows 21 to 40
           {20, 40, slice(40, 20)},  // the short last page
           {20, 60, {}},
           {0, 20, order},   // no limit: everything, offset ignored
           {-1, 5, order},
           {5, -3, slice(0, 5)},
       }) {
    auto got = st().ListDisconnectEpisodesFiltered(bg, "acct", {}, c.limit, c.offset);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Ids(*got), c.want) << "limit " << c.limit << " offset " << c.offset;
  }
  EXPECT_EQ(*st().CountDisconnectEpisodes(bg, "acct", {}), 47);
  EXPECT_EQ(*st().CountDisconnectEpisodes(bg, "other", {}), 3);
  EXPECT_EQ(*st().CountAllDisconnectEpisodes(bg, {}), 50);
  auto all = st().ListAllDisconnectEpisodesFiltered(bg, {}, 3, 0);
  ASSERT_TRUE(all.has_value());
  // ep-044 starts at 08:44, after the newest closed episode of the other account at 08:02.
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"open-new", "open-old", "ep-044"}));
  EXPECT_EQ(st().ListAllDisconnectEpisodesFiltered(bg, {}, 0, 0)->size(), 50u);
}

// A walk from key to key, in chunks of any size, is the whole list: open
// ones first, ties of equal starts settled by the id and the reporter (two
// devices may ship one id at one start), in every account or
// one, with or without filters. Starts are keyed as stored: a fraction the
// store's time form would drop still orders and keys by its text.
TEST_F(EpisodesTest, KeysetWalkInChunksIsTheWholeList) {
  // ep-010 starts at 08:10 too, so it joins the ties inserted below.
  Many(30);
  Many(4, "other", "theirs-");
  // Written with SQL because the upsert would store 08:10:00.5 without its fraction. The report
  // times are not times at all; the walk does not use them, and reads leave them zero.
  Script(st(),
         "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject, started_at, "
         "ended_at, reported_at) VALUES "
         "('tie-c', 'acct', 'dev-r', NULL, 'coord', '2026-05-19T08:10:00Z', '2026-05-19T08:11:00Z', 'x'), "
         "('tie-c', 'acct', 'dev-e', NULL, 'coord', '2026-05-19T08:10:00Z', '2026-05-19T08:11:00Z', 'x'), "
         "('tie-d', 'acct', 'dev-e', NULL, 'coord', '2026-05-19T08:10:00Z', NULL, 'x'), "
         "('tie-a', 'acct', 'dev-d', NULL, 'coord', '2026-05-19T08:10:00Z', '2026-05-19T08:11:00Z', 'x'), "
         "('tie-b', 'acct', 'dev-r', 'dev-d', 'coord', '2026-05-19T08:10:00Z', NULL, 'x'), "
         "('tie-d', 'acct', 'dev-r', NULL, 'coord', '2026-05-19T08:10:00Z', NULL, 'x'), "
         "('frac', 'acct', 'dev-d', NULL, 'coord', '2026-05-19T08:10:00.5Z', '2026-05-19T08:11:00Z', 'x'), "
         "('open-1', 'acct', 'dev-r', NULL, 'coord', '2026-05-20T00:00:00Z', NULL, 'x'), "
         "('open-2', 'other', 'dev-d', NULL, 'coord', '2026-05-19T08:10:00Z', NULL, 'x')");
  struct Case {
    std::string account;
    DisconnectEpisodeFilter f;
  };
  // The case for 'nobody' walks an empty list, which ends after one empty chunk.
  for (const auto& c : std::vector<Case>{{"acct", {}},
                                         {"", {}},
                                         {"acct", {.DeviceID = "dev-d"}},
                                         {"", {.DeviceID = "dev-d"}},
                                         {"acct", {.Since = At("2026-05-19T08:10:00Z")}},
                                         {"nobody", {}}}) {
    auto whole = c.account.empty() ? st().ListAllDisconnectEpisodesFiltered(bg, c.f, 0, 0)
                                   : st().ListDisconnectEpisodesFiltered(bg, c.account, c.f, 0, 0);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    // Counts the leading open rows, to compare with the Open counts of the chunks added up.
    std::size_t open = 0;
    while (open < whole->size() && !(*whole)[open].EndedAt) ++open;
    // Small chunks make boundaries fall within the ties and between the open and the closed part;
    // 100 is more than the 43 rows in the table, so one chunk takes all.
    for (std::int64_t chunk : {1, 2, 3, 7, 100}) {
      SCOPED_TRACE(fmt::format("account '{}' device '{}' chunk {}", c.account, c.f.DeviceID, chunk));
      std::vector<std::string> walked;
      std::size_t walkedOpen = 0;
      std::optional<DisconnectListKey> after;
      // Bounds a walk that does not come to an end. The longest one expected, 43 rows in chunks of
      // 1, takes 44 calls.
      for (int step = 0; step < 100; ++step) {
        auto got = st().ListDisconnectEpisodesAfter(bg, c.account, c.f, after, chunk);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        ASSERT_LE(static_cast<std::int64_t>(got->Rows.size()), chunk);
        // Open splits the chunk: rows before that index have no end, rows from it on have one.
        for (std::size_t i = 0; i < got->Rows.size(); ++i) EXPECT_EQ(i < got->Open, !got->Rows[i].EndedAt);
        walkedOpen += got->Open;
        for (const auto& r : got->Rows) walked.push_back(r.ID);
        // A short chunk means the end. If the rows divide evenly by the chunk size, a last empty
        // chunk brings the walk here.
        if (static_cast<std::int64_t>(got->Rows.size()) < chunk) break;
        EXPECT_EQ(got->Last.ID, got->Rows.back().ID);
        after = got->Last;
      }
      EXPECT_EQ(walked, Ids(*whole));
      EXPECT_EQ(walkedOpen, open);
    }
  }
  // The keys hold the stored start text.
  auto first = st().ListDisconnectEpisodesAfter(bg, "acct", {.DeviceID = "dev-d"}, std::nullopt, 3);
  ASSERT_TRUE(first.has_value());
  // The one open match leads. Of the closed ones frac comes last: '.' sorts before 'Z', so as text
  // 08:10:00.5Z is less than 08:10:00Z and falls later in descending order.
  EXPECT_EQ(Ids(first->Rows), (std::vector<std::string>{"tie-b", "tie-a", "frac"}));
  EXPECT_EQ(first->Open, 1u);
  EXPECT_FALSE(first->Last.Open);
  EXPECT_EQ(first->Last.StartedAt, "2026-05-19T08:10:00.5Z");
  // The stored starts begin with '2', which is above '0', so no closed row follows this key, and a
  // closed key leaves the open ones out.
  auto none = st().ListDisconnectEpisodesAfter(bg, "acct", {}, DisconnectListKey{.Open = false, .StartedAt = "0"}, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Rows.empty());
}

TEST_F(EpisodesTest, ByAccountDefaultsToTwoHundred) {
  // Five more than the default, so limits of 0 and below show the cut at 200, while 500 returns
  // all 205: a limit that is given is not capped.
  Many(205);
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{{0, 200}, {-5, 200}, {7, 7}, {500, 205}}) {
    auto got = st().ListDisconnectEpisodesByAccount(bg, "acct", c.limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  // A limit of 1 keeps the newest episode, not the first one inserted.
  EXPECT_EQ(st().ListDisconnectEpisodesByAccount(bg, "acct", 1)->at(0).ID, "ep-204");
}

TEST_F(EpisodesTest, Filters) {
  // dev-d is the reporter of one episode, the peer of another, absent from a third, and the
  // reporter again under another account.
  auto byD = Episode("by-d", "acct", "dev-d", "2026-05-19T10:00:00Z");
  auto aboutD = Episode("about-d", "acct", "dev-e", "2026-05-19T09:59:59Z");
  aboutD.PeerDeviceID = "dev-d";
  auto notD = Episode("not-d", "acct", "dev-e", "2026-05-19T10:30:00Z");
  notD.PeerDeviceID = "dev-f";
  auto elsewhere = Episode("elsewhere", "other", "dev-d", "2026-05-19T11:00:00Z");
  for (const auto& e : {byD, aboutD, notD, elsewhere}) Put(e);

  struct Case {
    std::string account;
    DisconnectEpisodeFilter f;
    std::vector<std::string> want;
  };
  const auto since = At("2026-05-19T10:00:00Z");
  // Expected ids are newest first: not-d at 10:30, by-d at 10:00, about-d at 09:59:59. Across
  // accounts, elsewhere leads with 11:00.
  for (const auto& c : std::vector<Case>{
           {"acct", {}, {"not-d", "by-d", "about-d"}},
           {"acct", {.DeviceID = "dev-d"}, {"by-d", "about-d"}},
           {"acct", {.Since = since}, {"not-d", "by-d"}},  // a start exactly at Since counts
           {"acct", {.DeviceID = "dev-d", .Since = since}, {"by-d"}},
           {"", {.DeviceID = "dev-d"}, {"elsewhere", "by-d", "about-d"}},
           {"", {.Since = At("2026-05-19T10:30:01Z")}, {"elsewhere"}},
           {"nobody", {}, {}},
       }) {
    // List and count get the same filter and must agree, as both build their condition with
    // buildDisconnectWhere.
    auto list = c.account.empty() ? st().ListAllDisconnectEpisodesFiltered(bg, c.f, 0, 0)
                                  : st().ListDisconnectEpisodesFiltered(bg, c.account, c.f, 0, 0);
    auto count = c.account.empty() ? st().CountAllDisconnectEpisodes(bg, c.f)
                                   : st().CountDisconnectEpisodes(bg, c.account, c.f);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    ASSERT_TRUE(count.has_value()) << count.error().Text();
    EXPECT_EQ(Ids(*list), c.want) << c.account << " " << c.f.DeviceID;
    EXPECT_EQ(*count, static_cast<std::int64_t>(c.want.size())) << c.account << " " << c.f.DeviceID;
  }

  // The half second of Since is dropped, and dev-d appears twice, once per placeholder.
  auto w = buildDisconnectWhere("acct", {.DeviceID = "dev-d", .Since = At("2026-05-19T10:00:00.5Z")});
  EXPECT_EQ(w.sql, " AND account_id = ? AND (reporter_device_id = ? OR peer_device_id = ?) AND started_at >= ?");
  EXPECT_EQ(w.args, (std::vector<std::string>{"acct", "dev-d", "dev-d", "2026-05-19T10:00:00Z"}));
  EXPECT_EQ(buildDisconnectWhere("", {}).sql, "");

  auto read = st().GetDisconnectEpisode(bg, {"dev-d", "by-d"}, "acct");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->PeerDeviceID.has_value());  // an unresolved peer stays absent
}

TEST_F(EpisodesTest, OwnerGetAndDeleteAreScopedToTheAccount) {
  Put(Episode("ep-1", "acct", "dev-r", "2026-05-19T10:00:00Z"));
  auto owner = st().DisconnectEpisodeOwner(bg, {"dev-r", "ep-1"});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, "acct");
  EXPECT_TRUE(st().DisconnectEpisodeOwner(bg, {"dev-r", "ep-2"}).error().SameAs(ErrNotFound));

  // The episode exists, but under another account it counts as missing, for reading and for
  // deleting alike.
  EXPECT_TRUE(st().GetDisconnectEpisode(bg, {"dev-r", "ep-1"}, "other").error().SameAs(ErrNotFound));
  EXPECT_TRUE(st().DeleteDisconnectEpisode(bg, {"dev-r", "ep-1"}, "other").error().SameAs(ErrNotFound));
  EXPECT_EQ(One("SELECT COUNT(*) FROM disconnect_episodes"), "1");
  ASSERT_TRUE(st().DeleteDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct").has_value());
  // Repeating a delete gives ErrNotFound, not a success.
  EXPECT_TRUE(st().DeleteDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct").error().SameAs(ErrNotFound));
  EXPECT_TRUE(st().GetDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct").error().SameAs(ErrNotFound));
}

// One id shipped by two devices of an account and by a device of another:
// each episode is found, owned and deleted by its reporter and id alone.
TEST_F(EpisodesTest, OneIdOfSeveralDevicesIsAddressedByItsReporter) {
  // Same id, start and account as the episode of dev-r; only the reporter differs, and the trigger
  // shows which row was read.
  auto second = Episode("ep-1", "acct", "dev-s", "2026-05-19T10:00:00Z");
  second.Trigger = "from-s";
  Put(Episode("ep-1", "acct", "dev-r", "2026-05-19T10:00:00Z"));
  Put(second);
  Put(Episode("ep-1", "other", "dev-o", "2026-05-19T10:00:00Z"));
  struct Case {
    std::string reporter, owner, trigger;
  };
  for (const auto& c : std::vector<Case>{{"dev-r", "acct", ""}, {"dev-s", "acct", "from-s"}, {"dev-o", "other", ""}}) {
    auto owner = st().DisconnectEpisodeOwner(bg, {c.reporter, "ep-1"});
    ASSERT_TRUE(owner.has_value()) << c.reporter;
    EXPECT_EQ(*owner, c.owner) << c.reporter;
    auto got = st().GetDisconnectEpisode(bg, {c.reporter, "ep-1"}, c.owner);
    ASSERT_TRUE(got.has_value()) << c.reporter;
    EXPECT_EQ(got->ReporterDeviceID, c.reporter);
    EXPECT_EQ(got->Trigger, c.trigger) << c.reporter;
  }
  // The right reporter and id with the wrong account delete nothing, so dev-o is still there in
  // the last check.
  EXPECT_TRUE(st().DeleteDisconnectEpisode(bg, {"dev-o", "ep-1"}, "acct").error().SameAs(ErrNotFound));
  ASSERT_TRUE(st().DeleteDisconnectEpisode(bg, {"dev-r", "ep-1"}, "acct").has_value());
  EXPECT_EQ(One("SELECT group_concat(reporter_device_id, ' ') FROM (SELECT reporter_device_id FROM "
                "disconnect_episodes WHERE id = 'ep-1' ORDER BY 1)"),
            "dev-o dev-s");
}

TEST_F(EpisodesTest, BulkDeletesAndPrune) {
  auto mine = Episode("mine", "acct", "dev-d", "2026-05-19T10:00:00Z");
  auto aboutMe = Episode("about-me", "acct", "dev-e", "2026-05-19T10:00:00Z");
  aboutMe.PeerDeviceID = "dev-d";
  auto unrelated = Episode("unrelated", "acct", "dev-e", "2026-05-19T10:00:00Z");
  auto theirs = Episode("theirs", "other", "dev-x", "2026-05-19T10:00:00Z");
  for (const auto& e : {mine, aboutMe, unrelated, theirs}) Put(e);
  // Takes mine, which dev-d reported, and about-me, which names it as the peer.
  ASSERT_TRUE(st().DeleteDisconnectEpisodesForDevice(bg, "dev-d").has_value());
  EXPECT_EQ(One("SELECT group_concat(id) FROM (SELECT id FROM disconnect_episodes ORDER BY id)"), "theirs,unrelated");
  // The same delete on a transaction's connection; it takes unrelated, which dev-e reported.
  auto inTx = st().coreForTest().withTx(bg, [&](Exec& db) { return deleteDisconnectEpisodesForDevice(db, "dev-e"); });
  ASSERT_TRUE(inTx.has_value());
  ASSERT_TRUE(st().DeleteDisconnectEpisodesForAccount(bg, "nobody").has_value());
  ASSERT_TRUE(st().DeleteDisconnectEpisodesForAccount(bg, "other").has_value());
  EXPECT_EQ(One("SELECT COUNT(*) FROM disconnect_episodes"), "0");

  const auto cutoff = At("2026-05-19T10:00:00Z");
  auto atCutoff = Episode("at-cutoff", "acct", "dev-r", "2026-05-19T10:00:00Z");
  auto secondBefore = Episode("second-before", "acct", "dev-r", "2026-05-19T09:59:59Z");
  auto openOld = Episode("open-old", "acct", "dev-r", "2026-05-10T00:00:00Z");  // open, but old enough
  for (const auto& e : {atCutoff, secondBefore, openOld}) Put(e);
  // The cutoff of 10:00:00.4 is cut to 10:00:00 and the comparison is strict, so at-cutoff stays.
  // open-old goes although it has no end.
  ASSERT_TRUE(st().PruneDisconnectEpisodes(bg, cutoff.Add(std::chrono::milliseconds(400))).has_value());
  EXPECT_EQ(One("SELECT group_concat(id) FROM disconnect_episodes"), "at-cutoff");
}

TEST_F(EpisodesTest, ReadsAreLenientAboutTimes) {
  // None of the three times can be read: two are words and one is empty text.
  Script(st(),
         "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, ended_at, "
         "recovered, reported_at) VALUES ('odd', 'acct', 'dev-r', 'coord', 'soon', 'later', 7, '')");
  auto list = st().ListDisconnectEpisodesFiltered(bg, "acct", {}, 0, 0);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& e = (*list)[0];
  EXPECT_TRUE(e.StartedAt.IsZero());
  EXPECT_FALSE(e.EndedAt.has_value());
  EXPECT_TRUE(e.ReportedAt.IsZero());
  // Stored as 7: anything but 0 counts as recovered.
  EXPECT_TRUE(e.Recovered);
  // The INSERT gives no samples, so this is the column's default; scanEpisode overwrites the one
  // of the struct.
  EXPECT_EQ(e.SamplesJSON, "[]");
}

}  // namespace
}  // namespace store
