/*
 * Drives the lifecycle operations through the store and checks their effect with raw SQL, so that
 * a mistake in the store's own reads cannot hide one in its writes. The fixture gives two accounts
 * and three live devices; Seed plants rows in the device-keyed tables, and Counts condenses what
 * is left into one string that can be compared before and after an operation. The later tests are
 * mostly tables of cases that run in order on the same rows, so a case often relies on what the
 * one before it wrote. Last contacts are written behind, so those tests flush the pending stamps
 * before they look at a row.
 */
#include "internal/store/device_lifecycle.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;

// Every table that holds rows of a device, with the condition that picks
// the device's rows.
const std::vector<std::pair<std::string, std::string>> kDeviceTables = {
    {"link_status", "reporter_device_id = '{0}' OR peer_device_id = '{0}'"},
    {"disconnect_episodes", "reporter_device_id = '{0}' OR peer_device_id = '{0}'"},
    {"command_status", "device_id = '{0}'"},
    {"diag_results", "device_id = '{0}'"},
    {"diag_requests", "device_id = '{0}'"},
    {"device_upgrade_result", "device_id = '{0}'"},
    {"device_status", "device_id = '{0}'"},
    {"pair_link_policy", "device_a = '{0}' OR device_b = '{0}'"},
    {"refresh_tokens", "device_id = '{0}'"},
    {"device_endpoint_history", "device_id = '{0}'"},
    {"device_derp_dial_override", "device_id = '{0}'"},
    {"cross_account_shares", "owner_device_id = '{0}'"},
    {"devices", "id = '{0}'"},
};

// All three devices start out live in "acct"; "friend" starts without any, and tests give it one
// where they need to show that an operation stays within an account. dev-c is the far end of the
// seeded links and is never seeded itself.
class DeviceLifecycleTest : public testing::DeviceRowsTest {
 protected:
  void SetUp() override {
    DeviceRowsTest::SetUp();
    // The accounts come first because each device row names its account.
    Account("acct");
    Account("friend");
    Device("dev-a", "acct");
    Device("dev-b", "acct");
    Device("dev-c", "acct");
  }

  // One row of the device in every device-keyed table; link status and
  // episodes in both directions with dev-c.
  void Seed(const std::string& d) {
    Script(st(), fmt::format(
                     "INSERT INTO link_status (reporter_device_id, peer_device_id, mode, reported_at) VALUES "
                     "('{0}', 'dev-c', 'direct', '2026-05-19T10:00:00Z'), ('dev-c', '{0}', 'relay', "
                     "'2026-05-19T10:00:00Z');"
                     "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, peer_device_id, subject, "
                     "started_at, reported_at) VALUES ('ep-{0}', 'acct', '{0}', NULL, 'coord', "
                     "'2026-05-19T10:00:00Z', '2026-05-19T10:00:00Z'), ('ep-c-{0}', 'acct', 'dev-c', '{0}', "
                     "'peer', '2026-05-19T10:00:00Z', '2026-05-19T10:00:00Z');"
                     "INSERT INTO command_status (request_id, account_id, device_id, action, created_at, updated_at) "
                     "VALUES ('cmd-{0}', 'acct', '{0}', 'trigger_upgrade', '2026-05-19T10:00:00Z', "
                     "'2026-05-19T10:00:00Z');"
                     "INSERT INTO diag_requests (id, account_id, device_id, action, created_at, expires_at) VALUES "
                     "('cmd-{0}', 'acct', '{0}', 'trigger_upgrade', '2026-05-19T10:00:00Z', '2026-05-19T10:10:00Z');"
                     "INSERT INTO diag_results (request_id, device_id, completed_at) VALUES ('cmd-{0}', '{0}', "
                     "'2026-05-19T10:01:00Z');"
                     "INSERT INTO device_upgrade_result (device_id, target, state, started_at, reported_at) VALUES "
                     "('{0}', '1.2.0', 'failed', '2026-05-19T10:00:00Z', '2026-05-19T10:01:00Z');"
                     "INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES "
                     "('{0}', 1, '2026-05-18T00:00:00Z', 'old@example.com');"
                     "INSERT INTO refresh_tokens (token_hash, device_id, account_id, issued_at, expires_at) VALUES "
                     "('h-{0}', '{0}', 'acct', '2026-05-19T10:00:00Z', '2026-06-19T10:00:00Z');"
                     "INSERT INTO device_endpoint_history (device_id, ip, first_seen, last_seen) VALUES "
                     "('{0}', '198.51.100.7', '2026-05-19T10:00:00Z', '2026-05-19T10:00:00Z');"
                     "INSERT INTO device_derp_dial_override (device_id, region_id, dial_host, dial_port, updated_at, "
                     "updated_by_admin_email) VALUES ('{0}', 'r1', 'relay.example', 443, '2026-05-19T10:00:00Z', "
                     "'a@example.com');"
                     "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, "
                     "created_at, updated_at) VALUES ('sh-{0}', 'acct', 'friend', '{0}', '2026-05-19T10:00:00Z', "
                     "'2026-05-19T10:00:00Z');",
                     d));
    // This row does not depend on the argument: it always pairs dev-a with dev-b and so counts for
    // both. OR IGNORE lets a second Seed call pass over the row that the first one wrote.
    Script(st(), "INSERT OR IGNORE INTO pair_link_policy (device_a, device_b, policy, updated_at, "
                 "updated_by_admin_email) VALUES ('dev-a', 'dev-b', 'relay-only', '2026-05-19T10:00:00Z', "
                 "'a@example.com')");
  }
  // "table=n" for every table with rows of the device.
  std::string Counts(const std::string& d) {
    // The entries follow the order of kDeviceTables and each ends in a space, so an expected
    // string must have the same order and the trailing space.
    std::string out;
    for (const auto& [table, where] : kDeviceTables) {
      // The inner call puts the id into every {0} of the condition; the pattern is only known at
      // run time, which is why it goes through fmt::runtime. The count comes back as text, hence
      // the comparison with "0".
      auto n = One(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", table, fmt::format(fmt::runtime(where), d)));
      if (n != "0") out += table + "=" + n + " ";
    }
    // Tables without rows are left out, so a device that is gone from all of them gives the empty
    // string.
    return out;
  }
};

// Follows one device through revocation, restoration, deletion and re-creation while dev-b, seeded
// the same way, shows what must not be touched. Each step starts from the state the previous one
// left.
TEST_F(DeviceLifecycleTest, RevokeAndDeleteCleanEveryTable) {
  Seed("dev-a");
  Seed("dev-b");
  // The flag is raised first, so that the 0 read after the revocation shows it was cleared and not
  // merely never set.
  Script(st(), "UPDATE devices SET is_management_server = 1 WHERE id = 'dev-a'");
  // Link status and episodes count 2 because the device is the reporter in one row and the peer in
  // the other; every other table holds one row.
  const std::string full =
      "link_status=2 disconnect_episodes=2 command_status=1 diag_results=1 diag_requests=1 "
      "device_upgrade_result=1 device_status=1 pair_link_policy=1 refresh_tokens=1 device_endpoint_history=1 "
      "device_derp_dial_override=1 cross_account_shares=1 devices=1 ";
  // If Seed missed a table, its absence after the revocation or deletion would prove nothing, so
  // the starting point is checked first.
  ASSERT_EQ(Counts("dev-a"), full);

  ASSERT_TRUE(st().RevokeDevice(bg, "dev-a", "admin@example.com").has_value());
  // Telemetry and commands go; the upgrade result and the cascading rows stay.
  EXPECT_EQ(Counts("dev-a"),
            "device_upgrade_result=1 device_status=1 pair_link_policy=1 refresh_tokens=1 device_endpoint_history=1 "
            "device_derp_dial_override=1 cross_account_shares=1 devices=1 ");
  EXPECT_EQ(One("SELECT is_management_server FROM devices WHERE id = 'dev-a'"), "0");
  // RevokeDevice takes no time argument, so the time it chose is read back here and then expected
  // in the audit row too.
  const std::string revokedAt = One("SELECT revoked_at FROM devices WHERE id = 'dev-a'");
  ASSERT_NE(revokedAt, "<null>");
  // The audit keeps the suspension and takes the revocation's time and e-mail.
  EXPECT_EQ(One("SELECT suspended || '|' || updated_at || '|' || updated_by_admin_email FROM device_status "
                "WHERE device_id = 'dev-a'"),
            "1|" + revokedAt + "|admin@example.com");
  EXPECT_EQ(Counts("dev-b"), full);  // the bystander keeps its own rows

  // Restoring puts nothing back but the row's liveness.
  ASSERT_TRUE(st().RestoreDevice(bg, "dev-a").has_value());
  // Joining NULL with || gives NULL in SQL, so COALESCE turns a cleared revoked_at into a word
  // that can be compared.
  EXPECT_EQ(One("SELECT COALESCE(revoked_at, 'live') || '|' || is_management_server FROM devices WHERE id = 'dev-a'"),
            "live|0");
  ASSERT_TRUE(st().RestoreDevice(bg, "nope").has_value());

  // dev-a has been restored, so this deletes a live row; the tables that the revocation left alone
  // must now be emptied as well.
  ASSERT_TRUE(st().DeleteDevice(bg, "dev-a", "admin@example.com").has_value());
  EXPECT_EQ(Counts("dev-a"), "");
  // The expected string is cut before "pair_link_policy" and resumed at "refresh_tokens", which
  // drops just the "pair_link_policy=1 " entry. That row named both devices, so deleting either
  // one removes it.
  EXPECT_EQ(Counts("dev-b"), full.substr(0, full.find("pair_link_policy")) +
                                 full.substr(full.find("refresh_tokens")));  // the pair went with dev-a
  ASSERT_TRUE(st().DeleteDevice(bg, "nope", "").has_value());

  // A deleted device frees its key and address.
  Device("dev-a", "acct");
  // The new row has the same id as the deleted one, so a leftover in some other table would show
  // up here as belonging to it.
  EXPECT_EQ(Counts("dev-a"), "devices=1 ");
}

// A second revocation must be a complete no-op: it may not move the time, replace the audit e-mail
// or prune again.
TEST_F(DeviceLifecycleTest, RevokeOfARevokedOrUnknownDeviceDoesNothing) {
  Seed("dev-a");
  ASSERT_TRUE(st().RevokeDevice(bg, "dev-a", "").has_value());
  // Without an administrator's e-mail the audit row is not stamped, so the seeded e-mail is still
  // there although the device is now revoked.
  EXPECT_EQ(One("SELECT updated_by_admin_email FROM device_status WHERE device_id = 'dev-a'"), "old@example.com");
  const std::string revokedAt = One("SELECT revoked_at FROM devices WHERE id = 'dev-a'");
  // Rows that arrive after the revocation are not pruned by a second one.
  Script(st(), "INSERT INTO command_status (request_id, account_id, device_id, action, created_at, updated_at) "
               "VALUES ('late', 'acct', 'dev-a', 'vpn_up', '2026-05-19T10:00:00Z', '2026-05-19T10:00:00Z')");
  ASSERT_TRUE(st().RevokeDevice(bg, "dev-a", "admin@example.com").has_value());
  // The late row is the evidence that does not depend on the clock: two revocations close together
  // could carry the same time, but a second prune would have removed this command.
  EXPECT_EQ(One("SELECT COUNT(*) FROM command_status WHERE device_id = 'dev-a'"), "1");
  EXPECT_EQ(One("SELECT updated_by_admin_email FROM device_status WHERE device_id = 'dev-a'"), "old@example.com");
  EXPECT_EQ(One("SELECT revoked_at FROM devices WHERE id = 'dev-a'"), revokedAt);
  ASSERT_TRUE(st().RevokeDevice(bg, "nope", "admin@example.com").has_value());
  // The audit stamp depends on a row having been revoked, so an unknown id leaves no audit row
  // behind even though an e-mail was given.
  EXPECT_EQ(One("SELECT COUNT(*) FROM device_status WHERE device_id = 'nope'"), "0");
}

// Each device stands for one reason to be swept or spared: dev-a and dev-b match, dev-c has no
// enrolling key, dev-x has the key but sits in the other account, and dev-r has the key but is
// already revoked.
TEST_F(DeviceLifecycleTest, RevokeByAuthKeySweepsTheAccountsLiveDevices) {
  Device("dev-x", "friend");
  Device("dev-r", "acct", /*revoked=*/true);
  Script(st(), "UPDATE devices SET enrolled_by_key_id = 'key-1' WHERE id IN ('dev-a', 'dev-b', 'dev-x', 'dev-r')");
  Seed("dev-a");
  Seed("dev-b");
  const auto at = At("2026-05-19T12:00:00Z");

  // A key that enrolled nothing gives a count of zero and no error, so callers need not treat it
  // as a failure.
  auto none = st().RevokeDevicesByAuthKey(bg, "acct", "key-other", "", at);
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.Err.has_value());

  auto res = st().RevokeDevicesByAuthKey(bg, "acct", "key-1", "admin@example.com", at);
  // The text after << is evaluated only when the check fails, that is, when Err does hold an
  // error; the same goes for the r.error() messages further down.
  EXPECT_FALSE(res.Err.has_value()) << res.Err->Text();
  EXPECT_EQ(res.Count, 2);
  // The two swept rows carry exactly the time passed in. dev-r keeps the earlier time it was
  // created with, which shows that the sweep does not stamp a revoked row again.
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::string>>{
           {"dev-a", "2026-05-19T12:00:00Z"}, {"dev-b", "2026-05-19T12:00:00Z"},
           {"dev-c", "<null>"}, {"dev-x", "<null>"}, {"dev-r", "2026-01-02T00:00:00Z"}}) {
    EXPECT_EQ(One("SELECT revoked_at FROM devices WHERE id = '" + id + "'"), want) << id;
  }
  // The remaining rows are the same as after a single RevokeDevice, so the sweep's clean-up has to
  // prune the same tables for each device.
  for (const auto& id : {"dev-a", "dev-b"}) {
    EXPECT_EQ(Counts(id),
              "device_upgrade_result=1 device_status=1 pair_link_policy=1 refresh_tokens=1 "
              "device_endpoint_history=1 device_derp_dial_override=1 cross_account_shares=1 devices=1 ")
        << id;
    // The audit row takes the sweep's time, not the time at which the device's own clean-up ran.
    EXPECT_EQ(One(std::string("SELECT updated_at || '|' || updated_by_admin_email FROM device_status WHERE "
                              "device_id = '") + id + "'"),
              "2026-05-19T12:00:00Z|admin@example.com");
  }
}

// The revocation and the clean-up are separate steps: when the second fails for one device, the
// first still holds for both and the other device is still cleaned up.
TEST_F(DeviceLifecycleTest, RevokeByAuthKeyCollectsCleanupFailures) {
  // Seed is not called here, so device_status is empty and each audit stamp is an insert, which is
  // what the trigger below intercepts.
  Script(st(), "UPDATE devices SET enrolled_by_key_id = 'key-1' WHERE id IN ('dev-a', 'dev-b')");
  // A trigger that refuses the audit stamp of dev-b only.
  Script(st(), "CREATE TRIGGER refuse_b BEFORE INSERT ON device_status WHEN NEW.device_id = 'dev-b' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto res = st().RevokeDevicesByAuthKey(bg, "acct", "key-1", "admin@example.com", At("2026-05-19T12:00:00Z"));
  // The count covers the devices revoked, including dev-b whose clean-up failed.
  EXPECT_EQ(res.Count, 2);
  ASSERT_TRUE(res.Err.has_value());
  // The text is built from the inside out: the trigger's message, the step that failed, then the
  // device, so a joined error still tells which device needs attention.
  EXPECT_EQ(res.Err->Text(), "post-revoke cleanup for device dev-b: write device_status audit: refused");
  // dev-b's insert was refused, so the single row is dev-a's.
  EXPECT_EQ(One("SELECT COUNT(*) FROM device_status"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL"), "2");  // the sweep itself stands
}

// The limit is exclusive: a gap of exactly two minutes continues the stretch, one second more
// starts a new one.
TEST_F(DeviceLifecycleTest, LastSeenStartsAStretchAfterMoreThanTwoMinutes) {
  struct Case {
    std::string at, wantOnlineSince;
  };
  // The cases share one row, so each gap is measured from the case before. The last contact comes
  // 59 seconds after 10:04:01 and therefore keeps that as its start.
  for (const auto& c : std::vector<Case>{{"2026-05-19T10:00:00Z", "2026-05-19T10:00:00Z"},  // first contact
                                         {"2026-05-19T10:02:00Z", "2026-05-19T10:00:00Z"},  // exactly 120 s
                                         {"2026-05-19T10:04:01Z", "2026-05-19T10:04:01Z"},  // 121 s: new stretch
                                         {"2026-05-19T10:05:00Z", "2026-05-19T10:04:01Z"}}) {
    ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "dev-a", At(c.at)).has_value());
    // The contact is written behind; without the flush the raw query could read the row before the
    // contact has reached it.
    st().coreForTest().FlushStamps();
    EXPECT_EQ(One("SELECT last_seen_at || '|' || online_since_at FROM devices WHERE id = 'dev-a'"),
              c.at + "|" + c.wantOnlineSince)
        << c.at;
  }
  // A row with a last contact but no stretch gets the contact time.
  Script(st(), "UPDATE devices SET online_since_at = NULL, last_seen_at = '2026-05-19T10:05:00Z' WHERE id = 'dev-b'");
  // The gap is only 30 seconds, so it is the missing start and not the two-minute rule that sets
  // online_since_at here.
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "dev-b", At("2026-05-19T10:05:30Z")).has_value());
  st().coreForTest().FlushStamps();
  EXPECT_EQ(One("SELECT online_since_at FROM devices WHERE id = 'dev-b'"), "2026-05-19T10:05:30Z");
  // Revoked or unknown: nothing written, no error.
  Device("dev-r", "acct", /*revoked=*/true);
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "dev-r", At("2026-05-19T10:00:00Z")).has_value());
  // Flushing before the check makes sure that a stamp still waiting for dev-r would have been
  // written by now and would be seen.
  st().coreForTest().FlushStamps();
  EXPECT_EQ(One("SELECT last_seen_at FROM devices WHERE id = 'dev-r'"), "<null>");
  ASSERT_TRUE(st().UpdateDeviceLastSeen(bg, "nope", At("2026-05-19T10:00:00Z")).has_value());
}

// Covers who may hold an address: revoked rows and relays block it like live devices do, and a
// refused change must leave all the address columns alone.
TEST_F(DeviceLifecycleTest, VirtualIPChange) {
  Device("dev-r", "acct", /*revoked=*/true);
  // applied_vip starts equal to the current address, "ip-dev-a", so the cases below can show that
  // it lags behind when virtual_ip moves.
  Script(st(), "UPDATE devices SET virtual_ipv6 = 'fd00::1', applied_vip = virtual_ip WHERE id = 'dev-a'");
  {
    // Without the relay table (a database before it) no relay holds an address.
    Script(st(), "ALTER TABLE devterm_relays RENAME TO devterm_relays_away");
    auto r = st().UpdateDeviceVirtualIP(bg, "dev-c", "10.168.0.77", std::nullopt);
    // The table gets its name back before the result is asserted, because a failing ASSERT leaves
    // the test at once and the relay row below needs the table.
    Script(st(), "ALTER TABLE devterm_relays_away RENAME TO devterm_relays");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(One("SELECT virtual_ip FROM devices WHERE id = 'dev-c'"), "10.168.0.77");
  }
  Script(st(), "INSERT INTO devterm_relays (relay_id, name, entry_origin, state, created_at, updated_at, virtual_ip) "
               "VALUES ('relay-1', 'r', 'https://relay-1.example', 'active', 't', 't', '10.168.0.50')");

  struct Case {
    std::string id, ipv4;
    std::optional<std::string> ipv6;
    bool duplicate;
    std::string want;  // virtual_ip|virtual_ipv6|applied_vip of the row afterwards
  };
  // The order matters: both refused cases must still find "ip-dev-a" and the IPv6 address, the
  // third case moves the row and clears the IPv6 address, and the fourth sets a new one. Through
  // all of them dev-a's applied_vip stays "ip-dev-a".
  for (const auto& c : std::vector<Case>{
           {"dev-a", "ip-dev-r", std::nullopt, true, "ip-dev-a|fd00::1|ip-dev-a"},       // a revoked row's address
           {"dev-a", "10.168.0.50", std::nullopt, true, "ip-dev-a|fd00::1|ip-dev-a"},    // a relay's address
           {"dev-a", "10.168.0.9", std::nullopt, false, "10.168.0.9|<null>|ip-dev-a"},   // no IPv6 clears it
           {"dev-a", "10.168.0.10", "fd00::10", false, "10.168.0.10|fd00::10|ip-dev-a"},
           {"dev-r", "10.168.0.11", std::nullopt, false, "10.168.0.11|<null>|<null>"},  // revoked rows too
       }) {
    auto r = st().UpdateDeviceVirtualIP(bg, c.id, c.ipv4, c.ipv6);
    if (c.duplicate) {
      ASSERT_FALSE(r.has_value()) << c.ipv4;
      // The caller gets the same sentinel whether a device row or a relay holds the address.
      EXPECT_TRUE(r.error().SameAs(ErrDuplicate)) << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.ipv4 << ": " << r.error().Text();
    }
    // dev-r has neither an IPv6 nor an applied address, and a single NULL would turn the whole
    // joined string into NULL, hence the COALESCE calls.
    EXPECT_EQ(One("SELECT virtual_ip || '|' || COALESCE(virtual_ipv6, '<null>') || '|' || "
                  "COALESCE(applied_vip, '<null>') FROM devices WHERE id = '" + c.id + "'"),
              c.want)
        << c.ipv4;
  }
  // The agent acknowledges the new address.
  ASSERT_TRUE(st().SetDeviceAppliedVIP(bg, "acct", "dev-a", "10.168.0.10").has_value());
  EXPECT_EQ(One("SELECT applied_vip FROM devices WHERE id = 'dev-a'"), "10.168.0.10");
}

// Runs the setters through the same four situations: a first write, the same write again, a
// revoked row and an unknown id.
TEST_F(DeviceLifecycleTest, AgentAttributeSetters) {
  Device("dev-r", "acct", /*revoked=*/true);
  // Both parts are needed: a setter that fails with some other error must not pass as not found.
  auto notFound = [](const base::Result<void>& r) { return !r && r.error().SameAs(ErrNotFound); };
  struct Case {
    std::string name;
    // The setters that are scoped by device id alone ignore the account argument, so one signature
    // serves the whole table.
    std::function<base::Result<void>(const std::string& account, const std::string& id)> set;
    std::string column, want;
  };
  const auto t = At("2026-05-19T10:00:00Z");
  // "detach" comes before "attach", so the NULL expected by the latter is a value that was really
  // cleared. "fra1" is the region "fra" joined with the flag stored as 1.
  for (const auto& c : std::vector<Case>{
           {"applied vip", [&](auto& a, auto& id) { return st().SetDeviceAppliedVIP(bg, a, id, "10.1.1.1"); },
            "applied_vip", "10.1.1.1"},
           {"agent session", [&](auto& a, auto& id) { return st().SetDeviceAgentSession(bg, a, id, "sess-2"); },
            "agent_session_id", "sess-2"},
           {"failover", [&](auto& a, auto& id) { return st().SetDeviceFailover(bg, a, id, "fra", true); },
            "home_region_id || failover_capable", "fra1"},
           {"detach", [&](auto&, auto& id) { return st().SetDeviceDetached(bg, id, t); }, "detached_at",
            "2026-05-19T10:00:00Z"},
           {"attach", [&](auto&, auto& id) { return st().SetDeviceDetached(bg, id, std::nullopt); }, "detached_at",
            "<null>"},
           {"dns forwarder", [&](auto&, auto& id) { return st().SetDeviceDNSForwarder(bg, id, true); },
            "dns_forwarder_active", "1"},
       }) {
    auto ok = c.set("acct", "dev-a");
    ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().Text();
    EXPECT_EQ(One("SELECT " + c.column + " FROM devices WHERE id = 'dev-a'"), c.want) << c.name;
    auto again = c.set("acct", "dev-a");  // an equal value still counts as a change
    EXPECT_TRUE(again.has_value()) << c.name;
    // dev-r belongs to "acct", so the revocation is the only thing that can refuse it.
    EXPECT_TRUE(notFound(c.set("acct", "dev-r"))) << c.name << " on a revoked row";
    EXPECT_TRUE(notFound(c.set("acct", "nope"))) << c.name << " on an unknown row";
  }
  // dev-b is live, which leaves the wrong account as the only reason for these calls to find no
  // row.
  for (const auto& [name, r] : std::vector<std::pair<std::string, base::Result<void>>>{
           {"applied vip", st().SetDeviceAppliedVIP(bg, "friend", "dev-b", "10.1.1.1")},
           {"agent session", st().SetDeviceAgentSession(bg, "friend", "dev-b", "s")},
           {"failover", st().SetDeviceFailover(bg, "friend", "dev-b", "fra", true)}}) {
    EXPECT_TRUE(notFound(r)) << name << " through another account";
  }

  // Reads back what the "failover" case stored on dev-a.
  auto failover = st().GetDeviceFailover(bg, "dev-a");
  ASSERT_TRUE(failover.has_value());
  EXPECT_EQ(*failover, (std::pair<std::string, bool>{"fra", true}));
  // The columns are filled in directly, so the empty answer below must come from leaving out
  // revoked rows and not from columns that were empty anyway.
  Script(st(), "UPDATE devices SET home_region_id = 'ams', failover_capable = 1 WHERE id = 'dev-r'");
  auto revoked = st().GetDeviceFailover(bg, "dev-r");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(*revoked, (std::pair<std::string, bool>{"", false}));

  ASSERT_TRUE(st().SetDeviceEnrolledByKey(bg, "dev-r", "key-9").has_value());  // revoked rows too
  EXPECT_EQ(One("SELECT enrolled_by_key_id FROM devices WHERE id = 'dev-r'"), "key-9");
  ASSERT_TRUE(st().SetDeviceEnrolledByKey(bg, "nope", "key-9").has_value());
}

// The key binds a row to one machine, and within an account one machine to one live row; the cases
// build on the key that the first one stores.
TEST_F(DeviceLifecycleTest, MachineKeyIsSetOnce) {
  Device("dev-r", "acct", /*revoked=*/true);
  Device("dev-x", "friend");
  struct Case {
    std::string id, key;
    const base::Error* want;  // nullptr: success
  };
  // The second case repeats the stored key and succeeds, the third offers another one and is
  // refused. dev-b then fails because dev-a holds mk-1 in the same account, while dev-x in
  // "friend" may take it.
  for (const auto& c : std::vector<Case>{{"dev-a", "mk-1", nullptr},
                                         {"dev-a", "mk-1", nullptr},
                                         {"dev-a", "mk-2", &ErrMachineKeyMismatch},
                                         {"dev-b", "mk-1", &ErrDuplicate},  // same machine, same account
                                         {"dev-x", "mk-1", nullptr},        // another account may hold it
                                         {"dev-r", "mk-3", &ErrNotFound},
                                         {"nope", "mk-3", &ErrNotFound}}) {
    auto r = st().SetDeviceMachineKey(bg, c.id, c.key);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.id << " " << c.key << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.id << " " << c.key;
      EXPECT_TRUE(r.error().SameAs(*c.want)) << c.id << " " << c.key << ": " << r.error().Text();
    }
  }
  // The refused mk-2 must not have replaced the first key, and the refused duplicate must not have
  // left a key on dev-b.
  EXPECT_EQ(One("SELECT machine_key FROM devices WHERE id = 'dev-a'"), "mk-1");
  EXPECT_EQ(One("SELECT machine_key FROM devices WHERE id = 'dev-b'"), "<null>");
}

}  // namespace
}  // namespace store
