// Account listings shared by generation: whatever writes the device rows,
// a listing handed out equals a fresh read at that moment, and a listing
// is reused while nothing changed.
#include "internal/store/listings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;

std::string timeText(const std::optional<base::Time>& t) { return t ? rfc3339(*t) : "-"; }

// Everything of the rows: the wire form and the fields it leaves out.
std::string shown(const std::vector<protocol::Device>& ds) {
  std::string out;
  for (const auto& d : ds) {
    auto j = base::json::Encode(d);
    out += j ? *j : "<encode failed>";
    out += fmt::format(" applied={} note={} online={} session={} approved={}\n", d.AppliedVIP, d.Note,
                       timeText(d.OnlineSinceAt), d.AgentSessionID, fmt::join(d.ApprovedRoutes, ","));
  }
  return out;
}

class ListingsTest : public testing::DeviceRowsTest {
 protected:
  // The shared listing, checked against a fresh read of the same moment.
  AccountListing Listing(const std::string& account) {
    auto l = st().AccountDeviceListing(bg, account);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    if (!l) return AccountListing{.Rows = std::make_shared<const ListedDevices>(std::vector<protocol::Device>{})};
    auto fresh = st().ListDevicesByAccountID(bg, account);
    EXPECT_TRUE(fresh.has_value()) << fresh.error().Text();
    if (fresh) {
      EXPECT_EQ(shown(l->Devices()), shown(*fresh)) << "account " << account;
    }
    for (std::size_t i = 0; i < l->size(); ++i) {
      EXPECT_EQ(timeText(l->LastSeenAt(i)), timeText(l->Device(i).LastSeenAt));
    }
    return *l;
  }
  ListingCache& cache() { return st().coreForTest().listings(); }
};

TEST_F(ListingsTest, RandomWritesKeepEveryListingEqualToAFreshRead) {
  // A seeded random walk over every kind of write that reaches device rows
  // (the table families, stamps and their batches, a cascade from
  // accounts, maintenance, raw SQL, a rolled-back transaction), with the
  // listings of all accounts compared against fresh reads after each step
  // and some steps between reads. Reuse is counted so that the walk shows
  // listings being shared, not just read again.
  std::mt19937 rng(20261216);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> accounts = {"a0", "a1", "a2"};
  for (const auto& a : accounts) Account(a);
  std::vector<std::string> ids;
  int made = 0;
  base::Time now = At("2026-05-19T10:00:00Z");

  auto create = [&] {
    protocol::Device d;
    d.ID = fmt::format("d{}", made);
    d.AccountID = accounts[pick(accounts.size())];
    d.Hostname = fmt::format("host-{}", made);
    d.OS = "linux";
    d.PublicKey = fmt::format("key-{}", made);
    d.VirtualIP = fmt::format("10.0.0.{}", made + 1);
    // Some creation times repeat, so ties keep their scan order.
    d.CreatedAt = At("2026-01-01T00:00:00Z").Add(std::chrono::seconds(pick(4)));
    d.Tags = {"tag:t" + std::to_string(pick(3))};
    ++made;
    if (st().CreateDevice(bg, d)) ids.push_back(d.ID);
  };
  for (int i = 0; i < 8; ++i) create();
  auto dev = [&] { return ids[pick(ids.size())]; };
  auto acct = [&] { return accounts[pick(accounts.size())]; };
  auto ignore = [](auto&&) {};

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"create", create},
      {"patch", [&] {
         DevicePatch p;
         p.Version = fmt::format("1.{}", pick(3));
         if (pick(2)) p.Tags = std::vector<std::string>{"tag:p" + std::to_string(pick(2))};
         if (pick(2)) p.AdvertisedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         if (pick(2)) p.ApprovedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         if (pick(2)) p.AdvertiseEnabled = pick(2) == 0;
         if (pick(2)) p.Note = "n" + std::to_string(pick(2));
         if (pick(3) == 0) p.PublicEndpoint = "198.51.100.1:41641";
         ignore(st().UpdateDevice(bg, dev(), p));
       }},
      {"endpoint", [&] { ignore(st().UpdateDeviceEndpoint(bg, dev(), fmt::format("192.0.2.{}:1", pick(3)))); }},
      {"local endpoints",
       [&] { ignore(st().UpdateDeviceLocalEndpoints(bg, dev(), {fmt::format("192.168.0.{}:1", pick(2))}, {})); }},
      {"revoke", [&] { ignore(st().RevokeDevice(bg, dev(), pick(2) ? "admin@example.com" : "")); }},
      {"restore", [&] { ignore(st().RestoreDevice(bg, dev())); }},
      {"delete", [&] { ignore(st().DeleteDevice(bg, dev(), "admin")); }},
      {"applied vip", [&] {
         auto id = dev();
         auto d = st().GetDeviceIncludingRevoked(bg, id);
         if (d) ignore(st().SetDeviceAppliedVIP(bg, d->AccountID, id, pick(2) ? d->VirtualIP : "10.1.1.1"));
       }},
      {"agent session", [&] {
         auto id = dev();
         auto d = st().GetDeviceIncludingRevoked(bg, id);
         if (d) ignore(st().SetDeviceAgentSession(bg, d->AccountID, id, fmt::format("{:x}", pick(3))));
       }},
      {"failover", [&] {
         auto id = dev();
         auto d = st().GetDeviceIncludingRevoked(bg, id);
         if (d) ignore(st().SetDeviceFailover(bg, d->AccountID, id, pick(2) ? "r1" : "", pick(2) == 0));
       }},
      {"dial actual", [&] {
         auto id = dev();
         auto d = st().GetDeviceIncludingRevoked(bg, id);
         std::map<std::string, std::string> report;
         if (pick(2)) report["r1"] = fmt::format("203.0.113.{}:443", pick(2));
         if (d) ignore(st().SetDeviceDialActual(bg, d->AccountID, id, report));
       }},
      {"stamp", [&] {
         now = now.Add(std::chrono::seconds(std::vector<int>{0, 1, 30, 121, 300}[pick(5)]));
         ignore(st().UpdateDeviceLastSeen(bg, dev(), now));
       }},
      {"stamp batch", [&] { st().coreForTest().FlushStamps(); }},
      {"detach", [&] { ignore(st().SetDeviceDetached(bg, dev(), pick(2) ? std::optional<base::Time>(now) : std::nullopt)); }},
      {"hub flag", [&] {
         auto id = dev();
         auto d = st().GetDevice(bg, id);
         if (d) ignore(st().SetDeviceManagementServer(bg, id, pick(2) == 0, d->AccountID, now));
       }},
      {"suspend", [&] { ignore(st().SetDeviceSuspended(bg, dev(), pick(2) == 0, "admin")); }},
      {"dns forwarder", [&] { ignore(st().SetDeviceDNSForwarder(bg, dev(), pick(2) == 0)); }},
      {"virtual ip", [&] {
         ignore(st().UpdateDeviceVirtualIP(bg, dev(), fmt::format("10.2.0.{}", pick(40) + 1), std::nullopt));
       }},
      {"enrolled by key", [&] { ignore(st().SetDeviceEnrolledByKey(bg, dev(), "key" + std::to_string(pick(2)))); }},
      {"revoke by key", [&] { ignore(st().RevokeDevicesByAuthKey(bg, acct(), "key" + std::to_string(pick(2)), "admin", now)); }},
      {"account deleted", [&] {
         auto a = acct();
         ignore(st().DeleteAccount(bg, a));
         Account(a);  // the id comes back empty
       }},
      {"maintenance", [&] { ignore(st().CanonicalizeDeviceRouteColumns(bg)); }},
      {"raw move", [&] {
         Script(st(), fmt::format("UPDATE devices SET account_id = '{}' WHERE id = '{}'", acct(), dev()));
       }},
      {"raw hostname", [&] {
         Script(st(), fmt::format("UPDATE devices SET hostname = 'raw-{}' WHERE id = '{}'", pick(2), dev()));
       }},
      {"rolled back", [&] {
         auto id = dev();
         ignore(st().coreForTest().withTx(bg, [&](Exec& db) -> base::Result<void> {
           TRY(db.Exec("UPDATE devices SET hostname = 'never' WHERE id = ?", id));
           return base::Fail(base::Error("changed my mind"));
         }));
       }},
  };

  int reused = 0;
  for (int i = 0; i < 1500; ++i) {
    const auto& [name, step] = steps[pick(steps.size())];
    step();
    SCOPED_TRACE(fmt::format("step {} ({})", i, name));
    if (pick(4) == 0) continue;  // several writes between reads
    for (const auto& a : accounts) {
      auto first = Listing(a);
      if (pick(2) == 0) {
        auto again = Listing(a);
        if (again.Rows == first.Rows) ++reused;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Nothing was written between two reads of one account, so the second
  // is always the listing the first one made.
  EXPECT_GT(reused, 1000);
}

TEST_F(ListingsTest, UnwrittenStampsLieOverTheSharedRows) {
  // Stamps accepted after a listing was made show in the next call without
  // a new read of the rows; a batch moves the generation and keeps the
  // rows, with the stamp columns it wrote beside them.
  Account("acct");
  Device("a", "acct");
  Device("b", "acct");
  auto first = Listing("acct");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "b", At("2026-05-19T10:00:00Z")).has_value());
  auto second = Listing("acct");
  EXPECT_EQ(second.Rows, first.Rows);
  ASSERT_EQ(second.Stamped(), 1u);
  EXPECT_EQ(timeText(second.LastSeenAt(1)), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(second.Rows->LastSeenAt(1)), "-");  // the shared row is untouched
  const auto gen = cache().GenerationForTest("acct");
  st().coreForTest().FlushStamps();
  EXPECT_EQ(cache().GenerationForTest("acct"), gen + 2);
  auto third = Listing("acct");
  EXPECT_EQ(third.Rows, first.Rows);
  EXPECT_NE(third.Listed, first.Listed);
  EXPECT_EQ(third.Stamped(), 0u);
  EXPECT_EQ(timeText(third.LastSeenAt(1)), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(third.Device(1).OnlineSinceAt), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(third.Rows->LastSeenAt(1)), "-");
}

TEST_F(ListingsTest, AStampBatchHandsTheHeldListingOnWithItsStampsWritten) {
  // A batch's commit puts the listing of the rows after it in place of the
  // one held before it, without a read of the account and without a copy
  // of the rows: its last-seen and online-since columns are the ones the
  // batch wrote (Listing compares them with a fresh read), contacts within
  // the online gap keep the stretch and one after a longer silence starts
  // a new one. An account whose listing was not held gets none.
  Account("acct");
  Account("other");
  Device("a", "acct");
  Device("b", "acct");
  Device("c", "acct");
  Device("o", "other");
  auto first = Listing("acct");
  for (const char* id : {"b", "c", "o"}) {
    ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, id, At("2026-05-19T10:00:00Z")).has_value());
  }
  st().coreForTest().FlushStamps();
  EXPECT_EQ(cache().HeldForTest(), 1u);
  auto second = Listing("acct");
  EXPECT_EQ(second.Rows, first.Rows);
  EXPECT_NE(second.Listed, first.Listed);
  EXPECT_EQ(second.Stamped(), 0u);
  EXPECT_EQ(timeText(second.Device(0).LastSeenAt), "-");
  EXPECT_EQ(timeText(second.Device(1).LastSeenAt), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(second.Device(1).OnlineSinceAt), "2026-05-19T10:00:00Z");

  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "b", At("2026-05-19T10:01:00Z")).has_value());
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "c", At("2026-05-19T10:10:00Z")).has_value());
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "c", At("2026-05-19T10:20:00Z")).has_value());
  st().coreForTest().FlushStamps();
  EXPECT_EQ(cache().HeldForTest(), 1u);
  auto third = Listing("acct");
  EXPECT_EQ(third.Rows, first.Rows);
  EXPECT_NE(third.Listed, second.Listed);
  EXPECT_EQ(timeText(third.Device(1).LastSeenAt), "2026-05-19T10:01:00Z");
  EXPECT_EQ(timeText(third.Device(1).OnlineSinceAt), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(third.Device(2).LastSeenAt), "2026-05-19T10:20:00Z");
  EXPECT_EQ(timeText(third.Device(2).OnlineSinceAt), "2026-05-19T10:20:00Z");
  // The listing before the batch, still held, keeps the columns it had.
  EXPECT_EQ(timeText(second.Device(1).LastSeenAt), "2026-05-19T10:00:00Z");
  EXPECT_EQ(timeText(second.Device(2).LastSeenAt), "2026-05-19T10:00:00Z");
  EXPECT_EQ(Listing("acct").Listed, third.Listed);
  EXPECT_EQ(timeText(Listing("other").LastSeenAt(0)), "2026-05-19T10:00:00Z");
}

// Stops the next COMMIT of the store's writer (the writer use holding it)
// until release is set: Arm before, Disarm after.
struct CommitGate {
  std::promise<void> entered, release;
  std::atomic<bool> armed{true};
  base::Result<void> Arm(sqliteStore& s) { return set(s, this); }
  base::Result<void> Disarm(sqliteStore& s) { return set(s, nullptr); }

 private:
  static base::Result<void> set(sqliteStore& s, CommitGate* g) {
    return s.coreForTest().withConn(base::Context::Background(), [&](Exec& db) -> base::Result<void> {
      sqlite3_commit_hook(
          db.raw(),
          g == nullptr ? nullptr
                       : +[](void* p) -> int {
                           auto* g = static_cast<CommitGate*>(p);
                           if (g->armed.exchange(false)) {
                             g->entered.set_value();
                             g->release.get_future().wait();
                           }
                           return 0;
                         },
          g);
      return {};
    });
  }
};

TEST_F(ListingsTest, AStampBatchBeingCommittedLeavesTheListingInUse) {
  // While a stamp batch commits, the held rows with the batch laid over
  // them are what a fresh read returns, so callers go on sharing them; the
  // generation moves (even to even) once the batch's writer use is over.
  Account("acct");
  Device("a", "acct");
  Device("b", "acct");
  auto first = Listing("acct");
  const auto gen = cache().GenerationForTest("acct");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "b", At("2026-05-19T10:00:00Z")).has_value());

  // The writer stops inside the batch's COMMIT until released.
  CommitGate gate;
  ASSERT_TRUE(gate.Arm(st()).has_value());
  std::thread flusher([&] { st().coreForTest().FlushStamps(); });
  gate.entered.get_future().wait();
  auto during = Listing("acct");
  EXPECT_EQ(during.Rows, first.Rows);
  EXPECT_EQ(timeText(during.LastSeenAt(1)), "2026-05-19T10:00:00Z");
  EXPECT_EQ(cache().GenerationForTest("acct"), gen);
  EXPECT_EQ(cache().HeldForTest(), 1u);
  gate.release.set_value();
  flusher.join();
  ASSERT_TRUE(gate.Disarm(st()).has_value());

  EXPECT_EQ(cache().GenerationForTest("acct"), gen + 2);
  auto after = Listing("acct");
  EXPECT_EQ(after.Rows, first.Rows);
  EXPECT_NE(after.Listed, first.Listed);
  EXPECT_EQ(after.Stamped(), 0u);
  EXPECT_EQ(timeText(after.LastSeenAt(1)), "2026-05-19T10:00:00Z");
}

TEST_F(ListingsTest, DroppingTheListingsWhileAStampBatchCommitsKeepsNoneOlderThanIt) {
  // Every listing is dropped in a use of the writer, as the core drops
  // them after a commit from outside: a drop landing while a stamp batch
  // commits would take over the batch's generations, and the rows read
  // right after it, from before the COMMIT, would be kept as current once
  // the batch's stamps are no longer laid over them.
  Account("acct");
  Device("a", "acct");
  Device("b", "acct");
  Listing("acct");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "b", At("2026-05-19T10:00:00Z")).has_value());

  CommitGate gate;
  ASSERT_TRUE(gate.Arm(st()).has_value());
  std::thread flusher([&] { st().coreForTest().FlushStamps(); });
  gate.entered.get_future().wait();
  // Asked for while the batch holds the writer, by a caller that gives up
  // at once rather than wait for the batch.
  auto [gaveUp, cancel] = base::Context::WithCancel(bg);
  cancel();
  (void)testing::DropListings(st(), gaveUp);
  EXPECT_EQ(timeText(Listing("acct").LastSeenAt(1)), "2026-05-19T10:00:00Z");
  gate.release.set_value();
  flusher.join();
  ASSERT_TRUE(gate.Disarm(st()).has_value());

  EXPECT_EQ(timeText(Listing("acct").LastSeenAt(1)), "2026-05-19T10:00:00Z");
  ASSERT_TRUE(testing::DropListings(st()).has_value());
  EXPECT_EQ(timeText(Listing("acct").LastSeenAt(1)), "2026-05-19T10:00:00Z");
}

TEST_F(ListingsTest, ReadsDuringStampBatchesSeeWholeRowsThatNeverGoBack) {
  // Every contact comes more than the online gap after the one before, so
  // each written or unwritten state of a row has online-since equal to
  // last-seen: a row showing the two columns of different moments is torn.
  // One thread accepts contacts, one writes batches as fast as they come,
  // and readers take the listing over and over: each row is whole, and no
  // row shows an older contact than the same reader saw before.
  Account("acct");
  constexpr int kDevices = 8;
  for (int i = 0; i < kDevices; ++i) Device(fmt::format("d{}", i), "acct");
  const base::Time t0 = At("2026-05-19T10:00:00Z");
  constexpr int kRounds = 150;
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, back{0}, reads{0};
  std::thread writer([&] {
    // The writes start once the readers have taken a few listings, so on a
    // busy machine they cannot all be scheduled only after the last batch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reads.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int k = 1; k <= kRounds; ++k) {
      for (int i = 0; i < kDevices; ++i) {
        (void)st().UpdateDeviceLastSeen(bg, fmt::format("d{}", i), t0.Add(std::chrono::seconds(300 * k)));
      }
    }
    done.store(true);
  });
  std::thread flusher([&] {
    while (!done.load()) st().coreForTest().FlushStamps();
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::vector<std::optional<base::Time>> seen(kDevices);
      while (!done.load()) {
        auto l = st().AccountDeviceListing(bg, "acct");
        if (!l) continue;
        reads.fetch_add(1);
        for (std::size_t i = 0; i < l->size(); ++i) {
          const auto d = l->Device(i);
          if (d.LastSeenAt != d.OnlineSinceAt || l->LastSeenAt(i) != d.LastSeenAt) torn.fetch_add(1);
          const auto at = static_cast<std::size_t>(std::stoi(d.ID.substr(1)));
          if (seen[at] && (!d.LastSeenAt || *d.LastSeenAt < *seen[at])) back.fetch_add(1);
          seen[at] = d.LastSeenAt;
        }
      }
    });
  }
  writer.join();
  flusher.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(back.load(), 0);
  st().coreForTest().FlushStamps();
  auto last = Listing("acct");
  for (std::size_t i = 0; i < last.size(); ++i) {
    EXPECT_EQ(timeText(last.LastSeenAt(i)), rfc3339(t0.Add(std::chrono::seconds(300 * kRounds))));
  }
}

TEST_F(ListingsTest, NothingIsKeptWhileAWriteIsOpen) {
  // A transaction has changed a row but not committed: other callers get
  // the committed rows, read afresh and not kept, so the commit is seen
  // by the first call after it.
  Account("acct");
  Device("a", "acct");
  auto before = Listing("acct");
  std::promise<void> changed, looked;
  std::thread writer([&] {
    auto r = st().coreForTest().withTx(bg, [&](Exec& db) -> base::Result<void> {
      TRY(db.Exec("UPDATE devices SET hostname = 'renamed' WHERE id = 'a'"));
      changed.set_value();
      looked.get_future().wait();
      return {};
    });
    EXPECT_TRUE(r.has_value());
  });
  changed.get_future().wait();
  auto during = Listing("acct");
  EXPECT_EQ(during.Device(0).Hostname, "host-a");
  EXPECT_NE(during.Rows, before.Rows);
  EXPECT_EQ(cache().HeldForTest(), 0u);
  EXPECT_EQ(cache().GenerationForTest("acct") % 2, 1u);
  looked.set_value();
  writer.join();
  EXPECT_EQ(cache().GenerationForTest("acct") % 2, 0u);
  EXPECT_EQ(Listing("acct").Device(0).Hostname, "renamed");
}

TEST_F(ListingsTest, OnlyTheChangedAccountReadsAgain) {
  Account("x");
  Account("y");
  Device("x1", "x");
  Device("y1", "y");
  auto x = Listing("x");
  auto y = Listing("y");
  Script(st(), "UPDATE devices SET version = '2' WHERE id = 'x1'");
  EXPECT_NE(Listing("x").Rows, x.Rows);
  EXPECT_EQ(Listing("y").Rows, y.Rows);
  // An update that leaves every column as it was changes nothing.
  auto x2 = Listing("x");
  Script(st(), "UPDATE devices SET version = '2' WHERE id = 'x1'");
  EXPECT_EQ(Listing("x").Rows, x2.Rows);
  // A row moving between accounts changes both.
  Script(st(), "UPDATE devices SET account_id = 'y' WHERE id = 'x1'");
  EXPECT_TRUE(Listing("x").Devices().empty());
  EXPECT_EQ(Listing("y").size(), 2u);
}

TEST_F(ListingsTest, ConcurrentCallersOfOneGenerationShareOneRead) {
  // Many callers at once after a change: every one gets the listing of the
  // generation, and all but a few share it.
  Account("acct");
  for (int i = 0; i < 50; ++i) Device("d" + std::to_string(i), "acct");
  Script(st(), "UPDATE devices SET version = '3'");
  std::vector<std::thread> callers;
  std::vector<ListingCache::Rows> got(16);
  for (std::size_t t = 0; t < got.size(); ++t) {
    callers.emplace_back([&, t] {
      auto l = st().AccountDeviceListing(bg, "acct");
      EXPECT_TRUE(l.has_value());
      if (l) got[t] = l->Rows;
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& rows : got) {
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows, got[0]);
    EXPECT_EQ(rows->size(), 50u);
  }
}

TEST(ListedDevices, EveryRowComesBackAsItWasListed) {
  // Rows packed into a listing come back member for member: texts at the
  // lengths where their length takes one, two and three bytes, texts with
  // bytes beyond ASCII and NUL, texts present but empty and absent, lists
  // of none and of several, every flag, a row of another account, and rows
  // with members the reads never fill (kept whole).
  auto full = [](std::string id, std::string account) {
    protocol::Device d;
    d.ID = std::move(id);
    d.AccountID = std::move(account);
    d.Hostname = "主机-ü";
    d.OS = "linux";
    d.PublicKey = std::string(127, 'k');
    d.VirtualIP = "10.0.0.1";
    d.CreatedAt = base::Time::Unix(1'700'000'000, 5);
    d.LastSeenAt = base::Time::Unix(1'700'000'100, 123'456'789);
    d.Endpoint = "198.51.100.1:41641";
    d.VirtualIPv6 = "fd7a::1";
    d.IsExitNodeCandidate = true;
    d.DNSForwarderActive = true;
    d.Tags = {"tag:a", "", "tag:c"};
    d.AdvertisedRoutes = {"10.9.0.0/16", "10.8.0.0/16"};
    d.AdvertiseEnabled = true;
    d.ApprovedRoutes = {"10.9.0.0/16"};
    d.PublicEndpoint = "203.0.113.5:41641";
    d.SplitDNSRules = {{"corp.example", "10.0.0.53"}, {"", ""}};
    d.LocalEndpoints = {"192.168.1.2:41641"};
    d.LocalEndpointsInfo = {{"192.168.1.2:41641", "eth0", "lan"}, {"10.1.1.1:1", "", ""}};
    d.Version = std::string(128, 'v');
    d.KeyExpiryDisabled = true;
    d.FailoverCapable = true;
    d.DerpDialActual = {{"r1", "203.0.113.9:443"}, {"r2", ""}};
    d.HomeRegionID = "r1";
    d.AppliedVIP = "10.0.0.1";
    d.Note = std::string("a\0b", 3);
    d.OnlineSinceAt = base::Time::Unix(1'700'000'050);
    d.AgentSessionID = "abcdef0123";
    d.DetachedAt = base::Time::Unix(1'700'000'200);
    return d;
  };
  auto bare = [](std::string id, std::string account) {
    protocol::Device d;
    d.ID = std::move(id);
    d.AccountID = std::move(account);
    return d;
  };
  auto present = bare("present", "a");
  present.Endpoint = "";
  present.VirtualIPv6 = "";
  present.Note = std::string(16'384, 'n');
  auto linked = bare("linked", "a");
  linked.StaticEndpoint = true;
  linked.PreferredRegion = "r2";
  linked.LinkPolicy = "relay-only";
  linked.LinkPolicyRegion = "r1";
  auto hub = bare("hub", "a");
  hub.IsManagementServer = true;
  hub.TermRelay = "relay-1";
  auto term = full("term", "a");
  term.DevTerm = protocol::DevTermConfig{.Enabled = true, .OwnerUser = "u", .GuestUser = "g", .IdleReclaimSec = 60,
                                         .Viewers = {"v"}, .Guests = {{.Viewer = "v", .Share = "s", .User = "u2",
                                                                       .Exp = 9, .Since = 1, .Dedicated = true}},
                                         .GranteeMaxSessions = 2};
  const std::vector<protocol::Device> rows = {full("full", "a"), bare("", ""),        bare("bare", "a"), present,
                                              full("other", "b"), linked,             hub,               term,
                                              bare("last", "a")};
  auto everything = [](const protocol::Device& d) {
    return shown({d}) + fmt::format(" hub={} static={}", d.IsManagementServer, d.StaticEndpoint);
  };
  for (std::size_t first = 0; first < 2; ++first) {
    // Listed from the first row on, and from the second (the rows' own
    // account is the first row's).
    const std::vector<protocol::Device> in(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
    const ListedDevices listed(in);
    ASSERT_EQ(listed.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      SCOPED_TRACE(fmt::format("from {}, row {} ({})", first, i, in[i].ID));
      EXPECT_EQ(everything(listed.Device(i)), everything(in[i]));
      EXPECT_EQ(listed.ID(i), in[i].ID);
      EXPECT_EQ(listed.AgentSessionID(i), in[i].AgentSessionID);
      EXPECT_EQ(listed.Detached(i), in[i].DetachedAt.has_value());
      EXPECT_EQ(listed.FailoverCapable(i), in[i].FailoverCapable);
      EXPECT_EQ(timeText(listed.LastSeenAt(i)), timeText(in[i].LastSeenAt));
      EXPECT_EQ(timeText(listed.OnlineSinceAt(i)), timeText(in[i].OnlineSinceAt));
    }
  }
}

TEST_F(ListingsTest, EveryColumnKindListsAsAFreshReadGivesIt) {
  // Every column the listing reads, filled and empty, as the store holds
  // them: Listing compares the rows with a fresh read of the account.
  Account("acct");
  Script(st(),
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
         "is_exit_node_candidate, last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, version, "
         "key_expiry_disabled, applied_vip, note, home_region_id, failover_capable, local_endpoints_info, "
         "online_since_at, dns_forwarder_active, split_dns_rules, advertise_enabled, public_endpoint, "
         "derp_dial_actual, detached_at, approved_routes, agent_session_id) VALUES "
         "('full', 'acct', '主机', 'linux', 'key-full', '10.0.0.1', '2026-01-01T00:00:01Z', "
         "'2026-01-02T03:04:05.123456789Z', 1, '198.51.100.1:41641', 'fd7a::1', '[\"tag:a\",\"tag:b\"]', "
         "'[\"10.9.0.0/16\",\"10.8.0.0/16\"]', '[\"192.168.1.2:41641\"]', 'v2.20.0', 1, '10.0.0.1', 'a note', 'r1', 1, "
         "'[{\"addr\":\"192.168.1.2:41641\",\"adapter\":\"eth0\",\"kind\":\"lan\"}]', '2026-01-02T00:00:00Z', 1, "
         "'[{\"domainSuffix\":\"corp.example\",\"dnsServerIP\":\"10.0.0.53\"}]', 1, '203.0.113.5:41641', "
         "'{\"r1\":\"203.0.113.9:443\"}', '2026-01-03T00:00:00Z', '[\"10.9.0.0/16\"]', 'abcdef0123')");
  Device("bare", "acct");
  Script(st(),
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_endpoint, "
         "virtual_ipv6, tags, advertised_routes, local_endpoints, version, applied_vip, note, home_region_id, "
         "local_endpoints_info, split_dns_rules, public_endpoint, derp_dial_actual, approved_routes, "
         "agent_session_id) VALUES ('blank', 'acct', '', '', 'key-blank', '10.0.0.3', '2026-01-01T00:00:03Z', '', "
         "'', '[]', '[]', '[]', '', '', '', '', '[]', '[]', '', '{}', '[]', '')");
  auto l = Listing("acct");
  ASSERT_EQ(l.size(), 3u);
  auto fresh = st().ListDevicesByAccountID(bg, "acct");
  ASSERT_TRUE(fresh.has_value());
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l.ID(i), (*fresh)[i].ID);
    EXPECT_EQ(l.AgentSessionID(i), (*fresh)[i].AgentSessionID);
    EXPECT_EQ(l.Detached(i), (*fresh)[i].DetachedAt.has_value());
    EXPECT_EQ(l.FailoverCapable(i), (*fresh)[i].FailoverCapable);
    EXPECT_EQ(l.IndexOf((*fresh)[i].ID), i);
  }
  EXPECT_FALSE(l.IndexOf("missing").has_value());
}

TEST(ListingsStandby, ReopenShowsTheNewCopy) {
  testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  auto write = [&](const std::string& sql) {
    auto rw = Open(path, false);
    ASSERT_TRUE(rw.has_value()) << rw.error().Text();
    Script(**rw, sql + "PRAGMA wal_checkpoint(TRUNCATE);");
    ASSERT_TRUE((*rw)->Close().has_value());
  };
  write("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'a@x', 'h', 't');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'a', 'h1', 'linux', 'k1', '10.0.0.1', '2026-01-01T00:00:00Z');");
  auto ro = Open(path, true);
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  const auto bg = base::Context::Background();
  auto first = (*ro)->AccountDeviceListing(bg, "a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ((*ro)->AccountDeviceListing(bg, "a")->Rows, first->Rows);
  write("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d2', 'a', 'h2', 'linux', 'k2', '10.0.0.2', '2026-01-02T00:00:00Z');");
  ASSERT_TRUE((*ro)->Reopen(bg).has_value());
  auto after = (*ro)->AccountDeviceListing(bg, "a");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(shown(after->Devices()), shown(*(*ro)->ListDevicesByAccountID(bg, "a")));
  EXPECT_EQ(after->size(), 2u);
}

TEST(ListingCache, AnOddGenerationReadsWithoutKeeping) {
  ListingCache c;
  int reads = 0;
  auto read = [&]() -> base::Result<std::vector<protocol::Device>> {
    ++reads;
    return std::vector<protocol::Device>(1);
  };
  ASSERT_TRUE(c.Get("a", read).has_value());
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 1);
  c.Touch("a");
  c.Touch("a");  // one write, several rows
  ASSERT_TRUE(c.Get("a", read).has_value());
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(c.HeldForTest(), 0u);
  c.Settle();
  EXPECT_EQ(c.GenerationForTest("a"), 2u);
  ASSERT_TRUE(c.Get("a", read).has_value());
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 4);
  // Reopen's swap drops every account's listing.
  c.TouchAll();
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 5);
  c.Settle();
  ASSERT_TRUE(c.Get("a", read).has_value());
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 6);
  // A failed read keeps nothing.
  c.Touch("a");
  c.Settle();
  auto failing = []() -> base::Result<std::vector<protocol::Device>> { return base::Fail(base::Error("disk I/O error")); };
  EXPECT_FALSE(c.Get("a", failing).has_value());
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 7);
}

TEST(ListingCache, ABatchSettlesWithTheListingsMadeForIt) {
  // The listings a stamp batch made are in place the moment its accounts
  // settle, so a caller never finds such an account without one; an
  // account the use did not touch, or a use that reopened the store, takes
  // none of them.
  ListingCache c;
  int reads = 0;
  auto read = [&]() -> base::Result<std::vector<protocol::Device>> {
    ++reads;
    return std::vector<protocol::Device>(1);
  };
  auto made = [](std::size_t n) { return std::make_shared<const ListedRows>(std::vector<protocol::Device>(n)); };
  ASSERT_TRUE(c.Get("a", read).has_value());
  ASSERT_TRUE(c.Get("b", read).has_value());
  EXPECT_EQ(reads, 2);

  c.StampBatch();
  c.Touch("a");
  auto during = c.Get("a", read);  // the batch leaves the held listing in use
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(reads, 2);
  auto next = made(3);
  c.Settle({{"a", next}, {"b", made(4)}});
  EXPECT_EQ(c.GenerationForTest("a"), 2u);
  auto after = c.Get("a", read);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, next);
  auto untouched = c.Get("b", read);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ((*untouched)->Rows().size(), 1u);
  EXPECT_EQ(reads, 2);

  c.StampBatch();
  c.Touch("a");
  c.TouchAll();
  c.Settle({{"a", made(5)}});
  EXPECT_EQ(c.HeldForTest(), 0u);
  ASSERT_TRUE(c.Get("a", read).has_value());
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace store
