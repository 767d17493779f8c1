// Ticket signing keys: the one-active rule, the guarded state changes and
// the lenient reads of a standby copy without the table.
#include "internal/store/devterm_ticket_keys.h"

#include <gtest/gtest.h>

#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// Tests the key states against a real migrated store, with two fixed times 100 seconds apart to
// show which call stamped a row. Each fixture test builds a small set of keys, applies allowed and
// refused changes, and compares the whole table through states(), so an unwanted change to another
// key shows as well. The last test edits the table by raw SQL to reach contents that the
// operations do not write.
const base::Time keysT0 = base::Time::Unix(1'800'000'000);
const base::Time keysT1 = base::Time::Unix(1'800'000'100);

// For "a1" this gives 32 times 'a' as the public key and a byte 1 followed by "sealed-a1" as the
// private part. The hex escape ends at the 's'; a prefix starting with a letter from a to f would
// be read as part of it.
DevTermTicketKey key(std::string kid, std::string state) {
  return {.Kid = kid, .PublicKey = std::string(32, kid[0]), .PrivateEnc = "\x01sealed-" + kid, .State = state};
}

class TicketKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = testing::OpenMigratedCopy(dir_);
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }
  // kid:state of every row, by kid.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    // Goes to the table directly, so the check does not depend on the listing under test.
    for (const auto& r : Sql(*s_, "SELECT kid, state FROM devterm_ticket_keys ORDER BY kid")) {
      out.push_back(r.Text(0) + ":" + r.Text(1));
    }
    return out;
  }
  using S = std::vector<std::string>;
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

TEST_F(TicketKeys, InsertKeepsOneActiveKeyAndRefusesOtherStates) {
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("b1", "active"), keysT0));
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("a1", "verify"), keysT1));
  // Two different causes of the same error: c1 is a new kid but would be a second active key,
  // while a1 is a "verify" key whose kid exists.
  for (const auto& k : {key("c1", "active"), key("a1", "verify")}) {
    auto dup = s_->InsertDevTermTicketKey(bg, k, keysT1);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate)) << dup.error().Text();
  }
  for (const std::string state : {"retired", "Active", ""}) {
    auto bad = s_->InsertDevTermTicketKey(bg, key("d1", state), keysT1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "insert devterm ticket key \"d1\": state \"" + state + "\" is not verify/active");
  }
  EXPECT_EQ(states(), (S{"a1:verify", "b1:active"}));

  // The list is by kid and never carries the sealed part; the active read does.
  auto list = s_->ListDevTermTicketKeys(bg);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Kid, "a1");
  EXPECT_EQ((*list)[0].PublicKey, std::string(32, 'a'));
  // key() sets no times, so this one can only come from the now argument of the insert.
  EXPECT_EQ((*list)[0].CreatedAt, keysT1);
  EXPECT_FALSE((*list)[0].ActivatedAt.has_value());
  EXPECT_EQ((*list)[1].ActivatedAt, keysT0);
  for (const auto& k : *list) EXPECT_TRUE(k.PrivateEnc.empty());
  auto active = s_->GetActiveDevTermTicketKey(bg);
  ASSERT_TRUE(active) << active.error().Text();
  EXPECT_EQ(active->Kid, "b1");
  // The leading control byte shows that the sealed part comes back as stored, not as cleaned-up
  // text.
  EXPECT_EQ(active->PrivateEnc, "\x01sealed-b1");
  EXPECT_EQ(active->State, "active");
}

TEST_F(TicketKeys, PromoteAndRetireOnlyFromVerify) {
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("a1", "active"), keysT0));
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("b1", "verify"), keysT0));
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("c1", "verify"), keysT0));
  // Puts one key in each state: a1 active, b1 "verify", c1 retired.
  ASSERT_TRUE(s_->RetireDevTermTicketKey(bg, "c1", keysT1));
  // The active key, a retired key and an unknown kid: not found, nothing moves.
  for (const std::string kid : {"a1", "c1", "zz"}) {
    auto p = s_->PromoteDevTermTicketKey(bg, kid, keysT1);
    ASSERT_FALSE(p) << kid;
    EXPECT_TRUE(base::Is(p.error(), ErrNotFound)) << p.error().Text();
    // For c1 and zz the promotion has already demoted a1 when it finds no "verify" row, so
    // a1:active here proves the rollback. For a1 itself the demotion skips the named key.
    EXPECT_EQ(states(), (S{"a1:active", "b1:verify", "c1:retired"})) << kid;
  }
  auto r = s_->RetireDevTermTicketKey(bg, "a1", keysT1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));

  ASSERT_TRUE(s_->PromoteDevTermTicketKey(bg, "b1", keysT1));
  EXPECT_EQ(states(), (S{"a1:verify", "b1:active", "c1:retired"}));
  auto list = s_->ListDevTermTicketKeys(bg).value();
  EXPECT_EQ(list[0].ActivatedAt, keysT0);  // the former active key keeps its time
  EXPECT_EQ(list[1].ActivatedAt, keysT1);
  EXPECT_EQ(list[2].RetiredAt, keysT1);
}

TEST_F(TicketKeys, ReplaceRetiresTheActiveKeyInOneStep) {
  // The key says "verify", yet it is stored as active: the replacement passes its own state to the
  // insert.
  auto first = s_->ReplaceActiveDevTermTicketKey(bg, key("a1", "verify"), keysT0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "");
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("v1", "verify"), keysT0));
  auto second = s_->ReplaceActiveDevTermTicketKey(bg, key("b1", "verify"), keysT1);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, "a1");
  // v1 stays in "verify": a replacement retires the active key and leaves waiting keys alone.
  EXPECT_EQ(states(), (S{"a1:retired", "b1:active", "v1:verify"}));
  auto active = s_->GetActiveDevTermTicketKey(bg).value();
  EXPECT_EQ(active.CreatedAt, keysT1);
  EXPECT_EQ(active.ActivatedAt, keysT1);

  // A kid already present rolls everything back.
  auto dup = s_->ReplaceActiveDevTermTicketKey(bg, key("v1", "active"), keysT1);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicate)) << dup.error().Text();
  // b1 was retired before the insert of v1 failed, so b1:active shows that the retirement was
  // undone too.
  EXPECT_EQ(states(), (S{"a1:retired", "b1:active", "v1:verify"}));
}

TEST_F(TicketKeys, UnreadableTimesAndAMissingTable) {
  ASSERT_TRUE(s_->InsertDevTermTicketKey(bg, key("a1", "verify"), keysT0));
  // Empty text in a nullable time reads as no time, whereas the unreadable created_at further down
  // fails the listing.
  Script(*s_, "UPDATE devterm_ticket_keys SET activated_at = ''");
  auto ok = s_->ListDevTermTicketKeys(bg);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE((*ok)[0].ActivatedAt.has_value());
  Script(*s_, "UPDATE devterm_ticket_keys SET created_at = 'later'");
  auto bad = s_->ListDevTermTicketKeys(bg);
  ASSERT_FALSE(bad);
  // The prefix is built in layers: the listing's own words, then the key and the column from
  // scanTicketKey, then the parse error, which is left open.
  EXPECT_EQ(bad.error().Text().rfind("scan devterm ticket key: devterm key \"a1\": created_at: ", 0), 0u)
      << bad.error().Text();

  // Brings about the missing table in an open store: the listing turns it into no keys, the active
  // read into ErrNotFound.
  Script(*s_, "DROP TABLE devterm_ticket_keys");
  auto none = s_->ListDevTermTicketKeys(bg);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto active = s_->GetActiveDevTermTicketKey(bg);
  ASSERT_FALSE(active);
  EXPECT_TRUE(active.error().SameAs(ErrNotFound)) << active.error().Text();
}

}  // namespace
}  // namespace store
