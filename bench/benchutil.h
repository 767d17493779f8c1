// What the benchmarks share: a temporary directory removed with its
// object, and a store in one with numbered accounts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/protocol/devices.h"
#include "internal/store/store.h"

namespace bench {

// A fresh directory under the system's temporary one, named after the
// benchmark; removed with everything in it when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A migrated store at coord.db in a fresh directory with the accounts
// user0@example.com … user<n-1>@example.com (their ids in order). A
// benchmark that cannot set up aborts.
struct Store {
  TempDir dir;
  std::shared_ptr<store::sqliteStore> st;
  std::vector<std::string> accounts;

  Store(const std::string& name, int nAccounts) : dir(name) {
    auto opened = store::Open((dir / "coord.db").string(), false);
    if (!opened) abort("open", opened.error());
    st = *opened;
    auto ctx = base::Context::Background();
    for (int a = 0; a < nAccounts; ++a) {
      auto id = st->CreateAccount(ctx, "user" + std::to_string(a) + "@example.com", "x", false);
      if (!id) abort("create account", id.error());
      accounts.push_back(*id);
    }
  }

  // Runs body in one transaction of the store; a failure aborts the
  // benchmark.
  template <typename F>
  void fill(F&& body) {
    auto filled = st->coreForTest().withTx(base::Context::Background(), std::forward<F>(body));
    if (!filled) abort("fill", filled.error());
  }

 private:
  [[noreturn]] static void abort(const char* what, const base::Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
    std::abort();
  }
};

// Device i of a generated fleet: id "dev-<i>", host "host-<i>", a Linux
// box with a unique key and overlay address, created a second after
// device i-1. Callers set what their benchmark varies (last seen, version).
inline protocol::Device numberedDevice(int i, const std::string& account) {
  const std::string n = std::to_string(i);
  protocol::Device d;
  d.ID = "dev-" + n;
  d.AccountID = account;
  d.Hostname = "host-" + n;
  d.OS = "linux";
  d.PublicKey = "pk-" + n + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  d.VirtualIP = "10.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  d.CreatedAt = base::Time::Unix(1'700'000'000 + i);
  return d;
}

// insertDevice stores no contact: a device inserted by a fixture reads as
// never seen until its last-seen time is written here.
inline base::Result<void> setLastSeen(store::Exec& x, const std::string& deviceID, base::Time at) {
  auto r = x.Exec("UPDATE devices SET last_seen_at = ? WHERE id = ?", store::rfc3339Sec(at), deviceID);
  if (!r) return base::Fail(r.error());
  return {};
}

// Rows written on the store's writer connection since it was opened; -1
// when it cannot be read.
inline std::int64_t totalChanges(store::sqliteStore& st) {
  auto r = st.coreForTest().withConn(base::Context::Background(),
                                     [](store::Exec& db) { return db.QueryRow("SELECT total_changes()"); });
  return r ? r->Int(0) : -1;
}

}  // namespace bench
