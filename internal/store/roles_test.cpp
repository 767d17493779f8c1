/*
 * Exercises account roles, device quotas, capability grants and the owner repair against real
 * migrated databases, then checks the migration that renames old capability strings. Most tests
 * prepare rows with plain SQL, call one store method and compare what the table holds afterwards,
 * so they cover rollback and partial success as well as the returned value. The table-driven tests
 * differ in isolation: the grant and migration tests open a new database for each case, while the
 * owner repair reuses one and clears the accounts in between.
 */
#include "internal/store/roles.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// Flattens the accounts into one string ordered by id, such as "a=owner b=member ". The trailing
// space comes from the loop, so expected values must end with one too.
std::string roles(sqliteStore& s) {
  std::string out;
  for (auto& r : Sql(s, "SELECT id || '=' || role FROM accounts ORDER BY id")) out += r.Text(0) + " ";
  return out;
}

TEST(Roles, SetAccountRoleWritesOnlyAdminOrMember) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto id = s->CreateAccount(bg, "a@x", "h", false);
  ASSERT_TRUE(id.has_value());
  for (std::string_view bad : {"owner", "Admin", "ADMIN", "", "member "}) {
    auto r = s->SetAccountRole(bg, *id, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRole)) << bad;
    // With both the account and the role wrong, the role error must win, because the role is
    // checked before any statement runs.
    EXPECT_TRUE(base::Is(s->SetAccountRole(bg, "acct_nope", bad).error(), ErrInvalidRole)) << bad;
  }
  // None of the refused values changed the role the account was created with.
  EXPECT_EQ(s->GetAccountRole(bg, *id).value_or(""), "member");
  ASSERT_TRUE(s->SetAccountRole(bg, *id, "admin").has_value());
  EXPECT_EQ(s->GetAccountRole(bg, *id).value_or(""), "admin");
  EXPECT_TRUE(base::Is(s->SetAccountRole(bg, "acct_nope", "admin").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s->GetAccountRole(bg, "acct_nope").error(), ErrNotFound));
}

TEST(Roles, QuotasAndDeviceCounts) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto id = s->CreateAccount(bg, "a@x", "h", false);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(s->GetDeviceQuota(bg, *id).value_or(-1), 100);
  ASSERT_TRUE(s->SetDeviceQuota(bg, *id, -5).has_value());  // no range check
  // The fallback must differ from the expected number, otherwise a failed read would pass. Here it
  // is 0 because -5 is expected; the reads above and below use -1.
  EXPECT_EQ(s->GetDeviceQuota(bg, *id).value_or(0), -5);
  EXPECT_TRUE(base::Is(s->SetDeviceQuota(bg, "acct_nope", 1).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s->GetDeviceQuota(bg, "acct_nope").error(), ErrNotFound));

  // The rows go in by plain SQL and not through a store method, so the count has to follow the
  // table itself. d1 and d2 are live and d3 is revoked, which makes 2.
  Script(*s, fmt::format("INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, "
                         "revoked_at) VALUES ('d1', '{0}', 'h', 'l', 'k1', '10.168.0.2', 't', NULL),"
                         " ('d2', '{0}', 'h', 'l', 'k2', '10.168.0.3', 't', NULL),"
                         " ('d3', '{0}', 'h', 'l', 'k3', '10.168.0.4', 't', 't')",
                         *id));
  EXPECT_EQ(s->CountDevicesByAccount(bg, *id).value_or(-1), 2);
  EXPECT_EQ(s->CountDevicesByAccount(bg, "acct_nope").value_or(-1), 0);
}

TEST(Roles, Capabilities) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto id = s->CreateAccount(bg, "a@x", "h", false);
  ASSERT_TRUE(id.has_value());
  auto none = s->ListCapabilities(bg, "acct_nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // The second round repeats a grant already held and must succeed without adding a row.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s->GrantCapability(bg, *id, "device.view@self").has_value());
  // Any string is accepted: the store does not compare grants with a list of known capabilities.
  ASSERT_TRUE(s->GrantCapability(bg, *id, "not.in.catalog").has_value());
  ASSERT_TRUE(s->RevokeCapability(bg, *id, "never.held@self").has_value());
  auto caps = s->ListCapabilities(bg, *id);
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, (std::map<std::string, bool>{{"device.view@self", true}, {"not.in.catalog", true}}));
  ASSERT_TRUE(s->RevokeCapability(bg, *id, "not.in.catalog").has_value());
  EXPECT_EQ(s->ListCapabilities(bg, *id)->size(), 1u);

  // Ignoring duplicates must not hide a missing account; the foreign key error still comes
  // through.
  auto unknown = s->GrantCapability(bg, "acct_nope", "device.view@self");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Text().starts_with("sqlite: grant capability: FOREIGN KEY")) << unknown.error().Text();
}

// Grants made together leave what granting them one by one up to the
// first failure leaves, whether SQLite undoes only the failed statement
// (ABORT, FAIL, a missing account) or the whole transaction with it
// (ROLLBACK): the grants before it made, none after it.
TEST(Roles, GrantsMadeTogetherStopAtTheFirstFailure) {
  struct Case {
    std::string name;
    std::string trigger;  // the action of a trigger refusing acct_b's grants; "" = none
    // The grants hold string views and own nothing. Copying them between the case tables works
    // because they point at string literals, which live as long as the program.
    std::vector<CapabilityGrant> grants;
    std::optional<std::size_t> failedAt;
    std::string error;  // a part of the failure's text
    std::string held;
  };
  // acct_b's grant is at index 2, with two grants before it to be kept and one after it that must
  // not be made.
  const std::vector<CapabilityGrant> run = {
      {"acct_a", "device.view@self"}, {"acct_a", "diag.view@self"}, {"acct_b", "device.view@self"},
      {"acct_c", "device.view@self"}};
  for (const auto& c : std::vector<Case>{
           {"every grant made", "", run, std::nullopt, "", "acct_a:device.view@self acct_a:diag.view@self "
            "acct_b:device.view@self acct_c:device.view@self "},
           {"statement undone", "ABORT", run, 2, "grant refused", "acct_a:device.view@self acct_a:diag.view@self "},
           {"statement failed", "FAIL", run, 2, "grant refused", "acct_a:device.view@self acct_a:diag.view@self "},
           {"transaction undone", "ROLLBACK", run, 2, "grant refused",
            "acct_a:device.view@self acct_a:diag.view@self "},
           {"missing account", "",
            {{"acct_a", "device.view@self"}, {"acct_nope", "device.view@self"}, {"acct_c", "device.view@self"}}, 1,
            "sqlite: grant capability: FOREIGN KEY", "acct_a:device.view@self acct_a:diag.view@self "},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = OpenMigratedCopy(dir);
    Script(*s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
               "('acct_a', 'a@x', 'h', 't'), ('acct_b', 'b@x', 'h', 't'), ('acct_c', 'c@x', 'h', 't');"
               "INSERT INTO account_capabilities (account_id, capability) VALUES ('acct_a', 'diag.view@self')");
    // The trigger's action decides how much SQLite undoes. ABORT and FAIL leave the transaction
    // open, so the earlier grants can be committed from it. ROLLBACK ends it, so they survive only
    // through the one-by-one pass, and the result must look the same.
    if (!c.trigger.empty()) {
      Script(*s, "CREATE TRIGGER refuse_b BEFORE INSERT ON account_capabilities WHEN NEW.account_id = 'acct_b' "
                 "BEGIN SELECT RAISE(" + c.trigger + ", 'grant refused'); END");
    }
    auto failed = s->GrantCapabilities(bg, c.grants);
    // Stops the test unless both optionals agree, which makes it valid to dereference both of them
    // below.
    ASSERT_EQ(failed.has_value(), c.failedAt.has_value());
    if (failed) {
      EXPECT_EQ(failed->At, *c.failedAt);
      EXPECT_NE(failed->Err.Text().find(c.error), std::string::npos) << failed->Err.Text();
    }
    std::string held;
    // acct_a was given diag.view@self during setup, so it is listed in every case, even the
    // missing-account one whose grants do not include it.
    for (auto& r : Sql(*s, "SELECT account_id || ':' || capability FROM account_capabilities ORDER BY 1")) {
      held += r.Text(0) + " ";
    }
    EXPECT_EQ(held, c.held);
    // An empty run has nothing to fail and reports no failure.
    EXPECT_FALSE(s->GrantCapabilities(bg, {}).has_value());
  }
}

TEST(Roles, HealOwnerAnchor) {
  struct Case {
    const char* name;
    std::string rows;   // role of accounts a (a@x), b (b@x), c (Carol@X.org, an older un-normalized row)
    std::string email;  // configured admin e-mail
    bool found;
    std::int64_t demoted;
    std::string after;
  };
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  // The padded, upper-case address in the third case is normalised to b@x. Account a is then an
  // owner under another address and drops to admin, and b rises from admin to owner, giving one
  // demotion. In the last case the old owner is demoted although nobody takes its place.
  for (const auto& c : std::vector<Case>{
           {"empty e-mail demotes every owner", "owner owner member", "", false, 2, "a=admin b=admin c=member "},
           {"already healed", "owner member member", "a@x", true, 0, "a=owner b=member c=member "},
           {"ghost demoted, right one promoted", "owner admin member", " B@X ", true, 1, "a=admin b=owner c=member "},
           {"matched through lower(email)", "member member member", "carol@x.org", true, 0,
            "a=member b=member c=owner "},
           {"configured account missing", "owner member member", "zed@x", false, 1, "a=admin b=member c=member "},
       }) {
    // All cases share one database and the same ids, so the previous accounts must go first.
    Script(*s, "DELETE FROM accounts");
    // Sixteen bytes hold the fifteen characters each conversion may read plus the terminating
    // null. The count of 3 confirms that every account got a role.
    char ra[16], rb[16], rc[16];
    ASSERT_EQ(std::sscanf(c.rows.c_str(), "%15s %15s %15s", ra, rb, rc), 3);
    Script(*s, fmt::format("INSERT INTO accounts (id, email, password_hash, created_at, role) VALUES"
                           " ('a', 'a@x', 'h', 't', '{}'), ('b', 'b@x', 'h', 't', '{}'),"
                           " ('c', 'Carol@X.org', 'h', 't', '{}')",
                           ra, rb, rc));
    auto r = s->HealOwnerAnchor(bg, c.email);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->OwnerFound, c.found) << c.name;
    EXPECT_EQ(r->Demoted, c.demoted) << c.name;
    EXPECT_EQ(roles(*s), c.after) << c.name;
  }
}

TEST(Roles, HealOwnerAnchorRollsBackOnFailure) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  Script(*s,
         "INSERT INTO accounts (id, email, password_hash, created_at, role) VALUES"
         " ('a', 'a@x', 'h', 't', 'owner'), ('b', 'b@x', 'h', 't', 'member');"
         // Promotion fails after the ghost was demoted inside the same transaction.
         "CREATE TRIGGER no_promote BEFORE UPDATE OF role ON accounts WHEN NEW.role = 'owner'"
         " BEGIN SELECT RAISE(ABORT, 'promotion blocked'); END;");
  auto r = s->HealOwnerAnchor(bg, "b@x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "sqlite: heal owner anchor (promote owner): promotion blocked");
  // Demoting a to admin does not fire the trigger, which only watches for a new role of owner, so
  // that step succeeds before b's promotion is blocked. Finding a still marked as owner proves
  // that the demotion was rolled back.
  EXPECT_EQ(roles(*s), "a=owner b=member ");
}

// An older database with the old capability names, moved forward by the
// rename migration.
TEST(Roles, RenameMigrationRewritesCapabilitiesAndPool) {
  // `held` and `pool` are the old strings before the migration, `want` and `wantPool` the state
  // after it. An absent pool means that the setting has no row at all, which is different from an
  // empty list.
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::optional<std::string> pool;
    std::vector<std::string> want;
    std::optional<std::string> wantPool;
  };
  // One old name can become several new ones, and names that meet in the same successor are stored
  // once: the second pool lists terminal.general twice and ends with a single
  // terminal.general@self. Pools that are not a list of strings only must come through unchanged,
  // character for character.
  for (const auto& c : std::vector<Case>{
           {"fleet view",
            {"admin.fleet_view"},
            R"(["device.view","admin.diag_ops"])",
            {"device.dial_override@all", "device.endpoint_history@all", "device.rename@all", "device.view@all",
             "disconnect.view@all", "help.delete@all", "pairpolicy.manage@all", "topology.trace@all",
             "topology.view@all"},
            R"(["device.endpoint_history@self","device.view@self"])"},
           {"shared successor kept once",
            {"terminal.general", "admin.terminals_admin"},
            R"(["terminal.general","admin.terminals_admin","terminal.general"])",
            {"terminal.config@all", "terminal.general@self", "terminal.use@all"},
            R"(["terminal.config@all","terminal.general@self","terminal.use@all"])"},
           {"unknown strings stay, retired one goes",
            {"custom.thing", "admin.diag_ops", "owner.pair_policy"},
            R"([])",
            {"custom.thing", "device.dial_override@self", "pairpolicy.manage@self"},
            "[]"},
           {"pool holding a number untouched", {"diag.run"}, R"(["device.view",1])", {"diag.run@self"},
            R"(["device.view",1])"},
           {"pool object untouched", {}, R"({"device.view":true})", {}, R"({"device.view":true})"},
           {"missing pool stays missing", {"owner.vip_reclaim"}, std::nullopt, {"vip.reclaim@global"}, std::nullopt},
       }) {
    // Each case needs its own file, because a database that has already been moved forward would
    // not run the rename again.
    TempDir dir;
    const std::string path = dir.File("old.db");
    std::string seed = "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('acct_1', 'a@x', 'h', 't');";
    for (const auto& cap : c.held) {
      seed += fmt::format("INSERT INTO account_capabilities (account_id, capability) VALUES ('acct_1', '{}');", cap);
    }
    if (c.pool) {
      seed += fmt::format(
          "INSERT INTO coord_settings (key, value, updated_at) VALUES ('member_capability_pool', '{}', 't');", *c.pool);
    }
    // The seed has to be in place at the older schema, before the store opens the file; rows
    // written after opening would never pass through the rename.
    MigrateUpTo(path, "069", seed);
    auto s = Open(path, false);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    auto caps = (*s)->ListCapabilities(bg, "acct_1");
    ASSERT_TRUE(caps.has_value());
    std::vector<std::string> got;
    // A std::map is walked in key order, so the expected names must be listed in sorted order as
    // well.
    for (const auto& [k, v] : *caps) got.push_back(k);
    auto want = c.want;
    // vip.reclaim@global also brings device.vip@all (a later backfill).
    if (std::find(want.begin(), want.end(), "vip.reclaim@global") != want.end()) want.insert(want.begin(), "device.vip@all");
    EXPECT_EQ(got, want) << c.name;
    // The pool is compared as stored text, not as parsed JSON, so order and spacing count. A
    // missing setting is a successful read of an empty optional, which the last case expects.
    auto pool = (*s)->GetSetting(bg, "member_capability_pool");
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ(*pool, c.wantPool) << c.name;
  }
}

}  // namespace
}  // namespace store
