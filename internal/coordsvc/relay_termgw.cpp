/*
 * Chooses the terminal-gateway build offered to a relay host and tells whether a version covers
 * the hosts that are switched on. For the choice, relayTermgwIn reads the stored pin and hands it
 * to relayTermgwPick. For coverage, relayTermgwAvailableIn lists the hosts from the store and
 * relayTermgwMissingArches looks their architectures up in the artifact source. That source may be
 * null, and nothing here writes to the store.
 */
#include "internal/coordsvc/relay_termgw.h"

#include <re2/re2.h>

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/coordsvc/errors.h"
#include "internal/protocol/termhost.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// One to sixteen lower-case letters or digits: "amd64" passes, while "x86-64", "AMD64" and an
// empty string do not.
const RE2 kArchPattern("^[a-z0-9]{1,16}$");

bool validArch(std::string_view arch) { return RE2::FullMatch(arch, kArchPattern); }

constexpr std::string_view kNoArtifactDir = "这台 coord 没有托管中转件目录(release 目录下的 term-relay/),不能固定版本";
constexpr std::string_view kNoVersionYet = "这台 coord 的托管件目录里还没有任何版本:coord 刚启动时托管件在后台加载,稍候再试;一直如此 ⇒ 目录是空的,先把该版本拷进两台 coord 的 term-relay/ 并重启";
constexpr std::string_view kMissingBuild = "这台 coord 的托管件目录里没有 {} 的 termgw-linux-{}(最新可用:{});先把该版本拷进两台 coord 的 term-relay/ 并重启";

}  // namespace

std::vector<std::string> relayTermgwMissingArches(RelayArtifactSource* src, std::string_view version,
                                                  const std::vector<store::DevTermRelayHost>& hosts) {
  // The set drops duplicates and sorts, so each architecture is looked up once and the result has
  // a stable order.
  std::set<std::string> arches;
  for (const auto& h : hosts) {
    if (h.Desired != "on") continue;
    protocol::TermRelayHostFacts facts;
    // A host whose facts do not decode, or name an unusable architecture, is skipped and so cannot
    // hold a version back.
    if (!base::json::Decode(h.FactsJSON, &facts) || !validArch(facts.Arch)) continue;
    arches.insert(std::move(facts.Arch));
  }
  std::vector<std::string> missing;
  for (const auto& a : arches) {
    // Without a source, every architecture collected above counts as missing.
    if (!src || !src->TermRelayArtifact(version, a)) missing.push_back(a);
  }
  return missing;
}

bool relayTermgwUnavailable(RelayArtifactSource* src, std::string_view version,
                            const std::vector<store::DevTermRelayHost>& hosts) {
  // Tested before the source, so an empty version is not unavailable even when there is no source.
  if (version.empty()) return false;
  if (!src || src->LatestTermRelayVersion().empty()) return true;
  return !relayTermgwMissingArches(src, version, hosts).empty();
}

std::optional<protocol::TermRelayArtifact> relayTermgwPick(RelayArtifactSource* src, std::string_view pinned,
                                                           bool pinSet, std::string_view arch) {
  if (!src || !validArch(arch)) return std::nullopt;
  const std::string_view pin = base::TrimSpace(pinned);
  // A pin counts only when it is set and not blank after trimming; a stored "  " falls back to the
  // latest version.
  const bool usePin = pinSet && !pin.empty();
  const std::string version = usePin ? std::string(pin) : src->LatestTermRelayVersion();
  if (version.empty()) return std::nullopt;
  auto a = src->TermRelayArtifact(version, arch);
  if (!a) return std::nullopt;
  // Only a pinned build may go backwards: pin v0.8.0 with v0.8.1 the latest, and the host gets
  // v0.8.0 with AllowDowngrade true.
  return protocol::TermRelayArtifact{
      .Version = a->Version, .File = a->File, .SHA256 = a->SHA256, .Size = a->Size, .AllowDowngrade = usePin};
}

base::Result<void> relayTermgwAvailableIn(const base::Context& ctx, store::sqliteStore& st, RelayArtifactSource* src,
                                          std::string_view version) {
  if (!src) return base::Fail(NewError("bad_state", kNoArtifactDir));
  const std::string latest = src->LatestTermRelayVersion();
  if (latest.empty()) return base::Fail(NewError("bad_state", kNoVersionYet));
  auto hosts = st.ListDevTermRelayHosts(ctx);
  if (!hosts) return base::Fail(internalErr("list relay hosts failed", hosts.error()));
  auto missing = relayTermgwMissingArches(src, version, *hosts);
  if (!missing.empty()) {
    // The separator repeats the file name prefix, so arm64 and riscv64 read as "termgw-linux-arm64
    // / termgw-linux-riscv64".
    return base::Fail(NewError(
        "bad_state", fmt::format(fmt::runtime(kMissingBuild), version, fmt::join(missing, " / termgw-linux-"), latest)));
  }
  return {};
}

base::Result<std::optional<protocol::TermRelayArtifact>> relayTermgwIn(const base::Context& ctx,
                                                                       store::sqliteStore& st,
                                                                       RelayArtifactSource* src, std::string_view arch) {
  // An unusable architecture gives an empty optional, not an error, and costs no settings read.
  if (!src || !validArch(arch)) return std::optional<protocol::TermRelayArtifact>();
  TRY_ASSIGN(pin, st.GetSetting(ctx, kRelayTermgwVersionSetting));
  return relayTermgwPick(src, pin.value_or(""), pin.has_value(), arch);
}

}  // namespace coordsvc
