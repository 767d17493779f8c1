// Remote control through the real coord executable: a device diagnostic
// queued on the admin listener reaches the device's peer list once, and
// the upgrade orchestrator dispatches one upgrade per account, then pauses
// the fleet on a failed upgrade report.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cmd/coord/process_test.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/command_status.h"
#include "internal/store/devices.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "internal/token/issuer.h"

namespace coordcmd {
namespace {

using namespace process;

const std::string kSecret(32, 'k');  // the fixture's COORD_SECRET

// A bearer token for the account, signed with the server's secret.
std::string tokenFor(const std::string& account) {
  auto issuer = token::Issuer::NewIssuerWithSecrets({kSecret}, std::chrono::hours(1));
  auto t = issuer->Issue(account);
  return t ? t->Token : "";
}

// The "pendingDiag" list of a peer-list answer as (id, action) pairs.
std::vector<std::pair<std::string, std::string>> pendingDiag(const HTTPAnswer& a) {
  std::vector<std::pair<std::string, std::string>> out;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.contains("pendingDiag")) return out;
  for (const auto& d : j["pendingDiag"]) out.emplace_back(d.value("id", ""), d.value("action", ""));
  return out;
}

TEST_F(ServerProcess, DeviceDiagnosticIsListedOnceOnTheDevicesNextPoll) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  Ports p;
  {
    Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
    ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
    auto signup = request(p.plain, "POST", "/v1/auth/register",
                          R"({"email":"owner@example.com","password":"correct-horse-battery"})");
    ASSERT_EQ(signup.status, 201) << signup.body;
    const std::string bearer = "Authorization: Bearer " + jsonText(signup.body, "token") + "\r\n";
    auto enrol = request(p.plain, "POST", "/v1/devices",
                         R"({"publicKey":")" + wgKey("pk-diag") + R"(","hostname":"h1","os":"linux","version":"v2.0.0"})", bearer);
    ASSERT_EQ(enrol.status, 201) << enrol.body;
    const std::string device = jsonText(enrol.body, "id");
    ASSERT_FALSE(device.empty()) << enrol.body;
    const std::string agent = bearer + "X-Device-Id: " + device + "\r\n";

    auto queued = request(p.admin, "POST", "/admin/diag",
                          R"({"device":")" + device + R"(","action":"agent_log_tail","params":{"lines":50}})");
    ASSERT_EQ(queued.status, 200) << queued.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(queued.body, m, std::regex(R"re(\{"id":"(diagreq_[0-9a-f]{64})"\}\n)re")))
        << queued.body;
    const std::string id = m[1];

    // The account has moved past version 0 (the enrolment, the queued
    // request), so a poll without "since" is answered at once.
    auto first = request(p.plain, "GET", "/v1/peers", "", agent);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(pendingDiag(first), (std::vector<std::pair<std::string, std::string>>{{id, "agent_log_tail"}}))
        << first.body;
    EXPECT_NE(first.body.find(R"("params":{"lines":50})"), std::string::npos) << first.body;
    // A delivered request stays pending until the device answers it; once
    // answered, the next poll (told of the current version, and woken by
    // the device's endpoint report) lists it no longer.
    auto answered = request(p.plain, "POST", "/v1/devices/" + device + "/diag-results",
                            R"({"results":[{"requestId":")" + id + R"(","action":"agent_log_tail","output":"tail"}]})",
                            agent);
    ASSERT_EQ(answered.status, 204) << answered.body;
    auto result = request(p.admin, "GET", "/admin/diag/" + id);
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_NE(result.body.find(R"("output":"tail")"), std::string::npos) << result.body;
    auto version = jsonText(first.body, "version");
    auto bump = request(p.plain, "POST", "/v1/devices/" + device + "/endpoint",
                        R"({"endpoints":["192.0.2.7:41641"]})", agent);
    ASSERT_EQ(bump.status, 204) << bump.body;
    auto second = request(p.plain, "GET", "/v1/peers?since=" + version, "", agent);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_TRUE(pendingDiag(second).empty()) << second.body;

    c.Signal(SIGTERM);
    ASSERT_EQ(c.Wait(), 0) << c.Stderr();
  }
  // A standby on the same file queues nothing.
  Coord standby(flags(p, "standby.txt"), env(p, path("t.db")), path("standby.err"));
  ASSERT_TRUE(standby.WaitFor("listening on " + p.plain)) << standby.Stderr();
  auto refused = request(p.admin, "POST", "/admin/diag", R"({"device":"x","action":"agent_log_tail"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  standby.Signal(SIGTERM);
  EXPECT_EQ(standby.Wait(), 0) << standby.Stderr();
}

// Two accounts with three queued upgrades each, written before the server
// starts; its first tick dispatches one head per account, and a failed
// upgrade report from one head pauses the fleet at a later tick.
TEST_F(ServerProcess, UpgradeTickDispatchesOneHeadPerAccountAndAFailedReportPauses) {
  ASSERT_EQ(initDB(path("t.db")), 0) << slurp(path("init.err"));
  const base::Time start = base::Time::Now();
  struct Dev {
    std::string id, account, vip;
  };
  const std::vector<Dev> devices = {{"dev_a1", "acct_a", "10.168.0.11"}, {"dev_a2", "acct_a", "10.168.0.12"},
                                    {"dev_a3", "acct_a", "10.168.0.13"}, {"dev_b1", "acct_b", "10.168.0.21"},
                                    {"dev_b2", "acct_b", "10.168.0.22"}, {"dev_b3", "acct_b", "10.168.0.23"}};
  {
    auto st = store::Open(path("t.db"), false);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    auto ctx = base::Context::Background();
    auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000;"
                                  "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                                  "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
                                  "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z')")
                    .has_value());
    int n = 0;
    for (const auto& d : devices) {
      protocol::Device dev;
      dev.ID = d.id;
      dev.AccountID = d.account;
      dev.Hostname = "host-" + d.id;
      dev.OS = "linux";
      dev.PublicKey = "pk-" + d.id;
      dev.VirtualIP = d.vip;
      dev.CreatedAt = start;
      ASSERT_TRUE((*st)->CreateDevice(ctx, dev).has_value()) << d.id;
      // Queued oldest first in the order of the list, so the *1 devices head.
      const base::Time at = start.Add(std::chrono::seconds(-60 + n++));
      ASSERT_TRUE((*st)
                      ->UpsertCommandStatus(ctx, store::CommandStatusRow{.RequestID = "up_" + d.id,
                                                                         .AccountID = d.account,
                                                                         .DeviceID = d.id,
                                                                         .Action = "trigger_upgrade",
                                                                         .Lifecycle = "queued",
                                                                         .Target = "v2.1.0",
                                                                         .Baseline = "v2.0.0",
                                                                         .ConfirmDeadline = at.Add(std::chrono::minutes(25)),
                                                                         .BaselineSessionID = "sess-1",
                                                                         .CreatedAt = at,
                                                                         .UpdatedAt = at})
                      .has_value())
          << d.id;
    }
    ASSERT_TRUE((*db)->ExecScript("UPDATE devices SET version = 'v2.0.0', agent_session_id = 'sess-1', "
                                  "last_seen_at = '" +
                                  start.Add(std::chrono::seconds(-5)).FormatRFC3339() + "'")
                    .has_value());
  }
  Ports p;
  Coord c(flags(p, "primary.txt"), env(p, path("t.db")), path("coord.err"));
  ASSERT_TRUE(c.WaitFor("coord v3.17.0 listening on " + p.plain)) << c.Stderr();
  auto db = store::Conn::Open(path("t.db"), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  ASSERT_TRUE((*db)->ExecScript("PRAGMA busy_timeout = 5000").has_value());
  auto lifecycles = [&] {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto rows = (*db)->Query("SELECT request_id, lifecycle, reason FROM command_status");
    if (rows) {
      for (const auto& r : *rows) out[std::string(r.Text(0))] = {std::string(r.Text(1)), std::string(r.Text(2))};
    }
    return out;
  };
  // The first tick runs as the loops start; wait for its two dispatches.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while ((*db)->QueryRow("SELECT COUNT(*) FROM command_status WHERE lifecycle = 'running'")->Int(0) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no dispatch\n" << c.Stderr();
    std::this_thread::sleep_for(50ms);
  }
  {
    auto rows = lifecycles();
    for (const auto& d : devices) {
      const bool head = d.id == "dev_a1" || d.id == "dev_b1";
      EXPECT_EQ(rows["up_" + d.id].first, head ? "running" : "queued") << d.id;
    }
  }

  // Each head learns of its upgrade on its peer list: the agent reports
  // its endpoint as it starts, which announces a change to the account.
  for (const auto& d : devices) {
    const bool head = d.id == "dev_a1" || d.id == "dev_b1";
    if (!head && d.id != "dev_a2") continue;
    SCOPED_TRACE(d.id);
    const std::string agent = agentHeaders(tokenFor(d.account), d.id);
    ASSERT_EQ(request(p.plain, "POST", "/v1/devices/" + d.id + "/endpoint",
                      R"({"endpoints":["192.0.2.)" + d.vip.substr(d.vip.rfind('.') + 1) + R"(:41641"]})", agent)
                  .status,
              204);
    auto list = request(p.plain, "GET", "/v1/peers", "", agent);
    ASSERT_EQ(list.status, 200) << list.body;
    if (head) {
      EXPECT_EQ(pendingDiag(list),
                (std::vector<std::pair<std::string, std::string>>{{"up_" + d.id, "trigger_upgrade"}}))
          << list.body;
    } else {
      EXPECT_TRUE(pendingDiag(list).empty()) << list.body;
    }
  }

  // The first head's agent reports a failed upgrade.
  const std::string startedAt = base::Time::Unix(base::Time::Now().Unix()).FormatRFC3339();
  auto report = request(p.plain, "POST", "/v1/devices/dev_a1/upgrade-result",
                        R"({"state":"failed","target":"v2.1.0","error":"download: disk full","started_at":")" +
                            startedAt + "\"}",
                        agentHeaders(tokenFor("acct_a"), "dev_a1"));
  ASSERT_EQ(report.status, 204) << report.body;
  // The next tick (within its 15 s period) ends the row and pauses; the
  // pause's cancelled count is its last write.
  auto pauseValue = [&] {
    auto v = (*db)->QueryRow("SELECT value FROM coord_settings WHERE key = 'upgrade_pause'");
    return v && !v->empty() ? v->Text(0) : std::string();
  };
  until = std::chrono::steady_clock::now() + kPatience;
  while (pauseValue().find("cancelled_count") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "no pause with a count: " << pauseValue() << "\n" << c.Stderr();
    std::this_thread::sleep_for(100ms);
  }
  auto rows = lifecycles();
  EXPECT_EQ(rows["up_dev_a1"], (std::pair<std::string, std::string>{"failed", "download: disk full"}));
  EXPECT_EQ(rows["up_dev_b1"].first, "running");
  for (const char* id : {"up_dev_a2", "up_dev_a3", "up_dev_b2", "up_dev_b3"}) {
    EXPECT_EQ(rows[id], (std::pair<std::string, std::string>{"cancelled", "升级已暂停,排队已取消"})) << id;
  }
  const std::string pause = pauseValue();
  auto j = nlohmann::json::parse(pause, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << pause;
  EXPECT_EQ(j.value("state", ""), "on");
  EXPECT_EQ(j.value("source", ""), "auto");
  EXPECT_EQ(j.value("kind", ""), "failed");
  EXPECT_EQ(j.value("device_id", ""), "dev_a1");
  EXPECT_EQ(j.value("device_vip", ""), "10.168.0.11");
  EXPECT_EQ(j.value("reason", ""), "升级失败:download: disk full");
  EXPECT_EQ(j.value("cancelled_count", 0), 4);

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}

}  // namespace
}  // namespace coordcmd
