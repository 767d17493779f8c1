// The terminals and servers pages' reads: ordering, the degrade paths
// (empty e-mail, preset and notes; the host list's error inside the view)
// and the relay usage window.
#include <gtest/gtest.h>


#include "internal/base/testcontext.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/query/query.h"
#include "internal/coordsvc/query/query_terminals.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"
#include "internal/webterm/env.h"

namespace coordsvc {
namespace {

using base::testing::bg;
// Every test builds its own world: a migrated store in a temporary directory and a service over
// it, whose clock stands at kNow and whose online threshold is 120 seconds. With time fixed, the
// age of a report is exact and the edges of the usage window can be tested to the second. Rows go
// in through store calls or plain SQL and come back through svc->Query. Failures are produced by
// dropping or renaming a table while the service is running.
const base::Time kNow = base::Time::Unix(1'800'000'000);
// One subject serves for all calls, including those about other accounts, because the reads go by
// their explicit arguments.
const rbac::Subject who{.AccountID = "a"};

// The member order matters: dir is declared first and so is destroyed last, after the store that
// keeps its files there.
struct world {
  store::testing::TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<Services> svc;

  world() {
    st = store::testing::OpenMigratedCopy(dir);
    svc = New(Deps{.Store = st,
                   .Now = [] { return kNow; },
                   .OnlineThreshold = [] { return base::Duration(std::chrono::seconds(120)); }});
    // The e-mails run against the order of the IDs (a is zed, b is amy), so a missing sort would
    // show. d3 belongs to the other account and serves to test filtering.
    sql("INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('a', 'zed@x', 'h', '2026-01-01T00:00:00Z'), "
        "('b', 'amy@x', 'h', '2026-01-01T00:00:00Z');"
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('d1', 'a', 'h1', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z'), "
        "('d2', 'a', 'h2', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z'), "
        "('d3', 'b', 'h3', 'linux', 'k3', '100.64.0.3', '2026-01-01T00:00:00Z')");
  }
  ~world() {
    // The service shares ownership of the store, so it goes first and nothing uses the store while
    // it is closed.
    svc.reset();
    (void)st->Close();
  }
  void sql(const std::string& s) { store::testing::Script(*st, s); }
  // Stores a report made ago seconds before kNow; a negative value puts it in the future. The
  // values are pasted into the SQL as they are, so they must not contain quotes.
  void link(const std::string& from, const std::string& to, const std::string& region, int ago) {
    sql("INSERT INTO link_status (reporter_device_id, peer_device_id, mode, reported_at, relay_region_id) VALUES ('" +
        from + "', '" + to + "', 'relay', '" + store::rfc3339(kNow.Add(std::chrono::seconds(-ago))) + "', '" + region +
        "')");
  }
};

TEST(TerminalsQuery, AccountsByEmailAndAGroupWithoutAnAccount) {
  world w;
  auto accts = w.svc->Query.TerminalsAccounts(bg, who);
  ASSERT_TRUE(accts.has_value()) << accts.error().Text();
  ASSERT_EQ(accts->size(), 2u);
  EXPECT_EQ((*accts)[0].Email + " " + (*accts)[1].Email, "amy@x zed@x");
  EXPECT_EQ((*accts)[0].ID, "b");

  auto g = w.svc->Query.TerminalsAccountGroup(bg, who, "a");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->Email, "zed@x");
  EXPECT_EQ(g->Devices.size(), 2u);
  // An unknown account is not an error: both its parts are just empty.
  g = w.svc->Query.TerminalsAccountGroup(bg, who, "ghost");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->Email, "");
  EXPECT_TRUE(g->Devices.empty());
}

TEST(TerminalsQuery, PresetsNotesAndBoundDevicesDegradeToEmpty) {
  world w;
  ASSERT_TRUE(w.st->SetDeviceTerminalPreset(bg, "d1", "a", "htop", false, kNow).has_value());
  // The "?" stands for an error, which keeps a failed call apart from an empty preset in these
  // comparisons.
  EXPECT_EQ(w.svc->Query.TerminalsDevicePreset(bg, who, "d1", "a").value_or("?"), "htop");
  EXPECT_EQ(w.svc->Query.TerminalsDevicePreset(bg, who, "d2", "a").value_or("?"), "");
  ASSERT_TRUE(w.st->SetDeviceTerminalSlotNote(bg, "coord", "d1", "a", 2, "build", kNow).has_value());
  EXPECT_EQ(w.svc->Query.TerminalsSlotNotes(bg, who, "coord", "d1", "a").value(),
            (std::map<std::int64_t, std::string>{{2, "build"}}));

  ASSERT_TRUE(w.st->SetDeviceTerminalHost(bg, "d1", "a", "gw1").has_value());
  // Bound to the same host but owned by b, so it must be filtered out of a's list below.
  ASSERT_TRUE(w.st->SetDeviceTerminalHost(bg, "d3", "b", "gw1").has_value());
  auto bound = w.svc->Query.TerminalsBoundOwnDevices(bg, who, "gw1", "a");
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0].ID + " " + (*bound)[0].VirtualIP, "d1 100.64.0.1");

  // A read that fails reads as none.
  w.sql("DROP TABLE device_terminal_preset; DROP TABLE device_terminal_slot_note");
  EXPECT_EQ(w.svc->Query.TerminalsDevicePreset(bg, who, "d1", "a").value_or("?"), "");
  EXPECT_TRUE(w.svc->Query.TerminalsSlotNotes(bg, who, "coord", "d1", "a").value().empty());

  w.sql("INSERT INTO coord_settings (key, value, updated_at) VALUES ('webterm_max_sessions', '4', 't'), "
        "('webterm_history', '50', 't')");
  // Two settings are stored and four fields come back, so FromKV supplies the rest. The stored 4
  // arrives as it is, while the stored 50 does not appear in the result.
  EXPECT_EQ(w.svc->Query.TerminalsWebtermCfg(bg, who).value(), (webterm::Cfg{4, 64, 48, 10000}));
}

TEST(ServersQuery, RelayUsageCountsFreshReportersOncePerRegionAndAFailingHostListStaysInside) {
  world w;
  w.link("d1", "d2", "eu", 120);  // exactly the threshold: counts
  w.link("d1", "d3", "eu", 0);    // the same reporter again
  w.link("d2", "d1", "eu", 121);  // too old
  w.link("d3", "d1", "us", -30);  // in the future: counts
  w.link("d2", "d3", "", 0);      // no region
  ASSERT_TRUE(w.st->UpsertTermgwHost(bg, {.HostID = "gw1", .Name = "one", .URL = "https://gw1", .SecretEnc = "s"}, kNow)
                  .has_value());
  auto v = w.svc->Query.Servers(bg, who);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  // For eu, d1 reports twice within the window and counts once, and d2 is one second too old. For
  // us, d3 counts once. The link without a region creates no entry at all.
  EXPECT_EQ(v->Value.RelayUsage, (std::map<std::string, std::int64_t>{{"eu", 1}, {"us", 1}}));
  ASSERT_EQ(v->Value.TermgwHosts.size(), 1u);
  EXPECT_TRUE(v->Value.TermgwHosts[0].HasSecret);
  EXPECT_EQ(v->Value.TermgwHosts[0].URL, "https://gw1");
  EXPECT_FALSE(v->Value.TermgwHostsErr);

  // Renaming the table makes only the host query fail; the link rows stay readable.
  w.sql("ALTER TABLE termgw_hosts RENAME TO termgw_hosts_gone");
  v = w.svc->Query.Servers(bg, who);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  ASSERT_TRUE(v->Value.TermgwHostsErr);
  EXPECT_EQ(CodeOf(*v->Value.TermgwHostsErr), "internal");
  // Only the beginning is compared, since the database's own message follows it.
  EXPECT_TRUE(v->Value.TermgwHostsErr->Text().starts_with("internal: list termgw hosts: ")) << v->Value.TermgwHostsErr->Text();
  EXPECT_TRUE(v->Value.TermgwHosts.empty());
  // Two regions, as before: the relay usage survives the failure of the host list.
  EXPECT_EQ(v->Value.RelayUsage.size(), 2u);
}

}  // namespace
}  // namespace coordsvc
