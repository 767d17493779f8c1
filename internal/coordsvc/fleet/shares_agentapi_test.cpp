// A share's answer reaches the grantee's agents: the agent API on loopback
// listeners and the share service share one Services and one notifier, so
// a peer-list poll parked by the grantee's device is answered when the
// share is accepted and when it is revoked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/coordsvc/query/query_fixture_test.h"
#include "internal/coordsvc/fleet/shares.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

class SharesOverAgentAPI : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    if (HasFatalFailure()) return;
    rebuild([this](Deps& d) { d.Topology = NotifierBumper(topo_); });
    srv_->Svc = svc_;
    // Longer than the client's read limit: only a wake-up answers in time.
    srv_->PeerPollWait = 60s;
  }

  // b1's poll from the grantee's current version.
  std::future<coordapi::testing::WireResponse> parkPoll() {
    const auto since = topo_->Version(acctB_);
    return std::async(std::launch::async, [this, since] {
      return ask("GET", "/v1/peers?since=" + std::to_string(since), bearer(acctB_) + "X-Device-Id: b1\r\n");
    });
  }
  static std::vector<std::string> peers(const coordapi::testing::WireResponse& r) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("peers")) return out;
    for (const auto& p : j["peers"]) out.push_back(p.value("id", ""));
    return out;
  }
};

TEST_F(SharesOverAgentAPI, ParkedGranteePollIsAnsweredOnAcceptAndOnRevoke) {
  auto created = svc_->Shares.Create(ctx_, member(acctA_),
                                     CreateShareInput{.GranteeEmail = "bob@example.com", .OwnerDeviceID = "a1"});
  ASSERT_FALSE(created.Err) << created.Err->Text();
  const std::string id = created.Result.Row.ID;

  // A pending offer adds no peer: the poll stays parked.
  auto poll = parkPoll();
  ASSERT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(svc_->Shares.Accept(ctx_, member(acctB_), id, 0).has_value());
  auto accepted = poll.get();
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto list = peers(accepted);
  EXPECT_NE(std::find(list.begin(), list.end(), "a1"), list.end()) << accepted.body;
  EXPECT_EQ(std::find(list.begin(), list.end(), "a2"), list.end()) << accepted.body;

  poll = parkPoll();
  ASSERT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(svc_->Shares.Revoke(ctx_, member(acctA_), id).has_value());
  auto revoked = poll.get();
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  list = peers(revoked);
  EXPECT_EQ(std::find(list.begin(), list.end(), "a1"), list.end()) << revoked.body;
}

}  // namespace
}  // namespace coordsvc
