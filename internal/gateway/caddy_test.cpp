// The applier against the real reverse proxy: nothing is sent through the
// proxy (its upstreams are overlay addresses not on this machine); its
// hosts are read back from its admin address.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/testneeds.h"
#include "internal/gateway/applier.h"
#include "internal/gateway/caddyproc_test.h"
#include "internal/gateway/testutil_test.h"
#include "internal/store/testutil.h"

namespace gateway {
namespace {

using testing::resolved;

TEST(RealCaddy, PublishesValidatesAndWithdrawsRoutes) {
  NEEDS_BOOTSTRAP_TOOL(testing::onPath("caddy"), "caddy is not installed");
  store::testing::TempDir dir;
  // caddy keeps its state under the temporary directory, not the home.
  testing::EnvScope home("HOME", dir.File("home"));
  testing::EnvScope data("XDG_DATA_HOME", dir.File("home/data"));
  testing::EnvScope config("XDG_CONFIG_HOME", dir.File("home/config"));
  testing::RootDomainScope root("gw.example.test");

  Paths paths{.CandidatePath = dir.File("gateway.d/routes.caddy.candidate"),
              .LivePath = dir.File("gateway.d/routes.caddy"),
              .StagingCaddyfile = dir.File("run/staging.Caddyfile"),
              .StatusPath = dir.File("run/apply-status.json")};
  std::filesystem::create_directories(dir.File("gateway.d"));
  std::filesystem::create_directories(dir.File("run"));
  std::filesystem::create_directories(dir.File("caddy"));
  { std::ofstream(paths.LivePath) << EmptyRoutes; }
  testing::CaddyProcess caddy(dir.File("caddy"), paths.LivePath);
  ASSERT_TRUE(caddy.Start()) << caddy.log();

  std::vector<store::ResolvedGatewayService> services = {
      resolved("blog", "10.168.1.3", 8443, "https_insecure", "passthrough"),
      resolved("wiki", "10.168.1.2", 8080, "http", "members")};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto a = NewApplier([&]() -> base::Result<std::vector<store::ResolvedGatewayService>> { return services; },
                      "127.0.0.1:9444", "s3cret", "10.168.0.1", paths,
                      NewCaddyRunner(ctx, caddy.mainConfig()));

  Status first = a->Apply();
  ASSERT_EQ(first.Result, "ok") << caddy.log();
  auto status = base::ReadFile(paths.StatusPath);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"Seq\": 1,"), std::string::npos) << *status;
  EXPECT_NE(status->find("\"Result\": \"ok\","), std::string::npos) << *status;
  EXPECT_NE(status->find("\"Rejected\": null"), std::string::npos) << *status;
  auto cfg = caddy.Config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_NE(cfg->find("\"wiki.gw.example.test\""), std::string::npos) << *cfg;
  EXPECT_NE(cfg->find("\"blog.gw.example.test\""), std::string::npos) << *cfg;

  // Both switched off, a reserved label switched on: the next tick installs
  // the comment-only file (an empty one the proxy would refuse) and reloads.
  for (auto& s : services) s.Service.Enabled = false;
  services.push_back(resolved("www", "10.168.1.5", 80, "http", "members"));
  a->MarkDirty();
  ASSERT_TRUE(a->tick());
  status = base::ReadFile(paths.StatusPath);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"Seq\": 2,"), std::string::npos) << *status;
  EXPECT_NE(status->find("\"Result\": \"ok\","), std::string::npos) << *status << caddy.log();
  EXPECT_NE(status->find("\"Reason\": \"label \\\"www\\\" is reserved\""), std::string::npos) << *status;
  EXPECT_EQ(base::ReadFile(paths.LivePath).value_or(""), EmptyRoutes);
  cfg = caddy.Config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->find("gw.example.test"), std::string::npos) << *cfg;

  // A site the proxy refuses never reaches the live file.
  services = {resolved("wiki", "10.168.1.2", 8080, "http", "members")};
  {
    std::string bad = "bad upstream {";
    a = NewApplier([&]() -> base::Result<std::vector<store::ResolvedGatewayService>> { return services; },
                   bad, "s3cret", "10.168.0.1", paths, NewCaddyRunner(ctx, caddy.mainConfig()));
  }
  EXPECT_EQ(a->Apply().Result, "validate_failed");
  EXPECT_EQ(base::ReadFile(paths.LivePath).value_or(""), EmptyRoutes);
  EXPECT_TRUE(std::filesystem::exists(paths.CandidatePath + ".rejected"));
  cancel();
}

}  // namespace
}  // namespace gateway
