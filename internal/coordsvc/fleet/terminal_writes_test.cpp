// The terminal service's writes: a read-only box refuses each one and
// writes nothing; on the primary each writes its row, wraps a store
// failure as "internal", and wakes, marks and sweeps nothing.
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/testcontext.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

using base::testing::bg;

// A migrated store in a temporary directory, with the service on top and recorders in place of the
// follow-up hooks. The directory is declared first, so it is destroyed last, after the store that
// lives in it.
struct writesWorld {
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<testing::RecordingBumper> bumper = std::make_shared<testing::RecordingBumper>();
  std::shared_ptr<testing::RecordingDirtier> dirtier = std::make_shared<testing::RecordingDirtier>();
  std::shared_ptr<Services> svc;
  bool writable = true;

  writesWorld() {
    st = store::testing::OpenMigratedCopy(dir);
    // The clock is fixed. The writable hook captures this and reads the flag on each call, so a
    // test can flip it after construction; for the same reason a world must not be copied or
    // moved.
    svc = New(Deps{.Store = st,
                   .Now = [] { return base::Time::Unix(1'800'000'000); },
                   .Writable = [this] { return writable; },
                   .Topology = bumper,
                   .Gateway = dirtier});
    // The account and the device are the parent rows that the writes' foreign keys point at.
    // Without them the writes for "o" and "d" would fail.
    store::testing::Script(*st,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't');"
                           "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) "
                           "VALUES ('d', 'o', 'h', 'linux', 'pk', '100.64.0.2', 't')");
  }
  // The service gives up its share of the store before the store is closed.
  ~writesWorld() {
    svc.reset();
    (void)st->Close();
  }
  // The rows of the tables the writes touch.
  std::string rows() {
    // Builds one "table=count " item per table, with a space after the last one too, so an
    // expected string must end in a space. Only counts are compared: a row changed in place would
    // not show.
    std::string out;
    for (const std::string t : {"device_terminal_host", "device_terminal_preset", "device_terminal_slot_note",
                                "termgw_hosts", "account_terminal_theme", "account_terminal_font"}) {
      out += t + "=" + store::testing::Sql(*st, "SELECT COUNT(1) FROM " + t)[0].Text(0) + " ";
    }
    return out;
  }
};

struct op {
  std::string name;
  std::function<base::Result<void>(Terminal&)> call;
};

// The order matters when the list runs on one world: each delete follows the write that made its
// row, so hosts, themes and fonts end at zero. The lambdas capture by copy because they outlive
// this function's locals.
std::vector<op> allWrites() {
  const rbac::Subject who{.AccountID = "o"};
  // Drops the bool of DeleteHost, so that all operations fit the one signature in op.
  auto v = [](auto r) -> base::Result<void> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  return {
      {"set device host", [=](Terminal& t) { return t.SetDeviceHost(bg, who, "d", "o", "gw1"); }},
      {"set device entry", [=](Terminal& t) { return t.SetDeviceEntry(bg, who, "d", "o", "e1"); }},
      {"set device preset", [=](Terminal& t) { return t.SetDevicePreset(bg, who, "d", "o", "htop", true); }},
      {"set slot note", [=](Terminal& t) { return t.SetSlotNote(bg, who, "coord", "d", "o", 1, "job"); }},
      {"upsert host",
       [=](Terminal& t) {
         return t.UpsertHost(bg, who, {.HostID = "gw1", .Name = "one", .URL = "https://gw1", .SecretEnc = "\x01"});
       }},
      {"delete host", [=](Terminal& t) { return v(t.DeleteHost(bg, who, "gw1")); }},
      {"set theme", [=](Terminal& t) { return t.SetTheme(bg, who, "o", "{}"); }},
      {"delete theme", [=](Terminal& t) { return t.DeleteTheme(bg, who, "o"); }},
      {"set font", [=](Terminal& t) { return t.SetFont(bg, who, "o", 14, "mono"); }},
      {"delete font", [=](Terminal& t) { return t.DeleteFont(bg, who, "o"); }},
  };
}

TEST(TerminalWrites, AReadOnlyBoxRefusesEveryWriteAndWritesNothing) {
  writesWorld w;
  // Flipped after the service was built, which works because the hook reads the flag anew each
  // time.
  w.writable = false;
  const auto before = w.rows();
  for (const auto& o : allWrites()) {
    auto r = o.call(w.svc->Terminal);
    ASSERT_FALSE(r.has_value()) << o.name;
    // This code also shows that the refusal was not wrapped: a wrapped one would read "internal".
    EXPECT_EQ(CodeOf(r.error()), "standby_read_only") << o.name;
    EXPECT_EQ(w.rows(), before) << o.name;
  }
  EXPECT_TRUE(w.bumper->keys.empty());
  EXPECT_EQ(w.dirtier->marks, 0);
}

TEST(TerminalWrites, EachWriteStoresItsRowAndRunsNoFollowUp) {
  writesWorld w;
  for (const auto& o : allWrites()) {
    auto r = o.call(w.svc->Terminal);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(r.has_value()) << o.name << ": " << r.error().Text();
  }
  // Setting the host and then the entry leaves a single device_terminal_host row. The last three
  // tables are back at zero because their deletes ran later in the list.
  EXPECT_EQ(w.rows(),
            "device_terminal_host=1 device_terminal_preset=1 device_terminal_slot_note=1 termgw_hosts=0 "
            "account_terminal_theme=0 account_terminal_font=0 ");
  EXPECT_TRUE(w.bumper->keys.empty());
  EXPECT_EQ(w.dirtier->marks, 0);

  const rbac::Subject who{.AccountID = "o"};
  // The loop left a note in slot 1. The first empty note removes it, and the second finds nothing
  // and must still succeed.
  EXPECT_TRUE(w.svc->Terminal.SetSlotNote(bg, who, "coord", "d", "o", 1, "").has_value());
  EXPECT_TRUE(w.svc->Terminal.SetSlotNote(bg, who, "coord", "d", "o", 1, "").has_value());
  EXPECT_EQ(store::testing::Sql(*w.st, "SELECT COUNT(1) FROM device_terminal_slot_note")[0].Int(0), 0);
  // An error would turn into true and fail the comparison, so only a successful false passes.
  EXPECT_EQ(w.svc->Terminal.DeleteHost(bg, who, "nope").value_or(true), false);
}

TEST(TerminalWrites, AStoreFailureIsInternalWithTheOperationsWords) {
  writesWorld w;
  const rbac::Subject who{.AccountID = "o"};
  // No account "nobody" was seeded, so the foreign key rejects the row. The text checked below
  // holds three layers: the service's code and words, the store's own words and the database's
  // message.
  auto r = w.svc->Terminal.SetFont(bg, who, "nobody", 14, "mono");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(CodeOf(r.error()), "internal");
  EXPECT_EQ(r.error().Text(), "internal: terminal set font failed: set account terminal font: FOREIGN KEY constraint failed");
  // Here the account exists and the device does not, so a second operation is seen to put its own
  // words in the text.
  r = w.svc->Terminal.SetDevicePreset(bg, who, "ghost", "o", "x", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "internal: terminal set device preset failed: set device terminal preset: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace coordsvc
