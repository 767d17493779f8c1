/*
 * Checks the start-up helpers mostly through tables of inputs and expected results, each test
 * looping over its own rows and streaming the input into the failure message. The tests share no
 * state and can run in any order. Only the relay-regions test touches the disk, in a temporary
 * directory it creates and removes; opening the store is not exercised here.
 */
#include "cmd/coord/adapters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/coord/config.h"

namespace coordcmd {
namespace {

using Strings = std::vector<std::string>;

// The last row pins that case and repeats survive splitting: folding "A.example" and "a.example"
// into one is left to fleetCoordURLsFromTLS.
TEST(Adapters, SplitHosts) {
  struct Case {
    std::string in;
    Strings want;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {"  \t ", {}},
           {" a.example , ,  ,b.example,", {"a.example", "b.example"}},
           {"A.example,a.example", {"A.example", "a.example"}},
       }) {
    EXPECT_EQ(splitHosts(c.in), c.want) << c.in;
  }
}

TEST(Adapters, CoordURLsFromTLS) {
  struct Case {
    std::string addr, hosts, agent;
    Strings fleet;
  };
  for (const auto& c : std::vector<Case>{
           {"", "coord.example", "", {}},
           {":8443", "", "", {}},
           {"coord.example", "coord.example", "", {}},  // no port
           {":8443", "coord.example,b.example", "https://coord.example:8443",
            {"https://coord.example:8443", "https://b.example:8443"}},
           {":8443", "2001:db8::1,coord.example", "https://[2001:db8::1]:8443", {"https://coord.example:8443"}},
           {"0.0.0.0:8443", "[2001:db8::1],LocalHost,10.0.0.1", "https://[[2001:db8::1]]:8443", {}},
           {":8443", "Coord.Example,coord.example,localhost", "https://Coord.Example:8443",
            {"https://coord.example:8443"}},
       }) {
    EXPECT_EQ(agentCoordURLFromTLS(c.addr, c.hosts), c.agent) << c.addr << " " << c.hosts;
    EXPECT_EQ(fleetCoordURLsFromTLS(c.addr, c.hosts), c.fleet) << c.addr << " " << c.hosts;
  }
}

// Besides blank input, the rows giving "" cover text without a scheme, a scheme other than http or
// https, and a URL whose host is empty.
TEST(Adapters, DownloadFetchBase) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"   ", ""},
           {"https://console.example:8443/ui/", "https://console.example:8443"},
           {"  http://console.example/ui?x=1#f ", "http://console.example"},
           {"console.example/ui", ""},
           {"ftp://console.example/", ""},
           {"https:///ui", ""},
       }) {
    EXPECT_EQ(downloadFetchBaseFromWebUIURL(c.in), c.want) << c.in;
  }
}

// Null is accepted as "no targets", but a number as a value, an array or cut-off JSON must fail.
// For failing rows want is unused and only the error prefix is compared, which leaves the
// decoder's own wording free to change.
TEST(Adapters, RelayMetricsTargets) {
  struct Case {
    std::string in;
    std::map<std::string, std::string> want;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}, true},
           {"  ", {}, true},
           {"null", {}, true},
           {R"({"ams":"http://10.0.0.1:9100/metrics","fra":"http://f/m"})",
            {{"ams", "http://10.0.0.1:9100/metrics"}, {"fra", "http://f/m"}},
            true},
           {R"({"ams":9100})", {}, false},
           {R"(["ams"])", {}, false},
           {"{", {}, false},
       }) {
    auto got = parseRelayMetricsTargets(c.in);
    // ASSERT rather than EXPECT, because the branches below read *got or got.error() according to
    // c.ok and need the result to be in that state.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("parse COORD_RELAY_METRICS: ")) << got.error().Text();
    }
  }
}

// The first row matters most: an empty e-mail must not match an empty configuration.
TEST(Adapters, IsOwnerEmail) {
  struct Case {
    std::string configured, given;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", false},
           {"", "a@example.com", false},
           {"Owner@Example.com", " owner@example.COM ", true},
           {"owner@example.com", "other@example.com", false},
           {"owner@example.com", "", false},
       }) {
    EXPECT_EQ(makeIsOwnerEmail(c.configured)(c.given), c.want) << c.configured << " / " << c.given;
  }
}

TEST(Adapters, DerpRegionsFile) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's regions.json.
  auto dir = std::filesystem::temp_directory_path() / ("coord_derp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content;
    size_t count;
    std::string errPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"regionId":"ams","regionName":"Amsterdam","hostname":"derp.example","port":443}])", 1, ""},
           {"[]", 0, ""},
           {R"({"regionId":"ams"})", 0, "parse --derp-regions-file: "},
           {"not json", 0, "parse --derp-regions-file: "},
       }) {
    auto path = (dir / "regions.json").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before loadDerpRegions reads it. Opening it also truncates what the previous row wrote.
    std::ofstream(path) << c.content;
    auto got = loadDerpRegions(path);
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_TRUE(got.error().Text().starts_with(c.errPrefix)) << got.error().Text();
    }
  }
  // No row writes missing.json, so this reaches the read error, whose cause must start with "open
  // ".
  auto missing = loadDerpRegions((dir / "missing.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("read --derp-regions-file: open ")) << missing.error().Text();
  std::filesystem::remove_all(dir);
}

// Checks both ends of the long text, so the cause must come last, after the whole hint, with
// nothing added behind it.
TEST(Adapters, RegistryLoadHintEndsWithTheCause) {
  std::string hint = registryLoadHint(base::Error("no such table: termgw_hosts"));
  EXPECT_TRUE(hint.starts_with("load termgw host registry (if this is a read-only standby, ")) << hint;
  EXPECT_TRUE(hint.ends_with("ever removed or bypassed): no such table: termgw_hosts")) << hint;
}

}  // namespace
}  // namespace coordcmd
