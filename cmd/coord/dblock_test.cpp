#include "cmd/coord/dblock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/store/testutil.h"

namespace coordcmd {
namespace {

namespace fs = std::filesystem;

TEST(DBLock, OneHolderAtATime) {
  store::testing::TempDir dir;
  const std::string db = dir.File("coord.db");
  auto first = dbLock::Take(db);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->path(), db + ".lock");
  EXPECT_EQ((fs::status(db + ".lock").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // The holder is this very process, which the refusal does not name.
  auto second = dbLock::Take(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "lock " + db + ".lock: held by another process");
  *first = dbLock();
  EXPECT_TRUE(dbLock::Take(db).has_value());
}

// A lock file removed or replaced under its holder: the holder's next look
// takes the file at the name again, so that no second taker locks it
// beside the first; a replacement someone else holds is refused until
// they let go.
TEST(DBLock, RecheckTakesARemovedOrReplacedFileAgain) {
  store::testing::TempDir dir;
  const std::string db = dir.File("coord.db");
  const std::string file = db + ".lock";
  auto held = dbLock::Take(db);
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  auto state = held->Recheck();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, dbLock::State::Held);

  struct Case {
    std::string name;
    std::function<void()> change;
  };
  for (const auto& c : std::vector<Case>{
           {"removed", [&] { fs::remove(file); }},
           {"replaced", [&] {
              std::ofstream(file + ".new") << "x";
              fs::rename(file + ".new", file);
            }},
       }) {
    c.change();
    auto again = held->Recheck();
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().Text();
    EXPECT_EQ(*again, dbLock::State::Retaken) << c.name;
    EXPECT_TRUE(fs::exists(file)) << c.name;
    EXPECT_FALSE(dbLock::Take(db).has_value()) << c.name << ": a second taker must be refused";
  }

  // Someone took the file at the name first.
  fs::remove(file);
  auto other = dbLock::Take(db);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  auto refused = held->Recheck();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "lock " + file + ": held by another process");
  *other = dbLock();
  auto back = held->Recheck();
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, dbLock::State::Retaken);
}

// The directory moved away with the lock file in it, and back: the lock
// goes with it and nothing is taken anew.
TEST(DBLock, RecheckFollowsTheDirectoryWhenItMoves) {
  store::testing::TempDir dir;
  fs::create_directories(dir.File("data"));
  auto held = dbLock::Take(dir.File("data/coord.db"));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  fs::rename(dir.File("data"), dir.File("moved"));
  auto state = held->Recheck();
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(*state, dbLock::State::Held);
  EXPECT_FALSE(dbLock::Take(dir.File("moved/coord.db")).has_value()) << "the lock moved with its directory";
  fs::rename(dir.File("moved"), dir.File("data"));
  state = held->Recheck();
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(*state, dbLock::State::Held);
}

}  // namespace
}  // namespace coordcmd
