#include "internal/coordsvc/relay_termgw.h"

#include <re2/re2.h>

#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/protocol/termhost.h"

namespace coordsvc {
namespace {

const RE2 kArchPattern("^[a-z0-9]{1,16}$");

bool validArch(std::string_view arch) { return RE2::FullMatch(arch, kArchPattern); }

}  // namespace

std::vector<std::string> relayTermgwMissingArches(RelayArtifactSource* src, std::string_view version,
                                                  const std::vector<store::DevTermRelayHost>& hosts) {
  std::set<std::string> arches;
  for (const auto& h : hosts) {
    if (h.Desired != "on") continue;
    protocol::TermRelayHostFacts facts;
    if (!base::json::Decode(h.FactsJSON, &facts) || !validArch(facts.Arch)) continue;
    arches.insert(std::move(facts.Arch));
  }
  std::vector<std::string> missing;
  for (const auto& a : arches) {
    if (!src || !src->TermRelayArtifact(version, a)) missing.push_back(a);
  }
  return missing;
}

bool relayTermgwUnavailable(RelayArtifactSource* src, std::string_view version,
                            const std::vector<store::DevTermRelayHost>& hosts) {
  if (version.empty()) return false;
  if (!src || src->LatestTermRelayVersion().empty()) return true;
  return !relayTermgwMissingArches(src, version, hosts).empty();
}

std::optional<protocol::TermRelayArtifact> relayTermgwPick(RelayArtifactSource* src, std::string_view pinned,
                                                           bool pinSet, std::string_view arch) {
  if (!src || !validArch(arch)) return std::nullopt;
  const std::string_view pin = base::TrimSpace(pinned);
  const bool usePin = pinSet && !pin.empty();
  const std::string version = usePin ? std::string(pin) : src->LatestTermRelayVersion();
  if (version.empty()) return std::nullopt;
  auto a = src->TermRelayArtifact(version, arch);
  if (!a) return std::nullopt;
  return protocol::TermRelayArtifact{
      .Version = a->Version, .File = a->File, .SHA256 = a->SHA256, .Size = a->Size, .AllowDowngrade = usePin};
}

}  // namespace coordsvc
