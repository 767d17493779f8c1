// The shares page over a real SQLite file: an account with ten devices
// that has sent 200 shares (one per other account) and received 200 (one
// device of each other account), with 50 gateway services that others
// published on its devices. The whole page as that account sees it.
#include <benchmark/benchmark.h>

#include "bench/benchutil.h"
#include "bench/signin.h"
#include "internal/base/context.h"
#include "internal/store/store.h"
#include "internal/webui/frame/console.h"
#include "internal/webui/frame/console_session.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPeers = 200;
constexpr int kOwnDevices = 10;
constexpr int kPublished = 50;

// Account 0 is the console owner, account 1 the viewer, the others its
// peers. Devices 0 to 9 are the viewer's, device 10 + p is peer p's.
struct Fixture : bench::Store {
  std::shared_ptr<token::Issuer> issuer;
  httpd::Handler routes;
  std::string viewer;

  Fixture() : bench::Store("webui-shares-bench", 2 + kPeers) {
    auto ctx = base::Context::Background();
    const std::string& me = accounts[1];
    const auto own = [](int d) { return "dev-" + std::to_string(d % kOwnDevices); };
    for (int d = 0; d < kOwnDevices; ++d) (void)st->CreateDevice(ctx, bench::numberedDevice(d, me));
    const base::Time at = base::Time::Unix(1'780'000'000);
    for (int p = 0; p < kPeers; ++p) {
      const std::string& peer = accounts[2 + p];
      const protocol::Device dev = bench::numberedDevice(kOwnDevices + p, peer);
      (void)st->CreateDevice(ctx, dev);
      const char* status = p % 4 == 0 ? "pending" : p % 4 == 1 ? "accepted" : p % 4 == 2 ? "revoked" : "declined";
      (void)st->CreateShare(ctx, {.ID = "share_out_" + std::to_string(p), .OwnerAccountID = me, .GranteeAccountID = peer,
                                  .OwnerDeviceID = own(p), .Status = status, .CreatedAt = at, .UpdatedAt = at,
                                  .Caps = {"share.exit_node", "share.gateway_publish"}});
      (void)st->CreateShare(ctx, {.ID = "share_in_" + std::to_string(p), .OwnerAccountID = peer, .GranteeAccountID = me,
                                  .OwnerDeviceID = dev.ID, .Status = status, .CreatedAt = at, .UpdatedAt = at,
                                  .Caps = {"share.subnet_routes"}});
      if (p < kPublished) {
        (void)st->CreateGatewayService(ctx, {.ID = "gws_" + std::to_string(p), .AccountID = peer,
                                             .Subdomain = "pub" + std::to_string(p), .DeviceID = own(p),
                                             .Port = 8000 + p, .Scheme = "http", .AuthMode = "members",
                                             .Enabled = p % 2 == 0});
      }
    }
    issuer = token::Issuer::NewIssuerWithSecrets({std::string(32, 'k')}, 24h);
    routes = webui::newConsoleServer({.Store = std::make_shared<coordsvc::StoreWebReader>(st), .Tokens = issuer,
                                      .AdminEmail = "user0@example.com", .ServerVIP = "10.168.255.254",
                                      .Writable = true})
                 ->routes();
    viewer = bench::signIn(*st, *issuer, me).cookies;
  }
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
