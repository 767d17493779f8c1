// Terminal relays and join tokens: enrolment and its refusals, the relay's
// other state changes, deletion and replacement of the default with their
// dependants, and standby copies older than the tables or the enrolment
// address.
#include "internal/store/devterm_relays.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "internal/base/testcontext.h"
#include "internal/store/devices_testutil.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// A fixed start in whole seconds: expiry checks do not depend on the wall clock, and stored times
// compare equal when read back.
const base::Time relaysT0 = base::Time::Unix(1'800'000'000);

// Offsets are in seconds from relaysT0, so at(3599) is the last second at which a token with the
// default lifetime still works.
base::Time at(std::int64_t sec) { return base::Time::Unix(relaysT0.Unix() + sec); }

// Seeds one account and one device that is already revoked but still has 100.64.0.9. That address
// serves the refused enrolment case, and the device id d1 is reused for the host, choice and lease
// rows in the replacement test.
class DevTermRelays : public testing::SeededStore {
 protected:
  DevTermRelays()
      : SeededStore(
            "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't');"
            "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) "
            "VALUES ('d1', 'o', 'h', 'linux', 'dk1', '100.64.0.9', 't', '2026-01-01T00:00:00Z')") {}
  static DevTermRelay relay(const std::string& id, bool isDefault = false) {
    return {.RelayID = id, .Name = "Relay " + id, .EntryOrigin = "https://" + id + ".example", .IsDefault = isDefault,
            .StaticEndpoint = "198.51.100.1:443", .HomeRegionID = "eu"};
  }
  // The lifetime counts from relaysT0 and not from the time of the call: a token made for a step
  // at(6) still expires at(3600).
  static DevTermRelayJoinToken token(const std::string& hash, const std::string& relayID, std::int64_t ttl = 3600) {
    return {.TokenHash = hash, .RelayID = relayID, .ExpiresAt = at(ttl)};
  }
  static DevTermRelayEnrollment enrolment(const std::string& hash, const std::string& relayID,
                                          const std::string& key, const std::string& vip) {
    return {.TokenHash = hash, .RelayID = relayID, .WGPublicKey = key, .VirtualIP = vip,
            .StaticEndpoint = "203.0.113.5:443", .HomeRegionID = "us", .CertSerial = "0a1b",
            .CertExpiresAt = at(86400), .EnrollRemote = "192.0.2.7"};
  }
  // A failed ASSERT in a helper leaves just the helper, so the test would carry on without the
  // relay and fail again further down.
  void create(const std::string& id, const std::string& hash, bool isDefault = false) {
    auto r = s_->CreateDevTermRelay(bg, relay(id, isDefault), token(hash, id), relaysT0);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  std::string state(const std::string& id) { return s_->GetDevTermRelay(bg, id).value().State; }
  // Meant for a token that exists, because it takes the value of the lookup without checking for
  // an error.
  bool tokenUsed(const std::string& hash) { return s_->GetDevTermRelayJoinToken(bg, hash).value().UsedAt.has_value(); }
};

// The refused attempts run first against the same relay and token that succeed afterwards, so the
// success also shows that the refusals used nothing up.
TEST_F(DevTermRelays, EnrolmentActivatesWithAnUnusedTokenOfItsOwnBeforeItsExpiry) {
  create("r1", "h1");
  create("r2", "h2");
  struct Case {
    std::string name, hash, relay;
    base::Time now;
  };
  // Each case fails a different check. At 3600 the test now < ExpiresAt is false, since both are
  // equal; h2 is valid but belongs to r2; hx has no row at all.
  for (const auto& c : std::vector<Case>{{"at the expiry exactly", "h1", "r1", at(3600)},
                                         {"another relay's token", "h2", "r1", relaysT0},
                                         {"unknown hash", "hx", "r1", relaysT0}}) {
    auto e = s_->EnrollDevTermRelay(bg, enrolment(c.hash, c.relay, "K1", "100.64.0.2"), c.now);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_TRUE(base::Is(e.error(), ErrNotFound)) << c.name << ": " << e.error().Text();
    EXPECT_EQ(state("r1"), "pending") << c.name;
  }
  EXPECT_FALSE(tokenUsed("h1"));

  // One second before the expiry. The same hash, key and address were refused at 3600, so the time
  // alone makes the difference.
  auto e = s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", "K1", "100.64.0.2"), at(3599));
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->State, "active");
  EXPECT_EQ(e->WGPublicKey, "K1");
  EXPECT_EQ(e->VirtualIP, "100.64.0.2");
  EXPECT_EQ(e->StaticEndpoint, "203.0.113.5:443");
  EXPECT_EQ(e->HomeRegionID, "us");
  EXPECT_EQ(e->CertSerial, "0a1b");
  EXPECT_EQ(e->CertExpiresAt, at(86400));
  EXPECT_EQ(e->EnrollRemote, "192.0.2.7");
  // The time passed to the call, not the creation time relaysT0, so enrolment did move updated_at.
  EXPECT_EQ(e->UpdatedAt, at(3599));
  EXPECT_EQ(s_->GetDevTermRelayJoinToken(bg, "h1").value().UsedAt, at(3599));
  EXPECT_TRUE(s_->HasDevTermRelayPublicKey(bg, "K1").value());
  EXPECT_FALSE(s_->HasDevTermRelayPublicKey(bg, "K2").value());

  // A used token (of a relay that is active by now) is refused the same way.
  auto again = s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", "K1", "100.64.0.2"), at(1));
  // The attempt is made at second 1, long before the expiry, so the token's age cannot be the
  // reason for the refusal.
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
}

// Covers the two ways an address or key can be taken, and checks after each refusal that h1 could
// still be used.
TEST_F(DevTermRelays, RefusedEnrolmentLeavesTheTokenUnusedAndTheRelayPending) {
  create("r1", "h1");
  create("r2", "h2");
  ASSERT_TRUE(s_->EnrollDevTermRelay(bg, enrolment("h2", "r2", "K2", "100.64.0.3"), relaysT0));
  struct Case {
    std::string name, key, vip;
  };
  // The device case is refused before any write. The other two fail in the relay UPDATE, after the
  // token was marked used in the same transaction, so for them the unused token proves the
  // rollback. Each case clashes in one value and leaves the other free.
  for (const auto& c : std::vector<Case>{{"a revoked device holds the address", "K1", "100.64.0.9"},
                                         {"another relay holds the key", "K2", "100.64.0.4"},
                                         {"another relay holds the address", "K1", "100.64.0.3"}}) {
    auto e = s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", c.key, c.vip), relaysT0);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_TRUE(base::Is(e.error(), ErrDuplicate)) << c.name << ": " << e.error().Text();
    EXPECT_FALSE(tokenUsed("h1")) << c.name;
    EXPECT_EQ(state("r1"), "pending") << c.name;
  }
  // A disabled relay does not enrol, whatever its token.
  ASSERT_TRUE(s_->DisableDevTermRelay(bg, "r1", relaysT0));
  // The token is unused and unexpired and the address is free, which leaves the relay's state as
  // the cause.
  EXPECT_TRUE(base::Is(s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", "K1", "100.64.0.4"), relaysT0).error(),
                       ErrNotFound));
}

// Both threads ask for the same address but with different keys. The loser is expected to stop at
// the used token with ErrNotFound, not to reach the address clash, which would give ErrDuplicate.
TEST_F(DevTermRelays, TwoEnrolmentsWithOneTokenExactlyOneSucceeds) {
  create("r1", "h1");
  std::atomic<int> ok{0}, notFound{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto e = s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", "K" + std::to_string(i), "100.64.0.2"), relaysT0);
      // Another kind of error raises neither counter, so the sums below would then fail the test.
      if (e) ++ok;
      else if (base::Is(e.error(), ErrNotFound)) ++notFound;
    });
  }
  // Destroying a jthread joins it, so both enrolments have finished before the counters are read.
  threads.clear();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(notFound.load(), 1);
}

// One relay is taken through its states in sequence, and each step starts from what the previous
// one left. The times rise with the steps, so a stored time tells which step wrote it.
TEST_F(DevTermRelays, StateChangesOfAnEnrolledRelay) {
  create("r1", "h1");
  ASSERT_TRUE(s_->EnrollDevTermRelay(bg, enrolment("h1", "r1", "K1", "100.64.0.2"), relaysT0));

  // A renewed certificate only while active.
  ASSERT_TRUE(s_->SetDevTermRelayCert(bg, "r1", "0c0d", at(99), at(5)));
  EXPECT_EQ(s_->GetDevTermRelay(bg, "r1").value().CertSerial, "0c0d");

  // A new token: pending, the old serial kept, exactly one unused token.
  ASSERT_TRUE(s_->NewDevTermRelayJoinToken(bg, "r1", token("h1b", "r1"), at(6)));
  auto r = s_->GetDevTermRelay(bg, "r1").value();
  EXPECT_EQ(r.State, "pending");
  EXPECT_EQ(r.CertSerial, "0c0d");
  EXPECT_EQ(r.WGPublicKey, "K1");
  // r1 is the sole relay here, so one row in the whole table means that the used token h1 was
  // deleted and h1b took its place.
  EXPECT_EQ(Sql(*s_, "SELECT token_hash, used_at IS NULL FROM devterm_relay_join_tokens").size(), 1u);
  EXPECT_FALSE(tokenUsed("h1b"));
  // The relay still has a serial and a key, but it is pending, so the UPDATE matches no row.
  // Having a certificate is not enough to renew it.
  EXPECT_TRUE(base::Is(s_->SetDevTermRelayCert(bg, "r1", "0e", at(99), at(7)).error(), ErrNotFound));

  // Reset: no certificate, no token; key and address stay.
  ASSERT_TRUE(s_->ResetDevTermRelayPending(bg, "r1", at(8)));
  r = s_->GetDevTermRelay(bg, "r1").value();
  // The serial that survived the new token above is gone now; this is where the two ways back to
  // pending differ.
  EXPECT_EQ(r.CertSerial, "");
  EXPECT_FALSE(r.CertExpiresAt.has_value());
  EXPECT_EQ(r.VirtualIP, "100.64.0.2");
  EXPECT_TRUE(Sql(*s_, "SELECT 1 FROM devterm_relay_join_tokens").empty());

  // Disabled; the touch writes last_seen_at in any state and leaves updated_at.
  ASSERT_TRUE(s_->DisableDevTermRelay(bg, "r1", at(9)));
  ASSERT_TRUE(s_->TouchDevTermRelaySeen(bg, "r1", at(10)));
  r = s_->GetDevTermRelay(bg, "r1").value();
  EXPECT_EQ(r.State, "disabled");
  EXPECT_EQ(r.LastSeenAt, at(10));
  // Still the time of the disabling at 9, although the touch came at 10.
  EXPECT_EQ(r.UpdatedAt, at(9));
  EXPECT_TRUE(s_->TouchDevTermRelaySeen(bg, "nobody", at(10)).has_value());

  // These three report an unknown relay, in contrast to the touch just above, which accepts it.
  for (auto e : {s_->DisableDevTermRelay(bg, "nobody", relaysT0), s_->ResetDevTermRelayPending(bg, "nobody", relaysT0),
                 s_->NewDevTermRelayJoinToken(bg, "nobody", token("hz", "nobody"), relaysT0)}) {
    EXPECT_TRUE(base::Is(e.error(), ErrNotFound)) << e.error().Text();
  }
}

// The relay insert fails before the token insert is reached, so the hash must stay unknown.
TEST_F(DevTermRelays, DuplicatesLeaveNoTokenBehind) {
  create("r1", "h1", true);
  // Disabling r1 first shows that a disabled relay still occupies its id, its origin and the place
  // of the default.
  ASSERT_TRUE(s_->DisableDevTermRelay(bg, "r1", relaysT0));
  struct Case {
    std::string name;
    DevTermRelay r;
  };
  // Its id is new and it is not a default, so the origin is the one thing that can clash.
  auto sameOrigin = relay("r3");
  sameOrigin.EntryOrigin = relay("r1").EntryOrigin;
  for (const auto& c : std::vector<Case>{{"a second default", relay("r2", true)},
                                         {"a taken origin (disabled relay)", sameOrigin},
                                         {"a taken id", relay("r1")}}) {
    // The hash "hn" is used again in each case, which works because no earlier case stored it.
    auto e = s_->CreateDevTermRelay(bg, c.r, token("hn", c.r.RelayID), relaysT0);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_TRUE(base::Is(e.error(), ErrDuplicate)) << c.name << ": " << e.error().Text();
    EXPECT_FALSE(s_->GetDevTermRelayJoinToken(bg, "hn").has_value()) << c.name;
  }
}

// r1 is the default to be replaced, and r2 stands beside it with rows of its own, so the test can
// tell whether the clean-up touched more than the one relay.
TEST_F(DevTermRelays, ReplacingTheDefaultDeletesTheOldRelayAndItsDependants) {
  create("r1", "h1", true);
  create("r2", "h2");
  // Viewer v chose r1 and viewer w chose r2, and v holds a lease on each. The host row starts with
  // non-empty values in the columns the deletion resets, so that a reset can be seen.
  Script(*s_,
         "INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, make_default, front_door_confirmed_at, "
         "adopt_state, front_door_mode, generation, created_at, updated_at) "
         "VALUES ('d1', 'r1', 'on', 1, 't', 'adopted', 'external', 7, 't', 'u');"
         "INSERT INTO devterm_relay_choice VALUES ('d1', 'v', 'r1', 't'), ('d1', 'w', 'r2', 't');"
         "INSERT INTO devterm_relay_leases VALUES ('d1', 'v', 'r1', 't'), ('d1', 'v', 'r2', 't')");

  // Not the default: nothing changes.
  auto bad = s_->ReplaceDefaultDevTermRelay(bg, "r2", relay("r3"), token("h3", "r3"), relaysT0);
  // The attempt stops at the default check before any write, which is why r3 and h3 can be used
  // again below.
  EXPECT_TRUE(base::Is(bad.error(), ErrNotFound));
  EXPECT_TRUE(s_->GetDevTermRelay(bg, "r2").has_value());

  auto fresh = relay("r3");
  fresh.EntryOrigin = relay("r1").EntryOrigin;  // the new relay takes the old origin
  // Works with r1's origin because the old row is deleted before the new one is inserted; in the
  // reverse order the insert would be a duplicate.
  auto old = s_->ReplaceDefaultDevTermRelay(bg, "r1", fresh, token("h3", "r3"), at(1));
  ASSERT_TRUE(old.has_value()) << old.error().Text();
  EXPECT_EQ(old->RelayID, "r1");
  EXPECT_TRUE(base::Is(s_->GetDevTermRelay(bg, "r1").error(), ErrNotFound));
  auto r3 = s_->GetDevTermRelay(bg, "r3").value();
  EXPECT_TRUE(r3.IsDefault);
  EXPECT_EQ(r3.State, "pending");
  auto host = Sql(*s_, "SELECT relay_id IS NULL, desired, make_default, front_door_confirmed_at IS NULL, "
                       "adopt_state, front_door_mode, generation, updated_at FROM devterm_relay_hosts")
                  .at(0);
  // Column by column: the host is unbound, switched off, no longer set to make a default, and its
  // front door data is cleared. The row itself stays.
  EXPECT_EQ(host.Int(0), 1);
  EXPECT_EQ(host.Text(1), "off");
  EXPECT_EQ(host.Int(2), 0);
  EXPECT_EQ(host.Int(3), 1);
  EXPECT_EQ(host.Text(4), "");
  EXPECT_EQ(host.Text(5), "");
  EXPECT_EQ(host.Int(6), 7);  // generations and updated_at stay
  EXPECT_EQ(host.Text(7), "u");
  auto choices = Sql(*s_, "SELECT viewer_account_id || '=' || relay_id FROM devterm_relay_choice ORDER BY 1");
  ASSERT_EQ(choices.size(), 2u);
  // v's choice is emptied but its row remains, while w, who chose r2, is unaffected.
  EXPECT_EQ(choices[0].Text(0), "v=");
  EXPECT_EQ(choices[1].Text(0), "w=r2");
  auto leases = Sql(*s_, "SELECT relay_id FROM devterm_relay_leases");
  ASSERT_EQ(leases.size(), 1u);
  // v had leases on both relays, and just the one on r1 went.
  EXPECT_EQ(leases[0].Text(0), "r2");
  EXPECT_FALSE(s_->GetDevTermRelayJoinToken(bg, "h1").has_value());
  EXPECT_TRUE(s_->GetDevTermRelayJoinToken(bg, "h3").has_value());

  // Deleting a relay that is not the default takes the remaining lease with it and returns the row
  // read beforehand.
  auto gone = s_->DeleteDevTermRelay(bg, "r2");
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(gone->RelayID, "r2");
  EXPECT_TRUE(Sql(*s_, "SELECT 1 FROM devterm_relay_leases").empty());
  // The second deletion finds no row in the read that comes first, so it fails and does not
  // quietly succeed.
  EXPECT_TRUE(base::Is(s_->DeleteDevTermRelay(bg, "r2").error(), ErrNotFound));
  auto list = s_->ListDevTermRelays(bg).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].RelayID, "r3");
}

// A time that cannot be read must not pass for an absent one, and the message has to lead a
// maintainer to the row and column.
TEST_F(DevTermRelays, AnUnreadableTimeFailsTheReadsNamingTheColumn) {
  create("r1", "h1");
  Script(*s_, "UPDATE devterm_relays SET last_seen_at = 'soon'");
  auto g = s_->GetDevTermRelay(bg, "r1");
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().Text().find("devterm relay \"r1\": last_seen_at"), std::string::npos) << g.error().Text();
  auto l = s_->ListDevTermRelays(bg);
  ASSERT_FALSE(l.has_value());
  // rfind with position 0 matches just at the start, so this checks the whole prefix: the listing
  // puts its own words before the message that the single read gives.
  EXPECT_EQ(l.error().Text().rfind("scan devterm relay: devterm relay \"r1\": last_seen_at", 0), 0u)
      << l.error().Text();
  Script(*s_, "UPDATE devterm_relays SET last_seen_at = ''");  // the empty text reads as absent
  EXPECT_FALSE(s_->GetDevTermRelay(bg, "r1").value().LastSeenAt.has_value());
}

// Uses two databases stopped at different migrations: one has the relay table without
// enroll_remote, the other has no relay tables at all.
TEST(DevTermRelaysStandby, OlderCopiesReadWithoutTheAddressOrAsNoRelay) {
  TempDir dir;
  const std::string before077 = dir.File("076.db"), before075 = dir.File("074.db");
  // The relay is inserted while the table is still in its older form, so the statement cannot name
  // enroll_remote.
  MigrateUpTo(before077, "076",
              "INSERT INTO devterm_relays (relay_id, name, entry_origin, state, wg_public_key, created_at, updated_at) "
              "VALUES ('r1', 'R', 'https://r1', 'active', 'K1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  MigrateUpTo(before075, "074");
  {
    auto s = Open(before077, true);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto list = (*s)->ListDevTermRelays(bg);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    // The row arrives through the second query with 14 columns, and the missing address reads as
    // the empty string.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].EnrollRemote, "");
    auto one = (*s)->GetDevTermRelay(bg, "r1");
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    EXPECT_EQ(one->State, "active");
    // This query names just wg_public_key, so it works on the older table without a fallback.
    EXPECT_TRUE((*s)->HasDevTermRelayPublicKey(bg, "K1").value());
  }
  auto s = Open(before075, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto list = (*s)->ListDevTermRelays(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // The same missing table gives three answers, each fitting its caller: an empty list here,
  // ErrNotFound for the single reads, and false for the key check.
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(base::Is((*s)->GetDevTermRelay(bg, "r1").error(), ErrNotFound));
  EXPECT_TRUE(base::Is((*s)->GetDevTermRelayJoinToken(bg, "h").error(), ErrNotFound));
  auto has = (*s)->HasDevTermRelayPublicKey(bg, "K1");
  ASSERT_TRUE(has.has_value()) << has.error().Text();
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace store
