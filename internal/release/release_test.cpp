/*
 * Checks the loading of a release directory, the soft download gates, the choice of pool and the
 * parsing of byte ranges, all by direct calls without a running server. The fixture writes a
 * release tree into a temp folder; load then builds a service over it and waits for both
 * background loaders, so the tests read a finished index. Log lines are collected on the way, and
 * the tests compare them whole to learn why a file or version was refused. The tests outside the
 * fixture need no files on disk.
 */
#include "internal/release/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/crypto/sha256.h"
#include "internal/httpd/httpd.h"

namespace release {
namespace {
namespace fs = std::filesystem;

// A release directory in a temp folder, written file by file.
class ReleaseDir : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time out of each other's
  // folders. The folder is cleared first in case an earlier run with the same id left one behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::path("release_test_" + std::to_string(::getpid()) + "_" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // load can read the file. Writing the same path again replaces its content.
  void write(const fs::path& rel, const std::string& data) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  // A manifest listing each (name, content); overrides replace one entry's
  // digest or size.
  struct File {
    std::string name, content;
    std::string sha;          // "" = the real digest
    std::int64_t size = -1;   // -1 = the real size
  };
  // Writes the true contents but lets the manifest state something else, which is how the tests
  // produce mismatches. Names and versions go into the JSON unescaped, so they must not contain
  // quotes or backslashes.
  void version(const fs::path& dir, const std::string& v, const std::vector<File>& files) {
    std::string m = "{\"version\":\"" + v + "\",\"released_at\":\"2026-01-02\",\"files\":{";
    bool first = true;
    for (const auto& f : files) {
      write(dir / f.name, f.content);
      std::string sha = f.sha.empty() ? crypto::SHA256Hex(f.content) : f.sha;
      // Any negative size selects the real one, which leaves 0 usable as a stated size.
      auto size = f.size < 0 ? static_cast<std::int64_t>(f.content.size()) : f.size;
      m += (first ? "" : ",") + std::string("\"") + f.name + "\":{\"sha256\":\"" + sha +
           "\",\"size\":" + std::to_string(size) + "}";
      first = false;
    }
    write(dir / "manifest.json", m + "}}");
  }
  // Each call builds a new service from what is on disk at that moment, while lines_ keeps growing
  // across calls. The logger refers to the fixture, so the service must not outlive the test.
  std::shared_ptr<Service> load() {
    auto s = New(root_.string(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    s->AwaitVersionsLoaded();
    s->AwaitTermRelayLoaded();
    return s;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  fs::path root_;
  // Guards lines_, which the loaders append to from their own threads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// toupper is undefined for negative values other than EOF, hence the step through unsigned char.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One entry for each outcome: "good" passes, "upper" has the right digest in the wrong case,
// "short" states 4 for five bytes, and "both" is wrong in digest and size, which shows which check
// reports first.
TEST_F(ReleaseDir, LatestOffersOnlyFilesWhoseDigestAndSizeMatch) {
  version(".", "v1.93.0",
          {{"good", "abc"},
           {"upper", "xyz", upper(crypto::SHA256Hex("xyz"))},
           {"short", "12345", "", 4},
           {"both", "qq", crypto::SHA256Hex("other"), 9}});
  auto s = load();
  EXPECT_EQ(s->Version(), "v1.93.0");
  EXPECT_TRUE(logged("release: v1.93.0 ready, 1/4 files available"));
  EXPECT_TRUE(logged("release: latest upper sha256 mismatch, skipping"));
  EXPECT_TRUE(logged("release: latest short size/stat mismatch, skipping"));
  EXPECT_TRUE(logged("release: latest both sha256 mismatch, skipping"));  // digest before size
}

// Three loads of the same folder, changed in between: first empty, then with a manifest whose
// version is empty although its file is intact, then with a manifest that does not parse. Each
// must yield a service with an empty version instead of a failure.
TEST_F(ReleaseDir, NoOrEmptyVersionMeansNoLatestRelease) {
  auto none = load();
  EXPECT_EQ(none->Version(), "");
  EXPECT_TRUE(none->ListVersions().empty());
  version(".", "", {{"a", "1"}});
  auto empty = load();
  EXPECT_EQ(empty->Version(), "");
  write("manifest.json", "{not json");
  auto broken = load();
  EXPECT_EQ(broken->Version(), "");
}

TEST_F(ReleaseDir, ArchivedVersionsListNewestFirstWithMissingFiles) {
  // As text "v1.10.0" sorts before "v1.9.0", so this pair tells a numeric order from an
  // alphabetical one.
  version("versions/v1.9.0", "v1.9.0", {});
  version("versions/v1.10.0", "v1.10.0", {{"a", "1"}, {"b", "2", "", 3}, {"c", "3"}});
  version("versions/v1.2.3", "v1.2.4", {{"a", "1"}});  // indexed under its manifest's version
  version("versions/v01.2.5", "v01.2.5", {});
  // All three state v9.9.9, so a wrongly accepted directory would show up at the head of the list
  // below.
  for (const char* bad : {"v1.2", "1.2.3", "v1.2.3-rc1"}) version(fs::path("versions") / bad, "v9.9.9", {});
  auto s = load();
  auto list = s->ListVersions();
  std::vector<std::string> order;
  for (const auto& v : list) order.push_back(v.Version);
  // "v01.2.5" ranks as 1.2.5, just above 1.2.4, and keeps its leading zero in the reported text.
  EXPECT_EQ(order, (std::vector<std::string>{"v1.10.0", "v1.9.0", "v01.2.5", "v1.2.4"}));
  EXPECT_FALSE(list[0].Complete);
  // The manifest states 3 bytes for the one-byte "b", so only that file is missing while "a" and
  // "c" stay available.
  EXPECT_EQ(list[0].Missing, std::vector<std::string>{"b"});
  EXPECT_TRUE(list[1].Complete);  // no files listed
  EXPECT_FALSE(s->HasCompleteVersion("v1.10.0"));
  EXPECT_TRUE(s->versionFile("v1.10.0", "a").has_value());
  EXPECT_FALSE(s->versionFile("v1.10.0", "b").has_value());
  EXPECT_TRUE(s->versionFile("v1.2.4", "a").has_value());
  // The directory name is not a key: this version is found only under v1.2.4, which its manifest
  // states.
  EXPECT_FALSE(s->versionFile("v1.2.3", "a").has_value());
  EXPECT_TRUE(logged("release: skip non-strict version dir \"v1.2\" (not ^vX.Y.Z$; download route would 404)"));
  EXPECT_TRUE(logged("release: skip non-strict version dir \"v1.2.3-rc1\" (not ^vX.Y.Z$; download route would 404)"));
  EXPECT_TRUE(logged("release: version v1.10.0 loaded, 2/3 files available"));
}

// A missing component counts as 0, so "v1.2" is below "v1.2.1" but not above or below "v1.2.0". In
// the last case the unreadable first component must come out as 0, so that the second one decides,
// 1 against 2.
TEST(SemverLess, LaxNumericOrder) {
  EXPECT_TRUE(semverLess("v1.9.0", "v1.10.0"));
  EXPECT_FALSE(semverLess("v1.10.0", "v1.9.0"));
  EXPECT_TRUE(semverLess("v1.2", "v1.2.1"));
  EXPECT_FALSE(semverLess("v1.2.0", "v1.2"));
  EXPECT_TRUE(semverLess("vx.1", "v0.2"));
}

TEST(ManifestJSON, WritesAllKeysInOrderAndNullFiles) {
  Manifest m;
  m.Version = "v1";
  EXPECT_EQ(*base::json::Encode(m),
            "{\"version\":\"v1\",\"released_at\":\"\",\"min_compatible_version\":\"\",\"notes\":\"\",\"files\":null}");
  // Given as b before a, yet written as a before b, because the map orders its keys.
  m.Files = std::map<std::string, FileInfo>{{"b", {"bb", 2}}, {"a", {"aa", 1}}};
  EXPECT_EQ(*base::json::Encode(m),
            "{\"version\":\"v1\",\"released_at\":\"\",\"min_compatible_version\":\"\",\"notes\":\"\",\"files\":"
            "{\"a\":{\"sha256\":\"aa\",\"size\":1},\"b\":{\"sha256\":\"bb\",\"size\":2}}}");
}

// The refused v3 directories all carry higher numbers than v2.42.0, so accepting any of them would
// change the latest version. Each is wrong in one way: no arm64 build, a manifest version unlike
// the directory name, or a wrong size.
TEST_F(ReleaseDir, TermRelayVersionsAreAllOrNothing) {
  version("term-relay/v2.42.0", "v2.42.0",
          {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}, {"termgw-linux-riscv64", "C"}});
  version("term-relay/v1.9.0", "v1.9.0", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}});
  version("term-relay/v1.10.0", "v1.10.0", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}});
  version("term-relay/v3.0.0", "v3.0.0", {{"termgw-linux-amd64", "A"}});
  version("term-relay/v3.1.0", "v3.1.1", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}});
  // "BB" is two bytes but is listed as 1, so its digest matches and the size check alone must
  // refuse the version.
  version("term-relay/v3.2.0", "v3.2.0", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "BB", "", 1}});
  // Leading zeros are refused here, although the archive accepts "v01.2.5".
  version("term-relay/v2.042.0", "v2.042.0", {{"termgw-linux-amd64", "A"}, {"termgw-linux-arm64", "B"}});
  // A plain file among the version directories must not disturb the load.
  write("term-relay/README", "x");
  auto s = load();
  EXPECT_EQ(s->LatestTermRelayVersion(), "v2.42.0");
  auto riscv = s->TermRelayArtifact("v2.42.0", "riscv64");
  ASSERT_TRUE(riscv);
  EXPECT_EQ(riscv->Name, "termgw-linux-riscv64");
  EXPECT_EQ(riscv->SHA256, crypto::SHA256Hex("C"));
  EXPECT_EQ(riscv->Size, 1);
  // Upper case, an underscore and a name of 17 characters, one more than the 16 allowed.
  for (const char* arch : {"AMD64", "amd_64", "abcdefghijklmnopq"}) EXPECT_FALSE(s->TermRelayArtifact("v2.42.0", arch));
  EXPECT_FALSE(s->TermRelayArtifact("v3.0.0", "amd64"));
  EXPECT_TRUE(logged("release: term-relay \"v3.0.0\" skipped: manifest lacks termgw-linux-arm64 (a version must carry "
                     "both amd64 and arm64)"));
  EXPECT_TRUE(logged("release: term-relay \"v3.1.0\" skipped: manifest version \"v3.1.1\" != dir name"));
  EXPECT_TRUE(logged("release: term-relay \"v3.2.0\" skipped: termgw-linux-arm64: size mismatch"));
  EXPECT_TRUE(logged("release: term-relay \"v2.042.0\" skipped: dir name is not a strict vX.Y.Z"));
  EXPECT_TRUE(logged("release: term-relay v2.42.0 loaded, 3 file(s)"));
}

TEST(SoftSem, SlotsAreTakenWaitedForOverflowedAndGivenBackOnce) {
  // One slot and a short wait: with the slot held by the first caller, the second runs out its 50
  // ms and goes on without one.
  softSem gate(1, std::chrono::milliseconds(50));
  auto bg = base::Context::Background();
  auto [first, o1] = gate.acquire(bg);
  EXPECT_EQ(o1, "direct");
  auto [none, o2] = gate.acquire(bg);
  EXPECT_EQ(o2, "overflow");
  // An overflowed download holds no slot, so its release must leave the count at 1.
  none();
  EXPECT_EQ(gate.InUse(), 1);
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  // Cancelled before the call while the slot is still taken, so the outcome must be "canceled",
  // not "overflow".
  cancel();
  EXPECT_EQ(gate.acquire(ctx).second, "canceled");
  // The long wait leaves the other thread ample time to give the slot back, so the result is
  // "waited" and not "overflow".
  softSem slow(1, std::chrono::seconds(30));
  auto [held, o3] = slow.acquire(bg);
  // Releasing before the main thread queues would make its outcome "direct", so the thread polls
  // Waiting first. The loop is bounded, so a waiter that never appears cannot hang the test.
  std::thread later([&, rel = held] {
    // Given back once the second acquire waits for it.
    for (int i = 0; i < 30000 && slow.Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rel();
    rel();  // a second call gives nothing back
  });
  auto [next, o4] = slow.acquire(bg);
  later.join();
  EXPECT_EQ(o4, "waited");
  // The slot now belongs to next. Had the second rel() counted, the number in use would be 0 here.
  EXPECT_EQ(slow.InUse(), 1);
  next();
  EXPECT_EQ(slow.InUse(), 0);
}

// The directory does not exist, which gives an empty service; the gates work without any release.
TEST(DownloadLimits, ChangesKeepTheObserverAndOldSlotsGoBackToTheirGate) {
  auto s = New("/nonexistent-release-dir", [](std::string_view) {});
  std::vector<std::string> seen;
  s->SetDownloadSlotObserver([&](std::string_view pool, std::string_view outcome, base::Duration) {
    seen.push_back(std::string(pool) + "/" + std::string(outcome));
  });
  auto bg = base::Context::Background();
  // acquire returns the release function, and the trailing call gives the slot back straight away.
  s->currentLimits()->acquire(bg, "fleet")();  // no gates yet: observed as direct
  s->SetDownloadLimits(1, 0, base::Duration::zero());
  // This reference keeps the old set of gates alive after the next change replaces it.
  auto old = s->currentLimits();
  auto held = old->acquire(bg, "fleet");
  s->currentLimits()->acquire(bg, "manual")();  // no manual gate
  s->SetDownloadLimits(1, 1, std::chrono::seconds(1));
  // The fleet gate has one slot. If the one still held from the old gate counted here, this call
  // would wait a second and be reported as "overflow".
  auto fresh = s->currentLimits()->acquire(bg, "fleet");  // the new gate starts empty
  EXPECT_EQ(old->fleet->InUse(), 1);
  held();
  EXPECT_EQ(old->fleet->InUse(), 0);
  fresh();
  // One entry for each of the four acquires, in call order; giving a slot back reports nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"fleet/direct", "fleet/direct", "manual/direct", "fleet/direct"}));
}

TEST(PoolForRequest, ViaWebOrInstallerNamesAreManual) {
  struct Case {
    std::string target, name, pool;
  };
  // The file name is passed apart from the target, so "/f" alone decides nothing. "WEB" does not
  // match, and that case falls back to the name.
  for (const auto& c : std::vector<Case>{{"/f", "velta-linux-install.tar.gz", "manual"},
                                         {"/f", "agent-linux-amd64", "fleet"},
                                         {"/f?via=web", "agent-linux-amd64", "manual"},
                                         {"/f?via=WEB", "agent-linux-amd64", "fleet"},
                                         {"/f", "velta.msi", "manual"}}) {
    auto r = httpd::Request::Make("GET", c.target);
    // Stops the test before the dereference below if the request could not be made.
    ASSERT_TRUE(r);
    EXPECT_EQ(poolForRequest(*r, c.name), c.pool) << c.target << " " << c.name;
  }
}

TEST(RequestRange, SingleRangesOnlyAndWholeFileOtherwise) {
  const std::string tag = "\"sha256-ab\"";
  struct Case {
    std::optional<std::string> range, ifRange;
    std::int64_t size;
    byteRange::Kind kind;
    // Compared for Part only; the zeros in the other rows are not checked.
    std::int64_t start, length;
  };
  using K = byteRange::Kind;
  // With 1000 bytes the last position is 999: "990-5000" is cut to 990-999, 10 bytes, and "-10"
  // means the same ten. Both ends count, so "10-20" is 11 bytes. A start at 1000 or a suffix of 0
  // cannot be satisfied, whereas a reversed range, several ranges, or a number of 19 digits, one
  // over the limit, yields the whole file. An If-Range value must equal the entity tag; a date
  // does not count.
  for (const auto& c : std::vector<Case>{
           {"bytes=0-", {}, 1000, K::Part, 0, 1000},
           {"bytes=500-100", {}, 1000, K::Whole, 0, 0},
           {"bytes=990-5000", {}, 1000, K::Part, 990, 10},
           {"bytes=1000-", {}, 1000, K::Unsatisfiable, 0, 0},
           {"bytes=-0", {}, 1000, K::Unsatisfiable, 0, 0},
           {"bytes=-5000", {}, 1000, K::Part, 0, 1000},
           {"bytes=-10", {}, 1000, K::Part, 990, 10},
           {"bytes=0-0,5-9", {}, 1000, K::Whole, 0, 0},
           {"items=0-9", {}, 1000, K::Whole, 0, 0},
           {"bytes=abc-", {}, 1000, K::Whole, 0, 0},
           {"bytes=1234567890123456789-", {}, 1000, K::Whole, 0, 0},
           {"bytes=+5-", {}, 1000, K::Whole, 0, 0},
           {"bytes=5", {}, 1000, K::Whole, 0, 0},
           {"bytes", {}, 1000, K::Whole, 0, 0},
           {"BYTES = 10 - 20", {}, 1000, K::Part, 10, 11},
           {"bytes=10-20", tag, 1000, K::Part, 10, 11},
           {"bytes=10-20", "Wed, 21 Oct 2015 07:28:00 GMT", 1000, K::Whole, 0, 0},
           {"bytes=10-20", "\"sha256-other\"", 1000, K::Whole, 0, 0},
           {"bytes=0-", {}, 0, K::Whole, 0, 0},
           {{}, {}, 1000, K::Whole, 0, 0},
       }) {
    // The views point into the strings of c, which live until the loop ends.
    auto got = requestRange(c.range ? std::optional<std::string_view>(*c.range) : std::nullopt,
                            c.ifRange ? std::optional<std::string_view>(*c.ifRange) : std::nullopt, c.size, tag);
    std::string label = c.range.value_or("(none)");
    EXPECT_EQ(got.kind, c.kind) << label;
    if (c.kind == K::Part) {
      EXPECT_EQ(got.start, c.start) << label;
      EXPECT_EQ(got.length, c.length) << label;
    }
  }
}

}  // namespace
}  // namespace release
