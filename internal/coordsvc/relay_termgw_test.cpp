// The terminal-gateway build choice and availability over a source with
// v0.8.0 and v0.8.1 for amd64 and arm64.
#include "internal/coordsvc/relay_termgw.h"

#include <gtest/gtest.h>

#include <map>

namespace coordsvc {
namespace {

class fakeSource final : public RelayArtifactSource {
 public:
  std::string latest = "v0.8.1";
  std::map<std::pair<std::string, std::string>, RelayArtifact> builds;
  int lookups = 0;
  fakeSource() {
    for (const char* v : {"v0.8.0", "v0.8.1"}) {
      for (const char* a : {"amd64", "arm64"}) {
        builds[{v, a}] = {v, std::string("termgw-linux-") + a, std::string(64, a[1]), v[5] == '0' ? 100 : 101};
      }
    }
  }
  std::string LatestTermRelayVersion() override { return latest; }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    ++lookups;
    auto it = builds.find({std::string(version), std::string(arch)});
    if (it == builds.end()) return nullptr;
    return std::make_shared<RelayArtifact>(it->second);
  }
};

store::DevTermRelayHost host(std::string desired, std::string facts) {
  return store::DevTermRelayHost{.Desired = std::move(desired), .FactsJSON = std::move(facts)};
}

TEST(RelayTermgw, PickThePinnedBuildOrTheLatest) {
  fakeSource src;
  auto pinned = relayTermgwPick(&src, " v0.8.0 ", true, "amd64");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->Version, "v0.8.0");
  EXPECT_EQ(pinned->File, "termgw-linux-amd64");
  EXPECT_EQ(pinned->SHA256, std::string(64, 'm'));
  EXPECT_EQ(pinned->Size, 100);
  EXPECT_TRUE(pinned->AllowDowngrade);

  for (const auto& [value, set] : std::vector<std::pair<std::string, bool>>{{"", false}, {"  ", true}, {"v0.8.0", false}}) {
    auto latest = relayTermgwPick(&src, value, set, "arm64");
    ASSERT_TRUE(latest.has_value()) << value;
    EXPECT_EQ(latest->Version, "v0.8.1");
    EXPECT_EQ(latest->File, "termgw-linux-arm64");
    EXPECT_FALSE(latest->AllowDowngrade);
  }
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "x86-64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "AMD64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "riscv64"));   // no such build
  EXPECT_FALSE(relayTermgwPick(&src, "v0.9.0", true, "amd64"));  // pinned, missing
  EXPECT_FALSE(relayTermgwPick(nullptr, "v0.8.0", true, "amd64"));
  src.latest = "";
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "amd64"));
}

TEST(RelayTermgw, MissingArchitecturesOfTheHostsThatAreOn) {
  fakeSource src;
  std::vector<store::DevTermRelayHost> hosts{
      host("on", R"({"arch":"amd64"})"),   host("on", R"({"arch":"arm64"})"),
      host("on", R"({"arch":"riscv64"})"), host("on", R"({"arch":"riscv64"})"),
      host("on", R"({"arch":"mips"})"),    host("off", R"({"arch":"s390x"})"),
      host("on", R"({"arch":"PPC64"})"),   host("on", R"({"arch":1})"),
      host("on", "not json"),              host("on", "{}"),
  };
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.8.1", hosts), (std::vector<std::string>{"mips", "riscv64"}));
  EXPECT_EQ(src.lookups, 4);  // each architecture once
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.7.0", hosts),
            (std::vector<std::string>{"amd64", "arm64", "mips", "riscv64"}));

  hosts.resize(2);
  EXPECT_TRUE(relayTermgwMissingArches(&src, "v0.8.1", hosts).empty());
  EXPECT_FALSE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.9.0", hosts));
  EXPECT_FALSE(relayTermgwUnavailable(&src, "", hosts));
  EXPECT_FALSE(relayTermgwUnavailable(nullptr, "", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(nullptr, "v0.8.1", hosts));
  src.latest = "";
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
}

}  // namespace
}  // namespace coordsvc
