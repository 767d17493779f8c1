// The managed hosts' test world: the real service layer over a copy of
// the migrated database with the owner's devices dev1, dev2 and dev3, the
// active manual relay m1 (enrolled with a token whose hash its host
// reports) and the default relay md, a terminal gateway host "gw" on
// dev1's overlay address, and a build source with v0.8.0 and v0.8.1 for
// amd64. The host exchange builds the plans and stores what hosts report;
// the owner's writes and the read models are service calls on the same
// store; the clock is the test's.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/coordsvc/services.h"
#include "internal/coordsvc/hosts/termhost_adopt.h"
#include "internal/coordsvc/hosts/termhost_apply.h"
#include "internal/coordsvc/hosts/termhost_ident.h"
#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const std::string kTok(64, 'c');
const std::string kTokMD(64, 'd');
const std::string kSHA(64, 'b');
constexpr const char* kM1Entry = "https://m1.example.com";
constexpr const char* kMDEntry = "https://console.example.com";
const char* const kStale = "bad_state: 页面已过期:这台宿主刚被改过,请刷新再试: store: version conflict";

class twoBuilds final : public RelayArtifactSource {
 public:
  std::string LatestTermRelayVersion() override { return latest; }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    if ((version != "v0.8.0" && version != "v0.8.1") || arch != "amd64") return nullptr;
    const char digit = version == "v0.8.1" ? 'e' : 'f';
    return std::make_shared<RelayArtifact>(
        RelayArtifact{std::string(version), "termgw-linux-amd64", std::string(64, digit), 4096});
  }
  std::string latest = "v0.8.1";
};

class RelayAdoptTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh("coord.db"); }
  void TearDown() override { (void)st_->Close(); }

  // A new copy of the database under name, with the fixture's rows.
  void fresh(const std::string& name) {
    if (st_) (void)st_->Close();
    const std::string path = dir_.File(name);
    std::filesystem::copy_file(testing::migratedTemplate(), path);
    st_ = *store::Open(path, false);
    svc_ = New(Deps{.Store = st_,
                    .Now = [this] { return now_; },
                    .Writable = [this] { return writable_; },
                    .IsOwnerEmail = [](std::string_view e) { return e == "owner@example.com"; },
                    .DevTermConsoleOrigin = kMDEntry,
                    .RelayArtifacts = builds_,
                    .FleetCoordURLs = [] { return std::vector<std::string>{"https://coord.example.com:8443"}; }});
    const std::string at = store::termgwFixed(now_);
    store::testing::Script(
        *st_,
        fmt::format(
            "INSERT INTO accounts (id, email, password_hash, created_at) VALUES "
            "('acct_o', 'owner@example.com', 'x', '2026-01-01T00:00:00Z'),"
            "('acct_b', 'bob@example.com', 'x', '2026-01-01T00:00:00Z');"
            "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
            "('dev1', 'acct_o', 'host1', 'linux', 'k1', '100.64.0.1', '2026-01-01T00:00:00Z'),"
            "('dev2', 'acct_o', 'host2', 'linux', 'k2', '100.64.0.2', '2026-01-01T00:00:00Z'),"
            "('dev3', 'acct_o', 'host3', 'linux', 'k3', '100.64.0.3', '2026-01-01T00:00:00Z');"
            "INSERT INTO devterm_relays (relay_id, name, entry_origin, is_default, state, virtual_ip, static_endpoint, "
            "home_region_id, cert_serial, created_at, updated_at, last_seen_at) VALUES "
            "('m1', 'm1', '{0}', 0, 'active', '100.64.0.50', '203.0.113.5:443', 'hk', 'ab', '{2}', '{2}', '{2}'),"
            "('md', 'md', '{1}', 1, 'active', '100.64.0.51', '', '', 'cd', '{2}', '{2}', '{2}');"
            "INSERT INTO devterm_relay_join_tokens (token_hash, relay_id, expires_at, used_at) VALUES "
            "('{3}', 'm1', '{2}', '{2}'), ('{4}', 'md', '{2}', '{2}');",
            kM1Entry, kMDEntry, at, kTok, kTokMD));
    ASSERT_TRUE(
        st_->UpsertTermgwHost(bg_, {.HostID = "gw", .URL = "https://100.64.0.1:8443", .PublicEntry = kM1Entry}, now_)
            .has_value());
  }

  static rbac::Subject owner() { return {.AccountID = "acct_o", .IsOwner = true}; }

  // A host running relay id by hand that can adopt and apply.
  static protocol::TermRelayHostReport manual(std::string id = "m1", std::string token = kTok,
                                              std::string entry = kM1Entry, std::string vip = "100.64.0.50") {
    protocol::TermRelayHostReport r{.V = 1, .Phase = "manual"};
    r.Facts.Arch = "amd64";
    r.Facts.EntryCandidates = {std::move(entry)};
    r.Facts.Adopt = protocol::TermRelayAdoptFacts{
        .RelayID = std::move(id),
        .VirtualIP = std::move(vip),
        .TokenHash = std::move(token),
        .Unit = {.Name = "relay_unit", .Class = "equivalent"},
        .ExecProgram = "opt_termgw",
        .Rendered = {{"relay_unit", kSHA}, {"relay_env", kSHA}},
        .Caps = {"facts", "adopt", "apply"}};
    return r;
  }
  static protocol::TermRelayHostReport progressed(protocol::TermHostProgress p) {
    auto r = manual();
    r.Facts.Adopt->Progress = std::move(p);
    return r;
  }
  protocol::TermRelayHostPlan exchange(const protocol::TermRelayHostReport& r, const std::string& dev = "dev1") {
    auto p = svc_->DevTerm.RelayHostPlan(bg_, dev, "198.51.100.7", r);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? *p : protocol::TermRelayHostPlan{};
  }
  static std::string json(const auto& v) { return base::json::Encode(v).value(); }
  store::DevTermRelayHost row(const std::string& dev = "dev1") {
    auto r = st_->GetDevTermRelayHost(bg_, dev);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : store::DevTermRelayHost{};
  }
  // The confirm sheet as it shows the row now.
  RelayAdoptConfirm sheet(const std::string& dev = "dev1") {
    const auto r = row(dev);
    return {.Generation = r.Generation, .Desired = r.Desired, .AdoptGen = r.AdoptGen};
  }
  base::Result<void> adopt(const std::string& dev = "dev1") {
    return svc_->DevTerm.AdoptRelayHost(bg_, owner(), dev, sheet(dev));
  }
  static std::string text(const base::Result<void>& r) { return r ? "ok" : r.error().Text(); }
  void sql(const std::string& s) { store::testing::Script(*st_, s); }

  store::testing::TempDir dir_;
  std::shared_ptr<twoBuilds> builds_ = std::make_shared<twoBuilds>();
  std::shared_ptr<store::sqliteStore> st_;
  std::shared_ptr<Services> svc_;
  base::Context bg_ = base::Context::Background();
  base::Time now_ = base::Time::Unix(1'800'000'000);
  bool writable_ = true;
};

// The terminal-gateway host dev1 serving "gw" on its overlay address.
inline protocol::TermRelayHostReport ttydHost(std::string binarySHA) {
  protocol::TermRelayHostReport r{.V = 1, .Phase = "idle"};
  r.Facts.Arch = "amd64";
  r.Ttyd = protocol::TermgwTtydFacts{.HostID = "gw",
                                     .Listen = "100.64.0.1:8443",
                                     .Files = {{.Name = "termgw_unit", .Class = "equivalent"}},
                                     .BinarySHA256 = std::move(binarySHA),
                                     .Caps = {"facts", "adopt", "apply"},
                                     .Progress = {.AdoptGen = 1, .Phase = "managed"}};
  return r;
}

}  // namespace
}  // namespace coordsvc
