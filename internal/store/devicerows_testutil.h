// Test fixture for the device-keyed tables: a store on a real file in a
// temporary directory, with account and device rows written as plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace store::testing {

class DeviceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Open(dir_.File("coord.db"), false);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
  }

  sqliteStore& st() { return *s_; }

  void Account(const std::string& id) {
    Script(st(), "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('" + id + "', '" + id +
                     "@example.com', 'h', '2026-01-01T00:00:00Z')");
  }
  // A live device; `revoked` marks it revoked.
  void Device(const std::string& id, const std::string& account, bool revoked = false) {
    Script(st(), "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at, revoked_at) "
                 "VALUES ('" + id + "', '" + account + "', 'host-" + id + "', 'linux', 'key-" + id + "', 'ip-" + id +
                     "', '2026-01-01T00:00:00Z', " + (revoked ? "'2026-01-02T00:00:00Z'" : "NULL") + ")");
  }
  std::string One(const std::string& sql) {
    auto rows = Sql(st(), sql);
    return rows.empty() ? "<no row>" : (rows[0].IsNull(0) ? "<null>" : rows[0].Text(0));
  }

  static base::Time At(const std::string& rfc3339) {
    auto t = base::Time::ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t ? *t : base::Time{};
  }

  const base::Context bg = base::Context::Background();

 private:
  TempDir dir_;
  std::shared_ptr<sqliteStore> s_;
};

}  // namespace store::testing
