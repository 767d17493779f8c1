// The account listings shared by peer-list answers, over a real database
// file and an injected clock.
#include "internal/coordapi/peerlistings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/coordapi/peerfilter.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordapi {
namespace {

using Clock = peerListingCache::Clock;

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    st_ = *opened;
    a_ = account("a@example.com");
    b_ = account("b@example.com");
  }

  std::string account(const std::string& email) {
    auto id = st_->CreateAccount(ctx_, email, "x", false);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  }
  void device(const std::string& id, const std::string& acct) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = acct;
    d.Hostname = "host-" + id;
    d.OS = "linux";
    d.PublicKey = "pk-" + id;
    d.VirtualIP = "10.168.0." + std::to_string(++n_);
    d.CreatedAt = base::Time::Unix(1'700'000'000 + n_);
    ASSERT_TRUE(st_->CreateDevice(ctx_, d).has_value());
  }
  // A write that reaches the row without any bump.
  void rename(const std::string& id, const std::string& host) {
    store::testing::Script(*st_, "UPDATE devices SET hostname = '" + host + "' WHERE id = '" + id + "'");
  }
  std::function<Clock::time_point()> clock() {
    return [this] { return now_; };
  }
  // The host name of the device in the listing Get gives.
  std::string host(peerListingCache& c, const std::string& acct, std::uint64_t version, const std::string& id) {
    auto got = c.Get(ctx_, *st_, acct, version);
    EXPECT_TRUE(got.has_value());
    if (!got) return "<error>";
    for (const auto& d : **got) {
      if (d.ID == id) return d.Hostname;
    }
    return "<missing>";
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  base::Context ctx_ = base::Context::Background();
  std::string a_, b_;
  int n_ = 0;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(Listings, SharedWithinAVersionAndTheAgeBound) {
  device("a1", a_);
  peerListingCache c(peerListingCache::Limits{}, clock());
  EXPECT_EQ(host(c, a_, 3, "a1"), "host-a1");

  // An unbumped write is not seen by answers of the same version...
  rename("a1", "second");
  auto first = c.Get(ctx_, *st_, a_, 3);
  auto again = c.Get(ctx_, *st_, a_, 3);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());  // one listing, shared
  EXPECT_EQ(host(c, a_, 3, "a1"), "host-a1");
  // ...nor by an answer at an older version: the listing is at least as new.
  EXPECT_EQ(host(c, a_, 2, "a1"), "host-a1");
  // A bump makes the next answer read again.
  EXPECT_EQ(host(c, a_, 4, "a1"), "second");

  // The age bound refreshes what changed without a bump.
  rename("a1", "third");
  now_ += std::chrono::milliseconds(1000);
  EXPECT_EQ(host(c, a_, 4, "a1"), "second");
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(host(c, a_, 4, "a1"), "third");
}

TEST_F(Listings, BoundedInAccountsAndRows) {
  device("a1", a_);
  device("a2", a_);
  device("b1", b_);
  struct Case {
    std::string name;
    peerListingCache::Limits limits;
    std::size_t accounts, devices;
  };
  for (const auto& c : std::vector<Case>{
           {"roomy", {.MaxAccounts = 8, .MaxDevices = 100}, 2, 3},
           {"one account", {.MaxAccounts = 1, .MaxDevices = 100}, 1, 1},  // b's listing evicts a's
           {"two rows", {.MaxAccounts = 8, .MaxDevices = 2}, 1, 1},      // so does the row bound
           {"no rows", {.MaxAccounts = 8, .MaxDevices = 0}, 0, 0},       // nothing fits: nothing kept
       }) {
    SCOPED_TRACE(c.name);
    peerListingCache cache(c.limits, clock());
    ASSERT_TRUE(cache.Get(ctx_, *st_, a_, 1).has_value());
    now_ += std::chrono::milliseconds(10);
    auto b = cache.Get(ctx_, *st_, b_, 1);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->size(), 1u);  // handed out whether kept or not
    EXPECT_EQ(cache.Accounts(), c.accounts);
    EXPECT_EQ(cache.Devices(), c.devices);
  }

  // Expired listings go when another is kept.
  peerListingCache cache(peerListingCache::Limits{}, clock());
  ASSERT_TRUE(cache.Get(ctx_, *st_, a_, 1).has_value());
  now_ += std::chrono::seconds(5);
  ASSERT_TRUE(cache.Get(ctx_, *st_, b_, 1).has_value());
  EXPECT_EQ(cache.Accounts(), 1u);
  EXPECT_EQ(cache.Devices(), 1u);
}

TEST_F(Listings, FilteredPeerListUsesTheVersionOfTheAccount) {
  device("a1", a_);
  device("a2", a_);
  peerListingCache c(peerListingCache::Limits{}, clock());
  std::uint64_t version = 7;
  std::vector<std::string> asked;
  auto build = [&] {
    peerReads reads(*st_);
    reads.UseListings(&c, [&](std::string_view acct) {
      asked.emplace_back(acct);
      return version;
    });
    auto list = buildPeerListFiltered(ctx_, reads, "a1", a_);
    EXPECT_TRUE(list.has_value());
    return list && list->size() == 1 ? (*list)[0].Hostname : std::string("<bad list>");
  };
  EXPECT_EQ(build(), "host-a2");
  rename("a2", "renamed");
  EXPECT_EQ(build(), "host-a2");
  ++version;
  EXPECT_EQ(build(), "renamed");
  EXPECT_EQ(asked, (std::vector<std::string>{a_, a_, a_}));

  // The entries are copies: the shared listing keeps the stored record.
  auto shared = c.Get(ctx_, *st_, a_, version);
  ASSERT_TRUE(shared.has_value());
  for (const auto& d : **shared) EXPECT_TRUE(d.LinkPolicy.empty());
}

}  // namespace
}  // namespace coordapi
