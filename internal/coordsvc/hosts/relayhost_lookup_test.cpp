// Eligibility of a managed relay host over the real store: revoked,
// detached and suspended devices are neither live nor eligible, without
// an error; only the owner's devices are eligible, and only with a test.
#include "internal/coordsvc/devterm/relayhost_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

using base::testing::bg;

// Walks one device per way of qualifying or failing, and checks liveness and eligibility side by
// side. The seeded rows differ in one respect each, so a wrong answer points at the condition
// behind it: the account, the revocation, the detachment or the suspension.
TEST(RelayHostEligibility, OnlyLiveDevicesOfTheOwnerQualify) {
  store::testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  std::filesystem::copy_file(testing::migratedTemplate(), path);
  auto st = *store::Open(path, false);
  store::testing::Script(
      *st,
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'owner@x', 'h', '2026-01-01T00:00:00Z'), "
      "('m', 'member@x', 'h', '2026-01-01T00:00:00Z');"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
      "('live', 'o', 'h1', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z'), "
      "('member', 'm', 'h2', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z'), "
      "('revoked', 'o', 'h3', 'linux', 'k3', '100.64.0.3', '2026-01-01T00:00:00Z'), "
      "('detached', 'o', 'h4', 'linux', 'k4', '100.64.0.4', '2026-01-01T00:00:00Z'), "
      "('suspended', 'o', 'h5', 'linux', 'k5', '100.64.0.5', '2026-01-01T00:00:00Z'), "
      "('cleared', 'o', 'h6', 'linux', 'k6', '100.64.0.6', '2026-01-01T00:00:00Z');"
      "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'revoked';"
      "UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'detached';"
      "INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES "
      "('suspended', 1, '2026-01-02T00:00:00Z', 'a@x'), ('cleared', 0, '2026-01-02T00:00:00Z', 'a@x')");
  // The reader works on the real store, so the SQL that decides liveness is exercised here too. It
  // keeps using st, which therefore has to stay open until the last lookup.
  storeRelayHostDeviceReader r(*st);
  // Ownership is decided by the account's email, passed in as a predicate. That is why 'member', a
  // live device of member@x, is live and still not eligible.
  const auto owner = [](std::string_view email) { return email == "owner@x"; };

  struct Case {
    std::string id;
    bool live, eligible;
  };
  // "cleared" has a device_status row with suspended = 0, which shows that the flag counts and not
  // the presence of the row. "nowhere" has no devices row at all and must give a plain negative
  // rather than an error.
  for (const auto& c : std::vector<Case>{{"live", true, true},
                                         {"cleared", true, true},
                                         {"member", true, false},
                                         {"revoked", false, false},
                                         {"detached", false, false},
                                         {"suspended", false, false},
                                         {"nowhere", false, false}}) {
    auto live = relayHostLiveDeviceIn(bg, r, c.id);
    // A negative answer comes back as a value with Ok false. The assertion comes first because the
    // next line dereferences the result.
    ASSERT_TRUE(live.has_value()) << c.id << ": " << live.error().Text();
    EXPECT_EQ(live->Ok, c.live) << c.id;
    auto el = relayHostEligibleIn(bg, r, owner, c.id);
    ASSERT_TRUE(el.has_value()) << c.id << ": " << el.error().Text();
    EXPECT_EQ(el->Ok, c.eligible) << c.id;
    // This tests live, not eligible: for 'member' the result has Ok false but still carries the
    // device, so a filled Device says nothing about eligibility.
    if (c.live) {
      EXPECT_EQ(el->Device.ID, c.id);
    }
    // Without an owner test nothing is eligible.
    auto none = relayHostEligibleIn(bg, r, nullptr, c.id);
    ASSERT_TRUE(none.has_value()) << c.id;
    EXPECT_FALSE(none->Ok) << c.id;
  }

  // Another failure is an error.
  store::testing::Script(*st, "DROP TABLE device_status");
  // Uses 'live', which passed a moment ago, so the missing table is the one thing that can make it
  // fail. This has to stay last, since no later lookup could read the suspension state.
  auto broken = relayHostLiveDeviceIn(bg, r, "live");
  ASSERT_FALSE(broken.has_value());
  (void)st->Close();
}

// Follows two devices through the stages of a host row: absent, reported without a relay, bound to
// a relay, and naming a relay that is gone. The steps build on one another, so their order
// matters.
TEST(RelayHostLookups, HostRowBoundRelayAndOperatorEntries) {
  store::testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  std::filesystem::copy_file(testing::migratedTemplate(), path);
  auto st = *store::Open(path, false);
  const base::Time now = base::Time::Unix(1'800'000'000);
  store::testing::Script(
      *st,
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'owner@x', 'h', '2026-01-01T00:00:00Z');"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
      "('d', 'o', 'h1', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z'), "
      "('e', 'o', 'h2', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z')");

  // A device that never reported has no host row.
  auto none = relayHostForWriteIn(bg, *st, "d");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "not_found: 这台设备还没有上报过宿主信息");

  const store::DevTermRelayHostReportRow report{.Phase = "idle", .FactsJSON = "{}"};
  ASSERT_TRUE(st->UpsertDevTermRelayHostReport(bg, "d", report, std::chrono::seconds(0), now).has_value());
  ASSERT_TRUE(st->UpsertDevTermRelayHostReport(bg, "e", report, std::chrono::seconds(0), now).has_value());
  // The report alone creates the host row. The lookup then succeeds with an empty Relay, a
  // different outcome from the not_found above.
  auto unbound = relayHostForWriteIn(bg, *st, "d");
  ASSERT_TRUE(unbound.has_value()) << unbound.error().Text();
  EXPECT_EQ(unbound->Row.DeviceID, "d");
  EXPECT_FALSE(unbound->Relay.has_value());

  // Creating the pending relay for "d" also binds it to that host row, since the next lookup finds
  // it with no further write.
  ASSERT_TRUE(st->CreatePendingDevTermRelay(bg, {.RelayID = "rl_1", .Name = "one", .EntryOrigin = "https://t.example",
                                                 .State = "pending"},
                                            "d", now)
                  .has_value());
  auto bound = relayHostForWriteIn(bg, *st, "d");
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  ASSERT_TRUE(bound->Relay.has_value());
  EXPECT_EQ(bound->Relay->EntryOrigin, "https://t.example");

  // A row that still names a relay whose row was deleted has no bound relay.
  store::testing::Script(*st, "UPDATE devterm_relay_hosts SET relay_id = 'rl_gone' WHERE device_id = 'e'");
  auto gone = relayHostForWriteIn(bg, *st, "e");
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  // The row keeps the stale id while Relay is empty, so a caller has to test Relay and not RelayID
  // before using the relay.
  EXPECT_EQ(gone->Row.RelayID, "rl_gone");
  EXPECT_FALSE(gone->Relay.has_value());

  ASSERT_TRUE(st->UpsertTermgwHost(bg, {.HostID = "gw1", .Name = "one", .URL = "https://gw1", .SecretEnc = "s",
                                        .PublicEntry = "https://GW1.example"},
                                   now)
                  .has_value());
  auto ops = operatorEntriesIn(bg, *st, "https://console.example");
  ASSERT_TRUE(ops.has_value()) << ops.error().Text();
  EXPECT_EQ(*ops, (OriginSet{"https://console.example", "https://gw1.example"}));

  store::testing::Script(*st, "ALTER TABLE devterm_relays RENAME COLUMN entry_origin TO entry_origin_gone");
  // "d" is used because it is bound: its host row still reads well, and the renamed column breaks
  // the relay read that follows. Only the prefix of the message is compared, as the store's own
  // text comes after it.
  auto broken = relayHostForWriteIn(bg, *st, "d");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("internal: read relay failed: ")) << broken.error().Text();
  (void)st->Close();
}

}  // namespace
}  // namespace coordsvc
