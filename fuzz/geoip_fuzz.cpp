// The region database reader: the loader the server runs at start-up and
// the in-memory and file-reading searchers.
//
// A database is at least 512 KiB (its vector index), so random bytes never
// get past the header. The input is instead a small description that the
// harness turns into a database: a family, up to 16 address ranges with
// their region texts, then patches that overwrite fields of the built file
// (header fields, vector entries, segment records, raw bytes, its length).
//   - The three searchers (in memory, reading the file, reading it with the
//     vector index cached) agree on every probe, error for error, whatever
//     the content: none reads outside the data.
//   - Unpatched, the database is complete: every probe (each range's ends,
//     the addresses just outside them, fixed ones) finds the region of the
//     range holding it, or none.
//   - When the flags ask for it (one input in four), the loader too: it
//     loads an unpatched database, and once loaded (its checker passed)
//     every search succeeds. The loaded classifier labels a public address
//     with the normalised region the searcher finds, and a label is its own
//     normal form.
//
// An input of a whole database's size or more is read as the file itself
// (the raw form the earlier corpus holds).
//
// Large blocks: ASan maps every block above 128 KiB afresh and unmaps it
// when freed, and on this kind of virtual machine each fresh page costs
// tens of microseconds, so the four or five database-sized strings of one
// input took ~15 ms each. The harness keeps such blocks in a pool of its
// own, with ASan's checks done by hand: a poisoned page before each block,
// the bytes past the requested size poisoned, the whole block poisoned
// while it is free (a block is reused at once, so a use after free is seen
// only until then). Smaller blocks go to ASan's allocator as usual.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/netip.h"
#include "internal/geoip/geoip.h"
#include "internal/geoip/xdb/testutil.h"
#include "internal/geoip/xdb/xdb.h"

#if defined(__SANITIZE_ADDRESS__)
#define GEOIP_FUZZ_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GEOIP_FUZZ_POOL 1
#endif
#endif

#ifdef GEOIP_FUZZ_POOL
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

namespace {

constexpr std::size_t kBigBlock = 128 << 10;
constexpr std::size_t kGuard = 4096;

struct Block {
  char* base = nullptr;  // the guard page, then cap bytes
  std::size_t cap = 0;
  bool used = false;
};
// Static, so that the pool itself allocates nothing. The harness runs on
// one thread.
Block blocks[32];
std::size_t blockCount = 0;

char* userOf(const Block& b) { return b.base + kGuard; }

void* bigAlloc(std::size_t n) {
  Block* best = nullptr;
  for (std::size_t i = 0; i < blockCount; ++i) {
    Block& b = blocks[i];
    if (!b.used && b.cap >= n && (!best || b.cap < best->cap)) best = &b;
  }
  if (!best) {
    if (blockCount == std::size(blocks)) return nullptr;
    const std::size_t cap = (n + (64 << 10) - 1) & ~std::size_t((64 << 10) - 1);
    void* m = ::mmap(nullptr, kGuard + cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    best = &blocks[blockCount++];
    *best = {static_cast<char*>(m), cap, false};
    ASAN_POISON_MEMORY_REGION(best->base, kGuard + cap);
    // The leak checker looks for pointers in the blocks too.
    __lsan_register_root_region(userOf(*best), cap);
  }
  best->used = true;
  ASAN_UNPOISON_MEMORY_REGION(userOf(*best), n);
  return userOf(*best);
}

bool bigFree(void* p) {
  for (std::size_t i = 0; i < blockCount; ++i) {
    Block& b = blocks[i];
    if (userOf(b) != p) continue;
    FUZZ_CHECK(b.used, "double free of a large block");
    b.used = false;
    ASAN_POISON_MEMORY_REGION(userOf(b), b.cap);
    return true;
  }
  return false;
}

void* allocate(std::size_t n) {
  void* p = n >= kBigBlock ? bigAlloc(n) : nullptr;
  if (!p) p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p && !bigFree(p)) std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif  // GEOIP_FUZZ_POOL

namespace {

namespace xdb = geoip::xdb;
using Bytes = std::vector<std::uint8_t>;

const std::string& dbPath() {
  static const std::string path = [] {
    // Memory-backed where there is one: the file is rewritten for every input.
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/coord-geoip-fuzz-" + std::to_string(::getpid()) + ".xdb";
    std::atexit([] { std::remove(dbPath().c_str()); });
    return p;
  }();
  return path;
}

// Rewrites the file in place (its pages stay), then cuts it to size.
void writeFile(std::string_view content) {
  const int fd = ::open(dbPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot write the database file");
  for (std::size_t at = 0; at < content.size();) {
    const ssize_t n = ::pwrite(fd, content.data() + at, content.size() - at, static_cast<off_t>(at));
    FUZZ_CHECK(n > 0, "cannot write the database file");
    at += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::ftruncate(fd, static_cast<off_t>(content.size())) == 0, "cannot cut the database file");
  ::close(fd);
}

// Reads the description; past its end every read gives zeros.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return at_ >= in_.size(); }
  std::uint8_t byte() { return at_ < in_.size() ? static_cast<std::uint8_t>(in_[at_++]) : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::string_view take(std::size_t n) {
    n = std::min(n, in_.size() - std::min(at_, in_.size()));
    auto s = in_.substr(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

std::string addrText(const Bytes& b) {
  if (b.size() == 4) return base::Addr::From4({b[0], b[1], b[2], b[3]}).String();
  std::array<std::uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return base::Addr::From16(a).String();
}

// b plus or minus one, false when it wraps.
bool step(Bytes& b, bool up) {
  for (std::size_t i = b.size(); i-- > 0;) {
    if (up ? b[i]++ != 0xff : b[i]-- != 0) return true;
  }
  return false;
}

struct Range {
  Bytes start, end;
  std::string region;
};

// Up to 16 sorted, disjoint ranges, each spanning at most four vector slots.
std::vector<Range> readRanges(Reader& r, std::size_t n) {
  std::vector<Range> out;
  const std::size_t count = r.byte() % 17;
  for (std::size_t k = 0; k < count; ++k) {
    Range g;
    g.start.resize(n);
    for (auto& b : g.start) b = r.byte();
    const std::uint8_t shape = r.byte();
    g.end = g.start;
    std::uint32_t slot = (static_cast<std::uint32_t>(g.start[0]) << 8 | g.start[1]) + (shape & 3);
    slot = std::min<std::uint32_t>(slot, 0xffff);
    g.end[0] = static_cast<std::uint8_t>(slot >> 8);
    g.end[1] = static_cast<std::uint8_t>(slot);
    for (std::size_t i = 2; i < n; ++i) g.end[i] = r.byte();
    if (g.end < g.start) g.end = g.start;
    g.region = std::string(r.take(r.byte() % 48));
    out.push_back(std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> kept;
  for (auto& g : out) {
    if (!kept.empty() && g.start <= kept.back().end) continue;
    kept.push_back(std::move(g));
  }
  return kept;
}

void putLE(std::string& db, std::uint64_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n && at + i < db.size(); ++i) db[at + i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t le32(std::string_view db, std::uint64_t at) {
  std::uint32_t v = 0;
  if (at > db.size() || db.size() - at < 4) return 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(db[at + i])) << (8 * i);
  return v;
}

// Applies the rest of the description as patches of six bytes each; true
// when any was applied.
bool patch(Reader& r, std::string& db, const std::vector<Range>& ranges, std::size_t seg) {
  const std::uint32_t first = le32(db, 8), last = le32(db, 12);
  const std::size_t records = first != 0 && last >= first ? (last - first) / seg + 1 : 0;
  bool any = false;
  while (!r.done() && !db.empty()) {
    const std::uint8_t kind = r.byte(), idx = r.byte();
    const std::uint32_t v = r.u32();
    any = true;
    switch (kind % 6) {
      case 0:  // a header field: version, policy, created, first, last, family, pointer size
        putLE(db, std::min<std::size_t>(idx % 20, 16) & ~std::size_t{1}, v, (idx & 0x80) ? 4 : 2);
        break;
      case 1: {  // one end of a vector entry, of a range's slot or any slot
        std::size_t slot = idx * 257u + (v >> 16);
        if (!ranges.empty() && (idx & 1)) {
          const auto& start = ranges[idx / 2 % ranges.size()].start;
          slot = start[0] * 256u + start[1];
        }
        const std::uint64_t at = xdb::HeaderInfoLength + (slot % 65536) * xdb::VectorIndexSize + ((idx & 2) ? 4 : 0);
        // Small values move the pointer by whole records, large ones set it.
        const std::int64_t moved =
            std::int64_t{le32(db, at)} + static_cast<std::int8_t>(v) * static_cast<std::int64_t>(seg);
        putLE(db, at, (v & 0xffff) < 0x100 ? static_cast<std::uint32_t>(moved) : v, 4);
        break;
      }
      case 2: {  // a field of a segment record: its start, end, region length or pointer
        if (records == 0) break;
        const std::uint64_t rec = first + (idx % records) * seg, n = (seg - 6) / 2;
        const std::uint64_t field[] = {rec, rec + n - 1, rec + n, rec + 2 * n - 1, rec + 2 * n, rec + 2 * n + 2};
        putLE(db, field[(v >> 24) % 6], v, (v >> 24) % 6 == 4 ? 2 : 1 + ((v >> 28) & 3));
        break;
      }
      case 3:  // cut the file short
        db.resize(db.size() - std::min<std::size_t>(db.size(), v % (2 * seg * (records + 1)) + (idx & 1)));
        break;
      case 4:  // extra bytes at the end
        db.append(idx % 64, static_cast<char>(v));
        break;
      default:  // any byte
        db[v % db.size()] = static_cast<char>(idx);
    }
  }
  return any;
}

constexpr std::string_view kProbes4[] = {"0.0.0.0", "1.0.0.1", "14.17.3.3", "8.8.8.8", "255.255.255.255"};
constexpr std::string_view kProbes6[] = {"::", "2001:db8::1", "2400:3200::1",
                                         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};

bool publicAddr(std::string_view text) {
  auto a = base::ParseAddr(text);
  return a && !a->IsPrivate() && !a->IsLoopback() && !a->IsUnspecified() && !a->IsLinkLocalUnicast();
}

// An address to search: its bytes (as the database holds them) and text.
struct Probe {
  Bytes ip;
  std::string text;
};

Probe probe(const Bytes& b) { return {b, addrText(b)}; }
Probe probe(std::string_view text) {
  auto a = base::MustParseAddr(text);
  if (a.Is4()) {
    auto v = a.As4();
    return {Bytes(v.begin(), v.end()), std::string(text)};
  }
  auto v = a.As16();
  return {Bytes(v.begin(), v.end()), std::string(text)};
}

void checkLabels(std::string_view in, const xdb::Version& v, const geoip::Loaded& loaded, xdb::Searcher& mem,
                 const std::vector<Probe>& probes) {
  for (const auto& p : probes) {
    const std::string& ip = p.text;
    const std::string label = loaded.classifier->Classify(ip);
    FUZZ_CHECK(geoip::normalize(label) == label, in, ip, label);
    auto region = mem.Search(ip);
    if (!region || loaded.err) continue;
    const std::string want = publicAddr(ip) ? geoip::normalize(*region) : std::string();
    // A v4 probe on a v6 database (and the other way) finds nothing.
    if (xdb::ParseIP(ip)->size() == static_cast<std::size_t>(v.Bytes)) FUZZ_CHECK(label == want, in, ip, label, want);
  }
}

// The searchers over one content: in memory, reading the file, reading the
// file with the vector index cached. They agree on every probe, error for
// error. With load, also the loader, whose checker makes every search
// succeed, and its classifier.
void readBack(std::string_view in, std::string_view db, const std::vector<Probe>& probes,
              const std::vector<Range>* exact, bool load) {
  writeFile(db);
  std::optional<geoip::Loaded> loaded;
  if (load) loaded = geoip::Load(dbPath());
  auto header = xdb::LoadHeaderFromBuff(db);
  auto version = header ? xdb::VersionFromHeader(*header) : base::Result<xdb::Version>(base::Fail(header.error()));
  if (!version) {
    FUZZ_CHECK(!exact, in);
    if (!loaded) return;
    FUZZ_CHECK(loaded->err, in);
    for (const auto& p : probes) FUZZ_CHECK(loaded->classifier->Classify(p.text).empty(), in, p.text);
    return;
  }
  // With a known family the loader refuses exactly what its checker does.
  const bool checked = loaded && !loaded->err;
  if (exact && loaded) FUZZ_CHECK(checked, in, loaded->err->Text());

  auto mem = xdb::NewWithBuffer(*version, std::string(db));
  FUZZ_CHECK(mem, in);
  auto file = xdb::NewSearcher(*version, dbPath(), "", std::nullopt);
  FUZZ_CHECK(file, in);
  std::string index;
  if (db.size() >= xdb::HeaderInfoLength) index = db.substr(xdb::HeaderInfoLength, xdb::VectorIndexLength);
  auto cached = xdb::NewSearcher(*version, dbPath(), index, std::nullopt);
  FUZZ_CHECK(cached, in);
  for (const auto& [bytes, ip] : probes) {
    auto a = (*mem)->Search(std::span<const std::uint8_t>(bytes));
    auto b = (*file)->Search(std::span<const std::uint8_t>(bytes));
    auto c = (*cached)->Search(std::span<const std::uint8_t>(bytes));
    if (bytes.size() != static_cast<std::size_t>(version->Bytes)) {
      FUZZ_CHECK(!a && !b && !c, in, ip);
      continue;
    }
    FUZZ_CHECK(a.has_value() == b.has_value() && a.has_value() == c.has_value(), in, ip);
    if (a) FUZZ_CHECK(*a == *b && *a == *c, in, ip);
    if (checked) FUZZ_CHECK(a, in, ip, a.error().Text());
    if (!exact) continue;
    std::string want;
    for (const auto& g : *exact) {
      if (g.start <= bytes && bytes <= g.end) want = g.region;
    }
    FUZZ_CHECK(a && *a == want, in, ip, a ? *a : a.error().Text(), want);
  }
  if (loaded) checkLabels(in, *version, *loaded, **mem, probes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  if (size >= xdb::HeaderInfoLength + xdb::VectorIndexLength) {
    std::vector<Probe> probes;
    for (auto ip : kProbes4) probes.push_back(probe(ip));
    for (auto ip : kProbes6) probes.push_back(probe(ip));
    readBack(in, in, probes, nullptr, true);
    return 0;
  }

  Reader r(in);
  const std::uint8_t flags = r.byte();
  const int family = (flags & 1) ? 6 : 4;
  const std::size_t n = family == 4 ? 4 : 16, seg = family == 4 ? 14 : 38;
  // Structure 2 holds IPv4 only: with an IPv6 family it is a corrupt file.
  const std::uint16_t structure = (flags & 2) ? 2 : 3;
  // The loader checks all 64 Ki vector entries, several times the cost of
  // the rest under the sanitizers: one input in four takes it.
  const bool load = (flags & 0x0c) == 0x0c;
  const auto ranges = readRanges(r, n);

  std::vector<xdb::testing::Range> texts;
  for (const auto& g : ranges) texts.push_back({addrText(g.start), addrText(g.end), g.region});
  std::string db = xdb::testing::Build(family, texts, structure);
  const bool patched = patch(r, db, ranges, seg) || (family == 6 && structure == 2);

  std::vector<Probe> probes;
  for (const auto& g : ranges) {
    probes.push_back(probe(g.start));
    probes.push_back(probe(g.end));
    Bytes before = g.start, after = g.end;
    if (step(before, false)) probes.push_back(probe(before));
    if (step(after, true)) probes.push_back(probe(after));
  }
  using Texts = std::span<const std::string_view>;
  for (auto ip : family == 4 ? Texts(kProbes4) : Texts(kProbes6)) probes.push_back(probe(ip));
  probes.push_back(probe(family == 4 ? "2001:db8::1" : "10.1.2.3"));  // the other family
  readBack(in, db, probes, patched ? nullptr : &ranges, load);
  return 0;
}
