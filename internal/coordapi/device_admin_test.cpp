// The account's device administration over HTTP on loopback.
#include <gtest/gtest.h>

#include "internal/coordapi/agentapi_fixture_test.h"

namespace coordapi {
namespace {

using namespace std::chrono_literals;
using testing::AgentAPI;
using testing::Cert;
using testing::LogCapture;

// Drives the device administration routes through real requests and checks both the answers and
// what is left in the store, the log and the topology version. The tests act mostly as the account
// acctA_, with devices a1, a2 and a3, and use b1 as the device of another account. The helper here
// plants a finished state request, which the exit-candidacy test needs before it sends its
// requests.
class DeviceAdmin : public AgentAPI {
 protected:
  // A state readback of the device with this output.
  void readback(const std::string& device, const std::string& account, const std::string& output) {
    // The result row names only the request and the device, so the request is queued first,
    // carrying the account and the action. Its id is derived from the device, which allows one
    // readback per device in a test.
    store::DiagRequestRow q;
    q.ID = "state-" + device;
    q.AccountID = account;
    q.DeviceID = device;
    q.Action = std::string(store::kActionGetState);
    q.Params = "{}";
    q.Status = "pending";
    q.CreatedBy = "admin";
    q.CreatedAt = base::Time::Now();
    q.ExpiresAt = base::Time::Now().Add(1h);
    ASSERT_TRUE(st_->EnqueueDiagRequest(ctx_, q).has_value());
    store::DiagResultRow res;
    res.RequestID = q.ID;
    res.DeviceID = device;
    res.Output = output;
    res.CompletedAt = base::Time::Now();
    ASSERT_TRUE(st_->SaveDiagResult(ctx_, res).has_value());
  }
};

TEST_F(DeviceAdmin, DeleteAndRevokeBothRevokeWithTheRevokeAuditLine) {
  struct Case {
    std::string method, path, device;
  };
  // Each route gets its own device, because a device revoked by the first case would be answered
  // 404 in the second.
  for (const auto& c : std::vector<Case>{{"DELETE", "/v1/devices/a1", "a1"}, {"POST", "/v1/devices/a2/revoke", "a2"}}) {
    SCOPED_TRACE(c.method);
    // A fresh capture for each case, so a line logged by the first cannot satisfy the check of the
    // second.
    LogCapture log;
    auto r = ask(c.method, c.path, bearer(acctA_));
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(scalar("SELECT count(*) FROM devices WHERE id = '" + c.device + "'"), "1");  // the row stays
    EXPECT_NE(scalar("SELECT revoked_at FROM devices WHERE id = '" + c.device + "'"), "<null>");
    EXPECT_NE(log.text().find("admin: alice@example.com revoke " + c.device + " ok"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find(" delete "), std::string::npos);
  }
  // Revoked now: absent.
  expectRefusal(ask("DELETE", "/v1/devices/a1", bearer(acctA_)), 404, "device_not_found", "device not found");
}

TEST_F(DeviceAdmin, AnotherAccountsDeviceIsNeverChanged) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  // The first five rows name another account's device, the next two an unknown one, and the last
  // three send a malformed body for an own device. The expected status differs by route: revoking
  // and key expiry hide a foreign device behind 404, while the two PATCH routes answer 403.
  const std::vector<Case> cases = {
      {"DELETE", "/v1/devices/b1", "", 404, "device_not_found"},
      {"POST", "/v1/devices/b1/revoke", "", 404, "device_not_found"},
      {"POST", "/v1/devices/b1/key-expiry", R"({"disabled":true})", 404, "device_not_found"},
      {"PATCH", "/v1/devices/b1/exit-node", R"({"isExitNodeCandidate":true})", 403, "forbidden"},
      {"PATCH", "/v1/devices/b1/dns-forwarder", R"({"active":false})", 403, "forbidden"},
      {"PATCH", "/v1/devices/nope/exit-node", R"({"isExitNodeCandidate":true})", 404, "not_found"},
      {"PATCH", "/v1/devices/nope/dns-forwarder", R"({"active":false})", 404, "not_found"},
      {"PATCH", "/v1/devices/a1/dns-forwarder", "{", 400, "bad_request"},
      {"PATCH", "/v1/devices/a1/exit-node", "{", 400, "bad_json"},
      {"POST", "/v1/devices/a1/key-expiry", "[", 400, "bad_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = ask(c.method, c.path, bearer(acctA_), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json(r)["code"], c.code);
  }
  // That b1 can still be read shows it was not revoked either, since a revoked device is absent
  // from this lookup. The two flags cover the exit-node and key-expiry attempts.
  auto b1 = st_->GetDevice(ctx_, "b1");
  ASSERT_TRUE(b1.has_value());
  EXPECT_FALSE(b1->IsExitNodeCandidate);
  EXPECT_FALSE(b1->KeyExpiryDisabled);
}

TEST_F(DeviceAdmin, ExitCandidacyChecksTheHostAndTheReadback) {
  srv_->ServerVIP = "10.168.0.1";  // a1 is the coordinator's own host
  // a2 reports that it is using b1 as its exit, which makes it busy. a1 needs no readback, as it
  // is refused for its address alone.
  readback("a2", acctA_, R"({"exitNode":"b1"})");
  readback("a3", acctA_, "not json");
  struct Case {
    std::string device;
    bool enable;
    int status;
    std::string code;
  };
  // Each refusal to switch on is followed by switching the same device off, which must succeed:
  // neither the host rule nor the readback may block that direction. a3 comes last and stays on
  // for the final check.
  const std::vector<Case> cases = {
      {"a1", true, 400, "exit_candidate_refused"},
      {"a1", false, 200, ""},
      {"a2", true, 409, "exit_candidate_busy"},
      {"a2", false, 200, ""},
      {"a3", true, 200, ""},  // an unreadable readback does not block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + (c.enable ? " on" : " off"));
    // Taken anew for each case, so that an earlier bump cannot pass for this one.
    const auto before = topo_->Version(acctA_);
    auto r = ask("PATCH", "/v1/devices/" + c.device + "/exit-node", bearer(acctA_),
                 nlohmann::json({{"isExitNodeCandidate", c.enable}}).dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(json(r)["id"], c.device);
      // Read with a default, so an answer that leaves the key out when it is false passes as well.
      EXPECT_EQ(json(r).value("isExitNodeCandidate", false), c.enable);
      EXPECT_GT(topo_->Version(acctA_), before);
    } else {
      EXPECT_EQ(json(r)["code"], c.code);
    }
  }
  // The same two refusals once more, now for their texts. The loop left both devices switched off,
  // so the requests meet the same state as before.
  auto r = ask("PATCH", "/v1/devices/a1/exit-node", bearer(acctA_), R"({"isExitNodeCandidate":true})");
  EXPECT_EQ(json(r)["message"], "coord/relay 主机不得设为出口候选");
  r = ask("PATCH", "/v1/devices/a2/exit-node", bearer(acctA_), R"({"isExitNodeCandidate":true})");
  EXPECT_EQ(json(r)["message"], "该设备正在消费出口,不能同时设为出口候选(请先停止其出口)");
  EXPECT_TRUE(st_->GetDevice(ctx_, "a3")->IsExitNodeCandidate);
}

TEST_F(DeviceAdmin, DNSForwarderNeedsACandidateToSwitchOn) {
  // a1 has not been made a candidate yet: switching on is refused, while switching off passes and
  // changes nothing.
  auto r = ask("PATCH", "/v1/devices/a1/dns-forwarder", bearer(acctA_), R"({"active":true})");
  expectRefusal(r, 409, "not_candidate", "device is not an exit-node candidate");
  r = ask("PATCH", "/v1/devices/a1/dns-forwarder", bearer(acctA_), R"({"active":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A forwarder that is off is left out of the answer, not sent as false.
  EXPECT_FALSE(json(r).contains("dnsForwarderActive"));

  ASSERT_EQ(ask("PATCH", "/v1/devices/a1/exit-node", bearer(acctA_), R"({"isExitNodeCandidate":true})").status,
            200);
  // Read after the candidacy change, which bumps the version itself, so only the forwarder's own
  // bump can satisfy the check below.
  const auto before = topo_->Version(acctA_);
  r = ask("PATCH", "/v1/devices/a1/dns-forwarder", bearer(acctA_), R"({"active":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["dnsForwarderActive"], true);
  EXPECT_GT(topo_->Version(acctA_), before);
  EXPECT_TRUE(st_->GetDevice(ctx_, "a1")->DNSForwarderActive);
}

TEST_F(DeviceAdmin, KeyExpiryAnswersTheRequestedValue) {
  // True comes first, so the second round shows that the flag is cleared and not merely left at
  // its starting value.
  for (bool disabled : {true, false}) {
    auto r = ask("POST", "/v1/devices/a1/key-expiry", bearer(acctA_),
                 nlohmann::json({{"disabled", disabled}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares the whole body, so an extra field or a missing final newline would fail too.
    EXPECT_EQ(r.body, nlohmann::json({{"keyExpiryDisabled", disabled}}).dump() + "\n");
    EXPECT_EQ(st_->GetDevice(ctx_, "a1")->KeyExpiryDisabled, disabled);
  }
}

TEST_F(DeviceAdmin, ListShowsTheAccountsLiveDevicesInCreationOrder) {
  // The row is marked as revoked directly in the database, which keeps this test independent of
  // the revoke handler.
  store::testing::Script(*st_, "UPDATE devices SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = 'a2';");
  auto r = ask("GET", "/v1/devices", bearer(acctA_));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> ids;
  for (const auto& d : json(r)) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a3"}));
  r = ask("GET", "/v1/devices", bearer(acctEmpty_));
  ASSERT_EQ(r.status, 200);
  // An account without devices gets an empty array, not null or an error.
  EXPECT_EQ(r.body, "[]\n");
}

// A device's certificate or token lists its own record only: its peers
// reach it through the peer list, under the account's pair policies.
TEST_F(DeviceAdmin, ADeviceListsOnlyItself) {
  // The certificate and the token name different devices, so an answer that mixed up the two
  // sources would show the wrong id.
  auto cert = deviceCert("a3", acctA_);
  auto token = tokens_->IssueWithSrc(acctA_, "", {.DeviceID = "a1"});
  ASSERT_TRUE(token.has_value());
  struct Case {
    std::string name;
    const Cert* cert;
    std::string auth;
    std::vector<std::string> ids;
  };
  // A null certificate means that the caller presents none. The account sign-in is the control
  // case: it proves that all three devices are there to be hidden from the other two callers.
  for (const auto& c : std::vector<Case>{
           {"account sign-in", nullptr, bearer(acctA_), {"a1", "a2", "a3"}},
           {"device certificate", &cert, "", {"a3"}},
           {"device token", nullptr, "Authorization: Bearer " + token->Token + "\r\n", {"a1"}}}) {
    SCOPED_TRACE(c.name);
    auto r = askTLS(c.cert, "GET", "/v1/devices", c.auth);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    for (const auto& d : json(r)) ids.push_back(d["id"]);
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
}  // namespace coordapi
