#include "internal/store/stamps.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;

// The contact written at once, as every stamp was before it was written
// behind.
void writeAtOnce(sqliteStore& st, std::string_view id, base::Time t) {
  auto r = st.coreForTest().withConn(base::Context::Background(), [&](Exec& db) {
    // The CASE sees the row as it was before this update, so last_seen_at there is the previous
    // contact. With that at 10:00:00, a contact at 10:02:00 gives ?2 = 10:00:00, which is not
    // older, and the stretch goes on; one at 10:02:01 restarts it.
    return db.Exec(
        "UPDATE devices SET last_seen_at = ?1, online_since_at = CASE "
        "WHEN online_since_at IS NULL OR last_seen_at IS NULL OR last_seen_at < ?2 THEN ?1 "
        "ELSE online_since_at END WHERE id = ?3 AND revoked_at IS NULL",
        rfc3339Sec(t), rfc3339Sec(t.Add(-kOnlineGap)), id);
  });
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

class StampsTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    Account("acct");
    Device("direct", "acct");
    Device("behind", "acct");
  }
  // Selects the columns directly, so unwritten stamps are not merged in; NULL shows as "-".
  std::string Stamps(const std::string& id) {
    return One("SELECT ifnull(last_seen_at, '-') || '|' || ifnull(online_since_at, '-') FROM devices WHERE id = '" +
               id + "'");
  }
  // Same layout as Stamps, so a read and a stored row can be compared as strings.
  static std::string Shown(const protocol::Device& d) {
    return (d.LastSeenAt ? rfc3339Sec(*d.LastSeenAt) : "-") + "|" + (d.OnlineSinceAt ? rfc3339Sec(*d.OnlineSinceAt) : "-");
  }
  // Goes through the store's own read, which merges unwritten stamps. A failed read is recorded
  // here, so two "<error>" results comparing equal cannot hide it.
  std::string Read(const std::string& id) {
    auto d = st().GetDevice(bg, id);
    EXPECT_TRUE(d.has_value()) << id;
    return d ? Shown(*d) : "<error>";
  }
};

TEST_F(StampsTest, WrittenBehindEqualsWrittenAtOnce) {
  // Contacts a few seconds to several minutes apart (now and then one
  // slightly out of order), batches of any length, of two devices in turn
  // at random, each with a twin written at once: after every contact the
  // written-behind device reads exactly like its twin, and every batch
  // leaves exactly the twins' rows. The runs of one batch are made again
  // for the next one's contacts, of either device, so nothing of a run
  // written may show in another.
  Device("direct2", "acct");
  Device("behind2", "acct");
  struct twins {
    std::string direct, behind;
    base::Time t;
  };
  std::vector<twins> pairs = {{"direct", "behind", At("2026-05-19T10:00:00Z")},
                              {"direct2", "behind2", At("2026-05-19T11:00:00Z")}};
  std::mt19937 rng(20261216);
  const std::vector<int> steps = {0, 1, 7, 60, 119, 120, 121, 300, -5};
  for (int i = 0; i < 800; ++i) {
    twins& p = pairs[rng() % pairs.size()];
    p.t = p.t.Add(std::chrono::seconds(steps[rng() % steps.size()]));
    writeAtOnce(st(), p.direct, p.t);
    ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, p.behind, p.t).has_value());
    ASSERT_EQ(Read(p.behind), Read(p.direct)) << "contact " << i << " of " << p.behind << " at " << rfc3339Sec(p.t);
    if (rng() % 5 == 0) {
      st().coreForTest().FlushStamps();
      for (const auto& q : pairs) ASSERT_EQ(Stamps(q.behind), Stamps(q.direct)) << "batch after contact " << i;
    }
  }
  st().coreForTest().FlushStamps();
  for (const auto& q : pairs) EXPECT_EQ(Stamps(q.behind), Stamps(q.direct));
}

TEST_F(StampsTest, ABatchOfSeveralStatementsWritesEveryDeviceAsAlone) {
  // More devices in one batch than a statement takes, of two accounts,
  // some revoked, some never seen before, some with two contacts within
  // the gap or across it: every row ends as its twin written at once, and
  // the listings held before the batch show what a fresh read shows.
  Account("other");
  constexpr int kDevices = 150;
  auto direct = [](int i) { return fmt::format("direct{}", i); };
  auto behind = [](int i) { return fmt::format("behind{}", i); };
  for (int i = 0; i < kDevices; ++i) {
    const std::string acct = i % 3 == 0 ? "other" : "acct";
    Device(direct(i), acct, i % 17 == 5);
    Device(behind(i), acct, i % 17 == 5);
  }
  // Each device's contacts: once, twice within the gap, or twice across it.
  auto contacts = [](int i, base::Time t) {
    std::vector<base::Time> out = {t};
    if (i % 3 == 1) out.push_back(t.Add(std::chrono::seconds(30)));
    if (i % 3 == 2) out.push_back(t.Add(std::chrono::seconds(121)));
    return out;
  };
  // The twins written at once first, since their writes let the listings
  // go; then the listings are held, and the batch hands them on.
  auto batch = [&](auto&& timeOf, auto&& seen) {
    for (int i = 0; i < kDevices; ++i) {
      if (!seen(i)) continue;
      for (base::Time t : contacts(i, timeOf(i))) writeAtOnce(st(), direct(i), t);
    }
    for (const char* acct : {"acct", "other"}) ASSERT_TRUE(st().AccountDeviceListing(bg, acct).has_value());
    for (int i = 0; i < kDevices; ++i) {
      if (!seen(i)) continue;
      for (base::Time t : contacts(i, timeOf(i))) ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, behind(i), t).has_value());
    }
    st().coreForTest().FlushStamps();
    EXPECT_EQ(st().coreForTest().listings().HeldForTest(), 2u) << "the listings handed on";
  };
  const base::Time t0 = At("2026-05-19T10:00:00Z");
  batch([&](int i) { return t0.Add(std::chrono::seconds(i % 7)); }, [](int i) { return i % 4 != 0; });
  batch([&](int i) { return t0.Add(std::chrono::seconds(60 * (i % 5) + 200)); }, [](int) { return true; });
  for (int i = 0; i < kDevices; ++i) ASSERT_EQ(Stamps(behind(i)), Stamps(direct(i))) << behind(i);
  for (const char* acct : {"acct", "other"}) {
    auto list = st().AccountDeviceListing(bg, acct);
    ASSERT_TRUE(list.has_value());
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(Shown(list->Device(i)), Stamps(std::string(list->ID(i)))) << list->ID(i) << " listed in " << acct;
    }
  }
}

TEST_F(StampsTest, ListingsAndKeyedReadsShowTheAcceptedStamp) {
  const base::Time t = At("2026-05-19T10:00:00Z");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "behind", t).has_value());
  EXPECT_EQ(Stamps("behind"), "-|-") << "not written yet";
  // The first contact of a device with no stamps starts its online stretch, so both columns hold
  // the same time.
  const std::string want = "2026-05-19T10:00:00Z|2026-05-19T10:00:00Z";
  auto byKey = st().GetDeviceByPublicKey(bg, "key-behind");
  auto byKeyAny = st().GetDeviceByPublicKeyIncludingRevoked(bg, "key-behind");
  auto any = st().GetDeviceIncludingRevoked(bg, "behind");
  ASSERT_TRUE(byKey && byKeyAny && any);
  EXPECT_EQ(Shown(*byKey), want);
  EXPECT_EQ(Shown(*byKeyAny), want);
  EXPECT_EQ(Shown(*any), want);
  for (const auto& list : {st().ListDevicesByAccountID(bg, "acct"), st().ListAllDevices(bg)}) {
    ASSERT_TRUE(list.has_value());
    std::map<std::string, std::string> shown;
    // Keyed by id, so the order of the listing does not matter. The untouched device must stay
    // "-|-": a stamp may reach only its own row.
    for (const auto& d : *list) shown[d.ID] = Shown(d);
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"behind", want}, {"direct", "-|-"}}));
  }
}

TEST_F(StampsTest, RevocationAndRestorationKeepWhatADirectWriteLeaves) {
  const base::Time t = At("2026-05-19T10:00:00Z");
  // Accepted while live: the revoked row carries it.
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "behind", t).has_value());
  ASSERT_TRUE(st().RevokeDevice(bg, "behind", "").has_value());
  // The test asks for no flush before this. A direct write skips revoked rows, so the contact has
  // to reach the row before the revocation does.
  EXPECT_EQ(Stamps("behind"), "2026-05-19T10:00:00Z|2026-05-19T10:00:00Z");
  // Accepted while revoked: nothing, before or after the restoration.
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "behind", t.Add(std::chrono::seconds(30))).has_value());
  auto revoked = st().GetDeviceIncludingRevoked(bg, "behind");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(Shown(*revoked), "2026-05-19T10:00:00Z|2026-05-19T10:00:00Z");
  ASSERT_TRUE(st().RestoreDevice(bg, "behind").has_value());
  // If the contact at 10:00:30 had been kept rather than dropped, this flush would write it now
  // that the device is live again.
  st().coreForTest().FlushStamps();
  EXPECT_EQ(Stamps("behind"), "2026-05-19T10:00:00Z|2026-05-19T10:00:00Z");
  // Revoked by its enrolling key.
  Script(st(), "UPDATE devices SET enrolled_by_key_id = 'k' WHERE id = 'behind'");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "behind", t.Add(std::chrono::seconds(60))).has_value());
  auto swept = st().RevokeDevicesByAuthKey(bg, "acct", "k", "", t.Add(std::chrono::seconds(61)));
  EXPECT_EQ(swept.Count, 1);
  // The contact at 10:01:00 is 60 seconds after the stored one, within the gap: last_seen_at moves
  // and online_since_at stays.
  EXPECT_EQ(Stamps("behind"), "2026-05-19T10:01:00Z|2026-05-19T10:00:00Z");
}

TEST_F(StampsTest, ReadsNeverShowAnOlderStampThanOneAccepted) {
  // One thread accepts ever later contacts while batches are written as
  // fast as they come; readers check that each read shows at least the
  // contact accepted before it began.
  const base::Time t0 = At("2026-05-19T10:00:00Z");
  constexpr int kContacts = 3000;
  // The number of the latest accepted contact; -1 until there is one.
  std::atomic<int> accepted{-1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kContacts; ++i) {
      (void)st().UpdateDeviceLastSeen(bg, "behind", t0.Add(std::chrono::seconds(i)));
      // Published only after the contact was accepted. The other way round, a reader could expect
      // a contact the store does not have yet and count a false stale read.
      accepted.store(i);
    }
    done.store(true);
  });
  // Batches finishing while reads are under way are the case where a read can miss both the stored
  // and the unwritten stamp, and has to be done again.
  std::thread flusher([&] {
    while (!done.load()) st().coreForTest().FlushStamps();
  });
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        // Taken before the read starts. Later contacts may show up in the result as well, so the
        // check below is "at least", not "equal".
        const int before = accepted.load();
        std::optional<base::Time> seen;
        // One reader goes through the listing, the other two through the single-device read.
        if (r == 0) {
          auto list = st().ListDevicesByAccountID(bg, "acct");
          for (const auto& d : list.value_or(std::vector<protocol::Device>{})) {
            if (d.ID == "behind") seen = d.LastSeenAt;
          }
        } else {
          auto d = st().GetDevice(bg, "behind");
          if (d) seen = d->LastSeenAt;
        }
        // A failed read leaves seen empty and counts as stale once a contact was accepted.
        if (before >= 0 && (!seen || *seen < t0.Add(std::chrono::seconds(before)))) stale.fetch_add(1);
      }
    });
  }
  writer.join();
  flusher.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST_F(StampsTest, CloseWritesWhatIsLeft) {
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "behind", At("2026-05-19T10:00:00Z")).has_value());
  ASSERT_TRUE(st().Close().has_value());
  // A second store over the same file starts with no stamps in memory, so what it shows was
  // written by Close.
  auto again = Open(st().coreForTest().dsn(), false);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  auto d = (*again)->GetDevice(bg, "behind");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(Shown(*d), "2026-05-19T10:00:00Z|2026-05-19T10:00:00Z");
}

// Leaves out Seq and Changes, so overlays made in different ways are compared by their rows alone.
std::string shownOverlay(const StampOverlay& o) {
  std::string out;
  for (const auto& s : o.Stamps) {
    out += fmt::format("{}:{}|{} ", s.Index, s.LastSeenAt ? rfc3339Sec(*s.LastSeenAt) : "-",
                       s.OnlineSinceAt ? rfc3339Sec(*s.OnlineSinceAt) : "-");
  }
  return out;
}

TEST(StampOverlay, KeptOverlaysBroughtUpToDateEqualOnesMadeRowByRow) {
  // A seeded walk of contacts (of listed devices and of others, one at a
  // time and in bursts), batches written and batches held open while
  // contacts go on. After each step
  // the overlay brought up to date from the one kept equals one made row
  // by row, is the kept one itself when nothing was accepted since, and a
  // read from before a finished batch is refused.
  // The walk is made three times: without the rows' id hashes, with them
  // sorted (which let most changes of other devices be passed over
  // unlooked-up), and with them by row as well (which let rows the
  // writer's filter has no stamp for be passed over).
  enum hashesGiven { none, sorted, byRow };
  for (const hashesGiven given : {none, sorted, byRow}) {
    SCOPED_TRACE(given == none ? "without the rows' id hashes" : given == sorted ? "with them sorted" : "by row too");
    const bool withHashes = given != none;
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, held = false, flushed = false;
    StampWriter w(
        [&](const StampRuns&, const std::function<void()>&) -> base::Result<void> {
          std::unique_lock lk(mu);
          held = true;
          cv.notify_all();
          cv.wait(lk, [&] { return !hold; });
          held = false;
          return {};
        },
        std::chrono::hours(1));
    std::mt19937 rng(20261216);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const base::Time t0 = base::Time::Unix(1779184800);
    std::vector<std::string> ids;
    std::vector<RowStamp> stored;
    for (std::size_t i = 0; i < 20; ++i) {
      ids.push_back(fmt::format("r{}", i));
      RowStamp s{.Index = i};
      if (pick(2)) {
        s.LastSeenAt = t0.Add(-std::chrono::seconds(pick(400)));
        s.OnlineSinceAt = s.LastSeenAt->Add(-std::chrono::seconds(pick(3) * 100));
      }
      stored.push_back(s);
    }
    std::vector<std::uint64_t> rowHashes;
    for (const auto& id : ids) rowHashes.push_back(stampIDHash(id));
    std::vector<std::uint64_t> hashes = rowHashes;
    std::sort(hashes.begin(), hashes.end());
    const OverlaidRows rows{
        .Size = ids.size(),
        .IDAt = [&](std::size_t i) -> std::string_view { return ids[i]; },
        .IndexOf = [&](std::string_view id) -> std::optional<std::size_t> {
          for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == id) return i;
          }
          return std::nullopt;
        },
        .Hashes = withHashes ? std::span<const std::uint64_t>(hashes) : std::span<const std::uint64_t>(),
        .RowHashes = given == byRow ? std::span<const std::uint64_t>(rowHashes) : std::span<const std::uint64_t>(),
        .Stored = [&](std::size_t i) { return stored[i]; },
    };
    // The same rows with no hashes: the overlay made row by row that way
    // looks every row up.
    OverlaidRows unhashed = rows;
    unhashed.Hashes = {};
    unhashed.RowHashes = {};
    base::Time now = t0;
    std::shared_ptr<const StampOverlay> kept;
    std::jthread batch;
    int reused = 0, updated = 0, refused = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      const std::uint64_t before = w.BeginRead();
      bool accepted = false;
      switch (pick(10)) {
        case 0:  // a batch written
          if (!batch.joinable()) w.Flush();
          break;
        case 1:  // a batch held open, or the held one let go
          if (!batch.joinable()) {
            {
              std::lock_guard lk(mu);
              hold = true;
              flushed = false;
            }
            batch = std::jthread([&] {
              w.Flush();
              std::lock_guard lk(mu);
              flushed = true;
              cv.notify_all();
            });
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return held || flushed; });
            if (flushed) {  // nothing was pending: no batch to hold
              hold = false;
              lk.unlock();
              batch.join();
            }
          } else {
            {
              std::lock_guard lk(mu);
              hold = false;
            }
            cv.notify_all();
            batch.join();
          }
          break;
        case 2:  // nothing
          break;
        case 3:  // a burst of contacts, more than the rows, mostly of devices listed elsewhere
          for (int k = 0; k < 50; ++k) {
            now = now.Add(std::chrono::seconds(pick(2)));
            w.Accept(pick(4) == 0 ? ids[pick(ids.size())] : fmt::format("other{}", pick(30)), now);
          }
          accepted = true;
          break;
        default: {
          now = now.Add(std::chrono::seconds(std::vector<int>{0, 0, 1, 30, 121, 300}[pick(6)]));
          const std::string id = pick(5) == 0 ? fmt::format("other{}", pick(5)) : ids[pick(ids.size())];
          w.Accept(id, now);
          accepted = true;
        }
      }
      const std::uint64_t seen = w.BeginRead();
      if (seen != before) {
        EXPECT_EQ(w.Overlay(before, kept, rows), nullptr);
        ++refused;
      }
      auto got = w.Overlay(seen, kept, rows);
      auto fresh = w.Overlay(seen, nullptr, rows);
      if (!got || !fresh) {
        ADD_FAILURE() << "a read after the last batch was refused";
        break;
      }
      EXPECT_EQ(shownOverlay(*got), shownOverlay(*fresh));
      if (auto looked = w.Overlay(seen, nullptr, unhashed)) {
        EXPECT_EQ(shownOverlay(*fresh), shownOverlay(*looked));
      }
      if (kept && !accepted && seen == before) {
        EXPECT_EQ(got, kept) << "nothing accepted since the kept overlay";
        ++reused;
      }
      if (kept && got != kept && kept->Seq == seen) ++updated;
      if (::testing::Test::HasFailure()) break;
      kept = got;
    }
    if (batch.joinable()) {
      {
        std::lock_guard lk(mu);
        hold = false;
      }
      cv.notify_all();
      batch.join();
    }
    // The walk went through each road.
    EXPECT_GT(reused, 100);
    EXPECT_GT(updated, 1000);
    EXPECT_GT(refused, 100);
  }
}

// A process killed with SIGKILL in the middle of registrations and
// contacts: every registration that returned is on disk, the file is
// sound, and only the contacts accepted after the last written batch are
// lost.
TEST(StampsCrash, KilledProcessKeepsEveryAnsweredRegistration) {
  testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  {
    auto s = Open(path, false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    Script(**s, "INSERT INTO accounts (id, email, password_hash, created_at) "
                "VALUES ('acct', 'a@example.com', 'h', '2026-01-01T00:00:00Z')");
    // Closed before the fork, because an open SQLite connection must not be carried into a child
    // process.
    ASSERT_TRUE((*s)->Close().has_value());
  }
  const base::Time t0 = base::Time::Unix(1779184800);  // 2026-05-19T10:00:00Z
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto s = Open(path, false);
    // _exit skips the exit handlers inherited from the test program; the code tells the parent
    // which step failed.
    if (!s) _exit(2);
    for (int i = 0;; ++i) {
      protocol::Device d;
      d.ID = fmt::format("dev-{}", i);
      d.AccountID = "acct";
      d.Hostname = d.ID;
      d.PublicKey = "key-" + d.ID;
      // Spreads the counter over three octets: 300 becomes 10.0.1.44.
      d.VirtualIP = fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256);
      d.CreatedAt = t0;
      if (!(*s)->CreateDevice(base::Context::Background(), d)) _exit(3);
      (void)(*s)->UpdateDeviceLastSeen(base::Context::Background(), d.ID, t0.Add(std::chrono::seconds(i)));
      // Reported only after CreateDevice returned, so each number the parent reads stands for an
      // answered registration.
      std::string line = fmt::format("r {}\n", i);
      // Flushes after contacts 24, 49, 74 and so on; the "f" line follows once the flush has
      // returned.
      if (i % 25 == 24) {
        (*s)->coreForTest().FlushStamps();
        line += fmt::format("f {}\n", i);
      }
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
  }
  // Without this the parent's own copy would keep the pipe open, and read would never report the
  // end if the child died early.
  close(fds[1]);
  int answered = -1, flushed = -1;
  std::string buf;
  char chunk[512];
  while (answered < 150) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // Takes the complete lines; a line cut off by the chunk stays in buf until the rest arrives.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::istringstream line(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      char kind;
      int i;
      line >> kind >> i;
      (kind == 'r' ? answered : flushed) = i;
    }
  }
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is gone, so none of its file locks remain when the database is opened
  // again.
  waitpid(child, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
  ASSERT_GE(answered, 150);
  // "r 150" is sent after "f 124", so at least that flush has been seen.
  ASSERT_GE(flushed, 124);

  auto s = Open(path, false);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(Sql(**s, "PRAGMA integrity_check").at(0).Text(0), "ok");
  auto rows = Sql(**s, "SELECT id, last_seen_at FROM devices");
  std::map<std::string, std::string> stored;
  for (const auto& r : rows) stored[r.Text(0)] = r.IsNull(1) ? "" : r.Text(1);
  // The child may have registered more devices before the signal reached it; those are not
  // checked.
  for (int i = 0; i <= answered; ++i) {
    const std::string id = fmt::format("dev-{}", i);
    ASSERT_TRUE(stored.contains(id)) << id << " was answered";
    // Later contacts may or may not have been written, so nothing is expected of them.
    if (i <= flushed) {
      EXPECT_EQ(stored[id], rfc3339Sec(t0.Add(std::chrono::seconds(i)))) << id;
    }
  }
}

}  // namespace
}  // namespace store
