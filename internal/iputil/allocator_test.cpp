/*
 * Exercises the allocator through its public calls, together with the address check and the IPv6
 * derivation. Most allocator cases build one from in-memory lists, change it with Allocate,
 * Release and Reserve, and then read the free addresses back with PeekFree, which changes nothing.
 * Expected texts are compared in full where the message is the allocator's own, so a change of
 * wording there fails a test. One case shares an allocator between threads to check that no
 * address is given out twice.
 */
#include "internal/iputil/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace iputil {
namespace {

// A set error wins over its list, so a test can make either of the two reads fail on its own.
struct fakeStore final : devStore {
  std::vector<std::string> held, pooled;
  std::optional<base::Error> heldErr, pooledErr;
  base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context&) override {
    if (heldErr) return base::Fail(*heldErr);
    return held;
  }
  base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context&) override {
    if (pooledErr) return base::Fail(*pooledErr);
    return pooled;
  }
};

// Reports a failed build with EXPECT and returns null, since ASSERT needs a function returning
// void. The store is gone when this returns, which works because NewAllocator reads both lists
// while building and keeps no reference to the store.
std::shared_ptr<Allocator> mustNew(std::string_view cidr, std::vector<std::string> held = {},
                                   std::vector<std::string> pooled = {}) {
  fakeStore s;
  s.held = std::move(held);
  s.pooled = std::move(pooled);
  auto a = NewAllocator(base::Context::Background(), s, cidr);
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  return a ? *a : nullptr;
}

TEST(Allocator, SlashSixteenRunsFromFirstToLastThenExhausts) {
  auto a = mustNew("10.168.0.0/16");
  auto first = a->Allocate();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "10.168.0.1");
  std::string last;
  // Offsets 2 to 65534 follow the first one; 65534 is 0xFFFE, hence 10.168.255.254. The .255.255
  // address is an ordinary member of the range and is still to come.
  for (int i = 2; i <= 65534; ++i) {
    auto r = a->Allocate();
    ASSERT_TRUE(r.has_value()) << i;
    last = *r;
  }
  EXPECT_EQ(last, "10.168.255.254");
  auto top = a->Allocate();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, "10.168.255.255");
  auto none = a->Allocate();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "iputil: overlay range 10.168.0.0/16 exhausted");
  EXPECT_TRUE(a->PeekFree(10).empty());
  // A released address is handed out again before anything else.
  ASSERT_TRUE(a->Release("10.168.77.9").has_value());
  // The release split the run 1..65535 at offset 77 * 256 + 9 = 19721, so the first run ends at
  // 19720 and the next one is free. Taking it joins the halves again, and the range is full once
  // more.
  EXPECT_EQ(a->Allocate().value_or(""), "10.168.77.9");
  EXPECT_FALSE(a->Allocate().has_value());
}

TEST(Allocator, SmallRanges) {
  struct Case {
    std::string cidr;
    std::vector<std::string> want;  // every address handed out before exhaustion
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.0/32", {}},
                                         {"10.0.0.0/31", {"10.0.0.1"}},
                                         {"10.0.0.0/30", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
                                         {"10.0.0.5/30", {"10.0.0.5", "10.0.0.6", "10.0.0.7"}},
                                         {"0.0.0.0/0", {}}}) {
    SCOPED_TRACE(c.cidr);
    auto a = mustNew(c.cidr);
    std::vector<std::string> got;
    while (auto r = a->Allocate()) got.push_back(*r);
    EXPECT_EQ(got, c.want);
    EXPECT_NE(a->Allocate().error().Text().find("exhausted"), std::string::npos);
  }
}

TEST(Allocator, SeedingSkipsForeignTextsAndBlocksThePool) {
  auto a = mustNew("10.168.0.0/16",
                   {"10.168.0.1", "10.168.0.0", "10.169.0.2", "fd00::2", "garbage", "", "::ffff:10.168.0.2",
                    "10.168.0.1", "fe80::1%eth0"},
                   {"10.168.0.3", "10.168.0.5"});
  // Offsets 1, 2, 3 and 5 are taken, the last two of them from the pool, so 4 is a gap between
  // runs and 6 onwards is the tail.
  EXPECT_EQ(a->PeekFree(4), (std::vector<std::string>{"10.168.0.4", "10.168.0.6", "10.168.0.7", "10.168.0.8"}));
  EXPECT_EQ(a->Allocate().value_or(""), "10.168.0.4");
  EXPECT_EQ(a->Allocate().value_or(""), "10.168.0.6");
}

TEST(Allocator, PeekFreeOnANearlyFullRange) {
  // Every address of the /16 taken except ten scattered ones.
  std::vector<std::string> held;
  // In ascending order, as PeekFree returns them. The last hole is offset 65535, past the final
  // run, so it is found only by the step after the loop over the runs. Addresses ending in .0
  // inside the range are ordinary ones.
  const std::vector<std::string> holes = {"10.168.0.7",   "10.168.1.0",   "10.168.3.3",    "10.168.40.1",
                                          "10.168.99.99", "10.168.128.0", "10.168.200.17", "10.168.254.255",
                                          "10.168.255.1", "10.168.255.255"};
  for (std::uint32_t off = 1; off < 65536; ++off) {
    auto ip = base::Addr::FromUint32(0x0aa80000u + off).String();
    if (std::find(holes.begin(), holes.end(), ip) == holes.end()) held.push_back(ip);
  }
  auto a = mustNew("10.168.0.0/16", held);
  EXPECT_EQ(a->PeekFree(10), holes);
  EXPECT_EQ(a->PeekFree(3), (std::vector<std::string>{holes[0], holes[1], holes[2]}));
  // Asking for more than is free returns what there is, without an error.
  EXPECT_EQ(a->PeekFree(50), holes);
  EXPECT_TRUE(a->PeekFree(0).empty());
  EXPECT_TRUE(a->PeekFree(-1).empty());
  // Peeking takes nothing; allocation then walks the holes in order.
  for (const auto& h : holes) EXPECT_EQ(a->Allocate().value_or(""), h);
  EXPECT_FALSE(a->Allocate().has_value());
}

TEST(Allocator, ReleaseAndReserve) {
  auto a = mustNew("10.168.0.0/16", {"10.168.0.1", "10.168.0.2", "10.168.0.3"});
  struct Case {
    std::string op, ip, err;  // err empty: success
  };
  // Release and Reserve share their checks, so the messages differ only in the operation's name.
  // The network address succeeds for both and changes nothing.
  for (const auto& c : std::vector<Case>{
           {"release", "10.168.0.0", ""},
           {"release", "10.169.0.1", "iputil: release: 10.169.0.1 not in 10.168.0.0/16"},
           {"release", "not-an-ip", "iputil: release: bad ip \"not-an-ip\""},
           {"release", "fd00::1", "iputil: release: fd00::1 not in 10.168.0.0/16"},
           {"reserve", "10.169.0.1", "iputil: reserve: 10.169.0.1 not in 10.168.0.0/16"},
           {"reserve", "", "iputil: reserve: bad ip \"\""},
           {"reserve", "10.168.0.0", ""},
       }) {
    SCOPED_TRACE(c.op + " " + c.ip);
    auto r = c.op == "release" ? a->Release(c.ip) : a->Reserve(c.ip);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Nothing above changed the map: the network address stays unused.
  EXPECT_EQ(a->PeekFree(2), (std::vector<std::string>{"10.168.0.4", "10.168.0.5"}));

  ASSERT_TRUE(a->Release("10.168.0.2").has_value());
  ASSERT_TRUE(a->Release("10.168.0.2").has_value());  // twice is harmless
  ASSERT_TRUE(a->Reserve("10.168.0.5").has_value());
  ASSERT_TRUE(a->Reserve("10.168.0.5").has_value());
  // With 1, 3 and 5 taken, reserving 4 joins its two neighbours into 3..5, leaving 2 and 6 as the
  // lowest free offsets. The mapped form names the same address as the plain one.
  ASSERT_TRUE(a->Reserve("::ffff:10.168.0.4").has_value());
  EXPECT_EQ(a->PeekFree(3), (std::vector<std::string>{"10.168.0.2", "10.168.0.6", "10.168.0.7"}));
  EXPECT_EQ(a->Allocate().value_or(""), "10.168.0.2");
  // Offset 2 has just closed the gap, making the first run 1..5, so the next address is 6.
  EXPECT_EQ(a->Allocate().value_or(""), "10.168.0.6");
  // Releasing in the middle of a run splits it; the lowest hole comes first.
  ASSERT_TRUE(a->Release("10.168.0.3").has_value());
  ASSERT_TRUE(a->Release("10.168.0.1").has_value());
  // The run 1..6 lost 3 from its middle and then 1 from its start, leaving 2..2 and 4..6. The
  // first run no longer starts at 1, so 1 itself is the lowest free offset.
  EXPECT_EQ(a->PeekFree(3), (std::vector<std::string>{"10.168.0.1", "10.168.0.3", "10.168.0.7"}));
}

TEST(Allocator, ConstructionErrors) {
  struct Case {
    std::string cidr, err;
  };
  for (const auto& c : std::vector<Case>{
           {"10.168.0.0", "iputil: bad overlay cidr \"10.168.0.0\": invalid CIDR address: 10.168.0.0"},
           {"10.168.0.0/33", "iputil: bad overlay cidr \"10.168.0.0/33\": invalid CIDR address: 10.168.0.0/33"},
           {"fd00::/64", "iputil: overlay cidr \"fd00::/64\" must be IPv4"},
       }) {
    fakeStore s;
    auto a = NewAllocator(base::Context::Background(), s, c.cidr);
    ASSERT_FALSE(a.has_value()) << c.cidr;
    EXPECT_EQ(a.error().Text(), c.err);
  }
  const base::Error listErr("query virtual ips: boom");
  // The first round fails the held list, the second lets it pass empty and fails the pool. Both
  // must hand the store's error on as it is, with no prefix added.
  for (int which = 0; which < 2; ++which) {
    fakeStore s;
    (which == 0 ? s.heldErr : s.pooledErr) = listErr;
    auto a = NewAllocator(base::Context::Background(), s, "10.168.0.0/16");
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().SameAs(listErr));
  }
}

TEST(Allocator, ConcurrentCallersGetDistinctAddresses) {
  auto a = mustNew("10.168.0.0/16");
  constexpr int threads = 4, each = 500;
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own element without a lock.
  std::vector<std::vector<std::string>> got(threads);
  {
    // The inner scope ends by joining the threads, so got is complete and no longer written when
    // it is read below.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          auto ip = a->Allocate();
          if (!ip) return;
          got[t].push_back(*ip);
          // The extra address goes back at once and is not recorded, so another thread may rightly
          // receive it. At most 2000 kept and 4 extra addresses are out at a time, far from
          // exhausting the /16.
          if (i % 5 == 0) {  // take one more and give it back
            auto extra = a->Allocate();
            if (extra) (void)a->Release(*extra);
            (void)a->PeekFree(3);
          }
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // The set drops duplicates, so 4 * 500 = 2000 entries mean that no address was kept twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
  // Nothing kept is free, and the lowest free address is the first hole.
  std::uint32_t hole = 1;
  while (all.contains(base::Addr::FromUint32(0x0aa80000u + hole).String())) ++hole;
  // Every extra has been released by now, so the allocator's lowest free address must agree with
  // the first one missing from the kept set.
  EXPECT_EQ(a->PeekFree(1), std::vector<std::string>{base::Addr::FromUint32(0x0aa80000u + hole).String()});
  for (const auto& ip : a->PeekFree(50)) EXPECT_FALSE(all.contains(ip)) << ip;
}

// Any value with the two list operations builds an allocator.
struct plainLists {
  base::Result<std::vector<std::string>> ListAllVirtualIPs(const base::Context&) {
    return std::vector<std::string>{"10.0.0.1"};
  }
  base::Result<std::vector<std::string>> ListReclaimableVIPs(const base::Context&) {
    return std::vector<std::string>{"10.0.0.2"};
  }
};

// plainLists does not derive from devStore, so the template overload wraps it in its adapter. One
// address comes from each list, and .3 as the first free one shows that both were read.
TEST(Allocator, AcceptsAnyListProvider) {
  plainLists p;
  auto a = NewAllocator(base::Context::Background(), p, "10.0.0.0/24");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Allocate().value_or(""), "10.0.0.3");
}

TEST(ValidateVIP, Cases) {
  struct Case {
    std::string cidr, ip, err;
  };
  // The highest address of the range is accepted, as Allocate would hand it out too, and only the
  // network address is refused within it. The range text is checked first, so a bad one is
  // reported even with a good address.
  for (const auto& c : std::vector<Case>{
           {"10.168.0.0/16", "10.168.255.255", ""},
           {"10.168.0.0/16", "10.168.0.1", ""},
           {"10.168.0.0/16", "::ffff:10.168.3.4", ""},
           {"10.168.0.0/16", "10.168.0.0", "iputil: 10.168.0.0 is the network address"},
           {"10.168.0.0/16", "10.169.0.1", "iputil: 10.169.0.1 not in overlay range 10.168.0.0/16"},
           {"10.168.0.0/16", "fd00::1", "iputil: \"fd00::1\" is not an IPv4 address"},
           {"10.168.0.0/16", "host", "iputil: \"host\" is not an IPv4 address"},
           {"bad", "10.168.0.1", "iputil: bad cidr \"bad\": invalid CIDR address: bad"},
       }) {
    SCOPED_TRACE(c.cidr + " " + c.ip);
    auto r = ValidateVIP(c.cidr, c.ip);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(DeriveIPv6, Cases) {
  struct Case {
    std::string prefix, ip, want, err;
  };
  for (const auto& c : std::vector<Case>{
           {"fd5e:9a2c:4b71:1::/64", "10.168.3.7", "fd5e:9a2c:4b71:1::307", ""},
           {"fd5e:9a2c:4b71:1::/64", "10.168.0.5", "fd5e:9a2c:4b71:1::5", ""},
           {"fd5e:9a2c:4b71:1::/64", "10.168.255.255", "fd5e:9a2c:4b71:1::ffff", ""},
           {"fd5e:9a2c:4b71:1::/64", "10.169.0.0", "fd5e:9a2c:4b71:1::", ""},
           {"fd5e:9a2c:4b71::/48", "10.168.3.7", "", "iputil: prefix must be /64, got /48"},
           {"10.0.0.0/8", "10.168.3.7", "", "iputil: prefix must be IPv6, got 10.0.0.0/8"},
           {"fd5e:9a2c:4b71:1::/64", "::ffff:10.168.3.7", "", "iputil: address must be IPv4, got ::ffff:10.168.3.7"},
           {"fd5e:9a2c:4b71:1::/64", "fd00::1", "", "iputil: address must be IPv4, got fd00::1"},
       }) {
    SCOPED_TRACE(c.prefix + " " + c.ip);
    auto r = DeriveIPv6(c.prefix, c.ip);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  auto bad = DeriveIPv6("nonsense", "10.0.0.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("iputil: parse prefix: ")) << bad.error().Text();
  // The prefix is valid here, so the failure comes from the second parse: 256 does not fit an
  // octet.
  auto badv4 = DeriveIPv6("fd00::/64", "10.0.0.256");
  ASSERT_FALSE(badv4.has_value());
  EXPECT_TRUE(badv4.error().Text().starts_with("iputil: parse v4: ")) << badv4.error().Text();
}

}  // namespace
}  // namespace iputil
