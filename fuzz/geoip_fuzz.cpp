// The region database reader over a random file: the loader the server
// runs at start-up, and the in-memory and file-reading searchers. A
// content the checker accepts answers every search in both modes, with
// the same region.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/geoip/geoip.h"
#include "internal/geoip/xdb/xdb.h"

namespace {

const std::string& dbPath() {
  static const std::string path = [] {
    std::string p = "/tmp/coord-geoip-fuzz-" + std::to_string(::getpid()) + ".xdb";
    std::atexit([] { std::remove(dbPath().c_str()); });
    return p;
  }();
  return path;
}

constexpr std::string_view kProbes4[] = {"0.0.0.0", "1.0.0.1", "14.17.3.3", "14.18.0.35", "8.8.8.8", "223.255.255.7",
                                         "255.255.255.255"};
constexpr std::string_view kProbes6[] = {"::", "2001:db8::1", "2400:3200::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  {
    std::FILE* f = std::fopen(dbPath().c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write the database file");
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
  }

  auto loaded = geoip::Load(dbPath());
  for (auto ip : kProbes4) (void)loaded.classifier->Classify(ip);
  for (auto ip : kProbes6) (void)loaded.classifier->Classify(ip);

  auto header = geoip::xdb::LoadHeaderFromBuff(in);
  if (!header) return 0;
  auto version = geoip::xdb::VersionFromHeader(*header);
  if (!version) return 0;
  const bool checked = geoip::xdb::Validate(*version, in).has_value();
  FUZZ_CHECK(checked == !loaded.err.has_value(), in);

  auto mem = geoip::xdb::NewWithBuffer(*version, std::string(in));
  auto file = geoip::xdb::NewSearcher(*version, dbPath(), "", std::nullopt);
  FUZZ_CHECK(mem, in);
  const bool v4 = *version == geoip::xdb::IPv4;
  for (auto ip : v4 ? std::span<const std::string_view>(kProbes4) : std::span<const std::string_view>(kProbes6)) {
    auto a = (*mem)->Search(ip);
    if (checked) FUZZ_CHECK(a, in, ip, a.error().Text());
    if (!file) continue;
    auto b = (*file)->Search(ip);
    if (checked) FUZZ_CHECK(b && *a == *b, in, ip);
  }
  return 0;
}
