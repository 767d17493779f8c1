// Builds small region databases in the xdb layout for tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/netip.h"
#include "internal/geoip/xdb/xdb.h"

namespace geoip::xdb::testing {

struct Range {
  std::string start, end;  // inclusive address texts of one family
  std::string region;      // "" gives a record of region length 0
};

inline void putLE(std::string& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A database of the family (4 or 6) holding the ranges, which must be
// sorted and disjoint. Ranges are split where their first two bytes
// change, as the vector index needs. `structure` is the header's Version.
inline std::string Build(int family, const std::vector<Range>& ranges, std::uint16_t structure = 3) {
  const std::size_t n = family == 4 ? 4 : 16;
  const std::size_t seg = family == 4 ? 14 : 38;
  using Bytes = std::vector<std::uint8_t>;
  auto bytesOf = [&](const std::string& text) {
    auto a = base::MustParseAddr(text);
    Bytes b(n);
    if (n == 4) {
      auto v = a.As4();
      std::copy(v.begin(), v.end(), b.begin());
    } else {
      auto v = a.As16();
      std::copy(v.begin(), v.end(), b.begin());
    }
    return b;
  };
  struct Seg {
    Bytes start, end;
    std::string region;
  };
  std::vector<Seg> segs;
  for (const auto& r : ranges) {
    Bytes s = bytesOf(r.start), e = bytesOf(r.end);
    while (s[0] != e[0] || s[1] != e[1]) {
      Bytes cut = s;
      std::fill(cut.begin() + 2, cut.end(), 0xff);
      segs.push_back({s, cut, r.region});
      // The next two-byte slot.
      std::uint32_t slot = (static_cast<std::uint32_t>(s[0]) << 8 | s[1]) + 1;
      std::fill(s.begin(), s.end(), 0);
      s[0] = static_cast<std::uint8_t>(slot >> 8);
      s[1] = static_cast<std::uint8_t>(slot & 0xff);
    }
    segs.push_back({s, e, r.region});
  }

  std::string db(HeaderInfoLength + VectorIndexLength, '\0');
  std::map<std::string, std::uint32_t> regionAt;
  for (const auto& s : segs) {
    if (s.region.empty() || regionAt.count(s.region)) continue;
    regionAt[s.region] = static_cast<std::uint32_t>(db.size());
    db += s.region;
  }
  const std::size_t first = db.size();
  for (const auto& s : segs) {
    const std::size_t at = db.size();
    db.resize(at + seg);
    for (std::size_t i = 0; i < n; ++i) {
      // IPv4 addresses as little-endian integers, IPv6 in network order.
      db[at + i] = static_cast<char>(n == 4 ? s.start[n - 1 - i] : s.start[i]);
      db[at + n + i] = static_cast<char>(n == 4 ? s.end[n - 1 - i] : s.end[i]);
    }
    putLE(db, at + 2 * n, s.region.size(), 2);
    putLE(db, at + 2 * n + 2, s.region.empty() ? 0 : regionAt[s.region], 4);
    const std::size_t entry = HeaderInfoLength + (s.start[0] * VectorIndexCols + s.start[1]) * VectorIndexSize;
    if (db[entry] == 0 && db[entry + 1] == 0 && db[entry + 2] == 0 && db[entry + 3] == 0) putLE(db, entry, at, 4);
    putLE(db, entry + 4, at, 4);
  }
  putLE(db, 0, structure, 2);
  putLE(db, 2, 1, 2);             // index policy
  putLE(db, 4, 1779179400, 4);    // created
  if (!segs.empty()) {
    putLE(db, 8, first, 4);
    putLE(db, 12, db.size() - seg, 4);
  }
  putLE(db, 16, static_cast<std::uint64_t>(family), 2);
  putLE(db, 18, 4, 2);
  return db;
}

}  // namespace geoip::xdb::testing
