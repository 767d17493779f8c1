// The shares page over a real SQLite file: an account with ten devices
// that has sent 200 shares (one per other account) and received 200 (one
// device of each other account), with 50 gateway services that others
// published on its devices. The whole page as that account sees it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/store/store.h"
#include "internal/webui/console.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 200;
constexpr int kOwnDevices = 10;
constexpr int kPublished = 50;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::sqliteStore> st;
  std::shared_ptr<token::Issuer> issuer;
  httpd::Handler routes;
  std::string viewer;
  const std::string csrf = std::string(64, 'c');

  static protocol::Device device(const std::string& id, const std::string& account, const std::string& vip) {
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

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("webui-shares-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    st = *store::Open((dir / "coord.db").string(), false);
    auto ctx = base::Context::Background();
    (void)st->CreateAccount(ctx, "owner@example.test", "x", false);
    const std::string me = *st->CreateAccount(ctx, "me@example.test", "x", false);
    for (int d = 0; d < kOwnDevices; ++d) {
      (void)st->CreateDevice(ctx, device("dev_me_" + std::to_string(d), me, "10.168.0." + std::to_string(d + 2)));
    }
    const base::Time at = base::Time::Unix(1'780'000'000);
    for (int p = 0; p < kPeers; ++p) {
      const std::string peer = *st->CreateAccount(ctx, "peer" + std::to_string(p) + "@example.test", "x", false);
      const std::string dev = "dev_p_" + std::to_string(p);
      (void)st->CreateDevice(ctx, device(dev, peer, "10.168." + std::to_string(p / 200 + 1) + "." + std::to_string(p % 200 + 2)));
      const char* status = p % 4 == 0 ? "pending" : p % 4 == 1 ? "accepted" : p % 4 == 2 ? "revoked" : "declined";
      (void)st->CreateShare(ctx, {.ID = "share_out_" + std::to_string(p), .OwnerAccountID = me, .GranteeAccountID = peer,
                                  .OwnerDeviceID = "dev_me_" + std::to_string(p % kOwnDevices), .Status = status,
                                  .CreatedAt = at, .UpdatedAt = at, .Caps = {"share.exit_node", "share.gateway_publish"}});
      (void)st->CreateShare(ctx, {.ID = "share_in_" + std::to_string(p), .OwnerAccountID = peer, .GranteeAccountID = me,
                                  .OwnerDeviceID = dev, .Status = status, .CreatedAt = at, .UpdatedAt = at,
                                  .Caps = {"share.subnet_routes"}});
      if (p < kPublished) {
        (void)st->CreateGatewayService(ctx, {.ID = "gws_" + std::to_string(p), .AccountID = peer,
                                             .Subdomain = "pub" + std::to_string(p),
                                             .DeviceID = "dev_me_" + std::to_string(p % kOwnDevices), .Port = 8000 + p,
                                             .Scheme = "http", .AuthMode = "members", .Enabled = p % 2 == 0});
      }
    }
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    routes = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                      .AdminEmail = "owner@example.test", .ServerVIP = "10.168.255.254",
                                      .Writable = true})
                 ->routes();
    viewer = "velta_session=" + issuer->IssueWithSrc(me, "login")->Token + "; velta_csrf=" + csrf;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SharesPage(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    httpd::Headers hd;
    hd.Add("Host", "coord.test");
    hd.Add("Cookie", f.viewer);
    auto r = httpd::Request::Make("GET", "/ui/shares", std::move(hd));
    httpd::Response w;
    f.routes(*r, w);
    if (w.Status() != 200) state.SkipWithError("page failed");
    bytes = w.Body().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SharesPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
