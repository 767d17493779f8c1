// The API server of the handler tests with its admin listener on a third
// loopback port, a fake journal reader and a fixed journal zone.
#pragma once

#include <ctime>
#include <mutex>
#include <optional>

#include "internal/coordapi/admin_listener.h"
#include "internal/coordapi/agentapi_fixture_test.h"
#include "internal/coordsvc/fleet/control.h"

namespace coordapi::testing {

// What the journal reader was asked, and what it answers.
struct FakeJournal {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  base::Result<std::string> answer = std::string("2026-05-19T10:00:00+0000 box coord[1]: started\n");

  journalReader Reader() {
    return [this](const base::Context&, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::lock_guard<std::mutex> l(mu);
      calls.push_back(args);
      return answer;
    };
  }
  std::vector<std::string> Last() {
    std::lock_guard<std::mutex> l(mu);
    return calls.empty() ? std::vector<std::string>{} : calls.back();
  }
};

// Records the diagnostics requests handed to the control service.
class FakeEnqueuer final : public coordsvc::DiagEnqueuer {
 public:
  base::Result<coordsvc::DiagEnqueued> EnqueueDiag(const base::Context&, const rbac::Subject& who,
                                                   const coordsvc::DiagRequest& req) override {
    std::lock_guard<std::mutex> l(mu);
    subjects.push_back(who);
    requests.push_back(req);
    if (fail) return base::Fail(*fail);
    return coordsvc::DiagEnqueued{"diagreq_" + std::string(64, 'a'), true};
  }
  std::mutex mu;
  std::vector<rbac::Subject> subjects;
  std::vector<coordsvc::DiagRequest> requests;
  std::optional<base::Error> fail;
};

// Fixed UTC+8, standing in for the host's zone.
inline std::tm utcPlus8(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds + 8 * 3600);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

class AdminListener : public AgentAPI {
 protected:
  void SetUp() override {
    AgentAPI::SetUp();
    if (HasFatalFailure()) return;
    savedReader_ = runJournal;
    savedZone_ = serverLogLocation;
    runJournal = journal_.Reader();
    serverLogLocation = utcPlus8;
    httpd::ListenerConfig admin;
    admin.name = "admin";
    admin.address = "127.0.0.1:0";
    admin.handler = srv_->AdminRoutes();
    auto ln = http_.Listen(std::move(admin));
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    admin_ = *ln;
  }
  void TearDown() override {
    if (admin_) (void)admin_->Shutdown(base::Context::Background());
    runJournal = savedReader_;
    serverLogLocation = savedZone_;
  }

  WireResponse askAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    Client c;
    EXPECT_TRUE(c.Connect(admin_->Addr()));
    EXPECT_TRUE(c.Send(request(method, path, "", body)));
    auto r = c.Read();
    EXPECT_TRUE(r.has_value());
    return r ? *r : WireResponse{};
  }

  // POST /admin/diag, then the id of its {"id"} answer.
  std::string enqueue(const std::string& body) {
    auto r = askAdmin("POST", "/admin/diag", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json(r);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("id")) << r.body;
    return j.is_object() && j.contains("id") ? j["id"].get<std::string>() : "";
  }

  FakeJournal journal_;
  journalReader savedReader_;
  wallClockZone savedZone_;
  std::shared_ptr<httpd::Listener> admin_;
};

}  // namespace coordapi::testing
