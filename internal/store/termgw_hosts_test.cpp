// The terminal gateway host table: upsert and its times, the fingerprint,
// edge-label uniqueness, delete with the entry clear, unreadable times,
// and standby copies before the edge labels and the public entries.
#include "internal/store/termgw_hosts.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/testcontext.h"
#include "internal/store/store.h"
#include "internal/store/terminal_bindings.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"
#include "internal/store/throttle_testutil.h"

namespace store {
namespace {

using testing::MigrateUpTo;
using testing::OpenMigratedCopy;
using testing::Script;
using testing::Sql;
using testing::TempDir;

using base::testing::bg;
// Exercises the host table through a real store on a migrated database in a temporary directory.
// The fixture opens a new copy for each test, host() builds rows whose fields derive from the id,
// and this fixed time stands for now. The last test works without the fixture: it builds databases
// stopped at earlier migrations and replaces the process-wide log sink and throttle clock, which
// it must put back before it ends.
const base::Time hostsT0 = base::Time::Unix(1'800'000'000, 123'000'000);

// The explicit length 9 covers byte 1, the NUL and the seven characters of "sealed-"; without it
// the string would stop at the NUL. For "h1" the secret is 11 bytes long.
TermgwHost host(const std::string& id, const std::string& label = "") {
  return {.HostID = id,
          .Name = "Host " + id,
          .URL = "http://10.0.0.1:7681",
          .SecretEnc = std::string("\x01\0sealed-", 9) + id,
          .PublicEntry = "https://" + id + ".example.net",
          .SecretEncPrev = "prev-" + id,
          .EdgeLabel = label};
}

class TermgwHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the store may be null
    // here.
    if (s_) (void)s_->Close();
  }
  // A failed read becomes "error", which no "<count>:<time>" value can equal, so the comparison
  // fails with a readable text.
  std::string fingerprint() { return s_->TermgwHostsFingerprint(bg).value_or("error"); }
  // Declared before the store so that it is destroyed after it.
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

// Writes the same id twice, one second apart: the first write must set both times, the second only
// updated_at. The count stays 1, so the fingerprint can move only through its time part.
TEST_F(TermgwHosts, UpsertKeepsCreatedAtAndMovesTheFingerprint) {
  EXPECT_EQ(fingerprint(), "0:");
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h1"), hostsT0).has_value());
  EXPECT_EQ(fingerprint(), "1:" + termgwFixed(hostsT0));
  auto list = s_->ListTermgwHosts(bg);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& h = (*list)[0];
  const auto want = host("h1");
  // The trailing bar is the empty edge label; joining the fields checks them all in one
  // comparison.
  EXPECT_EQ(h.HostID + "|" + h.Name + "|" + h.URL + "|" + h.PublicEntry + "|" + h.SecretEncPrev + "|" + h.EdgeLabel,
            "h1|Host h1|http://10.0.0.1:7681|https://h1.example.net|prev-h1|");
  EXPECT_EQ(h.SecretEnc, want.SecretEnc);  // bytes, the NUL included
  EXPECT_EQ(h.CreatedAt, hostsT0);
  EXPECT_EQ(h.UpdatedAt, hostsT0);
  // The secret must be stored as a blob; bound as plain text it would show "text" here.
  EXPECT_EQ(Sql(*s_, "SELECT typeof(secret_enc) FROM termgw_hosts").at(0).Text(0), "blob");

  auto next = host("h1", "edge1");
  next.SecretEncPrev = "";  // the rotation window ends
  next.Name = "renamed";
  const auto t1 = hostsT0.Add(std::chrono::seconds(1));
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, next, t1).has_value());
  list = s_->ListTermgwHosts(bg);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].Name, "renamed");
  EXPECT_EQ((*list)[0].EdgeLabel, "edge1");
  EXPECT_EQ((*list)[0].SecretEncPrev, "");
  EXPECT_EQ((*list)[0].CreatedAt, hostsT0);
  EXPECT_EQ((*list)[0].UpdatedAt, t1);
  EXPECT_EQ(fingerprint(), "1:" + termgwFixed(t1));
  EXPECT_TRUE(s_->TermgwHostsTableExists(bg).value_or(false));
}

// h1 and h2 both have an empty label and do not clash, and "edge" and "Edge" count as two labels.
// Only the second "edge" is refused.
TEST_F(TermgwHosts, EdgeLabelsAreUniqueWhenSet) {
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h1"), hostsT0).has_value());
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h2"), hostsT0).has_value());
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h3", "edge"), hostsT0).has_value());
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h5", "Edge"), hostsT0).has_value());  // byte-wise
  auto dup = s_->UpsertTermgwHost(bg, host("h4", "edge"), hostsT0);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Text().starts_with("upsert termgw host \"h4\": ")) << dup.error().Text();
  EXPECT_TRUE(isUniqueViolation(dup.error()));
  // h1, h2, h3 and h5; the refused h4 left no row.
  EXPECT_EQ(s_->ListTermgwHosts(bg).value().size(), 4u);
}

// The four bindings cover the cases of the clear: d1 is on host h1, d2 is on another host but
// enters through h1, d3 enters through h9, which is never added as a host, and d4 has nothing to
// do with either.
TEST_F(TermgwHosts, DeleteClearsTheEntriesThatNameTheHost) {
  Script(*s_,
         "INSERT INTO device_terminal_host (device_id, viewer_account_id, host, entry_id) VALUES "
         "('d1', 'a', 'h1', 'e1'), ('d2', 'a', 'coord', 'h1'), ('d3', 'b', 'coord', 'h9'), ('d4', 'b', 'h2', 'e2')");
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h1"), hostsT0).has_value());
  auto gone = s_->DeleteTermgwHost(bg, "h1");
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_TRUE(*gone);
  EXPECT_EQ(fingerprint(), "0:");
  // A host that does not exist: false, and its entries are still cleared.
  gone = s_->DeleteTermgwHost(bg, "h9");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
  std::string all;
  for (const auto& r : Sql(*s_, "SELECT device_id, host, entry_id FROM device_terminal_host ORDER BY device_id")) {
    all += r.Text(0) + ":" + r.Text(1) + "/" + r.Text(2) + " ";
  }
  // The hosts are unchanged throughout. d1 and d2 lost their entries with h1, d3 with h9, and d4
  // keeps e2.
  EXPECT_EQ(all, "d1:h1/ d2:coord/ d3:coord/ d4:h2/e2 ");
}

// The listing goes by id, so h1 has already been read when h2 fails; the result must still be an
// error and not a partial list.
TEST_F(TermgwHosts, AnUnreadableTimeFailsTheWholeListing) {
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h1"), hostsT0).has_value());
  ASSERT_TRUE(s_->UpsertTermgwHost(bg, host("h2"), hostsT0).has_value());
  for (const char* col : {"created_at", "updated_at"}) {
    Script(*s_, "UPDATE termgw_hosts SET " + std::string(col) + " = 'yesterday' WHERE host_id = 'h2'");
    auto list = s_->ListTermgwHosts(bg);
    ASSERT_FALSE(list.has_value()) << col;
    EXPECT_TRUE(list.error().Text().starts_with("termgw host \"h2\": parse " + std::string(col) + " \"yesterday\": "))
        << list.error().Text();
    // Repairs the column before the next round. created_at is parsed first, so left broken it
    // would hide the updated_at error.
    Script(*s_, "UPDATE termgw_hosts SET " + std::string(col) + " = '" + termgwFixed(hostsT0) + "'");
  }
}

// Walks back through three schema ages: without edge_label the listing falls back, without
// public_entry the fallback fails too, and without the table even the first query fails.
TEST(TermgwHostReplicas, OlderCopies) {
  TempDir dir;
  int lines = 0;
  // Counts the lines that contain the fallback's text. The sink refers to a local variable, so it
  // has to be removed before the test returns.
  base::SetLogSink(
      [&](std::string_view line) { lines += line.find("termgw_hosts: edge_label 列不存在") != line.npos; });
  // One minute between the clock's readings: every read may log.
  auto now = testing::ThrottleClockStart();
  // The clock reads the local variable by reference, so assigning to it moves the throttle's time.
  setThrottleClockForTest([&] { return now; });

  const auto pre062 = dir.File("pre062.db");
  MigrateUpTo(pre062, "061",
              "INSERT INTO termgw_hosts (host_id, name, url, secret_enc, created_at, updated_at, public_entry) VALUES "
              "('h1', 'one', 'http://x', x'01', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'https://h1.e'), "
              "('h2', 'two', 'http://y', x'02', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '')");
  auto s = Open(pre062, true);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto list = (*s)->ListTermgwHosts(bg);
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].EdgeLabel + (*list)[1].EdgeLabel, "");
    EXPECT_EQ((*list)[0].PublicEntry, "https://h1.e");
  }
  // Three listings at the same clock reading give one line.
  EXPECT_EQ(lines, 1);
  now = now.Add(std::chrono::minutes(1));
  (void)(*s)->ListTermgwHosts(bg);
  // Exactly one minute later is enough, since the throttle refuses only gaps shorter than the
  // interval.
  EXPECT_EQ(lines, 2);
  (void)(*s)->Close();

  const auto pre059 = dir.File("pre059.db");
  MigrateUpTo(pre059, "058");
  s = Open(pre059, true);
  ASSERT_TRUE(s.has_value());
  auto list = (*s)->ListTermgwHosts(bg);
  ASSERT_FALSE(list.has_value());
  // The first query fails on a missing column and starts the fallback, whose own missing column is
  // the error reported.
  EXPECT_EQ(list.error().Text(), "list termgw hosts (pre-062): no such column: public_entry");
  (void)(*s)->Close();

  const auto pre056 = dir.File("pre056.db");
  MigrateUpTo(pre056, "055");
  s = Open(pre056, true);
  ASSERT_TRUE(s.has_value());
  // The default is true, so a failed probe would not pass for "no table".
  EXPECT_EQ((*s)->TermgwHostsTableExists(bg).value_or(true), false);
  EXPECT_EQ((*s)->ListTermgwHosts(bg).error().Text(), "list termgw hosts: no such table: termgw_hosts");
  EXPECT_EQ((*s)->TermgwHostsFingerprint(bg).error().Text(), "termgw hosts fingerprint: no such table: termgw_hosts");
  (void)(*s)->Close();
  // Both hooks refer to locals of this test and would dangle if they stayed installed.
  base::SetLogSink(nullptr);
  setThrottleClockForTest(nullptr);
}

}  // namespace
}  // namespace store
