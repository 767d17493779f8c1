// Peer-list answers built from the store's shared account listings equal,
// byte for byte, answers built from fresh reads at the same moment, and
// answers spliced from entries encoded once per listing equal answers
// whose every entry is made and encoded for them, while a seeded random
// walk writes everything the answers read.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordapi/peerentries.h"
#include "internal/coordapi/peers.h"
#include "internal/store/keptreads.h"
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

// What the writes of a seeded random walk refer to: the store, the choices
// and the accounts and devices made for it.
struct walkState {
  // The store and the generator are borrowed from the test and must outlive this struct. Sharing
  // the generator means that a test which reseeds it also decides what the walk draws next.
  store::sqliteStore& st;
  std::mt19937& rng;
  std::vector<std::string> accounts;
  std::vector<std::string> ids;
  // Time as the walk sees it. Only the "stamp" step moves it, and the answers are built with it as
  // their present moment, so no result depends on the machine's clock.
  base::Time now = base::Time::Unix(1'780'000'000);
  // Counts the share ids handed out, not the shares that exist: a "share" step takes a number even
  // when it then gives up.
  int shares = 0;
  const base::Context bg = base::Context::Background();
  // Takes one draw from the generator and reduces it to 0..n-1. n must not be 0, so accounts and
  // ids have to be filled before any step runs.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  std::string dev() { return ids[pick(ids.size())]; }
  std::string acct() { return accounts[pick(accounts.size())]; }
};
using walkStep = std::pair<std::string, std::function<void()>>;

// Takes a write's result of whatever type and drops it. A random write may well be refused, and
// the walk does not mind, since what it checks is that the answers agree afterwards.
void ignore(auto&&) {}

// Writes of everything the answers read, one kind a step.
std::vector<walkStep> walkSteps(walkState& w) {
  // The steps hold w by reference and draw their devices, accounts and values when they are run,
  // not when the list is made. The walkState must therefore stay in place for as long as the list
  // is used.
  return {
      {"stamp", [&w] {
         // The jumps straddle the 120 s within which a hub is shown other accounts' devices. A
         // device stamped at T is still recent after a jump of 1 or 60, but a single jump of 200
         // puts it outside.
         w.now = w.now.Add(std::chrono::seconds(std::vector<int>{1, 60, 200}[w.pick(3)]));
         ignore(w.st.UpdateDeviceLastSeen(w.bg, w.dev(), w.now));
       }},
      {"stamp batch", [&w] { w.st.coreForTest().FlushStamps(); }},
      {"endpoint", [&w] {
         ignore(w.st.UpdateDeviceEndpoint(w.bg, w.dev(), fmt::format("192.0.2.{}:41641", w.pick(3))));
       }},
      {"routes", [&w] {
         // The patches differ in shape from run to run: approved routes are set in about half of
         // them and a public endpoint in about a third, with the field left unset otherwise.
         store::DevicePatch p;
         p.AdvertisedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         if (w.pick(2)) p.ApprovedRoutes = std::vector<std::string>{"10.9.0.0/16"};
         p.AdvertiseEnabled = w.pick(2) == 0;
         if (w.pick(3) == 0) p.PublicEndpoint = "198.51.100.7:41641";
         ignore(w.st.UpdateDevice(w.bg, w.dev(), p));
       }},
      {"suspend", [&w] { ignore(w.st.SetDeviceSuspended(w.bg, w.dev(), w.pick(2) == 0, "admin")); }},
      {"pair policy", [&w] {
         const std::vector<std::string> policies = {"blocked", "relay-only", "direct-only"};
         // The two devices are drawn separately, so a pair may name one device twice or reach
         // across accounts. The region is empty in about half of the writes.
         ignore(w.st.SetPairPolicy(w.bg, w.dev(), w.dev(), policies[w.pick(3)], w.pick(2) ? "r1" : "", "admin"));
       }},
      {"pair policy gone", [&w] { ignore(w.st.DeletePairPolicy(w.bg, w.dev(), w.dev())); }},
      {"hub flag", [&w] {
         // The id is drawn once and kept, because each call of dev() draws again. The account
         // passed with the write has to be that of the very device being written, hence the read
         // in between.
         auto id = w.dev();
         auto d = w.st.GetDevice(w.bg, id);
         if (d) ignore(w.st.SetDeviceManagementServer(w.bg, id, w.pick(2) == 0, d->AccountID, w.now));
       }},
      {"failover", [&w] {
         auto id = w.dev();
         auto d = w.st.GetDevice(w.bg, id);
         if (d) ignore(w.st.SetDeviceFailover(w.bg, d->AccountID, id, w.pick(2) ? "r1" : "", w.pick(2) == 0));
       }},
      {"dial override", [&w] {
         ignore(w.st.SetDerpDialOverride(w.bg, w.dev(), "r1", "203.0.113.9", 443, "admin"));
       }},
      {"dial override gone", [&w] { ignore(w.st.DeleteDerpDialOverride(w.bg, w.dev(), "r1")); }},
      {"detach", [&w] {
         // About half of the runs pass the walk's present time and the others pass no time at all,
         // so devices move both ways between detached and attached.
         ignore(w.st.SetDeviceDetached(w.bg, w.dev(), w.pick(2) ? std::optional<base::Time>(w.now) : std::nullopt));
       }},
      {"revoke", [&w] { ignore(w.st.RevokeDevice(w.bg, w.dev(), "")); }},
      {"restore", [&w] { ignore(w.st.RestoreDevice(w.bg, w.dev())); }},
      {"share", [&w] {
         // The number is used up here, before the checks below. If the first run draws "a" as both
         // owner and grantee, it returns with shares at 1 and no row s0. The device is drawn
         // regardless of the owner, and is left empty in about half of the runs.
         store::CrossAccountShareRow s{.ID = fmt::format("s{}", w.shares++), .OwnerAccountID = w.acct(),
                                       .GranteeAccountID = w.acct(), .OwnerDeviceID = w.pick(2) ? w.dev() : "",
                                       .Status = "pending", .CreatedAt = w.now, .UpdatedAt = w.now,
                                       .Caps = {}};
         if (s.OwnerAccountID == s.GranteeAccountID) return;
         if (!w.st.CreateShare(w.bg, s)) return;
         // Accepted in the same step that created it, in the name of the grantee, so that the
         // share can affect the answers compared right after this step.
         ignore(w.st.AcceptShareWithDevTermRev(w.bg, s.ID, s.GranteeAccountID, 0, w.now));
       }},
      {"share revoked", [&w] {
         // Without this check pick(0) would divide by zero. The id drawn below may still belong to
         // a share that was never created, which is why the lookup is tested before the
         // revocation.
         if (w.shares == 0) return;
         auto s = w.st.GetShare(w.bg, fmt::format("s{}", w.pick(static_cast<std::size_t>(w.shares))));
         if (s) ignore(w.st.RevokeShare(w.bg, s->ID, s->OwnerAccountID));
       }},
      {"raw move", [&w] {
         // Moves a device to another account in plain SQL instead of through a store method, so a
         // kept listing of either account has to be found out of date without such a call to
         // announce it. The account drawn may be the one the device is already in.
         Script(w.st, fmt::format("UPDATE devices SET account_id = '{}' WHERE id = '{}'", w.acct(), w.dev()));
       }},
  };
}

// Each round makes one write, then puts one question two or three ways: with the entry cache,
// without it, and in about half of the rounds once more after the kept listings are dropped. Any
// difference in the text ends the test, with the step's number and name in the trace.
TEST(PeersReuse, RandomWritesLeaveReusedAnswersEqualToFreshOnes) {
  store::testing::TempDir dir;
  auto opened = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& st = **opened;
  const auto bg = base::Context::Background();
  std::mt19937 rng(31);
  // Draws from the same generator as walkState::pick, so reseeding it rewinds the choices made
  // inside the answers as well.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  const std::vector<std::string> accounts = {"a", "b", "c"};
  for (const auto& a : accounts) addAccount(st, a);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Devices are dealt out in turn: d0, d3, d6 and d9 go to "a", d1, d4, d7 and d10 to "b", and
    // the rest to "c".
    const auto d = testDevice(i, accounts[static_cast<std::size_t>(i) % accounts.size()]);
    ASSERT_TRUE(st.CreateDevice(bg, d).has_value());
    ids.push_back(d.ID);
  }
  auto dev = [&] { return ids[pick(ids.size())]; };
  int splicedAnswers = 0;

  // The struct takes its own copies of accounts and ids, so it is made only after the devices
  // exist. An id added to the local list later would not reach the steps.
  walkState w{.st = st, .rng = rng, .accounts = accounts, .ids = ids};
  // A reference, not a copy: the answers below must be built at the time the latest "stamp" step
  // has set.
  base::Time& now = w.now;
  const std::vector<walkStep> steps = walkSteps(w);

  // The region is the same "r1" that the steps name in pair policies, fail-over reports and dial
  // overrides, so those writes refer to a relay that is really served.
  const std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  const std::vector<std::string> servers{"https://coord.example.com"};
  // Answers of a read-only box write nothing, so the builds below see one
  // moment. With entries, a device's own-account peers are spliced from
  // the cache's encoded entries, which carry over from step to step while
  // the listing does.
  peerEntryCache entries;
  // Each call takes two draws, first for the hub flag and then for leaving out the device id. Two
  // calls therefore ask the same question only if the generator is set to the same seed before
  // each.
  auto answer = [&](const std::string& device, peerEntryCache* cache) {
    // Revoked devices are looked up too, so a device the walk has revoked still asks under its own
    // account instead of falling back to "a".
    auto d = st.GetDeviceIncludingRevoked(bg, device);
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers, .Now = now,
                    .Entries = cache};
    peerListRequest req{.AccountID = d ? d->AccountID : "a", .DeviceID = device, .CallerIsHub = pick(4) == 0};
    if (pick(5) == 0) req.DeviceID.clear();  // an account-wide answer
    auto list = buildPeerListAnswer(bg, env, req, 7);
    // A failed build becomes text like any other answer, so the builds must also agree on whether
    // they fail and with what message.
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    if (cache && !list->Own.empty()) ++splicedAnswers;
    auto text = encodePeerListAnswer(*list);
    keepAnswerLists(*list);  // as the server does: the next answer builds on the lists kept
    return text ? *text : std::string("<encode failed>");
  };
  int compared = 0, dropped = 0;
  for (int i = 0; i < 600; ++i) {
    const auto& [name, step] = steps[pick(steps.size())];
    step();
    SCOPED_TRACE(fmt::format("step {} ({})", i, name));
    const auto device = dev();
    // The seed is itself drawn from the generator, so the whole run still follows from the
    // starting seed 31. Setting it before each build replays the same two draws and with them the
    // same request.
    const auto seed = rng();
    rng.seed(seed);
    // From the listings kept across the step where it left them current.
    const std::string spliced = answer(device, &entries);
    rng.seed(seed);
    const std::string reused = answer(device, nullptr);
    ASSERT_EQ(spliced, reused);
    // This is the third draw after the seed, behind the two taken by the answer, so it does not
    // disturb the request being compared.
    const bool drop = rng() % 2 == 0;
    if (drop) {
      // Nothing kept: every listing is read afresh (and kept for the next
      // step).
      ASSERT_TRUE(store::testing::DropListings(st).has_value());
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
    // Parsing is told not to throw: a text such as "<failed: ...>" yields a value that is no
    // object, and the checks on the peers are skipped for it.
    auto body = nlohmann::json::parse(reused, nullptr, false);
    if (body.is_object() && body.contains("peers") && body["peers"].is_array()) {
      for (const auto& peer : body["peers"]) {
        // Hub answers and shares bring in peers of other accounts, which are left out of the
        // last-seen check.
        if (peer.value("accountId", "") != account) continue;
        auto d = st.GetDevice(bg, peer.value("id", ""));
        ASSERT_TRUE(d.has_value()) << peer.dump();
        const std::string want = d->LastSeenAt ? *base::json::Encode(*d->LastSeenAt) : "absent";
        // Both sides are JSON text, so a time carries its quotation marks while the bare word
        // absent does not. A missing field can therefore never pass for a time.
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
  // The assertions above leave the test at the first mismatch, so reaching 600 means every round
  // was compared in full. About 300 drops are expected, and the bound of 200 below catches a walk
  // that hardly tested fresh reads.
  EXPECT_EQ(compared, 600);
  EXPECT_GT(dropped, 200);
  // Encoded entries were shared: fewer listings encoded than answers spliced.
  EXPECT_GT(splicedAnswers, 100);
  EXPECT_LT(entries.EncodedForTest(), static_cast<std::size_t>(splicedAnswers));
}

// The cache's count of encoded listings tells splicing from encoding again: it is 1 after the
// first answer, still 1 after two stamp batches, and 2 after an endpoint write.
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
  // The present moment is fixed here, so two answers can differ only through what was written to
  // the store between them.
  auto answer = [&](peerEntryCache* cache) {
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers,
                    .Now = base::Time::Unix(1'780'000'000), .Entries = cache};
    auto list = buildPeerListAnswer(bg, env, peerListRequest{.AccountID = "a", .DeviceID = "d0"}, 7);
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    auto text = encodePeerListAnswer(*list);
    return text ? *text : std::string("<encode failed>");
  };
  // Keeps two cases apart: "absent" is a peer that is listed without a last-seen time, "missing"
  // is a peer that is not listed at all.
  auto lastSeenOf = [](const std::string& text, const std::string& id) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    for (const auto& p : body.value("peers", nlohmann::json::array())) {
      if (p.value("id", "") == id) return p.contains("lastSeenAt") ? p["lastSeenAt"].get<std::string>() : "absent";
    }
    return std::string("missing");
  };
  ASSERT_EQ(answer(&entries), answer(nullptr));
  EXPECT_EQ(entries.EncodedForTest(), 1u);
  // The fixed moment 1'780'000'000 is 20:26:40 on that day, so 100 seconds later is 20:28:20. The
  // second round, one second on, shows that a later batch replaces the time spliced in by the
  // first.
  for (const auto& [at, written] : std::vector<std::pair<std::int64_t, std::string>>{
           {1'780'000'100, "2026-05-28T20:28:20Z"}, {1'780'000'101, "2026-05-28T20:28:21Z"}}) {
    ASSERT_TRUE(st.UpdateDeviceLastSeen(bg, "d1", base::Time::Unix(at)).has_value());
    // Writes the stamp out now. Until a flush it may be held outside the database, and the case
    // meant here is the batch write itself.
    st.coreForTest().FlushStamps();
    const std::string spliced = answer(&entries);
    EXPECT_EQ(spliced, answer(nullptr));
    EXPECT_EQ(lastSeenOf(spliced, "d1"), written);
    EXPECT_EQ(lastSeenOf(spliced, "d2"), "absent");
  }
  EXPECT_EQ(entries.EncodedForTest(), 1u);
  // A write of a column the entries hold encodes them again.
  ASSERT_TRUE(st.UpdateDeviceEndpoint(bg, "d2", "192.0.2.9:41641").has_value());
  // The answer without a cache adds nothing to the count, so the step from 1 to 2 comes from the
  // cached build alone.
  EXPECT_EQ(answer(&entries), answer(nullptr));
  EXPECT_EQ(entries.EncodedForTest(), 2u);
}

// The account of every column kind filled and empty: a device with every
// listed column set (lists of several items, a long name, text beyond
// ASCII), one with every column empty or NULL that may be, one whose
// texts are present but empty, a detached one and a plain one.
void writeEveryKind(store::sqliteStore& st) {
  addAccount(st, "a");
  // Must stay equal to the 300-letter string in the test that pins the bytes, which puts it into
  // the expected host name.
  const std::string longName(300, 'h');
  Script(st, fmt::format(
                 "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_seen_at, "
                 "is_exit_node_candidate, last_endpoint, virtual_ipv6, tags, advertised_routes, local_endpoints, "
                 "version, key_expiry_disabled, applied_vip, note, home_region_id, failover_capable, "
                 "local_endpoints_info, online_since_at, dns_forwarder_active, split_dns_rules, advertise_enabled, "
                 "public_endpoint, derp_dial_actual, detached_at, approved_routes, agent_session_id) VALUES "
                 "('full', 'a', '主机-{0}', 'linux', 'key-full', '10.0.0.1', '2026-01-01T00:00:01Z', "
                 "'2026-01-02T03:04:05.123456789Z', 1, '198.51.100.1:41641', 'fd7a::1', '[\"tag:a\",\"tag:b\"]', "
                 "'[\"10.9.0.0/16\",\"10.8.0.0/16\"]', '[\"192.168.1.2:41641\",\"[fe80::1]:41641\"]', 'v2.20.0', 1, "
                 "'10.0.0.1', 'a note', 'r1', 1, "
                 "'[{{\"addr\":\"192.168.1.2:41641\",\"adapter\":\"eth0\",\"kind\":\"lan\"}},{{\"addr\":\"10.1.1.1:1\"}}]', "
                 "'2026-01-02T00:00:00Z', 1, "
                 "'[{{\"domainSuffix\":\"corp.example\",\"dnsServerIP\":\"10.0.0.53\"}},"
                 "{{\"domainSuffix\":\"lab.example\",\"dnsServerIP\":\"10.0.0.54\"}}]', 1, "
                 "'203.0.113.5:41641', '{{\"r1\":\"203.0.113.9:443\",\"r2\":\"203.0.113.10:443\"}}', NULL, "
                 "'[\"10.9.0.0/16\"]', 'abcdef0123')",
                 longName));
  // Columns not named here take whatever the table gives by default. The expected entry for this
  // device has no endpoint or IPv6 field, unlike that of "blank" below.
  Script(st,
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
         "('bare', 'a', '', '', 'key-bare', '10.0.0.2', '2026-01-01T00:00:02Z')");
  // This text is not formatted, so its single braces are stored as they stand. Of the empty texts,
  // only the endpoint and the IPv6 address appear in the expected entry, as "", and the empty
  // lists are left out.
  Script(st,
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, last_endpoint, "
         "virtual_ipv6, tags, advertised_routes, local_endpoints, version, applied_vip, note, home_region_id, "
         "local_endpoints_info, split_dns_rules, public_endpoint, derp_dial_actual, approved_routes, "
         "agent_session_id) VALUES ('blank', 'a', 'blank', 'linux', 'key-blank', '10.0.0.3', "
         "'2026-01-01T00:00:03Z', '', '', '[]', '[]', '[]', '', '', '', '', '[]', '[]', '', '{}', '[]', '')");
  // Detached, so it must appear in none of the expected answers, not even in the one for the whole
  // account.
  Script(st,
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, detached_at) VALUES "
         "('gone', 'a', 'gone', 'linux', 'key-gone', '10.0.0.4', '2026-01-01T00:00:04Z', '2026-01-03T00:00:00Z')");
  // Reports fail-over, as "full" does and "bare" does not, which lets the test check that a peer's
  // failoverCapable is shown or withheld depending on the caller.
  Script(st,
         "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, failover_capable) "
         "VALUES ('plain', 'a', 'plain', 'linux', 'key-plain', '10.0.0.5', '2026-01-01T00:00:05Z', 1)");
}

TEST(PeersReuse, AnswersOverEveryColumnKindKeepTheirBytes) {
  // The answers' bytes as pinned here: built from the shared listing, with
  // entries spliced from the encoded ones and without, for each caller
  // (whose own entry is made from its listed row) and for the whole account.
  store::testing::TempDir dir;
  auto opened = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& st = **opened;
  const auto bg = base::Context::Background();
  writeEveryKind(st);
  const std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  const std::vector<std::string> servers{"https://coord.example.com"};
  peerEntryCache entries;
  auto answer = [&](const std::string& device, peerEntryCache* cache) {
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers,
                    .Now = base::Time::Unix(1'780'000'000), .Entries = cache};
    auto list = buildPeerListAnswer(bg, env, peerListRequest{.AccountID = "a", .DeviceID = device}, 7);
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    auto text = encodePeerListAnswer(*list);
    return text ? *text : std::string("<encode failed>");
  };
  const std::string h300(300, 'h');
  // The entries the answers list: as the device itself and the whole
  // account see it, or as a peer does.
  const std::map<std::string, std::string> entry = {
      {"full",
       R"json({"id":"full","accountId":"a","hostname":"主机-)json"
       + h300 +
       R"json(","os":"linux","publicKey":"key-full","virtualIP":"10.0.0.1","createdAt":"2026-01-01T00:00:0)json"
       R"json(1Z","lastSeenAt":"2026-01-02T03:04:05.123456789Z","endpoint":"198.51.100.1:41641","virtualIP)json"
       R"json(v6":"fd7a::1","isExitNodeCandidate":true,"dnsForwarderActive":true,"tags":["tag:a","tag:b"],)json"
       R"json("advertisedRoutes":["10.9.0.0/16"],"advertiseEnabled":true,"publicEndpoint":"203.0.113.5:416)json"
       R"json(41","splitDNSRules":[{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"},{"domainSuffi)json"
       R"json(x":"lab.example","dnsServerIP":"10.0.0.54"}],"localEndpoints":["192.168.1.2:41641","[fe80::1)json"
       R"json(]:41641"],"localEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"lan"},{)json"
       R"json("addr":"10.1.1.1:1"}],"version":"v2.20.0","keyExpiryDisabled":true,"failoverCapable":true,"d)json"
       R"json(erpDialActual":{"r1":"203.0.113.9:443","r2":"203.0.113.10:443"},"homeRegionID":"r1"})json"},
      {"bare",
       R"json({"id":"bare","accountId":"a","hostname":"","os":"","publicKey":"key-bare","virtualIP":"10.0.)json"
       R"json(0.2","createdAt":"2026-01-01T00:00:02Z","isExitNodeCandidate":false})json"},
      {"blank",
       R"json({"id":"blank","accountId":"a","hostname":"blank","os":"linux","publicKey":"key-blank","virtu)json"
       R"json(alIP":"10.0.0.3","createdAt":"2026-01-01T00:00:03Z","endpoint":"","virtualIPv6":"","isExitNo)json"
       R"json(deCandidate":false})json"},
      {"plain",
       R"json({"id":"plain","accountId":"a","hostname":"plain","os":"linux","publicKey":"key-plain","virtu)json"
       R"json(alIP":"10.0.0.5","createdAt":"2026-01-01T00:00:05Z","isExitNodeCandidate":false,"failoverCap)json"
       R"json(able":true})json"},
      {"full seen by bare",
       R"json({"id":"full","accountId":"a","hostname":"主机-)json"
       + h300 +
       R"json(","os":"linux","publicKey":"key-full","virtualIP":"10.0.0.1","createdAt":"2026-01-01T00:00:0)json"
       R"json(1Z","lastSeenAt":"2026-01-02T03:04:05.123456789Z","endpoint":"198.51.100.1:41641","virtualIP)json"
       R"json(v6":"fd7a::1","isExitNodeCandidate":true,"dnsForwarderActive":true,"tags":["tag:a","tag:b"],)json"
       R"json("advertisedRoutes":["10.9.0.0/16"],"advertiseEnabled":true,"staticEndpoint":true,"splitDNSRu)json"
       R"json(les":[{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"},{"domainSuffix":"lab.example)json"
       R"json(","dnsServerIP":"10.0.0.54"}],"localEndpoints":["192.168.1.2:41641","[fe80::1]:41641"],"loca)json"
       R"json(lEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"lan"},{"addr":"10.1.1.)json"
       R"json(1:1"}],"version":"v2.20.0","keyExpiryDisabled":true,"derpDialActual":{"r1":"203.0.113.9:443")json"
       R"json(,"r2":"203.0.113.10:443"},"homeRegionID":"r1"})json"},
      {"plain seen by bare",
       R"json({"id":"plain","accountId":"a","hostname":"plain","os":"linux","publicKey":"key-plain","virtu)json"
       R"json(alIP":"10.0.0.5","createdAt":"2026-01-01T00:00:05Z","isExitNodeCandidate":false})json"},
      {"full seen by plain",
       R"json({"id":"full","accountId":"a","hostname":"主机-)json"
       + h300 +
       R"json(","os":"linux","publicKey":"key-full","virtualIP":"10.0.0.1","createdAt":"2026-01-01T00:00:0)json"
       R"json(1Z","lastSeenAt":"2026-01-02T03:04:05.123456789Z","endpoint":"198.51.100.1:41641","virtualIP)json"
       R"json(v6":"fd7a::1","isExitNodeCandidate":true,"dnsForwarderActive":true,"tags":["tag:a","tag:b"],)json"
       R"json("advertisedRoutes":["10.9.0.0/16"],"advertiseEnabled":true,"staticEndpoint":true,"splitDNSRu)json"
       R"json(les":[{"domainSuffix":"corp.example","dnsServerIP":"10.0.0.53"},{"domainSuffix":"lab.example)json"
       R"json(","dnsServerIP":"10.0.0.54"}],"localEndpoints":["192.168.1.2:41641","[fe80::1]:41641"],"loca)json"
       R"json(lEndpointsInfo":[{"addr":"192.168.1.2:41641","adapter":"eth0","kind":"lan"},{"addr":"10.1.1.)json"
       R"json(1:1"}],"version":"v2.20.0","keyExpiryDisabled":true,"failoverCapable":true,"derpDialActual":)json"
       R"json({"r1":"203.0.113.9:443","r2":"203.0.113.10:443"},"homeRegionID":"r1"})json"},
  };
  // Names the entries by their keys in the map above. A "seen by" key is used where the caller
  // changes the bytes: other devices see staticEndpoint in place of publicEndpoint on "full", and
  // "bare", which has no fail-over, sees no failoverCapable on its peers.
  struct Case {
    std::string device;
    std::vector<std::string> peers;  // the entries, in order
  };
  // The caller's own entry comes first and the others follow in order of creation, so "plain",
  // created last, is followed by "full", "bare" and "blank". An empty device id asks for the whole
  // account.
  for (const auto& c : std::vector<Case>{
           {"full", {"full", "bare", "blank", "plain"}},
           {"bare", {"bare", "full seen by bare", "blank", "plain seen by bare"}},
           {"plain", {"plain", "full seen by plain", "bare", "blank"}},
           {"", {"full", "bare", "blank", "plain"}},
       }) {
    SCOPED_TRACE(c.device);
    // The version is the 7 passed to the build, written as a JSON string.
    std::string want = R"json({"version":"7","peers":[)json";
    for (std::size_t i = 0; i < c.peers.size(); ++i) want += (i ? "," : "") + entry.at(c.peers[i]);
    want += R"json(],"coordServers":["https://coord.example.com"],"writable":false})json";
    // One cache serves all the cases, so the later callers are answered from a cache that earlier
    // callers have already used, which must not let one caller's view leak into another's.
    EXPECT_EQ(answer(c.device, &entries), want);
    EXPECT_EQ(answer(c.device, nullptr), want);
  }
}

// The reads an answer takes from the tables the store watches (settings,
// suspensions, pair policies, shares, pending diagnostics) are kept while
// the tables are unchanged: answers built with them equal, byte for byte,
// answers built with every read going to the database, while the walk
// writes everything the answers read, those tables among it.
TEST(PeersReuse, KeptReadsLeaveAnswersEqualToFreshOnes) {
  store::testing::TempDir dir;
  auto opened = store::Open(dir.File("coord.db"), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  auto& st = **opened;
  const auto bg = base::Context::Background();
  std::mt19937 rng(47);
  // Only the accounts are filled here. The ids are added as the devices are created, and all of
  // them must be in place before the first step draws one.
  walkState w{.st = st, .rng = rng, .accounts = {"a", "b", "c"}};
  for (const auto& a : w.accounts) addAccount(st, a);
  for (int i = 0; i < 9; ++i) {
    const auto d = testDevice(i, w.accounts[static_cast<std::size_t>(i) % w.accounts.size()]);
    ASSERT_TRUE(st.CreateDevice(bg, d).has_value());
    w.ids.push_back(d.ID);
  }
  std::vector<walkStep> steps = walkSteps(w);
  int diags = 0;
  steps.insert(steps.end(), {
      {"coord servers", [&] {
         // Covers a list of one, a list of two and an empty value. The next step deletes the
         // setting, so an empty value and no row at all are both met.
         const std::vector<std::string> lists = {R"(["https://one.example.com"])",
                                                 R"(["https://one.example.com","https://two.example.com"])", ""};
         ignore(st.SetSetting(bg, "coord_servers", lists[w.pick(3)], w.now));
       }},
      {"coord servers gone", [&] { ignore(st.DeleteSetting(bg, "coord_servers")); }},
      {"devterm mode", [&] {
         // The value "bogus" is neither of the two modes beside it, so an unknown mode is also
         // read both ways.
         ignore(st.SetSetting(bg, "devterm_mode", std::vector<std::string>{"off", "on", "bogus"}[w.pick(3)], w.now));
       }},
      {"diagnostic", [&] {
         // The row is filed under account "a" even when the device drawn belongs to another. It
         // expires 300 s ahead on the walk's clock, so two jumps of 200 are enough to outdate it
         // while it is still pending.
         ignore(st.EnqueueDiagRequest(
             bg, store::DiagRequestRow{.ID = fmt::format("q{}", diags++), .AccountID = "a", .DeviceID = w.dev(),
                                       .Action = "ping", .Params = R"({"n":1})", .Status = "pending",
                                       .CreatedAt = w.now, .ExpiresAt = w.now.Add(std::chrono::seconds(300))}));
       }},
      {"diagnostic done", [&] {
         // The + 1 keeps the range at 1 or more while nothing is queued. It also means that the id
         // may be the next unused one, in which case the update touches no row.
         Script(st, fmt::format("UPDATE diag_requests SET status = 'done' WHERE id = 'q{}'", w.pick(diags + 1)));
       }},
      {"raw suspension", [&] {
         // Flips the flag between 0 and 1 in plain SQL, and does nothing for a device without a
         // status row. The watch on the table has to notice a change that no store method
         // reported.
         Script(st, fmt::format("UPDATE device_status SET suspended = 1 - suspended WHERE device_id = '{}'", w.dev()));
       }},
      {"raw pair policy", [&] { Script(st, "UPDATE pair_link_policy SET policy = 'blocked'"); }},
      {"shares gone", [&] { Script(st, "DELETE FROM cross_account_shares"); }},
  });

  const std::vector<protocol::DerpRegion> regions{{.RegionID = "r1", .Hostname = "relay1.example.com", .Port = 443}};
  const std::vector<std::string> servers{"https://coord.example.com"};
  peerEntryCache entries;
  // A read-only box's answers write nothing, so both builds see one moment.
  auto answer = [&](const peerListRequest& req) {
    peerListEnv env{.Store = st, .Regions = regions, .Writable = false, .DefaultCoordServers = servers,
                    .Now = w.now, .Entries = &entries};
    auto list = buildPeerListAnswer(bg, env, req, 7);
    if (!list) return std::string("<failed: ") + list.error().Message + ">";
    auto text = encodePeerListAnswer(*list);
    keepAnswerLists(*list);
    return text ? *text : std::string("<encode failed>");
  };
  auto& watch = keptReads(st.coreForTest()).watch;
  std::set<std::string> distinct;
  for (int i = 0; i < 500; ++i) {
    const auto& [name, step] = steps[w.pick(steps.size())];
    step();
    SCOPED_TRACE(fmt::format("step {} ({})", i, name));
    const auto device = w.dev();
    auto d = st.GetDeviceIncludingRevoked(bg, device);
    peerListRequest req{.AccountID = d ? d->AccountID : "a", .DeviceID = device, .CallerIsHub = w.pick(4) == 0};
    if (w.pick(5) == 0) req.DeviceID.clear();
    // Built first, so that it relies on reads kept from earlier rounds wherever the step just run
    // left them current.
    const std::string kept = answer(req);
    // With keeping off, the second build reads everything from the database. Keeping is turned on
    // again before the comparison, so the next round starts in the normal state.
    watch.SetKeeping(false);
    const std::string fresh = answer(req);
    watch.SetKeeping(true);
    ASSERT_EQ(kept, fresh);
    // Gathers the different texts seen. A walk whose writes never reached the answers would
    // compare equal every time, and the size of this set is what would give it away.
    distinct.insert(kept);
  }
  // The walk moved the answers around (not one answer compared 500 times).
  EXPECT_GT(distinct.size(), 100u);
}

}  // namespace
}  // namespace coordapi
