// Account listing reads shared by overlapping peer-list answers: a reader
// that the test holds mid-read shows who joins a read under way; a real
// database shows that nothing outlives a read.
#include "internal/coordapi/peerlistings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/coordapi/peerfilter.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordapi {
namespace {

using Listing = std::shared_ptr<const accountListing>;

// A reader that blocks until released, counting its reads.
struct heldReader {
  // Atomic because reads run on the threads that call Get while the test thread polls the count.
  std::atomic<int> reads{0};
  std::promise<void> release;
  // Shared, so that several reads can wait for one release; once it is set, later reads pass
  // without blocking. It is initialised from release, which must therefore stay declared above it.
  std::shared_future<void> released{release.get_future().share()};
  bool fail = false;

  // The reader captures this, so the heldReader must outlive each Get that was given it.
  sharedListingReads::Reader fn() {
    return [this](const base::Context&, std::string_view acct) -> base::Result<accountListing> {
      // The read's own number, taken before it blocks: it goes into the device ID, so a result
      // tells which read made it, and with fail set only number 1 fails.
      const int n = ++reads;
      released.wait();
      if (fail && n == 1) return base::Fail(base::Error("store: disk I/O error"));
      protocol::Device d;
      d.ID = std::string(acct) + "-read-" + std::to_string(n);
      return accountListing{d};
    };
  }
};

// There is no time limit: a condition that never comes true hangs the test instead of failing it.
void waitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

// A listing is handed over for its rows only to its one holder.
TEST(SharedListingReads, SoleHolderOnlyWithoutOtherHolders) {
  EXPECT_EQ(soleHolder(nullptr), nullptr);
  Listing mine = std::make_shared<accountListing>(1);
  EXPECT_EQ(soleHolder(mine), mine.get());
  // The copy raises the use count to two, so neither holder may take the rows until one lets go.
  Listing other = mine;
  EXPECT_EQ(soleHolder(mine), nullptr);
  other.reset();
  EXPECT_EQ(soleHolder(mine), mine.get());

}

TEST(SharedListingReads, OverlappingAnswersOfOneVersionShareOneRead) {
  struct Case {
    std::string name;
    std::string secondAccount;
    std::uint64_t firstVersion, secondVersion;
    int reads;  // reads made for both answers
  };
  for (const auto& c : std::vector<Case>{
           {"same version joins", "a", 5, 5, 1},
           {"older version joins: the read under way is at least as new", "a", 5, 4, 1},
           {"newer version reads again: the read under way may miss its write", "a", 5, 6, 2},
           {"another account reads its own", "b", 5, 5, 2},
       }) {
    SCOPED_TRACE(c.name);
    sharedListingReads reads;
    heldReader r;
    auto first = std::async(std::launch::async, [&] { return reads.Get(base::Context::Background(), "a",
                                                                       c.firstVersion, r.fn()); });
    // Get enters its flight in the map before it calls the reader, so a count of one means the
    // second call will find that flight.
    waitUntil([&] { return r.reads.load() == 1; });
    auto second = std::async(std::launch::async, [&] {
      return reads.Get(base::Context::Background(), c.secondAccount, c.secondVersion, r.fn());
    });
    // Where two reads are expected, both must be inside the reader before the release, or they
    // would not overlap. With versions 5 and 6, the test 5 >= 6 fails and the second call puts its
    // own flight in the first one's place.
    if (c.reads == 2) waitUntil([&] { return r.reads.load() == 2; });
    // Give a joiner the chance to start a read of its own by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.release.set_value();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(r.reads.load(), c.reads);
    // Compares the listing objects, not their contents: joined answers hold the very same one.
    EXPECT_EQ(a->get() == b->get(), c.reads == 1);
    // Holds for the replaced flight too: the first read erases the map entry only if it is still
    // its own, and the second then removes the newer one.
    EXPECT_EQ(reads.InFlight(), 0u);
  }
}

TEST(SharedListingReads, AFailedReadIsReadAgainByThoseWhoJoinedIt) {
  sharedListingReads reads;
  heldReader r;
  // A plain bool, so it is set before any thread that reads it starts.
  r.fail = true;
  auto first = std::async(std::launch::async, [&] { return reads.Get(base::Context::Background(), "a", 1, r.fn()); });
  waitUntil([&] { return r.reads.load() == 1; });
  // This call waits on the first flight, wakes to find it done with null data, and then calls the
  // reader itself without entering a new flight.
  auto second = std::async(std::launch::async, [&] { return reads.Get(base::Context::Background(), "a", 1, r.fn()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  r.release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "store: disk I/O error");
  ASSERT_TRUE(b.has_value());
  // Read 1 failed, so the joiner's own read is number 2.
  EXPECT_EQ((*b)->at(0).ID, "a-read-2");
  EXPECT_EQ(reads.InFlight(), 0u);
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    st_ = *opened;
    auto id = st_->CreateAccount(ctx_, "a@example.com", "x", false);
    ASSERT_TRUE(id.has_value());
    a_ = *id;
    // Two devices, so that a list built for a1 has exactly one peer, a2.
    for (int i = 1; i <= 2; ++i) {
      protocol::Device d;
      d.ID = "a" + std::to_string(i);
      d.AccountID = a_;
      d.Hostname = "host-" + d.ID;
      d.OS = "linux";
      d.PublicKey = "pk-" + d.ID;
      d.VirtualIP = "10.168.0." + std::to_string(i);
      d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
      ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
    }
  }
  // A write that reaches the row without any bump.
  void rename(const std::string& id, const std::string& host) {
    store::testing::Script(*st_, "UPDATE devices SET hostname = '" + host + "' WHERE id = '" + id + "'");
  }

  // Declared before st_, and so destroyed after it: the fixture lets go of the store before the
  // directory that holds its file.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  base::Context ctx_ = base::Context::Background();
  std::string a_;
};

TEST_F(Listings, EveryAnswerThatJoinsNoReadSeesTheStoreAsItIsNow) {
  sharedListingReads shared;
  std::vector<std::string> asked;
  // Each call makes a new peerReads, as a separate answer would; only shared lives across the
  // calls.
  auto build = [&] {
    peerReads reads(*st_);
    reads.UseListings(&shared, [&](std::string_view acct) {
      asked.emplace_back(acct);
      // A constant version: a listing kept from the first call would pass the check 7 >= 7 and
      // show the old hostname.
      return std::uint64_t{7};
    });
    auto list = buildPeerListFiltered(ctx_, reads, "a1", a_);
    EXPECT_TRUE(list.has_value());
    return list && list->size() == 1 ? (*list)[0].Hostname : std::string("<bad list>");
  };
  EXPECT_EQ(build(), "host-a2");
  // Same version, no bump: a later answer still reads afresh.
  rename("a2", "renamed");
  EXPECT_EQ(build(), "renamed");
  EXPECT_EQ(asked, (std::vector<std::string>{a_, a_}));
  EXPECT_EQ(shared.InFlight(), 0u);
}

}  // namespace
}  // namespace coordapi
