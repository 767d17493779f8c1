// The disconnect pages, with episodes reported through the agent API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <span>

#include "internal/coordsvc/query/query_disconnects.h"
#include "internal/coordsvc/query/query_fixture_test.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using testing::expectErr;
using testing::QueryTest;

class Disconnects : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    if (HasFatalFailure()) return;
    addDevice("b2", acctB_, 2);
    // a1: an open episode that started first, two closed ones after it,
    // one naming a2 as peer; a2: one closed; b1: one closed, naming b2.
    // Stored as the agent API stores them (dated long ago, which the API
    // itself no longer takes).
    put("a1", acctA_, {{"a1-open", "", "2026-01-31T08:00:00Z", false},
                       {"a1-late", "a2", "2026-01-31T12:00:00Z", true},
                       {"a1-mid", "", "2026-01-31T10:00:00Z", true}});
    put("a2", acctA_, {{"a2-one", "", "2026-01-31T11:00:00Z", true}});
    put("b1", acctB_, {{"b1-one", "b2", "2026-01-31T09:00:00Z", true}});
  }
  struct Ep {
    std::string id, peer, started;
    bool closed;
  };
  void put(const std::string& device, const std::string& account, const std::vector<Ep>& eps) {
    for (const auto& e : eps) {
      store::DisconnectEpisodeRow row;
      row.ID = e.id;
      row.AccountID = account;
      row.ReporterDeviceID = device;
      if (!e.peer.empty()) row.PeerDeviceID = e.peer;
      row.Subject = "coord";
      row.StartedAt = *base::Time::ParseRFC3339(e.started);
      if (e.closed) row.EndedAt = row.StartedAt;
      row.DurationSec = 5;
      row.Recovered = e.closed;
      row.Trigger = "probe";
      row.ReportedAt = row.StartedAt;
      ASSERT_TRUE(st_->UpsertDisconnectEpisode(ctx_, row).has_value()) << e.id;
    }
  }
  static std::vector<std::string> rowIDs(const std::vector<DisconnectRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Episode.ID);
    return out;
  }
  // The ids of an export, in the order handed over.
  std::vector<std::string> exportIDs(const rbac::Subject& who, const std::string& account, const DisconnectFilter& f) {
    std::vector<std::string> out;
    auto r = q().DisconnectsExport(ctx_, who, account, f, [&](std::span<const DisconnectRow> rows) {
      for (const auto& row : rows) out.push_back(row.Episode.ID);
      return base::Result<void>{};
    });
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return out;
  }
  std::vector<std::string> storedIDs(const std::string& account) {
    auto rows = st_->ListDisconnectEpisodesFiltered(ctx_, account, {}, 0, 0);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.ID);
    return out;
  }
};

TEST_F(Disconnects, FilterPagingAndOrder) {
  const auto who = member(acctA_);
  struct Case {
    std::string name;
    DisconnectFilter f;
    std::string selected;
    std::int64_t total;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"open first, then newest start", {}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"another account's device is no filter", {.DeviceID = "b1"}, "", 4,
       {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"reporter or peer", {.DeviceID = "a2"}, "a2", 2, {"a1-late", "a2-one"}},
      {"start bound", {.Since = *base::Time::ParseRFC3339("2026-01-31T10:00:00Z")}, "", 3,
       {"a1-late", "a2-one", "a1-mid"}},
      {"limit 0 ignores the offset", {.Limit = 0, .Offset = 3}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
      {"a page", {.Limit = 2, .Offset = 1}, "", 4, {"a1-late", "a2-one"}},
      {"all accounts without the right", {.AllAccounts = true}, "", 4, {"a1-open", "a1-late", "a2-one", "a1-mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = q().Disconnects(ctx_, who, acctA_, c.f);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_FALSE(v->Value.ShowAll);
    EXPECT_EQ(v->Value.SelectedDevice, c.selected);
    EXPECT_EQ(v->Value.Total, c.total);
    EXPECT_EQ(rowIDs(v->Value.Rows), c.rows);
    EXPECT_TRUE(v->Value.AccountEmail.empty());
    EXPECT_EQ(v->Value.Devices.size(), 3u);
    // The export takes every match: no limit, no offset.
    auto whole = q().Disconnects(ctx_, who, acctA_, {.AllAccounts = c.f.AllAccounts, .DeviceID = c.f.DeviceID,
                                                     .Since = c.f.Since});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(exportIDs(who, acctA_, c.f), rowIDs(whole->Value.Rows));
  }
  auto v = q().Disconnects(ctx_, who, acctA_, {});
  ASSERT_TRUE(v.has_value());
  const auto& late = v->Value.Rows[1];
  EXPECT_TRUE(late.ReporterResolved);
  EXPECT_EQ(late.ReporterHostname, "a1");
  EXPECT_TRUE(late.PeerResolved);
  EXPECT_EQ(late.PeerHostname, "a2");
  EXPECT_FALSE(v->Value.Rows[0].PeerResolved);
  EXPECT_FALSE(v->Value.Rows[0].Episode.EndedAt.has_value());
}

TEST_F(Disconnects, AllAccountsWithTheRight) {
  const auto who = member(acctA_, {"disconnect.view@all"});
  auto v = q().Disconnects(ctx_, who, acctA_, {.AllAccounts = true, .DeviceID = "b2"});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->Value.ShowAll);
  EXPECT_EQ(v->Value.SelectedDevice, "b2");  // another account's device filters here
  EXPECT_EQ(rowIDs(v->Value.Rows), (std::vector<std::string>{"b1-one"}));
  EXPECT_EQ(v->Value.Total, 1);
  EXPECT_TRUE(v->Value.Rows[0].PeerResolved);
  EXPECT_EQ(v->Value.Devices.size(), 3u);  // the filter still offers alice's devices
  EXPECT_EQ(v->Value.AccountEmail, (std::map<std::string, std::string>{{acctB_, "bob@example.com"}}));
}

TEST_F(Disconnects, AnEmptyAccountSeesNothing) {
  auto v = q().Disconnects(ctx_, member(""), "", {});
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Value.Total, 0);
  EXPECT_TRUE(v->Value.Rows.empty());
  EXPECT_TRUE(v->Value.Devices.empty());
  EXPECT_TRUE(exportIDs(member(""), "", {}).empty());
  auto one = q().DisconnectEpisode(ctx_, member(""), {"b1", "b1-one"}, "");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(CodeOf(one.error()), "not_found");
}

TEST_F(Disconnects, DetailAndOwner) {
  auto owner = q().DisconnectEpisodeOwner(ctx_, member(acctA_), {"b1", "b1-one"});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(*owner, acctB_);
  auto missing = q().DisconnectEpisodeOwner(ctx_, member(acctA_), {"b1", "nope"});
  ASSERT_FALSE(missing.has_value());
  expectErr(missing.error(), "not_found", "disconnect episode owner");

  auto row = q().DisconnectEpisode(ctx_, member(acctB_), {"b1", "b1-one"}, acctB_);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->ReporterHostname, "b1");
  EXPECT_EQ(row->PeerHostname, "b2");
  auto foreign = q().DisconnectEpisode(ctx_, member(acctA_), {"b1", "b1-one"}, acctA_);
  ASSERT_FALSE(foreign.has_value());
  expectErr(foreign.error(), "not_found", "get disconnect episode");

  breakTable("disconnect_episodes");
  auto broken = q().Disconnects(ctx_, member(acctA_), acctA_, {});
  ASSERT_FALSE(broken.has_value());
  expectErr(broken.error(), "internal", "count disconnect episodes");
  auto brokenExport = q().DisconnectsExport(ctx_, member(acctA_), acctA_, {},
                                            [](auto) -> base::Result<void> { return {}; });
  ASSERT_FALSE(brokenExport.has_value());
  expectErr(brokenExport.error(), "internal", "list disconnect episodes");
  auto brokenOwner = q().DisconnectEpisodeOwner(ctx_, member(acctA_), {"b1", "b1-one"});
  ASSERT_FALSE(brokenOwner.has_value());
  expectErr(brokenOwner.error(), "internal", "disconnect episode owner");
}

// The export walks a chunk at a time while the store changes between
// chunks: after the first (256 rows, all open) and after the second
// (where the walk has reached the closed ones), episodes arrive, close and
// go, ahead of the walk and behind it. Every episode there from start to
// end is handed over exactly once, and none twice.
TEST_F(Disconnects, ExportThroughArrivalsClosesAndDeletes) {
  ASSERT_EQ(Query::kDisconnectExportChunk, 256);
  // w_000 … w_599 of a1, a minute apart, w_000 the newest; the even ones open.
  store::testing::Script(
      *st_, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
            "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at, ended_at, "
            "duration_sec, recovered, reported_at) "
            "SELECT printf('w_%03d', i), '" + acctA_ + "', 'a1', 'coord', "
            "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-02-01', printf('-%d minutes', i)), "
            "CASE WHEN i % 2 = 0 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', '2026-02-01') END, 5, 1, "
            "'2026-02-01T00:00:00Z' FROM n");
  const auto episode = [&](const std::string& id, const std::string& started, bool open) {
    store::DisconnectEpisodeRow e{.ID = id, .AccountID = acctA_, .ReporterDeviceID = "a1", .Subject = "coord",
                                  .StartedAt = *base::Time::ParseRFC3339(started), .ReportedAt = now_};
    if (!open) e.EndedAt = e.StartedAt;
    ASSERT_TRUE(st_->UpsertDisconnectEpisode(ctx_, e).has_value()) << id;
  };
  const auto close = [&](const std::string& id) {
    auto e = st_->GetDisconnectEpisode(ctx_, {"a1", id}, acctA_);
    ASSERT_TRUE(e.has_value()) << id;
    e->EndedAt = e->StartedAt;
    ASSERT_TRUE(st_->UpsertDisconnectEpisode(ctx_, *e).has_value()) << id;
  };
  const auto remove = [&](const std::string& id) {
    ASSERT_TRUE(st_->DeleteDisconnectEpisode(ctx_, {"a1", id}, acctA_).has_value()) << id;
  };
  const auto before = storedIDs(acctA_);
  ASSERT_EQ(before.size(), 604u);

  std::map<std::string, int> handed;
  int chunks = 0;
  auto r = q().DisconnectsExport(ctx_, member(acctA_), acctA_, {}, [&](std::span<const DisconnectRow> rows) {
    for (const auto& row : rows) ++handed[row.Episode.ID];
    ++chunks;
    if (chunks == 1) {
      EXPECT_EQ(rows.back().Episode.ID, "w_510");  // the 256th open one
      close("w_000");   // handed over while open; its closed place is ahead
      close("w_100");
      close("w_520");   // still ahead among the open ones
      close("a1-open");
      remove("w_010");  // handed over
      remove("w_530");  // ahead, open
      remove("w_301");  // ahead, closed
      episode("new_top", "2026-02-01T01:00:00Z", true);  // behind the walk
      episode("new_open", "2026-01-31T15:00:30Z", true);  // ahead
      episode("new_closed", "2026-01-31T20:00:30Z", false);
    }
    if (chunks == 2) {
      close("w_508");   // handed over while open; ahead among the closed
      close("w_002");   // behind
      remove("w_551");  // ahead, closed
      remove("w_003");  // behind
      episode("late_closed", "2026-01-31T14:50:30Z", false);
    }
    return base::Result<void>{};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GE(chunks, 3);

  const auto after = storedIDs(acctA_);
  const std::set<std::string> atEnd(after.begin(), after.end());
  for (const auto& id : before) {
    if (atEnd.contains(id)) {
      EXPECT_EQ(handed[id], 1) << id;
    }
  }
  for (const auto& [id, n] : handed) EXPECT_LE(n, 1) << id;
  // Arrivals ahead of the walk are taken, those behind it are not.
  EXPECT_EQ(handed["new_top"], 0);
  EXPECT_EQ(handed["new_open"], 1);
  EXPECT_EQ(handed["late_closed"], 1);
  // With nothing changing, the walk is the whole list.
  EXPECT_EQ(exportIDs(member(acctA_), acctA_, {}), after);
}

TEST_F(Disconnects, ExportStopsAtTheWritersError) {
  int calls = 0;
  auto r = q().DisconnectsExport(ctx_, member(acctA_), acctA_, {}, [&](std::span<const DisconnectRow>) {
    ++calls;
    return base::Result<void>(base::Fail(base::Error("the client left")));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "the client left");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace coordsvc
