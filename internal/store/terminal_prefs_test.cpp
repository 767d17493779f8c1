// Account terminal preferences and terminal presets and slot notes: the
// no-row answers, upserts that keep one row, the per-viewer independence,
// the empty note that deletes, the time form, and what account and device
// deletion take with them.
#include "internal/store/terminal_prefs.h"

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
// Runs the preference, preset and slot note operations on a migrated database copy in a temporary
// directory, checking them through their readers and by direct SQL. The fixture seeds two accounts
// and two devices before each test, so foreign keys and per-viewer keys meet real rows. Saves use
// fixed times: prefsT0 is 1,800,000,000 seconds after the Unix epoch, 2027-01-15T08:00:00Z, so
// stored stamps can be compared as literal text. Several tests match whole error texts, so a
// changed wrap prefix in an operation shows up here.
const base::Time prefsT0 = base::Time::Unix(1'800'000'000);

// GoogleTest builds a new fixture object for each test, so rows and triggers left by one test do
// not reach the next.
class TerminalPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::OpenMigratedCopy(dir_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use s_
    // without checking it.
    ASSERT_TRUE(s_);
    // Both devices belong to 'o', which leaves 'g' as a second viewer who owns neither of them.
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't'), "
           "('g', 'g@x', 'h', 't');"
           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
           "('d1', 'o', 'h1', 'linux', 'k1', '100.64.0.1', 't'), ('d2', 'o', 'h2', 'linux', 'k2', '100.64.0.2', 't')");
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when s_ can still be null.
    if (s_) (void)s_->Close();
  }
  // The argument is pasted after FROM, so it can be a bare table name or a table name with a WHERE
  // clause.
  std::int64_t count(const std::string& sql) { return Sql(*s_, "SELECT COUNT(1) FROM " + sql)[0].Int(0); }
  // Declared before s_ and therefore destroyed after it, so the directory is removed only once the
  // fixture has let go of the store.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(TerminalPrefs, AccountWithoutRowsReadsAsNoPreferenceAndTheConnectDefaults) {
  auto theme = s_->GetAccountTerminalTheme(bg, "o");
  ASSERT_TRUE(theme.has_value()) << theme.error().Text();
  EXPECT_FALSE(theme->Found);
  auto font = s_->GetAccountTerminalFont(bg, "o");
  ASSERT_TRUE(font.has_value()) << font.error().Text();
  EXPECT_FALSE(font->Found);
  EXPECT_EQ(font->Size, 0);
  auto conn = s_->GetAccountTerminalConnect(bg, "o");
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Joining host and mode lets one comparison cover both and print both on a mismatch.
  EXPECT_EQ(conn->Host + "/" + conn->Mode, "local/proxy");
}

TEST_F(TerminalPrefs, UpsertsKeepOneRowWithTheLastValues) {
  ASSERT_TRUE(s_->SetAccountTerminalTheme(bg, "o", R"({"background":"#000"})", prefsT0).has_value());
  // 120 milliseconds give the fraction .120, which is stored as .12 because trailing zeros are
  // trimmed. The different time also proves that the second save moves updated_at.
  const auto later = prefsT0.Add(std::chrono::milliseconds(120));
  ASSERT_TRUE(s_->SetAccountTerminalTheme(bg, "o", R"({"background":"#fff"})", later).has_value());
  EXPECT_EQ(count("account_terminal_theme"), 1);
  EXPECT_EQ(s_->GetAccountTerminalTheme(bg, "o").value().Colors, R"({"background":"#fff"})");
  EXPECT_EQ(Sql(*s_, "SELECT updated_at FROM account_terminal_theme")[0].Text(0), "2027-01-15T08:00:00.12Z");

  ASSERT_TRUE(s_->SetAccountTerminalFont(bg, "o", 14, "JetBrains Mono", prefsT0).has_value());
  ASSERT_TRUE(s_->SetAccountTerminalFont(bg, "o", 16, "monospace", prefsT0).has_value());
  auto font = s_->GetAccountTerminalFont(bg, "o").value();
  EXPECT_TRUE(font.Found);
  EXPECT_EQ(font.Size, 16);
  EXPECT_EQ(font.Family, "monospace");
  // A time on a whole second is written with no fraction and no decimal point.
  EXPECT_EQ(Sql(*s_, "SELECT updated_at FROM account_terminal_font")[0].Text(0), "2027-01-15T08:00:00Z");

  ASSERT_TRUE(s_->SetAccountTerminalConnect(bg, "o", "gw1", "direct").has_value());
  ASSERT_TRUE(s_->SetAccountTerminalConnect(bg, "o", "coord", "proxy").has_value());
  EXPECT_EQ(s_->GetAccountTerminalConnect(bg, "o").value().Host, "coord");
  // The connect table takes any account id; the font table does not.
  EXPECT_TRUE(s_->SetAccountTerminalConnect(bg, "nobody", "x", "y").has_value());
  auto f = s_->SetAccountTerminalFont(bg, "nobody", 12, "serif", prefsT0);
  ASSERT_FALSE(f.has_value());
  // The part before the colon is the operation name added by the store, the rest is SQLite's own
  // message.
  EXPECT_EQ(f.error().Text(), "set account terminal font: FOREIGN KEY constraint failed");

  ASSERT_TRUE(s_->DeleteAccountTerminalTheme(bg, "o").has_value());
  // The row is already gone, so this covers deletion without a match.
  ASSERT_TRUE(s_->DeleteAccountTerminalTheme(bg, "o").has_value());
  ASSERT_TRUE(s_->DeleteAccountTerminalFont(bg, "o").has_value());
  EXPECT_FALSE(s_->GetAccountTerminalTheme(bg, "o").value().Found);
  EXPECT_FALSE(s_->GetAccountTerminalFont(bg, "o").value().Found);
}

// Covers both outcomes of DeleteAccount: 'o' is deleted normally, then 'g' is kept because one
// step of its deletion is made to fail.
TEST_F(TerminalPrefs, AccountDeletionTakesTheThreeRowsAndAFailingConnectDeleteKeepsTheAccount) {
  Script(*s_, "DELETE FROM devices");
  for (const std::string a : {"o", "g"}) {
    ASSERT_TRUE(s_->SetAccountTerminalTheme(bg, a, "{}", prefsT0).has_value());
    ASSERT_TRUE(s_->SetAccountTerminalFont(bg, a, 13, "mono", prefsT0).has_value());
    ASSERT_TRUE(s_->SetAccountTerminalConnect(bg, a, "gw", "proxy").has_value());
  }
  ASSERT_TRUE(s_->DeleteAccount(bg, "o").has_value());
  for (const std::string t : {"account_terminal_theme", "account_terminal_font", "account_terminal_connect"}) {
    EXPECT_EQ(count(t + " WHERE account_id = 'o'"), 0) << t;
    // The rows of 'g' must survive, which shows that the deletion is limited to one account and
    // does not empty the tables.
    EXPECT_EQ(count(t + " WHERE account_id = 'g'"), 1) << t;
  }

  // RAISE(ABORT) makes any delete of a connect row fail with the given message, which forces an
  // error in the middle of DeleteAccount. It is created only now because it would have stopped the
  // deletion of 'o' too.
  Script(*s_,
         "CREATE TRIGGER refuse_connect BEFORE DELETE ON account_terminal_connect BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
  auto d = s_->DeleteAccount(bg, "g");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "delete account terminal connect: refused");
  EXPECT_EQ(count("accounts WHERE id = 'g'"), 1);
  // The theme row goes with its account through the foreign key, so finding it here confirms that
  // the account's removal did not take effect.
  EXPECT_EQ(count("account_terminal_theme WHERE account_id = 'g'"), 1);
}

TEST_F(TerminalPrefs, PresetsArePerViewerAndSwitchingOffKeepsTheText) {
  auto p = s_->GetDeviceTerminalPreset(bg, "d1", "o");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(std::make_tuple(p->Preset, p->Enabled, p->Found), std::make_tuple("", false, false));

  ASSERT_TRUE(s_->SetDeviceTerminalPreset(bg, "d1", "o", "htop", true, prefsT0).has_value());
  // Set replaces both values, so the text survives switching off only because the caller passes
  // "htop" again.
  ASSERT_TRUE(s_->SetDeviceTerminalPreset(bg, "d1", "o", "htop", false, prefsT0).has_value());
  ASSERT_TRUE(s_->SetDeviceTerminalPreset(bg, "d1", "g", "top", true, prefsT0).has_value());
  ASSERT_TRUE(s_->SetDeviceTerminalPreset(bg, "d2", "o", "tail -f log", true, prefsT0).has_value());
  // Four saves leave three rows, since the first two share the key d1 and 'o'; the others are d1
  // with 'g' and d2 with 'o'.
  EXPECT_EQ(count("device_terminal_preset"), 3);
  p = s_->GetDeviceTerminalPreset(bg, "d1", "o");
  EXPECT_EQ(std::make_tuple(p->Preset, p->Enabled, p->Found), std::make_tuple("htop", false, true));
  EXPECT_EQ(s_->GetDeviceTerminalPreset(bg, "d1", "g").value().Preset, "top");

  auto list = s_->ListDeviceTerminalPresets(bg, "o");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // Only the two rows of 'o' are listed; the preset 'g' has on d1 would otherwise collide with the
  // entry for d1.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at("d1").Preset, "htop");
  EXPECT_TRUE(list->at("d2").Enabled);
  // A viewer without rows gets an empty map, not an error.
  EXPECT_TRUE(s_->ListDeviceTerminalPresets(bg, "nobody").value().empty());

  auto bad = s_->SetDeviceTerminalPreset(bg, "ghost", "o", "x", true, prefsT0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "set device terminal preset: FOREIGN KEY constraint failed");
}

TEST_F(TerminalPrefs, SlotNotesAreKeyedByHostAndAnEmptyNoteDeletes) {
  // The first three notes share device d1 and slot 1 and differ in host or viewer, so each must
  // keep its own row.
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 1, "build", prefsT0).has_value());
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "gw1", "d1", "o", 1, "deploy", prefsT0).has_value());
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "g", 1, "mine", prefsT0).has_value());
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 2, " spaced ", prefsT0).has_value());
  auto notes = s_->GetDeviceTerminalSlotNotes(bg, "coord", "d1", "o");
  ASSERT_TRUE(notes.has_value()) << notes.error().Text();
  // " spaced " comes back with its blanks, so notes are not trimmed. "deploy" and "mine" are
  // absent because they belong to another host and another viewer.
  EXPECT_EQ(*notes, (std::map<std::int64_t, std::string>{{1, "build"}, {2, " spaced "}}));
  EXPECT_EQ(s_->GetDeviceTerminalSlotNotes(bg, "gw1", "d1", "o").value(),
            (std::map<std::int64_t, std::string>{{1, "deploy"}}));
  // The host id is matched exactly; an unused one finds nothing and does not fall back to the
  // notes of another host.
  EXPECT_TRUE(s_->GetDeviceTerminalSlotNotes(bg, "local", "d1", "o").value().empty());

  // An update keeps the key migration's host_legacy; a deleted and re-set
  // note starts without one.
  Script(*s_, "UPDATE device_terminal_slot_note SET host_legacy = 'local' WHERE host_id = 'coord'");
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 1, "rebuild", prefsT0).has_value());
  EXPECT_EQ(Sql(*s_, "SELECT host_legacy FROM device_terminal_slot_note WHERE host_id = 'coord' AND viewer_account_id "
                     "= 'o' AND slot = 1")[0]
                .Text(0),
            "local");
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 1, "", prefsT0).has_value());
  // The first empty note removed the row, so this one has nothing to delete and must still
  // succeed.
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 1, "", prefsT0).has_value());
  EXPECT_EQ(count("device_terminal_slot_note WHERE host_id = 'coord' AND viewer_account_id = 'o' AND slot = 1"), 0);
  ASSERT_TRUE(s_->SetDeviceTerminalSlotNote(bg, "coord", "d1", "o", 1, "again", prefsT0).has_value());
  auto row = Sql(*s_, "SELECT host_legacy, updated_at FROM device_terminal_slot_note WHERE host_id = 'coord' AND "
                      "viewer_account_id = 'o' AND slot = 1");
  // The note was inserted anew without naming host_legacy, so the earlier 'local' does not come
  // back.
  EXPECT_TRUE(row[0].IsNull(0));
  EXPECT_EQ(row[0].Text(1), "2027-01-15T08:00:00Z");

  // Device deletion takes the presets and notes of every viewer.
  ASSERT_TRUE(s_->SetDeviceTerminalPreset(bg, "d1", "g", "top", true, prefsT0).has_value());
  // All remaining notes are on d1, from two viewers and two hosts, so the cascade has to leave the
  // whole table empty.
  Script(*s_, "DELETE FROM devices WHERE id = 'd1'");
  EXPECT_EQ(count("device_terminal_slot_note"), 0);
  EXPECT_EQ(count("device_terminal_preset"), 0);
}

}  // namespace
}  // namespace store
