// A managed relay host's state from its row, its relay and the clock:
// the report facts, the token block and the verified entries.
#include "internal/coordsvc/devterm/relayhost_state.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/coordsvc/core/errors.h"
#include "internal/devtermproto/origin.h"

namespace coordsvc {
namespace {

using namespace std::chrono_literals;

// Matched against the whole string, so one capital, space or slash anywhere rejects a reason. The
// pattern needs at least one character; an empty reason is let through before it is applied.
const RE2 kReasonPattern("^[a-z0-9][a-z0-9_:.-]*$");
// The phases stored as they were sent. Whatever is not listed, "unknown" itself included, is
// stored as "unknown".
const std::set<std::string, std::less<>> kHostPhases{"idle",    "preparing", "enrolling", "running",
                                                     "stopped", "failed",    "manual"};
constexpr std::size_t kMaxFactsBytes = 8192;
// The age limits are inclusive: a token issued exactly 90 s ago is still fresh, one of 91 s is
// not.
constexpr auto kFreshToken = 90s;
constexpr auto kRecentToken = 15min;
constexpr auto kSeenWindow = 90s;
constexpr auto kNoResponseAfter = 15min;
constexpr std::int64_t kTokensPerGeneration = 3;

// The row's tokens of its current generation.
std::int64_t tokensThisGeneration(const store::DevTermRelayHost& row) {
  // Raising Generation renews the budget without touching the counter: with TokenGen 2, TokenCount
  // 3 and Generation 3 the result is 0.
  return row.TokenGen == row.Generation ? row.TokenCount : 0;
}

// A token issued under an earlier generation counts as no token, so its age cannot put the current
// generation into review.
std::optional<base::Time> tokenTime(const store::DevTermRelayHost& row) {
  if (row.TokenGen != row.Generation) return std::nullopt;
  return row.TokenIssuedAt;
}

bool manualPresent(std::string_view phase, const protocol::TermRelayHostFacts& facts) {
  return phase == "manual" || !facts.ManualRelayID.empty();
}

}  // namespace

// A bad version, reason or size refuses the report, while an unlisted phase is accepted and folded
// to "unknown". The caller gets the facts as the encoded text whose size was checked.
base::Result<RelayHostReportFacts> relayHostReportFacts(const protocol::TermRelayHostReport& report) {
  if (report.V < 1) return base::Fail(NewError("bad_request", "上报的 v 必须 ≥ 1"));
  if (!report.Reason.empty() && (report.Reason.size() > 64 || !RE2::FullMatch(report.Reason, kReasonPattern))) {
    return base::Fail(NewError("bad_request", "上报的 reason 只能是 ≤ 64 字节的类别名"));
  }
  auto facts = base::json::Encode(report.Facts);
  if (!facts) return base::Fail(internalErr("encode relay host facts failed", facts.error()));
  // The limit applies to our own encoding of the facts, so exactly 8192 bytes pass and 8193 do
  // not, whatever the size of the request.
  if (facts->size() > kMaxFactsBytes) return base::Fail(NewError("bad_request", "上报的 facts 超过 8 KiB"));
  return RelayHostReportFacts{.Phase = kHostPhases.contains(report.Phase) ? report.Phase : "unknown",
                              .FactsJSON = std::move(*facts)};
}

OriginSet relayHostOperatorEntries(const std::vector<store::TermgwHost>& hosts, std::string_view consoleOrigin) {
  OriginSet out;
  for (const auto& h : hosts) {
    // A blank or unparsable entry is skipped without an error, so one badly filled gateway does
    // not hide the entries of the others.
    if (base::TrimSpace(h.PublicEntry).empty()) continue;
    if (auto o = devtermproto::NormalizeOrigin(h.PublicEntry)) out.insert(std::move(*o));
  }
  if (!consoleOrigin.empty()) {
    if (auto o = devtermproto::NormalizeOrigin(consoleOrigin)) out.insert(std::move(*o));
  }
  return out;
}

std::vector<std::string> relayHostVerifiedEntries(const OriginSet& operatorEntries,
                                                  const protocol::TermRelayHostFacts& facts) {
  // The set removes candidates that normalize to the same origin and gives the result a sorted,
  // stable order.
  std::set<std::string> kept;
  for (const auto& c : facts.EntryCandidates) {
    auto o = devtermproto::NormalizeOrigin(c);
    // The candidates are the host's own claims; one counts when the operator's set holds it too.
    if (o && operatorEntries.contains(*o)) kept.insert(std::move(*o));
  }
  return {kept.begin(), kept.end()};
}

bool relayHostFrontDoorWired(std::string_view entryOrigin, const protocol::TermRelayHostFacts& facts) {
  const auto& d = facts.FrontDoor;
  auto o = devtermproto::NormalizeOrigin(d.Origin);
  // Only the reported origin is normalized here. entryOrigin is compared as it stands, so it has
  // to be in normalized form already. The counts must match exactly: 3 routes fail just as 1 does.
  return o && *o == entryOrigin && d.Routes == 2 && d.Imports == 1 && !d.Drift;
}

// Returns the first reason that withholds a token, or "" when one may be issued. The order is part
// of the result, because a host failing several checks shows the earliest one.
std::string relayHostTokenBlock(const store::DevTermRelayHost& row, const std::optional<store::DevTermRelay>& relay,
                                const protocol::TermRelayHostReport& report, const OriginSet& operatorEntries,
                                std::string_view homeRegionID,
                                const std::optional<protocol::TermRelayArtifact>& termgw) {
  const auto& f = report.Facts;
  if (!row.ConfirmedAt) return "not_confirmed";
  if (row.Desired != "on") return "desired_off";
  if (manualPresent(report.Phase, f)) return "manual_present";
  if (row.AdoptState == "adopted" || row.AdoptState == "releasing") return "adopt_in_place";
  // Has to precede the checks below that dereference relay.
  if (!relay) return "relay_missing";
  if (relay->State != "pending") return "relay_not_pending";
  // A report made for another generation describes an outdated setup, so its facts are not
  // consulted further down.
  if (report.Generation != row.Generation) return "generation_mismatch";
  if (!operatorEntries.contains(relay->EntryOrigin)) return "entry_not_operator";
  if (!row.FrontDoorConfirmedAt) return "front_door_unconfirmed";
  if (tokensThisGeneration(row) >= kTokensPerGeneration) return "token_budget";
  if (homeRegionID.empty()) return "home_region_missing";
  if (!termgw) return "termgw_unavailable";
  if (!relayHostFrontDoorWired(relay->EntryOrigin, f)) return "front_door_not_wired";
  if (f.SnippetState != "current") return "snippet_not_current";
  if (f.CaddyGroup.empty()) return "caddy_group_unknown";
  if (!f.PortsBusy.empty()) return "ports_busy";
  if (!f.CAReadable) return "ca_unreadable";
  if (!report.NeedToken) return "token_not_requested";
  if (report.Phase == "enrolling") return "enrolling";
  if (report.Phase == "unknown") return "phase_unknown";
  // Leaves "running", "stopped" and "failed" here; "manual" was already answered near the top.
  if (report.Phase != "idle" && report.Phase != "preparing") return "phase_not_ready";
  return "";
}

bool relayHostNoResponseAt(base::Time now, const store::DevTermRelayHost& row) {
  // The later of the two times counts, so a recently updated row gets the full 15 minutes even if
  // the last report is old.
  base::Time last = row.UpdatedAt;
  if (row.ReportedAt && row.ReportedAt->After(last)) last = *row.ReportedAt;
  return now.Sub(last) > kNoResponseAfter;
}

// The checks run from the strongest condition to the weakest: a manual relay, the switch being
// off, silence, a missing relay, and then the relay's own state.
RelayHostState deriveRelayHostState(const std::optional<store::DevTermRelay>& relay, base::Time now,
                                    const store::DevTermRelayHost& row, const protocol::TermRelayHostFacts& facts) {
  if (manualPresent(row.Phase, facts)) return {"manual", "manual_present"};
  if (row.Desired != "on") {
    // "off" means never set up, with no relay and generation 0. Once a generation exists, the host
    // is "stopping" or "stopped" instead.
    if (!relay && row.Generation == 0) return {"off", ""};
    if (row.Phase == "running" || (relay && relay->State != "disabled")) return {"stopping", ""};
    return {"stopped", ""};
  }
  // Comes after the Desired check, so a host that is switched off is not reported as failed for
  // being silent.
  if (relayHostNoResponseAt(now, row)) return {"failed", "no_response"};
  if (!relay) return {"failed", "relay_missing"};

  const auto token = tokenTime(row);
  const bool fresh = token && now.Sub(*token) <= kFreshToken;
  const bool recent = token && now.Sub(*token) <= kRecentToken;
  if (relay->State == "active") {
    RelayHostState s;
    // Both addresses must be known; an empty one on either side raises no anomaly. The flag is set
    // before the category is chosen, so each outcome of an active relay carries it.
    s.Anomaly = !relay->EnrollRemote.empty() && !row.ReportRemote.empty() && relay->EnrollRemote != row.ReportRemote;
    auto with = [&](std::string category, std::string reason) {
      s.Category = std::move(category);
      s.Reason = std::move(reason);
      return s;
    };
    if (row.Phase == "failed") return with("failed", row.Reason);
    if (!relay->LastSeenAt || now.Sub(*relay->LastSeenAt) > kSeenWindow) return with("offline", "");
    // With an external front door the reported facts are not checked for wiring; the host's reason
    // alone decides between degraded and online.
    if (row.Phase == "running" && row.FrontDoorMode == "external") {
      if (row.Reason == "front_door_external_unwired") return with("degraded", "front_door_external_unwired");
      return with("online", "");
    }
    if (row.Phase == "running") {
      if (relayHostFrontDoorWired(relay->EntryOrigin, facts) && facts.SnippetState == "current") {
        return with("online", "");
      }
      return with("degraded", "");
    }
    // The relay is active but the host does not say it is running, so the token's age decides: 60
    // s gives enrolling, 10 min review, 16 min degraded.
    if (fresh) return with("enrolling", "");
    if (recent) return with("review", "");
    return with("degraded", "host_not_running");
  }
  if (relay->State == "pending") {
    if (row.Phase == "failed") return {"failed", row.Reason};
    // The last token of the budget may still be in use, so the failure waits until it is no longer
    // fresh.
    if (tokensThisGeneration(row) >= kTokensPerGeneration && !fresh) return {"failed", "token_budget"};
    // Stands before the front door and phase checks: a host still reporting "enrolling" 91 s after
    // its token is shown for review.
    if (token && !fresh) return {"review", ""};
    if (!row.FrontDoorConfirmedAt) return {"waiting_confirm", "front_door_unconfirmed"};
    if (row.Phase == "enrolling" || fresh) return {"enrolling", ""};
    return {"preparing", row.Reason};
  }
  return {"failed", "relay_disabled"};
}


// "releasing" stays locked until the release is finished. relayHostTokenBlock and the sweep's
// adoptedInPlace test the same two states, so a new adoption state has to be considered in all
// three.
bool relayHostAdoptLocked(const store::DevTermRelayHost& row) {
  return row.AdoptState == "adopted" || row.AdoptState == "releasing";
}

base::Error errRelayAdoptLocked(std::string_view relayID) {
  return NewError("bad_state", "这台宿主的中转 " + std::string(relayID) +
                                   " 是原位接管的:通用开关、确认与「重试」不可用"
                                   "(它们会把中转打回待注册或停用);要停先「释放托管」,再走中转表的停用");
}

}  // namespace coordsvc
