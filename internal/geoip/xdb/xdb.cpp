// The xdb region database reader: checking the header and index bounds
// and searching an IPv4 address's region.
#include "internal/geoip/xdb/xdb.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "internal/base/netip.h"

namespace geoip::xdb {

// A segment record is the start address, the end address, a 2-byte region length and a 4-byte
// region pointer: 2 * 4 + 2 + 4 = 14 here and 2 * 16 + 2 + 4 = 38 for IPv6.
const Version IPv4{.Id = 4, .Name = "IPv4", .Bytes = 4, .SegmentIndexSize = 14};
const Version IPv6{.Id = 6, .Name = "IPv6", .Bytes = 16, .SegmentIndexSize = 38};

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before the shift: as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Reads go through unsigned bytes because char may be signed, and a byte such as 0xff would then
// spread its sign into the decoded integers.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

base::Error sysError(int err) { return base::Error(std::strerror(err)); }

// Whether [offset, offset+length) lies inside a buffer of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Subtracting instead of adding avoids overflow in offset + length. With size 100, offset 90 and
  // length 20 the test is 20 <= 10, so the range is refused. The first test keeps the subtraction
  // from wrapping.
  return offset <= size && length <= size - offset;
}

}  // namespace

int Version::IPCompare(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> rec) const {
  const std::size_t n = static_cast<std::size_t>(Bytes);
  if (Id == 4) {
    // The record holds the address as a little-endian integer: its bytes
    // reversed are the network order.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t r = rec[n - 1 - i];
      if (ip[i] != r) return ip[i] < r ? -1 : 1;
    }
    return 0;
  }
  const int c = std::memcmp(ip.data(), rec.data(), n);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string Version::String() const {
  return fmt::format("{{id:{}, name:{}, bytes:{}, segment_index_size:{}}}", Id, Name, Bytes, SegmentIndexSize);
}

base::Result<std::string> LoadContent(std::istream& in) {
  // A stream that was read before may still carry a fail flag, which would make the seek fail, so
  // the flags are cleared first.
  in.clear();
  in.seekg(0, std::ios::beg);
  if (!in) return base::Fail(base::Error("seek to get xdb file length: seek failed"));
  std::string out;
  // The last block is usually shorter than the buffer, and read then reports failure although
  // bytes arrived. The gcount test in the loop keeps those bytes.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return base::Fail(base::Error("read xdb content: read failed"));
  return out;
}

base::Result<std::string> LoadContentFromFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    auto cause = sysError(errno);
    return base::Fail(base::Error::WithCause(fmt::format("open xdb file `{}`: {}", path, cause.Text()), cause));
  }
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int err = errno;
  std::fclose(f);
  if (failed) {
    auto cause = sysError(err);
    return base::Fail(base::Error::WithCause(fmt::format("read xdb file `{}`: {}", path, cause.Text()), cause));
  }
  return out;
}

base::Result<Header> NewHeader(std::span<const std::uint8_t> b) {
  // The last field read is the two bytes at offset 18, so 20 bytes are the least that can be
  // decoded.
  if (b.size() < 20) return base::Fail(base::Error("invalid input buffer"));
  return Header{.Version = le16(&b[0]),
                .IndexPolicy = le16(&b[2]),
                .CreatedAt = le32(&b[4]),
                .StartIndexPtr = le32(&b[8]),
                .EndIndexPtr = le32(&b[12]),
                .IPVersion = le16(&b[16]),
                .RuntimePtrBytes = le16(&b[18])};
}

base::Result<Header> LoadHeaderFromBuff(std::string_view content) {
  // Content shorter than the header is passed on at its real length, and NewHeader decides whether
  // it is enough.
  return NewHeader(std::span(bytes(content), std::min(content.size(), HeaderInfoLength)));
}

base::Result<Version> VersionFromHeader(const Header& h) {
  // Structure 2 is IPv4 whatever the IPVersion field holds; only structure 3 consults it.
  if (h.Version == 2) return IPv4;
  if (h.Version == 3) {
    if (h.IPVersion == 4) return IPv4;
    if (h.IPVersion == 6) return IPv6;
    return base::Fail(base::Error(fmt::format("invalid version `{}`", h.IPVersion)));
  }
  return base::Fail(base::Error(fmt::format("invalid version `{}`", h.Version)));
}

base::Result<std::vector<std::uint8_t>> ParseIP(std::string_view text) {
  auto a = base::ParseAddr(text);
  if (!a || !a->Zone().empty()) return base::Fail(base::Error(fmt::format("invalid ip address: {}", text)));
  if (a->Is4() || a->Is4In6()) {
    auto b = a->As4();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  auto b = a->As16();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

// Works from the outside in: the size first, then the header's segment range, the vector entries
// and the segment records. Each step reads memory that the steps before it have shown to be
// present, so the order must be kept.
base::Result<void> Validate(const Version& v, std::string_view content) {
  const std::uint64_t size = content.size();
  const std::uint64_t dataStart = HeaderInfoLength + VectorIndexLength;
  const std::uint64_t seg = static_cast<std::uint64_t>(v.SegmentIndexSize);
  if (size < dataStart) {
    return base::Fail(base::Error(
        fmt::format("truncated xdb content: {} bytes, the header and vector index need {}", size, dataStart)));
  }
  TRY_ASSIGN(h, LoadHeaderFromBuff(content));
  const std::uint64_t first = h.StartIndexPtr, last = h.EndIndexPtr;
  // Both pointers at zero mean a database without segment records. That is accepted, but then a
  // vector entry with two nonzero pointers is corrupt.
  const bool noRecords = first == 0 && last == 0;
  // last < first is tested before last - first, since the unsigned difference would wrap. last is
  // where the final record starts, so a whole record must still fit from there.
  if (!noRecords && (first < dataStart || last < first || (last - first) % seg != 0 || !inside(last, seg, size))) {
    return base::Fail(base::Error(fmt::format("corrupt xdb content: segment index {}..{} outside the {} bytes",
                                              first, last, size)));
  }
  const std::uint8_t* p = bytes(content);
  for (std::uint64_t slot = 0; slot < VectorIndexRows * VectorIndexCols; ++slot) {
    const std::uint8_t* e = p + HeaderInfoLength + slot * VectorIndexSize;
    const std::uint64_t sp = le32(e), ep = le32(e + 4);
    if (sp == 0 || ep == 0) continue;  // no record for this slot
    // The order matters here as well: sp < first and ep < sp are ruled out before the differences
    // are taken. The remainders make sure that both pointers fall on record boundaries, where the
    // binary search will read.
    if (noRecords || sp < first || ep < sp || ep > last || (sp - first) % seg != 0 || (ep - sp) % seg != 0) {
      return base::Fail(base::Error(fmt::format("corrupt xdb content: vector entry {} points to {}..{}", slot, sp, ep)));
    }
  }
  if (noRecords) return {};
  // last is included, and the loop lands on it exactly because the distance is a multiple of seg.
  // The 64-bit offset cannot wrap when last is near the 32-bit limit.
  for (std::uint64_t off = first; off <= last; off += seg) {
    const std::uint8_t* r = p + off + 2 * static_cast<std::uint64_t>(v.Bytes);
    const std::uint64_t len = le16(r), ptr = le32(r + 2);
    // A record of length 0 has no text, so its pointer is not checked; Search does not follow it
    // either.
    if (len > 0 && !inside(ptr, len, size)) {
      return base::Fail(base::Error(
          fmt::format("corrupt xdb content: segment record at {} points to region {}+{}", off, ptr, len)));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------

Searcher::~Searcher() { Close(); }

// Can be called more than once, as the destructor calls it again. In memory mode it changes
// nothing. A file searcher that has been closed falls through to the empty content_, so its later
// reads fail as incomplete.
void Searcher::Close() {
  if (db_) std::fclose(db_);
  db_ = nullptr;
}

base::Result<std::string> Searcher::read(std::uint64_t offset, std::size_t length) {
  const auto incomplete = [&] {
    return base::Fail(base::Error(fmt::format("incomplete read: readed bytes should be {}", length)));
  };
  // No open file means memory mode, where the bytes come from content_ and io_count_ stays as it
  // is.
  if (!db_) {
    if (!inside(offset, length, content_.size())) return incomplete();
    return content_.substr(static_cast<std::size_t>(offset), length);
  }
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      fseeko(db_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    auto cause = sysError(errno);
    return base::Fail(base::Error::WithCause(fmt::format("seek to {}: {}", offset, cause.Text()), cause));
  }
  ++io_count_;
  std::string buf(length, '\0');
  const std::size_t n = std::fread(buf.data(), 1, length, db_);
  if (n < length && std::ferror(db_)) {
    auto cause = sysError(errno);
    // The stream's error and end-of-file flags stay set until cleared, so they are reset here and
    // after a short read; otherwise a later search would see them.
    std::clearerr(db_);
    return base::Fail(base::Error::WithCause(fmt::format("handle read: {}", cause.Text()), cause));
  }
  std::clearerr(db_);
  if (n < length) return incomplete();
  return buf;
}

base::Result<std::string> Searcher::Search(std::string_view ipText) {
  auto ip = ParseIP(ipText);
  if (!ip) return base::Fail(base::Wrap(ip.error(), fmt::format("parse ip {}", ipText)));
  return Search(std::span<const std::uint8_t>(*ip));
}

base::Result<std::string> Searcher::Search(std::span<const std::uint8_t> ip) {
  // Besides refusing the wrong family, this guarantees that ip[0] and ip[1] exist and that
  // IPCompare gets as many bytes as it reads.
  if (ip.size() != static_cast<std::size_t>(version_.Bytes)) {
    return base::Fail(base::Error(fmt::format("invalid ip address({} expected)", version_.Name)));
  }
  io_count_ = 0;

  // The offset counts from the start of the vector index, not of the file. For 14.16.x.x it is 14
  // * 256 * 8 + 16 * 8 = 28800. The cached index is addressed with it directly, while a read of
  // the database adds the 256 header bytes.
  const std::uint64_t entry = static_cast<std::uint64_t>(ip[0]) * VectorIndexCols * VectorIndexSize +
                              static_cast<std::uint64_t>(ip[1]) * VectorIndexSize;
  std::uint64_t sptr = 0, eptr = 0;
  const auto wrapVector = [&](const base::Error& e) {
    return base::Wrap(e, fmt::format("read vector index block at {}", HeaderInfoLength + entry));
  };
  if (!vector_index_.empty()) {
    if (!inside(entry, VectorIndexSize, vector_index_.size())) {
      return base::Fail(wrapVector(
          base::Error(fmt::format("incomplete read: readed bytes should be {}", VectorIndexSize))));
    }
    sptr = le32(bytes(vector_index_) + entry);
    eptr = le32(bytes(vector_index_) + entry + 4);
  } else {
    TRY_ASSIGN(buf, read(HeaderInfoLength + entry, VectorIndexSize), wrapVector);
    sptr = le32(bytes(buf));
    eptr = le32(bytes(buf) + 4);
  }
  // A zero pointer marks a slot without records, which is an empty answer and not an error.
  if (sptr == 0 || eptr == 0) return std::string();

  const std::uint64_t seg = static_cast<std::uint64_t>(version_.SegmentIndexSize);
  const std::uint64_t bytesN = static_cast<std::uint64_t>(version_.Bytes);
  // Signed 64-bit bounds: an end before the start is an empty range, not
  // a wrap-around.
  std::int64_t low = 0;
  // eptr is the start of the slot's last record, so the quotient is that record's index and not a
  // count. Three IPv4 records lie 28 bytes apart from first to last, and 28 / 14 gives high = 2.
  std::int64_t high = eptr >= sptr ? static_cast<std::int64_t>((eptr - sptr) / seg) : -1;
  std::uint64_t dataLen = 0, dataPtr = 0;
  while (low <= high) {
    const std::int64_t mid = low + (high - low) / 2;
    const std::uint64_t at = sptr + static_cast<std::uint64_t>(mid) * seg;
    TRY_ASSIGN(rec, read(at, seg), [&](const base::Error& e) {
      return base::Wrap(e, fmt::format("read segment index at {}", at));
    });
    const auto r = std::span(bytes(rec), rec.size());
    // Below the record's start the search goes left, above its end it goes right, and otherwise
    // the address is inside, both ends included. This relies on records that are sorted and do not
    // overlap.
    if (version_.IPCompare(ip, r.subspan(0, bytesN)) < 0) {
      high = mid - 1;
    } else if (version_.IPCompare(ip, r.subspan(bytesN, bytesN)) > 0) {
      low = mid + 1;
    } else {
      dataLen = le16(&r[2 * bytesN]);
      dataPtr = le32(&r[2 * bytesN + 2]);
      break;
    }
  }
  // Covers both an address that no record contains and a record whose region is empty.
  if (dataLen == 0) return std::string();
  auto region = read(dataPtr, static_cast<std::size_t>(dataLen));
  if (!region) return base::Fail(base::Wrap(region.error(), fmt::format("read region at {}", dataPtr)));
  return region;
}

base::Result<std::unique_ptr<Searcher>> NewSearcher(const Version& v, const std::string& path,
                                                    std::string vectorIndex, std::optional<std::string> content) {
  // Given content wins: path is not opened and vectorIndex is dropped. The constructor is private,
  // so make_unique cannot reach it and this friend function uses new.
  if (content) return std::unique_ptr<Searcher>(new Searcher(v, nullptr, std::string(), std::move(*content)));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(sysError(errno));
  return std::unique_ptr<Searcher>(new Searcher(v, f, std::move(vectorIndex), std::string()));
}

base::Result<std::unique_ptr<Searcher>> NewWithBuffer(const Version& v, std::string content) {
  // The empty path is never opened because content is always given.
  return NewSearcher(v, "", std::string(), std::move(content));
}

}  // namespace geoip::xdb
