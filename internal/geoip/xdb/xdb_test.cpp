/*
 * Builds small databases in memory and checks header parsing, address search, loading and
 * validation against them. v4db supplies the IPv4 content whose exact layout the expected offsets,
 * read counts and corruptions rely on, and TempFile puts such bytes on disk for the tests that
 * open a path. Searches run once over a buffer and once over a file, where the number of reads is
 * checked as well. The last two tests damage the content, first at chosen offsets with a known
 * error for each, then at random. What ties them together is the rule that content accepted by
 * Validate must not make a later search fail.
 */
#include "internal/geoip/xdb/xdb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/geoip/xdb/testutil.h"

namespace geoip::xdb {
namespace {

using testing::Build;
using testing::Range;

// The non-ASCII tail takes more bytes than characters, so a search that cut the region by
// character count would not compare equal.
const std::string shenzhen = "China|0|Guangdong|Shenzhen|电信";

// IPv4 ranges: one across two vector slots, two with a gap in one slot, one
// with an empty region.
std::string v4db(std::uint16_t structure = 3) {
  // Later tests depend on this shape. Slot 14.18 holds three records with uncovered addresses
  // below and between them, and Z is the last record, so damage at the end of the content hits it.
  // Changing a range means checking the read counts and offsets below.
  return Build(4,
               {{"1.0.0.0", "1.0.0.255", "Australia|0|0|0|0"},
                {"14.16.0.0", "14.17.255.255", shenzhen},
                {"14.18.0.10", "14.18.0.20", "A"},
                {"14.18.0.30", "14.18.0.40", "B"},
                {"14.18.1.0", "14.18.1.255", ""},
                {"223.255.255.0", "255.255.255.255", "Z"}},
               structure);
}

// Keeps one file on disk for as long as the object lives, so a searcher that uses the path must be
// finished before the object goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::random_device rd;
    // The random number keeps test processes running at the same time from writing to one
    // another's file.
    path_ = (std::filesystem::temp_directory_path() / ("coord-xdb-" + std::to_string(rd()) + ".xdb")).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can open it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Structure 2 gives IPv4 whatever the IP version field says, even 6. Structure 3 takes the family
// from that field. The error names the field at fault: 3/5 reports `5`, while 4/4 reports the
// structure, `4`.
TEST(XdbHeader, VersionFromHeader) {
  struct Case {
    std::uint16_t structure, ipVersion;
    int want;  // family id, 0 for an error
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{2, 6, 4, ""},
                                         {2, 0, 4, ""},
                                         {3, 4, 4, ""},
                                         {3, 6, 6, ""},
                                         {3, 5, 0, "invalid version `5`"},
                                         {4, 4, 0, "invalid version `4`"},
                                         {1, 6, 0, "invalid version `1`"}}) {
    std::vector<std::uint8_t> b(HeaderInfoLength);
    // The buffer starts zeroed, so setting the low byte of each little-endian field is enough for
    // values below 256.
    b[0] = static_cast<std::uint8_t>(c.structure);
    b[16] = static_cast<std::uint8_t>(c.ipVersion);
    auto h = NewHeader(b);
    ASSERT_TRUE(h.has_value());
    auto v = VersionFromHeader(*h);
    if (c.want == 0) {
      ASSERT_FALSE(v.has_value()) << c.structure << "/" << c.ipVersion;
      EXPECT_EQ(v.error().Text(), c.err);
    } else {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(v->Id, c.want);
    }
  }
}

TEST(XdbHeader, FieldsAndShortInput) {
  const std::string db = v4db();
  auto h = LoadHeaderFromBuff(db);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Version, 3);
  EXPECT_EQ(h->IndexPolicy, 1);
  EXPECT_EQ(h->CreatedAt, 1779179400u);
  EXPECT_EQ(h->IPVersion, 4);
  EXPECT_EQ(h->RuntimePtrBytes, 4);
  // The end pointer addresses the last record itself, not the byte after it. The index closes the
  // content and an IPv4 record takes 14 bytes, hence size minus 14.
  EXPECT_EQ(h->EndIndexPtr, db.size() - 14);
  // Strictly greater, because the region texts lie between the vector index and the segment index.
  EXPECT_GT(h->StartIndexPtr, HeaderInfoLength + VectorIndexLength);

  // The boundary is 20 bytes: 19 are refused, and 20 are enough although the full header block is
  // longer.
  EXPECT_EQ(NewHeader(std::vector<std::uint8_t>(19)).error().Text(), "invalid input buffer");
  EXPECT_TRUE(NewHeader(std::vector<std::uint8_t>(20)).has_value());
  EXPECT_EQ(LoadHeaderFromBuff("short").error().Text(), "invalid input buffer");

  EXPECT_EQ(IPv4.String(), "{id:4, name:IPv4, bytes:4, segment_index_size:14}");
  EXPECT_EQ(IPv6.String(), "{id:6, name:IPv6, bytes:16, segment_index_size:38}");
}

// Runs the same table over both structure versions, which must give identical answers for IPv4.
TEST(XdbSearch, IPv4InMemory) {
  for (std::uint16_t structure : {2, 3}) {
    auto s = NewWithBuffer(IPv4, v4db(structure));
    ASSERT_TRUE(s.has_value());
    struct Case {
      std::string ip, region, err;
    };
    for (const auto& c : std::vector<Case>{
             {"14.16.0.0", shenzhen, ""},
             {"14.16.200.7", shenzhen, ""},
             {"14.17.255.255", shenzhen, ""},
             {"::ffff:14.17.0.1", shenzhen, ""},
             {"14.15.255.255", "", ""},  // empty slot
             {"14.18.0.9", "", ""},      // below the first range of its slot
             {"14.18.0.25", "", ""},     // between two ranges
             {"14.18.0.30", "B", ""},
             {"14.18.0.20", "A", ""},
             {"14.18.1.9", "", ""},  // region length 0
             {"1.0.0.1", "Australia|0|0|0|0", ""},
             {"255.255.255.255", "Z", ""},
             {"0.0.0.0", "", ""},
             {"2001:db8::1", "", "invalid ip address(IPv4 expected)"},
             {"14.16.0.1%eth0", "", "parse ip 14.16.0.1%eth0: invalid ip address: 14.16.0.1%eth0"},
             {"not an ip", "", "parse ip not an ip: invalid ip address: not an ip"},
         }) {
      auto r = (*s)->Search(c.ip);
      if (!c.err.empty()) {
        ASSERT_FALSE(r.has_value()) << c.ip;
        EXPECT_EQ(r.error().Text(), c.err);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << c.ip << ": " << r.error().Text();
      EXPECT_EQ(*r, c.region) << c.ip;
      // With the whole content in memory no search may count a read.
      EXPECT_EQ((*s)->GetIOCount(), 0);
    }
    // The overload for raw address bytes tells the family by length: four bytes are searched,
    // three give the same error as an address of the wrong family.
    const std::vector<std::uint8_t> raw = {14, 16, 1, 2};
    EXPECT_EQ((*s)->Search(std::span<const std::uint8_t>(raw)).value_or("<err>"), shenzhen);
    const std::vector<std::uint8_t> bad = {14, 16, 1};
    EXPECT_EQ((*s)->Search(std::span<const std::uint8_t>(bad)).error().Text(), "invalid ip address(IPv4 expected)");
    EXPECT_EQ((*s)->IPVersion(), IPv4);
  }
}

// Both ends of a range are inclusive. 2400:3201:ffff:: is the last address of Y and matches, and
// the next one, ending in ::1, does not. 2001:db9:: shares its first two bytes with range X, so
// only the comparison of the later bytes can reject it.
TEST(XdbSearch, IPv6InMemory) {
  auto db = Build(6, {{"2001:db8::", "2001:db8::ffff", "X|0|0|0|0"}, {"2400:3200::", "2400:3201:ffff::", "Y"}});
  ASSERT_TRUE(Validate(IPv6, db).has_value());
  auto s = NewWithBuffer(IPv6, db);
  ASSERT_TRUE(s.has_value());
  struct Case {
    std::string ip, region;
  };
  for (const auto& c : std::vector<Case>{{"2001:db8::5", "X|0|0|0|0"},
                                         {"2001:db8::1:0", ""},
                                         {"2400:3201:1::", "Y"},
                                         {"2400:3201:ffff::", "Y"},
                                         {"2400:3201:ffff::1", ""},
                                         {"2001:db9::", ""}}) {
    auto r = (*s)->Search(c.ip);
    ASSERT_TRUE(r.has_value()) << c.ip << ": " << r.error().Text();
    EXPECT_EQ(*r, c.region) << c.ip;
  }
  // An IPv4 address is refused here, not widened to its mapped IPv6 form.
  EXPECT_EQ((*s)->Search("1.2.3.4").error().Text(), "invalid ip address(IPv6 expected)");
}

TEST(XdbSearch, FileModeCountsReads) {
  const std::string db = v4db();
  TempFile f(db);
  const std::string vector = db.substr(HeaderInfoLength, VectorIndexLength);
  struct Case {
    bool cachedVector;
    std::string ip, region;
    int reads;
  };
  for (const auto& c : std::vector<Case>{{false, "1.0.0.7", "Australia|0|0|0|0", 3},  // vector, record, region
                                         {true, "1.0.0.7", "Australia|0|0|0|0", 2},
                                         {false, "8.8.8.8", "", 1},
                                         {true, "8.8.8.8", "", 0},
                                         {false, "14.18.0.15", "A", 4}}) {  // two probes
    // A new searcher for each case keeps the read counts of the cases apart.
    auto s = NewSearcher(IPv4, f.path(), c.cachedVector ? vector : "", std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto r = (*s)->Search(c.ip);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.region);
    EXPECT_EQ((*s)->GetIOCount(), c.reads) << c.ip << " cached=" << c.cachedVector;
    (*s)->Close();
  }
  // A missing file is reported when the searcher is created, not at the first search.
  EXPECT_FALSE(NewSearcher(IPv4, f.path() + ".missing", "", std::nullopt).has_value());

  // A file cut inside its segment index fails the read, with the offset named.
  TempFile cut(db.substr(0, db.size() - 20));
  // Creation still succeeds, since the damage is met only when a search reaches it. The cut
  // removes the whole last record and 6 bytes of the one before, so the probe for range Z at size
  // minus 14 finds nothing to read.
  auto s = NewSearcher(IPv4, cut.path(), "", std::nullopt);
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->Search("255.255.255.1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "read segment index at " + std::to_string(db.size() - 14) +
                                  ": incomplete read: readed bytes should be 14");
}

TEST(XdbLoad, ContentFromFileAndStream) {
  const std::string db = v4db();
  TempFile f(db);
  auto got = LoadContentFromFile(f.path());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, db);
  auto missing = LoadContentFromFile(f.path() + ".missing");
  ASSERT_FALSE(missing.has_value());
  // Searching backwards from position 0 tests for a prefix. The text after it is the system's own
  // and may differ between hosts.
  EXPECT_EQ(missing.error().Text().rfind("open xdb file `" + f.path() + ".missing`: ", 0), 0u);

  std::istringstream in(db);
  // The stream is moved forward first to show that LoadContent goes back to the start and does not
  // return just the remainder.
  in.seekg(100);
  auto streamed = LoadContent(in);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, db);
}

TEST(XdbValidate, RefusesTruncatedAndCorruptContent) {
  const std::string db = v4db();
  ASSERT_TRUE(Validate(IPv4, db).has_value());
  ASSERT_TRUE(Validate(IPv4, Build(4, {})).has_value());  // no records at all

  // Takes the content by value, so each case damages its own copy and db stays intact for the
  // next.
  auto put32 = [](std::string b, std::size_t at, std::uint32_t v) {
    testing::putLE(b, at, v, 4);
    return b;
  };
  const auto h = *LoadHeaderFromBuff(db);
  // The first two address bytes select an 8-byte vector entry: 14 * 256 + 16 = 3600, which is
  // 28800 bytes into the vector index. The entry holds the first record pointer at +0 and the end
  // pointer at +4.
  const std::size_t slot14_16 = HeaderInfoLength + (14 * 256 + 16) * 8;
  struct Case {
    std::string name, content, err;
  };
  // Each case breaks one rule. Header offsets 8 and 12 hold the start and end of the segment
  // index, which must lie behind the vector index, in order and a multiple of 14 bytes apart. In a
  // record the region pointer sits at +10, after two addresses and a length. The first region has
  // 17 bytes, so it cannot fit when it starts 3 bytes before the end.
  for (const auto& c : std::vector<Case>{
           {"empty", "", "truncated xdb content"},
           {"header only", db.substr(0, 256), "truncated xdb content"},
           {"cut in vector index", db.substr(0, HeaderInfoLength + VectorIndexLength - 1), "truncated xdb content"},
           {"cut in last record", db.substr(0, db.size() - 1), "corrupt xdb content: segment index"},
           {"end before start", put32(db, 12, h.StartIndexPtr - 14), "corrupt xdb content: segment index"},
           {"start inside vector index", put32(db, 8, 300), "corrupt xdb content: segment index"},
           {"misaligned end", put32(db, 12, h.EndIndexPtr - 1), "corrupt xdb content: segment index"},
           {"vector past end", put32(db, slot14_16 + 4, 0xfffffff0), "corrupt xdb content: vector entry"},
           {"vector misaligned", put32(db, slot14_16, h.StartIndexPtr + 15), "corrupt xdb content: vector entry"},
           {"region past end", put32(db, h.StartIndexPtr + 10, static_cast<std::uint32_t>(db.size() - 3)),
            "corrupt xdb content: segment record"},
       }) {
    auto r = Validate(IPv4, c.content);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << c.name << ": " << r.error().Text();
  }
}

// Random mutations and truncations of a valid database: the checker and the
// searcher never read outside the content (the sanitizers watch), and a
// content the checker accepts never fails a search on a read.
TEST(XdbValidate, MutatedContentIsReadSafely) {
  const std::string good = v4db();
  const auto h = *LoadHeaderFromBuff(good);
  const std::vector<std::string> probes = {"1.0.0.1",   "14.16.0.0", "14.17.3.3",      "14.18.0.35",
                                           "14.18.1.1", "8.8.8.8",   "255.255.255.255", "223.255.255.7"};
  // The fixed seed repeats the same edits on each run, so the iteration number in a failure
  // message is enough to find the case again.
  std::mt19937_64 rng(20261215);
  // One buffer is edited and restored in place, because the vector index alone is 65536 * 8 =
  // 524288 bytes and would otherwise be copied in each of the 3000 rounds.
  std::string db = good;
  int accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    // Mutate a few bytes, mostly where they matter: header, the vector
    // entries in use, and the segment and region area.
    std::vector<std::pair<std::size_t, char>> undo;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = 0;
      switch (rng() % 4) {
        case 0: at = rng() % 20; break;
        // Half of these edits hit slots 14.16 to 14.18, which hold records. A uniform choice among
        // 65536 slots would rarely touch one in use.
        case 1: at = HeaderInfoLength + ((rng() % 2 ? 14 * 256 + 16 + rng() % 3 : rng() % 65536) * 8) + rng() % 8; break;
        case 2: at = h.StartIndexPtr - 64 + rng() % (good.size() - h.StartIndexPtr + 64); break;
        default: at = rng() % good.size(); break;
      }
      undo.emplace_back(at, db[at]);
      // About a quarter of the edits write 0xff, which tends to turn pointers and lengths into
      // values far out of range.
      db[at] = static_cast<char>(rng() % 4 == 0 ? 0xff : rng());
    }
    std::string_view content = db;
    if (rng() % 5 == 0) content = content.substr(0, rng() % (good.size() + 1));

    auto header = LoadHeaderFromBuff(content);
    auto version = header ? VersionFromHeader(*header) : base::Result<Version>(base::Fail(header.error()));
    // When the damaged header names no usable version, IPv4 stands in so that Validate still runs
    // on the content.
    const Version& v = version ? *version : IPv4;
    const bool ok = Validate(v, content).has_value();
    accepted += ok;
    // Refused content is searched too, in one round of 16. Its result does not matter there, only
    // that the search stays within the buffer.
    if (ok || iter % 16 == 0) {
      auto s = NewWithBuffer(v, std::string(content));
      ASSERT_TRUE(s.has_value());
      for (const auto& ip : probes) {
        auto r = (*s)->Search(v == IPv4 ? ip : "2001:db8::1");
        if (ok) {
          EXPECT_TRUE(r.has_value()) << "iteration " << iter << ": " << r.error().Text();
        }
      }
    }
    // Undone in reverse because one offset may be edited twice. If a byte went from a to b to c,
    // the later entry restores b and the earlier one then restores a.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) db[it->first] = it->second;
  }
  // Without this the test would also pass if Validate refused everything, and the promise about
  // accepted content would go unchecked.
  EXPECT_GT(accepted, 0);  // harmless edits (region text bytes) stay accepted
}

}  // namespace
}  // namespace geoip::xdb
