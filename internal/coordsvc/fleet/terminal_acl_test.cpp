/*
 * Exercises the access lists from the share rules up to the running push loop, against a migrated
 * store and fake gateway hosts that record the requests they get. The first tests check pure
 * functions: share grants, content keys and the delivery state. The later ones build a fresh
 * world, change its store, clock or flags, and then compare the built list, the body a host
 * received or the lines logged. Calls and log lines are counted cumulatively within a test, so the
 * order of its steps matters.
 */
#include "internal/coordsvc/fleet/terminal_acl.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/fleet/terminal_registry.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/crypto/sha256.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/termgwclient/fakehost_test.h"
#include "internal/token/issuer.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;
using termgwclient::testing::FakeHost;

using base::testing::bg;

// An empty device makes a share of the whole account. The fields not set here keep their defaults.
store::CrossAccountShareRow share(std::string owner, std::string grantee, std::string device, std::string status,
                                  std::vector<std::string> caps) {
  return {.OwnerAccountID = std::move(owner),
          .GranteeAccountID = std::move(grantee),
          .OwnerDeviceID = std::move(device),
          .Status = std::move(status),
          .Caps = std::move(caps)};
}

// The status is compared exactly: another letter case or a trailing space does not count as
// accepted.
TEST(ShareGrants, AcceptedOnlyForExactlyAccepted) {
  auto grants = ShareGrants({share("o", "g", "d", "accepted", {"share.terminal"}), share("o", "g", "", "Accepted", {}),
                             share("o", "g", "", "accepted ", {}), share("o", "g", "", "pending", {})});
  // Rows that are not accepted are converted too and keep their position; they are marked and not
  // dropped, which leaves the decision to the capability check.
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_TRUE(grants[0].Accepted);
  EXPECT_EQ(grants[0].OwnerDeviceID, "d");
  EXPECT_EQ(grants[0].Caps, std::vector<std::string>{"share.terminal"});
  EXPECT_FALSE(grants[1].Accepted);
  EXPECT_FALSE(grants[2].Accepted);
  EXPECT_FALSE(grants[3].Accepted);
}

TEST(SharedTerminalCapGranted, TheFiveCases) {
  struct Case {
    std::string name;
    std::vector<store::CrossAccountShareRow> shares;
    std::string device;
    bool want;
  };
  // The owner asked about is "o" and the viewer "v" in each case, so a share naming "x" or "w"
  // must not count. In the combined cases the capability sits on one of two shares, which shows
  // that the shares' capabilities are added up whichever of them carries it.
  const std::vector<std::string> term{"share.terminal"};
  for (const auto& c : std::vector<Case>{
           {"whole account grants every device", {share("o", "v", "", "accepted", term)}, "d9", true},
           {"single device grants its device", {share("o", "v", "d1", "accepted", term)}, "d1", true},
           {"single device grants no other", {share("o", "v", "d1", "accepted", term)}, "d2", false},
           {"pending", {share("o", "v", "", "pending", term)}, "d1", false},
           {"declined", {share("o", "v", "", "declined", term)}, "d1", false},
           {"revoked", {share("o", "v", "", "revoked", term)}, "d1", false},
           {"another owner's share", {share("x", "v", "", "accepted", term)}, "d1", false},
           {"another grantee's share", {share("o", "w", "", "accepted", term)}, "d1", false},
           {"combined: terminal on the device share",
            {share("o", "v", "", "accepted", {"share.ssh"}), share("o", "v", "d1", "accepted", term)},
            "d1",
            true},
           {"combined: terminal on the account share",
            {share("o", "v", "d1", "accepted", {"share.ssh"}), share("o", "v", "", "accepted", term)},
            "d1",
            true},
           {"no terminal anywhere", {share("o", "v", "d1", "accepted", {"share.ssh"})}, "d1", false},
       }) {
    EXPECT_EQ(SharedTerminalCapGranted(c.shares, c.device, "o", "v"), c.want) << c.name;
  }
}

TEST(ACLSnapshot, ContentKeyAndVersion) {
  // 1765900000 seconds and 123456789 nanoseconds join into the version 1765900000123456789
  // expected below.
  const auto t1 = base::Time::Unix(1765900000, 123456789);
  auto s1 = BuildACLSnapshot("h1", {{"dev_a", "acct_b", "10.168.0.2"}}, t1);
  EXPECT_EQ(s1.Version, 1765900000123456789ULL);
  EXPECT_EQ(s1.HostID, "h1");
  EXPECT_EQ(ContentKey(s1), crypto::SHA256Hex(std::string("h1\0dev_a\0acct_b\0" "10.168.0.2", 26)));
  // Without rows no zero byte is added, so the key is the hash of the bare host id.
  EXPECT_EQ(ContentKey(BuildACLSnapshot("h1", {}, t1)), crypto::SHA256Hex("h1"));
  // The same rows one second later: the version moves and the key does not, which is what a
  // changed-only pass relies on.
  auto s2 = BuildACLSnapshot("h1", {{"dev_a", "acct_b", "10.168.0.2"}}, t1.Add(1s));
  EXPECT_NE(s1.Version, s2.Version);
  EXPECT_EQ(ContentKey(s1), ContentKey(s2));
  // The fields are kept apart: moving a byte across a boundary changes the key.
  EXPECT_NE(ContentKey(BuildACLSnapshot("h1", {{"dev_a", "acct_b1", "0.168.0.2"}}, t1)), ContentKey(s1));
  // The host id is hashed too, so equal rows for two hosts give different keys.
  EXPECT_NE(ContentKey(BuildACLSnapshot("h2", {{"dev_a", "acct_b", "10.168.0.2"}}, t1)), ContentKey(s1));

  // Pins the wire form: 120000000 nanoseconds are written as ".12" without trailing zeros, and no
  // devices is an empty array, not null.
  auto wire = base::json::Encode(BuildACLSnapshot("h1", {}, base::Time::Unix(1765900000, 120000000)));
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire,
            R"({"version":1765900000120000000,"host_id":"h1","issued_at":"2025-12-16T15:46:40.12Z","devices":[]})");
}

TEST(ACLPushState, ChangedAndDelivered) {
  aclPushState st;
  // Asking does not record: the key counts as changed until markDelivered is called.
  EXPECT_TRUE(st.changed("h1", "k1"));
  st.markDelivered("h1", "k1");
  EXPECT_FALSE(st.changed("h1", "k1"));
  EXPECT_TRUE(st.changed("h1", "k2"));
  // Deliveries are kept per host, so what h1 confirmed says nothing about h2.
  EXPECT_TRUE(st.changed("h2", "k1"));
}

// A registry that hands out whatever set the test gave it. The mutex is there because the push
// loop takes its snapshot on another thread.
class fixedRegistry final : public TerminalRegistry {
 public:
  std::shared_ptr<const webterm::HostSet> Snapshot(const base::Context&) override {
    std::lock_guard lk(mu);
    return set;
  }
  void Set(webterm::HostSet s) {
    std::lock_guard lk(mu);
    // The set is replaced as a whole and never edited in place, so a snapshot already handed out
    // stays as it was.
    set = std::make_shared<const webterm::HostSet>(std::move(s));
  }
  std::mutex mu;
  std::shared_ptr<const webterm::HostSet> set;
};

// Owner o with live devices d1, d3, d4 and revoked d2, all three accounts
// holding "terminal.use@self"; grantees g1 (an
// accepted whole-account share with "share.terminal") and g2 (an accepted
// share of d1 without it). Bindings to h1: d1 by o, g1 and g2; d2 and d3 by
// o; to h3: d4 by o. Hosts: h1 (https entry, a fake host), h2 (plain http
// entry), h3 (no public entry, a relay entry), h4 (https entry, no issuer).
struct world {
  // Declared first and so destroyed last: the directory outlives the store that has its database
  // in it.
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<fixedRegistry> reg = std::make_shared<fixedRegistry>();
  // The service reads this, ownerEmail and now through callbacks at each call, so a test can
  // change them after construction and the next call sees the new value.
  bool writable = true;
  std::string ownerEmail = "console-owner@x";
  // The 5 nanoseconds make the version 1765900000000000005, so a version cut to whole seconds
  // would be noticed.
  base::Time now = base::Time::Unix(1765900000, 5);
  std::shared_ptr<Services> svc;
  // Each fake host has the same 32-character secret as the issuer made for it in the constructor,
  // so bearers signed by that issuer can be verified.
  FakeHost h1{"h1", std::string(32, '1')};
  FakeHost h2{"h2", std::string(32, '2')};
  FakeHost h3{"h3", std::string(32, '3')};

  world() {
    st = store::testing::OpenMigratedCopy(dir);
    // The callbacks capture this, so the world has to stay at its address for as long as the
    // service lives.
    svc = New(Deps{.Store = st,
                   .Now = [this] { return now; },
                   .Writable = [this] { return writable; },
                   .IsOwnerEmail = [this](std::string_view email) { return email == ownerEmail; },
                   .TerminalRegistry = reg});
    // Three details carry the tests: s1 has no device and so covers the whole account, s2 is
    // accepted but grants only "share.ssh", and d3 has an empty virtual IP.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', '2026-01-01T00:00:00Z'), "
        "('g1', 'g1@x', 'h', '2026-01-01T00:00:00Z'), ('g2', 'g2@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'o', 'a', 'linux', 'pk1', '10.168.0.2', '2026-01-01T00:00:00Z'),"
        "('d2', 'o', 'b', 'linux', 'pk2', '10.168.0.3', '2026-01-01T00:00:00Z'),"
        "('d3', 'o', 'c', 'linux', 'pk3', '', '2026-01-01T00:00:00Z'),"
        "('d4', 'o', 'd', 'linux', 'pk4', '10.168.0.4', '2026-01-01T00:00:00Z');"
        "UPDATE devices SET revoked_at = '2026-01-02T00:00:00Z' WHERE id = 'd2';"
        "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, owner_device_id, status, "
        "created_at, updated_at, caps) VALUES "
        "('s1', 'o', 'g1', NULL, 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.terminal\"]'),"
        "('s2', 'o', 'g2', 'd1', 'accepted', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '[\"share.ssh\"]');"
        "INSERT INTO device_terminal_host (device_id, viewer_account_id, host) VALUES "
        "('d1', 'o', 'h1'), ('d1', 'g2', 'h1'), ('d1', 'g1', 'h1'), ('d2', 'o', 'h1'), ('d3', 'o', 'h1'),"
        "('d4', 'o', 'h3')");
    // Each account gets the right to use terminals here, so a test that wants it missing has to
    // revoke it.
    for (const char* a : {"o", "g1", "g2"}) EXPECT_TRUE(st->GrantCapability(bg, a, "terminal.use@self"));
    webterm::HostSet set;
    set.Gen = 1;
    auto add = [&](const std::string& id, const std::string& url, const std::string& entry, char secret,
                   bool issuer) {
      // The secret is stored on the host and used again for the issuer on the next line; the two
      // must match.
      set.Hosts[id] = webterm::Host{.Name = id, .URL = url, .Secret = std::string(32, secret), .PublicEntry = entry};
      if (issuer) set.Issuers[id] = token::Issuer::NewIssuerWithSecrets({std::string(32, secret)}, 1min);
    };
    add("h1", h1.URL(), "https://h1.example.test", '1', true);
    add("h2", h2.URL(), "http://h2.example.test", '2', true);
    add("h3", h3.URL(), "", '3', true);
    // h4 borrows h1's address, but without an issuer a push to it fails before a request is made,
    // so it does not disturb h1's call counts.
    add("h4", h1.URL(), "https://h4.example.test", '4', false);
    // h3 has no public entry, so this relay entry alone is what makes it eligible for the loop.
    set.Entries["h3"]["e1"] = "https://relay.example.test/h3";
    reg->Set(std::move(set));
  }
  ~world() {
    // The service uses the store, so it is released before the store is closed.
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& text) { store::testing::Script(*st, text); }
};

TEST(BuildACLFor, OwnerAndGranteeRowsSorted) {
  world w;
  auto snap = buildACLFor(*w.svc, bg, "h1");
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Version, static_cast<std::uint64_t>(w.now.UnixNano()));
  // Five bindings shrink to three rows: g2's share of d1 lacks "share.terminal" and d2 is revoked.
  // d3 stays although its virtual IP is empty. Within d1, "g1" sorts before "o".
  const std::vector<ACLDevice> want{{"d1", "g1", "10.168.0.2"}, {"d1", "o", "10.168.0.2"}, {"d3", "o", ""}};
  EXPECT_EQ(snap->Devices, want);

  // A host with no bindings gets an empty list and not an error, so the push can tell it that
  // nobody has access.
  auto none = buildACLFor(*w.svc, bg, "h2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Devices.empty());
  auto wire = base::json::Encode(*none);
  ASSERT_TRUE(wire);
  EXPECT_TRUE(wire->ends_with(R"("devices":[]})")) << *wire;

  // Renaming the table makes the shares read fail while the bindings can still be read, so the
  // error must come from the grantee step. The text shows both wraps, the host outside and the
  // grantee inside.
  w.sql("ALTER TABLE cross_account_shares RENAME TO shares_gone");
  auto broken = buildACLFor(*w.svc, bg, "h1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with(R"(build acl for "h1": shares for grantee "g1": )"))
      << broken.error().Text();
}

// A binding whose account may no longer use terminals is told to no
// host: the list follows the console's test of the account at push time.
TEST(BuildACLFor, OnlyAccountsThatMayStillUseTerminals) {
  struct Case {
    std::string name;
    std::function<void(world&)> change;
    std::vector<ACLDevice> want;
  };
  // The rows that can appear for h1; each case expects a subset of them in sorted order.
  const ACLDevice g1{"d1", "g1", "10.168.0.2"}, o1{"d1", "o", "10.168.0.2"}, o3{"d3", "o", ""};
  // Returns the change as a function that holds its own copies of the strings, since it runs
  // later, once the case's world exists.
  auto revoke = [](std::string account, std::string cap) {
    return [=](world& w) { ASSERT_TRUE(w.st->RevokeCapability(bg, account, cap)); };
  };
  for (const auto& c : std::vector<Case>{
           {"the owner lost terminal.use", revoke("o", "terminal.use@self"), {g1}},
           {"the grantee lost terminal.use", revoke("g1", "terminal.use@self"), {o1, o3}},
           {"terminal.use at scope all is enough",
            [](world& w) {
              ASSERT_TRUE(w.st->RevokeCapability(bg, "o", "terminal.use@self"));
              ASSERT_TRUE(w.st->GrantCapability(bg, "o", "terminal.use@all"));
            },
            {g1, o1, o3}},
           {"the console owner needs no capability",
            [](world& w) {
              ASSERT_TRUE(w.st->RevokeCapability(bg, "o", "terminal.use@self"));
              // The callback now matches o's stored address, so o passes as owner although its
              // capability has just been revoked.
              w.ownerEmail = "o@x";
            },
            {g1, o1, o3}},
           {"a deleted grantee", [](world& w) { w.sql("DELETE FROM accounts WHERE id = 'g1'"); }, {o1, o3}},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh world, so a capability revoked in one does not carry over to
    // the next.
    world w;
    c.change(w);
    auto snap = buildACLFor(*w.svc, bg, "h1");
    ASSERT_TRUE(snap) << snap.error().Text();
    EXPECT_EQ(snap->Devices, c.want);
  }

  // The push itself carries the shorter list.
  world w;
  ASSERT_TRUE(w.st->RevokeCapability(bg, "g1", "terminal.use@self"));
  ASSERT_TRUE(PushACL(*w.svc, bg, "h1"));
  auto calls = w.h1.CallsTo("/api/acl");
  ASSERT_EQ(calls.size(), 1u);
  // The body must lack g1 and still name o. The second check matters because an empty list would
  // satisfy the first one as well.
  EXPECT_EQ(calls[0].Body.find(R"("account_id":"g1")"), std::string::npos) << calls[0].Body;
  EXPECT_NE(calls[0].Body.find(R"("account_id":"o")"), std::string::npos) << calls[0].Body;
}

TEST(PushACL, PushesAnyRegisteredHostAndRefusesTheRest) {
  world w;
  // h2 is not served by the loop, but is pushed on request.
  ASSERT_TRUE(PushACL(*w.svc, bg, "h2"));
  auto calls = w.h2.CallsTo("/api/acl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].BearerErr, "");
  // h2 has no bindings, so the whole body is fixed by the clock: the 5 nanoseconds show up both in
  // the version and in the issue time.
  EXPECT_EQ(calls[0].Body, R"({"version":1765900000000000005,"host_id":"h2","issued_at":"2025-12-16T15:46:40.000000005Z",)"
                           R"("devices":[]})");

  // An unregistered host is refused before a list is built for it.
  auto unknown = PushACL(*w.svc, bg, "h9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(CodeOf(unknown.error()), "not_found");
  EXPECT_EQ(AsError(unknown.error())->Msg, "termgw host not registered");

  // h4 is registered, so the lookup passes and the failure comes from pushACLTo.
  auto noIssuer = PushACL(*w.svc, bg, "h4");
  ASSERT_FALSE(noIssuer);
  EXPECT_EQ(noIssuer.error().Text(), R"(acl push host="h4": no issuer)");

  // A status of 200 is not enough: the host has to answer ok, or the push counts as refused.
  w.h1.Script("/api/acl", {.Body = R"({"ok":false})"});
  auto refused = PushACL(*w.svc, bg, "h1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(R"(acl push host="h1": termgw: host "h1" /api/acl answered 200)"))
      << refused.error().Text();
  // The typed error is still found beneath the text added by pushACLTo.
  EXPECT_NE(base::As<termgwclient::AckError>(refused.error()), nullptr);

  // h1 is registered and has an issuer, so the refusal can only come from the writability check,
  // which PushACL makes first.
  w.writable = false;
  auto standby = PushACL(*w.svc, bg, "h1");
  ASSERT_FALSE(standby);
  EXPECT_EQ(CodeOf(standby.error()), "standby_read_only");
}

TEST(ACLPushRound, EligibleHostsChangedOnlyAndRetries) {
  world w;
  testing::LogCapture log;
  aclPushState state;
  // With an empty state every list counts as moved, so this forced pass logs its deliveries,
  // unlike the forced pass further down.
  aclPushRound(*w.svc, bg, state, true);
  ASSERT_EQ(w.h1.CallsTo("/api/acl").size(), 1u);
  EXPECT_EQ(w.h2.CallsTo("/api/acl").size(), 0u);  // plain http entry, no relay entry
  ASSERT_EQ(w.h3.CallsTo("/api/acl").size(), 1u);  // relay entry only
  EXPECT_EQ(w.h1.CallsTo("/api/acl")[0].BearerErr, "");
  EXPECT_EQ(w.h3.CallsTo("/api/acl")[0].BearerErr, "");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("coordsvc: acl pushed host=\"h1\" version=1765900000000000005 devices=3\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("coordsvc: acl pushed host=\"h3\" version=1765900000000000005 devices=1\n"))
      << lines[1];

  // Unchanged: a changed-only pass sends nothing, a forced one re-sends
  // silently with a new version.
  w.now = w.now.Add(1s);
  // The clock has moved by a second, so the snapshot has a new version, but the content key is the
  // same and nothing is sent.
  aclPushRound(*w.svc, bg, state, false);
  EXPECT_EQ(w.h1.CallsTo("/api/acl").size(), 1u);
  aclPushRound(*w.svc, bg, state, true);
  ASSERT_EQ(w.h1.CallsTo("/api/acl").size(), 2u);
  EXPECT_TRUE(w.h1.CallsTo("/api/acl")[1].Body.starts_with(R"({"version":1765900001000000005,)"));
  // Still the two lines of the first pass: a forced re-send of an unchanged list is not logged.
  EXPECT_EQ(log.lines().size(), 2u);

  // A refused push is logged, not recorded, and retried by the next
  // changed-only pass; once accepted, the passes fall silent again.
  w.sql("DELETE FROM device_terminal_host WHERE device_id = 'd3'");
  // The scripted answer stays in force until it is replaced, so both passes below are refused.
  // They bring h1 from 2 calls to 4 and the log from 2 lines to 4.
  w.h1.Script("/api/acl", {.Body = R"({"ok":false})"});
  aclPushRound(*w.svc, bg, state, false);
  aclPushRound(*w.svc, bg, state, false);
  EXPECT_EQ(w.h1.CallsTo("/api/acl").size(), 4u);
  lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(R"(coordsvc: acl push host="h1" failed: acl push host="h1": termgw: host "h1" /api/acl )"
                          R"(answered 200 without the expected ack)"),
            std::string::npos)
      << lines[2];
  w.h1.Script("/api/acl", {.Body = R"({"ok":true})"});
  // Nothing in the store has changed since the refusals. The list is sent because its key was
  // never recorded as delivered.
  aclPushRound(*w.svc, bg, state, false);
  EXPECT_EQ(w.h1.CallsTo("/api/acl").size(), 5u);
  // The accepted list is now recorded, so this pass leaves the count at 5.
  aclPushRound(*w.svc, bg, state, false);
  EXPECT_EQ(w.h1.CallsTo("/api/acl").size(), 5u);
  lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  // With d3's binding deleted, two rows remain, d1 for g1 and d1 for o. The version is still that
  // of the clock advanced once.
  EXPECT_TRUE(lines[4].ends_with("coordsvc: acl pushed host=\"h1\" version=1765900001000000005 devices=2\n"))
      << lines[4];

  // A store failure is logged per host and the pass goes on.
  w.sql("ALTER TABLE device_terminal_host RENAME TO bindings_kept; CREATE VIEW device_terminal_host AS "
        "SELECT device_id, viewer_account_id, host, entry_id FROM bindings_kept "
        "WHERE abs(-9223372036854775807 - 1) > 0");  // fails when read: integer overflow
  aclPushRound(*w.svc, bg, state, true);
  lines = log.lines();
  // Five lines came before, and the failed builds of h1 and h3 add one each. The line for h3
  // proves that the failure on h1 did not end the pass.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_NE(lines[5].find(R"(coordsvc: acl push host="h1": build acl for "h1": )"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find(R"(coordsvc: acl push host="h3": build acl for "h3": )"), std::string::npos) << lines[6];
}

TEST(RunACLPushLoop, ForcedPassAtStartThenUntilCancelled) {
  world w;
  testing::LogCapture log;
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // With both periods at an hour, the pass at the start is the only one that can run during the
  // test. The context is copied into the thread, and cancel reaches that copy.
  std::thread loop([&, c = ctx] { RunACLPushLoop(*w.svc, c, 1h, 1h); });
  EXPECT_TRUE(w.h1.WaitForCalls("/api/acl", 1));
  EXPECT_TRUE(w.h3.WaitForCalls("/api/acl", 1));
  // Cancelling interrupts the hour-long sleep; if it did not, join would hang.
  cancel();
  loop.join();

  w.writable = false;
  // Called on the test's own thread with a context that nobody cancels, so the test gets past this
  // line only if the loop refuses to start.
  RunACLPushLoop(*w.svc, bg, 1h, 1h);  // returns at once
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("coordsvc: acl push loop not started (coord is read-only)\n")) << lines.back();
}

TEST(RunACLPushLoop, ChangedOnlyTicksRetryAFailedPush) {
  world w;
  // Scripted before the thread starts, so that even the first forced push is refused.
  w.h1.Script("/api/acl", {.Body = R"({"ok":false})"});
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  std::thread loop([&, c = ctx] { RunACLPushLoop(*w.svc, c, 10ms, 1h); });
  // The next forced pass is an hour away, so calls after the first can only be retries by the 10
  // ms changed-only ticks.
  EXPECT_TRUE(w.h1.WaitForCalls("/api/acl", 3));
  w.h1.Script("/api/acl", {.Body = R"({"ok":true})"});
  // Counted after the answer was switched to ok; one more call shows that the loop was still
  // retrying.
  const auto before = w.h1.CallsTo("/api/acl").size();
  EXPECT_TRUE(w.h1.WaitForCalls("/api/acl", before + 1));
  cancel();
  loop.join();
  // h3 accepted the first forced pass and was never asked again.
  EXPECT_EQ(w.h3.CallsTo("/api/acl").size(), 1u);
}

}  // namespace
}  // namespace coordsvc
