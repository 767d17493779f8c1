// The slot-note host-key migration and its reverse: refusals before and
// inside the transaction, merges by time across stored time forms, ties,
// registered hosts as sources and targets, dry runs, a failing group, and
// the round trip.
#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;

// Runs the migration and its reverse against a real store, opened for each test as a migrated copy
// in a temporary directory and seeded with one account and two devices. Tests place hosts and
// notes with plain SQL, call the migration through a helper that expects either success or an
// error text, and compare the whole note table as a single string. Comparing the full table also
// catches changes to rows that should have been left alone.
class SlotNoteKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::OpenMigratedCopy(dir_);
    ASSERT_TRUE(s_);
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
           "('d1', 'o', 'h1', 'linux', 'k1', '100.64.0.1', 't'), ('d2', 'o', 'h2', 'linux', 'k2', '100.64.0.2', 't')");
  }
  void TearDown() override {
    // TearDown still runs when the assertion in SetUp fails, and then there may be no store to
    // close.
    if (s_) (void)s_->Close();
  }
  // The legacy argument goes into the SQL unquoted so that it can be NULL; a real id must bring
  // its own quotes, as in "'earlier'". The other texts are quoted here and must not contain a
  // single quote.
  void note(const std::string& host, const std::string& device, int slot, const std::string& text,
            const std::string& at, const std::string& legacy = "NULL") {
    Script(*s_, "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, "
                "updated_at, host_legacy) VALUES ('" + host + "', '" + device + "', 'o', " + std::to_string(slot) +
                    ", '" + text + "', '" + at + "', " + legacy + ")");
  }
  void host(const std::string& id) {
    Script(*s_, "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at) VALUES ('" + id +
                    "', 'n', 'https://x', x'01', 't', 't')");
  }
  // Every note as "host/device/slot=note(legacy)", in key order.
  std::string table() {
    std::string out;
    // Joining with NULL gives NULL in SQL, so without coalesce a note lacking a previous id would
    // lose its whole text. The update time is not part of the string and needs its own query.
    for (const auto& r : Sql(*s_, "SELECT host_id || '/' || device_id || '/' || slot || '=' || note || '(' || "
                                  "coalesce(host_legacy, '-') || ')' FROM device_terminal_slot_note "
                                  "ORDER BY host_id, device_id, slot")) {
      out += (out.empty() ? "" : " ") + r.Text(0);
    }
    return out;
  }
  // Passing err means that a refusal is expected and its text wanted; leaving it out means that
  // the run must succeed. The result is returned either way, so partial counts can be checked
  // after an error.
  SlotNoteKeyMigrationResult run(const SlotNoteKeyMap& m, bool dry, std::string* err = nullptr) {
    SlotNoteKeyMigrationResult res;
    res.Migrated = 99;  // a run starts from an empty result
    auto r = s_->MigrateSlotNoteHostKeys(bg, m, dry, res);
    if (err) {
      EXPECT_FALSE(r.has_value());
      *err = r ? "" : r.error().Text();
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    }
    return res;
  }
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(SlotNoteKeys, RefusalsBeforeTheDatabase) {
  note("local", "d1", 1, "a", "2026-01-01T00:00:00Z");
  const std::string prefix = "migrate slot note host keys: ";
  struct Case {
    SlotNoteKeyMap m;
    std::string want;
  };
  // In the chained case only k is named: it is both a source and the target of j, while m is only
  // a target.
  for (const auto& c : std::vector<Case>{
           {{}, "mapping is empty — refusing a no-op run"},
           {{{"local", ""}}, "mapping has an empty key or value (\"local\" -> \"\")"},
           {{{"j", "k"}, {"k", "m"}},
            "--map source key(s) [k] are ALSO the target of another --map entry — a key cannot be both remapped away "
            "and be someone else's destination in the same run (self-mapping k=k is fine; run the conflicting move "
            "in a separate, later invocation instead)"},
       }) {
    std::string err;
    auto res = run(c.m, false, &err);
    EXPECT_EQ(err, prefix + c.want);
    // The helper presets Migrated to 99, so zero shows that the result is cleared before the
    // mapping is checked.
    EXPECT_EQ(res.Migrated + res.Discarded, 0);
    EXPECT_TRUE(res.RegisteredOverrides.empty());
  }
  EXPECT_EQ(table(), "local/d1/1=a(-)");
}

TEST_F(SlotNoteKeys, RefusalsInsideTheTransactionChangeNothing) {
  host("gw1");
  note("local", "d1", 1, "a", "2026-01-01T00:00:00Z");
  note("gw1", "d1", 1, "b", "2026-01-01T00:00:00Z");
  note("old-box", "d2", 1, "c", "2026-01-01T00:00:00Z");
  const auto before = table();
  std::string err;
  // The self-mapping gw1 -> gw1 gets past the chain check, so the refusal comes from the
  // registered-host check inside the transaction. By then gw1 has already been recorded as an
  // override.
  auto res = run({{"local", "gw1"}, {"gw1", "gw1"}}, false, &err);
  EXPECT_EQ(err, "migrate slot note host keys: target id(s) [gw1] are already registered termgw hosts — refusing to "
                 "merge legacy notes into a real host's key space");
  EXPECT_EQ(res.RegisteredOverrides, std::vector<std::string>{"gw1"});

  // Here local is mapped and gw1 is registered, which leaves old-box as the one id not covered.
  res = run({{"local", "coord"}}, false, &err);
  EXPECT_EQ(err, "migrate slot note host keys: unmapped host_id(s) present in device_terminal_slot_note and not "
                 "covered by --map or termgw_hosts: [old-box] — refusing (zero rows changed); add them to --map or "
                 "register them as real termgw hosts first");
  EXPECT_EQ(table(), before);

  Script(*s_, "UPDATE device_terminal_slot_note SET updated_at = 'yesterday' WHERE host_id = 'old-box'");
  res = run({{"local", "coord"}, {"old-box", "coord"}}, false, &err);
  // Only the start is compared, because the rest of the message comes from the time parser.
  EXPECT_TRUE(err.starts_with("migrate slot note host keys: host_id=old-box device_id=d2 slot=1: unparseable "
                              "updated_at \"yesterday\": "))
      << err;
  // The local row is gathered before old-box fails to parse, yet nothing is counted, since writing
  // starts only after all rows are read.
  EXPECT_EQ(res.Migrated, 0);
}

TEST_F(SlotNoteKeys, MergesKeepTheNewestNoteComparedAsTimes) {
  host("gw1");
  // d1/1: the legacy row is newer (a fraction that sorts before "Z" as text).
  note("local", "d1", 1, "legacy new", "2026-01-01T00:00:00.5Z");
  note("coord", "d1", 1, "target old", "2026-01-01T00:00:00Z");
  // d1/2: the row under the target is newer and keeps its own host_legacy.
  note("local", "d1", 2, "legacy old", "2026-01-01T00:00:00.250000000Z");
  note("coord", "d1", 2, "target new", "2026-01-01T00:00:01Z", "'earlier'");
  // d1/3: two legacy rows at the same time: the smaller host id wins.
  note("local", "d1", 3, "from local", "2026-01-02T00:00:00Z");
  note("gz", "d1", 3, "from gz", "2026-01-02T00:00:00.000000000Z");
  // d2/1: alone under a source, d2/2 alone under the target, gw1 untouched.
  note("gz", "d2", 1, "alone", "2026-01-03T00:00:00Z");
  note("coord", "d2", 2, "stays", "2026-01-03T00:00:00Z");
  note("gw1", "d2", 3, "real host", "2026-01-03T00:00:00Z");

  // The entry coord -> coord is allowed beside two moves into coord, and its rows are grouped as
  // they would be without it.
  const SlotNoteKeyMap m{{"local", "coord"}, {"gz", "coord"}, {"coord", "coord"}};
  const auto before = table();
  auto dry = run(m, true);
  EXPECT_EQ(table(), before);
  auto res = run(m, false);
  // Four groups are written: d1 slots 1, 2 and 3, and d2 slot 1. The note alone under coord is
  // skipped and gw1 joins no group. The three d1 groups hold two rows each, so each drops one.
  EXPECT_EQ(res.Migrated, 4);
  EXPECT_EQ(res.Discarded, 3);
  // The lines follow group order, by device and then slot within the single target, and not the
  // order in which the notes were inserted.
  EXPECT_EQ(res.DiscardedLog,
            (std::vector<std::string>{
                "discarded host_id=coord device_id=d1 viewer_account_id=o slot=1 updated_at=2026-01-01T00:00:00Z "
                "note=\"target old\" (kept host_id=local updated_at=2026-01-01T00:00:00.5Z)",
                "discarded host_id=local device_id=d1 viewer_account_id=o slot=2 "
                "updated_at=2026-01-01T00:00:00.250000000Z note=\"legacy old\" (kept host_id=coord "
                "updated_at=2026-01-01T00:00:01Z)",
                "discarded host_id=local device_id=d1 viewer_account_id=o slot=3 updated_at=2026-01-02T00:00:00Z "
                "note=\"from local\" (kept host_id=gz updated_at=2026-01-02T00:00:00.000000000Z)"}));
  EXPECT_TRUE(res.RegisteredOverrides.empty());
  EXPECT_EQ(dry.Migrated, res.Migrated);
  EXPECT_EQ(dry.DiscardedLog, res.DiscardedLog);
  EXPECT_EQ(table(),
            "coord/d1/1=legacy new(local) coord/d1/2=target new(earlier) coord/d1/3=from gz(gz) coord/d2/1=alone(gz) "
            "coord/d2/2=stays(-) gw1/d2/3=real host(-)");
  // The winner's time keeps its original text, fraction included, and is not replaced by a
  // normalized form or the time of the run.
  EXPECT_EQ(Sql(*s_, "SELECT updated_at FROM device_terminal_slot_note WHERE slot = 1 AND device_id = 'd1'")[0].Text(0),
            "2026-01-01T00:00:00.5Z");

  // Nothing left to move: zero counts.
  res = run(m, false);
  // Each moved note is now alone under coord, so every group is skipped.
  EXPECT_EQ(res.Migrated + res.Discarded, 0);

  // The reverse puts back every row carrying a previous id.
  auto n = s_->ReverseSlotNoteHostKeyMigration(bg, true);
  // Four rows carry a previous id: local, earlier, gz and gz. The real run below finds the same
  // four, which shows that this dry run was rolled back.
  ASSERT_EQ(n.value_or(-1), 4);
  n = s_->ReverseSlotNoteHostKeyMigration(bg, false);
  ASSERT_EQ(n.value_or(-1), 4);
  // The reverse follows host_legacy, not the state before the migration: the d1 slot 2 note goes
  // to "earlier" although it started under coord, and the three discarded notes stay gone.
  EXPECT_EQ(table(),
            "coord/d2/2=stays(-) earlier/d1/2=target new(-) gw1/d2/3=real host(-) gz/d1/3=from gz(-) "
            "gz/d2/1=alone(-) local/d1/1=legacy new(-)");
}

TEST_F(SlotNoteKeys, ARegisteredSourceMovesAndIsReported) {
  host("gw1");
  host("gw0");
  note("gw1", "d1", 1, "x", "2026-01-01T00:00:00Z");
  // gw0 has no notes but is still reported, because the list is built from the mapping and the
  // registered hosts. The entries are given in reverse to show that the report is sorted.
  auto res = run({{"gw1", "coord"}, {"gw0", "coord"}}, false);
  EXPECT_EQ(res.RegisteredOverrides, (std::vector<std::string>{"gw0", "gw1"}));
  EXPECT_EQ(res.Migrated, 1);
  EXPECT_EQ(table(), "coord/d1/1=x(gw1)");
}

TEST_F(SlotNoteKeys, AFailingGroupRollsBackAndKeepsTheGroupsBeforeIt) {
  note("local", "d1", 1, "one", "2026-01-01T00:00:00Z");
  note("local", "d2", 1, "two", "2026-01-01T00:00:00Z");
  note("coord", "d2", 1, "older", "2025-01-01T00:00:00Z");
  // The trigger is created after the notes, as it would also refuse seeding d2. ABORT undoes only
  // the failing insert and leaves the transaction open, so the deletes before it are undone only
  // by the migration's own ROLLBACK.
  Script(*s_,
         "CREATE TRIGGER refuse_d2 BEFORE INSERT ON device_terminal_slot_note WHEN NEW.device_id = 'd2' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before = table();
  std::string err;
  // coord has no entry of its own, yet its older d2 note joins the group because coord is a
  // target.
  auto res = run({{"local", "coord"}}, false, &err);
  EXPECT_EQ(err,
            "migrate slot note host keys: insert merged row for device_id=d2 viewer_account_id=o slot=1 -> coord: "
            "refused");
  // The d1 group comes first and is counted before d2 fails. The older d2 note is not counted as
  // discarded, since that happens only after a successful insert.
  EXPECT_EQ(res.Migrated, 1);
  EXPECT_EQ(res.Discarded, 0);
  EXPECT_EQ(table(), before);
}

}  // namespace
}  // namespace store
