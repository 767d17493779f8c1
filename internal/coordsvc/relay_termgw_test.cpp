// The terminal-gateway build choice and availability over a source with
// v0.8.0 and v0.8.1 for amd64 and arm64.
#include "internal/coordsvc/relay_termgw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/coordsvc/testutil_test.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// An in-memory source whose latest version and builds a test can change, and which counts its
// lookups.
class fakeSource final : public RelayArtifactSource {
 public:
  std::string latest = "v0.8.1";
  std::map<std::pair<std::string, std::string>, RelayArtifact> builds;
  int lookups = 0;
  fakeSource() {
    for (const char* v : {"v0.8.0", "v0.8.1"}) {
      for (const char* a : {"amd64", "arm64"}) {
        // The values differ by build so that a wrong pick shows: the hash repeats the second
        // letter of the architecture ('m' for amd64, 'r' for arm64), and the size is 100 for
        // v0.8.0 and 101 for v0.8.1.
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

// Sets only the two fields that relayTermgwMissingArches reads.
store::DevTermRelayHost host(std::string desired, std::string facts) {
  return store::DevTermRelayHost{.Desired = std::move(desired), .FactsJSON = std::move(facts)};
}

// Covers the whole decision of relayTermgwPick: the pin, the fallback to the latest version, and
// the cases that give no build.
TEST(RelayTermgw, PickThePinnedBuildOrTheLatest) {
  fakeSource src;
  // The spaces around the pin must be trimmed, or the lookup for v0.8.0 would miss.
  auto pinned = relayTermgwPick(&src, " v0.8.0 ", true, "amd64");
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->Version, "v0.8.0");
  EXPECT_EQ(pinned->File, "termgw-linux-amd64");
  EXPECT_EQ(pinned->SHA256, std::string(64, 'm'));
  EXPECT_EQ(pinned->Size, 100);
  EXPECT_TRUE(pinned->AllowDowngrade);

  // Three ways of having no pin: not set, set but blank, and a version whose set flag is false.
  // Each must give the latest build without permission to downgrade.
  for (const auto& [value, set] : std::vector<std::pair<std::string, bool>>{{"", false}, {"  ", true}, {"v0.8.0", false}}) {
    auto latest = relayTermgwPick(&src, value, set, "arm64");
    ASSERT_TRUE(latest.has_value()) << value;
    EXPECT_EQ(latest->Version, "v0.8.1");
    EXPECT_EQ(latest->File, "termgw-linux-arm64");
    EXPECT_FALSE(latest->AllowDowngrade);
  }
  // This name and the next fail the architecture pattern before any lookup, whereas riscv64 passes
  // it and finds no build.
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "x86-64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "AMD64"));
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "riscv64"));   // no such build
  // A pinned version that is missing gives nothing; it does not fall back to the latest.
  EXPECT_FALSE(relayTermgwPick(&src, "v0.9.0", true, "amd64"));  // pinned, missing
  EXPECT_FALSE(relayTermgwPick(nullptr, "v0.8.0", true, "amd64"));
  src.latest = "";
  EXPECT_FALSE(relayTermgwPick(&src, "", false, "amd64"));
}

TEST(RelayTermgw, MissingArchitecturesOfTheHostsThatAreOn) {
  fakeSource src;
  // Only four distinct architectures should survive. The s390x host is off, PPC64 fails the
  // pattern, and the last three hosts give no usable architecture from their facts.
  std::vector<store::DevTermRelayHost> hosts{
      host("on", R"({"arch":"amd64"})"),   host("on", R"({"arch":"arm64"})"),
      host("on", R"({"arch":"riscv64"})"), host("on", R"({"arch":"riscv64"})"),
      host("on", R"({"arch":"mips"})"),    host("off", R"({"arch":"s390x"})"),
      host("on", R"({"arch":"PPC64"})"),   host("on", R"({"arch":1})"),
      host("on", "not json"),              host("on", "{}"),
  };
  // The result is sorted, so mips comes before riscv64 although its host is listed later, and the
  // repeated riscv64 appears once.
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.8.1", hosts), (std::vector<std::string>{"mips", "riscv64"}));
  // The lookups are amd64, arm64, mips and riscv64. The count must be checked before the next
  // call, which adds to it.
  EXPECT_EQ(src.lookups, 4);  // each architecture once
  EXPECT_EQ(relayTermgwMissingArches(&src, "v0.7.0", hosts),
            (std::vector<std::string>{"amd64", "arm64", "mips", "riscv64"}));

  // Keeps the amd64 and arm64 hosts, both of which v0.8.1 has builds for.
  hosts.resize(2);
  EXPECT_TRUE(relayTermgwMissingArches(&src, "v0.8.1", hosts).empty());
  EXPECT_FALSE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.9.0", hosts));
  EXPECT_FALSE(relayTermgwUnavailable(&src, "", hosts));
  // The empty version is decided before the missing source is looked at; the next check has a
  // version and so fails on the source.
  EXPECT_FALSE(relayTermgwUnavailable(nullptr, "", hosts));
  EXPECT_TRUE(relayTermgwUnavailable(nullptr, "v0.8.1", hosts));
  // With no latest version the source counts as not loaded, even though the v0.8.1 builds are
  // still in its map.
  src.latest = "";
  EXPECT_TRUE(relayTermgwUnavailable(&src, "v0.8.1", hosts));
}

// Runs the store-backed functions on a real database file copied from the migrated template, first
// for availability and then for the stored pin.
TEST(RelayTermgw, APinIsAvailableOnlyWithABuildForEveryHostThatIsOn) {
  const auto bg = base::Context::Background();
  const base::Time now = base::Time::Unix(1'800'000'000);
  store::testing::TempDir dir;
  const std::string path = dir.File("coord.db");
  std::filesystem::copy_file(testing::migratedTemplate(), path);
  auto st = *store::Open(path, false);
  std::string sql =
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ('o', 'owner@x', 'h', '2026-01-01T00:00:00Z');";
  // The last part of each address is the character code of the device id, 97 for "a" and 114 for
  // "r", which keeps the addresses distinct.
  for (const char* d : {"a", "b", "c", "r"}) {
    sql += fmt::format(
        "INSERT INTO devices (id, account_id, hostname, os, public_key, virtual_ip, created_at) VALUES "
        "('{0}', 'o', 'h{0}', 'linux', 'k{0}', '100.64.0.{1}', '2026-01-01T00:00:00Z');",
        d, static_cast<int>(d[0]));
  }
  store::testing::Script(*st, sql);
  // Stores a host report with the given architecture. The report does not carry the desired state,
  // so the test switches hosts on with a separate UPDATE.
  auto report = [&](const std::string& id, const std::string& arch) {
    ASSERT_TRUE(st->UpsertDevTermRelayHostReport(bg, id, {.Phase = "idle", .FactsJSON = R"({"arch":")" + arch + R"("})"},
                                                 std::chrono::seconds(0), now)
                    .has_value());
  };
  report("a", "amd64");
  report("b", "arm64");
  report("c", "amd64");
  store::testing::Script(*st, "UPDATE devterm_relay_hosts SET desired = 'on'");
  fakeSource src;
  EXPECT_TRUE(relayTermgwAvailableIn(bg, *st, &src, "v0.8.1").has_value());

  // No build exists for riscv64, so switching on this one host is enough to have v0.8.1 refused.
  report("r", "riscv64");
  store::testing::Script(*st, "UPDATE devterm_relay_hosts SET desired = 'on' WHERE device_id = 'r'");
  auto refused = relayTermgwAvailableIn(bg, *st, &src, "v0.8.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "bad_state: 这台 coord 的托管件目录里没有 v0.8.1 的 termgw-linux-riscv64(最新可用:v0.8.1);"
            "先把该版本拷进两台 coord 的 term-relay/ 并重启");
  // Now v0.8.0 lacks two architectures, and the message must name both files while still giving
  // v0.8.1 as the latest.
  src.builds.erase({"v0.8.0", "arm64"});
  refused = relayTermgwAvailableIn(bg, *st, &src, "v0.8.0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "bad_state: 这台 coord 的托管件目录里没有 v0.8.0 的 termgw-linux-arm64 / termgw-linux-riscv64(最新可用:v0.8.1);"
            "先把该版本拷进两台 coord 的 term-relay/ 并重启");

  // No source and a source without versions are different refusals, each with its own text.
  auto noDir = relayTermgwAvailableIn(bg, *st, nullptr, "v0.8.1");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().Text(), "bad_state: 这台 coord 没有托管中转件目录(release 目录下的 term-relay/),不能固定版本");
  src.latest = "";
  auto notLoaded = relayTermgwAvailableIn(bg, *st, &src, "v0.8.1");
  ASSERT_FALSE(notLoaded.has_value());
  EXPECT_TRUE(notLoaded.error().Text().starts_with("bad_state: 这台 coord 的托管件目录里还没有任何版本")) << notLoaded.error().Text();
  // Restored because the unpinned pick below needs a latest version.
  src.latest = "v0.8.1";

  // The stored pin decides the build; without it the latest one.
  auto latest = relayTermgwIn(bg, *st, &src, "amd64");
  // There are two layers to check: the outer result says the setting was read, the inner optional
  // says a build was found.
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->Version, "v0.8.1");
  EXPECT_FALSE((*latest)->AllowDowngrade);
  ASSERT_TRUE(st->SetSetting(bg, kRelayTermgwVersionSetting, "v0.8.0", now).has_value());
  auto pinned = relayTermgwIn(bg, *st, &src, "amd64");
  ASSERT_TRUE(pinned.has_value() && pinned->has_value());
  EXPECT_EQ((*pinned)->Version, "v0.8.0");
  EXPECT_TRUE((*pinned)->AllowDowngrade);
  // An unusable architecture is a successful result with no build in it, whatever pin is stored.
  EXPECT_FALSE(relayTermgwIn(bg, *st, &src, "x86-64").value().has_value());
  (void)st->Close();
}

}  // namespace
}  // namespace coordsvc
