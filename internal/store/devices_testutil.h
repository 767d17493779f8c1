// Store fixtures: a migrated store seeded with rows written as plain SQL,
// and the device-family tests' store with two accounts and a helper that
// enrols a device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/store/store.h"
#include "internal/store/template_testutil.h"
#include "internal/store/testutil.h"

namespace store::testing {

// A copy of the migrated template in a temporary directory, with the seed
// rows written before each test; closed after it.
class SeededStore : public ::testing::Test {
 protected:
  explicit SeededStore(std::string_view seed = {}) : seed_(seed) {}
  void SetUp() override {
    s_ = OpenMigratedCopy(dir_);
    ASSERT_TRUE(s_);
    if (!seed_.empty()) Script(*s_, seed_);
  }
  void TearDown() override {
    if (s_) (void)s_->Close();
  }

  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;

 private:
  std::string seed_;
};

// Account 'o' with the live devices d1 and d2 and the revoked d3.
inline constexpr std::string_view kOwnerWithThreeDevices =
    "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'o@x', 'h', 't');"
    "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) VALUES "
    "('d1', 'o', 'h1', 'linux', 'k1', '100.64.0.1', 't', NULL), "
    "('d2', 'o', 'h2', 'linux', 'k2', '100.64.0.2', 't', NULL), "
    "('d3', 'o', 'h3', 'linux', 'k3', '100.64.0.3', 't', '2026-01-01T00:00:00Z')";

// A Linux device of the account at the address, its host name "host-<id>"
// and key "pk-<id>", created at `at`.
inline protocol::Device linuxDevice(const std::string& id, const std::string& vip, const std::string& account,
                                    base::Time at = base::Time::Unix(1'780'000'000)) {
  protocol::Device d;
  d.ID = id;
  d.AccountID = account;
  d.Hostname = "host-" + id;
  d.OS = "linux";
  d.PublicKey = "pk-" + id;
  d.VirtualIP = vip;
  d.CreatedAt = at;
  return d;
}

class DeviceFixture : public SeededStore {
 protected:
  DeviceFixture()
      : SeededStore(
            "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
            "('acct_a', 'a@example.com', 'x', '2026-01-01T00:00:00Z'), "
            "('acct_b', 'b@example.com', 'x', '2026-01-01T00:00:00Z')") {}

  // A device of the account with a key and address derived from the id.
  protocol::Device device(const std::string& id, const std::string& vip, const std::string& account = "acct_a") {
    return linuxDevice(id, vip, account);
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

  base::Context ctx_ = base::Context::Background();
};

}  // namespace store::testing
