/*
 * Exercises the message board through the fixture's store, checking the stored time text, the
 * listing order and limit, and the results of reads, deletes and duplicate ids. Rows come from a
 * helper that derives the text fields from the id, so an expected author or body follows from the
 * id alone. Listings are reduced to their ids, which lets one comparison check both order and
 * membership.
 */
#include "internal/store/help_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/devicerows_testutil.h"

namespace store {
namespace {

using HelpMessages = testing::DeviceRowsTest;

HelpMessageRow msg(const std::string& id, base::Time at) {
  return {.ID = id, .AuthorAccountID = "acct_" + id, .AuthorEmail = id + "@example.com", .Body = "body " + id,
          .CreatedAt = at};
}

std::vector<std::string> messageIDs(const std::vector<HelpMessageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST_F(HelpMessages, NewestFirstWithinOneSecond) {
  const base::Time sec = At("2026-05-19T08:30:00Z");
  struct Post {
    std::string id;
    base::Time at;
    // Expected created_at text, with trailing fraction zeros dropped: 500 ms gives ".5Z", a whole
    // second no fraction. Sorted descending as plain text, "whole" would wrongly precede "half",
    // because '.' sorts before 'Z'.
    std::string stored;
  };
  // Inserted out of order; "same1" and "same2" share their creation time.
  const std::vector<Post> posts = {
      {"half", sec.Add(std::chrono::milliseconds(500)), "2026-05-19T08:30:00.5Z"},
      {"whole", sec, "2026-05-19T08:30:00Z"},
      {"late", sec.Add(std::chrono::nanoseconds(987654321)), "2026-05-19T08:30:00.987654321Z"},
      {"same1", sec.Add(std::chrono::milliseconds(120)), "2026-05-19T08:30:00.12Z"},
      {"same2", sec.Add(std::chrono::milliseconds(120)), "2026-05-19T08:30:00.12Z"},
      {"next", sec.Add(std::chrono::seconds(1)), "2026-05-19T08:30:01Z"},
      {"before", sec.Add(std::chrono::milliseconds(-1)), "2026-05-19T08:29:59.999Z"},
  };
  for (const auto& p : posts) {
    ASSERT_TRUE(st().CreateHelpMessage(bg, msg(p.id, p.at)).has_value()) << p.id;
    EXPECT_EQ(One("SELECT created_at FROM help_messages WHERE id = '" + p.id + "'"), p.stored);
  }
  auto list = st().ListHelpMessages(bg, 0);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // The two rows at .12 tie, so the later insert, "same2", comes first.
  EXPECT_EQ(messageIDs(*list), (std::vector<std::string>{"next", "late", "half", "same2", "same1", "whole", "before"}));
  // Sorting uses milliseconds, but the time read back must keep all nine fraction digits.
  EXPECT_EQ((*list)[1].CreatedAt, posts[2].at);
  EXPECT_EQ((*list)[1].AuthorEmail, "late@example.com");
  EXPECT_EQ((*list)[1].AuthorAccountID, "acct_late");
  EXPECT_EQ((*list)[1].Body, "body late");

  auto three = st().ListHelpMessages(bg, 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(messageIDs(*three), (std::vector<std::string>{"next", "late", "half"}));
}

TEST_F(HelpMessages, LimitDefaultsTo200) {
  const base::Time t0 = At("2026-05-19T08:30:00Z");
  // Five rows more than the default limit, one second apart, so a capped listing differs from a
  // full one and m204 is newest.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(st().CreateHelpMessage(bg, msg("m" + std::to_string(i), t0.Add(std::chrono::seconds(i)))));
  }
  struct Case {
    std::int64_t limit;
    std::size_t want;
  };
  // 201 shows that the default is no upper bound; 1000 returns just the 205 rows there are.
  for (const auto& c : std::vector<Case>{{0, 200}, {-1, 200}, {201, 201}, {1000, 205}}) {
    auto list = st().ListHelpMessages(bg, c.limit);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.want) << c.limit;
    EXPECT_EQ(list->front().ID, "m204");
  }
}

TEST_F(HelpMessages, GetDeleteAndDuplicate) {
  const base::Time t = At("2026-05-19T08:30:00.25Z");
  ASSERT_TRUE(st().CreateHelpMessage(bg, msg("a", t)).has_value());
  auto dup = st().CreateHelpMessage(bg, msg("a", t));
  ASSERT_FALSE(dup.has_value());
  // rfind from position 0 is a prefix test, leaving the rest of SQLite's message open.
  EXPECT_EQ(dup.error().Text().rfind("create help message: UNIQUE constraint failed", 0), 0u) << dup.error().Text();

  auto got = st().GetHelpMessage(bg, "a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CreatedAt, t);
  EXPECT_EQ(got->AuthorEmail, "a@example.com");

  // Raw SQL is needed here, since CreateHelpMessage formats created_at from a time value.
  testing::Script(st(), "INSERT INTO help_messages VALUES ('bad', 'x', 'x@example.com', 'b', 'not a time')");
  auto bad = st().GetHelpMessage(bg, "bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->CreatedAt.IsZero());

  // The second pass deletes an id already gone.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(st().DeleteHelpMessage(bg, "a").has_value());
  auto gone = st().GetHelpMessage(bg, "a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().SameAs(ErrNotFound));
}

}  // namespace
}  // namespace store
