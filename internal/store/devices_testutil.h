// A store with two accounts and a helper that enrols a device, for the
// device-family tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store::testing {

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
    Script(*s_,
           "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
           "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
           "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z')");
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }

  // A device of the account with a key and address derived from the id.
  protocol::Device device(const std::string& id, const std::string& vip, const std::string& account = "acct_a") {
    protocol::Device d;
    d.ID = id;
    d.AccountID = account;
    d.Hostname = "host-" + id;
    d.OS = "linux";
    d.PublicKey = "pk-" + id;
    d.VirtualIP = vip;
    d.CreatedAt = base::Time::Unix(1'780'000'000);
    return d;
  }
  void create(const protocol::Device& d) {
    auto r = s_->CreateDevice(ctx_, d);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }
  // One text column of a device row, "<NULL>" for NULL.
  std::string column(const std::string& id, const std::string& col) {
    auto rows = Sql(*s_, "SELECT " + col + " FROM devices WHERE id = '" + id + "'");
    if (rows.empty()) return "<no row>";
    return rows[0].IsNull(0) ? "<NULL>" : rows[0].Text(0);
  }

  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace store::testing
