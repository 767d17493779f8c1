// The terminal-gateway build a managed relay host gets: the owner's pinned
// version or the default.
#include "internal/coordsvc/hosts/relay_termgw.h"

#include <re2/re2.h>

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/audit.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/core/locator.h"
#include "internal/coordsvc/devterm/devterm.h"
#include "internal/protocol/termhost.h"
#include "internal/semver/semver.h"
#include "internal/store/store.h"

namespace coordsvc {
namespace {

// Hosts report their own architecture, so it is matched in full against this pattern before it is
// used to look up a build. "amd64" passes, while "x86_64" fails on the underscore and an empty
// string on the length.
const RE2 kArchPattern("^[a-z0-9]{1,16}$");

bool validArch(std::string_view arch) { return RE2::FullMatch(arch, kArchPattern); }

constexpr std::string_view kOwnerOnly = "只有控制台 owner 能设定托管中转的 termgw 版本";
constexpr std::string_view kNotStrict =
    "termgw 版本必须是严格的 vX.Y.Z(如 v0.8.0;不收 -rc 后缀、前导零);留空 = 跟最新可用版本";
constexpr std::string_view kNoArtifactDir = "这台 coord 没有托管中转件目录(release 目录下的 term-relay/),不能固定版本";
constexpr std::string_view kNoVersionYet = "这台 coord 的托管件目录里还没有任何版本:coord 刚启动时托管件在后台加载,稍候再试;一直如此 ⇒ 目录是空的,先把该版本拷进两台 coord 的 term-relay/ 并重启";
// The placeholders take the requested version, the missing architectures and the latest version,
// in that order. The text is formatted through fmt::runtime, so the compiler will not catch a
// placeholder that no longer matches the arguments.
constexpr std::string_view kMissingBuild = "这台 coord 的托管件目录里没有 {} 的 termgw-linux-{}(最新可用:{});先把该版本拷进两台 coord 的 term-relay/ 并重启";

// "v" and three decimal numbers without leading zeros, each below 2^32.
bool validRelayTermgwVersion(std::string_view v) { return semver::Compare(v, v).has_value(); }

}  // namespace

// Only hosts switched on, with readable facts and a valid architecture, count towards the result.
// Hosts on amd64, arm64 and amd64 again give two lookups, and a source holding only the amd64
// build yields just "arm64". A null source makes every counted architecture missing.
std::vector<std::string> relayTermgwMissingArches(RelayArtifactSource* src, std::string_view version,
                                                  const std::vector<store::DevTermRelayHost>& hosts) {
  // The set removes duplicates and keeps the architectures sorted, so the error text does not
  // depend on host order.
  std::set<std::string> arches;
  for (const auto& h : hosts) {
    if (h.Desired != "on") continue;
    protocol::TermRelayHostFacts facts;
    // A host whose facts do not decode is skipped rather than treated as missing, so one bad row
    // cannot block a version for the others.
    if (!base::json::Decode(h.FactsJSON, &facts) || !validArch(facts.Arch)) continue;
    arches.insert(std::move(facts.Arch));
  }
  std::vector<std::string> missing;
  for (const auto& a : arches) {
    if (!src || !src->TermRelayArtifact(version, a)) missing.push_back(a);
  }
  return missing;
}

// An empty version means nothing is pinned and is never unavailable, even with a null source.
bool relayTermgwUnavailable(RelayArtifactSource* src, std::string_view version,
                            const std::vector<store::DevTermRelayHost>& hosts) {
  if (version.empty()) return false;
  // Needed ahead of the per-host test: with no host switched on the missing list is empty, and an
  // empty source would otherwise pass as available.
  if (!src || src->LatestTermRelayVersion().empty()) return true;
  return !relayTermgwMissingArches(src, version, hosts).empty();
}

// Chooses the build for one host. A pin the source lacks for this architecture gives no build at
// all, with no fallback to the latest version.
std::optional<protocol::TermRelayArtifact> relayTermgwPick(RelayArtifactSource* src, std::string_view pinned,
                                                           bool pinSet, std::string_view arch) {
  if (!src || !validArch(arch)) return std::nullopt;
  const std::string_view pin = base::TrimSpace(pinned);
  // A stored pin that is blank after trimming counts as no pin, so the latest version applies.
  const bool usePin = pinSet && !pin.empty();
  const std::string version = usePin ? std::string(pin) : src->LatestTermRelayVersion();
  if (version.empty()) return std::nullopt;
  auto a = src->TermRelayArtifact(version, arch);
  if (!a) return std::nullopt;
  // Only a pinned version carries AllowDowngrade. An owner may pin v0.8.0 after hosts already took
  // something newer, whereas following the latest version never grants that permission.
  return protocol::TermRelayArtifact{
      .Version = a->Version, .File = a->File, .SHA256 = a->SHA256, .Size = a->Size, .AllowDowngrade = usePin};
}

// The checks run from the general to the specific so that each cause gets its own message: no
// source, no version loaded yet, then a build missing for some host. Only architectures of hosts
// switched on are tested, so with none of them on the last check has nothing to refuse.
base::Result<void> relayTermgwAvailableIn(const base::Context& ctx, store::sqliteStore& st, RelayArtifactSource* src,
                                          std::string_view version) {
  if (!src) return base::Fail(NewError("bad_state", kNoArtifactDir));
  const std::string latest = src->LatestTermRelayVersion();
  if (latest.empty()) return base::Fail(NewError("bad_state", kNoVersionYet));
  auto hosts = st.ListDevTermRelayHosts(ctx);
  if (!hosts) return base::Fail(internalErr("list relay hosts failed", hosts.error()));
  auto missing = relayTermgwMissingArches(src, version, *hosts);
  if (!missing.empty()) {
    // The template already holds the first "termgw-linux-" prefix and the join separator repeats
    // it, so amd64 and arm64 print as "termgw-linux-amd64 / termgw-linux-arm64".
    return base::Fail(NewError(
        "bad_state", fmt::format(fmt::runtime(kMissingBuild), version, fmt::join(missing, " / termgw-linux-"), latest)));
  }
  return {};
}

// An empty optional means there is no build to offer and is not a failure; the only error comes
// from reading the setting.
base::Result<std::optional<protocol::TermRelayArtifact>> relayTermgwIn(const base::Context& ctx,
                                                                       store::sqliteStore& st,
                                                                       RelayArtifactSource* src, std::string_view arch) {
  if (!src || !validArch(arch)) return std::optional<protocol::TermRelayArtifact>();
  TRY_ASSIGN(pin, st.GetSetting(ctx, kRelayTermgwVersionSetting));
  return relayTermgwPick(src, pin.value_or(""), pin.has_value(), arch);
}

base::Result<void> DevTerm::relayTermgwAvailable(const base::Context& ctx, std::string_view version) {
  return relayTermgwAvailableIn(ctx, s_.store(), s_.deps().RelayArtifacts.get(), version);
}

base::Result<std::optional<protocol::TermRelayArtifact>> DevTerm::relayTermgw(const base::Context& ctx,
                                                                              std::string_view arch) {
  return relayTermgwIn(ctx, s_.store(), s_.deps().RelayArtifacts.get(), arch);
}

// Expects a version already trimmed by SetRelayTermgwVersion. An empty one deletes the setting and
// skips the availability check, so a pin can be cleared even when the source is empty.
base::Result<void> DevTerm::setRelayTermgwVersion(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view version) {
  if (!who.IsOwner) return base::Fail(NewError("forbidden", kOwnerOnly));
  if (version.empty()) {
    if (auto d = s_.store().DeleteSetting(ctx, kRelayTermgwVersionSetting); !d) {
      return base::Fail(internalErr("clear managed termgw version failed", d.error()));
    }
    return {};
  }
  if (!validRelayTermgwVersion(version)) return base::Fail(NewError("bad_request", kNotStrict));
  // Runs before the save, so a version that lacks a build for a host switched on is never stored
  // and the previous pin stays in force.
  TRY(relayTermgwAvailable(ctx, version));
  if (auto w = s_.store().SetSetting(ctx, kRelayTermgwVersionSetting, version, s_.now()); !w) {
    return base::Fail(internalErr("save managed termgw version failed", w.error()));
  }
  return {};
}

// Trims once so that the write and the audit entry see the same value, and audits refusals as well
// as successes. An empty version is logged as "latest".
base::Result<void> DevTerm::SetRelayTermgwVersion(const base::Context& ctx, const rbac::Subject& who,
                                                  std::string_view version) {
  TRY(s_.requireWritable());
  const std::string_view v = base::TrimSpace(version);
  const std::string actor = AuditAccountName(ctx, s_.store(), who.AccountID);
  auto write = setRelayTermgwVersion(ctx, who, v);
  AuditAdminAction(actor, "devterm.relay_termgw_version", v.empty() ? "latest" : v, write);
  return write;
}

}  // namespace coordsvc
