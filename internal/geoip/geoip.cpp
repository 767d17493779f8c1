// Loading the optional region database and turning its answers into the
// region labels the console shows.
#include "internal/geoip/geoip.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "internal/base/netip.h"
#include "internal/base/text.h"
#include "internal/geoip/xdb/xdb.h"

namespace geoip {

namespace {

// Stands in whenever no database could be loaded, so callers can classify without testing for null
// first.
class noop final : public Classifier {
 public:
  std::string Classify(std::string_view) const override { return {}; }
};

// Shares one Searcher between threads. The mutex is mutable because Classify is const but still
// has to lock it.
class xdbClassifier final : public Classifier {
 public:
  explicit xdbClassifier(std::unique_ptr<xdb::Searcher> s) : s_(std::move(s)) {}

  std::string Classify(std::string_view ip) const override {
    if (!s_) return {};
    auto addr = base::ParseAddr(ip);
    if (!addr) return {};
    if (addr->IsPrivate() || addr->IsLoopback() || addr->IsUnspecified() || addr->IsLinkLocalUnicast()) return {};
    base::Result<std::string> region;
    {
      // The searcher keeps per-search state.
      std::lock_guard lk(mu_);
      region = s_->Search(ip);
    }
    // A failed search becomes an empty label too, for instance an IPv6 address looked up in an
    // IPv4 database.
    if (!region) return {};
    return normalize(*region);
  }

 private:
  mutable std::mutex mu_;
  std::unique_ptr<xdb::Searcher> s_;
};

Loaded off(base::Error err) { return {.classifier = std::make_shared<noop>(), .err = std::move(err)}; }

}  // namespace

Loaded Load(const std::string& path) {
  if (path.empty()) return off(base::Error("geoip: no --geoip-db configured"));
  auto content = xdb::LoadContentFromFile(path);
  if (!content) return off(base::Wrap(content.error(), fmt::format("geoip: load {}", path)));
  // Stricter than NewHeader, which accepts 20 bytes: a 255-byte file is already refused here.
  if (content->size() < xdb::HeaderInfoLength) {
    return off(base::Error(fmt::format("geoip: read header: file has {} bytes, shorter than the {}-byte header",
                                       content->size(), xdb::HeaderInfoLength)));
  }
  auto header = xdb::LoadHeaderFromBuff(*content);
  if (!header) return off(base::Wrap(header.error(), "geoip: read header"));
  auto version = xdb::VersionFromHeader(*header);
  if (!version) return off(base::Wrap(version.error(), "geoip: detect version"));
  // A truncated or corrupt file is refused here rather than answering
  // every search with a read error.
  if (auto ok = xdb::Validate(*version, *content); !ok) return off(base::Wrap(ok.error(), "geoip: init searcher"));
  // The content is moved only after Validate has finished with its view of it; from here the
  // searcher owns the bytes.
  auto s = xdb::NewWithBuffer(*version, std::move(*content));
  if (!s) return off(base::Wrap(s.error(), "geoip: init searcher"));
  return {.classifier = std::make_shared<xdbClassifier>(std::move(*s)), .err = std::nullopt};
}

std::string normalize(std::string_view region) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  while (true) {
    const auto bar = region.find('|', from);
    fields.push_back(region.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  // The count is taken before empty and "0" fields are dropped, so
  // "China|0|Guangdong|Shenzhen|ISP" has five fields and loses "ISP". Six fields also lose just
  // the last one.
  if (fields.size() >= 5) fields.pop_back();
  std::string out;
  std::string_view prev;
  bool any = false;
  for (auto f : fields) {
    f = base::TrimSpace(f);
    if (f.empty() || f == "0") continue;
    // prev is the last field kept, not the last one read: "Beijing|0|Beijing" gives one "Beijing",
    // while "X|Y|X" keeps both X fields.
    if (any && f == prev) continue;
    if (any) out += "·";
    out += f;
    prev = f;
    any = true;
  }
  return out;
}

}  // namespace geoip
