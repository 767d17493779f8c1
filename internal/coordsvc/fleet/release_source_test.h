// The release service over a temporary release directory as the service
// layer's source of managed terminal-gateway builds.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coordsvc/core/deps.h"
#include "internal/crypto/sha256.h"
#include "internal/release/release.h"

namespace coordsvc::testing {

class releaseSource final : public RelayArtifactSource {
 public:
  explicit releaseSource(std::shared_ptr<release::Service> rel) : rel_(std::move(rel)) {}
  std::string LatestTermRelayVersion() override { return rel_->LatestTermRelayVersion(); }
  std::shared_ptr<const RelayArtifact> TermRelayArtifact(std::string_view version, std::string_view arch) override {
    auto f = rel_->TermRelayArtifact(version, arch);
    if (!f) return nullptr;
    return std::make_shared<const RelayArtifact>(RelayArtifact{f->Version, f->Name, f->SHA256, f->Size});
  }

 private:
  std::shared_ptr<release::Service> rel_;
};

// A build file's content: its version and architecture.
inline std::string buildContent(const std::string& version, const std::string& arch) {
  return version + "/" + arch;
}

// Writes term-relay/<version>/ under root for each version, with its
// manifest and an amd64 and an arm64 build (a version needs both), and
// starts the release service over root once it has loaded them.
inline std::shared_ptr<release::Service> termRelayRelease(const std::filesystem::path& root,
                                                          const std::vector<std::string>& versions) {
  for (const std::string& v : versions) {
    const std::filesystem::path dir = root / "term-relay" / v;
    std::filesystem::create_directories(dir);
    std::string files;
    for (const std::string a : {"amd64", "arm64"}) {
      const std::string content = buildContent(v, a);
      std::ofstream(dir / ("termgw-linux-" + a), std::ios::binary) << content;
      files += fmt::format(R"({}"termgw-linux-{}":{{"sha256":"{}","size":{}}})", files.empty() ? "" : ",", a,
                           crypto::SHA256Hex(content), content.size());
    }
    std::ofstream(dir / "manifest.json")
        << fmt::format(R"({{"version":"{}","released_at":"2026-01-02","files":{{{}}}}})", v, files);
  }
  auto rel = release::New(root.string(), [](std::string_view) {});
  rel->AwaitTermRelayLoaded();
  return rel;
}

}  // namespace coordsvc::testing
