/*
 * Runs the account operations against real SQLite databases, each test on one of its own in a
 * temporary directory. Most start from a copy of a migrated database, call the store, and then
 * look at the result through the store or with plain SQL where the store does not expose a column.
 * Rows the store would not write itself, such as mixed-case addresses or broken times, are
 * inserted by script. The deletion tests share one set of dependant rows and compare row counts
 * per table before and after.
 */
#include "internal/store/accounts.h"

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

// The accounts made here have the stored hash "hash", generation 0 and no must-change flag; later
// expectations build on these values. The error text is streamed only when the check fails, so
// error() is not touched on success.
std::string create(sqliteStore& s, std::string_view email) {
  auto id = s.CreateAccount(bg, email, "hash", false);
  EXPECT_TRUE(id.has_value()) << email << ": " << id.error().Text();
  return id ? *id : "";
}

// The query must give at least one row; at(0) throws otherwise. COUNT(*) always does.
std::int64_t count(sqliteStore& s, const std::string& sql) { return Sql(s, sql).at(0).Int(0); }

TEST(Accounts, RandomIDs) {
  auto a = randomID();
  auto b = randomID();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two digits for each of the 16 bytes.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Accounts, CreateNormalizesAndFindsInAnyCase) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  auto id = s->CreateAccount(bg, "  Alice@Example.COM \n", "h1", true);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // "acct_" is 5 characters, the random part 32.
  EXPECT_EQ(id->size(), 37u);
  EXPECT_TRUE(id->starts_with("acct_"));

  // Read with plain SQL because role and device_quota are not among the columns an Account is
  // filled from.
  auto row = Sql(*s, "SELECT email, password_hash, created_at, must_change_password, role, device_quota "
                     "FROM accounts");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].Text(0), "alice@example.com");
  EXPECT_EQ(row[0].Text(1), "h1");
  EXPECT_EQ(row[0].Text(2).size(), 20u) << row[0].Text(2);  // whole seconds: 2026-05-19T08:30:00Z
  EXPECT_TRUE(row[0].Text(2).ends_with("Z"));
  EXPECT_EQ(row[0].Int(3), 1);
  EXPECT_EQ(row[0].Text(4), "member");
  // The insert does not name device_quota, so this is the column's default.
  EXPECT_EQ(row[0].Int(5), 100);

  // The stored address is already normalized, so these spellings match only because the lookup
  // normalizes its argument too.
  for (std::string_view q : {"alice@example.com", " ALICE@example.com ", "Alice@Example.Com"}) {
    auto a = s->GetAccountByEmail(bg, q);
    ASSERT_TRUE(a.has_value()) << q;
    EXPECT_EQ((*a)->ID, *id);
    EXPECT_EQ((*a)->Email, "alice@example.com");
    EXPECT_TRUE((*a)->MustChangePassword);
  }
  auto byID = s->GetAccountByID(bg, *id);
  ASSERT_TRUE(byID.has_value());
  EXPECT_EQ((*byID)->PasswordHash, "h1");
  EXPECT_FALSE((*byID)->CreatedAt.IsZero());

  EXPECT_TRUE(base::Is(s->GetAccountByID(bg, "acct_nope").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s->GetAccountByEmail(bg, "bob@example.com").error(), ErrNotFound));
}

TEST(Accounts, DuplicateAddressesInAnyCase) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  create(*s, "alice@example.com");
  // Each spelling normalizes to the address already stored, including the one with leading blanks.
  for (std::string_view again : {"alice@example.com", "ALICE@EXAMPLE.COM", "  Alice@example.com"}) {
    auto r = s->CreateAccount(bg, again, "h", false);
    ASSERT_FALSE(r.has_value()) << again;
    EXPECT_TRUE(base::Is(r.error(), ErrDuplicate)) << r.error().Text();
  }
  // A row written before addresses were normalized still blocks its
  // lower-case twin through the case-insensitive index.
  Script(*s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('old', 'Bob@Example.com', 'h', "
             "'2020-01-01T00:00:00Z')");
  // Here the capitals are in the stored row and the new address is plain lower case, so comparing
  // the exact text would let it in.
  auto r = s->CreateAccount(bg, "bob@example.com", "h", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrDuplicate));
  // Found because the lookup lower-cases the column as well as the argument.
  auto old = s->GetAccountByEmail(bg, "BOB@example.com");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ((*old)->ID, "old");
}

TEST(Accounts, SignUpFirstOnlyAndOwner) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  // First-only on an empty database: made, with the role asked for.
  auto owner = s->CreateSignUpAccount(bg, " Boss@Example.com", "hash", {.FirstOnly = true, .Owner = true});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ(*s->GetAccountRole(bg, *owner), "owner");
  EXPECT_FALSE((*s->GetAccountByID(bg, *owner))->MustChangePassword);
  struct Case {
    std::string name, email;
    SignUpOptions how;
    const base::Error* err;
  };
  // The second row shows the order of the checks: the address is taken, yet first-only mode stops
  // at the existing account before any insert could report a duplicate. The later rows leave
  // FirstOnly off, so existing accounts do not matter to them.
  for (const auto& c : std::vector<Case>{
           {"first-only once an account exists", "second@example.com", {.FirstOnly = true}, &ErrAccountsExist},
           {"first-only, taken address", "boss@example.com", {.FirstOnly = true}, &ErrAccountsExist},
           {"open, taken address", "BOSS@example.com", {}, &ErrDuplicate},
           {"open, new address", "member@example.com", {}, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    auto id = s->CreateSignUpAccount(bg, c.email, "hash", c.how);
    if (c.err) {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(base::Is(id.error(), *c.err)) << id.error().Text();
      continue;
    }
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(*s->GetAccountRole(bg, *id), "member");
  }
  // The owner and the one open sign-up with a new address; the refused attempts left no row.
  EXPECT_EQ(*s->CountAccounts(bg), 2);
}

TEST(Accounts, ListCountAndBadTimes) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  // Inserted out of order, so the sorted result cannot come from the insertion order. The half
  // second in one value checks that both spellings of a time are understood.
  Script(*s,
         "INSERT INTO accounts (id, email, password_hash, created_at) VALUES"
         " ('c', 'c@x', 'h', '2024-03-01T00:00:00Z'),"
         " ('a', 'a@x', 'h', '2024-01-01T00:00:00.5Z'),"
         " ('b', 'b@x', 'h', '2024-02-01T00:00:00Z')");
  auto list = s->ListAccounts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "a");
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_EQ((*list)[2].ID, "c");
  EXPECT_EQ(s->CountAccounts(bg).value_or(-1), 3);

  Script(*s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('bad', 'bad@x', 'h', 'yesterday')");
  // The three good rows do not help: one bad created_at fails the list.
  auto broken = s->ListAccounts(bg);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("parse created_at: ")) << broken.error().Text();
  // The single lookup reports the same parse error, not ErrNotFound, so a damaged row is not
  // mistaken for an absent account.
  auto one = s->GetAccountByID(bg, "bad");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(one.error().Text().starts_with("parse created_at: "));
}

TEST(Accounts, UpdatesNeedARow) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  const std::string id = create(*s, "a@x");
  ASSERT_TRUE(s->SetMustChangePassword(bg, id, true).has_value());
  ASSERT_TRUE(s->SetMustChangePassword(bg, id, true).has_value());  // unchanged value still matches
  ASSERT_TRUE(s->UpdateAccountPassword(bg, id, "h2").has_value());
  auto a = s->GetAccountByID(bg, id);
  ASSERT_TRUE(a.has_value());
  // The password write leaves the must-change flag as it was; clearing it takes a call of its own.
  EXPECT_TRUE((*a)->MustChangePassword);
  EXPECT_EQ((*a)->PasswordHash, "h2");
  EXPECT_TRUE(base::Is(s->SetMustChangePassword(bg, "acct_nope", false).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s->UpdateAccountPassword(bg, "acct_nope", "h").error(), ErrNotFound));
}

// An own-password change writes only over the hash its current password
// was checked against: a hash written since (a reset) makes it a version
// conflict that writes nothing, neither hash nor generation.
TEST(Accounts, OwnPasswordChangeWritesOnlyOverTheCheckedHash) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  const std::string id = create(*s, "a@x");  // stored hash "hash", generation 0
  struct Case {
    std::string name, account, checked, next;
    const base::Error* err;  // null: written
    std::string hashAfter;
    std::int64_t generationAfter;
  };
  // The rows run in order on one account and build on each other. The first moves "hash" to "h2"
  // and generation 0 to 1. The second still holds "hash", so it changes nothing. The third holds
  // "h2" and reaches generation 2. The last checks that an unknown id is told apart from a changed
  // hash and leaves the account alone.
  for (const auto& c : std::vector<Case>{
           {"over the checked hash", id, "hash", "h2", nullptr, "h2", 1},
           {"over a hash written since (a reset)", id, "hash", "h3", &ErrVersionConflict, "h2", 1},
           {"again over the hash now stored", id, "h2", "h4", nullptr, "h4", 2},
           {"an unknown account", "acct_nope", "hash", "h5", &ErrNotFound, "h4", 2},
       }) {
    SCOPED_TRACE(c.name);
    auto res = s->ChangeAccountPassword(bg, c.account, c.checked, c.next);
    if (c.err) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(base::Is(res.error(), *c.err)) << res.error().Text();
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Text();
      EXPECT_EQ(*res, c.generationAfter);
    }
    // GetAccountByID answers from rows it keeps while the accounts table is unchanged. Reading
    // after each step shows that a write makes it read again.
    EXPECT_EQ((*s->GetAccountByID(bg, id))->PasswordHash, c.hashAfter);
    EXPECT_EQ(*s->GetSessionGeneration(bg, id), c.generationAfter);
  }
}

// Every password write (own change, reset, the agent API's change) moves
// the account to its next console session generation; other writes do not.
// A signed-out session is read as such with its account in one read, until
// its token's expiry has passed and a later sign-out forgets it.
TEST(Accounts, ConsoleSessionGenerationAndSignOuts) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  const std::string id = create(*s, "a@x");
  const std::string other = create(*s, "b@x");
  // For accounts known to exist: the result is dereferenced without a check.
  auto gen = [&](const std::string& acct) { return *s->GetSessionGeneration(bg, acct); };
  EXPECT_EQ(gen(id), 0);
  ASSERT_TRUE(s->SetMustChangePassword(bg, id, true));
  EXPECT_EQ(gen(id), 0);
  ASSERT_TRUE(s->UpdateAccountPassword(bg, id, "h2"));
  EXPECT_EQ(gen(id), 1);
  ASSERT_TRUE(s->UpdateAccountPassword(bg, id, "h3"));
  EXPECT_EQ(gen(id), 2);
  EXPECT_EQ(gen(other), 0);
  EXPECT_TRUE(base::Is(s->GetSessionGeneration(bg, "acct_nope").error(), ErrNotFound));

  const base::Time now = base::Time::Unix(1'800'000'000);
  // Packs id, hash and generation into one string beside the signed-out flag, so that a single
  // comparison covers all that the one read returned.
  auto session = [&](const std::string& acct, const std::string& sid) {
    auto r = s->GetConsoleSession(bg, acct, sid);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::make_pair(r->Account->ID + "/" + r->Account->PasswordHash + "/" + std::to_string(r->Generation),
                              r->SignedOut)
             : std::make_pair(std::string(), false);
  };
  // Two password writes came before, hence "h3" and generation 2. A session never signed out
  // simply has no row and reads as false.
  EXPECT_EQ(session(id, "s1"), std::make_pair(id + "/h3/2", false));
  ASSERT_TRUE(s->RecordConsoleSignOut(bg, "s1", now.Add(std::chrono::hours(24)), now));
  ASSERT_TRUE(s->RecordConsoleSignOut(bg, "s1", now.Add(std::chrono::hours(24)), now));  // twice: still one
  ASSERT_TRUE(s->RecordConsoleSignOut(bg, "s2", now.Add(std::chrono::seconds(10)), now));
  EXPECT_EQ(session(id, "s1"), std::make_pair(id + "/h3/2", true));
  // A sign-out is stored by session id alone, without an account, so "s2" reads as signed out for
  // whichever account it is asked with.
  EXPECT_EQ(session(other, "s2"), std::make_pair(other + "/hash/0", true));
  EXPECT_EQ(session(other, "s3"), std::make_pair(other + "/hash/0", false));
  // "s1" has a sign-out row, but without the account there is no result at all.
  EXPECT_TRUE(base::Is(s->GetConsoleSession(bg, "acct_nope", "s1").error(), ErrNotFound));
  // s2's token has expired by the next sign-out: forgotten; s1's has not.
  ASSERT_TRUE(s->RecordConsoleSignOut(bg, "s4", now.Add(std::chrono::hours(30)), now.Add(std::chrono::seconds(10))));
  // Three sessions were recorded. The last call ran with a now equal to the expiry of "s2", which
  // is enough to drop it, so "s1" and "s4" remain.
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM console_signouts"), 2);
  EXPECT_TRUE(session(id, "s1").second);
  EXPECT_FALSE(session(other, "s2").second);
}

// Two accounts with devices, a refresh token, shares both ways, a theme,
// capabilities, a gateway membership, disconnect and diagnostics rows.
void populate(sqliteStore& s, const std::string& a, const std::string& b) {
  // {0} is the account most tests delete, {1} the other. The gateway service belongs to {1} and
  // {0} is only a member of it, so {0} can be deleted and {1} cannot. The shares run in both
  // directions to cover the owner and the grantee side. The time columns hold the text 't', which
  // works because no test using these rows parses them.
  Script(s, fmt::format(
                "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES"
                " ('da', '{0}', 'h', 'linux', 'ka', '10.168.0.2', 't'),"
                " ('db', '{1}', 'h', 'linux', 'kb', '10.168.0.3', 't');"
                "INSERT INTO refresh_tokens (token_hash, device_id, account_id, issued_at, expires_at)"
                " VALUES ('rt', 'da', '{0}', 't', 't');"
                "INSERT INTO cross_account_shares (id, owner_account_id, grantee_account_id, status, created_at,"
                " updated_at) VALUES ('s1', '{0}', '{1}', 'accepted', 't', 't'), ('s2', '{1}', '{0}', 'pending', 't',"
                " 't');"
                "INSERT INTO account_system_theme (account_id, theme, updated_at) VALUES ('{0}', 'dark', 't');"
                "INSERT INTO account_capabilities (account_id, capability) VALUES ('{0}', 'device.view@self'),"
                " ('{1}', 'device.view@self');"
                "INSERT INTO gateway_services (id, account_id, subdomain, device_id, port, scheme, auth_mode,"
                " created_at, updated_at) VALUES ('g1', '{1}', 'web', 'db', 80, 'http', 'members', 't', 't');"
                "INSERT INTO gateway_service_members (service_id, account_id) VALUES ('g1', '{0}');"
                "INSERT INTO disconnect_episodes (id, account_id, reporter_device_id, subject, started_at,"
                " reported_at) VALUES ('e1', '{0}', 'da', 'peer', 't', 't');"
                "INSERT INTO diag_requests (id, account_id, device_id, action, created_at, expires_at)"
                " VALUES ('q1', '{0}', 'da', 'ping', 't', 't');",
                a, b));
}

// One line with the row count of each table, so a whole state can be compared as a string. It
// shows rows gone or added, not values changed in place.
std::string snapshot(sqliteStore& s) {
  std::string out;
  for (const char* t : {"accounts", "devices", "refresh_tokens", "cross_account_shares", "account_system_theme",
                        "account_capabilities", "gateway_services", "gateway_service_members", "auth_keys",
                        "disconnect_episodes", "diag_requests"}) {
    out += fmt::format("{}={} ", t, count(s, fmt::format("SELECT COUNT(*) FROM {}", t)));
  }
  return out;
}

TEST(DeleteAccount, RemovesTheAccountAndItsDependants) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  const std::string a = create(*s, "a@x");
  const std::string b = create(*s, "b@x");
  populate(*s, a, b);
  ASSERT_TRUE(s->DeleteAccount(bg, a).has_value());
  // Both shares go, since the account is on one side of each. What belongs to the other account
  // stays: its device, its capability and its gateway service, which loses only the membership.
  // The disconnect and diagnostics rows are expected to remain.
  EXPECT_EQ(snapshot(*s),
            "accounts=1 devices=1 refresh_tokens=0 cross_account_shares=0 account_system_theme=0 "
            "account_capabilities=1 gateway_services=1 gateway_service_members=0 auth_keys=0 "
            "disconnect_episodes=1 diag_requests=1 ");
  EXPECT_TRUE(base::Is(s->GetAccountByID(bg, a).error(), ErrNotFound));
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM devices WHERE id = 'db'"), 1);
}

TEST(DeleteAccount, Refusals) {
  struct Case {
    const char* name;
    std::string setup;  // {0}: the account to delete, {1}: the other
    bool deleteOther;   // delete the other account instead
    std::string want;   // "duplicate", "gateway", "notfound" or an error text prefix
  };
  // The empty setups work because populate already gives the other account a gateway service. A
  // revoked key is still a row that refers to the account, so it blocks the deletion like a live
  // one.
  for (const auto& c : std::vector<Case>{
           {"owns a gateway service", "", true, "gateway"},
           {"revoked auth key",
            "INSERT INTO auth_keys (key_id, account_id, secret_hash, expires_at, created_at, revoked_at)"
            " VALUES ('k1', '{0}', 'x', 1, 1, 1)",
            false, "delete account: FOREIGN KEY constraint failed"},
           {"unknown id", "", false, "notfound"},
       }) {
    TempDir dir;
    auto s = OpenMigratedCopy(dir);
    const std::string a = create(*s, "a@x");
    const std::string b = create(*s, "b@x");
    populate(*s, a, b);
    // The SQL comes from the table at run time, so fmt::runtime is needed: fmt otherwise wants a
    // format string it can check when compiling.
    if (!c.setup.empty()) Script(*s, fmt::format(fmt::runtime(c.setup), a, b));
    const std::string before = snapshot(*s);
    // Only the gateway row deletes the other account, and the "notfound" row uses an id that was
    // never created.
    const std::string target = c.deleteOther ? b : (c.want == "notfound" ? "acct_nope" : a);
    auto r = s->DeleteAccount(bg, target);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want == "gateway") {
      EXPECT_TRUE(base::Is(r.error(), ErrAccountOwnsGatewayServices)) << r.error().Text();
    } else if (c.want == "notfound") {
      EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << r.error().Text();
    } else {
      // A prefix is enough here, as the database's own message follows the operation's name and
      // may carry more text.
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    }
    // Each refusal comes at a different point of the deletion; in all of them the counts must be
    // what they were before the call.
    EXPECT_EQ(snapshot(*s), before) << c.name;
  }
}

TEST(DeleteAccount, AfterTheKeyIsGone) {
  TempDir dir;
  auto s = OpenMigratedCopy(dir);
  const std::string a = create(*s, "a@x");
  Script(*s, fmt::format("INSERT INTO auth_keys (key_id, account_id, secret_hash, expires_at, created_at, used_at)"
                         " VALUES ('k1', '{}', 'x', 1, 1, 1)",
                         a));
  // A used key blocks the deletion just as a revoked one does; only removing its row lifts the
  // refusal.
  ASSERT_FALSE(s->DeleteAccount(bg, a).has_value());
  Script(*s, "DELETE FROM auth_keys WHERE key_id = 'k1'");
  // The same call now succeeds, so the earlier refusal left nothing behind that stands in the way.
  ASSERT_TRUE(s->DeleteAccount(bg, a).has_value());
  EXPECT_EQ(s->CountAccounts(bg).value_or(-1), 0);
}

TEST(DeleteAccount, DatabaseWithoutGatewayTables) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  auto h = openReadWriteHandle(addConnectionParams(path));
  ASSERT_TRUE(h.has_value());
  // Every table but the gateway ones: the device-terminal clean-ups of the
  // deletion need theirs.
  std::vector<Migration> list;
  // Leaving out version 046 gives a database without gateway tables while later migrations still
  // run.
  for (const auto& m : migrationList()) {
    if (m.version != "046") list.push_back(m);
  }
  // Applied to the bare handle with the shortened list, since the ready-made copy used by the
  // other tests is fully migrated.
  ASSERT_TRUE(applyMigrationsUsing(bg, **h, embeddedMigrations(), list, noTxMigrations()).has_value());
  sqliteStore s(*h, path, false);
  // 't' is no valid time, but the deletion never reads created_at.
  Script(s, "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('acct_1', 'a@x', 'h', 't');");
  // Passes through both places that accept an absent table: the count of owned services and the
  // purge of memberships.
  ASSERT_TRUE(s.DeleteAccount(bg, "acct_1").has_value());
  EXPECT_EQ(count(s, "SELECT COUNT(*) FROM accounts"), 0);
  ASSERT_TRUE(s.Close().has_value());
}

}  // namespace
}  // namespace store
