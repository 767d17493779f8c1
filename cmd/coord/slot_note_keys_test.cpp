// The migrate-slot-note-keys command: its mapping parser and role guard,
// and the real executable's forward, reverse and refused runs.
#include "cmd/coord/slot_note_keys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/store/store.h"

namespace coordcmd {
namespace {

// Tests the mapping parser, the role guard and the migration probe by direct calls, then runs the
// built executable through a shell against a real SQLite file. Role files, databases and captured
// stderr live in a temporary directory that goes away with its object. The steps of the command
// test share one database and depend on their order: refused, failed and dry runs must leave the
// seeded rows alone, the forward run then merges them, and the reverse run starts from that merged
// state.
class tempDir {
 public:
  tempDir() {
    std::random_device rd;
    // The random suffix keeps test processes that run at the same time out of each other's files.
    path_ = std::filesystem::temp_directory_path() / ("coordcmd-slotnotes-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~tempDir() {
    std::error_code ec;
    // The error_code overload does not throw; an exception leaving a destructor would end the test
    // process.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& content = "") const {
    auto p = (path_ / name).string();
    // With empty content just the path is returned and no file is made. The tests for missing
    // files and for databases yet to be created rely on this.
    if (!content.empty()) std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

TEST(SlotNoteKeyMap, ParsesPairsAndRefusesBadOnes) {
  struct Case {
    std::string text, err;
    store::SlotNoteKeyMap want;
  };
  // An empty err marks a case that must parse to want; otherwise err is the start of the expected
  // message.
  for (const auto& c : std::vector<Case>{
           {" local=coord , gz=coord,,", "", {{"local", "coord"}, {"gz", "coord"}}},
           {"local=coord,local=x", "--map has \"local\" twice", {}},
           {" , ,", "--map is required, e.g. --map local=coord,gz=coord,gz2=coord", {}},
           {"  ", "--map is required, e.g. --map local=coord,gz=coord,gz2=coord", {}},
           {"local", "--map entry \"local\" is not KEY=VALUE", {}},
           {" =coord ", "--map entry \"=coord\" is not KEY=VALUE", {}},
           {"local=", "--map entry \"local=\" is not KEY=VALUE", {}},
           {"a=b=c", "--map target \"b=c\" (for source key \"a\"): ", {}},
           {"Local=coord", "--map source key \"Local\": ", {}},
       }) {
    auto m = parseSlotNoteKeyMap(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().Text();
      EXPECT_EQ(*m, c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.text;
    // Compared as a prefix because a box id failure appends the validator's own text, which is not
    // pinned here.
    EXPECT_TRUE(m.error().Text().starts_with(c.err)) << c.text << ": " << m.error().Text();
  }
}

TEST(SlotNoteKeyRoleGuard, OnlyTheWritablePrimaryUnlessForced) {
  tempDir d;
  const auto primary = d.file("primary.role", "primary\n");
  const auto standby = d.file("standby.role", "standby\n");
  // The content has to be non-empty, or file() would not create the lock.
  const auto lock = d.file("replication.lock", "x");
  EXPECT_TRUE(assertPrimaryOrForce(primary, "", false).has_value());
  EXPECT_TRUE(assertPrimaryOrForce("", "", true).has_value());
  EXPECT_EQ(assertPrimaryOrForce(" ", "", false).error().Text(),
            "--role-file is required to confirm this box is primary before writing (pass --force to bypass at your "
            "own risk)");
  EXPECT_EQ(assertPrimaryOrForce(standby, "", false).error().Text(),
            "this box resolved to role=standby writable=false — migrate-slot-note-keys only runs on the writable "
            "primary (pass --force to bypass at your own risk)");
  // The same role file passed above without a lock, so the lock alone takes away writable while
  // the role still reads primary.
  EXPECT_TRUE(assertPrimaryOrForce(primary, lock, false).error().Text().starts_with("this box resolved to role=primary "
                                                                                   "writable=false"));
  EXPECT_TRUE(assertPrimaryOrForce(d.file("missing.role"), "", false).error().Text().starts_with("resolve coord role: "));
}

TEST(SlotNoteKeyProbe, Migration058IsReadFromAPathWithURICharacters) {
  tempDir d;
  // In an unescaped URI, "?" would start the parameters, "#" the fragment and "%" an escape, so
  // the name covers all three.
  const auto path = d.file("a?mode=rwc#x%y.db");
  EXPECT_FALSE(migration058AlreadyApplied(path));
  // A migrated database moved under the name: the probe reads that file,
  // not "a" with the rest taken as URI parameters.
  auto st = store::Open(d.file("plain.db"), false);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  (void)(*st)->Close();
  // The store is closed before the move because SQLite names its journal files after the database,
  // and renaming under an open connection would part them.
  std::filesystem::rename(d.file("plain.db"), path);
  EXPECT_TRUE(migration058AlreadyApplied(path));
  EXPECT_FALSE(std::filesystem::exists(d.file("a")));
}

struct runOutput {
  // Stays -1 when the shell did not exit normally, so such a run matches none of the expected
  // codes.
  int status = -1;
  std::string log;
};

// The shell splits args, so paths in it must hold no blanks or special characters. Each run
// truncates the stderr file, so log holds the output of that run alone.
runOutput runCoord(const tempDir& d, const std::string& args) {
  const auto errFile = d.file("stderr");
  const std::string cmd = std::string(COORD_BINARY) + " migrate-slot-note-keys " + args + " >/dev/null 2>" + errFile;
  const int raw = std::system(cmd.c_str());
  runOutput out;
  if (WIFEXITED(raw)) out.status = WEXITSTATUS(raw);
  std::ifstream in(errFile);
  out.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

TEST(SlotNoteKeyCommand, ForwardReverseAndRefusals) {
  tempDir d;
  const auto db = d.file("t.db");
  const auto role = d.file("primary.role", "primary\n");
  // Each step opens the file afresh, as the command does between runs.
  auto onDB = [&](auto f) {
    auto st = store::Open(db, false);
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
    // lambda that returns one.
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    auto r = (*st)->coreForTest().withConn(base::Context::Background(), f);
    (void)(*st)->Close();
    return r;
  };
  auto sql = [&](const std::string& q) {
    auto r = onDB([&](store::Exec& x) { return x.Query(q); });
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().Text();
    return r ? *r : store::Rows{};
  };
  auto script = [&](const std::string& q) {
    auto r = onDB([&](store::Exec& x) { return x.ExecScript(q); });
    EXPECT_TRUE(r.has_value()) << q << ": " << r.error().Text();
  };
  auto table = [&] {
    std::string out;
    // Gives one "id=note(legacy)" item per row, sorted so that results compare as text. In SQL,
    // joining text with NULL gives NULL, so without coalesce a row with no host_legacy would lose
    // its whole item.
    for (const auto& r : sql("SELECT host_id || '=' || note || '(' || coalesce(host_legacy, 'NULL') || ')' FROM "
                             "device_terminal_slot_note ORDER BY host_id")) {
      out += (out.empty() ? "" : " ") + r.Text(0);
    }
    return out;
  };
  // The two notes differ in host_id but share device, viewer and slot, so sending both to one
  // target makes them collide, and the later updated_at decides. The gw1 host is there to be
  // refused as a target.
  script("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't');"
      "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
      "('d1', 'o', 'h1', 'linux', 'k1', '100.64.0.1', 't');"
      "INSERT INTO device_terminal_slot_note (host_id, device_id, viewer_account_id, slot, note, updated_at) VALUES "
      "('local', 'd1', 'o', 1, 'newer', '2026-01-02T00:00:00Z'), ('gz', 'd1', 'o', 1, 'older', "
      "'2026-01-01T00:00:00Z');"
      "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at) VALUES "
      "('gw1', 'n', 'https://x', x'01', 't', 't')");
  const auto before = table();

  auto out = runCoord(d, "--db " + db + " --map local=coord,gz=coord");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("migrate-slot-note-keys: --role-file is required"), std::string::npos) << out.log;
  out = runCoord(d, "--db " + db + " --role-file " + role + " --map local=coord,local=x");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("migrate-slot-note-keys: --map has \"local\" twice"), std::string::npos) << out.log;

  // The mapping parses, so this failure comes from the store: gw1 is already a registered host.
  // The plan is still printed, and the table must be unchanged.
  out = runCoord(d, "--db " + db + " --role-file " + role + " --map local=gw1,gz=gw1");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("migrate-slot-note-keys: FAILED — transaction rolled back, ZERO rows changed"),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find("[NOT applied — rolled back] discarded 0 note(s)"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("migrate-slot-note-keys: migrate slot note host keys: target id(s) [gw1] are already"),
            std::string::npos)
      << out.log;
  EXPECT_EQ(table(), before);

  out = runCoord(d, "--db " + db + " --role-file " + role + " --map local=coord,gz=coord --dry-run");
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_NE(out.log.find("[dry-run — not applied] discarded host_id=gz"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("DRY RUN — no data written. 1 target row(s) would land"), std::string::npos) << out.log;
  // Seeding through store::Open has already applied migration 058, so the dry run has no schema
  // change to announce.
  EXPECT_EQ(out.log.find("NOTE: opening this database applied schema migration 058"), std::string::npos);
  EXPECT_EQ(table(), before);

  out = runCoord(d, "--db " + db + " --role-file " + role + " --map local=coord,gz=coord");
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_NE(out.log.find("discarded host_id=gz device_id=d1 viewer_account_id=o slot=1 "
                         "updated_at=2026-01-01T00:00:00Z note=\"older\" (kept host_id=local "
                         "updated_at=2026-01-02T00:00:00Z)"),
            std::string::npos)
      << out.log;
  EXPECT_NE(out.log.find("discarded 1 note(s)"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("migrate-slot-note-keys: done. 1 target row(s) landed (see the discard count above for how "
                         "many notes were dropped by the merge)."),
            std::string::npos)
      << out.log;
  // The survivor records its own former id, local; the discarded gz note leaves no trace in the
  // table.
  EXPECT_EQ(table(), "coord=newer(local)");

  // The malformed mapping shows that a reverse run does not parse --map.
  out = runCoord(d, "--db " + db + " --role-file " + role + " --reverse --map ,,garbage");
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_NE(out.log.find("migrate-slot-note-keys: reverse done. 1 row(s) restored"), std::string::npos) << out.log;
  // One row returns and its host_legacy is cleared. The note "older" stays lost, since the merge
  // deleted it.
  EXPECT_EQ(table(), "local=newer(NULL)");

  // Force gets past the guard without a role file, so the refusal comes from the check that the
  // database exists, and no file is left behind.
  out = runCoord(d, "--db " + d.file("none.db") + " --force --reverse");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("WARNING --force set"), std::string::npos) << out.log;
  EXPECT_FALSE(std::filesystem::exists(d.file("none.db")));
}

}  // namespace
}  // namespace coordcmd
