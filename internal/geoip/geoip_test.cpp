/*
 * Checks label building and database loading from end to end: Build makes a small database in
 * memory, TempDir puts it on disk, and Load reads it back into a classifier whose labels are
 * compared with a table. The refusal cases damage one good database in several places, so that
 * different stages of Load turn it down. The lookup cases cover range edges, addresses outside the
 * ranges, the wrong family and text that is no address. Load takes the whole file into memory, so
 * the directory matters only until it returns.
 */
#include "internal/geoip/geoip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/geoip/xdb/testutil.h"

namespace geoip {
namespace {

using xdb::testing::Build;

// A directory with a random name that is removed with its contents when the object goes out of
// scope. Tests running at the same time are thus unlikely to meet in one directory.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("coord-geoip-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const auto p = (path_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load can open the returned path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

TEST(Normalize, Fields) {
  struct Case {
    std::string region, label;
  };
  // The six-field row shows that only the last field goes: "A|B|C|D|E|F" keeps E and is not cut
  // down to four fields.
  for (const auto& c : std::vector<Case>{
           {"China|0|Guangdong|Shenzhen|电信", "China·Guangdong·Shenzhen"},
           {"中国|0|广东省|深圳市|电信", "中国·广东省·深圳市"},
           {"China|0|Beijing|Beijing|联通", "China·Beijing"},
           {"Japan|Kanto|Tokyo|Tokyo", "Japan·Kanto·Tokyo"},  // four fields: all kept
           {"A|B|C|D|E|F", "A·B·C·D·E"},
           {" United States | 0 |  California | 0 |ISP", "United States·California"},
           {"0|0|0|0|0", ""},
           {"", ""},
           {"Reserved", "Reserved"},
           {"X|X|Y|X|op", "X·Y·X"},  // only a repeat of the field just kept is dropped
           {"||Z||", "Z"},
       }) {
    EXPECT_EQ(normalize(c.region), c.label) << c.region;
  }
}

TEST(Load, RefusesWithTheNoopClassifier) {
  TempDir dir;
  const std::string good = Build(4, {{"14.16.0.0", "14.17.255.255", "China|0|Guangdong|Shenzhen|电信"}});
  std::string badVersion = good;
  // Byte 0 is the low byte of the header's little-endian Version. Build wrote 3 there and 0 in the
  // high byte, so the field now reads 9.
  badVersion[0] = 9;
  std::string badVector = good;
  // Overwrites the end pointer of the vector entry for 14.16. The slot is 14 * 256 + 16 = 3600, so
  // the entry starts at 256 + 3600 * 8 = 29056 and its end pointer lies 4 bytes further. The new
  // value is far beyond the last segment record, which Validate refuses.
  xdb::testing::putLE(badVector, xdb::HeaderInfoLength + (14 * 256 + 16) * 8 + 4, 0x7ffffff0, 4);
  struct Case {
    std::string name, path, err;  // err: the message's beginning
  };
  // Half of the file is shorter than the header and vector index together, hence "truncated".
  // Cutting 3 bytes leaves both whole but the last segment record incomplete, hence "corrupt".
  for (const auto& c : std::vector<Case>{
           {"no flag", "", "geoip: no --geoip-db configured"},
           {"missing", dir.Write("x", "") + ".missing", "geoip: load "},
           {"empty file", dir.Write("empty.xdb", ""), "geoip: read header: "},
           {"short file", dir.Write("short.xdb", good.substr(0, 255)), "geoip: read header: "},
           {"bad version", dir.Write("v9.xdb", badVersion), "geoip: detect version: invalid version `9`"},
           {"truncated", dir.Write("cut.xdb", good.substr(0, good.size() / 2)), "geoip: init searcher: truncated"},
           {"cut record", dir.Write("cut2.xdb", good.substr(0, good.size() - 3)), "geoip: init searcher: corrupt"},
           {"corrupt", dir.Write("bad.xdb", badVector), "geoip: init searcher: corrupt"},
       }) {
    auto l = Load(c.path);
    ASSERT_TRUE(l.err.has_value()) << c.name;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(l.err->Text().rfind(c.err, 0), 0u) << c.name << ": " << l.err->Text();
    ASSERT_NE(l.classifier, nullptr);
    // The address lies in the range of the good database, so a label here would mean that a
    // refused file was used after all.
    EXPECT_EQ(l.classifier->Classify("14.16.0.1"), "") << c.name;
  }
  EXPECT_EQ(Load("").err->Text(), "geoip: no --geoip-db configured");
  EXPECT_EQ(Load(dir.Write("y", "") + ".missing").err->Text().find("geoip: load "), 0u);
}

TEST(Classify, IPv4Database) {
  TempDir dir;
  // Every address kind that must never be looked up is covered by a range,
  // so a lookup would show as a label.
  auto l = Load(dir.Write("v4.xdb", Build(4, {{"0.0.0.0", "0.255.255.255", "Zero|0|0|0|0"},
                                             {"10.0.0.0", "10.255.255.255", "Private|0|0|0|0"},
                                             {"14.16.0.0", "14.17.255.255", "China|0|Guangdong|Shenzhen|电信"},
                                             {"14.18.0.10", "14.18.0.20", "China|0|Guangdong|Guangzhou|移动"},
                                             {"127.0.0.0", "127.255.255.255", "Loop|0|0|0|0"},
                                             {"169.254.0.0", "169.254.255.255", "Link|0|0|0|0"},
                                             {"172.16.0.0", "172.31.255.255", "Private|0|0|0|0"},
                                             {"192.168.0.0", "192.168.255.255", "Private|0|0|0|0"},
                                             {"203.0.113.0", "203.0.113.255", "0|0|0|0|0"}})));
  ASSERT_FALSE(l.err.has_value()) << l.err->Text();
  struct Case {
    std::string ip, label;
  };
  for (const auto& c : std::vector<Case>{{"14.16.3.4", "China·Guangdong·Shenzhen"},
                                         {"14.17.255.255", "China·Guangdong·Shenzhen"},
                                         {"::ffff:14.16.3.4", "China·Guangdong·Shenzhen"},
                                         {"14.18.0.15", "China·Guangdong·Guangzhou"},
                                         {"14.15.255.255", ""},
                                         {"14.18.0.21", ""},
                                         {"8.8.8.8", ""},
                                         {"203.0.113.9", ""},  // all fields unknown
                                         {"10.1.2.3", ""},
                                         {"::ffff:10.1.2.3", ""},
                                         {"172.20.0.1", ""},
                                         {"192.168.1.1", ""},
                                         {"127.0.0.1", ""},
                                         {"0.0.0.0", ""},
                                         {"169.254.10.10", ""},
                                         {"2001:db8::1", ""},  // IPv6 against an IPv4 database
                                         {"14.16.3.4:443", ""},
                                         {"not an address", ""},
                                         {"", ""}}) {
    EXPECT_EQ(l.classifier->Classify(c.ip), c.label) << c.ip;
  }
}

TEST(Classify, IPv6DatabaseAndConcurrentCallers) {
  TempDir dir;
  auto l = Load(dir.Write("v6.xdb", Build(6, {{"::", "::ffff", "Zero|0|0|0|0"},
                                             {"2400:3200::", "2400:3200:ffff:ffff:ffff:ffff:ffff:ffff",
                                              "China|0|Zhejiang|Hangzhou|阿里云"},
                                             {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ULA|0|0|0|0"},
                                             {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "Link|0|0|0|0"}})));
  ASSERT_FALSE(l.err.has_value()) << l.err->Text();
  struct Case {
    std::string ip, label;
  };
  const std::vector<Case> cases = {{"2400:3200::1", "China·Zhejiang·Hangzhou"},
                                   {"2400:3201::1", ""},
                                   {"::1", ""},
                                   {"::", ""},
                                   {"fd00::1", ""},
                                   {"fe80::1", ""},
                                   {"fe80::1%eth0", ""},
                                   {"1.2.3.4", ""}};
  std::vector<std::jthread> threads;
  // Each thread counts in its own element, so the counters need no lock. The vector has its full
  // size before the threads start and is not resized while they run.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& c : cases) wrong[t] += l.classifier->Classify(c.ip) != c.label;
      }
    });
  }
  // Destroying a jthread joins it, so all counts are final before they are read below.
  threads.clear();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // The threads only count mismatches; this pass in a single thread names the address that went
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(l.classifier->Classify(c.ip), c.label) << c.ip;
}

}  // namespace
}  // namespace geoip
