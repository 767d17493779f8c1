// The servers page's device-terminal card and the relay-host enable dialog
// on a real database file: the access check, the switch, idle reclaim,
// relays and keys; for the console owner the relay-host rows with their
// states, entries, actions, eligibility, adoption views, reconciler texts,
// folding and orders, and the version pin over the release service of a
// temporary release directory.
#include "internal/coordsvc/query/devterm_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/coordsvc/core/accounts_fixture_test.h"
#include "internal/coordsvc/fleet/release_source_test.h"
#include "internal/coordsvc/query/query.h"
#include "internal/crypto/sha256.h"
#include "internal/release/release.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

constexpr std::string_view kConsole = "https://console.example.com";

using testing::buildContent;
using testing::releaseSource;

std::string rfc(base::Time t) { return t.FormatRFC3339(); }

// The service layer over a release directory with term-relay v0.8.0 and
// v0.8.1 (amd64 and arm64), the console origin https://console.example.com
// and a terminal gateway gw-1 whose public entry is https://gw.example.com.
class DevTermServerTest : public testing::AccountsFixture {
 protected:
  // The release source is set before the base SetUp, which has to pick it up: nothing later in
  // this method hands it to Deps, yet the cases expect v0.8.1 as the latest version. The service
  // is then built anew from its own Deps with the console origin changed, and the gateway row goes
  // in last because it needs the open store.
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path root = releaseDir_.File("");
    rel_ = testing::termRelayRelease(root, {"v0.8.0", "v0.8.1"});
    relayArtifacts_ = std::make_shared<releaseSource>(rel_);
    AccountsFixture::SetUp();
    Deps d = svc_->Deps();
    d.DevTermConsoleOrigin = std::string(kConsole);
    svc_ = New(std::move(d));
    sql("INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry) VALUES "
        "('gw-1', 'gw', 'https://10.9.0.1:7681', x'00', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
        "'https://gw.example.com')");
  }

  void sql(const std::string& text) { store::testing::Script(*st_, text); }
  Query& q() { return svc_->Query; }
  // The capabilities live in the subject only. Nothing is written to account_capabilities, so this
  // decides the access check but not OwnerGranted, which is read from the store; grant() is used
  // for that.
  rbac::Subject memberWith(const std::vector<std::string>& caps) const {
    return rbac::Subject{.AccountID = member_, .IsOwner = false, .Caps = rbac::NewCapSet(caps)};
  }

  // A relay seen the given seconds ago (never with a negative age).
  void relay(const std::string& id, const std::string& origin, const std::string& state = "active",
             bool isDefault = false, int seenAgo = 10) {
    // A seenAgo of 90 stores now_ minus 90 seconds, and -1 stores NULL. The name is always
    // stored-<id>, so a case can tell the stored name from a device's note.
    const std::string seen = seenAgo < 0 ? "NULL" : "'" + rfc(now_.Add(-std::chrono::seconds(seenAgo))) + "'";
    sql(fmt::format("INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, created_at, "
                    "updated_at, last_seen_at) VALUES ('{}', 'stored-{}', '{}', {}, '{}', '2026-01-01T00:00:00Z', "
                    "'2026-01-01T00:00:00Z', {})",
                    id, id, origin, isDefault ? 1 : 0, state, seen));
  }
  // The relay-host row of a device (a device of the owner unless it exists
  // already): reported now, with the facts given.
  void host(const std::string& id, const std::string& facts, const std::string& relayID = "",
            const std::string& desired = "off", const std::string& phase = "idle", std::int64_t generation = 0) {
    if (!st_->GetDevice(bg_, id)) device(id, fmt::format("100.64.1.{}", ++devices_), owner_);
    // An empty relayID becomes NULL, which is an unbound host. The facts are pasted between single
    // quotes, so they must not contain one; they need not be valid JSON, and one case relies on
    // that.
    sql(fmt::format("INSERT INTO devterm_relay_hosts (device_id, relay_id, desired, generation, phase, facts_json, "
                    "reported_at, created_at, updated_at) VALUES ('{}', {}, '{}', {}, '{}', '{}', '{}', "
                    "'2026-01-01T00:00:00Z', '{}')",
                    id, relayID.empty() ? "NULL" : "'" + relayID + "'", desired, generation, phase, facts, rfc(now_),
                    rfc(now_)));
  }
  // Two origins give "a","b" inside the brackets and none give an empty array. The architecture is
  // fixed at amd64, for which the release directory has builds.
  static std::string candidates(const std::vector<std::string>& origins) {
    std::string list;
    for (const auto& o : origins) list += (list.empty() ? "\"" : ",\"") + o + "\"";
    return R"({"arch":"amd64","entryCandidates":[)" + list + "]}";
  }

  // gtest's ASSERT macros need a void function, so a failed read is recorded here and an empty
  // view returned. RelayHosts is unset in that view, which is why callers assert it before they
  // use the rows.
  DevTermServerView owner() {
    auto v = q().DevTermServer(bg_, ownerSubject());
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v ? v->Value : DevTermServerView{};
  }
  // The result points into v, so v must outlive it and must not be reassigned while it is held. A
  // null result means the device has no row, which some cases expect.
  const DevTermRelayHostRow* row(const DevTermServerView& v, const std::string& id) {
    if (!v.RelayHosts) return nullptr;
    for (const auto& r : v.RelayHosts->Rows) {
      if (r.DeviceID == id) return &r;
    }
    return nullptr;
  }

  store::testing::TempDir releaseDir_;
  std::shared_ptr<release::Service> rel_;
  int devices_ = 0;
};

// The stored 599 is below the allowed minimum. The refused subjects must see "forbidden" and not
// that read error; the settings holder then does get the read error, which proves that the value
// is really read once access is granted.
TEST_F(DevTermServerTest, OnlyTheOwnerAndSettingsHoldersSeeTheCardAndNothingIsReadBefore) {
  // Unreadable settings would fail any read: the refusal comes first.
  sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_idle_reclaim_sec', '599', "
      "'2026-01-01T00:00:00Z')");
  // The second subject is a near miss on both sides: another capability with the global scope, and
  // the right capability with the self scope.
  for (const auto& who : {memberWith({}), memberWith({"server.relays@global", "server.settings@self"})}) {
    auto r = q().DevTermServer(bg_, who);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(code(r.error()), "forbidden");
    EXPECT_EQ(msg(r.error()), "需要 server.settings@global");
  }
  auto held = q().DevTermServer(bg_, memberWith({"server.settings@global"}));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(msg(held.error()), "空闲回收读取失败");

  // This service has a clock and no Reader. The owner passes the access check, so the error comes
  // from fetching the reader.
  auto bare = New(Deps{.Now = [this] { return now_; }});
  auto unwired = bare->Query.DevTermServer(bg_, ownerSubject());
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(code(unwired.error()), "internal");
  EXPECT_EQ(msg(unwired.error()), "coordsvc: Deps.Reader is not wired");
}

TEST_F(DevTermServerTest, SwitchRelaysAndKeysForASettingsHolderAndTheOwner) {
  sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'pilot', '2026-01-01T00:00:00Z'), "
      "('devterm_pilot', '{\"accounts\":[\"a1\"],\"devices\":[\"d1\",\"d2\"]}', '2026-01-01T00:00:00Z')");
  // The ages 90 and 91 lie on the two sides of the online limit: r1 is still online, r2 no longer
  // is. r1 goes in before r0, so the expected list also proves the order by relay id.
  relay("r1", "https://r1.example.com", "active", true, 90);
  relay("r0", "https://r0.example.com", "disabled", false, -1);
  relay("r2", "https://r2.example.com", "active", false, 91);
  relay("r3", "https://r3.example.com", "pending", false, -1);
  // r1 runs on a host of the owner's, r3 on one of the member's; both
  // devices carry notes.
  host("own-host", "{}", "r1", "on", "running", 3);
  // The device is created first so that it belongs to the member; host() would otherwise give it
  // to the owner.
  device("mem-host", "100.64.2.1", member_);
  host("mem-host", "{}", "r3", "on", "running", 1);
  sql("UPDATE devices SET note = 'north' WHERE id = 'own-host'; UPDATE devices SET note = 'mine' WHERE id = "
      "'mem-host'; UPDATE devterm_relays SET virtual_ip = '100.96.0.1', cert_expires_at = '2027-01-01T00:00:00Z' "
      "WHERE relay_id = 'r1'");
  // The keys go in as k2, k1, k3 and are expected by key id. The retired and verify keys are
  // listed next to the active one, each with the optional times it has.
  sql("INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at, activated_at, retired_at) "
      "VALUES ('k2', x'01', x'02', 'active', '2026-02-01T00:00:00Z', '2026-02-02T00:00:00Z', NULL), "
      "('k1', x'01', x'02', 'retired', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', '2026-02-02T00:00:00Z'), "
      "('k3', x'01', x'02', 'verify', '2026-03-01T00:00:00Z', NULL, NULL)");
  // Both accounts hold the capability, so a false OwnerGranted for the member can only come from
  // his not being the console owner.
  grant(owner_, {"terminal.use@self"});
  grant(member_, {"terminal.use@self"});

  auto got = q().DevTermServer(bg_, memberWith({"server.settings@global"}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Age, base::Duration{0});
  const DevTermServerView& v = got->Value;
  EXPECT_EQ(v.Mode, "pilot");
  EXPECT_EQ(v.Pilot, (DevTermPilot{.Accounts = {"a1"}, .Devices = {"d1", "d2"}}));
  // No idle-reclaim time is stored in this case, so this is the default.
  EXPECT_EQ(v.IdleReclaimSec, 86400);
  EXPECT_FALSE(v.OwnerGranted);  // his own capability does not count
  EXPECT_FALSE(v.RelayHosts);

  std::vector<std::string> relays;
  for (const auto& r : v.Relays) {
    relays.push_back(fmt::format("{} {} {} default={} online={} host={} seen={}", r.RelayID, r.Name, r.State,
                                 r.IsDefault, r.Online, r.HostDeviceID, r.LastSeenAt.has_value()));
  }
  // The member sees the note "mine" on r3, whose host is his own, but the stored name on r1, whose
  // host is the owner's. The binding of r1 to own-host is shown to him all the same.
  EXPECT_EQ(relays, (std::vector<std::string>{
                        "r0 stored-r0 disabled default=false online=false host= seen=false",
                        "r1 stored-r1 active default=true online=true host=own-host seen=true",
                        "r2 stored-r2 active default=false online=false host= seen=true",
                        "r3 mine pending default=false online=false host=mem-host seen=false",
                    }));
  EXPECT_EQ(v.Relays[1].EntryOrigin, "https://r1.example.com");
  EXPECT_EQ(v.Relays[1].VirtualIP, "100.96.0.1");
  // 1798761600 is 2027-01-01T00:00:00Z in Unix seconds, the time written by the UPDATE above.
  EXPECT_EQ(v.Relays[1].CertExpiresAt, base::Time::Unix(1798761600));

  std::vector<std::string> keys;
  for (const auto& k : v.Keys) {
    keys.push_back(fmt::format("{} {} activated={} retired={}", k.Kid, k.State, k.ActivatedAt.has_value(),
                               k.RetiredAt ? rfc(*k.RetiredAt) : "-"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k1 retired activated=true retired=2026-02-02T00:00:00Z",
                                            "k2 active activated=true retired=-",
                                            "k3 verify activated=false retired=-"}));

  // The owner sees every note, his own capability and the relay hosts.
  const DevTermServerView o = owner();
  EXPECT_TRUE(o.OwnerGranted);
  EXPECT_EQ(o.Relays[1].Name, "north");
  EXPECT_EQ(o.Relays[3].Name, "mine");
  ASSERT_TRUE(o.RelayHosts);
  EXPECT_EQ(o.RelayHosts->Rows.size(), 2u);
  // Being the owner is not enough: with the stored capability gone the flag turns false on the
  // next read.
  sql("DELETE FROM account_capabilities WHERE account_id = '" + owner_ + "'");
  EXPECT_FALSE(owner().OwnerGranted);
}

TEST_F(DevTermServerTest, AnUnreadablePartFailsTheCard) {
  struct Case {
    std::string name, script, message;
  };
  // Each script damages exactly one part, and the message names the part that failed. The garbled
  // times stand in rows, so those scripts need the rows seeded in the loop to have something to
  // update.
  for (const auto& c : std::vector<Case>{
           {"idle reclaim below the minimum",
            "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_idle_reclaim_sec', '599', "
            "'2026-01-01T00:00:00Z')",
            "空闲回收读取失败"},
           {"an unknown mode",
            "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_mode', 'sometimes', "
            "'2026-01-01T00:00:00Z')",
            "设备终端开关读取失败"},
           {"pilot lists that do not decode",
            "INSERT INTO coord_settings (key, value, updated_at) VALUES ('devterm_pilot', '[', '2026-01-01T00:00:00Z')",
            "设备终端开关读取失败"},
           {"a relay row", "UPDATE devterm_relays SET created_at = 'garbled'", "list relays failed"},
           {"a relay-host row", "UPDATE devterm_relay_hosts SET created_at = 'garbled'", "list relay hosts failed"},
           {"a signing key", "UPDATE devterm_ticket_keys SET created_at = 'garbled'", "list signing keys failed"},
       }) {
    SCOPED_TRACE(c.name);
    // The damage of the previous case has to go first, or an earlier part of the card would fail
    // and hide the one under test.
    sql("DELETE FROM coord_settings; DELETE FROM devterm_relay_hosts; DELETE FROM devterm_relays; "
        "DELETE FROM devterm_ticket_keys");
    relay("r1", "https://r1.example.com");
    host("h1", "{}", "r1", "on");
    sql("INSERT INTO devterm_ticket_keys (kid, public_key, private_enc, state, created_at) VALUES "
        "('k1', x'01', x'02', 'active', '2026-01-01T00:00:00Z')");
    // The seeded card must be readable before the script runs; only then does the failure below
    // come from the script.
    ASSERT_TRUE(q().DevTermServer(bg_, ownerSubject()).has_value());
    sql(c.script);
    auto r = q().DevTermServer(bg_, ownerSubject());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(code(r.error()), "internal");
    EXPECT_EQ(msg(r.error()), c.message);
  }
}

// An owner with no hosts still gets the section, set but empty, which differs from the unset
// section of other viewers. The latest version, the higher of the two releases, is offered even
// when no host exists.
TEST_F(DevTermServerTest, TheOwnerWithoutRelayHostsGetsAnEmptySection) {
  const DevTermServerView v = owner();
  ASSERT_TRUE(v.RelayHosts);
  EXPECT_TRUE(v.RelayHosts->Rows.empty());
  EXPECT_EQ(v.RelayHosts->Folded, 0);
  EXPECT_TRUE(v.RelayHosts->TtydHosts.empty());
  EXPECT_EQ(v.RelayHosts->Termgw.Setting, "");
  EXPECT_EQ(v.RelayHosts->Termgw.Latest, "v0.8.1");
  EXPECT_FALSE(v.RelayHosts->Termgw.PinnedUnavailable);
}

TEST_F(DevTermServerTest, RowsStatesEntriesAndActions) {
  relay("r1", "https://gw.example.com");  // already uses the gateway's entry
  relay("r4", "https://r4.example.com");
  relay("r5", "https://r5.example.com");
  relay("r6", "https://r6.example.com");
  relay("r7", "https://r7.example.com");
  host("taken", candidates({"https://GW.example.com:443", "https://nowhere.example.net"}));
  host("unverified", candidates({"https://nowhere.example.net"}));
  // The console origin comes first and no relay uses it, so the host can be enabled although its
  // second candidate is taken by r1.
  host("free", candidates({std::string(kConsole), "https://gw.example.com"}));
  // This host has the same desired state, phase and generation as "idle" below. Only the
  // suspension differs, and it takes away each of the three actions.
  host("suspended", candidates({}), "r4", "on", "idle", 2);
  sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES "
      "('suspended', 1, '2026-01-01T00:00:00Z', 'admin@example.com')");
  // Desired on, bound, not running and no token: degraded, host not running.
  host("idle", candidates({}), "r5", "on", "idle", 2);
  // Running but the front door is not wired: degraded without that reason;
  // its front door was confirmed.
  host("unwired", candidates({}), "r6", "on", "running", 2);
  sql("UPDATE devterm_relay_hosts SET front_door_confirmed_at = '2026-01-01T00:00:00Z' WHERE device_id = 'unwired'");
  // admin_ is not the console owner, so its host is shown but cannot be acted on. The device must
  // exist before host(), which would give it to owner_.
  device("foreign", "100.64.3.1", admin_);
  host("foreign", candidates({}), "r7", "on", "idle", 2);
  host("manual", R"({"arch":"amd64","manualRelayId":"hand-1"})", "", "off", "manual");
  // Rows of devices that are gone or detached are left out.
  host("gone", "{}");
  // Foreign keys are switched off so that the device can be deleted while its relay-host row
  // stays. With them enforced, the delete could be refused or take the row along.
  sql("PRAGMA foreign_keys = OFF; DELETE FROM devices WHERE id = 'gone'");
  host("detached", "{}");
  sql("UPDATE devices SET detached_at = '2026-01-02T00:00:00Z' WHERE id = 'detached'");
  // Facts that do not decode count as no facts: the row stays in the table as "off", with an empty
  // and unverified entry, and the card does not fail.
  host("garbled", "not json");
  // Turned on without a relay: the derived reason stays; no entry reason.
  host("missing", candidates({}), "", "on", "idle", 1);

  const DevTermServerView v = owner();
  ASSERT_TRUE(v.RelayHosts);
  // The booleans follow the order of the fields: verified, enable, retry, front door. For "idle"
  // they read false, true, true, true: a bound relay's entry is not marked verified, yet the host
  // can be enabled, retried and confirmed. "unwired" allows only enabling, as it already runs and
  // its front door is confirmed.
  struct Want {
    std::string id, category, reason, takenBy, entry;
    bool verified, enable, retry, frontDoor;
    std::string ineligible;
  };
  for (const auto& w : std::vector<Want>{
           {"taken", "off", "entry_taken", "r1", "https://gw.example.com", true, false, false, false, ""},
           {"unverified", "off", "entry_unverified", "", "https://nowhere.example.net", false, false, false, false,
            ""},
           {"free", "off", "", "", std::string(kConsole), true, true, false, false, ""},
           {"suspended", "degraded", "host_not_running", "", "https://r4.example.com", false, false, false, false,
            "suspended"},
           {"idle", "degraded", "host_not_running", "", "https://r5.example.com", false, true, true, true, ""},
           {"unwired", "degraded", "", "", "https://r6.example.com", false, true, false, false, ""},
           {"foreign", "degraded", "host_not_running", "", "https://r7.example.com", false, false, false, false,
            "not_owner"},
           {"manual", "manual", "manual_present", "", "", false, false, false, false, ""},
           {"garbled", "off", "entry_unverified", "", "", false, false, false, false, ""},
           {"missing", "failed", "relay_missing", "", "", false, false, false, false, ""},
       }) {
    SCOPED_TRACE(w.id);
    const DevTermRelayHostRow* r = row(v, w.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Category, w.category);
    EXPECT_EQ(r->Reason, w.reason);
    EXPECT_EQ(r->TakenBy, w.takenBy);
    EXPECT_EQ(r->EntryOrigin, w.entry);
    EXPECT_EQ(r->EntryVerified, w.verified);
    EXPECT_EQ(r->CanEnable, w.enable);
    EXPECT_EQ(r->CanRetry, w.retry);
    EXPECT_EQ(r->CanConfirmFrontDoor, w.frontDoor);
    EXPECT_EQ(r->IneligibleReason, w.ineligible);
  }
  // Both rows are still in devterm_relay_hosts; it is the state of the device that keeps them out.
  EXPECT_FALSE(row(v, "gone"));
  EXPECT_FALSE(row(v, "detached"));
  EXPECT_EQ(row(v, "idle")->RelayID, "r5");
  EXPECT_TRUE(row(v, "idle")->Managed);
  EXPECT_EQ(row(v, "idle")->Generation, 2);
  // host() stores now_ as the report time, so the row must give back exactly that.
  EXPECT_EQ(row(v, "idle")->SeenAt, now_);
  EXPECT_FALSE(row(v, "free")->Managed);
  // The manual host shows its adoption view; the plain ones fold.
  ASSERT_TRUE(row(v, "manual")->Adopt);
  EXPECT_EQ(row(v, "manual")->Adopt->RelayID, "hand-1");
  EXPECT_FALSE(row(v, "manual")->Folded);
  EXPECT_TRUE(row(v, "free")->Folded);
  EXPECT_TRUE(row(v, "garbled")->Folded);
  EXPECT_FALSE(row(v, "idle")->Folded);
  EXPECT_EQ(v.RelayHosts->Folded, 4);  // taken, unverified, free, garbled
}

TEST_F(DevTermServerTest, ReconcilerTextsDriftAndOrder) {
  struct Case {
    std::string id, facts, drift, coordVia, coordText, caText;
  };
  const std::vector<Case> cases = {
      {"d-line-dir",
       R"({"frontDoor":{"drift":true,"driftLine":12,"driftDirective":"reverse_proxy"},"coordVia":"local","caFrom":"embedded"})",
       "入口站点块第 12 条指令 reverse_proxy 起与基线不同", "local", "对账器经 coord 本机回环到 coord", "CA 来自内嵌 CA"},
      {"d-line",
       R"({"frontDoor":{"drift":true,"driftLine":12},"coordVia":"flag","caFrom":"flag"})",
       "入口站点块第 12 条指令起与基线不同", "flag", "对账器经 agent 单元的 --coord 到 coord",
       "CA 来自 agent 单元的 --coord-ca"},
      {"d-far", R"({"frontDoor":{"drift":true,"driftLine":10000,"driftDirective":"reverse_proxy"},"coordVia":"sticky"})",
       "入口站点块与基线不同", "sticky", "对账器经 coord 下发的地址到 coord", ""},
      {"d-capital", R"({"frontDoor":{"drift":true,"driftLine":3,"driftDirective":"Reverse_proxy"},"coordVia":"default"})",
       "入口站点块与基线不同", "default", "对账器经编译期缺省地址到 coord", ""},
      {"d-none", R"({"frontDoor":{"driftLine":12},"coordVia":"carrier-pigeon","caFrom":"anywhere"})", "", "", "", ""},
  };
  for (const auto& c : cases) host(c.id, c.facts);
  // Equal labels sort by device id.
  host("z-twin", "{}");
  host("a-twin", "{}");
  sql("UPDATE devices SET note = 'twin' WHERE id IN ('z-twin', 'a-twin')");

  const DevTermServerView v = owner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const DevTermRelayHostRow* r = row(v, c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DriftText, c.drift);
    EXPECT_EQ(r->CoordVia, c.coordVia);
    EXPECT_EQ(r->CoordViaText, c.coordText);
    EXPECT_EQ(r->CAFromText, c.caText);
  }
  // The label is the host name, host-<id>, for devices without a note, and the note "twin" for the
  // last two. Sorting by label puts d-capital before d-far although the cases list it later.
  std::vector<std::string> order;
  for (const auto& r : v.RelayHosts->Rows) order.push_back(r.Label + "/" + r.DeviceID);
  EXPECT_EQ(order, (std::vector<std::string>{"host-d-capital/d-capital", "host-d-far/d-far", "host-d-line/d-line",
                                             "host-d-line-dir/d-line-dir", "host-d-none/d-none", "twin/a-twin",
                                             "twin/z-twin"}));
}

TEST_F(DevTermServerTest, TtydViewsFoldingAndThePin) {
  // gw-0 is a second registered gateway, so that sorting by host id has more than one group to
  // order.
  sql("INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at) VALUES "
      "('gw-0', 'gw0', 'https://10.9.0.2:7681', x'00', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // This is the hash of the same content that the release directory holds for v0.8.1 on amd64, so
  // a host that reports it can be matched to that version.
  const std::string known = crypto::SHA256Hex(buildContent("v0.8.1", "amd64"));
  // Two devices report facts of gw-1, one of gw-0; one has an adoption
  // without fresh facts; one reports a host that is not registered.
  struct Ttyd {
    std::string device, hostID, sha, adoptHost, desired;
    bool facts;
  };
  // The hash of t-b matches a release and that of t-a matches none, while t-c reports no hash;
  // these give the three binary texts. gw-9 and gw-7 are both unregistered: t-short still gets a
  // view because its adoption names gw-9, t-stranger gets none.
  for (const auto& t : std::vector<Ttyd>{{"t-b", "gw-1", known, "", "none", true},
                                         {"t-a", "gw-1", std::string(64, 'a'), "", "none", true},
                                         {"t-c", "gw-0", "", "", "none", true},
                                         {"t-short", "", "", "gw-9", "adopt", false},
                                         {"t-stranger", "gw-7", "", "", "none", true}}) {
    // The ttyd views hang on the relay-host rows, so each device needs such a row besides its
    // adoption row.
    host(t.device, R"({"arch":"amd64"})");
    const std::string facts = t.facts ? fmt::format(R"({{"hostId":"{}","listen":"10.0.0.1:7681"{}}})", t.hostID,
                                                    t.sha.empty() ? "" : R"(,"binarySha256":")" + t.sha + "\"")
                                      : "{}";
    // Only t-short has desired "adopt" and so generation 3. It is also the one without a report
    // time, hence without fresh facts.
    sql(fmt::format("INSERT INTO termgw_host_adopt (device_id, host_id, desired, adopt_gen, facts_json, reported_at, "
                    "created_at, updated_at) VALUES ('{}', {}, '{}', {}, '{}', {}, '2026-01-01T00:00:00Z', "
                    "'2026-01-01T00:00:00Z')",
                    t.device, t.adoptHost.empty() ? "NULL" : "'" + t.adoptHost + "'", t.desired,
                    t.desired == "adopt" ? 3 : 0, facts, t.facts ? "'" + rfc(now_) + "'" : "NULL"));
  }

  DevTermServerView v = owner();
  ASSERT_TRUE(v.RelayHosts);
  std::vector<std::string> ttyd;
  for (const auto& t : v.RelayHosts->TtydHosts) {
    ttyd.push_back(fmt::format("{}/{} {} [{}]", t.HostID, t.DeviceID, t.Desired, t.BinaryText));
  }
  // Sorted by host id, then device id, so t-a comes before t-b although it went in later. t-short
  // takes its host id from the adoption row, as it has no facts to take it from.
  EXPECT_EQ(ttyd, (std::vector<std::string>{"gw-0/t-c none []", "gw-1/t-a none [外来构建 · 版本未知]",
                                            "gw-1/t-b none [termgw v0.8.1]", "gw-9/t-short adopt []"}));
  EXPECT_EQ(row(v, "t-b")->Ttyd->TermgwVersion, "v0.8.1");
  EXPECT_EQ(row(v, "t-short")->Ttyd->AdoptGen, 3);
  EXPECT_FALSE(row(v, "t-stranger")->Ttyd);
  // Rows that are "off" fold unless their ttyd view is in use.
  for (const auto& t : v.RelayHosts->TtydHosts) {
    SCOPED_TRACE(t.DeviceID);
    const bool active = t.Category != "unrecognized" || t.Desired == "adopt";
    EXPECT_EQ(row(v, t.DeviceID)->Folded, !active);
  }
  EXPECT_FALSE(row(v, "t-short")->Folded);
  EXPECT_TRUE(row(v, "t-stranger")->Folded);

  // An unrecognised host the owner chose to adopt stays unfolded.
  ASSERT_EQ(row(v, "t-c")->Ttyd->Category, "unrecognized");
  EXPECT_TRUE(row(v, "t-c")->Folded);
  sql("UPDATE termgw_host_adopt SET desired = 'adopt', adopt_gen = 1 WHERE device_id = 't-c'");
  v = owner();
  EXPECT_FALSE(row(v, "t-c")->Folded);

  // The pin: trimmed; one with no build for a host that is on is flagged.
  sql("UPDATE devterm_relay_hosts SET desired = 'on' WHERE device_id = 't-b'; INSERT INTO coord_settings (key, "
      "value, updated_at) VALUES ('devterm_relay_termgw_version', ' v0.8.0 ', '2026-01-01T00:00:00Z')");
  v = owner();
  EXPECT_EQ(v.RelayHosts->Termgw.Setting, "v0.8.0");
  EXPECT_FALSE(v.RelayHosts->Termgw.PinnedUnavailable);
  // v0.7.0 is in no release of the directory, so the host that is on could not get it.
  sql("UPDATE coord_settings SET value = 'v0.7.0' WHERE key = 'devterm_relay_termgw_version'");
  EXPECT_TRUE(owner().RelayHosts->Termgw.PinnedUnavailable);
  // Without a release directory every pin is unavailable and nothing is
  // offered; an empty pin never is.
  Deps d = svc_->Deps();
  // The hash of t-b is still the same, but with no releases to compare it with the binary is no
  // longer recognised and its text changes as well.
  d.RelayArtifacts = nullptr;
  svc_ = New(std::move(d));
  v = owner();
  EXPECT_TRUE(v.RelayHosts->Termgw.PinnedUnavailable);
  EXPECT_EQ(v.RelayHosts->Termgw.Latest, "");
  EXPECT_EQ(row(v, "t-b")->Ttyd->BinaryText, "外来构建 · 版本未知");
  // A value of spaces trims to "", which counts as no pin and is not flagged even without a
  // release source.
  sql("UPDATE coord_settings SET value = '  ' WHERE key = 'devterm_relay_termgw_version'");
  EXPECT_FALSE(owner().RelayHosts->Termgw.PinnedUnavailable);
}

TEST_F(DevTermServerTest, EnableDialog) {
  relay("r1", "https://gw.example.com");
  // The three candidates cover the three outcomes: the console origin is verified and free, so it
  // is a choice; the gateway's is verified but used by r1, so it is taken; the last is not
  // verified and appears in neither list.
  host("h", candidates({std::string(kConsole), "https://gw.example.com", "https://nowhere.example.net"}));
  sql("UPDATE devices SET note = 'edge' WHERE id = 'h'; UPDATE devterm_relay_hosts SET generation = 4 WHERE "
      "device_id = 'h'");

  auto v = q().DevTermRelayHostConfirm(bg_, ownerSubject(), "h");
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->DeviceID, "h");
  EXPECT_EQ(v->Label, "edge");
  EXPECT_EQ(v->Generation, 4);
  EXPECT_EQ(v->Desired, "off");
  EXPECT_FALSE(v->Bound);
  EXPECT_EQ(v->Entries, std::vector<std::string>{std::string(kConsole)});
  EXPECT_EQ(v->Taken, (std::map<std::string, std::string>{{"https://gw.example.com", "r1"}}));
  // No front-door confirmation is stored for h yet, and no relay is the default, so the dialog
  // asks for the first and offers the second.
  EXPECT_TRUE(v->NeedsFrontDoor);
  EXPECT_TRUE(v->CanBeDefault);
  EXPECT_FALSE(v->DefaultTaken);

  // Once some relay is the default, no other may become it.
  sql("UPDATE devterm_relays SET is_default = 1 WHERE relay_id = 'r1'; UPDATE devterm_relay_hosts SET "
      "front_door_confirmed_at = '2026-01-01T00:00:00Z' WHERE device_id = 'h'");
  v = q().DevTermRelayHostConfirm(bg_, ownerSubject(), "h");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->CanBeDefault);
  EXPECT_TRUE(v->DefaultTaken);
  EXPECT_EQ(v->DefaultRelayID, "r1");
  EXPECT_FALSE(v->NeedsFrontDoor);

  // Bound: the relay's own entry, never a new default.
  relay("r2", "https://r2.example.com");
  // The host reports the console origin as a candidate, but once it is bound only the entry of r2
  // counts.
  host("b", candidates({std::string(kConsole)}), "r2", "on", "running", 1);
  // With no default left, CanBeDefault can only be false because the host is bound.
  sql("UPDATE devterm_relays SET is_default = 0");
  v = q().DevTermRelayHostConfirm(bg_, ownerSubject(), "b");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Bound);
  EXPECT_EQ(v->Entries, std::vector<std::string>{"https://r2.example.com"});
  EXPECT_TRUE(v->Taken.empty());
  EXPECT_FALSE(v->CanBeDefault);

  // The refusals.
  host("adopted", "{}", "r2x", "on", "running", 1);
  sql("UPDATE devterm_relay_hosts SET adopt_state = 'adopted' WHERE device_id = 'adopted'");
  host("susp", "{}");
  sql("INSERT INTO device_status (device_id, suspended, updated_at, updated_by_admin_email) VALUES "
      "('susp', 1, '2026-01-01T00:00:00Z', 'admin@example.com')");
  // The device exists but has no relay-host row, which is what "never reported" means here.
  device("unreported", "100.64.4.1", owner_);
  struct Refusal {
    std::string name;
    rbac::Subject who;
    std::string device, code, message;
  };
  // The settings holder may see the card but not open this dialog, and is refused for h, a host
  // that the owner could open above. The other three are the owner's own calls, refused for the
  // state of the host.
  for (const auto& c : std::vector<Refusal>{
           {"a settings holder", memberWith({"server.settings@global"}), "h", "forbidden",
            "只有控制台 owner 能启用或停用托管中转"},
           {"a host that never reported", ownerSubject(), "unreported", "not_found", "这台设备还没有上报过宿主信息"},
           {"an adopted host", ownerSubject(), "adopted", "bad_state",
            "这台宿主的中转 r2x 是原位接管的:通用开关、确认与「重试」不可用(它们会把中转打回待注册或停用);"
            "要停先「释放托管」,再走中转表的停用"},
           {"a suspended host", ownerSubject(), "susp", "bad_state",
            "这台宿主已不合格(设备已吊销 / 挂起 / 脱离,或不属控制台 owner 账号)"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = q().DevTermRelayHostConfirm(bg_, c.who, c.device);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(code(r.error()), c.code);
    EXPECT_EQ(msg(r.error()), c.message);
  }
}

}  // namespace
}  // namespace coordsvc
