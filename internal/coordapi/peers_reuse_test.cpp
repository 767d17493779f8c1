// Peer-list answers built from the store's shared account listings equal,
// byte for byte, answers built from fresh reads at the same moment, and
// answers spliced from entries encoded once per listing equal answers
// whose every entry is made and encoded for them, while a seeded random
// walk writes everything the answers read.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordapi/peerentries.h"
#include "internal/coordapi/peers.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace coordapi {
namespace {

using store::testing::Script;

void addAccount(store::sqliteStore& st, const std::string& id) {
  Script(st, fmt::format("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('{0}', "
                         "'{0}@example.com', 'h', '2026-01-01T00:00:00Z')",
                         id));
}

// Device i of the account, as enrolment leaves it.
protocol::Device testDevice(int i, const std::string& account) {
  protocol::Device d;
  d.ID = fmt::format("d{}", i);
  d.AccountID = account;
  d.Hostname = fmt::format("host-{}", i);
  d.OS = "linux";
  d.PublicKey = fmt::format("key-{}", i);
  d.VirtualIP = fmt::format("10.0.0.{}", i + 1);
  d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
  return d;
}

TEST(PeersReuse, RandomWritesLeaveReusedAnswersEqualToFreshOnes) {
  store::testing::TempDir dir;
  auto opened = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& st = **opened;
  const auto bg = base::Context::Background();
  std::mt19937 rng(31);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  const std::vector<std::string> accounts = {"a", "b", "c"};
  for (const auto& a : accounts) addAccount(st, a);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    const auto d = testDevice(i, accounts[static_cast<std::size_t>(i) % accounts.size()]);
    ASSERT_TRUE(st.CreateDevice(bg, d).has_value());
    ids.push_back(d.ID);
  }
  auto dev = [&] { return ids[pick(ids.size())]; };
  auto acct = [&] { return accounts[pick(accounts.size())]; };
  auto ignore = [](auto&&) {};
  base::Time now = base::Time::Unix(1'780'000'000);
  int shares = 0;
  int splicedAnswers = 0;

  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"stamp", [&] {
         now = now.Add(std::chrono::seconds(std::vector<int>{1, 60, 200}[pick(3)]));
         ignore(st.UpdateDeviceLastSeen(bg, dev(), now));
       }},
      {"stamp batch", [&] { st.coreForTest().FlushStamps(); }},
      {"endpoint", [&] { ignore(st.UpdateDeviceEndpoint(bg, dev(), fmt::format("192.0.2.{}:41641", pick(3)))); }},
      {"routes", [&] {
         store::DevicePatch p;
         p.AdvertisedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         if (pick(2)) p.ApprovedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         p.AdvertiseEnabled = pick(2) == 0;
         if (pick(3) == 0) p.PublicEndpoint = "198.51.100.7:41641";
         ignore(st.UpdateDevice(bg, dev(), p));
       }},
      {"suspend", [&] { ignore(st.SetDeviceSuspended(bg, dev(), pick(2) == 0, "admin")); }},
      {"pair policy", [&] {
         const std::vector<std::string> policies = {"blocked", "relay-only", "direct-only"};
         ignore(st.SetPairPolicy(bg, dev(), dev(), policies[pick(3)], pick(2) ? "r1" : "", "admin"));
       }},
      {"pair policy gone", [&] { ignore(st.DeletePairPolicy(bg, dev(), dev())); }},
      {"hub flag", [&] {
         auto id = dev();
         auto d = st.GetDevice(bg, id);
         if (d) ignore(st.SetDeviceManagementServer(bg, id, pick(2) == 0, d->AccountID, now));
       }},
      {"failover", [&] {
         auto id = dev();
         auto d = st.GetDevice(bg, id);
         if (d) ignore(st.SetDeviceFailover(bg, d->AccountID, id, pick(2) ? "r1" : "", pick(2) == 0));
       }},
      {"dial override", [&] { ignore(st.SetDerpDialOverride(bg, dev(), "r1", "203.0.113.9", 443, "admin")); }},
      {"dial override gone", [&] { ignore(st.DeleteDerpDialOverride(bg, dev(), "r1")); }},
      {"detach", [&] { ignore(st.SetDeviceDetached(bg, dev(), pick(2) ? std::optional<base::Time>(now) : std::nullopt)); }},
      {"revoke", [&] { ignore(st.RevokeDevice(bg, dev(), "")); }},
      {"restore", [&] { ignore(st.RestoreDevice(bg, dev())); }},
      {"share", [&] {
         store::CrossAccountShareRow s{.ID = fmt::format("s{}", shares++), .OwnerAccountID = acct(),
                                       .GranteeAccountID = acct(), .OwnerDeviceID = pick(2) ? dev() : "",
                                       .Status = "pending", .CreatedAt = now, .UpdatedAt = now,
                                       .Caps = {}};
         if (s.OwnerAccountID == s.GranteeAccountID) return;
         if (!st.CreateShare(bg, s)) return;
         ignore(st.AcceptShareWithDevTermRev(bg, s.ID, s.GranteeAccountID, 0, now));
       }},
      {"share revoked", [&] {
         if (shares == 0) return;
         auto s = st.GetShare(bg, fmt::format("s{}", pick(static_cast<std::size_t>(shares))));
         if (s) ignore(st.RevokeShare(bg, s->ID, s->OwnerAccountID));
       }},
      {"raw move", [&] { Script(st, fmt::format("UPDATE devices SET account_id = '{}' WHERE id = '{}'", acct(), dev())); }},
  };

  const std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  const std::vector<std::string> servers{"https://coord.example.com"};
  // Answers of a read-only box write nothing, so the builds below see one
  // moment. With entries, a device's own-account peers are spliced from
  // the cache's encoded entries, which carry over from step to step while
  // the listing does.
  peerEntryCache entries;
  auto answer = [&](const std::string& device, peerEntryCache* cache) {
    auto d = st.GetDeviceIncludingRevoked(bg, device);
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers, .Now = now,
                    .Entries = cache};
    peerListRequest req{.AccountID = d ? d->AccountID : "a", .DeviceID = device, .CallerIsHub = pick(4) == 0};
    if (pick(5) == 0) req.DeviceID.clear();  // an account-wide answer
    auto list = buildPeerListAnswer(bg, env, req, 7);
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    if (cache && !list->Own.empty()) ++splicedAnswers;
    auto text = encodePeerListAnswer(*list);
    return text ? *text : std::string("<encode failed>");
  };
  int compared = 0, dropped = 0;
  for (int i = 0; i < 600; ++i) {
    const auto& [name, step] = steps[pick(steps.size())];
    step();
    SCOPED_TRACE(fmt::format("step {} ({})", i, name));
    const auto device = dev();
    const auto seed = rng();
    rng.seed(seed);
    // From the listings kept across the step where it left them current.
    const std::string spliced = answer(device, &entries);
    rng.seed(seed);
    const std::string reused = answer(device, nullptr);
    ASSERT_EQ(spliced, reused);
    const bool drop = rng() % 2 == 0;
    if (drop) {
      // Nothing kept: every listing is read afresh (and kept for the next
      // step).
      st.coreForTest().listings().TouchAll();
      st.coreForTest().listings().Settle();
      rng.seed(seed);
      const std::string fresh = answer(device, nullptr);
      ASSERT_EQ(reused, fresh);
      ++dropped;
    }
    // Both took the shared rows; each own-account entry's last-seen time
    // is also the one a fresh read of the device gives, unwritten stamps
    // included (shared peers carry none).
    auto self = st.GetDeviceIncludingRevoked(bg, device);
    const std::string account = self ? self->AccountID : "a";
    auto body = nlohmann::json::parse(reused, nullptr, false);
    if (body.is_object() && body.contains("peers") && body["peers"].is_array()) {
      for (const auto& peer : body["peers"]) {
        if (peer.value("accountId", "") != account) continue;
        auto d = st.GetDevice(bg, peer.value("id", ""));
        ASSERT_TRUE(d.has_value()) << peer.dump();
        const std::string want = d->LastSeenAt ? *base::json::Encode(*d->LastSeenAt) : "absent";
        ASSERT_EQ(peer.contains("lastSeenAt") ? peer["lastSeenAt"].dump() : "absent", want) << peer.dump();
      }
    }
    // An answer takes its caller's own row and fail-over fact from the
    // account's listing: they are what the per-device reads give.
    if (auto own = st.GetDevice(bg, device); own) {
      auto listed = st.AccountDeviceListing(bg, own->AccountID);
      ASSERT_TRUE(listed.has_value());
      auto at = listed->IndexOf(device);
      ASSERT_TRUE(at.has_value());
      auto fromListing = listed->Device(*at);
      ASSERT_EQ(*base::json::Encode(fromListing), *base::json::Encode(*own));
      auto failover = st.GetDeviceFailover(bg, device);
      ASSERT_TRUE(failover.has_value());
      ASSERT_EQ(fromListing.FailoverCapable, failover->second);
    }
    ++compared;
  }
  EXPECT_EQ(compared, 600);
  EXPECT_GT(dropped, 200);
  // Encoded entries were shared: fewer listings encoded than answers spliced.
  EXPECT_GT(splicedAnswers, 100);
  EXPECT_LT(entries.EncodedForTest(), static_cast<std::size_t>(splicedAnswers));
}

TEST(PeersReuse, AStampBatchKeepsTheEncodedEntriesAndShowsItsStamps) {
  // A batch writes only last-seen columns, which no encoded entry holds:
  // the answers after it splice the entries encoded before it, and show
  // the written contact exactly as an answer that encodes every entry.
  store::testing::TempDir dir;
  auto opened = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& st = **opened;
  const auto bg = base::Context::Background();
  addAccount(st, "a");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st.CreateDevice(bg, testDevice(i, "a")).has_value());
  const std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  const std::vector<std::string> servers{"https://coord.example.com"};
  peerEntryCache entries;
  auto answer = [&](peerEntryCache* cache) {
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers,
                    .Now = base::Time::Unix(1'780'000'000), .Entries = cache};
    auto list = buildPeerListAnswer(bg, env, peerListRequest{.AccountID = "a", .DeviceID = "d0"}, 7);
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    auto text = encodePeerListAnswer(*list);
    return text ? *text : std::string("<encode failed>");
  };
  auto lastSeenOf = [](const std::string& text, const std::string& id) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    for (const auto& p : body.value("peers", nlohmann::json::array())) {
      if (p.value("id", "") == id) return p.contains("lastSeenAt") ? p["lastSeenAt"].get<std::string>() : "absent";
    }
    return std::string("missing");
  };
  ASSERT_EQ(answer(&entries), answer(nullptr));
  EXPECT_EQ(entries.EncodedForTest(), 1u);
  for (const auto& [at, written] : std::vector<std::pair<std::int64_t, std::string>>{
           {1'780'000'100, "2026-05-28T20:28:20Z"}, {1'780'000'101, "2026-05-28T20:28:21Z"}}) {
    ASSERT_TRUE(st.UpdateDeviceLastSeen(bg, "d1", base::Time::Unix(at)).has_value());
    st.coreForTest().FlushStamps();
    const std::string spliced = answer(&entries);
    EXPECT_EQ(spliced, answer(nullptr));
    EXPECT_EQ(lastSeenOf(spliced, "d1"), written);
    EXPECT_EQ(lastSeenOf(spliced, "d2"), "absent");
  }
  EXPECT_EQ(entries.EncodedForTest(), 1u);
  // A write of a column the entries hold encodes them again.
  ASSERT_TRUE(st.UpdateDeviceEndpoint(bg, "d2", "192.0.2.9:41641").has_value());
  EXPECT_EQ(answer(&entries), answer(nullptr));
  EXPECT_EQ(entries.EncodedForTest(), 2u);
}

}  // namespace
}  // namespace coordapi
