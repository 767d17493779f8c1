// A service layer over a copy of the migrated database for the gateway
// tests: accounts acct_a (a@example.com), acct_b and acct_c, devices a1
// and a2 of acct_a and b1 of acct_b, a fixed clock, a writability switch
// and a recording gateway dirtier.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/coordsvc/services.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc::testing {

// The tests share one store handle with the service layer, so they can change rows through svc_
// and check the result directly through st_.
class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::testing::OpenMigratedCopy(dir_);
    ASSERT_NE(st_, nullptr);
    store::testing::Script(*st_,
                           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
                           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
                           "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z'), "
                           "('acct_c', 'c@example.com', 'x', '2026-01-01T00:00:00Z')");
    device("a1", "10.168.1.1", "acct_a");
    device("a2", "10.168.1.2", "acct_a");
    device("b1", "10.168.2.1", "acct_b");
    dirtier_ = std::make_shared<RecordingDirtier>();
    // The lambdas capture this and read now_ and writable_ at each call, so a test can change
    // either field midway and the existing service follows. Keeping dirtier_ here as well lets
    // tests read its mark count.
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .Gateway = dirtier_});
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a fatal assertion, so st_ may still be null here.
    if (st_) (void)st_->Close();
  }

  void device(const std::string& id, const std::string& ip, const std::string& account) {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = "host-" + id;
    d.PublicKey = "pk-" + id;
    d.VirtualIP = ip;
    d.CreatedAt = base::Time::Unix(1'780'000'000);
    auto r = st_->CreateDevice(ctx_, d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The note is filled in by a separate statement after the insert. The id is pasted into the
    // SQL text, so it must be a plain word without quotes.
    store::testing::Script(*st_, "UPDATE devices SET note = 'note-" + id + "' WHERE id = '" + id + "'");
  }
  void share(const std::string& id, const std::string& owner, const std::string& grantee, const std::string& device,
             const std::vector<std::string>& caps, const std::string& status = "accepted") {
    createShare(*st_, id, owner, grantee, device, caps, status, now_);
  }
  // A service created through the layer, switched on when asked.
  GatewayService service(const std::string& account, const std::string& subdomain, const std::string& device,
                         const std::string& mode = "members", bool enabled = false) {
    // Acting as the owner lets the helper switch on passthrough services too. A successful call
    // leaves one dirty mark, or two when enabled is set, so tests take their baseline count
    // afterwards.
    auto s = svc_->Gateway.Create(ctx_, owner(), GatewayServiceInput{.AccountID = account,
                                                                    .Subdomain = subdomain,
                                                                    .DeviceID = device,
                                                                    .Port = 8080,
                                                                    .Scheme = "http",
                                                                    .AuthMode = mode});
    // Fatal assertions need a function returning void, so this records the failure and the next
    // line returns an empty service.
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return {};
    if (enabled) {
      EXPECT_TRUE(svc_->Gateway.Toggle(ctx_, owner(), *s, false).has_value());
      // Toggle takes the row by const reference and leaves it unchanged. The copy is updated by
      // hand, or a later Toggle with it would ask to switch on again.
      s->Enabled = true;
    }
    return *s;
  }
  // Reads past the service layer, so it works with writable_ off and adds no dirty mark. A missing
  // row fails the test and yields an empty service.
  GatewayService load(const std::string& id) {
    auto s = st_->GetGatewayService(ctx_, id);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : GatewayService{};
  }
  static rbac::Subject owner() { return rbac::Subject{.AccountID = "acct_owner", .IsOwner = true, .Caps = {}}; }
  // Neither subject holds capabilities; what separates them for Toggle is IsOwner. The default
  // account matches the owner of a1 and a2, which suits the device owner tests.
  static rbac::Subject admin(const std::string& account = "acct_a") {
    return rbac::Subject{.AccountID = account, .IsOwner = false, .Caps = {}};
  }

  // Members are destroyed in reverse order, so the directory outlives the store handle, and svc_
  // lets go of the service before the fields its lambdas read.
  store::testing::TempDir dir_;
  std::shared_ptr<store::sqliteStore> st_;
  base::Context ctx_ = base::Context::Background();
  base::Time now_ = base::Time::Unix(1'800'000'000);
  bool writable_ = true;
  std::shared_ptr<RecordingDirtier> dirtier_;
  std::shared_ptr<Services> svc_;
};

}  // namespace coordsvc::testing
