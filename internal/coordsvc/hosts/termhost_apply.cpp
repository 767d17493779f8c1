// The verified apply on an adopted host: the target the click binds and
// the check of the host's report against it.
#include "internal/coordsvc/hosts/termhost_apply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "internal/base/json.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/coordsvc/hosts/hostfacts.h"
#include "internal/semver/semver.h"

namespace coordsvc {

namespace {

// An apply moves through three stages that share one check. A click binds a target built from the
// host's report by ttydApplyTarget or relayApplyTarget; the plan functions later pass the row's
// stored target to termHostApplyGrant, which validates it again before allowing a restart;
// termHostApplyStateOf turns the same generations and times into console text. An apply is
// outstanding while the applied generation is below the row's apply generation, and that
// comparison keeps a target from being granted twice.
constexpr base::Duration kApplyWindow = std::chrono::seconds(900);
constexpr base::Duration kApplySkew = std::chrono::seconds(60);
// Counted from the row's UpdatedAt. The warning in relayApplyReportText spells out five minutes,
// so change both together.
constexpr base::Duration kRelayReportWait = std::chrono::seconds(300);
// Names in the map are unique and must each pass isApplyPiece, so this is an early stop for
// oversized input; raise it if a target may ever hold more than eight pieces.
constexpr std::size_t kMaxRenderedPieces = 8;

// Upper-case digits are refused, which is why artifact digests go through lowerASCII before they
// enter a target.
bool isDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// The pieces of one path copied from what the host reported.
std::map<std::string, std::string> renderedOf(const std::map<std::string, std::string>& reported,
                                              const std::set<std::string, std::less<>>& pieces) {
  std::map<std::string, std::string> out;
  // Names outside the set are dropped here because validApplyTarget would reject the whole target
  // over one unknown name. The digests are copied unchecked and judged there.
  for (const auto& [name, digest] : reported) {
    if (pieces.contains(name)) out.emplace(name, digest);
  }
  return out;
}

bool hasDigest(const std::map<std::string, std::string>& rendered, std::string_view piece) {
  auto it = rendered.find(std::string(piece));
  // A piece reported with an empty digest counts as missing.
  return it != rendered.end() && !it->second.empty();
}

// Whole minutes left of the click's window, rounded up.
std::int64_t minutesLeft(base::Time clickedAt, base::Time now) {
  const auto left = (kApplyWindow - now.Sub(clickedAt)).count();
  const auto minute = std::chrono::duration_cast<base::Duration>(std::chrono::minutes(1)).count();
  if (left <= 0) return 0;
  // Both values are in the ticks of base::Duration. A click 100 s old leaves 800 s, which rounds
  // up to 14 minutes.
  return (left + minute - 1) / minute;
}

}  // namespace

// Names of both paths pass; keeping a target to one path is the work of renderedOf.
bool isApplyPiece(std::string_view name) { return ttydPieces().contains(name) || relayPieces().contains(name); }

bool termHostApplyFresh(const std::optional<base::Time>& clickedAt, base::Time now) {
  if (!clickedAt) return false;
  const base::Duration since = now.Sub(*clickedAt);
  // since is negative for a click stamped ahead of now: 30 s ahead gives -30 s, which passes both
  // tests, while 61 s ahead fails the second.
  return since <= kApplyWindow && -since <= kApplySkew;
}

bool validApplyTarget(const protocol::TermHostApplyTarget& t) {
  if (!t.Restart) return false;
  if (!t.BinarySHA256.empty() && !isDigest(t.BinarySHA256)) return false;
  if (t.Rendered.size() > kMaxRenderedPieces) return false;
  // Comparing the version with itself asks just whether it parses.
  if (!t.BinaryVersion.empty() && !semver::Compare(t.BinaryVersion, t.BinaryVersion)) return false;
  for (const auto& [name, digest] : t.Rendered) {
    if (!isApplyPiece(name) || !isDigest(digest)) return false;
  }
  // Either part may be empty, but a target that pins neither a program nor a rendering would
  // restart the host for nothing.
  return !t.BinarySHA256.empty() || !t.Rendered.empty();
}

std::optional<protocol::TermHostApplyTarget> decodeApplyTarget(std::string_view text) {
  protocol::TermHostApplyTarget t;
  if (!base::json::Decode(text, &t) || !validApplyTarget(t)) return std::nullopt;
  return t;
}

termHostApplyGrantResult termHostApplyGrant(std::int64_t applyGen, const std::optional<base::Time>& clickedAt,
                                            std::string_view targetJSON, std::int64_t adoptGen,
                                            const protocol::TermHostProgress& progress, bool drift, bool canApply,
                                            base::Time now) {
  // Generation 0 means no click. With applyGen 2, an applied generation of 1 goes on and 2 stops
  // here. Each refusal returns the same empty result, so callers learn that nothing was granted
  // but not why.
  if (applyGen <= 0 || progress.AppliedGen >= applyGen) return {};
  if (!termHostApplyFresh(clickedAt, now)) return {};
  // A host behind on the adoption may not yet hold the managed pieces the target refers to, so it
  // has to catch up first.
  if (progress.AdoptGen < adoptGen || drift || !canApply || progress.Phase == "latched") return {};
  auto target = decodeApplyTarget(targetJSON);
  if (!target) return {};
  return {.ApplyGen = applyGen, .Target = std::move(*target), .Granted = true};
}

void ttydApplyPlan(protocol::TermgwTtydPlan& plan, const protocol::TermgwTtydFacts& facts, std::string_view category,
                   const store::TermgwHostAdopt& row, base::Time now) {
  // Either source is enough: the host may see drift on disk that identification missed, or the
  // reverse.
  const bool drift = facts.Progress.Phase == "drift" || category == "drift";
  auto g = termHostApplyGrant(row.ApplyGen, row.ApplyClickedAt, row.ApplyTargetJSON, row.AdoptGen, facts.Progress,
                              drift, hasCap(facts.Caps, "apply"), now);
  // Without a grant the plan is left as the caller passed it, and RestartAllowed is not touched.
  if (!g.Granted) return;
  plan.ApplyGen = g.ApplyGen;
  plan.ApplyTarget = std::move(g.Target);
  plan.RestartAllowed = true;
}

void relayApplyPlan(protocol::TermRelayAdoptPlan& plan, const protocol::TermRelayAdoptFacts& facts,
                    std::string_view category, const store::DevTermRelayHost& row, base::Time now) {
  protocol::TermHostProgress progress = facts.Progress;
  // A host may echo an older applied generation than the row records. With 1 reported and 2
  // recorded, the raised value stops generation 2 from being granted again.
  progress.AppliedGen = std::max(progress.AppliedGen, row.AppliedGen);
  const bool drift = progress.Phase == "drift" || category == "drift";
  auto g = termHostApplyGrant(row.ApplyGen, row.ApplyClickedAt, row.ApplyTargetJSON, row.AdoptGen, progress, drift,
                              hasCap(facts.Caps, "apply"), now);
  if (!g.Granted) return;
  plan.ApplyGen = g.ApplyGen;
  plan.ApplyTarget = std::move(g.Target);
  plan.RestartAllowed = true;
}

base::Result<protocol::TermHostApplyTarget> ttydApplyTarget(const protocol::TermgwTtydFacts& facts,
                                                            std::string_view action,
                                                            const std::optional<protocol::TermRelayArtifact>& artifact,
                                                            std::string_view buildVersion) {
  protocol::TermHostApplyTarget t{.Rendered = renderedOf(facts.Rendered, ttydPieces()), .Restart = true};
  for (const auto& f : facts.Files) {
    // The host's result is checked against these digests, so a file waiting for a restart without
    // one cannot be bound.
    if (f.Class == "restart_needed" && !hasDigest(t.Rendered, f.Name)) return base::Fail(ErrApplyNoRenderedSHA);
  }
  if (action == "replace") {
    if (!artifact) return base::Fail(ErrApplyNoManagedBuild);
    t.BinarySHA256 = lowerASCII(artifact->SHA256);
    t.BinaryVersion = artifact->Version;
  } else {
    // A kept program is pinned to the digest the host reports now. An empty digest is accepted as
    // long as some rendering is bound.
    t.BinarySHA256 = facts.BinarySHA256;
    t.BinaryVersion = std::string(buildVersion);
  }
  // A malformed program digest or version ends in this same error, not just a bad rendering.
  if (!validApplyTarget(t)) return base::Fail(ErrApplyNoRenderedSHA);
  return t;
}

base::Result<protocol::TermHostApplyTarget> relayApplyTarget(
    const protocol::TermRelayAdoptFacts& facts, const std::optional<protocol::TermRelayArtifact>& artifact) {
  if (!artifact) return base::Fail(ErrApplyNoManagedBuild);
  protocol::TermHostApplyTarget t{.BinarySHA256 = lowerASCII(artifact->SHA256),
                                  .Rendered = renderedOf(facts.Rendered, relayPieces()),
                                  .BinaryVersion = artifact->Version,
                                  .Restart = true};
  // Both renderings are required whatever the files' classes say, unlike on the terminal-gateway
  // path.
  if (!hasDigest(t.Rendered, "relay_unit") || !hasDigest(t.Rendered, "relay_env") || !validApplyTarget(t)) {
    return base::Fail(ErrApplyNoRenderedSHA);
  }
  return t;
}

termHostApplyState termHostApplyStateOf(const protocol::TermHostProgress& p, std::int64_t applyGen,
                                        const std::optional<base::Time>& clickedAt, bool pending,
                                        std::string_view pendingText, std::string_view managedText, bool canApply,
                                        bool eligible, base::Time now) {
  // True for a click that has not been carried out, whether or not its window has passed.
  const bool open = p.AppliedGen < applyGen && clickedAt.has_value();
  const bool offer = eligible && canApply;
  const std::string suffix = canApply ? "" : "(宿主 agent 升级到带「应用」的版本后出按钮)";
  const std::string detail = applyResultDetail(p);

  // The order of these checks is their precedence. A latched host comes first because no click can
  // move it on.
  if (p.Phase == "latched") return {.State = "failed", .Text = termHostLatchedText(p)};
  if (p.Phase == "applying") {
    return {.State = "applying",
            .Text = "应用中:宿主正在执行第 " + std::to_string(std::max(p.AppliedGen, applyGen)) +
                    " 代应用(恰一次重启 + 核验;核验不过自动换回)"};
  }
  // Tested before the rollback, so a fresh 「重新应用」 shows as waiting instead of as the old failure.
  // The 15 minutes in this text and in the two expiry texts are written out and must follow
  // kApplyWindow.
  if (open && termHostApplyFresh(clickedAt, now)) {
    return {.State = "applying",
            .Text = "应用中:已点「应用」(第 " + std::to_string(applyGen) +
                    " 代),等宿主对账器执行(约 2 分钟一轮;点击后 15 分钟内有效,还剩约 " +
                    std::to_string(minutesLeft(*clickedAt, now)) + " 分钟)"};
  }
  if (p.Phase == "rolled_back") {
    std::string text = "应用失败 · 已换回" + detail + ":已闩锁,核对后可「重新应用」";
    // Fresh clicks have returned above, so an open one here is outside its window.
    if (open) text += ";上次「重新应用」已过期(15 分钟内宿主没执行),请重点";
    return {.State = "failed", .Text = text + suffix, .CanReapply = offer};
  }
  // Comes before the managed phase, since a host can report "managed" while pieces still wait for
  // a restart.
  if (pending) {
    std::string text = open ? "应用已过期(点击超过 15 分钟宿主没执行),请重点「应用」:" : "已接管 · 待应用:";
    text += pendingText;
    return {.State = "apply_pending", .Text = text + suffix, .CanApply = offer};
  }
  if (p.Phase == "managed") {
    std::string text(managedText);
    if (p.AppliedGen >= 1) text += " · 已应用第 " + std::to_string(p.AppliedGen) + " 代";
    return {.State = "managed", .Text = std::move(text)};
  }
  // Reached by any remaining phase with nothing pending.
  return {.State = "adopting", .Text = "接管中:宿主执行到一半,下一轮续(不重启)"};
}

std::string applyResultDetail(const protocol::TermHostProgress& p) {
  std::vector<std::string> parts;
  if (p.AppliedGen > 0) parts.push_back("第 " + std::to_string(p.AppliedGen) + " 代");
  constexpr std::string_view kFailed = "apply_failed:";
  // The prefix is cut off and the rest shown: generation 2 with "apply_failed:port" gives "(第 2
  // 代;核验没过的格:port)".
  if (p.Reason.starts_with(kFailed)) {
    parts.push_back("核验没过的格:" + p.Reason.substr(kFailed.size()));
  } else if (!p.Reason.empty()) {
    parts.push_back("原因:" + p.Reason);
  }
  if (parts.empty()) return "";
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ";";
    out += parts[i];
  }
  return out + ")";
}

std::string termHostLatchedText(const protocol::TermHostProgress& p) {
  return "换回失败" + applyResultDetail(p) + ":这一路已闩锁 —— 零写、不重试,需人工处理;处理完先「释放托管」再接管";
}

std::string relayApplyReportText(const std::optional<store::DevTermRelay>& relay, base::Time now,
                                 const store::DevTermRelayHost& row) {
  if (!relay || row.AppliedGen <= 0) return "";
  // UpdatedAt stands for the moment of the apply. The comparison is strict, so a sighting at that
  // same instant does not prove a new report.
  if (relay->LastSeenAt && *relay->LastSeenAt > row.UpdatedAt) return "中转已重新报到";
  if (now.Sub(row.UpdatedAt) <= kRelayReportWait) return "等中转重新报到";
  return "⚠ 中转未重新报到(应用后 5 分钟内没有报到;宿主核验已过、不自动换回,请看中转日志)";
}

std::string shortSHA(std::string_view digest) {
  // Exactly 12 bytes are returned whole; a 64-digit digest becomes its first 12 digits and the
  // ellipsis.
  if (digest.size() <= 12) return lowerASCII(digest);
  return lowerASCII(digest.substr(0, 12)) + "…";
}

}  // namespace coordsvc
