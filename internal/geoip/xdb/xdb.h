// Reader of the region database in the ip2region xdb layout: a 256-byte
// header, a vector index of one 8-byte entry per value of an address's
// first two bytes, sorted segment records of address ranges and the
// region texts they point to. All integers are little-endian.
//
// Offsets are computed in 64 bits and every read is checked against the
// data at hand: a malformed or truncated file gives an error (or an empty
// region where a pointer is zero), never a read outside the data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace geoip::xdb {

inline constexpr std::size_t HeaderInfoLength = 256;
inline constexpr std::size_t VectorIndexRows = 256;
inline constexpr std::size_t VectorIndexCols = 256;
inline constexpr std::size_t VectorIndexSize = 8;
inline constexpr std::size_t VectorIndexLength = VectorIndexRows * VectorIndexCols * VectorIndexSize;

struct Header {
  std::uint16_t Version = 0;      // structure: 2 (IPv4 only) or 3 (IPv4 or IPv6)
  std::uint16_t IndexPolicy = 0;  // read, not used
  std::uint32_t CreatedAt = 0;    // Unix seconds; read, not used
  std::uint32_t StartIndexPtr = 0;  // first segment record
  std::uint32_t EndIndexPtr = 0;    // last segment record
  std::uint16_t IPVersion = 0;      // 4 or 6 (structure 3)
  std::uint16_t RuntimePtrBytes = 0;
};

// An address family of the database.
struct Version {
  int Id = 0;
  std::string_view Name;
  int Bytes = 0;
  int SegmentIndexSize = 0;

  // Compares ip (network order, Bytes long) with the record address at
  // the start of rec: negative, zero or positive like a bytewise
  // comparison of both in network order. IPv4 records hold their address
  // as a little-endian integer.
  int IPCompare(std::span<const std::uint8_t> ip, std::span<const std::uint8_t> rec) const;
  // "{id:4, name:IPv4, bytes:4, segment_index_size:14}"
  std::string String() const;
  bool operator==(const Version& o) const { return Id == o.Id; }
};

extern const Version IPv4;
extern const Version IPv6;

// The whole file.
base::Result<std::string> LoadContentFromFile(const std::string& path);
// Everything the stream holds from its start.
base::Result<std::string> LoadContent(std::istream& in);

// The header from the first bytes of a file; fewer than 20 bytes fail.
base::Result<Header> NewHeader(std::span<const std::uint8_t> b);
base::Result<Header> LoadHeaderFromBuff(std::string_view content);
base::Result<Version> VersionFromHeader(const Header& h);

// 4 bytes for IPv4 and IPv4-mapped IPv6 text, 16 for other IPv6 text.
base::Result<std::vector<std::uint8_t>> ParseIP(std::string_view text);

// Checks that content is a complete database of the family: the whole
// vector index is present, every vector entry and the header's segment
// range lie inside the file on record boundaries, and every record's
// region lies inside the file. Searching a checked content never fails
// on a read.
base::Result<void> Validate(const Version& v, std::string_view content);

// Finds the region of one address. Not safe for concurrent searches: the
// owner serializes them.
class Searcher {
 public:
  ~Searcher();
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The region text; empty when the database has none for the address.
  base::Result<std::string> Search(std::string_view ipText);
  base::Result<std::string> Search(std::span<const std::uint8_t> ip);

  const Version& IPVersion() const { return version_; }
  // File reads made by the last search (0 in memory mode).
  int GetIOCount() const { return io_count_; }
  void Close();

 private:
  friend base::Result<std::unique_ptr<Searcher>> NewSearcher(const Version&, const std::string&,
                                                             std::string, std::optional<std::string>);
  Searcher(const Version& v, std::FILE* f, std::string vectorIndex, std::string content)
      : version_(v), db_(f), vector_index_(std::move(vectorIndex)), content_(std::move(content)) {}

  base::Result<std::string> read(std::uint64_t offset, std::size_t length);

  Version version_;
  std::FILE* db_ = nullptr;  // file mode only
  int io_count_ = 0;
  std::string vector_index_;  // optional cached vector index (file mode)
  std::string content_;       // whole database (memory mode)
};

// With content: an in-memory searcher over it. Without: reads the file at
// path piece by piece, using vectorIndex (may be empty) for the entries.
base::Result<std::unique_ptr<Searcher>> NewSearcher(const Version& v, const std::string& path,
                                                    std::string vectorIndex, std::optional<std::string> content);
base::Result<std::unique_ptr<Searcher>> NewWithBuffer(const Version& v, std::string content);

}  // namespace geoip::xdb
